// The REST adapter on the virtual-NIC road (type 7) against the emulator's
// HTTPS road inside sim/sandbox --bmc-https-ca --pci DIR: the retry and
// stop rules, the download wait, the error body, the session reset, the
// cross-process lock on "/opt/kiv/bin/oxarest.lock" with real processes,
// and copies that share the session.
#include "rest/redfishlib.h"
#include "rest/zevadapter.h"
#include "testsupport.h"
#include "zevadapter_testsupport.h"

#include "vrsrv/config.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

const char kUser[] = "kivadmin";
const char kPassword[] = "Pw-77ad-never-logged";
const char kRoot[] = "/redfish/v1/Managers/1";
const char kBase[] = "/opt/kiv/bin";
const char kLockFile[] = "/opt/kiv/bin/oxarest.lock";
const char kSessions[] = "/redfish/v1/SessionService/Sessions";

std::string errorBody(const std::string &id)
{
    return "{\"error\":{\"code\":\"Base.1.8.GeneralError\",\"message\":\"m\","
           "\"@Message.ExtendedInfo\":[{\"MessageId\":\"" +
           id + "\"}]}}";
}

class RestAdapterVnicTest : public resttest::EmulatorTest
{
protected:
    RestAdapterVnicTest() : EmulatorTest({resttest::Road::Https, kUser, kPassword}) {}

    int count(const std::string &method, const std::string &targetPrefix)
    {
        int n = 0;
        const Json::Value requests = m_bmc.command("https-requests")["requests"];
        for (const Json::Value &r : requests)
            if (r["method"].asString() == method &&
                r["target"].asString().compare(0, targetPrefix.size(), targetPrefix) == 0)
                ++n;
        return n;
    }
    int requestCount() { return int(m_bmc.command("https-requests")["requests"].size()); }
    int sessionCount() { return int(m_bmc.command("https-sessions")["sessions"].size()); }
    std::unique_ptr<CRestAdapter> adapter(const QString &user = QLatin1String(kUser),
                                          const QString &password = QLatin1String(kPassword))
    {
        auto a = std::make_unique<CRestAdapter>(QLatin1String(kBase), false, true);
        if (!user.isEmpty())
            a->setCredentials(user, password);
        return a;
    }
    int perform(CRestAdapter &a, const char *op, const QString &uri, const QString &body = {})
    {
        m_out.clear();
        m_etag.clear();
        const HSharedPtr record = body.isEmpty() ? HSharedPtr() : CHIntent::fromJsonText(body);
        return a.perform(QLatin1String(op), uri, m_out, m_etag, record);
    }
    int logCount(const QString &text) const { return m_log.text().count(text); }

    QString m_out;
    QString m_etag;
};

