// The session over the virtual NIC (type 7) against the emulator's HTTPS
// road inside sim/sandbox --bmc-https-ca --pci DIR: result codes by
// status, ETag forms, the re-login after a 401, repository downloads, and
// no secret in the logs.
#include "redfishlibsandbox.h"

#include "core/auditlog.h"
#include "core/healthlogclient.h"
#include "kivsettings.h"
#include "tpmtestsupport.h"

#include "vrsrv/redfishclient.h"
#include "vrsrv/vnic.h"

#include <QDir>
#include <QFile>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

const char kUser[] = "kivadmin";
const char kPassword[] = "Pw-9f3c-not-in-logs";
const char kRoot[] = "/redfish/v1/Managers/1";

class RedfishLibVnicTest : public sessiontest::SessionSandboxTest
{
protected:
    RedfishLibVnicTest() : SessionSandboxTest("vnic") {}
    void SetUp() override
    {
        SessionSandboxTest::SetUp();
        if (HasFatalFailure())
            return;
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        resource(kRoot);
        // The built-in locator: SMBIOS, then VRN_VNIC_SERVICE_IP.
        m_seams.setVnicLocator(nullptr);
        m_log.forbid(QLatin1String(kPassword));
    }

    Json::Value requests() { return m_bmc.command("https-requests")["requests"]; }
    int count(const std::string &method, const std::string &targetPrefix)
    {
        int n = 0;
        for (const Json::Value &r : requests())
            if (r["method"].asString() == method &&
                r["target"].asString().compare(0, targetPrefix.size(), targetPrefix) == 0)
                ++n;
        return n;
    }
    int sessionCount() { return int(m_bmc.command("https-sessions")["sessions"].size()); }
    std::unique_ptr<CRedfishLib> session()
    {
        return std::make_unique<CRedfishLib>(QLatin1String(kUser), QLatin1String(kPassword), true);
    }
};

TEST_F(RedfishLibVnicTest, ConstructionDetectsAndLogsInWithCredentials)
{
    auto s = session();
    EXPECT_TRUE(s->oxaDetected());
    EXPECT_EQ(s->oxaType(), 7);
    EXPECT_FALSE(s->loginFailed());
    EXPECT_EQ(sessionCount(), 1);
    EXPECT_EQ(call(*s, "rawget", QLatin1String(kRoot)), 0);
    EXPECT_TRUE(m_out.contains(QLatin1Char('{')));
    EXPECT_FALSE(m_etag.isEmpty());
    EXPECT_FALSE(m_etag.contains(QLatin1Char('"')));
    EXPECT_TRUE(m_log.leaked().isEmpty()) << qPrintable(m_log.leaked().join(','));
    EXPECT_TRUE(m_time.m_sleeps.empty());
}

TEST_F(RedfishLibVnicTest, FinalCodeByStatus)
{
    auto s = session();
    const struct {
        const char *op;
        const char *method;
        int status;
        const char *body;
        int expected;
    } cases[] = {
        {"rawget", "GET", 200, "{}", 0},      {"rawpost", "POST", 201, "{}", 0},
        {"rawpatch", "PATCH", 202, "{}", 32}, {"rawput", "PUT", 204, "", 20},
        {"rawget", "GET", 400, "{}", 21},     {"rawget", "GET", 404, "{}", 72},
        {"rawpatch", "PATCH", 412, "{}", 17}, {"rawpost", "POST", 415, "{}", 99},
        {"rawget", "GET", 500, "{}", 18},     {"rawget", "GET", 418, "{}", 32},
        {"rawget", "GET", 200, "plain", 23},  {"RAWGET", "GET", 200, "plain", 0},
        {"rawpost", "POST", 200, "plain", 0}, {"RAWDELETE", "DELETE", 404, "{}", 72},
    };
    const QString link = QStringLiteral("/redfish/v1/Systems");
    for (const auto &c : cases) {
        fail(c.method, "/redfish/v1/Systems", c.status, c.body);
        EXPECT_EQ(call(*s, c.op, link, QStringLiteral("{\"a\":1}")), c.expected)
            << c.op << " " << c.status;
    }
    EXPECT_EQ(call(*s, "rawfrob", link), 1);
    EXPECT_TRUE(m_log.text().contains(
        QLatin1String("The provided operation does not correspond to any of the existing calls")));
}

