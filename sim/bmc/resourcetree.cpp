/*
 * Answers HTTP-style requests from an in-memory tree of JSON resources keyed by path without
 * regard to case. A request passes the gate, then the handlers in the order they were added, and
 * reaches the stored resources only when none of them answers; handle() may then rewrite the ETag
 * of the result. Each store draws a fresh version from one counter, and ETags are made from it.
 * Adding or removing a resource also updates the Members of its parent collection. Methods ending
 * in Locked expect the caller to hold the mutex.
 */
#include "resourcetree.h"

#include "errorbody.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <strings.h>
#include <utility>

namespace bmc {

namespace {

constexpr char kServiceRoot[] = "/redfish/v1";
constexpr int kMaxMergeDepth = 64;

std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// A key given twice in one object fails the parse, so such a request body is answered with 400
// rather than letting one of the values win.
bool parseJson(const std::string &text, Json::Value &value)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 64;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// Splits off one line; a CR LF, a lone CR or a lone LF ends it.
bool nextLine(const std::string &text, size_t &pos, std::string &line)
{
    // Text ending in a line break yields no extra empty line: "a\r\n" gives "a" and then false.
    if (pos >= text.size())
        return false;
    size_t end = pos;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n')
        ++end;
    line = text.substr(pos, end - pos);
    if (end < text.size()) {
        if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
            end += 2;
        else
            ++end;
    }
    pos = end;
    return true;
}

std::string trimLeft(const std::string &s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

// The empty result for a top-level path such as "/redfish" matches no stored key, since normalised
// paths hold at least "/", so linking and unlinking stop there.
std::string parentOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return std::string();
    return path.substr(0, slash);
}

// Applies a JSON merge patch: null removes a key, an object merges into its counterpart, and other
// values, arrays included, replace it. {"a":1,"b":{"c":2}} patched with {"a":null,"b":{"d":3}}
// becomes {"b":{"c":2,"d":3}}. Past the depth limit the patch value is copied whole, which bounds
// the recursion.
void mergePatch(Json::Value &target, const Json::Value &patch, int depth)
{
    if (!patch.isObject() || depth > kMaxMergeDepth) {
        target = patch;
        return;
    }
    // A scalar or missing target starts over as an empty object, so nulls nested in the patch are
    // dropped instead of stored.
    if (!target.isObject())
        target = Json::Value(Json::objectValue);
    for (const std::string &key : patch.getMemberNames()) {
        const Json::Value &v = patch[key];
        if (v.isNull())
            target.removeMember(key);
        else
            mergePatch(target[key], v, depth + 1);
    }
}

bool samePath(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool hasPrefix(const std::string &text, const std::string &prefix)
{
    return text.size() >= prefix.size() &&
           strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// "$expand=." (or its escaped form) among the query's parameters.
bool asksExpand(const std::string &target)
{
    // The parameter must match in full: "?a=1&$expand=." asks for expansion,
    // "?$expand=.($levels=2)" does not, and text after "#" is not looked at.
    const size_t query = target.find('?');
    if (query == std::string::npos)
        return false;
    size_t pos = query + 1;
    while (pos <= target.size()) {
        size_t end = target.find_first_of("&#", pos);
        if (end == std::string::npos)
            end = target.size();
        const std::string parameter = target.substr(pos, end - pos);
        if (parameter == "$expand=." || parameter == "%24expand=.")
            return true;
        if (end >= target.size() || target[end] == '#')
            break;
        pos = end + 1;
    }
    return false;
}

// Lets a client hand back the weak form that handle() can send: W/"0000001a" and "0000001a"
// compare as equal.
std::string stripWeak(const std::string &etag)
{
    return etag.compare(0, 2, "W/") == 0 ? etag.substr(2) : etag;
}

} // namespace

// The first header of that name wins. An absent header reads the same as an empty one, and the
// callers here treat both as not sent.
std::string HttpRequest::header(const std::string &name) const
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return std::string();
}

// A status without a case here goes out as "Unknown", so an answer with a new status needs an
// entry.
const char *reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 412:
        return "Precondition Failed";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    default:
        return "Unknown";
    }
}

