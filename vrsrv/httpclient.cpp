#include "vrsrv/httpclient.h"

#include "vrsrv/httpclientimpl.h"
#include "vrsrv/url.h"

namespace vrsrv {

HttpClient::HttpClient() : HttpClient(nullptr) {}

HttpClient::HttpClient(std::unique_ptr<NetSocket::ImplBase> socket)
    : mp_impl(new HttpClientImpl(std::move(socket))), m_lastResult(VRSRV_RC_Success)
{
}

HttpClient::~HttpClient()
{
    delete mp_impl;
}

VRSRV_RC HttpClient::UseCredentials(const VRSRV_CREDENTIALS *credentials)
{
    // The implementation returns only library result codes.
    return m_lastResult = VRSRV_RC(mp_impl->UseCredentials(credentials));
}

VRSRV_RC HttpClient::Connect(const URL &url)
{
    // The implementation returns only library result codes.
    return m_lastResult = VRSRV_RC(mp_impl->Connect(url));
}

void HttpClient::Close()
{
    mp_impl->Close();
}

void HttpClient::SetHeader(const char *name, const char *value)
{
    mp_impl->SetHeader(name, value);
}

VRSRV_RC HttpClient::SendRequest(const HttpRequest &request)
{
    // The implementation returns only library result codes.
    return m_lastResult = VRSRV_RC(mp_impl->SendRequest(request));
}

VRSRV_RC HttpClient::ReceiveResponse(HttpResponse &response)
{
    // The implementation returns only library result codes.
    return m_lastResult = VRSRV_RC(mp_impl->ReceiveResponse(response));
}

} // namespace vrsrv
