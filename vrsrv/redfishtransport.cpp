// RapidJSON first: its sanitizer attribute must precede every definition.
#include "vrsrv/jsallocator.h"

#include "vrsrv/redfishtransport.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/obscure.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/textutil.h"

#include <cstring>

namespace redfish {

namespace {

const char kSessionsPath[] = "/redfish/v1/SessionService/Sessions/";

// {"UserName":"…","Password":"…"}, escaped by the JSON writer; the buffer
// holding the password is wiped by the caller through wipe().
class LoginBody
{
public:
    LoginBody(const char *user, const char *password) : m_writer(m_buffer)
    {
        m_writer.StartObject();
        m_writer.Key("UserName");
        m_writer.String(user);
        m_writer.Key("Password");
        m_writer.String(password);
        m_writer.EndObject();
    }
    // Wipes the JSON text, password included, on every way out of the scope that holds the body.
    // GetString() gives a const pointer, hence the cast.
    ~LoginBody() { vrsrv::ZeroBytes(const_cast<char *>(m_buffer.GetString()), m_buffer.GetSize()); }
    LoginBody(const LoginBody &) = delete;
    LoginBody &operator=(const LoginBody &) = delete;
    const char *data() const { return m_buffer.GetString(); }
    size_t size() const { return m_buffer.GetSize(); }

private:
    // Declared before the writer, which is built on it: members are constructed in this order.
    rapidjson::StringBuffer m_buffer;
    rapidjson::Writer<rapidjson::StringBuffer> m_writer;
};

} // namespace

Transport::Transport(Client *client) : pClient(client)
{
    // UseCredentials() and the destructor release this record even if nothing was stored in it, so
    // it must start zeroed. Type 0 takes the default case in Login().
    std::memset(&credentials, 0, sizeof credentials);
}

Transport::~Transport()
{
    vrsrv::ReleaseCredentials(&credentials);
}

VRSRV_RC Transport::UseCredentials(const VRSRV_CREDENTIALS *record)
{
    // The old credentials go first, so a failure to process the new ones does not bring them back.
    vrsrv::ReleaseCredentials(&credentials);
    return VRSRV_RC(ProcessCredentials(record, &credentials));
}

bool Transport::IsConnected()
{
    // Base defaults: not connected, and no way to exchange anything until a derived transport
    // overrides both.
    return false;
}

VRSRV_RC Transport::Exchange(vrsrv::HttpRequest &, vrsrv::HttpResponse &)
{
    return VRSRV_RC_NotSupported;
}

VRSRV_RC Transport::Login()
{
    switch (credentials.Type) {
    case 1:
        VRSRV_DEBUG(VRSRV_DEBUG_T, "redfish::Transport::Login: Not using credentials\n");
        return VRSRV_RC_Success;
    case 5: {
        char *user = nullptr;
        char *password = nullptr;
        // With m_SecurityDisabled set both texts stay null and the login is posted with an empty
        // name and password.
        if (!pClient->m_SecurityDisabled) {
            user = vrsrv::RevealText(credentials.pszObscuredUserName);
            password = vrsrv::RevealText(credentials.pszObscuredPassword);
            // One text may have been revealed although the other failed, so both are handed over
            // for wiping.
            if (!user || !password) {
                vrsrv::WipeAndFree(user);
                vrsrv::WipeAndFree(password);
                VRSRV_DEBUG(VRSRV_DEBUG_E,
                            "redfish::Transport::Login: Invalid credential encoding\n");
                return VRSRV_RC_AccessDenied;
            }
        }
        VRSRV_RC rc;
        try {
            LoginBody body(user ? user : "", password ? password : "");
            // The body now has its own escaped copy, so the clear texts are wiped before the
            // request goes out. Setting them to null keeps the handler below from freeing them
            // twice; if building the body throws, they are still set and are freed there.
            vrsrv::WipeAndFree(user);
            vrsrv::WipeAndFree(password);
            user = password = nullptr;
            vrsrv::HttpResponse response;
            // The result is also the response's result code, read below.
            (void)pClient->TransactionFromParts("POST", kSessionsPath, nullptr, body.data(),
                                                body.size(), response, true);
            pClient->ExtractSessionInfoFromLoginResponse(response);
            rc = VRSRV_RC(response.resultCode);
        } catch (...) {
            vrsrv::WipeAndFree(user);
            vrsrv::WipeAndFree(password);
            throw;
        }
        if (rc != 0)
            VRSRV_DEBUG(VRSRV_DEBUG_E, "redfish::Transport::Login: Login failed with error : %d\n",
                        rc);
        return rc;
    }
    case 8:
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "redfish::Transport::Login: Unexpected certificate credentials\n");
        return VRSRV_RC_NotSupported;
    case 9:
        // A token needs both a nonzero first byte and a nonzero length. It is adopted without a
        // request, so success here does not show that the service accepts it.
        if (credentials.szToken[0] != 0 && credentials.cbToken != 0) {
            pClient->sessionAuthToken.copyFrom(credentials.szToken, credentials.cbToken);
            // The session was opened elsewhere, so destroying this client must not end it.
            pClient->logoutOnDestroy = false;
            VRSRV_DEBUG(VRSRV_DEBUG_T, "redfish::Transport::Login: Using existing session\n");
            return VRSRV_RC_Success;
        }
        VRSRV_DEBUG(VRSRV_DEBUG_E, "redfish::Transport::Login: Invalid session token\n");
        return VRSRV_RC_NotSupported;
    default:
        VRSRV_DEBUG(VRSRV_DEBUG_E, "redfish::Transport::Login: Invalid credential type (%d)\n",
                    credentials.Type);
        return VRSRV_RC_NotSupported;
    }
}

VRSRV_RC Transport::Logout()
{
    // Without a token there is no session to end, which counts as success. A token without a
    // location is an error, because the DELETE has no path; case 9 of Login() sets only the token.
    if (pClient->sessionAuthToken.isEmpty()) {
        VRSRV_DEBUG(VRSRV_DEBUG_T, "Transport Logout() pClient->sessionAuthToken Empty\n");
        return VRSRV_RC_Success;
    }
    if (pClient->sessionLocation.isEmpty()) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Transport Logout() pClient->sessionLocation Empty\n");
        return VRSRV_RC_NotSupported;
    }
    // The path is a separate copy, so it stays valid if the client's sessionLocation changes
    // during the transaction.
    vrsrv::String location(pClient->sessionLocation);
    location.makeOwned();
    vrsrv::HttpResponse response;
    return VRSRV_RC(pClient->TransactionFromParts("DELETE", location.c_str(), nullptr, nullptr, 0,
                                                  response, false));
}

} // namespace redfish