TEST_F(RestAdapterVnicTest, RetryAndStopRules)
{
    auto a = adapter();
    ASSERT_TRUE(a->isLibraryReady());
    ASSERT_EQ(sessionCount(), 1);
    const std::vector<long> three(3, 2000);
    const struct {
        const char *op;
        const char *method;
        int status;
        int times;
        int expected;
        int writes;   // requests of the method
        int readBack; // GETs after the write
        std::vector<long> sleeps;
        qint64 deadlineMs = 0; // 0: the default deadline
    } cases[] = {
        // No content is an answer: read back, the GET's code and ETag.
        {"rawput", "PUT", 204, 1, 0, 1, 1, {}},
        // A missing resource after three tries: 72 without a read-back.
        {"rawpatch", "PATCH", 404, 3, 72, 3, 0, three},
        // A refused write keeps its code although the read-back runs.
        {"rawpost", "POST", 400, 3, 21, 3, 1, three},
        // Two failures, then success: read back, the GET's code.
        {"rawpatch", "PATCH", 500, 2, 0, 3, 1, {2000, 2000}},
        {"rawget", "GET", 500, 3, 18, 3, 0, three},
        {"rawdelete", "DELETE", 412, 3, 17, 3, 0, three},
        // Refused after the session's own re-login and repeat: the write's
        // failure, whatever the read-back finds.
        {"rawpatch", "PATCH", 401, 2, 22, 2, 1, {}},
        {"rawput", "PUT", 401, 2, 22, 2, 1, {}},
        // No time left for a pause and another attempt: the time-out code,
        // and a write is not read back.
        {"rawget", "GET", 500, 1, CRestAdapter::DEADLINE_CODE, 1, 0, {}, 1000},
        {"rawpatch", "PATCH", 500, 1, CRestAdapter::DEADLINE_CODE, 1, 0, {}, 1000},
    };
    for (const auto &c : cases) {
        CRestAdapter::setOperationDeadlines(
            c.deadlineMs ? c.deadlineMs : CRestAdapter::DEFAULT_READ_DEADLINE_MS,
            c.deadlineMs ? c.deadlineMs : CRestAdapter::DEFAULT_WRITE_DEADLINE_MS);
        m_time.m_sleeps.clear();
        const int retryLines =
            logCount(QStringLiteral("REST call failed, wait 2 seconds before retrying"));
        const int writesBefore = count(c.method, kRoot);
        const int getsBefore = count("GET", kRoot);
        fail(c.method, kRoot, c.status, errorBody("Base.1.8.Scripted"), c.times);
        EXPECT_EQ(perform(*a, c.op, QLatin1String(kRoot), QStringLiteral("{\"Name\":\"n\"}")),
                  c.expected)
            << c.method << " " << c.status;
        EXPECT_EQ(count(c.method, kRoot) - writesBefore, c.writes) << c.method << " " << c.status;
        if (std::string(c.method) != "GET")
            EXPECT_EQ(count("GET", kRoot) - getsBefore, c.readBack) << c.method << " " << c.status;
        EXPECT_EQ(sleepsMs(), c.sleeps) << c.method << " " << c.status;
        EXPECT_EQ(logCount(QStringLiteral("REST call failed, wait 2 seconds before retrying")) -
                      retryLines,
                  int(c.sleeps.size()))
            << c.method << " " << c.status;
        if (c.readBack > 0 && c.expected == 0) {
            EXPECT_TRUE(m_out.contains(QLatin1String("\"Id\":\"1\""))) << qPrintable(m_out);
            EXPECT_FALSE(m_etag.isEmpty());
        }
    }
    CRestAdapter::setOperationDeadlines(CRestAdapter::DEFAULT_READ_DEADLINE_MS,
                                        CRestAdapter::DEFAULT_WRITE_DEADLINE_MS);
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(m_log.text().contains(
            QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time").arg(n)));
}

// A BMC that takes connections and never answers: one deadline for all
// the attempts and the read-back, not the library's I/O bound per try.
TEST_F(RestAdapterVnicTest, SilentBmcCostsOneDeadline)
{
    vrsrv::Config config = vrsrv::GetConfig();
    config.httpIoTimeoutMs = 6000;
    vrsrv::SetConfig(config);
    Json::Value framing;
    framing["keepAlive"] = false;
    m_bmc.command("https-framing", framing);
    auto a = adapter();
    ASSERT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    CRestAdapter::setOperationDeadlines(1500, 2500);
    framing["silent"] = true;
    m_bmc.command("https-framing", framing);
    for (const char *op : {"rawget", "rawpatch"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(perform(*a, op, QLatin1String(kRoot), QStringLiteral("{\"Name\":\"s\"}")),
                  CRestAdapter::DEADLINE_CODE)
            << op;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        EXPECT_LT(ms, 5000) << op;
        EXPECT_TRUE(m_log.text().contains(QLatin1String("its time is up"))) << op;
    }
    CRestAdapter::setOperationDeadlines(CRestAdapter::DEFAULT_READ_DEADLINE_MS,
                                        CRestAdapter::DEFAULT_WRITE_DEADLINE_MS);
    framing["silent"] = false;
    m_bmc.command("https-framing", framing);
    // The library's own bounds are back once the operation ended.
    EXPECT_EQ(vrsrv::GetConfig().httpIoTimeoutMs, 6000u);
    EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
}

// The session reset after a NoValidSession answer belongs to the same
// operation: its login on a BMC gone silent for new connections is cut to
// what is left of the deadline.
TEST_F(RestAdapterVnicTest, SessionResetKeepsToTheOperationsDeadline)
{
    vrsrv::Config config = vrsrv::GetConfig();
    config.httpIoTimeoutMs = 6000;
    vrsrv::SetConfig(config);
    auto a = adapter();
    ASSERT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    CRestAdapter::setOperationDeadlines(1500, 2500);
    fail("GET", kRoot, 500, errorBody("Base.1.8.NoValidSession"), 3);
    // The kept connection still answers; the reset's new one never does.
    Json::Value framing;
    framing["silent"] = true;
    m_bmc.command("https-framing", framing);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), CRestAdapter::DEADLINE_CODE);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(logCount(QStringLiteral("Reset session...")), 1);
    EXPECT_TRUE(m_log.text().contains(QLatin1String("its time is up")));
    CRestAdapter::setOperationDeadlines(CRestAdapter::DEFAULT_READ_DEADLINE_MS,
                                        CRestAdapter::DEFAULT_WRITE_DEADLINE_MS);
    framing["silent"] = false;
    m_bmc.command("https-framing", framing);
    EXPECT_EQ(vrsrv::GetConfig().httpIoTimeoutMs, 6000u);
}

TEST_F(RestAdapterVnicTest, FailedWriteKeepsItsAnswerAndTakesTheCurrentETag)
{
    auto a = adapter();
    ASSERT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    const QString current = m_etag;
    fail("PATCH", kRoot, 400, errorBody("Base.1.8.PropertyUnknown"), 3);
    EXPECT_EQ(perform(*a, "rawpatch", QLatin1String(kRoot), QStringLiteral("{\"X\":1}")), 21);
    // The caller sees why the write failed, and the resource's ETag.
    EXPECT_TRUE(m_out.contains(QLatin1String("PropertyUnknown"))) << qPrintable(m_out);
    EXPECT_EQ(m_etag, current);
    EXPECT_EQ(CRestAdapter::m_lastOxaMessageId, QLatin1String("Base.1.8.PropertyUnknown"));
}

TEST_F(RestAdapterVnicTest, GetWithoutTransportIsNotRetried)
{
    // A virtual NIC whose address nobody knows: a session without a
    // transport.
    const std::string address = std::getenv("VRN_VNIC_SERVICE_IP");
    ::unsetenv("VRN_VNIC_SERVICE_IP");
    auto a = adapter();
    m_time.m_sleeps.clear();
    const int calls = logCount(QStringLiteral("In executeRedfishCall()"));
    EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 131);
    EXPECT_EQ(logCount(QStringLiteral("In executeRedfishCall()")) - calls, 1);
    EXPECT_TRUE(m_time.m_sleeps.empty());
    ::setenv("VRN_VNIC_SERVICE_IP", address.c_str(), 1);
}

