// Service registration, start, stop and status on the real fixed paths,
// inside sim/sandbox under each of its OS identities.
#include "app/service/vrtoolslinuxservicemanager.h"

#include "global.h"
#include "logcapture.h"
#include "servicetestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <thread>

using namespace servicetest;

namespace {

// The path constants below are built from this one. Objects at namespace scope in one source file
// are initialised in the order they are defined, so it has to stay above kInitSource and
// kUnitSource, or they would be put together from a string not yet constructed.
const QString kScripts = QStringLiteral("/opt/kiv/scripts/");
const QString kInitSource = kScripts + QStringLiteral("kivd");
const QString kUnitSource = kScripts + QStringLiteral("kiv.service");
const QString kSystemdScript = QStringLiteral("/usr/lib/systemd/scripts/kivd");
const QString kUnit = QStringLiteral("/usr/lib/systemd/system/kiv.service");
const QString kSysVScript = QStringLiteral("/etc/init.d/kivd");
// S links start the service on entering a run level and K links stop it. The numbers agree with
// the "chkconfig: 35 99 15" header that the init script must carry: levels 3 and 5, start at 99,
// stop at 15.
const QStringList kLinks = {QStringLiteral("/etc/rc.d/rc3.d/S99kivd"),
                            QStringLiteral("/etc/rc.d/rc5.d/S99kivd"),
                            QStringLiteral("/etc/rc.d/rc6.d/K15kivd")};
// The order counts: the identity test takes the run-level directories with mid(3), so the three
// /etc/rc.d entries must stay last and a new entry must not shift them.
const QStringList kWatched = {QStringLiteral("/usr/lib/systemd/scripts"),
                              QStringLiteral("/usr/lib/systemd/system"),
                              QStringLiteral("/etc/init.d"),
                              QStringLiteral("/etc/rc.d/rc3.d"),
                              QStringLiteral("/etc/rc.d/rc5.d"),
                              QStringLiteral("/etc/rc.d/rc6.d")};
// Debian's run-level directories, where its update-rc.d puts the links.
const QStringList kDebianRunLevels = {QStringLiteral("/etc/rc0.d"), QStringLiteral("/etc/rc1.d"),
                                      QStringLiteral("/etc/rc2.d"), QStringLiteral("/etc/rc3.d"),
                                      QStringLiteral("/etc/rc4.d"), QStringLiteral("/etc/rc5.d"),
                                      QStringLiteral("/etc/rc6.d")};
// The unit names the same file as /run/kivd.pid. The two agree only while /var/run resolves to
// /run, which the unit test checks.
const QString kPidFile = QStringLiteral("/var/run/kivd.pid");
// Made by systemd at boot: the sign that systemd is the init system.
const QString kSystemdRuns = QStringLiteral("/run/systemd/system");
const QString kProgram = QStringLiteral("/opt/kiv/bin/kiv");
const QString kProgramAside = QStringLiteral("/opt/kiv/bin/kiv.real");
// These three paths must equal kStarted, kGo and kRelease in fakeservice.cpp. The fake writes the
// first, waits for the second before it takes the lock, and waits for the third after it got
// SIGUSR1.
const QString kFakeStarted = QStringLiteral("/tmp/kiv-fakeservice.started");
const QString kFakeGo = QStringLiteral("/tmp/kiv-fakeservice.go");
const QString kFakeRelease = QStringLiteral("/tmp/kiv-fakeservice.release");
// Stub calls are compared as whole lines of the stub log, with a tab between the fields, so a
// changed, added or reordered argument makes the comparison fail.
const QString kEnable = QStringLiteral("systemctl\tenable\t/usr/lib/systemd/system/kiv.service");
const QString kSystemctlStart = QStringLiteral("systemctl\tstart\tkiv.service");
const QString kSystemctlMainPid =
    QStringLiteral("systemctl\tshow\t-p\tMainPID\t--value\tkiv.service");
const QString kSystemctlStop = QStringLiteral("systemctl\t--no-block\tstop\tkiv.service");
const QString kDisable = QStringLiteral("systemctl\tdisable\t/usr/lib/systemd/system/kiv.service");

// The sandbox's identities as /etc/os-release shows them, and what each
// must give.
struct Identity {
    // Compared for equality with ID and VERSION_ID, never as a prefix: "7" does not match a host
    // that reports "7.9".
    const char *osId;
    const char *versionId;
    const char *name;
    // Whether this host boots systemd. SetUp creates or removes /run/systemd to match, and
    // isSystemdBased() must then give the same value.
    bool systemd;
    bool bashShell;    // /bin/sh is bash
    bool runLevelDirs; // /etc/rc.d/rcN.d exist
};
// Each sandbox identity needs its row here, because SetUp fails the test when no row matches. Two
// rows may share an osId: "rhel" appears three times and only versionId tells them apart, as it
// does for the two "sles" rows.
const Identity kIdentities[] = {
    {"rhel", "8.4", "rhel8", true, true, true},
    {"rhel", "6.10", "rhel6", false, true, true},
    {"rhel", "5.11", "rhel5", false, true, true},
    {"centos", "7", "centos7", false, true, true},
    {"sles", "15.4", "sles15", true, true, true},
    {"sles", "12", "sles12", false, true, true},
    {"fedora", "38", "other", false, true, true},
    {"ubuntu", "20.04", "ubuntu2004", true, false, false},
    {"debian", "12", "debian12", false, false, false},
};

QString osReleaseValue(const QString &text, const QString &key)
{
    // With the multiline option ^ matches at each line start, so the key ID does not match inside
    // VERSION_ID="12", and the = directly after the key keeps ID_LIKE out as well.
    const QRegularExpression re(QStringLiteral("^%1=\"?([^\"\\n]*)\"?$").arg(key),
                                QRegularExpression::MultilineOption);
    return re.match(text).captured(1);
}

// Gives a pointer into the static table, so nobody frees it and it stays valid for the whole run;
// null for an unknown host.
const Identity *currentIdentity()
{
    const QString text = QString::fromUtf8(readAll(QStringLiteral("/etc/os-release")));
    const QString id = osReleaseValue(text, QStringLiteral("ID"));
    const QString version = osReleaseValue(text, QStringLiteral("VERSION_ID"));
    for (const Identity &i : kIdentities) {
        if (id == QLatin1String(i.osId) && version == QLatin1String(i.versionId))
            return &i;
    }
    return nullptr;
}

// Judges by the issue file and not by os-release, so it also gives the expected value for what the
// program logs after reading that same file.
bool isUbuntuIssue()
{
    return readAll(QStringLiteral("/etc/issue")).contains("Ubuntu");
}

// Clears a path whatever a test left there, including the directory that the failed-removal test
// puts in place of a script.
void removeAnything(const QString &path)
{
    QFileInfo info(path);
    // isDir() follows links, so a link to a directory would pass it. The second condition sends
    // links to QFile::remove, which drops the link itself and leaves its target alone.
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// Log entries are wrapped and end with an empty line: compare whole
// entries with their line breaks taken out.
QStringList entries(const LogCapture &log)
{
    // A line with a level tag opens a new entry and the lines after it are appended without their
    // breaks, so "[INFO] Starting KIV", " service" becomes "[INFO] Starting KIV service". Lines
    // ahead of the first tag are dropped. A message that wrapped in the middle can thus still be
    // found as one string.
    static const QRegularExpression tag(QStringLiteral("^\\[(INFO|WARN|ERROR|DEBUG)\\]"));
    QStringList found;
    for (const QString &line : log.text().split(QLatin1Char('\n'))) {
        if (tag.match(line).hasMatch())
            found << line;
        else if (!found.isEmpty())
            found.last() += line;
    }
    return found;
}

// The level and the text must be in the same entry. Looking for both in the whole log would also
// accept an error of one entry beside the message of another.
bool lineOf(const LogCapture &log, const QString &levelTag, const QString &message)
{
    for (const QString &entry : entries(log)) {
        if (entry.startsWith(levelTag) && entry.contains(message))
            return true;
    }
    return false;
}

// Passes an empty level tag, which every entry starts with, so the level does not matter here.
bool logged(const LogCapture &log, const QString &message)
{
    return lineOf(log, QString(), message);
}

// Looks at the owner's bit alone. Asking whether the current user may execute the file would be a
// different question.
bool ownerExecutable(const QString &path)
{
    return QFileInfo(path).permission(QFile::ExeOwner);
}

// Common ground of the four suites below. SetUp brings the host to a known state without a
// registration, and TearDown takes back what a test changed in the program, the delivered scripts,
// the registration and the pid file. Tests share the sandbox's real paths, so they must not run at
// the same time in one sandbox.
class ServiceSandboxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes first so that a run outside the sandbox stops before anything is deleted. The same
        // variable tells StubLog where the stub record lies.
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        m_identity = currentIdentity();
        ASSERT_NE(m_identity, nullptr) << "unknown sandbox identity";
        // As main sets it.
        CGlobal::m_isUbuntu = isUbuntuIssue();
        // The service lock is sought in this directory. The fake sets its own lock directory from
        // where its program lies, so both sides meet at the same lock only when the fake runs from
        // /opt/kiv/bin.
        CGlobal::m_lockDir = QDir(QStringLiteral("/opt/kiv/bin"));
        QFile::remove(kPidFile);
        // A test that was killed never reached its TearDown, so the leftovers are cleared here as
        // well and not only at the end.
        clearRegistration();
        // The identities whose hosts boot systemd: it runs here too.
        setSystemdRunning(m_identity->systemd);
    }
    static void setSystemdRunning(bool running)
    {
        // An ASSERT in a helper leaves only the helper. A caller that must not go on after a
        // failure has to ask HasFatalFailure() itself, as the init system test does. On the false
        // branch the whole /run/systemd tree goes, not just its system directory.
        if (running)
            ASSERT_TRUE(QDir().mkpath(kSystemdRuns));
        else
            QDir(QStringLiteral("/run/systemd")).removeRecursively();
    }
    void TearDown() override
    {
        // The fake goes first, while its record still gives the pid; this call removes that
        // record. Killed this way the fake cannot delete its own pid file, so the file is removed
        // further down.
        stopFakeService();
        restoreProgram();
        restoreSources();
        clearRegistration();
        QFile::remove(kPidFile);
        // The flag is static and would otherwise carry over to the next test in this process.
        CGlobal::m_isUbuntu = false;
    }

