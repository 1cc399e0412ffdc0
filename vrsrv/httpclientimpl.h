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
    // Appends count bytes, handing them on to a streaming receiver.
    [[nodiscard]] VRSRV_RC readInto(HttpResponse &response, uint64_t count);
    // Appends until the server closes, at most limit bytes in all.
    [[nodiscard]] VRSRV_RC readToClose(HttpResponse &response, uint64_t limit);
    // A chunked body and its trailer.
    [[nodiscard]] VRSRV_RC readChunks(HttpResponse &response, uint64_t limit);
    // The stream ended where a body delimited by the close may end.
    [[nodiscard]] VRSRV_RC endOfStream();
    // What the body holds goes to the streaming receiver, if any.
    [[nodiscard]] VRSRV_RC handOn(HttpResponse &response);

    // The request sent on a reused kept-alive connection, sent once more on
    // a new one when the server had closed the old one while idle.
    std::unique_ptr<HttpRequest> mp_resend;
    // The last request was HEAD: its response has no body.
    bool m_headRequest = false;
    // The last body ended with the connection.
    bool m_bodyToClose = false;
    // The body goes to the response's receiver, not into its text.
    bool m_streaming = false;
    // Bytes of the body received so far.
    uint64_t m_bodyBytes = 0;
};

} // namespace vrsrv