TEST_F(RestAdapterVnicTest, DownloadWaitOnceThenDisarmed)
{
    auto a = adapter();
    a->setDownloadRetryWait(true);
    m_time.m_sleeps.clear();
    EXPECT_NE(a->downloadComponent(QStringLiteral("none.bin"), QStringLiteral("/tmp/none.bin")), 0);
    EXPECT_EQ(sleepsMs(), (std::vector<long>{150000, 2000, 2000, 2000}));
    EXPECT_FALSE(a->isDownloadRetryWaitArmed());
    EXPECT_TRUE(m_log.text().contains(QLatin1String("Waiting for 2 and 1/2 mins before retrying")));
    EXPECT_TRUE(m_log.text().contains(
        QLatin1String("Performing component download from none.bin to path /tmp/none.bin")));

    m_time.m_sleeps.clear();
    EXPECT_NE(a->downloadComponent(QStringLiteral("none.bin"), QStringLiteral("/tmp/none.bin")), 0);
    EXPECT_EQ(sleepsMs(), (std::vector<long>(3, 2000)));

    // A failed login on the virtual NIC: the long wait buys nothing, and
    // stays armed for later.
    auto refused = adapter(QLatin1String(kUser), QStringLiteral("wrong"));
    ASSERT_FALSE(refused->redfishLib()->isSessionValid());
    refused->setDownloadRetryWait(true);
    m_time.m_sleeps.clear();
    EXPECT_NE(refused->downloadComponent(QStringLiteral("none.bin"), QStringLiteral("/tmp/n.bin")),
              0);
    EXPECT_EQ(sleepsMs(), (std::vector<long>(3, 2000)));
    EXPECT_TRUE(refused->isDownloadRetryWaitArmed());
}