    static void clearRegistration()
    {
        // Covers both families whatever the identity, since some tests switch the init system and
        // so register the service in either way.
        for (const QString &p : QStringList{kSystemdScript, kUnit, kSysVScript} + kLinks)
            removeAnything(p);
        for (const QString &d : kDebianRunLevels) {
            for (const QString &name :
                 QDir(d).entryList({QStringLiteral("[SK]??kivd")}, QDir::AllEntries | QDir::System))
                QFile::remove(d + QLatin1Char('/') + name);
        }
    }
    // Debian: no /etc/rc.d, and update-rc.d registers the script.
    bool debianStyle() const
    {
        return !m_identity->systemd && !m_identity->runLevelDirs && !CGlobal::m_isUbuntu;
    }
    static void restoreSources()
    {
        // Puts both delivered files back from the source tree. QFile::copy refuses to overwrite,
        // hence the removal first.
        for (const char *name : {"kivd", "kiv.service"}) {
            const QString target = kScripts + QLatin1String(name);
            QFile::remove(target);
            QFile::copy(QStringLiteral(SERVICE_SOURCE_DIR "/") + QLatin1String(name), target);
        }
        // Qt's permission digits stand for owner, current user, group and others, so 0x7755 is
        // mode 0755 and 0x6644 is 0644. The install test expects the script to arrive executable,
        // so the bits count as much as the text.
        QFile::setPermissions(kInitSource, QFile::Permissions(0x7755));
        QFile::setPermissions(kUnitSource, QFile::Permissions(0x6644));
    }

    // Puts another program at /opt/kiv/bin/kiv, the built one aside.
    static void replaceProgram(const QString &with)
    {
        if (!QFile::exists(kProgramAside))
            ASSERT_TRUE(QFile::rename(kProgram, kProgramAside));
        // Unlinking before copying gives the new program a file of its own. A process that still
        // runs the old one keeps it, and its /proc exe link then ends in " (deleted)", which the
        // self-update case depends on.
        QFile::remove(kProgram);
        ASSERT_TRUE(QFile::copy(with, kProgram));
        ASSERT_TRUE(QFile::setPermissions(kProgram, QFile::Permissions(0x7755)));
    }
    static void removeProgram()
    {
        if (!QFile::exists(kProgramAside))
            ASSERT_TRUE(QFile::rename(kProgram, kProgramAside));
        QFile::remove(kProgram);
    }
    static void restoreProgram()
    {
        // Without this return the built program would be deleted in every test that never replaced
        // it.
        if (!QFile::exists(kProgramAside))
            return;
        QFile::remove(kProgram);
        QFile::rename(kProgramAside, kProgram);
    }

    // The pid the fake service recorded, 0 before it started.
    static pid_t fakeServicePid()
    {
        // The record's first line is the pid. A missing file reads as empty, whose first field
        // converts to 0, so callers can poll for a value above 0.
        return pid_t(readAll(kFakeStarted).split('\n').value(0).toLongLong());
    }
    // The fake is a child of the sandbox's init, which reaps it.
    static void stopFakeService()
    {
        const pid_t pid = fakeServicePid();
        // The guard keeps pid 0 away from kill(), which would send SIGKILL to this test's own
        // process group.
        if (pid > 0) {
            kill(pid, SIGKILL);
            // Signal 0 delivers nothing and only asks whether the pid exists. Waiting for the end
            // makes sure the service lock is free before the next test starts a service.
            EXPECT_TRUE(pollUntil([pid] { return kill(pid, 0) != 0; }));
        }
        for (const QString &f : {kFakeStarted, kFakeGo, kFakeRelease})
            QFile::remove(f);
    }

    // What installService must add for this host.
    QMap<QString, QString> expectedRegistration(bool systemd, bool ubuntu) const
    {
        // The result has the form that changes() gives, path to kind, so tests compare the two
        // maps whole and an extra file fails as surely as a missing one. The flags are parameters
        // because some tests run a host against its usual init system: rhel8 without systemd gives
        // the script and three links, debian12 with systemd gives the script and the unit.
        QMap<QString, QString> files;
        if (systemd) {
            files[kSystemdScript] = QStringLiteral("file");
            files[kUnit] = QStringLiteral("file");
            return files;
        }
        files[kSysVScript] = QStringLiteral("file");
        // A host without systemd takes one of three ways: with the Ubuntu flag the script alone,
        // with /etc/rc.d directories three absolute links, otherwise the five relative links that
        // update-rc.d makes.
        if (!ubuntu && m_identity->runLevelDirs) {
            for (const QString &link : kLinks)
                files[link] = QStringLiteral("link /etc/init.d/kivd");
        }
        if (!ubuntu && !m_identity->runLevelDirs) {
            // update-rc.d, from the script's LSB headers.
            for (const char *link :
                 {"/etc/rc3.d/S01kivd", "/etc/rc5.d/S01kivd", "/etc/rc0.d/K01kivd",
                  "/etc/rc1.d/K01kivd", "/etc/rc6.d/K01kivd"})
                files[QLatin1String(link)] = QStringLiteral("link ../init.d/kivd");
        }
        return files;
    }

    // Points into kIdentities and is set anew by SetUp. Tests may use it without a check, because
    // a null value ends SetUp with a fatal failure and the test body is then not run.
    const Identity *m_identity = nullptr;
};

// The four empty classes add nothing to the fixture; they only give the tests separate suite
// names, so that one group can be selected with a filter.
class ServiceIdentity : public ServiceSandboxTest
{
};
class ServiceRegistration : public ServiceSandboxTest
{
};
class ServiceControl : public ServiceSandboxTest
{
};
class DeliveredFiles : public ServiceSandboxTest
{
};

// ---------------------------------------------------------------- identity

