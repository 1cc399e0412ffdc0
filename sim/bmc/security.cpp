/*
 * Runs the encrypted channel of each session: it hands out a certificate, agrees on an AES-256-GCM
 * key, checks logins, opens requests and seals replies. A client asks for the certificate first,
 * then agrees on a key, then logs in over the encrypted channel; the steps depend on that order.
 * inbound() checks and decrypts a request before its handler runs, and seal() encrypts the reply
 * afterwards. The sessions, identity, accounts and test switches share one mutex, which the public
 * methods take and the small helpers expect to be held already.
 */
#include "security.h"

#include "testconstants.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace bmc {

namespace {

// Each encrypted request ends its plaintext with a token of this size, followed by the GCM tag.
// Replies carry the tag but no token.
constexpr size_t kTokenSize = 32;
constexpr size_t kTagSize = 16;
constexpr size_t kIvSize = 12;
constexpr uint32_t kAccessDeniedCode = 0xFFFF0004u;

// Request and reply layouts.
constexpr size_t kCertificateReplySize = 3602;
constexpr size_t kKeyAgreementRequestSize = 901;
constexpr size_t kKeyAgreementReplySize = 28;
constexpr size_t kLoginRequestSize = 268;
constexpr size_t kLoginReplySize = 56;
constexpr size_t kCertLoginRequestSize = 3600;
constexpr size_t kCertLoginReplySize = 44;

// Counts packets in the last four bytes of the IV and leaves the first eight as key agreement set
// them. Each direction has its own IV, so requests and replies advance independently.
void bumpIv(uint8_t *iv)
{
    putU32(iv + 8, getU32(iv + 8) + 1);
}

// One AES-256-GCM pass over n bytes, with no additional authenticated data. The tag is an output
// when encrypting and an input when decrypting. When decryption returns false, out may already
// hold unauthenticated bytes, so the caller must discard them.
bool aesGcm(bool encrypt, const uint8_t key[32], const uint8_t *iv, const uint8_t *in, size_t n,
            uint8_t *out, uint8_t *tag)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx &&
              EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kIvSize), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, -1) == 1;
    // An empty body skips the update, but the final step still makes or checks a tag for it.
    if (ok && n != 0)
        ok = EVP_CipherUpdate(ctx, out, &len, in, int(n)) == 1 && size_t(len) == n;
    // The expected tag has to be set before the final call, because that call does the comparison.
    if (ok && !encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1;
    if (ok)
        ok = EVP_CipherFinal_ex(ctx, out + n, &len) == 1;
    // The tag exists only once the final call has finished the computation.
    if (ok && encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // OpenSSL keeps errors in a queue per thread; emptying it stops a failure here from being
    // mistaken for one in a later call.
    ERR_clear_error();
    return ok;
}

bool randomBytes(uint8_t *out, size_t n)
{
    return RAND_bytes(out, int(n)) == 1;
}

// Letters and digits: the token doubles as a Redfish X-Auth-Token text.
Bytes randomToken()
{
    // sizeof counts the closing NUL, so the modulus is 62. A random byte 200 gives 200 % 62 = 14,
    // the letter O. No token byte can be zero, so an issued token never equals the all-zero token
    // of a session without a login.
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Bytes token(kTokenSize);
    randomBytes(token.data(), token.size());
    for (uint8_t &b : token)
        b = uint8_t(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return token;
}

// The signature the library checks: for RSA PKCS #1 v1.5 over the digest
// with its algorithm named; for EC an ECDSA signature of the digest bytes.
bool configureSignature(EVP_PKEY_CTX *ctx, EVP_PKEY *key, const EVP_MD *md)
{
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA)
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
    return true;
}

// Signs a digest that is already computed. The first EVP_PKEY_sign call asks for the largest
// possible length and the second signs. The second resize matters for ECDSA, whose DER signature
// can come out shorter than that maximum.
bool signDigest(EVP_PKEY *key, const EVP_MD *md, const uint8_t *digest, size_t n, Bytes &sig)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t len = 0;
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && configureSignature(ctx, key, md) &&
              EVP_PKEY_sign(ctx, nullptr, &len, digest, n) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_PKEY_sign(ctx, sig.data(), &len, digest, n) == 1;
        sig.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// EVP_PKEY_verify returns 0 for a wrong signature and may return a negative value for other
// errors, so only 1 counts as success.
bool verifyDigest(EVP_PKEY *key, const EVP_MD *md, const uint8_t *digest, size_t n,
                  const uint8_t *sig, size_t sigLength)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && configureSignature(ctx, key, md) &&
                    EVP_PKEY_verify(ctx, sig, sigLength, digest, n) == 1;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// Builds a P-384 public key from an encoded point, which is 97 bytes when uncompressed (1 + 48 +
// 48). Returns null for a point that does not load or fails the check; otherwise the caller owns
// the key.
EVP_PKEY *peerKeyFrom(const uint8_t *point, size_t n)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY *peer = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (bld && ctx &&
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-384", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, n) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(ctx);
    // The point comes from the client, so it must be a valid public key on the curve before it is
    // used with our private key.
    if (peer) {
        EVP_PKEY_CTX *check = EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr);
        const bool valid = check && EVP_PKEY_public_check(check) == 1;
        EVP_PKEY_CTX_free(check);
        if (!valid) {
            EVP_PKEY_free(peer);
            peer = nullptr;
        }
    }
    ERR_clear_error();
    return peer;
}

