/*
 * Joins channel security, blob store, repository, health log and resource tree into one unit.
 * attach() hooks them to the protocol engine, and registerCommands() lets the control socket read
 * and change the same objects. A Redfish request that reaches the blob store comes back through
 * answerRedfish(), which parses it, has the resource tree answer and logs the exchange. The
 * helpers at the top read control arguments and throw invalid_argument on bad ones.
 */
#include "bmcmodules.h"

#include "controlserver.h"
#include "testconstants.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace bmc {

namespace {

constexpr size_t kMaxGeneratedSize = 64u << 20;
constexpr size_t kMaxHexAnswer = 1u << 20;
constexpr size_t kMaxLoggedBody = 64u << 10;

// A missing optional member gives an empty string, the same as an empty one given; a caller who
// must tell them apart asks isMember first. "required" demands only that the member is there, so
// an empty text passes and repo-put checks for it.
std::string text(const Json::Value &request, const char *name, bool required = false)
{
    if (!request.isMember(name)) {
        if (required)
            throw std::invalid_argument(std::string("needs \"") + name + "\"");
        return std::string();
    }
    if (!request[name].isString())
        throw std::invalid_argument(std::string("bad \"") + name + "\"");
    return request[name].asString();
}

// Lets -1 through as the lowest value and sets no upper bound. Callers with a narrower range, such
// as "status" or "names", check it themselves after the call.
int64_t count(const Json::Value &request, const char *name, int64_t fallback)
{
    if (!request.isMember(name))
        return fallback;
    if (!request[name].isIntegral() || request[name].asInt64() < -1)
        throw std::invalid_argument(std::string("bad \"") + name + "\"");
    return request[name].asInt64();
}

bool flag(const Json::Value &request, const char *name, bool fallback)
{
    if (!request.isMember(name))
        return fallback;
    if (!request[name].isBool())
        throw std::invalid_argument(std::string("bad \"") + name + "\"");
    return request[name].asBool();
}

// Throws when the file cannot be opened. start() turns that into its error text, while the control
// commands let it pass to whoever called them.
std::string readWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::invalid_argument("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A PEM text given inline ("<name>_pem") or as a file ("<name>_file").
std::string pemArg(const Json::Value &request, const std::string &name)
{
    const std::string inlineName = name + "_pem", fileName = name + "_file";
    // The inline text wins when both members are given, and the file is then not opened.
    if (request.isMember(inlineName))
        return text(request, inlineName.c_str());
    if (request.isMember(fileName))
        return readWholeFile(text(request, fileName.c_str()));
    throw std::invalid_argument("needs \"" + inlineName + "\" or \"" + fileName + "\"");
}

// Size and hash are there for data of whatever length; above 1 MiB the hex is left out and the
// hash is what a caller can compare.
Json::Value bytesAnswer(const Bytes &data)
{
    Json::Value v;
    v["size"] = Json::UInt64(data.size());
    v["sha256"] = sha256Hex(data);
    if (data.size() <= kMaxHexAnswer)
        v["hex"] = toHex(data.data(), data.size());
    return v;
}

Json::Value list(const std::vector<std::string> &names)
{
    // Made an array at once, so no names give [] and not null.
    Json::Value v(Json::arrayValue);
    for (const std::string &n : names)
        v.append(n);
    return v;
}

} // namespace

// Takes the first member present in the order hex, text, file, size and ignores the others. A
// member that is present but bad throws; the next one is not tried.
Bytes bytesArg(const Json::Value &request)
{
    Bytes out;
    if (request.isMember("hex")) {
        if (!request["hex"].isString() || !fromHex(request["hex"].asString(), out))
            throw std::invalid_argument("bad \"hex\"");
        return out;
    }
    if (request.isMember("text")) {
        const std::string t = text(request, "text");
        return Bytes(t.begin(), t.end());
    }
    // A file of the emulator's own file system: what is larger than a
    // control line can hold in hex (an agent's package).
    if (request.isMember("file")) {
        std::ifstream in(text(request, "file", true), std::ios::binary);
        if (!in)
            throw std::invalid_argument("\"file\" cannot be read");
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad() || out.size() > kMaxGeneratedSize)
            throw std::invalid_argument("\"file\" cannot be read whole");
        return out;
    }
    if (request.isMember("size")) {
        const Json::Value &size = request["size"];
        // The sign is checked before the cast to unsigned, where -1 would become a huge number.
        // 67108864 bytes still pass, 67108865 do not.
        if (!size.isIntegral() || size.asInt64() < 0 ||
            uint64_t(size.asInt64()) > kMaxGeneratedSize)
            throw std::invalid_argument("bad \"size\"");
        out.resize(size_t(size.asInt64()));
        // Each byte is worked out from its index, so a test can compute the expected content
        // without sending it.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = kivtest::patternByte(i);
        return out;
    }
    throw std::invalid_argument("needs \"hex\", \"text\", \"file\" or \"size\"");
}

