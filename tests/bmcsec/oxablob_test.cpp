// The blob store operations against the emulator: chunks, ETags, the read
// cap, listing pages, and Redfish requests inline and through blobs.
#include "channelfixture.h"
#include "testconstants.h"
#include "vrsrv/array.h"
#include "vrsrv/oxablob.h"
#include "vrsrv/oxarepository.h"
#include "vrsrv/platform.h"
#include "vrsrv/qlifblob.h"
#include "vrsrv/qlifcommand.h"
#include "vrsrv/stringarray.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

using namespace bmcsectest;

namespace {

// Copies by length and not up to a zero byte, so the comparison covers each name in full.
std::vector<std::string> strings(const vrsrv::StringArray &a)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < a.count(); ++i)
        out.emplace_back(a.at(i).data(), a.at(i).length());
    return out;
}

bmc::Bytes bytesOf(const vrsrv::Array &a)
{
    return bmc::Bytes(a.data(), a.data() + a.count());
}

// An HTTP request text of exactly length bytes (the body pads it).
std::string redfishText(size_t length, const char *method = "PATCH",
                        const char *path = "/redfish/v1/Oem/Kiv")
{
    std::string head = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string body = "{\"Pad\":\"";
    // Counts the head, the opening of the body and the 2 closing characters. With the default
    // method and path that is 55 + 8 + 2 = 65, so a length of 200 gets 135 padding characters. A
    // length below the fixed part gets no padding and the text comes out longer than asked, which
    // is why callers that depend on the size check it.
    const size_t fixed = head.size() + body.size() + 2;
    body.append(length > fixed ? length - fixed : 0, 'x');
    body += "\"}";
    return head + body;
}

} // namespace