// Hashes the parts as if they were one buffer, so callers need not join them. The out buffer must
// fit the digest: 48 bytes for SHA-384, 64 for SHA-512.
bool sha(const EVP_MD *md, const std::vector<std::pair<const uint8_t *, size_t>> &parts,
         uint8_t *out)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (const auto &p : parts)
        ok = ok && EVP_DigestUpdate(ctx, p.first, p.second) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Reads the first certificate in the PEM text. Returns null when there is none; otherwise the
// caller must free it.
X509 *readCertificate(const std::string &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    ERR_clear_error();
    return cert;
}

// With a null pointer passed in, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. An
// encoding failure gives an empty result.
Bytes derOf(X509 *cert)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509(cert, &der);
    Bytes out;
    if (n > 0)
        out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

} // namespace

// Hashes the shared secret with SHA-384 and uses that as the HMAC-SHA-512 key over a fixed
// message; the first 32 bytes of the result are the AES key. The client must build exactly the
// same message to reach the same key.
bool deriveSessionKey(const uint8_t *secret, size_t length, uint8_t key[32])
{
    // SHA-384 fills 48 bytes and the other 16 stay zero. HMAC pads a short key with zeros to its
    // block size anyway, so passing all 64 bytes gives the same result as passing 48.
    uint8_t k[64] = {};
    if (!sha(EVP_sha384(), {{secret, length}}, k))
        return false;
    // The message is a counter of 1, the label, a zero byte, the context and the output length in
    // bits: 4 + 8 + 1 + 14 + 4 = 31 bytes. The length is that of the whole 64-byte HMAC output,
    // 512 bits, although only half of it becomes the key.
    uint8_t m[31] = {};
    putU32(m, 1);
    memcpy(m + 4, kivtest::kQlifLabel, 8);
    m[12] = 0;
    memcpy(m + 13, kivtest::kQlifContext, 14);
    putU32(m + 27, 512);
    uint8_t t[64];
    unsigned int tLength = 0;
    const bool ok =
        HMAC(EVP_sha512(), k, sizeof k, m, sizeof m, t, &tLength) != nullptr && tLength == sizeof t;
    if (ok)
        memcpy(key, t, 32);
    // The intermediate values would let the key be rebuilt, so they are wiped on success and on
    // failure.
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(t, sizeof t);
    return ok;
}

// The state of one channel, made by the first certificate request and destroyed by endSession().
// It moves from having an ephemeral key, to keyed, to logged in; a new key agreement takes it back
// to keyed without a login.
struct ChannelSecurity::Session {
    ~Session()
    {
        EVP_PKEY_free(ephemeral);
        OPENSSL_cleanse(key, sizeof key);
    }
    // Owned here. Replaced by each certificate request and freed by a successful key agreement, so
    // another agreement needs another certificate request.
    EVP_PKEY *ephemeral = nullptr;
    bool keyed = false;
    uint8_t key[32] = {};
    // Chosen by the client during key agreement and advanced for each encrypted request that
    // arrives while the session is keyed.
    uint8_t recvIv[kIvSize] = {};
    // Chosen at random on our side during key agreement and advanced for each reply sealed.
    uint8_t sendIv[kIvSize] = {};
    // SHA-384 over the key agreement request and reply. A certificate login signs this value,
    // which ties the login to this channel.
    uint8_t agreementHash[48] = {};
    bool loggedIn = false;
    bool byCertificate = false;
    // All zeros while nobody is logged in; unwrap() expects the client to send the same zeros
    // until then.
    Bytes token = Bytes(kTokenSize, 0);
    std::string user;
    bool lastDecrypted = false; // the request being handled came encrypted
};

