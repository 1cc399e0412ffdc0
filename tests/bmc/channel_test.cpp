// The channel protocol over socket pairs: status translation, channel
// records, argument checks, the module's start and stop, the holder class,
// and the preparation decisions around channel security (with stand-in
// security hooks). The exchange rules against the emulator's real nodes
// are in channel_sandbox_test.
#include "channeltestsupport.h"
#include "testsupport.h"

#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

using bmctest::SocketPairNodes;
using vrsrvtest::ScopedSeams;
using vrsrvtest::TestClock;
using Packet = SocketPairNodes::Packet;

namespace {

// Stand-in channel security: scripted answers, counted calls.
struct FakeSecurity {
    // Guards the script and the hook, which are read on whichever thread makes the channel call.
    // The tests assign the answers directly, without the lock, so they must do that while no other
    // thread is inside a channel call.
    static std::mutex mutex;
    static std::deque<int32_t> supportedScript;
    static int32_t supported;
    static int32_t negotiate;
    static int32_t authenticate;
    static int32_t prepareResult;
    static std::function<int32_t(CHANNEL *)> onNegotiate;
    static std::atomic<int> supportedCalls, creates, closes, negotiations, logins, processed,
        clears;

    // The state is static and would leak from one test into the next, so the fixture's SetUp calls
    // this before a test creates a channel.
    static void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        supportedScript.clear();
        supported = 1;
        negotiate = 0;
        authenticate = 0;
        prepareResult = 0;
        onNegotiate = nullptr;
        // Assigning to a std::atomic yields the plain int, not the atomic, so one zero can pass
        // down the whole chain although atomics cannot be copied.
        supportedCalls = creates = closes = negotiations = logins = processed = clears = 0;
    }

    static int32_t isSupported()
    {
        ++supportedCalls;
        std::lock_guard<std::mutex> lock(mutex);
        // Scripted answers are used up front first; once the queue is empty, the answer falls back
        // to supported. A script of {0, 1} with supported at -1 gives 0, 1, then -1 from there on.
        if (!supportedScript.empty()) {
            const int32_t v = supportedScript.front();
            supportedScript.pop_front();
            return v;
        }
        return supported;
    }
    static int32_t create(CHANNEL *)
    {
        ++creates;
        return 0;
    }
    static void close(CHANNEL *) { ++closes; }
    static int32_t negotiateEncryption(CHANNEL *channel)
    {
        ++negotiations;
        // The hook is copied under the lock but called outside it. A hook may exchange packets on
        // the same channel, and any path from there back into isSupported or this function would
        // deadlock on the non-recursive mutex.
        std::function<int32_t(CHANNEL *)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hook = onNegotiate;
        }
        // An installed hook decides alone; the fixed negotiate answer counts only when there is
        // none.
        return hook ? hook(channel) : negotiate;
    }
    static int32_t login(CHANNEL *)
    {
        ++logins;
        return authenticate;
    }
    // "Encrypts" by setting the flag and appending a seal.
    static int32_t prepare(CHANNEL *, const void *packet, uint32_t length, void *out,
                           uint32_t *newLength)
    {
        // A scripted failure reports a length of zero and leaves the output untouched, so a caller
        // that went on to send would have nothing valid to send.
        if (prepareResult != 0) {
            *newLength = 0;
            return prepareResult;
        }
        // The flag and the new length go into the copy, so the caller's packet stays as it was.
        // The output needs room for length + 4 bytes: a 24-byte request becomes 28, with the seal
        // at offsets 24 to 27.
        uint8_t *o = static_cast<uint8_t *>(out);
        memcpy(o, packet, length);
        memcpy(o + length, "SEAL", 4);
        o[7] |= BLIF_PACKET_ENCRYPTED;
        const uint16_t pktLen = uint16_t(length + 4);
        memcpy(o, &pktLen, 2);
        *newLength = length + 4;
        return 0;
    }
    // outLength works both ways: on entry it is the room in out, on success the number of bytes
    // written. A refused packet leaves both out and outLength unchanged.
    static int32_t process(CHANNEL *, const void *received, uint32_t length, void *out,
                           uint32_t *outLength)
    {
        ++processed;
        const uint8_t *r = static_cast<const uint8_t *>(received);
        // Replies in the clear come through here as well and are only copied, cut to the room
        // available.
        if (!BlifSec_ShouldEncryptPacket(received)) {
            const uint32_t n = std::min(length, *outLength);
            memcpy(out, r, n);
            *outLength = n;
            return 0;
        }
        // Twelve is the 8-byte header plus the 4-byte seal. The length is tested first so that r +
        // length - 4 cannot point before the buffer.
        if (length < 12 || memcmp(r + length - 4, "SEAL", 4) != 0)
            return BLIFERR_AccessDenied;
        const uint32_t n = std::min(length - 4, *outLength);
        memcpy(out, r, n);
        // The length field must again describe the packet without its seal: 28 received gives 24.
        // The encrypted flag in byte 7 is left set in the copy.
        const uint16_t pktLen = uint16_t(length - 4);
        memcpy(out, &pktLen, 2);
        *outLength = n;
        return 0;
    }
    static int32_t sessionKey(CHANNEL *, void *key, uint32_t *length)
    {
        // A length of 31 is refused and left unchanged; a larger one is cut to the 32 bytes really
        // written.
        if (*length < 32)
            return BLIFERR_BufferTooSmall;
        memset(key, 0xAB, 32);
        *length = 32;
        return 0;
    }
    static void clear() { ++clears; }

    static const vrsrv::ChannelSecurityHooks hooks;
};

