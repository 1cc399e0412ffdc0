// The deploy-finish command inside sim/sandbox: the state interface over
// the HTTPS road to the emulated BMC, an engine directory from the fake
// engine, engine processes that outlive the agent (a copy of "sleep"
// under the engine's program name, so "/proc/<pid>/exe" names it), the
// configuration files an installation leaves under "/usr/local/kiv", and
// a clock whose sleeps advance the monotonic clock at once. The imports,
// the mode repair and the queued-update run are the factory's
// substituted rows; the deploy, the registration and the restart are
// stand-ins. Installed in /opt/kiv/bin, so the document directory is the
// agent's own.
#include "deployfinishfixture.h"

#include "app/deploy/installfinishcommandexecutor.h"
#include "app/framework/commandexecutorfactory.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/install/installpackagecopy.h"
#include "engines/status/registerprovidercommandexecutor.h"
#include "standins.h"
#include "systeminventory.h"
#include "timesource.h"

#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <functional>
#include <memory>

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the global
// namespace beside QString. Inside the unnamed namespace below it would not be found, and a failed
// comparison would not show the string as quoted text.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using namespace statetest;
using namespace deployfinishtest;
namespace et = enginetest;
using Factory = CCommandExecutorFactory;

const QString kStage = QStringLiteral("/var/tmp/kiv/stagefinish");
const QString kBin = QStringLiteral("/opt/kiv/bin");
// SetUp removes the parent of this directory, so it is absent unless a test creates it. The
// old-staging check therefore finds nothing by default, which the engine tests rely on when they
// look for "not present" in the log.
const QString kOldStaging = QStringLiteral("/opt/vr/vrkiv/stagingdirectory");
const QString kFakeEngine = QStringLiteral("/var/tmp/kiv/fakeengine/vrrux_bin_x64");
const QString kStubDir = QStringLiteral("/var/tmp/kiv/chattrstub");
const QString kChattrStub = QStringLiteral("/usr/sbin/chattr");
// These are the rows under which the substitutes are put into the factory and by which indices()
// reports the calls. They have to agree with the factory's own numbering, or a substitute is never
// picked.
constexpr qint32 kSet = 6;
constexpr qint32 kImportConfig = 7;
constexpr qint32 kQueuedUpdate = 25;

// Local time fixed; each sleep moves the monotonic clock on by the whole
// interval and really sleeps at most m_realMs.
class SteppingClock : public CTimeSource
{
public:
    // The wall clock stands still even while sleeps advance the monotonic clock, so a wait that
    // measured itself with now() would never end here.
    QDateTime now() override { return QDateTime(QDate(2026, 12, 16), QTime(1, 0, 0)); }
    // Real elapsed time plus the part of the sleeps that was skipped. Because the real clock stays
    // in the sum, time the code under test spends between two sleeps counts towards its limits as
    // well.
    qint64 monotonicMs() override
    {
        QMutexLocker lock(&m_mutex);
        return CTimeSource::monotonicMs() + m_offsetMs;
    }
    // With m_realMs at 50, a sleep of 10000 ms adds 9950 to the offset and really sleeps 50 ms, so
    // the monotonic clock ends up 10000 ms further on. A request shorter than m_realMs is slept in
    // full and adds nothing.
    void sleep(const struct timespec &interval) override
    {
        // The asked interval is logged, not the shortened one, since polls() looks for the full
        // poll length. Fractions of a millisecond are dropped.
        const qint64 ms = qint64(interval.tv_sec) * 1000 + interval.tv_nsec / 1000000;
        int real = 0;
        {
            // The lock covers only the bookkeeping and is released before the real sleep, so
            // another thread can read the clock or the poll count meanwhile.
            QMutexLocker lock(&m_mutex);
            m_sleepsMs.append(ms);
            real = int(std::min<qint64>(ms, m_realMs));
            // Only the skipped part goes into the offset. The real part shows up in the base clock
            // by itself, and adding it here too would count it twice.
            m_offsetMs += ms - real;
        }
        // Splits milliseconds into the two fields: 50 becomes 0 s and 50000000 ns, 1500 becomes 1
        // s and 500000000 ns. The nanoseconds must stay below one second.
        struct timespec shortened = {real / 1000, long(real % 1000) * 1000000L};
        CTimeSource::sleep(shortened);
    }
    // Engine polls are recognised by their length alone: a sleep of exactly ENGINE_POLL_MS counts,
    // and sleeps of other lengths made along the way do not.
    int polls()
    {
        QMutexLocker lock(&m_mutex);
        return int(m_sleepsMs.count(CInstallFinishCommandExecutor::ENGINE_POLL_MS));
    }
    // Starts a new case with an empty sleep list and its own real-time cap. The offset is kept on
    // purpose, because setting it back to 0 would make the monotonic clock jump backwards within a
    // test.
    void reset(int realMs)
    {
        QMutexLocker lock(&m_mutex);
        m_sleepsMs.clear();
        m_realMs = realMs;
    }

private:
    QMutex m_mutex;
    QList<qint64> m_sleepsMs;
    qint64 m_offsetMs = 0;
    int m_realMs = 20;
};

// Counts its runs and answers as told (the deploy and the verification).
class CountingExecutor : public CCommandExecutor
{
public:
    CountingExecutor(CKIVMetaDataInterface *state, int answer)
        : CCommandExecutor(true, true, state), m_answer(answer)
    {
    }
    int execute() override
    {
        ++m_runs;
        return m_answer;
    }
    // It never refuses, so a run count of 0 means that the caller did not execute it, not that the
    // command was turned down here.
    bool isCommandAllowed() override { return true; }
    int m_runs = 0;

private:
    int m_answer;
};

// Standard output while the call runs.
QString captured(const std::function<void()> &call)
{
    // The redirection works on descriptor 1 and not on a stream object, so it catches C output,
    // C++ stream output and the output of child processes that inherit the descriptor.
    QTemporaryFile out;
    (void)out.open();
    // Text already buffered by stdio belongs to the real standard output. Unflushed, it would land
    // in the temporary file and break tests that compare the console text exactly.
    fflush(stdout);
    const int saved = dup(1);
    dup2(out.handle(), 1);
    call();
    // The second flush has to come before descriptor 1 is put back, or the tail of the call's
    // output would miss the file and reach the test's own output.
    fflush(stdout);
    dup2(saved, 1);
    // Without this each captured run would leak one descriptor.
    close(saved);
    // Descriptor 1 shared its file offset with this handle while redirected, so the offset is
    // behind the last byte written and reading must start over from 0.
    out.seek(0);
    return QString::fromUtf8(out.readAll());
}

