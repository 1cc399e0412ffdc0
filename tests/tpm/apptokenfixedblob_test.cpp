/*
 * Checks the fixed 770-byte app-token record at byte level, through the class's own calls and
 * through raw reads at fixed offsets. Helpers build predictable ids, tokens and records, and a
 * captured debug log supplies the refusal messages. Expected offsets are written out as numbers,
 * so a layout change shows up here even when writing and reading still agree with each other. A
 * record has to be initialized or parsed before its slots are used. Several tests copy the whole
 * record before a call and compare it afterwards, which proves that refused calls leave it alone.
 */
#include "testsupport.h"
#include "vrsrv/apptokenfixedblob.h"
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using Oxa::VNIC::AppTokenFixedBlob;
using Oxa::VNIC::Bytes;

namespace {

// Bytes that count up from the first value and wrap at 256, so a shifted or truncated copy differs
// from the original. With first 0xEE and n 32 the run passes 0xFF and ends at 0x0D.
Bytes filled(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(first + i);
    return b;
}

// The IV runs from 0xA0 to 0xAF and the key from 0x10 to 0x2F. The ranges don't overlap, so
// swapped fields would fail the layout test.
const Bytes kIv = filled(16, 0xA0);
const Bytes kKey = filled(32, 0x10);

// A 36-character host-app id ending in the given digit.
std::string appId(int n)
{
    // The fixed text has 34 characters and %02d adds two, which with the terminator fills all 37
    // bytes. Keep n between 0 and 99: a third digit would be cut off and two ids could become
    // equal.
    char text[37];
    std::snprintf(text, sizeof text, "3F2504E0-4F89-11D3-9A0C-0305E82C33%02d", n);
    return text;
}

// Copies by explicit length, so ids with zero bytes inside or made only of zero bytes reach the
// record whole.
vrsrv::String str(const std::string &s)
{
    vrsrv::String out;
    out.copyFrom(s.data(), uint32_t(s.size()));
    return out;
}

// Exactly the 32 bytes SetAppToken accepts. Different seeds give different tokens, since the first
// byte is the seed itself.
Bytes token(uint8_t seed)
{
    return filled(32, seed);
}

// Reads straight from the record's memory without a bounds check, so offset plus width must stay
// within 770.
std::string bytesAt(const AppTokenFixedBlob &blob, size_t offset, size_t width)
{
    return std::string(reinterpret_cast<const char *>(blob.data()) + offset, width);
}

bool allZero(const AppTokenFixedBlob &blob, size_t offset, size_t width)
{
    return bytesAt(blob, offset, width) == std::string(width, '\0');
}

// A valid record as the TPM would hand it back (770 bytes).
Bytes validRecord()
{
    // EXPECT is used because the ASSERT macros return without a value and can't be used in a
    // function that returns one.
    AppTokenFixedBlob blob;
    EXPECT_TRUE(blob.Initialize(vrsrv::String("x"), kIv, kKey));
    return blob.bytes();
}

// The message of the last debug-log line.
std::string lastMessage(const std::string &log)
{
    // Searching from the end picks the newest entry when a test has logged several. The 9 added
    // below is the length of the searched text including its opening quote, and the message ends
    // at a quote followed by a newline, so quotes inside it don't cut it short.
    const size_t key = log.rfind("Message:\"");
    if (key == std::string::npos)
        return "";
    const size_t from = key + 9;
    return log.substr(from, log.find("\"\n", from) - from);
}

} // namespace

TEST(AppTokenFixedBlob, InitializeLaysOutTheRecord)
{
    AppTokenFixedBlob blob;
    ASSERT_TRUE(blob.Initialize(str(appId(1)), kIv, kKey));
    // The fields adjoin without gaps: 12 + 2 + 16 + 16 + 32 gives 78, where the slots begin. Ten
    // slots of 68 bytes take 680 and end at 758, and the 12-byte trailer completes the 770.
    const struct {
        size_t offset;
        size_t width;
        std::string expected;
    } fields[] = {
        {0, 12, "VRN_VNIC_HDR"},
        {12, 2, "01"},
        {14, 16, std::string(16, '\0')},
        {30, 16, std::string(kIv.begin(), kIv.end())},
        {46, 32, std::string(kKey.begin(), kKey.end())},
        {78, 680, std::string(680, '\0')},
        {758, 12, "VRN_VNIC_TRL"},
    };
    for (const auto &f : fields)
        EXPECT_EQ(bytesAt(blob, f.offset, f.width), f.expected) << "offset " << f.offset;
    EXPECT_EQ(AppTokenFixedBlob::kRecordSize, 770u);
    EXPECT_EQ(blob.bytes().size(), 770u);
}