std::mutex FakeSecurity::mutex;
std::deque<int32_t> FakeSecurity::supportedScript;
int32_t FakeSecurity::supported = 1;
int32_t FakeSecurity::negotiate = 0;
int32_t FakeSecurity::authenticate = 0;
int32_t FakeSecurity::prepareResult = 0;
std::function<int32_t(CHANNEL *)> FakeSecurity::onNegotiate;
std::atomic<int> FakeSecurity::supportedCalls, FakeSecurity::creates, FakeSecurity::closes,
    FakeSecurity::negotiations, FakeSecurity::logins, FakeSecurity::processed, FakeSecurity::clears;
// The entries are matched by position, so their order must follow the fields of
// ChannelSecurityHooks. The rule for which packets to encrypt is the real
// BlifSec_ShouldEncryptPacket, so tests with these hooks still exercise the real choice.
const vrsrv::ChannelSecurityHooks FakeSecurity::hooks = {
    FakeSecurity::isSupported, FakeSecurity::create,
    FakeSecurity::close,       FakeSecurity::negotiateEncryption,
    FakeSecurity::login,       BlifSec_ShouldEncryptPacket,
    FakeSecurity::prepare,     FakeSecurity::process,
    FakeSecurity::sessionKey,  FakeSecurity::clear,
};

// Answers like a BMC; sealed requests get sealed replies.
std::vector<Packet> sealingReply(int node, const Packet &request)
{
    // The plain echo is built first and sealed afterwards, so clear and sealed requests get the
    // same reply apart from flag, length and seal.
    std::vector<Packet> replies = bmctest::echoReply(node, request);
    if (!replies.empty() && request.size() >= 12 && (request[7] & BLIF_PACKET_ENCRYPTED) &&
        memcmp(request.data() + request.size() - 4, "SEAL", 4) == 0) {
        Packet &reply = replies[0];
        reply.insert(reply.end(), {'S', 'E', 'A', 'L'});
        // Only the low length byte is rewritten, which is enough as long as the sealed reply stays
        // below 256 bytes. The size is taken after the seal is added, so a 24-byte reply says 28.
        reply[0] = uint8_t(reply.size());
        reply[7] |= BLIF_PACKET_ENCRYPTED;
    }
    return replies;
}

Packet ping()
{
    return bmctest::packet(16, BLIF_PING_SEQUENCE, BLIF_PING_COMMAND);
}

class ChannelProtocol : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeSecurity::reset();
        m_nodes.setPresent({0, 1, 2, 3});
        m_nodes.setResponder(bmctest::echoReply);
    }
    void TearDown() override
    {
        // m_starts holds the starts not yet matched by a stop. A test that stops the module itself
        // must lower the count first, or the module would be stopped once too often here.
        while (m_starts > 0) {
            --m_starts;
            BlifTerminate();
        }
        // The hooks go only after the stops, because the last stop closes the remaining channels
        // and closing a secured channel calls the close hook.
        m_seams.setChannelSecurity(nullptr);
    }
    // SecurePreparation starts through here too. Its channels still run security, since the hooks
    // it installs give the answers there.
    void start()
    {
        ++m_starts;
        BlifInitialize(nullptr);
        BlifDisableSecurity(); // the protocol on its own, in the clear
    }
    // ASSERT macros need a function returning void, so a failure is only recorded here and the
    // handle comes back as it is. Callers that dereference it check for null themselves.
    HCHANNEL create(uint32_t kind = 0)
    {
        HCHANNEL h = nullptr;
        EXPECT_EQ(BlifCreateSpecial(&h, kind), BLIFERR_Success);
        return h;
    }
    // The size of response is the room offered to the channel, so callers size the packet
    // beforehand. It is not shrunk to the length of the reply.
    int32_t exchange(HCHANNEL h, const Packet &request, Packet &response, int32_t timeout = 1000)
    {
        return BlifPacketExchangeSpecifyTimeout(h, request.data(), response.data(),
                                                uint32_t(response.size()), timeout);
    }

    // The stand-in BMC answers from a thread of its own: kernel waits long
    // enough for it to be scheduled (they end as soon as a reply arrives).
    static vrsrv::Config config()
    {
        vrsrv::Config c;
        c.channelDeviceReadTimeoutMs = 1000;
        return c;
    }

    // Members are built in this order and destroyed in reverse. m_seams is built from m_clock and
    // m_installed from m_nodes, so the clock and the nodes must be declared before the seams that
    // use them.
    TestClock m_clock{1000, TestClock::RealHundredth};
    ScopedSeams m_seams{m_clock, config()};
    SocketPairNodes m_nodes;
    ScopedSeams m_installed{m_nodes};
    int m_starts = 0;
};

