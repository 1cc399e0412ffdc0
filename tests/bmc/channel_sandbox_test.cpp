// The channel protocol's exchange rules against the emulator's real nodes
// (sim/sandbox --bmc): stale and foreign replies, channel errors, length
// checks, busy sends, resets, pings and time-outs. Every fixed pause and
// time-out runs on a virtual clock; the kernel waits are 2 ms.
#include "bmccontrol.h"
#include "channeltestsupport.h"
#include "testsupport.h"

#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using bmctest::BmcControl;
using Packet = std::vector<uint8_t>;

namespace {

Json::Value fault(const char *type)
{
    Json::Value f;
    f["type"] = type;
    return f;
}

Packet ping()
{
    return bmctest::packet(16, BLIF_PING_SEQUENCE, BLIF_PING_COMMAND);
}

// The reply to this request is 100 bytes long, which the length checks below rely on.
Packet statusRequest()
{
    return bmctest::packet(8, 0xFF01, 0x0002);
}

// Runs one channel against the real nodes, with the library's clock and configuration replaced.
// BlifCreate does not open a node; the first exchange or ping does. Tests can therefore change the
// nodes, queue packets or arm open faults between SetUp and that first use.
class ChannelOnEmulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BmcControl::available()) << "run inside sim/sandbox --bmc";
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        BlifInitialize(nullptr);
        BlifDisableSecurity(); // the protocol on its own, in the clear
        ASSERT_EQ(BlifCreate(&m_channel), BLIFERR_Success);
    }
    void TearDown() override
    {
        // A test that gets rid of the channel itself must set m_channel to null, or it would be
        // closed a second time here.
        if (m_channel)
            EXPECT_EQ(BlifClose(m_channel), BLIFERR_Success);
        BlifTerminate();
        for (int fd : m_fds)
            close(fd);
        // By now the channel and the held descriptors are closed, so a node that stays open is a
        // leak and fails the test.
        EXPECT_TRUE(m_bmc.waitIdle());
    }
    int32_t exchange(const Packet &request, size_t responseSize, int32_t timeout = 1000)
    {
        // Clears the bytes of an earlier reply and sets the buffer to exactly the size the library
        // is told.
        m_response.assign(responseSize, 0);
        return BlifPacketExchangeSpecifyTimeout(m_channel, request.data(), m_response.data(),
                                                uint32_t(responseSize), timeout);
    }
    // The channel opened and ready, with empty logs.
    void ready()
    {
        // This ping makes the channel open and drain its node, so those events do not mix with
        // what the test counts later. The reset after it clears the logs and keeps the node open.
        ASSERT_EQ(BlifPing(m_channel), BLIFERR_Success);
        m_bmc.reset();
    }
    size_t count(uint64_t mark, const char *type, int error = -1)
    {
        size_t n = 0;
        // Adds 1 for each match. The default error of -1 counts events whatever their errno, 0
        // only those that succeeded, and EBUSY only the busy ones.
        for (const Json::Value &e : m_bmc.events(mark, type))
            n += error < 0 || e["errno"].asInt() == error;
        return n;
    }
    void holdEveryNode()
    {
        for (int n = 0; n < 4; ++n) {
            const int fd = open(bmctest::nodePath(n).c_str(), O_RDWR | O_CLOEXEC);
            // In a helper a failed ASSERT leaves only the helper, so the test body would go on.
            ASSERT_GE(fd, 0);
            m_fds.push_back(fd);
        }
    }

    BmcControl m_bmc;
    vrsrvtest::TestClock m_clock{1000, vrsrvtest::TestClock::RealHundredth};
    // Holds on to m_clock, so it must be declared after it: members are built in this order and
    // destroyed in reverse.
    vrsrvtest::ScopedSeams m_seams{m_clock, bmctest::testConfig()};
    HCHANNEL m_channel = nullptr;
    Packet m_response;
    std::vector<int> m_fds;
};

