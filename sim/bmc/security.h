#pragma once

// The BMC's side of channel security, per channel session (one open of a
// node): its certificate and a fresh ECDH P-384 key signed with the
// certificate's key (0x0140), the key agreement that sets the AES-256-GCM
// session key and both IVs (0x0141), password login and logout (0x0078)
// and certificate login (0x014A), and the encrypted packet form: a request
// with bit 0 of PacketFlags is header, ciphertext of body || 32-byte
// session token, 16-byte tag; its reply is header, ciphertext of the body,
// tag. Each direction's IV counter (bytes 8 to 11, little-endian) moves
// on by one per packet.

#include "bytes.h"
#include "eventlog.h"
#include "protocol.h"
#include "testconstants.h"

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace bmc {

class ChannelSecurity : public PacketFilter
{
public:
    static constexpr uint16_t kGetCertificate = 0x0140;
    static constexpr uint16_t kKeyAgreement = 0x0141;
    static constexpr uint16_t kLogin = 0x0078;
    static constexpr uint16_t kCertificateLogin = 0x014A;
    static constexpr uint32_t kLoginRefused = kivtest::kLoginStatusRefused;

    enum class Inbound {
        Clear,         // not encrypted: handle as it is
        Decrypted,     // request now holds the plain packet; seal the reply
        Refused,       // send refusal instead of handling it, as it is
        RefusedSealed, // send refusal instead of handling it, sealed
    };

    explicit ChannelSecurity(EventLog &log);
    ~ChannelSecurity() override;
    ChannelSecurity(const ChannelSecurity &) = delete;
    ChannelSecurity &operator=(const ChannelSecurity &) = delete;

    // A new EC P-384 key and a self-signed certificate for it.
    bool generateIdentity(std::string &error);
    // The certificate and its private key from PEM texts (RSA or EC P-384).
    bool setIdentity(const std::string &certificatePem, const std::string &keyPem,
                     std::string &error);
    // The certificate in DER form.
    Bytes certificateDer() const;

    void registerCommands(ProtocolEngine &engine);

    // Every packet written to a node passes here first. Status, ping and
    // the certificate and key-agreement exchanges (and other services) are
    // always clear; other packets are encrypted once a key is agreed.
    Inbound unwrap(Request &request, Bytes &refusal);
    // Encrypts a reply (after Decrypted or RefusedSealed) for its session.
    void seal(const Request &request, Bytes &reply);
    static bool isClearCommand(uint8_t service, uint16_t command);
    // The node was closed: its session's keys go.
    void endSession(uint64_t session);

    // The same as the protocol engine's filter.
    Verdict inbound(Request &request, Bytes &refusal) override;
    void outbound(const Request &request, Bytes &reply) override { seal(request, reply); }
    void release(uint64_t session) override { endSession(session); }

    // Control: login accounts, trusted client certificates, behaviour.
    void addUser(const std::string &user, const std::string &password);
    bool removeUser(const std::string &user);
    // A client certificate (PEM) that may log in, or a CA whose leaves may.
    bool addClientCertificate(const std::string &pem, std::string &error);
    bool addClientCa(const std::string &pem, std::string &error);
    // Accept encrypted commands that carry no session token.
    void setAnonymous(bool allowed);
    // Refuse management commands sent in the clear.
    void setRequireEncryption(bool required);
    // Only sessions logged in with a trusted client certificate are served:
    // password logins, anonymous and clear management commands are refused.
    void setCertificateOnly(bool only);
    // The next count encrypted replies carry a wrong GCM tag.
    void corruptTags(int64_t count);
    // The next count logins are refused whatever they carry.
    void refuseLogins(int64_t count);
    Json::Value describe() const;
    // The token of a logged-in channel session (it also opens a Redfish
    // session over the channel).
    bool isSessionToken(const std::string &token) const;
    // Accounts, trust and faults dropped; the identity and the sessions of
    // open nodes stay.
    void reset();

private:
    // Takes ownership of both; frees the identity they replace.
    void replaceIdentity(EVP_PKEY *key, X509 *certificate);
    struct Session;

    bool certificateHandler(const Request &request, Bytes &reply);
    bool keyAgreementHandler(const Request &request, Bytes &reply);
    bool loginHandler(const Request &request, Bytes &reply);
    bool certificateLoginHandler(const Request &request, Bytes &reply);
    bool clientTrusted(X509 *certificate) const;
    bool takeLoginRefusal();
    void note(const char *event, const Request &request, Json::Value entry);

    EventLog &m_log;
    mutable std::mutex m_mutex;
    EVP_PKEY *m_key = nullptr;
    X509 *m_certificate = nullptr;
    std::map<uint64_t, std::unique_ptr<Session>> m_sessions;
    std::map<std::string, std::string> m_users;
    std::vector<Bytes> m_trustedClients; // DER
    std::vector<X509 *> m_clientCas;
    bool m_anonymous = true;
    bool m_requireEncryption = false;
    bool m_certificateOnly = false;
    int64_t m_corruptTags = 0;
    int64_t m_refuseLogins = 0;
};

// The channel session key from an ECDH secret: one block of HMAC-SHA-512
// keyed with SHA-384(secret) and 16 zero bytes over counter 1, the label,
// a zero, the context and the length 512 (both numbers 32-bit LE).
bool deriveSessionKey(const uint8_t *secret, size_t length, uint8_t key[32]);

} // namespace bmc
