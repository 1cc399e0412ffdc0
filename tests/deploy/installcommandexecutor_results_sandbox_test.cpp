// The end of a deploy inside sim/sandbox: the engine's install details as
// the fake engine leaves them, the state interface over the HTTPS road to
// the emulated BMC, the real reboot and verify executors (the recording
// "/sbin/shutdown" stub, the fake engine's verify run), the register
// stand-in, and a fixed wall clock whose sleeps are recorded and cut
// short. Installed in /opt/kiv/bin, so the document directory and the
// configuration backup are the agent's own.
#include "enginetestsupport.h"
#include "stateinterfacefixture.h"

#include "app/deploy/installcommandexecutor.h"
#include "app/framework/commandexecutorfactory.h"
#include "app/service/vrtoolslinuxservicemanager.h"
#include "app/verify/verifycommandexecutor.h"
#include "core/cryptointerface.h"
#include "engines/activate/rebootcommandexecutor.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/status/report.h"
#include "standins.h"
#include "systeminventory.h"
#include "timesource.h"
#include "zevadapter_testsupport.h"

#include <QJsonArray>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <climits>
#include <functional>
#include <memory>

// Runs the closing step of a deploy against an emulated BMC and a fake engine, then checks the
// request state, message, stored inventory, console text, shutdown calls and waits it leaves. A
// test prepares settings and inventory, writes the engine's install details with details() and
// calls run(), which marks the request, log, shutdown and sleep records so that the helpers can
// look at that run alone. The wall clock stands still, which makes times and durations exact.
// Tests that loop over cases keep one emulator and one document directory, so a case sets again
// what it depends on and an earlier one changed.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
// Both overloads stand in the global namespace because gtest finds PrintTo by argument-dependent
// lookup, and that is where the Qt types live. Inside the anonymous namespace below they would not
// be found for these types. The bar between items shows in a failure message where one string ends
// and the next begins.
inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '[' << list.join(QLatin1Char('|')).toStdString() << ']';
}