// Every case on the clear road and on the encrypted one, logged in.
class OxaBlob : public ChannelFixture, public ::testing::WithParamInterface<bool>
{
protected:
    // The base fixture has to be set up before reopen can pick the road: false is the clear
    // channel, true the encrypted one.
    void SetUp() override
    {
        ChannelFixture::SetUp();
        reopen(GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(Road, OxaBlob, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Encrypted" : "Clear");
                         });

TEST_P(OxaBlob, WholeWritesGoInChunks)
{
    // Lengths around the chunk size of 3820. A full chunk is not followed by an empty one, and a
    // write of 0 bytes sends no write request at all yet must still read back as an empty blob.
    const struct {
        uint32_t length;
        std::vector<std::pair<uint32_t, uint32_t>> chunks; // offset, length
    } cases[] = {
        {7641, {{0, 3820}, {3820, 3820}, {7640, 1}}},
        {3820, {{0, 3820}}},
        {3821, {{0, 3820}, {3820, 1}}},
        {1, {{0, 1}}},
        {0, {}},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A new name for each case keeps the bytes of a longer earlier blob out of the comparison.
        const std::string name = "b" + std::to_string(n++);
        uint32_t result = 1;
        Oxa::BLOB::Create(result, holder.get(), "test", name.c_str(), nullptr, nullptr);
        ASSERT_EQ(result, 0u);
        // The log grows over the cases, so the requests of this one are counted from here.
        const size_t before = logged("blob", "write").size();
        const bmc::Bytes data = pattern(c.length);
        // An empty vector may return a null data pointer, so the zero-length case passes a string
        // literal to have a valid address.
        Oxa::BLOB::Write(result, holder.get(), "test", name.c_str(),
                         c.length ? static_cast<const void *>(data.data()) : "", c.length, nullptr,
                         nullptr);
        EXPECT_EQ(result, 0u) << c.length;
        const auto writes = logged("blob", "write");
        ASSERT_EQ(writes.size() - before, c.chunks.size()) << c.length;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(writes[before + i]["offset"].asUInt(), c.chunks[i].first) << c.length;
            EXPECT_EQ(writes[before + i]["length"].asUInt(), c.chunks[i].second) << c.length;
        }
        vrsrv::Array back;
        Oxa::BLOB::Read(result, holder.get(), "test", name.c_str(), back, nullptr, nullptr);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(bytesOf(back), data) << c.length;
    }
}

// A fault naming a blob fails that blob's operations only, and only they
// use up its count.
TEST_P(OxaBlob, NamedFaultsHitOnlyTheirBlob)
{
    // The next two writes to CHUNK2 are to be answered busy. The writes to the other names in
    // between must neither fail nor use up that count.
    blobFault("write", kivtest::kBlobStatusBusy, false, 2, "CHUNK2");
    const bmc::Bytes data = pattern(100);
    // Creates the blob without a precondition, so the repeated calls for CHUNK2 also pass the
    // create step, and returns the result of the write alone.
    auto write = [&](const char *name) {
        uint32_t result = 1;
        Oxa::BLOB::Create(result, holder.get(), "tmp", name, nullptr, nullptr);
        EXPECT_EQ(result, 0u) << name;
        Oxa::BLOB::Write(result, holder.get(), "tmp", name, data.data(), uint32_t(data.size()),
                         nullptr, nullptr);
        return result;
    };
    EXPECT_EQ(write("CHUNK1"), 0u);
    EXPECT_EQ(write("CHUNK20"), 0u) << "the name is matched whole";
    EXPECT_NE(write("CHUNK2"), 0u);
    EXPECT_EQ(write("CHUNK3"), 0u);
    EXPECT_NE(write("CHUNK2"), 0u) << "two faults were asked for";
    EXPECT_EQ(write("CHUNK2"), 0u) << "then the count is used up";
    bmc::Bytes stored;
    std::string etag;
    ASSERT_TRUE(bmc.modules().blobs().get("tmp", "CHUNK2", stored, etag));
    EXPECT_EQ(stored, data);
}

TEST_P(OxaBlob, ChunkLimitsAreCheckedBeforeSending)
{
    QLIF::CMD::BLOB blob(holder.get());
    // One byte more than a chunk may hold. Both calls must be refused in the library with 22, the
    // value of EINVAL, and GetInfo likewise when it is given nowhere to put an answer. The final
    // check shows that no packet left for the BMC.
    std::vector<uint8_t> data(3821, 1);
    EXPECT_FALSE(blob.Write("test", "x", 0, data.data(), 3821, nullptr, nullptr));
    EXPECT_EQ(blob.TransactionStatus, 22u);
    uint32_t got = 0;
    EXPECT_FALSE(blob.Read("test", "x", 0, data.data(), 3821, &got, nullptr));
    EXPECT_EQ(blob.TransactionStatus, 22u);
    EXPECT_FALSE(blob.GetInfo("test", "x", nullptr, nullptr));
    EXPECT_EQ(blob.TransactionStatus, 22u);
    EXPECT_EQ(sentSinceSetUp(), 0u);
}

TEST_P(OxaBlob, LongNamesAreCut)
{
    uint32_t result = 1;
    Oxa::BLOB::Create(result, holder.get(), "abcdefghijklmnopqrst", std::string(40, 'n').c_str(),
                      nullptr, nullptr);
    ASSERT_EQ(result, 0u);
    // The namespace of 20 letters is cut to 15, which ends at o, and the name of 40 to 31. The
    // request succeeds with the shortened names and is not refused.
    EXPECT_EQ(bmc.modules().blobs().names(""),
              std::vector<std::string>{"abcdefghijklmno/" + std::string(31, 'n')});
}

TEST_P(OxaBlob, InfoCarriesTheCreatorsBlock)
{
    BlobInfo info;
    // The defaults are filled in first and two fields replaced, so the checks below cover both the
    // caller's values and the defaults that must come through unchanged.
    QLIF::CMD::BLOB::DefaultInfo(info);
    strcpy(info.ContentType, "application/octet-stream");
    strcpy(info.ETag, "first");
    uint32_t result = 1;
    Oxa::BLOB::Create(result, holder.get(), "test", "i", &info, nullptr);
    ASSERT_EQ(result, 0u);
    QLIF::CMD::BLOB blob(holder.get());
    BlobInfo back;
    // Set to 99 so that the 0 expected for a blob never written to must come from GetInfo.
    uint32_t size = 99;
    ASSERT_TRUE(blob.GetInfo("test", "i", &back, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(back.Kind, 2u);
    EXPECT_STREQ(back.ContentType, "application/octet-stream");
    EXPECT_STREQ(back.Encoding, "identity");
    EXPECT_STREQ(back.ETag, "first");
    EXPECT_STREQ(back.Owner, "libvrsrv");
    EXPECT_STREQ(back.Note, "none");
}

TEST_P(OxaBlob, InfoTextFieldsAreAlwaysTerminated)
{
    reopen(false); // the reply is bent in the clear
    // A BMC that fills every text field to its last byte.
    channel().setObserver([](const Packet &request, std::vector<Packet> &replies) {
        // The size check comes first because byte 8 is read. The test picks out its own info
        // request by the low byte of command 0x011C and the operation in byte 8. From offset 20
        // the text fields take 64 + 32 + 64 + 64 + 140 = 364 bytes, which is the rest of the
        // 384-byte reply, so the fill leaves no terminator in any of them.
        if (request.size() > 8 && request[4] == 0x1C && request[8] == 3 && !replies.empty())
            std::fill(replies[0].begin() + 20, replies[0].end(), 'A');
    });
    bmc.modules().blobs().put("test", "full", pattern(10));
    QLIF::CMD::BLOB blob(holder.get());
    BlobInfo info;
    ASSERT_TRUE(blob.GetInfo("test", "full", &info, nullptr));
    // Each expected length is one less than its field, since the library has to put a zero into
    // the last byte whatever the BMC sent.
    EXPECT_EQ(strlen(info.ContentType), 63u);
    EXPECT_EQ(strlen(info.Encoding), 31u);
    EXPECT_EQ(strlen(info.ETag), 63u);
    EXPECT_EQ(strlen(info.Owner), 63u);
    EXPECT_EQ(strlen(info.Note), 139u);
}

TEST_P(OxaBlob, EtagsGuardTheBlob)
{
    uint32_t result = 1;
    Oxa::BLOB::Create(result, holder.get(), "test", "e", nullptr, nullptr);
    ASSERT_EQ(result, 0u);
    // 9000 bytes go out as chunks of 3820, 3820 and 1360. The case that replaces v1 by v2
    // therefore shows that setting a new ETag does not make the later chunks of the same write
    // fail their precondition.
    const bmc::Bytes data = pattern(9000);
    const struct {
        const char *what;
        const char *ifMatch, *newETag;
        uint32_t result;
        const char *etagAfter;
    } writes[] = {
        {"no precondition", nullptr, "v1", 0, "v1"},
        {"stale precondition", "00000000", "v2", 1, "v1"},
        {"current, three chunks", "v1", "v2", 0, "v2"},
        {"current, no new ETag", "v2", nullptr, 0, "v2"},
    };
    // The rows build on each other: the stale write must leave v1 in place for the third row, and
    // the last row passes no new ETag and so keeps v2.
    for (const auto &w : writes) {
        Oxa::BLOB::Write(result, holder.get(), "test", "e", data.data(), uint32_t(data.size()),
                         w.ifMatch, w.newETag);
        EXPECT_EQ(result, w.result) << w.what;
        bmc::Bytes stored;
        std::string etag;
        ASSERT_TRUE(bmc.modules().blobs().get("test", "e", stored, etag));
        EXPECT_EQ(etag, w.etagAfter) << w.what;
    }
    vrsrv::Array back;
    BlobInfo info;
    // v1 is out of date by now, so the read is refused and leaves the array empty.
    Oxa::BLOB::Read(result, holder.get(), "test", "e", back, &info, "v1");
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(back.count(), 0u);
    Oxa::BLOB::Read(result, holder.get(), "test", "e", back, &info, "v2");
    EXPECT_EQ(result, 0u);
    EXPECT_STREQ(info.ETag, "v2");
    EXPECT_EQ(bytesOf(back), data);

    // With "*" the create succeeds only if the blob does not exist yet; without it, creating over
    // an existing blob is allowed.
    Oxa::BLOB::Create(result, holder.get(), "test", "e", nullptr, "*");
    EXPECT_EQ(result, 1u); // exists
    Oxa::BLOB::Delete(result, holder.get(), "test", "e", "v1");
    EXPECT_EQ(result, 1u);
    Oxa::BLOB::Delete(result, holder.get(), "test", "e", "v2");
    EXPECT_EQ(result, 0u);
    Oxa::BLOB::Delete(result, holder.get(), "test", "e", nullptr);
    // Results are the BMC's status less 200. Deleting without a precondition still reports a blob
    // that is already gone.
    EXPECT_EQ(result, kivtest::kBlobStatusNotFound - 200);
}

TEST_P(OxaBlob, WholeReadIsCappedAt32MiB)
{
    // One byte over 32 MiB. The size comes from the info request, so the read is given up before
    // the first chunk is asked for.
    bmc.modules().blobs().put("test", "big", bmc::Bytes(0x2000001, 0));
    vrsrv::Array back;
    uint32_t result = 0;
    Oxa::BLOB::Read(result, holder.get(), "test", "big", back, nullptr, nullptr);
    EXPECT_EQ(result, Oxa::BLOB::kTransportFailure);
    EXPECT_EQ(back.count(), 0u);
    EXPECT_TRUE(logged("blob", "read").empty()); // refused after the info
    EXPECT_EQ(logged("blob", "info").size(), 1u);
}

TEST_P(OxaBlob, EmptyChunksEndTheRead)
{
    const bmc::Bytes data = pattern(5000);
    bmc.modules().blobs().put("test", "d", data);
    // Two empty answers in a row are put up with, a third ends the read. The 5000 bytes need two
    // chunks, so the first case makes 2 + 2 = 4 requests and the second stops at 3.
    const struct {
        int empties;
        bool ok;
        size_t reads;
    } cases[] = {
        {2, true, 4}, // two empty answers, then both chunks
        {3, false, 3},
    };
    for (const auto &c : cases) {
        blobFault("read", 0, true, c.empties);
        const size_t before = logged("blob", "read").size();
        vrsrv::Array back;
        QLIF::CMD::BLOB blob(holder.get());
        EXPECT_EQ(blob.Read("test", "d", back, nullptr, nullptr), c.ok) << c.empties;
        EXPECT_EQ(logged("blob", "read").size() - before, c.reads) << c.empties;
        if (c.ok) {
            EXPECT_EQ(bytesOf(back), data);
        } else {
            // The failure arises in the library and not in a status from the BMC, so GetRetCode
            // gives the transport failure value instead of a status less 200.
            EXPECT_EQ(blob.TransactionStatus, uint32_t(EPROTO));
            EXPECT_EQ(GetRetCode(blob), Oxa::BLOB::kTransportFailure);
            EXPECT_EQ(back.count(), 0u);
        }
    }
}

TEST_P(OxaBlob, ListingFollowsPages)
{
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
        char n[8];
        // Two digits make the sorted order of the names the same as the order in which they are
        // put.
        snprintf(n, sizeof n, "n%02d", i);
        names.push_back(n);
        bmc.modules().blobs().put("list", n, {});
    }
    bmc.modules().blobs().put("other", "x", {});
    // 60 names at 25 to a page give pages that start at 0, 25 and 50, the last with 10 names. The
    // blob in the other namespace must not turn up in the list.
    bmc.modules().blobs().setPageLimit(25);
    vrsrv::StringArray out;
    uint32_t result = 1;
    Oxa::BLOB::List(result, holder.get(), "list", out);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(strings(out), names);
    const auto pages = logged("blob", "list");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0]["first"].asUInt(), 0u);
    EXPECT_EQ(pages[1]["first"].asUInt(), 25u);
    EXPECT_EQ(pages[2]["first"].asUInt(), 50u);
    EXPECT_EQ(pages[2]["count"].asUInt(), 10u);

