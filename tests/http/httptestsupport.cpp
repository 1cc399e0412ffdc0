/*
 * Supplies the certificates, servers and client calls that the HTTP tests share. The first
 * certificates() call in a process takes a file lock, then either generates the PKI or reads back
 * the files an earlier run left; later calls return the same object. A test turns a pair into
 * options with tlsOptions(), starts a server with startServer(), and drives it through baseUrl()
 * and get(). OpenSslServer instead runs `openssl s_server` as a child process, learns its port
 * from its output and stops it on destruction.
 */
#include "httptestsupport.h"

#include "vrsrv/httpclient.h"
#include "vrsrv/url.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace httptest {

namespace {

// The order is a contract with pairOf() and fileName(): two entries per pair, the certificate at
// the even index and its key at the odd one. Index 5 is "client.key": 5 / 2 = 2 selects c.client,
// and the odd index selects the key.
const char *const kFiles[] = {"ca",         "ca.key", "server",     "server.key", "client",
                              "client.key", "self-a", "self-a.key", "self-b",     "self-b.key"};

// The CA comes in separately because Certificates has no pair for it; it lives inside pki and is
// copied out or in by the caller.
bmc::PemPair *pairOf(Certificates &c, size_t index, bmc::PemPair &ca)
{
    bmc::PemPair *pairs[] = {&ca, &c.server, &c.client, &c.selfA, &c.selfB};
    return pairs[index / 2];
}

std::string fileName(size_t index)
{
    const std::string name = kFiles[index];
    return index % 2 ? name : name + ".pem";
}

Certificates *makeCertificates()
{
    auto *c = new Certificates;
    c->dir = HTTP_TEST_PKI_DIR;
    mkdir(c->dir.c_str(), 0700);
    const std::string lockPath = c->dir + ".lock";
    // flock() waits until another process holding the lock has finished. O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + lockPath);
    bmc::PemPair ca;
    std::string error;
    struct stat st;
    // The stamp is written after all ten files, so its presence means the set is complete. A run
    // that stopped halfway leaves no stamp, and the next one generates everything again.
    if (stat(c->file("stamp").c_str(), &st) != 0) {
        // The CA must come first, because the server and client certificates are signed by it. The
        // chain stops at the first failure.
        const bool ok =
            c->pki.createCa("Kiv Emulator Test CA", error) &&
            c->pki.issueServer("bmc.test", {"127.0.0.1"}, {"localhost"}, c->server, error) &&
            c->pki.issueClient("kiv-agent", c->client, error) &&
            bmc::HttpsPki::selfSigned("bmc-a", {"127.0.0.1"}, c->selfA, error) &&
            bmc::HttpsPki::selfSigned("bmc-b", {"127.0.0.1"}, c->selfB, error);
        if (!ok)
            throw std::runtime_error("test PKI: " + error);
        ca = c->pki.ca();
        for (size_t i = 0; i < sizeof kFiles / sizeof kFiles[0]; ++i) {
            const bmc::PemPair *pair = pairOf(*c, i, ca);
            if (!bmc::HttpsPki::writeFile(c->file(fileName(i)),
                                          i % 2 ? pair->key : pair->certificate, 0600, error))
                throw std::runtime_error(error);
        }
        vrsrvtest::writeFile(c->file("stamp"), "");
    } else {
        for (size_t i = 0; i < sizeof kFiles / sizeof kFiles[0]; ++i) {
            bmc::PemPair *pair = pairOf(*c, i, ca);
            (i % 2 ? pair->key : pair->certificate) = vrsrvtest::readFile(c->file(fileName(i)));
        }
        // Reading filled only the local pair. Handing it to pki makes pki.ca() give the CA that
        // signed the files, just as after generating.
        c->pki.setCa(ca);
    }
    flock(lock, LOCK_UN);
    close(lock);
    return c;
}

} // namespace

const Certificates &certificates()
{
    // The static is initialized once, even with several threads calling. If that throws, the next
    // call tries again. The object is not deleted and stays valid until the process ends.
    static Certificates *c = makeCertificates();
    return *c;
}

