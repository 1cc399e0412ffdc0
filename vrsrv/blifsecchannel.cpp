/*
 * Sets up and runs an encrypted channel to the BMC. ParseCertificateReply locates the BMC's
 * certificate and signed key, KeyAgreement_ECDHE checks them, derives the session key and fills
 * the request, and CompleteKeyAgreement takes the receive IV and a hash from the reply. After that
 * EncryptPacket and DecryptPacket can carry traffic, starting with the login packets built here.
 * The state shared by these steps lives in BLIFSEC_CHANNEL: the key, the cipher, one IV per
 * direction, the session token and the hash that a certificate login signs.
 */
#include "vrsrv/blifsecchannel.h"

#include "vrsrv/channel.h"
#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/ecdh.h"
#include "vrsrv/msgdigest.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/stat.h>

// The block is constructed inside storage of this fixed size, so a larger type would write past
// its end.
static_assert(sizeof(BLIFSEC_CHANNEL) <= BLIFSEC_CHANNEL_SIZE, "security block fits its storage");
static_assert(alignof(BLIFSEC_CHANNEL) <= 16, "security block storage is 16-byte aligned");

// The cipher has no key until KeyAgreement_ECDHE sets one, so packets can't be encrypted before
// that.
BLIFSEC_CHANNEL::BLIFSEC_CHANNEL() : SessionKey(vrsrv::crypto::kAes256Gcm), Cipher(nullptr)
{
    memset(SendIv, 0, sizeof SendIv);
    memset(RecvIv, 0, sizeof RecvIv);
    memset(SessionToken, 0, sizeof SessionToken);
    memset(KeyAgreementHash, 0, sizeof KeyAgreementHash);
}

BLIFSEC_CHANNEL::~BLIFSEC_CHANNEL()
{
    SessionKey.Wipe();
}

void BlifSecConstructBlock(void *storage)
{
    // Placement new allocates nothing: the caller provides the storage and must end the block's
    // life with BlifSecDestroyBlock.
    new (storage) BLIFSEC_CHANNEL();
}

void BlifSecDestroyBlock(void *storage, size_t size)
{
    // The destructor runs first because it still uses the members; wiping the storage before it
    // would leave it working on zeroed objects.
    static_cast<BLIFSEC_CHANNEL *>(storage)->~BLIFSEC_CHANNEL();
    OPENSSL_cleanse(storage, size);
}

