#include "vrsrv/jsallocator.h"

#include "vrsrv/alloc.h"

void *JSAllocator::Malloc(size_t size)
{
    return size ? vrsrv::Malloc(size) : nullptr;
}

void *JSAllocator::Realloc(void *pointer, size_t, size_t newSize)
{
    if (newSize == 0) {
        vrsrv::Free(pointer);
        return nullptr;
    }
    return vrsrv::Realloc(pointer, newSize);
}

void JSAllocator::Free(void *pointer)
{
    vrsrv::Free(pointer);
}
