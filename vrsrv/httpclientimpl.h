#pragma once

#include "vrsrv/httpclientimplcommon.h"
#include "vrsrv/httprequest.h"

#include <memory>

namespace vrsrv {

class HttpClientImpl : public HttpClientImplCommon
{
public:
    explicit HttpClientImpl(std::unique_ptr<NetSocket::ImplBase> socket);
    ~HttpClientImpl() override;

    [[nodiscard]] int32_t UseCredentials(const VRSRV_CREDENTIALS *credentials) override;
    [[nodiscard]] int32_t Connect(const URL &url) override;
    void Close() override;
    void SetHeader(const char *name, const char *value) override;
    [[nodiscard]] int32_t SendRequest(const HttpRequest &request) override;
    [[nodiscard]] int32_t ReceiveResponse(HttpResponse &response) override;

    // The largest header block taken from a server.
    static constexpr uint32_t kMaxHeaderBytes = 256 * 1024;

private:
    // Connects when needed and writes the whole request.
    [[nodiscard]] int32_t writeRequest(const HttpRequest &request);
    // Forgets the copy kept for a resend, wiping what may be a secret.
    void dropResend();
    [[nodiscard]] int32_t buildHeaders(const HttpRequest &request, HeaderList &headers);
    [[nodiscard]] int32_t receiveStatus(HttpResponse &response);
    [[nodiscard]] int32_t receiveHeaders(HttpResponse &response);
    [[nodiscard]] int32_t receiveBody(HttpResponse &response);
    // Appends up to count bytes; got says how many arrived.
    [[nodiscard]] int32_t readInto(String &body, uint64_t count, uint64_t &got);
    // Appends until the server closes, at most limit bytes.
    [[nodiscard]] int32_t readToClose(String &body, uint64_t limit);

    // The request sent on a reused kept-alive connection, sent once more on
    // a new one when the server had closed the old one while idle.
    std::unique_ptr<HttpRequest> mp_resend;
    // The last request was HEAD: its response has no body.
    bool m_headRequest = false;
    // The last body ended with the connection.
    bool m_bodyToClose = false;
};

} // namespace vrsrv
