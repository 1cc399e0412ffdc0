#include "install.h"
#include "installdetail.h"

#include "crashpoint.h"
#include "global.h"
#include "installpackagecopy.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <memory>

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#define INSTALL_LOG(level, message, audit)                                                         \
    KIV_LOG_AS(CInstall::LOG_SOURCE, (level), (message), (audit))

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kMaxAttempts = 2;
constexpr int kAudited = 7;
constexpr int kDefaultTimeoutMs = 3600000;

QString joined(const QStringList &words)
{
    return words.join(QLatin1Char(' '));
}

// A child in a process group of its own, so a time-out takes the setup
// program's own children with it, and with both of its streams appended
// to the component log.
class ComponentProcess : public QProcess
{
public:
    explicit ComponentProcess(int outputFd) : m_outputFd(outputFd)
    {
        setProcessChannelMode(QProcess::ForwardedChannels);
    }

protected:
    void setupChildProcess() override
    {
        ::setpgid(0, 0);
        if (m_outputFd >= 0) {
            ::dup2(m_outputFd, STDOUT_FILENO);
            ::dup2(m_outputFd, STDERR_FILENO);
        }
    }

private:
    int m_outputFd;
};

// The component log for appending, never through a link; /dev/null when
// it cannot be opened, so the output never reaches the agent's console.
int openChildOutput()
{
    int fd = ::open(QFile::encodeName(KIVConst::COMPONENT_LOG).constData(),
                    O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0)
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// Kills the child's whole group and reaps the child.
void killGroup(QProcess &process)
{
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    process.kill();
    process.waitForFinished(-1);
}

// What the judgement of a run needs to know of the package file, asked of
// it once a call: the name its component description lies under and its
// identity in the package database's own form.
struct PackageFacts {
    PackageFacts(const QString &packagePath, bool isDeb) : path(packagePath), deb(isDeb) {}
    QString path; // absolute
    bool deb;
    bool asked = false;
    QString name;
    // "NAME\tEPOCH:VERSION-RELEASE.ARCH" for an rpm, "Package\tVersion"
    // for a deb; empty when the file tells neither.
    QByteArray identity;
};

constexpr const char *kRpmIdentityFormat = "%{NAME}\t%{EPOCHNUM}:%{VERSION}-%{RELEASE}.%{ARCH}";

bool isRegularFile(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// An rpm's identity comes from its header without a child; rpm itself is
// asked only about a header this reader does not take. No text of the
// package becomes an argument: rpm reads patterns in a path.
bool learn(PackageFacts &facts)
{
    if (facts.asked)
        return !facts.identity.isEmpty();
    facts.asked = true;
    if (!isRegularFile(facts.path))
        return false;
    QByteArray identity;
    KivInstallDetail::RpmIdentity header;
    if (facts.deb) {
        identity = KivInstallDetail::queryOutput(
            QStringLiteral("dpkg-deb"), {QStringLiteral("--show"), QStringLiteral("--showformat"),
                                         QStringLiteral("${Package}\t${Version}"), facts.path});
    } else if (KivInstallDetail::readRpmIdentity(facts.path, header)) {
        identity =
            (header.name + QLatin1Char('\t') + header.epoch + QLatin1Char(':') + header.version +
             QLatin1Char('-') + header.release + QLatin1Char('.') + header.arch)
                .toUtf8();
    } else {
        identity =
            KivInstallDetail::queryOutput(QStringLiteral("rpm"),
                                          {QStringLiteral("-qp"), QStringLiteral("--qf"),
                                           QLatin1String(kRpmIdentityFormat), QStringLiteral("-")},
                                          facts.path);
    }
    identity = identity.trimmed();
    if (identity.isEmpty() || identity.contains('\n') || !identity.contains('\t'))
        return false;
    facts.identity = identity;
    facts.name = QString::fromUtf8(identity.left(identity.indexOf('\t'))).trimmed();
    if (facts.deb)
        INSTALL_LOG(CLogger::INFO, QStringLiteral("Package name is %1").arg(facts.name), 0);
    return true;
}

// The reboot fact of the component description the package installed;
// false when the package names none that can be read.
bool rebootAsked(PackageFacts &facts)
{
    if (!learn(facts) || !KivInstallDetail::isUsablePackageName(facts.name)) {
        INSTALL_LOG(CLogger::INFO,
                    QStringLiteral("The package %1 tells no usable name: no reboot is asked")
                        .arg(facts.path),
                    0);
        return false;
    }
    return KivInstallDetail::descriptionAsksReboot(facts.name);
}

// What the package database says of the package file's own name and
// version: "installed" for an rpm it holds, dpkg's state word ("installed",
// "unpacked", "half-configured"...) for a deb, empty when it does not hold
// that version. One listing a call: no text of the package becomes an
// argument, as rpm and dpkg-query read patterns in theirs.
QString databaseState(PackageFacts &facts)
{
    if (!learn(facts))
        return QString();
    const QByteArray listing =
        facts.deb ? KivInstallDetail::queryOutput(
                        QStringLiteral("dpkg-query"),
                        {QStringLiteral("-W"), QStringLiteral("-f"),
                         QStringLiteral("${Package}\t${Version}\t${db:Status-Status}\n")})
                  : KivInstallDetail::queryOutput(
                        QStringLiteral("rpm"),
                        {QStringLiteral("-qa"), QStringLiteral("--qf"),
                         QLatin1String(kRpmIdentityFormat) + QStringLiteral("\tinstalled\n")});
    const QByteArray prefix = facts.identity + '\t';
    for (const QByteArray &line : listing.split('\n')) {
        if (line.startsWith(prefix))
            return QString::fromUtf8(line.mid(prefix.size())).trimmed();
    }
    return QString();
}

// A line of the agent's own in the shared component log, so the entry the
// BMC and the operator read says what the package manager left.
void noteInComponentLog(const QString &text)
{
    const int fd = openChildOutput();
    if (fd < 0)
        return;
    const QByteArray line = text.toUtf8() + '\n';
    (void)!::write(fd, line.constData(), size_t(line.size()));
    ::close(fd);
}

} // namespace

CInstall::ChildRun CInstall::runChild(const QString &workingDir, const QString &program,
                                      const QStringList &arguments, int timeoutMs,
                                      ChildOutcome &outcome)
{
    const int outputFd = openChildOutput();
    ComponentProcess process(outputFd);
    process.setWorkingDirectory(workingDir);
    process.setProgram(program);
    process.setArguments(arguments);
    CGlobal::prepareChild(process);
    CrashPoint::cross("exec", QFileInfo(program).fileName());
    process.start(QIODevice::ReadWrite);
    const bool started = process.waitForStarted(int(CGlobal::scaledTimeout(kStartTimeoutMs)));
    if (outputFd >= 0)
        ::close(outputFd);
    if (!started) {
        killGroup(process);
        return ChildRun::NotStarted;
    }
    process.closeWriteChannel();
    // No run is left without a bound: a time-out that is none takes the
    // deploy's hour.
    const int bound = int(CGlobal::scaledTimeout(timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs));
    if (!process.waitForFinished(bound) && process.state() != QProcess::NotRunning) {
        killGroup(process);
        return ChildRun::TimedOut;
    }
    outcome.exitCode = process.exitCode();
    outcome.crashed = process.exitStatus() != QProcess::NormalExit;
    return ChildRun::Finished;
}

QString CInstall::mapPackageExitCode(int value, int &resultCode)
{
    switch (value) {
    case 0:
        resultCode = 0;
        return KIVConst::RESULT_SUCCESS;
    case 2:
        resultCode = 1;
        return KIVConst::RESULT_SYSTEM_RESET_REQUIRED;
    default:
        resultCode = -1;
        return KIVConst::RESULT_UPDATE_FAILED;
    }
}

QString CInstall::mapSetupExitCode(int exitCode, int &resultCode)
{
    switch (exitCode) {
    case 0:
        resultCode = 0;
        return KIVConst::RESULT_SUCCESS;
    case 1:
        resultCode = 1;
        return KIVConst::RESULT_SYSTEM_RESET_REQUIRED;
    case 2:
        resultCode = 2;
        return KIVConst::RESULT_ALREADY_UP_TO_DATE;
    default:
        resultCode = -1;
        return KIVConst::RESULT_UPDATE_FAILED;
    }
}

namespace {

// CInstall::evaluateInstallResult with the package's facts of the call.
void judgeRun(QString &result, const CInstall::ChildOutcome &child, int &resultCode, bool &retry,
              bool packageMode, PackageFacts &facts, const QString &name)
{
    result = KIVConst::RESULT_UPDATE_FAILED;
    // A signal-ended child tells nothing by its number.
    if (child.exitCode == -1 || child.crashed)
        return;
    if (!packageMode) {
        if (child.exitCode == 3 || child.exitCode == 7)
            retry = true;
        result = CInstall::mapSetupExitCode(child.exitCode, resultCode);
        return;
    }
    if (child.exitCode == 1)
        retry = true;
    bool reboot = false;
    const QString marker = KIVConst::RPM_REBOOT_MARKER;
    struct stat st;
    if (::lstat(QFile::encodeName(marker).constData(), &st) == 0) {
        reboot = true;
        if (!CGlobal::removeFile(marker))
            INSTALL_LOG(CLogger::WARN, QStringLiteral("Failed to Remove %1").arg(marker), 0);
    } else {
        reboot = rebootAsked(facts);
    }
    int value = (child.exitCode == 0 && reboot) ? 2 : child.exitCode;
    if (child.exitCode == 2) {
        // rpm exits 2 when a newer version is installed, dpkg when another
        // package manager holds its lock: nothing was installed. Only a
        // package that is in the database and asked for a restart is one.
        const bool installed = databaseState(facts) == QLatin1String("installed");
        if (!installed || !reboot) {
            const QString text =
                QStringLiteral("Component %1 was not installed: %2")
                    .arg(name, installed   ? QStringLiteral("the package manager exited with 2")
                               : facts.deb ? QStringLiteral("the package manager is busy")
                                           : QStringLiteral("the package manager refused it"));
            INSTALL_LOG(CLogger::ERROR, text, 0);
            noteInComponentLog(text);
            value = -2;
        }
    }
    result = CInstall::mapPackageExitCode(value, resultCode);
}

} // namespace

void CInstall::evaluateInstallResult(QString &result, const ChildOutcome &child, int &resultCode,
                                     bool &retry, bool packageMode, const QFileInfo &package,
                                     const QString &name)
{
    PackageFacts facts(package.absoluteFilePath(), CGlobal::m_isUbuntu);
    judgeRun(result, child, resultCode, retry, packageMode, facts,
             name.isEmpty() ? package.fileName() : name);
}

namespace {

enum class Kind { Rpm, Deb, NotLinux, WrongHost };

Kind packageKind(const QString &fileName)
{
    const bool rpm = fileName.contains(QStringLiteral(".rpm"));
    const bool deb = fileName.contains(QStringLiteral(".deb"));
    if (rpm && !CGlobal::m_isUbuntu)
        return Kind::Rpm;
    if (deb && CGlobal::m_isUbuntu)
        return Kind::Deb;
    if (!rpm && !deb)
        return Kind::NotLinux;
    return Kind::WrongHost;
}

bool isFirmware(const QString &fileName, const char *suffix)
{
    return (fileName.startsWith(QStringLiteral("vr-firmware")) ||
            fileName.startsWith(QStringLiteral("firmware"))) &&
           fileName.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

// The directory that holds an entry point: its listed path without a
// trailing "/NAME". Only the end is cut: a folder of the same name higher
// up the path stays.
QString entryDirectory(const QString &location, const QString &name)
{
    const QString tail = QLatin1Char('/') + name;
    return location.endsWith(tail) ? location.left(location.size() - tail.size()) : location;
}

QString programPath(const QString &location, const QString &name)
{
    return location.endsWith(QLatin1Char('/')) ? location + name
                                               : location + QLatin1Char('/') + name;
}

// The name the package file declares, for its removal; the file name's
// stem when it tells none that rpm or dpkg would take as a name.
QString declaredPackageName(PackageFacts &facts, const QString &stem)
{
    if (!learn(facts) || facts.name.isEmpty() || facts.name.startsWith(QLatin1Char('-')))
        return stem;
    return facts.name;
}

// The state of one normal installation across its attempts.
struct Run {
    QString directory; // absolute
    QString fileName;
    QFileInfo package;
    QStringList &options;
    int timeoutMs;
    QString result = KIVConst::RESULT_UPDATE_FAILED;
    int resultCode = -1;
    int status = 96;
    int attempt = 0;
    bool returnCodeLine = false;
    bool retry = false;
    bool entryOpened = false;
    PackageFacts facts;

    Run(const QString &dir, const QString &file, const QString &copy, QStringList &opts,
        int timeout)
        : directory(QDir(dir).absolutePath()), fileName(file), package(copy), options(opts),
          timeoutMs(timeout), facts(package.absoluteFilePath(), CGlobal::m_isUbuntu)
    {
    }
    // The private copy: the only path rpm and dpkg are given.
    QString packagePath() const { return package.absoluteFilePath(); }
};

// Removes an installed firmware package by its name, without a shell.
void removePackage(Run &run, bool deb)
{
    const QString ending = deb ? QStringLiteral(".deb") : QStringLiteral(".rpm");
    const QString stem = run.fileName.left(run.fileName.indexOf(ending));
    const QString name = declaredPackageName(run.facts, stem);
    const QStringList arguments = deb ? QStringList{QStringLiteral("-r"), name}
                                      : QStringList{QStringLiteral("--erase"), name};
    CInstall::ChildOutcome outcome;
    const CInstall::ChildRun ran =
        CInstall::runChild(run.directory, deb ? QStringLiteral("dpkg") : QStringLiteral("rpm"),
                           arguments, run.timeoutMs, outcome);
    int code = 1;
    int waitStatus = -1;
    if (ran == CInstall::ChildRun::Finished) {
        code = outcome.crashed ? outcome.exitCode : outcome.exitCode & 0xff;
        waitStatus = outcome.crashed ? outcome.exitCode : outcome.exitCode << 8;
    }
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("System command completed with return code (%1)").arg(waitStatus),
                0);
    INSTALL_LOG(CLogger::INFO, QStringLiteral("The operation return code is : (%1)").arg(code), 0);
    if (ran == CInstall::ChildRun::Finished && !outcome.crashed && code == 0)
        INSTALL_LOG(CLogger::INFO, QStringLiteral("Successfully Removed %1").arg(name), 0);
    else
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("Failed to Remove %1").arg(name), 0);
}

// Runs the firmware package's entry point; false when it did not run to
// its end (the package then stays installed).
bool runEntryPoint(Run &run, bool deb)
{
    QString name, location;
    const QString path = run.packagePath();
    if ((deb ? CInstall::findDebEntryPoint(path, name, location)
             : CInstall::findRpmEntryPoint(path, name, location)) != 0) {
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("Firmware %1's entry point identification failed for the "
                                   "package %2.")
                        .arg(deb ? QStringLiteral("DEB") : QStringLiteral("RPM"), run.fileName),
                    0);
        return false;
    }
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Entry point is [%1] - Location is [%2]").arg(name, location), 0);
    location = entryDirectory(location, name);
    INSTALL_LOG(CLogger::INFO, QStringLiteral("%1 file location is [%2]").arg(name, location), 0);
    const QString program = programPath(location, name);

    QStringList arguments = run.options;
    CInstall::ChildOutcome outcome;
    CInstall::ChildRun ran;
    if (deb) {
        arguments.prepend(program);
        INSTALL_LOG(CLogger::INFO, QStringLiteral("comp arg list: %1").arg(joined(arguments)), 0);
        INSTALL_LOG(CLogger::INFO,
                    QStringLiteral("Running Program arguments [%1]").arg(joined(arguments)),
                    kAudited);
        ran =
            CInstall::runChild(location, QStringLiteral("sudo"), arguments, run.timeoutMs, outcome);
        if (ran == CInstall::ChildRun::NotStarted)
            INSTALL_LOG(CLogger::ERROR,
                        QStringLiteral("Program executed with arguments %1 failed to start")
                            .arg(joined(arguments)),
                        0);
    } else {
        INSTALL_LOG(
            CLogger::INFO,
            QStringLiteral("Running [%1] with arguments [%2]").arg(program, joined(arguments)),
            kAudited);
        ran = CInstall::runChild(location, program, arguments, run.timeoutMs, outcome);
        if (ran == CInstall::ChildRun::NotStarted)
            INSTALL_LOG(CLogger::ERROR,
                        QStringLiteral("Program %1 with arguments %2 failed to start")
                            .arg(program, joined(arguments)),
                        0);
    }
    if (ran == CInstall::ChildRun::TimedOut)
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("Program %1 with arguments %2 either errored out ot timed out")
                        .arg(program, joined(arguments)),
                    0);
    if (ran != CInstall::ChildRun::Finished)
        return false;

    judgeRun(run.result, outcome, run.resultCode, run.retry, false, run.facts, run.fileName);
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Component %1 returned %2").arg(run.fileName).arg(outcome.exitCode),
                kAudited);
    removePackage(run, deb);
    run.status = 0;
    return true;
}

