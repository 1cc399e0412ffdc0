// The app-token store against the sandbox's swtpm: every operation through
// TPMRequestHandler on a fresh store, as its callers use it; the TPM's
// state is checked and prepared with tpm2-tools.
#include "testsupport.h"
#include "tpmtestsupport.h"
#include "vrsrv/nvhandlecache.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmsemaphore.h"
#include "vrsrv/tpmutilitynvimpl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>

#include <algorithm>
#include <string>

using namespace Oxa::VNIC;
using tpmtest::Bytes;

namespace {

// testConfig() leaves the authorization value at the library's default, so this text must equal
// that default for the outside reads to open the index.
const std::string kAuth = "QZR_KOLWEX_BRASTYD";
const std::string kSalt = "salt: the application's secret";
// Both ends belong to the range, which makes 899 indices.
const uint32_t kBegin = 0x01000835;
const uint32_t kEnd = 0x01000BB7;

// Gives 36 characters, which with the NUL fill the buffer. Keep n within 0 to 99: a third digit is
// cut off, so 100 would give the same id as 10.
std::string appId(int n)
{
    char text[37];
    std::snprintf(text, sizeof text, "5A1B2C3D-0000-4000-8000-0000000000%02d", n);
    return text;
}

// 6 characters, 2 digits and 24 more make exactly 32, the token size the store accepts.
std::string tokenText(int n)
{
    char text[33];
    std::snprintf(text, sizeof text, "TOKEN-%02d-abcdefghijklmnopqrstuvw", n);
    return text;
}

vrsrv::String str(const std::string &s)
{
    vrsrv::String out;
    out.copyFrom(s.data(), uint32_t(s.size()));
    return out;
}

std::string text(const vrsrv::String &s)
{
    return std::string(s.data(), s.length());
}

// Every operation gets a new store, so nothing carries over in the store object. What links one
// call to the next is the TPM's contents and the process-wide NvHandleCache.
int32_t save(const std::string &id, const std::string &token, const std::string &salt = kSalt)
{
    auto store = CreateTPMUtility();
    return TPMRequestHandler::SaveAppToken(store.get(), str(id), str(token), str(salt));
}

int32_t retrieve(const std::string &id, std::string &token, const std::string &salt = kSalt)
{
    auto store = CreateTPMUtility();
    // Starts out non-empty, so a test that expects "" proves the operation cleared the caller's
    // string.
    vrsrv::String out("left over");
    const int32_t status =
        TPMRequestHandler::RetrieveAppToken(store.get(), str(id), str(salt), out);
    token = text(out);
    return status;
}

int32_t list(std::vector<std::string> &ids)
{
    auto store = CreateTPMUtility();
    std::vector<vrsrv::String> out;
    // Tests save ids from 1 upwards, so the asking id 0 is never one of those listed.
    const int32_t status = TPMRequestHandler::GetAppIdsInBlob(store.get(), str(appId(0)), out);
    ids.clear();
    for (const auto &id : out)
        ids.push_back(text(id));
    return status;
}

int32_t remove(const std::string &id)
{
    auto store = CreateTPMUtility();
    return TPMRequestHandler::RemoveAppToken(store.get(), str(id));
}

// The record's bytes from outside the store.
Bytes record(uint32_t index, const std::string &auth = kAuth)
{
    // The record takes the first 770 bytes of the 1024-byte index: the trailer starts at 758 and
    // is 12 long.
    return tpmtest::nvRead(index, auth, 770);
}

// The iterators are not checked, so the record must hold at least offset + width bytes.
std::string field(const Bytes &record, size_t offset, size_t width)
{
    return std::string(record.begin() + long(offset), record.begin() + long(offset + width));
}

bool zero(const Bytes &record, size_t offset, size_t width)
{
    return std::all_of(record.begin() + long(offset), record.begin() + long(offset + width),
                       [](uint8_t b) { return b == 0; });
}

// The one index the store keeps; fails the test when there is not exactly one.
uint32_t onlyIndex()
{
    // An ASSERT cannot be used in a function that returns a value, so the test runs on after a
    // failure, with 0 when nothing was found or else the first index.
    const auto indices = tpmtest::nvIndicesInStoreRange();
    EXPECT_EQ(indices.size(), 1u);
    return indices.empty() ? 0 : indices.front();
}

// The first n indices of the range, from its start, that the TPM does not hold.
std::vector<uint32_t> freeIndices(size_t n)
{
    // Asks for all NV indices, whoever defined them, since a define on a taken one would fail. The
    // result is shorter than n when the range runs out.
    const auto held = tpmtest::nvIndices();
    std::vector<uint32_t> out;
    for (uint32_t index = kBegin; index <= kEnd && out.size() < n; ++index)
        if (std::find(held.begin(), held.end(), index) == held.end())
            out.push_back(index);
    return out;
}

// The last free index of the range.
uint32_t lastFreeIndex()
{
    const auto held = tpmtest::nvIndices();
    // Searches downwards from the end, so a record moved here lies behind the indices that tests
    // define near the start. At least one index of the range must be free.
    uint32_t index = kEnd;
    while (std::find(held.begin(), held.end(), index) != held.end())
        --index;
    return index;
}

// Moves the record to another index in the range, as another program
// might: same attributes and authorization value, old index removed.
uint32_t moveRecord(uint32_t from, uint32_t to)
{
    // The contents are read and written to the new place before the old index goes, or the record
    // would be lost. NvHandleCache is not told, so it still names the old index; tests use this to
    // force a search.
    const Bytes bytes = tpmtest::nvRead(from, kAuth, 1024);
    tpmtest::nvDefine(to, 1024, "authread|authwrite", kAuth);
    tpmtest::nvWrite(to, kAuth, bytes);
    tpmtest::nvUndefine(from);
    return to;
}

int semaphoreValue()
{
    // Without O_CREAT the check cannot create the semaphore it looks at. The result is 1 when
    // free, 0 when taken, and -100 when it cannot be opened.
    sem_t *s = sem_open(CTPMSemaphore::kName, 0);
    if (s == SEM_FAILED)
        return -100;
    int value = -100;
    sem_getvalue(s, &value);
    sem_close(s);
    return value;
}

// Starts each test on a blank TPM with the short-bound test settings and a log capture of its own.
// Tests that change the settings edit config.config() and then call config.apply() for the change
// to take effect.
class TpmStore : public ::testing::Test
{
protected:
    void SetUp() override { tpmtest::resetTpm(); }

