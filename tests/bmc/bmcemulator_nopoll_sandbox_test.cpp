// The emulator without a poll handler and with reads that wait for a
// reply (sim/sandbox --bmc-arg --no-poll --bmc-arg --read-wait-ms 300).
#include "bmccontrol.h"
#include "channeltestsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using bmctest::BmcControl;
using Clock = std::chrono::steady_clock;

namespace {

// Checks that the emulator runs in the mode these tests need, then opens node 0. A failed ASSERT
// in SetUp skips the test body.
class NoPollEmulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BmcControl::available()) << "run inside sim/sandbox --bmc";
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        Json::Value info = m_bmc.command("info");
        ASSERT_FALSE(info["poll"].asBool());
        ASSERT_EQ(info["read_wait_ms"].asInt(), 300);
        m_fd = open(bmctest::nodePath(0).c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when m_fd may still be -1.
        if (m_fd >= 0)
            close(m_fd);
        m_bmc.waitIdle();
    }

    BmcControl m_bmc;
    int m_fd = -1;
};

TEST_F(NoPollEmulator, PollReportsTheNodeReadyEvenWhenIdle)
{
    struct pollfd pfd = {m_fd, POLLIN, 0};
    // The kernel treats a file without a poll handler as always ready, so even a zero time-out
    // returns 1 with nothing to read.
    EXPECT_EQ(poll(&pfd, 1, 0), 1);
    EXPECT_TRUE(pfd.revents & POLLIN);
    EXPECT_TRUE(m_bmc.events(0, "poll").empty()) << "the emulator never sees the poll";
}

TEST_F(NoPollEmulator, AnIdleReadWaitsThenAnswersEagain)
{
    uint8_t buffer[64];
    const auto start = Clock::now();
    EXPECT_EQ(read(m_fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Only a lower bound, 50 ms under the configured 300 ms, so a slow machine cannot fail it.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(NoPollEmulator, AWaitingReadGetsALateReply)
{
    Json::Value delay;
    delay["type"] = "delay";
    // 5 ms is well inside the 300 ms read wait, so the single read below blocks until the reply is
    // there and needs no retry.
    delay["delay_ms"] = 5;
    m_bmc.fault(delay);
    const auto ping = bmctest::packet(16, 0xFFEE, 0x0FFF);
    ASSERT_EQ(write(m_fd, ping.data(), ping.size()), 16);
    uint8_t buffer[64];
    EXPECT_EQ(read(m_fd, buffer, sizeof buffer), 16);
}

} // namespace