TEST_F(RedfishLibVnicTest, FailedPostAfterGoodGetIsNotSuccess)
{
    auto s = session();
    ASSERT_EQ(call(*s, "rawget", QLatin1String(kRoot)), 0);
    // An empty body is refused by the library before any request: the
    // earlier 200 must not be judged again.
    EXPECT_EQ(call(*s, "rawpost", QLatin1String(kRoot), QString()), 32);
    EXPECT_TRUE(m_etag.isEmpty());
}

TEST_F(RedfishLibVnicTest, CompressedPutByStatusAndProvider)
{
    auto s = session();
    // Bytes as the callers hand them (already gzip-compressed).
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\x43\xbf\xa6"
                         "\xa3\x02\x00\x00\x00",
                         22);
    const struct {
        int status;
        bool isRedfish;
        int expected;
        const char *provider;
    } cases[] = {
        {200, true, 0, "KIV-PROVIDER"},
        {204, false, 20, "VRKIV-PROVIDER"},
        // An error status fails the library's transaction: its code is
        // mapped as the road's, not judged by status.
        {412, true, 1, "KIV-PROVIDER"},
        {500, true, 1, "KIV-PROVIDER"},
        {401, true, 1, "KIV-PROVIDER"},
        {202, true, 32, "KIV-PROVIDER"},
    };
    const std::string path = "/redfish/v1/Systems/1/Oem/Blob";
    for (const auto &c : cases) {
        fail("PUT", path, c.status);
        const size_t before = requests().size();
        EXPECT_EQ(
            s->putCompressed(QString::fromStdString(path), gz.data(), int(gz.size()), c.isRedfish),
            c.expected)
            << c.status;
        const Json::Value all = requests();
        // No re-login and no repeat, whatever the answer.
        ASSERT_EQ(all.size(), before + 1) << c.status;
        const Json::Value &put = all[all.size() - 1];
        EXPECT_EQ(put["method"].asString(), "PUT");
        std::map<std::string, std::string> headers;
        for (const Json::Value &h : put["headers"])
            headers[QString::fromStdString(h[0].asString()).toLower().toStdString()] =
                h[1].asString();
        EXPECT_EQ(headers["content-encoding"], "gzip");
        EXPECT_EQ(headers["content-type"], "application/json");
        EXPECT_EQ(headers["x-qrtp-zev-provider-id"], c.provider);
        EXPECT_EQ(put["bodyHex"].asString(), vrsrvtest::toHex(gz.data(), gz.size()));
    }
    // Nothing to send: refused by the library before any request.
    const size_t before = requests().size();
    EXPECT_EQ(s->putCompressed(QString::fromStdString(path), gz.data(), 0, true), 1);
    EXPECT_EQ(requests().size(), before);
}

TEST_F(RedfishLibVnicTest, ETagForms)
{
    auto s = session();
    const struct {
        const char *form;
        bool present;
    } cases[] = {
        {"strong", true}, {"weak", true}, {"lowercase", true}, {"prefixed", true}, {"none", false}};
    ASSERT_EQ(call(*s, "rawget", QLatin1String(kRoot)), 0);
    const QString bare = m_etag;
    ASSERT_FALSE(bare.isEmpty());
    for (const auto &c : cases) {
        Json::Value f;
        f["form"] = c.form;
        f["count"] = 1;
        m_bmc.command("etag-form", f);
        EXPECT_EQ(call(*s, "rawget", QLatin1String(kRoot)), 0) << c.form;
        EXPECT_EQ(m_etag, c.present ? bare : QString()) << c.form;
    }
}

