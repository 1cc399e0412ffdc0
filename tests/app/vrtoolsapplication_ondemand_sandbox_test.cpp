// The on-demand runner in-process from "/opt/kiv/bin" inside sim/sandbox
// against the emulator: the roads from the command line to the factory,
// whose substituted rows answer for the commands and record what each road
// handed over.
#include "fixedtimesource.h"
#include "stateinterfacefixture.h"

#include "app/framework/commandexecutorfactory.h"
#include "app/vrtoolsapplication.h"
#include "engines/framework/commandexecutor.h"
#include "rest/redfishlib.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace nstest;
using namespace statetest;
using Factory = CCommandExecutorFactory;

const QString kRecoveryMarker = QStringLiteral("/usr/local/kiv/kiv_recovery.dat");
const char kUnreachable[] = "execution will not proceed as ZEV is not accessible.";
const char kNothing[] =
    "No action needed, firmware deployment request and Oxa task queue both are empty.";

class ScriptedExecutor : public CCommandExecutor
{
public:
    ScriptedExecutor(CKIVMetaDataInterface *state, int result)
        : CCommandExecutor(true, false, state), m_result(result)
    {
    }
    int execute() override { return m_result; }
    int m_result;
};

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

QString member(const HSharedPtr &record, const char *name)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(name), ok) : QString();
}

// "NAME=value" per record; a record without a value gives "NAME".
QString describe(const HIntentList &records)
{
    QStringList out;
    for (const HSharedPtr &r : records) {
        QString text = member(r, "parameter_name");
        if (r->hasMember(QStringLiteral("parameter_value")))
            text += '=' + member(r, "parameter_value");
        out << text;
    }
    return out.join(' ');
}

// The application's environment flags.
struct Flags {
    bool offline = false;
    bool newGeneration = true;
    bool miniIso = false;
};

class OnDemandTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        // A stop asked for by an earlier test ends that test's service only.
        CVRTOOLSApplication::TEST_clearStopRequest();
        StateInterfaceTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(CGlobal::applicationDirPath(), QLatin1String(kBin))
            << "install the test binary into /opt/kiv/bin";
        registerAgent();
        ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
        put(kAppliancePath, kValidServer);
        // The managers collection, which the connection test reads.
        put("/redfish/v1/Managers", R"({"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]})");
        Factory::testSeams() = Factory::Seams();
        Factory::testSeams().calls = &m_calls;
        QFile::remove(kRecoveryMarker);
        QFile::remove(CRedfishLib::appAccountExpiryMarkerPath());
        CGlobal::m_gatherLogsOnExit = false;
    }
    void TearDown() override
    {
        m_app.reset();
        Factory::testSeams() = Factory::Seams();
        QFile::remove(kRecoveryMarker);
        QFile::remove(CRedfishLib::appAccountExpiryMarkerPath());
        CGlobal::m_gatherLogsOnExit = false;
        StateInterfaceTest::TearDown();
    }

    // The runner over the command line (program name first); its result,
    // with what it printed in m_printed.
    int run(const QStringList &line, Flags flags = Flags())
    {
        m_app.reset();
        CKIVMetaDataInterface::resetProviderRegistration();
        m_words.clear();
        m_pointers.clear();
        m_words.push_back(QByteArray("/opt/kiv/bin/kiv"));
        for (const QString &w : line)
            m_words.push_back(w.toLocal8Bit());
        for (QByteArray &w : m_words)
            m_pointers.push_back(w.data());
        m_pointers.push_back(nullptr);
        m_argc = int(m_words.size());
        m_app = std::make_unique<CVRTOOLSApplication>(m_argc, m_pointers.data(), flags.offline,
                                                      flags.newGeneration, flags.miniIso);
        m_calls.clear();
        m_logMark = m_log.text().size();
        m_from = mark();
        testing::internal::CaptureStdout();
        int result = -1;
        try {
            result = m_app->runOnDemandCommand();
        } catch (...) {
            m_printed = QString::fromStdString(testing::internal::GetCapturedStdout());
            throw;
        }
        m_printed = QString::fromStdString(testing::internal::GetCapturedStdout());
        return result;
    }

    void answer(qint32 index, int result)
    {
        Factory::testSeams().substitutes.insert(
            index, [this, result](const Factory::SubstitutedCall &) {
                return CCommandExecutorSharedPtr(new ScriptedExecutor(&state(), result));
            });
    }
    QString log() const { return m_log.text().mid(m_logMark); }
    QList<qint32> indices() const
    {
        QList<qint32> out;
        for (const Factory::SubstitutedCall &c : m_calls)
            out << c.index;
        return out;
    }
    // The BMC's queued-update flag and its task queue's states.
    void queue(bool enabled, const std::vector<std::string> &states, const char *messageId = "")
    {
        std::string etag;
        Json::Value settings = resource(kSettingsPath, &etag);
        settings["EnableOxaQueuedUpdates"] = enabled;
        settings["MessageID"] = messageId;
        put(kSettingsPath, Json::writeString(Json::StreamWriterBuilder(), settings));
        for (int i = 1; i <= 4; ++i) {
            Json::Value r;
            r["path"] = std::string(kQueuePath) + "/" + std::to_string(i);
            r["cmd"] = "resource-delete";
            m_bmc.call(r);
        }
        for (size_t i = 0; i < states.size(); ++i)
            put(std::string(kQueuePath) + "/" + std::to_string(i + 1),
                R"({"State":")" + states[i] + R"("})");
    }
    // The product namespace can be neither read nor registered again.
    void unreachable()
    {
        fail("GET", kProduct, 500, "{}", 400);
        fail("POST", kProviders, 500, "{}", 400);
    }

    std::vector<QByteArray> m_words;
    std::vector<char *> m_pointers;
    int m_argc = 0;
    std::unique_ptr<CVRTOOLSApplication> m_app;
    QList<Factory::SubstitutedCall> m_calls;
    QString m_printed;
    int m_logMark = 0;
    size_t m_from = 0;
};

