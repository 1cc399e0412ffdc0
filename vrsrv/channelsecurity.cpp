/*
 * Takes a channel through its secured life and keeps the module-wide state that all channels
 * share. Negotiation reads the BMC's status, fetches and parses its certificate, sends the key
 * agreement and completes the key in the channel's block; authentication then logs in and stores
 * the session token there. After that the send and receive hooks encrypt and decrypt, and closing
 * logs out before the block is destroyed. The order matters: the generation must be known before a
 * login or logout is tried, and the certificate login is built from the block that negotiation
 * filled. Credentials are guarded by a mutex, the status values are atomics.
 */
#include "vrsrv/channelsecurity.h"

#include "vrsrv/blifsecchannel.h"
#include "vrsrv/config.h"
#include "vrsrv/credentials.h"
#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/obscure.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/testseams.h"
#include "vrsrv/textutil.h"

#include <openssl/crypto.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

using namespace blifsec;

namespace {

// The module's state: the login credentials of every channel, the switch,
// and what the last status query told of the BMC.
struct BlifSecModuleState {
    // Guards the credentials only. Login holds it for the whole login, so a change of credentials
    // waits and can't free texts or a key that are in use.
    std::mutex credentialsMutex;
    VRSRV_PROCESSED_CREDENTIALS credentials{}; // type 0 until set
    std::atomic<bool> securityDisabled{false};
    // 0 until a status query succeeds; the logins and Logout treat it like generations 1 to 4 and
    // refuse.
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> versionWord{0};
    std::atomic<uint32_t> securityState{0};
};

// A function-local static is built on the first call, and the language makes that first call
// thread-safe, so no start-up order is needed.
BlifSecModuleState &moduleState()
{
    static BlifSecModuleState state;
    return state;
}

// Past the last status field channel security reads (the security state).
constexpr uint32_t kStatusFieldsEnd = 73;

// The channel must already have its block; there is no null check here, which is why
// BlifSec_CloseChannel tests the pointer itself before it goes on.
BLIFSEC_CHANNEL &blockOf(CHANNEL *channel)
{
    return *channel->Security;
}

int32_t exchangeTimeout()
{
    // The setting is unsigned but the exchange takes a signed count: 3,000,000,000 would turn
    // negative without the clamp. SetConfig already holds the value to 86,400,000, one day.
    const uint32_t ms = vrsrv::GetConfig().channelExchangeTimeoutMs;
    return ms > uint32_t(INT_MAX) ? INT_MAX : int32_t(ms);
}

// Reads bytes 8 to 11, so callers first make sure with shortReply that the packet has at least 12
// bytes. memcpy is used because a byte buffer promises no alignment for a 32-bit read.
uint32_t replyStatus(const uint8_t *reply)
{
    uint32_t status;
    memcpy(&status, reply + 8, sizeof status);
    return status;
}

// A reply that ends before the last field read is malformed; what the
// zeroed buffer holds past its end must never count as an answer.
int32_t shortReply(const char *step, const uint8_t *reply, uint32_t needed)
{
    // The length is stored low byte first: 0x2C, 0x01 gives 0x012C, or 300. It is what the packet
    // claims, not a count of bytes received.
    const uint32_t pktLen = uint32_t(reply[0] | (reply[1] << 8));
    if (pktLen >= needed)
        return BLIFERR_Success;
    VRSRV_DEBUG(VRSRV_DEBUG_E, "%s: Short reply (PktLen=%04X, needed %04X)\n", step, pktLen,
                needed);
    return EPROTO;
}

// Caps the claimed length at the buffer, so that a parser given the result can't run past the end:
// a claim of 65535 yields bufferLength.
uint32_t replyLength(const uint8_t *reply, uint32_t bufferLength)
{
    const uint32_t pktLen = uint32_t(reply[0] | (reply[1] << 8));
    return pktLen < bufferLength ? pktLen : bufferLength;
}

int32_t exchange(CHANNEL *channel, const uint8_t *request, uint8_t *reply, uint32_t replyLength)
{
    // Without this a reply left unfilled would show whatever the memory held before. Zeroed, it
    // claims length 0, and shortReply turns it down.
    memset(reply, 0, replyLength);
    return BlifPacketExchange(channel, request, reply, replyLength);
}

// Needs a reply buffer of kCertificateReplyLength bytes. Only the length and the status are
// checked here; the certificate data is left to ParseCertificateReply, which gets the capped
// length from BlifSec_NegotiateEncryption.
int32_t GetCertificate(CHANNEL *channel, uint8_t *reply)
{
    uint8_t request[kCertificateRequestLength] = {};
    PutHeader(request, kCertificateRequestLength, kCertificateSequence, kGetCertificateCommand,
              BLIF_PACKET_ENCRYPTED);
    request[8] = 1;
    const int32_t rc = exchange(channel, request, reply, kCertificateReplyLength);
    if (rc != BLIFERR_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "GetCertificate: Transaction failed (%d)\n", rc);
        return rc;
    }
    if (shortReply("GetCertificate", reply, 12) != BLIFERR_Success)
        return EPROTO;
    if (replyStatus(reply) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "GetCertificate: Command failed (%u)\n", replyStatus(reply));
        return BLIFERR_CommandFailed;
    }
    return BLIFERR_Success;
}