ChannelSecurity::ChannelSecurity(EventLog &log) : m_log(log) {}

// The key, the certificate and the CA list are raw OpenSSL pointers owned by this object. The
// sessions free their own keys.
ChannelSecurity::~ChannelSecurity()
{
    EVP_PKEY_free(m_key);
    X509_free(m_certificate);
    for (X509 *ca : m_clientCas)
        X509_free(ca);
}

// Makes a P-384 key and a self-signed certificate for it, and installs both. On failure both are
// freed here and the present identity stays in place.
bool ChannelSecurity::generateIdentity(std::string &error)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    X509 *cert = X509_new();
    // X.509 versions count from zero, so 2 means version 3. The validity starts an hour in the
    // past, so a client whose clock runs slightly behind still accepts the certificate.
    bool ok = key && cert && X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400) &&
              X509_set_pubkey(cert, key) == 1;
    if (ok) {
        X509_NAME *name = X509_get_subject_name(cert);
        ok = X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>("Kiv Test"), -1, -1,
                                        0) == 1 &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>("kiv-bmc"), -1, -1,
                                        0) == 1 &&
             X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key, EVP_sha384()) > 0;
    }
    ERR_clear_error();
    if (!ok) {
        EVP_PKEY_free(key);
        X509_free(cert);
        error = "cannot make the BMC certificate";
        return false;
    }
    replaceIdentity(key, cert);
    return true;
}

// Takes ownership of both pointers. Swapping them under one lock means certificateHandler() never
// pairs a certificate with the wrong key.
void ChannelSecurity::replaceIdentity(EVP_PKEY *key, X509 *certificate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    EVP_PKEY_free(m_key);
    X509_free(m_certificate);
    m_key = key;
    m_certificate = certificate;
}

bool ChannelSecurity::setIdentity(const std::string &certificatePem, const std::string &keyPem,
                                  std::string &error)
{
    X509 *cert = readCertificate(certificatePem);
    BIO *bio = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // The limits are the room the certificate reply has for each part. EVP_PKEY_get_size gives the
    // largest signature: an RSA-2048 key needs 256 bytes and fits, an RSA-3072 key needs 384 and
    // is refused.
    const bool ok = cert && key && X509_check_private_key(cert, key) == 1 &&
                    EVP_PKEY_get_size(key) <= 256 && derOf(cert).size() <= 3072;
    ERR_clear_error();
    if (!ok) {
        X509_free(cert);
        EVP_PKEY_free(key);
        error = "certificate and key do not load, do not match or are too large";
        return false;
    }
    replaceIdentity(key, cert);
    return true;
}

Bytes ChannelSecurity::certificateDer() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_certificate ? derOf(m_certificate) : Bytes();
}

// The handlers capture this object by pointer, so it must outlive any use the engine makes of
// them.
void ChannelSecurity::registerCommands(ProtocolEngine &engine)
{
    engine.registerCommand(0, kGetCertificate, [this](const Request &r, Bytes &reply) {
        return certificateHandler(r, reply);
    });
    engine.registerCommand(0, kKeyAgreement, [this](const Request &r, Bytes &reply) {
        return keyAgreementHandler(r, reply);
    });
    engine.registerCommand(
        0, kLogin, [this](const Request &r, Bytes &reply) { return loginHandler(r, reply); });
    engine.registerCommand(0, kCertificateLogin, [this](const Request &r, Bytes &reply) {
        return certificateLoginHandler(r, reply);
    });
}

// Called with m_mutex held, so the log must not call back into this object. A null entry is fine,
// because Json::Value turns into an object on the first assignment.
void ChannelSecurity::note(const char *event, const Request &request, Json::Value entry)
{
    entry["event"] = event;
    entry["node"] = request.node;
    entry["session"] = Json::UInt64(request.session);
    m_log.add("security", std::move(entry));
}