TEST_F(RestAdapterVnicTest, ErrorBodies)
{
    auto a = adapter();
    const QString other = QStringLiteral("/redfish/v1/Systems/1/");
    EXPECT_EQ(perform(*a, "rawget", QStringLiteral("/redfish/v1/Nothing/")), 72);
    EXPECT_EQ(CRestAdapter::m_lastOxaMessageId, QLatin1String("Base.1.8.ResourceMissingAtURI"));
    EXPECT_TRUE(
        m_log.text().contains(QLatin1String("Oxa Error Msg ID is Base.1.8.ResourceMissingAtURI")));

    fail("GET", "/redfish/v1/Systems/1/", 500, "{\"error\":{\"code\":\"x\"}}", 3);
    EXPECT_EQ(perform(*a, "rawget", other), 18);
    EXPECT_EQ(logCount(QStringLiteral("No error details in response")), 1);

    CRestAdapter::m_lastOxaMessageId = QStringLiteral("kept");
    fail("GET", "/redfish/v1/Systems/1/", 500, "Internal trouble", 3);
    EXPECT_EQ(perform(*a, "rawget", other), 18);
    EXPECT_EQ(CRestAdapter::m_lastOxaMessageId, QLatin1String("kept"));
    EXPECT_EQ(logCount(QStringLiteral("No error details in response")), 1);

    // The appliance's namespace: a failed read is not examined, whatever
    // the letter case; the same failure of a write is.
    const QString appliance = QStringLiteral("/redfish/v1/systems/1/VRSERVERsettings/");
    fail("GET", appliance.toStdString(), 404, errorBody("Base.1.8.ApplianceMissing"), 3);
    EXPECT_EQ(perform(*a, "rawget", appliance), 72);
    EXPECT_EQ(CRestAdapter::m_lastOxaMessageId, QLatin1String("kept"));
    fail("PATCH", appliance.toStdString(), 404, errorBody("Base.1.8.ApplianceMissing"), 3);
    EXPECT_EQ(perform(*a, "rawpatch", appliance, QStringLiteral("{\"A\":1}")), 72);
    EXPECT_EQ(CRestAdapter::m_lastOxaMessageId, QLatin1String("Base.1.8.ApplianceMissing"));

    // The id travels on to the appliance: only a short line of printable
    // text is kept.
    const struct {
        std::string id;
        bool kept;
    } ids[] = {
        {"Base.1.8.Two\\nLines", false},
        {"Base.1.8.Tab\\tInside", false},
        {std::string(257, 'x'), false},
        {std::string(256, 'y'), true},
    };
    for (const auto &c : ids) {
        CRestAdapter::m_lastOxaMessageId = QStringLiteral("kept");
        fail("GET", "/redfish/v1/Systems/1/", 500, errorBody(c.id), 3);
        EXPECT_EQ(perform(*a, "rawget", other), 18);
        EXPECT_EQ(CRestAdapter::m_lastOxaMessageId == QLatin1String("kept"), !c.kept)
            << c.id.size() << " " << c.id.substr(0, 20);
    }
}

