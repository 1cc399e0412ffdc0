// RapidJSON first: its sanitizer attribute must precede every definition.
#include "vrsrv/jsallocator.h"

#include "vrsrv/redfishclient.h"

#include "vrsrv/channelsecurity.h"
#include "vrsrv/credentials.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/httpclient.h"
#include "vrsrv/redfishlocaltransport.h"
#include "vrsrv/redfishnetworktransport.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/textutil.h"
#include "vrsrv/tpmlog.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"
#include "vrsrv/url.h"
#include "vrsrv/vnic.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <strings.h>

namespace redfish {

namespace {

const char kSessionsPath[] = "/redfish/v1/SessionService/Sessions/";
const char kAppLoginClass[] = "Client with app id, app name & salt";

// A function-local static is built on first use, so setting it during start-up does not depend on
// the order in which globals are built. While it is empty, SetServerName uses the virtual NIC's
// own discovery.
Client::VnicLocator &vnicLocator()
{
    static Client::VnicLocator locator;
    return locator;
}

Client::AppTokenStoreFactory &storeFactory()
{
    static Client::AppTokenStoreFactory factory;
    return factory;
}

// An installed factory takes the place of the TPM-backed store. Each call makes a new store that
// the caller owns.
std::unique_ptr<Oxa::VNIC::TPMUtility> makeStore()
{
    const Client::AppTokenStoreFactory &factory = storeFactory();
    return factory ? factory() : Oxa::VNIC::CreateTPMUtility();
}

bool hasText(const char *text)
{
    return text && *text;
}

// The last four characters of an id, for log lines.
vrsrv::String idTail(const vrsrv::String &id)
{
    // An id of four characters or fewer is taken whole, so the start offset cannot go below zero.
    vrsrv::String tail;
    const uint32_t n = id.length();
    tail.copyFrom(id.data() + (n > 4 ? n - 4 : 0), n > 4 ? 4 : n);
    return tail;
}

bool containsText(const vrsrv::String &haystack, const char *needle)
{
    const size_t n = std::strlen(needle);
    // An empty needle counts as found. A haystack shorter than the needle is turned away here, and
    // the loop's bound then keeps every comparison inside the text, which needs no closing zero.
    if (n == 0 || haystack.length() < n)
        return n == 0;
    for (uint32_t i = 0; i + n <= haystack.length(); ++i)
        if (std::memcmp(haystack.data() + i, needle, n) == 0)
            return true;
    return false;
}

// The application-token login body, escaped by the JSON writer. The
// buffer holds a token and is wiped when the body goes.
class AppLoginBody
{
public:
    AppLoginBody(bool computed, const vrsrv::String &token, const vrsrv::String &name,
                 const vrsrv::String &id)
        : m_writer(m_buffer)
    {
        m_writer.StartObject();
        // For the seed token the property is left out altogether rather than written as false,
        // since the fallback login exists for a BMC that objects to its presence.
        if (computed) {
            m_writer.Key("ComputedAT");
            m_writer.Bool(true);
        }
        m_writer.Key("AppToken");
        m_writer.String(token.data(), token.length());
        m_writer.Key("Signature");
        m_writer.String("");
        m_writer.Key("DigestType");
        m_writer.String("None");
        m_writer.Key("HostAppName");
        m_writer.String(name.data(), name.length());
        m_writer.Key("HostAppId");
        m_writer.String(id.data(), id.length());
        m_writer.EndObject();
    }
    ~AppLoginBody()
    {
        // GetString hands out a const pointer to memory that this object's own buffer holds, so
        // casting the const away to overwrite it is allowed.
        vrsrv::ZeroBytes(const_cast<char *>(m_buffer.GetString()), m_buffer.GetSize());
    }
    // A copy would hold the token a second time, and its writer would still refer to the first
    // object's buffer.
    AppLoginBody(const AppLoginBody &) = delete;
    AppLoginBody &operator=(const AppLoginBody &) = delete;
    const char *data() const { return m_buffer.GetString(); }
    size_t size() const { return m_buffer.GetSize(); }

private:
    // Must stay declared before the writer: members are built in this order and the writer is
    // given the buffer's address.
    rapidjson::StringBuffer m_buffer;
    rapidjson::Writer<rapidjson::StringBuffer> m_writer;
};

// Wipes a string that held a token when it goes.
struct SecretString {
    vrsrv::String text;
    ~SecretString()
    {
        // Text the string does not own belongs to someone else and may be read-only, so only owned
        // storage is overwritten.
        if (text.isOwned())
            vrsrv::ZeroBytes(text.data(), text.length());
    }
};

} // namespace

vrsrv::String PathOfLocation(const vrsrv::String &location, bool *wasAbsolute)
{
    if (wasAbsolute)
        *wasAbsolute = false;
    const char *text = location.data();
    const uint32_t n = location.length();
    uint32_t first = 0;
    while (first < n && text[first] != '/')
        ++first;
    if (first + 1 < n && text[first + 1] == '/') {
        uint32_t further = first + 2;
        while (further < n && text[further] != '/')
            ++further;
        if (further < n) {
            if (wasAbsolute)
                *wasAbsolute = true;
            vrsrv::String path;
            path.copyFrom(text + further, n - further);
            return path;
        }
    }
    vrsrv::String whole(location);
    whole.makeOwned();
    return whole;
}

const char *Client::GetErrorText(int32_t code)
{
    return vrsrv::GetErrorText(code);
}

// The transport pointer has to be null before SetServerName runs, because that method refuses to
// work once a transport exists. Without a name the client stays unconnected and lastResult reports
// a failure.
Client::Client(const char *serverName)
    : lastResult(VRSRV_RC_GeneralFailure), m_SecurityDisabled(false), logoutOnDestroy(true),
      omitODataVersion(false), vnicSession(false), pTransport(nullptr)
{
    if (serverName)
        (void)SetServerName(serverName); // the result stays in lastResult
}

Client::~Client()
{
    // Logging out needs the transport, so it comes before the delete. The wipe further down still
    // matters when logoutOnDestroy is false, as Logout then never ran to clear the token.
    if (pTransport && logoutOnDestroy)
        (void)Logout(); // nobody is left to tell
    delete pTransport;
    pTransport = nullptr;
    if (sessionAuthToken.isOwned())
        vrsrv::ZeroBytes(sessionAuthToken.data(), sessionAuthToken.length());
}

VRSRV_RC Client::SetServerName(const char *serverName)
{
    // A client keeps one transport until Reset removes it; replacing it here would strand a
    // session opened through it.
    if (pTransport)
        return lastResult = VRSRV_RC_NotSupported;
    if (!hasText(serverName))
        return lastResult = VRSRV_RC_InvalidParameter;

    vrsrv::String name;
    name.assignCString(serverName);
    // Both spellings mean the local channel; folding them into one leaves a single test further
    // down.
    if (name.compareNoCase("local:") == 0)
        name.assignCString("blif:");
    // Set once an address has been discovered: it skips the URL parsing below and is later kept as
    // vnicSession, which the application-token login requires.
    bool vnic = false;
    URL url;
    if (name.compareNoCase("vnic:") == 0) {
        vrsrv::String address;
        int32_t port = 443;
        const VnicLocator &locator = vnicLocator();
        bool located = false;
        // An installed locator decides both address and port; 443 stands unless it changes the
        // port.
        if (locator) {
            located = locator(address, port);
        } else {
            // The virtual NIC's own discovery; each answer probes the service.
            address = Oxa::VNIC::GetIPAddress();
            located = !address.isEmpty();
            if (located)
                port = Oxa::VNIC::GetServicePort();
        }
        if (!located || address.isEmpty()) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "redfish::Client::SetServerName: No virtual NIC address\n");
            return lastResult = VRSRV_RC_InvalidServerName;
        }
        // The fields straight from the discovered address: an IPv6 text
        // has colons that no URL text without brackets can carry.
        url.scheme.assignCString("https");
        url.host = address;
        url.host.makeOwned();
        url.port = port == 443 ? 0 : port;
        vnic = true;
    }
    if (name.compareNoCase("blif:") == 0) {
        pTransport = new LocalTransport(this);
        vnicSession = false;
        return lastResult = VRSRV_RC_Success;
    }

    if (!vnic && !URL::Parse(url, name.c_str())) {
        // The text may hold a password: not logged.
        VRSRV_DEBUG(VRSRV_DEBUG_E, "redfish::Client::SetServerName: Not a server name\n");
        return lastResult = VRSRV_RC_InvalidServerName;
    }
    // Whatever scheme the text named, the connection is made as https. A user name or password
    // inside the address is dropped before Connect sees it; credentials are passed through Login
    // instead.
    url.scheme.assignCString("https");
    url.userName.clear();
    url.password.clear();
    auto http = std::make_unique<vrsrv::HttpClient>();
    const VRSRV_RC rc = http->Connect(url);
    auto *transport = new NetworkTransport(this, std::move(http));
    // A failed Connect is recorded in the transport and logged, yet the transport is installed and
    // this method returns success. A caller cannot take the return value as proof that the server
    // was reached.
    transport->lastResult = rc;
    if (rc != 0)
        VRSRV_DEBUG(VRSRV_DEBUG_E, "redfish::NetworkTransport: Invalid server: %s\n",
                    url.host.c_str());
    pTransport = transport;
    vnicSession = vnic;
    return lastResult = VRSRV_RC_Success;
}