// ---- the command line ----

TEST_F(OnDemandTest, LinesThatDoNotParseEndBeforeTheFactory)
{
    const QString invalid = QStringLiteral(
        "Command or parameter(s) is invalid or out-of-range. Use kiv /help to get available "
        "commands and syntax.\n");
    const std::vector<QStringList> lines = {
        {}, {"status"}, {"-", "status"}, {"-nosuch"}, {"--SILENT", "-status"}};
    for (const QStringList &line : lines) {
        SCOPED_TRACE(line.join(' ').toStdString());
        answer(2, 34);
        EXPECT_EQ(run(line), 1);
        EXPECT_EQ(m_printed, invalid);
        EXPECT_TRUE(m_calls.isEmpty());
        // The log wraps long lines.
        EXPECT_TRUE(log().contains(invalid.left(60))) << log().toStdString();
    }
    // A parse failure in the mini-ISO environment writes no operation mode.
    ASSERT_EQ(state().setString(kSettings, "OperationMode", "Online"), 0);
    EXPECT_EQ(run({"-nosuch"}, Flags{false, true, true}), 1);
    EXPECT_FALSE(log().contains("Setting operation mode to offline"));
}

TEST_F(OnDemandTest, SilentAndInstallerWordsAreTakenOut)
{
    answer(2, 34);
    answer(11, 0);
    EXPECT_EQ(run({"--silent", "-status"}), 34);
    EXPECT_EQ(indices(), QList<qint32>{2});
    EXPECT_FALSE(m_calls.first().installer);

    // Exact ones go, two included; the password of the line stays masked.
    EXPECT_EQ(run({"-installer", "-clearstaging", "-installer", "OXAUSERNAME=root",
                   "OXAPASSWORD=Sw0rdfish"}),
              0);
    ASSERT_EQ(indices(), QList<qint32>{11});
    EXPECT_TRUE(m_calls.first().installer);
    EXPECT_TRUE(log().contains(
        "Detected Installer parameter, truncating it to -clearstaging OXAUSERNAME=root "
        "OXAPASSWORD=********"))
        << log().toStdString();
    EXPECT_FALSE(log().contains("Sw0rdfish"));

    // Another letter case sets the flag and reaches the parser as it is.
    EXPECT_EQ(run({"-status", "-INSTALLER"}), 1);
    EXPECT_TRUE(m_calls.isEmpty());
    EXPECT_TRUE(
        log().contains("Detected Installer parameter, truncating it to -status -INSTALLER"));
}