TEST_F(RedfishLibVnicTest, UnauthorisedGetLogsInOnceAndRepeats)
{
    auto s = session();
    ASSERT_FALSE(s->loginFailed());
    const int posts = count("POST", "/redfish/v1/SessionService/Sessions");
    fail("GET", "/redfish/v1/Systems", 401, "{}");
    EXPECT_EQ(call(*s, "rawget", QStringLiteral("/redfish/v1/Systems")), 72);
    EXPECT_EQ(count("POST", "/redfish/v1/SessionService/Sessions"), posts + 1);
    EXPECT_EQ(count("GET", "/redfish/v1/Systems"), 2);
    EXPECT_EQ(sessionCount(), 1);

    // A repeat that fails again is not repeated a second time.
    fail("GET", "/redfish/v1/Systems", 401, "{}", 2);
    EXPECT_EQ(call(*s, "rawget", QStringLiteral("/redfish/v1/Systems")), 22);
    EXPECT_EQ(count("GET", "/redfish/v1/Systems"), 4);
}

TEST_F(RedfishLibVnicTest, FailedLoginGives22WithoutAnotherLogin)
{
    CRedfishLib s(QLatin1String(kUser), QStringLiteral("wrong-password"), true);
    EXPECT_TRUE(s.loginFailed());
    const int posts = count("POST", "/redfish/v1/SessionService/Sessions");
    fail("GET", "/redfish/v1/Systems", 401, "{}");
    EXPECT_EQ(call(s, "rawget", QStringLiteral("/redfish/v1/Systems")), 22);
    EXPECT_EQ(count("POST", "/redfish/v1/SessionService/Sessions"), posts);
}

TEST_F(RedfishLibVnicTest, NoCredentialsAndNoAccount)
{
    CRedfishLib s(QString(), QString(), true);
    EXPECT_TRUE(s.loginFailed());
    EXPECT_TRUE(m_log.text().contains(QLatin1String("Invalid credentials. Login not performed.")))
        << qPrintable(m_log.text());
}

TEST_F(RedfishLibVnicTest, DownloadsArriveByteEqual)
{
    auto s = session();
    vrsrvtest::TempDir dir;
    for (int size : {0, 5000, 20000}) {
        std::string bytes(size_t(size), '\0');
        for (int i = 0; i < size; ++i)
            bytes[size_t(i)] = char((i * 7 + 3) & 0xff);
        Json::Value put;
        put["name"] = "comp " + std::to_string(size) + ".bin";
        put["hex"] = vrsrvtest::toHex(bytes.data(), bytes.size());
        m_bmc.command("repo-put", put);
        const std::string dest = dir.file("out" + std::to_string(size));
        EXPECT_EQ(call(*s, "downloadcomp", QString::fromStdString(put["name"].asString()),
                       QString::fromStdString(dest)),
                  0)
            << size;
        EXPECT_EQ(vrsrvtest::readFile(dest), bytes) << size;
    }
    EXPECT_EQ(count("GET", "/fwrepo/comp%205000.bin"), 1);

    // Unknown name: 1 and no file.
    EXPECT_EQ(call(*s, "downloadcomp", QStringLiteral("missing.bin"),
                   QString::fromStdString(dir.file("missing"))),
              1);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.file("missing"))));

    const int before = count("GET", "/fwrepo/");
    for (const QString &bad : {QStringLiteral("../x"), QStringLiteral("a/b"),
                               QStringLiteral("a") + QChar(0) + QStringLiteral("b")}) {
        EXPECT_EQ(call(*s, "downloadcomp", bad, QString::fromStdString(dir.file("bad"))), 1);
        EXPECT_TRUE(m_log.text().contains(QLatin1String("Error while downloading component")));
    }
    EXPECT_EQ(count("GET", "/fwrepo/"), before);
}