VRSRV_RC Client::UseLocalServer(BLIF::Channel *channel)
{
    if (pTransport)
        return lastResult = VRSRV_RC_NotSupported;
    if (!channel)
        return lastResult = VRSRV_RC_InvalidParameter;
    // Unlike the "blif:" server name, this hands the transport a channel that the caller already
    // has.
    pTransport = new LocalTransport(this, channel);
    return lastResult = VRSRV_RC_Success;
}

VRSRV_RC Client::Login(const VRSRV_CREDENTIALS *credentials)
{
    if (!pTransport)
        return lastResult = VRSRV_RC_NotConnected;
    // A second login would overwrite the token and location that are needed to end the first
    // session, so the caller has to log out first.
    if (!sessionAuthToken.isEmpty())
        return lastResult = VRSRV_RC_NotSupported;
    if (!credentials)
        return lastResult = VRSRV_RC_InvalidParameter;
    // The transport must accept the credentials before its own login is started; the first failure
    // is what the caller gets.
    int32_t rc = pTransport->UseCredentials(credentials);
    if (rc == 0)
        rc = pTransport->Login();
    // Success without a token is not treated as an error, only noted in the log. The token's value
    // is kept out of the log.
    if (rc == 0) {
        if (sessionAuthToken.isEmpty())
            VRSRV_DEBUG(VRSRV_DEBUG_T, "redfish::Client::Login: No AuthToken generated\n");
        else
            VRSRV_DEBUG(VRSRV_DEBUG_T, "redfish::Client::Login: AuthToken = (hidden)\n");
        if (!sessionLocation.isEmpty())
            VRSRV_DEBUG(VRSRV_DEBUG_T, "redfish::Client::Login: Location = %s\n",
                        vrsrv::String(sessionLocation).c_str());
    }
    return lastResult = VRSRV_RC(rc);
}