// Resource bodies of the bound and one byte more in each framing the
// library reads: the bound arrives whole, one byte more is no answer
// (nothing of it handed out, the connection not kept), and a write
// answered so is judged by its status and read back.
TEST_F(RestAdapterVnicTest, BodiesPastTheBoundAreRefused)
{
    auto a = adapter();
    ASSERT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    const qint64 bound = CRestAdapter::MAX_BODY_BYTES;
    const QString refusal = QStringLiteral("refused: its body is longer than %1 bytes").arg(bound);
    const struct {
        const char *framing;
        const char *op;
        const char *method;
        qint64 bytes;
        int expected;
        int requests; // of the method, all three tries of a refusal
    } cases[] = {
        {"length", "rawget", "GET", bound, 0, 1},
        {"length", "rawget", "GET", bound + 1, 23, 3},
        {"chunked", "rawget", "GET", bound, 0, 1},
        {"chunked", "rawget", "GET", bound + 1, 23, 3},
        {"close", "rawget", "GET", bound, 0, 1},
        {"close", "rawget", "GET", bound + 1, 23, 3},
        {"length", "rawpatch", "PATCH", bound + 1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.framing) + " " + c.method + " " + std::to_string(c.bytes));
        Json::Value f;
        f["method"] = c.method;
        f["path"] = kRoot;
        f["status"] = 200;
        f["body"] = "{\"Id\":\"big\"}";
        f["padTo"] = Json::UInt64(c.bytes);
        f["framing"] = c.framing;
        f["count"] = c.requests;
        m_bmc.command("https-fail", f);
        const int before = count(c.method, kRoot);
        const int refusals = logCount(refusal);
        EXPECT_EQ(perform(*a, c.op, QLatin1String(kRoot), QStringLiteral("{\"Name\":\"b\"}")),
                  c.expected);
        EXPECT_EQ(count(c.method, kRoot) - before, c.requests);
        const bool refused = c.bytes > bound;
        EXPECT_EQ(logCount(refusal) - refusals, refused ? c.requests : 0);
        if (std::string(c.method) == "PATCH") {
            // The read-back's resource, not the refused answer.
            EXPECT_TRUE(m_out.contains(QLatin1String("\"Id\":\"1\"")))
                << qPrintable(m_out.left(80));
            EXPECT_FALSE(m_etag.isEmpty());
        } else if (refused) {
            EXPECT_TRUE(m_out.isEmpty()) << m_out.size();
        } else {
            EXPECT_EQ(qint64(m_out.size()), c.bytes);
            EXPECT_TRUE(m_out.startsWith(QLatin1String("{\"Id\":\"big\",\"Pad\":\"xxx")));
            EXPECT_TRUE(m_out.endsWith(QLatin1String("xxx\"}")));
        }
    }
    // The session's own call keeps the library's larger bound: the body
    // arrives whole and is refused all the same.
    ASSERT_GT(vrsrv::GetConfig().httpMaxBodyBytes, uint64_t(bound) + 1);
    Json::Value f;
    f["method"] = "GET";
    f["path"] = kRoot;
    f["status"] = 200;
    f["padTo"] = Json::UInt64(bound + 1);
    m_bmc.command("https-fail", f);
    const int refusals = logCount(refusal);
    QString out, etag;
    EXPECT_EQ(a->redfishLib()->executeRedfishCall(QStringLiteral("rawget"), QLatin1String(kRoot),
                                                  QString(), out, etag),
              23);
    EXPECT_TRUE(out.isEmpty()) << out.size();
    EXPECT_EQ(logCount(refusal) - refusals, 1);
    // The session goes on after the refusals.
    EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    EXPECT_TRUE(m_out.contains(QLatin1String("\"Id\":\"1\"")));
}

TEST_F(RestAdapterVnicTest, NoValidSessionResetsTheSessionOnce)
{
    const struct {
        const char *id;
        bool expire;
    } cases[] = {
        {"Base.1.8.NoValidSession", true},
        {"Vrn.1.0.ExpiredNOVALIDSESSIONToken", false},
    };
    for (const auto &c : cases) {
        auto a = adapter();
        ASSERT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
        const int logins = count("POST", kSessions);
        const int gets = count("GET", kRoot);
        const int resets = logCount(QStringLiteral("Reset session..."));
        if (c.expire)
            m_bmc.command("https-expire-sessions");
        // The answer and the session object's own repeat after its
        // re-login: only a new session object gets through.
        fail("GET", kRoot, 401, errorBody(c.id), 2);
        EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0) << c.id;
        EXPECT_EQ(logCount(QStringLiteral("Reset session...")) - resets, 1) << c.id;
        EXPECT_EQ(count("GET", kRoot) - gets, 3) << c.id;
        EXPECT_GE(count("POST", kSessions) - logins, 2) << c.id;
        EXPECT_EQ(sessionCount(), 1) << c.id;
        EXPECT_TRUE(a->isSessionValidFlag());
        EXPECT_TRUE(m_out.contains(QLatin1String("\"Id\":\"1\"")));
        EXPECT_EQ(CRestAdapter::m_lastOxaMessageId, QLatin1String(c.id));
    }
}

