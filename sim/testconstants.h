#pragma once

// Constants shared by the tests and the BMC emulator. They are written
// here independently of the library, so a wrong value in one is caught
// by the other.

#include <cstdint>

namespace kivtest {

// Channel session-key derivation: one counter-mode block of HMAC-SHA-512
// keyed with SHA-384(secret) || 16 zero bytes over
// counter(1, LE32) || label || 0x00 || context || 512 (LE32).
constexpr char kQlifLabel[] = "QLIFSESS";         // 8 characters
constexpr char kQlifContext[] = "CHANNEL-AES256"; // 14 characters
static_assert(sizeof kQlifLabel - 1 == 8, "label is 8 characters");
static_assert(sizeof kQlifContext - 1 == 14, "context is 14 characters");

// Known answer: secret = bytes 0x00..0x2F (48 bytes, a P-384 secret).
constexpr uint8_t kQlifKatSecret[48] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
constexpr char kQlifKatKeyHex[] =
    "fc57c21645c318f456cd6eeae880529ea618cbaa3463ef989adbc61efa688bee";

// Issuer of the BMC's factory default certificate, as printed on one line
// (short names, ", " between fields, certificate order): 97 characters.
constexpr char kDefaultCertificateIssuer[] =
    "C=US, ST=Texas, L=RoundRock, O=Oxa Systems, OU=Baseboard Management Controller, "
    "CN=Oxa Default CA";
static_assert(sizeof kDefaultCertificateIssuer - 1 == 97, "issuer is 97 characters");
// The same name in the form `openssl req -subj` takes.
constexpr char kDefaultCertificateSubj[] =
    "/C=US/ST=Texas/L=RoundRock/O=Oxa Systems/OU=Baseboard Management Controller/CN=Oxa Default CA";

// SMBIOS fixtures.
constexpr char kSmbiosProductName[] = "Hostline Server Mk10";
constexpr char kSmbiosUuidText[] = "03020100-0504-0706-0809-0A0B0C0D0E0F"; // bytes 00..0F
constexpr uint16_t kVnicDefaultTestPort = 8443;

// Reply statuses of the emulator's blob store and repository commands.
constexpr uint32_t kBlobStatusMoreFollow = 1;     // listing: more pages
constexpr uint32_t kBlobStatusEtagMismatch = 100; // precondition failed
constexpr uint32_t kBlobStatusBusy = 101;
constexpr uint32_t kBlobStatusNotFound = 202;
constexpr uint32_t kBlobStatusExists = 217;
constexpr uint32_t kBlobStatusInvalid = 222;
constexpr uint32_t kBlobStatusTooLarge = 227;
// Reply status of a refused channel login.
constexpr uint32_t kLoginStatusRefused = 1;

// Byte i of the emulator's generated test data ("size" instead of bytes).
constexpr uint8_t patternByte(uint64_t i)
{
    return uint8_t((i * 131 + 7) % 251);
}

// Application-token derivation: key-based KDF (SP 800-108 feedback mode,
// HMAC-SHA-384) keyed with the 16 bytes of the seed's hexadecimal digits,
// label = host-app name, context = host-app id, IV = SHA-384(key), 16
// bytes out as lower-case hexadecimal. Known answer (from the openssl
// command line's KBKDF):
constexpr char kAppTokenKatSeed[] = "00112233445566778899aabbccddeeff";
constexpr char kAppTokenKatName[] = "kiv";
constexpr char kAppTokenKatId[] = "c30e8b3b-ff6f-4aa2-98df-2ac09f86bb4e";
constexpr char kAppTokenKatDerived[] = "a893d2bcf7a7819af10a339440d778a8";

// The BMC emulator inside sim/sandbox (--bmc): this variable names its
// control socket.
constexpr char kBmcControlEnv[] = "KIV_BMC_CONTROL";

// PCI ids of the BMC's host-side functions, as the kernel shows them in
// /sys/bus/pci/devices/*/{vendor,device,subsystem_vendor,subsystem_device}.
constexpr char kPciVendorA[] = "0x1f7a";
constexpr char kPciVendorB[] = "0x1f7b";
constexpr char kPciDeviceA[] = "0x2c10";
constexpr char kPciDeviceB[] = "0x2c11";
// Subsystem device of the virtual-NIC generation (type 7).
constexpr char kPciSubsystemVnic[] = "0x07a7";
// Subsystem devices of the channel-attached generations (type 100).
constexpr char kPciSubsystemChannelA[] = "0x05a5";
constexpr char kPciSubsystemChannelB[] = "0x06a6";
// A foreign function's ids.
constexpr char kPciForeignVendor[] = "0x8086";
constexpr char kPciForeignDevice[] = "0x1237";

// Health log: the host key is Base64(HMAC-SHA-384(key, message || 0)),
// key = the upper-case product UUID in 48 zero-padded bytes. Known answer
// (from the openssl command line) for the lower-case UUID below.
constexpr char kHealthLogHostKeyMessage[] =
    "KIV host key for the BMC health log: khlwrite request signer v01";
static_assert(sizeof kHealthLogHostKeyMessage - 1 == 64, "message is 64 characters");
constexpr char kHealthLogKatUuid[] = "4c4c4544-0042-3510-8052-b4c04f384d32";
constexpr char kHealthLogKatKey[] =
    "/6bqNmWNr3LuILzPSPXx19IOdPBswHRYMTfmmxraexLHieY/YKRFsObMSgf4m9Jz";

} // namespace kivtest