VRSRV_RC Client::Login(const char *userName, const char *password)
{
    // Read afresh at each login. With security disabled a missing name or password is accepted and
    // sent on as empty text; otherwise the name must have text, while the password may be empty
    // but not null.
    m_SecurityDisabled = BlifIsSecurityDisabled();
    if (!pTransport)
        return lastResult = VRSRV_RC_NotConnected;
    if (!sessionAuthToken.isEmpty())
        return lastResult = VRSRV_RC_NotSupported;
    if (!m_SecurityDisabled && (!hasText(userName) || !password))
        return lastResult = VRSRV_RC_InvalidParameter;
    VRSRV_DEBUG(VRSRV_DEBUG_T, "redfish::Client::Login: UserName = %s, Password = (hidden)\n",
                userName ? userName : "");
    VRSRV_CREDENTIALS credentials;
    std::memset(&credentials, 0, sizeof credentials);
    credentials.CredentialType = BLIF_CredentialType_UserAndPassword;
    // These point straight at the caller's text, which therefore has to stay valid until the login
    // below returns.
    credentials.pszUserName = userName ? userName : "";
    credentials.pszPassword = password ? password : "";
    return Login(&credentials);
}

VRSRV_RC Client::Login(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                       const vrsrv::String &salt)
{
    const TPMLogContext context(hostAppId, vrsrv::String(kAppLoginClass), vrsrv::String("Login"));
    // An exception from the login is logged and becomes a result code. While it unwinds, the token
    // holders in appAccountLogin are destroyed and so wiped.
    try {
        return lastResult = appAccountLogin(hostAppId, hostAppName, salt);
    } catch (const std::exception &e) {
        vrsrv::String text("Generic Exception ");
        text.append(e.what());
        TPMLog(context, TPMLogMessage{TPMLOG_ERROR, text});
    } catch (...) {
        TPMLog(context, TPMLOG_ERROR, "Unknown Exception");
    }
    return lastResult = VRSRV_RC_Exception;
}