// Gives the value of the first parameter whose name matches without regard to case. A missing
// parameter and an empty value look the same to the caller, and null records are skipped.
QString parameterValue(const HIntentList &parameters, const char *name)
{
    bool ok = false;
    for (const HSharedPtr &r : parameters)
        if (r && r->getString(QStringLiteral("parameter_name"), ok)
                         .compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return r->getString(QStringLiteral("parameter_value"), ok);
    return QString();
}

// The install details that the engine leaves when its deploy ends.
QByteArray installDetails(const QByteArray &nodeCode)
{
    // Only the node return code varies, the installer flag and the one component stay the same, so
    // a differing outcome comes from that code: "1" leads to result 34 and InstalledPendingReboot,
    // "-3" to 103 and InstallFailed.
    return "<?xml version=\"1.0\"?><InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess>"
           "<NodeReturnCode>" +
           nodeCode +
           "</NodeReturnCode><ComponentResults><Component><ComponentName>a.rpm</ComponentName>"
           "<InstalledVersion>2.0</InstalledVersion><PreviousVersion>1.0</PreviousVersion>"
           "<IsComponentSuccess>true</IsComponentSuccess><ComponentReturnCode>"
           "SuccessRebootRequired</ComponentReturnCode></Component></ComponentResults>"
           "</InstallDetails>";
}

// A null record reads as an empty string, so a comparison fails cleanly instead of dereferencing
// null.
QString str(const HSharedPtr &r, const char *name)
{
    bool ok = false;
    return r ? r->getString(QString::fromLatin1(name), ok) : QString();
}

// Sets up a finished installation in the emulated BMC and on disk; a test then shapes the state,
// calls run() and checks the result, log, console text, factory calls and stored state. The cases
// of one test share a single SetUp, so each case must restore what the one before changed, such as
// RequestStatus, the recorded pid or the files.
class InstallFinishTest : public FinishFixture
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // An ASSERT inside a called function leaves only that function. This check, repeated after
        // the helpers below, keeps the setup from going on with a half-built state.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(CGlobal::applicationDirPath(), kBin) << "install the test binary in /opt/kiv/bin";
        // The global time source now points at a member of this fixture, so TearDown has to take
        // it out again before the fixture is destroyed.
        CTimeSource::install(&m_clock);
        registerWithServer();
        CGlobal::m_lockDir = QDir(kBin);
        et::clearFakeState();
        QFile::remove(KivStandins::controlPath());
        QFile::remove(KivStandins::callLogPath());
        removeInstallationFiles();
        QDir(QFileInfo(kOldStaging).path()).removeRecursively();
        layOutEngine(kStage, kStage);
        if (HasFatalFailure())
            return;
        // A real copy is needed: "/proc/<pid>/exe" resolves links, so a link to sleep would show
        // "/bin/sleep" and the process would not pass for the engine. The copy is kept for later
        // tests and made only when it is absent.
        if (!QFileInfo::exists(kFakeEngine)) {
            QDir().mkpath(QFileInfo(kFakeEngine).path());
            ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), kFakeEngine));
        }
        removeInstallDetails();
        useEngineDir(kStage);
        if (HasFatalFailure())
            return;
        finishState();
        if (HasFatalFailure())
            return;
        // No queued update is the default; with the flag on and a task in progress, execute()
        // would hand over to the queued-update run and never reach the engine or self-update
        // paths.
        queue(false, {});
        Factory::testSeams() = Factory::Seams();
        // The factory records into this member. Resetting the whole seam object first drops
        // substitutes and pointers of an earlier test, and TearDown resets it again so that no
        // pointer to a dead fixture stays behind.
        Factory::testSeams().calls = &m_calls;
        // Imports answer by file: 0 unless told otherwise.
        Factory::testSeams().substitutes.insert(
            kImportConfig, [this](const Factory::SubstitutedCall &call) {
                // The answer is looked up when the factory asks for the executor, so a test may
                // change m_importAnswers between runs without registering the substitute again.
                const QString file = parameterValue(call.parameters, "FILENAME");
                return CCommandExecutorSharedPtr(
                    new CountingExecutor(&state(), m_importAnswers.value(file, 0)));
            });
        // These two rows succeed whatever they are given; tests judge them by the recorded index
        // and parameters and not by an effect on the state.
        for (qint32 index : {kSet, kQueuedUpdate})
            Factory::testSeams().substitutes.insert(
                index, [this](const Factory::SubstitutedCall &) {
                    return CCommandExecutorSharedPtr(new CountingExecutor(&state(), 0));
                });
    }
    void TearDown() override
    {
        // start() notes its processes in m_children. Some sleep for 600 seconds and would
        // otherwise outlast the test.
        endChildren();
        Factory::testSeams() = Factory::Seams();
        // The stub shadows the system's chattr for as long as it exists, so it must not be left
        // for the tests that follow.
        QFile::remove(kChattrStub);
        CTimeSource::install(nullptr);
        StateInterfaceTest::TearDown();
    }

    QString get(const QString &ns, const char *key)
    {
        return state().getString(ns, QLatin1String(key));
    }
    // The BMC's queued-update flag and its task queue's states.
    void queue(bool enabled, const std::vector<std::string> &states)
    {
        std::string etag;
        // The resource is read, changed in one field and written back whole, so the other settings
        // keep their values.
        Json::Value settings = resource(kSettingsPath, &etag);
        settings["EnableOxaQueuedUpdates"] = enabled;
        put(kSettingsPath, Json::writeString(Json::StreamWriterBuilder(), settings));
        // Clears the task slots 1 to 4 so that no task of an earlier case is still found. A test
        // should therefore pass no more than four states, as a fifth would survive the next call.
        for (int i = 1; i <= 4; ++i) {
            Json::Value r;
            r["path"] = std::string(kQueuePath) + "/" + std::to_string(i);
            r["cmd"] = "resource-delete";
            m_bmc.call(r);
        }
        // Task names count from 1 while the vector counts from 0: {"InProgress"} creates the
        // single task "1" under the queue path.
        for (size_t i = 0; i < states.size(); ++i)
            put(std::string(kQueuePath) + "/" + std::to_string(i + 1),
                R"({"State":")" + states[i] + R"("})");
    }
    // A process of PROGRAM sleeping SECONDS; a child of the test, as the
    // engine is of no agent once the agent that started it ended.
    qint64 start(const QString &program, const QString &seconds)
    {
        qint64 pid = 0;
        // The one argument is the duration, which suits both programs used here, /bin/sleep itself
        // and its copy under the engine's name.
        EXPECT_TRUE(QProcess::startDetached(program, {seconds}, QString(), &pid));
        m_children << pid;
        return pid;
    }
    // The pid of a process that has ended.
    qint64 endedPid()
    {
        QProcess p;
        p.start(QStringLiteral("/bin/true"), QStringList());
        EXPECT_TRUE(p.waitForFinished(30000));
        // QProcess reports pid 0 once its process has finished, and 0 would not describe an engine
        // that ran and ended. The high number 999999 is then returned in its place.
        return p.processId() > 0 ? p.processId() : 999999;
    }
    // Signal 0 delivers nothing and only asks whether the pid exists, so the check does not
    // disturb the process. A process that ended but was not yet reaped still counts as alive.
    bool alive(qint64 pid) { return kill(pid_t(pid), 0) == 0; }
    void details(const QByteArray &nodeCode)
    {
        ASSERT_TRUE(
            writeBytes(CVRRUXAdapter::getInstallDetailsFilePath(true), installDetails(nodeCode)));
    }
    // The files an installation of the agent leaves.
    void leave(bool backup, bool user, bool marker)
    {
        // The substituted import answers by file name and reads neither file, so the contents only
        // need to exist. The marker is what lets an initialisation succeed: without it the run
        // returns 1 even when both imports are good.
        if (backup)
            ASSERT_TRUE(writeBytes(kBackupFile, "[KIV]\nMode=autostage\n"));
        if (user)
            ASSERT_TRUE(writeBytes(kUserFile, "[KIV]\nPollingIntervalInMinutes=30\n"));
        if (marker)
            ASSERT_TRUE(writeBytes(kMarker, "1\n"));
    }
    // The agent's inventory: FILES with their installed versions.
    void inventory(const QList<QPair<QString, QString>> &files)
    {
        HSharedPtr r(new CSystemInventory());
        HIntentList list;
        for (const auto &file : files) {
            HSharedPtr e(new CHIntent(QStringLiteral("CHIntent")));
            e->setString(QStringLiteral("ComponentFileName"), file.first);
            e->setString(QStringLiteral("InstalledVersion"), file.second);
            e->setString(QStringLiteral("VersionInBaseline"), QStringLiteral("7.1.0"));
            // The earlier version 6.0.0 differs from the installed versions the tests pass in, so
            // an outcome shows whether this field took over the old installed version or was left
            // alone.
            e->setString(QStringLiteral("PreviousInstalledVersion"), QStringLiteral("6.0.0"));
            e->setString(QStringLiteral("DeploymentResult"), QStringLiteral("ReadyToDeploy"));
            list << e;
        }
        ASSERT_TRUE(
            CSystemInventory::setRecordList(*r, QStringLiteral("ComponentInventory"), list));
        r->setString(QStringLiteral("NodeStatus"), QStringLiteral("ReadyToDeploy"));
        ASSERT_EQ(state().setSystemInventory(r), 0);
    }
    HIntentList storedEntries()
    {
        // Reads into a fresh record, so the tests see what the state interface stored and not the
        // object they handed to it.
        HSharedPtr local(new CSystemInventory());
        EXPECT_EQ(state().getSystemInventory(local), 0);
        return CSystemInventory::recordList(*local, QStringLiteral("ComponentInventory"));
    }
    // A self-update whose new agent now runs.
    void selfUpdateFinished()
    {
        set(kSettings, "RequestStatus", "Staged");
        set(kVrKiv, "SelfUpdateStatus", "InProgress");
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", true), 0);
        ASSERT_TRUE(writeBytes(kStage + "/" + kAgentPackage, "agent package"));
        // The package manager installed the running agent.
        ASSERT_TRUE(recordSelfUpdateOfThisAgent());
        // Rows 0 and 2 belong to the agent, the package and its signature file, and row 1 is a
        // bystander. The empty version of the signature row is there for the case where nothing
        // was installed before: on success its previous version becomes "NotInstalled".
        inventory({{kAgentPackage, "7.0.0"}, {"nic-5.1.rpm", "5.0"}, {kAgentPackage + ".sig", ""}});
    }

    // The executor as the DEPLOYFINISH graph builds it (INITIALISE) or as
    // the recover graph does; the console text in m_console.
    int run(const QString &code = QStringLiteral("1"), bool initialise = false,
            bool offline = false,
            const std::function<void(CInstallFinishCommandExecutor &)> &step = nullptr)
    {
        // The log grows over the whole test. Remembering its length here lets runLog(), logged()
        // and at() see just the text of this run, so a message of an earlier case cannot satisfy a
        // later check.
        m_logMark = m_log.text().size();
        m_mark = mark();
        m_calls.clear();
        // New executors for each run make m_runs start at 0, so a test compares it with the count
        // of this run alone.
        m_deploy.reset(new CountingExecutor(&state(), 0));
        m_verify.reset(new CountingExecutor(&state(), 0));
        CInstallFinishCommandExecutor finish(
            false, false, &state(), &adapter(), m_rest.get(),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Reboot, &state())),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Register, &state())),
            m_verify,
            CCommandExecutorSharedPtr(new CRegisterProviderCommandExecutor(true, true, &state())),
            m_deploy, code, initialise, false, offline);
        // A given step replaces execute(), and the result then stays -1. Callers that pass a step
        // must ignore the return value.
        int result = -1;
        m_console = captured([&] {
            if (step)
                step(finish);
            else
                result = finish.execute();
        });
        return result;
    }
    QString runLog() const { return m_log.text().mid(m_logMark); }
    bool logged(const QString &text) const { return runLog().contains(text); }
    // Lists the factory rows asked for in this run in the order of the calls, so a comparison with
    // a whole list also proves that nothing else was requested.
    QList<qint32> indices() const
    {
        QList<qint32> out;
        for (const Factory::SubstitutedCall &c : m_calls)
            out << c.index;
        return out;
    }
    // Position of TEXT in the run's log, -1 when absent.
    int at(const QString &text) const { return runLog().indexOf(text); }
    size_t writesSince(size_t from)
    {
        size_t n = 0;
        // A request of any method but GET counts as a write; the comparison yields 0 or 1 and is
        // summed.
        for (const Request &r : requestsSince(from))
            n += r.method != "GET";
        return n;
    }
    void chattrStub(int status)
    {
        QDir().mkpath(kStubDir);
        // The script appends its arguments as one line to "calls" and exits with STATUS, so a test
        // can check both the exact command line and how the executor takes a failure.
        const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + kStubDir.toUtf8() +
                                  "/calls\nexit " + QByteArray::number(status) + "\n";
        // The agent's children search only the fixed system path: the stub
        // shadows the real chattr (in /usr/bin) from /usr/sbin, in the
        // sandbox's throwaway overlay.
        ASSERT_TRUE(writeBytes(kChattrStub, script));
        // The shell script can be started as a program only with its execute bits set.
        ASSERT_EQ(chmod(QFile::encodeName(kChattrStub).constData(), 0755), 0);
        // The stub appends, so lines of an earlier case have to go; the test expects exactly one
        // line per run.
        QFile::remove(kStubDir + "/calls");
    }

    SteppingClock m_clock;
    QList<Factory::SubstitutedCall> m_calls;
    QMap<QString, int> m_importAnswers;
    QSharedPointer<CountingExecutor> m_deploy;
    QSharedPointer<CountingExecutor> m_verify;
    QString m_console;
    // Character offset into the collected log where the latest run began; 0 until run() is first
    // called, so a test that never calls it searches the whole log.
    int m_logMark = 0;
    size_t m_mark = 0;
};

