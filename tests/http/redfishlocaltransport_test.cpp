// The local transport's HTTP text: the request it writes, the lenient
// parser of the answers and the mapping of channel errors.
#include "vrsrv/redfishlocaltransport.h"
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using redfish::LocalTransport;

std::string s(const vrsrv::String &text)
{
    return std::string(text.data(), text.length());
}

vrsrv::HttpResponse parse(const std::string &text)
{
    vrsrv::HttpResponse response;
    // Values no case expects: 999 and "stale" would still be there if the parser left a field of a
    // reused response untouched.
    response.statusCode = 999;
    response.body.assignCString("stale");
    LocalTransport::ParseHttpResponse(reinterpret_cast<const uint8_t *>(text.data()),
                                      uint32_t(text.size()), response);
    return response;
}

TEST(LocalTransportText, RequestTextIsMethodPathHeadersAndBodyAsTheyAre)
{
    vrsrv::HttpRequest request;
    // Given in lower case and expected as PATCH, while path, headers and body go out unchanged.
    request.method.assignCString("patch");
    request.path.assignCString("/redfish/v1/Systems/1?x=1");
    request.headers.add("Host", "127.0.0.1");
    request.headers.add("X-Auth-Token", "token");
    // The length 8 is needed because the seventh byte is zero; a plain C string would end there.
    // The single line feed must also stay single, unlike on the HTTPS road.
    const std::string body("{\n\"a\":\0}", 8);
    request.body.copyFrom(body.data(), uint32_t(body.size()));
    EXPECT_EQ(s(LocalTransport::CreateHttpRequest(request)),
              "PATCH /redfish/v1/Systems/1?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: "
              "token\r\n\r\n" +
                  body);
    // Even with no header and no body the empty line has to follow the request line, or the other
    // side could not tell where the headers end.
    request.body.clear();
    request.headers.clear();
    EXPECT_EQ(s(LocalTransport::CreateHttpRequest(request)),
              "PATCH /redfish/v1/Systems/1?x=1 HTTP/1.1\r\n\r\n");
}

