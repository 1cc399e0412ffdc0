#pragma once

// Providers of the BMC's namespaces and compressed uploads, in front of
// the resource tree on both URI forms:
//   - "/redfish/v1/Providers" ("Members" with "@odata.id") and
//     "/rest/v1/Providers" ("links"."Member" with "href"). A POST of a
//     provider document creates an entry; each "Resources" "href" becomes
//     a provided namespace, in which a path never written answers GET with
//     204 and a PATCH creates. DELETE of the entry removes everything under
//     its hrefs. The entries live in the tree, so a reset drops them.
//   - Uploads with "Content-Encoding: gzip" to the registry and schema
//     stores: decompressed (bounded), stored when they are JSON, and
//     recorded with both sizes and SHA-256 digests (control "uploads").

#include "resourcetree.h"

#include <json/json.h>

#include <mutex>
#include <string>
#include <vector>

namespace bmc {

class ControlServer;

class ProviderStore
{
public:
    // The tree must outlive this object; attach() wires it in.
    explicit ProviderStore(ResourceTree &tree);

    void attach();
    // "providers" (the entries with their hrefs), "uploads" and
    // "uploads-reset".
    void registerCommands(ControlServer &server);

    bool handle(const HttpRequest &request, HttpAnswer &answer);

    // Largest decompressed upload taken.
    static constexpr size_t kMaxUploadBytes = 16u << 20;

    // gzip data inflated into out; false for a damaged stream or one that
    // grows beyond the limit.
    static bool gunzip(const std::string &in, size_t limit, std::string &out);

private:
    struct Upload {
        std::string method;
        std::string path;
        std::string encoding;
        size_t compressedSize = 0;
        std::string compressedSha256;
        size_t size = 0;
        std::string sha256;
        int status = 0;
    };

    bool handleCollection(const HttpRequest &request, const std::string &collection, bool redfish,
                          HttpAnswer &answer);
    bool handleUpload(const HttpRequest &request, HttpAnswer &answer);
    // The entries' paths under a collection, in the tree's order.
    std::vector<std::string> entries(const std::string &collection) const;
    // The normalised hrefs of every entry.
    std::vector<std::string> providedNamespaces() const;
    bool isProvided(const std::string &path) const;
    HttpAnswer removeEntry(const std::string &entry);

    ResourceTree &m_tree;
    mutable std::mutex m_mutex;
    std::vector<Upload> m_uploads;
    unsigned m_nextEntry = 1;
};

} // namespace bmc
