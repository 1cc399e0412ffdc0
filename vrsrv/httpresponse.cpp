#include "vrsrv/httpresponse.h"

namespace vrsrv {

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
