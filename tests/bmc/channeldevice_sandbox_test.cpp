// The channel device layer on the emulator's real FUSE nodes, with the
// emulator's poll handler (sim/sandbox --bmc).
#include "bmccontrol.h"
#include "channeltestsupport.h"
#include "testsupport.h"

#include "vrsrv/channeldevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <set>
#include <unistd.h>

using bmctest::BmcControl;
using Packet = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Runs each test against the emulator between two idle checks, with the device layer balanced at
// the end. Tests go through start(), create(), closeAll() and stop(), which record handles and
// starts, so a test that ends early on a failed ASSERT is still undone by TearDown. Results are
// checked from two sides: the status a KzqCi call gives, and the open, read, write and poll events
// the emulator logged since a mark. A mark must therefore be taken just before the calls it is
// meant to count.
class DeviceOnEmulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BmcControl::available()) << "run inside sim/sandbox --bmc";
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
    }
    void TearDown() override
    {
        // Handles go first, while the layer is still started; the stops follow, then the
        // descriptors a test opened by itself. Any of them left open could keep a node busy for
        // the next test.
        closeAll();
        while (m_starts > 0)
            stop();
        for (int fd : m_fds)
            close(fd);
        EXPECT_TRUE(m_bmc.waitIdle());
    }
    uint32_t start()
    {
        // Counted before the result is known, so a start that fails is matched by a stop as well.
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
        // Only a handle that was really given is kept, so closeAll() can expect success from each
        // close.
        if (h)
            m_handles.push_back(h);
        return h;
    }
    void closeAll()
    {
        for (KZQCI_HANDLE h : m_handles)
            EXPECT_EQ(KzqCiClose(h), KzqCiSuccess);
        // Emptied so that the closeAll() in TearDown does not close the same handles a second
        // time.
        m_handles.clear();
        EXPECT_TRUE(m_bmc.waitIdle());
    }
    // Opens of the given result since mark, by node.
    std::vector<int> opensSince(uint64_t mark, int error)
    {
        // Sorted, because the order in which nodes are tried is not fixed. Duplicates stay in: a
        // node tried twice gives a longer list and fails the comparison with range().
        std::vector<int> nodes;
        for (const Json::Value &e : m_bmc.events(mark, "open")) {
            if (e["errno"].asInt() == error)
                nodes.push_back(e["node"].asInt());
        }
        std::sort(nodes.begin(), nodes.end());
        return nodes;
    }
    size_t eventsSince(uint64_t mark, const char *type) { return m_bmc.events(mark, type).size(); }

    BmcControl m_bmc;
    // Declared before m_seams, which is built from it and is destroyed first.
    vrsrvtest::TestClock m_clock{0, vrsrvtest::TestClock::RealHundredth};
    vrsrvtest::ScopedSeams m_seams{m_clock, bmctest::testConfig()};
    std::vector<KZQCI_HANDLE> m_handles;
    std::vector<int> m_fds;
    int m_starts = 0;
};

// The numbers from "from" up to but not including "to": range(0, 4) is 0, 1, 2, 3, and range(0, 0)
// is empty.
std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

TEST_F(DeviceOnEmulator, CountsNodesUpToTheFirstGapAndAtMost24)
{
    // A gap ends the count whatever follows it: 0, 1, 2, 3, 5 counts 4 because node 4 is absent,
    // and 1, 2, 3 counts 0 because node 0 is. Thirty nodes without a gap still count 24.
    const struct {
        std::vector<int> present;
        int count;
    } cases[] = {
        {{0, 1, 2, 3}, 4}, {{0, 1, 2, 3, 5}, 4}, {{0}, 1},           {{1, 2, 3}, 0},
        {{}, 0},           {range(0, 24), 24},   {range(0, 30), 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.present.size() << " nodes, count " << c.count);
        // Set before start(), since the scan happens there.
        m_bmc.setNodeList(c.present);
        vrsrvtest::DebugLogCapture log;
        const uint64_t mark = m_bmc.eventMark();
        if (c.count == 0) {
            EXPECT_EQ(start(), KzqCiErrNoDevices);
            EXPECT_NE(log.text().find("KzqCiInitialize: No vroxa devices found"),
                      std::string::npos);
        } else {
            EXPECT_EQ(start(), KzqCiSuccess);
            const std::string line =
                "KzqCiInitialize: vroxa supports " + std::to_string(c.count) + " channels";
            EXPECT_NE(log.text().find(line), std::string::npos);
            // Exactly the counted nodes can be opened, and no other is tried.
            for (int i = 0; i < c.count; ++i)
                ASSERT_NE(create(), nullptr) << i;
            // A second mark separates the one create that must fail from those that filled the
            // nodes. Those may have met busy nodes on their way, which is why the check from the
            // first mark looks at successful opens only.
            const uint64_t full = m_bmc.eventMark();
            uint32_t status = 0;
            EXPECT_EQ(create(&status), nullptr);
            EXPECT_EQ(status, KzqCiErrNoChannel);
            EXPECT_EQ(opensSince(mark, 0), range(0, c.count));
            EXPECT_EQ(opensSince(full, EBUSY), range(0, c.count)) << "each node tried once";
            // Counts opens of any result. With the line before, it rules out an open of a node
            // beyond the count that failed with some other error.
            EXPECT_EQ(eventsSince(full, "open"), size_t(c.count));
            closeAll();
        }
        // Needed after a failed start too, because start() counted it. The next case must begin
        // from zero starts, or its start would not scan the new node list.
        stop();
    }
}

