#pragma once

#include "vrsrv/headerlist.h"
#include "vrsrv/httprequest.h"
#include "vrsrv/httpresponse.h"
#include "vrsrv/platform.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/string.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct VRSRV_CREDENTIALS;

namespace BLIF {
class Channel;
}
namespace Oxa {
namespace VNIC {
class TPMUtility;
}
} // namespace Oxa

namespace redfish {

class Transport;

// One session with the BMC's Redfish service, over the local channel
// ("local:", "blif:", UseLocalServer) or HTTPS ("vnic:", or a URL).
class Client
{
public:
    explicit Client(const char *serverName = nullptr);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    [[nodiscard]] VRSRV_RC SetServerName(const char *serverName);
    [[nodiscard]] VRSRV_RC UseLocalServer(BLIF::Channel *channel);

    [[nodiscard]] VRSRV_RC Login(const VRSRV_CREDENTIALS *credentials);
    [[nodiscard]] VRSRV_RC Login(const char *userName, const char *password);
    // The application account's login with a token derived from the one
    // kept in the TPM store; only over the virtual NIC.
    [[nodiscard]] VRSRV_RC Login(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                                 const vrsrv::String &salt);
    [[nodiscard]] VRSRV_RC Logout();
    void Reset();

    [[nodiscard]] VRSRV_RC Transaction(vrsrv::HttpRequest &request, vrsrv::HttpResponse &response);
    [[nodiscard]] VRSRV_RC Transaction(const char *method, const char *path,
                                       const vrsrv::HeaderList *extraHeaders, const void *body,
                                       size_t bodyLength, vrsrv::HttpResponse &response);
    [[nodiscard]] VRSRV_RC Post(const char *path, const char *body, vrsrv::HttpResponse &response);

    [[nodiscard]] VRSRV_RC KeyBasedKeyDeriveGeneric(const void *key, size_t keyLength,
                                                    const void *label, size_t labelLength,
                                                    const void *context, size_t contextLength,
                                                    const void *iv, size_t ivLength, void *out,
                                                    size_t outLength, const char *digest,
                                                    const char *mode, const char *mac);
    [[nodiscard]] VRSRV_RC KeyBasedKeyDeriveAppToken(const char *token, size_t tokenLength,
                                                     const char *hostAppName,
                                                     size_t hostAppNameLength,
                                                     const char *hostAppId, size_t hostAppIdLength,
                                                     vrsrv::String &out);

    static const char *GetErrorText(int32_t code);

    // Where "vnic:" leads and where the application-account login keeps
    // its token: seams of vrsrv/platform.h. When nothing is found for
    // "vnic:", it is refused.
    using VnicLocator = vrsrv::VnicLocator;
    using AppTokenStoreFactory = vrsrv::AppTokenStoreFactory;

    // Members the REST layer reads and writes.
    VRSRV_RC lastResult;
    vrsrv::String sessionAuthToken;
    vrsrv::String sessionLocation;
    bool m_SecurityDisabled;
    bool logoutOnDestroy;
    bool omitODataVersion;
    bool vnicSession;
    vrsrv::HeaderList defaultHeaders;
    Transport *pTransport;

    // Builds the request from its parts; a secret body is wiped afterwards.
    [[nodiscard]] VRSRV_RC TransactionFromParts(const char *method, const char *path,
                                                const vrsrv::HeaderList *extraHeaders,
                                                const void *body, size_t bodyLength,
                                                vrsrv::HttpResponse &response, bool secretBody);
    void ExtractSessionInfoFromLoginResponse(const vrsrv::HttpResponse &response);

private:
    [[nodiscard]] VRSRV_RC appAccountLogin(const vrsrv::String &hostAppId,
                                           const vrsrv::String &hostAppName,
                                           const vrsrv::String &salt);
};

// The path (with query) of an absolute URL, else the text unchanged:
// "scheme://host[:port]/path" gives "/path".
vrsrv::String PathOfLocation(const vrsrv::String &location, bool *wasAbsolute = nullptr);

} // namespace redfish
