#pragma once

// The emulator's BMC side in the test's own process, and the library's
// security block driven step by step against it, for tests of the
// security steps that need no channel.

#include "bmccore.h"
#include "testsupport.h"
#include "vrsrv/blifsecchannel.h"
#include "vrsrv/channel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bmcsectest {

using Packet = std::vector<uint8_t>;

// One BMC: the emulator's core (nodes, protocol, faults, modules).
class BmcSide
{
public:
    BmcSide();
    // The BMC's certificate and key from the test PKI (e.g. "ecp384").
    void useIdentity(const std::string &name);

    // A packet as the BMC receives it on one session: decrypted when it is
    // encrypted, handled, and the reply sealed again.
    Packet exchange(const Packet &packet);
    // The same on a given session; every reply the BMC sends, in order.
    std::vector<Packet> exchangeOn(uint64_t session, const Packet &packet);
    void endSession(uint64_t session);

    bmc::BmcCore &core() { return m_core; }
    bmc::BmcModules &modules() { return m_core.modules(); }
    bmc::EventLog &requests() { return m_core.requests(); }
    bmc::FactsStore &facts() { return m_core.facts(); }
    bmc::FaultPlan &faults() { return m_core.faults(); }
    void setSession(uint64_t session) { m_session = session; }

private:
    bmc::BmcCore m_core;
    uint64_t m_session = 1;
};

// The library's security block and the steps of a negotiation and login.
class SecureClient
{
public:
    SecureClient();
    ~SecureClient();
    SecureClient(const SecureClient &) = delete;
    SecureClient &operator=(const SecureClient &) = delete;

    BLIFSEC_CHANNEL &block() { return *reinterpret_cast<BLIFSEC_CHANNEL *>(m_storage); }

    // GetCertificate and KeyAgreement; 0 or the step's error. The reply
    // of GetCertificate may be bent by tamper before it is used.
    int32_t negotiate(BmcSide &bmc, const std::vector<std::string> &caFiles = {},
                      void (*tamper)(Packet &) = nullptr);
    // Encrypts, exchanges and decrypts one plain packet; rc gets the
    // library's result of the decryption (or of the encryption).
    Packet call(BmcSide &bmc, const Packet &plain, int32_t *rc);
    // 0 and the token kept, or the reply status.
    uint32_t loginWithPassword(BmcSide &bmc, const char *user, const char *password);

private:
    alignas(16) uint8_t m_storage[BLIFSEC_CHANNEL_SIZE];
};

// A plain request with a header (the rest zero).
Packet request(uint16_t length, uint16_t sequence, uint16_t command, uint8_t flags = 0);
uint32_t u32At(const Packet &packet, size_t offset);
uint16_t u16At(const Packet &packet, size_t offset);
std::string pem(const std::string &name);

// Points the crypto library's default trust store at nothing, so that
// validation sees only the CA files a test names.
class NoDefaultTrust
{
public:
    NoDefaultTrust();
    ~NoDefaultTrust();

private:
    vrsrvtest::TempDir m_dir;
};

} // namespace bmcsectest