TEST_F(ServiceIdentity, FamilyAndShellFollowTheHostOs)
{
    CVRToolsLinuxServiceManager manager(nullptr);
    EXPECT_EQ(manager.isSystemdBased(), m_identity->systemd) << m_identity->name;
    EXPECT_EQ(manager.restInterface(), nullptr);
    // From index 3 on the list holds the three /etc/rc.d directories, whose presence must agree
    // with the table's runLevelDirs.
    for (const QString &d : kWatched.mid(3))
        EXPECT_EQ(QDir(d).exists(), m_identity->runLevelDirs) << d.toStdString();

    Child sh;
    // The shell tells what it is: ${BASH_VERSION:+bash} expands to "bash" only where that variable
    // is set. Another shell prints "shell " with its trailing blank, which the expected text
    // keeps.
    ASSERT_TRUE(
        sh.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"), QStringLiteral("echo \"shell ${BASH_VERSION:+bash}\"")}));
    EXPECT_EQ(sh.readLine(),
              m_identity->bashShell ? QByteArray("shell bash\n") : QByteArray("shell \n"))
        << m_identity->name;
    EXPECT_TRUE(sh.waitForEnd());
}

// Every start of the program learns the family from the issue file
// itself: a "cat" first on the path would see it run.
TEST_F(ServiceIdentity, TheProgramReadsTheIssueFileWithoutAChild)
{
    QTemporaryDir tools;
    ASSERT_TRUE(tools.isValid());
    const QString marker = tools.path() + QStringLiteral("/cat-ran");
    ASSERT_TRUE(writeAll(
        tools.path() + QStringLiteral("/cat"),
        QStringLiteral("#!/bin/sh\ntouch '%1'\nexec /bin/cat \"$@\"\n").arg(marker).toUtf8()));
    ASSERT_TRUE(QFile::setPermissions(tools.path() + QStringLiteral("/cat"),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QString logDir = QStringLiteral("/var/tmp/kiv");
    // Old logs are removed first, so that the lines looked for below can only come from this run.
    for (const QString &name : QDir(logDir).entryList({QStringLiteral("kiv_*.log")}, QDir::Files))
        QFile::remove(logDir + QLatin1Char('/') + name);

    QProcess kiv;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"),
                       tools.path() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    kiv.setProcessEnvironment(environment);
    kiv.setStandardOutputFile(QProcess::nullDevice());
    kiv.setStandardErrorFile(QProcess::nullDevice());
    kiv.start(QStringLiteral("/opt/kiv/bin/kiv"), {QStringLiteral("-migratedb")});
    ASSERT_TRUE(kiv.waitForStarted(60000));
    // The child's output goes to the null device, so what it did is read from its log files, and
    // those are complete only once it has ended.
    ASSERT_TRUE(kiv.waitForFinished(300000));

    QByteArray log;
    for (const QString &name : QDir(logDir).entryList({QStringLiteral("kiv_*.log")}, QDir::Files))
        log += readAll(logDir + QLatin1Char('/') + name);
    EXPECT_TRUE(log.contains("Reading the file (/etc/issue)")) << log.toStdString();
    EXPECT_EQ(log.contains("OS info ubuntu"), isUbuntuIssue()) << m_identity->name;
    EXPECT_FALSE(QFileInfo::exists(marker));
}

// The init system that runs decides, whatever the distribution's name:
// a Debian or CentOS host that boots systemd gets the unit and no init
// script (which systemd would run as a second unit); a host without
// systemd the init script.
TEST_F(ServiceIdentity, TheInitSystemThatRunsDecides)
{
    const QStringList watched = kWatched + kDebianRunLevels;
    // Both states run on each identity, so one pass always contradicts what the host usually
    // boots. The manager is made anew inside the loop, after the state was set.
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "systemd runs" : "no systemd");
        setSystemdRunning(running);
        ASSERT_FALSE(HasFatalFailure());
        const QMap<QString, QString> before = listing(watched);
        StubLog stubs;
        CVRToolsLinuxServiceManager manager(nullptr);
        EXPECT_EQ(manager.isSystemdBased(), running) << m_identity->name;
        EXPECT_EQ(manager.installService(), 0);
        EXPECT_EQ(changes(before, listing(watched)),
                  expectedRegistration(running, CGlobal::m_isUbuntu))
            << m_identity->name;
        EXPECT_EQ(stubs.since().contains(kEnable), running);
        EXPECT_EQ(manager.uninstallService(), 0);
        // Equality with the earlier listing works in both directions: nothing of ours is left, and
        // nothing that was there before has gone.
        EXPECT_EQ(listing(watched), before) << m_identity->name;
    }
}

// An init script that an earlier registration left on a host that runs
// systemd goes with its links when the unit is installed.
TEST_F(ServiceIdentity, TheUnitReplacesAnInitScriptLeftBesideIt)
{
    const QStringList watched = kWatched + kDebianRunLevels;
    setSystemdRunning(false);
    // Taken before the first registration. A script or link that the unit's installation failed to
    // remove would therefore show up as an extra entry in the comparison below.
    const QMap<QString, QString> before = listing(watched);
    {
        // This manager lives only inside the block, so the one that installs the unit starts
        // without anything the first had remembered.
        CVRToolsLinuxServiceManager sysv(nullptr);
        ASSERT_EQ(sysv.installService(), 0);
    }
    ASSERT_TRUE(QFileInfo::exists(kSysVScript));
    setSystemdRunning(true);
    CVRToolsLinuxServiceManager manager(nullptr);
    EXPECT_EQ(manager.installService(), 0);
    EXPECT_EQ(changes(before, listing(watched)), expectedRegistration(true, CGlobal::m_isUbuntu))
        << m_identity->name;
    EXPECT_EQ(manager.uninstallService(), 0);
    EXPECT_EQ(listing(watched), before);
}

TEST_F(ServiceIdentity, UbuntuFlagWithoutSystemdTakesSysVWithoutLinks)
{
    setSystemdRunning(false);
    const QByteArray issue = readAll(QStringLiteral("/etc/issue"));
    // The file now names Debian while the flag set below says Ubuntu. An install that went by the
    // file could show itself through links or a call of its own, while the checks want the script
    // alone and no stub call.
    ASSERT_TRUE(writeAll(QStringLiteral("/etc/issue"), "Debian GNU/Linux 12 \\n \\l\n\n"));
    CGlobal::m_isUbuntu = true;
    // Run-level directories, also where the identity has none (removed after).
    QStringList made;
    // The directories must exist for the check to mean something: without them links could be
    // missing merely because there was no place for them. Only those made here are noted, so the
    // identity's own ones stay at the end.
    for (const QString &d : kWatched) {
        if (!QDir(d).exists() && QDir().mkpath(d))
            made << d;
    }
    const QMap<QString, QString> before = listing(kWatched);
    StubLog stubs;

    CVRToolsLinuxServiceManager manager(nullptr);
    EXPECT_FALSE(manager.isSystemdBased());
    EXPECT_EQ(manager.installService(), 0);
    EXPECT_EQ(changes(before, listing(kWatched)),
              (QMap<QString, QString>{{kSysVScript, QStringLiteral("file")}}));
    EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::Stopped);
    EXPECT_EQ(manager.uninstallService(), 0);
    EXPECT_EQ(listing(kWatched), before);
    EXPECT_EQ(stubs.since(), QStringList());

    writeAll(QStringLiteral("/etc/issue"), issue);
    for (const QString &d : made)
        QDir().rmdir(d);
    // Fails without harm where /etc/rc.d still has entries, so it removes the parent only where
    // mkpath had to create it.
    QDir().rmdir(QStringLiteral("/etc/rc.d"));
}

// ------------------------------------------------------------ registration

TEST_F(ServiceRegistration, InstallAndUninstallPlaceExactlyTheFamilysFiles)
{
    const bool systemd = m_identity->systemd;
    const QStringList watched = kWatched + kDebianRunLevels;
    const QMap<QString, QString> before = listing(watched);
    StubLog stubs;
    CVRToolsLinuxServiceManager manager(nullptr);

    // The program path some callers pass changes nothing.
    EXPECT_EQ(manager.installService(QStringLiteral("/somewhere/else/kiv")), 0);
    EXPECT_EQ(changes(before, listing(watched)), expectedRegistration(systemd, CGlobal::m_isUbuntu))
        << m_identity->name;
    // The lists are compared whole: under systemd the unit is enabled by exactly one call, and the
    // SysV families make no call that the stubs record.
    EXPECT_EQ(stubs.since(), systemd ? QStringList{kEnable} : QStringList());
    const QString script = systemd ? kSystemdScript : kSysVScript;
    EXPECT_EQ(readAll(script), readAll(kInitSource));
    EXPECT_TRUE(ownerExecutable(script));
    if (systemd)
        EXPECT_EQ(readAll(kUnit), readAll(kUnitSource));

    // Again over an installed service: still registered, nothing doubled.
    EXPECT_EQ(manager.installService(), 0);
    EXPECT_EQ(changes(before, listing(watched)),
              expectedRegistration(systemd, CGlobal::m_isUbuntu));

    // Leaves out the calls of the second installation, so the next comparison sees only those of
    // the removal.
    stubs.mark();
    EXPECT_EQ(manager.uninstallService(), 0);
    EXPECT_EQ(listing(watched), before) << m_identity->name;
    EXPECT_EQ(stubs.since(), systemd ? QStringList{kDisable} : QStringList());
    EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::NotInstalled);
}