TEST(AppTokenFixedBlob, InitializeRefusesWrongIvAndKeySizes)
{
    const struct {
        size_t ivSize;
        size_t keySize;
        const char *message;
    } cases[] = {
        {15, 32, "Incorrect IV length"},      {17, 32, "Incorrect IV length"},
        {0, 32, "Incorrect IV length"},       {16, 31, "Incorrect AES Key length"},
        {16, 33, "Incorrect AES Key length"}, {15, 31, "Incorrect IV length"},
    };
    for (const auto &c : cases) {
        vrsrvtest::DebugLogCapture log;
        AppTokenFixedBlob blob;
        EXPECT_FALSE(blob.Initialize(str(appId(1)), filled(c.ivSize, 1), filled(c.keySize, 1)));
        EXPECT_EQ(lastMessage(log.text()), c.message);
        // Even the header must be missing after a refusal, so the sizes have to be checked before
        // anything is written.
        EXPECT_TRUE(allZero(blob, 0, 770)) << c.ivSize << "/" << c.keySize;
    }
}

// Each case damages a valid record and names the first check that should catch it. The order is
// length, markers, version, then empty IV or key, and the cases with two faults prove it: a zero
// IV with version 11 reports the version.
TEST(AppTokenFixedBlob, ParseChecksInOrder)
{
    using Mutate = std::function<void(Bytes &)>;
    // The returned lambdas capture by value because they run after the helper's parameters are
    // gone.
    const auto at = [](size_t offset, uint8_t value) {
        return [=](Bytes &b) { b[offset] = value; };
    };
    const auto zero = [](size_t offset, size_t width) {
        return [=](Bytes &b) { std::memset(b.data() + offset, 0, width); };
    };
    // Added bytes are 0xFF, so an accepted 1024-byte input shows that whatever follows byte 770 is
    // ignored.
    const auto resize = [](size_t n) { return [=](Bytes &b) { b.resize(n, 0xFF); }; };
    const auto both = [](Mutate a, Mutate b) {
        return [=](Bytes &x) {
            a(x);
            b(x);
        };
    };
    const char *const kLength = "Blob Mismatch: Blob length greater than NV_RECORD_BUFFER";
    const char *const kMarkers = "Blob Header Trailer Mismatch";
    const char *const kVersion = "Blob Schema version Mismatch";
    const char *const kEmpty = "Blob Mismatch : IV or AES Key is empty";
    const struct {
        const char *name;
        Mutate mutate;
        const char *message; // null: accepted
    } cases[] = {
        {"record as written", [](Bytes &) {}, nullptr},
        {"whole NV index of 1024 bytes", resize(1024), nullptr},
        {"1025 bytes", resize(1025), kLength},
        {"1025 bytes, markers broken too", both(resize(1025), at(0, 'X')), kLength},
        {"header changed", at(11, 'X'), kMarkers},
        {"header's first byte changed", at(0, 'v'), kMarkers},
        {"trailer changed", at(769, 'X'), kMarkers},
        {"trailer's first byte changed", at(758, 0), kMarkers},
        {"version 02", at(13, '2'), kVersion},
        {"version 02 with header broken", both(at(13, '2'), at(3, 'X')), kMarkers},
        {"IV all zero, key set", zero(30, 16), kEmpty},
        {"key all zero, IV set", zero(46, 32), kEmpty},
        {"IV zero with version 11", both(zero(30, 16), at(12, '1')), kVersion},
        {"one IV byte set", both(zero(30, 16), at(45, 1)), nullptr},
        {"reserved bytes set", [](Bytes &b) { std::memset(b.data() + 14, 0x5A, 16); }, nullptr},
        {"slot bytes set", [](Bytes &b) { std::memset(b.data() + 78, 'A', 36); }, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = validRecord();
        input[14] = 0; // keeps the prior buffer tellable from the input
        c.mutate(input);
        vrsrvtest::DebugLogCapture log;
        AppTokenFixedBlob blob;
        // The prior record has another IV and key than the input, so the comparison after a
        // refusal would notice even a partial copy.
        ASSERT_TRUE(blob.Initialize(vrsrv::String("prior"), filled(16, 0x77), filled(32, 0x66)));
        const Bytes before = blob.bytes();
        const bool accepted = blob.ParseFixedBlob(str(appId(7)), input);
        if (c.message) {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(lastMessage(log.text()), c.message);
            // The log carries only the last four characters of the id behind XX, here 3307 from
            // appId(7).
            EXPECT_NE(
                log.text().find("TPMLOG AppTokenFixedBlob::ParseFixedBlob : hostAppId:\"XX3307\""),
                std::string::npos);
            EXPECT_EQ(blob.bytes(), before) << "a refused input changed the record";
        } else {
            EXPECT_TRUE(accepted);
            EXPECT_EQ(blob.bytes(), Bytes(input.begin(), input.begin() + 770));
        }
    }
}

TEST(AppTokenFixedBlob, ParseRefusesShortInput)
{
    // 769 is one byte short of a record, 12 holds just the header, and 0 is empty input. All must
    // be refused, as the trailer would end beyond the data.
    for (size_t n : {size_t(0), size_t(12), size_t(769)}) {
        Bytes input = validRecord();
        input.resize(n);
        AppTokenFixedBlob blob;
        EXPECT_FALSE(blob.ParseFixedBlob(vrsrv::String("x"), input)) << n;
    }
}

TEST(AppTokenFixedBlob, EmptyRecordParsesAndListsNothing)
{
    AppTokenFixedBlob blob;
    Bytes nv = validRecord();
    // The NV index is larger than the record, so a read of the whole index brings 254 bytes after
    // the trailer.
    nv.resize(1024, 0);
    ASSERT_TRUE(blob.ParseFixedBlob(vrsrv::String("x"), nv));
    std::vector<vrsrv::String> ids;
    EXPECT_EQ(blob.GetAppIdsInBlob(vrsrv::String("x"), ids), 0);
    EXPECT_TRUE(ids.empty());
}

// Slot n starts at 78 + 68 * n, with the id in the first 36 bytes and the token in the next 32.
// For slot 4 that is 350 and 386. Slot 9 ends at 758, so filling it must leave the trailer intact.
TEST(AppTokenFixedBlob, SlotsSitAtTheirOffsets)
{
    AppTokenFixedBlob blob;
    ASSERT_TRUE(blob.Initialize(vrsrv::String("x"), kIv, kKey));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(blob.SetAppToken(str(appId(i)), token(uint8_t(i * 16))), 0) << i;
    const struct {
        int slot;
        size_t idOffset;
        size_t tokenOffset;
    } slots[] = {{0, 78, 114}, {1, 146, 182}, {4, 350, 386}, {9, 690, 726}};
    for (const auto &s : slots) {
        EXPECT_EQ(bytesAt(blob, s.idOffset, 36), appId(s.slot));
        const Bytes t = token(uint8_t(s.slot * 16));
        EXPECT_EQ(bytesAt(blob, s.tokenOffset, 32), std::string(t.begin(), t.end()));
    }
    EXPECT_EQ(bytesAt(blob, 758, 12), "VRN_VNIC_TRL");
}

TEST(AppTokenFixedBlob, SavingAgainReplacesInPlace)
{
    AppTokenFixedBlob blob;
    ASSERT_TRUE(blob.Initialize(vrsrv::String("x"), kIv, kKey));
    ASSERT_EQ(blob.SetAppToken(str(appId(1)), token(1)), 0);
    ASSERT_EQ(blob.SetAppToken(str(appId(2)), token(2)), 0);
    const Bytes before = blob.bytes();
    ASSERT_EQ(blob.SetAppToken(str(appId(1)), token(9)), 0);
    const Bytes after = blob.bytes();
    // Only slot 0's token bytes changed.
    for (size_t i = 0; i < 770; ++i)
        if (i < 114 || i >= 146)
            ASSERT_EQ(before[i], after[i]) << "byte " << i;
    Bytes out;
    EXPECT_EQ(blob.GetAppToken(str(appId(1)), out), 0);
    EXPECT_EQ(out, token(9));
    EXPECT_EQ(blob.GetAppToken(str(appId(2)), out), 0);
    EXPECT_EQ(out, token(2));
}

// Clearing zeroes all 68 bytes of the slot and moves nothing: id 2 stays at 146 and the next new
// id takes the gap at 78.
TEST(AppTokenFixedBlob, FreedEarlierSlotIsReused)
{
    AppTokenFixedBlob blob;
    ASSERT_TRUE(blob.Initialize(vrsrv::String("x"), kIv, kKey));
    ASSERT_EQ(blob.SetAppToken(str(appId(1)), token(1)), 0);
    ASSERT_EQ(blob.SetAppToken(str(appId(2)), token(2)), 0);
    blob.ClearAppToken(str(appId(1)));
    EXPECT_TRUE(allZero(blob, 78, 68));
    ASSERT_EQ(blob.SetAppToken(str(appId(3)), token(3)), 0);
    EXPECT_EQ(bytesAt(blob, 78, 36), appId(3));
    EXPECT_EQ(bytesAt(blob, 146, 36), appId(2));
}

// Saving takes the first slot that is either free or already holds the id. Lookup returns the
// first match, so token 5 in slot 0 hides token 2 in slot 1, the listing names the id twice, and
// clearing has to go through every slot.
TEST(AppTokenFixedBlob, IdSavedAgainAfterEarlierSlotFreedSitsTwice)
{
    AppTokenFixedBlob blob;
    ASSERT_TRUE(blob.Initialize(vrsrv::String("x"), kIv, kKey));
    ASSERT_EQ(blob.SetAppToken(str(appId(1)), token(1)), 0);
    ASSERT_EQ(blob.SetAppToken(str(appId(2)), token(2)), 0);
    blob.ClearAppToken(str(appId(1)));
    // The free slot 0 comes before id 2's own slot 1.
    ASSERT_EQ(blob.SetAppToken(str(appId(2)), token(5)), 0);
    Bytes out;
    ASSERT_EQ(blob.GetAppToken(str(appId(2)), out), 0);
    EXPECT_EQ(out, token(5));
    std::vector<vrsrv::String> ids;
    ASSERT_EQ(blob.GetAppIdsInBlob(vrsrv::String("x"), ids), 0);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ids[0].equals(appId(2).c_str()));
    EXPECT_TRUE(ids[1].equals(appId(2).c_str()));
    blob.ClearAppToken(str(appId(2)));
    EXPECT_TRUE(allZero(blob, 78, 680));
    EXPECT_FALSE(blob.IsAppIdPresent(str(appId(2))));
}

