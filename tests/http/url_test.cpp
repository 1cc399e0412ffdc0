/*
 * Drives URL::Parse, URL::GetRequestPath and the two numeric address checks with tables of input
 * and expected output. Each parse case reuses a URL object that an earlier parse has filled, so a
 * field left over from before shows up as a wrong value. The request path cases parse a text first
 * and then build the path from the parsed fields, except the last one, which sets the fields by
 * hand. A refused text has to give false and leave the text fields empty with port 0.
 */
#include "vrsrv/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UrlCase {
    const char *text;
    bool ok;
    const char *scheme, *user, *password, *host;
    int port;
    const char *path, *query, *fragment;
};

// Built from pointer and length, so the result does not depend on a terminating NUL. One side of
// each comparison is then a std::string, and EXPECT_EQ compares contents, not pointers.
std::string s(const vrsrv::String &text)
{
    return std::string(text.data(), text.length());
}

TEST(URLParse, SplitsTheParts)
{
    const UrlCase cases[] = {
        {"https://bmc.example/redfish/v1?$expand=.#top", true, "https", "", "", "bmc.example", 0,
         "/redfish/v1", "?$expand=.", "#top"},
        {"https://127.0.0.1:8443", true, "https", "", "", "127.0.0.1", 8443, "", "", ""},
        {"http://user:pa:ss@host:80/x", true, "http", "user", "pa:ss", "host", 80, "/x", "", ""},
        // A password may hold "@": the last one ends the user information.
        {"https://root:p@ss@host/", true, "https", "root", "p@ss", "host", 0, "/", "", ""},
        {"https://justuser@host", true, "https", "justuser", "", "host", 0, "", "", ""},
        // A digit after the first colon starts a port: no scheme.
        {"host:8080/path", true, "", "", "", "host", 8080, "/path", "", ""},
        {"localhost", true, "", "", "", "localhost", 0, "", "", ""},
        {"/only/a/path?q", true, "", "", "", "", 0, "/only/a/path", "?q", ""},
        {"https:host/x", true, "https", "", "", "host", 0, "/x", "", ""},
        {"https://host#frag?notquery", true, "https", "", "", "host", 0, "", "", "#frag?notquery"},
        {"https://host:65535", true, "https", "", "", "host", 65535, "", "", ""},
        {"https://host:1", true, "https", "", "", "host", 1, "", "", ""},
        {"https://", true, "https", "", "", "", 0, "", "", ""},
        // Refused.
        {":8080", false, "", "", "", "", 0, "", "", ""},
        {"https://host:0/", false, "", "", "", "", 0, "", "", ""},
        {"https://host:70000/", false, "", "", "", "", 0, "", "", ""},
        {"https://host:80a/", false, "", "", "", "", 0, "", "", ""},
        {"https://host:/", false, "", "", "", "", 0, "", "", ""},
        {"https://host:99999999999999999999/", false, "", "", "", "", 0, "", "", ""},
        {"https://[::1]:443/", false, "", "", "", "", 0, "", "", ""},
        {"https://u:p@::1/", false, "", "", "", "", 0, "", "", ""},
        {"https://127.0.0.1:99999/", false, "", "", "", "", 0, "", "", ""},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.text);
        URL url;
        // Filled first, so a refusal must clear what an earlier parse left.
        ASSERT_TRUE(URL::Parse(url, "http://u:p@old:1/p?q#f"));
        ASSERT_EQ(URL::Parse(url, c.text), c.ok);
        EXPECT_EQ(s(url.scheme), c.scheme);
        EXPECT_EQ(s(url.userName), c.user);
        EXPECT_EQ(s(url.password), c.password);
        EXPECT_EQ(s(url.host), c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(s(url.path), c.path);
        EXPECT_EQ(s(url.query), c.query);
        EXPECT_EQ(s(url.fragment), c.fragment);
    }
}

TEST(URLParse, NullTextAndReuseClearEveryField)
{
    URL url;
    ASSERT_TRUE(URL::Parse(url, "https://u:p@h:9/p?q#f"));
    EXPECT_FALSE(URL::Parse(url, nullptr));
    EXPECT_TRUE(url.host.isEmpty());
    ASSERT_TRUE(URL::Parse(url, "https://u:p@h:9/p?q#f"));
    // "other" holds nothing but a host, so the user, password, port 9, path, query and fragment of
    // the parse before it must all be gone.
    ASSERT_TRUE(URL::Parse(url, "other"));
    EXPECT_EQ(s(url.host), "other");
    EXPECT_TRUE(url.userName.isEmpty() && url.password.isEmpty() && url.path.isEmpty() &&
                url.query.isEmpty() && url.fragment.isEmpty());
    EXPECT_EQ(url.port, 0);
}

TEST(URLRequestPath, PathAndQueryWithoutFragment)
{
    const struct {
        const char *text;
        const char *path;
    } cases[] = {
        {"https://h", "/"},
        {"https://h?a=1", "/?a=1"},
        {"https://h/x/y?a=1#frag", "/x/y?a=1"},
        {"https://h/x#frag", "/x"},
    };
    for (const auto &c : cases) {
        URL url;
        ASSERT_TRUE(URL::Parse(url, c.text));
        EXPECT_EQ(s(URL::GetRequestPath(url)), c.path) << c.text;
    }
    // A query set by a caller without its "?" gets one.
    URL url;
    url.path.assignCString("/p");
    url.query.assignCString("a=1");
    EXPECT_EQ(s(URL::GetRequestPath(url)), "/p?a=1");
}

// "1.2" passes as IPv4 but "1234", without a dot, does not. IPv6 may stand in brackets and carry a
// zone such as "%2"; a port after an IPv4 address makes both checks answer false.
TEST(NumericAddresses, IPv4AndIPv6Forms)
{
    const struct {
        const char *text;
        bool v4, v6;
    } cases[] = {
        {"127.0.0.1", true, false},          {"1.2", true, false},  {"1234", false, false},
        {"bmc.local", false, false},         {"::1", false, true},  {"[fe80::1%2]", false, true},
        {"fe80:0:0:0:0:0:0:1", false, true}, {"abc", false, false}, {"", false, false},
        {"1.2.3.4:80", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsNumericIPv4Address(c.text), c.v4) << c.text;
        EXPECT_EQ(IsNumericIPv6Address(c.text), c.v6) << c.text;
    }
    EXPECT_FALSE(IsNumericIPv4Address(nullptr));
    EXPECT_FALSE(IsNumericIPv6Address(nullptr));
}

} // namespace