// ---- credentials ----

TEST_F(OnDemandTest, CredentialRecordsLeaveTheListAndTheRestStays)
{
    answer(2, 34);
    // Two user names: the later one wins and both go.
    EXPECT_EQ(run({"-status", "OXAUSERNAME=nobody", "OXAUSERNAME=root", "OXAPASSWORD=calvin"}), 34);
    ASSERT_EQ(m_calls.size(), 1);
    EXPECT_EQ(describe(m_calls.first().parameters), QString());
    QString user, password;
    m_app->restAdapter().getCredentials(user, password);
    EXPECT_EQ(user, "root");
    EXPECT_EQ(password, "calvin");
    EXPECT_FALSE(log().contains("calvin"));

    // A password alone is dropped: the stored account is reloaded.
    EXPECT_EQ(run({"-status", "OXAPASSWORD=other"}), 34);
    m_app->restAdapter().getCredentials(user, password);
    EXPECT_EQ(user, kUser);
    EXPECT_EQ(password, kPassword);
    EXPECT_FALSE(log().contains("other"));

    // A certificate record without a value stays for the executor; the
    // other names stay too.
    HIntentList records;
    for (const char *name : {"OXACERTIFICATE", "FORCE", "OXAUSERNAME"}) {
        HSharedPtr r(new CHIntent());
        r->setString(QStringLiteral("parameter_name"), QLatin1String(name));
        if (strcmp(name, "FORCE") == 0)
            r->setString(QStringLiteral("parameter_value"), QStringLiteral("yes"));
        records << r;
    }
    EXPECT_EQ(m_app->handleOXACredentials(2, HSharedPtr(), records), 0);
    EXPECT_EQ(describe(records), "OXACERTIFICATE FORCE=yes");
}

TEST_F(OnDemandTest, SetTestsAndStoresTheCredentials)
{
    // With a wrong password the pre-steps find no namespace and ask for
    // more commands than SET.
    for (qint32 index = 1; index <= 30; ++index)
        answer(index, 0);
    struct Case {
        const char *name;
        bool newGeneration;
        const char *password;
        const char *message;
        bool stored;
        int exitStatus;
        bool refusedKeyFile;
    };
    // Not stored is 1, also when the BMC refused the account; a system that
    // needs none is not a failure.
    const Case cases[] = {
        {"right password", true, kPassword,
         "Successfully saved Oxa credentials. Use the command kiv -clearoxacreds to clear stored "
         "Oxa credentials.",
         true, 0, false},
        {"wrong password", true, "wrong-one",
         "Oxa cannot be accessed with the username and password supplied.", false, 1, false},
        {"the save fails (a key file it may not trust)", true, kPassword,
         "Error while saving credentials to database.", false, 1, true},
        {"generation 9 and older", false, kPassword, "Credentials not required on this system.",
         false, 0, false},
    };
    const QByteArray keyFile = QFile::encodeName(QLatin1String(kBin) + "/kiv_aes");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A stored account that differs from the one given.
        ASSERT_EQ(state().saveCredentials(QStringLiteral("keeper"), QStringLiteral("kept")), 0);
        if (c.refusedKeyFile)
            ASSERT_EQ(chmod(keyFile.constData(), 0644), 0);
        Flags flags;
        flags.newGeneration = c.newGeneration;
        EXPECT_EQ(run({"-set", QStringLiteral("oxausername=%1").arg(kUser),
                       QStringLiteral("oxapassword=%1").arg(c.password)},
                      flags),
                  c.exitStatus);
        if (c.refusedKeyFile)
            ASSERT_EQ(chmod(keyFile.constData(), 0600), 0);
        EXPECT_TRUE(m_printed.startsWith(QLatin1String(c.message) + '\n'))
            << m_printed.toStdString() << log().toStdString();
        EXPECT_FALSE(log().contains(QLatin1String(c.password)));
        // The credentials given are this run's either way.
        QString user, password;
        m_app->restAdapter().getCredentials(user, password);
        EXPECT_EQ(user, kUser);
        EXPECT_EQ(password, c.password);
        m_app.reset();
        CRestAdapter reader(QLatin1String(kBin), false, true);
        ASSERT_EQ(reader.loadStoredCredentials(true), 0);
        reader.getCredentials(user, password);
        EXPECT_EQ(user, c.stored ? QString(kUser) : QStringLiteral("keeper"));
    }
}