TEST_F(ChannelOnEmulator, ANewChannelDrainsStaleRepliesBeforeItSends)
{
    const struct {
        int queued;
        int32_t result;
        int drained;
    } cases[] = {{0, BLIFERR_Success, 0},
                 {3, BLIFERR_Success, 3},
                 {10, BLIFERR_Success, 8}, // two left over are skipped as stale
                 {11, EPROTO, 8}};         // three left over are too many
    for (const auto &c : cases) {
        SCOPED_TRACE(c.queued);
        m_bmc.reset();
        // With a single node left the channel has to pick node 0, where the packets wait.
        m_bmc.setNodeList({0});
        // The numbers start at 0x1100 and never equal the ping's 0xFFEE, so each of these packets
        // is stale to the channel.
        for (int i = 0; i < c.queued; ++i)
            m_bmc.queue(0, bmctest::packet(16, uint16_t(0x1100 + i), 0x8FFF));
        // Only a newly opened node is drained, hence a new channel for each case. Queued packets
        // survive the close, but node 0 must be released before it can be opened again.
        ASSERT_EQ(BlifClose(m_channel), BLIFERR_Success);
        ASSERT_TRUE(m_bmc.waitIdle());
        ASSERT_EQ(BlifCreate(&m_channel), BLIFERR_Success);
        vrsrvtest::DebugLogCapture log;
        const uint64_t mark = m_bmc.eventMark();
        EXPECT_EQ(BlifPing(m_channel), c.result);
        // The reads before the first write are the drain.
        int drained = 0;
        for (const Json::Value &e : m_bmc.events(mark)) {
            if (e["type"] == "write")
                break;
            // The read that finds the queue empty fails and is not counted. The drain uses 8-byte
            // reads, and one of them removes a whole 16-byte packet.
            if (e["type"] == "read" && e["errno"].asInt() == 0) {
                EXPECT_EQ(e["size"].asUInt(), 8u);
                ++drained;
            }
        }
        EXPECT_EQ(drained, c.drained);
        // Counting from 0 is enough because the reset at the top of the loop emptied the log. Even
        // the case that ends in EPROTO sent its ping once and did not repeat it.
        EXPECT_EQ(m_bmc.requests(0).size(), 1u);
        if (c.drained != 0) {
            const std::string line =
                "DrainRecvQueue: Drained " + std::to_string(c.drained) + " packet(s)";
            EXPECT_NE(log.text().find(line), std::string::npos);
        }
    }
}

TEST_F(ChannelOnEmulator, StaleRepliesAreSkippedAtMostTwice)
{
    ready();
    const struct {
        int stale;
        int32_t result;
    } cases[] = {{1, BLIFERR_Success}, {2, BLIFERR_Success}, {3, EPROTO}};
    // With two stale replies the third read brings the real one. With three, the third read is
    // stale again and the exchange gives up with EPROTO, although the answer is next in the queue.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stale);
        m_bmc.reset();
        Json::Value f = fault("stale");
        f["stale"] = c.stale;
        m_bmc.fault(f);
        vrsrvtest::DebugLogCapture log;
        EXPECT_EQ(exchange(ping(), 16), c.result);
        // A stale reply carries the number before the request's: 0xFFEE - 1 = 0xFFED.
        EXPECT_NE(
            log.text().find("PacketExchange: Sequence number mismatch (Sent=FFEE, Recv=FFED)"),
            std::string::npos);
        EXPECT_EQ(BlifNeedsReset(m_channel), 0);
    }
}

TEST_F(ChannelOnEmulator, AForeignSequenceAloneEndsInATimeOut)
{
    ready();
    Json::Value f = fault("sequence");
    // The fault changes the number of the only reply, so the real answer never comes. The reply is
    // skipped like a stale one and the wait then runs into the time-out.
    f["sequence"] = 0x1234;
    m_bmc.fault(f);
    vrsrvtest::DebugLogCapture log;
    EXPECT_EQ(exchange(ping(), 16), EAGAIN);
    EXPECT_NE(log.text().find("Sequence number mismatch (Sent=FFEE, Recv=1234)"),
              std::string::npos);
    EXPECT_NE(log.text().find("PacketExchange: Receive timeout"), std::string::npos);
    EXPECT_EQ(BlifNeedsReset(m_channel), 0);
    // The time-out leaves the channel usable, and the next exchange works without a reset.
    EXPECT_EQ(exchange(ping(), 16), BLIFERR_Success);
}

