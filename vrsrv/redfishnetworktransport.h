#pragma once

#include "vrsrv/httpclient.h"
#include "vrsrv/redfishtransport.h"

#include <memory>

namespace redfish {

// Redfish over HTTPS through the library's HTTP client.
class NetworkTransport : public Transport
{
public:
    NetworkTransport(Client *client, std::unique_ptr<vrsrv::HttpClient> httpClient);
    ~NetworkTransport() override;

    // Certificate credentials log in with the client certificate; every
    // other kind as the base transport does.
    [[nodiscard]] VRSRV_RC Login() override;
    [[nodiscard]] bool IsConnected() override;
    [[nodiscard]] VRSRV_RC Exchange(vrsrv::HttpRequest &request,
                                    vrsrv::HttpResponse &response) override;

    std::unique_ptr<vrsrv::HttpClient> httpClient;
    VRSRV_RC lastResult;
};

} // namespace redfish