TEST(ChannelStatusTranslation, EveryDeviceStatusHasItsChannelError)
{
    // The index is the device status and the value the channel error, so status 21 gives 11, 25
    // gives 32 and 34 gives 110. The null channel below asks for the translation alone, with
    // nothing to mark.
    const int32_t expected[42] = {
        0,  19, 19, 12, 5,  22, 22, 12, 12, 12, 12, 22, 2, 2,   12, 12, 12, 12, 12, 5, 16,
        11, 5,  5,  13, 32, 5,  5,  5,  5,  5,  95, 5,  5, 110, 5,  32, 5,  32, 22, 5, 5,
    };
    for (uint32_t status = 0; status < 42; ++status)
        EXPECT_EQ(CiStatusToSystemErrorCode(nullptr, status), expected[status]) << status;
    // 42 is the first status past the table; it and the largest possible value both fall back to
    // 5.
    EXPECT_EQ(CiStatusToSystemErrorCode(nullptr, 42), 5);
    EXPECT_EQ(CiStatusToSystemErrorCode(nullptr, 0xFFFFFFFFu), 5);
}

TEST(ChannelStatusTranslation, StatusesThatLeaveTheNodeUnusableMarkTheChannel)
{
    // Statuses 25 and 1 close the node and mark the channel, 20, 36 and 38 mark it but keep the
    // node, and 21, 24 and 0 leave it alone. Without a node 25 still marks, while 1 does not.
    const struct {
        uint32_t status;
        bool withNode;
        bool marked;
        bool nodeClosed;
    } cases[] = {
        {25, true, true, true},   {25, false, true, false}, {1, true, true, true},
        {1, false, false, false}, {20, true, true, false},  {36, true, true, false},
        {38, true, true, false},  {21, true, false, false}, {24, true, false, false},
        {0, true, false, false},
    };
    for (const auto &c : cases) {
        // A fresh record for each row, since a mark left by one status would hide that the next
        // one sets none.
        CHANNEL channel{};
        channel.ChannelNumber = c.withNode ? 3 : -1;
        // A stand-in node: KzqCiClose refuses it (not a live handle) but
        // the channel must still forget it.
        KZQCI_PARAMETERS fake = {};
        channel.hChannel = c.withNode ? &fake : nullptr;
        (void)CiStatusToSystemErrorCode(&channel, c.status); // the marks are what this row checks
        EXPECT_EQ(channel.bNeedsReset, c.marked) << c.status;
        // A row without a node starts with a null hChannel, which would look like a closed one;
        // withNode keeps it from counting.
        EXPECT_EQ(channel.hChannel == nullptr && c.withNode, c.nodeClosed) << c.status;
        if (c.nodeClosed)
            EXPECT_EQ(channel.ChannelNumber, -1);
    }
}

TEST_F(ChannelProtocol, KindsSetTheQueueValuesAndNothingOpensYet)
{
    vrsrv::Config c = config();
    c.channelDefaultTimeoutMs = 1234;
    // The config is changed before any channel exists, because each channel created below must
    // show 1234 as its own DefaultTimeout.
    m_seams.setConfig(c);
    start();
    const struct {
        uint32_t kind;
        uint64_t sendDepth, sendSize, recvDepth, recvSize;
    } cases[] = {
        {0, 2, 4096, 2, 4096}, {1, 2, 4096, 2, 4096},  {2, 2, 1024, 2, 1024}, {3, 2, 1024, 4, 1024},
        {4, 2, 4096, 2, 4096}, {5, 2, 4096, 4, 4096},  {6, 2, 1024, 2, 1024}, {7, 2, 1024, 2, 1024},
        {8, 2, 4096, 2, 4096}, {99, 2, 4096, 2, 4096},
    };
    // Kind 99 is not a known one: it gets the same queues as kind 0, yet the record keeps the
    // number 99 as given.
    for (const auto &c : cases) {
        HCHANNEL h = create(c.kind);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->Kind, c.kind);
        EXPECT_EQ(h->SendQueueDepth, c.sendDepth) << c.kind;
        EXPECT_EQ(h->SendPacketSize, c.sendSize) << c.kind;
        EXPECT_EQ(h->RecvQueueDepth, c.recvDepth) << c.kind;
        EXPECT_EQ(h->RecvPacketSize, c.recvSize) << c.kind;
        EXPECT_EQ(h->Priority, 0u);
        EXPECT_EQ(h->DefaultTimeout, 1234u);
        EXPECT_EQ(h->ChannelNumber, -1);
        EXPECT_FALSE(h->bUsingSecurity) << "clear mode: no channel runs security";
        EXPECT_EQ(BlifNeedsReset(h), 1) << "no node open yet";
    }
    EXPECT_TRUE(m_nodes.openAttempts().empty());
}