void rpmRun(Run &run)
{
    const bool firmware = isFirmware(run.fileName, ".rpm");
    const bool second = run.attempt == 2;
    QStringList arguments;
    if (firmware) {
        const bool reinstall = second && CGlobal::isRpmAtLeast412();
        arguments =
            QString(reinstall ? KIVConst::RPM_REINSTALL_OPTIONS : KIVConst::RPM_INSTALL_OPTIONS)
                .split(QLatin1Char(' '));
    } else {
        const QString replaceFiles = QStringLiteral("--replacefiles");
        const QString replacePkgs = QStringLiteral("--replacepkgs");
        if (second && run.options.contains(replaceFiles) && run.options.contains(replacePkgs) &&
            CGlobal::isRpmAtLeast412()) {
            run.options.removeAll(replaceFiles);
            run.options.removeAll(replacePkgs);
            run.options.append(QStringLiteral("--reinstall"));
        }
        arguments = run.options;
    }
    if (!arguments.contains(run.packagePath()))
        arguments.append(run.packagePath());
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Deploying component (%1) with parameters (%2)")
                    .arg(run.fileName, joined(arguments)),
                kAudited);

    const QString program = QStringLiteral("rpm");
    CInstall::ChildOutcome outcome;
    switch (CInstall::runChild(run.directory, program, arguments, run.timeoutMs, outcome)) {
    case CInstall::ChildRun::NotStarted:
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("%1 process failed start with parameters %2")
                        .arg(program, joined(arguments)),
                    0);
        return;
    case CInstall::ChildRun::TimedOut:
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("%1 process with parameters %2 either errored out or timed "
                                   "out within %3 milliseconds")
                        .arg(program, joined(arguments))
                        .arg(run.timeoutMs),
                    0);
        return;
    case CInstall::ChildRun::Finished:
        break;
    }
    if (firmware) {
        (void)runEntryPoint(run, false);
        return;
    }
    judgeRun(run.result, outcome, run.resultCode, run.retry, true, run.facts, run.fileName);
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Component %1 returned %2").arg(run.fileName).arg(outcome.exitCode),
                kAudited);
    run.status = 0;
    run.returnCodeLine = true;
}