struct ParseCase {
    const char *name;
    std::string text;
    int32_t result;
    int status;
    std::string statusText;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

TEST(LocalTransportText, AnswersParseOrGiveMinus3)
{
    // Failures keep what was read before them. "HTTP/1.1 099 Low" is refused in the status line,
    // so the status is 0 and not 99. The answer with "Broken" has already given 200, OK and A, but
    // C after it is not taken. A missing empty line is no error, while an answer without a single
    // header is one, even with status 200 and a body.
    const ParseCase cases[] = {
        {"status, one header, two-byte body",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}",
         0,
         200,
         "OK",
         {{"Content-Type", "application/json"}},
         "{}"},
        {"lone line feeds",
         "HTTP/1.1 200 OK\nContent-Type: application/json\n\n{}",
         0,
         200,
         "OK",
         {{"Content-Type", "application/json"}},
         "{}"},
        {"lone carriage returns",
         "HTTP/1.1 404 Not Found\rA: 1\r\rbody",
         0,
         404,
         "Not Found",
         {{"A", "1"}},
         "body"},
        // The body is every byte after the empty line, whatever the length says.
        {"length ignored",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabcdef\r\n",
         0,
         200,
         "OK",
         {{"Content-Length", "1"}},
         "abcdef\r\n"},
        {"chunks not decoded",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         0,
         200,
         "OK",
         {{"Transfer-Encoding", "chunked"}},
         "2\r\nhi\r\n0\r\n\r\n"},
        {"blanks before values and names",
         "HTTP/1.1 201 Created\r\n  Location:   /x\r\nB:\r\n\r\n",
         0,
         201,
         "Created",
         {{"Location", "/x"}, {"B", ""}},
         ""},
        {"no empty line",
         "HTTP/1.1 204 No Content\r\nA: 1",
         0,
         204,
         "No Content",
         {{"A", "1"}},
         ""},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nA: 1\r\n\r\n", VRSRV_RC_InvalidDataFormat, 0, "", {}, ""},
        {"status below 100",
         "HTTP/1.1 099 Low\r\nA: 1\r\n\r\n",
         VRSRV_RC_InvalidDataFormat,
         0,
         "",
         {},
         ""},
        {"status not a number",
         "HTTP/1.1 abc\r\nA: 1\r\n\r\n",
         VRSRV_RC_InvalidDataFormat,
         0,
         "",
         {},
         ""},
        {"short status line", "HTTP/1.1 2\nA: 1\n\n", VRSRV_RC_InvalidDataFormat, 0, "", {}, ""},
        {"header without colon",
         "HTTP/1.1 200 OK\r\nA: 1\r\nBroken\r\nC: 3\r\n\r\n",
         VRSRV_RC_InvalidDataFormat,
         200,
         "OK",
         {{"A", "1"}},
         ""},
        {"no header", "HTTP/1.1 200 OK\r\n\r\n{}", VRSRV_RC_InvalidDataFormat, 200, "OK", {}, ""},
        {"empty", "", VRSRV_RC_InvalidDataFormat, 0, "", {}, ""},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        const vrsrv::HttpResponse response = parse(c.text);
        EXPECT_EQ(response.resultCode, c.result);
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(s(response.statusText), c.statusText);
        // Fatal, because the loop below indexes c.headers with the response's count.
        ASSERT_EQ(response.headers.count(), c.headers.size());
        for (uint32_t i = 0; i < response.headers.count(); ++i) {
            EXPECT_EQ(s(response.headers.at(i).name), c.headers[i].first);
            EXPECT_EQ(s(response.headers.at(i).value), c.headers[i].second);
        }
        EXPECT_EQ(s(response.body), c.body);
    }
}

TEST(LocalTransportText, LinesAndStrings)
{
    const std::string text = "a\r\nb\rc\nd";
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    // The position moves past the whole line ending: from 0 to 3 after "a", then to 5, 7 and 8.
    // Were \r\n taken as two endings, an empty line would turn up between a and b. The loop ends
    // only because each call moves the position on.
    uint32_t position = 0;
    std::vector<std::string> lines;
    while (position < text.size())
        lines.push_back(
            s(LocalTransport::ExtractLineFromResponse(bytes, uint32_t(text.size()), position)));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d"}));
    // From offset 1 three bytes are taken, \r, \n and b, which leaves the position at 4. The
    // request for 100 is then cut to the 4 bytes left and ends at 8, the size of the text.
    position = 1;
    EXPECT_EQ(
        s(LocalTransport::ExtractStringFromResponse(bytes, uint32_t(text.size()), position, 3)),
        "\r\nb");
    EXPECT_EQ(position, 4u);
    EXPECT_EQ(
        s(LocalTransport::ExtractStringFromResponse(bytes, uint32_t(text.size()), position, 100)),
        "\rc\nd");
    EXPECT_EQ(position, text.size());
}

TEST(LocalTransportText, ChannelErrorsMapToReturnCodes)
{
    // Plain numbers stand here instead of the VRSRV_RC names, so the expectation does not move
    // along when a constant changes. Zero stays zero, five channel codes share -13, and the last
    // four, 1, 84, -1 and 5, all give -7.
    const struct {
        int32_t channel;
        int32_t rc;
    } cases[] = {{0, 0},   {8, -13}, {11, -13}, {16, -13}, {32, -13}, {110, -13},
                 {13, -8}, {19, -5}, {22, -2},  {34, -2},  {71, -3},  {95, -4},
                 {1, -7},  {84, -7}, {-1, -7},  {5, -7}};
    for (const auto &c : cases)
        EXPECT_EQ(LocalTransport::BlifErrorToRedfishError(c.channel), c.rc) << c.channel;
}

} // namespace
