// TLS peer verification and pinning, against the emulator's HTTPS server
// and against `openssl s_server` with the same certificates. No CA file is
// installed here (those cases run inside the sandbox), so every
// certificate counts as unverified and is pinned on first contact.
#include "httptestsupport.h"

#include "vrsrv/credentials.h"
#include "vrsrv/httpclient.h"
#include "vrsrv/netsocketimpl_openssl.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tlspeertrust.h"
#include "vrsrv/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using httptest::certificates;
using httptest::parseUrl;

// Computes the expected pin with OpenSSL directly, so the library's own result is not compared
// with itself. X509_digest hashes the DER form, so line breaks in the PEM do not matter; the 32
// bytes become 64 hex digits.
std::string fingerprint(const std::string &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char digest[32];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), digest, &n);
    X509_free(cert);
    return vrsrvtest::toHex(digest, n);
}

using httptest::get;

class PeerTrustTest : public ::testing::Test
{
protected:
    std::unique_ptr<bmc::HttpsServer> serve(const bmc::PemPair &certificate)
    {
        return httptest::startServer(
            httptest::tlsOptions(certificate),
            [](const bmc::HttpsRequest &) { return httptest::textReply(200, "ok"); });
    }
    std::string pinFile() const { return vrsrv::TlsPeerTrust::PinFilePath("127.0.0.1"); }

    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    vrsrvtest::DebugLogCapture log;
};

TEST_F(PeerTrustTest, FirstCertificateIsPinnedAndADifferentOneRefused)
{
    auto a = serve(certificates().selfA);
    ASSERT_TRUE(a);
    const std::string urlA = httptest::baseUrl(*a);
    ASSERT_EQ(get(urlA), 0);

    struct stat st;
    ASSERT_EQ(stat(pinFile().c_str(), &st), 0) << pinFile();
    // The mask removes the file type bits; what remains must give access to the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(pinFile().rfind(config.pinDir(), 0), 0u);
    EXPECT_EQ(vrsrvtest::readFile(pinFile()), fingerprint(certificates().selfA.certificate) + "\n");
    EXPECT_EQ(get(urlA), 0);

    // Another server on the same address with another certificate.
    auto b = serve(certificates().selfB);
    ASSERT_TRUE(b);
    EXPECT_EQ(get(httptest::baseUrl(*b)), VRSRV_RC_CertificateChainInvalid);
    const std::string text = log.text();
    // The message has to name the pin file, the CA file and the way out, since the refused
    // connection itself yields only a return code.
    EXPECT_NE(text.find("is not the one pinned in " + pinFile()), std::string::npos) << text;
    EXPECT_NE(text.find("/etc/oxa-ca.pem"), std::string::npos);
    EXPECT_NE(text.find("delete " + pinFile()), std::string::npos);
    // The pin stays as it was.
    EXPECT_EQ(vrsrvtest::readFile(pinFile()), fingerprint(certificates().selfA.certificate) + "\n");

    // The administrator checked the new certificate and deleted the pin.
    ASSERT_EQ(unlink(pinFile().c_str()), 0);
    EXPECT_EQ(get(httptest::baseUrl(*b)), 0);
    EXPECT_EQ(vrsrvtest::readFile(pinFile()), fingerprint(certificates().selfB.certificate) + "\n");
    // The pin holds one certificate, not a list: accepting B shuts out A, whose server is still
    // running.
    EXPECT_EQ(get(urlA), VRSRV_RC_CertificateChainInvalid);
}

TEST_F(PeerTrustTest, SameCertificatesAgainstOpenSslServer)
{
    httptest::OpenSslServer a(certificates().file("self-a.pem"), certificates().file("self-a.key"));
    ASSERT_NE(a.port(), 0);
    // Its status page answers with HTTP/1.0 and no length: an empty body.
    ASSERT_EQ(get(a.url()), 0);
    EXPECT_EQ(vrsrvtest::readFile(pinFile()), fingerprint(certificates().selfA.certificate) + "\n");

    httptest::OpenSslServer b(certificates().file("self-b.pem"), certificates().file("self-b.key"));
    ASSERT_NE(b.port(), 0);
    EXPECT_EQ(get(b.url()), VRSRV_RC_CertificateChainInvalid);

    // The emulator with the pinned certificate is the same peer.
    auto emulator = serve(certificates().selfA);
    ASSERT_TRUE(emulator);
    // What counts is the certificate, not the server program or the port.
    EXPECT_EQ(get(httptest::baseUrl(*emulator)), 0);
}

