// Child processes: runners, shell commands, detached starts.
#include "global.h"
#include "logcapture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString kChild = QStringLiteral(TEST_CHILD_PATH);

pid_t readPid(const QString &path)
{
    for (int i = 0; i < 500; ++i) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray text = f.readAll();
            if (!text.isEmpty())
                return pid_t(text.toInt());
        }
        usleep(10000);
    }
    return -1;
}

TEST(Runners, OutputIsTrimmedBytes)
{
    QByteArray out = "old";
    ASSERT_TRUE(CGlobal::runProcess(QString(), kChild, {"print", "  word \t\r\n"}, out, 10000));
    EXPECT_EQ(out, QByteArray("word"));
    ASSERT_TRUE(CGlobal::runProcess(QString(), kChild, {"print", " a  b \n"}, out, 10000));
    EXPECT_EQ(out, QByteArray("a  b")) << "inner white space is kept";
}

TEST(Runners, ExitCodeAndErrorOutput)
{
    QByteArray out, err;
    int code = -1;
    ASSERT_TRUE(CGlobal::runProcessWithExitCode(
        QString(), kChild, {"fail", "out\n", " bad line\n", "3"}, out, err, code, 10000));
    EXPECT_EQ(out, QByteArray("out"));
    EXPECT_EQ(err, QByteArray("bad line"));
    EXPECT_EQ(code, 3);

    ASSERT_TRUE(CGlobal::runProcessMergedOutput(QString(), kChild, {"fail", "o", "e", "0"}, out,
                                                err, 10000));
    EXPECT_EQ(out, QByteArray("oe"));
    EXPECT_TRUE(err.isEmpty());
}

// A signal-ended child reads as 128 + the signal, as a shell reports it:
// its bare number would pass for a real exit status (SIGHUP as 1).
TEST(Runners, ChildEndedBySignalGivesShellStatus)
{
    const struct {
        int signal;
        int expected;
    } cases[] = {{SIGKILL, 137}, {SIGHUP, 129}, {SIGQUIT, 131}, {SIGTERM, 143}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signal);
        LogCapture log;
        QByteArray out, err;
        int code = -1;
        ASSERT_TRUE(CGlobal::runProcessWithExitCode(
            QString(), kChild, {"signal", QString::number(c.signal)}, out, err, code, 10000));
        EXPECT_EQ(out, QByteArray("before"));
        EXPECT_EQ(code, c.expected);
        EXPECT_TRUE(log.text().contains(
            QStringLiteral("Child %1 ended by signal %2").arg(kChild).arg(c.signal)))
            << log.text().toStdString();

        code = -1;
        ASSERT_TRUE(CGlobal::runProcessWithInput(QString(), kChild,
                                                 {"signal", QString::number(c.signal)}, "key", out,
                                                 err, code, 10000, QString(), false));
        EXPECT_EQ(code, c.expected);
    }
    // A real exit status of that range stays as it is, and is not logged.
    LogCapture log;
    QByteArray out, err;
    int code = -1;
    ASSERT_TRUE(CGlobal::runProcessWithExitCode(QString(), kChild, {"fail", "", "", "129"}, out,
                                                err, code, 10000));
    EXPECT_EQ(code, 129);
    EXPECT_FALSE(log.text().contains("ended by signal"));
}