// Starts or restarts a channel: makes a fresh ephemeral key and sends its public point with the
// certificate and a signature over the point's SHA-512 digest. The signature lets the client check
// that the point came from the certificate's owner. Failure is reported in the status at offset 8,
// and the handler still returns true.
bool ChannelSecurity::certificateHandler(const Request &request, Bytes &reply)
{
    reply = ProtocolEngine::replyFor(request, kCertificateReplySize);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<Session> &slot = m_sessions[request.session];
    if (!slot)
        slot = std::make_unique<Session>();
    Session &s = *slot;
    EVP_PKEY_free(s.ephemeral);
    s.ephemeral = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    uint8_t point[256];
    size_t pointLength = 0;
    uint8_t digest[64];
    Bytes signature;
    const Bytes der = m_certificate ? derOf(m_certificate) : Bytes();
    const bool ok = s.ephemeral && m_key && !der.empty() && der.size() <= 3072 &&
                    EVP_PKEY_get_octet_string_param(s.ephemeral, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                    point, sizeof point, &pointLength) == 1 &&
                    sha(EVP_sha512(), {{point, pointLength}}, digest) &&
                    signDigest(m_key, EVP_sha512(), digest, sizeof digest, signature) &&
                    signature.size() <= 256;
    ERR_clear_error();
    if (!ok) {
        putU32(&reply[8], 1);
        note("certificate", request, Json::Value());
        return true;
    }
    // Each length sits before a field of fixed room, so the offsets do not move with the content:
    // 14 + 3072 = 3086, 3088 + 256 = 3344 and 3346 + 256 = 3602, the reply size. The checks above
    // keep each part within its room.
    putU16(&reply[12], uint16_t(der.size()));
    std::copy(der.begin(), der.end(), reply.begin() + 14);
    putU16(&reply[3086], uint16_t(pointLength));
    memcpy(&reply[3088], point, pointLength);
    putU16(&reply[3344], uint16_t(signature.size()));
    std::copy(signature.begin(), signature.end(), reply.begin() + 3346);
    // The old key stops counting here, so encrypted requests are refused and seal() leaves replies
    // in the clear until the next key agreement.
    s.keyed = false;
    Json::Value e;
    e["ok"] = true;
    note("certificate", request, e);
    return true;
}

// Derives the session key by ECDH between our ephemeral key and the client's point, then exchanges
// the starting IVs. Needs an earlier certificate request in the same session. After a failure the
// ephemeral key is kept, so the client can try again with it.
bool ChannelSecurity::keyAgreementHandler(const Request &request, Bytes &reply)
{
    reply = ProtocolEngine::replyFor(request, kKeyAgreementReplySize);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(request.session);
    Session *s = it == m_sessions.end() ? nullptr : it->second.get();
    const Bytes &p = request.packet;
    // The size test comes before p[900], which keeps the index and the fixed offsets below inside
    // the packet.
    bool ok = s && s->ephemeral && p.size() == kKeyAgreementRequestSize && p[900] == 1;
    const size_t peerLength = ok ? getU16(&p[8]) : 0;
    ok = ok && peerLength > 0 && peerLength <= 256;
    EVP_PKEY *peer = ok ? peerKeyFrom(&p[10], peerLength) : nullptr;
    uint8_t secret[128];
    size_t secretLength = sizeof secret;
    EVP_PKEY_CTX *ctx = peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, s->ephemeral, nullptr) : nullptr;
    // Any failure above leaves ctx null, so ok can be set afresh here without losing it.
    // secretLength goes in as the buffer size and comes out as the real length, 48 bytes for
    // P-384.
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
         EVP_PKEY_derive(ctx, secret, &secretLength) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    ERR_clear_error();
    if (ok) {
        ok = deriveSessionKey(secret, secretLength, s->key) && randomBytes(s->sendIv, kIvSize);
        memcpy(s->recvIv, &p[884], kIvSize);
    }
    OPENSSL_cleanse(secret, sizeof secret);
    Json::Value e;
    e["ok"] = ok;
    if (!ok) {
        // The key or IV may already be overwritten at this point, so an earlier keyed state cannot
        // be kept.
        if (s)
            s->keyed = false;
        putU32(&reply[8], 1);
        note("key-agreement", request, e);
        return true;
    }
    memcpy(&reply[12], s->sendIv, kIvSize);
    // The reply must be complete before this line, since the client has to hash the same bytes.
    // Both packets are taken from offset 8: 893 bytes of request and 20 of reply.
    sha(EVP_sha384(), {{&p[8], p.size() - 8}, {&reply[8], reply.size() - 8}}, s->agreementHash);
    s->keyed = true;
    // A login belongs to the key it was made under, so a new key starts without one.
    s->loggedIn = false;
    s->byCertificate = false;
    std::fill(s->token.begin(), s->token.end(), 0);
    EVP_PKEY_free(s->ephemeral);
    s->ephemeral = nullptr;
    note("key-agreement", request, e);
    return true;
}