TEST_F(ChannelProtocol, FirstExchangeOpensTheNodeLazily)
{
    start();
    HCHANNEL h = create();
    Packet response(16);
    EXPECT_EQ(exchange(h, ping(), response), BLIFERR_Success);
    EXPECT_EQ(m_nodes.openAttempts().size(), 1u);
    // With four nodes present the test does not fix which one is chosen; it only demands that the
    // channel records the node that was really tried.
    EXPECT_EQ(h->ChannelNumber, m_nodes.openAttempts()[0]);
    EXPECT_EQ(BlifNeedsReset(h), 0);
    EXPECT_EQ(bmctest::sequenceOf(response), BLIF_PING_SEQUENCE);
    EXPECT_EQ(exchange(h, ping(), response), BLIFERR_Success);
    EXPECT_EQ(m_nodes.openAttempts().size(), 1u) << "the open node is kept";
}

TEST_F(ChannelProtocol, RefusesBadArgumentsWithoutTouchingTheChannel)
{
    start();
    HCHANNEL h = create();
    CHANNEL foreign{};
    const Packet request = ping();
    Packet response(16);
    // Each row spoils exactly one argument and keeps the others valid, so the logged line shows
    // which check refused it. A length of 7 is one byte short of the 8-byte header.
    const struct {
        HCHANNEL handle;
        const void *request;
        void *response;
        uint32_t length;
        int32_t timeout;
        const char *line;
    } cases[] = {
        {nullptr, request.data(), response.data(), 16, 0, "Invalid parameter: hChannel == NULL"},
        {&foreign, request.data(), response.data(), 16, 0, "Invalid parameter: hChannel"},
        {h, nullptr, response.data(), 16, 0, "Invalid parameter: pRequestPacket == NULL"},
        {h, request.data(), nullptr, 16, 0, "Invalid parameter: pResponsePacket == NULL"},
        {h, request.data(), response.data(), 7, 0,
         "Invalid parameter: ResponseBufferLength < sizeof(BLIFHDR)"},
        {h, request.data(), response.data(), 16, -1, "Invalid parameter: RecvTimeout < 0"},
    };
    for (const auto &c : cases) {
        // A new capture for each row, so a line logged by an earlier row cannot satisfy this one.
        vrsrvtest::DebugLogCapture log;
        EXPECT_EQ(
            BlifPacketExchangeSpecifyTimeout(c.handle, c.request, c.response, c.length, c.timeout),
            BLIFERR_InvalidParameter)
            << c.line;
        EXPECT_NE(log.text().find(c.line), std::string::npos) << c.line;
    }
    EXPECT_TRUE(m_nodes.openAttempts().empty());
}

TEST_F(ChannelProtocol, RefusesRequestsOfBadSize)
{
    start();
    HCHANNEL h = create();
    Packet response(4096);
    // PktLen counts only in its low 14 bits.
    EXPECT_EQ(exchange(h, bmctest::packet(16 | 0xC000, 1, 0x0FFF, 0, 16), response),
              BLIFERR_Success);
    // These are one below the 8-byte header, zero, one above the 4096-byte send packet size, and
    // 16383, the largest value 14 bits can hold. The good packet before them had 0xC010 in its
    // length field, which counts as 16.
    for (uint16_t bad : {uint16_t(7), uint16_t(0), uint16_t(4097), uint16_t(0x3FFF)}) {
        EXPECT_EQ(exchange(h, bmctest::packet(bad, 1, 0x0FFF, 0, 4200), response),
                  BLIFERR_InvalidSize)
            << bad;
    }
    // The one request seen is the accepted one, so the four refusals came before anything was
    // sent.
    EXPECT_EQ(m_nodes.requests().size(), 1u);
}

TEST_F(ChannelProtocol, EverythingWaitsForTheModuleToStart)
{
    HCHANNEL h = nullptr;
    EXPECT_EQ(BlifCreate(&h), BLIFERR_NotReady);
    // This record was never created by the module, yet the answer must be NotReady and not
    // InvalidParameter: whether the module is started is checked before the handle.
    CHANNEL someChannel{};
    Packet response(16);
    EXPECT_EQ(exchange(&someChannel, ping(), response), BLIFERR_NotReady);
    EXPECT_EQ(BlifReset(&someChannel), BLIFERR_NotReady);
    EXPECT_EQ(BlifResetAndVerify(&someChannel, 1), BLIFERR_NotReady);
    EXPECT_EQ(BlifNeedsReset(&someChannel), BLIFERR_NotReady);
    uint8_t key[32];
    uint32_t length = 32;
    EXPECT_EQ(BlifGetSessionKey(&someChannel, key, &length), BLIFERR_NotReady);
    vrsrvtest::DebugLogCapture log;
    // This stop has no start to match, so m_starts is not touched.
    BlifTerminate();
    EXPECT_NE(log.text().find("BlifTerminate: Negative init count!"), std::string::npos);
    start();
    // InvalidParameter instead of NotReady shows that one start was enough, so the surplus stop
    // did not push the count below zero.
    EXPECT_EQ(BlifCreate(nullptr), BLIFERR_InvalidParameter);
}

