/*
 * Checks how HeaderList stores, replaces, merges and copies HTTP headers, and that HttpResponse
 * can be cleared after use. Most checks compare the list's full text form, which shows order and
 * spelling of names along with the values.
 */
#include "vrsrv/headerlist.h"
#include "vrsrv/httpresponse.h"

#include <gtest/gtest.h>

#include <string>

using vrsrv::HeaderList;

namespace {
// Copies by length, so the result does not depend on a terminating zero.
std::string text(const HeaderList &h)
{
    const vrsrv::String t = h.toText();
    return std::string(t.data(), t.length());
}
} // namespace

TEST(HeaderList, AddStripsLeadingBlanks)
{
    HeaderList h;
    // Spaces and tabs are removed in front of both the name and the value.
    h.add(" \tContent-Type", "\t application/json");
    EXPECT_EQ(text(h), "Content-Type: application/json\r\n");
}

TEST(HeaderList, SetRules)
{
    // A row starts with one entry whose value is "old" and then sets "new". Names match without
    // regard to case, and a replaced entry keeps its stored spelling: "ACCEPT" set as "Accept"
    // gives "ACCEPT: new". Repeatable names such as Set-Cookie are appended instead, since
    // replacing would lose a separate value.
    const struct {
        const char *existing;
        const char *name;
        bool replace;
        const char *expected;
    } cases[] = {
        // Repeatable names gain an entry when replacing.
        {"set-cookie", "Set-Cookie", true, "set-cookie: old\r\nSet-Cookie: new\r\n"},
        {"Via", "VIA", true, "Via: old\r\nVIA: new\r\n"},
        {"connection", "Connection", true, "connection: old\r\nConnection: new\r\n"},
        // Without replace nothing changes; with replace the value does.
        {"ACCEPT", "Accept", false, "ACCEPT: old\r\n"},
        {"ACCEPT", "Accept", true, "ACCEPT: new\r\n"},
        {"Cookie", "Cookie", false, "Cookie: old\r\n"},
        // A new name is appended either way.
        {"Host", "Accept", false, "Host: old\r\nAccept: new\r\n"},
        // Leading blanks of the name count as they do for add.
        {"Accept", " Accept", true, "Accept: new\r\n"},
        {"Accept", "\t Accept", false, "Accept: old\r\n"},
        {"Set-Cookie", "  Set-Cookie", true, "Set-Cookie: old\r\nSet-Cookie: new\r\n"},
        {"Host", "  Accept", true, "Host: old\r\nAccept: new\r\n"},
    };
    for (const auto &c : cases) {
        HeaderList h;
        h.add(c.existing, "old");
        // The blanks before "new" must be gone wherever the value is stored, as they are with add.
        h.set(c.name, "   new", c.replace);
        EXPECT_EQ(text(h), c.expected) << c.existing << " / " << c.name;
    }
}

TEST(HeaderList, GetFirstIgnoringCaseAndSetAll)
{
    HeaderList h;
    h.add("X-Auth-Token", "one");
    h.add("x-auth-token", "two");
    // With two entries of one name the first wins, and a missing name gives an empty string.
    EXPECT_TRUE(h.get("X-AUTH-TOKEN").equals("one"));
    EXPECT_TRUE(h.get("Missing").isEmpty());

    HeaderList other;
    other.add("x-auth-token", "three");
    other.add("Set-Cookie", "a=1");
    other.add("Set-Cookie", "b=2");
    // Merging acts like set with replace: "three" overwrites only the first token entry and "two"
    // stays. Both cookies are kept because their name is repeatable.
    h.setAll(other);
    EXPECT_EQ(text(h), "X-Auth-Token: three\r\nx-auth-token: two\r\nSet-Cookie: a=1\r\n"
                       "Set-Cookie: b=2\r\n");
}

TEST(HeaderList, ManyEntriesSurviveGrowthAndCopy)
{
    HeaderList h;
    // Entry i has a value of i characters, from 0 to 199, so an entry lost or moved while the list
    // grows shows up as a wrong length.
    for (int i = 0; i < 200; ++i)
        h.add(("H" + std::to_string(i)).c_str(), std::string(size_t(i), 'v').c_str());
    HeaderList copy(h);
    ASSERT_EQ(copy.count(), 200u);
    for (uint32_t i = 0; i < 200; ++i) {
        EXPECT_TRUE(copy.at(i).name.equals(("H" + std::to_string(i)).c_str()));
        EXPECT_EQ(copy.at(i).value.length(), i);
    }
    EXPECT_EQ(text(copy), text(h));
}

TEST(HttpResponse, StartsEmptyAndClears)
{
    vrsrv::HttpResponse r;
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.resultCode, 0);
    EXPECT_TRUE(r.body.isEmpty());
    r.statusCode = 200;
    // The length must be given because the first byte is zero and would end a plain string at
    // once.
    r.body.copyFrom("\0\1\2", 3);
    r.headers.add("A", "b");
    r.clear();
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.headers.count(), 0u);
    EXPECT_TRUE(r.body.isEmpty());
}