// The finish time-out is divided by the test-bed time scale; the logged
// value is the one the caller passed.
TEST(Runners, FinishTimeoutFollowsTheTimeScale)
{
    QTemporaryDir tmp;
    const QString pidFile = tmp.filePath("pid");
    LogCapture log;
    CGlobal::setTimeScale(100000);
    QByteArray out = "kept", err = "kept";
    int code = 42;
    QElapsedTimer elapsed;
    elapsed.start();
    const bool finished =
        CGlobal::runProcessWithInput(QString(), kChild, {"sleep", "3600000", pidFile}, "key", out,
                                     err, code, 3600000, QString(), false);
    CGlobal::setTimeScale(1);
    EXPECT_FALSE(finished);
    EXPECT_LT(elapsed.elapsed(), 30000) << "the time-out was not scaled";
    EXPECT_EQ(code, 42);
    EXPECT_TRUE(log.text().contains("Timeout occurred = 3600000")) << log.text().toStdString();
    const pid_t pid = readPid(pidFile);
    if (pid > 0) {
        EXPECT_EQ(kill(pid, 0), -1) << "the child outlived the runner";
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(Runners, TimeoutKillsTheChildAndLeavesOutputs)
{
    QTemporaryDir tmp;
    const QString pidFile = tmp.filePath("pid");
    QByteArray out = "kept", err = "kept";
    int code = 42;
    EXPECT_FALSE(CGlobal::runProcessWithExitCode(QString(), kChild, {"sleep", "20000", pidFile},
                                                 out, err, code, 1000));
    EXPECT_EQ(out, QByteArray("kept"));
    EXPECT_EQ(err, QByteArray("kept"));
    EXPECT_EQ(code, 42);
    const pid_t pid = readPid(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), -1) << "the child outlived the runner";
    EXPECT_EQ(errno, ESRCH);
}

TEST(Runners, MissingProgramTouchesNothing)
{
    QByteArray out = "kept";
    EXPECT_FALSE(CGlobal::runProcess(QString(), "/nonexistent/program", {}, out, 1000));
    EXPECT_EQ(out, QByteArray("kept"));
}

TEST(Runners, InputIsFollowedByExactlyOneNewline)
{
    QByteArray out, err;
    int code = -1;
    ASSERT_TRUE(CGlobal::runProcessWithInput(QString(), kChild, {"stdin"}, QByteArray(), out, err,
                                             code, 10000, QString(), false));
    EXPECT_EQ(out, QByteArray("0a"));
    ASSERT_TRUE(CGlobal::runProcessWithInput(QString(), kChild, {"stdin"}, "pw", out, err, code,
                                             10000, QString(), false));
    EXPECT_EQ(out, QByteArray("70770a"));
}

TEST(Runners, EngineRootVariable)
{
    unsetenv("RUX_ROOT");
    unsetenv("VRRUX_ROOT");
    struct {
        QString root;
        bool shortName;
        const char *expected;
    } cases[] = {
        {"", false, "RUX_ROOT=(unset) VRRUX_ROOT=(unset)"},
        {"", true, "RUX_ROOT=(unset) VRRUX_ROOT=(unset)"},
        {"/var/tmp/kiv/stagingdirectory", true,
         "RUX_ROOT=/var/tmp/kiv/stagingdirectory VRRUX_ROOT=(unset)"},
        {"/stage dir", false, "RUX_ROOT=(unset) VRRUX_ROOT=/stage dir"},
    };
    for (const auto &c : cases) {
        QByteArray out, err;
        int code = -1;
        ASSERT_TRUE(CGlobal::runProcessWithInput(QString(), kChild, {"env"}, QByteArray(), out, err,
                                                 code, 10000, c.root, c.shortName));
        EXPECT_EQ(out, QByteArray(c.expected));
    }
}

// Alive and not a zombie waiting for a reaper that may never come here.
bool running(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = f.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line.at(close + 2) != 'Z';
}

bool endsWithin(pid_t pid, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (!running(pid))
            return true;
        usleep(20000);
    }
    return !running(pid);
}

// What the engine starts runs in its group: the time-out ends all of it.
TEST(EngineRunner, TimeoutEndsTheWholeProcessGroup)
{
    QTemporaryDir tmp;
    const QString pidFile = tmp.filePath("grandchild");
    QByteArray out, err;
    int code = 42;
    EXPECT_FALSE(CGlobal::runProcessWithInput(
        QString(), "/bin/sh", {"-c", "sleep 1000 & echo $! >'" + pidFile + "'; wait"}, "key", out,
        err, code, 1500, QString(), false));
    const pid_t grandchild = readPid(pidFile);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(endsWithin(grandchild, 5000)) << "the engine's child outlived the time-out";
    if (running(grandchild))
        kill(grandchild, SIGKILL);
}

