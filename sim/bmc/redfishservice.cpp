/*
 * Answers for the Redfish service: root, logins, sessions and application accounts, with other
 * requests passed to a resource handler. handle() is the entry. It takes queued redirects first,
 * then queued failures, then the requests open to callers without a token, and after that demands
 * a session token or an admitted channel. The setters and handle() share one plain mutex; the
 * helpers that handle() calls expect it to be held and must not lock it again. The resource
 * handler and the caller's session are copied so that the handler runs after the mutex is
 * released.
 */
#include "redfishservice.h"

#include "errorbody.h"

#include <json/json.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cctype>
#include <memory>
#include <sstream>
#include <string>
#include <strings.h>

namespace bmc {

namespace {

// Compared with normalised paths, so these must stay in lower case and without a final slash.
const char kSessions[] = "/redfish/v1/sessionservice/sessions";
const char kAppAccounts[] = "/redfish/v1/accountservice/oem/vrn/appaccounts";
const char kCertificateLogin[] = "/html/login_cert.html";

std::string lower(std::string text)
{
    for (char &c : text)
        c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Lower case, without trailing slashes: paths compare without regard to
// case or a final "/".
std::string normalised(const std::string &path)
{
    std::string p = lower(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string write(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

bool parse(const std::string &text, Json::Value &value)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors) &&
           value.isObject();
}

// The query of a target, percent-decoded and in lower case.
std::string queryOf(const std::string &target)
{
    const size_t mark = target.find('?');
    if (mark == std::string::npos)
        return std::string();
    const std::string raw = target.substr(mark + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        // An escape counts only with two hex digits after it: "%24" becomes '$', while "%2" at the
        // end stays as it is because i + 2 falls outside. The digit tests also keep std::stoi from
        // throwing. A '+' is not turned into a space.
        if (raw[i] == '%' && i + 2 < raw.size() &&
            isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
            out += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return lower(out);
}

bool isHex32(const std::string &text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

RedfishService::RedfishService() : m_generation([] { return 7; })
{
    m_users["root"] = "calvin";
}

// Puts back the settings, queues, accounts and sessions. The callbacks (generation source,
// resource handler, channel token check) stay, so the wiring need not be repeated. The session and
// account counters also go on, so an id handed out before a reset is not given to something else
// after it.
void RedfishService::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users.clear();
    m_users["root"] = "calvin";
    m_computedToken = true;
    m_allowEmptyLogin = true;
    m_channelAuth = false;
    m_locationPrefix.clear();
    m_redirects.clear();
    m_failures.clear();
    m_accounts.clear();
    m_sessions.clear();
    m_hasExternalManagers = false;
    m_externalManagers.clear();
}

void RedfishService::setUser(const std::string &user, const std::string &password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users[user] = password;
}

// The source is called by serviceRoot() while handle() holds the mutex, so it must not call a
// method of this object that locks; that would deadlock.
void RedfishService::setGenerationSource(std::function<int()> source)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_generation = std::move(source);
}

// Unlike the other callbacks this one runs without the mutex, so it may call back into this
// object. With an empty handler, handle() answers 404 for resources.
void RedfishService::setResourceHandler(ResourceHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resources = std::move(handler);
}

void RedfishService::setComputedTokenSupport(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_computedToken = on;
}

void RedfishService::setLocationPrefix(const std::string &prefix)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_locationPrefix = prefix;
}

void RedfishService::setAllowEmptyLogin(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_allowEmptyLogin = on;
}

void RedfishService::setChannelAuthRequired(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channelAuth = on;
}

// The check runs with the mutex held, in handle() and admits(), so it must not call back into a
// locking method. With no check set, a channel that requires authentication admits nobody by
// channel token.
void RedfishService::setChannelTokenCheck(std::function<bool(const std::string &)> check)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channelToken = std::move(check);
}

// An empty list that is present differs from one that is not: the first gives an empty "Manager"
// array in the service root, the second no such member.
void RedfishService::setExternalManagers(const std::vector<std::string> &names, bool present)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hasExternalManagers = present;
    m_externalManagers = names;
}

// Needs the mutex held. A request from outside the channel is refused at once. A channel request
// passes without a token unless setChannelAuthRequired(true) was called, and then needs a
// non-empty token that the check accepts.
bool RedfishService::channelAdmitsLocked(const HttpsRequest &request) const
{
    if (!request.channel)
        return false;
    if (!m_channelAuth)
        return true;
    const std::string token = request.header("X-Auth-Token");
    return !token.empty() && m_channelToken && m_channelToken(token);
}

bool RedfishService::admits(const HttpsRequest &request) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return authenticate(request) != nullptr || channelAdmitsLocked(request);
}

// Tells whether a request belongs to the routes of this class, without serving it. Queued
// redirects and failures are only matched here; handle() counts them down, so asking first does
// not use one up.
bool RedfishService::answersItself(const HttpsRequest &request) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string path = normalised(request.path());
    for (const Redirect &r : m_redirects)
        if (r.path == path)
            return true;
    const std::string query = queryOf(request.target);
    for (const Failure &f : m_failures)
        if (f.matches(request.method, path, query))
            return true;
    // Keep this in step with the routes in handle(). The method is looked at for the service root
    // only, so another method on one of the other paths also counts as this service's.
    return (path == "/redfish/v1" && request.method == "GET") || path == kSessions ||
           startsWith(path, std::string(kSessions) + "/") || path == kCertificateLogin ||
           path == kAppAccounts || startsWith(path, std::string(kAppAccounts) + "/");
}

