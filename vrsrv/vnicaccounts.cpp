// The BMC's application accounts and their tokens in the TPM store.

// RapidJSON first: its sanitizer attribute must precede every definition.
#include "vrsrv/jsallocator.h"

#include "vrsrv/vnic.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/textutil.h"
#include "vrsrv/tpmlog.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace Oxa {
namespace VNIC {

namespace {

// Creates, finds, recreates and deletes application accounts on the BMC through Redfish requests,
// and stores or removes the matching tokens in the TPM. A BMC operation logs in on a
// redfish::Client, lists the accounts into a map keyed by account Id, picks the application's
// entry and sends the next request on that same client. Login must therefore come first, and the
// client has to outlive the whole sequence. The operations return a VRSRV_RC and keep no state
// between calls. Creating undoes the BMC half when the host half fails; removing clears the BMC
// before the TPM.
const char kAccountsPath[] = "/redfish/v1/AccountService/Oem/Vrn/AppAccounts/";
const char kRecreateAction[] = "/Actions/VrnOxaAppAccount.RecreateAccount/";
const char kLogClass[] = "VNIC";
// ReactivateAppToken recognises a token in the BMC's answer by this length alone: strings of
// another length among the message arguments are passed over.
const uint32_t kTokenLength = 32;
// An id of any other length is turned down before the BMC or the TPM is asked; the characters
// themselves are not checked.
const uint32_t kHostAppIdLength = 36;

// The last four characters (all of a shorter text).
vrsrv::String tail(const vrsrv::String &text)
{
    // Serves both to shorten ids in debug lines and to compare them in sameTail. A 36-character id
    // starts copying at offset 32; a text of three characters starts at 0 and is taken whole.
    vrsrv::String out;
    const uint32_t n = text.length();
    const uint32_t shown = n > 4 ? 4 : n;
    out.copyFrom(text.data() + n - shown, shown);
    return out;
}

bool sameTail(const vrsrv::String &a, const vrsrv::String &b)
{
    // The tails' lengths are compared first, so "abc" does not match "xabc": their tails hold
    // three and four characters. Longer texts of different lengths do match when their last four
    // characters agree.
    const vrsrv::String ta = tail(a), tb = tail(b);
    return ta.length() == tb.length() && std::memcmp(ta.data(), tb.data(), ta.length()) == 0;
}

bool sameText(const vrsrv::String &a, const vrsrv::String &b)
{
    return a.length() == b.length() && std::memcmp(a.data(), b.data(), a.length()) == 0;
}

// Holds a secret (password, token) and wipes it when it goes.
struct Secret {
    // Read directly by the users of the struct. A pointer taken from it must not be used after
    // wipe(), assign() or the end of the Secret.
    vrsrv::String text;
    Secret() = default;
    // Makes a separate copy of the bytes, so wiping this object leaves the caller's text as it
    // was.
    explicit Secret(const vrsrv::String &from) { text.copyFrom(from.data(), from.length()); }
    ~Secret() { wipe(); }
    // Copying is ruled out so that a secret cannot spread into a second object by accident; pass
    // the Secret's text by reference instead.
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    void wipe()
    {
        // Only a buffer the string owns may be overwritten. The zeroing has to come before
        // clear(), because afterwards the length is gone and the old bytes could no longer be
        // reached.
        if (text.isOwned())
            vrsrv::ZeroBytes(text.data(), text.length());
        text.clear();
    }
    void assign(const char *bytes, uint32_t length)
    {
        // The old secret is zeroed before the new one is copied in, so bytes must not point into
        // this object's own text.
        wipe();
        text.copyFrom(bytes, length);
    }
};

// One account operation's tagged log lines.
class OpLog
{
public:
    // Writes "Start" on construction, but there is no destructor to write "End": each operation
    // calls end() itself. In most operations an early return on failure therefore leaves a "Start"
    // without an "End".
    OpLog(const vrsrv::String &hostAppId, const char *method)
        : m_context(hostAppId, vrsrv::String(kLogClass), vrsrv::String(method))
    {
        info("Start");
    }
    void info(const char *text) { TPMLog(m_context, TPMLOG_INFO, text); }
    void warn(const char *text) { TPMLog(m_context, TPMLOG_WARN, text); }
    void error(const char *text) { TPMLog(m_context, TPMLOG_ERROR, text); }
    void error(const vrsrv::String &text) { TPMLog(m_context, TPMLogMessage{TPMLOG_ERROR, text}); }
    void end() { info("End"); }
    // The exception answer every operation gives.
    VRSRV_RC exception(const std::exception &e)
    {
        // Building the message can throw as well, for instance when memory has run out. That
        // second exception is dropped, so the caller still gets the exception code, only without
        // the log line.
        try {
            vrsrv::String text("Generic Exception ");
            text.append(e.what());
            error(text);
        } catch (...) {
        }
        return VRSRV_RC_Exception;
    }
    VRSRV_RC unknownException()
    {
        error("Unknown Exception");
        return VRSRV_RC_Exception;
    }
    // Runs one operation's steps; an exception gives the exception answer.
    template <class Steps> VRSRV_RC guard(Steps steps) noexcept
    {
        try {
            return VRSRV_RC(steps());
        } catch (const std::exception &e) {
            return exception(e);
        } catch (...) {
            return unknownException();
        }
    }

private:
    TPMLogContext m_context;
};

vrsrv::String codeText(const char *prefix, int32_t code)
{
    vrsrv::String text;
    // With the prefix "Delete failed" and the code -54 this gives "Delete failed: ", the library's
    // text for the code, and then " (-54)".
    text.format("%s: %s (%d)", prefix, vrsrv::GetErrorText(code), code);
    return text;
}

bool validLogin(const AppLoginInfo &login)
{
    // The two login modes need different fields: the token mode needs just the salt, the other
    // mode both user name and password. Fields of the mode not chosen are not looked at, so they
    // may stay empty.
    return login.useAppToken ? !login.salt.isEmpty()
                             : !login.userName.isEmpty() && !login.password.isEmpty();
}

bool validIdAndName(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName)
{
    return hostAppId.length() == kHostAppIdLength && !hostAppName.isEmpty();
}

// An account Id from the BMC as one path segment: nothing in it can
// reach another resource.
void appendSegment(vrsrv::String &path, const vrsrv::String &segment)
{
    static const char kHex[] = "0123456789ABCDEF";
    // "." and ".." are special as whole path segments, so just these two have their dots escaped,
    // ".." becoming "%2E%2E". A dot inside a longer text, as in "a.b", stays as it is.
    const bool dots = (segment.length() == 1 && segment[0] == '.') ||
                      (segment.length() == 2 && segment[0] == '.' && segment[1] == '.');
    for (uint32_t i = 0; i < segment.length(); ++i) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative,
        // and c >> 4 would index outside kHex.
        const unsigned char c = static_cast<unsigned char>(segment[i]);
        // Letters, digits, '-', '_', '~' and '.' are the characters a URL leaves unescaped.
        // Everything else is escaped byte by byte, including '/', '?', '#' and '%', which would
        // otherwise end the segment or change its meaning.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                           (c == '.' && !dots);
        if (plain) {
            path.append(char(c));
        } else {
            // A '/' is 0x2F: the high half gives '2' and the low half 'F', so "a/b" is appended as
            // "a%2Fb".
            path.append('%');
            path.append(kHex[c >> 4]);
            path.append(kHex[c & 15]);
        }
    }
}

// {"HostAppName":..., "HostAppId":...}, escaped by the writer.
std::string accountBody(const vrsrv::String &hostAppName, const vrsrv::String &hostAppId)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("HostAppName");
    // The length is passed along, so the writer does not depend on a terminating zero. Quotes and
    // control characters in the name cannot break out of the JSON string.
    writer.String(hostAppName.data(), hostAppName.length());
    writer.Key("HostAppId");
    writer.String(hostAppId.data(), hostAppId.length());
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// One request on the application accounts: the collection or one account
// (its Id as one path segment) with what follows it, and the body.
class AccountRequest
{
public:
    // Every account, expanded.
    static AccountRequest list() { return AccountRequest("GET", nullptr, "?$expand=."); }
    // A new account for the application.
    static AccountRequest create(const vrsrv::String &hostAppName, const vrsrv::String &hostAppId)
    {
        // No account Id is given, so the POST goes to the collection itself.
        AccountRequest request("POST", nullptr, "");
        request.m_body = accountBody(hostAppName, hostAppId);
        return request;
    }
    static AccountRequest remove(const vrsrv::String &accountId)
    {
        return AccountRequest("DELETE", &accountId, "/");
    }
    // The account made again under a new token.
    static AccountRequest recreate(const vrsrv::String &accountId, const vrsrv::String &hostAppName,
                                   const vrsrv::String &hostAppId)
    {
        // Both the account Id in the path and the application's name and id in the body are sent;
        // the caller takes the account Id from the list, through findAccount.
        AccountRequest request("POST", &accountId, kRecreateAction);
        request.m_body = accountBody(hostAppName, hostAppId);
        return request;
    }