// Sends a request that the caller has already filled through KeyAgreement_ECDHE and checks the
// answer's form. What the reply means for the key is worked out later by CompleteKeyAgreement.
int32_t KeyAgreement(CHANNEL *channel, const uint8_t *request, uint8_t *reply)
{
    const int32_t rc = exchange(channel, request, reply, kKeyAgreementReplyLength);
    if (rc != BLIFERR_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KeyAgreement: Transaction failed (%d)\n", rc);
        return rc;
    }
    // Length is checked in two steps. A refusal may be as short as 12 bytes and should still be
    // reported as BLIFERR_CommandFailed, so the full length is demanded only once the status is 0.
    if (shortReply("KeyAgreement", reply, 12) != BLIFERR_Success)
        return EPROTO;
    if (replyStatus(reply) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KeyAgreement: Command failed (%u)\n", replyStatus(reply));
        return BLIFERR_CommandFailed;
    }
    // The receive IV and the hash take the whole reply.
    if (shortReply("KeyAgreement", reply, kKeyAgreementReplyLength) != BLIFERR_Success)
        return EPROTO;
    return BLIFERR_Success;
}

int32_t LoginWithPassword(CHANNEL *channel, const char *user, const char *password)
{
    // An unknown generation, 0, is refused here too, so a status query must have succeeded before
    // any login.
    if (moduleState().generation <= 4)
        return BLIFERR_NotSupported;
    uint8_t request[kLoginRequestLength];
    uint8_t reply[kLoginReplyLength];
    BuildPasswordLogin(request, user, password);
    const int32_t rc = exchange(channel, request, reply, sizeof reply);
    // Wiped before the result is looked at, so the password leaves the stack on success and
    // failure alike. OPENSSL_cleanse is used because a compiler may drop a plain memset of a
    // buffer that is not read again.
    OPENSSL_cleanse(request, sizeof request);
    if (rc != BLIFERR_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "LoginWithPassword: Transaction failed (%d)\n", rc);
        return rc;
    }
    if (shortReply("LoginWithPassword", reply, 12) != BLIFERR_Success)
        return EPROTO;
    if (replyStatus(reply) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "LoginWithPassword: Command failed (%u)\n", replyStatus(reply));
        return BLIFERR_CommandFailed;
    }
    // The token ends the reply.
    if (shortReply("LoginWithPassword", reply, kLoginReplyLength) != BLIFERR_Success)
        return EPROTO;
    // The token starts at byte 24 in this reply but at byte 12 in the certificate login's, so the
    // two copies can't be merged as they stand.
    memcpy(blockOf(channel).SessionToken, reply + 24, kTokenLength);
    OPENSSL_cleanse(reply, sizeof reply);
    return BLIFERR_Success;
}