TEST_F(ChannelProtocol, ClosedAndForeignHandlesAreRefused)
{
    start();
    HCHANNEL h = create();
    ASSERT_EQ(BlifClose(h), BLIFERR_Success);
    CHANNEL foreign{};
    foreign.Signature = 0x6E616843; // looks live, is not in the module's list
    // Three different ways to be wrong: null, a handle that was valid until its close, and a
    // record with the right signature that the module did not create.
    for (HCHANNEL bad : {HCHANNEL(nullptr), h, &foreign}) {
        EXPECT_EQ(BlifClose(bad), BLIFERR_InvalidParameter);
        EXPECT_EQ(BlifReset(bad), BLIFERR_InvalidParameter);
        EXPECT_EQ(BlifResetAndVerify(bad, 1), BLIFERR_InvalidParameter);
        EXPECT_EQ(BlifNeedsReset(bad), BLIFERR_InvalidParameter);
        EXPECT_EQ(BlifPing(bad), BLIFERR_InvalidParameter);
    }
    // Sleeps are added up by the test clock in milliseconds. BlifPing must give up at once on a
    // bad handle, and the pause made by BlifClose fits well under the limit.
    EXPECT_LT(m_clock.slept(), 60000u) << "a bad handle is not retried for a minute";
}

TEST_F(ChannelProtocol, CloseFreesTheNodeAndPauses)
{
    start();
    HCHANNEL h = create();
    Packet response(16);
    ASSERT_EQ(exchange(h, ping(), response), BLIFERR_Success);
    // Drops the sleeps recorded while opening and exchanging, so that the list compared below
    // holds those of the close alone.
    m_clock.clearSleeps();
    ASSERT_EQ(BlifClose(h), BLIFERR_Success);
    // 1 ms after the node's close, then 1 s.
    EXPECT_EQ(m_clock.sleeps(), (std::vector<uint32_t>{1, 1000}));
}

TEST_F(ChannelProtocol, LastStopClosesEveryChannelNewestFirst)
{
    start();
    start();
    std::vector<HCHANNEL> channels;
    Packet response(16);
    for (int i = 0; i < 3; ++i) {
        channels.push_back(create());
        ASSERT_EQ(exchange(channels.back(), ping(), response), BLIFERR_Success);
    }
    vrsrvtest::DebugLogCapture log;
    // Lowered before the stop made by hand, so that TearDown does not repeat it.
    --m_starts;
    BlifTerminate();
    EXPECT_EQ(log.text().find("BlifClose"), std::string::npos) << "an inner stop only counts";
    --m_starts;
    BlifTerminate();
    const std::string text = log.text();
    size_t last = 0;
    // Walks from the newest channel to the oldest and wants each close line further on in the log
    // than the one before. The handles are only printed, not dereferenced, because their channels
    // are closed by now.
    for (auto it = channels.rbegin(); it != channels.rend(); ++it) {
        char line[64];
        snprintf(line, sizeof line, "BlifClose: CHANNEL %p", static_cast<void *>(*it));
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_GT(at, last);
        last = at;
    }
    // The module is down; a new start begins with an empty list.
    start();
    HCHANNEL h = create();
    EXPECT_EQ(exchange(h, ping(), response), BLIFERR_Success);
}

TEST_F(ChannelProtocol, HolderOwnsOnlyWhatItCreated)
{
    start();
    BLIF::Channel empty;
    EXPECT_EQ(empty.hChannel, nullptr);
    EXPECT_EQ(empty.Close(), BLIFERR_Success);

    BLIF::Channel owned(0u);
    ASSERT_EQ(owned.status, BLIFERR_Success);
    ASSERT_NE(owned.hChannel, nullptr);
    EXPECT_TRUE(owned.closeTheHandle);
    vrsrvtest::DebugLogCapture log;
    // Create(2) replaces hChannel, so the old handle is kept and turned into its log text
    // beforehand.
    HCHANNEL first = owned.hChannel;
    char closed[64];
    snprintf(closed, sizeof closed, "BlifClose: CHANNEL %p", static_cast<void *>(first));
    EXPECT_EQ(owned.Create(2), BLIFERR_Success);
    EXPECT_NE(log.text().find(closed), std::string::npos) << "the old channel is closed first";
    ASSERT_NE(owned.hChannel, nullptr);
    EXPECT_EQ(owned.hChannel->Kind, 2u);

    // Built from an existing handle, the holder only borrows it. Close and Create are both
    // refused, since either would end a channel that belongs to owned.
    BLIF::Channel wrapped(owned.hChannel);
    EXPECT_FALSE(wrapped.closeTheHandle);
    EXPECT_EQ(wrapped.Close(), BLIFERR_NotSupported);
    EXPECT_EQ(wrapped.hChannel, owned.hChannel) << "the handle is kept";
    EXPECT_EQ(wrapped.Create(0), BLIFERR_NotSupported);
    EXPECT_EQ(wrapped.status, BLIFERR_NotSupported);
    // A closed handle would give InvalidParameter; 1 means the channel is still known and merely
    // has no node open, as nothing was exchanged on it.
    EXPECT_EQ(BlifNeedsReset(owned.hChannel), 1) << "still alive";

    // From here on wrapped holds a stale handle and must not be used for calls.
    EXPECT_EQ(owned.Close(), BLIFERR_Success);
    EXPECT_EQ(owned.hChannel, nullptr);
    EXPECT_FALSE(owned.closeTheHandle);
}