    // The pointer belongs to this request and must not be kept beyond it; it is used for log text.
    const char *path() const { return m_path.c_str(); }

    [[nodiscard]] VRSRV_RC send(redfish::Client &client, vrsrv::HttpResponse &response) const
    {
        // A request without a body passes a null pointer and size 0, not an empty string. The
        // returned code covers the transaction; callers still check the response with
        // IsValidRedfishResponse.
        return client.Transaction(m_method, m_path.c_str(), nullptr,
                                  m_body.empty() ? nullptr : m_body.c_str(), m_body.size(),
                                  response);
    }

private:
    AccountRequest(const char *method, const vrsrv::String *accountId, const char *suffix)
        : m_method(method)
    {
        // The base path ends in a slash, so the Id follows directly. For the Id "7", remove gives
        // ".../AppAccounts/7/" and recreate
        // ".../AppAccounts/7/Actions/VrnOxaAppAccount.RecreateAccount/"; list puts its query
        // straight after the base.
        m_path.append(kAccountsPath);
        // Only the Id is escaped; the base and the suffix are constants of this code whose slashes
        // and query must stay as written.
        if (accountId)
            appendSegment(m_path, *accountId);
        m_path.append(suffix);
    }

    // Just the pointer is kept, which is enough because the factories pass string literals.
    const char *m_method;
    vrsrv::String m_path;
    // Empty stands for a request without a body; see send().
    std::string m_body;
};

// A JSON body as the account operations read it: only a JSON response,
// and never null at the top.
bool parseBody(const vrsrv::HttpResponse &response, vrsrv::JSDocument &document)
{
    // The content type is checked before parsing, and a bare "null" is refused although it is
    // valid JSON. Other top-level values such as an array pass; member() then finds nothing in
    // them.
    if (!IsJsonResponse(response))
        return false;
    return vrsrv::ParseJson(document, response.body.data(), response.body.length()) &&
           !document.IsNull();
}

const vrsrv::JSValue *member(const vrsrv::JSValue &object, const char *name)
{
    // RapidJSON's FindMember requires an object, so other kinds are answered here with null. That
    // lets callers look into array elements without checking them first.
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(name);
    // The pointer leads into the document and is good only while that document lives unchanged. A
    // member whose value is JSON null gives a non-null pointer, so callers still have to check the
    // type.
    return it == object.MemberEnd() ? nullptr : &it->value;
}

vrsrv::String stringOf(const vrsrv::JSValue &value)
{
    vrsrv::String out;
    // The value must be a string, which callers check beforehand. The explicit length keeps text
    // after an embedded zero, and the copy stays usable once the document is gone.
    out.copyFrom(value.GetString(), value.GetStringLength());
    return out;
}

// The first account whose HostAppId ends like the id and whose name is
// the same; false when there is none.
bool findAccount(const AppAccountMap &accounts, const vrsrv::String &hostAppId,
                 const vrsrv::String &hostAppName, vrsrv::String &accountId)
{
    for (const auto &account : accounts) {
        // In the map's pair, first is the HostAppId and second the HostAppName. The id is matched
        // on its last four characters but the name in full, so two applications with the same id
        // ending are told apart by name.
        if (sameTail(account.second.first, hostAppId) &&
            sameText(account.second.second, hostAppName)) {
            // The map's key is the BMC's own account Id, which later requests need in their path.
            // accountId is left untouched when nothing matches.
            accountId.copyFrom(account.first.data(), uint32_t(account.first.size()));
            return true;
        }
    }
    return false;
}

} // namespace

