/*
 * Parses JSON text into a document whose memory comes from the library's own allocator. ParseJson
 * screens the raw bytes, then runs an iterative reader whose events pass through a depth counter
 * into the document's own handler methods. A refused event or a syntax error ends the parse and
 * leaves the document null.
 */
#include "vrsrv/jsallocator.h"

#include "vrsrv/alloc.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>

void *JSAllocator::Malloc(size_t size)
{
    return size ? vrsrv::Malloc(size) : nullptr;
}

void *JSAllocator::Realloc(void *pointer, size_t, size_t newSize)
{
    // Resizing to zero frees the block and returns null, in line with Malloc, which gives null for
    // size zero.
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

namespace vrsrv {

namespace {

// Forwards the reader's events to the document and stops the parse once
// the nesting passes the bound.
class DepthBound
{
public:
    explicit DepthBound(JSDocument &document) : m_document(document) {}

    bool Null() { return m_document.Null(); }
    bool Bool(bool b) { return m_document.Bool(b); }
    bool Int(int i) { return m_document.Int(i); }
    bool Uint(unsigned u) { return m_document.Uint(u); }
    bool Int64(int64_t i) { return m_document.Int64(i); }
    bool Uint64(uint64_t u) { return m_document.Uint64(u); }
    bool Double(double d) { return m_document.Double(d); }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool copy)
    {
        return m_document.RawNumber(text, length, copy);
    }
    bool String(const char *text, rapidjson::SizeType length, bool copy)
    {
        return m_document.String(text, length, copy);
    }
    bool Key(const char *text, rapidjson::SizeType length, bool copy)
    {
        return m_document.Key(text, length, copy);
    }
    bool StartObject() { return enter() && m_document.StartObject(); }
    bool EndObject(rapidjson::SizeType count)
    {
        --m_depth;
        return m_document.EndObject(count);
    }
    bool StartArray() { return enter() && m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType count)
    {
        --m_depth;
        return m_document.EndArray(count);
    }

private:
    // With the bound at 256, the 256th open object or array passes and the 257th returns false,
    // which makes the reader stop with a termination error. The count falls again at each end
    // event, so siblings do not add up.
    bool enter() { return ++m_depth <= kMaxJsonDepth; }

    JSDocument &m_document;
    unsigned m_depth = 0;
};

} // namespace

bool ParseJson(JSDocument &document, const char *text, size_t length)
{
    document.SetNull();
    // The stream reports its end as a NUL, so one inside the text would pass for the end and hide
    // whatever follows it.
    if (!text || length == 0 || std::memchr(text, 0, length))
        return false;
    // A whole mark only; a cut one is not JSON.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        // A text holding only the mark is now empty, which the reader reports as an error.
        length -= 3;
    }
    bool parsed = false;
    auto generate = [&](JSDocument &handler) {
        DepthBound bound(handler);
        rapidjson::MemoryStream stream(text, length);
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JSAllocator> reader;
        // The iterative flag keeps nesting on the reader's heap stack instead of the call stack.
        // Anything but whitespace after the root value is an error.
        parsed =
            !reader
                 .Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
                     stream, bound)
                 .IsError();
        return parsed;
    };
    // Populate takes the finished root value off the document's stack only when the generator
    // returns true; otherwise it just clears that stack.
    document.Populate(generate);
    if (!parsed)
        document.SetNull();
    return parsed;
}

} // namespace vrsrv
