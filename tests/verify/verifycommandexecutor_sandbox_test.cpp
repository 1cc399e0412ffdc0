// The verify command inside sim/sandbox: the state interface over the HTTPS
// road to the emulated BMC, staging directories laid out by
// make-engine-dir.sh with the staged packages, the fake engine's verify
// run, the real service manager with kiv-testlocker playing the service,
// and the host's boot time from the sandbox's uptime file under a frozen
// agent clock. Installed in /opt/kiv/bin, so the document directory is
// the agent's own.
#include "enginetestsupport.h"
#include "stateinterfacefixture.h"

#include "app/service/vrtoolslinuxservicemanager.h"
#include "app/verify/verifycommandexecutor.h"
#include "core/cryptointerface.h"
#include "engines/engine/vrruxadapter.h"
#include "systeminventory.h"
#include "timesource.h"
#include "zevadapter_testsupport.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>

#include <functional>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

// Readable values in the failure messages.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
// GoogleTest finds PrintTo() by the namespace of its argument, so the overloads for Qt types stand
// in the global namespace and not in the unnamed one below. The bar keeps the entries of a list
// apart in the message.
inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '[' << list.join(QLatin1Char('|')).toStdString() << ']';
}

namespace {

using namespace statetest;
namespace et = enginetest;

// The two engine directories are built once and shared by all cases: stage81 from the script's
// defaults, stage74 as release 7.4.2. A case that needs a damaged directory builds it in kScratch,
// which SetUp() clears each time.
const QString kStage81 = QStringLiteral("/var/tmp/kiv/stage81");
const QString kStage74 = QStringLiteral("/var/tmp/kiv/stage74");
const QString kScratch = QStringLiteral("/var/tmp/kiv/scratch");
const QString kUptime = QStringLiteral("/run/kiv-sim/uptime");
// Its parent directory holds the agent's notes: SetUp() removes boottimes.notes from there, and
// kOwner lies there too.
const QString kBin = QStringLiteral("/opt/kiv/bin");
const QString kOwnPackage = QStringLiteral("kiv-6.8.0-1.x86_64.rpm");
// makeStaging() writes one file for each of these names and the default inventory lists the same
// three, which is why the expected results come as times(3, ...).
const QStringList kPackages = {QStringLiteral("nic-5.1.rpm"), QStringLiteral("bios-2.3.bin"),
                               kOwnPackage};
// The manager's namespace in step with the request.
const char kApplianceInstalling[] =
    R"({"State":"Idle","InstallState":{"State":"InstalledPendingReboot","MessageID":""},)"
    R"("OperationRequestor":"VRQuarry","ApplianceUri":""})";
// Stored boot times have whole seconds only, which the tolerance test below depends on.
const QString kFormat = QStringLiteral("yyyyMMddhhmmss");
// Who set "verifying", beside the engine's pid record.
const QString kOwner = QStringLiteral("/opt/kiv/verify.owner");
// The uptime the sandbox reports: the fraction is dropped.
const qint64 kUptimeSeconds = 1000;
// Both scripts are written or removed together; with neither present the service counts as not
// installed.
const QStringList kServiceScripts = {QStringLiteral("/usr/lib/systemd/scripts/kivd"),
                                     QStringLiteral("/etc/init.d/kivd")};

// The agent's wall clock frozen; pauses and the monotonic clock are real,
// so the engine's runs keep their own time-outs.
class FrozenWallClock : public CTimeSource
{
public:
    explicit FrozenWallClock(const QDateTime &now) : m_now(now) {}
    QDateTime now() override { return m_now; }
    // Public, so that a test can move the clock, as the tolerance test does.
    QDateTime m_now;
};

// Plays the deregister executor: counts its runs, answers as told.
class DeregisterStandin : public CCommandExecutor
{
public:
    explicit DeregisterStandin(CKIVMetaDataInterface *state) : CCommandExecutor(true, true, state)
    {
    }
    int execute() override
    {
        // The count proves whether deregistration was reached; the answer lets a case tell this
        // executor's result from the verify command's own.
        ++m_runs;
        return m_answer;
    }
    bool isCommandAllowed() override { return true; }
    int m_runs = 0;
    int m_answer = 0;
};

// Builds the engine's report on what is still to be installed. Without names the needs_install
// element is left out altogether, which means nothing is left. The names go into the XML
// unescaped, so they must hold no markup characters.
QByteArray report(const QStringList &names)
{
    QByteArray xml = "<?xml version=\"1.0\"?><combinedreport><updatetobeappliedreport><system>";
    if (!names.isEmpty()) {
        xml += "<needs_install>";
        for (const QString &n : names)
            xml += "<component><filename>" + n.toUtf8() + "</filename><name>Name " + n.toUtf8() +
                   "</name><version>1.0</version></component>";
        xml += "</needs_install>";
    }
    return xml + "</system></updatetobeappliedreport></combinedreport>";
}

QByteArray quoted(const QByteArray &text)
{
    // A bare string cannot be written as a QJsonDocument, so it goes in as the one element of an
    // array. For a"b the document is ["a\"b"], and cutting off the first and last byte leaves
    // "a\"b" with its quotes and escapes.
    QJsonArray a{QString::fromUtf8(text)};
    const QByteArray doc = QJsonDocument(a).toJson(QJsonDocument::Compact);
    return doc.mid(1, doc.size() - 2);
}

// What the fake engine answers to a verify run. With one file left and exit code 255 it is
// {"verify":{"report":"...","exit":255}}; an exit code of 0 is left out.
QByteArray verifyScenario(const QStringList &left, int exitCode = 0)
{
    QByteArray section = "\"report\":" + quoted(report(left));
    if (exitCode != 0)
        section += ",\"exit\":" + QByteArray::number(exitCode);
    return "{\"verify\":{" + section + "}}";
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    // QFile creates the file but not its directory, so a caller has to make the directory first,
    // as serviceScripts() does.
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The expected list when all n components carry the same result.
QStringList times(int n, const char *text)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QString::fromLatin1(text);
    return out;
}

QString str(const HSharedPtr &r, const char *name)
{
    // The flag is dropped on purpose: callers compare the text, so a missing member shows up there
    // as a difference.
    bool ok = false;
    return r->getString(QString::fromLatin1(name), ok);
}

// An engine directory as a stage leaves it, with the staged packages.
bool makeStaging(const QString &dir, const QStringList &options, QString *error)
{
    if (!et::makeEngineDir(dir, options, error))
        return false;
    // The packages lie beside the engine's files. Only makeEngineDir() is handed the error text,
    // so a package that could not be written returns false and leaves the text as it was.
    for (const QString &name : kPackages)
        if (!writeBytes(dir + "/" + name, "package " + name.toUtf8()))
            return false;
    return true;
}

// SetUp() leaves a deployment that waits for its restart and has had it: the stored boot is 60 s
// before the current one, all staged files are there and the engine finds nothing left. From this
// state run() ends with 34 and "Activated"; each test changes the one thing it is about. The
// helpers read values back from the emulator and the local documents together, so a write that
// reached only one of them fails the test.
class VerifyCommandTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        registerAgent();
        put(kServerPath, kValidServer);
        put(kAppliancePath, kValidServer);
        // The scope holds a pointer to m_clock, so TearDown() drops it while the clock still
        // exists.
        m_clockScope = std::make_unique<ScopedTimeSource>(&m_clock);
        // The scale holds for the whole process, so TearDown() has to set it back to 1 for the
        // tests that follow.
        CGlobal::setTimeScale(100);
        CGlobal::m_lockDir = QDir(kBin);
        // Each case reads the boot at a clock of its own: a time an earlier
        // case noted with this boot id would read as this boot.
        QFile::remove(
            QDir(kBin + QStringLiteral("/..")).absoluteFilePath(QStringLiteral("boottimes.notes")));
        CCryptoInterface::setWrapKey(QString());
        // engineOperation() reads every recorded engine run, so the records of earlier cases have
        // to go.
        et::clearFakeState();
        QDir().mkpath("/var/log/rux");
        // The directories are expensive to build and no case changes them, so they are made only
        // when stage81 is absent.
        if (!QFileInfo::exists(kStage81)) {
            QDir("/var/tmp/kiv").removeRecursively();
            // mkdir() fails on a directory that exists, hence the removal before it. Mode 0700
            // keeps it to its owner.
            ASSERT_EQ(mkdir("/var/tmp/kiv", 0700), 0);
            QString error;
            ASSERT_TRUE(makeStaging(kStage81, {}, &error)) << error.toStdString();
            ASSERT_TRUE(makeStaging(kStage74, {"--release", "7.4.2"}, &error))
                << error.toStdString();
        }
        QDir(kScratch).removeRecursively();
        // The current boot follows from this and the frozen clock: 01:00:00 less 1000 s is
        // 00:43:20. The .99 must not shift it by a second.
        ASSERT_TRUE(writeBytes(kUptime, "1000.99 20.00\n"));
        serviceScripts(true);