namespace blifsec {

namespace {

// KeyAgreement_ECDHE returns this for each of its failures, so only the debug log tells the causes
// apart.
constexpr uint32_t kAccessDenied = 13;

// GetCertificate reply.
constexpr size_t kCertificateLength = 12;
// Each field is a 16-bit length followed by room of fixed size: 14 + 3072 = 3086 is where the
// key's length starts, and 3088 + 256 = 3344 is where the signature's starts.
constexpr size_t kCertificate = 14;
constexpr size_t kCertificateMax = 3072;
constexpr size_t kPublicKeyLength = 3086;
constexpr size_t kPublicKey = 3088;
constexpr size_t kPublicKeyMax = 256;
constexpr size_t kSignatureLength = 3344;
constexpr size_t kSignature = 3346;
constexpr size_t kSignatureMax = 256;
// KeyAgreement request and reply.
constexpr size_t kOurKeyLength = 8;
constexpr size_t kOurKey = 10;
constexpr size_t kOurKeyMax = 256;
// The marker at 900 follows directly, which leaves 16 bytes for the IV.
constexpr size_t kSendIvSlot = 884;
constexpr size_t kKeyAgreementMarker = 900;
constexpr size_t kRecvIvSlot = 12;
// Logins.
constexpr size_t kLoginOperation = 8;
constexpr size_t kLoginUser = 12;
// The user text has 128 bytes from 12, so the password starts at 140.
constexpr size_t kLoginPassword = 140;
constexpr size_t kLoginTextSize = 128;
constexpr size_t kCertLoginCertificateLength = 16;
constexpr size_t kCertLoginSignatureLength = 20;
constexpr size_t kCertLoginSignature = 24;
constexpr size_t kCertLoginSignatureMax = 512;
// The certificate follows the signature's full room, 24 + 512 = 536, however short the signature
// is.
constexpr size_t kCertLoginCertificate = 536;
constexpr size_t kCertLoginCertificateMax = 3064;

// These checks tie the last field to the packet length, so changing an offset or a size alone
// stops the build.
static_assert(kSignature + kSignatureMax == kCertificateReplyLength, "certificate reply layout");
static_assert(kCertLoginCertificate + kCertLoginCertificateMax == kCertificateLoginRequestLength,
              "certificate login layout");
static_assert(kKeyAgreementMarker + 1 == kKeyAgreementRequestLength, "key agreement layout");

uint16_t getU16(const uint8_t *p)
{
    // Puts the low byte first whatever the host's byte order, and needs no alignment.
    return uint16_t(p[0] | (p[1] << 8));
}

void putU16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void putU32(uint8_t *p, uint32_t v)
{
    // Copies the value in the host's byte order; memcpy allows an unaligned target.
    memcpy(p, &v, sizeof v);
}

bool fileExists(const char *path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts, while a directory or a null
    // path does not.
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool anyExists(const char *const *files, size_t count)
{
    for (size_t i = 0; files && i < count; ++i)
        if (fileExists(files[i]))
            return true;
    return false;
}

// Checks the BMC's certificate against the CA files. Without CA files a
// failure is only reported; with one, it ends the negotiation.
bool certificateAccepted(const vrsrv::crypto::PublicKeyContext &certificate,
                         const char *const *caFiles, size_t caFileCount)
{
    const int32_t rc = certificate.ValidateCertificate(caFiles, caFileCount);
    if (rc == 0)
        return true;
    // What counts is a file present on disk, not the list itself: a list naming only missing files
    // does not enforce the check.
    const bool enforced = anyExists(caFiles, caFileCount);
    // Self-signed and default certificates are expected here and get only a warning. Other
    // failures are logged as errors, yet without a CA file they are accepted as well.
    if (!enforced && (rc == VRSRV_RC_SelfSignedCertificate || rc == VRSRV_RC_DefaultCertificate)) {
        VRSRV_DEBUG(VRSRV_DEBUG_W,
                    "BlifSec_KeyAgreement_ECDHE: Can't validate Oxa certificate: %s\n",
                    vrsrv::GetErrorText(rc));
        return true;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_E,
                "BlifSec_KeyAgreement_ECDHE: Oxa certificate validation failed: %s\n",
                vrsrv::GetErrorText(rc));
    if (enforced) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "BlifSec_KeyAgreement_ECDHE: A trusted CA file is present; refusing the Oxa "
                    "certificate\n");
        return false;
    }
    return true;
}

} // namespace

void PutHeader(uint8_t *packet, uint16_t length, uint16_t sequence, uint16_t command, uint8_t flags)
{
    const BLIFHDR header = {length, sequence, command, 0, flags};
    memcpy(packet, &header, sizeof header);
}

Status ParseStatus(const uint8_t *reply)
{
    Status s;
    // Controller types up to 5 map to a fixed generation; later types report it in byte 71, where
    // 0 is taken as 3. No length is passed, so the caller must supply at least 73 bytes.
    const uint8_t controllerType = reply[68];
    if (controllerType <= 3)
        s.generation = 1;
    else if (controllerType == 4)
        s.generation = 2;
    else if (controllerType == 5)
        s.generation = 3;
    else
        s.generation = reply[71] != 0 ? reply[71] : 3;
    // Packs the generation above two version bytes so that versions compare as plain numbers:
    // generation 5 with bytes 1 and 0x27 gives 0x05012700.
    s.versionWord = (s.generation << 24) | (uint32_t(reply[17]) << 16) | (uint32_t(reply[16]) << 8);
    // Byte 72 is used only from generation 5 on; earlier ones get the fixed state 3.
    s.securityState = s.generation <= 4 ? 3 : reply[72];
    return s;
}

bool CnsaRefuses(const Status &status)
{
    // The low byte FF takes in the whole version 0x050127. Generations up to 4 never get this far,
    // because ParseStatus gives them state 3.
    return status.securityState >= 6 && status.versionWord <= 0x050127FF;
}

