// Instance locks between real processes; lock files live in a temporary
// stand-in for the program directory's parent.
#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Locks are tested between real processes, because what counts is that one process's lock refuses
// another and vanishes with its holder. The fixture points the static lock directory at a
// temporary "bin", so lock files and the engine note land in its parent, and it attaches a logger
// whose text the cases search. Forked helpers report through pipes when they hold a lock, and are
// killed and reaped before the next step relies on its release. The engine cases run a copied
// program under the engine's name and rewrite the note to see when it is believed. Liveness,
// standard streams and offline logs are covered at the end without the fixture.
class LocksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QDir(m_dir.path()).mkdir("bin");
        CGlobal::m_lockDir = QDir(m_dir.filePath("bin"));
        m_log = m_dir.filePath("kiv_1.log");
        CGlobal::mp_logger = new CLogger("Global", true, CLogger::LineFormat);
        EXPECT_TRUE(CGlobal::mp_logger->init());
        EXPECT_TRUE(CGlobal::mp_logger->addLog(m_log, "KIV Log"));
        CGlobal::m_logFilePath = m_log;
    }
    void TearDown() override
    {
        // Locks are process-wide, so whatever a case left held is released here. Unlocking
        // something not held is allowed, so the calls need no check.
        CGlobal::unlockWork();
        CGlobal::unlockInstance(0);
        CGlobal::unlockInstance(1);
        stopHolder();
        CGlobal::closeLogger();
    }

    QString logText() const
    {
        QFile f(m_log);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    // Another process takes the lock of a kind and keeps it until killed.
    void startHolder(int kind)
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        m_holder = fork();
        ASSERT_GE(m_holder, 0);
        if (m_holder == 0) {
            close(ready[0]);
            CGlobal::mp_logger = nullptr; // the parent's logger is not ours
            // lockInstance returns true when the lock was refused, so true is reported as 'n'.
            const char answer = CGlobal::lockInstance(kind) ? 'n' : 'y';
            (void)!write(ready[1], &answer, 1);
            // The lock lasts as long as the process, so the child must stay alive without doing
            // anything.
            for (;;)
                pause();
        }
        // With the parent's write end closed, a child that dies early makes the read return 0 and
        // fail the check instead of blocking it.
        close(ready[1]);
        char answer = 0;
        ASSERT_EQ(read(ready[0], &answer, 1), 1);
        close(ready[0]);
        ASSERT_EQ(answer, 'y');
    }
    void stopHolder()
    {
        if (m_holder > 0) {
            // Reaping the child makes sure its lock is gone on return. Setting the pid to -1 turns
            // a second call, such as the one in TearDown, into a no-op.
            kill(m_holder, SIGKILL);
            waitpid(m_holder, nullptr, 0);
            m_holder = -1;
        }
    }

    QTemporaryDir m_dir;
    QString m_log;
    pid_t m_holder = -1;
};

TEST_F(LocksTest, FilesLieAboveTheProgramDirectory)
{
    EXPECT_EQ(CGlobal::instanceLockFilePath(1), m_dir.filePath("ondemand.lock"));
    EXPECT_EQ(CGlobal::instanceLockFilePath(0), m_dir.filePath("service.lock"));
}

TEST_F(LocksTest, SecondCommandInstanceIsRefused)
{
    startHolder(CGlobal::OnDemandInstance);
    // True means "do not run": the other process has the lock.
    EXPECT_TRUE(CGlobal::lockInstance(CGlobal::OnDemandInstance));
    EXPECT_TRUE(
        logText().contains("Could not lock ondemand lock file=" + m_dir.filePath("ondemand.lock")));
    EXPECT_TRUE(CGlobal::isOnDemandInstanceRunning());
    // A service instance beside it uses another file.
    EXPECT_FALSE(CGlobal::lockInstance(CGlobal::ServiceInstance));
    EXPECT_TRUE(logText().contains("Locked the service file lock="));

    stopHolder();
    EXPECT_FALSE(CGlobal::lockInstance(CGlobal::OnDemandInstance))
        << "free once the holder is gone";
}

