/*
 * Exercises ProcessCredentials, which turns a caller's credentials into the processed form,
 * together with ReleaseCredentials, which clears that form again. Most tests fill a zeroed input
 * for one credential type, process it and check the return code, the internal type number and who
 * owns the resulting memory or key. Secrets are compared by revealing the obscured text. Where the
 * output is released, the release comes after the last look at its pointers.
 */
#include "testsupport.h"
#include "vrsrv/credentials.h"
#include "vrsrv/obscure.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/textutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Zeroing makes unset pointers null and unset lengths 0, so a test sets just the fields its case
// is about.
VRSRV_CREDENTIALS blank(int32_t type)
{
    VRSRV_CREDENTIALS c;
    std::memset(&c, 0, sizeof c);
    c.CredentialType = type;
    return c;
}

// A failed reveal gives "<null>", which can't be confused with an empty text. The plain copy is
// wiped before its memory is freed.
std::string revealed(const char *obscured)
{
    char *t = vrsrv::RevealText(obscured);
    std::string s = t ? t : "<null>";
    vrsrv::WipeAndFree(t);
    return s;
}

// Looks at the raw bytes, padding included, so it holds only if the whole structure was cleared
// and not just its fields.
bool allZero(const VRSRV_PROCESSED_CREDENTIALS &p)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&p);
    for (size_t i = 0; i < sizeof p; ++i)
        if (b[i])
            return false;
    return true;
}

} // namespace

TEST(Credentials, SimpleTypes)
{
    // The internal number is set even for some refused types: SystemService and Stored return
    // NotSupported yet leave 2 and 3, while the other refusals leave 0.
    const struct {
        int32_t type;
        int32_t rc;
        int32_t internal;
    } cases[] = {
        {BLIF_CredentialType_Default, VRSRV_RC_Success, 1},
        {BLIF_CredentialType_None, VRSRV_RC_Success, 1},
        {BLIF_CredentialType_SystemService, VRSRV_RC_NotSupported, 2},
        {BLIF_CredentialType_Stored, VRSRV_RC_NotSupported, 3},
        {BLIF_CredentialType_SmartCard, VRSRV_RC_NotSupported, 0},
        {BLIF_CredentialType_Certificate, VRSRV_RC_InvalidParameter, 0}, // no source given
        {BLIF_CredentialType_PublicKey, VRSRV_RC_InvalidParameter, 0},   // no context given
        {10, VRSRV_RC_InvalidParameter, 0},
        {-1, VRSRV_RC_InvalidParameter, 0},
    };
    for (const auto &c : cases) {
        const VRSRV_CREDENTIALS in = blank(c.type);
        VRSRV_PROCESSED_CREDENTIALS out;
        // The 0xAB fill proves that an expected 0 in Type was written by the call and not left
        // over.
        std::memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(ProcessCredentials(&in, &out), c.rc) << c.type;
        EXPECT_EQ(out.Type, c.internal) << c.type;
        // Release also runs after refused inputs, so it has to cope with an output that holds
        // nothing.
        vrsrv::ReleaseCredentials(&out);
        EXPECT_TRUE(allZero(out));
    }
}

TEST(Credentials, UserAndPasswordAreHeldObscured)
{
    VRSRV_CREDENTIALS in = blank(BLIF_CredentialType_UserAndPassword);
    in.pszUserName = "admin";
    in.pszPassword = "pa55word";
    VRSRV_PROCESSED_CREDENTIALS out;
    ASSERT_EQ(ProcessCredentials(&in, &out), VRSRV_RC_Success);
    EXPECT_EQ(out.Type, 5);
    EXPECT_STRNE(out.pszObscuredPassword, "pa55word");
    EXPECT_EQ(revealed(out.pszObscuredUserName), "admin");
    EXPECT_EQ(revealed(out.pszObscuredPassword), "pa55word");

    // Already obscured texts are copied as they are.
    VRSRV_CREDENTIALS again = blank(BLIF_CredentialType_ObscuredUserAndPassword);
    again.pszUserName = out.pszObscuredUserName;
    again.pszPassword = out.pszObscuredPassword;
    VRSRV_PROCESSED_CREDENTIALS copy;
    ASSERT_EQ(ProcessCredentials(&again, &copy), VRSRV_RC_Success);
    EXPECT_STREQ(copy.pszObscuredPassword, out.pszObscuredPassword);
    // Compares pointers: the copy needs its own buffer, because both structures are released below
    // and a shared one would be freed twice.
    EXPECT_NE(copy.pszObscuredPassword, out.pszObscuredPassword);
    vrsrv::ReleaseCredentials(&copy);
    vrsrv::ReleaseCredentials(&out);
    EXPECT_TRUE(allZero(out));
}

