// The channel device layer alone, over socket pairs in place of the nodes.
// Its behaviour on the emulator's real nodes is in channeldevice_sandbox_test.
#include "channeltestsupport.h"
#include "testsupport.h"

#include "vrsrv/channeldevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using bmctest::SocketPairNodes;
using vrsrvtest::ScopedSeams;
using vrsrvtest::TestClock;

namespace {

// Drives the device layer with SocketPairNodes standing in for the file system: setPresent()
// decides which nodes a scan finds, failOpen() makes opens fail, and peer() is the far end of an
// opened node. The lists of nodes looked up and opened let a test check what the layer tried, not
// only what it answered. Handles and starts are recorded by create() and start(), and TearDown
// undoes what is left, handles before starts. A test that calls KzqCiInitialize or KzqCiTerminate
// directly bypasses that count.
class DeviceLayer : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (KZQCI_HANDLE h : m_handles)
            KzqCiClose(h);
        // Runs once for each start still open; with m_starts at 2 that is two calls.
        while (m_starts-- > 0)
            KzqCiTerminate();
    }
    uint32_t start()
    {
        // A failed start counts too, so it gets its KzqCiTerminate like the others.
        ++m_starts;
        return KzqCiInitialize(nullptr);
    }
    void stop()
    {
        --m_starts;
        KzqCiTerminate();
    }
    KZQCI_HANDLE create(uint32_t *status = nullptr)
    {
        KZQCI_HANDLE h = nullptr;
        const uint32_t rc = KzqCiCreate(nullptr, &h, 2, 4096, 2, 4096, 0);
        if (status)
            *status = rc;
        if (h)
            m_handles.push_back(h);
        return h;
    }
    // For handles from create() only: one that is not in m_handles would make erase() act on
    // end(), which is undefined. Inside the tests this name hides the system's close().
    void close(KZQCI_HANDLE h)
    {
        m_handles.erase(std::find(m_handles.begin(), m_handles.end(), h));
        EXPECT_EQ(KzqCiClose(h), KzqCiSuccess);
    }

    TestClock m_clock{0, TestClock::RealHundredth};
    ScopedSeams m_seams{m_clock, bmctest::testConfig()};
    SocketPairNodes m_nodes;
    // A second set of seams, for the nodes. It comes after m_nodes so that it is destroyed before
    // the object it refers to.
    ScopedSeams m_installed{m_nodes};
    std::vector<KZQCI_HANDLE> m_handles;
    int m_starts = 0;
};

TEST_F(DeviceLayer, CountsNodesFromZeroUpToTheFirstGap)
{
    m_nodes.setPresent({0, 1, 2, 3, 5, 6});
    EXPECT_EQ(start(), KzqCiSuccess);
    // Node 4 is looked up and found missing, which ends the scan; nodes 5 and 6 are present but
    // not asked for.
    const std::vector<std::string> expected = {"/dev/vroxa/d0ccb0", "/dev/vroxa/d0ccb1",
                                               "/dev/vroxa/d0ccb2", "/dev/vroxa/d0ccb3",
                                               "/dev/vroxa/d0ccb4"};
    EXPECT_EQ(m_nodes.statted(), expected);
}

TEST_F(DeviceLayer, NestedStartsCountWithoutScanningAgain)
{
    m_nodes.setPresent({0, 1});
    EXPECT_EQ(start(), KzqCiSuccess);
    // Kept to compare after the second start: an unchanged number means that no node was looked up
    // again.
    const size_t scanned = m_nodes.statted().size();
    m_nodes.setPresent({});
    // A rescan would find nothing and answer 1.
    EXPECT_EQ(start(), KzqCiSuccess);
    EXPECT_EQ(m_nodes.statted().size(), scanned);
    // Put back because create() has to open one; the count of 2 is still the one from the first
    // start.
    m_nodes.setPresent({0, 1});
    stop();
    EXPECT_NE(create(), nullptr) << "still started after the inner stop";
    // Taken away before the last stop, so that the start below can fail only by scanning anew.
    m_nodes.setPresent({});
    stop();
    EXPECT_EQ(start(), KzqCiErrNoDevices) << "the last stop forgets the count";
}

TEST_F(DeviceLayer, StopWithoutStartLeavesTheCountAtZero)
{
    vrsrvtest::DebugLogCapture log;
    // Called directly, because stop() would take m_starts to -1 and leave TearDown one call short.
    KzqCiTerminate();
    EXPECT_NE(log.text().find("KzqCiTerminate: Negative init count!"), std::string::npos);
    m_nodes.setPresent({0});
    EXPECT_EQ(start(), KzqCiSuccess);
    stop();
    // Balanced again: a fresh start scans.
    m_nodes.setPresent({});
    EXPECT_EQ(start(), KzqCiErrNoDevices);
}