// Proves the login with the given key instead of a password. The key is only borrowed: it stays
// with the credentials record or the caller, and Login's lock keeps the record from being released
// meanwhile.
int32_t LoginWithCertificate(CHANNEL *channel, vrsrv::crypto::PublicKeyContext *key)
{
    if (moduleState().generation <= 4)
        return BLIFERR_NotSupported;
    BLIFSEC_CHANNEL &block = blockOf(channel);
    if (!key) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "LoginWithCertificate: Client certificate private key is required\n");
        return BLIFERR_AccessDenied;
    }
    std::vector<uint8_t> request(kCertificateLoginRequestLength);
    int32_t rc = BuildCertificateLogin(block, *key, request.data());
    // The checks form one chain without early returns, so the wipes of reply, request and hash
    // below run whichever step fails.
    if (rc == BLIFERR_Success) {
        uint8_t reply[kCertificateLoginReplyLength];
        rc = exchange(channel, request.data(), reply, sizeof reply);
        if (rc != BLIFERR_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "LoginWithCertificate: Transaction failed (%d)\n", rc);
        } else if (shortReply("LoginWithCertificate", reply, 12) != BLIFERR_Success) {
            rc = EPROTO;
        } else if (replyStatus(reply) != 0) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "LoginWithCertificate: Command failed (%u)\n",
                        replyStatus(reply));
            rc = BLIFERR_CommandFailed;
        } else if (shortReply("LoginWithCertificate", reply, kCertificateLoginReplyLength) !=
                   BLIFERR_Success) {
            rc = EPROTO;
        } else {
            memcpy(block.SessionToken, reply + 12, kTokenLength);
        }
        OPENSSL_cleanse(reply, sizeof reply);
    }
    OPENSSL_cleanse(request.data(), request.size());
    // The hash is cleared after one attempt, successful or not, so another certificate login on
    // this channel needs a new key agreement first. The early returns above leave it untouched.
    OPENSSL_cleanse(block.KeyAgreementHash, sizeof block.KeyAgreementHash);
    return rc;
}

// Login by the module's credential type.
int32_t Login(CHANNEL *channel)
{
    BlifSecModuleState &state = moduleState();
    // Held across the packet exchange, not just for the read, because the login works on the
    // record's own pointers. Other channels' logins therefore wait for this one.
    std::lock_guard<std::mutex> lock(state.credentialsMutex);
    const VRSRV_PROCESSED_CREDENTIALS &c = state.credentials;
    switch (c.Type) {
    // Types 0, 1 and 2 send no packet. They succeed and leave the session token empty, which later
    // steps read as no session.
    case 0:
        VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifSec_Authenticate: CredentialType = Default\n");
        return BLIFERR_Success;
    case 1:
        VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifSec_Authenticate: CredentialType = None\n");
        return BLIFERR_Success;
    case 2:
        VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifSec_Authenticate: CredentialType = System service\n");
        return BLIFERR_Success;
    case 5: {
        // The record keeps only obscured texts; the plain copies exist just for this login and
        // both are wiped below, also when only one of them could be revealed.
        char *user = vrsrv::RevealText(c.pszObscuredUserName);
        char *password = vrsrv::RevealText(c.pszObscuredPassword);
        int32_t rc = BLIFERR_AccessDenied;
        if (!user || !password)
            VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_Authenticate: Invalid credentials\n");
        else
            rc = LoginWithPassword(channel, user, password);
        vrsrv::WipeAndFree(user);
        vrsrv::WipeAndFree(password);
        return rc;
    }
    case 8:
        return LoginWithCertificate(channel, c.pKeyContext);
    // Takes in the types without a login of their own, such as the 9 that ProcessCredentials
    // stores for a session token.
    default:
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_Authenticate: Invalid CredentialType\n");
        return BLIFERR_AccessDenied;
    }
}

int32_t Logout(CHANNEL *channel)
{
    if (moduleState().generation <= 4)
        return BLIFERR_NotSupported;
    BLIFSEC_CHANNEL &block = blockOf(channel);
    // A zero first byte marks an empty token, here as in BlifSec_Authenticate and
    // BlifSec_GetSessionKey. With no session there is nothing to end, and that counts as success.
    if (block.SessionToken[0] == 0)
        return BLIFERR_Success;
    // A channel that waits for a reset gets no logout packet; the token stays in the block.
    if (BlifNeedsReset(channel) != 0)
        return BLIFERR_NotReady;
    VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifSecurity: CHANNEL %p (%d): Ending session\n",
                static_cast<void *>(channel), channel->ChannelNumber);
    uint8_t request[kLoginRequestLength];
    uint8_t reply[kLoginReplyLength];
    BuildLogout(request);
    const int32_t rc = exchange(channel, request, reply, sizeof reply);
    if (rc != BLIFERR_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSecurity: Logout transaction failed (%d)\n", rc);
        return rc;
    }
    if (shortReply("Logout", reply, 12) != BLIFERR_Success)
        return EPROTO;
    if (replyStatus(reply) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSecurity: Logout failed (%u)\n", replyStatus(reply));
        return BLIFERR_CommandFailed;
    }
    // Cleared only once the BMC has accepted the logout. After a failure the token remains until
    // the block is destroyed.
    memset(block.SessionToken, 0, sizeof block.SessionToken);
    return BLIFERR_Success;
}

} // namespace

