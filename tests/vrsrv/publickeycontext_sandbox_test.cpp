// Chain validation against the fixed CA files under /etc; runs inside
// sim/sandbox only, where /etc is a throwaway copy.
#include "testsupport.h"
#include "vrsrv/crypto.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace vrsrv::crypto;
using vrsrvtest::pki;
using vrsrvtest::readBytes;

namespace {

// Copies a test certificate byte for byte over the target. The stream closes when the function
// returns, so the file is complete before validation opens it.
void place(const std::string &from, const char *to)
{
    const std::vector<uint8_t> data = readBytes(pki(from));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

TEST(FixedCaFiles, WhicheverExistsValidates)
{
    // This must stay ahead of the loop, because the unlink calls below would otherwise remove the
    // host's real CA files.
    ASSERT_NE(getenv("KIV_SIM_RECORD"), nullptr) << "run inside sim/sandbox";
    ASSERT_EQ(Initialize(), 0);
    // The default store must not vouch for the test CA by itself.
    const std::string emptyStore = "/tmp/empty-store.pem";
    // Opening and closing the stream creates an empty file, so the default store exists but holds
    // no certificate.
    std::ofstream(emptyStore).close();
    setenv("SSL_CERT_FILE", emptyStore.c_str(), 1);
    setenv("SSL_CERT_DIR", "/nonexistent", 1);

    const struct {
        const char *name;
        const char *oxa; // what /etc/oxa-ca.pem holds (nullptr: absent)
        const char *bmc;
        int32_t rc;
    } cases[] = {
        {"neither file", nullptr, nullptr, VRSRV_RC_CertificateChainInvalid},
        {"first file", "ca.pem", nullptr, 0},
        {"second file only", nullptr, "ca.pem", 0},
        {"first of another CA, second right", "otherca.pem", "ca.pem", 0},
        {"both of another CA", "otherca.pem", "otherca.pem", VRSRV_RC_CertificateChainInvalid},
    };
    // The fourth case shows that a first file which does not vouch for the certificate does not
    // end the search; the second is still used.
    for (const auto &c : cases) {
        // Both files go first, so that a null entry really means absent and nothing remains from
        // the previous case.
        unlink("/etc/oxa-ca.pem");
        unlink("/etc/bmc-ca.pem");
        if (c.oxa)
            place(c.oxa, "/etc/oxa-ca.pem");
        if (c.bmc)
            place(c.bmc, "/etc/bmc-ca.pem");
        PublicKeyContext key;
        const std::vector<uint8_t> cert = readBytes(pki("rsa2048.pem"));
        ASSERT_EQ(key.ImportCertificate(cert.data(), cert.size(), kEncodingDetect), 0);
        // Without arguments the validation uses the fixed paths under /etc.
        EXPECT_EQ(key.ValidateCertificate(), c.rc) << c.name;
    }
    unlink("/etc/oxa-ca.pem");
    unlink("/etc/bmc-ca.pem");
}

} // namespace