// Application accounts.

VRSRV_RC IsValidRedfishResponse(const vrsrv::String &hostAppId, const vrsrv::HttpResponse &response)
{
    // The log object is made inside the try block, so a failure while building its context also
    // becomes the exception code instead of reaching the caller.
    try {
        OpLog log(hostAppId, "IsValidRedfishResponse");
        // The format is judged before the status: a 404 with an HTML page gives InvalidDataFormat,
        // while a 404 with a JSON body gives HttpErrorStatus. A 200 without JSON is refused too.
        if (!IsJsonResponse(response)) {
            log.error("Response is not JSON Format");
            return VRSRV_RC_InvalidDataFormat;
        }
        if (response.statusCode >= 200 && response.statusCode <= 206) {
            log.end();
            return VRSRV_RC_Success;
        }
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "VNIC::IsValidRedfishResponse: hostAppId:%s ERROR: Response not OK, %d\n",
                    tail(hostAppId).c_str(), response.statusCode);
        return VRSRV_RC_HttpErrorStatus;
    } catch (...) {
        return VRSRV_RC_Exception;
    }
}

// On success the caller's client stays logged in and can carry further account requests. The
// server name has to be set before Login, since that is what directs the client to the BMC's
// interface.
VRSRV_RC RedfishLogin(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                      const AppLoginInfo &login, redfish::Client &client)
{
    OpLog log(hostAppId, "RedfishLogin");
    return log.guard([&]() -> int32_t {
        int32_t rc = ReadyToUse();
        if (rc != VRSRV_RC_Success) {
            log.error("ReadyToUse failed");
            return rc;
        }
        rc = client.SetServerName("vnic:");
        if (rc != VRSRV_RC_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::RedfishLogin: SetServerName failed, %s (%d)\n",
                        vrsrv::GetErrorText(rc), rc);
            return rc;
        }
        if (login.useAppToken) {
            // The token itself is not passed: the client is given the id, the name and the salt. A
            // missing salt is not caught here but by the validLogin check of the callers that have
            // one.
            rc = client.Login(hostAppId, hostAppName, login.salt);
            if (rc != VRSRV_RC_Success) {
                log.error(codeText("VNIC::RedfishLogin with salt: Redfish login failed", rc));
                return rc;
            }
        } else {
            // Zero-terminated copies for the client, wiped afterwards.
            Secret user(login.userName), password(login.password);
            rc = client.Login(user.text.c_str(), password.text.c_str());
            if (rc != VRSRV_RC_Success) {
                log.error(
                    codeText("VNIC::RedfishLogin with UID and PWD: Redfish login failed", rc));
                return rc;
            }
        }
        log.end();
        return VRSRV_RC_Success;
    });
}

