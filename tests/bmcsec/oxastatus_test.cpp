// The BMC status: firmware version, generation and security state.
#include "channelfixture.h"
#include "vrsrv/oxastatus.h"

#include <gtest/gtest.h>

using namespace bmcsectest;

namespace {
// The update merges into the facts already held, so a test can change one field and keep the rest.
// A failed ASSERT leaves only this helper, not the calling test, which carries on with the old
// facts.
void setFacts(bmc::FactsStore &facts, const std::string &json)
{
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(json, v));
    std::string error;
    ASSERT_TRUE(facts.update(v, error)) << error;
}
} // namespace

class OxaStatus : public ChannelFixture
{
protected:
    void SetUp() override
    {
        ChannelFixture::SetUp();
        // The remembered generation outlives a single test. Without this reset, a 5 read in one
        // test would answer for the BMC of the next.
        vrsrv::ResetGenerationCache();
    }
};

TEST_F(OxaStatus, VersionAndGeneration)
{
    setFacts(bmc.facts(), R"({"generation":6,"firmware_major":7,"firmware_minor":5,
                             "year":2023,"month":5,"day":15})");
    uint32_t major = 0, minor = 0, generation = 0, date = 0;
    ASSERT_TRUE(Oxa::GetFirmwareVersion(holder.get(), &major, &minor, &generation, &date));
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(minor, 5u);
    EXPECT_EQ(generation, 6u);
    // Only a non-zero date is required; how the date is packed into the number is not pinned here.
    EXPECT_NE(date, 0u);
    // Each output pointer may be null when the caller does not want that value.
    EXPECT_TRUE(Oxa::GetFirmwareVersion(holder.get(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::string(Oxa::GetFirmwareVersionString(holder.get()).c_str()),
              "Oxa 6 version 7.05 (05/15/2023)");
    // Only the year changes, and the other facts stay. A year of 0 means no date, so the bracketed
    // part is dropped, while minor version 5 is still padded to 05.
    setFacts(bmc.facts(), R"({"year":0})");
    EXPECT_EQ(std::string(Oxa::GetFirmwareVersionString(holder.get()).c_str()),
              "Oxa 6 version 7.05");
}

TEST_F(OxaStatus, GenerationIsKeptFromTheFirstAnswer)
{
    setFacts(bmc.facts(), R"({"generation":5})");
    EXPECT_EQ(Oxa::GetGeneration(holder.get()), 5u);
    // The BMC now reports 6, but the answer must stay 5. An equal message count before and after
    // shows that it came from memory and not from a new exchange.
    const size_t sent = channel().received().size();
    setFacts(bmc.facts(), R"({"generation":6})");
    EXPECT_EQ(Oxa::GetGeneration(holder.get()), 5u);
    EXPECT_EQ(channel().received().size(), sent); // not asked again
}

TEST_F(OxaStatus, SecurityStateByGeneration)
{
    const struct {
        int generation, state;
        uint32_t expected;
    } cases[] = {{4, 7, 3}, {3, 0, 3}, {5, 6, 6}, {6, 2, 2}};
    // Generations 3 and 4 give 3 whatever state the BMC holds, while 5 and 6 pass the reported
    // state through. The loop never resets the generation cache, so the result must follow the
    // generation set in each pass, not the first one seen.
    for (const auto &c : cases) {
        setFacts(bmc.facts(), "{\"generation\":" + std::to_string(c.generation) +
                                  ",\"security_state\":" + std::to_string(c.state) + "}");
        EXPECT_EQ(Oxa::GetSecurityState(holder.get()), c.expected) << c.generation;
    }
}

TEST_F(OxaStatus, FailuresGiveZeroAndEmpty)
{
    // A count of -1 keeps the fault in place, so this one line makes all four calls below fail.
    fault(R"({"type":"channel-error","command":2,"code":4294901764,"count":-1})");
    EXPECT_FALSE(Oxa::GetFirmwareVersion(holder.get(), nullptr, nullptr, nullptr, nullptr));
    // The zero depends on the reset in SetUp(): a generation remembered from an earlier answer
    // would be returned without asking the BMC.
    EXPECT_EQ(Oxa::GetGeneration(holder.get()), 0u);
    EXPECT_EQ(Oxa::GetSecurityState(holder.get()), 0u);
    EXPECT_TRUE(Oxa::GetFirmwareVersionString(holder.get()).isEmpty());
}

TEST_F(OxaStatus, OwnChannelWithoutAHolder)
{
    setFacts(bmc.facts(), R"({"generation":6,"firmware_major":2})");
    uint32_t major = 0;
    // With a null holder the call still has to reach the emulated BMC, over a channel it opens for
    // itself.
    EXPECT_TRUE(Oxa::GetFirmwareVersion(nullptr, &major, nullptr, nullptr, nullptr));
    EXPECT_EQ(major, 2u);
}
