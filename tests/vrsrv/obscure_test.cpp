/*
 * Tests that ObscureText and RevealText undo each other, that obscuring the same text repeatedly
 * gives differing output, and that unusable or altered input yields null. The two helpers turn the
 * returned C strings into std::string and release them, so the tests compare plain values.
 */
#include "vrsrv/alloc.h"
#include "vrsrv/base64.h"
#include "vrsrv/obscure.h"
#include "vrsrv/textutil.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {
std::string obscure(const char *text)
{
    char *o = vrsrv::ObscureText(text);
    // Null becomes a visible marker, since building a std::string from a null pointer is
    // undefined. The copy is taken before the buffer is wiped.
    std::string s = o ? o : "<null>";
    vrsrv::WipeAndFree(o);
    return s;
}

std::string reveal(const std::string &obscured)
{
    char *r = vrsrv::RevealText(obscured.c_str());
    std::string s = r ? r : "<null>";
    vrsrv::WipeAndFree(r);
    return s;
}
} // namespace

TEST(Obscure, RoundTripWithFreshRandomBytes)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string o = obscure("s3cr3t p@ss:word");
        EXPECT_EQ(o.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(reveal(o), "s3cr3t p@ss:word");
        seen.insert(o);
    }
    // Twenty rounds must give at least 16 different results, which leaves room for a few chance
    // repeats.
    EXPECT_GT(seen.size(), 15u);
    EXPECT_EQ(reveal(obscure("x")), "x");
    const std::string longText(3000, 'L');
    EXPECT_EQ(reveal(obscure(longText.c_str())), longText);
}

TEST(Obscure, NullEmptyAndInvalidInputs)
{
    EXPECT_EQ(obscure(nullptr), "<null>");
    EXPECT_EQ(obscure(""), "<null>");
    EXPECT_EQ(vrsrv::RevealText(nullptr), nullptr);
    EXPECT_EQ(reveal("not base64!"), "<null>");
    EXPECT_EQ(reveal("QUJD"), "<null>"); // fewer than 8 bytes
    EXPECT_EQ(reveal(""), "<null>");
}

TEST(Obscure, TamperingIsDetected)
{
    // Flip each bit of the decoded form in turn: the check word catches
    // nearly every change (a random match is possible but rare).
    const std::string o = obscure("administrator");
    size_t n = 0;
    uint8_t *bytes = vrsrv::Base64Decode(o.data(), o.size(), &n);
    ASSERT_NE(bytes, nullptr);
    int accepted = 0, total = 0;
    // The last four bytes are not flipped. Writing the bound as i + 4 < n also avoids the unsigned
    // wrap that n - 4 would have for a tiny n.
    for (size_t i = 0; i + 4 < n; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            bytes[i] ^= uint8_t(1 << bit);
            char *t = vrsrv::Base64Encode(bytes, n, nullptr);
            const std::string r = reveal(t);
            vrsrv::Free(t);
            // The same XOR again restores the byte, so each trial differs from the original by
            // exactly one bit.
            bytes[i] ^= uint8_t(1 << bit);
            ++total;
            if (r != "<null>")
                ++accepted;
            // Even a change that slips past the check word must not reveal the original text.
            EXPECT_NE(r, "administrator") << "byte " << i << " bit " << bit;
        }
    }
    vrsrv::Free(bytes);
    EXPECT_LE(accepted, 1) << "of " << total;
}
