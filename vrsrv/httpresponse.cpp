/*
 * Resets a response for reuse and tests whether its media type is JSON.
 */
#include "vrsrv/httpresponse.h"

#include <strings.h>

namespace vrsrv {

BodySink::~BodySink() = default;

HttpResponse::HttpResponse() : statusCode(0), resultCode(0) {}

HttpResponse::~HttpResponse() = default;

void HttpResponse::clear()
{
    statusCode = 0;
    resultCode = 0;
    statusText.clear();
    headers.clear();
    body.clear();
}

} // namespace vrsrv

bool IsJsonResponse(const vrsrv::HttpResponse &response)
{
    const vrsrv::String value = response.headers.get("Content-Type");
    uint32_t end = 0;
    while (end < value.length() && value[end] != ';')
        ++end;
    while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\t'))
        --end;
    // For "application/json ; charset=utf-8", end stops at 17 and trimming makes it 16. The length
    // test rejects longer types that merely begin with these 16 characters.
    return end == 16 && strncasecmp(value.data(), "application/json", 16) == 0;
}