        useStaging(kStage81);
        set(kSettings, "RequestStatus", "InstalledPendingReboot");
        set(kSettings, "MessageID", "Deployed");
        set(kVrKiv, "Verify", "autoVerify");
        set(kVrKiv, "Mode", "autodeploy");
        set(kVrKiv, "LastBootUptime", bootText(-60));
        set(kVrKiv, "KIVCompName", kOwnPackage);
        set(kVrKiv, "SelfUpdateStatus", "");
        // Log collection is off by default; a case that looks for it switches it on itself.
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", false), 0);
        inventory(kPackages);
        ASSERT_TRUE(et::writeScenario(verifyScenario({})));
        m_deregister = QSharedPointer<DeregisterStandin>::create(&state());
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test before its stopService(), so a locker that still runs is
        // ended here.
        if (m_locker.state() != QProcess::NotRunning) {
            m_locker.kill();
            m_locker.waitForFinished(20000);
        }
        CGlobal::setTimeScale(1);
        m_clockScope.reset();
        StateInterfaceTest::TearDown();
    }

    void set(const QString &ns, const char *key, const QString &value)
    {
        // ASSERT_EQ needs a function that returns void, and a failure leaves only this helper: the
        // test is marked failed but goes on with its next line.
        ASSERT_EQ(state().setString(ns, QLatin1String(key), value), 0) << key;
    }
    // The boot time the sandbox's uptime gives, moved by seconds.
    QDateTime boot() const { return m_clock.m_now.addSecs(-kUptimeSeconds).toLocalTime(); }
    // With the default clock boot() is 00:43:20, so bootText(0) ends in 004320 and bootText(-60)
    // in 004220. A negative value is a stored boot earlier than the current one.
    QString bootText(qint64 seconds) const { return boot().addSecs(seconds).toString(kFormat); }

    // The staging directory with its engine's digests recorded.
    void useStaging(const QString &dir)
    {
        set(kVrKiv, "StagingDirectory", dir);
        // A directory that does not exist is only written into the state, which is how cases name
        // a staging directory that is gone.
        if (QFileInfo::exists(dir)) {
            CVRRUXAdapter engine(dir, dir, &state(), false,
                                 CVRRUXAdapter::isRUXVersion8OrLater(dir));
            // A directory that is no usable engine may get no record;
            // the check refuses it either way.
            (void)engine.recordEngineDigests();
        }
    }
    // The system inventory naming the files as deployed, reboot pending.
    void inventory(const QStringList &files)
    {
        HSharedPtr r(new CSystemInventory());
        HIntentList list;
        for (const QString &file : files) {
            // One entry for each file, with the result a deploy leaves before the restart. A
            // successful verification turns "SuccessRebootRequired" into "Success", which is what
            // results() looks for.
            HSharedPtr e(new CHIntent(QStringLiteral("CHIntent")));
            e->setString(QStringLiteral("ComponentFileName"), file);
            e->setString(QStringLiteral("ComponentName"), "Name " + file);
            e->setString(QStringLiteral("DeploymentResult"),
                         QStringLiteral("SuccessRebootRequired"));
            list << e;
        }
        ASSERT_TRUE(
            CSystemInventory::setRecordList(*r, QStringLiteral("ComponentInventory"), list));
        r->setString(QStringLiteral("NodeStatus"), QStringLiteral("Deployed"));
        ASSERT_EQ(state().setSystemInventory(r), 0);
    }
    void serviceScripts(bool present)
    {
        // Takes the service away or brings it back between rows; the running process itself is
        // handled by runService() and stopService().
        for (const QString &path : kServiceScripts) {
            if (present) {
                QDir().mkpath(QFileInfo(path).path());
                ASSERT_TRUE(writeBytes(path, "#!/bin/sh\n"));
            } else {
                QFile::remove(path);
            }
        }
    }
    // kiv-testlocker as the running service: the service lock, the pid file.
    // The pid file counts only for the agent's own program, so the locker
    // takes its place in the sandbox's program directory.
    void runService()
    {
        const QString program = kBin + "/kiv";
        // QFile::copy() does not overwrite, so a program left by an earlier run has to go first.
        QFile::remove(program);
        ASSERT_TRUE(QFile::copy(QStringLiteral(TEST_LOCKER_PATH), program));
        ASSERT_EQ(chmod(QFile::encodeName(program).constData(), 0755), 0);
        m_locker.start(program, {kBin, QStringLiteral("/svc")});
        // The locker reports "ready" on its output. Without this wait the verify command could run
        // before the service looks alive.
        ASSERT_TRUE(m_locker.waitForReadyRead(20000));
        ASSERT_EQ(m_locker.readLine(), QByteArray("ready\n"));
    }
    void stopService()
    {
        // kill() gives the process no chance to clean up, so its pid file is removed here by hand.
        m_locker.kill();
        m_locker.waitForFinished(20000);
        QFile::remove(QStringLiteral("/var/run/kivd.pid"));
    }

    // Runs the command once with a new executor over the shared state and returns its result. The
    // values the cases expect: 34 activated, 15 refused at the gate, 1 no restart since the
    // deployment, 81 restart detection failed, 76 staged files missing, 74 components not in
    // effect.
    int run(bool afterDeploy = false, bool force = false)
    {
        // The marks are taken before the executor starts, so that requestsSince(m_mark) and
        // runLog() cover this run alone and not the writes with which a case set up its state.
        m_mark = mark();
        m_logMark = m_log.text().size();
        CVerifyCommandExecutor verify(
            false, false, &state(), m_deregister,
            CVRToolsServiceManagerSharedPtr(new CVRToolsLinuxServiceManager(m_rest.get())),
            afterDeploy, force);
        return verify.execute();
    }
    // The log of the last run.
    QString runLog() const { return m_log.text().mid(m_logMark); }
    bool logged(const QString &text) const
    {
        // All white space is removed on both sides, because the log may break a message over
        // several lines. "Reboot detected" is therefore also found as "Reboot\n    detected".
        static const QRegularExpression space(QStringLiteral("\\s+"));
        return runLog().remove(space).contains(QString(text).remove(space));
    }

    // A key as the emulator and the local document hold it; the test fails
    // when they differ.
    QString both(const char *path, const QString &document, const char *key)
    {
        // Every status a test reads goes through here, so each such check also proves that the BMC
        // and the local document agree. A difference is recorded as a failure, and the local value
        // is returned all the same.
        const std::string bmc = resource(path)[key].asString();
        const QString local = documentObject(document).value(QLatin1String(key)).toString();
        EXPECT_EQ(QString::fromStdString(bmc), local) << key;
        return local;
    }
    QString request() { return both(kSettingsPath, kSettingsData, "RequestStatus"); }
    QString message() { return both(kSettingsPath, kSettingsData, "MessageID"); }
    QString verifyMark() { return both(kProduct, kData, "Verify"); }
    QString lastBoot() { return both(kProduct, kData, "LastBootUptime"); }
    QString ownPackage() { return both(kProduct, kData, "KIVCompName"); }
    std::string additional()
    {
        // The whole value as text, so that a case can search it for a message id or a file name
        // without knowing its structure.
        return resource(kSettingsPath)["AdditionalMessageIDs"].toStyledString();
    }

    // The deployment results, locally and in the emulator.
    QStringList results()
    {
        HSharedPtr local(new CSystemInventory());
        EXPECT_EQ(state().getSystemInventory(local), 0);
        QStringList out;
        // The results come in the order of the inventory's records, and the emulator's list must
        // have the same order and length.
        for (const HSharedPtr &e : CSystemInventory::recordList(*local, "ComponentInventory"))
            out << str(e, "DeploymentResult");
        QStringList bmc;
        const Json::Value remote = resource(kInventoryPath);
        for (const Json::Value &e : remote["ComponentInventory"])
            bmc << QString::fromStdString(e["DeploymentResult"].asString());
        // On a difference the emulator's inventory is printed, since the two lists alone do not
        // tell which record is at fault.
        EXPECT_EQ(out, bmc) << compact(remote);
        return out;
    }
    QString nodeStatus()
    {
        HSharedPtr local(new CSystemInventory());
        EXPECT_EQ(state().getSystemInventory(local), 0);
        EXPECT_EQ(QString::fromStdString(resource(kInventoryPath)["NodeStatus"].asString()),
                  str(local, "NodeStatus"));
        return str(local, "NodeStatus");
    }
    // True when a write since the run's start carried the granular status.
    bool granular(int statusId)
    {
        QString id;
        // Turns the status number into the message id under which it is sent; it is this id that
        // the request bodies are searched for.
        CGlobal::getMessageId(statusId, id);
        // Requests other than GET are searched whatever their path, so the test does not depend on
        // which resource carries the status.
        for (const Request &r : requestsSince(m_mark))
            if (r.method != "GET" && QString::fromStdString(r.body).contains(id))
                return true;
        return false;
    }
    bool engineOperation(const char *operation)
    {
        // This looks at everything recorded since clearFakeState(), not since the start of run().
        // A loop over several rows has to clear the state before each run, or a verify of an
        // earlier row would count for a later one.
        for (const QJsonObject &r : et::records())
            if (r.value("operation").toString() == QLatin1String(operation))
                return true;
        return false;
    }
    // No file is looked for: this log line stands for the collection having run.
    bool logsCollected() const { return logged(QStringLiteral("app file exists")); }
    size_t writesTo(const std::string &fragment)
    {
        size_t n = 0;
        // The path is put in lower case before the search, so the fragment must be given in lower
        // case as well. The condition adds 1 for each write that matches and 0 otherwise.
        for (const Request &r : requestsSince(m_mark))
            n += r.method != "GET" && lower(r.path).find(fragment) != std::string::npos;
        return n;
    }

    // Declared before m_clockScope: members are destroyed in reverse order, so the scope goes
    // before the clock it points to.
    FrozenWallClock m_clock{QDateTime(QDate(2026, 12, 16), QTime(1, 0, 0), Qt::LocalTime)};
    std::unique_ptr<ScopedTimeSource> m_clockScope;
    QSharedPointer<DeregisterStandin> m_deregister;
    QProcess m_locker;
    // Where the last run() began in the emulator's request list; m_logMark is the same for the log
    // text.
    size_t m_mark = 0;
    int m_logMark = 0;
};