// A crypto failure is not returned to the caller. It turns the switch off, and
// BlifIsSecuritySupported then answers 0 without asking the BMC.
void BlifSec_Initialize()
{
    if (vrsrv::crypto::Initialize() != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "Crypto services aren't available and QLIF Security isn't supported.\n");
        moduleState().securityDisabled = true;
    } else {
        moduleState().securityDisabled = false;
    }
}

void BlifDisableSecurity()
{
    moduleState().securityDisabled = true;
}

void BlifEnableSecurity()
{
    moduleState().securityDisabled = false;
}

bool BlifIsSecurityDisabled()
{
    return moduleState().securityDisabled;
}

int32_t BlifIsSecuritySupported()
{
    BlifSecModuleState &state = moduleState();
    if (state.securityDisabled)
        return 0;
    // The BMC is asked only while the generation is unknown; after one success the stored value
    // answers. The switch is tested first, so disabled security causes no traffic.
    if (state.generation == 0)
        (void)UpdateStatus(); // a failure leaves the generation 0, answered below
    // Read once, so that both tests below judge the same value even if another thread stores a new
    // one.
    const uint32_t generation = state.generation;
    if (generation == 0)
        return -1;
    return generation <= 4 ? 0 : 1;
}

// Makes no status query. An unknown generation does not count as one without login: generation 0
// with no credentials gives 0, generation 3 gives 1 whatever is set.
int32_t BlifHasCredentials()
{
    BlifSecModuleState &state = moduleState();
    const uint32_t generation = state.generation;
    if (state.securityDisabled || (generation >= 1 && generation <= 4))
        return 1;
    std::lock_guard<std::mutex> lock(state.credentialsMutex);
    return state.credentials.Type != 0 ? 1 : 0;
}

int32_t BlifUseCredentials(const VRSRV_CREDENTIALS *credentials)
{
    if (!credentials) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifUseCredentials: Invalid parameter: pCredentials == NULL\n");
        return BLIFERR_InvalidParameter;
    }
    BlifSecModuleState &state = moduleState();
    std::lock_guard<std::mutex> lock(state.credentialsMutex);
    // Must come before ProcessCredentials, which clears the record without freeing what it points
    // to. If the new credentials are then refused, the old ones are gone; only a null argument
    // leaves them in place.
    vrsrv::ReleaseCredentials(&state.credentials);
    return TranslateErrorCode(ProcessCredentials(credentials, &state.credentials));
}

// Several library codes fold into one channel error, and a code without a case becomes
// BLIFERR_GeneralFailure. A certificate file that can't be read reaches this point as
// VRSRV_RC_AccessDenied, since ProcessCredentials has already converted it.
int32_t TranslateErrorCode(int32_t code)
{
    switch (code) {
    case VRSRV_RC_Success:
        return BLIFERR_Success;
    case VRSRV_RC_Canceled:
        return BLIFERR_NotReady;
    case VRSRV_RC_InvalidData:
    case VRSRV_RC_ConflictingOptions:
        return EPROTO;
    case VRSRV_RC_MissingParameter:
    case VRSRV_RC_InvalidParameter:
        return BLIFERR_InvalidParameter;
    case VRSRV_RC_AccessDenied:
        return BLIFERR_AccessDenied;
    case VRSRV_RC_NotSupported:
        return BLIFERR_NotSupported;
    default:
        return BLIFERR_GeneralFailure;
    }
}

int32_t UpdateStatus()
{
    HCHANNEL channel = nullptr;
    int32_t rc = BlifCreateSpecial(&channel, 8);
    if (rc == BLIFERR_Success)
        rc = UpdateStatus(channel);
    else
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSecurity: UpdateStatus failed (%d)\n", rc);
    // Tests the handle and not the result, so a channel is closed whether or not the status query
    // on it succeeded.
    if (channel)
        (void)BlifClose(channel); // clean-up: the status read's result is what counts
    return rc;
}

