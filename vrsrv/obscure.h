#pragma once

namespace vrsrv {

// User names and passwords are held in memory only in this obscured form
// (not encryption: the texts never leave the process). Results are new
// storage, released with vrsrv::WipeAndFree.

// A new Base64 text; null for a null or empty text.
char *ObscureText(const char *text);
// The original text, or null when the input is not a valid obscured text.
char *RevealText(const char *obscured);

} // namespace vrsrv
