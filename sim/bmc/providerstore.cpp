/*
 * Intercepts requests before the resource tree serves them: handle() returns true once it has
 * filled the answer and false to leave the request to the tree. Gzip bodies for the stores are
 * unpacked and sent back into the tree as plain requests, and each such upload is noted in
 * m_uploads. Provider entries are documents in the tree itself, so the namespaces they grant are
 * worked out afresh from its paths at each lookup. m_mutex guards m_uploads and m_nextEntry and is
 * not held during calls into the tree.
 */
#include "providerstore.h"

#include "controlserver.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <strings.h>

namespace bmc {

namespace {

const char kRedfishProviders[] = "/redfish/v1/providers";
const char kLegacyProviders[] = "/rest/v1/providers";
const char *const kStores[] = {"/redfish/v1/registrystore/", "/redfish/v1/schemastore/",
                               "/rest/v1/registrystore/", "/rest/v1/schemastore/"};
// Bounded like the tree's merge: a deeper provider document is refused.
constexpr int kMaxJsonDepth = 64;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Paths compare without case, as the BMC's do.
std::string key(const std::string &path)
{
    return lower(ResourceTree::normalise(path));
}

// Prefix match on whole path segments. With prefix "/a/b", both "/a/b" and "/a/b/c" are inside,
// while "/a/bc" is not, because the character at index 4 is 'c' and not '/'. Both arguments must
// already agree in case.
bool within(const std::string &path, const std::string &prefix)
{
    return path == prefix ||
           (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path[prefix.size()] == '/');
}

std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// jsoncpp throws when nesting passes stackLimit, so the catch turns a too deep document into an
// ordinary refusal. Arrays and scalars are refused too, which lets callers index the result by
// name. On false, value may hold a partial result.
bool parseObject(const std::string &text, Json::Value &value)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = kMaxJsonDepth;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors) &&
               value.isObject();
    } catch (const std::exception &) {
        return false;
    }
}

HttpAnswer errorAnswer(int status, const std::string &message)
{
    Json::Value body;
    body["error"]["code"] = "Base.1.0.GeneralError";
    body["error"]["message"] = message;
    HttpAnswer a;
    a.status = status;
    a.reason = reasonPhrase(status);
    a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"OData-Version", "4.0"}};
    a.body = compact(body);
    return a;
}

HttpAnswer jsonReply(int status, const Json::Value &body)
{
    HttpAnswer a;
    a.status = status;
    a.reason = reasonPhrase(status);
    a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"OData-Version", "4.0"}};
    a.body = compact(body);
    return a;
}

// Gives 64 lower-case hex digits for the 32-byte digest, or an empty string when the digest fails.
std::string sha256Hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

} // namespace

ProviderStore::ProviderStore(ResourceTree &tree) : m_tree(tree) {}

void ProviderStore::attach()
{
    m_tree.addHandler(
        [this](const HttpRequest &request, HttpAnswer &answer) { return handle(request, answer); });
}

bool ProviderStore::gunzip(const std::string &in, size_t limit, std::string &out)
{
    out.clear();
    z_stream stream{};
    // 15 is the largest window, 32 KB; adding 16 makes zlib expect a gzip header and trailer, so a
    // bare zlib stream fails.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    stream.avail_in = uInt(in.size());
    char buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const size_t produced = sizeof buffer - stream.avail_out;
        // Tested before the append, so out never grows beyond limit however far a small input
        // expands. With a limit of 16777216 bytes, a result of exactly that size passes and one
        // byte more ends the loop.
        if (out.size() + produced > limit) {
            rc = Z_BUF_ERROR;
            break;
        }
        out.append(buffer, produced);
        if (rc == Z_OK && produced == 0 && stream.avail_in == 0) {
            rc = Z_DATA_ERROR; // cut short
            break;
        }
    }
    // Anything after the member is not taken either.
    const bool ok = rc == Z_STREAM_END && stream.avail_in == 0;
    // Reached on each way out of the loop, which is why the failures above break instead of
    // returning: the inflate state is freed here. After a failure out may still hold the part
    // unpacked so far.
    inflateEnd(&stream);
    return ok;
}

// Direct children only; collection must be in lower case without a final slash. For
// "/redfish/v1/providers", 21 characters long, "/redfish/v1/Providers/3" is kept since no slash
// follows from index 22 on, while "/redfish/v1/Providers/3/x" is left out. The paths come back in
// the tree's own spelling.
std::vector<std::string> ProviderStore::entries(const std::string &collection) const
{
    std::vector<std::string> found;
    for (const std::string &path : m_tree.paths()) {
        const std::string k = lower(path);
        if (k.size() > collection.size() + 1 && within(k, collection) &&
            k.find('/', collection.size() + 1) == std::string::npos)
            found.push_back(path);
    }
    return found;
}

