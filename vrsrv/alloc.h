#pragma once

#include <cstddef>

namespace vrsrv {

// Allocation never reports lack of memory by a null result: it throws
// std::bad_alloc.
void *Malloc(size_t size);
void *Calloc(size_t count, size_t size);
void *Realloc(void *pointer, size_t size);
void Free(void *pointer);
[[noreturn]] void ThrowOutOfMemory();

} // namespace vrsrv