TEST_F(RedfishLibVnicTest, DownloadToFullFilesystemLeavesNoFile)
{
    auto s = session();
    vrsrvtest::TempDir dir;
    const std::string mount = dir.file("small");
    ASSERT_EQ(::mkdir(mount.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=8k"), 0);
    Json::Value put;
    put["name"] = "big.bin";
    const std::string big(65536, 'x');
    put["hex"] = vrsrvtest::toHex(big.data(), big.size());
    m_bmc.command("repo-put", put);
    const std::string dest = mount + "/big.bin";
    EXPECT_EQ(call(*s, "downloadcomp", QStringLiteral("big.bin"), QString::fromStdString(dest)), 1);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dest)));
    ::umount(mount.c_str());
}

// The component is written into a new file beside the destination as it
// arrives and renamed over it once whole: a link at the destination is
// replaced, never followed; a failed download leaves the destination as
// it was and no part file.
TEST_F(RedfishLibVnicTest, DownloadGoesThroughAPartFileRenamedWhenWhole)
{
    auto s = session();
    vrsrvtest::TempDir dir;
    std::string bytes(300 * 1024 + 11, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 13 >> 3);
    Json::Value put;
    put["name"] = "part.bin";
    put["hex"] = vrsrvtest::toHex(bytes.data(), bytes.size());
    m_bmc.command("repo-put", put);

    const std::string victim = dir.file("victim");
    vrsrvtest::writeFile(victim, "keep");
    const std::string dest = dir.file("dest.bin");
    ASSERT_EQ(::symlink(victim.c_str(), dest.c_str()), 0);
    EXPECT_EQ(call(*s, "downloadcomp", QStringLiteral("part.bin"), QString::fromStdString(dest)),
              0);
    struct stat st;
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(vrsrvtest::readFile(dest), bytes);
    EXPECT_EQ(vrsrvtest::readFile(victim), "keep");

    const std::string old = dir.file("old.bin");
    vrsrvtest::writeFile(old, "old");
    EXPECT_EQ(call(*s, "downloadcomp", QStringLiteral("absent.bin"), QString::fromStdString(old)),
              1);
    EXPECT_EQ(vrsrvtest::readFile(old), "old");
    const QStringList left = QDir(QString::fromStdString(dir.path()))
                                 .entryList(QStringList{QStringLiteral("*.part*")}, QDir::Files);
    EXPECT_TRUE(left.isEmpty()) << qPrintable(left.join(QLatin1Char(' ')));
}

// A download that lasts says how far it is, at most once per ten seconds
// of the agent's clock, on the console and in the log.
TEST_F(RedfishLibVnicTest, LongDownloadSaysItsProgress)
{
    auto s = session();
    vrsrvtest::TempDir dir;
    const std::string bytes(7 * 64 * 1024, 'p');
    Json::Value put;
    put["name"] = "slow.bin";
    put["hex"] = vrsrvtest::toHex(bytes.data(), bytes.size());
    m_bmc.command("repo-put", put);
    // Each read of the agent's clock moves it 6 s on.
    struct SteppingTime : FixedTimeSource {
        using FixedTimeSource::FixedTimeSource;
        qint64 monotonicMs() override { return m_monotonic += 6000; }
    } stepping{QDateTime::currentDateTimeUtc()};
    CGlobal::setTimeSource(&stepping);
    const int result =
        call(*s, "downloadcomp", QStringLiteral("slow.bin"), QString::fromStdString(dir.file("s")));
    CGlobal::setTimeSource(&m_time);
    EXPECT_EQ(result, 0);
    // Seven pieces of 64 KiB, 6 s of that clock apart: a line for every
    // second piece at most.
    const int lines = logCount("Downloading component slow.bin: ");
    EXPECT_GE(lines, 2) << qPrintable(m_log.text());
    EXPECT_LE(lines, 4) << qPrintable(m_log.text());
    EXPECT_TRUE(m_log.text().contains(QLatin1String(" of 458752 bytes, ")));
}

