/*
 * Runs both ends of the management protocol in one process: BmcSide hands packets to the
 * emulator's core, and SecureClient drives the library's security block against it. negotiate()
 * has to come first, because call() seals and opens packets with the key it agrees, and
 * loginWithPassword() goes through call(). Key, IV counters and session token live in the client's
 * block, while the BMC is addressed by a session number that stays the same until setSession()
 * changes it. A client therefore has to stay with one BMC and one session from negotiation to
 * logout.
 */
#include "bmcside.h"

#include "vrsrv/crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bmcsectest {

using namespace blifsec;

namespace {
bmc::Options coreOptions()
{
    bmc::Options options;
    options.nodes = {0, 1, 2, 3};
    return options;
}
} // namespace

BmcSide::BmcSide() : m_core(coreOptions())
{
    std::string error;
    // A constructor cannot return an error, and a BMC without its modules is no use to a test, so
    // this throws.
    if (!m_core.modules().start("", "", error))
        throw std::runtime_error(error);
}

void BmcSide::useIdentity(const std::string &name)
{
    std::string error;
    if (!modules().security().setIdentity(pem(name + ".pem"), pem(name + ".key"), error))
        throw std::runtime_error(error);
}

Packet BmcSide::exchange(const Packet &packet)
{
    const std::vector<Packet> replies = exchangeOn(m_session, packet);
    // Only the first reply is kept, and no reply becomes an empty packet. A test that expects
    // several uses exchangeOn().
    return replies.empty() ? Packet() : replies.front();
}

void BmcSide::endSession(uint64_t session)
{
    m_core.protocol().release(session);
}

std::vector<Packet> BmcSide::exchangeOn(uint64_t session, const Packet &packet)
{
    std::vector<Packet> replies;
    for (const bmc::Outgoing &o :
         m_core.protocol().handle(0, session, packet.data(), packet.size()))
        replies.push_back(o.packet);
    return replies;
}

SecureClient::SecureClient()
{
    (void)vrsrv::crypto::Initialize(); // a failed start fails every crypto call that follows
    BlifSecConstructBlock(m_storage);
}

SecureClient::~SecureClient()
{
    BlifSecDestroyBlock(m_storage, sizeof m_storage);
}

int32_t SecureClient::negotiate(BmcSide &bmc, const std::vector<std::string> &caFiles,
                                void (*tamper)(Packet &))
{
    // The encrypted flag is set although no key exists yet, and the packet goes out exactly as
    // built.
    Packet certificate = request(kCertificateRequestLength, kCertificateSequence,
                                 kGetCertificateCommand, BLIF_PACKET_ENCRYPTED);
    certificate[8] = 1;
    Packet reply = bmc.exchange(certificate);
    // The size is checked first because u32At() returns 0 for a short packet, which would pass as
    // success.
    if (reply.size() < 12 || u32At(reply, 8) != 0)
        return BLIFERR_CommandFailed;
    if (tamper)
        tamper(reply);
    CertificateReply parsed;
    if (!ParseCertificateReply(reply.data(), reply.size(), parsed))
        return BLIFERR_AccessDenied;
    // These pointers refer to the strings in caFiles, which stay unchanged until the key agreement
    // is built.
    std::vector<const char *> files;
    for (const std::string &f : caFiles)
        files.push_back(f.c_str());
    Packet agreement = request(kKeyAgreementRequestLength, kKeyAgreementSequence,
                               kKeyAgreementCommand, BLIF_PACKET_ENCRYPTED);
    int32_t rc = KeyAgreement_ECDHE(block(), parsed, files.data(), files.size(), agreement.data());
    if (rc != 0)
        return rc;
    const Packet answer = bmc.exchange(agreement);
    // CompleteKeyAgreement receives the answer without a length, so its exact size has to be
    // settled here.
    if (answer.size() != kKeyAgreementReplyLength || u32At(answer, 8) != 0)
        return BLIFERR_CommandFailed;
    return CompleteKeyAgreement(block(), agreement.data(), answer.data());
}

Packet SecureClient::call(BmcSide &bmc, const Packet &plain, int32_t *rc)
{
    uint8_t sent[kMaxPacket];
    uint32_t sentLength = 0;
    *rc = EncryptPacket(block(), plain.data(), uint32_t(plain.size()), sent, &sentLength);
    if (*rc != 0)
        return Packet();
    const Packet received = bmc.exchange(Packet(sent, sent + sentLength));
    uint8_t out[kMaxPacket];
    uint8_t scratch[kMaxPacket];
    uint32_t outLength = sizeof out;
    *rc = DecryptPacket(block(), received.data(), uint32_t(received.size()), out, &outLength,
                        scratch);
    return *rc == 0 ? Packet(out, out + outLength) : Packet();
}

uint32_t SecureClient::loginWithPassword(BmcSide &bmc, const char *user, const char *password)
{
    Packet login(kLoginRequestLength);
    BuildPasswordLogin(login.data(), user, password);
    int32_t rc = 0;
    const Packet reply = call(bmc, login, &rc);
    // A library failure has no reply status to return, so it becomes a value that cannot be taken
    // for the 0 of success.
    if (rc != 0)
        return 0xFFFFFFFFu;
    // The token is taken over only from an accepted login, so a refused one leaves an earlier
    // token in place.
    if (u32At(reply, 8) == 0)
        memcpy(block().SessionToken, &reply[24], kTokenLength);
    return u32At(reply, 8);
}

Packet request(uint16_t length, uint16_t sequence, uint16_t command, uint8_t flags)
{
    Packet p(length, 0);
    PutHeader(p.data(), length, sequence, command, flags);
    return p;
}

uint32_t u32At(const Packet &packet, size_t offset)
{
    // A read past the end gives 0 instead of failing, so callers that treat 0 as success must
    // check the size or rc too.
    uint32_t v = 0;
    if (offset + 4 <= packet.size())
        memcpy(&v, &packet[offset], 4);
    return v;
}

uint16_t u16At(const Packet &packet, size_t offset)
{
    uint16_t v = 0;
    if (offset + 2 <= packet.size())
        memcpy(&v, &packet[offset], 2);
    return v;
}

std::string pem(const std::string &name)
{
    return vrsrvtest::readFile(vrsrvtest::pki(name));
}

NoDefaultTrust::NoDefaultTrust()
{
    // Points OpenSSL's default lookup at a temporary directory and at a file in it that is not
    // created here.
    setenv("SSL_CERT_FILE", m_dir.file("none.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", m_dir.path().c_str(), 1);
}

NoDefaultTrust::~NoDefaultTrust()
{
    // Runs before m_dir is destroyed, so the variables do not outlast the directory they name.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
}

} // namespace bmcsectest