TEST(Credentials, MissingUserOrPassword)
{
    // Both types need both fields, so each is tried with the password missing and then with the
    // user name missing.
    for (int32_t type :
         {BLIF_CredentialType_UserAndPassword, BLIF_CredentialType_ObscuredUserAndPassword}) {
        VRSRV_CREDENTIALS in = blank(type);
        in.pszUserName = "admin";
        VRSRV_PROCESSED_CREDENTIALS out;
        EXPECT_EQ(ProcessCredentials(&in, &out), VRSRV_RC_InvalidParameter);
        // The output was never initialised here, so zero bytes show that a refused call clears it
        // itself.
        EXPECT_TRUE(allZero(out));
        in.pszUserName = nullptr;
        in.pszPassword = "x";
        EXPECT_EQ(ProcessCredentials(&in, &out), VRSRV_RC_InvalidParameter);
    }
    EXPECT_EQ(ProcessCredentials(nullptr, nullptr), VRSRV_RC_InvalidParameter);
}

TEST(Credentials, SessionTokenIsCopiedWhole)
{
    VRSRV_CREDENTIALS in = blank(BLIF_CredentialType_SessionToken);
    // With the closing zero the 119 characters take 120 bytes in szToken, the longest token this
    // test expects to be accepted.
    const std::string token(119, 'T');
    std::memcpy(in.szToken, token.c_str(), token.size() + 1);
    in.cbToken = uint32_t(token.size());
    VRSRV_PROCESSED_CREDENTIALS out;
    ASSERT_EQ(ProcessCredentials(&in, &out), VRSRV_RC_Success);
    EXPECT_EQ(out.Type, 9);
    EXPECT_EQ(out.cbToken, 119u);
    EXPECT_EQ(std::string(out.szToken), token);

    // A length past the token buffer, or a token without its zero, is refused.
    in.cbToken = 120;
    EXPECT_EQ(ProcessCredentials(&in, &out), VRSRV_RC_InvalidParameter);
    // No zero is left anywhere in the buffer. The length of 10 is in range by itself, so this
    // refusal comes from the missing terminator.
    std::memset(in.szToken, 'T', sizeof in.szToken);
    in.cbToken = 10;
    EXPECT_EQ(ProcessCredentials(&in, &out), VRSRV_RC_InvalidParameter);
}

TEST(Credentials, CallersKeyContextStaysTheCallers)
{
    // The context lives on the stack, so a release that deleted it would be an invalid free. An
    // empty context is accepted, as nothing has been loaded into it.
    vrsrv::crypto::PublicKeyContext key;
    VRSRV_CREDENTIALS in = blank(BLIF_CredentialType_PublicKey);
    in.pPublicKey = &key;
    VRSRV_PROCESSED_CREDENTIALS out;
    ASSERT_EQ(ProcessCredentials(&in, &out), VRSRV_RC_Success);
    EXPECT_EQ(out.pKeyContext, &key);
    // This flag marks the key as borrowed; contexts the library loads itself carry 0, as
    // CertificateSources checks.
    EXPECT_EQ(out.bCallerOwnsKey, 1);
    vrsrv::ReleaseCredentials(&out); // must not delete the caller's context
    EXPECT_FALSE(key.HasCertificate());
}

