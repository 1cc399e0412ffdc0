/*
 * Checks how String and Array manage their storage. Both start out borrowing the caller's bytes,
 * which shows as a capacity of 0, and take a buffer of their own once they are changed or resized.
 * The tests pin the buffer sizes, then the content after growing, shrinking, formatting, trimming,
 * copying and moving. Arguments that point into the string's own buffer get special attention,
 * since a reallocation could pull the source away in the middle of a call.
 */
#include "vrsrv/array.h"
#include "vrsrv/string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using vrsrv::Array;
using vrsrv::String;

namespace {
// Built from data and length rather than from c_str(), so bytes after an embedded NUL take part in
// the comparisons.
std::string str(const String &s)
{
    return std::string(s.data(), s.length());
}
} // namespace

TEST(String, BorrowedUntilChangedThenOwnedCopy)
{
    char text[] = "borrowed";
    String s(text);
    EXPECT_EQ(s.capacity(), 0u);
    EXPECT_EQ(s.data(), text);
    s.append('!');
    EXPECT_NE(s.data(), text);
    EXPECT_GT(s.capacity(), 0u);
    EXPECT_STREQ(text, "borrowed"); // the caller's text is untouched
    EXPECT_EQ(str(s), "borrowed!");
    EXPECT_EQ(s.c_str()[s.length()], 0);
}

TEST(String, EmptyAndNullShareTheEmptyText)
{
    String a, b(nullptr), c("");
    EXPECT_EQ(a.data(), String::emptyText());
    EXPECT_EQ(b.data(), String::emptyText());
    EXPECT_EQ(c.data(), String::emptyText());
    // A length of zero leads back to the shared empty text, even though the pointer is to real
    // characters.
    c.assign("abc", 0);
    EXPECT_EQ(c.data(), String::emptyText());
    // assign() ends at the first NUL within the given length, so these three bytes make an empty
    // string. append() and copyFrom() below keep embedded NULs.
    c.assign("\0bc", 3);
    EXPECT_TRUE(c.isEmpty());
}

TEST(String, StorageSizes)
{
    // Capacity is the buffer size less one: 16/32/48/64, then exact or a power of two.
    const struct {
        // The terminating NUL needs a byte too: length 15 fits a 16-byte buffer, while 16 needs 17
        // bytes and gets 32, hence capacity 31. Length 64 needs 65 bytes, which is exactly what an
        // exact request gets, and 128 otherwise.
        uint32_t length;
        bool exact;
        uint32_t capacity;
    } cases[] = {
        {0, false, 15},    {15, false, 15},   {16, false, 31},   {47, true, 47},
        {63, false, 63},   {64, false, 127},  {64, true, 64},    {200, true, 200},
        {200, false, 255}, {255, false, 255}, {256, false, 511},
    };
    for (const auto &c : cases) {
        String s;
        s.reserve(c.length, c.exact);
        EXPECT_EQ(s.capacity(), c.capacity) << c.length << (c.exact ? " exact" : "");
    }
}

TEST(String, GrowsByAppendingAndKeepsBytes)
{
    String s;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const char c = char('a' + i % 26);
        s.append(c);
        expected += c;
    }
    // The length is passed explicitly, so the leading NUL counts as content and the string grows
    // from 1000 to 1005 bytes.
    s.append("\0zero", 5);
    expected.append("\0zero", 5);
    EXPECT_EQ(str(s), expected);
    EXPECT_EQ(s.c_str()[s.length()], 0);
    // Appending a part of itself survives the reallocation.
    const uint32_t before = s.length();
    s.append(s.data(), s.length());
    EXPECT_EQ(s.length(), before * 2);
    EXPECT_EQ(std::memcmp(s.data(), s.data() + before, before), 0);
}

TEST(String, FormatGrowsToTheReportedLength)
{
    String s;
    s.format("%s-%d", "x", 7);
    EXPECT_EQ(str(s), "x-7");
    const std::string longText(5000, 'q');
    // The result is 5005 bytes long, far beyond what the short first format needed, so the buffer
    // has to grow to the length the formatter asks for.
    s.appendFormat("[%s]", longText.c_str());
    EXPECT_EQ(str(s), "x-7[" + longText + "]");
    s.format("%d", 42);
    EXPECT_EQ(str(s), "42");
    String borrowed("keep");
    // Appending to a borrowed string has to bring the borrowed text along into the new buffer
    // before the formatted part goes behind it.
    borrowed.appendFormat("%c", '!');
    EXPECT_EQ(str(borrowed), "keep!");
}

TEST(String, TrimCompareFind)
{
    String s;
    // The length of 12 takes in the two trailing NULs, so trim() has to strip these as well as
    // blanks, tabs and line ends.
    s.copyFrom(" \t text \r\n\0\0", 12);
    s.trim();
    EXPECT_EQ(str(s), "text");

    EXPECT_EQ(String("Accept").compareNoCase("ACCEPT"), 0);
    // When one text is a prefix of the other, the shorter one sorts first.
    EXPECT_LT(String("Acc").compareNoCase("accept"), 0);
    EXPECT_GT(String("accepted").compareNoCase("ACCEPT"), 0);
    EXPECT_TRUE(String("abc").equals("abc"));
    EXPECT_FALSE(String("abc").equals("ABC"));
    EXPECT_FALSE(String("abc").equals("abcd"));

    String h("name: value");
    EXPECT_EQ(h.findFirstOf(":;", 0), 4u);
    // The only colon is at index 4, so a search that starts at 5 finds nothing.
    EXPECT_EQ(h.findFirstOf(":;", 5), String::npos);
    EXPECT_EQ(h.findFirstOf("", 0), String::npos);
}

