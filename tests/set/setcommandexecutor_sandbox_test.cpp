// The set executor on the real state interface over "/opt/kiv/6_7_0_0",
// against the emulator inside sim/sandbox, with the stand-ins for the
// service registration and removal and the real backup exporter: the
// per-option gate, the mode rules and the service effects, the setters'
// texts and documents, the result rule, the write order and the
// staging-directory change.
#include "stateinterfacefixture.h"

#include "app/config/exportconfigcommandexecutor.h"
#include "app/set/setcommandexecutor.h"
#include "command/command.h"
#include "core/auditlog.h"
#include "core/healthlogclient.h"
#include "standins.h"

#include "global.h"
#include "logcapture.h"
#include "sandboxworklock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace {

using namespace statetest;

const QString kControl = QStringLiteral("/run/kiv-sim/standins.json");
// The exporter is given this path as FILENAME. The tests use the file's presence or its
// modification time as the sign that a command got as far as its final backup.
const char kBackup[] = "/opt/kiv/config/backup_cfg.dat";
// SetUp stores this as the current staging directory, so a STAGINGDIRECTORY option is a move away
// from here unless a test stores another value first.
const char kStage[] = "/var/tmp/kiv/stagingdirectory";

using Options = std::vector<std::pair<const char *, const char *>>;

// Looks the key up in the same tables the command line is built on, so the tests follow a
// renumbering by themselves. The settable table wins over the internal one, the key is matched in
// upper case, and a key in neither gives 0.
qint32 optionIndex(const QString &key)
{
    CCommand::OptionTable settable, internal;
    CCommand::buildSetOptionTable(settable, internal);
    return settable.value(key.toUpper(), internal.value(key.toUpper(), 0));
}

// Turns name and value pairs into the parameter records the executor takes. The order of the pairs
// is kept, which matters to the tests that compare the order given with the order printed or
// written.
HIntentList records(const Options &options)
{
    HIntentList list;
    for (const auto &o : options) {
        HSharedPtr r(new CHIntent(QStringLiteral("parameter")));
        r->setString(QStringLiteral("parameter_name"), QLatin1String(o.first));
        r->setString(QStringLiteral("parameter_value"), QString::fromUtf8(o.second));
        // The index travels beside the name because isOptionAllowed() works on the index. A
        // misspelt name in a test gets 0 here and fails no check at this point.
        r->setLongLong(QStringLiteral("parameter_index"), optionIndex(QLatin1String(o.first)));
        list.append(r);
    }
    return list;
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
// Where that difference counts, the tests ask QFile::exists() or QFileInfo::exists() instead.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Replaces the whole content and creates the file if needed, but not its parent directory. A short
// write counts as a failure, and empty content succeeds because 0 equals 0.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QStringList standinCalls()
{
    return readAll(KivStandins::callLogPath()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// lstat() looks at the link itself, where stat() would follow it and report the directory behind
// it. A missing path gives false.
bool isLink(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Nanoseconds, so that two backups written within one second still differ: 5 s and 20 ns give
// 5000000020. A missing file gives -1, which a caller must rule out before comparing two results,
// since -1 equals -1.
qint64 mtimeNs(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class SetCommandTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        useSandboxWorkLock();
        StateInterfaceTest::SetUp();
        ::unsetenv("KIV_STANDINS");
        registerAgent();
        restart();
        // The call log, the control file and the backup are read as evidence of the current test,
        // so leftovers from an earlier one have to go first.
        QFile::remove(KivStandins::callLogPath());
        QFile::remove(kControl);
        QFile::remove(QLatin1String(kBackup));
        queue(0);
        // Removing the tree first is what lets the mkdir() calls below be checked for 0, because
        // mkdir() fails on a directory that already exists. The parent must be made before the
        // staging directory inside it.
        QDir(QStringLiteral("/var/tmp/kiv")).removeRecursively();
        ASSERT_EQ(mkdir("/var/tmp/kiv", 0700), 0);
        ASSERT_EQ(mkdir(kStage, 0755), 0);
        // The tests create their target directories under /data with fixed names and check each
        // mkdir(), so this tree has to start out empty too.
        QDir(QStringLiteral("/data")).removeRecursively();
        ASSERT_EQ(mkdir("/data", 0755), 0);
        ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", kStage), 0);
        // The default start is a state in which the gate lets the settable options through, with a
        // mode that needs no service. Tests that depend on another state call given() again.
        given("Pending", "OS Administrator", "ondemand");
        // The flag is static and outlives the test, and a mode change writes to it. The value is
        // kept here for TearDown to put back.
        m_wasServiceMode = CGlobal::m_isServiceMode;
    }
    void TearDown() override
    {
        CGlobal::m_isServiceMode = m_wasServiceMode;
        StateInterfaceTest::TearDown();
    }

    // The stored request state, requestor and mode.
    void given(const char *status, const char *requestor, const char *mode,
               const char *serviceState = "Running", bool selfUpdate = false)
    {
        // The status lives in the settings document and the other four values in the agent
        // document. A failed ASSERT leaves just this helper, so the calling test carries on with
        // the failure recorded.
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", status), 0);
        ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", requestor), 0);
        ASSERT_EQ(state().setString(kVrKiv, "Mode", mode), 0);
        ASSERT_EQ(state().setString(kVrKiv, "ServiceState", serviceState), 0);
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", selfUpdate), 0);
    }
    // Entries in the BMC's update task queue.
    void queue(int entries)
    {
        // Slots 1 to 3 are deleted whatever was there, so the call replaces the queue instead of
        // adding to it. Keep entries at 3 or below, or the next call leaves the surplus behind;
        // the tests use 0 and 2.
        for (int i = 1; i <= 3; ++i) {
            Json::Value r;
            r["path"] = std::string(kQueuePath) + "/" + std::to_string(i);
            r["cmd"] = "resource-delete";
            m_bmc.call(r);
        }
        for (int i = 1; i <= entries; ++i)
            put(std::string(kQueuePath) + "/" + std::to_string(i), R"({"State":"Pending"})");
        // The count is the one the update-mode decision read, as the
        // on-demand runner makes it before the command.
        (void)state().decideQueuedUpdate();
        // Confirms that the state interface has taken in the new count, since the gate is judged
        // against what this object remembers.
        ASSERT_EQ(state().hasTaskQueueEntries(), entries > 0);
    }

    // Builds the command without running it. The gate and mode tests pass no options and call the
    // rule methods directly, while run() goes through execute(). The returned object uses state()
    // by pointer, so it must not outlive the state interface.
    std::unique_ptr<CSetCommandExecutor> executor(const Options &options, bool import = false)
    {
        // The exporter takes its target as an ordinary parameter record, in the same form as the
        // options of the set command.
        HSharedPtr file(new CHIntent(QStringLiteral("parameter")));
        file->setString(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
        file->setString(QStringLiteral("parameter_value"), QLatin1String(kBackup));
        const CCommandExecutorSharedPtr backup(
            new CExportConfigCommandExecutor(false, true, true, &state(), {file}, false));
        // The order of the three executors matters: registration, removal, backup. The first two
        // have the same type, so swapping them would compile and show up just in the call log of
        // the mode setter test.
        return std::make_unique<CSetCommandExecutor>(
            false, false, &state(), records(options),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Register, &state())),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Deregister, &state())),
            backup, QStringLiteral("/opt/kiv/bin/kiv"), import);
    }
    // Runs the command; its console output is kept in m_printed.
    int run(const Options &options, bool import = false)
    {
        // The mark is taken after the executor is built and right before it runs, so requests made
        // by given() or by the construction are not counted by writes(). Each call replaces the
        // mark and the printed text of the call before.
        auto set = executor(options, import);
        m_from = mark();
        testing::internal::CaptureStdout();
        const int result = set->execute();
        fflush(stdout);
        m_printed = QString::fromStdString(testing::internal::GetCapturedStdout());
        return result;
    }
    // Document writes since the run began.
    size_t writes(const char *path) { return count(m_from, "PUT", path); }
    // The level of the first log entry after before that holds the text.
    QString levelOf(const QString &before, const QString &text) const
    {
        // Cutting off the earlier text by its length relies on the log growing at its end. Without
        // the cut, the same message from an earlier table row could be found instead.
        const QString log = m_log.text().mid(before.size());
        // Long entries are wrapped in the log: the start of the text finds it.
        const int at = log.indexOf(text.left(40));
        // The bracketed texts returned here cannot equal a real level, so a comparison with
        // "ERROR" fails and says why: the entry is missing, or it has no level.
        if (at < 0)
            return QStringLiteral("(not logged)");
        // Goes back to the start of the line holding the text; -1 means that it is the first line.
        // The level is what stands between the brackets: in "[WARN] x" the closing bracket is at
        // 5, so 5 - 1 = 4 characters from position 1 give "WARN".
        const int line = log.lastIndexOf(QLatin1Char('\n'), at);
        const QString entry = log.mid(line < 0 ? 0 : line + 1);
        return entry.startsWith('[') ? entry.mid(1, entry.indexOf(QLatin1Char(']')) - 1)
                                     : QStringLiteral("(no level)");
    }
    // Short readers for the two documents. They ask the state interface, so they show what the
    // agent would read back, while writes() shows what was sent to the BMC.
    QString settings(const char *key) { return state().getString(kSettings, key); }
    QString agent(const char *key) { return state().getString(kVrKiv, key); }

    // Console output of the latest run(), exact to the newline, since many tests compare it as a
    // whole.
    QString m_printed;
    // Position in the emulator's request record where the latest run() began.
    size_t m_from = 0;
    // Value of CGlobal::m_isServiceMode before the test.
    bool m_wasServiceMode = false;
};