bool ParseCertificateReply(const uint8_t *reply, size_t length, CertificateReply &out)
{
    // Makes the three pointers null in a refused reply. The lengths may already be filled in by
    // then, so only the return value counts.
    memset(&out, 0, sizeof out);
    // Bytes beyond the known layout are ignored, and the check below guarantees that all three
    // length fields were received.
    length = std::min<size_t>(length, kCertificateReplyLength);
    if (length < kSignature)
        return false;
    out.certificateLength = getU16(reply + kCertificateLength);
    out.publicKeyLength = getU16(reply + kPublicKeyLength);
    out.signatureLength = getU16(reply + kSignatureLength);
    // Only the signature is compared with the received length, since it comes last: a short reply
    // may end within its room, while the fields before it are already known to be there.
    if (out.certificateLength == 0 || out.certificateLength > kCertificateMax ||
        out.publicKeyLength == 0 || out.publicKeyLength > kPublicKeyMax ||
        out.signatureLength == 0 || out.signatureLength > kSignatureMax ||
        kSignature + out.signatureLength > length)
        return false;
    // The pointers lead into reply, so that buffer must outlive out.
    out.certificate = reply + kCertificate;
    out.publicKey = reply + kPublicKey;
    out.signature = reply + kSignature;
    return true;
}

int32_t KeyAgreement_ECDHE(BLIFSEC_CHANNEL &block, const CertificateReply &reply,
                           const char *const *caFiles, size_t caFileCount, uint8_t *request)
{
    using namespace vrsrv::crypto;
    // Clears the body but not the header, which the caller fills. Unused bytes must have a fixed
    // value because the whole body is hashed later.
    memset(request + sizeof(BLIFHDR), 0, kKeyAgreementRequestLength - sizeof(BLIFHDR));

    PublicKeyContext certificate;
    if (certificate.ImportCertificate(reply.certificate, reply.certificateLength, kEncodingDer) !=
        0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_KeyAgreement_ECDHE: Certificate parse failed\n");
        return kAccessDenied;
    }
    if (!certificateAccepted(certificate, caFiles, caFileCount))
        return kAccessDenied;

    memset(block.SendIv, 0, sizeof block.SendIv);
    // Each negotiation starts from a fresh random IV; bytes of SendIv beyond kIvLength, if there
    // are any, stay zero.
    if (GenerateRandomBytes(block.SendIv, kIvLength) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_KeyAgreement_ECDHE: Can't make an IV\n");
        return kAccessDenied;
    }

    uint8_t digest[64];
    // The signature covers the SHA-512 digest of the BMC's ECDH key. Verifying it with the
    // certificate's key ties the exchange to the certificate's owner; without it the certificate
    // would say nothing about who sent the key.
    int32_t rc = _CreateMsgDigest(kSha512, reply.publicKey, reply.publicKeyLength, digest,
                                  sizeof digest, nullptr, 0);
    if (rc == 0)
        rc = certificate.VerifyMsgDigest(kSha512, digest, sizeof digest, reply.signature,
                                         reply.signatureLength);
    memset(digest, 0xFF, sizeof digest);
    if (rc != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "BlifSec_KeyAgreement_ECDHE: Unable to verify Oxa's ECDH public key\n");
        return kAccessDenied;
    }

    ECDH ecdh;
    // Holds the room on entry to the export and the real length after it.
    size_t ourKeyLength = kOurKeyMax;
    // The order matters: the curve comes before the key pair, and the shared secret needs both our
    // pair and the peer's key. The chain stops at the first step that fails.
    if (ecdh.SetCurve(kEcdhP384) != 0 || ecdh.GenerateKeyPair() != 0 ||
        ecdh.ExportOurPublicKey(request + kOurKey, &ourKeyLength) != 0 ||
        ecdh.ImportPeerPublicKey(reply.publicKey, reply.publicKeyLength) != 0 ||
        ecdh.ComputeSharedSecret() != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_KeyAgreement_ECDHE: ECDH failed\n");
        return kAccessDenied;
    }
    putU16(request + kOurKeyLength, uint16_t(ourKeyLength));

    if (ecdh.DeriveKey(kDeriveQlif, block.SessionKey) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_KeyAgreement_ECDHE: Can't derive the session key\n");
        return kAccessDenied;
    }
    // The cipher gets the key only after derivation has filled it.
    block.Cipher.SetKey(&block.SessionKey);

    // Tells the BMC the IV our first packet will use. It must be copied before EncryptPacket
    // advances it.
    memcpy(request + kSendIvSlot, block.SendIv, sizeof block.SendIv);
    request[kKeyAgreementMarker] = 1;
    return 0;
}

