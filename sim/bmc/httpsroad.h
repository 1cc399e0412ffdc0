#pragma once

// The emulator's Redfish service for both roads, and its HTTPS road (the
// virtual NIC): a test CA made at start, a server certificate for the
// listening address and the HTTPS server. The service fronts the resource
// tree: over HTTPS it answers first and hands the rest to the tree; over
// the channel the tree asks it first (sessions, logins, service root).

#include "faultplan.h"
#include "httpspki.h"
#include "httpsserver.h"
#include "redfishservice.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bmc {

class ControlServer;
class ResourceTree;

struct HttpsRoadOptions {
    std::string address = "127.0.0.1";
    int port = 0;
    // The test CA's certificate is written here (PEM, 0644) when set.
    std::string caFile;
    // Serve a self-signed certificate that the CA does not vouch for.
    bool selfSigned = false;
    bool keepAlive = true;
    bool chunked = false;
};

class HttpsRoad
{
public:
    explicit HttpsRoad(HttpsRoadOptions options);
    ~HttpsRoad();

    bool start(std::string &error);
    void stop();
    void registerCommands(ControlServer &control);
    // The service in front of the tree on both roads; channelToken tells
    // whether a text is a logged-in channel's session token.
    void frontTree(ResourceTree &tree, std::function<bool(const std::string &)> channelToken);
    // Scripts, sessions, accounts and the request log back to the start.
    void reset();
    // A path (letter case ignored) another module serves ahead of the
    // Redfish service; routes are set before start.
    void route(const std::string &path, std::function<HttpsReply(const HttpsRequest &)> handler);
    // Every path that begins with the prefix (compared exactly).
    void routePrefix(const std::string &prefix,
                     std::function<HttpsReply(const HttpsRequest &)> handler);
    // The text is the token of a live Redfish session.
    bool isSessionToken(const std::string &token) const;

    RedfishService &service() { return m_service; }
    RestFaultPlan &faults() { return m_faults; }
    HttpsServer *server() { return m_server.get(); }
    const HttpsRoadOptions &options() const { return m_options; }
    // The certificate and key served since start.
    const PemPair &serverCertificate() const { return m_certificate; }

private:
    HttpsRoadOptions m_options;
    HttpsPki m_pki;
    PemPair m_certificate;
    RedfishService m_service;
    RestFaultPlan m_faults;
    std::unique_ptr<HttpsServer> m_server;
    std::vector<std::pair<std::string, std::function<HttpsReply(const HttpsRequest &)>>> m_routes;
    std::vector<std::pair<std::string, std::function<HttpsReply(const HttpsRequest &)>>>
        m_prefixRoutes;
};

} // namespace bmc