// ---------------------------------------------------------------- the gate

TEST_F(VerifyCommandTest, GateRefusesFinishedRunningAndOtherStates)
{
    // The spellings in the first column differ on purpose: the marker is compared without regard
    // to case. The last two rows have a marker that would allow the command, so there the deploy
    // status alone refuses it.
    const struct {
        const char *verify;
        const char *status;
        QString message;
    } cases[] = {
        {"NOVERIFY", "InstalledPendingReboot",
         "Verify command is not allowed as verification is already performed"},
        {"noverify", "Activated",
         "Verify command is not allowed as verification is already performed"},
        {"Verifying", "Activating",
         "Verify command is not allowed when verification is in progress"},
        {"autoVerify", "Staged", "Current deploy status is Staged. Verify command is not allowed"},
        {"noAutoVerify", "InstallFailed",
         "Current deploy status is InstallFailed. Verify command is not allowed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verify + std::string(" ") + c.status);
        // A running verification is this process.
        ASSERT_TRUE(writeBytes(kOwner, CGlobal::processNote(getpid()).toLatin1() + "\n"));
        set(kVrKiv, "Verify", c.verify);
        set(kSettings, "RequestStatus", c.status);
        // Switched on so that the missing collection at the end of the row is the gate's doing and
        // not the setting's.
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", true), 0);
        EXPECT_EQ(run(), 15);
        EXPECT_TRUE(logged(c.message));
        // A refused command leaves the marker as it was, down to its spelling.
        EXPECT_EQ(verifyMark(), c.verify);
        EXPECT_EQ(request(), c.status);
        EXPECT_EQ(ownPackage(), kOwnPackage) << "nothing written";
        // No request of this run wrote to the agent's namespace; the set() calls above come before
        // the run's mark and do not count.
        EXPECT_EQ(writesTo("vrkiv"), 0u);
        EXPECT_GE(count(m_mark, "GET", kSettingsPath), 1u) << "the gate refreshes from the BMC";
        EXPECT_FALSE(logsCollected());
    }
}

// A verification killed or cut by a restart leaves "verifying": one whose
// noted process is gone no longer holds the command off.
TEST_F(VerifyCommandTest, VerifyingMarkerOfAProcessThatIsGoneIsCleared)
{
    QString boot;
    ASSERT_TRUE(CGlobal::getBootId(boot));
    // A process note has three words: the pid, the id of the boot and the start time in ticks. The
    // rows below change one of them at a time.
    const QStringList self = CGlobal::processNote(getpid()).split(' ');
    ASSERT_EQ(self.size(), 3);
    // A child that ends at once gives a pid that was real but belongs to no process any more. It
    // has to be waited for, as until then it would stay in the process table.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const QString ticks = self.at(2);
    const struct {
        const char *name;
        QString owner; // "-": no owner noted
        // A forced run shows that the way is free by finishing with "noVerify". The run without
        // force stops at the restart check, so there the marker from before can be seen to return.
        bool force;
        const char *verifyAfter;
    } cases[] = {
        {"no owner noted", "-", true, "noVerify"},
        {"a pid that is gone", QString("%1 %2 %3").arg(child).arg(boot, ticks), true, "noVerify"},
        {"this pid in an earlier boot",
         QString("%1 %2 %3").arg(getpid()).arg("0f0e0d0c-0b0a-0908-0706-050403020100", ticks), true,
         "noVerify"},
        {"this pid started later",
         QString("%1 %2 %3").arg(getpid()).arg(boot).arg(ticks.toULongLong() + 1), true,
         "noVerify"},
        {"no restart yet: the marker before it is back",
         QString("%1 %2 %3").arg(child).arg(boot, ticks), false, "autoVerify"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set(kVrKiv, "Verify", "verifying");
        set(kSettings, "RequestStatus", "InstalledPendingReboot");
        set(kVrKiv, "LastBootUptime", bootText(0));
        // No row needs the staged files: forced runs do not look at them, and the last row ends
        // before that check.
        useStaging("/var/tmp/kiv/nowhere");
        QFile::remove(kOwner);
        // The second line of the owner file is the marker that "verifying" replaced. The last row
        // expects exactly this value back; in the other rows the forced run writes "noVerify" over
        // it.
        if (c.owner != "-")
            ASSERT_TRUE(writeBytes(kOwner, c.owner.toLatin1() + "\nautoVerify\n"));
        EXPECT_EQ(run(false, c.force), c.force ? 34 : 1);
        EXPECT_TRUE(logged("that verification is gone; cleared"));
        // The new command must go on after clearing the marker, not clear it and still refuse.
        EXPECT_FALSE(logged("Verify command is not allowed when verification is in progress"));
        EXPECT_EQ(verifyMark(), c.verifyAfter);
        EXPECT_EQ(request(), c.force ? "Activated" : "InstalledPendingReboot");
        EXPECT_FALSE(QFileInfo::exists(kOwner)) << "the owner goes with the marker";
    }
}

// ---------------------------------------------------------------- already activated

TEST_F(VerifyCommandTest, AlreadyActivatedOnlyDeregistersTheOnDemandService)
{
    // Running has the scripts and a live locker, Stopped has the scripts only, Absent has neither.
    enum Service { Running, Stopped, Absent };
    const struct {
        const char *mode;
        Service service;
        int answer;
        int runs;
        // Where the deregistration runs, its answer is the result: 7 gives 7 and 0 gives 0.
        // Otherwise the result tells the service's status, 9 for running, 10 for stopped and 11
        // for absent. The answer of 7 in those rows proves that it was not used.
        int result;
    } cases[] = {
        {"onDemand", Stopped, 7, 1, 7},   {"ONDEMAND", Running, 0, 1, 0},
        {"ondemand", Absent, 7, 0, 11},   {"autodeploy", Stopped, 7, 0, 10},
        {"autodeploy", Running, 7, 0, 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode + std::to_string(c.service));
        set(kSettings, "RequestStatus", "Activated");
        set(kVrKiv, "Mode", c.mode);
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", true), 0);
        serviceScripts(c.service != Absent);
        if (c.service == Running)
            runService();
        m_deregister->m_runs = 0;
        m_deregister->m_answer = c.answer;
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(m_deregister->m_runs, c.runs);
        // The message has to appear exactly when the deregistration runs, and in no other row.
        EXPECT_EQ(logged("Stopping and deregistering the service used for autoverification"),
                  c.runs == 1);
        EXPECT_EQ(verifyMark(), "autoVerify");
        EXPECT_EQ(ownPackage(), kOwnPackage);
        EXPECT_EQ(writesTo("vrkiv"), 0u);
        EXPECT_FALSE(logsCollected());
        // The locker must be gone before the next row, which may expect a service that does not
        // run.
        if (c.service == Running)
            stopService();
    }
}

// ---------------------------------------------------------------- reboot detection

TEST_F(VerifyCommandTest, RebootDetectionAtItsBounds)
{
    // What the current boot of 00:43:20 means against the stored one: more than 5 s later is a
    // restart, up to 5 s either way is the same boot, and more than 5 s earlier is a failed
    // detection.
    enum Outcome { Rebooted, SameBoot, Backwards };
    const struct {
        const char *what;
        // bootText(-6) is 00:43:14, 6 s before the current boot, so a restart is seen;
        // bootText(-5) is 00:43:15 and still counts as the same boot. Text that is no valid time,
        // such as "None" or a time with a letter after it, counts as earlier than any boot and so
        // as a restart.
        QString stored;
        Outcome outcome;
    } cases[] = {
        {"5 s after the stored boot", bootText(-5), SameBoot},
        {"6 s after", bootText(-6), Rebooted},
        {"the same second", bootText(0), SameBoot},
        {"5 s before", bootText(5), SameBoot},
        {"6 s before", bootText(6), Backwards},
        {"None", "None", Rebooted},
        {"empty", "", Rebooted},
        {"a time with trailing text", bootText(0) + "x", Rebooted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        m_deregister->m_runs = 0;
        set(kSettings, "RequestStatus", "InstalledPendingReboot");
        set(kSettings, "MessageID", "Deployed");
        set(kVrKiv, "Verify", "autoVerify");
        set(kVrKiv, "LastBootUptime", c.stored);
        set(kVrKiv, "KIVCompName", kOwnPackage);
        // The manager asked for this update: a failed detection reaches it.
        set(kVrKiv, "OperationRequestor", c.outcome == Backwards ? "VRQuarry" : "OS Administrator");
        put(kAppliancePath, kApplianceInstalling);
        // A row that saw a restart left every component at "Success", so the inventory is put back
        // to its state before the restart.
        inventory(kPackages);
        et::clearFakeState();
        ASSERT_TRUE(et::writeScenario(verifyScenario({})));
        const int result = run();
        EXPECT_TRUE(logged("In verify; current boot uptime detected as " + bootText(0)));
        // The name of the agent's own package is cleared whatever the detection finds.
        EXPECT_EQ(ownPackage(), "");
        if (c.outcome == Rebooted) {
            EXPECT_TRUE(
                logged("Current boot uptime is more than last boot uptime; Reboot detected"));
            EXPECT_EQ(result, 34);
            EXPECT_EQ(request(), "Activated");
            EXPECT_EQ(verifyMark(), "noVerify");
            // The boot that was verified becomes the stored one, so a later comparison starts from
            // it.
            EXPECT_EQ(lastBoot(), bootText(0));
            continue;
        }
        // Nothing verified is a failure: 1, or 81 for a failed detection,
        // never the push's 0 or the service's status; the automatic
        // verification stays registered.
        EXPECT_EQ(result, c.outcome == SameBoot ? 1 : 81);
        EXPECT_EQ(m_deregister->m_runs, 0);
        EXPECT_EQ(logged("No restart since the deployment"), c.outcome == SameBoot);
        EXPECT_TRUE(logged("Could not detect reboot"));
        EXPECT_TRUE(logged(
            "Requires reboot to activate some of the components. Use -activate command to reboot"));
        EXPECT_TRUE(logged("successfully reset the verify field to autoVerify"));
        EXPECT_EQ(request(), "InstalledPendingReboot");
        EXPECT_EQ(verifyMark(), "autoVerify");
        // Without a verification the stored boot must stay. Were it moved to the current boot, the
        // next run would no longer measure against the deployment.
        EXPECT_EQ(lastBoot(), c.stored);
        EXPECT_FALSE(engineOperation("verify"));
        // No component may be called active when the engine was not even asked.
        EXPECT_EQ(results(), times(3, "SuccessRebootRequired"));
        if (c.outcome == SameBoot) {
            EXPECT_TRUE(logged("Server Reboot didn't happen so not verifying"));
            EXPECT_EQ(message(), "Deployed");
            // An ordinary wait for the restart is no news for the manager, so its namespace is not
            // written; a failed detection in the other branch is.
            EXPECT_EQ(writesTo("vrserversettings"), 0u);
        } else {
            EXPECT_TRUE(logged("Current boot uptime is less than last boot uptime; Reboot "
                               "detection failed"));
            EXPECT_EQ(message(), "RebootDetectionFailed");
            EXPECT_GE(writesTo("vrserversettings"), 1u) << "pushed to the manager's namespace";
        }
    }
}

TEST_F(VerifyCommandTest, RebootToleranceCountsWholeSeconds)
{
    // The stored boot has whole seconds; a clock 0.7 s into its second
    // must not move the bound.
    m_clock.m_now = m_clock.m_now.addMSecs(700);
    // The current boot is now 00:43:20.7. With 5 the stored text is 00:43:15, and the gap of 5.7 s
    // has to count as 5, the same boot. With 6 it is 00:43:14, a gap of 6.7 s and a restart. With
    // -5 it is 00:43:25, 4.3 s ahead and again the same boot.
    const struct {
        qint64 after;
        int result;
    } cases[] = {{5, 1}, {6, 34}, {-5, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        set(kSettings, "RequestStatus", "InstalledPendingReboot");
        set(kVrKiv, "Verify", "autoVerify");
        set(kVrKiv, "LastBootUptime", bootText(-c.after));
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(request(), c.result == 34 ? "Activated" : "InstalledPendingReboot");
        if (c.result == 34)
            EXPECT_EQ(lastBoot(), bootText(0));
    }
}

// ---------------------------------------------------------------- the checks

TEST_F(VerifyCommandTest, MissingStagedFilesFailActivation)
{
    const struct {
        const char *what;
        // These lambdas need the fixture and so capture this, which a plain function pointer could
        // not hold.
        std::function<void()> setup;
    } cases[] = {
        {"no staging directory", [this] { useStaging("/var/tmp/kiv/nowhere"); }},
        {"engine file missing",
         [this] {
             QString error;
             // The file is left out when the directory is made, so the digests that useStaging()
             // records are those of an engine already incomplete.
             ASSERT_TRUE(makeStaging(kScratch, {"--omit", "libvroncfg64.so"}, &error))
                 << error.toStdString();
             useStaging(kScratch);
         }},
        {"engine program missing",
         [this] {
             QString error;
             ASSERT_TRUE(makeStaging(kScratch, {}, &error)) << error.toStdString();
             useStaging(kScratch);
             // Removed only after useStaging() has recorded the digests, so the record is of a
             // complete engine and the program disappears later.
             ASSERT_TRUE(QFile::remove(kScratch + "/x64/rux_bin_x64"));
         }},
        {"unusable engine version",
         [this] {
             QString error;
             // Without this file the engine's version cannot be used, though its programs are all
             // there.
             ASSERT_TRUE(makeStaging(kScratch, {"--omit", "rux810_b1.txt"}, &error))
                 << error.toStdString();
             useStaging(kScratch);
         }},
        {"a staged component missing",
         [this] {
             // nic-5.1.rpm is in the staging directory and gone-1.0.rpm is not: one missing file
             // is enough to fail.
             inventory({"nic-5.1.rpm", "gone-1.0.rpm"});
         }},
        {"the agent's package missing without a finished self-update",
         [this] {
             // The staging directory holds the 6.8.0 package, not this one. KIVCompName does name
             // it, but SelfUpdateStatus is empty, so the agent's package is not exempt.
             inventory({"nic-5.1.rpm", "kiv-6.9.0-1.x86_64.rpm"});
         }},
        {"an inventory without components", [this] { inventory({}); }},
        {"an unreadable inventory",
         [this] {
             // A cut document, read by a fresh process; the gate's refresh
             // finds no component list in the BMC either.
             put(kInventoryPath, "{}");
             // The document is cut in the middle of a member name, so it cannot be parsed as JSON.
             ASSERT_TRUE(writeBytes(CHIntent::metadataFilePath(kInventory), "{\"Compon"));
             restart();
         }},
        {"a link in the staging directory's place",
         [this] {
             // Everything behind the link is complete and usable; the directory is refused only
             // because its path is a link.
             ASSERT_TRUE(QFile::link(kStage81, kScratch));
             set(kVrKiv, "StagingDirectory", kScratch);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", "InstalledPendingReboot");
        set(kVrKiv, "Verify", "autoVerify");
        set(kVrKiv, "KIVCompName", "kiv-6.9.0-1.x86_64.rpm");
        set(kVrKiv, "LastBootUptime", bootText(-60));
        inventory(kPackages);
        useStaging(kStage81);
        // An earlier row may have left kScratch as a directory; the next line covers a plain file
        // or a link of that name.
        QDir(kScratch).removeRecursively();
        QFile::remove(kScratch);
        et::clearFakeState();
        // The row's change comes last, over the good state that the lines above restore.
        c.setup();
        EXPECT_EQ(run(), 76);
        EXPECT_TRUE(logged("Activation failed due to missing RUX files"));
        EXPECT_EQ(request(), "ActivateFailed");
        EXPECT_EQ(message(), "ActivationFailedDueToMissingFiles");
        EXPECT_EQ(verifyMark(), "noVerify");
        // The boot is noted even though the activation failed, since the restart itself was seen.
        EXPECT_EQ(lastBoot(), bootText(0));
        EXPECT_EQ(ownPackage(), "");
        // Status 122 is sent although the files are missing, while 120 goes out only when the
        // engine is about to be asked, which does not happen here.
        EXPECT_TRUE(granular(122));
        EXPECT_FALSE(granular(120));
        EXPECT_FALSE(engineOperation("verify"));
    }
    // The link has to go before the next SetUp(): clearing kScratch recursively through it would
    // empty stage81, which the other tests share.
    QFile::remove(kScratch);
}

TEST_F(VerifyCommandTest, FinishedSelfUpdateExemptsTheAgentPackage)
{
    // The inventory names the 6.9.0 package, which is not in the staging directory. It may be
    // missing only when the self-update is "Completed", in any spelling of case, and KIVCompName
    // names that very file; if either fails the result is 76.
    const struct {
        const char *selfUpdate;
        const char *ownPackage;
        int result;
    } cases[] = {
        {"Completed", "kiv-6.9.0-1.x86_64.rpm", 34},
        {"completed", "kiv-6.9.0-1.x86_64.rpm", 34},
        {"InProgress", "kiv-6.9.0-1.x86_64.rpm", 76},
        {"Completed", "", 76},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.selfUpdate + std::string(" ") + c.ownPackage);
        set(kSettings, "RequestStatus", "InstalledPendingReboot");
        set(kVrKiv, "Verify", "autoVerify");
        set(kVrKiv, "SelfUpdateStatus", c.selfUpdate);
        set(kVrKiv, "KIVCompName", c.ownPackage);
        set(kVrKiv, "LastBootUptime", bootText(-60));
        inventory({"nic-5.1.rpm", "kiv-6.9.0-1.x86_64.rpm"});
        EXPECT_EQ(run(), c.result);
        // The name is cleared after success and failure alike, so each row has to set it again.
        EXPECT_EQ(ownPackage(), "");
    }
}

// ---------------------------------------------------------------- the engine

TEST_F(VerifyCommandTest, EngineVerificationDecides)
{
    const struct {
        const char *what;
        QString staging;
        QByteArray scenario;
        int result;
        const char *state;
        const char *message;
        // The components left, joined by commas as they must stand in AdditionalMessageIDs; empty
        // where the report gives no usable names.
        QString names;
        // Whether the engine must have been run. The release 7 row has a scenario that would
        // report a component left, so its result of 34 proves that the engine was not asked.
        bool asked;
        // Only a successful verification changes the results. After a failure all three components
        // still wait for a restart, even the one the engine did not name.
        QStringList after;
    } cases[] = {
        {"release 8, components left", kStage81, verifyScenario({"nic-5.1.rpm", "bios-2.3.bin"}),
         74, "ActivateFailed", "ActivationFailed", "nic-5.1.rpm,bios-2.3.bin", true,
         times(3, "SuccessRebootRequired")},
        {"release 8, unusable report", kStage81, verifyScenario({"nic-5.1.rpm"}, 255), 74,
         "ActivateFailed", "ActivationFailed", "", true, times(3, "SuccessRebootRequired")},
        {"release 8, nothing left", kStage81, verifyScenario({}), 34, "Activated", "Success", "",
         true, times(3, "Success")},
        {"release 7, not asked", kStage74, verifyScenario({"nic-5.1.rpm"}), 34, "Activated",
         "Success", "", false, times(3, "Success")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", "Activating");
        set(kVrKiv, "Verify", "autoVerify");
        set(kVrKiv, "KIVCompName", kOwnPackage);
        set(kVrKiv, "LastBootUptime", bootText(-60));
        inventory(kPackages);
        useStaging(c.staging);
        // Clears the record of the previous row's verify, which the check for the row that is not
        // asked would otherwise find.
        et::clearFakeState();
        ASSERT_TRUE(et::writeScenario(c.scenario));
        // The capture has to begin before the run and be fetched before the checks, so that it
        // holds the command's output and nothing else.
        testing::internal::CaptureStdout();
        const int result = run();
        const QString console = QString::fromStdString(testing::internal::GetCapturedStdout());
        EXPECT_EQ(result, c.result) << runLog().toStdString();
        EXPECT_EQ(engineOperation("verify"), c.asked);
        // The console says what the verification waits for, and the
        // engine's bound, before each wait begins.
        const QString checking = QStringLiteral("Checking the staged deployment engine files in ") +
                                 c.staging + QLatin1Char('\n');
        const QString waiting = QStringLiteral("Waiting for the deployment engine to verify the "
                                               "installed components (at most 60 minutes)\n");
        EXPECT_EQ(console.count(checking), 1) << console.toStdString();
        // The second notice speaks of a wait for the engine, so it must not appear when the engine
        // is not run.
        EXPECT_EQ(console.count(waiting), c.asked ? 1 : 0) << console.toStdString();
        if (c.asked) {
            const QString log = runLog();
            // The notice has to be logged before the adapter starts its work; coming afterwards it
            // would not explain the wait.
            EXPECT_LT(log.indexOf(QStringLiteral("Waiting for the deployment engine")),
                      log.indexOf(QStringLiteral("In CVRRUXAdapter::verify()")));
            EXPECT_LT(console.indexOf(checking), console.indexOf(waiting));
        }
        EXPECT_EQ(granular(120), c.asked);
        EXPECT_TRUE(granular(122));
        EXPECT_EQ(request(), c.state);
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(verifyMark(), "noVerify");
        EXPECT_EQ(lastBoot(), bootText(0));
        EXPECT_EQ(ownPackage(), "");
        EXPECT_EQ(results(), c.after);
        if (c.result == 74) {
            EXPECT_TRUE(logged("Verification failed"));
            EXPECT_TRUE(logged("Activation failed because some installed component versions "
                               "have not been effected"));
            QString detail;
            CGlobal::getMessageId(75, detail);
            const std::string ids = additional();
            // The failure carries a second message id beside the main one, and the names of the
            // components where the engine reported them.
            EXPECT_NE(ids.find(detail.toStdString()), std::string::npos) << ids;
            if (!c.names.isEmpty())
                EXPECT_NE(ids.find(c.names.toStdString()), std::string::npos) << ids;
        } else {
            EXPECT_TRUE(logged("Required RUX files and components are present"));
            EXPECT_TRUE(logged("Verification successful"));
            EXPECT_EQ(nodeStatus(), "Success");
        }
    }
}

TEST_F(VerifyCommandTest, ActivationResultsKeepTheInventoryMembersTheyDoNotChange)
{
    // What the stage and the deploy left beside the component list; the
    // inventory getter copies none of these.
    const struct {
        const char *key;
        const char *value;
    } kept[] = {
        {"StageStartTime", "20261215230000"},  {"StageEndTime", "20261215231500"},
        {"DeployStartTime", "20261215232000"}, {"DeployEndTime", "20261215233000"},
        {"BundleVersion", "2026.12.1"},        {"OSVersion", "rhel8"},
    };
    HSharedPtr r(new CSystemInventory());
    ASSERT_EQ(state().getSystemInventory(r), 0);
    for (const auto &k : kept)
        r->setString(QLatin1String(k.key), QLatin1String(k.value));
    // A number among texts, to show that a member keeps its value whatever its type.
    r->setLongLong(QStringLiteral("TotalDeployTimeInSecs"), 600);
    ASSERT_EQ(state().setSystemInventory(r), 0);

    set(kSettings, "RequestStatus", "Activating");
    EXPECT_EQ(run(), 34) << runLog().toStdString();
    EXPECT_EQ(results(), times(3, "Success"));
    EXPECT_EQ(nodeStatus(), "Success");

    // Both documents are read directly and not through getSystemInventory(), which would not show
    // these members.
    const QJsonObject local = documentObject(kInventory);
    const Json::Value bmc = resource(kInventoryPath);
    for (const auto &k : kept) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(local.value(QLatin1String(k.key)).toString(), QLatin1String(k.value));
        EXPECT_EQ(bmc[k.key].asString(), k.value) << compact(bmc);
    }
    EXPECT_EQ(local.value("TotalDeployTimeInSecs").toVariant().toLongLong(), 600);
    EXPECT_EQ(bmc["TotalDeployTimeInSecs"].asInt64(), 600);
    // The component list must still be there with all three records, not only the members around
    // it.
    EXPECT_EQ(local.value("ComponentInventory").toArray().size(), 3);
}

TEST_F(VerifyCommandTest, AfterDeploySkipsTheBootCheckAndClearsTheBootTime)
{
    // The stored boot is this boot: only an after-deploy run verifies it.
    set(kVrKiv, "LastBootUptime", bootText(0));
    set(kSettings, "RequestStatus", "Activating");
    // The first argument marks a run straight after the deployment. An ordinary run would end with
    // 1 here, as the stored boot equals the current one.
    EXPECT_EQ(run(true), 34);
    EXPECT_TRUE(logged("Verifying before moving the state to activated"));
    EXPECT_FALSE(logged("In else case of m_forceflag"));
    EXPECT_EQ(request(), "Activated");
    EXPECT_EQ(verifyMark(), "noVerify");
    // Other verifications store the current boot; this one leaves the field empty.
    EXPECT_EQ(lastBoot(), "");
    EXPECT_TRUE(engineOperation("verify"));
}

TEST_F(VerifyCommandTest, ForcedVerificationFinishesTheMarker)
{
    // No reboot and no staged files: neither is looked at.
    set(kVrKiv, "LastBootUptime", bootText(0));
    useStaging("/var/tmp/kiv/nowhere");
    EXPECT_EQ(run(false, true), 34);
    EXPECT_TRUE(logged("Force Verification successful"));
    EXPECT_FALSE(logged("In else case of m_forceflag"));
    // The status that goes with checking the files is not sent, as a forced run skips that check.
    EXPECT_FALSE(granular(122));
    EXPECT_EQ(request(), "Activated");
    EXPECT_EQ(message(), "Success");
    EXPECT_EQ(verifyMark(), "noVerify");
    EXPECT_EQ(lastBoot(), bootText(0)) << "unchanged";
    EXPECT_EQ(ownPackage(), "");
    // A later verify is refused as done, not as running.
    EXPECT_EQ(run(false, true), 15);
    // Force skips the checks but not the gate: the second forced run is refused with 15 because
    // the first one left "noVerify".
    EXPECT_TRUE(logged("Verify command is not allowed as verification is already performed"));
}

TEST_F(VerifyCommandTest, ForcedWriteThatFailsIsNoSuccess)
{
    // The deregistration answers 0: a failed write must not fall back on it.
    set(kVrKiv, "Mode", "onDemand");
    m_deregister->m_answer = 0;
    // The emulator now answers the write of the request status with an error, so the forced
    // verification cannot store its outcome.
    fail("PATCH", kSettingsPath, 500, "{}", 3);
    const int result = run(false, true);
    EXPECT_EQ(m_deregister->m_runs, 1);
    // Neither the deregistration's 0 nor the 34 of a finished verification may be returned, or a
    // caller would take the lost write for a success.
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 34);
    EXPECT_FALSE(logged("Force Verification successful"));
}

TEST_F(VerifyCommandTest, OnDemandServiceIsDeregisteredBeforeVerifying)
{
    set(kVrKiv, "Mode", "onDemand");
    // A value that differs from the 1 expected next, so the two results cannot be mixed up.
    m_deregister->m_answer = 5;
    // No reboot: nothing verified, the service stays registered.
    set(kVrKiv, "LastBootUptime", bootText(0));
    EXPECT_EQ(run(), 1);
    // Deregistering now would leave nobody to verify after the restart that is still to come.
    EXPECT_EQ(m_deregister->m_runs, 0);
    EXPECT_FALSE(logged("Stopping and deregistering the service used for autoverification"));
    EXPECT_EQ(verifyMark(), "autoVerify");
    // After the restart it is deregistered before the verification.
    set(kVrKiv, "LastBootUptime", bootText(-60));
    (void)run();
    // The count covers both runs of this test: none in the first, one in the second.
    EXPECT_EQ(m_deregister->m_runs, 1);
    EXPECT_TRUE(logged("Stopping and deregistering the service used for autoverification"));
}

// ---------------------------------------------------------------- the end of every path

TEST_F(VerifyCommandTest, LogsAreCollectedOnEveryPathPastTheGate)
{
    // The first three rows pass the gate and end in different ways, without a restart, verified
    // and forced, and each must collect the logs. An already activated deployment ends earlier and
    // collects none.
    const struct {
        const char *what;
        const char *status;
        QString lastBoot;
        bool force;
        bool collected;
    } cases[] = {
        {"no reboot", "InstalledPendingReboot", bootText(0), false, true},
        {"verified", "InstalledPendingReboot", bootText(-60), false, true},
        {"forced", "InstalledPendingReboot", bootText(0), true, true},
        {"already activated", "Activated", bootText(-60), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", c.status);
        set(kVrKiv, "Verify", "autoVerify");
        set(kVrKiv, "LastBootUptime", c.lastBoot);
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", true), 0);
        (void)run(false, c.force);
        EXPECT_EQ(logsCollected(), c.collected);
    }
    // Without the setting none are collected.
    set(kSettings, "RequestStatus", "InstalledPendingReboot");
    set(kVrKiv, "Verify", "autoVerify");
    set(kVrKiv, "LastBootUptime", bootText(-60));
    // The same successful path as in the second row above, with only the setting changed, so the
    // setting alone accounts for the difference.
    ASSERT_EQ(state().setBool(kSettings, "SaveLogs", false), 0);
    EXPECT_EQ(run(), 34);
    EXPECT_FALSE(logsCollected());
}

TEST_F(VerifyCommandTest, RefusedVerifyingWriteIsLoggedAndVerificationGoesOn)
{
    // The first write to the agent's own resource that the command makes, the "verifying" marker,
    // is refused here.
    fail("PATCH", kProduct, 500, "{}", 3);
    EXPECT_EQ(run(), 34);
    EXPECT_TRUE(logged("Failed to set verify field to verifying"));
    EXPECT_EQ(request(), "Activated");
    // Read from the emulator as well, so the final marker did reach the BMC although the earlier
    // write was refused.
    EXPECT_EQ(verifyMark(), "noVerify");
}

TEST(VerifyBootTimes, InvalidIsEarlierThanEveryValidTime)
{
    // This order is what makes a stored boot such as "None" count as a restart: an invalid time is
    // earlier than any valid one. Two invalid times, or two equal ones, are not earlier than each
    // other, so the comparison is strict.
    const QDateTime t(QDate(2026, 1, 1), QTime(0, 0, 0));
    EXPECT_TRUE(CVerifyCommandExecutor::isEarlier(QDateTime(), t));
    EXPECT_FALSE(CVerifyCommandExecutor::isEarlier(t, QDateTime()));
    EXPECT_FALSE(CVerifyCommandExecutor::isEarlier(QDateTime(), QDateTime()));
    EXPECT_TRUE(CVerifyCommandExecutor::isEarlier(t, t.addSecs(1)));
    EXPECT_FALSE(CVerifyCommandExecutor::isEarlier(t, t));
}

} // namespace