TEST_F(ChannelProtocol, ClearModeHasNoSessionKey)
{
    start();
    HCHANNEL h = create();
    uint8_t key[32];
    uint32_t length = sizeof key;
    EXPECT_EQ(BlifGetSessionKey(h, key, &length), BLIFERR_NotSupported);
    // The pointers are checked before the mode, so a null one gives InvalidParameter even on a
    // channel that has no key to give.
    EXPECT_EQ(BlifGetSessionKey(h, nullptr, &length), BLIFERR_InvalidParameter);
    EXPECT_EQ(BlifGetSessionKey(h, key, nullptr), BLIFERR_InvalidParameter);
}

TEST(ChannelSecurityRule, ChoosesWhichPacketsTravelEncrypted)
{
    // The 0x8000 bit does not change the choice: 0x8002 stays clear like 0x0002, and 0x8078 is
    // encrypted like 0x0078. With service 17 even 0x011C, encrypted under service 0, travels
    // clear.
    const struct {
        uint16_t command;
        uint8_t service;
        bool encrypted;
    } cases[] = {
        {0x0002, 0, false}, {0x0140, 0, false},  {0x0141, 0, false},  {0x0FFF, 0, false},
        {0x8140, 0, false}, {0x8002, 0, false},  {0x011C, 0, true},   {0x0078, 0, true},
        {0x8078, 0, true},  {0x011C, 17, false}, {0x0002, 17, false},
    };
    for (const auto &c : cases) {
        const Packet p = bmctest::packet(8, 1, c.command, c.service);
        EXPECT_EQ(BlifSec_ShouldEncryptPacket(p.data()), c.encrypted)
            << std::hex << c.command << " service " << int(c.service);
    }
}

class SecurePreparation : public ChannelProtocol
{
protected:
    void SetUp() override
    {
        // The base SetUp installs the plain echo and resets the fake, so it must run first; its
        // responder is then replaced. The hooks have to be in place before a channel is created,
        // as creation already asks them.
        ChannelProtocol::SetUp();
        m_nodes.setResponder(sealingReply);
        m_seams.setChannelSecurity(&FakeSecurity::hooks);
    }
};

TEST_F(SecurePreparation, OnlySecurityKindsOfAKnownBmcGetTheSecurityBlock)
{
    start();
    // Kinds 0, 1, 4 and 5 get the security block unless the support answer is 0. An answer of -1
    // still gets one, leaving the decision to the preparation at the first exchange.
    const struct {
        uint32_t kind;
        int32_t supported;
        bool capable;
    } cases[] = {
        {0, 1, true},  {1, 1, true},  {4, 1, true},  {5, 1, true},  {0, -1, true},
        {0, 0, false}, {2, 1, false}, {3, 1, false}, {8, 1, false}, {6, 1, false},
    };
    for (const auto &c : cases) {
        FakeSecurity::supported = c.supported;
        // The counter runs on through all rows, so each row compares the difference.
        const int before = FakeSecurity::creates;
        HCHANNEL h = create(c.kind);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->Security != nullptr, c.capable) << c.kind << "/" << c.supported;
        EXPECT_EQ(h->bUsingSecurity, c.capable);
        EXPECT_EQ(FakeSecurity::creates - before, c.capable ? 1 : 0);
        if (c.capable) {
            EXPECT_NE(h->RecvBuffer, nullptr);
            EXPECT_NE(h->SendBuffer, nullptr);
            EXPECT_NE(h->ScratchBuffer, nullptr);
        }
        (void)BlifClose(h); // clean-up; the test checks what came before
    }
}

TEST_F(SecurePreparation, DecisionsOfThePreparation)
{
    start();
    // NotSupported from negotiation means going on in the clear, but from login it leaves security
    // on. AccessDenied reaches the caller unchanged, while other failures, and a support answer of
    // -1, become BrokenPipe.
    const struct {
        int32_t supported, negotiate, authenticate;
        int32_t result;
        bool usingSecurity; // after success
    } cases[] = {
        {0, 0, 0, BLIFERR_Success, false},
        {-1, 0, 0, BLIFERR_BrokenPipe, false},
        {1, 0, 0, BLIFERR_Success, true},
        {1, 0, BLIFERR_NotSupported, BLIFERR_Success, true},
        {1, 0, BLIFERR_AccessDenied, BLIFERR_AccessDenied, false},
        {1, 0, BLIFERR_CommandFailed, BLIFERR_BrokenPipe, false},
        {1, BLIFERR_NotSupported, 0, BLIFERR_Success, false},
        {1, BLIFERR_AccessDenied, 0, BLIFERR_AccessDenied, false},
        {1, EIO, 0, BLIFERR_BrokenPipe, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.supported << "/" << c.negotiate << "/" << c.authenticate);
        // The channel is created with support at 1 so that each row has a security block. The
        // row's own answers are set afterwards and so act on the preparation inside BlifPing, not
        // on the creation.
        FakeSecurity::supported = 1;
        HCHANNEL h = create();
        FakeSecurity::supported = c.supported;
        FakeSecurity::negotiate = c.negotiate;
        FakeSecurity::authenticate = c.authenticate;
        const int logins = FakeSecurity::logins;
        EXPECT_EQ(BlifPing(h), c.result);
        // Login runs only after support was confirmed and negotiation succeeded; it is counted
        // even when it fails.
        EXPECT_EQ(FakeSecurity::logins - logins, c.supported == 1 && c.negotiate == 0 ? 1 : 0);
        EXPECT_FALSE(h->bInitInProgress);
        if (c.result == BLIFERR_Success) {
            EXPECT_EQ(h->bUsingSecurity, c.usingSecurity);
            EXPECT_FALSE(h->bNeedsNegotiation);
            EXPECT_EQ(BlifNeedsReset(h), 0);
        } else {
            // The node is given up, but the channel is not marked: the next
            // exchange prepares again.
            EXPECT_EQ(h->hChannel, nullptr);
            EXPECT_FALSE(h->bNeedsReset);
            // With support at 0 the next preparation settles on clear mode, so a successful ping
            // proves that the failure did not stick to the channel.
            FakeSecurity::supported = 0;
            EXPECT_EQ(BlifPing(h), BLIFERR_Success);
        }
        (void)BlifClose(h); // clean-up; the test checks what came before
    }
}