TEST_F(ChannelOnEmulator, ChannelErrorReplies)
{
    ready();
    // The code is the 32-bit word after the 8-byte header. 0xFFFF0004 gets a result of its own and
    // the other codes become BLIFERR_CommandFailed. At 10 bytes only half of the code is there, so
    // even 0xFFFF0004 is not recognised.
    const struct {
        uint32_t code;
        int length;
        int32_t result;
    } cases[] = {
        {0xFFFF0004u, 12, BLIFERR_AccessDenied},
        {0xFFFF0001u, 12, BLIFERR_CommandFailed},
        {0, 16, BLIFERR_CommandFailed},
        {0xFFFF0004u, 10, BLIFERR_CommandFailed}, // too short to carry the code
    };
    for (const auto &c : cases) {
        Json::Value f = fault("channel-error");
        f["code"] = c.code;
        f["length"] = c.length;
        // A fault without a count serves one reply, so nothing is left over for the next case.
        m_bmc.fault(f);
        EXPECT_EQ(exchange(ping(), 16), c.result) << std::hex << c.code << " " << c.length;
    }
    // The BMC's own channel error for a command it does not know.
    EXPECT_EQ(exchange(bmctest::packet(8, 9, 0x0777), 16), BLIFERR_CommandFailed);
    EXPECT_EQ(BlifNeedsReset(m_channel), 0);
}

TEST_F(ChannelOnEmulator, ReplyLengthChecks)
{
    ready();
    // The buffer check comes before the completeness check: PktLen 200 with only 100 bytes
    // received is reported as an overflow of the 100-byte buffer (00C8 against 0064). PktLen 40
    // fits the 64-byte buffer, so there the 20 bytes received are reported as incomplete. More
    // bytes than PktLen are accepted, as the last case shows with 12 out of 16.
    const struct {
        const char *type;
        int value;
        int length;
        bool status; // the 100-byte status request instead of a ping
        size_t buffer;
        int32_t result;
        const char *line;
    } cases[] = {
        {"pktlen", 200, -1, true, 100, BLIFERR_BufferTooSmall,
         "PacketExchange: Buffer overflow (PktLen=00C8, BuffLen=0064)"},
        {"pktlen", 200, -1, false, 16, BLIFERR_BufferTooSmall, "Buffer overflow"},
        {nullptr, 0, 0, true, 50, BLIFERR_BufferTooSmall,
         "Buffer overflow (PktLen=0064, BuffLen=0032)"},
        {"truncate", 0, 12, false, 16, EPROTO,
         "PacketExchange: Incomplete packet (Recv=000C, PktLen=0010)"},
        {"pktlen", 40, 20, false, 64, EPROTO, "Incomplete packet (Recv=0014, PktLen=0028)"},
        {"runt", 0, 4, false, 16, EPROTO, "RecvPacket: Runt packet (Size=4)"},
        {"runt", 0, 0, false, 16, EPROTO, "RecvPacket: Runt packet (Size=0)"},
        {"pktlen", 12, -1, false, 16, BLIFERR_Success, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line ? c.line : "ok");
        if (c.type) {
            Json::Value f = fault(c.type);
            // A value of 0 and a length of -1 mean that the field is left out. A length of 0 has
            // to be sent, because it asks for an empty reply.
            if (c.value)
                f["value"] = c.value;
            if (c.length >= 0)
                f["length"] = c.length;
            m_bmc.fault(f);
        }
        vrsrvtest::DebugLogCapture log;
        EXPECT_EQ(exchange(c.status ? statusRequest() : ping(), c.buffer), c.result);
        if (c.line)
            EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        // Bad lengths fail the exchange only; they do not mark the channel for reset.
        EXPECT_EQ(BlifNeedsReset(m_channel), 0);
    }
}

