// The management-command base: sequence numbers, execution with reset and
// retry, and the result codes of the blob operations.
#include "channelfixture.h"
#include "testconstants.h"
#include "vrsrv/array.h"
#include "vrsrv/oxablob.h"
#include "vrsrv/qlifblob.h"
#include "vrsrv/qlifcommand.h"
#include "vrsrv/qlifgetstatus.h"

#include <gtest/gtest.h>

using namespace bmcsectest;

// The numbers follow the low 16 bits of a 32-bit counter that is raised before use, passing over 0
// and 0xFFFF. From 0xFFFD the first draw is 0xFFFE; the next two values are skipped, so the second
// draw is 1.
TEST(QlifSequence, NeverZeroOrFfff)
{
    const struct {
        uint32_t counter;
        uint16_t first, second;
    } cases[] = {
        {0, 1, 2},
        {0xFFFC, 0xFFFD, 0xFFFE},
        {0xFFFD, 0xFFFE, 1}, // 0xFFFF and 0 are passed over
        {0xFFFE, 1, 2},
        {0xFFFF, 1, 2},
        {0x1FFFD, 0xFFFE, 1},
        {0xFFFFFFFE, 1, 2}, // the 32-bit counter wraps too
    };
    for (const auto &c : cases) {
        // The counter is shared by all commands and moves on with each draw, so every case has to
        // set it anew.
        vrsrv::SetSequenceCounter(c.counter);
        EXPECT_EQ(QLIF::NextSequence(), c.first) << std::hex << c.counter;
        EXPECT_EQ(QLIF::NextSequence(), c.second) << std::hex << c.counter;
    }
    // Starting at 0xFFF0, the 48 draws cross the wrap: 14 values up to 0xFFFE, then 1 to 34.
    vrsrv::SetSequenceCounter(0xFFF0);
    for (int i = 0; i < 0x30; ++i) {
        const uint16_t s = QLIF::NextSequence();
        EXPECT_NE(s, 0);
        EXPECT_NE(s, 0xFFFF);
    }
}

// TransactionStatus starts at 84 and is rewritten by each Execute(). A null channel or a negative
// second argument gives 22. The last call passes those checks and fails on the channel's missing
// handle, which brings 84 back.
TEST(QlifCommand, RefusesBadArgumentsWithoutSending)
{
    BLIF::Channel empty;
    QLIF::CMD::GetStatus status(&empty);
    EXPECT_EQ(status.TransactionStatus, 84u); // before any exchange
    EXPECT_FALSE(status.Execute(nullptr, 0));
    EXPECT_EQ(status.TransactionStatus, 22u);
    EXPECT_FALSE(status.Execute(&empty, -1));
    EXPECT_EQ(status.TransactionStatus, 22u);
    EXPECT_FALSE(status.Execute(&empty, 0));
    EXPECT_EQ(status.TransactionStatus, 84u); // no handle
}

class QlifCommandChannel : public ChannelFixture
{
};

// A status above 200 has 200 taken off, so 203 becomes 3 and 450 becomes 250. Lower ones such as 5
// and 199 pass unchanged, except 100 and 101, which have results of their own. 200 stays 200,
// because taking 200 off would give 0, the success code.
TEST_F(QlifCommandChannel, ReplyStatusesMapToResultCodes)
{
    const struct {
        uint32_t status;
        uint32_t result;
    } cases[] = {
        {100, 1}, {101, 6},   {203, 3},   {201, 1},
        {5, 5},   {199, 199}, {450, 250}, {200, 200}, // a failed command never reads as success
    };
    for (const auto &c : cases) {
        blobFault("create", c.status);
        // The preset value is not an expected result, so a call that left the result unwritten
        // would show.
        uint32_t result = 12345;
        Oxa::BLOB::Create(result, holder.get(), "ns", "blob", nullptr, nullptr);
        EXPECT_EQ(result, c.result) << c.status;
        EXPECT_EQ(holder->status, 0) << c.status; // the exchange itself went well
    }
    uint32_t result = 0;
    // No fault is set this time: the BMC itself reports the missing blob, and the same subtraction
    // of 200 applies.
    Oxa::BLOB::Delete(result, holder.get(), "ns", "missing", nullptr);
    EXPECT_EQ(result, kivtest::kBlobStatusNotFound - 200);
}