// Decides whether a test wants this login refused. Zero refuses none, a negative count refuses
// without end, and a positive one counts down: with 2, the next two attempts fail and the third is
// judged normally.
bool ChannelSecurity::takeLoginRefusal()
{
    if (m_refuseLogins == 0)
        return false;
    if (m_refuseLogins > 0)
        --m_refuseLogins;
    return true;
}

// Operation 0 logs in with a name and password, operation 1 logs out. Both need a request that
// unwrap() decrypted; a clear one is refused here even where clear traffic is allowed.
bool ChannelSecurity::loginHandler(const Request &request, Bytes &reply)
{
    reply = ProtocolEngine::replyFor(request, kLoginReplySize);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(request.session);
    Session *s = it == m_sessions.end() ? nullptr : it->second.get();
    const Bytes &p = request.packet;
    const bool encrypted = s && s->lastDecrypted;
    // A packet too short to hold an operation gets a value that matches neither, so it ends in the
    // refusal below.
    const uint32_t op = p.size() >= 12 ? getU32(&p[8]) : 0xFFFFFFFFu;
    Json::Value e;
    if (op == 1) {
        const bool ok = s && encrypted && s->loggedIn;
        if (ok) {
            e["user"] = s->user;
            s->loggedIn = false;
            s->byCertificate = false;
            std::fill(s->token.begin(), s->token.end(), 0);
        }
        e["ok"] = ok;
        putU32(&reply[8], ok ? 0 : kLoginRefused);
        note("logout", request, e);
        return true;
    }
    if (op != 0 || p.size() != kLoginRequestSize || !s || !encrypted) {
        putU32(&reply[8], kLoginRefused);
        e["ok"] = false;
        note("login", request, e);
        return true;
    }
    // Name and password have 128 bytes each, at 12 and 140, ending at 268, the request size.
    // strnlen stops at the field's end when the text fills it and has no NUL.
    const std::string user(reinterpret_cast<const char *>(&p[12]),
                           strnlen(reinterpret_cast<const char *>(&p[12]), 128));
    const std::string password(reinterpret_cast<const char *>(&p[140]),
                               strnlen(reinterpret_cast<const char *>(&p[140]), 128));
    auto account = m_users.find(user);
    // takeLoginRefusal() runs first, so each well-formed attempt uses up one refusal whether or
    // not the password is right. Malformed requests returned earlier and use up none.
    const bool ok = !takeLoginRefusal() && !m_certificateOnly && account != m_users.end() &&
                    account->second == password;
    e["user"] = user;
    e["method"] = "password";
    e["ok"] = ok;
    if (m_certificateOnly)
        e["refused"] = "certificate only";
    if (ok) {
        s->token = randomToken();
        s->loggedIn = true;
        s->byCertificate = false;
        s->user = user;
        std::copy(s->token.begin(), s->token.end(), reply.begin() + 24);
    } else {
        putU32(&reply[8], kLoginRefused);
    }
    note("login", request, e);
    return true;
}

// Accepts a certificate that equals a registered one byte for byte, or one that verifies against
// the registered CAs. The caller holds m_mutex.
bool ChannelSecurity::clientTrusted(X509 *certificate) const
{
    const Bytes der = derOf(certificate);
    for (const Bytes &trusted : m_trustedClients)
        if (trusted == der)
            return true;
    if (m_clientCas.empty())
        return false;
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    bool ok = store && ctx;
    // The store takes its own reference to each CA, so freeing the store leaves m_clientCas valid.
    for (X509 *ca : m_clientCas)
        ok = ok && X509_STORE_add_cert(store, ca) == 1;
    // No intermediate certificates are supplied, so the chain has to be built from the registered
    // CAs alone.
    ok = ok && X509_STORE_CTX_init(ctx, store, certificate, nullptr) == 1 &&
         X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    ERR_clear_error();
    return ok;
}