TEST_F(ServiceRegistration, OwnerExecuteBitIsAddedOnlyOnUbuntu)
{
    // 0x6644 is mode 0644: the source loses its execute bits, so an installed script can have one
    // only if the installation added it.
    ASSERT_TRUE(QFile::setPermissions(kInitSource, QFile::Permissions(0x6644)));
    LogCapture log;
    CVRToolsLinuxServiceManager manager(nullptr);
    ASSERT_EQ(manager.installService(), 0);

    // In the table this holds for ubuntu2004 alone: debian12 has neither systemd nor an Ubuntu
    // issue file, and rhel8 and sles15 have systemd without the flag. Both checks below compare
    // with it, so bit and message must be present there and absent on the other hosts.
    const bool ubuntu = m_identity->systemd && CGlobal::m_isUbuntu;
    const QString script = m_identity->systemd ? kSystemdScript : kSysVScript;
    EXPECT_EQ(ownerExecutable(script), ubuntu) << m_identity->name;
    EXPECT_EQ(lineOf(log, QStringLiteral("[ERROR]"),
                     QStringLiteral("Setting of KIV service permission successfull.")),
              ubuntu)
        << log.text().toStdString();
}

TEST_F(ServiceRegistration, MissingSourcesFailWithTheirMessages)
{
    const bool systemd = m_identity->systemd;
    const QStringList watched = kWatched + kDebianRunLevels;
    const QMap<QString, QString> before = listing(watched);

    {
        SCOPED_TRACE("init script missing");
        // The sources are read from the fixed directory, so the case is made by deleting the file
        // there. restoreSources at the end of the block puts it back, as the second block needs
        // the script present.
        ASSERT_TRUE(QFile::remove(kInitSource));
        StubLog stubs;
        LogCapture log;
        CVRToolsLinuxServiceManager manager(nullptr);
        EXPECT_EQ(manager.installService(), 1);
        if (systemd) {
            // The unit is copied and enabled before the check finds no script.
            EXPECT_EQ(changes(before, listing(watched)),
                      (QMap<QString, QString>{{kUnit, QStringLiteral("file")}}));
            EXPECT_EQ(stubs.since(), QStringList{kEnable});
            EXPECT_TRUE(lineOf(log, QStringLiteral("[ERROR]"),
                               QStringLiteral("KIV init script name kivd and kiv.service copy to "
                                              "/lib/systemd/scripts/ and  /usr/lib/systemd/system/ "
                                              "directory failed")))
                << log.text().toStdString();
            // Takes the enabled unit away again. The second block compares with the same listing,
            // made before either block, and would otherwise count this unit as a change.
            EXPECT_EQ(manager.uninstallService(), 0);
        } else {
            EXPECT_EQ(changes(before, listing(watched)), (QMap<QString, QString>{}));
            EXPECT_EQ(stubs.since(), QStringList());
            EXPECT_TRUE(
                logged(log, QStringLiteral("KIV init script is not present in /opt/kiv/scripts/")));
        }
        EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::NotInstalled);
        restoreSources();
    }
    {
        SCOPED_TRACE("unit missing");
        // Only the unit is missing now. Under systemd this is found before anything is copied or
        // enabled, unlike a missing script, so neither a file nor a stub call may appear.
        ASSERT_TRUE(QFile::remove(kUnitSource));
        StubLog stubs;
        LogCapture log;
        CVRToolsLinuxServiceManager manager(nullptr);
        if (systemd) {
            EXPECT_EQ(manager.installService(), 1);
            EXPECT_EQ(changes(before, listing(watched)), (QMap<QString, QString>{}));
            EXPECT_EQ(stubs.since(), QStringList());
            EXPECT_TRUE(
                lineOf(log, QStringLiteral("[ERROR]"),
                       QStringLiteral("KIV service script is not present in /opt/kiv/scripts/")));
        } else {
            // SysV init has no use for the unit.
            EXPECT_EQ(manager.installService(), 0);
            EXPECT_EQ(changes(before, listing(watched)),
                      expectedRegistration(false, CGlobal::m_isUbuntu));
        }
    }
}

TEST_F(ServiceRegistration, CopyThatLeavesNoScriptFails)
{
    const bool systemd = m_identity->systemd;
    const QString target =
        systemd ? QStringLiteral("/usr/lib/systemd/scripts") : QStringLiteral("/etc/init.d");
    // A mount needs an existing directory, and not every identity has this one.
    ASSERT_TRUE(QDir().mkpath(target));
    // A read-only file system makes the copy fail even for root, whom permission bits would not
    // stop. The mount also hides what the directory held until it is taken away.
    ASSERT_EQ(mount("kivtest", target.toLocal8Bit().constData(), "tmpfs", MS_RDONLY, nullptr), 0)
        << strerror(errno);
    // Made after the mount, so the entries hidden by it do not count as removed in the comparisons
    // below.
    const QMap<QString, QString> before = listing(kWatched);
    StubLog stubs;
    LogCapture log;
    CVRToolsLinuxServiceManager manager(nullptr);

    EXPECT_EQ(manager.installService(), 1);
    if (systemd) {
        // The unit goes to another directory that is still writable, so it is copied and enabled
        // although its script could not be placed.
        EXPECT_EQ(changes(before, listing(kWatched)),
                  (QMap<QString, QString>{{kUnit, QStringLiteral("file")}}));
        EXPECT_EQ(stubs.since(), QStringList{kEnable});
        EXPECT_TRUE(logged(log, QStringLiteral("KIV init script name kivd and kiv.service copy")));
    } else {
        EXPECT_EQ(changes(before, listing(kWatched)), (QMap<QString, QString>{}))
            << "no run-level link without its script";
        EXPECT_TRUE(logged(
            log, QStringLiteral("KIV init script name kivd copy to /etc/init.d directory failed")));
    }
    // The checks since the mount are EXPECTs, which do not leave the test, so this line is reached
    // even when one of them fails. TearDown could not clean below a read-only mount.
    EXPECT_EQ(umount(target.toLocal8Bit().constData()), 0);
}

TEST_F(ServiceRegistration, RemovalThatLeavesAFileBehindFails)
{
    const bool systemd = m_identity->systemd;
    CVRToolsLinuxServiceManager manager(nullptr);
    ASSERT_EQ(manager.installService(), 0);
    // "rm -f" cannot remove a directory that stands where the script was.
    const QString script = systemd ? kSystemdScript : kSysVScript;
    ASSERT_TRUE(QFile::remove(script));
    // The inner directory keeps the outer one from being empty, so a plain rmdir could not remove
    // it either. TearDown clears it through removeAnything.
    ASSERT_TRUE(QDir().mkpath(script + QStringLiteral("/inside")));

    LogCapture log;
    EXPECT_EQ(manager.uninstallService(), 1);
    EXPECT_TRUE(logged(log, systemd ? QStringLiteral("KIV Failed to delete kivd and kiv.service")
                                    : QStringLiteral("KIV Failed to delete kivd")))
        << log.text().toStdString();
    // Everything else went as far as it could.
    if (systemd)
        EXPECT_FALSE(QFile::exists(kUnit));
    // isSymLink() looks at the link itself. A check for existence follows it and would depend on
    // what stands at the target.
    for (const QString &link : kLinks)
        EXPECT_FALSE(QFileInfo(link).isSymLink()) << link.toStdString();
}