// A full record refuses a new id but must still search for a held one. Id 9 sits in the last slot,
// so the search has to reach the end before it gives up.
TEST(AppTokenFixedBlob, EleventhIdIsRefusedAndNothingChanges)
{
    vrsrvtest::DebugLogCapture log;
    AppTokenFixedBlob blob;
    ASSERT_TRUE(blob.Initialize(vrsrv::String("x"), kIv, kKey));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(blob.SetAppToken(str(appId(i)), token(uint8_t(i))), 0);
    const Bytes full = blob.bytes();
    EXPECT_EQ(blob.SetAppToken(str(appId(10)), token(0xEE)), VRSRV_RC_NoFreeSlotInBlob);
    EXPECT_EQ(lastMessage(log.text()), "TPM_NoFreeSlotInBlob : All Slots Filled");
    EXPECT_EQ(blob.bytes(), full);
    // An id already held still gets its new token.
    EXPECT_EQ(blob.SetAppToken(str(appId(9)), token(0xEE)), 0);
}

TEST(AppTokenFixedBlob, SetAppTokenRefusesBadSizes)
{
    // Thirty-six zero bytes have the right length but mark a free slot. Stored as an id, they
    // would leave the slot looking empty.
    const std::string zeros(36, '\0');
    const struct {
        std::string id;
        size_t tokenSize;
        const char *message;
    } cases[] = {
        {appId(1).substr(0, 35), 32, "TPM_InvalidSize : HostAppId"},
        {appId(1) + "7", 32, "TPM_InvalidSize : HostAppId"},
        {"", 32, "TPM_InvalidSize : HostAppId"},
        {appId(1), 31, "TPM_InvalidSize : Encrypted AppToken"},
        {appId(1), 33, "TPM_InvalidSize : Encrypted AppToken"},
        {appId(1).substr(0, 35), 31, "TPM_InvalidSize : HostAppId"},
        {zeros, 32, "TPM_InvalidSize : All Zeros HostAppId"},
    };
    for (const auto &c : cases) {
        vrsrvtest::DebugLogCapture log;
        AppTokenFixedBlob blob;
        ASSERT_TRUE(blob.Initialize(vrsrv::String("x"), kIv, kKey));
        const Bytes before = blob.bytes();
        EXPECT_EQ(blob.SetAppToken(str(c.id), filled(c.tokenSize, 1)), VRSRV_RC_InvalidSize)
            << c.message;
        EXPECT_EQ(lastMessage(log.text()), c.message);
        EXPECT_EQ(blob.bytes(), before);
    }
}

