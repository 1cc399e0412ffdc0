#pragma once

// RapidJSON 1.1 adds offsets to a null stack pointer before its first
// allocation; harmless in practice, but the sanitizer stops on it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <cstddef>

// The allocator of the library's JSON documents: the library's memory
// functions behind RapidJSON's allocator concept.
class JSAllocator
{
public:
    static const bool kNeedFree = true;

    void *Malloc(size_t size);
    void *Realloc(void *pointer, size_t oldSize, size_t newSize);
    static void Free(void *pointer);

    bool operator==(const JSAllocator &) const { return true; }
    bool operator!=(const JSAllocator &) const { return false; }
};

namespace vrsrv {
using JSDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JSAllocator, JSAllocator>;
using JSValue = rapidjson::GenericValue<rapidjson::UTF8<>, JSAllocator>;
} // namespace vrsrv