int32_t CompleteKeyAgreement(BLIFSEC_CHANNEL &block, const uint8_t *request, const uint8_t *reply)
{
    // Hashes the request body and then the reply body, without their headers. The request must be
    // the same bytes that were sent, and a certificate login signs the result, which binds the
    // login to this negotiation.
    vrsrv::crypto::MsgDigest hash(vrsrv::crypto::kSha384);
    hash.Update(request + sizeof(BLIFHDR), kKeyAgreementRequestLength - sizeof(BLIFHDR));
    hash.Update(reply + sizeof(BLIFHDR), kKeyAgreementReplyLength - sizeof(BLIFHDR));
    if (hash.Finish(block.KeyAgreementHash, sizeof block.KeyAgreementHash) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KeyAgreement: Can't generate KeyAgreement packet hash\n");
        return kAccessDenied;
    }
    // Taken only once the hash succeeded, so a failure keeps the former IV.
    memcpy(block.RecvIv, reply + kRecvIvSlot, sizeof block.RecvIv);
    return 0;
}

void BuildPasswordLogin(uint8_t *request, const char *user, const char *password)
{
    // The cleared bytes also end the texts: at most 127 of 128 are copied, so a longer user name
    // or password is cut and a zero still follows it.
    memset(request, 0, kLoginRequestLength);
    PutHeader(request, kLoginRequestLength, kLoginSequence, kLoginCommand, BLIF_PACKET_ENCRYPTED);
    putU32(request + kLoginOperation, 0);
    memcpy(request + kLoginUser, user, strnlen(user, kLoginTextSize - 1));
    memcpy(request + kLoginPassword, password, strnlen(password, kLoginTextSize - 1));
}

void BuildLogout(uint8_t *request)
{
    memset(request, 0, kLoginRequestLength);
    PutHeader(request, kLoginRequestLength, kLogoutSequence, kLoginCommand, BLIF_PACKET_ENCRYPTED);
    // Logout uses the login's command and layout; operation 1 instead of 0 tells them apart, and
    // the text fields stay zero.
    putU32(request + kLoginOperation, 1);
}

int32_t BuildCertificateLogin(const BLIFSEC_CHANNEL &block, vrsrv::crypto::PublicKeyContext &client,
                              uint8_t *request)
{
    memset(request, 0, kCertificateLoginRequestLength);
    PutHeader(request, kCertificateLoginRequestLength, kCertificateLoginSequence,
              kCertificateLoginCommand, BLIF_PACKET_ENCRYPTED);
    // The certificate is sent and the private key signs, so a context lacking either can't log in
    // this way.
    if (!client.HasCertificate() || !client.HasPublicKey() || !client.HasPrivateKey()) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "LoginWithCertificate: Client certificate private key is required\n");
        return kAccessDenied;
    }
    size_t certificateLength = kCertLoginCertificateMax;
    if (client.ExportCertificate(request + kCertLoginCertificate, &certificateLength,
                                 vrsrv::crypto::kEncodingDer) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "LoginWithCertificate: Can't get client certificate\n");
        return kAccessDenied;
    }
    putU32(request + kCertLoginCertificateLength, uint32_t(certificateLength));
    size_t signatureLength = kCertLoginSignatureMax;
    // The size is checked before signing, because a signature over 512 bytes would run into the
    // certificate already placed at 536.
    if (client.GetSignatureSize() > kCertLoginSignatureMax ||
        client.SignMsgDigest(vrsrv::crypto::kSha384, block.KeyAgreementHash,
                             sizeof block.KeyAgreementHash, request + kCertLoginSignature,
                             &signatureLength) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "LoginWithCertificate: Can't sign with client certificate\n");
        return kAccessDenied;
    }
    putU32(request + kCertLoginSignatureLength, uint32_t(signatureLength));
    return 0;
}

void IncrementIv(uint8_t *iv)
{
    // Only bytes 8 to 11 change, as a counter in the host's byte order; the first eight stay as
    // negotiated.
    uint32_t counter;
    memcpy(&counter, iv + 8, sizeof counter);
    ++counter;
    memcpy(iv + 8, &counter, sizeof counter);
}

