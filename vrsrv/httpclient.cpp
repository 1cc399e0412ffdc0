#include "vrsrv/httpclient.h"

#include "vrsrv/httpclientimpl.h"
#include "vrsrv/url.h"

namespace vrsrv {

HttpClient::HttpClient() : HttpClient(nullptr) {}

HttpClient::HttpClient(std::unique_ptr<NetSocket::ImplBase> socket)
    : mp_impl(new HttpClientImpl(std::move(socket))), m_lastResult(0)
{
}

HttpClient::~HttpClient()
{
    delete mp_impl;
}

int32_t HttpClient::UseCredentials(const VRSRV_CREDENTIALS *credentials)
{
    return m_lastResult = mp_impl->UseCredentials(credentials);
}

int32_t HttpClient::Connect(const URL &url)
{
    return m_lastResult = mp_impl->Connect(url);
}

void HttpClient::Close()
{
    mp_impl->Close();
}

void HttpClient::SetHeader(const char *name, const char *value)
{
    mp_impl->SetHeader(name, value);
}

int32_t HttpClient::SendRequest(const HttpRequest &request)
{
    return m_lastResult = mp_impl->SendRequest(request);
}

int32_t HttpClient::ReceiveResponse(HttpResponse &response)
{
    return m_lastResult = mp_impl->ReceiveResponse(response);
}

} // namespace vrsrv