// Reads the stored seed token, derives the next token from it and logs in with that one. Only
// after the BMC has accepted the derived token is it saved as the new seed, so a refused login
// leaves the store as it was. If the refusal mentions ComputedAT, the seed itself is sent instead
// and nothing is saved.
VRSRV_RC Client::appAccountLogin(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                                 const vrsrv::String &salt)
{
    const TPMLogContext context(hostAppId, vrsrv::String(kAppLoginClass), vrsrv::String("Login"));
    TPMLog(context, TPMLOG_INFO, "Start");
    if (!pTransport) {
        TPMLog(context, TPMLOG_ERROR, "pTransport is not initialized, SetServerName before login");
        return VRSRV_RC_NotConnected;
    }
    if (!sessionAuthToken.isEmpty()) {
        TPMLog(context, TPMLOG_ERROR, "Already logged in");
        return VRSRV_RC_NotSupported;
    }
    if (hostAppId.isEmpty() || hostAppName.isEmpty() || salt.isEmpty() ||
        hostAppId.length() != 36) {
        TPMLog(context, TPMLOG_ERROR, "Invalid input parameter");
        return VRSRV_RC_InvalidParameter;
    }
    // The flag is set by SetServerName for a discovered "vnic:" address; a client on the local
    // channel or on a named host is turned away here.
    if (!vnicSession) {
        TPMLog(context, TPMLOG_ERROR, "Only vnic login allowed");
        return VRSRV_RC_NotSupported;
    }

    SecretString seed;
    int32_t rc;
    {
        // The inner block releases the store before the derivation and the network exchange begin.
        std::unique_ptr<Oxa::VNIC::TPMUtility> store = makeStore();
        rc =
            Oxa::VNIC::TPMRequestHandler::RetrieveAppToken(store.get(), hostAppId, salt, seed.text);
    }
    if (rc != 0) {
        TPMLog(context, TPMLOG_ERROR, "RetrieveAppToken failed");
        return VRSRV_RC(rc);
    }
    // Later logins derive from the token saved here, so the chain depends on the application's
    // name and id staying the same from one login to the next.
    SecretString derived;
    rc = KeyBasedKeyDeriveAppToken(seed.text.data(), seed.text.length(), hostAppName.data(),
                                   hostAppName.length(), hostAppId.data(), hostAppId.length(),
                                   derived.text);
    if (rc != 0) {
        TPMLog(context, TPMLOG_ERROR, "KeyBasedKeyDeriveAppToken failed");
        return VRSRV_RC(rc);
    }

    const vrsrv::String tail = idTail(hostAppId);
    bool computed = true;
    vrsrv::HttpResponse response;
    // Runs at most twice: computed can only go from true to false, and the fallback needs it to be
    // true.
    for (;;) {
        const vrsrv::String &sent = computed ? derived.text : seed.text;
        {
            // The body lives in its own block so that its buffer is wiped before the reply is
            // examined. The last argument of the call has the request's copy wiped as well.
            AppLoginBody body(computed, sent, hostAppName, hostAppId);
            rc = TransactionFromParts("POST", kSessionsPath, nullptr, body.data(), body.size(),
                                      response, true);
        }
        if (rc == 0)
            break;
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "Redfish::Client::Login : ERROR: hostAppId:%s Post %s failed: %s (%d)\n",
                    tail.c_str(), kSessionsPath, vrsrv::GetErrorText(rc), rc);
        // Tested ahead of the fallback, so a 403 ends the login even if its text mentions
        // ComputedAT.
        if (response.statusCode == 403)
            return VRSRV_RC_InactiveAppAccount;
        if (computed && containsText(response.body, "ComputedAT")) {
            VRSRV_DEBUG(VRSRV_DEBUG_W,
                        "Redfish::Client::Login try to create session using seed app token and "
                        "without the 'ComputedAT' property\n");
            computed = false;
            continue;
        }
        return VRSRV_RC(rc);
    }

    if (!IsJsonResponse(response)) {
        TPMLog(context, TPMLOG_ERROR, "Response is not JSON Format");
        return VRSRV_RC_InvalidDataFormat;
    }
    if (response.statusCode >= 200 && response.statusCode <= 206) {
        // The session is ours before anything else can fail, so that a
        // failed save below can still end it on the BMC.
        sessionAuthToken = response.headers.get("X-Auth-Token");
        sessionAuthToken.makeOwned();
        sessionLocation = response.headers.get("Location");
        sessionLocation.makeOwned();
        // After a login with the seed the store already holds the right token, so there is nothing
        // to save.
        if (computed && !derived.text.equals(seed.text)) {
            // The BMC has moved on to the derived token: losing it here
            // locks the account out, so one failed save is tried again.
            for (int attempt = 0; attempt < 2; ++attempt) {
                // The second attempt opens a new store rather than going on with the one that
                // failed.
                std::unique_ptr<Oxa::VNIC::TPMUtility> store = makeStore();
                rc = Oxa::VNIC::TPMRequestHandler::SaveAppToken(store.get(), hostAppId,
                                                                derived.text, salt);
                if (rc == 0)
                    break;
            }
            if (rc != 0) {
                TPMLog(context, TPMLOG_ERROR, "SaveAppToken Failed for recreated app account");
                VRSRV_DEBUG(VRSRV_DEBUG_E,
                            "Redfish::Client::Login : ERROR: hostAppId:%s the token stored in "
                            "the TPM is one step behind the BMC's; the app account needs "
                            "re-activation\n",
                            tail.c_str());
                // The session is ended on the BMC; its own result matters
                // less than the save's.
                (void)Logout();
                // Login writes this code over the one Logout left in lastResult, so the caller
                // sees the save's failure.
                return VRSRV_RC(rc);
            }
            VRSRV_DEBUG(VRSRV_DEBUG_I, "Redfish::Client::Login new appToken saved successfully\n");
        }
        TPMLog(context, TPMLOG_INFO, "End");
        return VRSRV_RC_Success;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_E, "Redfish::Client::Login : ERROR: hostAppId:%s Response:%s %d\n",
                tail.c_str(), vrsrv::String(response.body).c_str(), response.statusCode);
    return VRSRV_RC_Success;
}