int32_t EncryptPacket(BLIFSEC_CHANNEL &block, const void *packet, uint32_t length, uint8_t *out,
                      uint32_t *newLength)
{
    *newLength = 0;
    // Below the header size the body length computed later would wrap round.
    if (length > kMaxPlainPacket || length < sizeof(BLIFHDR)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_PrepareSendPacket: Packet is too large\n");
        return BLIFERR_InvalidSize;
    }
    memcpy(out, packet, length);
    // Fills the rest up to kMaxPacket, so out must have that much room however short the packet
    // is.
    memset(out + length, 0xFF, kMaxPacket - length);
    // The header is not encrypted, so the receiver can read the flag and the length before it
    // decrypts.
    out[7] |= BLIF_PACKET_ENCRYPTED;
    memcpy(out + length, block.SessionToken, kTokenLength);
    // The token is encrypted together with the body: a 100-byte packet encrypts its 92 bytes after
    // the header plus the token.
    const uint32_t bodyLength = length - uint32_t(sizeof(BLIFHDR)) + kTokenLength;
    size_t produced = bodyLength;
    // Encrypts in place and puts the tag right behind the encrypted token.
    const int32_t rc = block.Cipher.EncryptWithTag(
        out + sizeof(BLIFHDR), bodyLength, out + sizeof(BLIFHDR), &produced, block.SendIv,
        kIvLength, out + length + kTokenLength, kTagLength);
    if (rc != 0 || produced != bodyLength) {
        // The plain packet (a password login, say) must not stay behind.
        OPENSSL_cleanse(out, kMaxPacket);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_PrepareSendPacket: Encryption failed\n");
        return kAccessDenied;
    }
    const uint32_t total = length + kTokenLength + kTagLength;
    // The length field must cover the token and the tag too, since the receiver finds the tag from
    // the packet's end.
    putU16(out, uint16_t(total));
    *newLength = total;
    // GCM must not use an IV twice with one key, so each packet produced moves it on. A failed
    // call yields no packet and leaves it as it was.
    IncrementIv(block.SendIv);
    return 0;
}

int32_t DecryptPacket(BLIFSEC_CHANNEL &block, const uint8_t *received, uint32_t receivedLength,
                      uint8_t *out, uint32_t *outLength, uint8_t *scratch)
{
    // outLength brings in the room and takes out the result, so it is read before being cleared;
    // on any failure it stays 0.
    const uint32_t room = *outLength;
    *outLength = 0;
    // The BMC spent an IV on this packet whatever happens to it here.
    struct Advance {
        // The destructor runs at every return, after the decryption has used the IV. Advancing
        // only on success would leave the two sides a step apart after one bad packet.
        uint8_t *iv;
        ~Advance() { IncrementIv(iv); }
    } advance{block.RecvIv};

    // Reads the length field only if a whole header arrived.
    const uint32_t pktLen = receivedLength >= sizeof(BLIFHDR) ? getU16(received) : 0;
    if (receivedLength < sizeof(BLIFHDR) || pktLen > receivedLength) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "BlifSec_ProcessRecvPacket: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
                    receivedLength, pktLen);
        return EPROTO;
    }
    // A packet with an empty body still has a header and a tag; anything shorter would make the
    // subtractions below wrap round.
    if (pktLen < sizeof(BLIFHDR) + kTagLength || pktLen > kMaxPacket) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_ProcessRecvPacket: Runt packet (PktLen=%04X)\n",
                    pktLen);
        return EPROTO;
    }
    const uint32_t plainLength = pktLen - kTagLength;
    const uint32_t bodyLength = plainLength - uint32_t(sizeof(BLIFHDR));
    // Decrypts straight into out when it is large enough, else into scratch, which must hold the
    // whole plain packet because the tag is checked over all of it.
    uint8_t *target = room < receivedLength - kTagLength ? scratch : out;
    memcpy(target, received, sizeof(BLIFHDR));
    // The header handed to the caller gives the length without the tag.
    putU16(target, uint16_t(plainLength));
    size_t produced = bodyLength;
    const int32_t rc = block.Cipher.DecryptWithTag(
        received + sizeof(BLIFHDR), bodyLength, target + sizeof(BLIFHDR), &produced, block.RecvIv,
        kIvLength, received + plainLength, kTagLength);
    if (rc == VRSRV_RC_IncorrectGcmTag) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_ProcessRecvPacket: GCM tag mismatch\n");
        return kAccessDenied;
    }
    if (rc != 0 || produced != bodyLength) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_ProcessRecvPacket: Decryption failed\n");
        return kAccessDenied;
    }
    // A packet longer than the caller's room is cut to fit and still reported as success.
    const uint32_t copied = std::min(plainLength, room);
    if (target == scratch)
        memcpy(out, scratch, copied);
    *outLength = copied;
    return 0;
}

} // namespace blifsec