TEST_F(DeviceLayer, NoNodesFailsStartAndCreate)
{
    vrsrvtest::DebugLogCapture log;
    EXPECT_EQ(start(), KzqCiErrNoDevices);
    uint32_t status = 0;
    // With no nodes counted, create answers KzqCiErrNoDevices. KzqCiErrNoChannel is for nodes that
    // were counted but could not be opened.
    EXPECT_EQ(create(&status), nullptr);
    EXPECT_EQ(status, KzqCiErrNoDevices);
    EXPECT_NE(log.text().find("KzqCiInitialize: No vroxa devices found"), std::string::npos);
}

TEST_F(DeviceLayer, OpensReadWriteExclusiveAndCloseOnExec)
{
    m_nodes.setPresent({0});
    ASSERT_EQ(start(), KzqCiSuccess);
    KZQCI_HANDLE h = create();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(m_nodes.openFlags().size(), 1u);
    // Compared as a whole, so an added flag fails the test just as a lost one does.
    EXPECT_EQ(m_nodes.openFlags()[0], O_RDWR | O_EXCL | O_CLOEXEC);
    uint32_t status = 99;
    EXPECT_EQ(KzqCiGetChannelNumber(h, &status), 0);
    EXPECT_EQ(status, KzqCiSuccess);
    // One pause of 1 ms after the open.
    EXPECT_EQ(m_clock.sleeps(), std::vector<uint32_t>{1});
}

TEST_F(DeviceLayer, EveryNodeCanBeTheFirstOneTried)
{
    m_nodes.setPresent({0, 1, 2, 3});
    ASSERT_EQ(start(), KzqCiSuccess);
    std::set<int> first;
    // The node tried first varies from one create to the next, so the loop goes on until all four
    // have come first. The limit of 200 only stops a search that never gets there: with an even
    // choice, the chance of missing a node that long is below 1 in 10^24.
    for (int i = 0; i < 200 && first.size() < 4; ++i) {
        // The number of attempts so far is also the index of the first attempt the next create
        // makes.
        const size_t before = m_nodes.openAttempts().size();
        KZQCI_HANDLE h = create();
        ASSERT_NE(h, nullptr);
        first.insert(m_nodes.openAttempts()[before]);
        // Given back each time, so that all four nodes are free for the next create.
        close(h);
    }
    EXPECT_EQ(first, (std::set<int>{0, 1, 2, 3}));
}

TEST_F(DeviceLayer, OpenFailuresOtherThanAccessDeniedMoveOn)
{
    m_nodes.setPresent({0, 1, 2});
    ASSERT_EQ(start(), KzqCiSuccess);
    m_nodes.failOpen(0, ENXIO);
    m_nodes.failOpen(1, EBUSY);
    m_nodes.failOpen(2, EIO);
    uint32_t status = 0;
    EXPECT_EQ(create(&status), nullptr);
    EXPECT_EQ(status, KzqCiErrNoChannel);
    // Sorted because the search may begin at any node; three entries also show that none was tried
    // twice.
    std::vector<int> tried = m_nodes.openAttempts();
    std::sort(tried.begin(), tried.end());
    EXPECT_EQ(tried, (std::vector<int>{0, 1, 2}));
    // A node that works afterwards is taken.
    m_nodes.failOpen(1, 0, 0);
    KZQCI_HANDLE h = create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KzqCiGetChannelNumber(h, nullptr), 1);
}

TEST_F(DeviceLayer, PollIsDecidedByTheFirstOpenOnly)
{
    m_nodes.setPresent({0});
    ASSERT_EQ(start(), KzqCiSuccess);
    // A packet waiting at the first open: poll() reports input, so it is not used.
    m_nodes.preload(0, bmctest::packet(8, 1, 1));
    KZQCI_HANDLE h = create();
    ASSERT_NE(h, nullptr);
    uint8_t buffer[16];
    uint32_t status = 99;
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, nullptr), 8u);
    close(h);
    // The packet has been read, so the node is idle at this open; the choice made at the first one
    // still holds.
    h = create();
    ASSERT_NE(h, nullptr);
    // Without poll a time-out of 6000 ms means four reads that all answer EAGAIN.
    const uint32_t timeout = 6000;
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &timeout), 0u);
    EXPECT_EQ(status, KzqCiErrTimeout);
    close(h);
    stop();

    // The last stop forgets the decision; an idle first node makes poll() work.
    ASSERT_EQ(start(), KzqCiSuccess);
    h = create();
    ASSERT_NE(h, nullptr);
    const uint32_t wait = 5;
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &wait), 0u);
    EXPECT_EQ(status, KzqCiErrTimeout);
    const std::vector<uint8_t> reply = bmctest::packet(12, 2, 2);
    // Written before the receive, so poll() finds input at once and the 5 ms do not matter.
    ASSERT_EQ(write(m_nodes.peer(0), reply.data(), reply.size()), 12);
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &wait), 12u);
    EXPECT_EQ(status, KzqCiSuccess);
}