// ---------------------------------------------------------------- initialisation

TEST_F(InstallFinishTest, InitialisationRemovesOnlyWhatWasDone)
{
    struct Case {
        const char *name;
        bool marker;
        int backupAnswer;
        int userAnswer;
        int result;
        bool backupStays, userStays, markerStays;
    };
    // A file goes exactly when its own import answered 0, and the marker goes only when both did.
    // In "backup import fails" the answer 5 keeps the backup file and the marker, yet the user
    // file is still imported and removed, and the run returns 1. Without a marker both files go,
    // but the result is 1 as well.
    const Case cases[] = {
        {"both imports good", true, 0, 0, 0, false, false, false},
        {"no marker", false, 0, 0, 1, false, false, false},
        {"backup import fails", true, 5, 0, 1, true, false, true},
        {"user import fails", true, 0, 5, 1, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        leave(true, true, c.marker);
        m_importAnswers = {{kBackupFile, c.backupAnswer}, {kUserFile, c.userAnswer}};
        const size_t from = mark();
        EXPECT_EQ(run(QStringLiteral("1"), true), c.result) << runLog().toStdString();
        EXPECT_EQ(QFileInfo::exists(kBackupFile), c.backupStays);
        EXPECT_EQ(QFileInfo::exists(kUserFile), c.userStays);
        EXPECT_EQ(QFileInfo::exists(kMarker), c.markerStays);
        // The provider is registered again first, then both files imported.
        EXPECT_GE(registrations(from), 1u);
        // Stops the test before at(0) and at(1) would read past the end of a shorter list.
        ASSERT_GE(m_calls.size(), 2);
        EXPECT_EQ(parameterValue(m_calls.at(0).parameters, "FILENAME"), kBackupFile);
        EXPECT_EQ(parameterValue(m_calls.at(1).parameters, "FILENAME"), kUserFile);
        // A failed initialisation reads no request state.
        EXPECT_EQ(logged(QStringLiteral("update mode is detected as")), c.result == 0);
        // A failed import leaves its file behind, which would otherwise reach the next case;
        // leave() only adds files and never takes one away.
        QFile::remove(kBackupFile);
        QFile::remove(kUserFile);
        QFile::remove(kMarker);
    }
}

TEST_F(InstallFinishTest, AnImportThatCannotBeBuiltKeepsItsFile)
{
    // Without a substitute the factory refuses the import executor.
    Factory::testSeams().substitutes.remove(kImportConfig);
    // With the class built, the factory could construct the real import executor, and the refusal
    // this test needs would not occur.
    if (Factory::isClassBuilt(QStringLiteral("CImportConfigCommandExecutor")))
        GTEST_SKIP() << "the import executor is built";
    leave(true, true, true);
    EXPECT_EQ(run(QStringLiteral("1"), true), 1);
    EXPECT_TRUE(QFileInfo::exists(kBackupFile));
    EXPECT_TRUE(QFileInfo::exists(kUserFile));
    // An import that could not even be built counts as a failed one, so the marker stays along
    // with both files and a later initialisation can try again.
    EXPECT_TRUE(QFileInfo::exists(kMarker));
    EXPECT_TRUE(logged(QStringLiteral("Unable to import"))) << runLog().toStdString();
}

TEST_F(InstallFinishTest, NoFilesAndAMarkerInitialiseAndGoOn)
{
    leave(false, false, true);
    EXPECT_EQ(run(QStringLiteral("1"), true), 0);
    EXPECT_FALSE(QFileInfo::exists(kMarker));
    EXPECT_TRUE(m_calls.isEmpty()) << "no import without a file";
    EXPECT_TRUE(logged(QStringLiteral("Recovery file successfully deleted after initialisation")));
}

TEST_F(InstallFinishTest, ModeRepairAfterInstallation)
{
    struct Case {
        const char *name;
        const char *mode;
        const char *service;
        bool offline;
        bool repaired;
    };
    // The repair needs three things together: mode autostage, a disabled service and no offline
    // environment. Each later row breaks one of them, and "AutoStage" in the first row shows that
    // the mode is compared without regard to case.
    const Case cases[] = {
        {"autostage, service disabled", "AutoStage", "disabled", false, true},
        {"autostage, service running", "autostage", "Running", false, false},
        {"autodeploy, service disabled", "autodeploy", "Disabled", false, false},
        {"offline environment", "autostage", "Disabled", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set(kVrKiv, "Mode", QLatin1String(c.mode));
        set(kVrKiv, "ServiceState", QLatin1String(c.service));
        // A successful initialisation deletes the marker, so each case needs a new one to return
        // 0.
        leave(false, false, true);
        EXPECT_EQ(run(QStringLiteral("1"), true, c.offline), 0);
        EXPECT_EQ(indices().contains(kSet), c.repaired);
        if (c.repaired) {
            // The repair sets the mode that is already stored, autostage, once more through the
            // set command.
            EXPECT_EQ(parameterValue(m_calls.first().parameters, "mode"), "autostage");
            EXPECT_TRUE(m_calls.first().queuedUpdate);
        }
        EXPECT_EQ(logged(QStringLiteral("Mode is offline or system is not Mk10 or above")),
                  c.offline)
            << runLog().toStdString();
        if (!c.offline)
            EXPECT_TRUE(logged(QStringLiteral("Current Mode is %1 current service state  is %2")
                                   .arg(QLatin1String(c.mode), QLatin1String(c.service))));
    }
}

// ---------------------------------------------------------------- queued update

TEST_F(InstallFinishTest, QueuedUpdateInProgressHandsOverTheReturnCode)
{
    queue(true, {"InProgress"});
    set(kVrKiv, "OperationRequestor", "VRQuarry");
    set(kSettings, "RequestStatus", "Installing");
    // The pid 4242 only serves as a trace: the engine path sets the key to 0 when it ends, so
    // finding 4242 afterwards proves that this path was not entered.
    ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", 4242), 0);
    EXPECT_EQ(run(QStringLiteral("0")), 0);
    ASSERT_EQ(indices(), QList<qint32>{kQueuedUpdate});
    EXPECT_TRUE(m_calls.first().queuedUpdate);
    // The code given to the constructor is passed on unchanged to the queued-update run, whose own
    // answer, 0, becomes the result.
    EXPECT_EQ(parameterValue(m_calls.first().parameters, "kivreturncode"), "0");
    EXPECT_TRUE(logged(QStringLiteral("update mode is detected as : 88")));
    // Nothing of the engine deploy happened.
    EXPECT_EQ(get(kSettings, "RequestStatus"), "Installing");
    EXPECT_EQ(state().getInt(kVrKiv, "VRRUXPID"), 4242);
    EXPECT_FALSE(logged(QStringLiteral("Check for RUX PID")));
}

// ---------------------------------------------------------------- engine deploy

TEST_F(InstallFinishTest, EngineThatEndsAfterSomePollsGetsTheDecision)
{
    struct Case {
        const char *name;
        const char *nodeCode;
        int result;
        const char *state;
    };
    const Case cases[] = {
        {"reboot required", "1", 34, "InstalledPendingReboot"},
        {"failed", "-3", 103, "InstallFailed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set(kSettings, "RequestStatus", "Installing");
        // Set to true beforehand, so that false after the run is a change made by the finish and
        // not a leftover default.
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", true), 0);
        details(c.nodeCode);
        // The engine really lives for 3 s and each 10 s poll takes 50 ms of real time, so it ends
        // after about 60 polls, some 600 s on the stepped clock. A smaller cap would let the clock
        // run towards the limit before the engine ends.
        m_clock.reset(50);
        ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", qint32(start(kFakeEngine, "3"))), 0);
        EXPECT_EQ(run(), c.result) << runLog().toStdString();
        EXPECT_EQ(get(kSettings, "RequestStatus"), QLatin1String(c.state));
        // Reads the BMC's resource directly, so the outcome is known to have arrived there and not
        // just in the state interface.
        EXPECT_EQ(QString::fromStdString(resource(kSettingsPath)["RequestStatus"].asString()),
                  QLatin1String(c.state));
        EXPECT_GE(m_clock.polls(), 1);
        // The wait for the engine says what it waits for and for how long.
        EXPECT_TRUE(m_console.contains(QRegularExpression(
            QStringLiteral("^Waiting at most \\d+ minutes for the deployment \\(RUX process "
                           "\\d+\\) to end\nDeployment in progress\\.\\.\\.\\."))))
            << m_console.toStdString();
        // The log positions prove the order: waiting, then the end of the engine, and only after
        // that the look at the old staging directory.
        const int finished = at(QStringLiteral("RUX process finished"));
        EXPECT_GT(finished, at(QStringLiteral("Waiting for RUX to exit")));
        EXPECT_GT(at(QStringLiteral("Old staging directory is not present")), finished);
        EXPECT_EQ(state().getInt(kVrKiv, "VRRUXPID"), 0);
        EXPECT_FALSE(state().getBool(kVrKiv, "IsSelfUpdate"));
    }
}

TEST_F(InstallFinishTest, EngineNotRunningGoesStraightToTheDecision)
{
    struct Case {
        const char *name;
        // A function and not a number, so that the process is started when its case runs and not
        // while the table is being built.
        std::function<qint64()> pid;
    };
    // A live process of another program under the recorded pid counts as
    // ended: the engine is gone and the pid was reused.
    const Case cases[] = {
        {"ended", [this] { return endedPid(); }},
        {"reused by another program",
         [this] { return start(QStringLiteral("/bin/sleep"), QStringLiteral("600")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set(kSettings, "RequestStatus", "Installing");
        details("1");
        m_clock.reset(20);
        const qint64 pid = c.pid();
        ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", qint32(pid)), 0);
        EXPECT_EQ(run(), 34) << runLog().toStdString();
        // No poll and no progress text: the pid is checked before the first sleep, so an engine
        // that is already gone costs no waiting time.
        EXPECT_EQ(m_clock.polls(), 0);
        EXPECT_FALSE(m_console.contains(QStringLiteral("Deployment in progress...")));
        EXPECT_TRUE(logged(QStringLiteral("Check for RUX PID %1").arg(pid)));
        EXPECT_TRUE(logged(QStringLiteral("RUX process finished")));
        EXPECT_EQ(get(kSettings, "RequestStatus"), "InstalledPendingReboot");
    }
}

TEST_F(InstallFinishTest, InvalidPidResetsTheKeys)
{
    set(kSettings, "RequestStatus", "Installing");
    ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", true), 0);
    // Details that would mean "reboot required" are present, yet RequestStatus stays Installing:
    // without a valid pid the run ends before the decision and only resets its two keys.
    details("1");
    EXPECT_EQ(run(), 1);
    // Compared as a whole, so any further console output would fail the test.
    EXPECT_EQ(m_console, QStringLiteral("Invalid RUX pid found\n"));
    EXPECT_FALSE(logged(QStringLiteral("RUX process finished")));
    EXPECT_EQ(get(kSettings, "RequestStatus"), "Installing");
    EXPECT_FALSE(state().getBool(kVrKiv, "IsSelfUpdate"));
    EXPECT_FALSE(resource(kProduct)["IsSelfUpdate"].asBool());
    EXPECT_EQ(resource(kProduct)["VRRUXPID"].asInt(), 0);
}

TEST_F(InstallFinishTest, EngineStillRunningAtTheLimitTimesOut)
{
    struct Case {
        const char *name;
        bool offline;
        qint64 limit;
    };
    const Case cases[] = {
        {"online", false, CInstallFinishCommandExecutor::ENGINE_LIMIT_MS},
        {"offline", true, CInstallFinishCommandExecutor::ENGINE_LIMIT_OFFLINE_MS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set(kSettings, "RequestStatus", "Installing");
        details("1");
        // With no real sleeping the full limit passes at once on the stepped clock, while the
        // engine process, started for 600 real seconds, is still there at the end.
        m_clock.reset(0);
        const qint64 pid = start(kFakeEngine, QStringLiteral("600"));
        ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", qint32(pid)), 0);
        EXPECT_EQ(run(QStringLiteral("1"), false, c.offline), 103) << runLog().toStdString();
        // Polls of 10 s up to the limit, and not one more (the real time
        // the loop takes counts too).
        const int most = int(c.limit / CInstallFinishCommandExecutor::ENGINE_POLL_MS);
        EXPECT_LE(m_clock.polls(), most);
        // One poll fewer is accepted, because the real time spent between the sleeps can use up
        // part of the last interval.
        EXPECT_GE(m_clock.polls(), most - 1);
        // The details on disk say "1", which alone would give InstalledPendingReboot; the timeout
        // overrules them.
        EXPECT_EQ(get(kSettings, "RequestStatus"), "InstallFailed");
        EXPECT_FALSE(logged(QStringLiteral("RUX process finished")));
        EXPECT_TRUE(alive(pid)) << "the engine is left running";
        EXPECT_EQ(state().getInt(kVrKiv, "VRRUXPID"), 0);
    }
}

TEST_F(InstallFinishTest, OldStagingDirectoryLockIsCleared)
{
    ASSERT_TRUE(QDir().mkpath(kOldStaging));
    struct Case {
        int status;
        const char *outcome;
    };
    // A failing chattr is only logged. Both cases return 34, so the lock removal has no say in the
    // outcome of the deploy.
    for (const Case &c : {Case{0, "vrkiv staging directory lock successfully removed"},
                          Case{1, "Could not remove vrkiv staging directory lock"}}) {
        SCOPED_TRACE(c.status);
        chattrStub(c.status);
        set(kSettings, "RequestStatus", "Installing");
        details("1");
        ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", qint32(endedPid())), 0);
        EXPECT_EQ(run(), 34);
        // The logger cuts long lines: the two blanks are what matters.
        EXPECT_TRUE(logged(QStringLiteral(
            "Removing the lock created on vrkiv staging directory using chattr -R -i  /opt/vr/")))
            << runLog().toStdString();
        EXPECT_EQ(readBytes(kStubDir + "/calls"), "-R -i /opt/vr/vrkiv/stagingdirectory\n");
        EXPECT_TRUE(logged(QLatin1String(c.outcome)));
    }
}

TEST_F(InstallFinishTest, EngineLogsAreGatheredOnlyAfterASelfUpdateWithSaveLogs)
{
    struct Case {
        bool selfUpdate;
        bool saveLogs;
        bool gathered;
    };
    // The first row has both flags set and the other two lack one each, which shows that neither
    // flag alone is enough.
    for (const Case &c :
         {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.selfUpdate << c.saveLogs);
        // Drops the fake engine's records of the previous case, or the gathering seen in the first
        // case would be found again in the second.
        et::clearFakeState();
        set(kSettings, "RequestStatus", "Installing");
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", c.selfUpdate), 0);
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", c.saveLogs), 0);
        details("1");
        ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", qint32(endedPid())), 0);
        EXPECT_EQ(run(), 34);
        bool gathered = false;
        for (const QJsonObject &r : et::records())
            gathered |= r.value("mode").toString() == QLatin1String("gatherlogs");
        EXPECT_EQ(gathered, c.gathered);
    }
}

// ---------------------------------------------------------------- self-update

TEST_F(InstallFinishTest, FinishedSelfUpdateRecordsTheOutcome)
{
    struct Case {
        const char *name;
        const char *code;
        bool installed; // the package manager installed the package
        bool success;
    };
    // Success takes both a return code of 1 and a recorded package that matches the running agent.
    // Codes such as "0" and "abc" fail although the package is installed, and "1" fails when it is
    // not.
    const Case cases[] = {
        {"installed", "1", true, true},
        {"return code 0", "0", true, false},
        {"return code not a number", "abc", true, false},
        // rpm refused the package: the return code alone is no installation.
        {"the running agent is older", "1", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        selfUpdateFinished();
        // Replaces the matching record that selfUpdateFinished() made with one for a version the
        // running agent does not have.
        if (!c.installed)
            ASSERT_TRUE(recordSelfUpdate(QStringLiteral("7.1.0"), QStringLiteral("3"), 1));
        // The result is 1 for success and failure alike, so the outcome has to be read from the
        // stored status.
        EXPECT_EQ(run(QLatin1String(c.code)), 1) << runLog().toStdString();
        EXPECT_FALSE(state().getBool(kVrKiv, "IsSelfUpdate"));
        EXPECT_EQ(get(kVrKiv, "SelfUpdateStatus"), c.success ? "Completed" : "Failed");
        EXPECT_EQ(get(kSettings, "RequestStatus"), c.success ? "Staged" : "InstallFailed");
        EXPECT_FALSE(QFileInfo::exists(QLatin1String(CInstall::SELF_UPDATE_RECORD)));
        // The package leaves the staging directory, and the record goes as well, whether the
        // update succeeded or not.
        EXPECT_FALSE(QFileInfo::exists(kStage + "/" + kAgentPackage));
        EXPECT_EQ(logged(QStringLiteral("KIV installation failed")), !c.success);

        const HIntentList entries = storedEntries();
        ASSERT_EQ(entries.size(), 3);
        const Json::Value bmc = resource(kInventoryPath)["ComponentInventory"];
        ASSERT_EQ(bmc.size(), 3u);
        // Both of the agent's rows change; the other one stays.
        for (int i : {0, 2}) {
            SCOPED_TRACE(i);
            const HSharedPtr e = entries.at(i);
            if (c.success) {
                EXPECT_EQ(str(e, "DeploymentResult"), "Success");
                EXPECT_EQ(str(e, "InstalledVersion"), "7.1.0");
                // On success the old installed version moves to the previous one: row 0 had 7.0.0,
                // and row 2 had none and gets "NotInstalled".
                EXPECT_EQ(str(e, "PreviousInstalledVersion"), i == 0 ? "7.0.0" : "NotInstalled");
            } else {
                EXPECT_EQ(str(e, "DeploymentResult"), "Failed");
                // On failure the installed version is blanked and the previous version keeps the
                // 6.0.0 written by inventory().
                EXPECT_EQ(str(e, "InstalledVersion"), "");
                EXPECT_EQ(str(e, "PreviousInstalledVersion"), "6.0.0");
            }
            EXPECT_EQ(QString::fromStdString(bmc[i]["DeploymentResult"].asString()),
                      str(e, "DeploymentResult"));
        }
        EXPECT_EQ(str(entries.at(1), "DeploymentResult"), "ReadyToDeploy");
        EXPECT_EQ(str(entries.at(1), "InstalledVersion"), "5.0");
        // Automatic modes leave the rest of the deploy to the service; a
        // failed self-update ends it.
        EXPECT_EQ(m_deploy->m_runs, 0);
        EXPECT_EQ(logged(QStringLiteral("Mode is not ondemand; so exiting")), c.success);
    }
}

TEST_F(InstallFinishTest, OnDemandDeployGoesOnAfterTheSelfUpdate)
{
    struct Case {
        const char *name;
        const char *mode;
        const char *via;
        int runs;
    };
    // The deploy goes on when either the mode is OnDemand or the recorded way of deploying names
    // an on-demand one, the queued variant included and in any letter case. A package that was not
    // installed stops it even in mode OnDemand.
    const Case cases[] = {
        {"mode ondemand", "OnDemand", "DeployedInAutoMode", 1},
        {"deployed on demand", "autodeploy", "DeployedInOnDemandMode", 1},
        {"deployed on demand, queued", "autodeploy", "deployedinondemandoxaqueuedmode", 1},
        {"automatic", "autodeploy", "DeployedInAutoMode", 0},
        // The old agent does not go on with the deploy.
        {"mode ondemand, not installed", "OnDemand", "DeployedInAutoMode", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        selfUpdateFinished();
        // The case name doubles as the switch, so renaming the last row without "not installed"
        // would silently change what it tests.
        const bool installed = std::string(c.name).find("not installed") == std::string::npos;
        if (!installed)
            ASSERT_TRUE(recordSelfUpdate(QStringLiteral("7.1.0"), QStringLiteral("3"), 1));
        set(kVrKiv, "Mode", QLatin1String(c.mode));
        set(kSettings, "InstallOrStageOccurredViaMode", QLatin1String(c.via));
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(m_deploy->m_runs, c.runs);
        // The message belongs to a good self-update in an automatic mode; a failed one ends
        // without it although its deploy count is 0 too.
        EXPECT_EQ(logged(QStringLiteral("Mode is not ondemand; so exiting")),
                  c.runs == 0 && installed);
    }
}

TEST_F(InstallFinishTest, EmptyInventoryIsWrittenBackUnchanged)
{
    selfUpdateFinished();
    // Overwrites the three rows that selfUpdateFinished() has just stored, so the call has to come
    // after it.
    inventory({});
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(logged(QStringLiteral("Component inventory is empty"))) << runLog().toStdString();
    const Json::Value bmc = resource(kInventoryPath);
    EXPECT_EQ(bmc["ComponentInventory"].size(), 0u) << compact(bmc);
    // The other fields of the record must survive the write, not just the list.
    EXPECT_EQ(bmc["NodeStatus"].asString(), "ReadyToDeploy");
    EXPECT_EQ(get(kVrKiv, "SelfUpdateStatus"), "Completed");
}

TEST_F(InstallFinishTest, EmptyAgentNameChangesNoEntry)
{
    selfUpdateFinished();
    set(kVrKiv, "KIVCompName", QString());
    EXPECT_EQ(run(), 1);
    // An empty name is a part of every file name, so it must not be used for matching, or the rows
    // of other components would be marked as well. The package in the staging directory stays for
    // lack of a name too.
    for (const HSharedPtr &e : storedEntries())
        EXPECT_EQ(str(e, "DeploymentResult"), "ReadyToDeploy")
            << str(e, "ComponentFileName").toStdString();
    EXPECT_TRUE(QFileInfo::exists(kStage + "/" + kAgentPackage));
}

TEST_F(InstallFinishTest, OnlyThePackageInTheStagingDirectoryIsRemoved)
{
    const QString outside = QStringLiteral("/var/tmp/kiv/other/") + kAgentPackage;
    struct Case {
        const char *name;
        QString compName;
        bool removed;
    };
    // The removed column is about the package in the staging directory. "../other/" from
    // /var/tmp/kiv/stagefinish leads to /var/tmp/kiv/other, where a file of the same name lies, so
    // a path that was merely joined and deleted would hit the outside file.
    const Case cases[] = {
        {"plain name", kAgentPackage, true},
        {"absolute, inside", kStage + "/" + kAgentPackage, true},
        {"absolute, outside", outside, false},
        {"dot-dot", "../other/" + kAgentPackage, false},
        {"absolute through dot-dot", kStage + "/../other/" + kAgentPackage, false},
        {"not a package", QStringLiteral("kiv-notes.txt"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        selfUpdateFinished();
        // Written again for each case, as is the text file, so that their survival is judged case
        // by case.
        ASSERT_TRUE(writeBytes(outside, "another file"));
        ASSERT_TRUE(writeBytes(kStage + "/kiv-notes.txt", "notes"));
        set(kVrKiv, "KIVCompName", c.compName);
        EXPECT_EQ(run(), 1);
        EXPECT_TRUE(QFileInfo::exists(outside));
        EXPECT_TRUE(QFileInfo::exists(kStage + "/kiv-notes.txt"));
        EXPECT_EQ(!QFileInfo::exists(kStage + "/" + kAgentPackage), c.removed);
        EXPECT_EQ(logged(QStringLiteral("Agent component name [")), !c.removed);
    }
    // A link in the staging directory is not the package.
    selfUpdateFinished();
    QFile::remove(kStage + "/" + kAgentPackage);
    ASSERT_TRUE(QFile::link(outside, kStage + "/" + kAgentPackage));
    set(kVrKiv, "KIVCompName", kAgentPackage);
    EXPECT_EQ(run(), 1);
    // The link itself must still be there and its target unread and unchanged: the finish neither
    // follows the link nor deletes it.
    EXPECT_TRUE(QFileInfo(kStage + "/" + kAgentPackage).isSymLink());
    EXPECT_EQ(readBytes(outside), "another file");
    QFile::remove(kStage + "/" + kAgentPackage);
}

// The private copy the detached installer ran from is the finish's to
// remove: only a copy the agent made, never what another name points at.
TEST_F(InstallFinishTest, TheSelfUpdatesPrivateCopyGoesWithItsRecord)
{
    const QString source = QStringLiteral("/var/tmp/kiv/other/") + kAgentPackage;
    // The suffix has six characters like that of a genuine copy, so the name passes and the entry
    // can be refused only for being a link.
    const QString decoy = CGlobal::m_workingDir.absoluteFilePath(QStringLiteral("pkgcopy.decoy0"));
    const QString outside = QStringLiteral("/var/tmp/kiv/other/pkgcopy.abcdef");
    struct Case {
        const char *name;
        bool link;      // the noted name is a link to a directory of another's
        bool elsewhere; // the noted directory is not under the working directory
    };
    const Case cases[] = {
        {"the kept copy", false, false},
        {"a link in its place", true, false},
        {"a directory elsewhere", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        selfUpdateFinished();
        ASSERT_TRUE(writeBytes(source, "agent package"));
        ASSERT_TRUE(writeBytes(outside + "/keep", "another's"));
        QString noted;
        {
            // The inner scope ends the object's life before the check that follows. After keep()
            // the directory has to outlast its object, as it must when the agent ends while the
            // installer still runs.
            CPackageCopy copy(source);
            ASSERT_TRUE(copy.isValid()) << copy.problem().toStdString();
            copy.keep();
            noted = copy.directory();
        }
        ASSERT_TRUE(QFileInfo(noted).isDir());
        const QString kept = noted;
        if (c.link) {
            QFile::remove(decoy);
            ASSERT_TRUE(QFile::link(QFileInfo(outside).absoluteFilePath(), decoy));
            noted = decoy;
        } else if (c.elsewhere) {
            noted = outside;
        }
        // Adds the directory to the record that selfUpdateFinished() wrote; the finish learns from
        // there what to remove.
        ASSERT_TRUE(CInstall::noteSelfUpdate(QStringLiteral("copy"), noted));
        EXPECT_EQ(run(), 1) << runLog().toStdString();
        EXPECT_FALSE(QFileInfo::exists(QLatin1String(CInstall::SELF_UPDATE_RECORD)));
        EXPECT_EQ(readBytes(outside + "/keep"), "another's");
        // The genuine copy goes only when the record names it. In the other two cases the record
        // names something else, so the copy stays and the refusal is logged with the noted name.
        EXPECT_EQ(QFileInfo::exists(kept), c.link || c.elsewhere);
        EXPECT_EQ(logged(QStringLiteral("Unable to remove ") + noted), c.link || c.elsewhere);
        QFile::remove(decoy);
        (void)CPackageCopy::removeKept(kept);
    }
}

// What a killed install left: every private copy but the one a
// self-update's detached run installs from, never a link, a file or a
// directory no copy could have made, and nothing outside.
TEST_F(InstallFinishTest, LeftoverPackageCopiesAreTheDeadInstallsOnly)
{
    const QDir working = CGlobal::m_workingDir;
    const QString outside = QStringLiteral("/var/tmp/kiv/other/keep");
    ASSERT_TRUE(writeBytes(outside, "another's"));
    QString left, kept;
    {
        // Two copies of the same source get directories of their own. One plays the leftover of a
        // dead install, the other is named in the self-update's record.
        CPackageCopy a(outside), b(outside);
        ASSERT_TRUE(a.isValid() && b.isValid());
        a.keep();
        b.keep();
        left = a.directory();
        kept = b.directory();
    }
    // The three decoys each break one condition: a link and a plain file with fitting
    // six-character suffixes, and a real directory whose suffix "longer0" has seven characters.
    const QString link = working.absoluteFilePath(QStringLiteral("pkgcopy.link00"));
    const QString file = working.absoluteFilePath(QStringLiteral("pkgcopy.file00"));
    const QString other = working.absoluteFilePath(QStringLiteral("pkgcopy.longer0"));
    ASSERT_TRUE(QFile::link(QFileInfo(outside).absolutePath(), link));
    ASSERT_TRUE(writeBytes(file, "a file"));
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(CInstall::noteSelfUpdate(QStringLiteral("copy"), kept));

    // Comparing with the whole list shows that the link, the file, the longer name and the
    // recorded copy are all left out.
    EXPECT_EQ(CInstall::leftoverPackageCopies(), QStringList{left});
    CInstall::removeLeftoverPackageCopies(CInstall::leftoverPackageCopies());
    EXPECT_FALSE(QFileInfo::exists(left));
    EXPECT_TRUE(logged(QStringLiteral("Removed the package copy %1").arg(left)));
    EXPECT_TRUE(QFileInfo(kept).isDir()) << "the self-update's copy went";
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(file).isFile());
    EXPECT_TRUE(QFileInfo(other).isDir());
    EXPECT_EQ(readBytes(outside), "another's");

    // With the record gone, the self-update's copy is a leftover too.
    CInstall::removeSelfUpdateRecord();
    EXPECT_TRUE(CInstall::leftoverPackageCopies().isEmpty()) << "the record took its copy along";
    QFile::remove(link);
    QFile::remove(file);
    QDir().rmdir(other);
}

TEST_F(InstallFinishTest, QueuedUpdateInsideTheSelfUpdateKeepsTheFlag)
{
    selfUpdateFinished();
    queue(true, {"InProgress"});
    set(kVrKiv, "OperationRequestor", "VRQuarry");
    const size_t from = mark();
    // finishSelfUpdate() is called directly because execute() would see the queued update first
    // and hand over before reaching the self-update. The return value means nothing here.
    run(QStringLiteral("1"), false, false,
        [](CInstallFinishCommandExecutor &f) { f.finishSelfUpdate(); });
    EXPECT_TRUE(logged(QStringLiteral("KIV is in quenvale mode, not setting self-update flag")));
    EXPECT_TRUE(state().getBool(kVrKiv, "IsSelfUpdate"));
    // The self-update's own status is still completed; what the queued update holds back is the
    // flag's reset and the inventory change.
    EXPECT_EQ(get(kVrKiv, "SelfUpdateStatus"), "Completed");
    for (const HSharedPtr &e : storedEntries())
        EXPECT_NE(str(e, "DeploymentResult"), "Success");
    for (const Request &r : requestsSince(from))
        EXPECT_FALSE(r.method != "GET" && r.path.find("SystemInventory") != std::string::npos)
            << r.method << " " << r.path;
}

// ---------------------------------------------------------------- other states

TEST_F(InstallFinishTest, OtherRequestStatesChangeNothing)
{
    struct Case {
        const char *state;
        const char *selfUpdate;
        int result;
    };
    // IsSelfUpdate is true in all four rows, so the flag alone starts nothing. The result depends
    // on the state: 1 for Staged and Scheduled, 0 for Pending and Activated.
    for (const Case &c : {Case{"Staged", "Completed", 1}, Case{"Scheduled", "Pending", 1},
                          Case{"Pending", "InProgress", 0}, Case{"Activated", "InProgress", 0}}) {
        SCOPED_TRACE(c.state);
        set(kSettings, "RequestStatus", QLatin1String(c.state));
        set(kVrKiv, "SelfUpdateStatus", QLatin1String(c.selfUpdate));
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", true), 0);
        ASSERT_TRUE(writeBytes(kStage + "/" + kAgentPackage, "agent package"));
        // Taken after the preparation, whose own writes must not be counted.
        const size_t from = mark();
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(writesSince(from), 0u);
        EXPECT_EQ(get(kVrKiv, "SelfUpdateStatus"), QLatin1String(c.selfUpdate));
        EXPECT_TRUE(QFileInfo::exists(kStage + "/" + kAgentPackage));
        EXPECT_TRUE(m_console.isEmpty()) << m_console.toStdString();
    }
}

TEST_F(InstallFinishTest, RecoverGraphsReturnCodeEndsInTheDecision)
{
    // As the recover graph builds it: "x", no initialisation.
    leave(true, false, true);
    set(kSettings, "RequestStatus", "Installing");
    details("1");
    ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", qint32(endedPid())), 0);
    // "x" is no number, but the engine's outcome comes from the install details and not from this
    // code, so "1" in the details still gives 34. A finished self-update, in contrast, would count
    // such a code as a failure.
    EXPECT_EQ(run(QStringLiteral("x"), false), 34);
    EXPECT_EQ(get(kSettings, "RequestStatus"), "InstalledPendingReboot");
    EXPECT_TRUE(m_calls.isEmpty()) << "no import without the initialisation";
    EXPECT_TRUE(QFileInfo::exists(kBackupFile));
    EXPECT_TRUE(QFileInfo::exists(kMarker));
}

} // namespace