TEST_F(ServiceRegistration, UninstallWithNothingInstalled)
{
    const QMap<QString, QString> before = listing(kWatched);
    StubLog stubs;
    CVRToolsLinuxServiceManager manager(nullptr);
    EXPECT_EQ(manager.uninstallService(), 0);
    EXPECT_EQ(listing(kWatched), before);
    // SysV runs nothing at all; systemd always disables.
    EXPECT_EQ(stubs.since(), m_identity->systemd ? QStringList{kDisable} : QStringList());
}

// A run level that cannot get its link: nothing would start (or stop) the
// service there at boot, so the registration fails and says which.
TEST_F(ServiceRegistration, RunLevelWithoutItsLinkFailsTheRegistration)
{
    if (m_identity->systemd || CGlobal::m_isUbuntu)
        GTEST_SKIP() << "no run-level links on this family";
    // Red Hat style hosts and SLES keep the links below /etc/rc.d, Debian directly below /etc. The
    // case blocks just one level, so the failure must name level 5 and stay silent about level 3.
    const QString rc5 =
        m_identity->runLevelDirs ? QStringLiteral("/etc/rc.d/rc5.d") : QStringLiteral("/etc/rc5.d");
    ASSERT_TRUE(QDir().mkpath(rc5));
    ASSERT_EQ(mount("kivtest", rc5.toLocal8Bit().constData(), "tmpfs", MS_RDONLY, nullptr), 0)
        << strerror(errno);
    LogCapture log;
    CVRToolsLinuxServiceManager manager(nullptr);
    EXPECT_EQ(manager.installService(), 1);
    EXPECT_TRUE(lineOf(log, QStringLiteral("[ERROR]"),
                       QStringLiteral("KIV run-level 5 has no S link to /etc/init.d/kivd")))
        << log.text().toStdString();
    EXPECT_FALSE(logged(log, QStringLiteral("run-level 3 has no")));
    // The mount has to go before uninstallService, so that the removal works on the real directory
    // again.
    EXPECT_EQ(umount(rc5.toLocal8Bit().constData()), 0);
    // The rest of it is removed as usual.
    EXPECT_EQ(manager.uninstallService(), 0);
    EXPECT_FALSE(QFileInfo::exists(kSysVScript));
}

// ----------------------------------------------------------------- control

TEST_F(ServiceControl, StatusCountsOnlyTheLiveServicesPidFile)
{
    CVRToolsLinuxServiceManager manager(nullptr);
    EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::NotInstalled);
    ASSERT_EQ(manager.installService(), 0);
    // Installed without a pid file reads as Stopped. NotInstalled, checked just before, depends on
    // the registration alone.
    EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::Stopped);

    {
        Child locker;
        // The live service is the lock directory's own program.
        replaceProgram(QStringLiteral(TEST_LOCKER_PATH));
        ASSERT_TRUE(
            locker.start(kProgram, {QStringLiteral("/opt/kiv/bin"), QStringLiteral("/svc")}));
        // Reading this line is the synchronisation: until the child has printed it, there is no
        // telling whether it already holds its lock.
        ASSERT_EQ(locker.readLine(), QByteArray("ready\n"));
        EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::Running);
        EXPECT_TRUE(QFile::exists(kPidFile));
        // A service killed outright leaves its pid file behind.
        kill(locker.pid(), SIGKILL);
        // Also reaps the child. Until then a killed process remains as a zombie and its pid would
        // still be found.
        ASSERT_TRUE(locker.waitForEnd());
        ASSERT_TRUE(QFile::exists(kPidFile));
        EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::Stopped);
        EXPECT_FALSE(QFile::exists(kPidFile)) << "stale pid file kept";
    }

    Child sleeper;
    ASSERT_TRUE(sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}));
    // In each case the file exists but does not name the service: a live process of another
    // program, a pid without a process, and text that is no pid. The status must be Stopped and
    // the file must be gone, so the next case writes a new one.
    const struct {
        const char *name;
        QByteArray text;
    } stale[] = {
        {"a plain sleep", QByteArray::number(qint64(sleeper.pid()))},
        {"a pid that no longer exists", QByteArray::number(qint64(4000000))},
        {"no number", "kivd"},
    };
    for (const auto &c : stale) {
        ASSERT_TRUE(writeAll(kPidFile, c.text));
        EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::Stopped) << c.name;
        EXPECT_FALSE(QFile::exists(kPidFile)) << c.name;
    }
    // The pid file named this process once, and asking for the status must not have ended it.
    EXPECT_TRUE(sleeper.running());
}

// Registered with neither init system: the detached start, as
// "/opt/kiv/bin/kiv /svc" in its own directory and session, with the
// service's own environment.
TEST_F(ServiceControl, DetachedStartWhereNoInitSystemKnowsTheService)
{
    CVRToolsLinuxServiceManager manager(nullptr);
    replaceProgram(QStringLiteral(FAKE_SERVICE_PATH));
    // One variable that must be dropped and one that must be kept: together they show that the
    // environment is filtered and not simply emptied.
    setenv("http_proxy", "http://proxy.invalid:3128", 1);
    setenv("KIV_TEST_MARK", "kept", 1);
    LogCapture log;
    const int started = manager.startService();
    // The variables are taken back before the first ASSERT, which could otherwise leave the test
    // with them still set for those that follow.
    unsetenv("http_proxy");
    unsetenv("KIV_TEST_MARK");
    ASSERT_EQ(started, 0);
    EXPECT_TRUE(logged(log, QStringLiteral("Start KIV service using command = [kiv /svc]")));
    EXPECT_TRUE(logged(log, QStringLiteral("Starting KIV service Succeeded")));
    ASSERT_TRUE(pollUntil([] { return fakeServicePid() > 0; }));
    const pid_t pid = fakeServicePid();
    // The record is pid, directory and arguments, each ended by a line break. Splitting it leaves
    // an empty last field, so without the pid the fields are "/opt/kiv/bin", "/svc" and "".
    EXPECT_EQ(readAll(kFakeStarted).split('\n').mid(1),
              QList<QByteArray>({"/opt/kiv/bin", "/svc", ""}));
    // The kernel gives the arguments with a zero byte after each: 16 characters and a zero, then 4
    // and a zero, makes 22. The length must be given, because a plain string would end at the
    // first zero.
    EXPECT_EQ(readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)),
              QByteArray("/opt/kiv/bin/kiv\0/svc\0", 22));
    EXPECT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid)),
              QStringLiteral("/opt/kiv/bin"));
    EXPECT_EQ(getpgid(pid) == getpgid(0), false) << "not detached from this process group";
    const QList<QByteArray> environment =
        readAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
    EXPECT_TRUE(environment.contains("KIV_TEST_MARK=kept"));
    EXPECT_FALSE(environment.contains("http_proxy=http://proxy.invalid:3128"));

    ASSERT_TRUE(writeAll(kFakeGo, "go"));
    ASSERT_TRUE(pollUntil([] { return QFile::exists(kPidFile); }));
    // stopService returns while the fake still waits for its release file, so a stop is a request
    // and its success does not mean that the process has ended.
    ASSERT_EQ(manager.stopService(), 0);
    ASSERT_TRUE(writeAll(kFakeRelease, "release"));
    EXPECT_TRUE(pollUntil([pid] { return kill(pid, 0) != 0; }));
    // Can be checked at once, because the fake deletes its pid file before it exits and the exit
    // was just seen.
    EXPECT_FALSE(QFile::exists(kPidFile));
}