// A dry or inventory run ends with its agent; a deploy run outlives it.
TEST(EngineRunner, OnlyARunThatEndsWithItsAgentDiesWithIt)
{
    for (const bool endsWithAgent : {true, false}) {
        SCOPED_TRACE(endsWithAgent);
        QTemporaryDir tmp;
        const QString pidFile = tmp.filePath("engine");
        const pid_t agent = fork();
        ASSERT_GE(agent, 0);
        if (agent == 0) {
            QByteArray out, err;
            int code = 0;
            (void)CGlobal::runProcessWithInput(
                QString(), "/bin/sh", {"-c", "echo $$ >'" + pidFile + "'; exec sleep 1000"}, "key",
                out, err, code, 600000, QString(), false, {}, endsWithAgent);
            _exit(0);
        }
        const pid_t engine = readPid(pidFile);
        ASSERT_GT(engine, 0);
        kill(agent, SIGKILL);
        waitpid(agent, nullptr, 0);
        if (endsWithAgent) {
            EXPECT_TRUE(endsWithin(engine, 5000)) << "the dry run outlived its agent";
        } else {
            EXPECT_FALSE(endsWithin(engine, 500)) << "the deploy run died with its agent";
            kill(engine, SIGKILL);
        }
    }
}

// The tools a dry or inventory run started in its group end with the run,
// and what a killed agent's run left in its group ends at the next agent's
// look at the run's note; a live run of a live agent is left alone.
TEST(EngineRunner, ADryRunsGroupEndsWithTheRunAndAfterItsAgent)
{
    QTemporaryDir tmp;
    const QString pidFile = tmp.filePath("tool");
    QByteArray out, err;
    int code = 42;
    // An input larger than the pipe holds: the run ends while it is still
    // written, which once left its group's tools alive.
    for (const QByteArray &input : {QByteArray("key"), QByteArray(1 << 20, 'k')}) {
        SCOPED_TRACE(input.size());
        QFile::remove(pidFile);
        (void)CGlobal::runProcessWithInput(QString(), "/bin/sh",
                                           {"-c", "sleep 1000 & echo $! >'" + pidFile + "'"}, input,
                                           out, err, code, 60000, QString(), false, {}, true);
        const pid_t tool = readPid(pidFile);
        ASSERT_GT(tool, 0);
        EXPECT_TRUE(endsWithin(tool, 5000)) << "the dry run's tool outlived its run";
        if (running(tool))
            kill(tool, SIGKILL);
    }
    pid_t tool = 0;

    const QDir oldLockDir = CGlobal::m_lockDir;
    ASSERT_TRUE(QDir(tmp.path()).mkpath("bin"));
    CGlobal::m_lockDir = QDir(tmp.filePath("bin"));
    QFile::remove(pidFile);
    const pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        QByteArray o, e;
        int c = 0;
        (void)CGlobal::runProcessWithInput(
            QString(), "/bin/sh", {"-c", "sleep 1000 & echo $! >'" + pidFile + "'; wait"}, "key", o,
            e, c, 600000, QString(), false, [](qint64 pid) { CGlobal::recordEngineGroup(pid); },
            true);
        _exit(0);
    }
    // The agent is ended whatever the checks find.
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{agent};
    tool = readPid(pidFile);
    ASSERT_GT(tool, 0);
    // The group is noted once its leader's pid is told.
    for (int i = 0; i < 500 && !QFile::exists(tmp.filePath("ruxgroup.pid")); ++i)
        usleep(10000);
    ASSERT_TRUE(QFile::exists(tmp.filePath("ruxgroup.pid")));
    CGlobal::endOrphanedEngineGroup();
    EXPECT_TRUE(running(tool)) << "a live agent's run was ended";
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
    reaper.pid = -1;
    EXPECT_FALSE(endsWithin(tool, 300)) << "the parent-death signal reaches the leader only";
    CGlobal::endOrphanedEngineGroup();
    EXPECT_TRUE(endsWithin(tool, 5000)) << "the killed agent's tool outlived the next agent";
    EXPECT_FALSE(QFile::exists(tmp.filePath("ruxgroup.pid")));
    if (running(tool))
        kill(tool, SIGKILL);
    CGlobal::m_lockDir = oldLockDir;
}

