// The REST adapter on the local channel (types 4 to 6) against the
// emulator inside sim/sandbox --bmc --pci DIR --smbios FILE: the stop rules
// of the channel codes, an invalid-session id that only records itself,
// the minimum firmware over the emulator's facts, and the TPM question
// over SMBIOS tables in fresh kiv-rest processes.
#include "rest/redfishlib.h"
#include "rest/zevadapter.h"
#include "testsupport.h"
#include "zevadapter_testsupport.h"

#include "global.h"

#include "vrsrv/testseams.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kUser[] = "chanadmin";
const char kPassword[] = "Chan-Pw-9d1e-secret";
const char kResource[] = "/redfish/v1/Managers/1";
const char kDmi[] = "/sys/firmware/dmi/tables/DMI";
// The command that carries the Redfish request blob.
const int kBlobCommand = 0x011C;

class RestAdapterChannelTest : public resttest::EmulatorTest
{
protected:
    RestAdapterChannelTest() : EmulatorTest({resttest::Road::Channel, kUser, kPassword, 500}) {}

    void facts(int generation, int securityState, int major = 2, int minor = 30)
    {
        Json::Value f;
        f["generation"] = generation;
        f["security_state"] = securityState;
        f["firmware_major"] = major;
        f["firmware_minor"] = minor;
        m_bmc.command("facts", f);
        vrsrv::ResetGenerationCache();
    }
    std::unique_ptr<CRestAdapter> adapter(bool withUser = true)
    {
        auto a = std::make_unique<CRestAdapter>(QStringLiteral("/opt/kiv/bin"), false, true);
        if (withUser)
            a->setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        else
            a->ensureSession();
        return a;
    }
    int attempts() const { return m_log.text().count(QLatin1String("In executeRedfishCall()")); }
    int get(CRestAdapter &a)
    {
        QString out, etag;
        return a.perform(QStringLiteral("rawget"), QLatin1String(kResource), out, etag, CHIntent());
    }
};

TEST_F(RestAdapterChannelTest, AccessRefusalIsNotRetried)
{
    facts(6, 3);
    auto a = adapter(false);
    ASSERT_TRUE(a->isLibraryReady());
    ASSERT_EQ(a->redfishLib()->oxaType(), 6);
    const int before = attempts();
    m_time.m_sleeps.clear();
    // One scripted refusal: a retry would get through and give 0.
    fail("GET", kResource, 401, "{}", 1);
    EXPECT_EQ(get(*a), 125);
    EXPECT_EQ(attempts() - before, 1);
    EXPECT_TRUE(m_time.m_sleeps.empty());
}

