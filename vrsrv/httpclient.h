#pragma once

#include "vrsrv/httprequest.h"
#include "vrsrv/httpresponse.h"
#include "vrsrv/netsocket.h"
#include "vrsrv/returncodes.h"

#include <cstdint>
#include <memory>

struct VRSRV_CREDENTIALS;
class URL;

namespace vrsrv {

// A small HTTP/1.1 client: one connection to one server, one request at a
// time, Content-Length and chunked bodies, persistent connections when the
// server asks for them, Basic or token authentication, client certificates.
class HttpClient
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase();
        [[nodiscard]] virtual VRSRV_RC UseCredentials(const VRSRV_CREDENTIALS *credentials) = 0;
        [[nodiscard]] virtual VRSRV_RC Connect(const URL &url) = 0;
        virtual void Close() = 0;
        virtual void SetHeader(const char *name, const char *value) = 0;
        [[nodiscard]] virtual VRSRV_RC SendRequest(const HttpRequest &request) = 0;
        [[nodiscard]] virtual VRSRV_RC ReceiveResponse(HttpResponse &response) = 0;
    };

    HttpClient();
    // Over another socket (tests and fuzz targets).
    explicit HttpClient(std::unique_ptr<NetSocket::ImplBase> socket);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Replaces the held credentials.
    [[nodiscard]] VRSRV_RC UseCredentials(const VRSRV_CREDENTIALS *credentials);
    // Chooses the server; nothing is sent until the first request.
    [[nodiscard]] VRSRV_RC Connect(const URL &url);
    void Close();
    // A default header that goes with every request (replacing).
    void SetHeader(const char *name, const char *value);
    [[nodiscard]] VRSRV_RC SendRequest(const HttpRequest &request);
    [[nodiscard]] VRSRV_RC ReceiveResponse(HttpResponse &response);

    [[nodiscard]] VRSRV_RC GetLastResult() const { return m_lastResult; }

private:
    ImplBase *mp_impl;
    VRSRV_RC m_lastResult;
};

} // namespace vrsrv