// Logs in by certificate, which takes two proofs: the certificate is trusted, and its key signed
// this session's agreement hash. A signature made for another channel covers a different hash and
// fails.
bool ChannelSecurity::certificateLoginHandler(const Request &request, Bytes &reply)
{
    reply = ProtocolEngine::replyFor(request, kCertLoginReplySize);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(request.session);
    Session *s = it == m_sessions.end() ? nullptr : it->second.get();
    const Bytes &p = request.packet;
    Json::Value e;
    e["method"] = "certificate";
    // Taken before any check, so here even a malformed request uses up one refusal, unlike in
    // loginHandler().
    const bool refused = takeLoginRefusal();
    bool ok = s && s->keyed && s->lastDecrypted && p.size() == kCertLoginRequestSize;
    const uint32_t certLength = ok ? getU32(&p[16]) : 0;
    const uint32_t sigLength = ok ? getU32(&p[20]) : 0;
    // The limits match the layout: the signature has 24 to 536 (512 bytes) and the certificate 536
    // to 3600 (3064 bytes). When an earlier check failed both lengths are zero and nothing is
    // read.
    ok = ok && certLength > 0 && certLength <= 3064 && sigLength > 0 && sigLength <= 512;
    X509 *cert = nullptr;
    if (ok) {
        const unsigned char *der = &p[536];
        cert = d2i_X509(nullptr, &der, long(certLength));
    }
    ok = ok && cert && clientTrusted(cert);
    // This key is borrowed from the certificate, so it is not freed separately and the certificate
    // must live until the verification is done.
    EVP_PKEY *key = cert ? X509_get0_pubkey(cert) : nullptr;
    ok = ok && key &&
         verifyDigest(key, EVP_sha384(), s->agreementHash, sizeof s->agreementHash, &p[24],
                      sigLength);
    // Logged for refused logins too, as long as the certificate parses. X509_NAME_oneline cuts the
    // subject to fit the buffer.
    if (cert) {
        char subject[256];
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        e["user"] = subject;
    }
    // Applied last so that a forced refusal still logs the subject.
    ok = ok && !refused;
    X509_free(cert);
    ERR_clear_error();
    e["ok"] = ok;
    if (ok) {
        s->token = randomToken();
        s->loggedIn = true;
        s->byCertificate = true;
        s->user = e["user"].asString();
        std::copy(s->token.begin(), s->token.end(), reply.begin() + 12);
    } else {
        putU32(&reply[8], kLoginRefused);
    }
    note("login", request, e);
    return true;
}

// The commands that set up a channel must work before a key exists, so they pass unencrypted, as
// does everything outside service 0. The top bit of the command is ignored in the comparison.
bool ChannelSecurity::isClearCommand(uint8_t service, uint16_t command)
{
    const uint16_t c = uint16_t(command & 0x7FFF);
    return service != 0 || c == kCommandStatus || c == kGetCertificate || c == kKeyAgreement ||
           c == kCommandPing;
}

