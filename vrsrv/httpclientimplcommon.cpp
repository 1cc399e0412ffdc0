/*
 * Sets up and tears down the state HTTP clients share: without a given socket it makes an OpenSSL
 * one, and credentials start zeroed with type 1, so the destructor's release never reads
 * indeterminate memory.
 */
#include "vrsrv/httpclientimplcommon.h"

#include "vrsrv/crypto.h"
#include "vrsrv/netsocketimpl_openssl.h"

#include <cstring>

namespace vrsrv {

HttpClient::ImplBase::~ImplBase() = default;

HttpClientImplCommon::HttpClientImplCommon(std::unique_ptr<NetSocket::ImplBase> socket)
    : m_ready(crypto::Initialize() == 0), m_tls(false), m_port(0),
      mp_socket(socket ? std::move(socket) : std::make_unique<NetSocketImpl_OpenSSL>()),
      m_socketResult(0), m_connected(false), m_responsePending(false)
{
    std::memset(&m_credentials, 0, sizeof m_credentials);
    m_credentials.Type = 1;
}

HttpClientImplCommon::~HttpClientImplCommon()
{
    ReleaseCredentials(&m_credentials);
}

} // namespace vrsrv
