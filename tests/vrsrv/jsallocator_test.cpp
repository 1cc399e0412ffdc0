/*
 * Checks the memory hooks that RapidJSON uses here, and the limits that ParseJson puts on a text.
 * The helper parses() runs a text through ParseJson and also checks the state of the document
 * after a failure.
 */
#include "vrsrv/jsallocator.h"

#include <gtest/gtest.h>

TEST(JSAllocator, HooksFollowTheLibraryMemoryRules)
{
    JSAllocator a;
    EXPECT_EQ(a.Malloc(0), nullptr);
    void *p = a.Malloc(10);
    ASSERT_NE(p, nullptr);
    p = a.Realloc(p, 10, 100);
    ASSERT_NE(p, nullptr);
    // After this call p is gone and must be neither used nor freed again.
    EXPECT_EQ(a.Realloc(p, 100, 0), nullptr); // frees
    JSAllocator::Free(nullptr);
}

TEST(JSAllocator, DocumentsParseAndWrite)
{
    vrsrv::JSDocument doc;
    doc.Parse(R"({"Members":[{"@odata.id":"/redfish/v1/x"}],"n":3})");
    ASSERT_FALSE(doc.HasParseError());
    // AddMember moves its value into the document, so a deep copy is added and "Members" stays
    // intact. The copy needs the document's own allocator because the document takes over its
    // memory.
    vrsrv::JSValue copy(doc["Members"], doc.GetAllocator());
    doc.AddMember("copy", copy, doc.GetAllocator());
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JSAllocator> w(
        out);
    doc.Accept(w);
    EXPECT_STREQ(out.GetString(), R"({"Members":[{"@odata.id":"/redfish/v1/x"}],"n":3,)"
                                  R"("copy":[{"@odata.id":"/redfish/v1/x"}]})");
}

namespace {

// For example, depth 2 with square brackets gives "[[]]".
std::string nested(size_t depth, char open, char close, const std::string &inner = "")
{
    return std::string(depth, open) + inner + std::string(depth, close);
}

bool parses(const std::string &text)
{
    vrsrv::JSDocument doc;
    const bool ok = vrsrv::ParseJson(doc, text.data(), text.size());
    // A failed parse must leave the document null, so no partial content can be read. The text
    // "null" is the exception, being valid and null as well.
    EXPECT_EQ(ok, !doc.IsNull() || text == "null") << text.substr(0, 40);
    return ok;
}

} // namespace

TEST(ParseJson, NestingIsBoundedAndDocumentsFreeWithoutRecursion)
{
    const unsigned bound = vrsrv::kMaxJsonDepth;
    EXPECT_TRUE(parses(nested(bound, '[', ']')));
    EXPECT_FALSE(parses(nested(bound + 1, '[', ']')));
    // Objects count the same as arrays.
    std::string objects;
    for (unsigned i = 0; i < bound; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(bound, '}');
    EXPECT_TRUE(parses(objects));
    // One array around objects nested to the bound makes bound + 1, so both kinds share one count.
    EXPECT_FALSE(parses("[" + objects + "]"));
    // Deep and balanced (200 KB), and unbalanced: refused, nothing crashes.
    EXPECT_FALSE(parses(nested(100000, '[', ']')));
    EXPECT_FALSE(parses(std::string(100000, '[')));
    // Wide is not deep.
    std::string wide = "[";
    // Puts 100000 small arrays side by side; the depth never exceeds 2, so the bound does not
    // apply.
    for (int i = 0; i < 100000; ++i)
        wide += i ? ",[1]" : "[1]";
    EXPECT_TRUE(parses(wide + "]"));
}

TEST(ParseJson, TextThatIsNotOneJsonValue)
{
    // Rows containing a zero byte give their length explicitly. The parser must look at the whole
    // length: "7" followed by a zero byte is refused, not read as the number 7.
    const struct {
        const char *name;
        std::string text;
        bool ok;
    } cases[] = {
        {"object", "{\"a\":[1,2]}", true},
        {"whole byte-order mark", "\xEF\xBB\xBF{}", true},
        {"number then NUL", std::string("7\0", 2), false},
        {"NUL inside", std::string("{\"a\":\0}", 7), false},
        {"cut byte-order mark", "\xEF{}", false},
        {"two bytes of the mark", "\xEF\xBB{}", false},
        {"empty", "", false},
        {"two values", "{} {}", false},
        {"invalid UTF-8", "\"\xC3\x28\"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parses(c.text), c.ok) << c.name;
}