int32_t UpdateStatus(HCHANNEL channel)
{
    uint8_t request[kStatusRequestLength];
    PutHeader(request, kStatusRequestLength, kStatusSequence, kStatusCommand, 0);
    uint8_t reply[kStatusReplyLength] = {};
    int32_t rc =
        BlifPacketExchangeSpecifyTimeout(channel, request, reply, sizeof reply, exchangeTimeout());
    // Each check runs only if the one before passed, so the first failure is the one returned. A
    // reply of 72 bytes with status 0 still ends as EPROTO, as 73 are needed.
    if (rc == BLIFERR_Success)
        rc = shortReply("UpdateStatus", reply, 12);
    if (rc == BLIFERR_Success && replyStatus(reply) != 0)
        rc = BLIFERR_CommandFailed;
    // A cut reply would read as an old generation without security.
    if (rc == BLIFERR_Success)
        rc = shortReply("UpdateStatus", reply, kStatusFieldsEnd);
    if (rc != BLIFERR_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSecurity: UpdateStatus failed (%d)\n", rc);
        return rc;
    }
    const Status status = ParseStatus(reply);
    BlifSecModuleState &state = moduleState();
    // Stored only after every check, so a failed query leaves the values of the last good one in
    // force.
    state.generation = status.generation;
    state.versionWord = status.versionWord;
    state.securityState = status.securityState;
    VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifSecurity: Oxa %u, version word %08X, security state %u\n",
                status.generation, status.versionWord, status.securityState);
    return BLIFERR_Success;
}

// Sends nothing: the key comes later from BlifSec_NegotiateEncryption and the token from
// BlifSec_Authenticate.
int32_t BlifSec_CreateChannel(CHANNEL *channel)
{
    BlifSecConstructBlock(channel->Security);
    return BLIFERR_Success;
}

void BlifSec_CloseChannel(CHANNEL *channel)
{
    if (!channel->Security)
        return;
    // The logout has to come before the block is destroyed, since it reads the token there. Its
    // failure is only logged and never stops the clean-up; BLIFERR_NotSupported is the normal
    // answer for generations without security and isn't worth a warning.
    const int32_t rc = Logout(channel);
    if (rc != BLIFERR_Success && rc != BLIFERR_NotSupported)
        VRSRV_DEBUG(VRSRV_DEBUG_W, "BlifSec_CloseChannel: Logout failed (%d)\n", rc);
    BlifSecDestroyBlock(channel->Security, BLIFSEC_CHANNEL_SIZE);
}

int32_t BlifSec_NegotiateEncryption(CHANNEL *channel)
{
    // Asked anew for each negotiation instead of relying on the stored generation. The results
    // come back through the module state, from which they are read below.
    int32_t rc = UpdateStatus(channel);
    if (rc != BLIFERR_Success)
        return rc;
    BlifSecModuleState &state = moduleState();
    const Status status = {state.generation, state.versionWord, state.securityState};
    // Tested before the generation on purpose: BLIFERR_NotSupported tells the caller that no
    // encryption is needed, so a BMC that the CNSA rule refuses must get BLIFERR_AccessDenied
    // first.
    if (CnsaRefuses(status)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "BlifSec_NegotiateEncryption: SuiteB/CNSA requires Oxa 5 v1.40 or later, "
                    "returning BLIFERR_AccessDenied (%d)\n",
                    int(BLIFERR_AccessDenied));
        return BLIFERR_AccessDenied;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifSec_NegotiateEncryption: Using %s key agreement\n", "ECDHE");
    if (status.generation <= 4)
        return BLIFERR_NotSupported;

    BLIFSEC_CHANNEL &block = blockOf(channel);
    std::vector<uint8_t> certificateReply(kCertificateReplyLength);
    rc = GetCertificate(channel, certificateReply.data());
    if (rc != BLIFERR_Success)
        return rc;
    CertificateReply parsed;
    if (!ParseCertificateReply(certificateReply.data(),
                               replyLength(certificateReply.data(), kCertificateReplyLength),
                               parsed)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifSec_KeyAgreement_ECDHE: Certificate parse failed\n");
        return BLIFERR_AccessDenied;
    }
    uint8_t request[kKeyAgreementRequestLength] = {};
    PutHeader(request, kKeyAgreementRequestLength, kKeyAgreementSequence, kKeyAgreementCommand,
              BLIF_PACKET_ENCRYPTED);
    // Writes the rest of the request behind the header set above, using the parsed certificate
    // reply and the default CA files. Nothing is sent if it fails.
    rc = KeyAgreement_ECDHE(block, parsed, vrsrv::crypto::PublicKeyContext::kDefaultCaFiles, 2,
                            request);
    if (rc != BLIFERR_Success)
        return rc;
    uint8_t reply[kKeyAgreementReplyLength];
    rc = KeyAgreement(channel, request, reply);
    if (rc != BLIFERR_Success)
        return rc;
    // Needs the request exactly as it was sent along with the reply, so neither buffer may be
    // changed or reused before this call.
    return CompleteKeyAgreement(block, request, reply);
}