// An agent killed the moment its deploy run is known (its pid told) leaves
// an engine that has its input and goes on writing output to its end; a
// dry run's output still arrives whole while the agent lives.
TEST(EngineRunner, DeployRunKeepsItsInputAndOutputAfterItsAgentIsKilled)
{
    QTemporaryDir tmp;
    const QString keyFile = tmp.filePath("key");
    const QString doneFile = tmp.filePath("done");
    // Reads its input line, waits until its agent (%1, which may be gone
    // before the script starts) has ended, then writes both streams, as an
    // engine goes on logging; a minute at most.
    const QString script = "read -r key; printf %s \"$key\" >'" + keyFile +
                           "'; n=0; while kill -0 %1 2>/dev/null && [ $n -lt 1200 ]; do "
                           "sleep 0.05; n=$((n+1)); done; i=0; "
                           "while [ $i -lt 300 ]; do echo out $i; echo err $i >&2; "
                           "i=$((i+1)); done; echo done >'" +
                           doneFile + "'";
    const pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        QByteArray out, err;
        int code = 0;
        (void)CGlobal::runProcessWithInput(
            QString(), "/bin/sh", {"-c", script.arg(getpid())}, "the-key", out, err, code, 600000,
            QString(), false, [](qint64) { raise(SIGKILL); }, false);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(agent, &status, 0), agent);
    ASSERT_TRUE(WIFSIGNALED(status));
    bool done = false;
    for (int i = 0; i < 1000 && !done; ++i) {
        done = QFile::exists(doneFile);
        if (!done)
            usleep(20000);
    }
    QFile key(keyFile);
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_EQ(key.readAll(), QByteArray("the-key")) << "the engine did not get its input";
    EXPECT_TRUE(done) << "the engine died writing output after its agent";

    // The same output through a run that ends with its agent, read whole.
    QByteArray out, err;
    int code = -1;
    ASSERT_TRUE(CGlobal::runProcessWithInput(
        QString(), "/bin/sh", {"-c", "read -r key; echo \"got $key\"; echo warn >&2; exit 3"}, "k",
        out, err, code, 60000, QString(), false, {}, true));
    EXPECT_EQ(out, QByteArray("got k"));
    EXPECT_EQ(err, QByteArray("warn"));
    EXPECT_EQ(code, 3);
    // And through a deploy run whose agent lives.
    ASSERT_TRUE(CGlobal::runProcessWithInput(
        QString(), "/bin/sh", {"-c", "read -r key; echo \"got $key\"; echo warn >&2; exit 3"}, "k",
        out, err, code, 60000, QString(), false, {}, false));
    EXPECT_EQ(out, QByteArray("got k"));
    EXPECT_EQ(err, QByteArray("warn"));
    EXPECT_EQ(code, 3);
}

// An agent killed the moment its deploy run is launched (before its input)
// leaves an engine that never gets its input and ends: what the agent notes
// there stands before any work the input allows.
TEST(EngineRunner, ADeployRunLaunchedButNotFedEndsWithoutItsInput)
{
    QTemporaryDir tmp;
    const QString keyFile = tmp.filePath("key");
    const QString endFile = tmp.filePath("end");
    const QString script = "if read -r key; then printf %s \"$key\" >'" + keyFile +
                           "'; fi; echo ended >'" + endFile + "'";
    const pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        QByteArray out, err;
        int code = 0;
        (void)CGlobal::runProcessWithInput(
            QString(), "/bin/sh", {"-c", script}, "the-key", out, err, code, 600000, QString(),
            false, [](qint64) { _exit(3); }, false, [](qint64) { raise(SIGKILL); });
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(agent, &status, 0), agent);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the agent went past its launch";
    for (int i = 0; i < 500 && !QFile::exists(endFile); ++i)
        usleep(20000);
    EXPECT_TRUE(QFile::exists(endFile)) << "the engine waited on for its input";
    EXPECT_FALSE(QFile::exists(keyFile)) << "the engine got its input after its agent died";

    // With the agent alive, launched comes first and the input follows.
    QStringList order;
    QByteArray out, err;
    int code = -1;
    ASSERT_TRUE(CGlobal::runProcessWithInput(
        QString(), "/bin/sh", {"-c", "read -r key; echo \"got $key\""}, "k", out, err, code, 60000,
        QString(), false, [&](qint64 pid) { order << QStringLiteral("started %1").arg(pid); },
        false, [&](qint64 pid) { order << QStringLiteral("launched %1").arg(pid); }));
    EXPECT_EQ(out, QByteArray("got k"));
    ASSERT_EQ(order.size(), 2);
    EXPECT_TRUE(order.at(0).startsWith(QStringLiteral("launched ")));
    EXPECT_EQ(order.at(0).mid(9), order.at(1).mid(8)) << "one pid for both";
}