// ---- the gate ----

TEST_F(SetCommandTest, GateByOptionStateAndRequestor)
{
    // The gate is called directly, one option at a time, so nothing is stored and the rows cannot
    // affect each other. This text is kept apart because the baseline row needs it whole;
    // levelOf() looks for its first 40 characters, but the console check compares all of it.
    const QString quarry = QStringLiteral(
        "Failed to set Baseline URI: Server is under Quarry control, Baseline URI cannot be "
        "changed. Contact your Quarry administrator to change baseline");
    struct Row {
        const char *key;
        const char *value;
        const char *status;
        const char *requestor;
        bool selfUpdate;
        int queueEntries;
        bool allowed;
        QString message; // shown and logged; empty: nothing shown
        const char *level;
    };
    // Rows for one option differ in as few conditions as possible, so a failing row points at its
    // rule. The two VRQuarry baseline rows, for example, differ just in the self-update flag, and
    // the two rows with a filled queue just in the value: an image is refused, "None" passes. The
    // lower-case "staging" row shows that the state is matched without regard to case but printed
    // as stored.
    const Row rows[] = {
        {"OXACERTIFICATE", "/c.pem", "Idle", "OS Administrator", true, 0, false, {}, ""},
        {"STAGINGDIRECTORY", "/data/s", "Staging", "OS Administrator", false, 0, false,
         "Failed to set StagingDirectory: Current deploy status is Staging. Staging directory "
         "cannot be changed in this state.",
         "ERROR"},
        {"STAGINGDIRECTORY", "/data/s", "Installing", "OS Administrator", false, 0, false,
         "Failed to set StagingDirectory: Current deploy status is Installing. Staging "
         "directory cannot be changed in this state.",
         "ERROR"},
        {"STAGINGDIRECTORY", "/data/s", "Activating", "OS Administrator", false, 0, false,
         "Current deploy status is Activating.", "ERROR"},
        {"STAGINGDIRECTORY", "/data/s", "Pending", "OS Administrator", false, 0, true, {}, ""},
        {"STAGINGDIRECTORY", "/data/s", "Staged", "OS Administrator", false, 0, true, {}, ""},
        {"FORCE", "all", "Staging", "OS Administrator", false, 0, false,
         "Failed to set ForceOptions: ForceOptions cannot be set in the Staging state", "ERROR"},
        {"FORCE", "all", "Installing", "OS Administrator", false, 0, true, {}, ""},
        {"OPTIONALCOMPONENTS", "snmp", "staging", "OS Administrator", false, 0, false,
         "Failed to set OptionalComponents: OptionalComponents cannot be set in the staging "
         "state",
         "ERROR"},
        {"OPTIONALCOMPONENTS", "snmp", "Staged", "OS Administrator", false, 0, true, {}, ""},
        {"STAGERETRYCOUNT", "3", "Staging", "OS Administrator", false, 0, false, {}, ""},
        {"STAGERETRYCOUNT", "3", "Installing", "OS Administrator", false, 0, true, {}, ""},
        {"INSTALLSTAGEOCCURREDMODE", "None", "Installing", "OS Administrator", false, 0, false,
         "Failed to set StageDeployOccuredViaMode", "INFO"},
        {"INSTALLSTAGEOCCURREDMODE", "None", "Staging", "OS Administrator", false, 0, false,
         "Failed to set StageDeployOccuredViaMode", "INFO"},
        {"INSTALLSTAGEOCCURREDMODE", "None", "Staged", "OS Administrator", false, 0, true, {}, ""},
        {"IGNOREWARNINGS", "true", "Staging", "VRQuarry", false, 0, true, {}, ""},
        // The baseline: the task queue, the state, then the requestor.
        {"BASELINEURI", "http://h/b.iso", "Idle", "OS Administrator", false, 2, false,
         "Set baselineuri can be set only when Oxa task queue is empty", "ERROR"},
        {"BASELINEURI", "None", "Idle", "OS Administrator", false, 2, true, {}, ""},
        {"BASELINEURI", "http://h/b.iso", "Staging", "OS Administrator", true, 0, false,
         "Failed to set Baseline URI: Baseline URI cannot be set in the Staging state", "ERROR"},
        {"BASELINEURI", "http://h/b.iso", "Idle", "VRQuarry", false, 0, false, quarry, "ERROR"},
        {"BASELINEURI", "http://h/b.iso", "Idle", "VRQuarry", true, 0, true, {}, ""},
        {"BASELINEURI", "http://h/b.iso", "Idle", "oxa relay pack", false, 0, true, {}, ""},
        // The queued updates by requestor and state.
        {"ENABLEOXAQUEUEDUPDATES", "true", "Pending", "OS Administrator", false, 0, true, {}, ""},
        {"ENABLEOXAQUEUEDUPDATES", "true", "Staged", "OS Administrator", false, 0, true, {}, ""},
        {"ENABLEOXAQUEUEDUPDATES", "true", "Staging", "OS Administrator", false, 0, false,
         "Setting enable Oxa queued update flag is not allowed in state Staging", "ERROR"},
        {"ENABLEOXAQUEUEDUPDATES", "true", "Installing", "OS Administrator", false, 0, false,
         "Setting enable Oxa queued update flag is not allowed in state Installing", "ERROR"},
        {"ENABLEOXAQUEUEDUPDATES", "true", "Idle", "VRN Quarry", false, 0, false,
         "Setting enable Oxa queued update flag is not allowed when system is under VRN Quarry "
         "control. Contact your Quarry administrator to change the flag",
         "ERROR"},
        {"ENABLEOXAQUEUEDUPDATES", "true", "Idle", "Oxa Relay Pack", false, 0, false,
         "Setting enable Oxa queued update flag is not allowed in state Idle", "ERROR"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.key << "=" << row.value << " in " << row.status
                                        << " by " << row.requestor << " self " << row.selfUpdate);
        // The state comes before the queue, because queue() ends with the update-mode decision,
        // which then sees the row's own state.
        given(row.status, row.requestor, "ondemand");
        queue(row.queueEntries);
        auto set = executor({});
        // The flag goes straight to the executor, as given() has just stored IsSelfUpdate as
        // false. The rows thus test the executor's own flag and not the stored one.
        set->setSelfUpdate(row.selfUpdate);
        // Taken per row, because several rows expect the same message and the level must come from
        // this row's entry.
        const QString before = m_log.text();
        testing::internal::CaptureStdout();
        const bool allowed = set->isOptionAllowed(optionIndex(row.key), row.value);
        const QString printed = QString::fromStdString(testing::internal::GetCapturedStdout());
        EXPECT_EQ(allowed, row.allowed);
        // An empty message demands a silent console, for allowed options and for silent refusals
        // alike. Rows with level INFO have their message checked in the log alone, so their
        // console output is left open.
        if (row.message.isEmpty()) {
            EXPECT_TRUE(printed.isEmpty()) << printed.toStdString();
        } else {
            EXPECT_EQ(levelOf(before, row.message), QLatin1String(row.level));
            if (QLatin1String(row.level) == QLatin1String("ERROR"))
                EXPECT_TRUE(printed.contains(row.message)) << printed.toStdString();
        }
    }
}