// Decides whether a request may proceed and, if it is encrypted, replaces its packet with the
// plaintext. A refusal is Refused when there is no key to answer with, or when the request came in
// the clear; otherwise it is RefusedSealed.
ChannelSecurity::Inbound ChannelSecurity::unwrap(Request &request, Bytes &refusal)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(request.session);
    Session *s = it == m_sessions.end() ? nullptr : it->second.get();
    // Cleared before any return, so a login handler never sees the flag left by an earlier
    // request.
    if (s)
        s->lastDecrypted = false;
    if (isClearCommand(request.service, request.command))
        return Inbound::Clear;
    if ((request.flags & 1) == 0) {
        // Certificate-only mode implies encryption, since a clear request carries no proof of a
        // login.
        if (m_requireEncryption || m_certificateOnly) {
            refusal = ProtocolEngine::channelError(request, kAccessDeniedCode);
            note("refused-clear", request, Json::Value());
            return Inbound::Refused;
        }
        return Inbound::Clear;
    }
    const size_t total = request.packet.size();
    if (!s || !s->keyed) {
        refusal = ProtocolEngine::channelError(request, kAccessDeniedCode);
        note("refused-unkeyed", request, Json::Value());
        return Inbound::Refused;
    }
    // The smallest encrypted packet is 8 + 32 + 16 = 56 bytes: header, token and tag around an
    // empty body. The IV advances even for a packet dropped here, to stay in step with a client
    // that counts each one it sends.
    if (total < 8 + kTokenSize + kTagSize) {
        bumpIv(s->recvIv);
        refusal = ProtocolEngine::channelError(request, kAccessDeniedCode);
        note("refused-short", request, Json::Value());
        return Inbound::RefusedSealed;
    }
    // For a 100-byte packet this is 76 bytes, so plain holds 84 with the header. Cutting off the
    // 32-byte token leaves 52 for the handler.
    const size_t bodyAndToken = total - 8 - kTagSize;
    Bytes plain(8 + bodyAndToken);
    memcpy(plain.data(), request.packet.data(), 8);
    Bytes tag(request.packet.end() - kTagSize, request.packet.end());
    const bool ok =
        aesGcm(false, s->key, s->recvIv, &request.packet[8], bodyAndToken, &plain[8], tag.data());
    // Advanced before the result is looked at, so one damaged packet does not make the following
    // ones fail as well.
    bumpIv(s->recvIv);
    // Refusals of a keyed session travel encrypted, like any other reply.
    auto refuse = [&](const char *event) {
        refusal = ProtocolEngine::channelError(request, kAccessDeniedCode);
        note(event, request, Json::Value());
        return Inbound::RefusedSealed;
    };
    if (!ok)
        return refuse("decrypt-failed");
    const Bytes token(plain.end() - kTokenSize, plain.end());
    plain.resize(plain.size() - kTokenSize);
    const uint32_t op = plain.size() >= 12 ? getU32(&plain[8]) : 0xFFFFFFFFu;
    const bool login =
        (request.command == kLogin && op == 0) || request.command == kCertificateLogin;
    const bool zeroToken =
        std::all_of(token.begin(), token.end(), [](uint8_t b) { return b == 0; });
    // With a login, the token must match, even on a request to log in again. Without one, the
    // token must be all zeros, and requests other than a login pass only if anonymous use is
    // allowed and certificate-only mode is off.
    if (s->loggedIn) {
        if (token != s->token)
            return refuse("bad-token");
        if (m_certificateOnly && !s->byCertificate && !login)
            return refuse("certificate-required");
    } else if (!zeroToken || (!login && (!m_anonymous || m_certificateOnly))) {
        return refuse("no-session");
    }
    request.packet.swap(plain);
    // The length in the request and in the packet header still described the encrypted form;
    // handlers must see the shorter plaintext length.
    request.pktLen = uint16_t(request.packet.size());
    putU16(&request.packet[0], request.pktLen);
    s->lastDecrypted = true;
    return Inbound::Decrypted;
}

// Translates the result of unwrap() for the engine. The return after the switch refuses any value
// the cases do not cover.
PacketFilter::Verdict ChannelSecurity::inbound(Request &request, Bytes &refusal)
{
    switch (unwrap(request, refusal)) {
    case Inbound::Clear:
        return Verdict::Pass;
    case Inbound::Decrypted:
        return Verdict::Decrypted;
    case Inbound::Refused:
        return Verdict::Refuse;
    case Inbound::RefusedSealed:
        return Verdict::RefuseSealed;
    }
    return Verdict::Refuse;
}

// Encrypts a reply in place once the session is keyed; otherwise leaves it alone. The 8-byte
// header stays readable, with its length raised by the tag and bit 0 of byte 7 set, so a 56-byte
// login reply becomes 72 bytes.
void ChannelSecurity::seal(const Request &request, Bytes &reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(request.session);
    if (it == m_sessions.end() || !it->second->keyed || reply.size() < 8)
        return;
    Session &s = *it->second;
    const size_t body = reply.size() - 8;
    Bytes sealed(reply.size() + kTagSize);
    memcpy(sealed.data(), reply.data(), 8);
    putU16(&sealed[0], uint16_t(sealed.size()));
    sealed[7] |= 1;
    if (!aesGcm(true, s.key, s.sendIv, &reply[8], body, &sealed[8], &sealed[8 + body]))
        return;
    bumpIv(s.sendIv);
    // Zero corrupts nothing, a positive count runs down and a negative one goes on without end.
    // The IV has already advanced, so only this reply fails the client's check and the next one
    // decrypts normally.
    if (m_corruptTags != 0) {
        if (m_corruptTags > 0)
            --m_corruptTags;
        sealed.back() ^= 0x5A;
        note("tag-corrupted", request, Json::Value());
    }
    reply.swap(sealed);
}

