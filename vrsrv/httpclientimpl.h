#pragma once

#include "vrsrv/httpclientimplcommon.h"

namespace vrsrv {

class HttpClientImpl : public HttpClientImplCommon
{
public:
    explicit HttpClientImpl(std::unique_ptr<NetSocket::ImplBase> socket);
    ~HttpClientImpl() override;

    int32_t UseCredentials(const VRSRV_CREDENTIALS *credentials) override;
    int32_t Connect(const URL &url) override;
    void Close() override;
    void SetHeader(const char *name, const char *value) override;
    int32_t SendRequest(const HttpRequest &request) override;
    int32_t ReceiveResponse(HttpResponse &response) override;

    // The largest header block taken from a server.
    static constexpr uint32_t kMaxHeaderBytes = 256 * 1024;

private:
    int32_t buildHeaders(const HttpRequest &request, HeaderList &headers);
    int32_t receiveStatus(HttpResponse &response);
    int32_t receiveHeaders(HttpResponse &response);
    int32_t receiveBody(HttpResponse &response);
    // Appends up to count bytes; got says how many arrived.
    int32_t readInto(String &body, uint64_t count, uint64_t &got);
};

} // namespace vrsrv
