#pragma once

// The BMC's Redfish resources as one JSON tree: resources by path, each
// with an ETag that changes with every change, answered for GET, PUT,
// PATCH, POST and DELETE. A collection is a resource with a "Members"
// array; POST to it creates a member. It knows nothing of how requests
// arrive (through the blob store, or HTTPS), only HTTP requests and answers.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bmc {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string path; // query string included as sent
    HeaderFields headers;
    std::string body;
    // The first value of a header (names compare without case), else "".
    std::string header(const std::string &name) const;
};

struct HttpAnswer {
    int status = 200;
    std::string reason = "OK";
    HeaderFields headers;
    std::string body;
};

// Reads "METHOD PATH HTTP/1.1\r\n" headers "\r\n" body; a lone LF ends a
// line too. False with a reason for anything else.
bool parseHttpRequest(const std::string &text, HttpRequest &request, std::string &error);
// "HTTP/1.1 STATUS REASON\r\n", the headers, "\r\n" and the body.
std::string formatHttpAnswer(const HttpAnswer &answer);
const char *reasonPhrase(int status);

class ResourceTree
{
public:
    // Decides whether a request may go on; a false answer is sent as it is
    // (the HTTPS road checks sessions here).
    using Gate = std::function<bool(const HttpRequest &, HttpAnswer &)>;
    // Answers a request the gate let through ahead of the stored resources
    // when it returns true (resources made up as they are read, writes
    // with side effects). Called without the tree's lock, in order added.
    using Handler = std::function<bool(const HttpRequest &, HttpAnswer &)>;

    ResourceTree();

    HttpAnswer handle(const HttpRequest &request);
    // How the next answers carry their ETag header (tests of ETag readers).
    enum class EtagForm { Strong, Weak, LowerCase, Prefixed, None };
    void setEtagForm(EtagForm form, int64_t count);
    static bool parseEtagForm(const std::string &text, EtagForm &form);
    void setGate(Gate gate);
    // Handlers are wiring: reset() keeps them.
    void addHandler(Handler handler);

    // Direct access for seeding and checks; paths are normalised (no
    // trailing "/", no query). put replaces a resource and links it into
    // a parent collection.
    void put(const std::string &path, const Json::Value &value);
    bool get(const std::string &path, Json::Value &value, std::string *etag = nullptr) const;
    bool remove(const std::string &path);
    std::vector<std::string> paths() const;
    // Back to the built-in service root only.
    void reset();

    static std::string normalise(const std::string &path);

private:
    // Paths compare without regard to letter case; a resource keeps the
    // spelling it was first stored under.
    struct CaseLess {
        bool operator()(const std::string &a, const std::string &b) const;
    };
    struct Resource {
        Json::Value value;
        uint64_t version = 0;
    };

    std::string etagOf(const Resource &resource) const;
    void storeLocked(const std::string &path, Json::Value value);
    void linkLocked(const std::string &path);
    // The stored spelling of a path, or the path itself when none is.
    std::string spellingLocked(const std::string &path) const;
    // The update service's task queue or component repository, made an
    // empty collection when its first item is stored.
    void ensureUpdateCollectionLocked(const std::string &parent);
    // A collection's "Members" as the member resources themselves.
    Json::Value expandedLocked(const Json::Value &collection) const;
    void unlinkLocked(const std::string &path);
    bool preconditionFailedLocked(const HttpRequest &request, const Resource *resource) const;
    HttpAnswer jsonAnswer(int status, const std::string &path, const Resource &resource) const;
    static HttpAnswer error(int status, const std::string &message);

    HttpAnswer handleStrong(const HttpRequest &request);

    mutable std::mutex m_mutex;
    EtagForm m_etagForm = EtagForm::Strong;
    int64_t m_etagFormCount = 0;
    std::map<std::string, Resource, CaseLess> m_resources;
    uint64_t m_nextVersion = 1;
    uint64_t m_nextMember = 1;
    Gate m_gate;
    std::vector<Handler> m_handlers;
};

} // namespace bmc