// handle() tests the count after building the reply, so a count of 2 serves two requests and a
// count of 0 or less still serves one. The path is normalised here because it is compared with
// normalised request paths.
void RedfishService::redirectNext(const std::string &path, const std::string &location, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_redirects.push_back({normalised(path), location, count});
}

void RedfishService::failNext(const std::string &method, const std::string &path, int status,
                              const std::string &body, int count, const std::string &contentType,
                              const std::string &query, bool raw, Framing framing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The added "?" lets queryOf() decode the given query just as it decodes a request's, so the
    // two can compare equal. An empty query stays empty, which matches() takes as any. raw is
    // dropped when there is no body to send.
    m_failures.push_back({method, normalised(path), status, body, count, contentType,
                          queryOf("?" + query), raw && !body.empty(), framing});
}

// An empty method or query matches anything. The query is compared whole, so "a=1&b=2" does not
// match "b=2&a=1". requestPath and requestQuery must come from normalised() and queryOf().
bool RedfishService::Failure::matches(const std::string &requestMethod,
                                      const std::string &requestPath,
                                      const std::string &requestQuery) const
{
    return path == requestPath && (query.empty() || query == requestQuery) &&
           (method.empty() || strcasecmp(method.c_str(), requestMethod.c_str()) == 0);
}

std::string RedfishService::addAppAccount(const std::string &hostAppId,
                                          const std::string &hostAppName, const std::string &token,
                                          bool active)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    AppAccount account;
    account.id = std::to_string(m_nextAccount++);
    account.hostAppId = hostAppId;
    account.hostAppName = hostAppName;
    account.token = token;
    account.active = active;
    m_accounts.push_back(account);
    return account.id;
}

bool RedfishService::setAppAccountActive(const std::string &hostAppId, bool active)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (AppAccount &a : m_accounts)
        if (a.hostAppId == hostAppId) {
            a.active = active;
            return true;
        }
    return false;
}

std::vector<AppAccount> RedfishService::appAccounts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accounts;
}

std::vector<RedfishSession> RedfishService::sessions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions;
}

size_t RedfishService::expireSessions()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t count = m_sessions.size();
    m_sessions.clear();
    return count;
}