// Of each stream only the last 64 KiB are kept, and the cut is logged,
// whether the output is read as it comes (a run that ends with its agent)
// or from its files at the end (a deploy run).
TEST(EngineRunner, OutputIsKeptToItsLast64KiBAStream)
{
    for (const bool endsWithAgent : {true, false}) {
        SCOPED_TRACE(endsWithAgent);
        LogCapture log;
        QByteArray out, err;
        int code = -1;
        ASSERT_TRUE(CGlobal::runProcessWithInput(
            QString(), "/bin/sh",
            {"-c", "head -c 3000000 /dev/zero | tr '\\0' a; printf END-OUT; "
                   "head -c 2000000 /dev/zero | tr '\\0' b >&2; printf END-ERR >&2"},
            "key", out, err, code, 120000, QString(), false, {}, endsWithAgent));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(out.size(), 65536);
        EXPECT_TRUE(out.endsWith("aaaaEND-OUT"));
        EXPECT_EQ(err.size(), 65536);
        EXPECT_TRUE(err.endsWith("bbbbEND-ERR"));
        // The logger may break the long line after the numbers.
        EXPECT_TRUE(
            log.text().contains(QStringLiteral("cut to its last 65536 bytes a stream: %1 bytes "
                                               "of standard output and %2")
                                    .arg(3000007 - 65536)
                                    .arg(2000007 - 65536)))
            << log.text().toStdString();

        // Short output is kept whole, with no such line.
        LogCapture quiet;
        ASSERT_TRUE(CGlobal::runProcessWithInput(QString(), "/bin/sh", {"-c", "printf small"},
                                                 "key", out, err, code, 120000, QString(), false,
                                                 {}, endsWithAgent));
        EXPECT_EQ(out, QByteArray("small"));
        EXPECT_FALSE(quiet.text().contains(QStringLiteral("cut to its last")));
    }
}

TEST(Runners, WorkingDirectory)
{
    QTemporaryDir tmp;
    QByteArray out;
    ASSERT_TRUE(CGlobal::runProcess(tmp.path(), "pwd", {}, out, 10000));
    EXPECT_EQ(out, QFile::encodeName(QFileInfo(tmp.path()).canonicalFilePath()));
}

TEST(Runners, DetachedStart)
{
    QTemporaryDir tmp;
    const QString pidFile = tmp.filePath("pid");
    qint64 pid = 0;
    ASSERT_TRUE(CGlobal::startDetachedProcess(tmp.path(), kChild, {"pidfile", pidFile}, pid));
    EXPECT_GT(pid, 0);
    EXPECT_EQ(readPid(pidFile), pid_t(pid));
    qint64 untouched = 7;
    EXPECT_FALSE(CGlobal::startDetachedProcess(QString(), "/nonexistent/x", {}, untouched));
    EXPECT_EQ(untouched, 7);
}

TEST(ShellCommands, SystemStatusMapping)
{
    EXPECT_EQ(CGlobal::runSystemCommand("exit 7", false), 7);
    EXPECT_EQ(CGlobal::runSystemCommand("true", true), 0);
    EXPECT_EQ(CGlobal::runSystemCommand("kill -9 $$", false), 9);
}