// A command asks for the BMC's type before its stored credentials are
// loaded: the session object then exists without a session. Its first call
// logs in with the pair that arrived later, so the call is not refused and
// answered by a reset; a command that makes no call logs in to nothing.
TEST_F(RestAdapterVnicTest, CredentialsGivenAfterDetectionLogInAtTheFirstCall)
{
    const struct {
        const char *password;
        int logins;
    } cases[] = {
        {kPassword, 1},
        // Without a password there is nothing to log in with: the call goes
        // out and the BMC refuses it, as before.
        {"", 0},
    };
    for (const auto &c : cases) {
        auto a = adapter(QString());
        ASSERT_TRUE(a->isOxaDetected());
        CRestAdapter::m_lastOxaMessageId.clear();
        const int logins = count("POST", kSessions);
        const int gets = count("GET", kRoot);
        const int resets = logCount(QStringLiteral("Reset session..."));
        const int requests = requestCount();
        a->setCredentials(QLatin1String(kUser), QLatin1String(c.password));
        EXPECT_EQ(requestCount(), requests) << "no call yet, no login";
        const int code = perform(*a, "rawget", QLatin1String(kRoot));
        EXPECT_EQ(count("POST", kSessions) - logins, c.logins) << c.password;
        EXPECT_EQ(count("GET", kRoot) - gets, 1) << c.password;
        EXPECT_EQ(logCount(QStringLiteral("Reset session...")), resets);
        if (c.logins == 1) {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(m_out.contains(QLatin1String("\"Id\":\"1\"")));
            EXPECT_TRUE(CRestAdapter::m_lastOxaMessageId.isEmpty())
                << qPrintable(CRestAdapter::m_lastOxaMessageId);
            EXPECT_EQ(sessionCount(), 1);
            // Later calls use that session.
            EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
            EXPECT_EQ(count("POST", kSessions) - logins, 1);
        } else {
            EXPECT_NE(code, 0);
            EXPECT_EQ(CRestAdapter::m_lastOxaMessageId, QLatin1String("Base.1.8.NoValidSession"));
        }
    }
}

TEST_F(RestAdapterVnicTest, ExpiredSessionIsLoggedInAgain)
{
    auto a = adapter();
    ASSERT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    const Json::Value before = m_bmc.command("https-sessions")["sessions"];
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(m_bmc.command("https-expire-sessions")["expired"].asInt(), 1);
    EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    const Json::Value after = m_bmc.command("https-sessions")["sessions"];
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0]["id"].asString(), before[0]["id"].asString());
    EXPECT_EQ(after[0]["user"].asString(), kUser);
}

TEST_F(RestAdapterVnicTest, NoAccountAndNoPasswordSkipsUntilSessionValid)
{
    auto a = adapter(QLatin1String(kUser), QString());
    EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 22);
    EXPECT_FALSE(a->isSessionValidFlag());
    EXPECT_EQ(CRestAdapter::m_lastOxaMessageId, QLatin1String("Base.1.8.NoValidSession"));
    const int requests = requestCount();
    for (const char *op : {"rawget", "rawpatch", "downloadcomp"})
        EXPECT_EQ(perform(*a, op, QLatin1String(kRoot), QStringLiteral("{\"A\":1}")), 1) << op;
    EXPECT_EQ(requestCount(), requests);
    EXPECT_EQ(
        logCount(QStringLiteral("Invalid session. Operation rawget onto /redfish/v1/Managers/1 "
                                "skipped.")),
        1);
    a->setSessionValid();
    EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 22);
    EXPECT_GT(requestCount(), requests);
}

TEST_F(RestAdapterVnicTest, FirmwareOfTheVirtualNicIsNotRead)
{
    auto a = adapter();
    int type = 0;
    float version = 0;
    EXPECT_EQ(a->getFirmwareVersion(type, version, false, QStringLiteral("ignored")), 1);
    EXPECT_TRUE(m_log.text().contains(
        QLatin1String("Oxa firmware Version not detected as oxa type is 7 or oxa type could not be "
                      "detected.")));
    // The newest generation passes the check all the same.
    EXPECT_EQ(a->checkMinimumFirmware(), 0);
}

TEST_F(RestAdapterVnicTest, CopiesShareTheSession)
{
    auto original = adapter();
    CRestAdapter copy(*original);
    EXPECT_EQ(copy.redfishLib(), original->redfishLib());
    EXPECT_EQ(copy.lockFd(), original->lockFd());
    original.reset();
    EXPECT_EQ(sessionCount(), 1) << "the shared session lives on";
    EXPECT_EQ(perform(copy, "rawget", QLatin1String(kRoot)), 0);
    EXPECT_EQ(sessionCount(), 1);
}

// ---- the lock between processes ---------------------------------------------