namespace {

// The accounts the BMC lists, through a client that is logged in already.
int32_t listAccounts(const vrsrv::String &hostAppId, redfish::Client &client, OpLog &log,
                     AppAccountMap &accounts)
{
    // Emptied at once, and filled only after the answer has passed all checks, so the error
    // returns below leave an empty map.
    accounts.clear();
    const AccountRequest request = AccountRequest::list();
    vrsrv::HttpResponse response;
    int32_t rc = request.send(client, response);
    if (rc != VRSRV_RC_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "VNIC::GetAppAccountIdsFromOXA : ERROR: Get %s failed: %s (%d)\n",
                    request.path(), vrsrv::GetErrorText(rc), rc);
        return rc;
    }
    rc = IsValidRedfishResponse(hostAppId, response);
    if (rc != VRSRV_RC_Success) {
        log.error("IsValidRedfishResponse failed");
        return rc;
    }
    vrsrv::JSDocument document;
    if (!parseBody(response, document)) {
        log.error("GetJSON failed, Invalid JSON");
        return VRSRV_RC_InvalidDataFormat;
    }
    // A missing list is an error, whereas an empty array is a valid answer and gives an empty map
    // with success.
    const vrsrv::JSValue *members = member(document, "Members");
    if (!members || !members->IsArray()) {
        log.error("\"Members\" not found or is not an array in the response.");
        return VRSRV_RC_InvalidData;
    }
    for (const vrsrv::JSValue &element : members->GetArray()) {
        const vrsrv::JSValue *id = member(element, "Id");
        const vrsrv::JSValue *appId = member(element, "HostAppId");
        const vrsrv::JSValue *appName = member(element, "HostAppName");
        // An entry lacking one of the three strings is skipped rather than failing the whole list,
        // so one odd account does not block the others.
        if (!id || !appId || !appName || !id->IsString() || !appId->IsString() ||
            !appName->IsString())
            continue;
        // Should the same Id be listed twice, the later entry replaces the earlier one.
        accounts[std::string(id->GetString(), id->GetStringLength())] =
            std::make_pair(stringOf(*appId), stringOf(*appName));
    }
    return VRSRV_RC_Success;
}

// Deletes the application's account of the listed ones through a client
// that is logged in; 0 also when none is the application's.
int32_t deleteAccount(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                      const AppAccountMap &accounts, redfish::Client &client, OpLog &log)
{
    vrsrv::String accountId;
    // An absent account counts as success because the wanted state is already reached.
    // RemoveAppToken can then go on to clear the TPM slot, and takeBackAccount need not know
    // whether an account was ever made.
    if (!findAccount(accounts, hostAppId, hostAppName, accountId)) {
        log.error("AppId not present in Oxa");
        return VRSRV_RC_Success;
    }
    const AccountRequest request = AccountRequest::remove(accountId);
    vrsrv::HttpResponse response;
    // A delete passes two checks: the transaction itself, then the answer's format and status.
    // Both have to succeed before the account is taken as gone.
    int32_t rc = request.send(client, response);
    if (rc != VRSRV_RC_Success) {
        vrsrv::String text;
        text.format("Delete %s failed: %s (%d)", request.path(), vrsrv::GetErrorText(rc), rc);
        log.error(text);
        return rc;
    }
    rc = IsValidRedfishResponse(hostAppId, response);
    if (rc != VRSRV_RC_Success)
        log.error("IsValidRedfishResponse failed");
    return rc;
}

} // namespace

// Logs the client in and lists through it. The client is handed in by the caller so that it can go
// on using the login, as RemoveAppTokenOXA does for its delete and ReactivateAppToken for its
// recreate request.
VRSRV_RC GetAppAccountIdsFromOXA(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                                 const AppLoginInfo &login, redfish::Client &client,
                                 AppAccountMap &accounts)
{
    OpLog log(hostAppId, "GetAppAccountIdsFromOXA");
    const VRSRV_RC rc = log.guard([&]() -> int32_t {
        accounts.clear();
        int32_t rc = RedfishLogin(hostAppId, hostAppName, login, client);
        if (rc != VRSRV_RC_Success) {
            log.error("RedfishLogin failed");
            return rc;
        }
        rc = listAccounts(hostAppId, client, log, accounts);
        if (rc != VRSRV_RC_Success)
            return rc;
        log.end();
        return VRSRV_RC_Success;
    });
    // Nothing half-read is handed out.
    if (rc != VRSRV_RC_Success)
        accounts.clear();
    return rc;
}

