#pragma once

// The Redfish service behind the emulator's HTTPS road (and the HTTP text
// carried over the channel): the service root, sessions (login with user
// name and password, with a client certificate, or with an application
// account's derived token), the application accounts, scripted redirects
// and failures. Everything else under /redfish/v1 goes, once the caller
// is authenticated, to the resource handler given to it.

#include "httpsserver.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bmc {

struct AppAccount {
    std::string id;
    std::string hostAppId;
    std::string hostAppName;
    // The token the next login derives from (32 hexadecimal digits).
    std::string token;
    bool active = true;
};

struct RedfishSession {
    std::string id;
    std::string token;
    std::string location;
    std::string user;
    // "password", "certificate", "apptoken" or "seedtoken".
    std::string kind;
};

class RedfishService
{
public:
    // Serves the authenticated requests the service itself does not know.
    using ResourceHandler = std::function<HttpsReply(const HttpsRequest &, const RedfishSession &)>;

    RedfishService();

    HttpsReply handle(const HttpsRequest &request);
    // Back to the start: the built-in user, no sessions, accounts or
    // scripts; the generation source and resource handler stay.
    void reset();

    void setUser(const std::string &user, const std::string &password);
    void setGenerationSource(std::function<int()> source);
    void setResourceHandler(ResourceHandler handler);
    // An older BMC answers a login holding "ComputedAT" with 400 naming it.
    void setComputedTokenSupport(bool on);
    // Session locations as absolute URLs with this prefix ("" for paths).
    void setLocationPrefix(const std::string &prefix);
    // Over the channel: an empty user name and password log in (on by
    // default, as a BMC without channel security allows).
    void setAllowEmptyLogin(bool on);
    // Over the channel: resources need a session (off by default); a
    // logged-in channel's own token counts as one when the check says so.
    void setChannelAuthRequired(bool on);
    void setChannelTokenCheck(std::function<bool(const std::string &token)> check);
    // The managing parties the service root names ("Oem"."Vrn"."Manager"
    // entries with these "ExternalManager" texts); without a list the root
    // has none. reset() removes it.
    void setExternalManagers(const std::vector<std::string> &names, bool present);

    // The service answers this request itself (sessions, logins, accounts,
    // the service root, scripted answers) rather than the resource handler.
    bool answersItself(const HttpsRequest &request) const;
    // The request may reach the resources.
    bool admits(const HttpsRequest &request) const;

    // The next count requests for the path (any case) get 308 to location.
    void redirectNext(const std::string &path, const std::string &location, int count);
    // The next count requests with the method ("" any) and path get this
    // (with this Content-Type; "" for none). A query ("" any) narrows it to
    // requests with that query (percent-decoded, any case). Raw: the body
    // goes out verbatim instead of a reply and the connection closes.
    void failNext(const std::string &method, const std::string &path, int status,
                  const std::string &body, int count,
                  const std::string &contentType = "application/json",
                  const std::string &query = "", bool raw = false,
                  Framing framing = Framing::Default);

    // Returns the account's Id.
    std::string addAppAccount(const std::string &hostAppId, const std::string &hostAppName,
                              const std::string &token, bool active);
    bool setAppAccountActive(const std::string &hostAppId, bool active);
    std::vector<AppAccount> appAccounts() const;
    std::vector<RedfishSession> sessions() const;
    // Ends every live session, as a BMC does at its session time-out;
    // returns how many ended.
    size_t expireSessions();

    // The application token a login presents: the key-based KDF (feedback
    // mode, HMAC-SHA-384) of the 16 key bytes of the seed's hexadecimal
    // digits, label the name, context the id, IV SHA-384 of the key.
    // Empty when the seed is not 32 hexadecimal digits.
    static std::string deriveAppToken(const std::string &seed, const std::string &hostAppName,
                                      const std::string &hostAppId);

    static HttpsReply jsonReply(int status, const std::string &json);
    static HttpsReply errorReply(int status, const std::string &message);

private:
    struct Redirect {
        std::string path;
        std::string location;
        int count;
    };
    struct Failure {
        std::string method;
        std::string path;
        int status;
        std::string body;
        int count;
        std::string contentType;
        std::string query;
        bool raw;
        Framing framing;

        bool matches(const std::string &method, const std::string &path,
                     const std::string &query) const;
    };

    HttpsReply login(const HttpsRequest &request);
    HttpsReply certificateLogin(const HttpsRequest &request);
    HttpsReply appAccounts(const HttpsRequest &request, const std::string &rest);
    HttpsReply serviceRoot();
    HttpsReply newSession(const std::string &user, const std::string &kind, bool upperCaseId);
    const RedfishSession *authenticate(const HttpsRequest &request) const;
    bool channelAdmitsLocked(const HttpsRequest &request) const;
    std::string randomHex(size_t bytes) const;

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_users;
    std::function<int()> m_generation;
    ResourceHandler m_resources;
    bool m_computedToken = true;
    bool m_allowEmptyLogin = true;
    bool m_channelAuth = false;
    std::function<bool(const std::string &)> m_channelToken;
    std::string m_locationPrefix;
    std::vector<Redirect> m_redirects;
    std::vector<Failure> m_failures;
    std::vector<AppAccount> m_accounts;
    std::vector<RedfishSession> m_sessions;
    bool m_hasExternalManagers = false;
    std::vector<std::string> m_externalManagers;
    int m_nextSession = 1;
    int m_nextAccount = 1;
};

} // namespace bmc
