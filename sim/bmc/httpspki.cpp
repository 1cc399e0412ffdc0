/*
 * Makes EC P-384 keys and X.509 certificates with OpenSSL and returns them as PEM text.
 * makeCertificate builds the CA, server, client and self-signed certificates alike; its arguments
 * choose the signer and the extensions. createCa must succeed, or setCa supply a pair, before
 * issueServer or issueClient, because both parse the PEM held in m_ca again on each call.
 * selfSigned, writeFile and encryptKey are static and need no CA. A failure comes back as false
 * with the reason in error, and output pairs are filled only once everything has succeeded.
 */
#include "httpspki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace bmc {

namespace {

// One deleter overloaded on the pointer type, so the three unique_ptr aliases can share it and
// early returns release what was made so far.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that a later
// failure does not report a stale one. The text is cut to fit the buffer and stays
// zero-terminated.
std::string cryptoError(const char *what)
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

// Gives null when generation fails; callers check for that before using the key.
KeyPtr newKey()
{
    return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE", and appends
// it to cert. The context names issuer and subject because "hash" and "keyid" are computed from
// those certificates rather than from the string.
bool addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        return false;
    // X509_add_ext stores a copy, so ext is still ours and is freed whether or not the call
    // succeeded.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, signed by signerKey (issuer null: self-signed).
CertPtr makeCertificate(EVP_PKEY *key, const std::string &commonName, X509 *issuer,
                        EVP_PKEY *signerKey, bool ca, const std::string &altNames, bool client)
{
    CertPtr cert(X509_new());
    if (!cert)
        return nullptr;
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xFF becomes
    // 0x7F, where it would otherwise need a leading zero byte to stay positive.
    serial[0] &= 0x7f;
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from one hour ago, so a peer whose clock lags by less than that still accepts a
    // certificate just made.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Kiv BMC Emulator"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                               0);
    // A self-signed certificate is its own issuer, so its subject must be complete before it is
    // copied into the issuer name below.
    X509 *issuerCert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
    bool ok = true;
    if (ca) {
        ok = addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // A leaf may not sign other certificates, and its extended usage fits one side of TLS
        // only: a client certificate does not pass as a server's.
        ok = addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert.get(), issuerCert, NID_ext_key_usage,
                          client ? "clientAuth" : "serverAuth");
        if (ok && !altNames.empty())
            ok = addExtension(cert.get(), issuerCert, NID_subject_alt_name, altNames);
    }
    // The identifier is a hash of the certificate's public key, so the key must already be set.
    ok = ok && addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    // "always" makes this fail when the issuer has no subject key identifier. A CA from createCa
    // has one; a CA given to setCa needs one too.
    if (issuer)
        ok = ok &&
             addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's size, or 0 on failure.
    if (!ok || X509_sign(cert.get(), signerKey, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

std::string pemOf(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    // data points into the BIO's own buffer, so the text is copied into the string before bio is
    // destroyed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
}

std::string pemOf(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher and no pass phrase the key is written unencrypted; encryptKey makes the
    // protected form.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(n));
}

std::string altNamesOf(const std::vector<std::string> &ips, const std::vector<std::string> &dns)
{
    std::string text;
    for (const std::string &ip : ips)
        text += (text.empty() ? "" : ",") + std::string("IP:") + ip;
    for (const std::string &name : dns)
        text += (text.empty() ? "" : ",") + std::string("DNS:") + name;
    return text;
}

// Both BIOs read the strings in place. Empty or unparsable PEM leaves a null pointer and so gives
// false, which is how issue notices that no CA was set.
bool loadCa(const PemPair &pair, CertPtr &cert, KeyPtr &key)
{
    BioPtr c(BIO_new_mem_buf(pair.certificate.data(), int(pair.certificate.size())));
    BioPtr k(BIO_new_mem_buf(pair.key.data(), int(pair.key.size())));
    cert.reset(PEM_read_bio_X509(c.get(), nullptr, nullptr, nullptr));
    key.reset(PEM_read_bio_PrivateKey(k.get(), nullptr, nullptr, nullptr));
    return cert && key;
}

// Shared by issueServer and issueClient: makes a fresh key, certifies it with the CA's key and
// returns both. The CA's private key never goes into out.
bool issue(const PemPair &caPair, const std::string &commonName, const std::string &altNames,
           bool client, PemPair &out, std::string &error)
{
    CertPtr caCert;
    KeyPtr caKey;
    if (!loadCa(caPair, caCert, caKey)) {
        error = "no CA";
        return false;
    }
    KeyPtr key = newKey();
    if (!key) {
        error = cryptoError("key generation");
        return false;
    }
    CertPtr cert =
        makeCertificate(key.get(), commonName, caCert.get(), caKey.get(), false, altNames, client);
    if (!cert) {
        error = cryptoError("certificate");
        return false;
    }
    out.certificate = pemOf(cert.get());
    out.key = pemOf(key.get());
    return true;
}

} // namespace

bool HttpsPki::createCa(const std::string &commonName, std::string &error)
{
    KeyPtr key = newKey();
    if (!key) {
        error = cryptoError("key generation");
        return false;
    }
    // The same key is subject and signer. m_ca changes only after this succeeds, so a failed call
    // keeps the previous CA.
    CertPtr cert = makeCertificate(key.get(), commonName, nullptr, key.get(), true, "", false);
    if (!cert) {
        error = cryptoError("CA certificate");
        return false;
    }
    m_ca.certificate = pemOf(cert.get());
    m_ca.key = pemOf(key.get());
    return true;
}

bool HttpsPki::issueServer(const std::string &commonName, const std::vector<std::string> &ips,
                           const std::vector<std::string> &dnsNames, PemPair &out,
                           std::string &error)
{
    return issue(m_ca, commonName, altNamesOf(ips, dnsNames), false, out, error);
}

bool HttpsPki::issueClient(const std::string &commonName, PemPair &out, std::string &error)
{
    return issue(m_ca, commonName, "", true, out, error);
}

bool HttpsPki::selfSigned(const std::string &commonName, const std::vector<std::string> &ips,
                          PemPair &out, std::string &error)
{
    KeyPtr key = newKey();
    if (!key) {
        error = cryptoError("key generation");
        return false;
    }
    // Not a CA: a leaf that signs itself, as a BMC's factory certificate does.
    CertPtr cert = makeCertificate(key.get(), commonName, nullptr, key.get(), false,
                                   altNamesOf(ips, {}), false);
    if (!cert) {
        error = cryptoError("certificate");
        return false;
    }
    out.certificate = pemOf(cert.get());
    out.key = pemOf(key.get());
    return true;
}

bool HttpsPki::writeFile(const std::string &path, const std::string &text, unsigned mode,
                         std::string &error)
{
    // The text goes to a temporary file beside the target and is renamed over it, so a reader sees
    // either the old file or the whole new one.
    const std::string temp = path + ".tmp";
    // A leftover from an earlier run would make O_EXCL fail. Creating the file anew also means
    // that mode, less the umask, really applies.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot create " + temp;
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close stands first in the condition so that the descriptor is closed even after a short
    // write, which counts as a failure like the others.
    if (close(fd) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool HttpsPki::encryptKey(const std::string &keyPem, const std::string &passphrase,
                          std::string &out, std::string &error)
{
    BioPtr in(BIO_new_mem_buf(keyPem.data(), int(keyPem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = cryptoError("key");
        return false;
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), passphrase.data(),
                                      int(passphrase.size()), nullptr, nullptr) != 1) {
        error = cryptoError("key encryption");
        return false;
    }
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    out.assign(data, size_t(n));
    return true;
}

} // namespace bmc