// ---- the reachability check ----

TEST_F(OnDemandTest, UnreachableNamespaceStopsTheCommand)
{
    answer(2, 34);
    unreachable();
    ASSERT_EQ(state().setString(kSettings, "OperationMode", "Online"), 0);
    EXPECT_EQ(run({"-status"}, Flags{false, true, false}), 1);
    EXPECT_TRUE(m_calls.isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("Command 2 ") + kUnreachable)) << log().toStdString();
    EXPECT_FALSE(log().contains("Setting operation mode to offline"));
}

TEST_F(OnDemandTest, ReachabilityExemptions)
{
    struct Case {
        const char *name;
        QStringList line;
        qint32 index;
        bool expiryMarker;
        Flags flags;
    };
    const Case cases[] = {
        {"SET with both credential names",
         {"-set", "oxausername=root", "oxapassword=calvin"},
         6,
         false,
         {}},
        {"START with the expiry marker", {"-start"}, 14, true, {}},
        {"the installer flag", {"-register", "-installer"}, 9, false, {}},
        {"HELP", {"-help"}, 1, false, {}},
        {"VERSION", {"-version"}, 15, false, {}},
        {"generation 9", {"-register"}, 9, false, {false, false, false}},
        {"the offline environment", {"-register"}, 9, false, {true, true, false}},
    };
    unreachable();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.index, 0);
        if (c.expiryMarker)
            writeBytes(CRedfishLib::appAccountExpiryMarkerPath(), "expired\n");
        EXPECT_EQ(run(c.line, c.flags), 0) << log().toStdString();
        EXPECT_EQ(indices(), QList<qint32>{c.index});
        EXPECT_FALSE(log().contains(kUnreachable));
        QFile::remove(CRedfishLib::appAccountExpiryMarkerPath());
    }
    // SET with the user name alone is still checked.
    EXPECT_EQ(run({"-set", "oxausername=root"}), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("Command 6 ") + kUnreachable));
}

// ---- the roads to the factory ----