TEST_F(ChannelOnEmulator, BusySendsAreRetriedTenTimesThenTheChannelNeedsAReset)
{
    ready();
    Json::Value f = fault("write-error");
    f["errno"] = EBUSY;
    // Ten busy writes use up the ten retries and the eleventh write succeeds, with a 50 ms pause
    // after each failure.
    f["count"] = 10;
    m_bmc.fault(f);
    m_clock.clearSleeps();
    uint64_t mark = m_bmc.eventMark();
    EXPECT_EQ(exchange(ping(), 16), BLIFERR_Success);
    EXPECT_EQ(count(mark, "write"), 11u);
    EXPECT_EQ(m_clock.sleeps(), std::vector<uint32_t>(10, 50));

    // One more failure than there are retries: the first try and the ten retries are all busy, and
    // EBUSY reaches the caller.
    f["count"] = 11;
    m_bmc.fault(f);
    mark = m_bmc.eventMark();
    EXPECT_EQ(exchange(ping(), 16), EBUSY);
    EXPECT_EQ(count(mark, "write"), 11u);
    EXPECT_EQ(BlifNeedsReset(m_channel), 1);
    // Refused until reset, without touching the node.
    mark = m_bmc.eventMark();
    vrsrvtest::DebugLogCapture log;
    EXPECT_EQ(exchange(ping(), 16), BLIFERR_BrokenPipe);
    EXPECT_EQ(BlifPing(m_channel), BLIFERR_BrokenPipe);
    EXPECT_EQ(count(mark, "write"), 0u);
    EXPECT_NE(log.text().find("Channel needs to be reset"), std::string::npos);
    EXPECT_EQ(BlifReset(m_channel), BLIFERR_Success);
    EXPECT_EQ(BlifNeedsReset(m_channel), 0);
    EXPECT_EQ(exchange(ping(), 16), BLIFERR_Success);
}

TEST_F(ChannelOnEmulator, IoErrorsMarkTheChannelForReset)
{
    // Unlike EBUSY on a write, EIO is not retried into success: a single failure on either side
    // breaks the channel.
    for (const char *type : {"write-error", "read-error"}) {
        SCOPED_TRACE(type);
        ready();
        Json::Value f = fault(type);
        f["errno"] = EIO;
        m_bmc.fault(f);
        EXPECT_EQ(exchange(ping(), 16), BLIFERR_BrokenPipe);
        EXPECT_EQ(BlifNeedsReset(m_channel), 1);
        // The fault is used up by now, so this failure comes from the reset mark and not from the
        // node.
        EXPECT_EQ(exchange(ping(), 16), BLIFERR_BrokenPipe);
        // Also needed by the next round, whose ready() would be refused on a marked channel.
        EXPECT_EQ(BlifReset(m_channel), BLIFERR_Success);
    }
}

TEST_F(ChannelOnEmulator, ResetOpensTheNewNodeBeforeItFreesTheOld)
{
    ready();
    const int before = m_channel->ChannelNumber;
    uint64_t mark = m_bmc.eventMark();
    EXPECT_EQ(BlifReset(m_channel), BLIFERR_Success) << "a ready channel needs nothing";
    EXPECT_EQ(count(mark, "open"), 0u);

    m_clock.clearSleeps();
    // The argument 1 forces the reset although the channel is healthy; the plain BlifReset above
    // left it alone.
    EXPECT_EQ(BlifResetSpecial(m_channel, 1), BLIFERR_Success);
    const int after = m_channel->ChannelNumber;
    EXPECT_NE(after, before);
    Json::Value release;
    // The release can arrive after the call has returned, so it is waited for before the order is
    // checked.
    ASSERT_TRUE(m_bmc.waitEvent("release", before, mark, 5000, &release));
    Json::Value opened = m_bmc.events(mark, "open", after);
    ASSERT_EQ(opened.size(), 1u);
    // Event ids grow in the order the emulator logs them, so a lower id means that the open came
    // first.
    EXPECT_LT(opened[0]["id"].asUInt64(), release["id"].asUInt64());
    const std::vector<uint32_t> sleeps = m_clock.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 100u), 2) << "100 ms before and after";
    EXPECT_EQ(exchange(ping(), 16), BLIFERR_Success);
}

TEST_F(ChannelOnEmulator, ResetOnTheOnlyNodeTakesItBackOnceFreed)
{
    m_bmc.setNodeList({0});
    ready();
    // ready() ends with a reset that brings back the default nodes, so the list has to be cut down
    // again. The first call made sure that the channel opened node 0.
    m_bmc.setNodeList({0});
    const uint64_t mark = m_bmc.eventMark();
    EXPECT_EQ(BlifResetSpecial(m_channel, 1), BLIFERR_Success);
    EXPECT_EQ(m_channel->ChannelNumber, 0);
    // The channel's own hold on node 0 makes the first five opens busy. Only after those does it
    // free the node and try again. More busy opens are allowed, since the release may lag behind
    // the close.
    EXPECT_GE(count(mark, "open", EBUSY), 5u) << "five tries while the old node is held";
    EXPECT_EQ(exchange(ping(), 16), BLIFERR_Success);
}

