#pragma once

#include "vrsrv/headerlist.h"
#include "vrsrv/string.h"

#include <cstdint>

namespace vrsrv {

// Takes a successful answer's body piece by piece as it arrives, instead
// of the response's text, so that a large download is never held whole.
class BodySink
{
public:
    virtual ~BodySink();
    // The body begins: its declared length (-1 when it has none) and the
    // bound on its whole transfer. False refuses it.
    [[nodiscard]] virtual bool begin(int64_t declaredLength, uint32_t wholeTransferMs) = 0;
    // The next piece; false stops the transfer (the read fails).
    [[nodiscard]] virtual bool write(const char *data, uint32_t length) = 0;
    // The transfer ran out of time: no byte came for a whole read bound
    // (idle), else the whole-transfer bound passed.
    virtual void timedOut(bool idle) = 0;
};

// One HTTP response as the library's transports hand it back.
class HttpResponse
{
public:
    HttpResponse();
    ~HttpResponse();
    void clear();

    int32_t statusCode;
    String statusText;
    HeaderList headers;
    // Any bytes.
    String body;
    // Set by the Redfish client.
    int32_t resultCode;
    // Where a 2xx body goes instead of `body`; kept by clear().
    BodySink *bodySink = nullptr;
};

} // namespace vrsrv

// The media type of the first Content-Type header, without parameters,
// is JSON (letter case ignored).
[[nodiscard]] bool IsJsonResponse(const vrsrv::HttpResponse &response);