TEST_F(RedfishLibVnicTest, UndetectedSessionStaysUsableAndDetectsAgain)
{
    // No virtual NIC answers: the sandbox's address is taken away.
    const std::string address = std::getenv("VRN_VNIC_SERVICE_IP");
    ::unsetenv("VRN_VNIC_SERVICE_IP");
    tree("");
    auto s = session();
    EXPECT_FALSE(s->oxaDetected());
    // An unreachable virtual NIC (-50) is not detected again at
    // construction: one detection, no pause.
    EXPECT_EQ(logCount("Error value from DetectOXA is : -50 "), 1) << qPrintable(m_log.text());
    EXPECT_EQ(logCount("Detection of Oxa failed"), 0);
    EXPECT_TRUE(m_time.m_sleeps.empty());
    EXPECT_EQ(call(*s, "downloadcomp", QStringLiteral("x.bin"), QStringLiteral("/tmp/x.bin")), 1);
    EXPECT_TRUE(m_log.text().contains(QLatin1String("Invalid Oxa type detected.")));

    ::setenv("VRN_VNIC_SERVICE_IP", address.c_str(), 1);
    tree("0000:00:1f.0=vnic");
    EXPECT_TRUE(s->isOxaSeven());
}

TEST_F(RedfishLibVnicTest, AuditEntriesReachTheHealthLogOnlyWithASessionToken)
{
    CLogger::setAuditSinkFactory([]() -> std::unique_ptr<CAuditSink> {
        return std::make_unique<CAuditLog>(CHealthLogClient::processClient());
    });
    struct FactoryReset {
        ~FactoryReset() { CLogger::setAuditSinkFactory(nullptr); }
    } factoryReset;
    const struct {
        const char *what;
        const char *password;
        bool dropToken; // the token handed over again after it was cleared
        bool arrives;
    } cases[] = {
        {"after a login", kPassword, false, true},
        {"after a refused login", "Wrong-Pw-1", false, false},
        {"with an empty token", kPassword, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        m_bmc.command("healthlog-reset");
        CRedfishLib s(QLatin1String(kUser), QLatin1String(c.password), true);
        if (c.dropToken) {
            s.sessionAuthToken.clear();
            s.setLogvaultAuthToken();
            EXPECT_EQ(logCount("Auth token is empty"), 1);
        }
        const QString entry = QStringLiteral("Audited step %1").arg(QLatin1String(c.what));
        CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, CLogger::INFO, "tests/rest", 1,
                                       entry, 7);
        CGlobal::mp_logger->flushAudit();
        // The emulator files a record a little after it answered.
        bool found = false;
        for (int i = 0; i < 50 && !found; ++i) {
            const Json::Value log = m_bmc.command("healthlog");
            for (const Json::Value &record : log["records"])
                for (const Json::Value &text : record["texts"])
                    found = found || QString::fromStdString(text.asString()).contains(entry);
            if (!found && c.arrives)
                ::usleep(100 * 1000);
            else
                break;
        }
        EXPECT_EQ(found, c.arrives);
    }
}