VRSRV_RC Client::Logout()
{
    if (!pTransport)
        return lastResult = VRSRV_RC_NotConnected;
    // The transport goes first, while the token and location of the session still exist. Both are
    // then forgotten even if it failed, which leaves the client free to log in again.
    const VRSRV_RC rc = pTransport->Logout();
    // The wipe has to come before clear, which gives up the length and the storage to be
    // overwritten.
    if (sessionAuthToken.isOwned())
        vrsrv::ZeroBytes(sessionAuthToken.data(), sessionAuthToken.length());
    sessionAuthToken.clear();
    sessionLocation.clear();
    return lastResult = rc;
}

// Returns the client to its unconnected state so that SetServerName or UseLocalServer can be
// called again. The session is ended while the transport still exists, and here logoutOnDestroy is
// not consulted.
void Client::Reset()
{
    if (pTransport)
        (void)Logout(); // the reset goes on; the result stays in lastResult
    delete pTransport;
    pTransport = nullptr;
    defaultHeaders.clear();
    lastResult = VRSRV_RC_GeneralFailure;
    m_SecurityDisabled = false;
    omitODataVersion = false;
    vnicSession = false;
    logoutOnDestroy = true;
}

void Client::ExtractSessionInfoFromLoginResponse(const vrsrv::HttpResponse &response)
{
    // A failed exchange must not replace the session already held. For the same reason a missing
    // header leaves the stored value alone.
    if (response.resultCode != 0)
        return;
    const vrsrv::String token = response.headers.get("X-Auth-Token");
    if (!token.isEmpty()) {
        sessionAuthToken = token;
        // The token has to outlive the response it was taken from.
        sessionAuthToken.makeOwned();
    }
    const vrsrv::String location = response.headers.get("Location");
    if (!location.isEmpty())
        sessionLocation = PathOfLocation(location);
}