int32_t BlifSec_Authenticate(CHANNEL *channel)
{
    BLIFSEC_CHANNEL &block = blockOf(channel);
    // Drops the token of an earlier login, so that a failed or packetless login can't pass for a
    // session.
    memset(block.SessionToken, 0, sizeof block.SessionToken);
    int32_t rc = Login(channel);
    // The BMC answered but refused the login, which callers see as denied access. Transport errors
    // and malformed replies keep their own codes.
    if (rc == BLIFERR_CommandFailed)
        rc = BLIFERR_AccessDenied;
    if (rc == BLIFERR_Success && block.SessionToken[0] != 0)
        VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifSecurity: CHANNEL %p (%d): Created session\n",
                    static_cast<void *>(channel), channel->ChannelNumber);
    return rc;
}

bool BlifSec_ShouldEncryptPacket(const void *packet)
{
    // The packet must hold at least a whole header. It is copied because the pointer may not be
    // aligned for the structure.
    BLIFHDR header;
    memcpy(&header, packet, sizeof header);
    if (header.ServiceId != 0)
        return false;
    // Bit 15 is masked off, so a command with it set is judged like the one without: 0x8002 counts
    // as 0x0002. Certificate and key agreement must travel in the clear because they run before a
    // key exists.
    switch (uint16_t(header.Command & 0x7FFF)) {
    case kStatusCommand:
    case kGetCertificateCommand:
    case kKeyAgreementCommand:
    case kPingCommand:
        return false;
    default:
        return true;
    }
}

// Encrypts whatever it is given; unlike the receive side it doesn't ask
// BlifSec_ShouldEncryptPacket, so that choice belongs to the caller.
int32_t BlifSec_PrepareSendPacket(CHANNEL *channel, const void *packet, uint32_t length, void *out,
                                  uint32_t *newLength)
{
    return EncryptPacket(blockOf(channel), packet, length, static_cast<uint8_t *>(out), newLength);
}

int32_t BlifSec_ProcessRecvPacket(CHANNEL *channel, const void *received, uint32_t receivedLength,
                                  void *out, uint32_t *outLength)
{
    // Decided from the received header itself. A clear packet is cut to the room given without an
    // error: 500 bytes into 300 copies 300 and reports 300.
    if (!BlifSec_ShouldEncryptPacket(received)) {
        const uint32_t n = receivedLength < *outLength ? receivedLength : *outLength;
        memcpy(out, received, n);
        *outLength = n;
        return BLIFERR_Success;
    }
    // Decryption is handed the channel's one scratch buffer, so two receives on the same channel
    // must not overlap.
    return DecryptPacket(blockOf(channel), static_cast<const uint8_t *>(received), receivedLength,
                         static_cast<uint8_t *>(out), outLength, channel->ScratchBuffer);
}

// keyLength is the buffer's size going in and kTokenLength coming out. On either error it is left
// unchanged, so the needed size isn't reported.
int32_t BlifSec_GetSessionKey(CHANNEL *channel, void *key, uint32_t *keyLength)
{
    if (*keyLength < kTokenLength)
        return BLIFERR_BufferTooSmall;
    const BLIFSEC_CHANNEL &block = blockOf(channel);
    if (block.SessionToken[0] == 0)
        return BLIFERR_NotSupported;
    memcpy(key, block.SessionToken, kTokenLength);
    *keyLength = kTokenLength;
    return BLIFERR_Success;
}

void BlifSec_ClearCredentials()
{
    BlifSecModuleState &state = moduleState();
    // std::mutex is not recursive, so this must not be called by code that already holds the lock.
    std::lock_guard<std::mutex> lock(state.credentialsMutex);
    vrsrv::ReleaseCredentials(&state.credentials);
}

namespace vrsrv {
void ResetChannelSecurityState()
{
    BlifSecModuleState &state = moduleState();
    // Back to unknown, so the next BlifIsSecuritySupported asks the BMC again.
    state.generation = 0;
    state.versionWord = 0;
    state.securityState = 0;
    state.securityDisabled = false;
    BlifSec_ClearCredentials();
}
} // namespace vrsrv
