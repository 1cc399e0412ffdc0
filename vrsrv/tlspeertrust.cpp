/*
 * Accepts or refuses a TLS server from OpenSSL's own chain and name check, backed by a per-host
 * file with the fingerprint of an earlier certificate. PrepareContext and PrepareConnection must
 * run before the handshake, since they supply the trusted certificates and the expected host;
 * CheckPeer runs after it and reads the result. The contexts share one cached certificate store,
 * guarded by a mutex, while the pins live on disk and are read afresh at each check that needs
 * them.
 */
#include "vrsrv/tlspeertrust.h"

#include "vrsrv/config.h"
#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/url.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vrsrv {

namespace {

const size_t kFingerprintHex = 64;

bool isFile(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Gives 64 lower-case hex digits, two per digest byte with the high half first, so 0xA7 becomes
// "a7". readPin lowers its text too, which lets CheckPeer compare the two as plain strings.
bool fingerprintOf(X509 *certificate, std::string &hex)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != 32)
        return false;
    static const char kDigits[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kDigits[digest[i] >> 4]);
        hex.push_back(kDigits[digest[i] & 15]);
    }
    return true;
}

// Absent is the one outcome that lets CheckPeer create a pin. Unusable refuses the connection, so
// a damaged or foreign file is not silently replaced.
enum class PinRead { Absent, Found, Unusable };

// The pin must be a private regular file of ours holding one fingerprint.
PinRead readPin(const std::string &path, std::string &pin)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? PinRead::Absent : PinRead::Unusable;
    struct stat st;
    char text[128];
    ssize_t n = -1;
    // The checks use the open descriptor, so they describe the very file that is read, whatever
    // happens to the path meanwhile. Mode 0644 passes, 0664 does not; a refused file leaves n at
    // -1.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0)
        return PinRead::Unusable;
    pin.assign(text, size_t(n));
    while (!pin.empty() && std::isspace(static_cast<unsigned char>(pin.back())))
        pin.pop_back();
    if (pin.size() != kFingerprintHex)
        return PinRead::Unusable;
    for (char c : pin)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return PinRead::Unusable;
    for (char &c : pin)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return PinRead::Found;
}

// Written whole through a temporary file, so a crash leaves no torn pin.
bool writePin(const std::string &path, const std::string &pin)
{
    // PinFilePath always puts a '/' in the path, so rfind finds one. Just the last directory level
    // is created; a missing parent makes mkdir fail, and the write with it.
    const std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    const std::string temp = path + ".new";
    // O_EXCL below refuses an existing file, so a leftover from an interrupted run has to go
    // first.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string text = pin + "\n";
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // fsync comes before the rename, so the final name does not point at data still missing from
    // the disk. Each call stands left of && so that it runs, and the descriptor is closed, even
    // after an earlier failure.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0)
        return true;
    unlink(temp.c_str());
    return false;
}

} // namespace

std::string TlsPeerTrust::PinFilePath(const char *host)
{
    std::string dir = GetConfig().tlsPinDirectory;
    if (dir.empty())
        dir = ".";
    if (dir.back() != '/')
        dir.push_back('/');
    // Characters other than letters, digits, '.' and '-' become '_', which keeps '/' out of the
    // name: "fe80::1" gives "bmc-tls-fe80__1.pin". A null host counts as empty.
    std::string name = "bmc-tls-";
    for (const char *p = host ? host : ""; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        name.push_back(std::isalnum(c) || c == '.' || c == '-' ? char(c) : '_');
    }
    return dir + name + ".pin";
}

namespace {

// The trusted certificates (the CA files and the system store), loaded
// once and again only when a CA file appears, goes or changes: reading
// the system bundle costs more than a whole handshake.
struct TrustStoreCache {
    std::mutex mutex;
    X509_STORE *store = nullptr;
    std::string identity;
};

TrustStoreCache &trustCache()
{
    static TrustStoreCache cache;
    return cache;
}

// Builds the cache key from file metadata, without reading the contents. A missing file still adds
// its ';', so with two files "x;;" and ";x;" stay distinct.
std::string caFilesIdentity()
{
    std::string identity;
    for (const char *file : crypto::PublicKeyContext::kDefaultCaFiles) {
        struct stat st;
        if (stat(file, &st) == 0 && S_ISREG(st.st_mode))
            identity += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                        std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
        identity += ";";
    }
    return identity;
}

X509_STORE *loadTrustStore()
{
    X509_STORE *store = X509_STORE_new();
    if (!store)
        return nullptr;
    for (const char *file : crypto::PublicKeyContext::kDefaultCaFiles) {
        if (!isFile(file))
            continue;
        if (X509_STORE_load_file(store, file) != 1) {
            VRSRV_DEBUG(VRSRV_DEBUG_W, "NetSocket::Connect: Can't load the CA file %s\n", file);
            crypto::DebugPrintCryptoErrorMsg("X509_STORE_load_file");
        }
    }
    if (X509_STORE_set_default_paths(store) != 1)
        crypto::DebugPrintCryptoErrorMsg("X509_STORE_set_default_paths");
    return store;
}

} // namespace

