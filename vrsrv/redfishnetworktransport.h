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
    [[nodiscard]] int32_t Login() override;
    [[nodiscard]] bool IsConnected() override;
    [[nodiscard]] int32_t Exchange(vrsrv::HttpRequest &request,
                                   vrsrv::HttpResponse &response) override;

    std::unique_ptr<vrsrv::HttpClient> httpClient;
    int32_t lastResult;
};

} // namespace redfish