TEST_F(LocksTest, ProbeNeverKeepsTheLock)
{
    // False means nobody holds the lock. To find that out the probe has to try it, and must let go
    // again afterwards.
    EXPECT_FALSE(CGlobal::probeLockFile(CGlobal::OnDemandInstance));
    EXPECT_FALSE(CGlobal::isInstanceRunning(CGlobal::ServiceInstance));
    // Were the probe's lock still held, this other process would be refused.
    startHolder(CGlobal::OnDemandInstance);
    EXPECT_TRUE(CGlobal::probeLockFile(CGlobal::OnDemandInstance));
    EXPECT_TRUE(logText().contains("Could not lock for lock file="));
}

TEST_F(LocksTest, UnlockIsIdempotent)
{
    // Zero is the result both for a lock just released and for one not held, so cleanup code can
    // call this without keeping track.
    EXPECT_EQ(CGlobal::unlockInstance(1), 0) << "nothing held";
    ASSERT_FALSE(CGlobal::lockInstance(1));
    EXPECT_EQ(CGlobal::unlockInstance(1), 0);
    EXPECT_EQ(CGlobal::unlockInstance(1), 0);
    // The real check sits inside the helper, which fails the case unless the other process obtains
    // the lock.
    startHolder(1); // the lock was really released
}

TEST_F(LocksTest, UnreachableDirectoryRefusesToRun)
{
    // The root has no parent directory for the lock file. Where the lock cannot be judged, the
    // answer is that an instance is running, so a second one does not start by mistake.
    CGlobal::m_lockDir = QDir("/");
    EXPECT_TRUE(CGlobal::lockInstance(1));
    EXPECT_TRUE(CGlobal::isOnDemandInstanceRunning());
    EXPECT_TRUE(logText().contains("Unable to get temp path"));

    // The parent "missing" does not exist and is not created, so opening the lock file fails and
    // counts as a refusal too.
    CGlobal::m_lockDir = QDir(m_dir.filePath("missing/bin"));
    EXPECT_TRUE(CGlobal::lockInstance(1)) << "lock file cannot be created";
    EXPECT_TRUE(logText().contains("Unable to create"));
}

TEST_F(LocksTest, LockFileIsDeletedOnlyWhenFree)
{
    startHolder(CGlobal::ServiceInstance);
    // Deleting a held lock file would let the next process lock a new file of the same name, and
    // two instances would run side by side.
    EXPECT_FALSE(CGlobal::removeInstanceLockFile(CGlobal::ServiceInstance));
    EXPECT_TRUE(QFile::exists(m_dir.filePath("service.lock")));
    stopHolder();
    EXPECT_TRUE(CGlobal::removeInstanceLockFile(CGlobal::ServiceInstance));
    EXPECT_FALSE(QFile::exists(m_dir.filePath("service.lock")));
    EXPECT_TRUE(CGlobal::removeInstanceLockFile(CGlobal::ServiceInstance)) << "already gone";
}

// A command and the service each take the work lock at once or not at all;
// it is free again when its holder ends, however it ends.
TEST_F(LocksTest, WorkLockIsHeldByOneProcessAtATime)
{
    EXPECT_EQ(CGlobal::workLockFilePath(), m_dir.filePath("work.lock"));
    // The first pipe carries the child's answer. The second one is never written to, so the child
    // blocks reading it and keeps the lock until it is killed.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        CGlobal::mp_logger = nullptr;
        // lockWork returns true when the lock was taken, the reverse of lockInstance.
        const char answer = CGlobal::lockWork() ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    EXPECT_FALSE(CGlobal::lockWork()) << "taken by the other process";
    EXPECT_FALSE(CGlobal::lockWork()) << "a refused try holds nothing";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    // The kill leaves the holder no chance to unlock, so the lock must have been freed by the
    // process ending.
    EXPECT_TRUE(CGlobal::lockWork()) << "a killed holder leaves it free";
    EXPECT_TRUE(CGlobal::lockWork()) << "held already";
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);

    // Held here, refused to another program, until this process lets go.
    const QString path = CGlobal::workLockFilePath();
    // This process already holds the lock, so another program has to try. With -n flock gives up
    // at once if the file is locked; exit code 0 means it got the lock, which it held just while
    // "true" ran.
    auto othersTake = [&path] {
        return QProcess::execute(QStringLiteral("flock"), {"-n", path, "true"}) == 0;
    };
    EXPECT_FALSE(othersTake());
    // One unlock is enough although lockWork succeeded twice: repeated calls are not counted.
    CGlobal::unlockWork();
    EXPECT_TRUE(othersTake());
}