    bool logged(const std::string &what) const
    {
        return log.text().find(what) != std::string::npos;
    }

    vrsrvtest::ScopedSeams config{tpmtest::testConfig()};
    vrsrvtest::DebugLogCapture log;
};

} // namespace

TEST_F(TpmStore, FirstSaveDefinesTheIndexAndTheRecord)
{
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    const uint32_t index = onlyIndex();
    ASSERT_GE(index, kBegin);
    ASSERT_LE(index, kEnd);
    const tpmtest::NvInfo info = tpmtest::nvInfo(index);
    // The bits are 2 for authwrite, 18 for authread and 29 for written; the TPM sets the last one
    // itself on the first write.
    EXPECT_EQ(info.attributes, 0x00040004u | 0x20000000u) << "authread|authwrite, written";
    // 0x000B is the TPM's identifier for SHA-256.
    EXPECT_EQ(info.nameAlg, 0x000Bu);
    EXPECT_EQ(info.size, 1024u);
    EXPECT_FALSE(info.hasPolicy);

    // The layout checked here is the header text at 0, "01" at 12, zeros at 14, the IV at 30, the
    // key at 46, ten slots from 78 and the trailer at 758. A slot is a 36-byte id followed by a
    // 32-byte encrypted token, 68 bytes in all.
    const Bytes r = record(index);
    EXPECT_EQ(field(r, 0, 12), "VRN_VNIC_HDR");
    EXPECT_EQ(field(r, 12, 2), "01");
    EXPECT_TRUE(zero(r, 14, 16));
    EXPECT_FALSE(zero(r, 30, 16)) << "IV drawn";
    EXPECT_FALSE(zero(r, 46, 32)) << "key drawn";
    EXPECT_EQ(field(r, 78, 36), appId(1));
    EXPECT_NE(field(r, 114, 32), tokenText(1)) << "the token is kept encrypted";
    // The nine slots behind the first: 9 * 68 = 612 bytes from 78 + 68 = 146.
    EXPECT_TRUE(zero(r, 146, 612));
    EXPECT_EQ(field(r, 758, 12), "VRN_VNIC_TRL");

    std::string token;
    EXPECT_EQ(retrieve(appId(1), token), 0);
    EXPECT_EQ(token, tokenText(1));
    EXPECT_TRUE(NvHandleCache::Instance().IsValid());
    EXPECT_EQ(NvHandleCache::Instance().GetHandle().value, index);
}