// Erasing the session wipes its key and makes its token invalid for isSessionToken(). An unknown
// session is ignored.
void ChannelSecurity::endSession(uint64_t session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(session);
}

// Adds an account or replaces its password. Sessions already logged in are not touched, since they
// are checked by token.
void ChannelSecurity::addUser(const std::string &user, const std::string &password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_users[user] = password;
}

// Returns false for an unknown name. A session the user already opened stays logged in.
bool ChannelSecurity::removeUser(const std::string &user)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_users.erase(user) != 0;
}

bool ChannelSecurity::addClientCertificate(const std::string &pem, std::string &error)
{
    X509 *cert = readCertificate(pem);
    if (!cert) {
        error = "not a PEM certificate";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the encoded bytes are kept for comparison, so the parsed certificate can be freed.
    m_trustedClients.push_back(derOf(cert));
    X509_free(cert);
    return true;
}

bool ChannelSecurity::addClientCa(const std::string &pem, std::string &error)
{
    X509 *cert = readCertificate(pem);
    if (!cert) {
        error = "not a PEM certificate";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list takes ownership of the certificate, which reset() or the destructor frees.
    m_clientCas.push_back(cert);
    return true;
}

// Governs encrypted requests without a login; clear requests are governed by
// setRequireEncryption() and setCertificateOnly().
void ChannelSecurity::setAnonymous(bool allowed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_anonymous = allowed;
}

void ChannelSecurity::setRequireEncryption(bool required)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requireEncryption = required;
}

// Refuses clear requests and password logins, and limits sessions already logged in by password to
// logging in again.
void ChannelSecurity::setCertificateOnly(bool only)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_certificateOnly = only;
}

void ChannelSecurity::corruptTags(int64_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_corruptTags = count;
}

void ChannelSecurity::refuseLogins(int64_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseLogins = count;
}

// Reports settings and sessions for inspection. Passwords, keys and tokens are left out; accounts
// appear by name only.
Json::Value ChannelSecurity::describe() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v;
    Json::Value users(Json::arrayValue);
    for (const auto &u : m_users)
        users.append(u.first);
    v["users"] = users;
    v["trusted_clients"] = Json::UInt(m_trustedClients.size());
    v["client_cas"] = Json::UInt(m_clientCas.size());
    v["anonymous"] = m_anonymous;
    v["require_encryption"] = m_requireEncryption;
    v["certificate_only"] = m_certificateOnly;
    v["corrupt_tags"] = Json::Int64(m_corruptTags);
    v["refuse_logins"] = Json::Int64(m_refuseLogins);
    Json::Value sessions(Json::arrayValue);
    for (const auto &s : m_sessions) {
        Json::Value e;
        e["session"] = Json::UInt64(s.first);
        e["keyed"] = s.second->keyed;
        e["logged_in"] = s.second->loggedIn;
        e["by_certificate"] = s.second->byCertificate;
        e["user"] = s.second->user;
        sessions.append(e);
    }
    v["sessions"] = sessions;
    return v;
}

// Tells whether a text is the token of a session now logged in, by password or certificate. The
// length test keeps std::equal within the text.
bool ChannelSecurity::isSessionToken(const std::string &token) const
{
    if (token.size() != kTokenSize)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &entry : m_sessions) {
        const Session *s = entry.second.get();
        if (s && s->loggedIn && std::equal(s->token.begin(), s->token.end(), token.begin()))
            return true;
    }
    return false;
}

// Returns accounts, trusted certificates and switches to their starting state. The BMC's own key
// and certificate are kept too.
void ChannelSecurity::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Open channels keep their keys and logins, as open nodes stay open.
    m_users.clear();
    m_trustedClients.clear();
    for (X509 *ca : m_clientCas)
        X509_free(ca);
    m_clientCas.clear();
    m_anonymous = true;
    m_requireEncryption = false;
    m_certificateOnly = false;
    m_corruptTags = 0;
    m_refuseLogins = 0;
}

} // namespace bmc