namespace {

using namespace statetest;
namespace et = enginetest;

// The two staging directories hold engines of different releases. The release decides the path of
// the install details and whether a failed install is reported with message 103 or 48.
const QString kStage81 = QStringLiteral("/var/tmp/kiv/stage81");
const QString kStage74 = QStringLiteral("/var/tmp/kiv/stage74");
const QString kBin = QStringLiteral("/opt/kiv/bin");
const QString kBackup = QStringLiteral("/opt/kiv/config/backup_cfg_installing.dat");
const QString kReport = QStringLiteral("/var/tmp/kiv/logs/kiv_deploy_results.txt");
// Local time as fourteen digits without a zone: half past midnight on 16 December 2026 is
// "20261216003000".
const QString kFormat = QStringLiteral("yyyyMMddhhmmss");
// makeStaging() writes a file for each of these names, so an inventory that lists another name,
// such as "gone.rpm", refers to a package that is not staged.
const QStringList kPackages = {QStringLiteral("a.rpm"), QStringLiteral("b.rpm"),
                               QStringLiteral("c.rpm")};
// The uptime the sandbox reports, whole seconds.
constexpr qint64 kUptimeSeconds = 1000;
// executionDetails() puts this code into the engine's file, and the failure tests expect it back
// as the single additional message.
const char kErrorCode[] = "RUX.Startup.BadInputFile";

// A fixed wall clock and a monotonic clock that moves only by the sleeps
// asked of it; every sleep is recorded and lasts at most 20 ms, so the
// engine's and the emulator's own waits still pass.
class RecordingClock : public CTimeSource
{
public:
    // Stays at the value SetUp gave it however much is slept. The mutex does not cover m_now, so
    // set it before the clock is installed and other threads can read it.
    QDateTime now() override { return m_now; }
    // Advances by the full time asked for in sleep(), not by the shortened real one, so a loop
    // that waits for a deadline sees its time pass.
    qint64 monotonicMs() override
    {
        QMutexLocker lock(&m_mutex);
        return m_monotonicMs;
    }
    void sleep(const struct timespec &interval) override
    {
        // Whole milliseconds: 1 s and 500000000 ns give 1500. A rest below a millisecond is
        // dropped from both the record and the monotonic clock.
        const qint64 ms = qint64(interval.tv_sec) * 1000 + interval.tv_nsec / 1000000;
        {
            // The lock covers only the bookkeeping and is released before the real sleep, so other
            // threads can read the clock or sleep meanwhile.
            QMutexLocker lock(&m_mutex);
            m_sleepsMs.append(ms);
            m_monotonicMs += ms;
        }
        // This takes care of sleeps below a second. With whole seconds the nanoseconds may be 0,
        // and 3 s would become no sleep at all, so the next step sets a flat 20 ms for those.
        struct timespec shortened = {0, std::min<long>(interval.tv_nsec, 20000000L)};
        if (interval.tv_sec > 0)
            shortened.tv_nsec = 20000000L;
        CTimeSource::sleep(shortened);
    }
    // Hands out a copy taken under the lock, so a caller can walk through it while other threads
    // go on sleeping.
    QList<qint64> sleeps()
    {
        QMutexLocker lock(&m_mutex);
        return m_sleepsMs;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_sleepsMs.clear();
    }
    QDateTime m_now;

private:
    QMutex m_mutex;
    QList<qint64> m_sleepsMs;
    qint64 m_monotonicMs = 1000000;
};

// The executor the operations act for: prints (no quiet flag) and logs.
class DriverExecutor : public CCommandExecutor
{
public:
    explicit DriverExecutor(CKIVMetaDataInterface *state) : CCommandExecutor(false, false, state) {}
    int execute() override { return 0; }
    bool isCommandAllowed() override { return true; }
};

// Answers as told and counts its runs (the configuration import).
class AnsweringExecutor : public CCommandExecutor
{
public:
    // The counter is held by reference, so the caller's variable must outlive the executor and
    // whatever factory creates it.
    AnsweringExecutor(CKIVMetaDataInterface *state, int answer, int &runs)
        : CCommandExecutor(true, true, state), m_answer(answer), m_runs(runs)
    {
    }
    // The import test treats 0 as success and any other answer as a failed import.
    int execute() override
    {
        ++m_runs;
        return m_answer;
    }
    bool isCommandAllowed() override { return true; }

private:
    int m_answer;
    int &m_runs;
};

// The command index of the configuration import.
constexpr qint32 kImportConfig = 7;

// The stub's "shutdown" calls since the mark, each as its fields.
class ShutdownRecord
{
public:
    // The mark is a byte length, which works as long as the stub log only grows. Before the first
    // stub call there is no log, read() gives nothing and the mark is 0.
    void mark() { m_offset = read().size(); }
    QList<QStringList> since() const
    {
        // Each log line is split at tabs into the program's name and its arguments: "shutdown",
        // "-r", "--", "now" becomes {-r, --, now}. Lines of other programs are passed over, and
        // skipping empty parts keeps the final newline from adding an entry.
        QList<QStringList> calls;
        for (const QString &line :
             QString::fromUtf8(read().mid(m_offset)).split('\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split('\t');
            if (fields.first() == QLatin1String("shutdown"))
                calls.append(fields.mid(1));
        }
        return calls;
    }
    static QByteArray read()
    {
        QFile f(qEnvironmentVariable("KIV_SIM_RECORD") + QStringLiteral("/stubs.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    int m_offset = 0;
};

// Standard output while the call runs.
QString captured(const std::function<void()> &call)
{
    // Descriptor 1 itself is redirected, not just a stream object, so output of child processes
    // that inherit it is caught as well.
    QTemporaryFile out;
    (void)out.open();
    // Text still buffered from before the call would otherwise be flushed into the file and
    // counted as the call's output.
    fflush(stdout);
    const int saved = dup(1);
    dup2(out.handle(), 1);
    call();
    // The call's last buffered text must reach the file before descriptor 1 is put back, or it
    // would go to the real output and be missing from the result.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The duplicated descriptor shares its offset with this file, so after the call the position
    // is at the end of the text and has to go back before reading.
    out.seek(0);
    return QString::fromUtf8(out.readAll());
}

// Creates missing parent folders and replaces earlier content. True means that the file opened and
// took every byte.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A missing file and an empty one both read as empty, so tests that care about the difference
// check the file's existence separately.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id;
}

QByteArray quoted(const QByteArray &text)
{
    // A JSON document needs an array or object at the top, so the text goes into a one-element
    // array and the brackets are cut off again: ["a"] becomes "a" with its quotes and escapes in
    // place.
    QJsonArray a{QString::fromUtf8(text)};
    const QByteArray doc = QJsonDocument(a).toJson(QJsonDocument::Compact);
    return doc.mid(1, doc.size() - 2);
}

// The verify run's report: NAMES still need installing.
QByteArray verifyScenario(const QStringList &left)
{
    QByteArray xml = "<?xml version=\"1.0\"?><combinedreport><updatetobeappliedreport><system>";
    // With nothing left the whole needs_install element is absent, and that is how a successful
    // verification looks here. A name b.rpm yields the component "Name b.rpm", matching what
    // inventory() stores.
    if (!left.isEmpty()) {
        xml += "<needs_install>";
        for (const QString &n : left)
            xml += "<component><filename>" + n.toUtf8() + "</filename><name>Name " + n.toUtf8() +
                   "</name><version>1.0</version></component>";
        xml += "</needs_install>";
    }
    xml += "</system></updatetobeappliedreport></combinedreport>";
    // The report is XML inside a JSON string, so its own double quotes have to be escaped by
    // quoted().
    return "{\"verify\":{\"report\":" + quoted(xml) + "}}";
}

// One component of the install details.
struct Installed {
    const char *name;
    bool success;
    // Written independently of the success flag, so a case must keep the two in agreement itself.
    const char *result;
};

// The install details as the fake engine's "install_details" leaves them.
QByteArray installDetails(const QByteArray &nodeCode, const QList<Installed> &components)
{
    // IsInstallerSuccess stays true even with failing node codes such as -3, so the different
    // outcomes in these tests come from the node code and the components.
    QByteArray xml = "<?xml version=\"1.0\"?><InstallDetails>"
                     "<IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>" +
                     nodeCode + "</NodeReturnCode><ComponentResults>";
    // Names and results go in without XML escaping and must not contain characters such as & or <.
    for (const Installed &c : components)
        xml += QByteArray("<Component><ComponentName>") + c.name +
               "</ComponentName><InstalledVersion>2.0</InstalledVersion>"
               "<PreviousVersion>1.0</PreviousVersion><IsComponentSuccess>" +
               (c.success ? "true" : "false") + "</IsComponentSuccess><ComponentReturnCode>" +
               c.result + "</ComponentReturnCode></Component>";
    return xml + "</ComponentResults></InstallDetails>";
}

// a.rpm asks for a restart even when a test combines this list with node code 0 or 3. Those tests
// still expect the path without a reboot, so the node code decides and not the component. The same
// entry is why NodeStatus reads "SuccessRebootRequired" after an online deploy.
const QList<Installed> kAllInstalled = {{"a.rpm", true, "SuccessRebootRequired"},
                                        {"b.rpm", true, "Success"},
                                        {"c.rpm", true, "Success"}};

// A null record reads as an empty string, so a comparison fails normally instead of crashing the
// test.
QString str(const HSharedPtr &r, const char *name)
{
    bool ok = false;
    return r ? r->getString(QString::fromLatin1(name), ok) : QString();
}

class DeployResultsTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // This is the moment the deploy ends. The default start time set further down is 00:30,
        // which makes a deploy time of 1800 seconds.
        const QDateTime start(QDate(2026, 12, 16), QTime(1, 0, 0), Qt::LocalTime);
        m_clock.m_now = start;
        CTimeSource::install(&m_clock);
        registerAgent();
        put(kServerPath, kValidServer);
        put(kAppliancePath, kValidServer);
        CGlobal::m_lockDir = QDir(kBin);
        // The flag and the environment variable belong to the whole process, and a test can turn
        // the minimal-ISO environment on. Both SetUp and TearDown therefore put them back.
        CGlobal::m_isMiniIsoMode = false;
        qunsetenv("MINISOBRAMBLE");
        CCryptoInterface::setWrapKey(QString());
        et::clearFakeState();
        QFile::remove(KivStandins::controlPath());
        QFile::remove(KivStandins::callLogPath());
        QDir().mkpath("/var/log/rux");
        // Staging is built once and kept for later tests. The two directories are made together,
        // so the first one's presence stands for both.
        if (!QFileInfo::exists(kStage81)) {
            QString error;
            ASSERT_TRUE(makeStaging(kStage81, {}, &error)) << error.toStdString();
            ASSERT_TRUE(makeStaging(kStage74, {"--release", "7.4.2"}, &error))
                << error.toStdString();
        }
        // Both releases' paths are emptied, so a test that does not call details() really has no
        // install details, whichever release ran before.
        for (bool is8 : {true, false})
            QFile::remove(CVRRUXAdapter::getInstallDetailsFilePath(is8));
        (void)CVRRUXAdapter::removeExecutionDetailsFiles();
        QFile::remove(kBackup);
        QFile::remove(kReport);
        // The report test puts a plain file where the logs folder belongs. If it stopped halfway,
        // that file would keep every later report from being written, so it is removed here.
        QFileInfo logs(QFileInfo(kReport).path());
        if (logs.isFile() || logs.isSymLink())
            QFile::remove(logs.filePath());

        useStaging(kStage81);
        set(kSettings, "RequestStatus", "Installing");
        set(kSettings, "UpdateSubOperationAllowed", "Ignore");
        set(kVrKiv, "Mode", "ondemand");
        set(kVrKiv, "Verify", "noAutoVerify");
        set(kVrKiv, "LastBootUptime", "None");
        set(kVrKiv, "OperationRequestor", "OS Administrator");
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", false), 0);
        // No client wait by default; tests that check the wait set their own number of seconds.
        waitSeconds(0);
        // The options are read, changed and written back as a whole, so options not named here
        // keep their values.
        HSharedPtr options = state().getHIntent(kSettings, QStringLiteral("RebootOptions"));
        ASSERT_TRUE(options);
        options->setString(QStringLiteral("Action"), QStringLiteral("Always"));
        options->setString(QStringLiteral("RebootMessage"), QStringLiteral("deploy by test"));
        ASSERT_EQ(state().setHIntent(kSettings, QStringLiteral("RebootOptions"), options), 0);
        inventory(kPackages, QStringLiteral("20261216003000"));
        // By default the verify run finds nothing left to install, so an online deploy without a
        // reboot ends as verified.
        ASSERT_TRUE(et::writeScenario(verifyScenario({})));
    }
    void TearDown() override
    {
        // The stub's exit status lives in a file that survives the test, and a left-over failure
        // would make later restarts fail.
        stubExit(0);
        qunsetenv("MINISOBRAMBLE");
        CGlobal::m_isMiniIsoMode = false;
        // The clock is a member of the fixture, so the installed pointer has to be taken back
        // before the fixture is destroyed.
        CTimeSource::install(nullptr);
        StateInterfaceTest::TearDown();
    }

    // Writes a line such as "shutdown=1", from which the stub takes its exit status. A status
    // other than 0 makes the restart fail.
    static void stubExit(int status)
    {
        ASSERT_TRUE(writeBytes(QStringLiteral("/usr/lib/kiv-sim/stub-exit"),
                               QByteArray("shutdown=") + QByteArray::number(status) + '\n'));
    }
    // Returns a bool instead of asserting, so that SetUp can stop. The error text comes from
    // makeEngineDir(); a package that cannot be written returns false without adding one.
    static bool makeStaging(const QString &dir, const QStringList &options, QString *error)
    {
        if (!et::makeEngineDir(dir, options, error))
            return false;
        for (const QString &name : kPackages)
            if (!writeBytes(dir + "/" + name, "package " + name.toUtf8()))
                return false;
        return true;
    }
    void set(const QString &ns, const char *key, const QString &value)
    {
        // A fatal assertion in a helper leaves only the helper. The test is marked as failed but
        // carries on with its next statement.
        ASSERT_EQ(state().setString(ns, QLatin1String(key), value), 0) << key;
    }
    void waitSeconds(qint32 seconds)
    {
        ASSERT_EQ(state().setInt(kSettings, QStringLiteral("WaitTimeInSeconds"), seconds), 0);
    }
    // The staging directory and the engine digests change together, so the state does not name one
    // engine while holding the digests recorded for another.
    void useStaging(const QString &dir)
    {
        set(kVrKiv, "StagingDirectory", dir);
        CVRRUXAdapter engine(dir, dir, &state(), false, CVRRUXAdapter::isRUXVersion8OrLater(dir));
        ASSERT_EQ(engine.recordEngineDigests(), 0);
    }
    // The inventory a stage leaves: FILES ready to deploy; START null
    // leaves out "DeployStartTime".
    void inventory(const QStringList &files, const QString &start)
    {
        HSharedPtr r(new CSystemInventory());
        HIntentList list;
        for (const QString &file : files) {
            HSharedPtr e(new CHIntent(QStringLiteral("CHIntent")));
            e->setString(QStringLiteral("ComponentFileName"), file);
            e->setString(QStringLiteral("ComponentName"), "Name " + file);
            e->setString(QStringLiteral("ComponentType"), QStringLiteral("Driver"));
            e->setString(QStringLiteral("DeploymentResult"), QStringLiteral("ReadyToDeploy"));
            list << e;
        }
        ASSERT_TRUE(
            CSystemInventory::setRecordList(*r, QStringLiteral("ComponentInventory"), list));
        r->setString(QStringLiteral("NodeStatus"), QStringLiteral("ReadyToDeploy"));
        // The test is for null and not for empty: QString() leaves the key out, while an empty
        // text would be stored as an empty start time.
        if (!start.isNull())
            r->setString(QStringLiteral("DeployStartTime"), start);
        // The deploy does not compute these two values itself. They are here so that
        // DeployTimeFromTheStartTime can check that storing the results keeps what the stage
        // wrote.
        r->setString(QStringLiteral("BundleVersion"), QStringLiteral("2026.12.0"));
        r->setLongLong(QStringLiteral("TotalStageTimeInSecs"), 640);
        ASSERT_EQ(state().setSystemInventory(r), 0);
    }
    // The engine's install details for the staging directory's release.
    void details(const QByteArray &nodeCode, const QList<Installed> &components = kAllInstalled,
                 bool is8 = true)
    {
        // The path depends on the release, so is8 has to match the staging directory in use or the
        // deploy will not find the file.
        ASSERT_TRUE(writeBytes(CVRRUXAdapter::getInstallDetailsFilePath(is8),
                               installDetails(nodeCode, components)));
    }
    void executionDetails()
    {
        // A start-up error with its code, the source of the additional message when the node code
        // names no specific failure or there are no install details.
        ASSERT_TRUE(writeBytes(QStringLiteral("/var/log/rux/RUX_Execution_Details_1.xml"),
                               QByteArray("<?xml version=\"1.0\"?><executiondetails><startuperror>"
                                          "true</startuperror><errorreport><errorcode>") +
                                   kErrorCode + "</errorcode></errorreport></executiondetails>"));
    }

    // completeDeploy for a driver executor with the real reboot and verify
    // executors and the register stand-in; the console text in m_console.
    int run(bool offline, bool reboot = false, bool verifyRefuses = false)
    {
        // The state before the run is the baseline for statesWritten(). It and the marks are taken
        // before anything is executed, so earlier requests, log text, shutdown calls and sleeps do
        // not count for this run.
        m_stateBefore = request();
        m_mark = mark();
        m_logMark = m_log.text().size();
        m_shutdown.mark();
        m_clock.clear();
        DriverExecutor driver(&state());
        const CCommandExecutorSharedPtr registration(
            new CStandinExecutor(CStandinExecutor::Register, &state()));
        const CCommandExecutorSharedPtr deregistration(
            new CStandinExecutor(CStandinExecutor::Deregister, &state()));
        const CCommandExecutorSharedPtr restart(
            new CRebootCommandExecutor(false, false, &state(), false, false));
        // Overrides the Verify value the case has set, just before the verify executor is built,
        // to make it refuse.
        if (verifyRefuses)
            set(kVrKiv, "Verify", "noVerify");
        const CCommandExecutorSharedPtr verify(new CVerifyCommandExecutor(
            false, false, &state(), deregistration,
            CVRToolsServiceManagerSharedPtr(new CVRToolsLinuxServiceManager(m_rest.get())), true,
            false));
        // No test expects -1, so a result that was never assigned cannot pass for a real one.
        int result = -1;
        m_console = captured([&] {
            result = CInstallCommandExecutor::completeDeploy(&driver, &state(), &adapter(),
                                                             m_rest.get(), offline, false, reboot,
                                                             registration, restart, verify);
        });
        return result;
    }
    bool shown(const QString &text) const { return m_console.contains(text); }
    // The mark is a count of characters in the log text, so it has to be taken from the same
    // text() it is applied to.
    QString runLog() const { return m_log.text().mid(m_logMark); }

    // A key as the emulator and the local document hold it.
    QString both(const char *path, const QString &document, const char *key)
    {
        // A difference between the two copies fails the test right here. Every use of request(),
        // message() or lastBoot() therefore also checks that the BMC and the local document agree;
        // a key missing in both reads as empty on each side and counts as agreement.
        const std::string bmc = resource(path)[key].asString();
        const QString local = documentObject(document).value(QLatin1String(key)).toString();
        EXPECT_EQ(QString::fromStdString(bmc), local) << key;
        return local;
    }
    QString request() { return both(kSettingsPath, kSettingsData, "RequestStatus"); }
    QString message() { return both(kSettingsPath, kSettingsData, "MessageID"); }
    QString lastBoot() { return both(kProduct, kData, "LastBootUptime"); }
    // The additional messages in the BMC: id, then its arguments.
    QList<QStringList> additional()
    {
        QList<QStringList> out;
        const Json::Value settings = resource(kSettingsPath);
        for (const Json::Value &e : settings["AdditionalMessageIDs"]) {
            // Entries without an id are left out, so the expected lists name only messages that
            // are in use.
            if (e["MessageID"].asString().empty())
                continue;
            QStringList entry{QString::fromStdString(e["MessageID"].asString())};
            for (const Json::Value &a : e["MessageArgs"])
                entry << QString::fromStdString(a.asString());
            out << entry;
        }
        return out;
    }
    // The request states the BMC went through since the run's start, in
    // order (whole-record writes repeat the state they carry).
    QStringList statesWritten()
    {
        QStringList out;
        // Starting from the state before the run hides writes that merely repeat it. After
        // "Installing", the writes Installing, Activating, Activating, Activated give {Activating,
        // Activated}.
        QString last = m_stateBefore;
        // Accepts spaces around the colon, so compact and indented bodies both match. An empty
        // state does not match and is passed over.
        static const QRegularExpression re(QStringLiteral("\"RequestStatus\"\\s*:\\s*\"(\\w+)\""));
        for (const Request &r : requestsSince(m_mark)) {
            if (r.method == "GET" || !samePath(r.path, kSettingsPath))
                continue;
            const auto m = re.match(QString::fromStdString(r.body));
            if (m.hasMatch() && m.captured(1) != last)
                out << (last = m.captured(1));
        }
        return out;
    }
    // Index of the first write since the run's start whose body holds TEXT.
    int firstWrite(const std::string &text)
    {
        // The index counts every request, reads included, so the results of two calls can be
        // compared for order. Without a match it is -1, which would compare as earliest; callers
        // must rule that out first.
        int i = 0;
        for (const Request &r : requestsSince(m_mark)) {
            if (r.method != "GET" && r.body.find(text) != std::string::npos)
                return i;
            ++i;
        }
        return -1;
    }
    static bool samePath(std::string path, const char *expected)
    {
        // The query and trailing slashes are cut and case is ignored, so "/A/b/?x=1" equals
        // "/a/B". Only the case of the expected path is adjusted, so it must come without a query
        // or a trailing slash.
        const size_t query = path.find('?');
        if (query != std::string::npos)
            path.resize(query);
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return lower(path) == lower(expected);
    }
    size_t inventoryWrites()
    {
        size_t n = 0;
        // Each comparison adds 1 or 0. Reads of the inventory do not count, whatever write method
        // is used does.
        for (const Request &r : requestsSince(m_mark))
            n += r.method != "GET" && samePath(r.path, kInventoryPath);
        return n;
    }
    HSharedPtr storedInventory()
    {
        // Reads through the state interface, as the program does. Tests that want one particular
        // copy use documentObject() or resource() instead.
        HSharedPtr local(new CSystemInventory());
        EXPECT_EQ(state().getSystemInventory(local), 0);
        return local;
    }
    int registrations()
    {
        int n = 0;
        for (const QByteArray &line : readBytes(KivStandins::callLogPath()).split('\n'))
            n += line.contains("\"executor\":\"register\"");
        return n;
    }
    bool engineVerified()
    {
        // Looks at all records since the last clearFakeState(), not since the run's mark, so a
        // test with several cases has to clear them between runs.
        for (const QJsonObject &r : et::records())
            if (r.value("operation").toString() == QLatin1String("verify"))
                return true;
        return false;
    }
    // The boot time is the clock minus the uptime: 01:00:00 less 1000 seconds is 00:43:20, so the
    // text is "20261216004320".
    QString bootText() const { return m_clock.m_now.addSecs(-kUptimeSeconds).toString(kFormat); }
    // The client waits, each the total of its run of pieces of at most a
    // second; the reboot pause is not one of them.
    QList<qint64> waits()
    {
        QList<qint64> out;
        bool inRun = false;
        for (qint64 ms : m_clock.sleeps()) {
            // The reboot executor's own pause is dropped, and it also separates the pieces before
            // it from those after it.
            if (ms == CRebootCommandExecutor::PAUSE_SECONDS * 1000) {
                inRun = false;
                continue;
            }
            // A new total starts after a finished run, and also for a sleep longer than a second,
            // which cannot be a piece of a client wait. The first sleep always gets here, so
            // last() below never meets an empty list.
            if (!inRun || ms > 1000)
                out << 0;
            out.last() += ms;
            // Only a full second keeps the run open. Three sleeps of 1000 add up to 3000, while
            // 1000, 500, 1000 give 1500 and then 1000.
            inRun = ms == 1000;
        }
        return out;
    }

    RecordingClock m_clock;
    ShutdownRecord m_shutdown;
    QString m_console;
    QString m_stateBefore;
    size_t m_mark = 0;
    int m_logMark = 0;
};

// ---------------------------------------------------------------- reboot required

TEST_F(DeployResultsTest, RebootRequiredOnlinePendsTheReboot)
{
    const struct {
        const char *what;
        const char *mode;
        const char *subOperation;
        bool reboot;
        // The stored message and the returned result can differ: autodeploy with StageDeployReboot
        // stores 83 but still returns 34. The comparison ignores case, and the mode
        // autodeployreboot does not count as autodeploy.
        int message;
        int result;
        // Whether shutdown was called, not whether it worked; the failing restart has true here as
        // well. The mode and sub-operation alone do not cause a call, only the reboot argument of
        // run() does.
        bool restarted;
        int shutdownExit;
        const char *finalState;
    } cases[] = {
        {"on demand", "ondemand", "Ignore", false, 34, 34, false, 0, "InstalledPendingReboot"},
        {"on demand with reboot", "ondemand", "Ignore", true, 34, 34, true, 0, "Activating"},
        {"the restart fails", "ondemand", "Ignore", true, 56, 56, true, 1, "ActivateFailed"},
        {"autodeploy asked to reboot", "autodeploy", "StageDeployReboot", false, 83, 34, false, 0,
         "InstalledPendingReboot"},
        {"autodeploy in capitals", "AUTODEPLOY", "stagedeployREBOOT", false, 83, 34, false, 0,
         "InstalledPendingReboot"},
        {"autodeployreboot asked to reboot", "autodeployreboot", "StageDeployReboot", false, 34, 34,
         false, 0, "InstalledPendingReboot"},
        {"autodeploy without a reboot request", "autodeploy", "StageDeploy", false, 34, 34, false,
         0, "InstalledPendingReboot"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", "Installing");
        set(kSettings, "UpdateSubOperationAllowed", c.subOperation);
        set(kVrKiv, "Mode", c.mode);
        waitSeconds(7);
        stubExit(c.shutdownExit);
        QFile::remove(kReport);
        details("1");
        EXPECT_EQ(run(false, c.reboot), c.result);
        EXPECT_EQ(message(), getMessageKey(c.message));
        // The pending state is written before the restart is tried, even where the run ends in
        // Activating or ActivateFailed. value(0) gives an empty string if nothing was written, so
        // the check fails without a crash.
        EXPECT_EQ(statesWritten().value(0), QStringLiteral("InstalledPendingReboot"));
        EXPECT_EQ(request(), QString::fromLatin1(c.finalState));
        EXPECT_TRUE(shown("Deployment successful\nReboot required\n")) << m_console.toStdString();
        EXPECT_TRUE(shown("For more details use kiv -status command or review " + kReport));
        EXPECT_TRUE(QFileInfo(kReport).isFile());
        EXPECT_EQ(lastBoot(), bootText());
        EXPECT_FALSE(engineVerified()) << "no verification before the reboot";
        const QList<QStringList> calls = m_shutdown.since();
        if (c.restarted) {
            // Fatal, because first() on an empty list is not allowed.
            ASSERT_EQ(calls.size(), 1);
            // Only the option, the separator and the time are compared; arguments after them are
            // left open.
            EXPECT_EQ(calls.first().mid(0, 3), (QStringList{"-r", "--", "now"}));
        } else {
            EXPECT_TRUE(calls.isEmpty());
        }
        EXPECT_FALSE(m_clock.sleeps().contains(7000)) << "no client wait online";
    }
}

TEST_F(DeployResultsTest, BootTimeIsSavedBeforeTheState)
{
    // LastBootUptime is set back for each round, since the boot time is the same both times and
    // the first round's value would satisfy the second.
    for (bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "online");
        set(kVrKiv, "LastBootUptime", "None");
        details("1");
        (void)run(offline);
        EXPECT_EQ(lastBoot(), bootText());
        // With this order an interruption between the two writes can leave a boot time without the
        // new state, but not the new state without its boot time.
        const int boot = firstWrite(bootText().toStdString());
        const int status = firstWrite("\"RequestStatus\"");
        // firstWrite() gives -1 for a missing write, and -1 would pass the comparison below as the
        // earlier one.
        ASSERT_GE(boot, 0);
        ASSERT_GE(status, 0);
        EXPECT_LT(boot, status);
    }
}

TEST_F(DeployResultsTest, RebootRequiredOfflineActivates)
{
    waitSeconds(3);
    details("1");
    EXPECT_EQ(run(true), 34);
    EXPECT_EQ(request(), QStringLiteral("Activated"));
    EXPECT_EQ(message(), getMessageKey(34));
    EXPECT_TRUE(shown("Reboot required"));
    EXPECT_TRUE(QFileInfo(kReport).isFile());
    // The activation results: what waited for a restart counts as done.
    const HSharedPtr stored = storedInventory();
    const HIntentList entries = CSystemInventory::recordList(*stored, "ComponentInventory");
    ASSERT_EQ(entries.size(), 3);
    // Entry 0 is a.rpm, which the engine reported as SuccessRebootRequired. Offline both the entry
    // and the node become Success, while an online deploy keeps the node at SuccessRebootRequired.
    EXPECT_EQ(str(entries.at(0), "DeploymentResult"), QStringLiteral("Success"));
    EXPECT_EQ(str(stored, "NodeStatus"), QStringLiteral("Success"));
    EXPECT_EQ(QString::fromStdString(
                  resource(kInventoryPath)["ComponentInventory"][0]["DeploymentResult"].asString()),
              QStringLiteral("Success"));
    EXPECT_EQ(waits(), (QList<qint64>{3000}));
    EXPECT_TRUE(m_shutdown.since().isEmpty());

    // Asked to restart, in the minimal-ISO environment the gate admits.
    qputenv("MINISOBRAMBLE", "1");
    set(kSettings, "RequestStatus", "Installing");
    // The second run also goes the offline way, now with a restart asked for. RequestStatus went
    // back to Installing first, so that Activated shows up again as a change.
    details("1");
    EXPECT_EQ(run(true, true), 34);
    EXPECT_TRUE(shown("Reboot required"));
    ASSERT_EQ(m_shutdown.since().size(), 1);
    EXPECT_EQ(m_shutdown.since().first().mid(0, 3), (QStringList{"-r", "--", "now"}));
    EXPECT_EQ(statesWritten().value(0), QStringLiteral("Activated"));
    EXPECT_EQ(waits(), (QList<qint64>{3000})) << "the wait after the restart request";
}

// ---------------------------------------------------------------- no reboot required

TEST_F(DeployResultsTest, NoRebootOfflineActivatesAndWaits)
{
    // Codes 0 and 3 both mean that no restart is needed, and offline they are handled alike.
    for (const char *code : {"0", "3"}) {
        SCOPED_TRACE(code);
        set(kSettings, "RequestStatus", "Installing");
        waitSeconds(3);
        details(code);
        EXPECT_EQ(run(true), 0) << "the write's result, not 34";
        EXPECT_EQ(request(), QStringLiteral("Activated"));
        EXPECT_EQ(message(), getMessageKey(34));
        // Straight to Activated: the Activating step belongs to the verification, which does not
        // run offline.
        EXPECT_EQ(statesWritten(), QStringList{"Activated"});
        EXPECT_EQ(waits(), (QList<qint64>{3000}));
        EXPECT_FALSE(QFileInfo::exists(kReport)) << "no report offline without a reboot";
        EXPECT_FALSE(engineVerified());
        // No restart is pending, so there is no boot time to remember and the value from SetUp
        // stays.
        EXPECT_EQ(lastBoot(), QStringLiteral("None"));
    }
}

TEST_F(DeployResultsTest, NoRebootOnlineVerifiesAtOnce)
{
    const struct {
        const char *what;
        QByteArray code;
        QStringList inventory;
        QStringList left;
        bool refused;
        QStringList states;
        // Message and result are separate again: a missing staged file stores 76, but the run
        // returns 74 like the other failed verifications.
        int message;
        int result;
    } cases[] = {
        {"verified", "0", kPackages, {}, false, {"Activating", "Activated"}, 34, 34},
        {"up to date, verified", "3", kPackages, {}, false, {"Activating", "Activated"}, 34, 34},
        {"staged file missing",
         "0",
         kPackages + QStringList{"gone.rpm"},
         {},
         false,
         {"Activating", "ActivateFailed"},
         76,
         74},
        {"components left",
         "0",
         kPackages,
         {"b.rpm"},
         false,
         {"Activating", "ActivateFailed"},
         74,
         74},
        {"verification refused",
         "0",
         kPackages,
         {},
         true,
         {"Activating", "ActivateFailed"},
         74,
         74},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", "Installing");
        set(kVrKiv, "Verify", "autoVerify");
        waitSeconds(7);
        QFile::remove(kReport);
        // engineVerified() would otherwise still see the verify run of an earlier case.
        et::clearFakeState();
        ASSERT_TRUE(et::writeScenario(verifyScenario(c.left)));
        inventory(c.inventory, QStringLiteral("20261216003000"));
        details(c.code);
        EXPECT_EQ(run(false, false, c.refused), c.result);
        EXPECT_EQ(statesWritten(), c.states);
        EXPECT_EQ(request(), c.states.last());
        EXPECT_EQ(message(), getMessageKey(c.message));
        EXPECT_TRUE(shown("Deployment successful\n"));
        EXPECT_FALSE(shown("Reboot required"));
        EXPECT_TRUE(QFileInfo(kReport).isFile());
        // The engine's verify run happens only when verification is allowed and every file of the
        // inventory is staged. With gone.rpm the check fails before the engine is started.
        EXPECT_EQ(engineVerified(), !c.refused && c.inventory == kPackages);
        EXPECT_FALSE(m_clock.sleeps().contains(7000)) << "no client wait online";
        EXPECT_TRUE(m_shutdown.since().isEmpty());
        // Even with autoVerify on demand nothing is registered, because the verification has
        // already taken place in this run.
        EXPECT_EQ(registrations(), 0);
    }
}

// ---------------------------------------------------------------- failures

TEST_F(DeployResultsTest, FailedComponentsAreNamed)
{
    const struct {
        const char *what;
        QString staging;
        QList<Installed> components;
        // The release decides the message: 103 for release 8, 48 for the older one. Without any
        // failed component in the details the install still fails, only the names are missing.
        int message;
        QStringList arguments;
    } cases[] = {
        {"release 8",
         kStage81,
         {{"a.rpm", false, "Failed"}, {"b.rpm", false, "Failed"}, {"c.rpm", true, "Success"}},
         103,
         {"a.rpm,b.rpm"}},
        {"older release",
         kStage74,
         {{"a.rpm", false, "Failed"}, {"b.rpm", false, "Failed"}, {"c.rpm", true, "Success"}},
         48,
         {"a.rpm,b.rpm"}},
        {"no names", kStage81, kAllInstalled, 103, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", "Installing");
        useStaging(c.staging);
        inventory(kPackages, QString());
        // Node code -3 is the one whose failure message carries component names. The last argument
        // puts the details on the path of the case's release.
        details("-3", c.components, c.staging == kStage81);
        EXPECT_EQ(run(false), c.message);
        EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
        EXPECT_EQ(message(), getMessageKey(c.message));
        // The failed names travel as one argument joined with commas, "a.rpm,b.rpm", not as one
        // argument each.
        EXPECT_EQ(additional(), QList<QStringList>{QStringList{registryId(7)} + c.arguments});
        EXPECT_TRUE(shown("Deployment Failed"));
        EXPECT_FALSE(shown("Deployment successful"));
        EXPECT_FALSE(QFileInfo::exists(kReport));
        // The names travel in the message, never in the stored results.
        EXPECT_FALSE(documentObject(kInventory).contains("FailedComponents"));
        EXPECT_FALSE(resource(kInventoryPath).isMember("FailedComponents"));
        // Entry 2 is c.rpm, which succeeded in every case. Its own result is stored even though
        // the install as a whole failed.
        EXPECT_EQ(
            QString::fromStdString(
                resource(kInventoryPath)["ComponentInventory"][2]["DeploymentResult"].asString()),
            QStringLiteral("Success"));
    }
}

TEST_F(DeployResultsTest, OtherStatusesFailWithTheEngineErrorCode)
{
    const struct {
        const char *what;
        const char *code; // null: no install details
        bool offline;
    } cases[] = {
        {"general failure", "-1", false},        {"bad parameter", "254", false},
        {"unknown code", "42", false},           {"no install details", nullptr, false},
        {"general failure offline", "-1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", "Installing");
        waitSeconds(3);
        executionDetails();
        // The case before may have left its details behind; without this the case with a null code
        // would read those.
        QFile::remove(CVRRUXAdapter::getInstallDetailsFilePath(true));
        if (c.code)
            details(c.code);
        EXPECT_EQ(run(c.offline), 103);
        EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
        EXPECT_EQ(message(), getMessageKey(103));
        // Here the additional message is the engine's own error code, in contrast to the registry
        // message 7 used when node code -3 names components.
        EXPECT_EQ(additional(), QList<QStringList>{QStringList{kErrorCode}});
        EXPECT_TRUE(shown("Deployment Failed"));
        // Only the offline run waits for the client, and it does so after a failure too.
        EXPECT_EQ(waits(), c.offline ? QList<qint64>{3000} : QList<qint64>{});
        EXPECT_TRUE(m_shutdown.since().isEmpty());
    }
}

TEST_F(DeployResultsTest, TimeOutFailsTheInstall)
{
    const struct {
        bool is8;
        int message;
    } cases[] = {{true, 103}, {false, 48}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        set(kSettings, "RequestStatus", "Installing");
        DriverExecutor driver(&state());
        int result = -1;
        // The time-out path is called directly and gets the release as an argument, so it needs
        // neither install details nor run().
        m_console = captured(
            [&] { result = CInstallCommandExecutor::failDeployOnTimeout(&driver, c.is8); });
        EXPECT_EQ(result, c.message);
        EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
        EXPECT_EQ(message(), getMessageKey(c.message));
        EXPECT_TRUE(shown("RUX process is still running after 6 hour; timeout happened\n"
                          "Deployment Failed\n"));
    }
}

// A refused state write on the offline paths still waits before it
// returns, and is never reported as success. One emulator per code.
class RefusedStateWriteTest : public DeployResultsTest,
                              public ::testing::WithParamInterface<const char *>
{
};

TEST_P(RefusedStateWriteTest, OfflineStillWaits)
{
    // The wait and the details have to be in place before the fault is armed, since waitSeconds()
    // writes to the settings itself and would be refused too.
    waitSeconds(3);
    details(GetParam());
    Json::Value f;
    f["method"] = "PATCH";
    f["path"] = kSettingsPath;
    f["status"] = 500;
    // Far more refusals than a run makes attempts, so retrying does not get a write through.
    f["count"] = 1000;
    m_bmc.command("https-fail", f);
    // The result must be neither 0, the value of a successful offline write, nor 34, the value for
    // a required reboot.
    const int result = run(true);
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 34);
    ASSERT_FALSE(waits().isEmpty());
    // Only the last entry is compared, because sleeps between repeated attempts may come before
    // it.
    EXPECT_EQ(waits().last(), 3000) << "the wait comes last";
    EXPECT_FALSE(shown("Reboot required"));
    EXPECT_FALSE(shown("Deployment Failed"));
}

// One code for each offline outcome: 0 needs no reboot, 1 needs one and -1 is a failure.
INSTANTIATE_TEST_SUITE_P(NodeCodes, RefusedStateWriteTest, ::testing::Values("0", "1", "-1"));

// ---------------------------------------------------------------- the results

TEST_F(DeployResultsTest, DeployTimeFromTheStartTime)
{
    const struct {
        const char *what;
        QString start;
        // The difference to the clock's 01:00 on 16 December. From 10:30 the day before that is 14
        // hours 30 minutes, or 52200 seconds, across midnight. A start time that cannot be read
        // gives 0 and does not stop the deploy.
        qint64 seconds;
    } cases[] = {
        {"half an hour", QStringLiteral("20261216003000"), 1800},
        {"a day and more", QStringLiteral("20261215103000"), 52200},
        {"garbage", QStringLiteral("garbage"), 0},
        {"one digit short", QStringLiteral("2026121600300"), 0},
        {"absent", QString(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", "Installing");
        inventory(kPackages, c.start);
        details("1");
        EXPECT_EQ(run(false), 34);
        const QJsonObject local = documentObject(kInventory);
        // Going through QVariant reads the number whether the document holds it as a number or as
        // text.
        EXPECT_EQ(local.value("TotalDeployTimeInSecs").toVariant().toLongLong(), c.seconds);
        EXPECT_EQ(local.value("DeployEndTime").toString(), QStringLiteral("20261216010000"));
        // The text stays as it was, even when it is not a time. For the absent case the missing
        // key reads as empty, which equals QString().
        EXPECT_EQ(local.value("DeployStartTime").toString(), c.start) << "kept";
        EXPECT_EQ(local.value("BundleVersion").toString(), QStringLiteral("2026.12.0")) << "kept";
        EXPECT_EQ(local.value("TotalStageTimeInSecs").toInt(), 640) << "kept";
        EXPECT_EQ(resource(kInventoryPath)["TotalStageTimeInSecs"].asInt(), 640);
        const Json::Value bmc = resource(kInventoryPath);
        EXPECT_EQ(bmc["TotalDeployTimeInSecs"].asInt64(), c.seconds);
        EXPECT_EQ(bmc["DeployEndTime"].asString(), "20261216010000");
        EXPECT_EQ(bmc["NodeStatus"].asString(), "SuccessRebootRequired");
    }
}

TEST_F(DeployResultsTest, UnreadableInventoryStoresNothing)
{
    // Cut-off JSON in the agent's own document. The results have nothing to be merged into, so
    // neither the BMC nor the file is written, and the deploy still ends by the node code.
    ASSERT_TRUE(writeBytes(QString::fromLatin1(kDirectory) + "/CSystemInventory.json", "{cut"));
    details("1");
    EXPECT_EQ(run(false), 34);
    EXPECT_EQ(request(), QStringLiteral("InstalledPendingReboot"));
    EXPECT_EQ(inventoryWrites(), 0u);
    EXPECT_FALSE(shown("Failed to update deploy results"));
    EXPECT_EQ(readBytes(QString::fromLatin1(kDirectory) + "/CSystemInventory.json"),
              QByteArray("{cut"));
}

TEST_F(DeployResultsTest, RefusedInventoryWriteIsToldAndTheEngineDecides)
{
    // All three write methods are refused, so the test does not depend on which one is used or
    // tried next.
    for (const char *method : {"PUT", "PATCH", "POST"}) {
        Json::Value f;
        f["method"] = method;
        f["path"] = kInventoryPath;
        f["status"] = 500;
        f["count"] = 1000;
        m_bmc.command("https-fail", f);
    }
    details("0");
    // Storing the results is separate from the decision: node code 0 still leads to verification
    // and Activated.
    EXPECT_EQ(run(false), 34);
    EXPECT_TRUE(shown("Failed to update deploy results\n"));
    EXPECT_EQ(request(), QStringLiteral("Activated"));
}

TEST_F(DeployResultsTest, UnusableInstallDetailsAreToldAndNotStored)
{
    // Cut-off XML ends like missing details, with InstallFailed and 103, but the user is also told
    // that the results could not be updated.
    ASSERT_TRUE(writeBytes(CVRRUXAdapter::getInstallDetailsFilePath(true), "<InstallDetails><No"));
    EXPECT_EQ(run(false), 103);
    EXPECT_TRUE(shown("Failed to update deploy results\n"));
    EXPECT_EQ(inventoryWrites(), 0u);
    EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
}

// ---------------------------------------------------------------- registration

TEST_F(DeployResultsTest, AutoVerifyRegistrationOnlyOnDemand)
{
    // Registration needs three things at once: the mode ondemand, the setting autoVerify, and a
    // state of InstalledPendingReboot or Activating. Upper and lower case do not matter.
    const struct {
        const char *mode;
        const char *verify;
        const char *status;
        bool registered;
    } cases[] = {
        {"ondemand", "autoVerify", "InstalledPendingReboot", true},
        {"OnDemand", "AUTOVERIFY", "activating", true},
        {"ondemand", "noAutoVerify", "InstalledPendingReboot", false},
        {"ondemand", "autoVerify", "Activated", false},
        {"autodeploy", "autoVerify", "InstalledPendingReboot", false},
        {"autodeployreboot", "autoVerify", "Activating", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.verify + " " + c.status);
        set(kVrKiv, "Mode", c.mode);
        set(kVrKiv, "Verify", c.verify);
        set(kSettings, "RequestStatus", c.status);
        QFile::remove(KivStandins::callLogPath());
        const CCommandExecutorSharedPtr registration(
            new CStandinExecutor(CStandinExecutor::Register, &state()));
        QString text;
        EXPECT_EQ(CInstallCommandExecutor::registerAutoVerifyService(&state(), text, registration,
                                                                     m_rest.get()),
                  0);
        EXPECT_EQ(registrations(), c.registered ? 1 : 0);
        EXPECT_EQ(text, c.registered
                            ? QStringLiteral("Registering KIV service for autoVerification")
                            : QString());
    }

    // Through the decision: shown, and a failed registration stays a note.
    ASSERT_TRUE(writeBytes(KivStandins::controlPath(), "{\"register\":{\"result\":1}}"));
    set(kVrKiv, "Mode", "ondemand");
    set(kVrKiv, "Verify", "autoVerify");
    set(kSettings, "RequestStatus", "Installing");
    QFile::remove(KivStandins::callLogPath());
    details("1");
    EXPECT_EQ(run(false), 34);
    EXPECT_EQ(registrations(), 1);
    EXPECT_TRUE(shown("Registering KIV service for autoVerification\n"));
    EXPECT_FALSE(runLog().contains("Successfully installed the service"));
}

// ---------------------------------------------------------------- the wait

TEST_F(DeployResultsTest, WaitIsTheSettingInSecondsCappedInPiecesOfASecond)
{
    // The BMC's value is waited in pieces of at most a second (a stop
    // request ends it), and no longer than the cap from the settings.
    const struct {
        // The smaller of setting and cap counts: 90 seconds with a cap of 1 minute give 60000 ms,
        // and 0 or a negative number means no wait. The two largest values exceed a 32-bit integer
        // once turned into milliseconds, so they check that the product does not wrap around.
        qint32 seconds;
        qint64 capMinutes;
        qint64 totalMs;
    } cases[] = {
        {3, 60, 3000},  {0, 60, 0},          {-1, 60, 0},
        {90, 1, 60000}, {3000000, 1, 60000}, {INT_MAX, 1, 60000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        waitSeconds(c.seconds);
        CGlobal::setOutsideWaitCapMinutes(c.capMinutes);
        m_clock.clear();
        CInstallCommandExecutor::waitForClientToReadResults(m_rest.get());
        // The cap belongs to the whole process, so it goes back to 60 right after the call and
        // does not shorten waits in later tests.
        CGlobal::setOutsideWaitCapMinutes(60);
        const QList<qint64> sleeps = m_clock.sleeps();
        qint64 total = 0;
        for (qint64 ms : sleeps) {
            // A piece of 0 would be no harm to the total but is not expected either; a wait of
            // nothing must not sleep at all.
            EXPECT_GT(ms, 0);
            EXPECT_LE(ms, 1000);
            total += ms;
        }
        EXPECT_EQ(total, c.totalMs);
    }
}

// ---------------------------------------------------------------- the report

TEST_F(DeployResultsTest, DeployReportHoldsTheStatusReport)
{
    details("1");
    ASSERT_EQ(run(false), 34);
    const QByteArray written = readBytes(kReport);
    ASSERT_FALSE(written.isEmpty());
    // The same report the status command prints for this state.
    const QString again = QStringLiteral("/var/tmp/kiv/report-again.txt");
    {
        // The inner block ends the report object's life before its file is read and compared.
        CReport report(&state(), again, true);
        report.generate(false);
    }
    EXPECT_EQ(written, readBytes(again));
    QFile::remove(again);
    EXPECT_TRUE(written.contains("[ INVENTORY REPORT ]")) << written.toStdString();

    // A "logs" that cannot hold the file.
    QFile::remove(kReport);
    // rmdir() removes only an empty folder. If anything else were left in it, the next line could
    // not create the plain file and the test would stop there.
    QDir().rmdir(QFileInfo(kReport).path());
    ASSERT_TRUE(writeBytes(QFileInfo(kReport).path(), "not a folder"));
    QString text;
    CInstallCommandExecutor::writeDeployReport(&state(), text);
    EXPECT_EQ(text, QStringLiteral("For more details use kiv -status command"));
    // The plain file has to go before the folder can be created again for the second part.
    QFile::remove(QFileInfo(kReport).path());

    // A link in the report's place is not written through.
    QDir().mkpath(QFileInfo(kReport).path());
    const QString target = QStringLiteral("/var/tmp/kiv/elsewhere.txt");
    ASSERT_TRUE(writeBytes(target, "untouched"));
    // Makes the report's path a link to the other file, so writing through it would change
    // "untouched".
    ASSERT_TRUE(QFile::link(target, kReport));
    CInstallCommandExecutor::writeDeployReport(&state(), text);
    EXPECT_EQ(text, QStringLiteral("For more details use kiv -status command"));
    EXPECT_EQ(readBytes(target), QByteArray("untouched"));
    // Removing the report's path takes away the link itself, so the target needs its own removal.
    QFile::remove(kReport);
    QFile::remove(target);
}

// ---------------------------------------------------------------- the backup

TEST_F(DeployResultsTest, InstallingBackupGoesWhenNoImportIsNeeded)
{
    // The emulator still holds the product's settings here, so nothing has to be imported and the
    // backup has served its purpose.
    ASSERT_TRUE(writeBytes(kBackup, "[<MODE>]\nautostage\n"));
    details("1");
    EXPECT_EQ(run(false), 34);
    EXPECT_FALSE(QFileInfo::exists(kBackup));
    EXPECT_EQ(request(), QStringLiteral("InstalledPendingReboot"));
}

// The BMC lost the product namespace: the backup is imported, and it
// goes only once an import succeeded; a failed one keeps it for the next
// try. The import command is the factory's seam here.
TEST_F(DeployResultsTest, InstallingBackupStaysUntilAnImportSucceeds)
{
    for (int answer : {1, 0}) {
        SCOPED_TRACE(answer);
        int imports = 0;
        // The substitute captures answer and imports by reference. Both end with this round of the
        // loop, so the entry is cleared again right after the run.
        CCommandExecutorFactory::testSeams().substitutes.insert(
            kImportConfig, [&](const CCommandExecutorFactory::SubstitutedCall &) {
                return CCommandExecutorSharedPtr(new AnsweringExecutor(&state(), answer, imports));
            });
        ASSERT_TRUE(writeBytes(kBackup, "[<MODE>]\nautostage\n"));
        Json::Value f;
        f["method"] = "GET";
        f["path"] = kProduct;
        f["status"] = 404;
        // Only the first three reads of the product resource get 404, after which it is found
        // again and the rest of the run can use it.
        f["count"] = 3;
        m_bmc.command("https-fail", f);
        set(kSettings, "RequestStatus", "Installing");
        details("1");
        EXPECT_EQ(run(false), 34);
        CCommandExecutorFactory::testSeams().substitutes.clear();
        EXPECT_EQ(imports, 1);
        // The failed import, answer 1, leaves the file in place and the successful one removes it.
        // The deploy's result is the same in both rounds.
        EXPECT_EQ(QFileInfo::exists(kBackup), answer != 0);
        EXPECT_EQ(request(), QStringLiteral("InstalledPendingReboot")) << "the engine decides";
    }
}

// ---------------------------------------------------------------- the driver

TEST_F(DeployResultsTest, DriverRunsTheDecision)
{
    // The tool runs as a separate process and takes its settings from what is written here. The
    // recording clock does not reach into it, so its sleeps are real and finish() gets a generous
    // limit in milliseconds.
    resttest::writeChildSettings(100);
    details("1");
    {
        resttest::Child driver({"/opt/kiv/bin/kiv-updatetool", "deploy", "complete"},
                               {{"KIV_REST_USER", kUser}, {"KIV_REST_PASSWORD", kPassword}});
        // The exit code is not the result number: a required reboot prints 34 and exits with 0,
        // the time-out prints 103 and exits with 1, and an unknown option exits with 2.
        EXPECT_EQ(driver.finish(180000), 0) << driver.output();
        EXPECT_NE(driver.output().find("Reboot required\n"), std::string::npos);
        EXPECT_NE(driver.output().find("result: 34\n"), std::string::npos) << driver.output();
        // The password is handed over in the environment and must not show up in anything the tool
        // prints.
        EXPECT_EQ(driver.output().find(kPassword), std::string::npos);
    }
    EXPECT_EQ(request(), QStringLiteral("InstalledPendingReboot"));
    {
        // Follows on from the pending state the first call left, which the time-out turns into
        // InstallFailed.
        resttest::Child driver({"/opt/kiv/bin/kiv-updatetool", "deploy", "timeout"},
                               {{"KIV_REST_USER", kUser}, {"KIV_REST_PASSWORD", kPassword}});
        EXPECT_EQ(driver.finish(180000), 1) << driver.output();
        EXPECT_NE(driver.output().find("result: 103\n"), std::string::npos) << driver.output();
    }
    EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
    {
        resttest::Child driver({"/opt/kiv/bin/kiv-updatetool", "deploy", "complete", "--bad"});
        EXPECT_EQ(driver.finish(60000), 2) << driver.output();
    }
}

} // namespace