TEST_F(TpmStore, FurtherIdsFillTheNextSlotsOfTheSameIndex)
{
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    const uint32_t index = onlyIndex();
    const Bytes first = record(index);
    ASSERT_EQ(save(appId(2), tokenText(2)), 0);
    EXPECT_EQ(onlyIndex(), index);
    const Bytes second = record(index);
    // Slot n, counted from 0, starts at 78 + 68 * n, so the second id stands at 146.
    EXPECT_EQ(field(second, 146, 36), appId(2));
    // The IV and key must survive a later save, since the tokens already stored were encrypted
    // with them.
    EXPECT_EQ(field(second, 0, 146), field(first, 0, 146)) << "IV, key and slot 0 stay";

    // Saving an id again replaces its token in its own slot.
    ASSERT_EQ(save(appId(1), tokenText(9)), 0);
    const Bytes third = record(index);
    EXPECT_EQ(field(third, 78, 36), appId(1));
    EXPECT_NE(field(third, 114, 32), field(second, 114, 32));
    // Compares the whole of slot 1, id and token, which replacing the token in slot 0 must not
    // touch.
    EXPECT_EQ(field(third, 146, 68), field(second, 146, 68));
    std::string token;
    EXPECT_EQ(retrieve(appId(1), token), 0);
    EXPECT_EQ(token, tokenText(9));
    EXPECT_EQ(retrieve(appId(2), token), 0);
    EXPECT_EQ(token, tokenText(2));
    std::vector<std::string> ids;
    EXPECT_EQ(list(ids), 0);
    EXPECT_EQ(ids, (std::vector<std::string>{appId(1), appId(2)}));
}

// The slots fill the 680 bytes between key and trailer, and 680 / 68 = 10. The refused save must
// change neither the record nor the number of indices.
TEST_F(TpmStore, EleventhIdIsRefused)
{
    for (int i = 1; i <= 10; ++i)
        ASSERT_EQ(save(appId(i), tokenText(i)), 0) << i;
    const uint32_t index = onlyIndex();
    const Bytes full = record(index);
    EXPECT_EQ(save(appId(11), tokenText(11)), VRSRV_RC_NoFreeSlotInBlob);
    EXPECT_TRUE(logged("SetAppTokenFailed"));
    EXPECT_EQ(onlyIndex(), index);
    EXPECT_EQ(record(index), full);
    std::string token;
    EXPECT_EQ(retrieve(appId(10), token), 0);
    EXPECT_EQ(token, tokenText(10));
}

TEST_F(TpmStore, AnotherSaltGivesAnotherToken)
{
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    std::string token;
    // A wrong salt goes unnoticed by the store: the status is 0 and 32 bytes come back, just not
    // the saved ones.
    EXPECT_EQ(retrieve(appId(1), token, "some other salt"), 0);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_NE(token, tokenText(1));
    // Saved under two salts, the two ids' ciphertexts differ for one token.
    ASSERT_EQ(save(appId(2), tokenText(1), "some other salt"), 0);
    const Bytes r = record(onlyIndex());
    // The tokens of slots 0 and 1 stand 36 bytes into their slots, at 78 + 36 = 114 and 146 + 36 =
    // 182.
    EXPECT_NE(field(r, 114, 32), field(r, 182, 32));
}

