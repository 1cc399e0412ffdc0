#include "crashpoint.h"
#include "global.h"
#include "logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kStartTimeoutMs = 30000;
// The search path of every outside program.
constexpr const char *kChildPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kShellTimeoutMs = 30000;
constexpr int kInputSliceMs = 100;
// What is kept of each output stream of an engine run.
constexpr qint64 kEngineOutputTail = 64 * 1024;

struct RunRequest {
    RunRequest(const QString &dir, const QString &prog, const QStringList &args)
        : workingDir(dir), program(prog), arguments(args)
    {
    }
    const QString &workingDir;
    const QString &program;
    const QStringList &arguments;
    const QByteArray *input = nullptr;
    QString engineRootDir;
    bool shortName = false;
    bool merged = false;
    bool logTimeout = false;
    // The exit-code runners hand out 128 + the signal of a signal-ended child.
    bool signalAsShell = false;
    int finishTimeoutMs = 0;
    // Told the child's pid once it runs, before any wait on it.
    std::function<void(qint64)> started;
    // Told the child's pid before its input is written: what is noted here
    // stands before the child can do any work that needs its input.
    std::function<void(qint64)> launched;
    // The child leads a process group of its own, ended as a whole.
    bool ownGroup = false;
    // The child gets SIGKILL when this process dies.
    bool endsWithParent = false;
    // Above zero: only the last this many bytes of each stream are kept.
    qint64 keepTail = 0;
    // The streams go to unlinked files rather than pipes: a child that
    // outlives this process would die of SIGPIPE at its next write.
    bool outputToFiles = false;
};

struct RunResult {
    QByteArray output;
    QByteArray errorOutput;
    int exitCode = 0;
    qint64 outputCut = 0;
    qint64 errorOutputCut = 0;
};

// Sets up the child between fork and exec (async-signal-safe calls only).
class ChildProcess : public QProcess
{
public:
    bool ownGroup = false;
    bool endsWithParent = false;
    pid_t parent = getpid();
    // Above -1: put in place of standard output and error.
    int outputFd = -1;
    int errorFd = -1;

protected:
    void setupChildProcess() override
    {
        if (outputFd >= 0 && dup2(outputFd, STDOUT_FILENO) < 0)
            _exit(127);
        if (errorFd >= 0 && dup2(errorFd, STDERR_FILENO) < 0)
            _exit(127);
        if (ownGroup)
            (void)setpgid(0, 0);
        if (endsWithParent) {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died before the signal was armed.
            if (getppid() != parent)
                _exit(127);
        }
    }
};

// Kills a child that is still running and reaps it, so no caller ever
// returns with its child alive. A group leader takes its group along:
// what it started would otherwise run on unseen.
void stop(QProcess &process, bool group)
{
    const qint64 pid = process.processId();
    if (group && pid > 0)
        (void)::kill(-pid_t(pid), SIGKILL);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
    }
    // Members that outlived the leader's end are still in its group.
    if (group && pid > 0)
        (void)::kill(-pid_t(pid), SIGKILL);
}

// Appends what arrived on one stream, keeping at most the last limit bytes.
void keepLast(QByteArray &kept, const QByteArray &more, qint64 limit, qint64 &cut)
{
    kept += more;
    if (limit > 0 && kept.size() > limit) {
        cut += kept.size() - limit;
        kept.remove(0, int(kept.size() - limit));
    }
}

// An unlinked file of its own for one output stream: nothing is left
// behind by name, and its space goes with the last descriptor.
class OutputSink
{
public:
    OutputSink()
    {
        QByteArray path =
            QFile::encodeName(QDir::tempPath()) + QByteArrayLiteral("/kiv-run-output-XXXXXX");
        m_fd = mkostemp(path.data(), O_CLOEXEC);
        if (m_fd >= 0)
            (void)unlink(path.constData());
    }
    ~OutputSink()
    {
        if (m_fd >= 0)
            (void)close(m_fd);
    }
    OutputSink(const OutputSink &) = delete;
    OutputSink &operator=(const OutputSink &) = delete;