std::vector<std::string> ProviderStore::providedNamespaces() const
{
    std::vector<std::string> hrefs;
    for (const char *collection : {kRedfishProviders, kLegacyProviders})
        for (const std::string &entry : entries(collection)) {
            Json::Value value;
            if (!m_tree.get(entry, value))
                continue;
            // A document without "Resources" gives null here, which iterates as empty. isObject()
            // comes first because jsoncpp cannot index a string or number by name, and empty hrefs
            // are dropped because within() finds any path that starts with '/' inside an empty
            // prefix.
            for (const Json::Value &r : value["Resources"])
                if (r.isObject() && r["href"].isString() && !r["href"].asString().empty())
                    hrefs.push_back(key(r["href"].asString()));
        }
    return hrefs;
}

bool ProviderStore::isProvided(const std::string &path) const
{
    const std::string k = key(path);
    for (const std::string &href : providedNamespaces())
        if (within(k, href))
            return true;
    return false;
}

HttpAnswer ProviderStore::removeEntry(const std::string &entry)
{
    Json::Value value;
    if (!m_tree.get(entry, value))
        return errorAnswer(404, "No provider at " + entry);
    std::vector<std::string> hrefs;
    for (const Json::Value &r : value["Resources"])
        if (r.isObject() && r["href"].isString() && !r["href"].asString().empty())
            hrefs.push_back(key(r["href"].asString()));
    for (const std::string &path : m_tree.paths())
        for (const std::string &href : hrefs)
            if (within(lower(path), href)) {
                // One removal per path is enough: the break keeps overlapping hrefs, such as "/a"
                // and "/a/b" for "/a/b/c", from removing it twice.
                m_tree.remove(path);
                break;
            }
    m_tree.remove(entry);
    // A body with the outcome, as the BMC answers a provider's removal: a
    // bare 204 reads as "no content" to the agent, not as done.
    Json::Value body;
    body["Messages"][0]["MessageID"] = "Base.0.10.Success";
    return jsonReply(200, body);
}

// collection is the lower-case form used for lookups, shown the spelling sent to clients. Each
// method gets an answer here, a 405 at worst, so requests for the collection itself do not reach
// the tree.
bool ProviderStore::handleCollection(const HttpRequest &request, const std::string &collection,
                                     bool redfish, HttpAnswer &answer)
{
    const std::string &method = request.method;
    const std::string shown = redfish ? "/redfish/v1/Providers" : "/rest/v1/Providers";
    if (method == "GET") {
        Json::Value body;
        Json::Value members(Json::arrayValue);
        for (const std::string &entry : entries(collection)) {
            Json::Value m;
            m[redfish ? "@odata.id" : "href"] = redfish ? entry + "/" : entry;
            members.append(m);
        }
        if (redfish) {
            body["@odata.id"] = shown + "/";
            body["Name"] = "Providers";
            body["Members@odata.count"] = members.size();
            body["Members"] = members;
        } else {
            body["Type"] = "Collection.1.0.0";
            body["Name"] = "Providers";
            body["Total"] = members.size();
            body["links"]["self"]["href"] = shown;
            body["links"]["Member"] = members;
        }
        answer = jsonReply(200, body);
        return true;
    }
    if (method == "POST") {
        Json::Value document;
        if (!parseObject(request.body, document) || !document["Resources"].isArray()) {
            answer = errorAnswer(400, "A provider document needs \"Resources\".");
            return true;
        }
        std::string entry;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The lock keeps the number unique when two POSTs run at once. Both collections share
            // the counter: after "/redfish/v1/Providers/1" a legacy POST creates
            // "/rest/v1/Providers/2". Numbers of deleted entries are not used again.
            entry = shown + "/" + std::to_string(m_nextEntry++);
        }
        // Replaces an Id sent by the client, so that it agrees with the path:
        // "/rest/v1/Providers/2" gives "2".
        document["Id"] = entry.substr(entry.rfind('/') + 1);
        m_tree.put(entry, document);
        answer = jsonReply(201, document);
        answer.headers.emplace_back("Location", redfish ? entry + "/" : entry);
        return true;
    }
    answer = errorAnswer(405, "Method " + method + " is not allowed.");
    return true;
}