void debRun(Run &run)
{
    const bool firmware = isFirmware(run.fileName, ".deb");
    QStringList arguments{QStringLiteral("dpkg"), QString(KIVConst::DPKG_INSTALL_OPTION)};
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Deploying component (%1) with parameters (%2)")
                    .arg(run.fileName, joined(arguments)),
                kAudited);
    INSTALL_LOG(CLogger::INFO, QStringLiteral("component location %1").arg(run.directory), 0);
    arguments.append(run.packagePath());
    INSTALL_LOG(CLogger::INFO, QStringLiteral("comp arg list: %1").arg(joined(arguments)), 0);

    CInstall::ChildOutcome outcome;
    const CInstall::ChildRun ran = CInstall::runChild(run.directory, QStringLiteral("sudo"),
                                                      arguments, run.timeoutMs, outcome);
    if (ran == CInstall::ChildRun::NotStarted)
        return;
    INSTALL_LOG(CLogger::INFO, QStringLiteral("entering to wait for start"), 0);
    if (ran == CInstall::ChildRun::TimedOut) {
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("Program %1 with arguments %2 either errored out ot timed out")
                        .arg(run.fileName, joined(arguments)),
                    0);
        return;
    }
    if (firmware) {
        (void)runEntryPoint(run, true);
        return;
    }
    INSTALL_LOG(CLogger::INFO, QStringLiteral("entering to wait for finish"), 0);
    judgeRun(run.result, outcome, run.resultCode, run.retry, true, run.facts, run.fileName);
    // dpkg leaves a package whose dependencies are missing "unpacked" over
    // the old version: its files are there, it is not installed.
    const QString state = databaseState(run.facts);
    if (!state.isEmpty() && state != QLatin1String("installed")) {
        const QString text = QStringLiteral("Component %1 is left %2 by dpkg: it is not installed")
                                 .arg(run.fileName, state);
        INSTALL_LOG(CLogger::ERROR, text, 0);
        noteInComponentLog(text);
        run.result = KIVConst::RESULT_UPDATE_FAILED;
        run.resultCode = -1;
    }
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Component %1 returned %2").arg(run.fileName).arg(outcome.exitCode),
                kAudited);
    run.status = 0;
    run.returnCodeLine = true;
}