TEST_F(SecurePreparation, SecuredPacketsTakeTheHooksBothWays)
{
    start();
    HCHANNEL h = create();
    Packet response(64);
    // A management command travels sealed, the reply is unsealed.
    const Packet request = bmctest::packet(24, 0x1234, 0x011C);
    EXPECT_EQ(exchange(h, request, response), BLIFERR_Success);
    // Ping stays in the clear.
    EXPECT_EQ(exchange(h, ping(), response), BLIFERR_Success);
    // The 24-byte request must arrive as 28 bytes with its seal at offset 24, and the ping byte
    // for byte as it was built.
    const std::vector<Packet> seen = m_nodes.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(bmctest::pktLenOf(seen[0]), 28);
    EXPECT_EQ(seen[0][7] & BLIF_PACKET_ENCRYPTED, BLIF_PACKET_ENCRYPTED);
    EXPECT_EQ(memcmp(seen[0].data() + 24, "SEAL", 4), 0);
    EXPECT_EQ(seen[1], ping());
    EXPECT_EQ(FakeSecurity::processed, 2) << "every reply passes the receive hook";

    // An error from the prepare hook reaches the caller as it is, and the count of requests stays
    // at 2.
    FakeSecurity::prepareResult = BLIFERR_InvalidSize;
    EXPECT_EQ(exchange(h, request, response), BLIFERR_InvalidSize);
    EXPECT_EQ(m_nodes.requests().size(), 2u) << "nothing sent";

    uint8_t key[32];
    uint32_t length = 31;
    EXPECT_EQ(BlifGetSessionKey(h, key, &length), BLIFERR_BufferTooSmall);
    length = 32;
    EXPECT_EQ(BlifGetSessionKey(h, key, &length), BLIFERR_Success);
    EXPECT_EQ(key[31], 0xAB);
    (void)BlifClose(h); // clean-up; the test checks what came before
    EXPECT_EQ(FakeSecurity::closes, 1) << "closing gives security its chance to log out";
}

// Negotiation and login exchange packets from inside the preparation; a
// second thread must not slip its packet in between.
TEST_F(SecurePreparation, StartUpExchangesReenterAndOtherThreadsWait)
{
    start();
    HCHANNEL h = create();
    std::atomic<bool> inside{false};
    std::atomic<int32_t> statusResult{-1}, resetResult{-1};
    FakeSecurity::onNegotiate = [&](CHANNEL *channel) {
        // Tells the test that the start-up is under way, then lingers so that the second thread
        // has time to reach the channel while it is being prepared.
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Packet status = bmctest::packet(8, 0xFF01, 0x0002);
        Packet reply(100);
        statusResult =
            BlifPacketExchangeSpecifyTimeout(channel, status.data(), reply.data(), 100, 1000);
        resetResult = BlifResetSpecial(channel, 1);
        // NotSupported sends the channel on in the clear without a login, so the only packets are
        // the status request and the two pings.
        return int32_t(BLIFERR_NotSupported);
    };
    std::atomic<int32_t> first{-1}, second{-1};
    std::thread a([&] { first = BlifPing(h); });
    // The second ping may start only once the first thread is inside the negotiation; otherwise
    // either thread could do the preparation and nothing would be contended.
    while (!inside)
        std::this_thread::yield();
    std::thread b([&] { second = BlifPing(h); });
    a.join();
    b.join();
    EXPECT_EQ(first, BLIFERR_Success);
    EXPECT_EQ(second, BLIFERR_Success);
    EXPECT_EQ(statusResult, BLIFERR_Success);
    EXPECT_EQ(resetResult, BLIFERR_InvalidParameter) << "no reset from inside the start-up";
    const std::vector<Packet> seen = m_nodes.requests();
    // A second preparation by the waiting thread would have sent another status request, so three
    // packets also show that it ran once.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(bmctest::sequenceOf(seen[0]), 0xFF01) << "the start-up's own packet goes first";
    EXPECT_EQ(bmctest::sequenceOf(seen[1]), BLIF_PING_SEQUENCE);
    EXPECT_EQ(bmctest::sequenceOf(seen[2]), BLIF_PING_SEQUENCE);
}