vrsrv::Config testConfig()
{
    // This changes a copy, so nothing takes effect until a test installs the result.
    vrsrv::Config config = vrsrv::GetConfig();
    config.tlsVerifyPeer = true;
    // Generous: the tests that time out set their own bounds, the rest must
    // not fail on a loaded machine.
    config.httpConnectTimeoutMs = 20000;
    config.httpIoTimeoutMs = 20000;
    return config;
}

bmc::HttpsOptions tlsOptions(const bmc::PemPair &certificate)
{
    bmc::HttpsOptions options;
    options.certificatePem = certificate.certificate;
    options.keyPem = certificate.key;
    return options;
}

bmc::HttpsOptions plainOptions()
{
    bmc::HttpsOptions options;
    options.tls = false;
    return options;
}

std::unique_ptr<bmc::HttpsServer> startServer(const bmc::HttpsOptions &options,
                                              bmc::HttpsServer::Handler handler)
{
    auto server = std::make_unique<bmc::HttpsServer>(options, std::move(handler));
    std::string error;
    if (!server->start(error)) {
        // ADD_FAILURE records the failure but does not stop the test, so callers must check the
        // pointer before using it.
        ADD_FAILURE() << "server: " << error;
        return nullptr;
    }
    return server;
}

std::string baseUrl(const bmc::HttpsServer &server)
{
    return std::string(server.options().tls ? "https" : "http") + "://" + server.options().address +
           ":" + std::to_string(server.port());
}

URL parseUrl(const std::string &text)
{
    URL url;
    EXPECT_TRUE(URL::Parse(url, text.c_str())) << text;
    return url;
}

int32_t get(const std::string &url, const VRSRV_CREDENTIALS *credentials)
{
    vrsrv::HttpClient client;
    // Credentials go in before the connection, so the first TLS handshake can already present a
    // client certificate.
    if (credentials && client.UseCredentials(credentials) != 0)
        return client.GetLastResult();
    if (client.Connect(parseUrl(url)) != 0)
        return client.GetLastResult();
    vrsrv::HttpRequest request;
    request.method.assignCString("GET");
    request.path.assignCString("/");
    if (client.SendRequest(request) != 0)
        return client.GetLastResult();
    vrsrv::HttpResponse response;
    return client.ReceiveResponse(response);
}

bmc::HttpsReply textReply(int status, const std::string &body, const std::string &type)
{
    bmc::HttpsReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", type}};
    reply.body = body;
    return reply;
}

} // namespace httptest

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace httptest {

// A failure does not throw: it leaves port() at 0, which tests check before using url().
OpenSslServer::OpenSslServer(const std::string &certificateFile, const std::string &keyFile,
                             const std::vector<std::string> &extra)
{
    int out[2];
    if (pipe(out) != 0)
        return;
    std::vector<std::string> args = {"openssl",       "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     certificateFile, "-key",     keyFile,   "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp("openssl", argv.data());
        _exit(127);
    }
    // The parent must drop its write end. Otherwise a child that dies before printing its port
    // would not bring end of file, and the loop below would wait forever.
    close(out[1]);
    if (m_pid < 0) {
        close(out[0]);
        return;
    }
    FILE *stream = fdopen(out[0], "r");
    char line[256];
    while (stream && fgets(line, sizeof line, stream)) {
        int port = 0;
        if (sscanf(line, "ACCEPT 127.0.0.1:%d", &port) == 1) {
            m_port = port;
            break;
        }
    }
    // Its later output is not read; the pipe stays open until it ends.
    if (stream) {
        // fclose() closes the stream's own descriptor, so a duplicate keeps the read end open.
        // Without a reader, a later write by the server would raise SIGPIPE and could end it.
        m_outFd = dup(fileno(stream));
        fclose(stream);
    }
}

OpenSslServer::~OpenSslServer()
{
    // The test matters for -1 as well as 0: kill() with pid -1 would signal every process this
    // user may signal. waitpid() then reaps the child, so no zombie remains.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_outFd >= 0)
        close(m_outFd);
}

} // namespace httptest