VRSRV_RC Client::Transaction(vrsrv::HttpRequest &request, vrsrv::HttpResponse &response)
{
    if (!pTransport)
        return lastResult = VRSRV_RC_NotConnected;
    if (!sessionAuthToken.isEmpty())
        request.headers.set("X-Auth-Token", vrsrv::String(sessionAuthToken).c_str(), true);
    if (!omitODataVersion)
        request.headers.set("OData-Version", "4.0", true);

    // From here two kinds of result meet: a transport failure is returned as it is, and the HTTP
    // status is looked at only when the exchange itself worked.
    int32_t rc = pTransport->Exchange(request, response);
    response.resultCode = rc;
    // Followed once, and only for an absolute Location. Just the path is taken over: the same
    // request goes out on the same transport, whatever host the address names. A second 308 falls
    // through to the mapping below and is reported as an HTTP error.
    if (rc == 0 && response.statusCode == 308) {
        bool absolute = false;
        const vrsrv::String path = PathOfLocation(response.headers.get("Location"), &absolute);
        if (absolute) {
            VRSRV_DEBUG(VRSRV_DEBUG_T, "redfish::Client::Transaction: Redirect to %s\n",
                        path.c_str());
            request.path = path;
            rc = pTransport->Exchange(request, response);
            response.resultCode = rc;
        }
    }
    if (rc == 0) {
        // For example 204 is success, 401 is access denied, and 404 or an unfollowed 308 is an
        // HTTP error status. The caller can still read the exact number from the response.
        if (response.statusCode >= 200 && response.statusCode <= 299)
            response.resultCode = VRSRV_RC_Success;
        else if (response.statusCode == 401)
            response.resultCode = VRSRV_RC_AccessDenied;
        else
            response.resultCode = VRSRV_RC_HttpErrorStatus;
    }
    return lastResult = VRSRV_RC(response.resultCode);
}

VRSRV_RC Client::TransactionFromParts(const char *method, const char *path,
                                      const vrsrv::HeaderList *extraHeaders, const void *body,
                                      size_t bodyLength, vrsrv::HttpResponse &response,
                                      bool secretBody)
{
    if (!pTransport)
        return lastResult = VRSRV_RC_NotConnected;
    // Body and length must agree: a pointer with length 0 is refused just like a length without a
    // pointer. The upper bound is checked before the length is narrowed to 32 bits below.
    if (!hasText(method) || !hasText(path) || (body && bodyLength == 0) ||
        (!body && bodyLength != 0) || bodyLength >= vrsrv::String::npos)
        return lastResult = VRSRV_RC_InvalidParameter;

    vrsrv::HttpRequest request;
    request.method.assignCString(method);
    request.path.assignCString(path);
    request.headers.setAll(defaultHeaders);
    if (extraHeaders)
        request.headers.setAll(*extraHeaders);
    if (body) {
        request.body.copyFrom(body, uint32_t(bodyLength));
        const bool typed = !request.headers.get("Content-Type").isEmpty() ||
                           !request.headers.get("Content-Encoding").isEmpty();
        // Bare line feeds become CR LF, but only if the headers given so far name no content type
        // or encoding and the text holds no CR at all. "a\nb" goes out as the four bytes a, CR,
        // LF, b.
        if (!typed && std::memchr(body, '\n', bodyLength) && !std::memchr(body, '\r', bodyLength)) {
            vrsrv::String normalised;
            const char *p = static_cast<const char *>(body);
            for (size_t i = 0; i < bodyLength; ++i) {
                if (p[i] == '\n')
                    normalised.append('\r');
                normalised.append(p[i]);
            }
            // The swap hands the old copy to a local string that is about to be released, so a
            // secret has to be overwritten before that.
            if (secretBody)
                vrsrv::ZeroBytes(request.body.data(), request.body.length());
            request.body.swap(normalised);
        }
        // Filled in only now, because the test above must see the caller's headers and not this
        // default.
        if (request.headers.get("Content-Type").isEmpty())
            request.headers.set("Content-Type", "application/json", true);
        char length[24];
        // Counted from the request's body and not from bodyLength, since the line-end conversion
        // may have made it longer.
        snprintf(length, sizeof length, "%lu", static_cast<unsigned long>(request.body.length()));
        request.headers.set("Content-Length", length, true);
    }
    const VRSRV_RC rc = Transaction(request, response);
    // Done whatever the result was, so a failed exchange leaves no secret in the request either.
    if (secretBody && request.body.isOwned())
        vrsrv::ZeroBytes(request.body.data(), request.body.length());
    return rc;
}