void TlsPeerTrust::PrepareContext(SSL_CTX *context)
{
    TrustStoreCache &cache = trustCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // Taken before loading, so a file that changes during the load leaves an older identity
        // behind and the next call loads again.
        const std::string identity = caFilesIdentity();
        if (!cache.store || identity != cache.identity) {
            // If no new store can be allocated, the previous one and its identity stay, and the
            // next call tries again. Freeing drops just the cache's own reference: contexts set up
            // earlier hold theirs through SSL_CTX_set1_cert_store.
            if (X509_STORE *fresh = loadTrustStore()) {
                X509_STORE_free(cache.store);
                cache.store = fresh;
                cache.identity = identity;
            }
        }
        if (cache.store)
            SSL_CTX_set1_cert_store(context, cache.store);
    }
    // The outcome is read after the handshake, so an unknown certificate
    // can still be pinned.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
}

bool TlsPeerTrust::PrepareConnection(SSL *ssl, const char *host)
{
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries and a name against its host
    // names, so each needs its own setter. Without them, the chain check alone would pass a
    // trusted certificate issued to some other host.
    if (IsNumericIPv4Address(host) || IsNumericIPv6Address(host))
        return X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host) == 1;
}

VRSRV_RC TlsPeerTrust::CheckPeer(SSL *ssl, const char *host)
{
    // Comes before everything else, so with checking off pins are neither read, written nor
    // removed.
    if (!GetConfig().tlsVerifyPeer) {
        VRSRV_DEBUG(VRSRV_DEBUG_W,
                    "NetSocket::Connect: WARNING: TLS peer verification is turned off (setting "
                    "tls/verify); the certificate of %s is not checked\n",
                    host);
        return VRSRV_RC_Success;
    }
    X509 *certificate = SSL_get0_peer_certificate(ssl);
    std::string fingerprint;
    // This test has to precede the verdict, because SSL_get_verify_result also reports X509_V_OK
    // when the peer sent no certificate. SSL_get0_peer_certificate lends its pointer, so nothing
    // is freed here.
    if (!certificate || !fingerprintOf(certificate, fingerprint)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Connect: %s presented no usable certificate\n",
                    host);
        return VRSRV_RC_CertificateChainInvalid;
    }
    const std::string pinPath = PinFilePath(host);
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict == X509_V_OK) {
        // A certificate the CA vouches for needs no pin; a stale one would
        // refuse the BMC's next self-signed certificate for no reason.
        if (unlink(pinPath.c_str()) == 0)
            VRSRV_DEBUG(VRSRV_DEBUG_I,
                        "NetSocket::Connect: %s is verified by a trusted CA; removed %s\n", host,
                        pinPath.c_str());
        return VRSRV_RC_Success;
    }
    std::string pin;
    switch (readPin(pinPath, pin)) {
    case PinRead::Found:
        if (pin == fingerprint)
            return VRSRV_RC_Success;
        VRSRV_DEBUG(
            VRSRV_DEBUG_E,
            "NetSocket::Connect: The TLS certificate of %s (SHA-256 %s) is not the one pinned "
            "in %s and is not verified by a trusted CA (%s); refusing the connection. "
            "Install the BMC's CA certificate as /etc/oxa-ca.pem, or check the new "
            "certificate and delete %s\n",
            host, fingerprint.c_str(), pinPath.c_str(), X509_verify_cert_error_string(verdict),
            pinPath.c_str());
        return VRSRV_RC_CertificateChainInvalid;
    case PinRead::Unusable:
        VRSRV_DEBUG(
            VRSRV_DEBUG_E,
            "NetSocket::Connect: The pin file %s for %s cannot be used (it must be a private "
            "file holding one SHA-256 fingerprint); refusing the connection. Install the "
            "BMC's CA certificate as /etc/oxa-ca.pem, or delete %s\n",
            pinPath.c_str(), host, pinPath.c_str());
        return VRSRV_RC_CertificateChainInvalid;
    case PinRead::Absent:
        break;
    }
    // An unsaved pin refuses the connection; otherwise the next contact would count as a first one
    // again and could bring a different certificate unnoticed.
    if (!writePin(pinPath, fingerprint)) {
        VRSRV_DEBUG(
            VRSRV_DEBUG_E,
            "NetSocket::Connect: Can't save the pin %s for the unverified certificate of %s "
            "(%s); refusing the connection\n",
            pinPath.c_str(), host, strerror(errno));
        return VRSRV_RC_CertificateChainInvalid;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_W,
                "NetSocket::Connect: The certificate of %s is not verified by a trusted CA (%s); "
                "pinned its SHA-256 fingerprint %s in %s\n",
                host, X509_verify_cert_error_string(verdict), fingerprint.c_str(), pinPath.c_str());
    return VRSRV_RC_Success;
}

} // namespace vrsrv
