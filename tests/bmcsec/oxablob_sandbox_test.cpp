// The blob store, Redfish over it and the repository download against the
// emulator's real nodes (sim/sandbox --bmc), over an encrypted channel.
#include "bmccontrol.h"
#include "channeltestsupport.h"
#include "testconstants.h"
#include "testsupport.h"

#include "vrsrv/array.h"
#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/credentials.h"
#include "vrsrv/oxablob.h"
#include "vrsrv/oxarepository.h"
#include "vrsrv/stringarray.h"

#include <gtest/gtest.h>

#include <memory>

using bmctest::BmcControl;

namespace {

// Text that does not parse fails the test through EXPECT_TRUE, yet a value still comes back and
// the caller goes on.
Json::Value args(const std::string &json)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(json, v)) << json;
    return v;
}

// The tests compare this with blobs and files that the emulator fills itself when it is given only
// a size, so both sides must use the same patternByte rule.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = kivtest::patternByte(i);
    return b;
}

// Gives each test a reset emulator and an open channel logged in as agent. m_clock is declared
// before m_seams because the seams take the clock in their constructor and must be destroyed
// before it.
class BlobStoreOnEmulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BmcControl::available()) << "run inside sim/sandbox --bmc";
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        // The library's security state is cleared along with the emulator's, and the user is set
        // up before the channel opens. BlifUseCredentials must come before the Channel
        // constructor, whose status already tells whether the open worked.
        vrsrv::ResetChannelSecurityState();
        m_bmc.command("facts", args(R"({"generation":6})"));
        m_bmc.command("security-user", args(R"({"user":"agent","password":"pw-1"})"));
        m_bmc.command("security", args(R"({"anonymous":false})"));
        BlifInitialize(nullptr);
        VRSRV_CREDENTIALS c = {};
        c.CredentialType = BLIF_CredentialType_UserAndPassword;
        c.pszUserName = "agent";
        c.pszPassword = "pw-1";
        ASSERT_EQ(BlifUseCredentials(&c), BLIFERR_Success);
        holder = std::make_unique<BLIF::Channel>(uint32_t(0));
        ASSERT_EQ(holder->status, BLIFERR_Success);
    }
    void TearDown() override
    {
        (void)holder->Close(); // clean-up; the test checks what came before
        // The channel object has to go before BlifTerminate shuts down the library it belongs to.
        holder.reset();
        BlifTerminate();
        EXPECT_TRUE(m_bmc.waitIdle());
    }
    // Fetches the emulator's request log for one type and keeps the entries with the given op; an
    // empty op keeps them all.
    std::vector<Json::Value> log(const std::string &type, const std::string &op = "")
    {
        const Json::Value answer =
            m_bmc.call(args("{\"cmd\":\"requests\",\"type\":\"" + type + "\"}"));
        std::vector<Json::Value> out;
        for (const Json::Value &e : answer["requests"])
            if (op.empty() || e["op"].asString() == op)
                out.push_back(e);
        return out;
    }

    vrsrvtest::TestClock m_clock{1, vrsrvtest::TestClock::RealHundredth};
    vrsrvtest::ScopedSeams m_seams{m_clock, bmctest::testConfig()};
    BmcControl m_bmc;
    std::unique_ptr<BLIF::Channel> holder;
};

} // namespace

TEST_F(BlobStoreOnEmulator, ChunkBoundaries)
{
    // Starting at 1 makes a call that never sets its result fail the check for 0.
    uint32_t result = 1;
    Oxa::BLOB::Create(result, holder.get(), "test", "b", nullptr, nullptr);
    ASSERT_EQ(result, 0u);
    // Two full chunks of 3820 bytes and one byte more, so the last write starts at offset 7640
    // with length 1.
    const std::vector<uint8_t> data = pattern(7641);
    Oxa::BLOB::Write(result, holder.get(), "test", "b", data.data(), uint32_t(data.size()), nullptr,
                     "e1");
    ASSERT_EQ(result, 0u);
    const std::vector<Json::Value> writes = log("blob", "write");
    ASSERT_EQ(writes.size(), 3u);
    const uint32_t offsets[] = {0, 3820, 7640}, lengths[] = {3820, 3820, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i]["offset"].asUInt(), offsets[i]);
        EXPECT_EQ(writes[i]["length"].asUInt(), lengths[i]);
    }
    const Json::Value stored =
        m_bmc.command("blob-get", args(R"({"namespace":"test","name":"b"})"));
    EXPECT_EQ(stored["size"].asUInt(), 7641u);
    EXPECT_EQ(stored["etag"].asString(), "e1");
    EXPECT_EQ(stored["hex"].asString(), vrsrvtest::toHex(data.data(), data.size()));

    vrsrv::Array back;
    BlobInfo info;
    Oxa::BLOB::Read(result, holder.get(), "test", "b", back, &info, "e1");
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(std::vector<uint8_t>(back.data(), back.data() + back.count()), data);
    EXPECT_STREQ(info.ETag, "e1");
}