// A call on another thread while another process holds the lock: nothing
// reaches the BMC until the holder lets go.
void expectBlockedUntilReleased(RestAdapterVnicTest &test, CRestAdapter &a,
                                const std::function<void()> &release, int &requestsBefore,
                                const std::function<int()> &requests)
{
    std::atomic<int> result{-100};
    QString out, etag;
    std::thread caller([&]() {
        result = a.perform(QStringLiteral("rawget"), QLatin1String(kRoot), out, etag, CHIntent());
    });
    // An observation window, not a specified pause: the call must not
    // have gone through in it.
    ::usleep(400 * 1000);
    EXPECT_EQ(result.load(), -100);
    EXPECT_EQ(requests(), requestsBefore);
    release();
    caller.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(requests(), requestsBefore + 1);
    (void)test;
}

TEST_F(RestAdapterVnicTest, AnotherProcessHoldingTheLockHoldsBackEveryCall)
{
    auto a = adapter();
    ASSERT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);

    // flock(1) on the same file.
    {
        resttest::Child holder({"flock", "-o", kLockFile, "sh", "-c", "echo held; exec sleep 600"});
        ASSERT_TRUE(holder.waitFor("held", 30000));
        int before = requestCount();
        expectBlockedUntilReleased(
            *this, *a, [&]() { holder.kill(SIGKILL); }, before, [&]() { return requestCount(); });
    }
    // The adapter's own lock in another process.
    {
        resttest::Child holder({resttest::restDriver(), "-"});
        holder.send("lock");
        ASSERT_TRUE(holder.waitFor("result: 0", 60000)) << holder.output();
        int before = requestCount();
        expectBlockedUntilReleased(
            *this, *a,
            [&]() {
                holder.send("unlock");
                ASSERT_TRUE(holder.waitFor("result: 0\nresult: 0", 30000)) << holder.output();
            },
            before, [&]() { return requestCount(); });
        EXPECT_EQ(holder.finish(), 0);
    }
}

// A holder that stopped (SIGSTOP) costs one lock wait per command, and
// the advice names it instead of blaming the channel driver.
TEST_F(RestAdapterVnicTest, StoppedHolderCostsOneWaitAndIsNamed)
{
    auto a = adapter();
    ASSERT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    resttest::Child holder({resttest::restDriver(), "-"});
    holder.send("lock");
    ASSERT_TRUE(holder.waitFor("result: 0", 60000)) << holder.output();
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    CRestAdapter::startLockBudget();
    CRestAdapter::setLockWaitMs(1500);
    const int requests = requestCount();
    std::vector<long long> took;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(perform(*a, "rawget", QLatin1String(kRoot)), 0);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count());
    }
    EXPECT_GE(took[0], 1400);
    EXPECT_LT(took[1], 700) << "a later take only tries";
    EXPECT_LT(took[2], 700);
    EXPECT_EQ(requestCount(), requests);
    EXPECT_TRUE(CRestAdapter::lockWaitTimedOut());
    EXPECT_EQ(CRestAdapter::lockHolderPid(), qint64(holder.pid()));
    const QString named =
        QStringLiteral("The BMC REST lock is held by process %1").arg(holder.pid());
    EXPECT_TRUE(m_log.text().contains(named));
    testing::internal::CaptureStdout();
    a->diagnoseFailure();
    const std::string advice = testing::internal::GetCapturedStdout();
    EXPECT_NE(advice.find(named.toStdString()), std::string::npos) << advice;
    EXPECT_EQ(advice.find("Driver"), std::string::npos) << advice;

    // A new cycle with the holder gone: the lock is had again, and the
    // holder's pid is no longer in the file.
    ::kill(holder.pid(), SIGKILL);
    ::kill(holder.pid(), SIGCONT);
    (void)holder.finish(5000);
    CRestAdapter::startLockBudget();
    CRestAdapter::setLockWaitMs(60000);
    EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    EXPECT_FALSE(CRestAdapter::lockWaitTimedOut());
    QFile file{QLatin1String(kLockFile)};
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().isEmpty()) << "released: no holder named";
    CRestAdapter::setLockWaitMs(CRestAdapter::DEFAULT_LOCK_WAIT_MS);
}