    int fd() const { return m_fd; }
    // The last limit bytes written (all with no limit); cut counts the rest.
    QByteArray tail(qint64 limit, qint64 &cut) const
    {
        struct stat st;
        if (m_fd < 0 || fstat(m_fd, &st) != 0 || st.st_size <= 0)
            return QByteArray();
        const qint64 from = limit > 0 && st.st_size > limit ? st.st_size - limit : 0;
        QByteArray data(int(st.st_size - from), '\0');
        qint64 have = 0;
        while (have < data.size()) {
            const ssize_t n =
                pread(m_fd, data.data() + have, size_t(data.size() - have), off_t(from + have));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += n;
        }
        data.truncate(int(have));
        cut += from;
        return data;
    }

private:
    int m_fd = -1;
};

// Waits for the child, reading both streams as they come, so a flood of
// output costs at most the tail that is kept. False at the bound, which is
// real time as QProcess's own waits are: a replaced clock that other
// threads' sleeps move must not end a real child early.
bool waitReading(QProcess &process, qint64 bound, const RunRequest &request, RunResult &result)
{
    constexpr int kSliceMs = 20;
    QElapsedTimer elapsed;
    elapsed.start();
    bool errorTurn = false;
    for (;;) {
        keepLast(result.output, process.readAllStandardOutput(), request.keepTail,
                 result.outputCut);
        keepLast(result.errorOutput, process.readAllStandardError(), request.keepTail,
                 result.errorOutputCut);
        if (process.state() == QProcess::NotRunning)
            return true;
        const qint64 left = bound < 0 ? kSliceMs : bound - elapsed.elapsed();
        if (left <= 0)
            return false;
        const int slice = int(qMin<qint64>(left, kSliceMs));
        // Turn about, so neither stream's buffer grows for long unread.
        process.setReadChannel(errorTurn ? QProcess::StandardError : QProcess::StandardOutput);
        errorTurn = !errorTurn;
        if (!process.waitForReadyRead(slice) && process.state() != QProcess::NotRunning)
            (void)process.waitForFinished(slice);
    }
}