// The attempts of a normal installation; the log text as the follow-up
// of a first attempt leaves it.
void installNormally(Run &run, Kind kind, QString &log)
{
    while (run.attempt < kMaxAttempts) {
        if (kind == Kind::Deb)
            INSTALL_LOG(CLogger::INFO, QStringLiteral(".deb component"), 0);
        INSTALL_LOG(CLogger::INFO,
                    QStringLiteral("Configuring component update kzq setup log for component %1")
                        .arg(run.fileName),
                    0);
        ++run.attempt;
        run.retry = false;
        if (run.attempt == 2)
            INSTALL_LOG(CLogger::INFO,
                        QStringLiteral("Retrying the deployment of %1").arg(run.fileName),
                        kAudited);
        if (CInstall::prepareComponentLog(run.fileName) != 0) {
            INSTALL_LOG(CLogger::ERROR, QStringLiteral("Unable to configure component log"), 0);
        } else {
            run.entryOpened = true;
            if (kind == Kind::Rpm)
                rpmRun(run);
            else
                debRun(run);
        }
        if (!run.retry)
            return;
        if (run.attempt == 1) {
            log = CInstall::readComponentLog(run.resultCode, run.returnCodeLine);
            const bool missing =
                kind == Kind::Deb
                    ? log.contains(QLatin1String("dependency problems prevent configuration"),
                                   Qt::CaseInsensitive)
                    : log.contains(KIVConst::RPM_FAILED_DEPENDENCIES, Qt::CaseInsensitive);
            // rpm's version is asked only where it decides: after a first
            // attempt that failed for a missing dependency.
            if (missing && !(kind == Kind::Rpm && CGlobal::isRpmAtLeast412())) {
                INSTALL_LOG(CLogger::INFO,
                            QStringLiteral("Component %1 deployment failed with dependency "
                                           "failure error")
                                .arg(run.fileName),
                            0);
                run.result = KIVConst::RESULT_DEPENDENCY_FAILURE;
                run.status = 0;
                run.attempt = 1;
                return;
            }
        }
    }
}

