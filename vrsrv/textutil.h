#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vrsrv {

// Letter case changed in place; null is ignored.
void ToUpper(char *text);
void ToLower(char *text);
void ZeroBytes(void *buffer, size_t length);
// Exchanges the adjacent ranges [first, middle) and [middle, last).
void RotateBytes(char *first, char *middle, char *last);

using OnceFlag = std::once_flag;
// Runs an initialisation function once per process for the flag.
void RunOnce(OnceFlag &flag, void (*function)());

// A byte of the C library's pseudo-random generator, never zero.
uint8_t RandomNonZeroByte();

// A copy of a text in new storage (vrsrv::Free); null for null.
char *DuplicateText(const char *text);
// Overwrites every character with 0xFF, then frees; null is ignored.
void WipeAndFree(char *text);

} // namespace vrsrv
