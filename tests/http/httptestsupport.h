#pragma once

#include "bmc/httpspki.h"
#include "bmc/httpsserver.h"
#include "testsupport.h"

#include "vrsrv/config.h"
#include "vrsrv/credentials.h"

#include <memory>
#include <string>
#include <vector>

class URL;

namespace httptest {

// The certificates every test shares: made once per build tree by the
// emulator's generator (under a lock, so parallel tests share them) and
// kept as PEM files (also for `openssl s_server` and the CA files).
struct Certificates {
    bmc::HttpsPki pki;
    bmc::PemPair server; // signed by the CA, for 127.0.0.1 and localhost
    bmc::PemPair client; // signed by the CA
    bmc::PemPair selfA;  // self-signed, for 127.0.0.1
    bmc::PemPair selfB;  // another self-signed one, for 127.0.0.1
    std::string dir;
    std::string file(const std::string &name) const { return dir + "/" + name; }
};
const Certificates &certificates();

// Library settings for HTTPS tests, installed with
// vrsrvtest::ScopedSeams{vrsrvtest::PrivatePins(), ...} so the pins go to a
// private directory: the settings in force with the peer check on and
// short time-outs.
vrsrv::Config testConfig();

bmc::HttpsOptions tlsOptions(const bmc::PemPair &certificate);
bmc::HttpsOptions plainOptions();
// Started, or the test fails.
std::unique_ptr<bmc::HttpsServer> startServer(const bmc::HttpsOptions &options,
                                              bmc::HttpsServer::Handler handler);

std::string baseUrl(const bmc::HttpsServer &server);
URL parseUrl(const std::string &text);
// One GET of "/" over a fresh client; the first failing result.
int32_t get(const std::string &url, const VRSRV_CREDENTIALS *credentials = nullptr);

// A reply with a body and a content type.
bmc::HttpsReply textReply(int status, const std::string &body,
                          const std::string &type = "text/plain");

} // namespace httptest

namespace httptest {

// `openssl s_server` on a free loopback port, answering with its status
// page (-www); stopped when destroyed.
class OpenSslServer
{
public:
    OpenSslServer(const std::string &certificateFile, const std::string &keyFile,
                  const std::vector<std::string> &extra = {});
    ~OpenSslServer();
    OpenSslServer(const OpenSslServer &) = delete;
    OpenSslServer &operator=(const OpenSslServer &) = delete;
    // 0 when it did not start.
    int port() const { return m_port; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_pid = -1;
    int m_port = 0;
    int m_outFd = -1;
};

} // namespace httptest
