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

// The library's memory functions behind RapidJSON's allocator concept: the
// chunks of a document's pool and the parser's stack.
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
// Values live in the document's pool and go with it at once: a value's
// destructor frees nothing, so no document frees by recursion.
using JSPoolAllocator = rapidjson::MemoryPoolAllocator<JSAllocator>;
using JSDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JSPoolAllocator, JSAllocator>;
using JSValue = rapidjson::GenericValue<rapidjson::UTF8<>, JSPoolAllocator>;

// Deepest nesting of objects and arrays taken from outside.
constexpr unsigned kMaxJsonDepth = 256;

// Parses a whole text from outside into the document without recursion.
// False (the document null) for text that is not one JSON value, holds a
// NUL byte or nests deeper than kMaxJsonDepth. A whole UTF-8 byte-order
// mark in front is skipped.
[[nodiscard]] bool ParseJson(JSDocument &document, const char *text, size_t length);
} // namespace vrsrv