// Fills the request as it goes, so after a failure it may hold the parts read before the error.
// Everything after the blank line becomes the body; Content-Length is not consulted.
bool parseHttpRequest(const std::string &text, HttpRequest &request, std::string &error)
{
    request = HttpRequest();
    size_t pos = 0;
    std::string line;
    if (!nextLine(text, pos, line)) {
        error = "empty request";
        return false;
    }
    // In "GET /redfish/v1 HTTP/1.1" the spaces are at 3 and 15, which gives a path of 11
    // characters from position 4. The version must be all that follows the second space, so a
    // third space fails the line.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1 ||
        line.compare(sp2 + 1, std::string::npos, "HTTP/1.1") != 0) {
        error = "bad request line";
        return false;
    }
    request.method = line.substr(0, sp1);
    request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (;;) {
        if (!nextLine(text, pos, line) || line.empty())
            break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            error = "bad header line";
            return false;
        }
        request.headers.emplace_back(trimLeft(line.substr(0, colon)),
                                     trimLeft(line.substr(colon + 1)));
    }
    request.body = pos < text.size() ? text.substr(pos) : std::string();
    return true;
}

// A Content-Length already among the headers is kept as it is, even if it differs from the body;
// otherwise the body's size is added.
std::string formatHttpAnswer(const HttpAnswer &answer)
{
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    bool length = false;
    for (const auto &h : answer.headers) {
        text += h.first + ": " + h.second + "\r\n";
        length = length || strcasecmp(h.first.c_str(), "Content-Length") == 0;
    }
    if (!length)
        text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    text += "\r\n";
    text += answer.body;
    return text;
}

ResourceTree::ResourceTree()
{
    reset();
}

void ResourceTree::setGate(Gate gate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gate = std::move(gate);
}

void ResourceTree::addHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers.push_back(std::move(handler));
}

// Turns a request target into a key: "redfish/v1/Systems/?x=1" becomes "/redfish/v1/Systems", and
// an empty text becomes "/".
std::string ResourceTree::normalise(const std::string &path)
{
    std::string p = path.substr(0, path.find_first_of("?#"));
    if (p.empty() || p[0] != '/')
        p.insert(p.begin(), '/');
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// The gate and the handlers stay. The version counter is not wound back either, so an ETag from
// before the reset does not match a resource stored after it.
void ResourceTree::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_resources.clear();
    m_nextMember = 1;
    m_etagFormCount = 0;
    Json::Value root;
    root["@odata.id"] = kServiceRoot;
    root["Id"] = "RootService";
    root["Name"] = "Root Service";
    root["RedfishVersion"] = "1.6.0";
    storeLocked(kServiceRoot, root);
}