// The one line of the self-update script: every variable word quoted.
// The package manager writes into the run's own log, which then joins the
// shared component log, and its exit status goes into the record, where
// the agent reads it.
QByteArray selfUpdateLine(const QString &program, const QStringList &words, const QString &output)
{
    QStringList line{program};
    for (const QString &word : words)
        line << CGlobal::shellQuote(word);
    const QString own = CGlobal::shellQuote(QLatin1String(CInstall::SELF_UPDATE_LOG));
    line << QStringLiteral(">") + own << QStringLiteral("2>&1;") << QStringLiteral("s=$?;")
         << QStringLiteral("cat") << own << QStringLiteral(">>") + CGlobal::shellQuote(output)
         << QStringLiteral("2>/dev/null;") << QStringLiteral("echo")
         << QStringLiteral("\"exit=$s\"")
         << QStringLiteral(">>") + CGlobal::shellQuote(QLatin1String(CInstall::SELF_UPDATE_RECORD));
    return joined(line).toUtf8();
}

// The directory of the record: root's alone, so that nothing is slipped
// between the agent and the detached run's writes. Made when absent.
bool recordDirectoryUsable()
{
    const QByteArray directory =
        QFile::encodeName(QFileInfo(QLatin1String(CInstall::SELF_UPDATE_RECORD)).path());
    struct stat st;
    if (::lstat(directory.constData(), &st) != 0 && ::mkdir(directory.constData(), 0700) != 0)
        return false;
    return ::lstat(directory.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A fresh record of the run about to start: the package and its version.
bool recordSelfUpdate(Run &run, bool deb)
{
    CInstall::removeSelfUpdateRecord();
    if (::unlink(CInstall::SELF_UPDATE_LOG) != 0 && errno != ENOENT)
        return false;
    QString name;
    QString version;
    QString release;
    if (!CInstall::packageIdentity(run.packagePath(), deb, name, version, release)) {
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("The name and version of %1 cannot be read").arg(run.fileName),
                    0);
        return false;
    }
    return CInstall::noteSelfUpdate(QStringLiteral("package"), run.fileName) &&
           CInstall::noteSelfUpdate(QStringLiteral("kind"),
                                    deb ? QStringLiteral("deb") : QStringLiteral("rpm")) &&
           CInstall::noteSelfUpdate(QStringLiteral("name"), name) &&
           CInstall::noteSelfUpdate(QStringLiteral("version"), version) &&
           CInstall::noteSelfUpdate(QStringLiteral("release"), release) &&
           // The private copy the run installs from: the new agent's
           // deploy-finish removes it with this record.
           CInstall::noteSelfUpdate(QStringLiteral("copy"), run.package.absolutePath());
}

// Writes the script and starts it detached; the status.
int startSelfUpdate(Run &run, bool deb, qint64 &processId)
{
    QStringList words;
    if (deb) {
        words = QStringList{QString(KIVConst::DPKG_INSTALL_OPTION)};
        INSTALL_LOG(CLogger::INFO, QStringLiteral("param is %1").arg(joined(words)), 0);
    } else {
        words = run.options;
    }
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Configuring component update kzq setup log for component %1")
                    .arg(run.fileName),
                0);
    if (CInstall::prepareComponentLog(run.fileName) != 0) {
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("Unable to configure component log"), 0);
        return 96;
    }
    run.entryOpened = true;
    if (!words.contains(run.packagePath()))
        words.append(run.packagePath());
    const QString program = deb ? QStringLiteral("dpkg") : QStringLiteral("rpm");
    const QString output = deb ? QString(KIVConst::COMPONENT_LOG_ALT) : KIVConst::COMPONENT_LOG;
    const QStringList command = QStringList{program} + words;
    if (deb)
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("l_compArgList is %1").arg(joined(command)), 0);

    if (!recordDirectoryUsable() || !recordSelfUpdate(run, deb)) {
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("Unable to record the self-update in %1")
                        .arg(QLatin1String(CInstall::SELF_UPDATE_RECORD)),
                    0);
        return 96;
    }
    const QString script = QDir(run.directory).filePath(KIVConst::SELF_UPDATE_SCRIPT);
    // Written beside its name and renamed over it, owner-only: nothing can
    // be slipped in between the write and the start.
    // rpm in the script reads the system's database, as every rpm child does.
    const QStringList scriptWords = deb ? words : CGlobal::rpmDatabaseArguments() + words;
    if (!CGlobal::writeFileAtomic(selfUpdateLine(program, scriptWords, output), script, 0700)) {
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("Unable create/open shell script %1 to execute KIV self update")
                        .arg(script),
                    0);
        return 96;
    }
    if (deb)
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("l_compArgList is"), 0);
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Deploying component (%1) with parameters (%2)")
                    .arg(run.fileName, joined(command)),
                kAudited);
    qint64 pid = 0;
    if (!CGlobal::startDetachedProcess(run.directory,
                                       deb ? QStringLiteral("sudo") : QStringLiteral("/bin/sh"),
                                       {script}, pid)) {
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("Failed to start %1 detached").arg(script), 0);
        return 96;
    }
    processId = pid;
    INSTALL_LOG(CLogger::INFO, QStringLiteral("Detached process pid = %1").arg(pid), 0);
    (void)CInstall::noteSelfUpdate(QStringLiteral("pid"), QString::number(pid));
    return 34;
}

} // namespace

