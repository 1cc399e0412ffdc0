/*
 * Gathers the connection, credential and header state that an HTTP client implementation inherits.
 * Copying is deleted because each object owns its socket and releases its credentials when
 * destroyed.
 */
#pragma once

#include "vrsrv/credentials.h"
#include "vrsrv/headerlist.h"
#include "vrsrv/httpclient.h"
#include "vrsrv/netsocket.h"
#include "vrsrv/string.h"

#include <memory>

namespace vrsrv {

// The state every HTTP client implementation holds.
class HttpClientImplCommon : public HttpClient::ImplBase
{
public:
    explicit HttpClientImplCommon(std::unique_ptr<NetSocket::ImplBase> socket);
    ~HttpClientImplCommon() override;
    HttpClientImplCommon(const HttpClientImplCommon &) = delete;
    HttpClientImplCommon &operator=(const HttpClientImplCommon &) = delete;

protected:
    // Members initialise in declaration order, so crypto::Initialize, whose success this records,
    // runs before mp_socket is made.
    bool m_ready;
    bool m_tls;
    int32_t m_port;
    String m_host;
    VRSRV_PROCESSED_CREDENTIALS m_credentials;
    HeaderList m_defaultHeaders;
    std::unique_ptr<NetSocket::ImplBase> mp_socket;
    int32_t m_socketResult;
    bool m_connected;
    bool m_responsePending;
};

} // namespace vrsrv