TEST(AppTokenFixedBlob, OnlyWholeIdsMatch)
{
    vrsrvtest::DebugLogCapture log;
    AppTokenFixedBlob blob;
    ASSERT_TRUE(blob.Initialize(vrsrv::String("x"), kIv, kKey));
    ASSERT_EQ(blob.SetAppToken(str(appId(1)), token(1)), 0);
    Bytes out;
    // A prefix, a longer id and a different one must all miss. The all-zero id equals the contents
    // of the nine free slots and must not match them either.
    const std::string lookups[] = {appId(1).substr(0, 35), appId(1) + "X", appId(2),
                                   std::string(36, '\0'), ""};
    for (const auto &id : lookups) {
        EXPECT_EQ(blob.GetAppToken(str(id), out), VRSRV_RC_AppIdNotFoundInBlob) << id;
        EXPECT_EQ(lastMessage(log.text()), "TPM_AppIdNotFoundInBlob");
        EXPECT_FALSE(blob.IsAppIdPresent(str(id))) << id;
    }
    // Clearing an id that is not there (or the free-slot mark) changes nothing.
    const Bytes before = blob.bytes();
    blob.ClearAppToken(str(appId(1).substr(0, 35)));
    blob.ClearAppToken(str(std::string(36, '\0')));
    EXPECT_EQ(blob.bytes(), before);
    EXPECT_TRUE(blob.IsAppIdPresent(str(appId(1))));
}