// kiv-rest waits for the lock as long as the settings say, as kiv does.
TEST_F(RestAdapterVnicTest, DriverTakesTheLockBoundFromTheSettings)
{
    auto a = adapter();
    ASSERT_EQ(a->lock(), 0);
    {
        std::ofstream settings("/opt/kiv/vital/kiv.conf", std::ios::app);
        settings << "rest_lock_ms=700\n";
    }
    resttest::Child driver({resttest::restDriver(), "--user", kUser, "lock"},
                           {{"KIV_REST_PASSWORD", kPassword}});
    EXPECT_EQ(driver.finish(20000), 1) << driver.output();
    EXPECT_NE(driver.output().find("result: 1"), std::string::npos) << driver.output();
    EXPECT_EQ(a->unlock(), 0);
    resttest::writeChildSettings(100);
}

// Both roads write beside the destination and rename when complete: a
// link at the destination is replaced, not followed, and a failed
// download leaves the old file and no partial one.
TEST_F(RestAdapterVnicTest, DownloadReplacesTheDestinationOnlyWhenComplete)
{
    auto a = adapter();
    const std::string dir = "/var/tmp/kiv/dl-vnic";
    ASSERT_EQ(vrsrvtest::run("rm -rf " + dir + " && mkdir -p " + dir), 0);
    const std::string outside = dir + "-outside";
    ASSERT_EQ(vrsrvtest::run("printf keep > " + outside), 0);
    const std::string dest = dir + "/comp.bin";
    ASSERT_EQ(::symlink(outside.c_str(), dest.c_str()), 0);
    Json::Value put;
    put["name"] = "comp.bin";
    put["hex"] = "00010203";
    m_bmc.command("repo-put", put);
    EXPECT_EQ(a->downloadComponent(QStringLiteral("comp.bin"), QString::fromStdString(dest)), 0);
    EXPECT_EQ(vrsrvtest::readFile(outside), "keep");
    EXPECT_EQ(vrsrvtest::readFile(dest), std::string("\0\1\2\3", 4));
    EXPECT_FALSE(QFileInfo(QString::fromStdString(dest)).isSymLink());

    // Gone from the repository: the failed download keeps the old file.
    Json::Value gone;
    gone["name"] = "comp.bin";
    m_bmc.command("repo-delete", gone);
    EXPECT_NE(a->downloadComponent(QStringLiteral("comp.bin"), QString::fromStdString(dest)), 0);
    EXPECT_EQ(vrsrvtest::readFile(dest), std::string("\0\1\2\3", 4));
    EXPECT_EQ(
        QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden | QDir::System),
        QStringList{QStringLiteral("comp.bin")});
}

TEST_F(RestAdapterVnicTest, CallerLockSpansItsCalls)
{
    auto a = adapter();
    ASSERT_EQ(a->lock(), 0);
    EXPECT_EQ(perform(*a, "rawpatch", QLatin1String(kRoot), QStringLiteral("{\"Name\":\"z\"}")), 0);
    EXPECT_EQ(perform(*a, "rawget", QLatin1String(kRoot)), 0);
    EXPECT_FALSE(resttest::otherProcessCanLock(kLockFile));
    EXPECT_EQ(a->unlock(), 0);
    EXPECT_TRUE(resttest::otherProcessCanLock(kLockFile));
}

TEST_F(RestAdapterVnicTest, ChildOfAKilledHolderDoesNotKeepTheLock)
{
    resttest::Child holder({resttest::restDriver(), "-"});
    holder.send("lock");
    ASSERT_TRUE(holder.waitFor("result: 0", 60000)) << holder.output();
    holder.send("spawn sleep 600");
    ASSERT_TRUE(holder.waitFor("pid: ", 30000)) << holder.output();
    ASSERT_TRUE(holder.waitFor("\n", 1000));
    const std::string &out = holder.output();
    const pid_t child = pid_t(std::atoi(out.c_str() + out.rfind("pid: ") + 5));
    ASSERT_GT(child, 0);
    EXPECT_FALSE(resttest::otherProcessCanLock(kLockFile));
    holder.kill(SIGKILL);
    EXPECT_TRUE(resttest::otherProcessCanLock(kLockFile)) << "the lock went with its holder";
    EXPECT_EQ(::kill(child, 0), 0) << "the child still runs";
    ::kill(child, SIGKILL);
}

} // namespace
