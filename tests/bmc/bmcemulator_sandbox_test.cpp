// The BMC emulator's device nodes and control socket, driven with plain
// system calls: what the library's tests rely on it to do. Runs inside
// sim/sandbox --bmc.
#include "bmccontrol.h"
#include "channeltestsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using bmctest::BmcControl;
using bmctest::nodePath;
using Packet = std::vector<uint8_t>;

namespace {

// Gives each test a reset emulator with no open node, and closes what the test opened. The release
// reaches the emulator after close() returns, so both SetUp and TearDown wait for idle; otherwise
// a following open could still meet EBUSY.
class Emulator : public ::testing::Test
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
        for (int fd : m_fds)
            close(fd);
        m_bmc.waitIdle();
    }
    // Successful descriptors are remembered for TearDown. On failure nothing runs after open, so
    // the caller can check errno.
    int openNode(int node, int flags = O_RDWR | O_EXCL | O_CLOEXEC)
    {
        const int fd = open(nodePath(node).c_str(), flags);
        if (fd >= 0)
            m_fds.push_back(fd);
        return fd;
    }
    // Only for descriptors from openNode that are still listed, since erasing the end iterator is
    // undefined. Unlisting it keeps TearDown from closing the number again, when it could belong
    // to another file.
    void closeNode(int fd)
    {
        m_fds.erase(std::find(m_fds.begin(), m_fds.end(), fd));
        close(fd);
    }
    // A failed read and a zero-length reply both give an empty packet; errno tells a failure
    // apart. The size is the read's buffer size, and the result is cut to the bytes that came.
    static Packet readPacket(int fd, size_t size = 4096)
    {
        Packet buffer(size);
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0)
            return Packet();
        buffer.resize(size_t(n));
        return buffer;
    }
    // With the default time-out of 0 this asks for the state right now and does not wait.
    static bool readable(int fd, int timeoutMs = 0)
    {
        struct pollfd pfd = {fd, POLLIN, 0};
        return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN);
    }
    static Packet ping(uint16_t sequence = 0xFFEE) { return bmctest::packet(16, sequence, 0x0FFF); }

    BmcControl m_bmc;
    std::vector<int> m_fds;
};

