// Downloads from the BMC's component repository.
#include "channelfixture.h"
#include "testconstants.h"
#include "vrsrv/oxarepository.h"

#include <gtest/gtest.h>

using namespace bmcsectest;

// Every case on the clear road and on the encrypted one, logged in.
class OxaRepository : public ChannelFixture, public ::testing::WithParamInterface<bool>
{
protected:
    // The base set-up runs first, then the channel is reopened with the test parameter: false
    // gives the clear road, true the encrypted one. Each TEST_P below therefore runs twice, and
    // what it expects must hold on both.
    void SetUp() override
    {
        ChannelFixture::SetUp();
        reopen(GetParam());
    }
    // The log grows through a whole test, so callers note its size before a download and look only
    // at the entries after that.
    std::vector<Json::Value> chunks() { return logged("repository"); }
    vrsrvtest::TempDir dir;
};
INSTANTIATE_TEST_SUITE_P(Road, OxaRepository, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             // The suffix makes test names end in /Clear or /Encrypted, where
                             // gtest would otherwise number them /0 and /1.
                             return std::string(i.param ? "Encrypted" : "Clear");
                         });

TEST_P(OxaRepository, FilesComeIn2048ByteChunks)
{
    const struct {
        size_t size;
        std::vector<uint32_t> lengths;
    } cases[] = {
        {4096, {2048, 2048, 0}}, // an exact multiple ends with an empty chunk
        {5000, {2048, 2048, 904}},
        {2047, {2047}},
        {1, {1}},
    };
    for (const auto &c : cases) {
        const std::string name = "fw-" + std::to_string(c.size) + ".bin";
        bmc.modules().repository().put(name, pattern(c.size));
        const size_t before = chunks().size();
        const std::string local = dir.file(name);
        // The old content is 9000 bytes, longer than every case, so a download that wrote over it
        // without cutting it short would leave a tail of z's and fail the last comparison.
        vrsrvtest::writeFile(local, std::string(9000, 'z')); // replaced, not kept
        EXPECT_EQ(Oxa::GetFileFromRepo(holder.get(), name.c_str(), local.c_str()), 0);
        const auto log = chunks();
        // This has to be an ASSERT, since the loop below indexes the log by the expected number of
        // chunks.
        ASSERT_EQ(log.size() - before, c.lengths.size()) << c.size;
        // Each request must start where the previous chunk ended. For 5000 bytes the offsets are
        // 0, 2048 and 4096, and the last chunk holds the remaining 904. For 4096 bytes the third
        // request, at offset 4096, brings nothing and ends the file.
        uint32_t offset = 0;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            EXPECT_EQ(log[before + i]["offset"].asUInt(), offset) << c.size;
            EXPECT_EQ(log[before + i]["length"].asUInt(), c.lengths[i]) << c.size;
            offset += c.lengths[i];
        }
        EXPECT_EQ(vrsrvtest::readBytes(local), pattern(c.size)) << c.size;
    }
}

TEST_P(OxaRepository, FailuresResetTheTransfer)
{
    bmc.modules().repository().put("fw.bin", pattern(6000));
    const struct {
        const char *what;
        bmc::RepositoryFault fault;
        size_t requests; // the reset included
        bool reset;
    } cases[] = {
        {"status", {kivtest::kBlobStatusInvalid, false, -1, 1}, 2, true},
        {"three empty chunks", {0, true, -1, 3}, 4, true},
        {"oversized chunk", {0, false, 4000, 1}, 2, true},
    };
    for (const auto &c : cases) {
        // The last number of a fault is how many replies it spoils. It is used up within its own
        // case, so the next one starts clean: three empty chunks plus the reset make four
        // requests.
        bmc.modules().repository().addFault(c.fault);
        const size_t before = chunks().size();
        EXPECT_EQ(Oxa::GetFileFromRepo(holder.get(), "fw.bin", dir.file("out").c_str()), 1)
            << c.what;
        const auto log = chunks();
        ASSERT_EQ(log.size() - before, c.requests) << c.what;
        EXPECT_EQ(log.back()["reset"].asBool(), c.reset) << c.what;
        EXPECT_EQ(log.back()["name"].asString(), "") << c.what;
        EXPECT_EQ(log.back()["offset"].asUInt(), 0u) << c.what;
    }
    // A missing file is a reply status too.
    EXPECT_EQ(Oxa::GetFileFromRepo(holder.get(), "nothing.bin", dir.file("out").c_str()), 1);
    // The file was never put, so no fault is needed here, and the last request must again be the
    // reset.
    EXPECT_TRUE(chunks().back()["reset"].asBool());
}

// Together with the three-chunk case above this fixes the limit: two empty chunks in a row are
// asked for again, the third gives up. An empty chunk before the 100 bytes have come must not be
// taken for the end of the file.
TEST_P(OxaRepository, TwoEmptyChunksAreWaitedOut)
{
    bmc.modules().repository().put("fw.bin", pattern(100));
    bmc.modules().repository().addFault({0, true, -1, 2});
    EXPECT_EQ(Oxa::GetFileFromRepo(holder.get(), "fw.bin", dir.file("out").c_str()), 0);
    EXPECT_EQ(vrsrvtest::readBytes(dir.file("out")), pattern(100));
}

TEST_P(OxaRepository, LocalFileThatCannotBeOpened)
{
    bmc.modules().repository().put("fw.bin", pattern(100));
    // The parent directories do not exist, so the local file cannot be created. That and a null
    // path give the same 1 as a failed transfer.
    EXPECT_EQ(Oxa::GetFileFromRepo(holder.get(), "fw.bin", dir.file("no/such/dir").c_str()), 1);
    EXPECT_EQ(Oxa::GetFileFromRepo(holder.get(), "fw.bin", nullptr), 1);
}