// Hashes the body as received, unpacks and checks it, passes the plain request to the tree and
// records the outcome. A refused body is recorded as well, with size 0 and an empty sha256,
// because those two are set only after the JSON check.
bool ProviderStore::handleUpload(const HttpRequest &request, HttpAnswer &answer)
{
    Upload upload;
    upload.method = request.method;
    upload.path = request.path;
    upload.encoding = request.header("Content-Encoding");
    upload.compressedSize = request.body.size();
    upload.compressedSha256 = sha256Hex(request.body);
    std::string plain;
    Json::Value parsed;
    if (!gunzip(request.body, kMaxUploadBytes, plain)) {
        answer = errorAnswer(400, "The compressed body cannot be read.");
    } else if (!parseObject(plain, parsed)) {
        answer = errorAnswer(400, "The request body is not a JSON object.");
    } else {
        upload.size = plain.size();
        upload.sha256 = sha256Hex(plain);
        HttpRequest inner = request;
        inner.body = plain;
        // If the tree calls handle() for the inner request, a header still announcing gzip would
        // lead back here to unpack a body that is already plain.
        inner.headers.erase(std::remove_if(inner.headers.begin(), inner.headers.end(),
                                           [](const std::pair<std::string, std::string> &h) {
                                               return strcasecmp(h.first.c_str(),
                                                                 "Content-Encoding") == 0;
                                           }),
                            inner.headers.end());
        answer = m_tree.handle(inner);
    }
    upload.status = answer.status;
    // Taken after the tree has answered, so a slow request does not hold up the control commands.
    // Uploads are therefore listed in order of completion.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uploads.push_back(upload);
    return true;
}

bool ProviderStore::handle(const HttpRequest &request, HttpAnswer &answer)
{
    const std::string k = key(request.path);
    const std::string &method = request.method;
    if (strcasecmp(request.header("Content-Encoding").c_str(), "gzip") == 0 &&
        (method == "PUT" || method == "POST" || method == "PATCH")) {
        // The final slash of each store is left out of the comparison, so the store's own path
        // counts as well as the paths under it.
        for (const char *store : kStores)
            if (k.compare(0, std::char_traits<char>::length(store) - 1,
                          lower(std::string(store, std::char_traits<char>::length(store) - 1))) ==
                0)
                return handleUpload(request, answer);
    }
    for (const char *collection : {kRedfishProviders, kLegacyProviders}) {
        // The second test compares pointers, not text: collection holds the address of one of the
        // two arrays in the loop's list.
        if (k == collection)
            return handleCollection(request, collection, collection == kRedfishProviders, answer);
        if (within(k, collection) && method == "DELETE" &&
            k.find('/', std::char_traits<char>::length(collection) + 1) == std::string::npos) {
            // Walks the entries to recover the spelling the tree stores, since k is in lower case.
            for (const std::string &entry : entries(collection))
                if (lower(entry) == k) {
                    answer = removeEntry(entry);
                    return true;
                }
            answer = errorAnswer(404, "No provider at " + request.path);
            return true;
        }
    }
    // Other methods on a provided path go to the tree unchanged, as do GET and PATCH when
    // something is stored there.
    if ((method == "GET" || method == "PATCH") && isProvided(request.path)) {
        Json::Value stored;
        if (m_tree.get(ResourceTree::normalise(request.path), stored))
            return false;
        if (method == "GET") {
            // Provided but never written.
            answer = HttpAnswer();
            answer.status = 204;
            answer.reason = reasonPhrase(204);
            answer.headers = {{"OData-Version", "4.0"}};
            return true;
        }
        // A PATCH of a provided path that was never written creates it.
        HttpRequest inner = request;
        // PUT also keeps the inner request from matching this branch again, as it takes GET and
        // PATCH only.
        inner.method = "PUT";
        answer = m_tree.handle(inner);
        return true;
    }
    return false;
}

void ProviderStore::registerCommands(ControlServer &server)
{
    server.addCommand("providers", [this](const Json::Value &) {
        Json::Value v;
        v["providers"] = Json::Value(Json::arrayValue);
        for (const char *collection : {kRedfishProviders, kLegacyProviders})
            for (const std::string &entry : entries(collection)) {
                Json::Value value;
                if (!m_tree.get(entry, value))
                    continue;
                Json::Value m;
                m["path"] = entry;
                m["document"] = value;
                v["providers"].append(m);
            }
        return v;
    });
    server.addCommand("uploads", [this](const Json::Value &) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Json::Value v;
        v["uploads"] = Json::Value(Json::arrayValue);
        for (const Upload &u : m_uploads) {
            Json::Value m;
            m["method"] = u.method;
            m["path"] = u.path;
            m["encoding"] = u.encoding;
            m["compressedSize"] = Json::UInt64(u.compressedSize);
            m["compressedSha256"] = u.compressedSha256;
            m["size"] = Json::UInt64(u.size);
            m["sha256"] = u.sha256;
            m["status"] = u.status;
            v["uploads"].append(m);
        }
        return v;
    });
    server.addCommand("uploads-reset", [this](const Json::Value &) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Clears the upload record only; m_nextEntry keeps counting.
        m_uploads.clear();
        return Json::Value(Json::objectValue);
    });
}

} // namespace bmc