TEST_F(TpmStore, NothingStoredYet)
{
    std::string token;
    // An absent record counts as success with an empty token; an error status comes when a record
    // exists but lacks the id, as the next test shows.
    EXPECT_EQ(retrieve(appId(1), token), 0);
    EXPECT_EQ(token, "");
    EXPECT_TRUE(logged("No Handle Found!"));
    std::vector<std::string> ids{"x"};
    EXPECT_EQ(list(ids), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(remove(appId(1)), 0);
    EXPECT_TRUE(logged("No TPM Handle Found"));
    EXPECT_TRUE(tpmtest::nvIndicesInStoreRange().empty());
}

TEST_F(TpmStore, RecordWithoutTheIdAndRemovalOfTheLastId)
{
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    const uint32_t index = onlyIndex();
    std::string token;
    EXPECT_EQ(retrieve(appId(2), token), VRSRV_RC_AppIdNotFoundInBlob);
    EXPECT_EQ(token, "");
    // Removing an id that is not there succeeds, unlike retrieving it, so a removal can be
    // repeated without an error.
    EXPECT_EQ(remove(appId(2)), 0);
    EXPECT_TRUE(logged("App Id not present in Blob"));

    EXPECT_EQ(remove(appId(1)), 0);
    EXPECT_EQ(onlyIndex(), index) << "the index stays";
    const Bytes r = record(index);
    EXPECT_EQ(field(r, 0, 12), "VRN_VNIC_HDR");
    // All ten slots, 78 up to 758, are blank again, the ciphertext as well as the id.
    EXPECT_TRUE(zero(r, 78, 680));
    std::vector<std::string> ids;
    EXPECT_EQ(list(ids), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(retrieve(appId(1), token), VRSRV_RC_AppIdNotFoundInBlob);
    // The empty record is used again by the next save.
    ASSERT_EQ(save(appId(3), tokenText(3)), 0);
    EXPECT_EQ(onlyIndex(), index);
    EXPECT_EQ(field(record(index), 78, 36), appId(3));
}

TEST_F(TpmStore, TokenOfTheWrongSizeWritesNothing)
{
    // 31 and 33 characters, one to each side of the required 32.
    for (const std::string &bad : {tokenText(1).substr(0, 31), tokenText(1) + "X"}) {
        EXPECT_EQ(save(appId(1), bad), VRSRV_RC_InvalidSize) << bad.size();
        EXPECT_TRUE(tpmtest::nvIndicesInStoreRange().empty()) << "the new index is removed again";
    }
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    const uint32_t index = onlyIndex();
    const Bytes before = record(index);
    EXPECT_EQ(save(appId(2), tokenText(2) + "X"), VRSRV_RC_InvalidSize);
    // The id is held to its length too: 35 characters instead of 36. With a record already
    // present, a refusal must leave both index and contents as they were.
    EXPECT_EQ(save(appId(2).substr(0, 35), tokenText(2)), VRSRV_RC_InvalidSize);
    EXPECT_EQ(onlyIndex(), index);
    EXPECT_EQ(record(index), before);
}

TEST_F(TpmStore, RemovedCachedIndexFallsBackToTheCapabilityScan)
{
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    const uint32_t first = onlyIndex();
    // The cache has to name the index that is about to vanish, or the fallback would not be
    // exercised.
    ASSERT_EQ(NvHandleCache::Instance().GetHandle().value, first);
    // Indices of other programs in the range, in front of the record:
    // unwritten, too small, and readable only by the owner.
    const auto foreign = freeIndices(3);
    // The foreign indices must come before the record's first place, so that the later search
    // meets them on its way to the record.
    ASSERT_LT(foreign[2], first);
    tpmtest::nvDefine(foreign[0], 1024, "authread|authwrite", kAuth);
    tpmtest::nvDefine(foreign[1], 64, "authread|authwrite", "other");
    tpmtest::nvWrite(foreign[1], "other", Bytes(64, 1));
    tpmtest::nvDefine(foreign[2], 1024, "ownerread|ownerwrite", "");
    vrsrvtest::TempDir dir;
    vrsrvtest::writeFile(dir.file("data"), std::string(1024, 'z'));
    // This index has no authwrite attribute, so it is written as the owner (-C o), which nvWrite()
    // does not do.
    tpmtest::tool("tpm2_nvwrite " + tpmtest::hex(foreign[2]) + " -C o -i " + dir.file("data"));
    // Runs after the foreign indices are defined, so the free index chosen is none of theirs. The
    // cached index no longer exists from here on, and the next read through it fails.
    const uint32_t to = moveRecord(first, lastFreeIndex());

    std::string token;
    EXPECT_EQ(retrieve(appId(1), token), 0);
    EXPECT_EQ(token, tokenText(1));
    EXPECT_TRUE(logged(" NV_Read_Cache_Failed "));
    EXPECT_TRUE(logged("Handle Found using GetCap"));
    EXPECT_EQ(NvHandleCache::Instance().GetHandle().value, to);
    // Indices that could never hold the record are not read with the
    // store's authorization value: no dictionary-attack failures.
    EXPECT_NE(
        tpmtest::tool("tpm2_getcap properties-variable").find("TPM2_PT_LOCKOUT_COUNTER: 0x0\n"),
        std::string::npos);
    // Saving goes to the record's new place.
    ASSERT_EQ(save(appId(2), tokenText(2)), 0);
    EXPECT_EQ(field(record(to), 146, 36), appId(2));
}

TEST_F(TpmStore, ForeignRecordUnderAnotherAuthorizationIsPassedOver)
{
    // A record-like index that does not open with our value comes first.
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    const uint32_t ours = onlyIndex();
    // All 1024 bytes are copied, so the foreign index matches the record in size, attributes and
    // contents and differs just in its authorization value.
    const Bytes bytes = tpmtest::nvRead(ours, kAuth, 1024);
    const uint32_t foreign = freeIndices(1).front();
    tpmtest::nvDefine(foreign, 1024, "authread|authwrite", "SOMEONE_ELSES_AUTH");
    tpmtest::nvWrite(foreign, "SOMEONE_ELSES_AUTH", bytes);
    const uint32_t moved = moveRecord(ours, lastFreeIndex());
    ASSERT_LT(foreign, moved);
    // Trying the foreign index with the wrong value counts as a dictionary-attack failure. Room
    // for 32 of them, counted from zero, keeps the TPM from locking out the reads that follow.
    tpmtest::tool("tpm2_dictionarylockout --setup-parameters --max-tries=32 --clear-lockout");

    std::string token;
    EXPECT_EQ(retrieve(appId(1), token), 0);
    EXPECT_EQ(token, tokenText(1));
    EXPECT_EQ(NvHandleCache::Instance().GetHandle().value, moved);
    EXPECT_EQ(tpmtest::nvRead(foreign, "SOMEONE_ELSES_AUTH", 1024), bytes)
        << "the foreign index is untouched";
}

TEST_F(TpmStore, IndicesPastTheRangeEndTheSearch)
{
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    // A valid record just behind the range, none inside it.
    moveRecord(onlyIndex(), kEnd + 1);
    std::string token = "x";
    EXPECT_EQ(retrieve(appId(1), token), 0);
    EXPECT_EQ(token, "");
    EXPECT_TRUE(logged("TPM Handle not present"));
    // A save makes a new record inside the range.
    ASSERT_EQ(save(appId(2), tokenText(2)), 0);
    // The moved record lies outside the counted range, so the one index found here is the new one.
    EXPECT_EQ(tpmtest::nvIndicesInStoreRange().size(), 1u);
}

TEST_F(TpmStore, CapabilityPagesAreCollectedInOrder)
{
    // Five foreign indices lie in the range at steps of 10, two behind it and one just in front.
    // They are 8 bytes and owner-only, so none can hold a record.
    for (uint32_t i = 0; i < 5; ++i)
        tpmtest::nvDefine(kBegin + 10 * i, 8, "ownerread|ownerwrite", "");
    tpmtest::nvDefine(kEnd + 5, 8, "ownerread|ownerwrite", "");
    tpmtest::nvDefine(kEnd + 6, 8, "ownerread|ownerwrite", "");
    tpmtest::nvDefine(kBegin - 1, 8, "ownerread|ownerwrite", "");
    config.config().tpmTcti = tpmtest::shimTcti("caphandles=2");
    config.apply();

    // Uses the store directly, because the handle list and the moving range start are not visible
    // through TPMRequestHandler.
    TPMUtilityNVImpl store;
    ASSERT_TRUE(store.ConnectTPM(str(appId(0))));
    std::vector<uint32_t> handles;
    TPMResponseForm form;
    store.GetTpmHandlesInRangeUsingCap(handles, form);
    // Must come before the save below: this store holds the semaphore while connected, and the
    // save's own store would wait for it in vain.
    store.DisconnectTPM(str(appId(0)));
    EXPECT_EQ(form.status, 0);
    // Pages of two: the third reaches past the range, which ends the paging.
    EXPECT_EQ(handles, (std::vector<uint32_t>{kBegin, kBegin + 10, kBegin + 20, kBegin + 30,
                                              kBegin + 40, kEnd + 5}));
    // The start moved to one past the last handle of the second page, 30 + 1; the third page ended
    // the loop without moving it again.
    EXPECT_EQ(store.NvRangeStart(), kBegin + 31);

    // The record behind several pages is still found.
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    const auto inRange = tpmtest::nvIndicesInStoreRange();
    ASSERT_EQ(inRange.size(), 6u);
    uint32_t ours = 0;
    // The foreign indices are the multiples of 10 below kBegin + 50, so whatever falls outside
    // that pattern is the store's. An offset of 50 is a multiple too, but the second condition
    // catches it.
    for (uint32_t index : inRange)
        if ((index - kBegin) % 10 || index >= kBegin + 50)
            ours = index;
    ASSERT_NE(ours, 0u);
    // Makes the cached index stale and puts the record behind the foreign ones, so the scan has to
    // page through to reach it.
    moveRecord(ours, lastFreeIndex());
    std::string token;
    EXPECT_EQ(retrieve(appId(1), token), 0);
    EXPECT_EQ(token, tokenText(1));
    EXPECT_TRUE(logged("Handle Found using GetCap"));
}

TEST_F(TpmStore, OwnerAuthorizationSetLeavesNoIndex)
{
    // The store defines its index with an empty owner authorization, which the TPM refuses from
    // here on. The resetTpm() of the next test empties it again.
    tpmtest::tool("tpm2_changeauth -c owner owner-secret");
    EXPECT_EQ(save(appId(1), tokenText(1)), VRSRV_RC_TpmNvDefineFailed);
    EXPECT_TRUE(logged("TPM_NVDefineSpaceFailed TPM::RC:"));
    EXPECT_TRUE(logged("GetInitialHandleForNvWrite failed!"));
    EXPECT_TRUE(tpmtest::nvIndicesInStoreRange().empty());
    EXPECT_EQ(semaphoreValue(), 1);
}

TEST_F(TpmStore, SmallNvBufferStillSavesAndFinds)
{
    // With at most 512 bytes per NV command, the 770-byte record needs more than one read and more
    // than one write.
    config.config().tpmTcti = tpmtest::shimTcti("nvmax=512");
    config.apply();
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    EXPECT_TRUE(logged("not atomically"));
    const uint32_t index = onlyIndex();
    ASSERT_EQ(save(appId(2), tokenText(2)), 0);
    EXPECT_EQ(onlyIndex(), index) << "the record is found again, no further index";
    // Found by the scan too, not only through the cached index.
    moveRecord(index, lastFreeIndex());
    std::string token;
    EXPECT_EQ(retrieve(appId(2), token), 0);
    EXPECT_EQ(token, tokenText(2));
    EXPECT_EQ(remove(appId(1)), 0);
    std::vector<std::string> ids;
    EXPECT_EQ(list(ids), 0);
    EXPECT_EQ(ids, std::vector<std::string>{appId(2)});
}

TEST_F(TpmStore, TpmThatCannotBeOpenedFreesTheSemaphore)
{
    // Nothing is expected to listen on port 1, so opening the TPM fails after the semaphore was
    // taken. Each failed operation must give it back, or the next would wait out the bound; the
    // value 1 shows that it did.
    config.config().tpmTcti = "swtpm:host=127.0.0.1,port=1";
    config.apply();
    EXPECT_EQ(save(appId(1), tokenText(1)), VRSRV_RC_TpmConnectFailed);
    EXPECT_TRUE(logged("TPM_ConnectTPMFailed"));
    std::string token;
    EXPECT_EQ(retrieve(appId(1), token), VRSRV_RC_TpmConnectFailed);
    EXPECT_EQ(semaphoreValue(), 1);
    config.config().tpmTcti = tpmtest::swtpmTcti();
    config.apply();
    EXPECT_EQ(save(appId(1), tokenText(1)), 0);
}

TEST_F(TpmStore, FailedRandomNumbersLeaveNoIndex)
{
    config.config().tpmTcti = tpmtest::shimTcti("failrandom");
    config.apply();
    // The save needs random bytes for a new record's IV and key. When they cannot be drawn,
    // neither an index without a record nor a taken semaphore may remain.
    EXPECT_EQ(save(appId(1), tokenText(1)), VRSRV_RC_Exception);
    EXPECT_TRUE(logged("Generic Exception GetRandom failed"));
    EXPECT_TRUE(tpmtest::nvIndicesInStoreRange().empty());
    EXPECT_EQ(semaphoreValue(), 1);
}

TEST_F(TpmStore, AuthorizationValueComesFromTheSettings)
{
    config.config().tpmNvAuthorization = "ANOTHER_AUTH_VALUE";
    config.apply();
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    const uint32_t index = onlyIndex();
    EXPECT_EQ(field(record(index, "ANOTHER_AUTH_VALUE"), 0, 12), "VRN_VNIC_HDR");
    // The echo makes the shell line itself succeed and prints the exit status of the read, so the
    // test can examine a refusal that is expected.
    const std::string withDefault =
        tpmtest::tool("tpm2_nvread " + tpmtest::hex(index) + " -C " + tpmtest::hex(index) +
                          " -P '" + kAuth + "' -s 12 >/dev/null 2>&1; echo status=$?",
                      true);
    EXPECT_EQ(withDefault.find("status=0"), std::string::npos) << withDefault;
}

TEST_F(TpmStore, SecretsStayOutOfTheLog)
{
    ASSERT_EQ(save(appId(1), tokenText(1)), 0);
    std::string token;
    ASSERT_EQ(retrieve(appId(1), token), 0);
    // Leaves the wrongly decrypted token in the variable, so the loop below looks for that text as
    // well as for the real one.
    ASSERT_EQ(retrieve(appId(1), token, "wrong salt"), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("TPMLOG TPMUtilityNVImpl::SaveAppToken : hostAppId:\"XX0001\", "
                        "InfoMessage:\"Success\""),
              std::string::npos);
    for (const std::string &secret : {tokenText(1), kSalt, kAuth, token})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.find(appId(1)), std::string::npos) << "ids are masked";
}

TEST_F(TpmStore, ConnectAndDisconnectTwiceOnlyLog)
{
    TPMUtilityNVImpl store;
    ASSERT_TRUE(store.ConnectTPM(str(appId(1))));
    // The second call returns true without taking the semaphore again; a second take would block
    // on the store's own hold until the bound ran out.
    EXPECT_TRUE(store.ConnectTPM(str(appId(1))));
    EXPECT_TRUE(logged("Already Connected !"));
    EXPECT_EQ(semaphoreValue(), 0);
    store.DisconnectTPM(str(appId(1)));
    EXPECT_EQ(semaphoreValue(), 1);
    store.DisconnectTPM(str(appId(1)));
    EXPECT_TRUE(logged("Already Disconnected !"));
    // Still 1: a second release would raise the value to 2 and let two holders in at once.
    EXPECT_EQ(semaphoreValue(), 1);
}