// Marks the body as not secret, so the request's copy of it is not wiped; a body with a token
// should go through TransactionFromParts.
VRSRV_RC Client::Transaction(const char *method, const char *path,
                             const vrsrv::HeaderList *extraHeaders, const void *body,
                             size_t bodyLength, vrsrv::HttpResponse &response)
{
    return TransactionFromParts(method, path, extraHeaders, body, bodyLength, response, false);
}

// A null body sends a POST without one. An empty string is not the same: it arrives as a pointer
// with length 0 and is refused as an invalid parameter.
VRSRV_RC Client::Post(const char *path, const char *body, vrsrv::HttpResponse &response)
{
    return Transaction("POST", path, nullptr, body, body ? std::strlen(body) : 0, response);
}

VRSRV_RC Client::KeyBasedKeyDeriveGeneric(const void *key, size_t keyLength, const void *label,
                                          size_t labelLength, const void *context,
                                          size_t contextLength, const void *iv, size_t ivLength,
                                          void *out, size_t outLength, const char *digest,
                                          const char *mode, const char *mac)
{
    // Label, context and iv are not tested here because they are optional; a null or empty one is
    // left out of the parameters below.
    if (!key || !out || !outLength || !digest || !mode || !mac)
        return lastResult = VRSRV_RC_InvalidParameter;
    static const char *const kModes[] = {"counter", "feedback", "double-pipeline"};
    static const char *const kMacs[] = {"HMAC", "CMAC", "KMAC128", "KMAC256"};
    bool modeKnown = false, macKnown = false;
    // Names are compared without regard to case but passed on in the caller's spelling. The digest
    // is not checked against a list, so an unknown one shows up as a failed derivation.
    for (const char *m : kModes)
        modeKnown = modeKnown || strcasecmp(m, mode) == 0;
    for (const char *m : kMacs)
        macKnown = macKnown || strcasecmp(m, mac) == 0;
    if (!modeKnown) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Unsupported KBKDF mode: %s. Supported modes: %s, %s, %s.\n",
                    mode, kModes[0], kModes[1], kModes[2]);
        return lastResult = VRSRV_RC_GeneralFailure;
    }
    if (!macKnown) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "Unsupported MAC algorithm: %s. Supported MACs: %s, %s, %s, %s.\n", mac,
                    kMacs[0], kMacs[1], kMacs[2], kMacs[3]);
        return lastResult = VRSRV_RC_GeneralFailure;
    }
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    if (!kdf) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Failed to fetch KBKDF EVP_KDF_fetch.\n");
        return lastResult = VRSRV_RC_GeneralFailure;
    }
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be dropped at once, on
    // the failure path too.
    EVP_KDF_free(kdf);
    if (!ctx) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Failed to create KDF context.\n");
        return lastResult = VRSRV_RC_GeneralFailure;
    }
    // Room for the most that can be added: mode, MAC, digest, key, label, context and iv make
    // seven, and the end marker is the eighth. One more parameter needs a larger array.
    OSSL_PARAM params[8];
    size_t n = 0;
    // A size of 0 makes OpenSSL measure the string itself. The parameters only point at the
    // caller's memory, which must stay in place until the derivation is done.
    params[n++] =
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char *>(mode), 0);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>(mac), 0);
    params[n++] =
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<void *>(key), keyLength);
    // OpenSSL's KBKDF takes the label under the name salt, the context under info and the iv under
    // seed.
    if (label && labelLength)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<void *>(label), labelLength);
    if (context && contextLength)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                        const_cast<void *>(context), contextLength);
    if (iv && ivLength)
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<void *>(iv),
                                                        ivLength);
    params[n] = OSSL_PARAM_construct_end();
    const bool ok = EVP_KDF_derive(ctx, static_cast<unsigned char *>(out), outLength, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "EVP_KDF_derive failed with mode=%s, mac=%s, digest=%s\n", mode,
                    mac, digest);
        return lastResult = VRSRV_RC_GeneralFailure;
    }
    return VRSRV_RC_Success;
}