// Writes two digits a byte, high half first: 0xa7 gives "a7". 16 bytes give the 32 digits that
// isHex32() demands, so account tokens made here can serve as seeds for deriveAppToken().
std::string RedfishService::randomHex(size_t bytes) const
{
    std::vector<unsigned char> raw(bytes);
    RAND_bytes(raw.data(), int(raw.size()));
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : raw) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// Derives the next token of an account with OpenSSL's KBKDF in feedback mode over HMAC-SHA384. The
// 16 seed bytes are the key, their 48-byte SHA-384 digest the starting value, the application name
// the label (salt) and its id the context (info). The 16-byte result comes back as 32 hex digits,
// so it can be the seed of the next call. An empty string means a malformed seed or an OpenSSL
// failure, and login() refuses on it.
std::string RedfishService::deriveAppToken(const std::string &seed, const std::string &hostAppName,
                                           const std::string &hostAppId)
{
    if (!isHex32(seed))
        return std::string();
    unsigned char key[16];
    // Digits 2i and 2i + 1 form byte i, so i = 3 reads digits 6 and 7. isHex32() above rules out
    // an exception from std::stoi.
    for (size_t i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(std::stoi(seed.substr(2 * i, 2), nullptr, 16));
    unsigned char iv[48];
    unsigned int ivLength = 0;
    if (EVP_Digest(key, sizeof key, iv, &ivLength, EVP_sha384(), nullptr) != 1)
        return std::string();

    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once; a null kdf
    // is accepted.
    EVP_KDF_free(kdf);
    if (!ctx)
        return std::string();
    // The parameters store pointers, not copies, and take non-const ones, so these strings must
    // live until EVP_KDF_derive() returns.
    std::string name = hostAppName, id = hostAppId;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char *>("FEEDBACK"), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>("HMAC"), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA384"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key, sizeof key),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, name.data(), name.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, id.data(), id.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, iv, ivLength),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[16];
    const bool ok = EVP_KDF_derive(ctx, out, sizeof out, params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok)
        return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : out) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

HttpsReply RedfishService::jsonReply(int status, const std::string &json)
{
    HttpsReply reply;
    reply.status = status;
    // Content-Type must stay first: handle() drops it from a queued failure by erasing the first
    // header.
    reply.headers = {{"Content-Type", "application/json"}, {"OData-Version", "4.0"}};
    reply.body = json;
    return reply;
}

HttpsReply RedfishService::errorReply(int status, const std::string &message)
{
    return jsonReply(status, write(errorBody(status, message)));
}

HttpsReply RedfishService::newSession(const std::string &user, const std::string &kind,
                                      bool upperCaseId)
{
    // Called with the mutex held.
    RedfishSession session;
    // With the counter at 5 the id is "5", or "Cert5ABC" for the upper-case form, which also gets
    // a final slash on its location. handle() therefore compares ids in lower case. Both forms
    // draw on one counter.
    session.id = upperCaseId ? "Cert" + std::to_string(m_nextSession++) + "ABC"
                             : std::to_string(m_nextSession++);
    session.token = randomHex(16);
    session.location =
        "/redfish/v1/SessionService/Sessions/" + session.id + (upperCaseId ? "/" : "");
    session.user = user;
    session.kind = kind;
    m_sessions.push_back(session);
    Json::Value body;
    body["@odata.id"] = session.location;
    body["Id"] = session.id;
    body["UserName"] = user;
    HttpsReply reply = jsonReply(201, write(body));
    reply.headers.emplace_back("X-Auth-Token", session.token);
    reply.headers.emplace_back("Location", m_locationPrefix + session.location);
    return reply;
}

// Needs the mutex held. The pointer leads into m_sessions and is good only until the mutex is
// released or the list changes, which is why handle() copies the session.
const RedfishSession *RedfishService::authenticate(const HttpsRequest &request) const
{
    const std::string token = request.header("X-Auth-Token");
    if (token.empty())
        return nullptr;
    for (const RedfishSession &s : m_sessions)
        if (s.token == token)
            return &s;
    return nullptr;
}

HttpsReply RedfishService::login(const HttpsRequest &request)
{
    Json::Value body;
    if (!parse(request.body, body))
        return errorReply(400, "The request body is not a JSON object.");
    // Either member selects the password login, even when an AppToken is also there. A missing one
    // then reads as null and ends in a 400.
    if (body.isMember("UserName") || body.isMember("Password")) {
        const Json::Value &user = body["UserName"];
        const Json::Value &password = body["Password"];
        if (!user.isString() || !password.isString())
            return errorReply(400, "UserName and Password must be strings.");
        // Two empty strings open a session here only over the channel and while allowed; otherwise
        // they go through the user lookup like other credentials.
        if (user.asString().empty() && password.asString().empty() && request.channel &&
            m_allowEmptyLogin)
            return newSession("", "password", false);
        const auto it = m_users.find(user.asString());
        if (it == m_users.end() || it->second != password.asString())
            return errorReply(401, "Invalid user name or password.");
        return newSession(user.asString(), "password", false);
    }
    if (body.isMember("AppToken")) {
        const bool computed = body.isMember("ComputedAT");
        if (computed && !m_computedToken)
            return errorReply(400, "The property ComputedAT is not a known property.");
        const Json::Value &token = body["AppToken"];
        const Json::Value &id = body["HostAppId"];
        const Json::Value &name = body["HostAppName"];
        if (!token.isString() || !id.isString() || !name.isString())
            return errorReply(400, "AppToken, HostAppId and HostAppName must be strings.");
        for (AppAccount &a : m_accounts) {
            if (a.hostAppId != id.asString())
                continue;
            if (!a.active)
                return errorReply(403, "The application account is inactive.");
            if (computed) {
                // The client does not send the stored token in this mode. With T0 stored it must
                // send T1, derived from T0; T1 then replaces T0 and the next login needs T2. A
                // refused login changes nothing, so both sides stay in step.
                const std::string expected = deriveAppToken(a.token, a.hostAppName, a.hostAppId);
                if (expected.empty() || token.asString() != expected)
                    return errorReply(401, "Invalid application token.");
                // The chain moves on: the next login derives from this one.
                a.token = expected;
                return newSession(a.hostAppName, "apptoken", false);
            }
            // Here the client sends the stored token as it is, and the chain does not move.
            if (token.asString() != a.token)
                return errorReply(401, "Invalid application token.");
            return newSession(a.hostAppName, "seedtoken", false);
        }
        return errorReply(401, "Unknown application account.");
    }
    return errorReply(400, "No credentials in the request.");
}

HttpsReply RedfishService::certificateLogin(const HttpsRequest &request)
{
    if (!request.clientCertificate || !request.clientCertificateVerified)
        return errorReply(401, "A trusted client certificate is required.");
    return newSession(request.clientSubject, "certificate", true);
}

HttpsReply RedfishService::appAccounts(const HttpsRequest &request, const std::string &rest)
{
    // rest: "" for the collection, else "/<Id>" or "/<Id>/actions/...".
    if (rest.empty()) {
        if (request.method == "GET") {
            // Members are links only, unless the query asks for them whole.
            const size_t query = request.target.find('?');
            const std::string q =
                query == std::string::npos ? "" : request.target.substr(query + 1);
            // Compared undecoded, hence both spellings of '$'. The option counts only as the first
            // parameter and in lower case: "$expand=.&x=1" expands, "x=1&$expand=." does not.
            const bool expand = q == "$expand=." || q == "%24expand=." ||
                                startsWith(q, "$expand=.&") || startsWith(q, "%24expand=.&");
            Json::Value body;
            body["@odata.id"] = "/redfish/v1/AccountService/Oem/Vrn/AppAccounts/";
            body["Members"] = Json::Value(Json::arrayValue);
            for (const AppAccount &a : m_accounts) {
                Json::Value m;
                m["@odata.id"] = "/redfish/v1/AccountService/Oem/Vrn/AppAccounts/" + a.id + "/";
                if (expand) {
                    m["Id"] = a.id;
                    m["HostAppId"] = a.hostAppId;
                    m["HostAppName"] = a.hostAppName;
                }
                body["Members"].append(m);
            }
            body["Members@odata.count"] = Json::UInt(m_accounts.size());
            return jsonReply(200, write(body));
        }
        if (request.method == "POST") {
            Json::Value body;
            if (!parse(request.body, body) || !body["HostAppId"].isString() ||
                !body["HostAppName"].isString())
                return errorReply(400, "HostAppId and HostAppName are required.");
            for (const AppAccount &a : m_accounts)
                if (a.hostAppId == body["HostAppId"].asString())
                    return errorReply(409, "The application account exists.");
            AppAccount account;
            account.id = std::to_string(m_nextAccount++);
            account.hostAppId = body["HostAppId"].asString();
            account.hostAppName = body["HostAppName"].asString();
            account.token = randomHex(16);
            m_accounts.push_back(account);
            Json::Value out;
            out["Id"] = account.id;
            out["HostAppId"] = account.hostAppId;
            out["HostAppName"] = account.hostAppName;
            HttpsReply reply = jsonReply(201, write(out));
            reply.headers.emplace_back("X-Auth-AppToken", account.token);
            reply.headers.emplace_back(
                "Location", "/redfish/v1/AccountService/Oem/Vrn/AppAccounts/" + account.id + "/");
            return reply;
        }
        return errorReply(405, "Method not allowed.");
    }
    // The search starts after the leading slash. For "/12/actions/x" it finds index 3, so id is
    // "12" and action "/actions/x"; for "/12" the action is empty.
    const size_t slash = rest.find('/', 1);
    const std::string id =
        rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash);
    for (auto it = m_accounts.begin(); it != m_accounts.end(); ++it) {
        if (lower(it->id) != id)
            continue;
        if (action.empty() && request.method == "DELETE") {
            // The loop must end here, because erase() invalidates the iterator.
            m_accounts.erase(it);
            return jsonReply(200,
                             "{\"@Message.ExtendedInfo\":[{\"MessageId\":\"Base.1.8.Success\"}]}");
        }
        if (action == "/actions/vrnoxaappaccount.recreateaccount" && request.method == "POST") {
            // The new token replaces the seed, so tokens derived from the old one are refused from
            // now on, and an inactive account becomes active again. The client learns the token
            // from MessageArgs.
            it->token = randomHex(16);
            it->active = true;
            Json::Value out;
            Json::Value info;
            info["MessageId"] = "Vrn.1.0.AppAccountRecreated";
            info["MessageArgs"].append(it->token);
            out["error"]["@Message.ExtendedInfo"].append(info);
            return jsonReply(200, write(out));
        }
        if (action.empty() && request.method == "GET") {
            Json::Value out;
            out["Id"] = it->id;
            out["HostAppId"] = it->hostAppId;
            out["HostAppName"] = it->hostAppName;
            return jsonReply(200, write(out));
        }
        return errorReply(405, "Method not allowed.");
    }
    return errorReply(404, "No such application account.");
}

