#pragma once

// Channel security as the channel protocol sees it: the module switch and
// the hooks called when a channel is created, prepared, used and closed.
// Channels run in the clear: none is security-capable, negotiation answers
// that the BMC needs no encryption and login that none is required.

#include "vrsrv/channel.h"

#include <cstdint>

// Called by the first BlifInitialize; clears an earlier BlifDisableSecurity.
void BlifSec_Initialize();
void BlifDisableSecurity();
void BlifEnableSecurity();
bool BlifIsSecurityDisabled();
// 1 when channels should use security, 0 when not, -1 when unknown.
int32_t BlifIsSecuritySupported();

int32_t BlifSec_CreateChannel(CHANNEL *channel);
void BlifSec_CloseChannel(CHANNEL *channel);
// 0, a channel error, or 95 when the BMC needs no encryption.
int32_t BlifSec_NegotiateEncryption(CHANNEL *channel);
// 0, a channel error, or 95 when no login is required.
int32_t BlifSec_Authenticate(CHANNEL *channel);
// Whether a packet (and its reply) travels encrypted: every service-0
// packet except status, certificate, key agreement and ping.
bool BlifSec_ShouldEncryptPacket(const void *packet);
int32_t BlifSec_PrepareSendPacket(CHANNEL *channel, const void *packet, uint32_t length, void *out,
                                  uint32_t *newLength);
// Copies at most *outLength bytes of the reply and reports the length.
int32_t BlifSec_ProcessRecvPacket(CHANNEL *channel, const void *received, uint32_t receivedLength,
                                  void *out, uint32_t *outLength);
int32_t BlifSec_GetSessionKey(CHANNEL *channel, void *key, uint32_t *keyLength);
// Forgets the module's login credentials (the last BlifTerminate).
void BlifSec_ClearCredentials();