// Turns one 32-digit hex token into the next. Its 16 bytes are the key, their SHA-384 hash is the
// iv, the application's name is the label and its id the context. The same inputs give the same
// token, and the result is again 32 hex digits, so it can serve as input for the next derivation.
VRSRV_RC Client::KeyBasedKeyDeriveAppToken(const char *token, size_t tokenLength,
                                           const char *hostAppName, size_t hostAppNameLength,
                                           const char *hostAppId, size_t hostAppIdLength,
                                           vrsrv::String &out)
{
    bool hex = token != nullptr && tokenLength == 32;
    // Stops at the first character that is not a hex digit. The cast is needed because isxdigit is
    // undefined for negative char values.
    for (size_t i = 0; hex && i < tokenLength; ++i)
        hex = std::isxdigit(static_cast<unsigned char>(token[i])) != 0;
    if (!hex || !hostAppName || !hostAppNameLength || !hostAppId || !hostAppIdLength) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameters %s.\n", "KeyBasedKeyDeriveAppToken");
        return lastResult = VRSRV_RC_InvalidParameter;
    }
    unsigned char key[16];
    for (size_t i = 0; i < 16; ++i) {
        auto nibble = [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                               : std::tolower(c) - 'a' + 10;
        };
        // "4f" gives 4 << 4 | 15 = 0x4F; upper and lower case digits decode alike.
        key[i] = static_cast<unsigned char>(nibble(token[2 * i]) << 4 | nibble(token[2 * i + 1]));
    }
    unsigned char iv[48];
    unsigned char derived[16];
    int32_t rc = VRSRV_RC_Success;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // Not fetched when the context could not be made. Both release calls below accept null, so one
    // clean-up serves every outcome.
    EVP_MD *sha384 = md ? EVP_MD_fetch(nullptr, "SHA384", nullptr) : nullptr;
    unsigned int ivLength = 0;
    if (!md) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Failed to create EVP_MD_CTX.\n");
        rc = VRSRV_RC_GeneralFailure;
    } else if (!sha384) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Failed to fetch SHA384 digest.\n");
        rc = VRSRV_RC_GeneralFailure;
    } else if (EVP_DigestInit_ex(md, sha384, nullptr) != 1 ||
               EVP_DigestUpdate(md, key, sizeof key) != 1 ||
               EVP_DigestFinal_ex(md, iv, &ivLength) != 1 || ivLength != sizeof iv) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "DigestInit,DigestUpdate,DigestFinal failed.\n");
        rc = VRSRV_RC_GeneralFailure;
    }
    EVP_MD_free(sha384);
    EVP_MD_CTX_free(md);
    if (rc == 0) {
        rc = KeyBasedKeyDeriveGeneric(key, sizeof key, hostAppName, hostAppNameLength, hostAppId,
                                      hostAppIdLength, iv, sizeof iv, derived, sizeof derived,
                                      "SHA384", "feedback", "HMAC");
        if (rc != 0)
            VRSRV_DEBUG(VRSRV_DEBUG_E, "KeyBasedKeyDeriveGeneric failed.\n");
    }
    if (rc == 0) {
        // Each snprintf writes two digits and a zero that the next one overwrites; the last zero
        // lands at index 32, hence 33 bytes. The output string is touched only on success.
        char hexText[33];
        for (size_t i = 0; i < sizeof derived; ++i)
            snprintf(hexText + 2 * i, 3, "%02x", derived[i]);
        out.copyFrom(hexText, 32);
        OPENSSL_cleanse(hexText, sizeof hexText);
    }
    // Reached on success and failure alike once the key has been decoded. OPENSSL_cleanse is used
    // because a compiler may drop a plain memset of memory that is not read again; the iv goes
    // too, being a hash of the key.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(derived, sizeof derived);
    OPENSSL_cleanse(iv, sizeof iv);
    return lastResult = VRSRV_RC(rc);
}

} // namespace redfish

namespace vrsrv {

void SetVnicLocator(VnicLocator locator)
{
    // Read at the next SetServerName("vnic:"); an empty locator brings back the built-in
    // discovery. There is no lock, so set it before other threads use clients.
    redfish::vnicLocator() = std::move(locator);
}

void SetAppTokenStoreFactory(AppTokenStoreFactory factory)
{
    // The factory is called again for each store a login needs, once to read the token and once
    // per save attempt, so what it returns must share the same stored data.
    redfish::storeFactory() = std::move(factory);
}

} // namespace vrsrv
