#pragma once

#include "vrsrv/credentials.h"
#include "vrsrv/httprequest.h"
#include "vrsrv/httpresponse.h"
#include "vrsrv/returncodes.h"

#include <cstdint>

namespace redfish {

class Client;

// How a Redfish client reaches the service; one per client, owned by it.
class Transport
{
public:
    explicit Transport(Client *client);
    virtual ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    // Replaces the held credentials with the processed form of these.
    [[nodiscard]] virtual VRSRV_RC UseCredentials(const VRSRV_CREDENTIALS *credentials);
    // A session from the held credentials.
    [[nodiscard]] virtual VRSRV_RC Login();
    // Deletes the session resource.
    [[nodiscard]] virtual VRSRV_RC Logout();
    [[nodiscard]] virtual bool IsConnected();
    [[nodiscard]] virtual VRSRV_RC Exchange(vrsrv::HttpRequest &request,
                                            vrsrv::HttpResponse &response);

    Client *pClient;
    VRSRV_PROCESSED_CREDENTIALS credentials;
};

} // namespace redfish