TEST_F(DeviceOnEmulator, EveryNodeBusyGivesNoChannelAfterOneTryEach)
{
    for (int n = 0; n < 4; ++n) {
        // Opened past the device layer, which therefore has no record of these nodes being in use
        // and can learn it only from EBUSY.
        const int fd = open(bmctest::nodePath(n).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        m_fds.push_back(fd);
    }
    ASSERT_EQ(start(), KzqCiSuccess);
    vrsrvtest::DebugLogCapture log;
    const uint64_t mark = m_bmc.eventMark();
    uint32_t status = 0;
    EXPECT_EQ(create(&status), nullptr);
    EXPECT_EQ(status, KzqCiErrNoChannel);
    EXPECT_EQ(opensSince(mark, EBUSY), range(0, 4));
    // Four opens in all, and four with EBUSY: no node was tried again and none gave another
    // result.
    EXPECT_EQ(eventsSince(mark, "open"), 4u);
    EXPECT_NE(log.text().find("KzqCiCreate: No channel available"), std::string::npos);
    EXPECT_EQ(log.text().find("while trying to open"), std::string::npos)
        << "busy nodes are passed over silently";
}

TEST_F(DeviceOnEmulator, OpenErrorsOnEveryNode)
{
    ASSERT_EQ(start(), KzqCiSuccess);
    // Access denied ends the search at the first node, so one open is logged. The other errors
    // move on to the next node, four opens in all, and end as no channel; ENXIO and EIO also leave
    // a log line with their number, 6 or 5.
    const struct {
        int error;
        uint32_t status;
        size_t attempts;
        const char *line;
    } cases[] = {
        {EACCES, KzqCiErrAccessDenied, 1, ", errno 13"},
        {EBUSY, KzqCiErrNoChannel, 4, "No channel available"},
        {ENXIO, KzqCiErrNoChannel, 4, "KzqCiCreate: Error 6 while trying to open /dev/vroxa/d0ccb"},
        {EIO, KzqCiErrNoChannel, 4, "KzqCiCreate: Error 5 while trying to open"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        Json::Value fault;
        fault["type"] = "open-error";
        fault["errno"] = c.error;
        // The fault has to outlast all four opens of one create; it stays until clear-faults
        // below.
        fault["count"] = -1;
        m_bmc.fault(fault);
        vrsrvtest::DebugLogCapture log;
        const uint64_t mark = m_bmc.eventMark();
        uint32_t status = 0;
        EXPECT_EQ(create(&status), nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(eventsSince(mark, "open"), c.attempts);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        m_bmc.command("clear-faults");
    }
    EXPECT_NE(create(), nullptr) << "usable again";
}

TEST_F(DeviceOnEmulator, FirstOpenDecidesWhetherReceivesPoll)
{
    uint8_t buffer[64];
    uint32_t status = 99;
    const uint32_t zero = 0;

    // An idle node: poll() works and is used from then on.
    ASSERT_EQ(start(), KzqCiSuccess);
    KZQCI_HANDLE h = create();
    ASSERT_NE(h, nullptr);
    // Taken after create(), so that what the open itself does to find out about poll() is not
    // counted.
    uint64_t mark = m_bmc.eventMark();
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &zero), 0u);
    EXPECT_EQ(status, KzqCiErrTimeout);
    EXPECT_EQ(eventsSince(mark, "poll"), 1u);
    // The poll reported nothing, so no read was tried.
    EXPECT_EQ(eventsSince(mark, "read"), 0u);
    closeAll();
    stop();

    // A reply already waiting at the first open: poll() answers at once,
    // so receives read without it, for this open and later ones.
    m_bmc.setNodeList({0});
    m_bmc.queue(0, bmctest::packet(12, 3, 0x8FFF));
    ASSERT_EQ(start(), KzqCiSuccess);
    h = create();
    ASSERT_NE(h, nullptr);
    mark = m_bmc.eventMark();
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, nullptr), 12u);
    EXPECT_EQ(status, KzqCiSuccess);
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &zero), 0u);
    EXPECT_EQ(status, KzqCiErrTimeout);
    closeAll();
    // Reopened without a stop in between. The node is idle by now, so a decision made afresh would
    // choose poll().
    h = create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &zero), 0u);
    // One read for the null time-out and one for each zero time-out, 0 / 2000 + 1 = 1. The mark
    // dates from before the second open, so the absence of polls covers that open too.
    EXPECT_EQ(eventsSince(mark, "read"), 3u);
    EXPECT_EQ(eventsSince(mark, "poll"), 0u);
    closeAll();
    stop();

    // Decided again after the last stop.
    ASSERT_EQ(start(), KzqCiSuccess);
    h = create();
    ASSERT_NE(h, nullptr);
    mark = m_bmc.eventMark();
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &zero), 0u);
    EXPECT_EQ(eventsSince(mark, "poll"), 1u);
    EXPECT_EQ(eventsSince(mark, "read"), 0u);
}