TEST_F(SecurePreparation, ASecurityChannelThatWentClearIsDecidedAgainAtTheNextPreparation)
{
    start();
    HCHANNEL h = create();
    FakeSecurity::negotiate = BLIFERR_NotSupported;
    ASSERT_EQ(BlifPing(h), BLIFERR_Success);
    EXPECT_FALSE(h->bUsingSecurity);
    // The first negotiation turned security off for this channel. The reset prepares it again,
    // asks a second time and must turn it back on, so going clear is not final.
    FakeSecurity::negotiate = 0;
    ASSERT_EQ(BlifResetSpecial(h, 1), BLIFERR_Success);
    EXPECT_TRUE(h->bUsingSecurity);
    EXPECT_EQ(FakeSecurity::negotiations, 2);
}

} // namespace

// A channel closed by one thread while another exchanges on it: the record
// lives until the exchange is out of it (ASan sees any use after free), the
// exchange ends with a channel error, and later calls are refused.
TEST_F(ChannelProtocol, CloseWhileAnotherThreadExchangesKeepsTheRecordAlive)
{
    start();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        HCHANNEL h = create();
        Packet first(16);
        ASSERT_EQ(exchange(h, ping(), first), BLIFERR_Success);
        std::atomic<int> exchanges{0};
        std::atomic<int32_t> last{BLIFERR_Success};
        std::thread user([&] {
            Packet response(16);
            // The loop ends only on an error, so the thread depends on the close below to stop it.
            for (;;) {
                const int32_t rc = exchange(h, ping(), response);
                if (rc != BLIFERR_Success) {
                    last = rc;
                    return;
                }
                ++exchanges;
            }
        });
        // Waits for 0 to 4 finished exchanges depending on the round, so the close falls at
        // different points of the other thread's work.
        while (exchanges.load() < round % 5)
            std::this_thread::yield();
        EXPECT_EQ(BlifClose(h), BLIFERR_Success);
        user.join();
        // A call begun after the close finds the handle refused with InvalidParameter; BrokenPipe
        // is accepted for an exchange that the close cut short.
        EXPECT_TRUE(last == BLIFERR_InvalidParameter || last == BLIFERR_BrokenPipe) << last;
        Packet response(16);
        // No channel is created between the close and these calls, so the old address cannot have
        // become a valid handle again.
        EXPECT_EQ(exchange(h, ping(), response), BLIFERR_InvalidParameter);
        EXPECT_EQ(BlifClose(h), BLIFERR_InvalidParameter);
    }
}

// The last stop is refused while a call is inside a channel, and a start
// that races a stop waits for it: the module is never counted as started
// with its device layer stopped.
TEST_F(ChannelProtocol, LastStopWaitsForNoChannelInUseAndStartsWaitForStops)
{
    std::atomic<bool> hold{false}, held{false};
    // Reports that a request has arrived and then keeps its reply back while hold is set, which
    // pins the caller inside the channel for as long as the test needs.
    m_nodes.setResponder([&](int node, const Packet &request) {
        held = true;
        while (hold.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return bmctest::echoReply(node, request);
    });
    start();
    HCHANNEL h = create();
    hold = true;
    int32_t busy = -1;
    std::thread user([&] {
        Packet response(16);
        // The long timeout keeps the exchange waiting while the reply is held back; it must still
        // succeed after the refused stop. The plain busy is read only after the join.
        busy = exchange(h, ping(), response, 5000);
    });
    while (!held.load())
        std::this_thread::yield();
    vrsrvtest::DebugLogCapture log;
    // m_starts is not lowered here, because a refused stop leaves the module's start count as it
    // was.
    BlifTerminate(); // refused: the exchange is inside the channel
    EXPECT_NE(log.text().find("in use; the module stays started"), std::string::npos);
    hold = false;
    user.join();
    EXPECT_EQ(busy, BLIFERR_Success);
    Packet response(16);
    EXPECT_EQ(exchange(h, ping(), response), BLIFERR_Success) << "still started";

    // Stops and starts from two threads at once leave the module usable
    // whenever it is counted as started.
    for (int round = 0; round < 10; ++round) {
        // Each round begins with one start counted. Whether the new start comes first or waits for
        // a full stop, one start is left after the join, so m_starts stays right without being
        // touched.
        std::thread starter([] { BlifInitialize(nullptr); });
        BlifTerminate();
        starter.join();
        // The round may have gone through a full stop and a new start, so the step that start()
        // makes after BlifInitialize is repeated.
        BlifDisableSecurity();
        HCHANNEL fresh = create();
        EXPECT_EQ(exchange(fresh, ping(), response), BLIFERR_Success) << round;
        EXPECT_EQ(BlifClose(fresh), BLIFERR_Success);
    }
}
