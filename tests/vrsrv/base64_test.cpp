#include "vrsrv/alloc.h"
#include "vrsrv/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string encode(const std::string &bytes, const char *prefix = nullptr)
{
    char *t = vrsrv::Base64Encode(bytes.data(), bytes.size(), prefix);
    std::string s = t ? t : "<null>";
    vrsrv::Free(t);
    return s;
}

// "<invalid>" when decoding fails.
std::string decode(const std::string &text)
{
    size_t n = 0;
    uint8_t *b = vrsrv::Base64Decode(text.data(), text.size(), &n);
    if (!b)
        return "<invalid>";
    std::string s(reinterpret_cast<char *>(b), n);
    vrsrv::Free(b);
    return s;
}
} // namespace

TEST(Base64, Rfc4648Vectors)
{
    const struct {
        const char *plain, *encoded;
    } cases[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.plain), c.encoded);
        EXPECT_EQ(decode(c.encoded), c.plain);
    }
    EXPECT_EQ(encode(""), "<null>");
    EXPECT_EQ(encode("", "Basic "), "<null>");
    EXPECT_EQ(encode("foo", "Basic "), "Basic Zm9v");
    EXPECT_EQ(encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, StrictDecoding)
{
    const struct {
        const char *text;
        const char *result;
    } cases[] = {
        {"Zm9v\r\nYmFy\r\n", "foobar"}, // CR LF line breaks are skipped
        {"Zm9v\nYmFy", "foobar"},       // so are LF ones
        {"Zm9v   \r\nYmFy", "foobar"},  // spaces just before a break
        {"Zm9v  \nYmFy", "foobar"},
        {"Zm9v Ym", "<invalid>"},    // a space inside a line
        {"Zm9v ", "<invalid>"},      // a space not followed by a break
        {"Zm9v\rYmFy", "<invalid>"}, // CR without LF
        {"Zm9v\x80", "<invalid>"},   // a byte above 127
        {"Zm9v*", "<invalid>"},      // outside the alphabet
        {"Zg===", "<invalid>"},      // three pads
        {"Zg=a", "<invalid>"},       // data after a pad
        {"Zg==\r\n", "f"},           // line break after the pads
        {"Zm8", "fo"},               // unpadded input keeps whole bytes only
        {"Zm9vY", "<invalid>"},      // a lone final character holds no byte
        {"==", "<invalid>"},         // decodes to nothing
        {"\r\n", "<invalid>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.text), c.result) << "text: " << c.text;
}

TEST(Base64, DecodeToReportsTheLengthNeeded)
{
    const char text[] = "Zm9vYmFy";
    size_t n = 99;
    EXPECT_EQ(vrsrv::Base64DecodeTo(nullptr, 0, &n, text, 8), -1);
    EXPECT_EQ(n, 6u);
    uint8_t small[5];
    EXPECT_EQ(vrsrv::Base64DecodeTo(small, sizeof small, &n, text, 8), -1);
    EXPECT_EQ(n, 6u);
    uint8_t exact[6];
    EXPECT_EQ(vrsrv::Base64DecodeTo(exact, sizeof exact, &n, text, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(exact), 6), "foobar");
    EXPECT_EQ(vrsrv::Base64DecodeTo(nullptr, 0, &n, "", 0), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vrsrv::Base64DecodeTo(exact, sizeof exact, &n, "Zm 9v", 5), -1);
    EXPECT_EQ(n, 0u);
}

TEST(Base64, RoundTripsEveryByteValue)
{
    for (size_t len = 1; len < 260; len += 7) {
        std::string bytes;
        for (size_t i = 0; i < len; ++i)
            bytes += char(i * 37 + len);
        EXPECT_EQ(decode(encode(bytes)), bytes) << len;
    }
}