    // Without a page limit the names fill pages as the packet allows.
    bmc.modules().blobs().setPageLimit(0);
    Oxa::BLOB::List(result, holder.get(), "list", out);
    EXPECT_EQ(strings(out), names);
    // The array still holds the 60 names of the call before, so a count of 0 shows that List
    // replaces the contents and does not append.
    Oxa::BLOB::List(result, holder.get(), "none", out);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(out.count(), 0u);
}

TEST_P(OxaBlob, BusyListingIsAskedOnceMore)
{
    bmc.modules().blobs().put("list", "a", {});
    vrsrv::StringArray warm; // opens the channel, whose start-up sleeps too
    uint32_t warmResult = 1;
    Oxa::BLOB::List(warmResult, holder.get(), "list", warm);
    ASSERT_EQ(warmResult, 0u);
    // One busy answer is followed by a second request that succeeds. With two, the second request
    // is busy as well and its status is returned, 6 after taking off 200, without a third attempt.
    const struct {
        int busy;
        uint32_t result;
        size_t requests;
    } cases[] = {{1, 0, 2}, {2, 6, 2}};
    for (const auto &c : cases) {
        blobFault("list", kivtest::kBlobStatusBusy, false, c.busy);
        const size_t before = logged("blob", "list").size();
        // The sleep is measured as a difference on the test clock: a single pause of 2500 ms in
        // both cases, so none follows the second busy answer.
        const uint64_t slept = channel().clock().slept();
        vrsrv::StringArray out;
        uint32_t result = 99;
        Oxa::BLOB::List(result, holder.get(), "list", out);
        EXPECT_EQ(result, c.result) << c.busy;
        EXPECT_EQ(logged("blob", "list").size() - before, c.requests) << c.busy;
        EXPECT_EQ(channel().clock().slept() - slept, 2500u) << c.busy;
        bmc.modules().blobs().reset();
        // The blob is put in again after the reset so that the next case lists the same contents.
        bmc.modules().blobs().put("list", "a", {});
    }
}