// systemctl answers once the unit's process runs, before the service wrote
// its pid file: start and stop are pending until the service acts, and a
// start after a stop by the same manager is never reported as stopping.
TEST_F(ServiceControl, StartAndStopArePendingUntilTheServiceActs)
{
    if (!m_identity->systemd)
        GTEST_SKIP() << "the init script's start waits for the service";
    CVRToolsLinuxServiceManager manager(nullptr);
    ASSERT_EQ(manager.installService(), 0);
    replaceProgram(QStringLiteral(FAKE_SERVICE_PATH));
    LogCapture log;

    ASSERT_EQ(manager.startService(), 0);
    ASSERT_TRUE(pollUntil([] { return fakeServicePid() > 0; }));
    // The fake is held back by the missing go file, so it runs without lock or pid file. That
    // makes the pending state last as long as the test needs and not depend on timing.
    EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::StartPending);
    EXPECT_TRUE(logged(log, QStringLiteral("KIV Start service request pending")));
    const pid_t pid = fakeServicePid();

    ASSERT_TRUE(writeAll(kFakeGo, "go"));
    ASSERT_TRUE(
        pollUntil([&] { return manager.getServiceStatus() == CVRToolsServiceManager::Running; }));

    ASSERT_EQ(manager.stopService(), 0);
    // SIGUSR1 was requested but the release file is missing, so the pid file still names a live
    // service while the stop is under way.
    EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::StopPending);
    EXPECT_TRUE(logged(log, QStringLiteral("KIV Stop service request pending")));
    ASSERT_TRUE(writeAll(kFakeRelease, "release"));
    ASSERT_TRUE(
        pollUntil([&] { return manager.getServiceStatus() == CVRToolsServiceManager::Stopped; }));
    // Polled separately from the status: the fake removes its pid file first and exits afterwards,
    // so Stopped may be seen a moment before the process is gone.
    EXPECT_TRUE(pollUntil([pid] { return kill(pid, 0) != 0; }));
    EXPECT_FALSE(QFile::exists(kPidFile));

    // The second round needs clean markers. The old record would pass for the new start, and the
    // old go file would let the new fake run on before StartPending could be seen.
    for (const QString &f : {kFakeStarted, kFakeGo, kFakeRelease})
        QFile::remove(f);
    // The same manager on purpose: a stop it remembered from the first round would show here as
    // StopPending. The fake is left running at the end and TearDown kills it.
    ASSERT_EQ(manager.startService(), 0);
    ASSERT_TRUE(pollUntil([] { return fakeServicePid() > 0; }));
    EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::StartPending);
    ASSERT_TRUE(writeAll(kFakeGo, "go"));
    ASSERT_TRUE(
        pollUntil([&] { return manager.getServiceStatus() == CVRToolsServiceManager::Running; }));
}

// Registered: systemctl starts and stops the unit (on SysV the init
// script starts it). Whatever the caller's umask and session, the service
// runs with umask 022 and an environment of its own.
TEST_F(ServiceControl, StartAndStopGoThroughTheInitSystem)
{
    const bool systemd = m_identity->systemd;
    CVRToolsLinuxServiceManager manager(nullptr);
    ASSERT_EQ(manager.installService(), 0);
    replaceProgram(QStringLiteral(FAKE_SERVICE_PATH));
    // The init script's start waits for the pid file, which follows the go.
    ASSERT_TRUE(writeAll(kFakeGo, "go"));

    // Variables of the caller's session that must not reach the service. LD_LIBRARY_PATH points to
    // a directory that does not exist.
    const char *const session[][2] = {{"BRAMBLE", "1"},
                                      {"MINISOBRAMBLE", "1"},
                                      {"http_proxy", "http://proxy.invalid:3128"},
                                      {"HTTPS_PROXY", "http://proxy.invalid:3128"},
                                      {"LD_LIBRARY_PATH", "/nonexistent"},
                                      {"TEST_OXA_PASSWORD", "calvin"}};
    for (const auto &v : session)
        setenv(v[0], v[1], 1);
    setenv("KIV_TEST_MARK", "kept", 1);
    // umask() sets the new mask and returns the old one. With 0 a mask that was merely inherited
    // would show as 0000 in the service, so the 0022 found later must have been set on the way.
    const mode_t callerMask = umask(0);
    StubLog stubs;
    LogCapture log;
    const int started = manager.startService();
    umask(callerMask);
    for (const auto &v : session)
        unsetenv(v[0]);
    unsetenv("KIV_TEST_MARK");

    ASSERT_EQ(started, 0) << log.text().toStdString();
    ASSERT_TRUE(pollUntil([] { return fakeServicePid() > 0; }));
    const pid_t pid = fakeServicePid();
    EXPECT_TRUE(logged(log, systemd
                                ? QStringLiteral("using command = [systemctl start kiv.service]")
                                : QStringLiteral("using command = [/etc/init.d/kivd start]")))
        << log.text().toStdString();
    EXPECT_EQ(stubs.since(), systemd ? QStringList{kSystemctlStart} : QStringList());
    EXPECT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid)),
              QStringLiteral("/opt/kiv/bin"));

    const QList<QByteArray> environment =
        readAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
    EXPECT_TRUE(environment.contains("KIV_TEST_MARK=kept"));
    bool hasPath = false;
    // An entry is compared with the name and its =, so a longer name that only begins alike does
    // not count. PATH must be there, since a service started with an empty environment would also
    // pass the other checks.
    for (const QByteArray &entry : environment) {
        hasPath = hasPath || entry.startsWith("PATH=");
        for (const auto &v : session)
            EXPECT_FALSE(entry.startsWith(QByteArray(v[0]) + '=')) << entry.toStdString();
    }
    EXPECT_TRUE(hasPath);
    EXPECT_TRUE(readAll(QStringLiteral("/proc/%1/status").arg(pid)).contains("\nUmask:\t0022\n"));

    ASSERT_TRUE(
        pollUntil([&] { return manager.getServiceStatus() == CVRToolsServiceManager::Running; }));
    stubs.mark();
    ASSERT_EQ(manager.stopService(), 0);
    // The order is checked too: the manager first asks for the unit's main process and then has
    // systemctl stop the unit. On SysV no stub is called.
    EXPECT_EQ(stubs.since(),
              systemd ? QStringList({kSystemctlMainPid, kSystemctlStop}) : QStringList());
    EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::StopPending);
    ASSERT_TRUE(writeAll(kFakeRelease, "release"));
    ASSERT_TRUE(
        pollUntil([&] { return manager.getServiceStatus() == CVRToolsServiceManager::Stopped; }));
    EXPECT_TRUE(pollUntil([pid] { return kill(pid, 0) != 0; }));
}

TEST_F(ServiceControl, TheBuiltProgramStartsInServiceMode)
{
    // The service's pauses scaled down, so that it reaches its loop and
    // sees the stop request within the poll's bound.
    const QString conf = QStringLiteral("/opt/kiv/vital/kiv.conf");
    const QByteArray settings = readAll(conf);
    QByteArray scaled = settings;
    // The times given are divided by the scale, so the two bounds are written 20 times larger:
    // 600000 / 20 is 30000 ms and 6000000 / 20 is 300000 ms.
    scaled.replace("scale=1\n", "scale=20\n");
    // The network bounds stay 30 s and 300 s after the scale.
    scaled += "\n[timeouts]\nhttp_connect_ms=600000\nhttp_io_ms=6000000\n";
    ASSERT_TRUE(writeAll(conf, scaled));
    CVRToolsLinuxServiceManager manager(nullptr);
    ASSERT_EQ(manager.startService(), 0);
    const QString serviceLog = QStringLiteral("/var/tmp/kiv/kivservice_1.log");
    EXPECT_TRUE(pollUntil([&] { return readAll(serviceLog).contains("Arguments=/svc"); }))
        << readAll(serviceLog).toStdString();
    EXPECT_TRUE(pollUntil([&] { return readAll(serviceLog).contains("Starting polling loop"); }))
        << readAll(serviceLog).toStdString();
    // It runs until asked to stop, and holds the service lock until then:
    // the next test's service must not meet it.
    const pid_t pid = pid_t(readAll(kPidFile).trimmed().toLongLong());
    // Stops the test before the kill below when the pid file is missing or empty: that reads as 0,
    // and kill(0, ...) would signal this test's own process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    // Waits for the lock and not for the pid, because the lock is what the next test's service
    // would run into.
    EXPECT_TRUE(pollUntil([] { return !CGlobal::isServiceInstanceRunning(); }));
    // The configuration is not among the things TearDown restores, so the test puts it back
    // itself.
    ASSERT_TRUE(writeAll(conf, settings));
}

TEST_F(ServiceControl, MissingProgramFailsToStart)
{
    CVRToolsLinuxServiceManager manager(nullptr);
    ASSERT_EQ(manager.installService(), 0);
    // Removed only after the installation, so the service is registered but cannot run: the start
    // fails, and the status is Stopped and not NotInstalled.
    removeProgram();
    LogCapture log;
    EXPECT_EQ(manager.startService(), 1);
    EXPECT_TRUE(logged(log, QStringLiteral("Starting KIV service failed")));
    EXPECT_EQ(manager.getServiceStatus(), CVRToolsServiceManager::Stopped);
}