// Root's home as the password database gives it, not as the caller says.
QString rootHome()
{
    struct passwd entry;
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(0, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return QFile::decodeName(found->pw_dir);
    return QStringLiteral("/");
}

// Variables of the test bed (its settings, the stand-ins' knobs, the
// sanitizer runtime's options): a product build passes none of them.
bool isTestBedVariable(const QString &name)
{
#if defined(KIV_TEST_BED)
    return name.startsWith(QLatin1String("KIV_")) || name == QLatin1String("ASAN_OPTIONS") ||
           name == QLatin1String("UBSAN_OPTIONS") || name == QLatin1String("LSAN_OPTIONS");
#else
    Q_UNUSED(name);
    return false;
#endif
}

// A bare program name is looked up on the agent's own search path, not on
// the caller's (where QProcess would look); one found nowhere does not
// start. A test build finds the test bed's stand-ins on the caller's PATH
// first.
QString programOnOwnPath(const QString &program)
{
    if (program.isEmpty() || program.contains(QLatin1Char('/')))
        return program;
    QStringList directories;
#if defined(KIV_TEST_BED)
    directories += QProcessEnvironment::systemEnvironment()
                       .value(QStringLiteral("PATH"))
                       .split(QLatin1Char(':'), Qt::SkipEmptyParts);
#endif
    directories += QString::fromLatin1(kChildPath).split(QLatin1Char(':'));
    const QString found = QStandardPaths::findExecutable(program, directories);
    return found.isEmpty() ? QStringLiteral("/nonexistent/") + program : found;
}

bool isRpm(const QString &program)
{
    return QFileInfo(program).fileName() == QLatin1String("rpm");
}

// The database rpm uses in the agent's own environment, asked once; the
// usual place when rpm cannot tell.
QString systemRpmDatabase()
{
    static std::once_flag once;
    static QString path;
    std::call_once(once, [] {
        QProcess process;
        process.setProcessEnvironment(CGlobal::childEnvironment());
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        // The system's rpm, wherever the caller's PATH points.
        const QString rpm = QStandardPaths::findExecutable(
            QStringLiteral("rpm"), QString::fromLatin1(kChildPath).split(QLatin1Char(':')));
        process.start(rpm.isEmpty() ? QStringLiteral("/usr/bin/rpm") : rpm,
                      {QStringLiteral("--eval"), QStringLiteral("%{_dbpath}")});
        QString answer;
        if (process.waitForStarted(kStartTimeoutMs) &&
            process.waitForFinished(int(CGlobal::scaledTimeout(kShellTimeoutMs))) &&
            process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
            answer = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
        else
            stop(process, false);
        const bool usable = answer.startsWith(QLatin1Char('/')) &&
                            !answer.contains(QLatin1Char('\n')) &&
                            !answer.contains(QLatin1Char('%'));
        path = usable ? QDir::cleanPath(answer) : QStringLiteral("/var/lib/rpm");
    });
    return path;
}

bool run(const RunRequest &request, RunResult &result)
{
    ChildProcess process;
    process.ownGroup = request.ownGroup;
    process.endsWithParent = request.endsWithParent;
    std::unique_ptr<OutputSink> outputSink, errorSink;
    if (request.outputToFiles && !request.merged) {
        outputSink = std::make_unique<OutputSink>();
        errorSink = std::make_unique<OutputSink>();
        if (outputSink->fd() >= 0 && errorSink->fd() >= 0) {
            process.outputFd = outputSink->fd();
            process.errorFd = errorSink->fd();
            process.setStandardOutputFile(QProcess::nullDevice());
            process.setStandardErrorFile(QProcess::nullDevice());
        } else {
            KIV_LOG(CLogger::WARN,
                    QStringLiteral("No file for the output of %1 in %2; it is read through "
                                   "pipes")
                        .arg(request.program, QDir::tempPath()),
                    0);
            outputSink.reset();
            errorSink.reset();
        }
    }
    process.setProgram(request.program);
    process.setArguments(request.arguments);
    CGlobal::prepareChild(process);
    if (!request.engineRootDir.isEmpty()) {
        QProcessEnvironment env = process.processEnvironment();
        env.insert(request.shortName ? QStringLiteral("RUX_ROOT") : QStringLiteral("VRRUX_ROOT"),
                   request.engineRootDir);
        process.setProcessEnvironment(env);
    }
    if (request.merged)
        process.setProcessChannelMode(QProcess::MergedChannels);
    if (!request.workingDir.isEmpty())
        process.setWorkingDirectory(request.workingDir);
    CrashPoint::cross("exec", QFileInfo(request.program).fileName());
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartTimeoutMs)) {
        stop(process, request.ownGroup);
        return false;
    }
    // Taken at once: a child that ends while its input is written reads 0
    // afterwards, and the tools it left in its group would be spared.
    const qint64 leader = process.processId();
    if (request.launched)
        request.launched(leader);
    if (request.input) {
        process.write(*request.input);
        process.write("\n", 1);
        // QProcess only queues it: the caller may make the child known to
        // others and die, and a child left without its input would fail.
        QElapsedTimer writing;
        writing.start();
        while (process.bytesToWrite() > 0 && process.state() == QProcess::Running &&
               writing.elapsed() < kStartTimeoutMs)
            (void)process.waitForBytesWritten(kInputSliceMs);
    }
    // After the input, so the child never waits on what the caller does here.
    if (request.started)
        request.started(process.processId());
    // Negative: no bound, as QProcess reads it; the test-bed time scale
    // shortens only real bounds.
    const int finishWait = request.finishTimeoutMs > 0
                               ? int(CGlobal::scaledTimeout(request.finishTimeoutMs))
                               : request.finishTimeoutMs;
    RunResult read;
    bool finished = false;
    if (outputSink) {
        finished = process.waitForFinished(finishWait) || process.state() == QProcess::NotRunning;
        if (finished) {
            read.output = outputSink->tail(request.keepTail, read.outputCut);
            read.errorOutput = errorSink->tail(request.keepTail, read.errorOutputCut);
        }
    } else if (request.keepTail > 0 && !request.merged) {
        finished = waitReading(process, finishWait, request, read);
    } else {
        finished = process.waitForFinished(finishWait) || process.state() == QProcess::NotRunning;
        if (finished) {
            read.output = process.readAllStandardOutput();
            read.errorOutput = process.readAllStandardError();
        }
    }
    if (!finished) {
        if (request.logTimeout)
            KIV_LOG(CLogger::INFO,
                    QStringLiteral("Timeout occurred = %1 \n").arg(request.finishTimeoutMs), 0);
        stop(process, request.ownGroup);
        return false;
    }
    // A run that ends with this process takes what it started along when it
    // ends: the tools it left in its group would hold the staging directory.
    // (The pid of a finished QProcess reads 0: the one taken at its start.)
    if (request.ownGroup && request.endsWithParent && leader > 0)
        (void)::kill(-pid_t(leader), SIGKILL);
    result.output = read.output.trimmed();
    result.errorOutput = read.errorOutput.trimmed();
    result.outputCut = read.outputCut;
    result.errorOutputCut = read.errorOutputCut;
    if (read.outputCut > 0 || read.errorOutputCut > 0)
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Output of %1 cut to its last %2 bytes a stream: %3 bytes of "
                               "standard output and %4 bytes of standard error dropped")
                    .arg(request.program)
                    .arg(request.keepTail)
                    .arg(read.outputCut)
                    .arg(read.errorOutputCut),
                0);
    result.exitCode = process.exitCode();
    // A signal-ended child reads as a shell reports it: 128 + the signal.
    // Its bare number would pass for a real exit status (SIGHUP as 1).
    if (request.signalAsShell && process.exitStatus() == QProcess::CrashExit) {
        KIV_LOG(
            CLogger::INFO,
            QStringLiteral("Child %1 ended by signal %2").arg(request.program).arg(result.exitCode),
            0);
        result.exitCode += 128;
    }
    return true;
}

