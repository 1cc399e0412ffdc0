// BM_RedfishGet: authenticated Redfish GETs over one kept-alive HTTPS
// connection; BM_Login: a fresh connection, a password login and its
// logout. Each against libcurl doing the same requests to the same
// in-process emulator in the same run.
#include "httpspki.h"
#include "httpsserver.h"
#include "redfishservice.h"

#include "vrsrv/config.h"
#include "vrsrv/redfishclient.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Compares the library's Redfish client with libcurl on the same two jobs, repeated GETs and a
// login with its logout. One emulator, built at the first call of emulator(), serves all four
// benchmarks from inside this process, with a CA made for the run. The GET benchmarks log in
// before the timed loop and reuse one client or handle; the login benchmarks build a new one in
// every iteration. curlLogin also asks the emulator's service object for the session's location,
// which the logout then deletes.
const char kUser[] = "root";
const char kPassword[] = "bench-password";
const char kPath[] = "/redfish/v1/SessionService/Sessions";

// service is declared before server, so it outlives it on destruction. The request handler keeps
// this object's address, so the object must not move, which the static in emulator() ensures.
struct Emulator {
    bmc::RedfishService service;
    std::unique_ptr<bmc::HttpsServer> server;
    std::string caFile;
    std::string pinDir;
    std::string base;

    Emulator()
    {
        bmc::HttpsPki pki;
        bmc::PemPair cert;
        std::string error;
        if (!pki.createCa("Bench CA", error) ||
            !pki.issueServer("bmc", {"127.0.0.1"}, {}, cert, error))
            throw std::runtime_error(error);
        char dir[] = "/tmp/kiv-bench-XXXXXX";
        if (!mkdtemp(dir))
            throw std::runtime_error("mkdtemp");
        pinDir = dir;
        caFile = pinDir + "/ca.pem";
        if (!bmc::HttpsPki::writeFile(caFile, pki.ca().certificate, 0600, error))
            throw std::runtime_error(error);
        service.setUser(kUser, kPassword);
        bmc::HttpsOptions options;
        options.certificatePem = cert.certificate;
        options.keyPem = cert.key;
        server = std::make_unique<bmc::HttpsServer>(
            options, [this](const bmc::HttpsRequest &r) { return service.handle(r); });
        if (!server->start(error))
            throw std::runtime_error(error);
        base = "https://127.0.0.1:" + std::to_string(server->port());
        vrsrv::Config config = vrsrv::GetConfig();
        config.tlsPinDirectory = pinDir;
        vrsrv::SetConfig(config);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    ~Emulator()
    {
        server->stop();
        std::string cmd = "rm -rf '" + pinDir + "'";
        (void)!system(cmd.c_str());
    }
};

Emulator &emulator()
{
    static Emulator e;
    return e;
}

size_t collect(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

size_t collectHeader(char *data, size_t size, size_t count, void *user)
{
    // curl's header data has no terminating zero, so the length must be given.
    std::string line(data, size * count);
    auto *out = static_cast<std::string *>(user);
    const std::string name = "X-Auth-Token:";
    // A line shorter than the name simply compares unequal. From "X-Auth-Token: abc" with its CR
    // LF, the part after the colon is kept, and the two loops cut it down to "abc".
    if (line.compare(0, name.size(), name) == 0) {
        *out = line.substr(name.size());
        while (!out->empty() && (out->front() == ' '))
            out->erase(0, 1);
        while (!out->empty() && (out->back() == '\r' || out->back() == '\n'))
            out->pop_back();
    }
    return size * count;
}

// A curl handle set up like the library's requests: TLS checked against
// the emulator's CA, one connection kept alive.
CURL *curlHandle(std::string &body)
{
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_CAINFO, emulator().caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    // The handle keeps this address, so body has to outlive it.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    return curl;
}

// Logs in with curl; the session token.
std::string curlLogin(CURL *curl, std::string &location)
{
    std::string body, token;
    curl_easy_setopt(curl, CURLOPT_URL,
                     (emulator().base + "/redfish/v1/SessionService/Sessions/").c_str());
    // CURLOPT_POSTFIELDS does not copy the text, so this string must live until the request is
    // done; the option is cleared below before the string goes.
    const std::string login =
        std::string("{\"UserName\":\"") + kUser + "\",\"Password\":\"" + kPassword + "\"}";
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, login.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &token);
    struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "OData-Version: 4.0");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (curl_easy_perform(curl) != CURLE_OK)
        throw std::runtime_error("curl login");
    curl_slist_free_all(headers);
    // The handle would otherwise still point to the list just freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    // Setting POST fields turned the handle to POST; this turns it back for the requests that
    // follow.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // Stands unless a session with the same token is found, which gives the session's own address
    // for the logout.
    location = "/redfish/v1/SessionService/Sessions/";
    for (const auto &s : emulator().service.sessions())
        if (s.token == token)
            location = s.location;
    return token;
}

void BM_RedfishGet(benchmark::State &state)
{
    redfish::Client client(emulator().base.c_str());
    if (client.Login(kUser, kPassword) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    vrsrv::HttpResponse response;
    for (auto _ : state) {
        if (client.Transaction("GET", kPath, nullptr, nullptr, 0, response) != 0) {
            state.SkipWithError("GET failed");
            break;
        }
        benchmark::DoNotOptimize(response.body.length());
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time, since the emulator works out the reply while this thread waits.
BENCHMARK(BM_RedfishGet)->UseRealTime();

void BM_RedfishGet_Baseline(benchmark::State &state)
{
    std::string body;
    CURL *curl = curlHandle(body);
    std::string location;
    // Logging in on the same handle lets the timed GETs reuse its connection, so they need no new
    // handshake while the server keeps it open.
    const std::string token = curlLogin(curl, location);
    struct curl_slist *headers = curl_slist_append(nullptr, ("X-Auth-Token: " + token).c_str());
    headers = curl_slist_append(headers, "OData-Version: 4.0");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_URL, (emulator().base + kPath).c_str());
    for (auto _ : state) {
        // collect only appends; without this the string would grow by one reply per pass.
        body.clear();
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
            state.SkipWithError("curl GET failed");
            break;
        }
        benchmark::DoNotOptimize(body.size());
    }
    state.SetItemsProcessed(state.iterations());
    // Freed only now, because curl reads the list on each request and does not copy it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_RedfishGet_Baseline)->UseRealTime();

void BM_Login(benchmark::State &state)
{
    for (auto _ : state) {
        // Created inside the loop so that every pass pays for its own connection and handshake.
        redfish::Client client(emulator().base.c_str());
        if (client.Login(kUser, kPassword) != 0 || client.Logout() != 0) {
            state.SkipWithError("login failed");
            break;
        }
    }
}
BENCHMARK(BM_Login)->UseRealTime();

void BM_Login_Baseline(benchmark::State &state)
{
    for (auto _ : state) {
        std::string body;
        // A new handle has no connection to reuse, which matches the new Client on the library's
        // side. body is declared first so that it outlives the handle.
        CURL *curl = curlHandle(body);
        std::string location;
        const std::string token = curlLogin(curl, location);
        struct curl_slist *headers = curl_slist_append(nullptr, ("X-Auth-Token: " + token).c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Replaces only the verb: curlLogin left the handle set to GET, and the request has no
        // body.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
        curl_easy_setopt(curl, CURLOPT_URL, (emulator().base + location).c_str());
        long status = 0;
        const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                        status == 200;
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (!ok) {
            state.SkipWithError("curl login failed");
            break;
        }
    }
}
BENCHMARK(BM_Login_Baseline)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
