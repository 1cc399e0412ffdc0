#pragma once

// A channel of the library to the emulator's BMC side in this process.

#include "inprocesschannel.h"
#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/credentials.h"
#include "vrsrv/oxastatus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace bmcsectest {

// Channels are encrypted (the emulator's default generation) unless a test
// asks for the clear road of older generations.
class ChannelFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vrsrv::ResetChannelSecurityState();
        vrsrv::ResetGenerationCache();
        m_channel = std::make_unique<InProcessChannel>(bmc);
        BlifInitialize(nullptr);
        holder = std::make_unique<BLIF::Channel>(uint32_t(0));
        ASSERT_EQ(holder->status, 0);
        m_setUpPackets = m_channel->received().size();
    }
    // A fresh channel in the clear (generation 4) or logged in and encrypted.
    void reopen(bool encrypted)
    {
        (void)holder->Close(); // clean-up; the test checks what came before
        vrsrv::ResetChannelSecurityState();
        Json::Value facts;
        facts["generation"] = encrypted ? 6 : 4;
        std::string error;
        ASSERT_TRUE(bmc.facts().update(facts, error)) << error;
        if (encrypted) {
            bmc.modules().security().addUser("agent", "agent-pw");
            bmc.modules().security().setAnonymous(false);
            VRSRV_CREDENTIALS c = {};
            c.CredentialType = BLIF_CredentialType_UserAndPassword;
            c.pszUserName = "agent";
            c.pszPassword = "agent-pw";
            ASSERT_EQ(BlifUseCredentials(&c), BLIFERR_Success);
        }
        holder = std::make_unique<BLIF::Channel>(uint32_t(0));
        ASSERT_EQ(holder->status, 0);
        m_setUpPackets = m_channel->received().size();
    }
    // Packets the library sent since the channel was made.
    size_t sentSinceSetUp() { return m_channel->received().size() - m_setUpPackets; }
    void TearDown() override
    {
        (void)holder->Close(); // clean-up; the test checks what came before
        holder.reset();
        BlifTerminate();
        m_channel.reset();
    }

    InProcessChannel &channel() { return *m_channel; }

    // The emulator's log entries of one type (and blob operation).
    std::vector<Json::Value> logged(const std::string &type, const std::string &op = "")
    {
        std::vector<Json::Value> out;
        for (const Json::Value &e : bmc.requests().since(0, type, -1))
            if (op.empty() || e["op"].asString() == op)
                out.push_back(e);
        return out;
    }

    void fault(const std::string &json)
    {
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(json, v)) << json;
        bmc::Fault f;
        std::string error;
        ASSERT_TRUE(bmc::faultFromJson(v, f, error)) << error;
        bmc.faults().add(f);
    }

    void blobFault(const std::string &op, uint32_t status, bool empty = false, int64_t count = 1,
                   const std::string &name = "")
    {
        bmc::BlobFault f;
        f.op = op;
        f.status = status;
        f.empty = empty;
        f.count = count;
        f.name = name;
        bmc.modules().blobs().addFault(f);
    }

    BmcSide bmc;
    std::unique_ptr<BLIF::Channel> holder;

private:
    std::unique_ptr<InProcessChannel> m_channel;
    size_t m_setUpPackets = 0;
};

inline bmc::Bytes pattern(size_t n)
{
    bmc::Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = kivtest::patternByte(i);
    return b;
}

} // namespace bmcsectest