TEST_F(PeerTrustTest, VerificationOffIsWarnedOnEveryConnection)
{
    config.config().tlsVerifyPeer = false;
    config.apply();
    auto a = serve(certificates().selfA);
    ASSERT_TRUE(a);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(get(httptest::baseUrl(*a)), 0);
    const std::string text = log.text();
    size_t count = 0;
    // Each search starts one past the last hit; from the hit itself it would find the same text
    // for ever.
    for (size_t at = text.find("TLS peer verification is turned off"); at != std::string::npos;
         at = text.find("TLS peer verification is turned off", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << text;
    EXPECT_NE(access(pinFile().c_str(), F_OK), 0) << "no pin without verification";
}

TEST_F(PeerTrustTest, UnusablePinFilesRefuseTheConnection)
{
    auto a = serve(certificates().selfA);
    ASSERT_TRUE(a);
    // The right content, so that in the second case only the mode 0666 can be the cause of the
    // refusal.
    const std::string good = fingerprint(certificates().selfA.certificate) + "\n";
    const struct {
        const char *name;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"not a fingerprint", "hello\n", 0600},
        {"writable by others", good, 0666},
        {"empty", "", 0600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(pinFile().c_str());
        vrsrvtest::writeFile(pinFile(), c.content);
        // Set explicitly, because the umask may clear bits such as the group and other write bits
        // at creation.
        ASSERT_EQ(chmod(pinFile().c_str(), c.mode), 0);
        EXPECT_EQ(get(httptest::baseUrl(*a)), VRSRV_RC_CertificateChainInvalid);
        EXPECT_NE(log.text().find("cannot be used"), std::string::npos);
    }
    // A pin that is a symbolic link is not followed.
    unlink(pinFile().c_str());
    // The target has the right fingerprint and mode 0600, which leaves the link itself as the only
    // reason to refuse.
    const std::string target = config.pinDir() + "/elsewhere";
    vrsrvtest::writeFile(target, good);
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), pinFile().c_str()), 0);
    EXPECT_EQ(get(httptest::baseUrl(*a)), VRSRV_RC_CertificateChainInvalid);
    // The right fingerprint in a proper file is accepted.
    unlink(pinFile().c_str());
    vrsrvtest::writeFile(pinFile(), good);
    chmod(pinFile().c_str(), 0600);
    EXPECT_EQ(get(httptest::baseUrl(*a)), 0);
}

TEST_F(PeerTrustTest, PinThatCannotBeSavedRefusesTheConnection)
{
    // A regular file cannot have entries below it, so creating the pins directory fails for root
    // as well, whom a missing write permission would not stop. A certificate that can't be pinned
    // must be refused, or each later contact would count as the first.
    const std::string blocker = config.pinDir() + "/not-a-dir";
    vrsrvtest::writeFile(blocker, "x");
    config.config().tlsPinDirectory = blocker + "/pins";
    config.apply();
    auto a = serve(certificates().selfA);
    ASSERT_TRUE(a);
    EXPECT_EQ(get(httptest::baseUrl(*a)), VRSRV_RC_CertificateChainInvalid);
    EXPECT_NE(log.text().find("Can't save the pin"), std::string::npos);
}

TEST_F(PeerTrustTest, MissingPinDirectoryIsCreatedPrivate)
{
    // Only the last level is missing here, as the parent is the test's own pin directory. The new
    // directory must come out as 0700.
    config.config().tlsPinDirectory = config.pinDir() + "/vital";
    config.apply();
    auto a = serve(certificates().selfA);
    ASSERT_TRUE(a);
    ASSERT_EQ(get(httptest::baseUrl(*a)), 0);
    struct stat st;
    ASSERT_EQ(stat((config.pinDir() + "/vital").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PeerTrustTest, PinFileNamesStayInsideTheDirectory)
{
    // Host texts may hold slashes and dots that would lead out of the directory if used as they
    // are.
    for (const char *host : {"127.0.0.1", "../../etc/passwd", "a/b", "fe80::1%eth0"}) {
        const std::string path = vrsrv::TlsPeerTrust::PinFilePath(host);
        EXPECT_EQ(path.rfind(config.pinDir() + "/bmc-tls-", 0), 0u) << path;
        // The search starts behind the separator: with a directory of 6 characters that slash is
        // at 6 and the search begins at 7, so a hit means a second slash within the file name.
        EXPECT_EQ(path.find('/', config.pinDir().size() + 1), std::string::npos) << path;
    }
    // Different hosts need different files, or the pin of one would refuse the other.
    EXPECT_NE(vrsrv::TlsPeerTrust::PinFilePath("a"), vrsrv::TlsPeerTrust::PinFilePath("b"));
}

} // namespace