VRSRV_RC GetAppIdsFromOXA(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                          const AppLoginInfo &login,
                          std::vector<std::pair<vrsrv::String, vrsrv::String>> &ids)
{
    OpLog log(hostAppId, "GetAppIdsFromOXA");
    return log.guard([&]() -> int32_t {
        AppAccountMap accounts;
        // Declared outside the block so that the result survives it. The client is destroyed at
        // the block's end, since the ids are then taken from the map without the BMC.
        int32_t rc;
        {
            redfish::Client client;
            rc = GetAppAccountIdsFromOXA(hostAppId, hostAppName, login, client, accounts);
        }
        if (rc != VRSRV_RC_Success) {
            log.error("GetAppAccountsFromOXA failed");
            return rc;
        }
        // The ids are appended and the vector is not cleared first, so a caller wanting just this
        // result passes an empty one. The BMC's account Ids are dropped; the id and name pairs
        // remain.
        for (const auto &account : accounts)
            ids.push_back(account.second);
        log.end();
        return VRSRV_RC_Success;
    });
}

VRSRV_RC AppIdExistsInOXA(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                          const AppLoginInfo &login, bool &exists)
{
    OpLog log(hostAppId, "AppIdExistsInOXA");
    return log.guard([&]() -> int32_t {
        // Set before anything can fail, so the answer is false whenever an error code is returned.
        exists = false;
        std::vector<std::pair<vrsrv::String, vrsrv::String>> ids;
        const int32_t rc = GetAppIdsFromOXA(hostAppId, hostAppName, login, ids);
        if (rc != VRSRV_RC_Success) {
            log.error("GetAppIdsFromOXA failed");
            return rc;
        }
        // Compares the last four characters and leaves the name out, unlike findAccount. Further
        // matches after the first change nothing.
        for (const auto &id : ids)
            if (sameTail(id.first, hostAppId))
                exists = true;
        log.info(exists ? "Success : AppId Present in OXA" : "Success : AppId not Present in OXA");
        log.end();
        return VRSRV_RC_Success;
    });
}

// Compares the two stores. In both: success with registered true. In neither: success with
// registered false. In just one: registered stays false and the code names the store that has it.
// Callers must therefore look at both the code and the flag.
VRSRV_RC IsHostAppRegisteredWithTPMAndOxa(const vrsrv::String &hostAppId,
                                          const vrsrv::String &hostAppName,
                                          const AppLoginInfo &login, bool &registered)
{
    OpLog log(hostAppId, "IsHostAppRegisteredWithTPMAndOxa");
    return log.guard([&]() -> int32_t {
        registered = false;
        if (!validIdAndName(hostAppId, hostAppName) || !validLogin(login)) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        bool inTpm = false, inOxa = false;
        // The TPM is asked first: if it cannot be read, the operation ends without a login to the
        // BMC.
        int32_t rc = AppIdExistsInTPM(hostAppId, inTpm);
        if (rc != VRSRV_RC_Success) {
            log.error("AppIdExistsInTPM failed");
            return rc;
        }
        rc = AppIdExistsInOXA(hostAppId, hostAppName, login, inOxa);
        if (rc != VRSRV_RC_Success) {
            log.error("appIdExistsInOXA failed");
            return rc;
        }
        if (inTpm && inOxa) {
            registered = true;
            log.info("Success : AppId Present in both OXA and TPM");
        } else if (!inTpm && !inOxa) {
            log.info("Success : AppId not Present in both OXA and TPM");
        } else if (inTpm) {
            log.error("AppId Present in TPM but not in OXA");
            return VRSRV_RC_AppIdPresentInTpm;
        } else {
            log.error("AppId Present in Oxa but not in TPM");
            return VRSRV_RC_AppIdPresentInOxa;
        }
        log.end();
        return VRSRV_RC_Success;
    });
}

VRSRV_RC RemoveAppTokenOXA(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                           const AppLoginInfo &login)
{
    OpLog log(hostAppId, "RemoveAppTokenOXA");
    return log.guard([&]() -> int32_t {
        // One client serves both the listing and the delete, so the delete runs under the login
        // made by GetAppAccountIdsFromOXA.
        redfish::Client client;
        AppAccountMap accounts;
        int32_t rc = GetAppAccountIdsFromOXA(hostAppId, hostAppName, login, client, accounts);
        if (rc != VRSRV_RC_Success) {
            log.error("GetAppAccountsFromOXA failed");
            return rc;
        }
        rc = deleteAccount(hostAppId, hostAppName, accounts, client, log);
        if (rc != VRSRV_RC_Success)
            return rc;
        log.end();
        return VRSRV_RC_Success;
    });
}

