#pragma once

#include "vrsrv/httpclientimplcommon.h"
#include "vrsrv/httprequest.h"
#include "vrsrv/returncodes.h"

#include <memory>

namespace vrsrv {

class HttpClientImpl : public HttpClientImplCommon
{
public:
    explicit HttpClientImpl(std::unique_ptr<NetSocket::ImplBase> socket);
    ~HttpClientImpl() override;

    [[nodiscard]] VRSRV_RC UseCredentials(const VRSRV_CREDENTIALS *credentials) override;
    [[nodiscard]] VRSRV_RC Connect(const URL &url) override;
    void Close() override;
    void SetHeader(const char *name, const char *value) override;
    [[nodiscard]] VRSRV_RC SendRequest(const HttpRequest &request) override;
    [[nodiscard]] VRSRV_RC ReceiveResponse(HttpResponse &response) override;

    // The largest header block taken from a server.
    static constexpr uint32_t kMaxHeaderBytes = 256 * 1024;

private:
    // Connects when needed and writes the whole request.
    [[nodiscard]] VRSRV_RC writeRequest(const HttpRequest &request);
    // Forgets the copy kept for a resend, wiping what may be a secret.
    void dropResend();
    [[nodiscard]] VRSRV_RC buildHeaders(const HttpRequest &request, HeaderList &headers);
    [[nodiscard]] VRSRV_RC receiveStatus(HttpResponse &response);
    [[nodiscard]] VRSRV_RC receiveHeaders(HttpResponse &response);
    [[nodiscard]] VRSRV_RC receiveBody(HttpResponse &response);
    // Appends up to count bytes; got says how many arrived.
    [[nodiscard]] VRSRV_RC readInto(String &body, uint64_t count, uint64_t &got);
    // Appends until the server closes, at most limit bytes.
    [[nodiscard]] VRSRV_RC readToClose(String &body, uint64_t limit);

    // The request sent on a reused kept-alive connection, sent once more on
    // a new one when the server had closed the old one while idle.
    std::unique_ptr<HttpRequest> mp_resend;
    // The last request was HEAD: its response has no body.
    bool m_headRequest = false;
    // The last body ended with the connection.
    bool m_bodyToClose = false;
};

} // namespace vrsrv