TEST_F(BlobStoreOnEmulator, EmptyChunksEndInsteadOfLooping)
{
    // 5000 bytes need two chunks, 3820 and 1180. Three empty answers in a row make the read give
    // up after its third request; they also use up the fault, so the second read gets the whole
    // blob.
    m_bmc.command("blob-put", args(R"({"namespace":"test","name":"d","size":5000})"));
    m_bmc.command("blob-fault", args(R"({"op":"read","empty":true,"count":3})"));
    vrsrv::Array back;
    uint32_t result = 0;
    Oxa::BLOB::Read(result, holder.get(), "test", "d", back, nullptr, nullptr);
    EXPECT_EQ(result, Oxa::BLOB::kTransportFailure);
    EXPECT_EQ(log("blob", "read").size(), 3u);
    Oxa::BLOB::Read(result, holder.get(), "test", "d", back, nullptr, nullptr);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(std::vector<uint8_t>(back.data(), back.data() + back.count()), pattern(5000));
}

TEST_F(BlobStoreOnEmulator, ListingAcrossPages)
{
    for (int i = 0; i < 30; ++i)
        m_bmc.command("blob-put", args("{\"namespace\":\"many\",\"name\":\"blob" +
                                       std::to_string(100 + i) + "\",\"size\":1}"));
    // With 12 names to a page the 30 names take three requests, of 12, 12 and 6. The last name is
    // blob129 because numbering starts at 100.
    m_bmc.command("blob-page-limit", args(R"({"names":12})"));
    vrsrv::StringArray names;
    uint32_t result = 1;
    Oxa::BLOB::List(result, holder.get(), "many", names);
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(names.count(), 30u);
    EXPECT_STREQ(names.at(29).c_str(), "blob129");
    EXPECT_EQ(log("blob", "list").size(), 3u);
}

TEST_F(BlobStoreOnEmulator, RedfishInlineAndThroughVolatileBlobs)
{
    m_bmc.command("resource-put", args(R"({"path":"/redfish/v1/Oem/Kiv","value":{"Mode":"x"}})"));
    size_t modeLength = 0;
    // The two lengths lie on either side of the inline limit: 3820 bytes still travel in the
    // command itself, 3821 go through a blob.
    for (size_t length : {size_t(3820), size_t(3821)}) {
        std::string text =
            "PATCH /redfish/v1/Oem/Kiv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n{\"Mode\":\"";
        // The 2 stands for the closing quote and brace. The text so far is 64 bytes long, so a
        // length of 3820 leaves 3754 for the value and 3821 leaves 3755.
        modeLength = length - text.size() - 2;
        text.append(modeLength, 'm');
        text += "\"}";
        ASSERT_EQ(text.size(), length);
        vrsrv::Array answer;
        uint32_t result = 1;
        Oxa::BLOB::Redfish(result, holder.get(), text.data(), uint32_t(text.size()), answer);
        ASSERT_EQ(result, 0u) << length;
        const std::string reply(reinterpret_cast<const char *>(answer.data()), answer.count());
        EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply.substr(0, 60);
        const Json::Value redfish = log("blob", "redfish").back();
        EXPECT_EQ(redfish["inline"].asBool(), length <= 3820) << length;
        // Blobs used for the exchange live in the volatile namespace and must be gone once the
        // call returns.
        EXPECT_EQ(m_bmc.command("blob-list", args(R"({"namespace":"volatile"})"))["names"].size(),
                  0u);
    }
    const Json::Value resource =
        m_bmc.command("resource-get", args(R"({"path":"/redfish/v1/Oem/Kiv"})"));
    // modeLength still holds the value from the second pass, so this shows that the request sent
    // through a blob was applied in full.
    EXPECT_EQ(resource["value"]["Mode"].asString(), std::string(modeLength, 'm'));
}

TEST_F(BlobStoreOnEmulator, RepositoryDownload)
{
    vrsrvtest::TempDir dir;
    m_bmc.command("repo-put", args(R"({"name":"fw-4096.bin","size":4096})"));
    ASSERT_EQ(Oxa::GetFileFromRepo(holder.get(), "fw-4096.bin", dir.file("fw").c_str()), 0);
    EXPECT_EQ(vrsrvtest::readBytes(dir.file("fw")), pattern(4096));
    const std::vector<Json::Value> chunks = log("repository");
    ASSERT_EQ(chunks.size(), 3u);
    // The first two requests carry the 4096 bytes; the download ends with a third one of length 0.
    EXPECT_EQ(chunks[2]["length"].asUInt(), 0u);

    // Three empty answers make the download of the same file fail with 1, and the last request
    // logged must then be the one that resets the transfer.
    m_bmc.command("repo-fault", args(R"({"empty":true,"count":3})"));
    EXPECT_EQ(Oxa::GetFileFromRepo(holder.get(), "fw-4096.bin", dir.file("fw2").c_str()), 1);
    EXPECT_TRUE(log("repository").back()["reset"].asBool());
}