std::string sha256Hex(const Bytes &bytes)
{
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    return toHex(digest, n);
}

// The handler keeps a pointer to this object, so it must not be copied or moved once built.
BmcModules::BmcModules(EventLog &requests)
    : m_requests(requests), m_security(requests), m_blobs(requests), m_repository(requests),
      m_healthLog(requests)
{
    m_blobs.setRedfishHandler([this](const std::string &t) { return answerRedfish(t); });
}

bool BmcModules::start(const std::string &certificateFile, const std::string &keyFile,
                       std::string &error)
{
    // Exactly one of the two being empty is the error. Both empty leads to a generated identity
    // below, both given to the files.
    if (certificateFile.empty() != keyFile.empty()) {
        error = "--cert and --key go together";
        return false;
    }
    if (certificateFile.empty())
        return m_security.generateIdentity(error);
    try {
        return m_security.setIdentity(readWholeFile(certificateFile), readWholeFile(keyFile),
                                      error);
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

// The handlers point back into this object, so the engine may handle packets only while it lives.
// BmcCore calls this in its constructor, before a packet can arrive.
void BmcModules::attach(ProtocolEngine &engine)
{
    m_security.registerCommands(engine);
    engine.registerCommand(0, BlobStore::kBlobCommand, [this](const Request &r, Bytes &reply) {
        return m_blobs.handleBlob(r, reply);
    });
    engine.registerCommand(0, BlobStore::kListCommand, [this](const Request &r, Bytes &reply) {
        return m_blobs.handleList(r, reply);
    });
    engine.registerCommand(0, Repository::kCommand, [this](const Request &r, Bytes &reply) {
        return m_repository.handle(r, reply);
    });
    m_healthLog.attach(engine);
}

// Also behind the control command "modules-reset". The request log is not cleared here;
// BmcCore::reset does that after this call.
void BmcModules::reset()
{
    m_security.reset();
    m_blobs.reset();
    m_repository.reset();
    m_healthLog.reset();
    m_resources.reset();
}

// Called by the blob store with the raw text of an HTTP request and returns the raw text of the
// answer. Every request is logged, also one that cannot be parsed: its entry has "error" in place
// of the method, path and body.
std::string BmcModules::answerRedfish(const std::string &requestText)
{
    HttpRequest request;
    std::string error;
    HttpAnswer answer;
    Json::Value entry;
    if (!parseHttpRequest(requestText, request, error)) {
        answer.status = 400;
        answer.reason = reasonPhrase(400);
        answer.headers = {{"Content-Type", "text/plain"}};
        answer.body = error;
        entry["error"] = error;
    } else {
        answer = m_resources.handle(request);
        entry["method"] = request.method;
        entry["path"] = request.path;
        entry["request_length"] = Json::UInt(requestText.size());
        // Still tells the size when a body over 64 KiB is left out below.
        entry["body_length"] = Json::UInt(request.body.size());
        // Bodies as tests read them on the HTTPS road's log too.
        if (request.body.size() <= kMaxLoggedBody)
            entry["body"] = request.body;
        // Pairs in an array keep the order and repeated names; an object would hold one value for
        // each name.
        Json::Value headers(Json::arrayValue);
        for (const auto &h : request.headers) {
            Json::Value pair(Json::arrayValue);
            pair.append(h.first);
            pair.append(h.second);
            headers.append(pair);
        }
        entry["headers"] = headers;
    }
    entry["status"] = answer.status;
    const std::string text = formatHttpAnswer(answer);
    entry["answer_length"] = Json::UInt(text.size());
    m_requests.add("redfish", std::move(entry));
    return text;
}

// The handlers work on the live modules that the packet handlers use as well. Arguments refused by
// text(), count() or flag() throw, while a refusal by a module comes back as a failure answer.
// Commands with nothing to tell return an explicit empty object, because a default Json::Value is
// null.
void BmcModules::registerCommands(ControlServer &server)
{
    m_healthLog.registerCommands(server);

    // How the resource tree's next answers carry their ETag.
    server.addCommand("etag-form", [this](const Json::Value &r) {
        ResourceTree::EtagForm form;
        if (!ResourceTree::parseEtagForm(text(r, "form", true), form))
            return ControlServer::failure("form: strong, weak, lowercase, prefixed or none");
        m_resources.setEtagForm(form, controlInt(r, "count", 1, 0, 1000000));
        return Json::Value(Json::objectValue);
    });

    // Channel security.
    server.addCommand("security", [this](const Json::Value &r) {
        // Only members that are present change anything, so the command without arguments just
        // reads the state.
        if (r.isMember("anonymous"))
            m_security.setAnonymous(flag(r, "anonymous", true));
        if (r.isMember("require_encryption"))
            m_security.setRequireEncryption(flag(r, "require_encryption", false));
        if (r.isMember("certificate_only"))
            m_security.setCertificateOnly(flag(r, "certificate_only", false));
        if (r.isMember("corrupt_tags"))
            m_security.corruptTags(count(r, "corrupt_tags", 0));
        if (r.isMember("refuse_logins"))
            m_security.refuseLogins(count(r, "refuse_logins", 0));
        return m_security.describe();
    });
    server.addCommand("security-identity", [this](const Json::Value &r) {
        std::string error;
        // With "generate" true, "cert" and "key" are not even looked at. Otherwise both are
        // needed, as text or file.
        const bool ok = flag(r, "generate", false)
                            ? m_security.generateIdentity(error)
                            : m_security.setIdentity(pemArg(r, "cert"), pemArg(r, "key"), error);
        if (!ok)
            return ControlServer::failure(error);
        const Bytes der = m_security.certificateDer();
        Json::Value v;
        v["certificate_hex"] = toHex(der.data(), der.size());
        return v;
    });
    server.addCommand("security-user", [this](const Json::Value &r) {
        m_security.addUser(text(r, "user", true), text(r, "password", true));
        return Json::Value(Json::objectValue);
    });
    server.addCommand("security-user-remove", [this](const Json::Value &r) {
        if (!m_security.removeUser(text(r, "user", true)))
            return ControlServer::failure("no such user");
        return Json::Value(Json::objectValue);
    });
    server.addCommand("security-client", [this](const Json::Value &r) {
        std::string error;
        if (!m_security.addClientCertificate(pemArg(r, "cert"), error))
            return ControlServer::failure(error);
        return Json::Value(Json::objectValue);
    });
    server.addCommand("security-client-ca", [this](const Json::Value &r) {
        std::string error;
        if (!m_security.addClientCa(pemArg(r, "cert"), error))
            return ControlServer::failure(error);
        return Json::Value(Json::objectValue);
    });

    // Blob store.
    server.addCommand("blob-put", [this](const Json::Value &r) {
        // text() gives an empty string for a missing member, so the default needs its own check;
        // an empty "etag" that was given is passed on as it is.
        const std::string etag = r.isMember("etag") ? text(r, "etag") : std::string("00000000");
        m_blobs.put(text(r, "namespace", true), text(r, "name", true), bytesArg(r), etag);
        return Json::Value(Json::objectValue);
    });
    server.addCommand("blob-get", [this](const Json::Value &r) {
        Bytes data;
        std::string etag;
        if (!m_blobs.get(text(r, "namespace", true), text(r, "name", true), data, etag))
            return ControlServer::failure("no such blob");
        Json::Value v = bytesAnswer(data);
        v["etag"] = etag;
        return v;
    });
    server.addCommand("blob-delete", [this](const Json::Value &r) {
        if (!m_blobs.remove(text(r, "namespace", true), text(r, "name", true)))
            return ControlServer::failure("no such blob");
        return Json::Value(Json::objectValue);
    });
    server.addCommand("blob-list", [this](const Json::Value &r) {
        Json::Value v;
        v["names"] = list(m_blobs.names(text(r, "namespace")));
        return v;
    });
    server.addCommand("blob-page-limit", [this](const Json::Value &r) {
        const int64_t names = count(r, "names", 0);
        // count() lets -1 through, so zero as the lower bound is checked here.
        if (names < 0 || names > 100000)
            throw std::invalid_argument("bad \"names\"");
        m_blobs.setPageLimit(uint32_t(names));
        return Json::Value(Json::objectValue);
    });
    server.addCommand("blob-fault", [this](const Json::Value &r) {
        BlobFault fault;
        fault.op = text(r, "op");
        // The empty first entry lets "op" be left out.
        static const char *const kOps[] = {"",     "create", "write",   "info",
                                           "read", "delete", "redfish", "list"};
        bool known = false;
        for (const char *op : kOps)
            known = known || fault.op == op;
        if (!known)
            return ControlServer::failure("bad \"op\"");
        const int64_t status = count(r, "status", 0);
        // The status must fit 32 bits: 4294967295 passes, while 4294967296 would turn into 0 in
        // the cast below.
        if (status < 0 || status > 0xFFFFFFFFll)
            throw std::invalid_argument("bad \"status\"");
        fault.status = uint32_t(status);
        fault.empty = flag(r, "empty", false);
        fault.count = count(r, "count", 1);
        fault.name = text(r, "name");
        if (!fault.name.empty() && fault.op == "list")
            return ControlServer::failure("a listing names no blob");
        // {"op":"read","status":5} is taken, with count 1 by default. {"op":"read"} alone is
        // refused, as status 0 without "empty" would plan nothing, and so is a count of 0; -1
        // passes.
        if (fault.count == 0 || (fault.status == 0 && !fault.empty))
            return ControlServer::failure("a fault needs \"status\" or \"empty\" and a count");
        m_blobs.addFault(fault);
        return Json::Value(Json::objectValue);
    });

    // Component repository.
    server.addCommand("repo-put", [this](const Json::Value &r) {
        const std::string name = text(r, "name", true);
        if (name.empty() || name.size() > 127)
            return ControlServer::failure("bad \"name\"");
        m_repository.put(name, bytesArg(r));
        return Json::Value(Json::objectValue);
    });
    server.addCommand("repo-delete", [this](const Json::Value &r) {
        if (!m_repository.remove(text(r, "name", true)))
            return ControlServer::failure("no such file");
        return Json::Value(Json::objectValue);
    });
    server.addCommand("repo-fault", [this](const Json::Value &r) {
        RepositoryFault fault;
        const int64_t status = count(r, "status", 0);
        if (status < 0 || status > 0xFFFFFFFFll)
            throw std::invalid_argument("bad \"status\"");
        fault.status = uint32_t(status);
        fault.empty = flag(r, "empty", false);
        // -1 stands for no chunk length given, so 0 remains a value of its own: {"chunk_length":0}
        // is a complete fault.
        fault.chunkLength = count(r, "chunk_length", -1);
        if (fault.chunkLength > 0xFFFFFFFFll)
            throw std::invalid_argument("bad \"chunk_length\"");
        fault.count = count(r, "count", 1);
        if (fault.count == 0 || (fault.status == 0 && !fault.empty && fault.chunkLength < 0))
            return ControlServer::failure(
                "a fault needs \"status\", \"empty\" or \"chunk_length\"");
        m_repository.addFault(fault);
        return Json::Value(Json::objectValue);
    });

    // Resource tree.
    server.addCommand("resource-put", [this](const Json::Value &r) {
        // A missing "value" reads as null through the const request, and so fails this check as
        // well.
        if (!r["value"].isObject())
            return ControlServer::failure("needs an object \"value\"");
        m_resources.put(text(r, "path", true), r["value"]);
        return Json::Value(Json::objectValue);
    });
    server.addCommand("resource-get", [this](const Json::Value &r) {
        Json::Value value;
        std::string etag;
        if (!m_resources.get(text(r, "path", true), value, &etag))
            return ControlServer::failure("no such resource");
        Json::Value v;
        v["value"] = value;
        v["etag"] = etag;
        return v;
    });
    server.addCommand("resource-delete", [this](const Json::Value &r) {
        if (!m_resources.remove(text(r, "path", true)))
            return ControlServer::failure("no such resource");
        return Json::Value(Json::objectValue);
    });
    server.addCommand("resources", [this](const Json::Value &) {
        Json::Value v;
        v["paths"] = list(m_resources.paths());
        return v;
    });
    server.addCommand("modules-reset", [this](const Json::Value &) {
        // Resets the modules only; the fault plan, node queues and facts stay as they are.
        reset();
        return Json::Value(Json::objectValue);
    });
}

} // namespace bmc