// Internal options pass only after "ISSELFUPDATE" "true", also within one
// command: the flag is set before the gate.
TEST_F(SetCommandTest, InternalOptionsFollowTheSelfUpdateFlag)
{
    // Each option is tried on a fresh executor, first without and then with the flag, so a pass
    // cannot come from a flag set for the key before it.
    const char *internal[] = {"OPERATIONREQUESTOR", "ISSELFUPDATE", "SELFUPDATESTATUS",
                              "KIVCOMPNAME",        "VRRUXPID",     "REQUESTSTATUS",
                              "BASELINEVERSION",    "VERIFY"};
    for (const char *key : internal) {
        SCOPED_TRACE(key);
        auto set = executor({});
        // One capture spans both calls: neither the refusal nor the permission may print anything.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(set->isOptionAllowed(optionIndex(key), QStringLiteral("false")));
        set->setSelfUpdate(true);
        EXPECT_TRUE(set->isOptionAllowed(optionIndex(key), QStringLiteral("false")));
        EXPECT_TRUE(testing::internal::GetCapturedStdout().empty());
    }

    // Refused silently: the state stays, result 15.
    EXPECT_EQ(run({{"REQUESTSTATUS", "Staged"}, {"ISSELFUPDATE", "false"}}), 15);
    EXPECT_TRUE(m_printed.isEmpty()) << m_printed.toStdString();
    // "Pending" is what SetUp stored, so "Staged" from the command line did not get through.
    EXPECT_EQ(settings("RequestStatus"), "Pending");
    EXPECT_FALSE(QFile::exists(kBackup));

    // After "true" the internal options are written.
    EXPECT_EQ(run({{"ISSELFUPDATE", "true"},
                   {"REQUESTSTATUS", "Staged"},
                   {"KIVCOMPNAME", "kiv-6.8.rpm"},
                   {"VRRUXPID", "4242"},
                   {"VERIFY", "auto"}}),
              0);
    // Read back from the stored state: the flag that opened the gate was also written, along with
    // the options that followed it in the same command.
    EXPECT_TRUE(state().getBool(kVrKiv, "IsSelfUpdate"));
    EXPECT_EQ(settings("RequestStatus"), "Staged");
    EXPECT_EQ(agent("KIVCompName"), "kiv-6.8.rpm");
    EXPECT_EQ(state().getInt(kVrKiv, "VRRUXPID"), 4242);
    EXPECT_EQ(agent("Verify"), "auto");
}

// ---- the mode rules ----

