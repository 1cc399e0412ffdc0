#pragma once

// The security block of one channel and the steps of channel security that
// need no channel: the layouts of the security exchanges, the key
// agreement's crypto, and the AES-256-GCM packet form.
//
// Encrypted packet made from a plain packet of n bytes: the plain header
// (PktLen n + 48, bit 0 of PacketFlags set), then the ciphertext of the
// plain body followed by the 32-byte session token, then the 16-byte tag.
// Replies carry no token: plain n bytes become n + 16. IV bytes 8 to 11
// are a little-endian counter that moves on by one per packet.

#include "vrsrv/symmetriccipher.h"
#include "vrsrv/symmetrickey.h"

#include <cstddef>
#include <cstdint>

namespace vrsrv {
namespace crypto {
class PublicKeyContext;
}
} // namespace vrsrv

struct BLIFSEC_CHANNEL {
    BLIFSEC_CHANNEL();
    ~BLIFSEC_CHANNEL();
    BLIFSEC_CHANNEL(const BLIFSEC_CHANNEL &) = delete;
    BLIFSEC_CHANNEL &operator=(const BLIFSEC_CHANNEL &) = delete;

    vrsrv::crypto::SymmetricKey SessionKey; // AES-256 for GCM
    vrsrv::crypto::SymmetricCipher Cipher;  // bound to SessionKey once derived
    uint8_t SendIv[16];                     // 12 IV bytes in a 16-byte slot
    uint8_t RecvIv[16];
    uint8_t SessionToken[32]; // all zero while no session exists
    uint8_t KeyAgreementHash[48];
};

// The block lives in the storage the channel protocol sets aside for it.
void BlifSecConstructBlock(void *storage);
// Destroys the key and cipher objects and wipes the whole storage.
void BlifSecDestroyBlock(void *storage, size_t size);

namespace blifsec {

// Sequence numbers and commands of the security exchanges.
constexpr uint16_t kStatusSequence = 0xFF01;
constexpr uint16_t kCertificateSequence = 0xFF03;
constexpr uint16_t kKeyAgreementSequence = 0xFF04;
constexpr uint16_t kLoginSequence = 0xFF05;
constexpr uint16_t kLogoutSequence = 0xFF06;
constexpr uint16_t kCertificateLoginSequence = 0xFF07;

constexpr uint16_t kStatusCommand = 0x0002;
constexpr uint16_t kGetCertificateCommand = 0x0140;
constexpr uint16_t kKeyAgreementCommand = 0x0141;
constexpr uint16_t kLoginCommand = 0x0078;
constexpr uint16_t kCertificateLoginCommand = 0x014A;
constexpr uint16_t kPingCommand = 0x0FFF;

constexpr uint16_t kStatusRequestLength = 8;
constexpr uint32_t kStatusReplyLength = 100;
constexpr uint16_t kCertificateRequestLength = 10;
constexpr uint32_t kCertificateReplyLength = 3602;
constexpr uint16_t kKeyAgreementRequestLength = 901;
constexpr uint32_t kKeyAgreementReplyLength = 28;
constexpr uint16_t kLoginRequestLength = 268;
constexpr uint32_t kLoginReplyLength = 56;
constexpr uint16_t kCertificateLoginRequestLength = 3600;
constexpr uint32_t kCertificateLoginReplyLength = 44;

constexpr uint32_t kTokenLength = 32;
constexpr uint32_t kTagLength = 16;
constexpr uint32_t kIvLength = 12;
// The largest plain packet that still fits 4096 bytes once encrypted.
constexpr uint32_t kMaxPlainPacket = 4048;
constexpr uint32_t kMaxPacket = 4096;

// Writes a header: PktLen, Sequence, Command, service 0, PacketFlags.
void PutHeader(uint8_t *packet, uint16_t length, uint16_t sequence, uint16_t command,
               uint8_t flags);

// What the status reply tells channel security.
struct Status {
    uint32_t generation;
    uint32_t versionWord; // generation << 24 | major << 16 | minor << 8
    uint32_t securityState;
};
// Reads a status reply of kStatusReplyLength bytes.
Status ParseStatus(const uint8_t *reply);
// The suite-B/CNSA security states need firmware 1.40 or later on
// generation 5.
[[nodiscard]] bool CnsaRefuses(const Status &status);

// The GetCertificate reply, pointing into the reply buffer.
struct CertificateReply {
    const uint8_t *certificate;
    uint32_t certificateLength;
    const uint8_t *publicKey;
    uint32_t publicKeyLength;
    const uint8_t *signature;
    uint32_t signatureLength;
};
// False when a length is 0 or larger than its field.
[[nodiscard]] bool ParseCertificateReply(const uint8_t *reply, size_t length,
                                         CertificateReply &out);

// The key agreement up to the exchange: checks the BMC's certificate
// (validation failures stop it only when one of caFiles exists), its
// signature over the SHA-512 digest of the BMC's ECDH key, makes our
// P-384 key pair, derives the session key, binds the cipher, draws the
// send IV and fills the body of the kKeyAgreementRequestLength request.
// 0, or 13 (access denied).
[[nodiscard]] int32_t KeyAgreement_ECDHE(BLIFSEC_CHANNEL &block, const CertificateReply &reply,
                                         const char *const *caFiles, size_t caFileCount,
                                         uint8_t *request);
// After a successful exchange: the hash over both bodies and the receive
// IV from the reply. 0, or 13.
[[nodiscard]] int32_t CompleteKeyAgreement(BLIFSEC_CHANNEL &block, const uint8_t *request,
                                           const uint8_t *reply);

// The password login request; texts are cut to 127 characters.
void BuildPasswordLogin(uint8_t *request, const char *user, const char *password);
void BuildLogout(uint8_t *request);
// The certificate login request: our certificate and a signature over the
// key-agreement hash. 0, or 13 with the reason logged.
[[nodiscard]] int32_t BuildCertificateLogin(const BLIFSEC_CHANNEL &block,
                                            vrsrv::crypto::PublicKeyContext &client,
                                            uint8_t *request);

// Encrypts a plain packet into out (kMaxPacket bytes) under SendIv and
// moves the send counter on. 22 for a packet above kMaxPlainPacket (new
// length 0), 13 when encryption fails.
[[nodiscard]] int32_t EncryptPacket(BLIFSEC_CHANNEL &block, const void *packet, uint32_t length,
                                    uint8_t *out, uint32_t *newLength);
// Decrypts a received packet under RecvIv into out (at most *outLength
// bytes; scratch holds kMaxPacket bytes for a short out) and reports the
// plain length; the receive counter moves on also after a failure.
// 71 for a packet shorter than its PktLen or too short to hold a tag, 13
// for a tag mismatch or another decryption failure.
[[nodiscard]] int32_t DecryptPacket(BLIFSEC_CHANNEL &block, const uint8_t *received,
                                    uint32_t receivedLength, uint8_t *out, uint32_t *outLength,
                                    uint8_t *scratch);

// Moves the counter in bytes 8 to 11 of an IV on by one.
void IncrementIv(uint8_t *iv);

} // namespace blifsec