// Makes spellings that differ only in case one key. Keys sharing a prefix stay next to each other
// in this order, which the subtree removals rely on.
bool ResourceTree::CaseLess::operator()(const std::string &a, const std::string &b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string ResourceTree::spellingLocked(const std::string &path) const
{
    // The longest stored prefix lends its spelling; the rest stays as given.
    size_t end = path.size();
    // With "/redfish/v1/Systems" stored, "/redfish/V1/systems/New" comes back as
    // "/redfish/v1/Systems/New". Each miss cuts one segment from the end until a stored path is
    // found or nothing is left.
    while (end > 0 && end != std::string::npos) {
        auto it = m_resources.find(path.substr(0, end));
        if (it != m_resources.end())
            return it->first + path.substr(end);
        end = path.rfind('/', end - 1);
    }
    return path;
}

// Creates either of two update collections the first time something is stored directly beneath it,
// so that linkLocked has a Members array to add to. A resource already at that path is left alone,
// and no other missing parent is created.
void ResourceTree::ensureUpdateCollectionLocked(const std::string &parent)
{
    static const char *const collections[][2] = {
        {"/redfish/v1/UpdateService/UpdateTaskQueue", "Update Task Queue"},
        {"/redfish/v1/UpdateService/ComponentRepository", "Component Repository"},
    };
    if (m_resources.count(parent))
        return;
    for (const auto &c : collections) {
        if (!samePath(parent, c[0]))
            continue;
        Json::Value collection;
        collection["Name"] = c[1];
        collection["Members"] = Json::Value(Json::arrayValue);
        collection["Members@odata.count"] = 0;
        storeLocked(c[0], collection);
    }
}

// Replaces links by copies of the stored resources, one level deep: links inside a member stay
// links. A link that leads to nothing is passed on unchanged, so the array keeps its length and
// order.
Json::Value ResourceTree::expandedLocked(const Json::Value &collection) const
{
    Json::Value out = collection;
    Json::Value members(Json::arrayValue);
    for (const Json::Value &link : collection["Members"]) {
        const Json::Value &id = link.isObject() ? link["@odata.id"] : Json::Value();
        auto it = id.isString() ? m_resources.find(normalise(id.asString())) : m_resources.end();
        if (it == m_resources.end()) {
            members.append(link);
            continue;
        }
        Json::Value member = it->second.value;
        if (member.isObject())
            member["@odata.etag"] = etagOf(it->second);
        members.append(member);
    }
    out["Members"] = members;
    return out;
}

// Version 26 reads "0000001a", quotes included. The buffer has room for 16 digits, both quotes and
// the terminator.
std::string ResourceTree::etagOf(const Resource &resource) const
{
    char text[24];
    snprintf(text, sizeof text, "\"%08llx\"", static_cast<unsigned long long>(resource.version));
    return text;
}

// A spelling already stored wins over the caller's, and the value's "@odata.id" is overwritten to
// agree with the key. The new version is what makes earlier ETags stale, so a change to a value
// must go through here or bump the version itself, as the link methods do.
void ResourceTree::storeLocked(const std::string &requested, Json::Value value)
{
    const std::string path = spellingLocked(requested);
    if (value.isObject())
        value["@odata.id"] = path;
    Resource &r = m_resources[path];
    r.value = std::move(value);
    r.version = m_nextVersion++;
}

// Runs after the member is stored. A parent that is missing or has no Members array is no error:
// the resource then exists without being listed.
void ResourceTree::linkLocked(const std::string &path)
{
    ensureUpdateCollectionLocked(parentOf(path));
    auto parent = m_resources.find(parentOf(path));
    if (parent == m_resources.end() || !parent->second.value["Members"].isArray())
        return;
    Json::Value &members = parent->second.value["Members"];
    // A member already listed returns before the version changes, so replacing a member leaves the
    // collection's ETag as it was.
    for (const Json::Value &m : members)
        if (samePath(normalise(m["@odata.id"].asString()), path))
            return;
    Json::Value link;
    link["@odata.id"] = path;
    members.append(link);
    parent->second.value["Members@odata.count"] = members.size();
    parent->second.version = m_nextVersion++;
}

// Rebuilds the array without the path, taking out repeated links to it as well, and gives the
// collection a new version.
void ResourceTree::unlinkLocked(const std::string &path)
{
    auto parent = m_resources.find(parentOf(path));
    if (parent == m_resources.end() || !parent->second.value["Members"].isArray())
        return;
    Json::Value kept(Json::arrayValue);
    for (const Json::Value &m : parent->second.value["Members"])
        if (!samePath(normalise(m["@odata.id"].asString()), path))
            kept.append(m);
    parent->second.value["Members"] = kept;
    parent->second.value["Members@odata.count"] = kept.size();
    parent->second.version = m_nextVersion++;
}

void ResourceTree::put(const std::string &path, const Json::Value &value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string p = spellingLocked(normalise(path));
    storeLocked(p, value);
    linkLocked(p);
}

// Value and ETag are read under one lock, so they belong to the same version. A null etag means
// the caller does not want it.
bool ResourceTree::get(const std::string &path, Json::Value &value, std::string *etag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_resources.find(normalise(path));
    if (it == m_resources.end())
        return false;
    value = it->second.value;
    if (etag)
        *etag = etagOf(it->second);
    return true;
}

bool ResourceTree::remove(const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string p = spellingLocked(normalise(path));
    if (m_resources.erase(p) == 0)
        return false;
    // The resource's subtree goes with it.
    const std::string prefix = p + "/";
    // The slash in the prefix keeps siblings out: removing "/a/b" takes "/a/b/c" but not "/a/bc"
    // or "/a/b-c". The subtree is one unbroken run from lower_bound on, so the loop can stop at
    // the first key without the prefix.
    for (auto it = m_resources.lower_bound(prefix);
         it != m_resources.end() && hasPrefix(it->first, prefix);)
        it = m_resources.erase(it);
    unlinkLocked(p);
    return true;
}

std::vector<std::string> ResourceTree::paths() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto &r : m_resources)
        out.push_back(r.first);
    return out;
}