TEST(ShellCommands, ExecuteCommand)
{
    QByteArray out = "old";
    EXPECT_TRUE(CGlobal::executeCommand("echo '  hello  '", out));
    EXPECT_EQ(out, QByteArray("hello"));
    {
        // No answer to read, but the step itself succeeded: not an error.
        LogCapture log;
        EXPECT_FALSE(CGlobal::executeCommand("true", out)) << "silent success gives no output";
        EXPECT_TRUE(out.isEmpty());
        EXPECT_FALSE(log.text().contains("[ERROR]")) << log.text().toStdString();
        EXPECT_TRUE(log.text().contains("The command true succeeded and printed nothing"))
            << log.text().toStdString();
    }
    LogCapture log;
    EXPECT_FALSE(CGlobal::executeCommand("echo word; exit 1", out));
    EXPECT_EQ(out, QByteArray("word")) << "the output is stored before the exit code is judged";
    EXPECT_TRUE(log.text().contains("The command echo word; exit 1 failed with return code (1)"))
        << log.text().toStdString();
}

TEST(ShellCommands, ExecuteCommandTimeOutKillsTheShell)
{
    QTemporaryDir tmp;
    const QString pidFile = tmp.filePath("pid");
    LogCapture log;
    // The fixed 30 s bound, divided by the test-bed time scale: 600 ms,
    // room enough for the shell to write its pid on a loaded machine.
    CGlobal::setTimeScale(50);
    QByteArray out = "kept";
    QElapsedTimer elapsed;
    elapsed.start();
    const bool ok = CGlobal::executeCommand(
        "echo $$ > " + CGlobal::shellQuote(pidFile) + "; echo partial; exec sleep 120", out);
    CGlobal::setTimeScale(1);
    EXPECT_FALSE(ok);
    EXPECT_LT(elapsed.elapsed(), 30000) << "the scaled bound was not applied";
    EXPECT_EQ(out, QByteArray("kept")) << "a timed-out command hands back nothing";
    const pid_t pid = readPid(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), -1) << "the shell outlived the call";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(log.text().contains("[ERROR]")) << log.text().toStdString();
    EXPECT_TRUE(log.text().contains("Failed to exec echo")) << log.text().toStdString();
}

TEST(ShellCommands, RunCommandToFile)
{
    QByteArray contents = "old";
    EXPECT_TRUE(CGlobal::runCommandToFile("echo hi", contents, "/dev/null", {}, true));
    EXPECT_TRUE(contents.isEmpty());
    EXPECT_TRUE(QFile::exists("/dev/null"));

    QTemporaryDir tmp;
    const QString out = tmp.filePath("out.txt");
    // Only standard output reaches the file.
    EXPECT_TRUE(CGlobal::runCommandToFile("sh -c 'echo hi; echo err >&2' 2>/dev/null", contents,
                                          out, {}, false));
    EXPECT_EQ(contents, QByteArray("hi\n"));
    EXPECT_TRUE(QFile::exists(out));
    EXPECT_TRUE(CGlobal::runCommandToFile("echo again", contents, out, {}, true));
    EXPECT_EQ(contents, QByteArray("again\n"));
    EXPECT_FALSE(QFile::exists(out)) << "the delete flag removes it after reading";

    EXPECT_FALSE(
        CGlobal::runCommandToFile("echo x", contents, tmp.filePath("no/such/dir"), {}, false));
}

TEST(ShellCommands, HostileFileNamesRunNothing)
{
    QTemporaryDir tmp;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(tmp.path());
    const QString marker = tmp.filePath("ran");
    const QStringList names = {
        "a'b",        "$(touch ran)", "x; touch ran",      "`touch ran`",
        "with blank", "\"dq\"",       "' ; touch ran ; '",
    };
    for (const QString &name : names) {
        QByteArray contents;
        const QString path = tmp.filePath(name);
        EXPECT_TRUE(CGlobal::runCommandToFile("echo ok", contents, path, {}, false))
            << name.toStdString();
        EXPECT_EQ(contents, QByteArray("ok\n")) << name.toStdString();
        EXPECT_TRUE(QFile::exists(path)) << "written under its own name: " << name.toStdString();
        EXPECT_FALSE(QFile::exists(marker)) << name.toStdString();
    }
    QDir::setCurrent(previous);
}