VRSRV_RC RemoveAppToken(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                        const AppLoginInfo &login)
{
    OpLog log(hostAppId, "RemoveAppToken");
    return log.guard([&]() -> int32_t {
        if (!validIdAndName(hostAppId, hostAppName) || !validLogin(login)) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        // A token the BMC refuses opens no account any more, so its slot
        // goes; any other failure keeps it, since the BMC may still hold
        // the account and only this token can reach it.
        const int32_t oxa = RemoveAppTokenOXA(hostAppId, hostAppName, login);
        if (oxa != VRSRV_RC_Success) {
            // The TPM step is reached after a failure only if the login used the token and the
            // answer was AccessDenied. With a user name and password the same code means the login
            // was refused and tells nothing about the token.
            if (!login.useAppToken || oxa != VRSRV_RC_AccessDenied) {
                log.error("RemoveAppTokenOXA failed: the token stays in the TPM");
                return oxa;
            }
            log.warn("RemoveAppTokenOXA failed");
        }
        const int32_t rc = RemoveAppTokenTPM(hostAppId);
        if (rc != VRSRV_RC_Success) {
            // The BMC holds no account any more: only the token is left.
            log.error(codeText("RemoveAppTokenTPM failed: the token stays in the TPM", rc));
            return VRSRV_RC_AppIdPresentInTpm;
        }
        log.end();
        return VRSRV_RC_Success;
    });
}

VRSRV_RC RemoveAppToken(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                        const vrsrv::String &salt)
{
    OpLog log(hostAppId, "RemoveAppToken(salt)");
    return log.guard([&]() -> int32_t {
        // Fills in a token login and passes it to the overload above, which does the checks; an
        // empty salt is refused there as InvalidParameter.
        AppLoginInfo login;
        login.salt = salt;
        login.useAppToken = true;
        const int32_t rc = RemoveAppToken(hostAppId, hostAppName, login);
        if (rc == VRSRV_RC_Success)
            log.end();
        return rc;
    });
}

VRSRV_RC ReactivateAppToken(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                            const vrsrv::String &salt, const vrsrv::String &userName,
                            const vrsrv::String &password)
{
    OpLog log(hostAppId, "ReactivateAppToken");
    return log.guard([&]() -> int32_t {
        if (!validIdAndName(hostAppId, hostAppName) || salt.isEmpty() || userName.isEmpty() ||
            password.isEmpty()) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        AppLoginInfo login;
        login.salt = salt;
        login.userName = userName;
        login.password = password;
        // The login uses the user name and password, so it works without the stored token. The
        // salt plays no part in it and is needed later, when the new token is saved.
        login.useAppToken = false;

        redfish::Client client;
        AppAccountMap accounts;
        int32_t rc = GetAppAccountIdsFromOXA(hostAppId, hostAppName, login, client, accounts);
        if (rc != VRSRV_RC_Success) {
            log.error("ReactivateAppToken GetAppAccountsFromOXA failed");
            return rc;
        }
        vrsrv::String accountId;
        if (!findAccount(accounts, hostAppId, hostAppName, accountId)) {
            log.error("AppId not present in Oxa to regenerate taken");
            return VRSRV_RC_AppIdPresentInOxa;
        }
        log.info("App account id found");

        vrsrv::HttpResponse response;
        // Runs on the client logged in by GetAppAccountIdsFromOXA. The temporary request lasts
        // until send() has returned, which is as long as its path and body are needed.
        rc = AccountRequest::recreate(accountId, hostAppName, hostAppId).send(client, response);
        if (rc != VRSRV_RC_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "VNIC::ReactivateAppToken :hostAppId:%s Redfish Post failed: %s (%d)\n",
                        tail(hostAppId).c_str(), vrsrv::GetErrorText(rc), rc);
            return rc;
        }
        rc = IsValidRedfishResponse(hostAppId, response);
        if (rc != VRSRV_RC_Success) {
            log.error("VNIC::ReactivateAppToken IsValidRedfishResponse failed");
            return rc;
        }
        vrsrv::JSDocument document;
        // The result is kept rather than tested at once, so that the body is wiped on a parse
        // failure too. The document is read after that wipe, so ParseJson has to keep its own
        // copies of the strings; parsing in place would leave zeroed text.
        const bool parsed = parseBody(response, document);
        // The body carries the new token: wiped once read.
        if (response.body.isOwned())
            vrsrv::ZeroBytes(response.body.data(), response.body.length());
        if (!parsed) {
            log.error("VNIC::ReactivateAppToken GetJSON failed, Invalid JSON");
            return VRSRV_RC_InvalidDataFormat;
        }
        // Despite its name, this member is read from an answer that has already passed the status
        // check. The token is looked for in error, then "@Message.ExtendedInfo", then the
        // MessageArgs of each entry.
        const vrsrv::JSValue *error = member(document, "error");
        if (!error || !error->IsObject()) {
            log.error("\"error\" not found in the response.");
            return VRSRV_RC_InvalidData;
        }
        const vrsrv::JSValue *info = member(*error, "@Message.ExtendedInfo");
        if (!info || !info->IsArray()) {
            log.error("\"Message.ExtendedInfo\" not found in the response.");
            return VRSRV_RC_InvalidData;
        }
        Secret token;
        for (const vrsrv::JSValue &element : info->GetArray()) {
            const vrsrv::JSValue *args = member(element, "MessageArgs");
            // Messages without arguments are normal here and are skipped; a missing token is
            // reported once, after the loop.
            if (!args || !args->IsArray())
                continue;
            for (const vrsrv::JSValue &arg : args->GetArray()) {
                if (!arg.IsString() || arg.GetStringLength() != kTokenLength)
                    continue;
                // The search does not stop at the first hit: if several strings have 32
                // characters, assign() wipes the earlier one and the last one is saved.
                token.assign(arg.GetString(), arg.GetStringLength());
                // Only the last four characters are shown.
                std::string masked = "Successfully received reactivated AppToken from Oxa ";
                // For a 32-character token this writes 28 stars, and the next line adds the
                // characters from offset 28 on, so the logged text keeps the token's length.
                masked.append(kTokenLength - 4, '*');
                masked.append(arg.GetString() + kTokenLength - 4, 4);
                log.info(masked.c_str());
            }
        }
        if (token.text.isEmpty()) {
            log.error("Reactivated AppToken not found in Oxa Reponse");
            return VRSRV_RC_NotFound;
        }
        rc = SaveAppToken(hostAppId, token.text, salt);
        if (rc != VRSRV_RC_Success) {
            log.error("ReactivateAppToken SaveAppToken failed for recreated app account");
            return rc;
        }
        VRSRV_DEBUG(VRSRV_DEBUG_I, "Recreated appToken saved successfully\n");
        log.end();
        return VRSRV_RC_Success;
    });
}