TEST_F(SetCommandTest, ModeChangeMatrix)
{
    struct Row {
        const char *stored;
        const char *next;
        const char *status;
        bool selfUpdate;
        bool allowed;
    };
    // The rows show that the same mode passes in any spelling even while staging, and that leaving
    // "autodeploy" depends on the state: to "ondemand" it passes in InstalledPendingReboot and is
    // refused in Staged. A self-update lifts the refusal in Installing, but not the one from
    // "autodeployreboot" in Staging.
    const Row rows[] = {
        {"autostage", "AUTOSTAGE", "Staging", false, true},
        {"autostage", "ondemand", "Idle", false, true},
        {"ondemand", "autostage", "Pending", false, true},
        {"ondemand", "autostage", "Staged", false, true},
        {"ondemand", "autostage", "Staging", false, false},
        {"ondemand", "autodeploy", "Installing", false, false},
        {"ondemand", "autodeploy", "Activating", false, false},
        {"ondemand", "autodeploy", "Installing", true, true},
        {"autostage", "ondemand", "Staged", false, true},
        {"autostage", "ondemand", "Staging", false, false},
        {"autostage", "AutoDeployReboot", "Staging", false, true},
        {"autodeploy", "ondemand", "InstalledPendingReboot", false, true},
        {"autodeploy", "AutoStage", "ScheduleFailed", false, true},
        {"autodeploy", "ondemand", "Staged", false, false},
        {"autodeploy", "ondemand", "Installing", false, false},
        {"autodeploy", "ondemand", "Installing", true, true},
        {"autodeployreboot", "ondemand", "InstalledPendingReboot", false, false},
        {"autodeployreboot", "autodeploy", "Activated", false, true},
        {"autodeployreboot", "AutoStage", "Staged", false, false},
        {"autodeployreboot", "ondemand", "Staging", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.stored << " -> " << row.next << " in " << row.status
                                        << " self " << row.selfUpdate);
        // Unlike the gate test, the self-update flag is stored here and setSelfUpdate() is not
        // called, so the mode rule gets it from the state. It is stored before the executor is
        // built, so the moment of reading does not matter.
        given(row.status, "OS Administrator", row.stored, "Running", row.selfUpdate);
        auto set = executor({});
        const QString before = m_log.text();
        testing::internal::CaptureStdout();
        EXPECT_EQ(set->isModeChangeAllowed(QLatin1String(row.next)), row.allowed);
        const QString printed = QString::fromStdString(testing::internal::GetCapturedStdout());
        // The expected text repeats the new mode in the spelling of the request, "AutoStage" for
        // instance, not in the stored lower-case form.
        const QString refusal = QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state")
                                    .arg(row.stored, row.next, row.status);
        // Compared whole, so an allowed change must print nothing and a refused one exactly one
        // line.
        EXPECT_EQ(printed, row.allowed ? QString() : refusal + "\n");
        if (!row.allowed)
            EXPECT_EQ(levelOf(before, refusal), "WARN");
    }
}

// ---- the mode setter and the service ----