TEST_F(ChannelOnEmulator, NoFreeNodeFailsAfterFiveTriesTwoSecondsApart)
{
    holdEveryNode();
    m_clock.clearSleeps();
    const uint64_t mark = m_bmc.eventMark();
    EXPECT_EQ(exchange(ping(), 16), ENOENT);
    EXPECT_EQ(count(mark, "open", EBUSY), 20u) << "five rounds over four nodes";
    const std::vector<uint32_t> sleeps = m_clock.sleeps();
    // Pauses lie between the rounds only, so five rounds make four.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000u), 4);
    EXPECT_EQ(BlifNeedsReset(m_channel), 1) << "no node";
}

TEST_F(ChannelOnEmulator, AccessDeniedAndMissingNodesStopTheOpenAtOnce)
{
    Json::Value f = fault("open-error");
    f["errno"] = EACCES;
    // Stays armed for further opens, so a channel that moved on to another node would show up as a
    // second event.
    f["count"] = -1;
    m_bmc.fault(f);
    uint64_t mark = m_bmc.eventMark();
    EXPECT_EQ(exchange(ping(), 16), BLIFERR_AccessDenied);
    // A busy node makes the channel try the next one; a denied open ends the search at the first.
    EXPECT_EQ(count(mark, "open"), 1u);
    m_bmc.command("clear-faults");

    BlifTerminate();
    m_bmc.setNodeList({});
    BlifInitialize(nullptr);
    BlifDisableSecurity();
    HCHANNEL other = nullptr;
    ASSERT_EQ(BlifCreate(&other), BLIFERR_Success) << "the module starts without nodes";
    // ENODEV means that there are no nodes at all. When nodes exist but are all taken, the result
    // is ENOENT.
    EXPECT_EQ(BlifPing(other), ENODEV);
    EXPECT_EQ(BlifClose(other), BLIFERR_Success);
    // The old handle belongs to the module run that BlifTerminate ended, so TearDown must not
    // close it.
    m_channel = nullptr;
}

TEST_F(ChannelOnEmulator, PingIsTheFixedSixteenBytePacket)
{
    const uint64_t mark = m_bmc.requestMark();
    EXPECT_EQ(BlifPing(m_channel), BLIFERR_Success);
    Json::Value logged = m_bmc.requests(mark);
    ASSERT_EQ(logged.size(), 1u);
    // In little-endian order: length 16, sequence 0xFFEE, command 0x0FFF, then ten zero bytes.
    EXPECT_EQ(logged[0]["hex"].asString(), "1000eeffff0f00000000000000000000");
    EXPECT_EQ(logged[0]["node"].asInt(), m_channel->ChannelNumber);
}

// A silent BMC: the receive keeps polling the node until the time-out, in
// whole seconds, has passed on the virtual clock (1 s per round here).
TEST_F(ChannelOnEmulator, ReceiveTimeOuts)
{
    ready();
    const struct {
        const char *what;
        // The negative values only select the function to call below and are never passed on as a
        // time-out.
        int32_t timeout; // -1: BlifPacketExchange, -2: BlifPing
        uint64_t seconds;
    } cases[] = {
        {"0 takes the channel's default", 0, 60},
        {"1500 ms rounds up to 2 s", 1500, 2},
        {"1 ms is a whole second", 1, 1},
        {"BlifPacketExchange", -1, 180},
        {"BlifPing", -2, 180},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fault swallows one reply, so it is armed again for each case.
        m_bmc.fault(fault("silence"));
        const Packet request = ping();
        Packet response(16);
        vrsrvtest::DebugLogCapture log;
        const uint64_t start = m_clock.now();
        int32_t rc;
        if (c.timeout == -1)
            rc = BlifPacketExchange(m_channel, request.data(), response.data(), 16);
        else if (c.timeout == -2)
            rc = BlifPing(m_channel);
        else
            rc = exchange(request, 16, c.timeout);
        const uint64_t elapsed = m_clock.now() - start;
        EXPECT_EQ(rc, EAGAIN);
        // The elapsed time may pass the limit by one round at most: 1500 ms must end between 2000
        // and 3000 ms.
        EXPECT_GE(elapsed, c.seconds * 1000);
        EXPECT_LE(elapsed, c.seconds * 1000 + 1000) << "not one round more";
        EXPECT_NE(log.text().find("PacketExchange: Receive timeout"), std::string::npos);
        EXPECT_EQ(BlifNeedsReset(m_channel), 0);
    }
}