// The freed middle slot is filled again, so the order is id 5, the odd id, id 8: position in the
// record decides, not time of saving. The entry already in the vector stays in front.
TEST(AppTokenFixedBlob, ListingAppendsStoredIdsInSlotOrder)
{
    AppTokenFixedBlob blob;
    ASSERT_TRUE(blob.Initialize(vrsrv::String("x"), kIv, kKey));
    ASSERT_EQ(blob.SetAppToken(str(appId(5)), token(1)), 0);
    ASSERT_EQ(blob.SetAppToken(str(appId(3)), token(2)), 0);
    ASSERT_EQ(blob.SetAppToken(str(appId(8)), token(3)), 0);
    blob.ClearAppToken(str(appId(3)));
    // An id with a zero byte inside is listed as stored, all 36 bytes.
    std::string odd = appId(4);
    odd[10] = '\0';
    ASSERT_EQ(blob.SetAppToken(str(odd), token(4)), 0);
    std::vector<vrsrv::String> ids;
    ids.push_back(vrsrv::String("kept"));
    ASSERT_EQ(blob.GetAppIdsInBlob(vrsrv::String("x"), ids), 0);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_TRUE(ids[0].equals("kept"));
    EXPECT_TRUE(ids[1].equals(appId(5).c_str()));
    EXPECT_EQ(ids[2].length(), 36u);
    // Compared by length, because a C string would end at the zero in position 10.
    EXPECT_EQ(std::string(ids[2].data(), 36), odd);
    EXPECT_TRUE(ids[3].equals(appId(8).c_str()));
}