TEST(ShellCommands, QuotingRoundTrips)
{
    const QStringList words = {"plain", "it's", "$(id)", "a b", "", "'", "\\n", "; rm -rf /"};
    for (const QString &w : words) {
        QByteArray out;
        ASSERT_TRUE(CGlobal::executeCommand("printf '[%s]' " + CGlobal::shellQuote(w), out));
        EXPECT_EQ(QString::fromUtf8(out), "[" + w + "]");
    }
}

// Every outside program gets the agent's own environment: a caller's
// HOME would hand rpm its .rpmmacros, whose %(...) runs a shell.
TEST(ChildEnvironment, NothingOfTheCallersReachesAChild)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString ran = home.filePath(QStringLiteral("ran"));
    {
        QFile macros(home.filePath(QStringLiteral(".rpmmacros")));
        ASSERT_TRUE(macros.open(QIODevice::WriteOnly));
        macros.write("%_dbpath %(touch " + QFile::encodeName(ran) + "; echo " +
                     QFile::encodeName(home.filePath(QStringLiteral("db"))) + ")\n");
    }
    const QList<QByteArray> hostile{"HOME",   "TMPDIR",          "GCONV_PATH", "NLSPATH",
                                    "RPM_X1", "LD_LIBRARY_PATH", "http_proxy", "SECRET_X1"};
    QMap<QByteArray, QByteArray> saved;
    for (const QByteArray &name : hostile) {
        if (qEnvironmentVariableIsSet(name.constData()))
            saved[name] = qgetenv(name.constData());
        qputenv(name.constData(),
                name == "HOME" ? QFile::encodeName(home.path()) : QByteArray("/nonexistent-x1"));
    }
    qputenv("BRAMBLE", "1");

    QByteArray direct;
    QByteArray shell;
    QByteArray database;
    const bool ranDirect =
        CGlobal::runProcess(QString(), QStringLiteral("/usr/bin/env"), {}, direct, 10000);
    const bool ranShell = CGlobal::executeCommand(QStringLiteral("env"), shell);
    const bool ranRpm = CGlobal::runProcess(
        QString(), QStringLiteral("rpm"), {QStringLiteral("--eval"), QStringLiteral("%{_dbpath}")},
        database, 30000);
    for (const QByteArray &name : hostile) {
        if (saved.contains(name))
            qputenv(name.constData(), saved[name]);
        else
            qunsetenv(name.constData());
    }
    qunsetenv("BRAMBLE");
    ASSERT_TRUE(ranDirect && ranShell && ranRpm);

    const QString rootHome = QFile::decodeName(getpwuid(0)->pw_dir);
    for (const QByteArray *out : {&direct, &shell}) {
        const QStringList lines = QString::fromLocal8Bit(*out).split(QLatin1Char('\n'));
        EXPECT_TRUE(lines.contains(QStringLiteral("PATH=/usr/sbin:/usr/bin:/sbin:/bin")));
        EXPECT_TRUE(lines.contains(QStringLiteral("LC_ALL=C")));
        EXPECT_TRUE(lines.contains(QStringLiteral("LANG=C")));
        EXPECT_TRUE(lines.contains(QStringLiteral("HOME=") + rootHome)) << out->constData();
        // The offline marker is the agent's own.
        EXPECT_TRUE(lines.contains(QStringLiteral("BRAMBLE=1")));
        for (const QByteArray &name : hostile) {
            if (name != "HOME")
                EXPECT_FALSE(out->contains(name + "=")) << name.constData();
        }
    }
    // rpm read neither the macros of that HOME nor another database.
    EXPECT_FALSE(QFileInfo::exists(ran)) << "the macro's shell ran";
    EXPECT_EQ(QString::fromLocal8Bit(database), CGlobal::rpmDatabaseArguments().value(1));
    EXPECT_FALSE(database.contains(QFile::encodeName(home.path())));
}

} // namespace