// Runs the request and, only when it finished, hands out what the caller
// asked for.
bool runInto(const RunRequest &request, QByteArray *output, QByteArray *errorOutput, int *exitCode)
{
    RunResult result;
    if (!run(request, result))
        return false;
    if (output)
        *output = result.output;
    if (errorOutput)
        *errorOutput = result.errorOutput;
    if (exitCode)
        *exitCode = result.exitCode;
    return true;
}

} // namespace

QProcessEnvironment CGlobal::childEnvironment(const QStringList &passed)
{
    const QProcessEnvironment caller = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QLatin1String(kChildPath));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C"));
    environment.insert(QStringLiteral("HOME"), rootHome());
    // The offline markers and the BMC's address: the agent's own settings,
    // which the agent programs it starts read as it does.
    QStringList names{QStringLiteral("BRAMBLE"), QStringLiteral("MINISOBRAMBLE"),
                      QStringLiteral("VRN_VNIC_SERVICE_IP"),
                      QStringLiteral("VRN_VNIC_SERVICE_PORT")};
    names += passed;
    for (const QString &name : caller.keys()) {
        if ((names.contains(name) || isTestBedVariable(name)) && !environment.contains(name))
            environment.insert(name, caller.value(name));
    }
    return environment;
}

void CGlobal::prepareChild(QProcess &process, const QStringList &passed)
{
    process.setProcessEnvironment(childEnvironment(passed));
    process.setProgram(programOnOwnPath(process.program()));
    if (isRpm(process.program()) && !process.arguments().contains(QLatin1String("--dbpath")))
        process.setArguments(rpmDatabaseArguments() + process.arguments());
}

QStringList CGlobal::rpmDatabaseArguments()
{
    return {QStringLiteral("--dbpath"), systemRpmDatabase()};
}

bool CGlobal::runProcess(const QString &workingDir, const QString &program,
                         const QStringList &arguments, QByteArray &output, int finishTimeoutMs)
{
    RunRequest request(workingDir, program, arguments);
    request.finishTimeoutMs = finishTimeoutMs;
    return runInto(request, &output, nullptr, nullptr);
}

bool CGlobal::runProcessMergedOutput(const QString &workingDir, const QString &program,
                                     const QStringList &arguments, QByteArray &output,
                                     QByteArray &errorOutput, int finishTimeoutMs)
{
    RunRequest request(workingDir, program, arguments);
    request.merged = true;
    request.finishTimeoutMs = finishTimeoutMs;
    return runInto(request, &output, &errorOutput, nullptr);
}

bool CGlobal::runProcessWithExitCode(const QString &workingDir, const QString &program,
                                     const QStringList &arguments, QByteArray &output,
                                     QByteArray &errorOutput, int &exitCode, int finishTimeoutMs)
{
    RunRequest request(workingDir, program, arguments);
    request.logTimeout = true;
    request.signalAsShell = true;
    request.finishTimeoutMs = finishTimeoutMs;
    return runInto(request, &output, &errorOutput, &exitCode);
}