// A service the init system did not start (by an older agent, or by hand)
// still gets the stop request: straight from here.
TEST_F(ServiceControl, StopSignalsTheLiveService)
{
    // The unregistered pass comes first because nothing inside the loop removes a registration.
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "registered" : "not registered");
        CVRToolsLinuxServiceManager manager(nullptr);
        if (registered)
            ASSERT_EQ(manager.installService(), 0);
        Child locker;
        replaceProgram(QStringLiteral(TEST_LOCKER_PATH));
        ASSERT_TRUE(
            locker.start(kProgram, {QStringLiteral("/opt/kiv/bin"), QStringLiteral("/svc")}));
        ASSERT_EQ(locker.readLine(), QByteArray("ready\n"));
        StubLog stubs;
        EXPECT_EQ(manager.stopService(), 0);
        ASSERT_TRUE(locker.waitForEnd());
        // The locker runs with an empty signal mask, so SIGUSR1 ends it, and the wait status
        // proves which signal arrived. A stop by SIGKILL or SIGTERM would fail here.
        EXPECT_TRUE(locker.killedBy(SIGUSR1));
        // With a registered unit systemctl is asked for the main process, but no stop call may
        // follow, since this service was not started by the unit.
        EXPECT_EQ(stubs.since(), registered && m_identity->systemd ? QStringList{kSystemctlMainPid}
                                                                   : QStringList());
    }
}

TEST_F(ServiceControl, StopSendsNothingToAPidFileThatNamesNoLiveService)
{
    // Signals sent to this process or its group would wait here, blocked.
    sigset_t usr1, previous;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal stays pending and can be read from /proc afterwards. Unblocked, a stray
    // SIGUSR1 would simply end this test program.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &previous), 0);
    // A live service, so a wrong pid could reach one that would take it.
    Child service;
    replaceProgram(QStringLiteral(TEST_LOCKER_PATH));
    ASSERT_TRUE(
        service.start(kProgram, {QStringLiteral("/opt/kiv/bin"), QStringLiteral("/svc")}, true));
    ASSERT_EQ(service.readLine(), QByteArray("ready\n"));
    Child unrelated;
    ASSERT_TRUE(unrelated.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, true));
    // fork returns before the child has run exec, and until then it shows this program's command
    // line. Once the new name appears, the child's signal mask is in place too, because start()
    // sets it before exec.
    ASSERT_TRUE(pollUntil([&] {
        return readAll(QStringLiteral("/proc/%1/cmdline").arg(unrelated.pid()))
            .startsWith("/bin/sleep");
    }));

    // The numbers are chosen for what kill() makes of them: 0 means the caller's whole process
    // group and -5 means group 5. A number passed on unchecked would therefore reach this process
    // or strangers.
    const struct {
        const char *name;
        QByteArray text;
    } cases[] = {
        {"no number", "abc"},
        {"zero", "0"},
        {"negative", "-5"},
        {"a live unrelated process", QByteArray::number(qint64(unrelated.pid()))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeAll(kPidFile, c.text));
        LogCapture log;
        CVRToolsLinuxServiceManager manager(nullptr);
        // A fresh manager for each case, so no earlier stop request can influence the status
        // checked at the end.
        EXPECT_EQ(manager.stopService(), 1);
        EXPECT_TRUE(logged(log, QStringLiteral("Stopping KIV service failed with status = -1")))
            << log.text().toStdString();
        EXPECT_FALSE(QFile::exists(kPidFile));
        EXPECT_FALSE(signalPending(service.pid(), SIGUSR1));
        EXPECT_FALSE(signalPending(unrelated.pid(), SIGUSR1));
        // Covers the "0" case: a signal to the own process group would wait here.
        EXPECT_FALSE(signalPending(getpid(), SIGUSR1));
        EXPECT_EQ(manager.getServiceStatus() == CVRToolsServiceManager::StopPending, false);
    }
    EXPECT_TRUE(service.running());
    EXPECT_TRUE(unrelated.running());

    {
        SCOPED_TRACE("a pid file that cannot be read");
        // A directory at this path exists but cannot be read as a file. The cases above must have
        // removed their pid file, or mkdir would fail.
        ASSERT_TRUE(QDir().mkdir(kPidFile));
        LogCapture log;
        CVRToolsLinuxServiceManager manager(nullptr);
        EXPECT_EQ(manager.stopService(), 1);
        EXPECT_TRUE(logged(log, QStringLiteral("Stopping KIV service failed with status = -1")));
        EXPECT_FALSE(signalPending(service.pid(), SIGUSR1));
        // TearDown removes the pid file with QFile::remove, which does not remove a directory, and
        // the next case needs the path to be free.
        ASSERT_TRUE(QDir().rmdir(kPidFile));
    }
    {
        SCOPED_TRACE("no pid file");
        LogCapture log;
        CVRToolsLinuxServiceManager manager(nullptr);
        EXPECT_EQ(manager.stopService(), 1);
        // Without a pid file the stop still fails, but unlike the cases above without any
        // "Stopping" message.
        EXPECT_FALSE(logged(log, QStringLiteral("Stopping"))) << log.text().toStdString();
    }
    // Restores the caller's mask and not an empty one, so a signal blocked before the test stays
    // blocked.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// --------------------------------------------------------- delivered files

TEST_F(DeliveredFiles, TheSandboxInstallsTheSourceTreesScripts)
{
    EXPECT_EQ(readAll(kInitSource), readAll(QStringLiteral(SERVICE_SOURCE_DIR "/kivd")));
    EXPECT_EQ(readAll(kUnitSource), readAll(QStringLiteral(SERVICE_SOURCE_DIR "/kiv.service")));
    // The mask keeps the four permission digits. The second digit belongs to the current user and
    // equals the first because the file's owner runs the test.
    EXPECT_EQ(int(QFileInfo(kInitSource).permissions() & 0x7777), 0x7755);
    EXPECT_EQ(int(QFileInfo(kUnitSource).permissions() & 0x7777), 0x6644);
}

TEST_F(DeliveredFiles, UnitRunsTheServiceAndStopsItWithSigusr1)
{
    QMap<QString, QString> service;
    QString section;
    // A small reader for the unit file: a line in brackets switches the section, and only pairs
    // below [Service] are kept. The value is everything after the first =, so further = signs stay
    // in it, and of a repeated key the last one counts.
    for (const QString &raw : QString::fromUtf8(readAll(kUnitSource)).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')))
            section = line;
        else if (section == QLatin1String("[Service]") && line.contains(QLatin1Char('=')))
            service[line.section(QLatin1Char('='), 0, 0)] = line.section(QLatin1Char('='), 1);
    }
    EXPECT_EQ(service.value(QStringLiteral("ExecStart")), QStringLiteral("/opt/kiv/bin/kiv /svc"));
    EXPECT_EQ(service.value(QStringLiteral("Type")), QStringLiteral("simple"));
    // The agent's pid file, named below /run as systemd wants it.
    EXPECT_EQ(service.value(QStringLiteral("PIDFile")), QStringLiteral("/run/kivd.pid"));
    EXPECT_EQ(QFileInfo(QStringLiteral("/var/run")).canonicalFilePath(), QStringLiteral("/run"));
    // Must be the signal the agent takes as its stop request. By default systemd would send
    // SIGTERM.
    EXPECT_EQ(service.value(QStringLiteral("KillSignal")), QStringLiteral("SIGUSR1"));
    EXPECT_EQ(service.value(QStringLiteral("Restart")), QStringLiteral("on-failure"));
    // No SIGKILL inside a deploy's six-hour wait for the engine.
    const QString timeout = service.value(QStringLiteral("TimeoutStopSec"));
    ASSERT_TRUE(timeout.endsWith(QLatin1String("min"))) << timeout.toStdString();
    // chopped(3) cuts off "min" and leaves the number. The limit must be above 360: "361min" would
    // pass, "360min" would not. The suffix is checked first, as a bare number means seconds to
    // systemd.
    EXPECT_GT(timeout.chopped(3).toInt(), 6 * 60);

    // Debian's unit checker, without a running systemd: no error, no warning.
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    ASSERT_FALSE(analyze.isEmpty()) << "systemd-analyze (Debian's systemd) is not installed";
    QProcess verify;
    // Both output channels are merged, so the empty output expected below covers warnings as well
    // as errors.
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, {QStringLiteral("verify"), kUnitSource});
    ASSERT_TRUE(verify.waitForFinished(60000));
    EXPECT_EQ(verify.exitCode(), 0);
    EXPECT_EQ(verify.readAll(), QByteArray());
}