TEST_F(RedfishLibVnicTest, InactiveAccountLeavesItsMarkerUntilAnotherTokenFailure)
{
    m_seams.config().tpmTcti = tpmtest::swtpmTcti();
    m_seams.apply();
    tpmtest::resetTpm();
    const QString secret =
        CKivSettings::agentDefaults().at(QStringLiteral("app/secret")).fallback.toString();
    m_log.forbid(secret);
    // The library's texts borrow their bytes: these outlive them.
    const QByteArray appIdText = CRedfishLib::applicationId().toLatin1();
    const QByteArray secretText = secret.toLatin1();
    const vrsrv::String appId(appIdText.constData());
    const vrsrv::String appName(CRedfishLib::hostApplicationName());
    ASSERT_EQ(Oxa::VNIC::GenerateAndSaveAppToken(appId, appName,
                                                 vrsrv::String(secretText.constData()),
                                                 vrsrv::String(kUser), vrsrv::String(kPassword)),
              0);
    const QString marker = CRedfishLib::appAccountExpiryMarkerPath();
    EXPECT_EQ(marker, QStringLiteral("/var/tmp/kiv/appAccExpiryStatus.log"));
    QFile::remove(marker);
    QList<QByteArray> tokens;

    // The token logs in while the account is active.
    {
        auto s = session();
        tokens << token(*s);
        EXPECT_TRUE(s->appAccountExists());
        EXPECT_EQ(logCount("login with Appid returned success"), 1);
        EXPECT_FALSE(QFile::exists(marker));
    }

    Json::Value inactive;
    inactive["hostAppId"] = appId.c_str();
    inactive["hostAppName"] = appName.c_str();
    inactive["active"] = false;
    m_bmc.command("https-app-account", inactive);
    {
        auto s = session();
        tokens << token(*s);
        EXPECT_TRUE(QFile::exists(marker));
        EXPECT_EQ(logCount("App account is expired in Oxa due to inactivity."), 1);
        EXPECT_EQ(logCount("Login with credentials successful."), 1);
        EXPECT_FALSE(s->loginFailed());
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(marker).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // Another refusal of the token: the marker goes, the credentials follow.
    inactive["active"] = true;
    m_bmc.command("https-app-account", inactive);
    fail("POST", "/redfish/v1/SessionService/Sessions", 500);
    {
        auto s = session();
        EXPECT_EQ(logCount("Error value from login with Appid is"), 2);
        EXPECT_FALSE(QFile::exists(marker));
        EXPECT_EQ(logCount("Login with credentials successful."), 2);
    }
    EXPECT_TRUE(m_log.leaked().isEmpty()) << qPrintable(m_log.leaked().join(','));
    ASSERT_EQ(tokens.size(), 2);
    EXPECT_FALSE(tokens[0].isEmpty());
    const QStringList leaked =
        secretsInLogDirectory({secret.toUtf8(), QByteArray(kPassword), tokens[0], tokens[1]});
    EXPECT_TRUE(leaked.isEmpty()) << qPrintable(leaked.join(','));
}

TEST_F(RedfishLibVnicTest, FailingPatchIsLoggedRedacted)
{
    auto s = session();
    const QString body = QStringLiteral("{\"Password\":\"Body-Pw-77\",\"Image\":"
                                        "\"https://joe:Url-Pw-88@10.1.1.1/b.iso\"}");
    m_log.forbid(QStringLiteral("Body-Pw-77"));
    m_log.forbid(QStringLiteral("Url-Pw-88"));
    // An HTTP error status fails the transaction, which logs the body.
    fail("PATCH", "/redfish/v1/Managers", 500, "{}");
    EXPECT_EQ(call(*s, "rawpatch", QStringLiteral("/redfish/v1/Managers"), body), 18);
    EXPECT_TRUE(m_log.text().contains(QLatin1String("Content provided for the Transaction is")));
    EXPECT_TRUE(m_log.leaked().isEmpty()) << qPrintable(m_log.leaked().join(','));
    s.reset();

    // Nor in the log directory: the library's debug log lies there.
    const QDir logs(QStringLiteral("/var/tmp/kiv"));
    EXPECT_TRUE(logs.exists(QStringLiteral("libvrsrv.debug_1.log")));
    for (const QString &name : logs.entryList(QDir::Files)) {
        QFile f(logs.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << qPrintable(name);
        const QByteArray text = f.readAll();
        for (const char *secret : {kPassword, "Body-Pw-77", "Url-Pw-88"})
            EXPECT_FALSE(text.contains(secret)) << secret << " in " << qPrintable(name);
    }
}

} // namespace