bool CGlobal::runProcessWithInput(const QString &workingDir, const QString &program,
                                  const QStringList &arguments, const QByteArray &input,
                                  QByteArray &output, QByteArray &errorOutput, int &exitCode,
                                  int finishTimeoutMs, const QString &engineRootDir, bool shortName,
                                  const std::function<void(qint64)> &started, bool endsWithAgent,
                                  const std::function<void(qint64)> &launched)
{
    RunRequest request(workingDir, program, arguments);
    request.started = started;
    request.launched = launched;
    request.ownGroup = true;
    request.endsWithParent = endsWithAgent;
    request.outputToFiles = !endsWithAgent;
    request.keepTail = kEngineOutputTail;
    request.input = &input;
    request.engineRootDir = engineRootDir;
    request.shortName = shortName;
    request.logTimeout = true;
    request.signalAsShell = true;
    request.finishTimeoutMs = finishTimeoutMs;
    return runInto(request, &output, &errorOutput, &exitCode);
}

bool CGlobal::runProcessEndingWithAgent(const QString &workingDir, const QString &program,
                                        const QStringList &arguments, QByteArray &output,
                                        QByteArray &errorOutput, int &exitCode, int finishTimeoutMs,
                                        const std::function<void(qint64)> &started)
{
    RunRequest request(workingDir, program, arguments);
    request.started = started;
    request.endsWithParent = true;
    request.logTimeout = true;
    request.signalAsShell = true;
    request.finishTimeoutMs = finishTimeoutMs;
    return runInto(request, &output, &errorOutput, &exitCode);
}

bool CGlobal::startDetachedProcess(const QString &workingDir, const QString &program,
                                   const QStringList &arguments, qint64 &processId)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    prepareChild(process);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    CrashPoint::cross("exec", QFileInfo(program).fileName());
    if (!process.startDetached(&pid))
        return false;
    processId = pid;
    return true;
}

namespace {

// A shell command line as system() runs it (its output on the agent's
// streams, waited for without bound), in the agent's own environment; the
// wait status, or -1 when the shell did not run.
int runShell(const QString &commandLine, const QString &outputFile = QString())
{
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), commandLine});
    CGlobal::prepareChild(process);
    process.setStandardInputFile(QProcess::nullDevice());
    if (outputFile.isEmpty())
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    else
        process.setStandardOutputFile(outputFile);
    process.start();
    if (!process.waitForStarted(kStartTimeoutMs)) {
        stop(process, false);
        return -1;
    }
    (void)process.waitForFinished(-1);
    if (process.exitStatus() == QProcess::CrashExit)
        return process.exitCode() & 0x7f;
    return (process.exitCode() & 0xff) << 8;
}

} // namespace

quint8 CGlobal::runSystemCommand(const QString &commandLine, bool log)
{
    CrashPoint::cross("exec", commandLine.section(QLatin1Char(' '), 0, 0));
    const int status = runShell(commandLine);
    if (log)
        KIV_LOG(CLogger::INFO,
                QStringLiteral("System command completed with return code (%1)").arg(status), 0);
    int mapped = 1;
    if (status != -1 && WIFEXITED(status))
        mapped = WEXITSTATUS(status);
    else if (status != -1 && WIFSIGNALED(status))
        mapped = WTERMSIG(status);
    if (log)
        KIV_LOG(CLogger::INFO, QStringLiteral("The operation return code is : (%1)").arg(mapped),
                0);
    return quint8(mapped);
}

bool CGlobal::executeCommand(const QString &commandLine, QByteArray &output)
{
    KIV_LOG(CLogger::DEBUG, QStringLiteral("exec command: %1").arg(commandLine), 0);
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), commandLine});
    prepareChild(process);
    CrashPoint::cross("exec", commandLine.section(QLatin1Char(' '), 0, 0));
    process.start();
    const bool finished =
        process.waitForFinished(int(CGlobal::scaledTimeout(kShellTimeoutMs))) ||
        (process.state() == QProcess::NotRunning && process.error() != QProcess::FailedToStart);
    if (!finished) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Failed to exec %1.").arg(commandLine), 0);
        stop(process, false);
        return false;
    }
    output = process.readAllStandardOutput().trimmed();
    const int exitCode = process.exitCode();
    if (exitCode != 0 || process.exitStatus() != QProcess::NormalExit) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The command %1 failed with return code (%2)")
                    .arg(commandLine)
                    .arg(exitCode),
                0);
        return false;
    }
    // Callers that read the output take none as no answer; the step itself
    // succeeded and is not logged as an error.
    if (output.isEmpty()) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("The command %1 succeeded and printed nothing").arg(commandLine), 0);
        return false;
    }
    return true;
}