TEST_F(SetCommandTest, ModeSetterRegistersOrRemovesTheService)
{
    struct Row {
        const char *what;
        const char *stored;
        const char *serviceState;
        const char *next;
        const char *printed;
        const char *call; // the stand-in called, or none
        bool serviceMode;
    };
    const Row rows[] = {
        {"same mode, service disabled", "autodeploy", "Disabled", "AutoDeploy", "", "register",
         true},
        {"same mode", "autodeploy", "Running", "AutoDeploy", "Mode already set to AutoDeploy\n",
         nullptr, false},
        {"on demand to auto", "ondemand", "Running", "autostage",
         "Set Mode: autostage\nService will be registered and started\n", "register", true},
        {"auto to on demand", "autostage", "Running", "ondemand",
         "Set Mode: ondemand\nService will be stopped and unregistered\n", "deregister", false},
        {"auto to auto, service disabled", "autostage", "Disabled", "autodeploy",
         "Set Mode: autodeploy\nService will be registered and started\n", "register", true},
        {"auto to auto", "autostage", "Running", "autodeploy", "Set Mode: autodeploy\n\n", nullptr,
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        given("Idle", "OS Administrator", row.stored, row.serviceState);
        // The log is cleared for each row, so the count of one below belongs to this row's
        // command.
        QFile::remove(KivStandins::callLogPath());
        // Starts from the opposite of the expected value. If the command left the flag alone, the
        // comparison after the call would fail instead of passing by chance.
        CGlobal::m_isServiceMode = !row.serviceMode;
        EXPECT_EQ(run({{"MODE", row.next}}), 0);
        EXPECT_EQ(m_printed, QLatin1String(row.printed));
        const QStringList calls = standinCalls();
        if (row.call) {
            ASSERT_EQ(calls.size(), 1) << calls.join('\n').toStdString();
            EXPECT_EQ(calls[0], QStringLiteral("{\"call\":\"execute\",\"executor\":\"%1\"}")
                                    .arg(QLatin1String(row.call)));
            EXPECT_EQ(CGlobal::m_isServiceMode, row.serviceMode);
        } else {
            EXPECT_TRUE(calls.isEmpty()) << calls.join('\n').toStdString();
        }
        // The printed text tells whether a write is expected. For "autodeploy" to "AutoDeploy"
        // nothing is set, so the stored lower-case spelling must still be there.
        EXPECT_EQ(agent("Mode"), QLatin1String(row.printed).startsWith(QLatin1String("Set Mode"))
                                     ? QLatin1String(row.next)
                                     : QLatin1String(row.stored));
    }

    // A failing registration becomes the result, and no backup is taken.
    given("Idle", "OS Administrator", "ondemand");
    ASSERT_TRUE(writeAll(kControl, R"({"register":{"result":7}})"));
    QFile::remove(QLatin1String(kBackup));
    EXPECT_EQ(run({{"MODE", "autostage"}}), 7);
    EXPECT_FALSE(QFile::exists(kBackup));
}

// The mode change goes to the audit log at once: the sandbox's syslog
// listener receives it.
TEST_F(SetCommandTest, ModeChangeIsAudited)
{
    // Puts the real audit log behind the logger for this test, so the message takes the whole way
    // to the syslog listener.
    CLogger::setAuditSinkFactory([]() -> std::unique_ptr<CAuditSink> {
        return std::make_unique<CAuditLog>(CHealthLogClient::processClient());
    });
    // The factory is static in the logger and would stay in force for later tests. A destructor
    // resets it however the test is left, including by a failed assertion.
    struct FactoryReset {
        ~FactoryReset() { CLogger::setAuditSinkFactory(nullptr); }
    } factoryReset;
    const QString syslog = qEnvironmentVariable("KIV_SIM_RECORD") + QStringLiteral("/syslog.log");
    // The listener's file holds lines from earlier tests too. Counting them first lets the search
    // skip that many: with 12 lines before the run, the search starts at the thirteenth.
    const int before = readAll(syslog).count(QLatin1Char('\n'));
    given("Idle", "OS Administrator", "ondemand");
    EXPECT_EQ(run({{"MODE", "autodeploy"}}), 0);
    const QString text = QStringLiteral("KIV's mode of operation is changing from ondemand to "
                                        "autodeploy");
    EXPECT_TRUE(logged(text));
    bool inSyslog = false;
    // The line arrives from another process at its own pace, so the file is polled up to 300 times
    // with 10 ms between tries, about 3 seconds in all. The loop ends early once the line is
    // found.
    for (int i = 0; i < 300 && !inSyslog; ++i) {
        const QStringList lines =
            readAll(syslog).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(before);
        // The text alone is not enough: the line must also start with the expected priority prefix
        // and carry the audit log's name with a number in brackets. One matching line is enough,
        // and later lines do not undo it.
        for (const QString &line : lines)
            inSyslog =
                inSyslog || (line.contains(text) &&
                             QRegularExpression(QStringLiteral("^<142>.*auditLog\\[\\d+\\]: "))
                                 .match(line)
                                 .hasMatch());
        if (!inSyslog)
            usleep(10000);
    }
    EXPECT_TRUE(inSyslog) << readAll(syslog).toStdString();
}

// ---- the setters ----

TEST_F(SetCommandTest, SettersTextsDocumentsAndResults)
{
    struct Row {
        const char *what;
        Options options;
        const char *status;
        const char *printed;
        size_t settingsWrites;
        size_t agentWrites;
        int result;
    };
    // Two things are pinned beside the texts. Settings of one document go out in one request:
    // three options in the second row, one write. And the output has two parts, so
    // STAGERETRYCOUNT, given first in that row, is printed after SAVELOGS and IGNOREWARNINGS.
    const Row rows[] = {
        {"second text keeps its order",
         {{"MODE", "autostage"}, {"POLLINGINTERVALINMINUTES", "30"}},
         "Pending",
         "Set Mode: autostage\nService will be registered and startedSet "
         "PollingIntervalInMinutes : 30\n\n",
         0,
         1,
         0},
        {"first text before the second",
         {{"STAGERETRYCOUNT", "4"}, {"SAVELOGS", "false"}, {"IGNOREWARNINGS", "TRUE"}},
         "Pending",
         "Set SaveLogs: False\nSet IgnoreWarnings: True\n\nSet StageRetryCount: 4\n\n",
         1,
         0,
         0},
        {"polling interval out of range",
         {{"POLLINGINTERVALINMINUTES", "1441"}},
         "Pending",
         "Failed to set PollingIntervalInMinutes: Value given is out of range (2-1440)\n\n",
         0,
         0,
         1},
        {"every option failed",
         {{"POLLINGINTERVALINMINUTES", "0"}, {"SAVELOGS", "maybe"}},
         "Pending",
         "Failed to set SaveLogs\n\nFailed to set PollingIntervalInMinutes: Value given is out "
         "of range (2-1440)\n\n",
         0,
         0,
         1},
        {"reboot delay alone",
         {{"REBOOTDELAY", "120"}},
         "Pending",
         "Set RebootDelay: 120\nRebootOptions settings will take effect during the next "
         "activation operation\n\n",
         1,
         0,
         0},
        {"reboot allowed",
         {{"REBOOTALLOWED", "TRUE"}},
         "Pending",
         "Successfully set reboot allowed flag to : true\n",
         1,
         0,
         0},
        {"force in staged",
         {{"FORCE", "firmware,rewrite"}},
         "Staged",
         "Set ForceOptions: firmware,rewrite\nCurrent deploy status is staged. For force options "
         "to take effect reissue the stage command\n\n",
         1,
         0,
         0},
        {"optional components elsewhere",
         {{"OPTIONALCOMPONENTS", "snmp"}},
         "Activated",
         "Set OptionalComponents: snmp\nOptionalComponents settings will take effect during next "
         "stage/deploy operation\n\n",
         1,
         0,
         0},
        {"https image in pending, no reset",
         {{"BASELINEURI", "https://depot.test/b.iso"}},
         "Pending",
         "Set Baseline URI: https://depot.test/b.iso\n\n",
         1,
         0,
         0},
        {"capital extension",
         {{"BASELINEURI", "HTTP://depot.test/B.ISO"}},
         "Pending",
         "Set Baseline URI: HTTP://depot.test/B.ISO\n\n",
         1,
         0,
         0},
        {"no image extension",
         {{"BASELINEURI", "https://depot.test/b.img"}},
         "Pending",
         "Argument value provided is invalid 10\n",
         0,
         0,
         16},
        {"certificate", {{"OXACERTIFICATE", "/c.pem"}}, "Pending", "", 0, 0, 15},
        {"credentials ignored",
         {{"OXAUSERNAME", "u"}, {"OXAPASSWORD", "p"}},
         "Pending",
         "",
         0,
         0,
         0},
        {"a refusal then a write",
         {{"FORCE", "all"}, {"IGNOREWARNINGS", "true"}},
         "Staging",
         "Failed to set ForceOptions: ForceOptions cannot be set in the Staging state\n"
         "Set IgnoreWarnings: True\n\n",
         1,
         0,
         0},
    };
    // The rows run on one state: given() resets the status, requestor and mode, but not the
    // settings. The checks after the loop rely on this. The refused "b.img" comes after "B.ISO",
    // so the stored baseline must still be the latter.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        given(row.status, "OS Administrator", "ondemand");
        // Without this, the backup of an earlier successful row would make a failed one look as if
        // it had exported.
        QFile::remove(QLatin1String(kBackup));
        const int result = run(row.options);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(m_printed, QLatin1String(row.printed));
        EXPECT_EQ(writes(kSettingsPath), row.settingsWrites);
        EXPECT_EQ(writes(kProduct), row.agentWrites);
        // The backup follows the result and not the writes: the row with the ignored credentials
        // writes nothing, returns 0 and still leaves a backup.
        EXPECT_EQ(QFile::exists(kBackup), row.result == 0);
    }
    // What the rows stored.
    EXPECT_EQ(settings("UriBaseline"), "HTTP://depot.test/B.ISO");
    EXPECT_EQ(settings("UpdateSubOperationAllowed"), "Ignore");
    EXPECT_TRUE(state().getBool(kSettings, "RebootAllowed"));
    // The delay sits inside a nested object, which later rows wrote around. The pointer is
    // asserted before use, as the object is null if it was never stored.
    const HSharedPtr reboot = state().getHIntent(kSettings, "RebootOptions");
    ASSERT_TRUE(reboot);
    bool ok = false;
    EXPECT_EQ(reboot->getLongLong("DelaySeconds", ok), 120);
}

