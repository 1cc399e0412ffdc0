#pragma once

#include <cstddef>
#include <cstdint>

namespace vrsrv {

// RFC 4648 Base64, standard alphabet with "=" padding, no line breaks.
// New texts and buffers are released with vrsrv::Free.

// The prefix (may be null), the encoding and a zero; null for no bytes.
char *Base64Encode(const void *bytes, size_t length, const char *prefix);

// 0 on success, -1 when the text is not valid Base64 or the buffer is
// null or too small; then outLength holds the length needed (0 for an
// invalid text). Lines may end in LF or CR LF, with spaces only just
// before the break.
int Base64DecodeTo(void *buffer, size_t bufferSize, size_t *outLength, const char *text,
                   size_t textLength);

// New storage with the decoded bytes (and one zero byte after them), or
// null when the text is invalid or decodes to nothing.
uint8_t *Base64Decode(const char *text, size_t textLength, size_t *outLength);

} // namespace vrsrv