QString CGlobal::shellQuote(const QString &word)
{
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

bool CGlobal::runCommandToFile(QString commandLine, QByteArray &contents, const QString &outputFile,
                               const QStringList &, bool deleteFile)
{
    const bool removable = deleteFile && !outputFile.endsWith(QStringLiteral("/dev/null"));
    if (removable && QFile::exists(outputFile))
        QFile::remove(outputFile);
    CrashPoint::cross("exec", commandLine.section(QLatin1Char(' '), 0, 0));
    (void)runShell(commandLine, outputFile);
    QFile file(outputFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Could not open the file : ") + outputFile, 0);
        return false;
    }
    contents = file.readAll();
    file.close();
    if (removable)
        QFile::remove(outputFile);
    return true;
}

namespace {

// The process listing, read straight from ps (no shell, no files).
bool processListing(const QStringList &arguments, QByteArray &listing)
{
    return CGlobal::runProcess(QString(), QStringLiteral("ps"), arguments, listing,
                               kShellTimeoutMs);
}

// True when a line of a "ps -efww" listing runs a program of one of the
// names: one listing answers for all of them.
bool anyProcessRunning(const QStringList &names)
{
    QByteArray listing;
    if (!processListing({QStringLiteral("-efww")}, listing))
        return false;
    const QString text = QString::fromLocal8Bit(listing);
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &name : names) {
        const QRegularExpression pattern(QRegularExpression::escape(name) +
                                         QStringLiteral("($|\\s)"));
        for (const QString &line : lines) {
            // The shell pipeline this replaces dropped every line naming grep.
            if (!line.contains(name) || line.contains(QStringLiteral("grep")))
                continue;
            if (pattern.match(line.trimmed()).hasMatch())
                return true;
        }
    }
    return false;
}

} // namespace

bool CGlobal::isProcessRunning(const QString &name)
{
    return anyProcessRunning({name});
}

bool CGlobal::isRUXServiceRunning()
{
    return anyProcessRunning(
        {QStringLiteral("vrrux_service_x86"), QStringLiteral("rux_service_x86"),
         QStringLiteral("vrrux_service_x64"), QStringLiteral("rux_service_x64")});
}

bool CGlobal::countAgentProcesses(int &serviceCount, int &commandCount)
{
    serviceCount = 0;
    commandCount = 0;
    QByteArray listing;
    if (!processListing({QStringLiteral("-fC"), QStringLiteral("kiv")}, listing))
        return false;
    QTextStream stream(&listing);
    while (!stream.atEnd()) {
        const QString line = stream.readLine().simplified();
        const int at = line.lastIndexOf(QStringLiteral("kiv"), -1, Qt::CaseInsensitive);
        if (at < 0)
            continue;
        const QString tail = line.mid(at).trimmed();
        const QStringList slashParts = tail.split(QLatin1Char('/'), Qt::KeepEmptyParts);
        if (slashParts.size() >= 2) {
            if (slashParts[0].trimmed() == QStringLiteral("kiv") &&
                slashParts[1].trimmed() == QStringLiteral("svc"))
                ++serviceCount;
            continue;
        }
        const QStringList dashParts = tail.split(QLatin1Char('-'), Qt::KeepEmptyParts);
        if (dashParts.size() >= 2 && dashParts[0].trimmed() == QStringLiteral("kiv"))
            ++commandCount;
    }
    return true;
}

bool CGlobal::isServiceInstanceRunning()
{
    // The service holds its instance lock for its whole life; a process
    // name any user can give a program of their own. The service asking
    // about itself is running (and closing a descriptor of the file here
    // would drop its lock).
    if (m_isServiceMode)
        return true;
#if defined(KIV_VARIANT_UTILITY)
    // The utility has no service and no instance locks.
    return false;
#else
    const QString path = instanceLockFilePath(ServiceInstance);
    const int fd = path.isEmpty() ? -1
                                  : open(QFile::encodeName(path).constData(),
                                         O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
#endif
}