TEST_F(SetCommandTest, ForceWordsAndNone)
{
    given("Pending", "OS Administrator", "ondemand");
    // Shows the four flags as digits in the order Downgrade, Rewrite, FirmwareOnly, SoftwareOnly,
    // so "1000" means downgrade alone. A missing object or member counts as 0.
    auto options = [&] {
        const HSharedPtr o = state().getHIntent(kSettings, "InstallationOptions");
        bool ok = false;
        QString text;
        for (const char *m : {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"})
            text += o && o->getBool(QLatin1String(m), ok) ? '1' : '0';
        return text;
    };
    // The runs build on one another, because nothing resets the stored options between them.
    // Starting and ending with "none" shows that it clears the flags, the second time from all
    // four set, and the last run also shows that case does not matter.
    EXPECT_EQ(run({{"FORCE", "none"}}), 0);
    EXPECT_EQ(options(), "0000");
    EXPECT_EQ(run({{"FORCE", "downgrade"}}), 0);
    EXPECT_EQ(options(), "1000");
    EXPECT_EQ(run({{"FORCE", "firmware,rewrite"}}), 0);
    EXPECT_EQ(m_printed, "Set ForceOptions: firmware,rewrite\n\n");
    EXPECT_EQ(options(), "1110");
    EXPECT_EQ(run({{"FORCE", "ALL"}}), 0);
    EXPECT_EQ(options(), "1111");
    EXPECT_EQ(run({{"FORCE", "None"}}), 0);
    EXPECT_EQ(options(), "0000");
}

TEST_F(SetCommandTest, BaselineResetAndMaskedCredentials)
{
    // "None" in "Staged": back to "Pending", the version cleared, the
    // requestor written after the documents and direct deploy cleared.
    ASSERT_EQ(state().setString(kSettings, "UriBaselineVersion", "2026.09"), 0);
    // Set to true beforehand, so that reading false after the command proves a change and not just
    // an unset value. The version above is filled for the same reason.
    ASSERT_EQ(state().setBool(kSettings, "DirectDeploy", true), 0);
    // The automatic mode is needed for the second printed line, which tells that the service will
    // pick up the baseline. The "ondemand" runs below do not print it.
    given("Staged", "OS Administrator", "autostage");
    EXPECT_EQ(run({{"BASELINEURI", "None"}}), 0);
    EXPECT_EQ(m_printed, "Set Baseline URI: None\nThe Mode is already set to Auto. Service will "
                         "pick up the new baseline setting automatically\n\n");
    EXPECT_EQ(settings("RequestStatus"), "Pending");
    EXPECT_EQ(settings("UriBaselineVersion"), "");
    EXPECT_EQ(agent("OperationRequestor"), "OS Administrator");
    EXPECT_FALSE(state().getBool(kSettings, "DirectDeploy"));
    EXPECT_TRUE(logged("Install state set to pending"));

    // In "Pending" nothing is reset; the version stays.
    ASSERT_EQ(state().setString(kSettings, "UriBaselineVersion", "2026.09"), 0);
    // The same option in "Pending", with the version filled again: its survival is what separates
    // a plain baseline change from one that resets the request.
    given("Pending", "OS Administrator", "ondemand");
    EXPECT_EQ(run({{"BASELINEURI", "https://depot.test/b.iso"}}), 0);
    EXPECT_EQ(settings("UriBaselineVersion"), "2026.09");
    EXPECT_EQ(settings("RequestStatus"), "Pending");

    // Credentials: masked on the console and in the log, stored whole.
    const char uri[] = "https://admin:Pw-77@x@depot.test/b.iso";
    // The password holds an "@" of its own, so the credentials end at the last "@" and not at the
    // first. Cutting at the first would leave "x@" in front of the host and show part of the
    // password.
    const QString before = m_log.text();
    EXPECT_EQ(run({{"BASELINEURI", uri}}), 0);
    EXPECT_EQ(m_printed, "Set Baseline URI: https://<********>depot.test/b.iso\n\n");
    // The stored value must stay complete, since the masked text could not be used to log in at
    // the depot.
    EXPECT_EQ(settings("UriBaseline"), QLatin1String(uri));
    EXPECT_FALSE(m_log.text().mid(before.size()).contains("Pw-77"));
    // The backup is a file of its own, written by the exporter, so it is checked apart from the
    // console and the log.
    EXPECT_FALSE(readAll(kBackup).contains("Pw-77"));

    // A baseline image switches the queued updates off.
    ASSERT_EQ(state().setBool(kSettings, "EnableOxaQueuedUpdates", true), 0);
    // The flag was set just above, so false here is the work of this command: a baseline image and
    // the queued updates exclude each other.
    EXPECT_EQ(run({{"BASELINEURI", "http://depot.test/c.iso"}}), 0);
    EXPECT_FALSE(state().getBool(kSettings, "EnableOxaQueuedUpdates"));
}

TEST_F(SetCommandTest, QueuedUpdatesByBmcGeneration)
{
    given("Pending", "OS Administrator", "ondemand");
    // An image is stored first to make the reverse direction visible: switching the queued updates
    // on has to turn this value into "None".
    ASSERT_EQ(state().setString(kSettings, "UriBaseline", "http://depot.test/b.iso"), 0);
    EXPECT_EQ(run({{"ENABLEOXAQUEUEDUPDATES", "true"}}), 0);
    EXPECT_EQ(m_printed,
              "Successfully set Enable Oxa queued update to : true\nSet Baseline URI: None\n\n");
    EXPECT_TRUE(state().getBool(kSettings, "EnableOxaQueuedUpdates"));
    EXPECT_EQ(settings("UriBaseline"), "None");
    EXPECT_EQ(settings("UpdateSubOperationAllowed"), "Ignore");
    EXPECT_EQ(settings("RequestStatus"), "Pending");

    // An older BMC: only the report, nothing changed.
    ASSERT_EQ(state().setBool(kSettings, "EnableOxaQueuedUpdates", false), 0);
    // The objects are dropped from the state interface down to the adapter, and the provider
    // registration is cleared, so that state(false) builds a new chain. Keeping one of them would
    // leave the earlier BMC generation in use.
    m_state.reset();
    m_json.reset();
    m_rest.reset();
    m_adapter.reset();
    CKIVMetaDataInterface::resetProviderRegistration();
    // Checks the premise of the second half: the new adapter must really be of the older kind, or
    // the run below would repeat the first case.
    ASSERT_FALSE(state(false).restInterface()->adapter()->isRedfish());
    // The option counts as handled on such a BMC: the result is 0 although nothing is stored.
    EXPECT_EQ(run({{"ENABLEOXAQUEUEDUPDATES", "true"}}), 0);
    EXPECT_EQ(m_printed, "Set enable Oxa queued flag is valid only on systems Mk10 and above\n");
    EXPECT_FALSE(state().getBool(kSettings, "EnableOxaQueuedUpdates"));
}

// ---- the result rule and the write order ----

TEST_F(SetCommandTest, FailedSettingsWriteStopsTheCommand)
{
    given("Pending", "OS Administrator", "ondemand");
    // A first successful run creates the backup whose time the later checks compare with.
    ASSERT_EQ(run({{"SAVELOGS", "true"}}), 0);
    const qint64 backupTime = mtimeNs(kBackup);
    // Rules out the -1 of a missing file. Without it, two missing backups would compare as equal
    // and the checks below would pass for nothing.
    ASSERT_GT(backupTime, 0);
    QFile::remove(KivStandins::callLogPath());

    // The emulator now answers writes to the settings document with status 500. The fault covers
    // that path alone, so a write to the agent document would go through and be counted.
    fail("PUT", kSettingsPath, 500, "{}", 3);
    const int result = run({{"SAVELOGS", "false"}, {"MODE", "autostage"}});
    EXPECT_NE(result, 0);
    EXPECT_TRUE(m_printed.contains("Failed to write into KIV settings namespace"));
    EXPECT_EQ(writes(kProduct), 0u);
    EXPECT_TRUE(standinCalls().isEmpty());
    EXPECT_EQ(mtimeNs(kBackup), backupTime);
    EXPECT_EQ(agent("Mode"), "ondemand");
    // The local document keeps the value, marked unsynced.
    EXPECT_FALSE(documentObject(kSettingsData).value("isWriteSynced").toBool(true));
    // Takes the fault away, so that given() can store the state for the second case.
    m_bmc.command("clear-faults");

    // With a reset asked for, the requestor is still written.
    given("Staged", "Oxa Relay Pack", "ondemand");
    // The state was prepared before the fault was set, as given() itself writes the status to the
    // settings document.
    fail("PUT", kSettingsPath, 500, "{}", 3);
    EXPECT_NE(run({{"BASELINEURI", "None"}}), 0);
    // given() stored "Oxa Relay Pack", so this value can just come from the failed command.
    EXPECT_EQ(agent("OperationRequestor"), "OS Administrator");
    EXPECT_EQ(mtimeNs(kBackup), backupTime);
    m_bmc.command("clear-faults");
}

TEST_F(SetCommandTest, SettingsBeforeAgentBeforeTheService)
{
    given("Pending", "OS Administrator", "ondemand");
    EXPECT_EQ(run({{"MODE", "autostage"}, {"SAVELOGS", "true"}}), 0);
    // The requests come in the order sent, which lets their positions in the list stand for time.
    const std::vector<Request> patches = requestsSince(m_from, "PUT");
    int settingsAt = -1, agentAt = -1;
    for (size_t i = 0; i < patches.size(); ++i) {
        // Paths are compared in lower case and without trailing slashes, so "/a/B/" and "/a/b" are
        // the same. The size test keeps a lone "/" from being cut to nothing.
        std::string p = lower(patches[i].path);
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        // Just the first write of each document counts; the "< 0" test keeps a later one from
        // moving the position.
        if (p == lower(kSettingsPath) && settingsAt < 0)
            settingsAt = int(i);
        if (p == lower(kProduct) && agentAt < 0)
            agentAt = int(i);
    }
    // Both positions must be known before they are compared: with the settings write missing, -1
    // would be smaller than any agent position and the order check would pass.
    ASSERT_GE(settingsAt, 0);
    ASSERT_GE(agentAt, 0);
    EXPECT_LT(settingsAt, agentAt);
    // The stand-in ran after both: its call found the new mode stored.
    EXPECT_EQ(standinCalls().size(), 1);
    EXPECT_EQ(agent("Mode"), "autostage");
    // The backup shows the mode just set, so the export ran after the agent document was updated.
    EXPECT_TRUE(readAll(kBackup).contains("[<MODE>]\nautostage\n"));
}

// ---- the staging directory ----

class StagingDirectoryTest : public SetCommandTest
{
protected:
    // Adds a small staged tree to the common start: a file in a subdirectory and a hidden file at
    // the top. The hidden one is there because a plain directory listing leaves it out, so a move
    // could lose it unnoticed.
    void SetUp() override
    {
        SetCommandTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(QString(kStage) + "/packages"));
        ASSERT_TRUE(writeAll(QString(kStage) + "/packages/fw.rpm", "rpm"));
        ASSERT_TRUE(writeAll(QString(kStage) + "/.state", "hidden"));
    }
    // Compares contents and not just names. A missing file reads as empty and so gives false,
    // which makes this fit for checking both that a tree has arrived and that it was left alone.
    bool stagedTreeAt(const QString &dir)
    {
        return readAll(dir + "/packages/fw.rpm") == "rpm" && readAll(dir + "/.state") == "hidden";
    }
};

// The state decides what becomes of the old tree. In "Staged" its files are still needed and move
// along; in "Pending" they are dropped and the new directory starts without them.
TEST_F(StagingDirectoryTest, MoveInStagedAndRemoveInPending)
{
    given("Staged", "OS Administrator", "ondemand");
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/s"}}), 0);
    EXPECT_EQ(m_printed, "Staged components moved to /data/s\nSet StagingDirectory: /data/s\n\n"
                         "Previous staging directory /var/tmp/kiv/stagingdirectory deleted\n");
    EXPECT_TRUE(stagedTreeAt("/data/s"));
    EXPECT_FALSE(QFileInfo::exists(kStage));
    EXPECT_EQ(agent("StagingDirectory"), "/data/s");

    // Continues from the first half: the current directory is now /data/s with the moved tree in
    // it, so its absence at the new place and the removal of /data/s both mean something.
    given("Pending", "OS Administrator", "ondemand");
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/t"}}), 0);
    EXPECT_TRUE(QFileInfo("/data/t").isDir());
    EXPECT_FALSE(QFileInfo::exists("/data/t/packages"));
    EXPECT_FALSE(QFileInfo::exists("/data/s"));
    EXPECT_EQ(agent("StagingDirectory"), "/data/t");
}

TEST_F(StagingDirectoryTest, RefusedTargetsChangeNothing)
{
    // This directory holds nothing but a hidden file, so an emptiness test that skips such files
    // would wrongly accept it.
    ASSERT_EQ(mkdir("/data/dots", 0755), 0);
    ASSERT_TRUE(writeAll("/data/dots/.x", "x"));
    ASSERT_EQ(mkdir("/data/real", 0755), 0);
    // Gives a path that looks harmless by its text but leads elsewhere: /data/link/s would really
    // be created as /data/real/s, which is why the row looks for the latter.
    ASSERT_EQ(symlink("/data/real", "/data/link"), 0);
    struct Row {
        const char *value;
        const char *printed;
        const char *absent; // must not appear
    };
    // Each refusal has to come before anything is created, hence the third column with the path
    // that must stay absent. It is null where the target exists already or is not a local path;
    // the doubled backslashes stand for \\host\share.
    const Row rows[] = {
        {"/data/dots", "Failed to set StagingDirectory: Target directory is not empty\n", nullptr},
        {"\\\\host\\share",
         "Failed to set StagingDirectory: Target directory cannot be a UNC path\n", nullptr},
        {"/etc/kiv",
         "Failed to set StagingDirectory: Target directory cannot be used as staging directory\n",
         "/etc/kiv"},
        {"/opt/kiv/x",
         "Failed to set StagingDirectory: Target directory cannot be used as staging directory\n",
         "/opt/kiv/x"},
        {"/data/link/s",
         "Failed to set StagingDirectory: Target directory cannot be used as staging directory\n",
         "/data/real/s"},
        {"/var/tmp/kiv/stagingdirectory/inner",
         "Failed to set StagingDirectory: Target directory cannot be inside the current staging "
         "directory\n",
         "/var/tmp/kiv/stagingdirectory/inner"},
    };
    // The targets are tried in both states because the old tree is treated differently in each:
    // moved in "Staged", deleted in "Pending". A refusal must do neither. As nothing changes, the
    // same tree serves for every row.
    for (const char *status : {"Staged", "Pending"}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(testing::Message() << row.value << " in " << status);
            given(status, "OS Administrator", "ondemand");
            // The only option failed: the command did not succeed.
            EXPECT_EQ(run({{"STAGINGDIRECTORY", row.value}}), 1);
            EXPECT_EQ(m_printed, QLatin1String(row.printed) + "\n");
            EXPECT_EQ(agent("StagingDirectory"), kStage);
            EXPECT_TRUE(stagedTreeAt(kStage));
            if (row.absent)
                EXPECT_FALSE(QFileInfo::exists(QLatin1String(row.absent)));
        }
    }
}