TEST(Credentials, CertificateSources)
{
    using vrsrvtest::pki;
    // The credentials hold bare pointers into these vectors and strings, so they must outlive the
    // loop over the cases.
    const std::vector<uint8_t> pfx = vrsrvtest::readBytes(pki("withpass.p12"));
    const std::vector<uint8_t> certPem = vrsrvtest::readBytes(pki("ecp384.pem"));
    const std::vector<uint8_t> keyPem = vrsrvtest::readBytes(pki("ecp384.key"));
    const std::string pfxPath = pki("withpass.p12"), rsaCert = pki("rsa2048.der"),
                      rsaKey = pki("rsa2048.p8.der"), otherKey = pki("rsa3072.key"),
                      missing = pki("missing.p12");

    // A plain function pointer can't carry captures, so the lambdas get the shared inputs through
    // the untyped second argument.
    struct Case {
        const char *name;
        void (*fill)(VRSRV_CREDENTIALS &, const void *);
        int32_t rc;
    };
    // The initialiser follows declaration order, and the five path pointers share one type:
    // swapping two would still compile and feed the cases the wrong files.
    struct Inputs {
        const std::string *pfxPath, *rsaCert, *rsaKey, *otherKey, *missing;
        const std::vector<uint8_t> *pfx, *certPem, *keyPem;
    } inputs{&pfxPath, &rsaCert, &rsaKey, &otherKey, &missing, &pfx, &certPem, &keyPem};

    // The codes separate three kinds of failure: AccessDenied for a source that can't be opened or
    // doesn't fit together, NotSupported for a platform handle, InvalidParameter for a certificate
    // given without its key.
    const Case cases[] = {
        {"pfx file",
         [](VRSRV_CREDENTIALS &c, const void *p) {
             c.pszPfxFile = static_cast<const Inputs *>(p)->pfxPath->c_str();
             c.pszKeyPassword = "secret";
         },
         VRSRV_RC_Success},
        {"pfx file, wrong pass phrase",
         [](VRSRV_CREDENTIALS &c, const void *p) {
             c.pszPfxFile = static_cast<const Inputs *>(p)->pfxPath->c_str();
             c.pszKeyPassword = "wrong";
         },
         VRSRV_RC_AccessDenied},
        {"missing pfx file",
         [](VRSRV_CREDENTIALS &c, const void *p) {
             c.pszPfxFile = static_cast<const Inputs *>(p)->missing->c_str();
         },
         VRSRV_RC_AccessDenied},
        {"pfx data",
         [](VRSRV_CREDENTIALS &c, const void *p) {
             const auto *in = static_cast<const Inputs *>(p);
             // Data in memory goes with an explicit length, as a vector's bytes have no terminator
             // to stop at.
             c.pPfxData = in->pfx->data();
             c.cbPfxData = in->pfx->size();
             c.pszKeyPassword = "secret";
         },
         VRSRV_RC_Success},
        {"certificate and encrypted PKCS #8 files",
         [](VRSRV_CREDENTIALS &c, const void *p) {
             const auto *in = static_cast<const Inputs *>(p);
             c.pszCertificateFile = in->rsaCert->c_str();
             c.pszPrivateKeyFile = in->rsaKey->c_str();
             c.pszKeyPassword = "secret";
         },
         VRSRV_RC_Success},
        {"key of another certificate",
         [](VRSRV_CREDENTIALS &c, const void *p) {
             const auto *in = static_cast<const Inputs *>(p);
             c.pszCertificateFile = in->rsaCert->c_str();
             // Both files exist; it is the RSA 3072 key not belonging to the RSA 2048 certificate
             // that makes this fail.
             c.pszPrivateKeyFile = in->otherKey->c_str();
         },
         VRSRV_RC_AccessDenied},
        {"certificate and key data",
         [](VRSRV_CREDENTIALS &c, const void *p) {
             const auto *in = static_cast<const Inputs *>(p);
             c.pCertificateData = in->certPem->data();
             c.cbCertificateData = in->certPem->size();
             c.pPrivateKeyData = in->keyPem->data();
             c.cbPrivateKeyData = in->keyPem->size();
         },
         VRSRV_RC_Success},
        {"platform handle",
         [](VRSRV_CREDENTIALS &c, const void *) { c.hCertificate = reinterpret_cast<void *>(1); },
         VRSRV_RC_NotSupported},
        {"certificate without key",
         [](VRSRV_CREDENTIALS &c, const void *p) {
             c.pszCertificateFile = static_cast<const Inputs *>(p)->rsaCert->c_str();
         },
         VRSRV_RC_InvalidParameter},
    };
    for (const Case &c : cases) {
        // A fresh input for each case keeps one case's source from being seen by the next.
        VRSRV_CREDENTIALS in = blank(BLIF_CredentialType_Certificate);
        c.fill(in, &inputs);
        VRSRV_PROCESSED_CREDENTIALS out;
        EXPECT_EQ(ProcessCredentials(&in, &out), c.rc) << c.name;
        if (c.rc == VRSRV_RC_Success) {
            EXPECT_EQ(out.Type, 8) << c.name;
            // The context was created during processing, so the release at the end of the loop has
            // to dispose of it.
            EXPECT_EQ(out.bCallerOwnsKey, 0);
            // ASSERT ends the test here on null, before the lines below follow the pointer.
            ASSERT_NE(out.pKeyContext, nullptr);
            EXPECT_TRUE(out.pKeyContext->HasCertificate()) << c.name;
            EXPECT_TRUE(out.pKeyContext->HasPrivateKey()) << c.name;
        } else {
            EXPECT_TRUE(allZero(out)) << c.name;
        }
        vrsrv::ReleaseCredentials(&out);
    }
}
