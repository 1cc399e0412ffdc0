/*
 * Carries Redfish requests over an HTTP client and remembers the result of the last exchange,
 * which is what IsConnected() reports. Exchange() adds the session token held by the Redfish
 * client, so a login done once serves the requests after it. Login with certificate credentials
 * fetches a page with the key in use, while the other kinds go to the base class. In both cases
 * the session details end up in the Redfish client, not here.
 */
#include "vrsrv/redfishnetworktransport.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/textutil.h"

#include <cctype>
#include <cstring>

namespace redfish {

NetworkTransport::NetworkTransport(Client *client, std::unique_ptr<vrsrv::HttpClient> http)
    : Transport(client), httpClient(std::move(http)), lastResult(VRSRV_RC_NotConnected)
{
}

NetworkTransport::~NetworkTransport() = default;

bool NetworkTransport::IsConnected()
{
    // Starts out false, since the constructor sets VRSRV_RC_NotConnected, and turns false again
    // after any failed exchange.
    return lastResult == 0;
}

VRSRV_RC NetworkTransport::Exchange(vrsrv::HttpRequest &request, vrsrv::HttpResponse &response)
{
    if (!pClient->sessionAuthToken.isEmpty())
        request.headers.set("X-Auth-Token", vrsrv::String(pClient->sessionAuthToken).c_str(), true);
    lastResult = httpClient->SendRequest(request);
    // Nothing is received after a failed send, so the send error is what reaches resultCode and
    // the caller.
    if (lastResult == 0)
        lastResult = httpClient->ReceiveResponse(response);
    response.resultCode = lastResult;
    return lastResult;
}

VRSRV_RC NetworkTransport::Login()
{
    if (credentials.Type != 8)
        return Transport::Login();

    VRSRV_CREDENTIALS record;
    std::memset(&record, 0, sizeof record);
    record.CredentialType = BLIF_CredentialType_PublicKey;
    record.pPublicKey = credentials.pKeyContext;
    VRSRV_RC rc = httpClient->UseCredentials(&record);
    vrsrv::HttpResponse response;
    if (rc == 0) {
        // The result is also the response's result code, read below.
        (void)pClient->TransactionFromParts("GET", "/html/login_cert.html", nullptr, nullptr, 0,
                                            response, false);
        pClient->ExtractSessionInfoFromLoginResponse(response);
        rc = VRSRV_RC(response.resultCode);
    }
    std::memset(&record, 0, sizeof record);
    record.CredentialType = BLIF_CredentialType_None;
    (void)httpClient->UseCredentials(&record); // dropping credentials cannot fail

    // The session's own path segment in lower case, a trailing "/" kept.
    vrsrv::String &location = pClient->sessionLocation;
    // The loop below writes through data(), so the text must be this string's own and not
    // borrowed.
    location.makeOwned();
    const uint32_t n = location.length();
    bool inner = false;
    // Starts at 1 so the leading "/" does not count. An empty location leaves inner false, which
    // keeps n - 1 below from wrapping.
    for (uint32_t i = 1; i < n; ++i)
        inner = inner || location[i] == '/';
    if (inner) {
        // With "/a/B/" start goes from 4 to 3 past the trailing "/", then back to 2, and "/B/"
        // becomes "/b/".
        uint32_t start = n - 1;
        if (location[start] == '/')
            --start;
        while (start > 0 && location[start] != '/')
            --start;
        for (uint32_t i = start; i < n; ++i)
            location.data()[i] = char(std::tolower(static_cast<unsigned char>(location[i])));
    }
    if (rc != 0)
        VRSRV_DEBUG(VRSRV_DEBUG_E, "redfish::Transport::Login: Login failed\n");
    return rc;
}

} // namespace redfish