TEST_F(StagingDirectoryTest, ImportAcceptsAFilledTargetOnlyOfTheAgent)
{
    // The agent's own staged tree (as a self-update finds it) is taken as
    // it stands; a filled tree without the agent's marker is refused.
    ASSERT_EQ(mkdir("/data/full", 0755), 0);
    // The file stands for content already in the directory; it must still be there, unchanged,
    // after the directory is taken over.
    ASSERT_TRUE(writeAll("/data/full/kept.txt", "k"));
    ASSERT_EQ(mkdir("/data/foreign", 0755), 0);
    ASSERT_TRUE(writeAll("/data/foreign/table", "rows"));
    given("Pending", "OS Administrator", "ondemand");
    // The last argument marks the run as an import. The directory has content but no marker file,
    // so the import is refused.
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/foreign"}}, true), 1);
    EXPECT_EQ(m_printed, "Failed to set StagingDirectory: Target directory cannot be used as "
                         "staging directory\n\n");
    EXPECT_EQ(agent("StagingDirectory"), kStage);
    // Hidden entries are listed as well, so a marker file left behind by the refused attempt would
    // be noticed.
    EXPECT_EQ(
        QDir("/data/foreign").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"table"});
    // The marker is the one thing that sets this directory apart from the refused one. It is empty
    // here, so its presence is what counts and not its content.
    ASSERT_TRUE(writeAll("/data/full/.kiv-staging", ""));
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/full"}}, true), 0);
    EXPECT_EQ(agent("StagingDirectory"), "/data/full");
    EXPECT_EQ(readAll("/data/full/kept.txt"), "k");
}

