#include "vrsrv/channelsecurity.h"

#include "vrsrv/debuglog.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<bool> s_SecurityDisabled{false};

constexpr uint16_t kStatusCommand = 0x0002;
constexpr uint16_t kGetCertificateCommand = 0x0140;
constexpr uint16_t kKeyAgreementCommand = 0x0141;
constexpr uint32_t kSessionTokenLength = 32;
} // namespace

void BlifSec_Initialize()
{
    s_SecurityDisabled = false;
}

void BlifDisableSecurity()
{
    s_SecurityDisabled = true;
}

void BlifEnableSecurity()
{
    s_SecurityDisabled = false;
}

bool BlifIsSecurityDisabled()
{
    return s_SecurityDisabled;
}

int32_t BlifIsSecuritySupported()
{
    return 0;
}

int32_t BlifSec_CreateChannel(CHANNEL *)
{
    return BLIFERR_Success;
}

void BlifSec_CloseChannel(CHANNEL *) {}

int32_t BlifSec_NegotiateEncryption(CHANNEL *)
{
    VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifSec_NegotiateEncryption: Encryption not required\n");
    return BLIFERR_NotSupported;
}

int32_t BlifSec_Authenticate(CHANNEL *)
{
    VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifSec_Authenticate: Authentication not required\n");
    return BLIFERR_NotSupported;
}

bool BlifSec_ShouldEncryptPacket(const void *packet)
{
    BLIFHDR header;
    memcpy(&header, packet, sizeof header);
    if (header.ServiceId != 0)
        return false;
    switch (uint16_t(header.Command & 0x7FFF)) {
    case kStatusCommand:
    case kGetCertificateCommand:
    case kKeyAgreementCommand:
    case BLIF_PING_COMMAND:
        return false;
    default:
        return true;
    }
}

int32_t BlifSec_PrepareSendPacket(CHANNEL *, const void *packet, uint32_t length, void *out,
                                  uint32_t *newLength)
{
    if (length > BLIF_MAX_PACKET) {
        *newLength = 0;
        return BLIFERR_InvalidSize;
    }
    memcpy(out, packet, length);
    *newLength = length;
    return BLIFERR_Success;
}

int32_t BlifSec_ProcessRecvPacket(CHANNEL *, const void *received, uint32_t receivedLength,
                                  void *out, uint32_t *outLength)
{
    const uint32_t n = receivedLength < *outLength ? receivedLength : *outLength;
    memcpy(out, received, n);
    *outLength = n;
    return BLIFERR_Success;
}

int32_t BlifSec_GetSessionKey(CHANNEL *, void *, uint32_t *keyLength)
{
    if (*keyLength < kSessionTokenLength)
        return BLIFERR_BufferTooSmall;
    return BLIFERR_NotSupported;
}

void BlifSec_ClearCredentials() {}