namespace {

// The host could not keep the token of the account the BMC has just made:
// the account goes too, through the same login, so neither side holds half
// of it. Nothing of this host's application was on the BMC before. The
// answer is the failed step's code, or -54 when the BMC is known to keep
// the account, so the caller can tell the user how to remove it.
int32_t takeBackAccount(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                        redfish::Client &client, OpLog &log, int32_t failed)
{
    AppAccountMap accounts;
    // The list is read anew because the delete needs the BMC's account Id, which the create step
    // does not take from its answer. The client must still be logged in.
    int32_t rc = listAccounts(hostAppId, client, log, accounts);
    if (rc != VRSRV_RC_Success) {
        log.error(codeText("The app account list could not be read to remove the account made "
                           "on Oxa: Oxa may still hold it",
                           rc));
        // Without the list it is unknown whether the account exists, so the original failure is
        // returned rather than a claim that the BMC keeps it.
        return failed;
    }
    rc = deleteAccount(hostAppId, hostAppName, accounts, client, log);
    // Suppose saving the token failed with code X. If the delete works, or no account is listed,
    // the caller gets X; if the delete fails, it gets AppIdPresentInOxa, because the account was
    // seen in the list.
    if (rc != VRSRV_RC_Success) {
        log.error(codeText("The app account made on Oxa could not be removed again: Oxa still "
                           "holds it",
                           rc));
        return VRSRV_RC_AppIdPresentInOxa;
    }
    log.info("No app account of this host is left on Oxa");
    return failed;
}

} // namespace