TEST_P(OxaBlob, ListingPagesWithoutNamesEnd)
{
    bmc.modules().blobs().put("list", "a", {});
    blobFault("list", 0, true, -1); // "more follow", but never a name
    vrsrv::StringArray out;
    uint32_t result = 0;
    Oxa::BLOB::List(result, holder.get(), "list", out);
    EXPECT_EQ(result, Oxa::BLOB::kTransportFailure);
    EXPECT_EQ(holder->status, EPROTO);
    // Three pages in a row without a name end the listing, the same limit that ends a read of
    // empty chunks. Without it the promise of more pages would keep the loop going for good.
    EXPECT_EQ(logged("blob", "list").size(), 3u);
}

// A slash at the end adds no empty name, but a leading or doubled slash does: "a/b/" gives two
// names, "a//b" three with an empty one in the middle. An empty text gives none.
TEST(BlobNames, SplitAtSlashes)
{
    const struct {
        const char *text;
        std::vector<std::string> names;
    } cases[] = {
        {"a/b/c", {"a", "b", "c"}}, {"a/b/", {"a", "b"}}, {"", {}},
        {"a//b", {"a", "", "b"}},   {"/a", {"", "a"}},    {"one", {"one"}},
    };
    for (const auto &c : cases) {
        vrsrv::StringArray out;
        vrsrv::AppendBlobNames(c.text, uint32_t(strlen(c.text)), out);
        EXPECT_EQ(strings(out), c.names) << c.text;
    }
}