TEST_F(DeviceOnEmulator, SendTakesPacketsOf8To4096Bytes)
{
    ASSERT_EQ(start(), KzqCiSuccess);
    KZQCI_HANDLE h = create();
    ASSERT_NE(h, nullptr);
    // Both limits are inclusive: 8 and 4096 pass, 7 and 4097 do not.
    const struct {
        size_t length;
        uint32_t status;
        size_t written;
    } cases[] = {
        {7, KzqCiErrBadParameter, 0},
        {8, KzqCiSuccess, 8},
        {4096, KzqCiSuccess, 4096},
        {4097, KzqCiErrBadParameter, 0},
    };
    const uint64_t mark = m_bmc.eventMark();
    for (const auto &c : cases) {
        const Packet p = bmctest::packet(uint16_t(c.length), 1, 0x0FFF, 0, 4097);
        uint32_t status = 99;
        EXPECT_EQ(KzqCiSend(h, p.data(), c.length, &status), c.written) << c.length;
        EXPECT_EQ(status, c.status) << c.length;
    }
    // The emulator's own record shows that the two bad lengths were refused before any write, not
    // by the node.
    std::vector<size_t> written;
    for (const Json::Value &e : m_bmc.events(mark, "write"))
        written.push_back(e["length"].asUInt());
    EXPECT_EQ(written, (std::vector<size_t>{8, 4096}));
}

TEST_F(DeviceOnEmulator, WriteErrorsGiveBusyOrIo)
{
    ASSERT_EQ(start(), KzqCiSuccess);
    KZQCI_HANDLE h = create();
    ASSERT_NE(h, nullptr);
    // EBUSY has a status of its own, so a caller can tell a busy node from a failed one; other
    // errors become KzqCiErrIo.
    const struct {
        int error;
        uint32_t status;
    } cases[] = {{EBUSY, KzqCiErrBusy}, {EIO, KzqCiErrIo}, {EINVAL, KzqCiErrIo}};
    const Packet ping = bmctest::packet(16, 0xFFEE, 0x0FFF);
    for (const auto &c : cases) {
        Json::Value fault;
        fault["type"] = "write-error";
        fault["errno"] = c.error;
        // No count is given, and the fault is spent by the one send that follows: the send after
        // the loop succeeds without clear-faults.
        m_bmc.fault(fault);
        uint32_t status = 99;
        EXPECT_EQ(KzqCiSend(h, ping.data(), ping.size(), &status), 0u);
        EXPECT_EQ(status, c.status) << c.error;
    }
    uint32_t status = 99;
    EXPECT_EQ(KzqCiSend(h, ping.data(), ping.size(), &status), 16u) << "the handle stays usable";
}

TEST_F(DeviceOnEmulator, ReceiveWithPollWaitsUpToTheTimeOut)
{
    ASSERT_EQ(start(), KzqCiSuccess);
    KZQCI_HANDLE h = create();
    ASSERT_NE(h, nullptr);
    uint8_t buffer[4096];
    uint32_t status = 99;

    // Nothing arrives: the poll waits its time-out, then status 21.
    const uint32_t shortWait = 30;
    // Measured on the real steady clock, as the wait takes place in the kernel and not on m_clock.
    auto begin = Clock::now();
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &shortWait), 0u);
    EXPECT_EQ(status, KzqCiErrTimeout);
    // 5 ms less than the time-out, as slack for rounding.
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(25));

    // A late reply wakes the poll long before its time-out.
    Json::Value delay;
    delay["type"] = "delay";
    delay["delay_ms"] = 20;
    m_bmc.fault(delay);
    const Packet ping = bmctest::packet(16, 0xFFEE, 0x0FFF);
    ASSERT_EQ(KzqCiSend(h, ping.data(), ping.size(), &status), 16u);
    const uint32_t longWait = 20000;
    begin = Clock::now();
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &longWait), 16u);
    EXPECT_EQ(status, KzqCiSuccess);
    // Half the time-out of 20 s: staying below it shows that the reply ended the wait, while a
    // slow machine still passes.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));

    // A read error is not a time-out.
    ASSERT_EQ(KzqCiSend(h, ping.data(), ping.size(), &status), 16u);
    Json::Value fault;
    fault["type"] = "read-error";
    fault["errno"] = EIO;
    m_bmc.fault(fault);
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &longWait), 0u);
    EXPECT_EQ(status, KzqCiErrIo);
    // Nothing was sent again, so this is the reply the failed read left waiting.
    EXPECT_EQ(KzqCiRecv(h, buffer, sizeof buffer, &status, &longWait), 16u);
}

} // namespace