VRSRV_RC GenerateAndSaveAppToken(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                                 const vrsrv::String &salt, const vrsrv::String &userName,
                                 const vrsrv::String &password)
{
    OpLog log(hostAppId, "GenerateAndSaveAppToken");
    return log.guard([&]() -> int32_t {
        if (!validIdAndName(hostAppId, hostAppName) || salt.isEmpty() || userName.isEmpty() ||
            password.isEmpty()) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        AppLoginInfo login;
        login.userName = userName;
        login.password = password;
        login.useAppToken = false;

        bool registered = false;
        // This check is what lets takeBackAccount delete by id ending and name later: creation
        // goes on only if neither store shows the application. An application found in just one
        // store ends here with that store's code.
        int32_t rc = IsHostAppRegisteredWithTPMAndOxa(hostAppId, hostAppName, login, registered);
        if (rc != VRSRV_RC_Success) {
            log.error("IsHostAppRegisteredWithTPMAndOxa failed");
            return rc;
        }
        if (registered) {
            log.error("AppId already registered! Cannot Proceed");
            return VRSRV_RC_AppIdAlreadyRegistered;
        }

        // The registration check used a client of its own that is already gone, so a second login
        // is needed. This client is kept for the create request and for a possible take-back.
        redfish::Client client;
        rc = RedfishLogin(hostAppId, hostAppName, login, client);
        if (rc != VRSRV_RC_Success) {
            log.error("RedfishLogin failed");
            return rc;
        }
        vrsrv::HttpResponse response;
        rc = AccountRequest::create(hostAppName, hostAppId).send(client, response);
        if (rc != VRSRV_RC_Success) {
            VRSRV_DEBUG(
                VRSRV_DEBUG_E,
                "VNIC::GenerateAndSaveAppToken :hostAppId:%s Redfish Post failed: %s (%d)\n",
                tail(hostAppId).c_str(), vrsrv::GetErrorText(rc), rc);
            // An error status made nothing; a lost answer may have.
            if (rc != VRSRV_RC_HttpErrorStatus && rc != VRSRV_RC_AccessDenied)
                rc = takeBackAccount(hostAppId, hostAppName, client, log, rc);
            return rc;
        }
        rc = IsValidRedfishResponse(hostAppId, response);
        if (rc != VRSRV_RC_Success) {
            log.error("IsValidRedfishResponse failed");
            // From here on the BMC has answered, so an account may exist even if the answer cannot
            // be used. Each later failure goes through takeBackAccount, which also copes with
            // there being no account.
            return takeBackAccount(hostAppId, hostAppName, client, log, rc);
        }
        // A new account's token comes in a response header, while ReactivateAppToken reads it from
        // the JSON body. The copy is wiped on each way out of the lambda.
        Secret token(response.headers.get("X-Auth-AppToken"));
        if (token.text.isEmpty()) {
            log.error("App Token not found in Oxa Reponse");
            return takeBackAccount(hostAppId, hostAppName, client, log, VRSRV_RC_NotFound);
        }
        // Last step on purpose: the TPM is written only once the BMC has given a token, so a
        // failed creation leaves nothing to clean up on the host.
        rc = SaveAppToken(hostAppId, token.text, salt);
        if (rc != VRSRV_RC_Success) {
            log.error("SaveAppToken Failed");
            return takeBackAccount(hostAppId, hostAppName, client, log, rc);
        }
        log.end();
        return VRSRV_RC_Success;
    });
}

// The TPM side.

VRSRV_RC SaveAppToken(const vrsrv::String &hostAppId, const vrsrv::String &token,
                      const vrsrv::String &salt)
{
    OpLog log(hostAppId, "SaveAppToken");
    const VRSRV_RC rc = log.guard([&]() -> int32_t {
        // The store is opened for this one call and owned by the lambda; the handler borrows a
        // plain pointer. It is released when the lambda ends, also when an exception passes
        // through.
        std::unique_ptr<TPMUtility> store = CreateTPMUtility();
        return TPMRequestHandler::SaveAppToken(store.get(), hostAppId, token, salt);
    });
    // Unlike the BMC operations, the store wrappers write "End" after a failure as well, so that
    // line does not show success here; the returned code does.
    log.end();
    return rc;
}

VRSRV_RC RemoveAppTokenTPM(const vrsrv::String &hostAppId)
{
    OpLog log(hostAppId, "RemoveAppTokenTPM");
    const VRSRV_RC rc = log.guard([&]() -> int32_t {
        std::unique_ptr<TPMUtility> store = CreateTPMUtility();
        // Removes only the host's side. RemoveAppToken calls this after the BMC step, because a
        // token login to the BMC needs the slot that is cleared here.
        return TPMRequestHandler::RemoveAppToken(store.get(), hostAppId);
    });
    log.end();
    return rc;
}

VRSRV_RC GetAppIdsInTPM(const vrsrv::String &hostAppId, std::vector<vrsrv::String> &ids)
{
    OpLog log(hostAppId, "GetAppIdsInTPM");
    const VRSRV_RC rc = log.guard([&]() -> int32_t {
        ids.clear();
        std::unique_ptr<TPMUtility> store = CreateTPMUtility();
        return TPMRequestHandler::GetAppIdsInBlob(store.get(), hostAppId, ids);
    });
    // The handler may have added ids before it failed or threw, so a partial list is dropped and
    // the caller sees either the full result or an empty vector.
    if (rc != VRSRV_RC_Success)
        ids.clear();
    log.end();
    return rc;
}

VRSRV_RC AppIdExistsInTPM(const vrsrv::String &hostAppId, bool &exists)
{
    OpLog log(hostAppId, "AppIdExistsInTPM");
    return log.guard([&]() -> int32_t {
        exists = false;
        // A wrong length is reported as InvalidParameter rather than as "not present", so callers
        // cannot mistake a malformed id for an unregistered one.
        if (hostAppId.length() != kHostAppIdLength) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        std::vector<vrsrv::String> ids;
        const int32_t rc = GetAppIdsInTPM(hostAppId, ids);
        if (rc != VRSRV_RC_Success) {
            log.error("GetAppIdsInTPM failed");
            return rc;
        }
        for (const vrsrv::String &id : ids)
            if (sameText(id, hostAppId))
                exists = true;
        if (exists)
            log.info("AppId Present");
        log.end();
        return VRSRV_RC_Success;
    });
}

} // namespace VNIC
} // namespace Oxa