int CInstall::installComponent(const QString &directory, const QString &fileName,
                               QStringList &arguments, bool selfUpdate, QString &logText,
                               QString &messageId, qint64 &processId, int timeoutMs,
                               const QString &verifiedCopy)
{
    std::unique_ptr<CPackageCopy> own;
    QString copy = verifiedCopy;
    if (copy.isEmpty() && CPackageCopy::isLiteralName(fileName)) {
        own = std::make_unique<CPackageCopy>(QDir(directory).filePath(fileName));
        copy = own->path();
        if (!own->isValid())
            INSTALL_LOG(CLogger::ERROR, QStringLiteral("No private copy: %1").arg(own->problem()),
                        0);
    }
    Run run(directory, fileName, copy, arguments, timeoutMs);
    QString log = logText;
    if (!CPackageCopy::isLiteralName(fileName) || copy.isEmpty()) {
        // Nothing runs on a name rpm could read as another, or without a
        // private copy.
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("Component name [%1] is not a literal file name or has no "
                                   "private copy")
                        .arg(QString::fromLatin1(fileName.toUtf8().toPercentEncoding(" ._+-"))),
                    0);
    } else if (selfUpdate) {
        // The detached run outlives this call.
        if (own)
            own->keep();
        if (fileName.contains(QStringLiteral(".rpm"))) {
            run.status = startSelfUpdate(run, false, processId);
        } else if (fileName.contains(QStringLiteral(".deb")) && CGlobal::m_isUbuntu) {
            run.status = startSelfUpdate(run, true, processId);
        } else {
            INSTALL_LOG(CLogger::ERROR, QStringLiteral("The component is not a linux component"),
                        0);
            run.result = KIVConst::RESULT_INVALID_OS;
        }
    } else {
        const Kind kind = packageKind(fileName);
        if (kind == Kind::NotLinux) {
            INSTALL_LOG(CLogger::ERROR, QStringLiteral("The component is not a linux component"),
                        0);
            run.result = KIVConst::RESULT_INVALID_OS;
        } else if (kind != Kind::WrongHost) {
            installNormally(run, kind, log);
        }
        INSTALL_LOG(CLogger::INFO,
                    QStringLiteral("Component %1 had been attempted to install %2 time(s)")
                        .arg(fileName)
                        .arg(run.attempt),
                    kAudited);
    }

    if (run.result != KIVConst::RESULT_DEPENDENCY_FAILURE) {
        // A call that opened no entry never hands on another package's.
        log += run.entryOpened ? readComponentLog(run.resultCode, run.returnCodeLine)
                               : QString(KIVConst::COMPONENT_LOG_MISSING);
    }
    // Syslog and the BMC's health log; a BMC that is not reachable loses
    // only its copy.
    if (CGlobal::mp_logger)
        (void)CGlobal::mp_logger->writeAuditRecord(log, run.resultCode, fileName, true, 3);
    // A started self-update leaves the result text as it was; one that
    // never started says so. The deploy command passes one string for
    // both: the log text wins.
    if (!selfUpdate || run.status != 34)
        messageId = run.result;
    logText = log;
    return run.status;
}