TEST_P(OxaBlob, RedfishInlineAndThroughVolatileBlobs)
{
    // The resource has to exist beforehand so that the PATCH has something to change and is
    // answered with 200.
    bmc.modules().resources().put("/redfish/v1/Oem/Kiv", Json::Value(Json::objectValue));
    const struct {
        size_t length;
        bool inlineRequest;
    } cases[] = {{3820, true}, {3821, false}, {200, true}, {20000, false}};
    for (const auto &c : cases) {
        const std::string text = redfishText(c.length);
        ASSERT_EQ(text.size(), c.length);
        vrsrv::Array answer;
        uint32_t result = 1;
        Oxa::BLOB::Redfish(result, holder.get(), text.data(), uint32_t(text.size()), answer);
        ASSERT_EQ(result, 0u) << c.length;
        const std::string reply(reinterpret_cast<const char *>(answer.data()), answer.count());
        EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply.substr(0, 40);
        const auto redfish = logged("blob", "redfish");
        ASSERT_FALSE(redfish.empty());
        EXPECT_EQ(redfish.back()["inline"].asBool(), c.inlineRequest) << c.length;
        // The logged length is that of the whole request, whether it came in the command or in a
        // blob.
        EXPECT_EQ(redfish.back()["length"].asUInt(), c.length);
        const auto handled = logged("redfish");
        EXPECT_EQ(handled.back()["method"].asString(), "PATCH");
        // The body starts 4 bytes after the place where the blank line is found. For the text of
        // 200 bytes that is at 51, so the body has 200 - 51 - 4 = 145 bytes.
        EXPECT_EQ(handled.back()["body_length"].asUInt() + 0u,
                  c.length - text.find("\r\n\r\n") - 4);
        // Nothing is left behind in the exchange namespace.
        EXPECT_TRUE(bmc.modules().blobs().names("volatile").empty()) << c.length;
    }
}