TEST_F(Emulator, NodesAreRegularFilesThatComeAndGo)
{
    struct stat st;
    for (int n = 0; n < 4; ++n) {
        ASSERT_EQ(stat(nodePath(n).c_str(), &st), 0) << n;
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_NE(stat(nodePath(4).c_str(), &st), 0);
    // The list replaces the whole set: node 1 goes away and node 30 appears.
    m_bmc.setNodeList({0, 2, 30});
    EXPECT_EQ(stat(nodePath(1).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(stat(nodePath(30).c_str(), &st), 0);
    EXPECT_LT(openNode(1), 0);
    // Node 2 is present at this point, so the lookup can fail only because of the spelling of the
    // name.
    EXPECT_EQ(stat("/dev/vroxa/d0ccb02", &st), -1) << "no leading zeros";
    m_bmc.reset();
    EXPECT_EQ(stat(nodePath(1).c_str(), &st), 0) << "reset restores the nodes";
}

TEST_F(Emulator, OneOpenPerNodeAndTheReleaseIsReported)
{
    const uint64_t mark = m_bmc.eventMark();
    const int fd = openNode(2);
    ASSERT_GE(fd, 0);
    EXPECT_LT(openNode(2), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_GE(openNode(3), 0) << "other nodes stay free";
    // Refused opens are logged too, so node 2 has two events. The open of node 3 falls out through
    // the node filter.
    Json::Value opens = m_bmc.events(mark, "open", 2);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0]["errno"].asInt(), 0);
    EXPECT_EQ(opens[0]["pid"].asInt(), getpid());
    EXPECT_EQ(opens[1]["errno"].asInt(), EBUSY);
    closeNode(fd);
    Json::Value release;
    // The release is waited for and not just looked up, because it can come after closeNode has
    // returned. Its session number ties it to the open that succeeded.
    ASSERT_TRUE(m_bmc.waitEvent("release", 2, mark, 5000, &release));
    EXPECT_EQ(release["session"], opens[0]["session"]);
    EXPECT_GE(openNode(2), 0) << "free again after the release";
}

TEST_F(Emulator, OneWriteIsOneRequestAndOneReadOneReply)
{
    const int fd = openNode(0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    EXPECT_TRUE(readPacket(fd).empty());
    EXPECT_EQ(errno, EAGAIN) << "nothing pending";
    const uint64_t mark = m_bmc.requestMark();
    // Both requests are written before any reply is read, so the replies have to queue up in the
    // order of the requests.
    ASSERT_EQ(write(fd, ping(0x0101).data(), 16), 16);
    ASSERT_EQ(write(fd, ping(0x0202).data(), 16), 16);
    EXPECT_TRUE(readable(fd));
    const Packet first = readPacket(fd);
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(bmctest::pktLenOf(first), 16);
    EXPECT_EQ(bmctest::sequenceOf(first), 0x0101);
    // A reply carries the request's command with the top bit set: 0x0FFF becomes 0x8FFF.
    EXPECT_EQ(bmctest::commandOf(first), 0x8FFF);
    // A short read takes the whole reply.
    EXPECT_EQ(readPacket(fd, 8).size(), 8u);
    EXPECT_TRUE(readPacket(fd).empty());
    Json::Value logged = m_bmc.requests(mark);
    ASSERT_EQ(logged.size(), 2u);
    // Header fields are little-endian: 1000 is the length 16, 0101 the sequence number, ff0f the
    // command 0x0FFF. Ten zero bytes fill the packet up to 16.
    EXPECT_EQ(logged[0]["hex"].asString(), "10000101ff0f00000000000000000000");
    EXPECT_EQ(logged[0]["node"].asInt(), 0);
}

TEST_F(Emulator, PollWakesWhenALateReplyArrives)
{
    const int fd = openNode(1);
    ASSERT_GE(fd, 0);
    Json::Value delay;
    delay["type"] = "delay";
    delay["delay_ms"] = 200;
    m_bmc.fault(delay);
    ASSERT_EQ(write(fd, ping().data(), 16), 16);
    // The reply is held back for 200 ms, so the check without waiting finds nothing. The next one
    // sleeps in poll and returns when the reply arrives, long before its 5 s are over.
    EXPECT_FALSE(readable(fd));
    EXPECT_TRUE(readable(fd, 5000));
    EXPECT_EQ(readPacket(fd).size(), 16u);
}

TEST_F(Emulator, AnswersChannelErrorsAndTheStatus)
{
    const int fd = openNode(0);
    ASSERT_GE(fd, 0);
    // An unknown command, and a PktLen that is not the packet's length.
    ASSERT_EQ(write(fd, bmctest::packet(8, 5, 0x0777).data(), 8), 8);
    Packet reply = readPacket(fd);
    // An error reply is the 8-byte header followed by a 4-byte code.
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(bmctest::commandOf(reply), 0xFFFF);
    EXPECT_EQ(bmctest::sequenceOf(reply), 5);
    // The header claims 20 bytes while only 16 are written. The write itself succeeds; the error
    // comes back as a reply.
    ASSERT_EQ(write(fd, bmctest::packet(20, 6, 0x0FFF, 0, 16).data(), 16), 16);
    reply = readPacket(fd);
    EXPECT_EQ(bmctest::commandOf(reply), 0xFFFF);

    Json::Value facts;
    facts["generation"] = 4;
    facts["controller_type"] = 4;
    facts["firmware_major"] = 2;
    facts["firmware_minor"] = 61;
    facts["security_state"] = 7;
    facts["year"] = 2024;
    facts["month"] = 2;
    facts["day"] = 29;
    m_bmc.command("facts", facts);
    ASSERT_EQ(write(fd, bmctest::packet(8, 0xFF01, 0x0002).data(), 8), 8);
    reply = readPacket(fd, 100);
    ASSERT_EQ(reply.size(), 100u);
    EXPECT_EQ(bmctest::pktLenOf(reply), 100);
    EXPECT_EQ(reply[8] | reply[9] | reply[10] | reply[11], 0) << "status 0";
    // The minor version comes before the major one: 2.61 is stored as the bytes 61, 2.
    EXPECT_EQ(reply[16], 61);
    EXPECT_EQ(reply[17], 2);
    EXPECT_EQ(reply[68], 4);
    EXPECT_EQ(reply[71], 4);
    EXPECT_EQ(reply[72], 7);
    // The date is a little-endian word with the day in bits 1 to 5, the month in bits 6 to 9 and
    // the years since 1990 above them. 29 February 2024 is 34 << 10 | 2 << 6 | 29 << 1 = 0x88BA,
    // stored as BA 88.
    const uint16_t date = uint16_t(reply[20] | reply[21] << 8);
    EXPECT_EQ(date >> 1 & 0x1F, 29);
    EXPECT_EQ(date >> 6 & 0x0F, 2);
    EXPECT_EQ((date >> 10) + 1990, 2024);
}

// Each scripted reply fault bends the next matching reply as the library's
// tests expect.
TEST_F(Emulator, ReplyFaultsBendTheReply)
{
    const int fd = openNode(3);
    ASSERT_GE(fd, 0);
    // Decimal values stand in the JSON because it has no hex numbers: 4660 is 0x1234 and
    // 4294901764 is 0xFFFF0004. "stale":3 puts three old replies in front of the real one, which
    // makes four. The raw bytes 0900 eeff read as length 9 and sequence 0xFFEE.
    const struct {
        const char *json;
        std::vector<size_t> lengths; // replies that arrive
        int pktLen;                  // of the last one, -1: unchanged
        int sequence;                // of the last one, -1: the request's
    } cases[] = {
        {R"({"type":"silence"})", {}, -1, -1},
        {R"({"type":"stale","stale":3})", {16, 16, 16, 16}, -1, -1},
        {R"({"type":"sequence","sequence":4660})", {16}, -1, 4660},
        {R"({"type":"runt"})", {4}, -1, -1},
        {R"({"type":"runt","length":0})", {0}, -1, -1},
        {R"({"type":"pktlen","value":200})", {16}, 200, -1},
        {R"({"type":"pktlen","value":16,"length":40})", {40}, 16, -1},
        {R"({"type":"truncate","length":12})", {12}, 16, -1},
        {R"({"type":"channel-error","code":4294901764})", {12}, 12, -1},
        {R"({"type":"channel-error","length":10})", {10}, 10, -1},
        {R"({"type":"raw","hex":"0900eeff0100000011"})", {9}, 9, 0xFFEE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        Json::Value fault;
        Json::Reader().parse(c.json, fault);
        m_bmc.fault(fault);
        ASSERT_EQ(write(fd, ping(0x0400).data(), 16), 16);
        std::vector<Packet> got;
        // The comma expression makes the loop depend on readable alone. A zero-length runt is
        // therefore stored as a reply of size 0 and does not end the loop.
        Packet p;
        while (readable(fd) && (p = readPacket(fd), true))
            got.push_back(p);
        ASSERT_EQ(got.size(), c.lengths.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].size(), c.lengths[i]) << i;
        // The sequence number sits in bytes 2 and 3, so a reply under 4 bytes has none to check.
        // The 4-byte runt is just long enough.
        if (got.empty() || got.back().size() < 4)
            continue;
        if (c.pktLen >= 0)
            EXPECT_EQ(bmctest::pktLenOf(got.back()), c.pktLen);
        EXPECT_EQ(bmctest::sequenceOf(got.back()), c.sequence >= 0 ? c.sequence : 0x0400);
        // Stops before the last reply, which is the real answer and does carry 0x0400.
        for (size_t i = 0; i + 1 < got.size(); ++i)
            EXPECT_NE(bmctest::sequenceOf(got[i]), 0x0400) << "stale replies carry old numbers";
    }
    // Used up: the next reply is plain.
    ASSERT_EQ(write(fd, ping().data(), 16), 16);
    EXPECT_EQ(readPacket(fd).size(), 16u);
}

TEST_F(Emulator, DeviceFaultsFailTheSystemCalls)
{
    Json::Value fault;
    fault["type"] = "open-error";
    fault["errno"] = EACCES;
    fault["node"] = 1;
    // The fault covers two opens of node 1 and the third one goes through.
    fault["count"] = 2;
    m_bmc.fault(fault);
    EXPECT_LT(openNode(1), 0);
    EXPECT_EQ(errno, EACCES);
    EXPECT_LT(openNode(1), 0);
    const int fd = openNode(1);
    ASSERT_GE(fd, 0) << "count used up";

    fault = Json::Value();
    fault["type"] = "write-error";
    fault["errno"] = EBUSY;
    // A count of -1 never runs out, so the fault lasts until clear-faults. The command field
    // limits it to writes of that command, which is why command 2 gets through below.
    fault["count"] = -1;
    fault["command"] = 0x0FFF;
    m_bmc.fault(fault);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(write(fd, ping().data(), 16), -1);
        EXPECT_EQ(errno, EBUSY);
    }
    EXPECT_EQ(write(fd, bmctest::packet(8, 1, 2).data(), 8), 8) << "other commands pass";
    m_bmc.command("clear-faults");
    EXPECT_EQ(write(fd, ping().data(), 16), 16);

    fault = Json::Value();
    fault["type"] = "read-error";
    fault["errno"] = EIO;
    m_bmc.fault(fault);
    EXPECT_TRUE(readPacket(fd).empty());
    EXPECT_EQ(errno, EIO);
    // The failed read took nothing from the queue, so the replies to the two successful writes can
    // still be read.
    EXPECT_FALSE(readPacket(fd).empty()) << "the replies are still there";
}

TEST_F(Emulator, QueuedPacketsWaitAcrossCloseUntilReset)
{
    // Packets can be queued while nobody has the node open.
    m_bmc.queue(2, ping(0x0707));
    int fd = openNode(2);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(readable(fd));
    closeNode(fd);
    // Without this wait the open below could come before the release and fail with EBUSY.
    ASSERT_TRUE(m_bmc.waitIdle());
    fd = openNode(2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bmctest::sequenceOf(readPacket(fd)), 0x0707);
    m_bmc.queue(2, ping());
    // The reset drops the queued packet but leaves the open descriptor working, as the writes
    // below show.
    m_bmc.reset();
    EXPECT_FALSE(readable(fd));
    // Writes beyond a packet's bounds are refused.
    Packet big(4097, 0);
    EXPECT_EQ(write(fd, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    // One byte short of the 8-byte header, the smallest packet these tests send successfully.
    EXPECT_EQ(write(fd, big.data(), 7), -1);
}

TEST_F(Emulator, ControlSocketRefusesBadRequestsAndStaysUp)
{
    // The list mixes text that is not JSON, wrong shapes, unknown names and values out of range.
    // The wait for node 63 is well formed; it fails because its time-out of 0 ends before such an
    // event exists.
    const char *bad[] = {
        R"(not json)",
        R"([1,2])",
        R"({"nocmd":1})",
        R"({"cmd":"frobnicate"})",
        R"({"cmd":"fault","type":"meteor"})",
        R"({"cmd":"fault","type":"open-error"})",
        R"({"cmd":"fault","type":"stale","count":0})",
        R"({"cmd":"fault","type":"runt","length":9})",
        R"({"cmd":"fault","type":"raw","hex":"abc"})",
        R"({"cmd":"nodes","present":[0,99]})",
        R"({"cmd":"nodes","count":"x"})",
        R"({"cmd":"queue","node":0,"hex":"zz"})",
        R"({"cmd":"facts","month":13})",
        R"({"cmd":"wait","type":"release","node":63,"timeout_ms":0})",
        R"({"cmd":"events","since":-1})",
    };
    std::vector<std::string> lines(std::begin(bad), std::end(bad));
    // Nesting too deep for the reader.
    lines.push_back(R"({"cmd":"facts","day":)" + std::string(200, '[') + "1" +
                    std::string(200, ']') + "}");
    for (const std::string &text : lines) {
        // The same connection serves the whole list, so each bad line must produce exactly one
        // answer line. A missing answer would block here, and an extra one would shift the answers
        // that follow.
        Json::Value answer = m_bmc.callRaw(text);
        EXPECT_FALSE(answer["ok"].asBool()) << text;
        EXPECT_TRUE(answer["error"].isString()) << text;
    }
    // A refused fault must not stay armed, and the refused month 13 must leave the earlier value
    // of 5 in place.
    EXPECT_TRUE(m_bmc.command("info")["faults"].empty()) << "nothing half-applied";
    EXPECT_EQ(m_bmc.command("facts")["facts"]["month"].asInt(), 5);
}

} // namespace