TEST_F(DeviceLayer, ReceiveTakesOnePacketPerCall)
{
    m_nodes.setPresent({0});
    ASSERT_EQ(start(), KzqCiSuccess);
    KZQCI_HANDLE h = create();
    ASSERT_NE(h, nullptr);
    const int peer = m_nodes.peer(0);
    const std::vector<uint8_t> first = bmctest::packet(20, 1, 1);
    const std::vector<uint8_t> second = bmctest::packet(9, 2, 1);
    // Both packets are waiting before the first receive, so a layer that joined them or kept a
    // remainder would show it below.
    ASSERT_EQ(write(peer, first.data(), first.size()), 20);
    ASSERT_EQ(write(peer, second.data(), second.size()), 9);
    uint8_t buffer[4096];
    uint32_t status = 99;
    const uint32_t timeout = 10;
    // A short buffer takes the first packet's start and drops its rest.
    EXPECT_EQ(KzqCiRecv(h, buffer, 8, &status, &timeout), 8u);
    // The result is 9, not the 12 bytes left of the first packet, and byte 2 holds the 2 that the
    // second was built with.
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &timeout), 9u);
    EXPECT_EQ(buffer[2], 2);
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &timeout), 0u);
    EXPECT_EQ(status, KzqCiErrTimeout);
    // The peer gone: a read error, not a time-out.
    shutdown(peer, SHUT_WR);
    // The result is 0 for a time-out and for end of file alike; only the status tells them apart,
    // KzqCiErrTimeout or KzqCiSuccess.
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &timeout), 0u);
    EXPECT_EQ(status, KzqCiSuccess) << "end of file reads as a packet of 0 bytes";
}

TEST_F(DeviceLayer, SendWritesOnePacket)
{
    m_nodes.setPresent({0});
    ASSERT_EQ(start(), KzqCiSuccess);
    KZQCI_HANDLE h = create();
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> ping = bmctest::packet(16, 0xFFEE, 0x0FFF);
    uint32_t status = 99;
    EXPECT_EQ(KzqCiSend(h, ping.data(), ping.size(), &status), 16u);
    EXPECT_EQ(status, KzqCiSuccess);
    uint8_t got[64];
    EXPECT_EQ(read(m_nodes.peer(0), got, sizeof got), 16);
    // A write error other than EBUSY is an I/O error.
    shutdown(m_nodes.peer(0), SHUT_RDWR);
    EXPECT_EQ(KzqCiSend(h, ping.data(), ping.size(), &status), 0u);
    EXPECT_EQ(status, KzqCiErrIo);
}

// A pointer that is not a live handle is refused without being read (the
// sanitizer build would report a read of freed memory).
TEST_F(DeviceLayer, RefusesNullForeignAndClosedHandles)
{
    m_nodes.setPresent({0});
    ASSERT_EQ(start(), KzqCiSuccess);
    // The pointer is kept after the close on purpose: it now points to a handle that no longer
    // exists.
    KZQCI_HANDLE closed = create();
    ASSERT_NE(closed, nullptr);
    close(closed);
    // An ordinary local object that create() never gave out. Its descriptor 0 is a valid number,
    // so the refusal cannot rest on a bad descriptor.
    KZQCI_PARAMETERS foreign = {};
    foreign.fd = 0;
    KZQCI_PARAMETERS lookalike = foreign;
    // Adds the tag text, to show that a tag alone does not make a handle live.
    memcpy(&lookalike.tag, "Oxa!", 4);

    const KZQCI_HANDLE bad[] = {nullptr, &foreign, &lookalike, closed};
    // A length of 16 lies within the 8 to 4096 bytes a send takes, so only the handle can be the
    // reason for the refusal.
    const uint8_t packet[16] = {16};
    uint8_t buffer[16];
    const uint32_t timeout = 0;
    for (KZQCI_HANDLE h : bad) {
        uint32_t status = 0;
        EXPECT_EQ(KzqCiGetChannelNumber(h, &status), -1);
        EXPECT_EQ(status, KzqCiErrBadParameter);
        EXPECT_EQ(KzqCiGetChannelNumber(h, nullptr), -1);
        // Reset before each call, or the status left by the call before would satisfy the check.
        status = 0;
        EXPECT_EQ(KzqCiSend(h, packet, sizeof packet, &status), 0u);
        EXPECT_EQ(status, KzqCiErrBadParameter);
        status = 0;
        EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &timeout), 0u);
        EXPECT_EQ(status, KzqCiErrBadParameter);
        // For the closed handle this is a second close, which must be refused and not release it
        // twice.
        EXPECT_EQ(KzqCiClose(h), KzqCiErrBadParameter);
    }
}

} // namespace