HttpAnswer ResourceTree::error(int status, const std::string &message)
{
    HttpAnswer a;
    a.status = status;
    a.reason = reasonPhrase(status);
    a.body = compact(errorBody(status, message));
    a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"OData-Version", "4.0"}};
    return a;
}

// The ETag goes into a copy of the value as well as into the header, both from the same version;
// the stored value is not changed.
HttpAnswer ResourceTree::jsonAnswer(int status, const std::string &path,
                                    const Resource &resource) const
{
    HttpAnswer a;
    a.status = status;
    a.reason = reasonPhrase(status);
    Json::Value body = resource.value;
    const std::string etag = etagOf(resource);
    if (body.isObject())
        body["@odata.etag"] = etag;
    a.body = compact(body);
    a.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"OData-Version", "4.0"},
                 {"ETag", etag}};
    if (status == 201)
        a.headers.emplace_back("Location", path);
    return a;
}

// Keeps a client from overwriting a change it has not seen. Without If-Match the write goes ahead;
// with it a missing resource fails, even for "*", so a PUT carrying If-Match cannot create
// anything.
bool ResourceTree::preconditionFailedLocked(const HttpRequest &request,
                                            const Resource *resource) const
{
    const std::string ifMatch = request.header("If-Match");
    if (ifMatch.empty())
        return false;
    if (!resource)
        return true;
    if (ifMatch == "*")
        return false;
    return stripWeak(ifMatch) != stripWeak(etagOf(*resource));
}

// The count covers answers, not ETags: one without an ETag header, such as a 404 from the tree,
// uses up a turn too. Zero or less switches the rewriting off.
void ResourceTree::setEtagForm(EtagForm form, int64_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_etagForm = form;
    m_etagFormCount = count;
}

// Names match in exact case; on false the form is left untouched.
bool ResourceTree::parseEtagForm(const std::string &text, EtagForm &form)
{
    static const std::pair<const char *, EtagForm> forms[] = {
        {"strong", EtagForm::Strong},       {"weak", EtagForm::Weak},
        {"lowercase", EtagForm::LowerCase}, {"prefixed", EtagForm::Prefixed},
        {"none", EtagForm::None},
    };
    for (const auto &f : forms)
        if (text == f.first) {
            form = f.second;
            return true;
        }
    return false;
}

HttpAnswer ResourceTree::handle(const HttpRequest &request)
{
    // handleStrong takes and releases the mutex itself, so it has to return before the lock below:
    // a std::mutex cannot be locked twice by one thread.
    HttpAnswer answer = handleStrong(request);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_etagFormCount <= 0)
        return answer;
    --m_etagFormCount;
    for (size_t i = 0; i < answer.headers.size(); ++i) {
        auto &h = answer.headers[i];
        if (strcasecmp(h.first.c_str(), "ETag") != 0)
            continue;
        switch (m_etagForm) {
        case EtagForm::Strong:
            break;
        case EtagForm::Weak:
            h.second = "W/" + h.second;
            break;
        case EtagForm::LowerCase:
            h.first = "etag";
            break;
        // The extra header stands before the real one, so a client that matches only the start of
        // the name reads "y" instead of the version.
        case EtagForm::Prefixed:
            answer.headers.insert(answer.headers.begin() + long(i), {"ETag-Foo", "\"y\""});
            break;
        case EtagForm::None:
            answer.headers.erase(answer.headers.begin() + long(i));
            break;
        }
        // Insert and erase invalidate h and shift the indexes, so the loop must end after the
        // first ETag.
        break;
    }
    return answer;
}