HttpsReply RedfishService::serviceRoot()
{
    Json::Value root;
    root["@odata.id"] = "/redfish/v1/";
    root["@odata.type"] = "#ServiceRoot.v1_5_0.ServiceRoot";
    root["Id"] = "RootService";
    root["Name"] = "Root Service";
    root["RedfishVersion"] = "1.11.0";
    root["SessionService"]["@odata.id"] = "/redfish/v1/SessionService";
    root["AccountService"]["@odata.id"] = "/redfish/v1/AccountService";
    root["Oem"]["Vrn"]["Moniker"]["PRODGEN"] =
        "Oxa" + std::to_string(m_generation ? m_generation() : 0);
    if (m_hasExternalManagers) {
        Json::Value &list = root["Oem"]["Vrn"]["Manager"] = Json::Value(Json::arrayValue);
        for (const std::string &name : m_externalManagers) {
            Json::Value entry;
            entry["ExternalManager"] = name;
            list.append(entry);
        }
    }
    return jsonReply(200, write(root));
}

HttpsReply RedfishService::handle(const HttpsRequest &request)
{
    ResourceHandler resources;
    RedfishSession caller;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string path = normalised(request.path());
        for (auto it = m_redirects.begin(); it != m_redirects.end(); ++it) {
            if (it->path != path)
                continue;
            HttpsReply reply = errorReply(308, "Moved.");
            reply.headers.emplace_back("Location", it->location);
            if (--it->count <= 0)
                m_redirects.erase(it);
            return reply;
        }
        const std::string query = queryOf(request.target);
        // The first match in queue order wins, and one request uses up one count. Failures come
        // before authentication, so they also reach callers without a token.
        for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
            if (!it->matches(request.method, path, query))
                continue;
            HttpsReply reply = jsonReply(it->status, it->body);
            // Takes out the Content-Type set by jsonReply(), so a failure queued without one is
            // sent without one.
            reply.headers.erase(reply.headers.begin());
            if (!it->contentType.empty())
                reply.headers.insert(reply.headers.begin(), {"Content-Type", it->contentType});
            if (it->raw)
                reply.raw = it->body;
            reply.framing = it->framing;
            if (--it->count <= 0)
                m_failures.erase(it);
            return reply;
        }

        // These three are served before authentication, since the two logins are where a client
        // gets its token.
        if (path == "/redfish/v1" && request.method == "GET")
            return serviceRoot();
        if (path == kSessions && request.method == "POST")
            return login(request);
        if (path == kCertificateLogin && request.method == "GET")
            return certificateLogin(request);

        // A session token is tried first, so a channel request that carries one is served as that
        // session's user; otherwise caller is marked "channel" and has no user.
        const RedfishSession *session = authenticate(request);
        if (!session && !channelAdmitsLocked(request))
            return errorReply(401, "Authentication is required.");
        if (session) {
            caller = *session;
        } else {
            caller.kind = "channel";
        }
        if (startsWith(path, std::string(kSessions) + "/")) {
            // sizeof counts the terminating zero, which makes up for the slash: the 35 characters
            // of kSessions give 36, so a path ending in "/sessions/12" yields "12".
            const std::string id = path.substr(sizeof kSessions);
            for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
                if (lower(it->id) != id)
                    continue;
                // caller is already a copy, so a client may delete the session it is using. Other
                // methods get the session's data without its token.
                if (request.method == "DELETE") {
                    m_sessions.erase(it);
                    return jsonReply(
                        200, "{\"@Message.ExtendedInfo\":[{\"MessageId\":\"Base.1.8.Success\"}]}");
                }
                Json::Value out;
                out["@odata.id"] = it->location;
                out["Id"] = it->id;
                out["UserName"] = it->user;
                return jsonReply(200, write(out));
            }
            return errorReply(404, "No such session.");
        }
        if (path == kSessions && request.method == "GET") {
            Json::Value out;
            out["Members"] = Json::Value(Json::arrayValue);
            for (const RedfishSession &s : m_sessions) {
                Json::Value m;
                m["@odata.id"] = s.location;
                out["Members"].append(m);
            }
            out["Members@odata.count"] = Json::UInt(m_sessions.size());
            return jsonReply(200, write(out));
        }
        // Here sizeof - 1 keeps the slash: the collection itself gives "" and an account "/12",
        // the forms appAccounts() expects.
        if (path == kAppAccounts || startsWith(path, std::string(kAppAccounts) + "/"))
            return appAccounts(request, path.substr(sizeof kAppAccounts - 1));
        resources = m_resources;
    }
    if (resources)
        return resources(request, caller);
    return errorReply(404, "No such resource.");
}

} // namespace bmc