TEST_P(OxaBlob, LargeRedfishAnswersComeThroughABlob)
{
    Json::Value big(Json::objectValue);
    // 9000 bytes do not fit into one reply, so the answer has to come through a blob. The request
    // itself is short and goes inline, which makes the one delete logged below that of the answer
    // blob.
    big["Data"] = std::string(9000, 'd');
    bmc.modules().resources().put("/redfish/v1/Big", big);
    const std::string text = "GET /redfish/v1/Big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    vrsrv::Array answer;
    uint32_t result = 1;
    Oxa::BLOB::Redfish(result, holder.get(), text.data(), uint32_t(text.size()), answer);
    ASSERT_EQ(result, 0u);
    const std::string reply(reinterpret_cast<const char *>(answer.data()), answer.count());
    EXPECT_NE(reply.find(std::string(9000, 'd')), std::string::npos);
    EXPECT_FALSE(logged("blob", "redfish").back()["answer_inline"].asBool());
    EXPECT_EQ(logged("blob", "delete").size(), 1u);
    EXPECT_TRUE(bmc.modules().blobs().names("volatile").empty());
}

TEST_P(OxaBlob, RedfishFailures)
{
    // The 100 bytes go inline, so the fault hits the Redfish command itself. The 5000 bytes are
    // over the inline limit and need a request blob, which lets the create and write steps fail.
    const std::string small = redfishText(100, "GET", "/redfish/v1");
    const std::string large = redfishText(5000, "GET", "/redfish/v1");
    vrsrv::Array answer;
    uint32_t result = 0;

    // The command fails after a complete exchange: the answer blob is
    // cleaned up and the caller sees the exchange's own channel status.
    blobFault("redfish", 222);
    Oxa::BLOB::Redfish(result, holder.get(), small.data(), uint32_t(small.size()), answer);
    // The status 222 less 200. The channel itself worked, so the holder keeps 0 and only the
    // result tells of the failure.
    EXPECT_EQ(result, 22u);
    EXPECT_EQ(holder->status, 0);
    EXPECT_EQ(logged("blob", "delete").size(), 1u);

    // The request blob cannot be created.
    blobFault("create", 227);
    Oxa::BLOB::Redfish(result, holder.get(), large.data(), uint32_t(large.size()), answer);
    EXPECT_EQ(result, 27u);
    EXPECT_TRUE(logged("blob", "write").empty());

    // It cannot be written: it is deleted again, and no Redfish request goes out.
    const size_t redfishBefore = logged("blob", "redfish").size();
    // The create succeeds this time, so a request blob exists when the write fails. The empty
    // volatile namespace below shows that the library removed it on this path too.
    blobFault("write", 227);
    Oxa::BLOB::Redfish(result, holder.get(), large.data(), uint32_t(large.size()), answer);
    EXPECT_EQ(result, 27u);
    EXPECT_EQ(logged("blob", "redfish").size(), redfishBefore);
    EXPECT_TRUE(bmc.modules().blobs().names("volatile").empty());
    EXPECT_EQ(answer.count(), 0u);
}