TEST(String, CopyMoveSwapResize)
{
    String a("alpha");
    // A copy has its own buffer even when its source only borrows, so it does not depend on the
    // lifetime of the source's text.
    String b(a);
    EXPECT_TRUE(b.isOwned());
    EXPECT_EQ(str(b), "alpha");
    String c(std::move(b));
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(str(c), "alpha");
    String d;
    d.moveFrom(c);
    EXPECT_TRUE(c.isEmpty());
    d.swap(a);
    EXPECT_EQ(str(a), "alpha");
    EXPECT_EQ(str(d), "alpha");
    d.resize(2);
    EXPECT_EQ(str(d), "al");
    // Growing fills the new bytes with zeros, so neither the "ph" cut off before nor stray memory
    // shows up again.
    d.resize(4);
    EXPECT_EQ(std::string(d.data(), 4), std::string("al\0\0", 4));
    String &alias = d;
    // The content is "al" and two NULs. The length stays 4 only if the assignment goes by length
    // and not by the first NUL.
    d = alias; // self-assignment keeps the content
    EXPECT_EQ(d.length(), 4u);
}

TEST(Array, ReserveSizesAndBorrowedContentIsCopied)
{
    const struct {
        // Unlike String, the capacity here is the whole buffer. Without the exact flag these sizes
        // leave at least one spare byte: 15 gives 16, but 16 already gives 32.
        uint64_t n;
        bool exact;
        uint64_t capacity;
    } cases[] = {{1, false, 16},  {15, false, 16}, {16, false, 32},  {47, false, 48},
                 {63, false, 64}, {64, true, 64},  {65, false, 128}, {65, true, 65}};
    for (const auto &c : cases) {
        Array a;
        a.reserve(c.n, c.exact);
        EXPECT_EQ(a.capacity(), c.capacity) << c.n;
    }
    const char bytes[] = "0123456789";
    Array a;
    a.borrow(bytes, 10);
    EXPECT_EQ(a.capacity(), 0u);
    a.resize(100, false);
    EXPECT_EQ(a.capacity(), 128u);
    EXPECT_EQ(std::memcmp(a.data(), bytes, 10), 0);
    EXPECT_NE(static_cast<const void *>(a.data()), static_cast<const void *>(bytes));
    a.free();
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.count(), 0u);
}

// Shrinking a borrowed string or array copies only what fits into the new
// storage; a format argument may be the string's own text.
TEST(String, BorrowedShrinksAndSelfFormatting)
{
    const std::string longText(300, 'x');
    // The lengths sit on both sides of the small buffer sizes, and 299 to 301 are just below, at
    // and just above the borrowed length.
    for (uint32_t newLength : {0u, 1u, 15u, 16u, 63u, 64u, 200u, 299u, 300u, 301u}) {
        String s(longText.c_str());
        ASSERT_EQ(s.capacity(), 0u);
        s.resize(newLength);
        ASSERT_EQ(s.length(), newLength);
        EXPECT_EQ(s.c_str()[newLength], 0);
        const size_t kept = std::min<size_t>(newLength, longText.size());
        EXPECT_EQ(std::string(s.data(), kept), longText.substr(0, kept)) << newLength;
        if (newLength > longText.size())
            EXPECT_EQ(s.data()[longText.size()], 0);
    }

    struct Row {
        const char *start;
        size_t times; // appended copies of the string itself
    };
    // Each round turns a text of length L into one of 2L + 2. The second row goes 16, 34, 70, 142
    // and so crosses several buffer sizes; the empty row becomes "[]" and then "[][[]]".
    for (const Row &row : {Row{"ab", 1}, Row{"0123456789abcdef", 3}, Row{"", 2}}) {
        String s;
        s.assignCString(row.start);
        std::string expected = row.start;
        for (size_t i = 0; i < row.times; ++i) {
            // The argument points into the buffer being appended to, so the old text must stay
            // readable and unchanged until formatting is done.
            s.appendFormat("[%s]", s.c_str());
            expected += "[" + expected + "]";
        }
        EXPECT_EQ(str(s), expected);
    }
    // Large enough that the text grows past every small buffer.
    String big;
    // The temporary std::string dies at the end of this statement, so the text has to be copied,
    // not borrowed.
    big.assignCString(std::string(1000, 'q').c_str());
    big.appendFormat("%s|%s", big.c_str(), big.c_str());
    EXPECT_EQ(str(big),
              std::string(1000, 'q') + std::string(1000, 'q') + "|" + std::string(1000, 'q'));
    String again;
    again.assignCString("self");
    // format() replaces the content instead of appending, so writing straight over the old text
    // would destroy the arguments while they are still being read.
    again.format("<%s:%s>", again.c_str(), again.c_str());
    EXPECT_EQ(str(again), "<self:self>");
    again.format("%s", "");
    EXPECT_EQ(again.length(), 0u);
}

TEST(Array, BorrowedShrinkKeepsWhatFits)
{
    std::vector<uint8_t> bytes(500);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    for (uint64_t n : {0u, 1u, 16u, 47u, 100u, 499u, 500u, 600u}) {
        Array a;
        a.borrow(bytes.data(), bytes.size());
        a.resize(n, false);
        ASSERT_EQ(a.count(), n);
        ASSERT_GE(a.capacity(), n);
        const size_t kept = std::min<size_t>(n, bytes.size());
        // Nothing is left to compare for n = 0, and memcmp must not be given a null pointer even
        // for zero bytes.
        if (kept)
            EXPECT_EQ(memcmp(a.data(), bytes.data(), kept), 0) << n;
        a.free();
    }
}