TEST_F(StagingDirectoryTest, EmptyDirectoryIsAdoptedOnlyByTheHostsOwnSet)
{
    // Another program's directory it has not filled yet: an imported file
    // does not make it the agent's; root naming it here does.
    ASSERT_EQ(mkdir("/data/emptyapp", 0755), 0);
    // All three runs below use the same state and mode, so the differing outcomes come from the
    // import flag and from whether the target exists.
    given("Pending", "OS Administrator", "ondemand");
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/emptyapp"}}, true), 1);
    EXPECT_EQ(m_printed, "Failed to set StagingDirectory: Target directory cannot be used as "
                         "staging directory\n\n");
    EXPECT_EQ(agent("StagingDirectory"), kStage);
    // A refused import must not leave the marker behind. If it did, a second import would find the
    // directory marked and could take it as the agent's own.
    EXPECT_FALSE(QFileInfo::exists("/data/emptyapp/.kiv-staging"));
    // A path that does not exist yet is made and marked by the import.
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/newimport"}}, true), 0);
    EXPECT_TRUE(QFileInfo::exists("/data/newimport/.kiv-staging"));
    // The same directory as in the first run, still empty and unmarked, but now without the import
    // flag. This time it is accepted and marked.
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/emptyapp"}}), 0);
    EXPECT_EQ(agent("StagingDirectory"), "/data/emptyapp");
    EXPECT_TRUE(QFileInfo::exists("/data/emptyapp/.kiv-staging"));
}

TEST_F(StagingDirectoryTest, SameDirectoryInAnotherSpelling)
{
    ASSERT_EQ(mkdir("/data/s", 0755), 0);
    // The stored path ends in a slash and the option does not, so a comparison of the plain texts
    // would see two directories. Moving and then deleting the "previous" one would remove the
    // directory just set.
    ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", "/data/s/"), 0);
    given("Staged", "OS Administrator", "ondemand");
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/s"}}), 0);
    // No line about moved components and none about a deleted directory: the command stores the
    // new spelling and leaves the files alone.
    EXPECT_EQ(m_printed, "Set StagingDirectory: /data/s\n");
    // Hidden entries are included, so this also shows that no marker file was written into the
    // directory.
    EXPECT_TRUE(QDir("/data/s").isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QFileInfo("/data/s").isDir());
}

TEST_F(StagingDirectoryTest, PreviousDirectoryLinkIsNotFollowed)
{
    // The stored staging directory becomes a link to a directory with foreign content. Deleting
    // through the link would destroy keep.txt, so that file is the witness in both halves of the
    // test.
    ASSERT_EQ(mkdir("/data/victim", 0755), 0);
    ASSERT_TRUE(writeAll("/data/victim/keep.txt", "keep"));
    ASSERT_EQ(symlink("/data/victim", "/data/prev"), 0);
    ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", "/data/prev"), 0);
    given("Pending", "OS Administrator", "ondemand");
    // The cleanup comes after the change and its failure is just reported: the result stays 0 and
    // the new directory is in force, while the link is left in place.
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/new"}}), 0);
    EXPECT_TRUE(m_printed.contains("Failed to remove previous staging directory /data/prev"))
        << m_printed.toStdString();
    EXPECT_EQ(readAll("/data/victim/keep.txt"), "keep");
    // Checked with lstat() through isLink(), as an ordinary existence test would also be true for
    // a directory put in place of the link.
    EXPECT_TRUE(isLink("/data/prev"));
    EXPECT_EQ(agent("StagingDirectory"), "/data/new");

    // In "Staged" a link in place of the staged tree is not copied from.
    ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", "/data/prev"), 0);
    // In "Staged" the files would have to be copied, and that makes the failure decisive: the
    // result is 1, the stored directory stays the old one and nothing from behind the link appears
    // in the target.
    given("Staged", "OS Administrator", "ondemand");
    EXPECT_EQ(run({{"STAGINGDIRECTORY", "/data/other"}}), 1);
    EXPECT_EQ(m_printed, "Failed to set StagingDirectory: Copy operation Failed\n\n");
    EXPECT_FALSE(QFileInfo::exists("/data/other/keep.txt"));
    EXPECT_EQ(agent("StagingDirectory"), "/data/prev");
    EXPECT_EQ(readAll("/data/victim/keep.txt"), "keep");
}

} // namespace