// A management reply whose PktLen ends before the fields the operation reads
// is refused as a transport failure (0xFFFF, EPROTO in the holder), never
// read as zeroed fields: cut at each field boundary, and whole.
TEST_P(OxaBlob, RepliesCutBeforeTheirFieldsAreRefused)
{
    uint32_t result = 1;
    const bmc::Bytes data = pattern(100);
    Oxa::BLOB::Create(result, holder.get(), "test", "cut", nullptr, nullptr);
    ASSERT_EQ(result, 0u);
    Oxa::BLOB::Write(result, holder.get(), "test", "cut", data.data(), 100, nullptr, nullptr);
    ASSERT_EQ(result, 0u);
    bmc.modules().repository().put("fw.bin", pattern(100));
    vrsrvtest::TempDir dir;
    const std::string local = dir.file("fw.bin");
    const std::string redfish = redfishText(200, "GET", "/redfish/v1");

    // Each operation gives 0 on success, 0xFFFF for a refused reply.
    const std::function<uint32_t()> status = [&] {
        uint32_t major = 0;
        return Oxa::GetFirmwareVersion(holder.get(), &major, nullptr, nullptr, nullptr) ? 0u
                                                                                        : 0xFFFFu;
    };
    const std::function<uint32_t()> info = [&] {
        QLIF::CMD::BLOB blob(holder.get());
        BlobInfo i;
        uint32_t size = 0;
        return blob.GetInfo("test", "cut", &i, &size) ? 0u : GetRetCode(blob);
    };
    const std::function<uint32_t()> read = [&] {
        QLIF::CMD::BLOB blob(holder.get());
        // Exactly as large as the blob, so a reply cut by a single byte is already too short for
        // the data it announces.
        uint8_t buffer[100];
        uint32_t got = 0;
        return blob.Read("test", "cut", 0, buffer, sizeof buffer, &got, nullptr) ? 0u
                                                                                 : GetRetCode(blob);
    };
    int32_t statusAfterCreate = 0;
    const std::function<uint32_t()> create = [&] {
        uint32_t r = 1;
        Oxa::BLOB::Create(r, holder.get(), "test", "other", nullptr, nullptr);
        // Saved at once because the delete that follows goes through the same holder and sets its
        // status anew. The delete removes the blob again, so each run of this operation starts
        // from the same store.
        statusAfterCreate = holder->status;
        uint32_t deleted = 1;
        Oxa::BLOB::Delete(deleted, holder.get(), "test", "other", nullptr);
        return r;
    };
    const std::function<uint32_t()> redfishCall = [&] {
        uint32_t r = 1;
        vrsrv::Array answer;
        Oxa::BLOB::Redfish(r, holder.get(), redfish.data(), uint32_t(redfish.size()), answer);
        return r;
    };
    const std::function<uint32_t()> list = [&] {
        uint32_t r = 1;
        vrsrv::StringArray names;
        Oxa::BLOB::List(r, holder.get(), "test", names);
        return r;
    };
    const std::function<uint32_t()> repository = [&] {
        return Oxa::GetFileFromRepo(holder.get(), "fw.bin", local.c_str()) == 0 ? 0u : 0xFFFFu;
    };
    // The cuts fall on field boundaries and just before them, up to the last byte where the full
    // size is known. The blob read is whole at 116, which is 16 bytes before the data and the 100
    // of the blob, so 115 must be refused. A whole of -1 stands for a reply whose length is not
    // fixed here.
    const struct {
        const char *what;
        int command;
        std::function<uint32_t()> run;
        std::vector<int> cuts; // each refused
        int whole;             // the reply as the BMC sends it
    } cases[] = {
        {"status", 0x0002, status, {8, 11, 12, 17, 18, 21, 68, 71, 72}, 100},
        {"blob info", 0x011C, info, {8, 11, 12, 15, 16, 116, 383}, 384},
        {"blob read", 0x011C, read, {8, 11, 12, 15, 16, 17, 115}, 116},
        {"blob create", 0x011C, create, {8, 11}, 12},
        {"redfish", 0x011C, redfishCall, {8, 11, 12, 19, 20, 21, 40}, -1},
        {"listing", 0x0108, list, {8, 11, 12, 40, 43, 44, 46}, -1},
        {"repository", 0x0129, repository, {8, 11, 12, 24, 27, 28, 40, 139}, 140},
    };
    for (const auto &c : cases) {
        std::vector<int> lengths = c.cuts;
        // The uncut reply runs last through the same code, so an operation that failed for some
        // other reason could not pass as a refusal.
        lengths.push_back(c.whole);
        for (int cut : lengths) {
            SCOPED_TRACE(testing::Message() << c.what << " cut at " << cut);
            // Clears the fault of the previous length so that only the new one is in force. For -1
            // none is set and the reply goes out as the BMC made it.
            bmc.faults().clear();
            if (cut >= 0)
                fault(R"({"type":"short","command":)" + std::to_string(c.command) +
                      R"(,"length":)" + std::to_string(cut) + "}");
            // Set back to 0 so that an EPROTO found afterwards comes from this run and not from
            // the cut before it.
            holder->status = 0;
            const uint32_t got = c.run();
            if (cut == c.whole) {
                EXPECT_EQ(got, 0u);
            } else {
                EXPECT_EQ(got, 0xFFFFu);
                // The download resets the BMC's transfer afterwards, which
                // leaves its own status.
                if (c.what != std::string("repository"))
                    EXPECT_EQ(c.what == std::string("blob create") ? statusAfterCreate
                                                                   : holder->status,
                              EPROTO);
            }
        }
    }
    // The last round leaves a fault with the full length behind, which must not reach the requests
    // made while the fixture shuts down.
    bmc.faults().clear();
}