TEST_F(ChannelOnEmulator, ResetAndVerifyPingsUntilTheBmcAnswers)
{
    vrsrv::Config config = bmctest::testConfig();
    // A silent BlifPing takes 180 s in ReceiveTimeOuts, far more than the 20 s of slack allowed
    // below, so the exchange time-out is cut to 3 s.
    config.channelExchangeTimeoutMs = 3000;
    m_seams.setConfig(config);
    ready();

    // One silent ping, then an answer.
    Json::Value f = fault("silence");
    // Limits the fault to pings. It is used once, so the second round's ping is answered and two
    // requests are logged.
    f["command"] = BLIF_PING_COMMAND;
    m_bmc.fault(f);
    m_clock.clearSleeps();
    uint64_t mark = m_bmc.requestMark();
    EXPECT_EQ(BlifResetAndVerify(m_channel, 10), BLIFERR_Success);
    EXPECT_EQ(m_bmc.requests(mark).size(), 2u);
    std::vector<uint32_t> sleeps = m_clock.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1000u), 1) << "one pause between rounds";

    // Never an answer: time-out after the given seconds, 60 for 0.
    const struct {
        uint32_t seconds;
        uint64_t limitMs;
    } timeouts[] = {{5, 5000}, {0, 60000}};
    for (const auto &t : timeouts) {
        // From here on no ping is answered until clear-faults, so only the time limit can end the
        // call.
        f["count"] = -1;
        m_bmc.fault(f);
        const uint64_t start = m_clock.now();
        EXPECT_EQ(BlifResetAndVerify(m_channel, t.seconds), ETIMEDOUT) << t.seconds;
        const uint64_t elapsed = m_clock.now() - start;
        // The limit does not cut a round short, so the call returns somewhat after it: for 5 s,
        // between 5 and 25 s on the virtual clock.
        EXPECT_GT(elapsed, t.limitMs);
        EXPECT_LT(elapsed, t.limitMs + 20000) << "at most one more round";
        m_bmc.command("clear-faults");
    }

    // Access denied and no nodes end it at once.
    Json::Value denied = fault("open-error");
    // This fault hits the reopening of the node, so the reset itself fails before any ping is
    // sent.
    denied["errno"] = EACCES;
    denied["count"] = -1;
    m_bmc.fault(denied);
    m_clock.clearSleeps();
    // 0 would allow 60 s of retries, yet the error is returned after the first round.
    EXPECT_EQ(BlifResetAndVerify(m_channel, 0), BLIFERR_AccessDenied);
    sleeps = m_clock.sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1000u), 0) << "no second round";
    m_bmc.command("clear-faults");
    // The denied open does no lasting harm: the same channel recovers once the fault is gone.
    EXPECT_EQ(BlifResetAndVerify(m_channel, 0), BLIFERR_Success);
}

TEST_F(ChannelOnEmulator, ChannelsOfOneProcessHoldDifferentNodes)
{
    std::vector<HCHANNEL> channels(3, nullptr);
    std::vector<int> nodes;
    // The ping is what takes a node, so it must succeed before ChannelNumber is read.
    for (HCHANNEL &c : channels) {
        ASSERT_EQ(BlifCreate(&c), BLIFERR_Success);
        ASSERT_EQ(BlifPing(c), BLIFERR_Success);
        nodes.push_back(c->ChannelNumber);
    }
    ASSERT_EQ(BlifPing(m_channel), BLIFERR_Success);
    nodes.push_back(m_channel->ChannelNumber);
    // Sorted because the test does not depend on which channel got which node, only on the four
    // being different.
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<int>{0, 1, 2, 3}));
    HCHANNEL fifth = nullptr;
    ASSERT_EQ(BlifCreate(&fifth), BLIFERR_Success);
    // Creating a fifth channel works, since that takes no node. Its ping finds all four nodes busy
    // and gives up with ENOENT.
    EXPECT_EQ(BlifPing(fifth), ENOENT);
    for (HCHANNEL c : channels)
        EXPECT_EQ(BlifClose(c), BLIFERR_Success);
    // A channel that never got a node can still be closed normally.
    EXPECT_EQ(BlifClose(fifth), BLIFERR_Success);
}

} // namespace
