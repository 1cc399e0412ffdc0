/*
 * Serves the emulated BMC's REST interface over HTTPS and places the same service before the
 * resource tree for channel requests. start makes the certificates and runs an HttpsServer whose
 * handler first asks m_faults for a fault, then tries exact routes, prefix routes and finally
 * m_service. frontTree links service and tree both ways: the service forwards admitted requests to
 * the tree, and the tree's gate consults the service. registerCommands lets a control server
 * arrange faults and read sessions, accounts and logged requests. Routes are added without a lock,
 * so they belong before start.
 */
#include "httpsroad.h"

#include "bytes.h"
#include "controlserver.h"
#include "resourcetree.h"

#include <json/json.h>

#include <strings.h>

#include <chrono>
#include <optional>
#include <thread>

namespace bmc {

namespace {

// Well-formed UTF-8 without NUL bytes.
bool isUtf8Text(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t more = 0;
        uint32_t code = 0;
        if (c == 0)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte tells how many continuation bytes follow, and its remaining low bits
            // begin the code point.
            more = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte must lie inside the text. E2 82 with its third byte missing
        // has size 2 and more 2, so it is refused before anything is read past the end.
        if (i + more >= text.size())
            return false;
        for (size_t k = 1; k <= more; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For E2 82 AC the code goes from 0x02 to 0x82
            // to 0x20AC, the euro sign.
            code = (code << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        static const uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by the number of continuation bytes. C0 80 decodes to 0, below the
        // 0x80 that a two-byte form must reach, so it is refused.
        if (code < kMinimum[more] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        i += more + 1;
    }
    return true;
}

// A missing member or one of another type gives the fallback. An empty string that is present is
// returned as it is, so callers that need a value test for empty themselves.
std::string textArg(const Json::Value &request, const char *name, const std::string &fallback = "")
{
    const Json::Value &v = request[name];
    return v.isString() ? v.asString() : fallback;
}

// A real number without a fraction counts as integral, so 3.0 reads as 3, while 3.5 or "3" gives
// the fallback.
int intArg(const Json::Value &request, const char *name, int fallback)
{
    const Json::Value &v = request[name];
    return v.isIntegral() ? v.asInt() : fallback;
}

// Bodies a test may ask for: past the agent's bound on resource bodies.
constexpr uint64_t kMaxPaddedBody = uint64_t(256) << 20;

// A JSON object grown by a "Pad" string member to exactly the bytes asked,
// as a BMC's large resource would be; false when it cannot be.
bool padObject(std::string &body, uint64_t bytes)
{
    // The outer braces are found past surrounding white space; what lies between them is not
    // parsed. The npos test comes first in the condition below, since it guards the two index
    // reads.
    const size_t open = body.find_first_not_of(" \t\r\n");
    const size_t close = body.find_last_not_of(" \t\r\n");
    if (open == std::string::npos || body[open] != '{' || body[close] != '}' ||
        bytes > kMaxPaddedBody)
        return false;
    // An object without members takes no comma before the new one.
    const bool empty = body.find_first_not_of(" \t\r\n", open + 1) == close;
    const std::string head = std::string(empty ? "" : ",") + "\"Pad\":\"";
    // Everything but the padding: the body, the text before the padding and the closing quote. For
    // "{}" that is 2 + 7 + 1 = 10, so 12 bytes asked give two x's: {"Pad":"xx"}. Fewer than 10
    // cannot be met and return false.
    const uint64_t fixed = body.size() + head.size() + 1;
    if (bytes < fixed)
        return false;
    // Inserting at the closing brace keeps white space after it in place, where it still counts
    // towards the size.
    body.insert(close, head + std::string(size_t(bytes - fixed), 'x') + "\"");
    return true;
}

// A missing or empty name selects the default. An unknown name returns false and leaves framing
// unset, so the caller must not use it then.
bool framingArg(const Json::Value &request, Framing &framing)
{
    const std::string name = textArg(request, "framing");
    if (name.empty())
        framing = Framing::Default;
    else if (name == "length")
        framing = Framing::Length;
    else if (name == "chunked")
        framing = Framing::Chunked;
    else if (name == "close")
        framing = Framing::Close;
    else
        return false;
    return true;
}

// A list of pairs rather than an object, so the order of the headers and repeated names survive.
Json::Value headersJson(const HeaderPairs &headers)
{
    Json::Value list(Json::arrayValue);
    for (const auto &h : headers) {
        Json::Value pair(Json::arrayValue);
        pair.append(h.first);
        pair.append(h.second);
        list.append(pair);
    }
    return list;
}

// Carries out one fault around answer, the normal handling of the request. Status, Reset and
// Silence skip answer unless the fault asks for "after", in which case the request takes effect
// and only its reply is lost. The other kinds alter a real reply and so always call it.
HttpsReply faultyAnswer(const RestFault &fault, const HttpsRequest &request,
                        const std::function<HttpsReply(const HttpsRequest &)> &answer)
{
    // The wait comes before answer runs, so the request's effects are delayed along with its
    // reply. It blocks the calling thread.
    if (fault.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
    const bool before = fault.kind == RestFaultKind::Status || fault.kind == RestFaultKind::Reset ||
                        fault.kind == RestFaultKind::Silence;
    // Faults of the answer alone need the real one; the others stop the
    // request before it takes effect unless "after" is asked for.
    HttpsReply reply;
    if (!before || fault.after)
        reply = answer(request);
    // The fault's name travels with the reply; the https-requests command lists a fault name for
    // each logged request that has one.
    reply.fault = restFaultKindName(fault.kind);
    switch (fault.kind) {
    case RestFaultKind::Status: {
        HttpsReply failed = RedfishService::errorReply(
            fault.status, fault.status == 401   ? "Authentication is required."
                          : fault.status == 403 ? "Insufficient privilege."
                                                : "The service is not available.");
        // failed is a new reply, so the name has to be carried over; any real answer obtained
        // above is dropped.
        failed.fault = reply.fault;
        return failed;
    }
    case RestFaultKind::Reset:
        reply.reset = true;
        return reply;
    case RestFaultKind::Silence:
        reply.silent = true;
        return reply;
    case RestFaultKind::Cut: {
        // The length of the whole body, half of it, then the close.
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " +
            (reply.reason.empty() ? HttpsServer::reasonPhrase(reply.status) : reply.reason) +
            "\r\n";
        // These two headers are left out because the head gets its own below. Sending both would
        // give the client two lengths or contradictory connection settings.
        for (const auto &h : reply.headers)
            if (strcasecmp(h.first.c_str(), "Content-Length") != 0 &&
                strcasecmp(h.first.c_str(), "Connection") != 0)
                head += h.first + ": " + h.second + "\r\n";
        head += "Connection: close\r\nContent-Length: " + std::to_string(reply.body.size()) +
                "\r\n\r\n";
        // An 11-byte body is announced as 11 but only 5 bytes follow, so a client that checks the
        // length sees a truncated body.
        reply.raw = head + reply.body.substr(0, reply.body.size() / 2);
        // Half of 0 or 1 byte is nothing. An empty body with length 0 would even look complete, so
        // the reset flag is set as well to keep the reply broken.
        if (reply.body.size() < 2)
            reply.reset = true;
        return reply;
    }
    // Wrapping keeps the body's JSON valid but changes its top-level type: {"a":1} becomes
    // [{"a":1}], and an empty body becomes an empty array.
    case RestFaultKind::Shape:
        if (!reply.body.empty())
            reply.body = "[" + reply.body + "]";
        else
            reply.body = "[]";
        return reply;
    // The result is ignored on purpose: the reply goes out whether or not the member could be
    // retyped.
    case RestFaultKind::MemberType:
        (void)retypeMember(reply.body, fault.member);
        return reply;
    case RestFaultKind::DropHeader:
        // Removes each header of that name, whatever its case. erase already returns the next
        // element, so the iterator advances by one only when nothing was erased.
        for (auto it = reply.headers.begin(); it != reply.headers.end();)
            it = strcasecmp(it->first.c_str(), fault.header.c_str()) == 0 ? reply.headers.erase(it)
                                                                          : it + 1;
        return reply;
    }
    return reply;
}

} // namespace

HttpsRoad::HttpsRoad(HttpsRoadOptions options) : m_options(std::move(options)) {}

// The server's handler uses this object's members, so the server is stopped before any of them is
// destroyed.
HttpsRoad::~HttpsRoad()
{
    stop();
}

// Makes the certificates, writes the CA file and starts the server, in that order; the first step
// to fail ends it with its reason in error. The CA file is in place before the server starts, so a
// client that finds the port open can already read it.
bool HttpsRoad::start(std::string &error)
{
    PemPair certificate;
    // An address made only of digits, dots, colons and hex letters counts as an IP: "fe80::1"
    // does, "localhost" does not. The choice decides which kind of subjectAltName entry the
    // certificate gets, and clients match the two kinds separately.
    const bool numeric =
        m_options.address.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos;
    const std::vector<std::string> ips =
        numeric ? std::vector<std::string>{m_options.address} : std::vector<std::string>{};
    const std::vector<std::string> names =
        numeric ? std::vector<std::string>{} : std::vector<std::string>{m_options.address};
    // Needed in self-signed mode too, because client certificates are checked against this CA.
    // Each start makes a new one, so client certificates issued before it no longer chain to it.
    if (!m_pki.createCa("Kiv BMC Emulator CA", error))
        return false;
    // selfSigned takes addresses only, so with a host name that certificate carries no
    // subjectAltName.
    const bool issued = m_options.selfSigned
                            ? HttpsPki::selfSigned("kiv-bmc", ips, certificate, error)
                            : m_pki.issueServer("kiv-bmc", ips, names, certificate, error);
    if (!issued)
        return false;
    // Only the certificate is written, readable by everyone; the CA's key stays in memory. An
    // empty caFile means no file is wanted.
    if (!m_options.caFile.empty() &&
        !HttpsPki::writeFile(m_options.caFile, m_pki.ca().certificate, 0644, error))
        return false;
    m_certificate = certificate;

    HttpsOptions server;
    server.address = m_options.address;
    server.port = m_options.port;
    server.certificatePem = certificate.certificate;
    server.keyPem = certificate.key;
    // This is the CA that https-issue-client signs with, so the certificates from that command
    // verify here.
    server.clientCaPem = m_pki.ca().certificate;
    server.keepAlive = m_options.keepAlive;
    server.chunked = m_options.chunked;
    const auto answer = [this](const HttpsRequest &r) {
        const std::string path = r.path();
        // Exact routes ignore case and go before the prefix routes, whose comparison is
        // case-sensitive. Within each list the route added first wins, and a path that matches
        // none goes to the Redfish service.
        for (const auto &route : m_routes)
            if (strcasecmp(route.first.c_str(), path.c_str()) == 0)
                return route.second(r);
        for (const auto &route : m_prefixRoutes)
            if (path.compare(0, route.first.size(), route.first) == 0)
                return route.second(r);
        return m_service.handle(r);
    };
    // Faults are looked up before routing, so they can hit any path, the added routes included.
    // answer is captured by copy because the local one is gone once start returns.
    m_server = std::make_unique<HttpsServer>(server, [this, answer](const HttpsRequest &r) {
        const std::optional<RestFault> fault = m_faults.take(r.method, r.path());
        if (!fault)
            return answer(r);
        return faultyAnswer(*fault, r, answer);
    });
    return m_server->start(error);
}

// The server object is kept, so commands that test m_server still reach it after a stop. Before
// start this does nothing.
void HttpsRoad::stop()
{
    if (m_server)
        m_server->stop();
}

// Adds a handler for one whole path. A second handler for the same path is never reached, because
// the first match answers.
void HttpsRoad::route(const std::string &path,
                      std::function<HttpsReply(const HttpsRequest &)> handler)
{
    m_routes.emplace_back(path, std::move(handler));
}

// Adds a handler for paths that begin with prefix. The match is on characters, not on path
// segments: "/a" also takes "/ab", so end the prefix with a slash to keep to one subtree.
void HttpsRoad::routePrefix(const std::string &prefix,
                            std::function<HttpsReply(const HttpsRequest &)> handler)
{
    m_prefixRoutes.emplace_back(prefix, std::move(handler));
}

// Compares the token with those of the sessions the service lists now. An empty token never
// matches, even if a session were listed with an empty one.
bool HttpsRoad::isSessionToken(const std::string &token) const
{
    for (const RedfishSession &s : m_service.sessions())
        if (!token.empty() && s.token == token)
            return true;
    return false;
}

// Clears the service's state, planned faults and logged requests, and puts back the framing
// settings that https-framing may have changed. The server keeps running with its certificate, and
// the added routes stay.
void HttpsRoad::reset()
{
    m_service.reset();
    m_faults.clear();
    if (m_server) {
        m_server->clearRequests();
        m_server->setKeepAlive(m_options.keepAlive);
        m_server->setChunked(m_options.chunked);
        m_server->setSilent(false);
    }
}

namespace {
// Set while an HTTPS request the service already let through is in the
// tree, so the tree's gate does not check it a second time.
thread_local bool t_fromHttps = false;

// Turns a channel request into the form the service handles. The channel flag lets the service
// tell it from one that came over HTTPS.
HttpsRequest fromChannel(const HttpRequest &request)
{
    HttpsRequest r;
    r.method = request.method;
    r.target = request.path;
    r.version = "HTTP/1.1";
    r.headers = request.headers;
    r.body = request.body;
    r.channel = true;
    return r;
}
} // namespace

// Joins service and tree in both directions. An HTTPS request goes from service to tree; a channel
// request enters at the tree, whose gate asks the service first. The lambdas hold tree and this by
// reference, so both must live as long as either may be called.
void HttpsRoad::frontTree(ResourceTree &tree, std::function<bool(const std::string &)> channelToken)
{
    m_service.setChannelTokenCheck(std::move(channelToken));
    m_service.setResourceHandler([&tree](const HttpsRequest &request, const RedfishSession &) {
        HttpRequest forwarded;
        forwarded.method = request.method;
        forwarded.path = request.target;
        forwarded.headers = request.headers;
        forwarded.body = request.body;
        // The flag is set for this call and this thread only. Without it the gate would put an
        // already admitted request to the service again; being thread-local, it does not open the
        // gate for a channel request handled on another thread meanwhile.
        t_fromHttps = true;
        const HttpAnswer answer = tree.handle(forwarded);
        t_fromHttps = false;
        HttpsReply reply;
        reply.status = answer.status;
        reply.reason = answer.reason;
        reply.headers = answer.headers;
        reply.body = answer.body;
        return reply;
    });
    // Returning true lets the tree answer; false means that answer has been filled in here and the
    // tree is not consulted.
    tree.setGate([this](const HttpRequest &request, HttpAnswer &answer) {
        if (t_fromHttps)
            return true;
        const HttpsRequest r = fromChannel(request);
        HttpsReply reply;
        // Requests the service answers itself come first, so the admission test here cannot turn
        // them away with 401. Of the rest, those admitted go on to the tree.
        if (m_service.answersItself(r))
            reply = m_service.handle(r);
        else if (!m_service.admits(r))
            reply = RedfishService::errorReply(401, "Authentication is required.");
        else
            return true;
        answer.status = reply.status;
        // The service may leave the reason empty; the standard phrase for the status then fills
        // it.
        answer.reason =
            reply.reason.empty() ? HttpsServer::reasonPhrase(reply.status) : reply.reason;
        answer.headers = reply.headers;
        answer.body = reply.body;
        return false;
    });
}

// Adds the road's control commands. Their handlers keep this, so the road must outlive the control
// server's use of them. Wrong arguments give a failure reply; a command with nothing to report
// returns an empty object.
void HttpsRoad::registerCommands(ControlServer &control)
{
    control.addCommand("https-info", [this](const Json::Value &) {
        Json::Value v;
        v["address"] = m_options.address;
        // Port and connections read 0 until start has created the server.
        v["port"] = m_server ? m_server->port() : 0;
        v["caFile"] = m_options.caFile;
        v["connections"] = m_server ? m_server->connections() : 0;
        return v;
    });
    control.addCommand("https-redirect", [this](const Json::Value &request) {
        const std::string path = textArg(request, "path"), location = textArg(request, "location");
        if (path.empty() || location.empty())
            return ControlServer::failure("https-redirect needs \"path\" and \"location\"");
        m_service.redirectNext(path, location, intArg(request, "count", 1));
        return Json::Value(Json::objectValue);
    });
    control.addCommand("https-fail", [this](const Json::Value &request) {
        const std::string path = textArg(request, "path");
        const int status = intArg(request, "status", 0);
        // The default of 0 lies outside the range, so a missing status is refused by the same test
        // as one that does not have three digits.
        if (path.empty() || status < 100 || status > 999)
            return ControlServer::failure("https-fail needs \"path\" and \"status\"");
        // The default body is an empty object, so "padTo" also works without "body": a value of
        // 1000 gives a valid JSON object of exactly 1000 bytes.
        std::string body = textArg(request, "body", "{}");
        // A control line is short: a large body is asked for by its size.
        if (request["padTo"].isUInt64() && !padObject(body, request["padTo"].asUInt64()))
            return ControlServer::failure(
                "https-fail: \"padTo\" needs a JSON object body no longer than it, at most "
                "256 MiB");
        Framing framing;
        if (!framingArg(request, framing))
            return ControlServer::failure(
                "https-fail: \"framing\" is \"length\", \"chunked\" or \"close\"");
        // "count" defaults to 1, so a plain https-fail is used up by one matching request. "raw"
        // takes effect only as a JSON true; other values count as false.
        m_service.failNext(
            textArg(request, "method"), path, status, body, intArg(request, "count", 1),
            textArg(request, "contentType", "application/json"), textArg(request, "query"),
            request["raw"].isBool() && request["raw"].asBool(), framing);
        return Json::Value(Json::objectValue);
    });
    // Faults at the N-th matching request; "rest-faults" lists those left.
    control.addCommand("rest-fault", [this](const Json::Value &request) {
        RestFault fault;
        std::string error;
        // The fault is added only after it has been parsed completely, so a bad request leaves the
        // planned faults as they were.
        if (!restFaultFromJson(request, fault, error))
            return ControlServer::failure(error);
        m_faults.add(fault);
        return Json::Value(Json::objectValue);
    });
    control.addCommand("rest-faults", [this](const Json::Value &) {
        Json::Value v;
        v["faults"] = m_faults.describe();
        return v;
    });
    control.addCommand("rest-clear-faults", [this](const Json::Value &) {
        m_faults.clear();
        return Json::Value(Json::objectValue);
    });
    control.addCommand("https-framing", [this](const Json::Value &request) {
        if (!m_server)
            return ControlServer::failure("the HTTPS road is not running");
        // Each setting changes only when its member is a boolean, so one can be switched without
        // naming the others. They hold until changed again or until reset restores the options.
        if (request["keepAlive"].isBool())
            m_server->setKeepAlive(request["keepAlive"].asBool());
        if (request["chunked"].isBool())
            m_server->setChunked(request["chunked"].asBool());
        if (request["silent"].isBool())
            m_server->setSilent(request["silent"].asBool());
        return Json::Value(Json::objectValue);
    });
    control.addCommand("https-user", [this](const Json::Value &request) {
        if (!request["user"].isString() || !request["password"].isString())
            return ControlServer::failure("https-user needs \"user\" and \"password\"");
        m_service.setUser(request["user"].asString(), request["password"].asString());
        return Json::Value(Json::objectValue);
    });
    control.addCommand("https-computed-token", [this](const Json::Value &request) {
        // A missing or non-boolean "on" means on; only an explicit false turns support off.
        m_service.setComputedTokenSupport(!request["on"].isBool() || request["on"].asBool());
        return Json::Value(Json::objectValue);
    });
    control.addCommand("https-app-account", [this](const Json::Value &request) {
        const std::string id = textArg(request, "hostAppId"),
                          name = textArg(request, "hostAppName");
        if (id.empty() || name.empty())
            return ControlServer::failure(
                "https-app-account needs \"hostAppId\" and \"hostAppName\"");
        const bool active = !request["active"].isBool() || request["active"].asBool();
        // A known hostAppId gets only its active flag changed; the name and token in the request
        // are not applied. The existing id is returned, so repeating the command adds no second
        // account.
        for (const AppAccount &a : m_service.appAccounts())
            if (a.hostAppId == id) {
                m_service.setAppAccountActive(id, active);
                Json::Value v;
                v["id"] = a.id;
                return v;
            }
        Json::Value v;
        v["id"] = m_service.addAppAccount(id, name, textArg(request, "token"), active);
        return v;
    });
    control.addCommand("https-app-accounts", [this](const Json::Value &) {
        Json::Value v;
        v["accounts"] = Json::Value(Json::arrayValue);
        for (const AppAccount &a : m_service.appAccounts()) {
            Json::Value m;
            m["id"] = a.id;
            m["hostAppId"] = a.hostAppId;
            m["hostAppName"] = a.hostAppName;
            m["token"] = a.token;
            m["active"] = a.active;
            v["accounts"].append(m);
        }
        return v;
    });
    control.addCommand("https-sessions", [this](const Json::Value &) {
        Json::Value v;
        v["sessions"] = Json::Value(Json::arrayValue);
        // The listing leaves out the session tokens, unlike the account listing above, which
        // includes each account's token.
        for (const RedfishSession &s : m_service.sessions()) {
            Json::Value m;
            m["id"] = s.id;
            m["location"] = s.location;
            m["user"] = s.user;
            m["kind"] = s.kind;
            v["sessions"].append(m);
        }
        return v;
    });
    control.addCommand("https-expire-sessions", [this](const Json::Value &) {
        Json::Value v;
        v["expired"] = Json::UInt64(m_service.expireSessions());
        return v;
    });
    control.addCommand("https-requests", [this](const Json::Value &request) {
        Json::Value v;
        v["requests"] = Json::Value(Json::arrayValue);
        // "from": the first index wanted; "count": how many were logged.
        size_t from = 0, total = 0;
        // Anything but an unsigned whole number counts as 0, the start of the log. A caller that
        // polls can pass the last "count" as the next "from": after 12 logged requests, 12 asks
        // for the newer ones alone.
        if (request["from"].isUInt64())
            from = size_t(request["from"].asUInt64());
        std::vector<HttpsRequest> wanted;
        // requestsFrom also sets total, which is why "count" is filled in after it. Without a
        // server the reply has an empty list and a count of 0.
        if (m_server)
            wanted = m_server->requestsFrom(from, total);
        v["count"] = Json::UInt64(total);
        v["from"] = Json::UInt64(from);
        if (m_server)
            for (const HttpsRequest &r : wanted) {
                Json::Value m;
                m["connection"] = r.connection;
                m["method"] = r.method;
                m["target"] = r.target;
                m["headers"] = headersJson(r.headers);
                // A body that is not text (the health-log requests) would
                // make the reply unreadable as JSON.
                if (isUtf8Text(r.body))
                    m["body"] = r.body;
                else
                    m["bodyHex"] =
                        toHex(reinterpret_cast<const uint8_t *>(r.body.data()), r.body.size());
                m["clientCertificate"] = r.clientCertificateVerified;
                m["sequence"] = r.sequence;
                m["status"] = r.answerStatus;
                if (!r.fault.empty())
                    m["fault"] = r.fault;
                v["requests"].append(m);
            }
        return v;
    });
    control.addCommand("redfish-channel", [this](const Json::Value &request) {
        // As with https-framing, a member that is absent or not a boolean leaves its setting
        // alone.
        if (request["requireAuth"].isBool())
            m_service.setChannelAuthRequired(request["requireAuth"].asBool());
        if (request["allowEmptyLogin"].isBool())
            m_service.setAllowEmptyLogin(request["allowEmptyLogin"].asBool());
        return Json::Value(Json::objectValue);
    });
    control.addCommand("https-reset", [this](const Json::Value &) {
        reset();
        return Json::Value(Json::objectValue);
    });
    // A client certificate of the road's own CA, which the certificate
    // login trusts; the key is encrypted when a pass phrase is given.
    control.addCommand("https-issue-client", [this](const Json::Value &request) {
        const std::string certificatePath = textArg(request, "certificate"),
                          keyPath = textArg(request, "key"),
                          passphrase = textArg(request, "passphrase");
        if (certificatePath.empty() || keyPath.empty())
            return ControlServer::failure("https-issue-client needs \"certificate\" and \"key\"");
        PemPair pair;
        std::string error, key;
        if (!m_pki.issueClient(textArg(request, "commonName", "kiv-client"), pair, error))
            return ControlServer::failure(error);
        // key starts as the plain PEM and is replaced by the encrypted form only when a pass
        // phrase is given.
        key = pair.key;
        if (!passphrase.empty() && !HttpsPki::encryptKey(pair.key, passphrase, key, error))
            return ControlServer::failure(error);
        // The key file is for its owner only, encrypted or not, while the certificate is public.
        // Files already at these paths are replaced.
        if (!HttpsPki::writeFile(certificatePath, pair.certificate, 0644, error) ||
            !HttpsPki::writeFile(keyPath, key, 0600, error))
            return ControlServer::failure(error);
        return Json::Value(Json::objectValue);
    });
}

} // namespace bmc