// A program copied under the engine's name, started as a child.
class EngineProcess
{
public:
    EngineProcess(const QString &dir, const char *name)
    {
        const QString path = QDir(dir).filePath(QLatin1String(name));
        // If the copy fails the pid stays -1, which is why users of the class check for a pid
        // above zero first.
        if (!QFile::copy(QStringLiteral(TEST_CHILD_PATH), path))
            return;
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // The path is converted before the fork, leaving the child nothing to do but the exec.
        const QByteArray native = QFile::encodeName(path);
        m_pid = fork();
        if (m_pid == 0) {
            execl(native.constData(), native.constData(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Until the exec, /proc names the test program.
        for (int i = 0; i < 500; ++i) {
            char target[4096];
            // readlink adds no terminating zero, so the text is built from the returned length.
            // 500 tries of 10 ms give the exec five seconds to show.
            const ssize_t n = readlink(QStringLiteral("/proc/%1/exe").arg(m_pid).toLatin1(), target,
                                       sizeof target - 1);
            if (n > 0 && QByteArray(target, int(n)).endsWith(name))
                break;
            usleep(10000);
        }
    }
    ~EngineProcess()
    {
        // The guard matters: kill with -1 would signal all processes this user may reach.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// The deploy's bound holds without its agent: the note records the run's
// start on the boot clock and its bound; only a well-formed note past its
// bound makes the engine overdue.
TEST_F(LocksTest, RecordedEngineIsOverdueOnlyPastItsNotedBound)
{
    EngineProcess engine(m_dir.path(), "rux_bin_x64");
    ASSERT_GT(engine.pid(), 0);
    ASSERT_TRUE(CGlobal::recordEngineStart(engine.pid(), 3600000));
    EXPECT_FALSE(CGlobal::isRecordedEngineOverdue(engine.pid())) << "just started";
    const QString marker = m_dir.filePath("ruxengine.pid");
    QFile f(marker);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The first line identifies the process, the second reads "started", a time, "bound" and a
    // length, both in milliseconds; 3600000 is one hour.
    const QByteArray first = f.readLine().trimmed();
    const QList<QByteArray> second = f.readLine().trimmed().split(' ');
    f.close();
    ASSERT_EQ(second.size(), 4);
    EXPECT_EQ(second[0], "started");
    EXPECT_EQ(second[3], "3600000");
    struct timespec ts = {};
    // The start time in the note is on this clock, which also runs on while the machine is
    // suspended and is not moved by changes to the date.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const qint64 now = qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    const QByteArray longAgo = QByteArray::number(now - 7 * 3600000LL);
    // Seven hours are 25200000 ms: past a bound of 3600000, within one of 28800000. A note that is
    // incomplete or names another pid makes nothing overdue, so doubt leaves the engine running.
    const struct {
        const char *what;
        QByteArray text;
        bool overdue;
    } notes[] = {
        {"seven hours ago, a bound of one hour",
         first + "\nstarted " + longAgo + " bound 3600000\n", true},
        {"seven hours ago, a bound of eight", first + "\nstarted " + longAgo + " bound 28800000\n",
         false},
        {"no start noted", first + "\n", false},
        {"a torn second line", first + "\nstarted " + longAgo + "\n", false},
        {"another pid's note", "1 x y\nstarted " + longAgo + " bound 3600000\n", false},
    };
    for (const auto &n : notes) {
        SCOPED_TRACE(n.what);
        ASSERT_TRUE(CGlobal::writeFileAtomic(n.text, marker, 0600));
        EXPECT_EQ(CGlobal::isRecordedEngineOverdue(engine.pid()), n.overdue);
    }
}

// The one test of a recorded engine pid: an engine program of this boot,
// and the very process that was noted when the pid was recorded.
TEST_F(LocksTest, RecordedEngineCountsOnlyForThisBootsEngine)
{
    EngineProcess engine(m_dir.path(), "rux_bin_x64");
    ASSERT_GT(engine.pid(), 0);
    EXPECT_TRUE(CGlobal::isRecordedEngineRunning(engine.pid())) << "no note: the program decides";
    ASSERT_TRUE(CGlobal::recordEngineStart(engine.pid()));
    EXPECT_TRUE(CGlobal::isRecordedEngineRunning(engine.pid()));

    const QString marker = m_dir.filePath("ruxengine.pid");
    QFile f(marker);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Recorded without a bound, the note is a single line of three fields: pid, boot id and a
    // value that tells this process from a later one with the same pid.
    const QList<QByteArray> fields = f.readAll().trimmed().split(' ');
    f.close();
    ASSERT_EQ(fields.size(), 3);
    // The note is compared once its pid matches. One naming pid 1 says nothing about this engine,
    // so the program name decides as if there were no note. Adding a digit to the third field
    // stands for a reused pid.
    const struct {
        const char *what;
        QByteArray note;
        bool running;
    } notes[] = {
        {"an earlier boot", fields[0] + " 00000000-0000-0000-0000-000000000000 " + fields[2],
         false},
        {"another process under the pid", fields[0] + " " + fields[1] + " " + fields[2] + "1",
         false},
        {"a note of another pid", "1 " + fields[1] + " " + fields[2], true},
        {"the same process", fields[0] + " " + fields[1] + " " + fields[2], true},
    };
    for (const auto &n : notes) {
        SCOPED_TRACE(n.what);
        ASSERT_TRUE(CGlobal::writeFileAtomic(n.note + "\n", marker, 0600));
        EXPECT_EQ(CGlobal::isRecordedEngineRunning(engine.pid()), n.running);
    }
    EXPECT_TRUE(logText().contains(
        QStringLiteral("Recorded RUX process %1 is stale: it belongs to an earlier boot")
            .arg(engine.pid())));

    // Not an engine program, no process, no pid.
    EngineProcess other(m_dir.path(), "kiv");
    ASSERT_GT(other.pid(), 0);
    // This process is alive, but its program is not an engine's, so a recorded pid that now
    // belongs to something else is turned down.
    EXPECT_FALSE(CGlobal::isRecordedEngineRunning(other.pid()));
    EXPECT_TRUE(logText().contains(
        QStringLiteral("Recorded RUX process %1 is stale: no RUX engine runs under it")
            .arg(other.pid())));
    // Neither value names a single process; kill takes 0 and -1 as whole groups, so they must not
    // pass as an engine.
    EXPECT_FALSE(CGlobal::isRecordedEngineRunning(0));
    EXPECT_FALSE(CGlobal::isRecordedEngineRunning(-1));
}

// The pid a deploy noted before it reached "VRRUXPID": taken from a whole
// note only, and it counts only while the very process noted runs.
TEST_F(LocksTest, NotedEnginePidComesFromAWholeNote)
{
    // Zero stands for "no pid", and isRecordedEngineRunning refuses it, so the two calls can be
    // chained without a check between them.
    EXPECT_EQ(CGlobal::notedEnginePid(), 0) << "no note";
    EngineProcess engine(m_dir.path(), "rux_bin_x64");
    ASSERT_GT(engine.pid(), 0);
    ASSERT_TRUE(CGlobal::recordEngineStart(engine.pid(), 3600000));
    EXPECT_EQ(CGlobal::notedEnginePid(), engine.pid());
    EXPECT_TRUE(CGlobal::isRecordedEngineRunning(CGlobal::notedEnginePid()));

    const QString marker = m_dir.filePath("ruxengine.pid");
    QFile f(marker);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Recording with a bound adds a second line, so just the first one is split here.
    const QList<QByteArray> fields = f.readLine().trimmed().split(' ');
    f.close();
    ASSERT_EQ(fields.size(), 3);
    // Reading and judging are separate steps: a complete note from an earlier boot still yields
    // its pid, and it is the running check that refuses it. With two fields, no number or no text
    // there is no pid at all.
    const struct {
        const char *what;
        QByteArray note;
        int pid;
        bool running;
    } notes[] = {
        {"an earlier boot", fields[0] + " 00000000-0000-0000-0000-000000000000 " + fields[2],
         engine.pid(), false},
        {"a torn note", fields[0] + " " + fields[1], 0, false},
        {"no number", "x " + fields[1] + " " + fields[2], 0, false},
        {"an empty note", "", 0, false},
    };
    for (const auto &n : notes) {
        SCOPED_TRACE(n.what);
        ASSERT_TRUE(CGlobal::writeFileAtomic(n.note + "\n", marker, 0600));
        EXPECT_EQ(CGlobal::notedEnginePid(), n.pid);
        EXPECT_EQ(CGlobal::isRecordedEngineRunning(CGlobal::notedEnginePid()), n.running);
    }
}

TEST(ProcessAlive, MissingOwnAndForeign)
{
    EXPECT_TRUE(CGlobal::isProcessAlive(getpid()));
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    // A child that has ended keeps its pid until it is reaped, so the wait has to come before the
    // check.
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(CGlobal::isProcessAlive(child)) << "reaped: no such process";

    // A process of another user answers EPERM, which counts as alive.
    const pid_t parent = getpid();
    const pid_t probe = fork();
    if (probe == 0) {
        // Changing the user needs root. Exit code 2 reports that this step failed, which keeps it
        // apart from 1, a wrong answer about the parent.
        if (setuid(65534) != 0)
            _exit(2);
        _exit(CGlobal::isProcessAlive(parent) ? 0 : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StandardStreams, ClosedAndHeldByDevNull)
{
    // The streams are closed in a child, so the test program keeps its own output.
    const pid_t child = fork();
    if (child == 0) {
        if (!CGlobal::closeStandardFds())
            _exit(1);
        // open returns the lowest free number, so anything above 2 shows that 0, 1 and 2 are still
        // occupied. Without that, a file opened later could receive what is written to standard
        // output.
        const int fd = open("/dev/null", O_RDONLY);
        _exit(fd > 2 ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a new file took a standard stream's number";
}

TEST(OfflineLogs, GatheredOnlyInTheOfflineEnvironment)
{
    int calls = 0;
    QString staging, status;
    CGlobal::m_logDir = QDir("/var/tmp/kiv");
    // The function refers to local variables of this case, so it has to be removed again before
    // they go out of scope.
    CGlobal::setOfflineLogGatherer(
        [&](const QString &, const QString &dir, const QString &st, bool, bool) {
            ++calls;
            staging = dir;
            status = st;
        });
    // The second argument alone differs between the two calls, so it is what decides whether logs
    // are gathered.
    CGlobal::gatherOfflineLogsOnExit("/opt/kiv/bin", false, true, false);
    EXPECT_EQ(calls, 0);
    CGlobal::gatherOfflineLogsOnExit("/opt/kiv/bin", true, true, false);
    EXPECT_EQ(calls, 1);
    // The staging directory is a fixed name below m_logDir, not below the program directory that
    // is passed in.
    EXPECT_EQ(staging, "/var/tmp/kiv/stagingdirectory");
    EXPECT_EQ(status, "Error");
    CGlobal::setOfflineLogGatherer(nullptr);
    CGlobal::gatherOfflineLogsOnExit("/opt/kiv/bin", true, true, false); // no upload: no crash
}

} // namespace
