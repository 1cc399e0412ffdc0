// Receives on nodes without a poll handler (sim/sandbox --bmc-arg
// --no-poll): the kernel reports such nodes always ready, so the library
// reads instead, (time-out / 2000) + 1 times; an idle read answers EAGAIN.
#include "bmccontrol.h"
#include "channeltestsupport.h"

#include "vrsrv/channel.h"
#include "vrsrv/channeldevice.h"

#include <gtest/gtest.h>

#include <cerrno>

using bmctest::BmcControl;
using Packet = std::vector<uint8_t>;

namespace {

class NoPollDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BmcControl::available()) << "run inside sim/sandbox --bmc";
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        ASSERT_FALSE(m_bmc.command("info")["poll"].asBool());
    }
    void TearDown() override { EXPECT_TRUE(m_bmc.waitIdle()); }
    size_t readsSince(uint64_t mark) { return m_bmc.events(mark, "read").size(); }

    BmcControl m_bmc;
    vrsrvtest::TestClock m_clock{0, vrsrvtest::TestClock::RealHundredth};
    // The real device wait of 6000 ms: without poll it only sets the
    // number of reads, and each idle read answers at once.
    vrsrvtest::ScopedSeams m_seams{m_clock, vrsrv::Config()};
};

TEST_F(NoPollDevice, ReadAttemptsFollowTheTimeOut)
{
    ASSERT_EQ(KzqCiInitialize(nullptr), KzqCiSuccess);
    KZQCI_HANDLE h = nullptr;
    ASSERT_EQ(KzqCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0), KzqCiSuccess);
    const struct {
        uint32_t timeout;
        size_t reads;
    } cases[] = {{0, 1}, {1999, 1}, {2000, 2}, {5999, 3}, {6000, 4}, {10000, 6}};
    uint8_t buffer[64];
    for (const auto &c : cases) {
        const uint64_t mark = m_bmc.eventMark();
        uint32_t status = 99;
        EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &c.timeout), 0u);
        EXPECT_EQ(status, KzqCiErrTimeout) << c.timeout;
        EXPECT_EQ(readsSince(mark), c.reads) << c.timeout;
    }
    // A null time-out is one read too; a waiting reply ends the reads.
    uint64_t mark = m_bmc.eventMark();
    uint32_t status = 99;
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, nullptr), 0u);
    EXPECT_EQ(readsSince(mark), 1u);
    const Packet ping = bmctest::packet(16, 0xFFEE, 0x0FFF);
    ASSERT_EQ(KzqCiSend(h, ping.data(), ping.size(), &status), 16u);
    const uint32_t timeout = 6000;
    mark = m_bmc.eventMark();
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &timeout), 16u);
    EXPECT_EQ(status, KzqCiSuccess);
    EXPECT_EQ(readsSince(mark), 1u);
    EXPECT_TRUE(m_bmc.events(0, "poll").empty());
    EXPECT_EQ(KzqCiClose(h), KzqCiSuccess);
    KzqCiTerminate();
}

// The exchange's whole-second rule on top: 1500 ms rounds up to 2 s, and
// each device receive is given 6000 ms, so four reads per round.
TEST_F(NoPollDevice, ExchangeReceivesForWholeSeconds)
{
    BlifInitialize(nullptr);
    HCHANNEL h = nullptr;
    ASSERT_EQ(BlifCreate(&h), BLIFERR_Success);
    ASSERT_EQ(BlifPing(h), BLIFERR_Success);
    const struct {
        int32_t timeout;
        uint64_t step;
        size_t reads;
    } cases[] = {{1500, 500, 16}, {1000, 500, 8}, {1, 250, 16}, {2001, 1000, 12}};
    for (const auto &c : cases) {
        Json::Value silence;
        silence["type"] = "silence";
        m_bmc.fault(silence);
        m_clock.setStep(c.step);
        const uint64_t mark = m_bmc.eventMark();
        const Packet ping = bmctest::packet(16, 0xFFEE, 0x0FFF);
        Packet response(16);
        EXPECT_EQ(BlifPacketExchangeSpecifyTimeout(h, ping.data(), response.data(), 16, c.timeout),
                  EAGAIN)
            << c.timeout;
        EXPECT_EQ(readsSince(mark), c.reads) << c.timeout;
        m_clock.setStep(0);
    }
    EXPECT_EQ(BlifClose(h), BLIFERR_Success);
    BlifTerminate();
}

} // namespace
