/*
 * Wraps the C heap so that callers get usable storage or an exception; a zero size is raised to
 * one byte, because the C functions may answer zero with null.
 */
#include "vrsrv/alloc.h"

#include <cstdlib>
#include <new>

namespace vrsrv {

void ThrowOutOfMemory()
{
    throw std::bad_alloc();
}

void *Malloc(size_t size)
{
    void *p = std::malloc(size ? size : 1);
    if (!p)
        ThrowOutOfMemory();
    return p;
}

void *Calloc(size_t count, size_t size)
{
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        ThrowOutOfMemory();
    return p;
}

void *Realloc(void *pointer, size_t size)
{
    void *p = std::realloc(pointer, size ? size : 1);
    // A failed realloc leaves the old block allocated, so the caller still owns pointer when the
    // exception arrives.
    if (!p)
        ThrowOutOfMemory();
    return p;
}

void Free(void *pointer)
{
    std::free(pointer);
}

} // namespace vrsrv