TEST_F(OnDemandTest, UpdateModeDecidesTheQueuedFlag)
{
    struct Case {
        const char *name;
        bool enabled;
        std::vector<std::string> states;
        const char *requestor;
        int mode;
        bool queued;
        const char *messageId = "";
    };
    const Case cases[] = {
        {"nothing requested", false, {}, "VRQuarry", 84, true},
        {"pending, OS Administrator", true, {"Pending"}, "os administrator", 86, true},
        {"finished, settings not completed", true, {"Complete", "Failed"}, "VRQuarry", 87, true},
        {"in progress", true, {"InProgress"}, "VRQuarry", 88, true},
        {"finished and completed",
         true,
         {"Completed"},
         "VRQuarry",
         89,
         true,
         "OxaQueuedUpdateCompleted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        queue(c.enabled, c.states, c.messageId);
        std::string etag;
        Json::Value product = resource(kProduct, &etag);
        product["OperationRequestor"] = c.requestor;
        put(kProduct, Json::writeString(Json::StreamWriterBuilder(), product));
        answer(2, 34);
        EXPECT_EQ(run({"-status"}), 34);
        EXPECT_TRUE(log().contains(QStringLiteral("Mode of update is detected as %1.").arg(c.mode)))
            << log().toStdString();
        ASSERT_EQ(m_calls.size(), 1);
        EXPECT_EQ(m_calls.first().queuedUpdate, c.queued);
        EXPECT_FALSE(m_calls.first().quietMode);
        EXPECT_FALSE(m_calls.first().secondQuiet);
    }
}

TEST_F(OnDemandTest, NothingRequestedRefusesStageAndDeploy)
{
    queue(false, {});
    for (const char *word : {"-stage", "-deploy", "-deployreboot"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(run({QLatin1String(word)}), 28);
        EXPECT_EQ(m_printed, QLatin1String(kNothing) + '\n');
        EXPECT_TRUE(m_calls.isEmpty());
    }
    // In the mini-ISO environment the refusal still writes the mode.
    ASSERT_EQ(state().setString(kSettings, "OperationMode", "Online"), 0);
    EXPECT_EQ(run({"-stage"}, Flags{false, true, true}), 28);
    EXPECT_TRUE(log().contains("Setting operation mode to offline after command completion"));
    restart();
    EXPECT_EQ(state().getString(kSettings, "OperationMode"), "Offline");
}

TEST_F(OnDemandTest, StraightRoadsSkipThePreSteps)
{
    struct Case {
        const char *name;
        QStringList line;
        qint32 index;
        bool expiryMarker;
    };
    const Case cases[] = {
        {"offlinehighsecurity", {"-deploy", "offlinehighsecurity"}, 4, false},
        {"serversettings", {"-configure", "serversettings"}, 20, false},
        {"REGISTER after the marker step", {"-register"}, 9, false},
        {"DEREGISTER after the marker step", {"-deregister"}, 10, false},
        {"START with the expiry marker", {"-start"}, 14, true},
        {"DEPLOYFINISH", {"-deployfinish"}, 16, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expiryMarker)
            writeBytes(CRedfishLib::appAccountExpiryMarkerPath(), "expired\n");
        answer(c.index, 0);
        const int result = run(c.line);
        if (!m_calls.isEmpty())
            EXPECT_EQ(result, 0);
        ASSERT_EQ(indices(), QList<qint32>{c.index}) << log().toStdString();
        EXPECT_FALSE(m_calls.first().queuedUpdate);
        EXPECT_FALSE(log().contains("Mode of update is detected as"));
        QFile::remove(CRedfishLib::appAccountExpiryMarkerPath());
    }
    // The service commands take no pre-step: a silent BMC cannot hold
    // them, and START without the marker skips the decision too.
    answer(14, 0);
    EXPECT_EQ(run({"-start"}), 0);
    EXPECT_FALSE(log().contains("Mode of update is detected as"));
}

// What a start costs in the steady state: one state synchronisation (the
// requestor's times it writes move the namespace's ETag, and the local copy
// follows them, so the next start finds both sides equal), and no call sent
// before the session is there, only to be refused and answered by a reset.
TEST_F(OnDemandTest, EachStartSynchronisesOnceAndSendsNothingBeforeItsSession)
{
    FixedTimeSource clock(QDateTime::currentDateTimeUtc());
    ScopedTimeSource installed(&clock);
    answer(2, 34);
    ASSERT_EQ(run({"-status"}), 34);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        clock.m_now = clock.m_now.addSecs(5);
        ASSERT_EQ(run({"-status"}), 34);
        EXPECT_EQ(log().count(QStringLiteral(":: Inside syncFromZEV\n")), 1);
        EXPECT_FALSE(requestsSince(m_from, "PATCH").empty())
            << "the requestor's time is written at every start";
        EXPECT_FALSE(log().contains(QStringLiteral("Reset session...")));
        EXPECT_FALSE(log().contains(QStringLiteral("NoValidSession")));
    }
    // HELP and VERSION use no session: the stored credentials they load
    // log in to nothing.
    for (const qint32 index : {1, 15}) {
        answer(index, 0);
        ASSERT_EQ(run({index == 1 ? "-help" : "-version"}), 0);
        EXPECT_EQ(mark(), m_from) << index;
    }
}

// The operating system's package query runs while the runner waits on the
// BMC, once a command and only on the road that shows its answer, in the
// details block after the synchronisation. Its child never outlives the
// command, on a road that stops early too.
TEST_F(OnDemandTest, TheOsQueryRunsBesideTheStartAndEndsWithIt)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString calls = bin.filePath(QStringLiteral("calls"));
    // An rpm host's answer, a little late, with each start and end noted.
    writeBytes(bin.filePath(QStringLiteral("rpm")),
               "#!/bin/sh\necho start >>'" + calls.toUtf8() +
                   "'\nsleep 0.2\n"
                   "printf 'os-package:redhat-release-8.6-0.1.el8.x86_64\\n8.6\\n0.1.el8\\n'\n"
                   "echo end >>'" +
                   calls.toUtf8() + "'\n");
    ASSERT_TRUE(QFile::setPermissions(bin.filePath(QStringLiteral("rpm")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ":" + path);
    const auto noted = [&] {
        QFile f(calls);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };

    answer(2, 34);
    EXPECT_EQ(run({"-status"}), 34);
    EXPECT_EQ(noted(), QStringLiteral("start\nend\n"));
    const QString text = log();
    const int sync = text.indexOf(QStringLiteral("Inside syncFromZEV"));
    const int details = text.indexOf(QStringLiteral("OS and Oxa details:"));
    const int mode = text.indexOf(QStringLiteral("Mode of update is detected as"));
    EXPECT_LT(sync, details);
    EXPECT_LT(details, mode);
    EXPECT_TRUE(text.contains(QStringLiteral("|          OS Name: Red Hat Linux ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("|          OS Version: 8.6 "))) << text.toStdString();

    // Roads that show no details start no query.
    const struct {
        const char *name;
        QStringList line;
        qint32 index;
    } quiet[] = {
        {"HELP", {"-help"}, 1},
        {"offlinehighsecurity", {"-deploy", "offlinehighsecurity"}, 4},
        {"REGISTER", {"-register"}, 9},
    };
    for (const auto &c : quiet) {
        SCOPED_TRACE(c.name);
        QFile::remove(calls);
        answer(c.index, 0);
        (void)run(c.line);
        EXPECT_EQ(noted(), QString());
        EXPECT_FALSE(log().contains(QStringLiteral("OS and Oxa details:")));
    }

    // Stopped by the reachability check: the query started beside it is
    // ended with the runner (not waited for), and shows nothing. The first
    // refusal comes late, as from a busy BMC, so the query surely began.
    QFile::remove(calls);
    unreachable();
    Json::Value slow;
    slow["kind"] = "status";
    slow["status"] = 500;
    slow["method"] = "GET";
    slow["path"] = kProduct;
    slow["delay_ms"] = 2000;
    m_bmc.command("rest-fault", slow);
    EXPECT_EQ(run({"-status"}), 1);
    EXPECT_TRUE(log().contains(kUnreachable));
    EXPECT_TRUE(noted().startsWith(QStringLiteral("start\n"))) << noted().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("OS Name")));
    qputenv("PATH", path);
}

TEST_F(OnDemandTest, RecoveryMarker)
{
    writeBytes(kRecoveryMarker, "");
    answer(2, 34);
    // A service instance: the holder of this directory's service lock.
    QFile::remove(QStringLiteral("/tmp/svcbin/kiv"));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/tmp/svcbin")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TEST_LOCKER_PATH), QStringLiteral("/tmp/svcbin/kiv")));
    {
        QProcess service;
        service.start(QStringLiteral("/tmp/svcbin/kiv"),
                      {QLatin1String(kBin), QStringLiteral("/svc")});
        ASSERT_TRUE(service.waitForReadyRead(20000));
        ASSERT_EQ(service.readLine(), QByteArray("ready\n"));
        EXPECT_EQ(run({"-status"}), 1);
        EXPECT_EQ(m_printed,
                  "KIV initialization is in progress, please retry the command later.\n");
        EXPECT_TRUE(m_calls.isEmpty());
        service.kill();
        service.waitForFinished(20000);
    }
    // Without a service the initialisation is finished first.
    answer(16, 5);
    EXPECT_EQ(run({"-status"}), 1);
    EXPECT_EQ(indices(), QList<qint32>{16});
    answer(16, 0);
    EXPECT_EQ(run({"-status"}), 34);
    EXPECT_EQ(indices(), (QList<qint32>{16, 2}));
}

TEST_F(OnDemandTest, MiniIsoWritesOfflineModeForAllButDeregister)
{
    for (qint32 index : {2, 10}) {
        SCOPED_TRACE(index);
        ASSERT_EQ(state().setString(kSettings, "OperationMode", "Online"), 0);
        answer(index, 0);
        EXPECT_EQ(run({index == 2 ? "-status" : "-deregister"}, Flags{false, true, true}), 0);
        restart();
        EXPECT_EQ(state().getString(kSettings, "OperationMode"),
                  index == 10 ? "Online" : "Offline");
    }
}

TEST_F(OnDemandTest, ExecutorExceptionsReachTheCaller)
{
    Factory::testSeams().substitutes.insert(
        2, [](const Factory::SubstitutedCall &) -> CCommandExecutorSharedPtr {
            throw std::runtime_error("scripted");
        });
    EXPECT_THROW(run({"-status"}), std::runtime_error);
    // Nothing is left behind for the next command.
    answer(2, 34);
    EXPECT_EQ(run({"-status"}), 34);
}

TEST_F(OnDemandTest, ResultsAndTheGatherLogsFlag)
{
    answer(2, 28);
    EXPECT_EQ(run({"-status"}), 28);
    Factory::testSeams().substitutes.insert(
        2, [](const Factory::SubstitutedCall &) { return CCommandExecutorSharedPtr(); });
    EXPECT_EQ(run({"-status"}), 1);
    EXPECT_TRUE(log().contains("Object creation failed for command command 2"));

    // A virtual-NIC BMC (type 7) sets no flag; a CONFIGURE that returns 0
    // clears one set before.
    answer(4, 0);
    queue(true, {"Pending"});
    EXPECT_EQ(run({"-deploy"}), 0);
    EXPECT_FALSE(CGlobal::m_gatherLogsOnExit);
    CGlobal::m_gatherLogsOnExit = true;
    answer(20, 3);
    EXPECT_EQ(run({"-configure", "serversettings"}), 3);
    EXPECT_TRUE(CGlobal::m_gatherLogsOnExit);
    answer(20, 0);
    EXPECT_EQ(run({"-configure", "serversettings"}), 0);
    EXPECT_FALSE(CGlobal::m_gatherLogsOnExit);
}

#ifdef STATE_CHANNEL_ROAD
// A generation-6 BMC over the channel: no task queue, so the baseline mode,
// which recovers first; the results 28, 57 and 58 let the command go on.
TEST_F(OnDemandTest, AnOlderBmcRecoversBeforeTheCommand)
{
    const Flags older{false, false, false};
    for (int recovered : {28, 57, 58}) {
        SCOPED_TRACE(recovered);
        answer(18, recovered);
        answer(2, 34);
        EXPECT_EQ(run({"-status"}, older), 34);
        EXPECT_TRUE(log().contains(QStringLiteral("Mode of update is detected as 85.")))
            << log().toStdString();
        ASSERT_EQ(indices(), (QList<qint32>{18, 2}));
        EXPECT_FALSE(m_calls.first().quietMode);
        EXPECT_FALSE(m_calls.last().queuedUpdate);
    }
    answer(18, 5);
    EXPECT_EQ(run({"-status"}, older), 5);
    EXPECT_TRUE(m_printed.contains(QStringLiteral("VR KIV Recovery failed")));
    EXPECT_EQ(indices(), QList<qint32>{18});
}

// Not a virtual-NIC BMC: DEPLOY and CONFIGURE ask for the logs at exit.
TEST_F(OnDemandTest, AnOlderBmcGathersLogsForDeployAndConfigure)
{
    const Flags older{false, false, false};
    answer(18, 28);
    answer(4, 3);
    EXPECT_EQ(run({"-deploy"}, older), 3);
    EXPECT_TRUE(CGlobal::m_gatherLogsOnExit);
    CGlobal::m_gatherLogsOnExit = false;
    answer(20, 3);
    EXPECT_EQ(run({"-configure", "serversettings"}, older), 3);
    EXPECT_TRUE(CGlobal::m_gatherLogsOnExit);
    answer(2, 34);
    CGlobal::m_gatherLogsOnExit = false;
    EXPECT_EQ(run({"-status"}, older), 34);
    EXPECT_FALSE(CGlobal::m_gatherLogsOnExit);
}
#endif

} // namespace