// Each call has one bad argument and starts from 0, the success code, so a check that returned
// without setting the result would fail the comparison.
TEST_F(QlifCommandChannel, ArgumentChecksGiveResultTwo)
{
    vrsrv::Array bytes;
    const struct {
        const char *what;
        std::function<uint32_t()> call;
    } cases[] = {
        {"null holder",
         [&] {
             uint32_t r = 0;
             Oxa::BLOB::Create(r, nullptr, "n", "b", nullptr, nullptr);
             return r;
         }},
        {"empty namespace",
         [&] {
             uint32_t r = 0;
             Oxa::BLOB::Delete(r, holder.get(), "", "b", nullptr);
             return r;
         }},
        {"null name",
         [&] {
             uint32_t r = 0;
             Oxa::BLOB::Read(r, holder.get(), "n", nullptr, bytes, nullptr, nullptr);
             return r;
         }},
        {"null data",
         [&] {
             uint32_t r = 0;
             Oxa::BLOB::Write(r, holder.get(), "n", "b", nullptr, 4, nullptr, nullptr);
             return r;
         }},
        {"Redfish without text",
         [&] {
             uint32_t r = 0;
             Oxa::BLOB::Redfish(r, holder.get(), "x", 0, bytes);
             return r;
         }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), Oxa::BLOB::kBadArgument) << c.what;
    // The arguments are checked before anything goes out, so the BMC must have received nothing
    // from any of the calls.
    EXPECT_EQ(sentSinceSetUp(), 0u);
}

TEST_F(QlifCommandChannel, TransportFailureAfterResetGivesFfff)
{
    // One lost reply: the channel is reset, the BMC pinged, the command sent again.
    fault(R"({"type":"silence","command":284,"count":1})");
    // The emulated clock moves in big steps, so the timeouts below, the 60-second limit included,
    // run out without a real wait.
    channel().clock().setStep(20000);
    uint32_t result = 1;
    Oxa::BLOB::Create(result, holder.get(), "ns", "a", nullptr, nullptr);
    EXPECT_EQ(result, 0u);
    // Only the reply was lost, so the create was handled on both sends and must still end as a
    // success.
    EXPECT_EQ(logged("blob", "create").size(), 2u); // the BMC saw it twice

    // A BMC that stays silent: the reset gives up after its 60 seconds.
    fault(R"({"type":"silence","count":-1})");
    // This fault names no command, so the pings that follow the reset go unanswered as well.
    Oxa::BLOB::Create(result, holder.get(), "ns", "b", nullptr, nullptr);
    EXPECT_EQ(result, Oxa::BLOB::kTransportFailure);
    // The result carries the general transport code, while the holder keeps the errno that tells
    // why.
    EXPECT_EQ(holder->status, ETIMEDOUT);
}

TEST_F(QlifCommandChannel, FinalChannelErrorsAreNotRetried)
{
    fault(R"({"type":"channel-error","command":284,"code":4294901764,"count":1})");
    // The command object is used directly, because its TransactionStatus is not visible through
    // Oxa::BLOB::Create().
    QLIF::CMD::BLOB blob(holder.get());
    EXPECT_FALSE(blob.Create("ns", "a", nullptr, nullptr));
    EXPECT_EQ(blob.TransactionStatus, 13u);
    EXPECT_EQ(GetRetCode(blob), 0xFFFFu);
    EXPECT_TRUE(logged("blob", "create").size() == 1u); // handled once, refused by the fault
    size_t pings = 0;
    // A ping is known by bytes 4 and 5 of the packet, and the size test must come first so that
    // short packets are not read past their end. No ping means that no reset was tried.
    for (const auto &p : channel().received())
        pings += (p.size() >= 6 && p[4] == 0xFF && p[5] == 0x0F);
    EXPECT_EQ(pings, 0u);
}