// A channel that fails its exchanges (each write of the Redfish blob
// refused: the library's I/O error, 128) is retried like any failure: three
// requests, each followed by the 2 s pause, and the code comes back. In
// Production mode the library does not log in again on its own, so every
// request the adapter makes is one exchange of the blob.
TEST_F(RestAdapterChannelTest, ChannelFailureIsRetriedThreeTimes)
{
    facts(6, 3);
    auto a = adapter(false);
    ASSERT_TRUE(a->isLibraryReady());
    ASSERT_EQ(a->redfishLib()->oxaType(), 6);
    ASSERT_EQ(get(*a), 0);
    const int before = attempts();
    m_time.m_sleeps.clear();
    Json::Value f;
    f["type"] = "write-error";
    f["command"] = kBlobCommand;
    f["errno"] = EIO;
    f["count"] = 50; // bounded: more than the three requests can use
    m_bmc.fault(f);
    EXPECT_EQ(get(*a), 128);
    EXPECT_EQ(attempts() - before, 3);
    std::vector<long> sleeps;
    for (const struct timespec &t : m_time.m_sleeps)
        sleeps.push_back(long(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
    EXPECT_EQ(sleeps, (std::vector<long>{2000, 2000, 2000}));
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(m_log.text().contains(
            QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time").arg(n)));
    m_bmc.command("clear-faults");
    // Once the channel answers again the next call goes through.
    EXPECT_EQ(get(*a), 0);
}

// The channel twin of the virtual NIC's write rules: a refused write is
// the write's failure whatever the read-back finds, and a call out of time
// is not tried again.
TEST_F(RestAdapterChannelTest, RetryAndStopRules)
{
    facts(6, 3);
    auto a = adapter();
    ASSERT_EQ(get(*a), 0);
    const struct {
        const char *op;
        const char *method;
        int status;
        int times;
        int expected;
        int requests; // exchanges, the library's repeat and the read-back included
        qint64 deadlineMs;
    } cases[] = {
        // Refused again after the library's re-login: no read-back answer
        // turns it into success.
        {"rawpatch", "PATCH", 401, 2, 125, 3, 0},
        {"rawpatch", "PATCH", 204, 1, 0, 2, 0},
        {"rawget", "GET", 500, 1, CRestAdapter::DEADLINE_CODE, 1, 1000},
        {"rawput", "PUT", 500, 1, CRestAdapter::DEADLINE_CODE, 1, 1000},
    };
    for (const auto &c : cases) {
        CRestAdapter::setOperationDeadlines(
            c.deadlineMs ? c.deadlineMs : CRestAdapter::DEFAULT_READ_DEADLINE_MS,
            c.deadlineMs ? c.deadlineMs : CRestAdapter::DEFAULT_WRITE_DEADLINE_MS);
        m_time.m_sleeps.clear();
        const int before = attempts();
        fail(c.method, kResource, c.status, "{}", c.times);
        QString out, etag;
        EXPECT_EQ(a->perform(QLatin1String(c.op), QLatin1String(kResource), out, etag,
                             *CHIntent::fromJsonText(QStringLiteral("{\"Name\":\"c\"}"))),
                  c.expected)
            << c.method << " " << c.status;
        EXPECT_EQ(attempts() - before, c.requests) << c.method << " " << c.status;
        EXPECT_TRUE(m_time.m_sleeps.empty()) << c.method << " " << c.status;
    }
    CRestAdapter::setOperationDeadlines(CRestAdapter::DEFAULT_READ_DEADLINE_MS,
                                        CRestAdapter::DEFAULT_WRITE_DEADLINE_MS);
}

// On the channel the whole answer (status line, headers and body) comes
// back as one blob, and the library reads no blob past 32 MiB: a body
// that fills that but for its headers arrives whole; one past it, and so
// any body at or past the resource-body bound, is refused before it is
// read, nothing of it handed out and no answer blob left behind.
TEST_F(RestAdapterChannelTest, BodiesPastTheChannelBoundAreRefused)
{
    facts(6, 3);
    auto a = adapter();
    ASSERT_EQ(get(*a), 0);
    const qint64 channelBound = qint64(32) << 20;
    const qint64 bound = CRestAdapter::MAX_BODY_BYTES;
    ASSERT_LT(channelBound, bound);
    const struct {
        qint64 bytes;
        int expected;
        int requests; // all three tries of a refusal
    } cases[] = {
        {channelBound - 4096, 0, 1},
        {channelBound + 1, 32, 3},
        {bound, 32, 3},
        {bound + 1, 32, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        Json::Value f;
        f["method"] = "GET";
        f["path"] = kResource;
        f["status"] = 200;
        f["body"] = "{\"Id\":\"big\"}";
        f["padTo"] = Json::UInt64(c.bytes);
        f["count"] = c.requests;
        m_bmc.command("https-fail", f);
        const int before = attempts();
        QString out, etag;
        EXPECT_EQ(
            a->perform(QStringLiteral("rawget"), QLatin1String(kResource), out, etag, CHIntent()),
            c.expected);
        EXPECT_EQ(attempts() - before, c.requests);
        if (c.expected == 0) {
            EXPECT_EQ(qint64(out.size()), c.bytes);
            EXPECT_TRUE(out.endsWith(QLatin1String("xxx\"}")));
        } else {
            EXPECT_TRUE(out.isEmpty()) << out.size();
        }
        Json::Value list;
        list["namespace"] = "volatile";
        EXPECT_EQ(m_bmc.command("blob-list", list)["names"].size(), 0u);
    }
    // The channel goes on after the refusals.
    EXPECT_EQ(get(*a), 0);
}

TEST_F(RestAdapterChannelTest, DownloadReplacesTheDestinationOnlyWhenComplete)
{
    facts(6, 3);
    auto a = adapter();
    const std::string dir = "/var/tmp/kiv/dl-channel";
    ASSERT_EQ(vrsrvtest::run("rm -rf " + dir + " && mkdir -p " + dir), 0);
    const std::string outside = dir + "-outside";
    ASSERT_EQ(vrsrvtest::run("printf keep > " + outside), 0);
    const std::string dest = dir + "/comp.bin";
    ASSERT_EQ(::symlink(outside.c_str(), dest.c_str()), 0);
    std::string bytes(5000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 11 + 5) & 0xff);
    Json::Value put;
    put["name"] = "comp.bin";
    put["hex"] = vrsrvtest::toHex(bytes.data(), bytes.size());
    m_bmc.command("repo-put", put);
    EXPECT_EQ(a->downloadComponent(QStringLiteral("comp.bin"), QString::fromStdString(dest)), 0);
    EXPECT_EQ(vrsrvtest::readFile(outside), "keep");
    EXPECT_EQ(vrsrvtest::readFile(dest), bytes);
    struct stat st;
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // The transfer breaks off after its first chunk, on every attempt.
    Json::Value fault;
    fault["chunk_length"] = 4000;
    fault["count"] = 10;
    m_bmc.command("repo-fault", fault);
    EXPECT_NE(a->downloadComponent(QStringLiteral("comp.bin"), QString::fromStdString(dest)), 0);
    EXPECT_EQ(vrsrvtest::readFile(dest), bytes);
    EXPECT_EQ(vrsrvtest::run("test $(ls -A " + dir + " | wc -l) -eq 1"), 0)
        << "no partial file is left";
    m_bmc.command("clear-faults");
}

TEST_F(RestAdapterChannelTest, InvalidSessionIdOnlyRecordsItself)
{
    facts(6, 4);
    auto a = adapter();
    ASSERT_EQ(get(*a), 0);
    const int before = attempts();
    fail("GET", kResource, 404,
         "{\"error\":{\"@Message.ExtendedInfo\":[{\"MessageId\":\"Base.1.8.NoValidSession\"}]}}",
         3);
    EXPECT_EQ(get(*a), 72);
    EXPECT_EQ(attempts() - before, 3);
    EXPECT_EQ(CRestAdapter::m_lastOxaMessageId, QLatin1String("Base.1.8.NoValidSession"));
    EXPECT_FALSE(m_log.text().contains(QLatin1String("Reset session...")));
    EXPECT_TRUE(a->isSessionValidFlag());
    EXPECT_EQ(get(*a), 0);
}

TEST_F(RestAdapterChannelTest, MinimumFirmwareOverTheFacts)
{
    const struct {
        int generation;
        int major;
        int minor;
        int expectedType;
        int expected;
    } cases[] = {
        {4, 2, 30, 4, 0}, {4, 2, 29, 4, 25}, {4, 3, 1, 4, 0}, {5, 1, 10, 5, 0}, {6, 1, 5, 6, 0},
    };
    for (const auto &c : cases) {
        facts(c.generation, 3, c.major, c.minor);
        auto a = adapter();
        int type = 0;
        float version = 0;
        EXPECT_EQ(a->getFirmwareVersion(type, version, false), 0) << c.generation;
        EXPECT_EQ(type, c.expectedType) << c.generation;
        EXPECT_NEAR(version, c.major + c.minor / 100.0, 0.001) << c.generation;
        EXPECT_EQ(a->checkMinimumFirmware(), c.expected) << c.generation << " " << c.minor;
        // The direct read needs no session object of its own.
        EXPECT_EQ(a->getFirmwareVersion(type, version, true), 0) << c.generation;
        EXPECT_TRUE(resttest::otherProcessCanLock("/opt/kiv/bin/oxarest.lock"));
        a.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
    }
}

TEST_F(RestAdapterChannelTest, TpmPresenceFromTheSmbiosTable)
{
    facts(6, 3);
    const struct {
        const char *options;
        const char *expected;
    } cases[] = {
        {"--oem224 1", "tpm-absent: no"},
        {"--oem224 0", "tpm-absent: yes"},
        {"--oem224 2", "tpm-absent: yes"},
        {"", "tpm-absent: yes"},
    };
    for (const auto &c : cases) {
        ::chmod(kDmi, 0600);
        ASSERT_EQ(vrsrvtest::run(vrsrvtest::smbiosGen() + " --out " + kDmi + " " + c.options), 0);
        std::string out;
        EXPECT_EQ(
            resttest::runDriver({"--user", kUser, "tpm"}, out, {{"KIV_REST_PASSWORD", kPassword}}),
            0)
            << c.options;
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.options << "\n" << out;
        ASSERT_TRUE(m_bmc.waitIdle());
    }
}

} // namespace