TEST_F(DeliveredFiles, InitScriptParsesAndCarriesItsHeaders)
{
    // With -n the shell only parses the script and runs nothing. Both shells are tried because
    // /bin/sh is bash on some identities and another shell on others.
    for (const char *shell : {"/bin/sh", "/bin/bash"})
        EXPECT_EQ(runToEnd(QLatin1String(shell), {QStringLiteral("-n"), kInitSource}), 0) << shell;
    const QString text = QString::fromUtf8(readAll(kInitSource));
    // These headers are what the registration tools read. Default-Start 3 5 is where update-rc.d
    // gets its S links from, and the chkconfig line gives the numbers 99 and 15 found in kLinks.
    // The multiline option lets ^ and $ match at each line.
    for (const char *header :
         {"^### BEGIN INIT INFO$", "^# Provides: +kivd$", "^# Default-Start: +3 5$",
          "^### END INIT INFO$", "^# chkconfig: 35 99 15$", "^# description: "}) {
        EXPECT_TRUE(QRegularExpression(QLatin1String(header), QRegularExpression::MultilineOption)
                        .match(text)
                        .hasMatch())
            << header;
    }
}

TEST_F(DeliveredFiles, InitScriptStopsOnlyTheService)
{
    const QStringList stop = {QStringLiteral("stop")};
    const QStringList status = {QStringLiteral("status")};
    replaceProgram(QStringLiteral(TEST_LOCKER_PATH));
    const QStringList asService = {QStringLiteral("/opt/kiv/bin"), QStringLiteral("/svc")};

    {
        SCOPED_TRACE("the service");
        Child locker;
        ASSERT_TRUE(locker.start(kProgram, asService));
        ASSERT_EQ(locker.readLine(), QByteArray("ready\n"));
        EXPECT_EQ(runToEnd(kInitSource, status), 0);
        // The locker is this test's child, so once killed it stays a zombie until waitForEnd()
        // below collects it. The script's stop must come back with 0 before that.
        EXPECT_EQ(runToEnd(kInitSource, stop), 0);
        ASSERT_TRUE(locker.waitForEnd());
        EXPECT_TRUE(locker.killedBy(SIGUSR1));
    }
    {
        SCOPED_TRACE("the service after a self-update replaced its program");
        Child locker;
        ASSERT_TRUE(locker.start(kProgram, asService));
        ASSERT_EQ(locker.readLine(), QByteArray("ready\n"));
        // Replaces the file under the running process. Its exe link no longer equals the plain
        // program path, yet stop must still recognise the service.
        replaceProgram(QStringLiteral(TEST_LOCKER_PATH));
        EXPECT_TRUE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(locker.pid()))
                        .endsWith(QStringLiteral(" (deleted)")));
        EXPECT_EQ(runToEnd(kInitSource, stop), 0);
        ASSERT_TRUE(locker.waitForEnd());
        EXPECT_TRUE(locker.killedBy(SIGUSR1));
    }

    // Processes a stale pid file may name: each is left alone.
    Child sleeper;
    ASSERT_TRUE(sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, true));
    Child notService;
    // The same program file but without /svc, so the program path alone is not enough to be taken
    // for the service. SIGUSR1 is blocked in it, so a wrong signal would stay visible as pending.
    ASSERT_TRUE(notService.start(
        kProgram, {QStringLiteral("/opt/kiv/bin"), QStringLiteral("-status")}, true));
    ASSERT_EQ(notService.readLine(), QByteArray("ready\n"));
    const struct {
        const char *name;
        QByteArray text;
    } stale[] = {
        {"a plain sleep", QByteArray::number(qint64(sleeper.pid()))},
        {"our program without /svc", QByteArray::number(qint64(notService.pid()))},
        {"a pid that no longer exists", "4000000"},
        {"no number", "abc"},
        {"zero", "0"},
        {"negative", "-5"},
    };
    for (const auto &c : stale) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeAll(kPidFile, c.text));
        // The init script convention for status: 1 is a dead service whose pid file remains, 3 is
        // a service that is not running. Stop counts as a success when there is nothing to stop,
        // and it removes the stale file, so the second status gives 3.
        EXPECT_EQ(runToEnd(kInitSource, status), 1);
        EXPECT_EQ(runToEnd(kInitSource, stop), 0);
        EXPECT_FALSE(QFile::exists(kPidFile));
        EXPECT_EQ(runToEnd(kInitSource, status), 3);
    }
    EXPECT_TRUE(sleeper.running());
    EXPECT_TRUE(notService.running());
    EXPECT_FALSE(signalPending(sleeper.pid(), SIGUSR1));
    EXPECT_FALSE(signalPending(notService.pid(), SIGUSR1));
}

// start returns once the pid file names the live service, so status
// agrees from then on and a second start finds it; a program that ends at
// once is a failed start.
TEST_F(DeliveredFiles, InitScriptStartsTheServiceInItsDirectory)
{
    replaceProgram(QStringLiteral(FAKE_SERVICE_PATH));
    // The service writes its pid file a while after it started.
    std::thread late([] {
        // start blocks this thread until the pid file exists, and the fake writes it only after
        // the go file, so the go has to come from another thread. The pause after the fake's first
        // sign of life shows that start really waits.
        pollUntil([] { return fakeServicePid() > 0; });
        QThread::msleep(1500);
        writeAll(kFakeGo, "go");
    });
    setenv("BRAMBLE", "1", 1);
    setenv("http_proxy", "http://proxy.invalid:3128", 1);
    const mode_t callerMask = umask(0);
    const int started = runToEnd(kInitSource, {QStringLiteral("start")});
    umask(callerMask);
    unsetenv("BRAMBLE");
    unsetenv("http_proxy");
    // Must be reached on every path, as destroying a std::thread that was not joined ends the
    // program. That is why the start's result is only stored above and checked after this line.
    late.join();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(runToEnd(kInitSource, {QStringLiteral("status")}), 0);
    const pid_t pid = fakeServicePid();
    // The number the script left valid must be that of the service itself and not of a shell that
    // launched it.
    EXPECT_EQ(pid, pid_t(readAll(kPidFile).toLongLong()));
    EXPECT_EQ(readAll(kFakeStarted).split('\n').mid(1),
              QList<QByteArray>({"/opt/kiv/bin", "/svc", ""}));
    // The caller's session and umask stay with the caller.
    const QByteArray environment = readAll(QStringLiteral("/proc/%1/environ").arg(pid));
    EXPECT_FALSE(environment.contains("BRAMBLE=")) << environment.toStdString();
    EXPECT_FALSE(environment.contains("http_proxy=")) << environment.toStdString();
    EXPECT_TRUE(readAll(QStringLiteral("/proc/%1/status").arg(pid)).contains("\nUmask:\t0022\n"));
    // A second start leaves the running one alone.
    EXPECT_EQ(runToEnd(kInitSource, {QStringLiteral("start")}), 0);
    // A second fake would have written its own pid into the record, so an unchanged number shows
    // that none was started.
    EXPECT_EQ(fakeServicePid(), pid);

    // Written before the stop. The fake looks for this file only after SIGUSR1, so it does not end
    // early, and once signalled it finishes without a further wait.
    ASSERT_TRUE(writeAll(kFakeRelease, "release"));
    EXPECT_EQ(runToEnd(kInitSource, {QStringLiteral("stop")}), 0);
    EXPECT_EQ(runToEnd(kInitSource, {QStringLiteral("status")}), 3);
    // An unknown action must give 2 and so differ from the failed start below, which gives 1.
    EXPECT_EQ(runToEnd(kInitSource, {QStringLiteral("bogus")}), 2);

    // A program that ends at once (as the service does when another
    // instance holds its lock without a pid file) did not start.
    replaceProgram(QStringLiteral("/bin/false"));
    EXPECT_EQ(runToEnd(kInitSource, {QStringLiteral("start")}), 1);
    EXPECT_EQ(runToEnd(kInitSource, {QStringLiteral("status")}), 3);
}

} // namespace
