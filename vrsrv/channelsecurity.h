#pragma once

// Channel security: on BMCs of generation 5 and later a channel fetches the
// BMC's certificate and signed ECDH key, agrees an AES-256-GCM session key
// (ECDHE on P-384), logs in with the module's credentials and then sends
// every management packet encrypted with the session token inside. Here
// are the module switch and credentials, the status query that tells the
// generation, and the hooks the channel protocol calls when a channel is
// created, prepared, used and closed.

#include "vrsrv/channel.h"

#include <cstdint>

struct VRSRV_CREDENTIALS;

// Called by the first BlifInitialize; clears an earlier BlifDisableSecurity.
void BlifSec_Initialize();
void BlifDisableSecurity();
void BlifEnableSecurity();
[[nodiscard]] bool BlifIsSecurityDisabled();
// 1 when channels should use security, 0 when not, -1 when unknown.
[[nodiscard]] int32_t BlifIsSecuritySupported();
// 1 when no login credentials are needed or some are set, else 0.
[[nodiscard]] int32_t BlifHasCredentials();
// The login credentials of every channel from now on; a channel error.
[[nodiscard]] int32_t BlifUseCredentials(const VRSRV_CREDENTIALS *credentials);
// A library return code as a channel error.
[[nodiscard]] int32_t TranslateErrorCode(int32_t code);
// The status query (on a channel of its own, or on the given one): sets
// the generation, version word and security state; a channel error.
[[nodiscard]] int32_t UpdateStatus();
[[nodiscard]] int32_t UpdateStatus(HCHANNEL channel);

[[nodiscard]] int32_t BlifSec_CreateChannel(CHANNEL *channel);
void BlifSec_CloseChannel(CHANNEL *channel);
// 0, a channel error, or 95 when the BMC needs no encryption.
[[nodiscard]] int32_t BlifSec_NegotiateEncryption(CHANNEL *channel);
// 0, a channel error, or 95 when no login is required.
[[nodiscard]] int32_t BlifSec_Authenticate(CHANNEL *channel);
// Whether a packet (and its reply) travels encrypted: every service-0
// packet except status, certificate, key agreement and ping.
[[nodiscard]] bool BlifSec_ShouldEncryptPacket(const void *packet);
[[nodiscard]] int32_t BlifSec_PrepareSendPacket(CHANNEL *channel, const void *packet,
                                                uint32_t length, void *out, uint32_t *newLength);
// Copies at most *outLength bytes of the reply and reports the length.
[[nodiscard]] int32_t BlifSec_ProcessRecvPacket(CHANNEL *channel, const void *received,
                                                uint32_t receivedLength, void *out,
                                                uint32_t *outLength);
[[nodiscard]] int32_t BlifSec_GetSessionKey(CHANNEL *channel, void *key, uint32_t *keyLength);
// Forgets the module's login credentials (the last BlifTerminate).
void BlifSec_ClearCredentials();