HttpAnswer ResourceTree::handleStrong(const HttpRequest &request)
{
    // The gate and handlers run on copies with the mutex free, so they can call put() or get()
    // without a deadlock. One added or replaced meanwhile takes effect from a later request.
    Gate gate;
    std::vector<Handler> handlers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        gate = m_gate;
        handlers = m_handlers;
    }
    if (gate) {
        HttpAnswer refusal;
        if (!gate(request, refusal))
            return refusal;
    }
    // A handler that answers hides whatever the tree stores at that path, for any method.
    for (const Handler &handler : handlers) {
        HttpAnswer answer;
        if (handler(request, answer))
            return answer;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string path = spellingLocked(normalise(request.path));
    auto it = m_resources.find(path);
    Resource *resource = it == m_resources.end() ? nullptr : &it->second;
    const std::string &method = request.method;

    Json::Value body;
    // The body is checked before the resource is looked at, so a PATCH with a malformed body at an
    // unknown path gets 400, not 404.
    const bool needsBody = method == "PUT" || method == "PATCH" || method == "POST";
    if (needsBody && (!parseJson(request.body, body) || !body.isObject()))
        return error(400, "The request body is not a JSON object.");

    if (method == "GET" || method == "HEAD") {
        if (!resource)
            return error(404, "No resource at " + path);
        const std::string noneMatch = request.header("If-None-Match");
        if (!noneMatch.empty() && stripWeak(noneMatch) == stripWeak(etagOf(*resource))) {
            HttpAnswer a;
            a.status = 304;
            a.reason = reasonPhrase(304);
            a.headers = {{"ETag", etagOf(*resource)}};
            return a;
        }
        HttpAnswer a = jsonAnswer(200, path, *resource);
        if (asksExpand(request.path) && resource->value.isObject() &&
            resource->value.get("Members", Json::Value()).isArray()) {
            // The copy keeps the collection's version, so the ETag is the same with and without
            // expansion and the 304 check above serves both.
            Resource expanded = *resource;
            expanded.value = expandedLocked(resource->value);
            a = jsonAnswer(200, path, expanded);
        }
        if (method == "HEAD")
            a.body.clear();
        return a;
    }
    if (method == "PUT") {
        if (preconditionFailedLocked(request, resource))
            return error(412, "The ETag does not match.");
        // Noted before the store, which creates the entry: it decides between 201 with a Location
        // and 200.
        const bool created = !resource;
        storeLocked(path, body);
        linkLocked(path);
        return jsonAnswer(created ? 201 : 200, path, m_resources[path]);
    }
    if (method == "PATCH") {
        if (!resource)
            return error(404, "No resource at " + path);
        if (preconditionFailedLocked(request, resource))
            return error(412, "The ETag does not match.");
        // The parent's links need no update, since the resource already existed. Should the patch
        // change or remove "@odata.id", storeLocked puts it back.
        Json::Value merged = resource->value;
        mergePatch(merged, body, 0);
        storeLocked(path, merged);
        return jsonAnswer(200, path, m_resources[path]);
    }
    if (method == "POST") {
        if (!resource)
            return error(404, "No resource at " + path);
        if (!resource->value["Members"].isArray())
            return error(405, "POST is not allowed at " + path);
        // An Id that is missing, empty or not a string is replaced by a number from a counter
        // shared by all collections: after a reset, two such POSTs to different collections use 1
        // and 2.
        std::string id = body["Id"].isString() ? body["Id"].asString() : std::string();
        if (id.empty())
            id = std::to_string(m_nextMember++);
        // A slash would place the member more than one level down, where its parent is no longer
        // this collection.
        if (id.find('/') != std::string::npos)
            return error(400, "Bad Id.");
        const std::string member = path + "/" + id;
        // The lookup ignores case, so "disk1" conflicts with a stored "Disk1".
        if (m_resources.count(member))
            return error(409, "A member " + id + " exists.");
        body["Id"] = id;
        storeLocked(member, body);
        linkLocked(member);
        return jsonAnswer(201, member, m_resources[member]);
    }
    if (method == "DELETE") {
        if (!resource)
            return error(404, "No resource at " + path);
        if (preconditionFailedLocked(request, resource))
            return error(412, "The ETag does not match.");
        // The iterator and the resource pointer are dead from here on; path is a copy and stays
        // usable. The steps mirror remove(), which cannot be called here because it takes the
        // mutex.
        m_resources.erase(it);
        const std::string prefix = path + "/";
        for (auto sub = m_resources.lower_bound(prefix);
             sub != m_resources.end() && hasPrefix(sub->first, prefix);)
            sub = m_resources.erase(sub);
        unlinkLocked(path);
        HttpAnswer a;
        a.status = 204;
        a.reason = reasonPhrase(204);
        a.headers = {{"OData-Version", "4.0"}};
        return a;
    }
    return error(405, "Method " + method + " is not allowed.");
}

} // namespace bmc
