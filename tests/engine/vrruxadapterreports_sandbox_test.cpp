// The engine adapter's report files and log collection, on hand-made
// reports and engine directories laid out by make-engine-dir.sh, with the
// fake engine's log script. Installed in /opt/kiv/bin, so the agent's own
// log script and document directory are the program's.
#include "engines/engine/vrruxadapter.h"
#include "enginetestsupport.h"
#include "global.h"
#include "logcapture.h"
#include "recordingauditsink.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace enginetest;

// These paths are absolute and shared by every test below. The suite setup deletes and rebuilds
// everything under /var/tmp/kiv, and the setup before each test empties the details and store
// directories, so a path added here needs the same clearing or one test's files reach the next.
const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
// Built from kStaging at static initialisation, which runs in order of declaration within one
// source file, so kStaging has to stay above it.
const QString kEngine = kStaging + "/rux81";
const QString kEngineWithoutScript = kStaging + "/rux81noscript";
const QString kSource = QStringLiteral("/var/tmp/kiv/bundle");
const QString kDetails = QStringLiteral("/var/log/rux");
const QString kStore = QStringLiteral("/var/tmp/kiv/logs");
const QString kAppScript = QStringLiteral("/opt/kiv/bin/gatherlogs.sh");

QString fixture(const QString &name)
{
    return QStringLiteral(REPORTS_DIR "/") + name;
}

// Replaces the whole file. A failed open or a short write both give false, so callers can assert
// on the one result. An existing file keeps its mode, which lets a test change a script's content
// and nothing else about it.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// An unreadable file and an empty one look the same here: both give an empty array.
QByteArray readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A file's modification time, seconds after a fixed instant.
void setAge(const QString &path, int seconds)
{
    // ReadWrite opens the file without truncating it, so the content survives while setFileTime
    // gets the open handle it needs.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Larger values mean newer files: 20 gives 08:00:20, which is later than the 08:00:10 given by
    // 10. Tests that depend on age set it this way instead of waiting between writes.
    ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2026, 1, 5), QTime(8, 0)).addSecs(seconds),
                              QFileDevice::FileModificationTime));
}

// Compares with all white space removed from both sides, so spacing and line breaks in the log do
// not matter. A test that cares about blanks has to search the raw text itself, as the "not xml"
// case of ExecutionErrorCode does.
bool logHolds(const LogCapture &log, const QString &text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return log.text().remove(space).contains(QString(text).remove(space));
}

// Collects one member of each entry in list order. A null entry gives an empty string instead of
// being skipped, so the result keeps the length and positions of the list and can be compared
// index by index.
QStringList fileNames(const HIntentList &list, const QString &member = "filename")
{
    QStringList names;
    for (const HSharedPtr &c : list) {
        bool ok = false;
        names << (c ? c->getString(member, ok) : QString());
    }
    return names;
}

void clearDirectory(const QString &path, const QStringList &patterns)
{
    QDir dir(path);
    for (const QString &name :
         dir.entryList(patterns, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::CaseSensitive)) {
        QFileInfo info(dir.filePath(name));
        // A symbolic link to a directory counts as a plain entry and is unlinked. Removing
        // recursively through it would delete the files of the link's target.
        if (info.isDir() && !info.isSymLink())
            QDir(info.filePath()).removeRecursively();
        else
            QFile::remove(info.filePath());
    }
}

class EngineReportsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Has to come before the removals below: the assertion leaves the function, so outside the
        // sandbox nothing under /var/tmp/kiv is deleted.
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD"))
            << "this test writes /opt/kiv, /tmp and /var/log and must run inside sim/sandbox";
        ASSERT_TRUE(CGlobal::applicationDirPath().startsWith("/opt/kiv/bin"));
        QDir("/var/tmp/kiv").removeRecursively();
        // mkdir fails if the directory still exists, so a zero here also proves that the removal
        // above worked. The mode is given explicitly to leave the directory closed to other users.
        ASSERT_EQ(mkdir("/var/tmp/kiv", 0700), 0);
        QDir().mkpath(kStaging);
        QDir().mkpath(kSource);
        QString error;
        ASSERT_TRUE(makeEngineDir(kEngine, {}, &error)) << error.toStdString();
        // Records the digests of the engine directory as just laid out, so it has to follow
        // makeEngineDir. The engine's script runs in one test and is refused in another after a
        // change of one byte, and both rest on this record. It is made once for the suite, so
        // tests must leave the engine's own files as they found them.
        ASSERT_EQ(CVRRUXAdapter(kEngine, kSource, nullptr, false, true).recordEngineDigests(), 0);
        ASSERT_TRUE(makeEngineDir(kEngineWithoutScript, {"--omit", "gatherlogs.sh"}, &error))
            << error.toStdString();
    }
    // Runs before each test and resets both the process-wide CGlobal state and the files that
    // earlier tests may have left. The two engine directories are costlier and survive the whole
    // suite. Archives in /opt/kiv/bin are not cleared here, so tests that leave some there remove
    // them themselves.
    void SetUp() override
    {
        clearFakeState();
        CGlobal::setTimeScale(1);
        CGlobal::resetSelfUpdateCheck();
        CGlobal::m_logDir = QDir("/var/tmp/kiv");
        CGlobal::m_workingDir = QDir("/var/tmp/kiv");
        // Only reports and log archives go, for example RUX_Combined_Report_1.xml and
        // Stage_RUX_KIV_Logs_host_1.tar.gz. The rest of the directory has to stay as it was when
        // its digests were recorded.
        clearDirectory(kEngine, {"*Combined_Report*.xml", "*_Logs_*"});
        QDir("/tmp/VRRUX").removeRecursively();
        QDir(kDetails).removeRecursively();
        QDir().mkpath(kDetails);
        QDir(kStore).removeRecursively();
        QDir("/var/tmp/kiv/rux").removeRecursively();
        // Each test starts without the agent's script and calls putAppScript when it needs one.
        QFile::remove(kAppScript);
    }
    // GatherlogsFailures speeds up the clock. Resetting it here also covers a test that ends early
    // on a failed assertion.
    void TearDown() override { CGlobal::setTimeScale(1); }

    // Places the fixture as RUX_Combined_Report_1.xml up to the number of copies, so copies = 2
    // produces the state with more than one report.
    void putReport(const QString &dir, const QString &fixtureName, int copies = 1)
    {
        QDir().mkpath(dir);
        for (int n = 1; n <= copies; ++n) {
            const QString target = dir + QStringLiteral("/RUX_Combined_Report_%1.xml").arg(n);
            // QFile::copy does not overwrite, so a report left by an earlier case in the same test
            // has to go first.
            QFile::remove(target);
            ASSERT_TRUE(QFile::copy(fixture(fixtureName), target));
        }
    }
    void putDetails(const QString &fixtureName, const QString &name, int age)
    {
        const QString target = kDetails + "/" + name;
        QFile::remove(target);
        ASSERT_TRUE(QFile::copy(fixture(fixtureName), target));
        // The time is set after the copy because copying creates a new file with a current
        // modification time.
        setAge(target, age);
    }
    // The agent's own log script: the fake's log mode, root-owned 0755.
    void putAppScript(mode_t mode = 0755)
    {
        // exec replaces the shell with the fake, and "$@" hands on the adapter's arguments
        // unchanged after --fake-gatherlogs. That is why the expected argument lists below start
        // with that switch.
        ASSERT_TRUE(writeText(kAppScript, QByteArray("#!/bin/sh\nexec '") + FAKERUX_PATH +
                                              "' --fake-gatherlogs \"$@\"\n"));
        // A newly created file gets its mode from the umask and is not executable, so the mode is
        // set explicitly. A caller can also ask for one that the adapter must refuse.
        ASSERT_EQ(chmod(QFile::encodeName(kAppScript).constData(), mode), 0);
    }
    void scenario(const QByteArray &gatherlogs)
    {
        ASSERT_TRUE(writeScenario("{\"gatherlogs\": " + gatherlogs + "}"));
    }

    LogCapture log;
};

// One row of the table for parseCombinedReport. An empty needsInstall or pending is checked as
// empty, while empty types or reasons and a null logLine mean that the check is left out. In
// types, a pair with nothing after the equals sign says that the component must have no type at
// all.
struct ReportCase {
    const char *name;
    const char *fixture;
    int copies;
    bool verify;
    int result;
    QStringList needsInstall;
    QStringList types; // "file=type" after the reading
    bool nothingToInstall;
    const char *agentComponent; // "" for none
    int failedDependencies;
    int signatureFailed;
    bool hasOmitted;
    QStringList pending;
    QStringList reasons;
    const char *logLine;
};

TEST_F(EngineReportsTest, CombinedReportCases)
{
    // The table keeps only a pointer into these bytes, so they live in a named variable that
    // outlasts the loop. A temporary would leave the pointer dangling.
    const QByteArray notice =
        ("The combined report xml file does not exists in " + kEngine).toUtf8();
    // Some rows differ in small ways. A dropped own component leaves the list empty but does not
    // set nothingToInstall, unlike a report without needs_install. With verify, a single SATA
    // driver alone sets the flag though it stays in the list, while two SATA drivers or one other
    // component do not. SATA with two others also leaves the flag clear, and the pending names are
    // then just the two others.
    const ReportCase cases[] = {
        {"no report",
         nullptr,
         0,
         false,
         1,
         {},
         {},
         false,
         "",
         0,
         0,
         false,
         {},
         {},
         notice.constData()},
        {"two valid reports",
         "combined-one.xml",
         2,
         false,
         1,
         {},
         {},
         false,
         "",
         0,
         0,
         false,
         {},
         {},
         "There are multiple reports found, Staging will fail."},
        {"not xml",
         "not-xml.xml",
         1,
         false,
         1,
         {},
         {},
         false,
         "",
         0,
         0,
         false,
         {},
         {},
         "Error in reading the mapping file"},
        {"no needs_install",
         "combined-none.xml",
         1,
         false,
         0,
         {},
         {},
         true,
         "",
         0,
         0,
         false,
         {},
         {},
         "needs to install components is empty in the combined report"},
        {"a single component",
         "combined-one.xml",
         1,
         false,
         0,
         {"bios-2.3.bin"},
         {"bios-2.3.bin=Firmware"},
         false,
         "",
         0,
         0,
         false,
         {},
         {},
         nullptr},
        {"three components",
         "combined-three.xml",
         1,
         false,
         0,
         {"nic-5.1.rpm", "kiv-6.8.0-3.linux.rpm", "tools-extra.rpm"},
         {"nic-5.1.rpm=Driver", "kiv-6.8.0-3.linux.rpm=", "tools-extra.rpm=Application"},
         false,
         "kiv-6.8.0-3.linux.rpm",
         3,
         1,
         true,
         {},
         {"kernel 5.14 or later", "", ""},
         "Reading 3 number of failed dependency components"},
        {"own component, lower build",
         "own-lower.xml",
         1,
         false,
         0,
         {},
         {},
         false,
         "",
         0,
         0,
         false,
         {},
         {},
         "Skipping KIV component[kiv-6.6.0-7.linux.rpm] to block rewrite"},
        {"own component, same version",
         "own-same.xml",
         1,
         false,
         0,
         {},
         {},
         false,
         "",
         0,
         0,
         false,
         {},
         {},
         "Skipping KIV component[kiv-6.7.0-7.linux.rpm] to block rewrite"},
        {"own component, newer",
         "own-newer.xml",
         1,
         false,
         0,
         {"kiv-6.8.0-7.linux.rpm"},
         {},
         false,
         "kiv-6.8.0-7.linux.rpm",
         0,
         0,
         false,
         {},
         {},
         nullptr},
        {"failed dependencies without their section",
         "failed-no-section.xml",
         1,
         false,
         0,
         {"bios-2.3.bin"},
         {},
         false,
         "",
         0,
         0,
         false,
         {},
         {},
         "Failed to read failed dependency components from report xml file"},
        {"verify: one SATA driver",
         "verify-sata-one.xml",
         1,
         true,
         0,
         {"tw-sata-ahci-rhel8-x86_64.rpm"},
         {},
         true,
         "",
         0,
         0,
         false,
         {},
         {},
         "SATA drivers are present"},
        {"verify: one other",
         "verify-other-one.xml",
         1,
         true,
         0,
         {"nic-5.1.rpm"},
         {},
         false,
         "",
         0,
         0,
         false,
         {},
         {},
         nullptr},
        {"verify: two SATA drivers",
         "verify-sata-two.xml",
         1,
         true,
         0,
         {"tw-sata-ahci-rhel8-x86_64.rpm", "tw-sata-raid-rhel8-x86_64.rpm"},
         {},
         false,
         "",
         0,
         0,
         false,
         {},
         {},
         nullptr},
        {"verify: SATA and two others",
         "verify-sata-plus-two.xml",
         1,
         true,
         0,
         {"nic-5.1.rpm", "tw-sata-ahci-rhel8-x86_64.rpm", "bios-2.3.bin"},
         {},
         false,
         "",
         0,
         0,
         false,
         {"nic-5.1.rpm", "bios-2.3.bin"},
         {},
         nullptr},
    };
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so the loop repeats the resets that each case
        // needs: the self-update state here and the previous case's reports below.
        CGlobal::resetSelfUpdateCheck();
        clearDirectory(kEngine, {"*Combined_Report*.xml"});
        if (c.fixture)
            putReport(kEngine, c.fixture, c.copies);
        CVRRUXAdapter adapter(kEngine, kSource, nullptr, false, true);
        HIntentList needs{HSharedPtr(new CHIntent())}; // emptied by every reading
        bool agent = false;
        QString agentFile;
        // Starting from the opposite of the expected value makes a reading that leaves the flag
        // untouched fail the comparison further down.
        bool nothing = !c.nothingToInstall; // the reading must set or clear it
        // A failed reading need not assign the flag, so it starts out false here. The failing rows
        // expect false, which means that the reading must not turn it on.
        if (c.result == 1)
            nothing = false;
        EXPECT_EQ(adapter.parseCombinedReport(needs, agent, agentFile, nothing, c.verify),
                  c.result);
        EXPECT_EQ(fileNames(needs), c.needsInstall);
        for (const QString &pair : c.types) {
            // Splits at the first equals sign: "bios-2.3.bin=Firmware" gives the file name and
            // "Firmware", and "kiv-6.8.0-3.linux.rpm=" gives an empty type.
            const QString file = pair.section('=', 0, 0);
            const QString type = pair.section('=', 1);
            for (const HSharedPtr &n : needs) {
                bool ok = false;
                if (n->getString("filename", ok) == file) {
                    bool has = false;
                    EXPECT_EQ(n->getString("typeofcomponent", has), type) << qPrintable(file);
                    // The flag from getString tells a missing type from one that is present, so an
                    // empty expectation demands that the member is absent.
                    EXPECT_EQ(has, !type.isEmpty()) << qPrintable(file);
                }
            }
        }
        EXPECT_EQ(nothing, c.nothingToInstall);
        EXPECT_EQ(agent, QString(c.agentComponent) != "");
        EXPECT_EQ(agentFile, QString(c.agentComponent));
        EXPECT_EQ(adapter.getFailedDependencyComponents().size(), c.failedDependencies);
        EXPECT_EQ(adapter.getSignatureFailedComponents().size(), c.signatureFailed);
        EXPECT_EQ(adapter.hasOmittedComponents(), c.hasOmitted);
        EXPECT_EQ(adapter.pendingComponentNames(), c.pending);
        if (!c.reasons.isEmpty()) {
            const HIntentList failed = adapter.getFailedDependencyComponents();
            EXPECT_EQ(fileNames(failed, "ComponentFileName"),
                      QStringList({"raid-1.0.rpm", "fc-2.0.rpm", "gpu-3.0.rpm"}));
            QStringList reasons = fileNames(failed, "ReasonForFailedDependency");
            // Turns the long text into a yes or no: a reason that is present becomes an empty
            // string and an absent one becomes "missing". The empty third entry in the table
            // therefore means that the signature text must be there, while the empty second entry
            // really means no text.
            reasons[2] = reasons[2].isEmpty() ? "missing" : ""; // the long signature text
            EXPECT_EQ(reasons, c.reasons);
            EXPECT_EQ(fileNames(adapter.getSignatureFailedComponents(), "ComponentFileName"),
                      QStringList{"gpu-3.0.rpm"});
        }
        if (c.logLine)
            EXPECT_TRUE(logHolds(log, c.logLine)) << c.logLine;
    }
}

// Records an installed "kiv" package of the given build in the sandbox's
// rpm database (--justdb: no file is touched), or none for build 0.
bool installAgentPackage(int build, QString &error)
{
    // Runs one command and reports success only for a normal exit with code 0. The error text is
    // overwritten by each call with the merged output, so it holds the output of the last command
    // run. A home directory, when given, replaces HOME so that rpmbuild does not pick up the
    // user's own macros.
    auto run = [&](const QString &program, const QStringList &args, const QString &home) {
        QProcess p;
        if (!home.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("HOME", home);
            p.setProcessEnvironment(env);
        }
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        // waitForFinished is false both on a timeout, here two minutes, and when the program did
        // not start. It has to be tested first, since the exit values mean something only after
        // the process has ended.
        const bool ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit &&
                        p.exitCode() == 0;
        error = QString::fromUtf8(p.readAll());
        return ok;
    };
    // The result is ignored because erasing fails when no package is recorded, which is a valid
    // starting state. Erasing first ensures that the database holds just the requested build
    // afterwards.
    run("rpm", {"-e", "--justdb", "--nodeps", "kiv"}, QString());
    if (build == 0)
        return true;
    // The directory is deleted when the function returns, so the built package has to be installed
    // before that.
    QTemporaryDir work;
    const QString b = work.path();
    const QString release = QString::number(build);
    // All of rpmbuild's output and its database are directed into the temporary directory. The
    // version is fixed and only the release varies: build 5 produces kiv-6.7.0-5.noarch.rpm, the
    // name that the install below expects.
    if (!run("rpmbuild",
             {"-bb", "--quiet", "--define", "_topdir " + b + "/top", "--define",
              "_dbpath " + b + "/db", "--define", "_tmppath " + b, "--define", "kiv_name kiv",
              "--define", "kiv_version 6.7.0", "--define", "kiv_release " + release,
              PACKAGE_SPEC_PATH},
             b))
        return false;
    // The rpm of Debian-based systems refuses to install packages unless --force-debian is given.
    return run("rpm",
               {"-i", "--justdb", "--nodeps", "--force-debian",
                b + "/top/RPMS/noarch/kiv-6.7.0-" + release + ".noarch.rpm"},
               QString());
}

// The agent's own component at the agent's own version stays only while
// it is a newer build than the installed package.
TEST_F(EngineReportsTest, OwnComponentAtTheAgentsVersionAgainstTheInstalledBuild)
{
    // The report offers build 7 of version 6.7.0. Against installed build 5 it is newer and stays;
    // against 7 and 9 it is dropped. With no package there is no build to compare with, and it is
    // dropped as well.
    struct Case {
        const char *name;
        int installedBuild; // 0: no package
        bool stays;
    } cases[] = {
        {"older build installed", 5, true},
        {"same build installed", 7, false},
        {"newer build installed", 9, false},
        {"no package", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        ASSERT_TRUE(installAgentPackage(c.installedBuild, error)) << error.toStdString();
        CGlobal::resetSelfUpdateCheck();
        putReport(kEngine, "own-same.xml");
        CVRRUXAdapter adapter(kEngine, kSource, nullptr, false, true);
        HIntentList needs;
        bool agent = false, nothing = false;
        QString file;
        EXPECT_EQ(adapter.parseCombinedReport(needs, agent, file, nothing, false), 0);
        EXPECT_EQ(fileNames(needs), c.stays ? QStringList{"kiv-6.7.0-7.linux.rpm"} : QStringList());
        EXPECT_EQ(agent, c.stays);
    }
    QString error;
    // The rpm database is not part of the reset before each test, so the package is removed here.
    // The other tests expect an own component of the same version to be dropped, which an older
    // installed build would change.
    installAgentPackage(0, error);
}

TEST_F(EngineReportsTest, DroppingTheOwnComponentIsAudited)
{
    // The returned state is shared, so the recorded calls can still be read after the sink has
    // been uninstalled.
    const std::shared_ptr<RecordingAuditSink::State> audit = RecordingAuditSink::install();
    {
        LogCapture local;
        putReport(kEngine, "own-lower.xml");
        CVRRUXAdapter adapter(kEngine, kSource, nullptr, false, true);
        HIntentList needs;
        bool agent = false, nothing = false;
        QString file;
        EXPECT_EQ(adapter.parseCombinedReport(needs, agent, file, nothing, false), 0);
        EXPECT_TRUE(needs.isEmpty());
        EXPECT_FALSE(nothing);
        // The audit has to be flushed while the sink is still installed, so that the message
        // reaches it before the uninstall.
        CGlobal::mp_logger->flushAudit();
    }
    RecordingAuditSink::uninstall();
    QString audited;
    for (const auto &call : audit->logs)
        if (call.kind == 7)
            audited += call.text;
    EXPECT_TRUE(audited.contains("Skipping KIV component[kiv-6.6.0-7.linux.rpm] to block rewrite "
                                 "to lower build number"))
        << audited.toStdString();
}

TEST_F(EngineReportsTest, TooDeepReportIsUnreadable)
{
    // The document is well formed, with 300 nested elements inside the root, so its refusal comes
    // from the depth and not from a syntax error. The adapter reports it just like a file that is
    // not XML.
    QByteArray xml = "<r>";
    for (int i = 0; i < 300; ++i)
        xml += "<d>";
    for (int i = 0; i < 300; ++i)
        xml += "</d>";
    xml += "</r>";
    ASSERT_TRUE(writeText(kEngine + "/RUX_Combined_Report_1.xml", xml));
    CVRRUXAdapter adapter(kEngine, kSource, nullptr, false, true);
    HIntentList needs;
    bool agent = false, nothing = false;
    QString file;
    EXPECT_EQ(adapter.parseCombinedReport(needs, agent, file, nothing, false), 1);
    EXPECT_TRUE(logHolds(log, "Error in reading the mapping file"));
}

TEST_F(EngineReportsTest, OfflineFallbackOnlyToAPrivateRootDirectory)
{
    // SetUp has removed the reports from the engine directory, so the default path is empty in all
    // three cases and only the fallback can supply one. The log line tells that the fallback was
    // looked at, not that it was accepted: it also appears in the world-writable case, which
    // fails.
    const QString fallback = "/tmp/VRRUX/localhost";
    const QString line = "The combined report xml file was not found in default path checking "
                         "in /tmp/VRRUX/localhost path as well";
    struct Case {
        const char *name;
        bool offline;
        mode_t mode;
        int result;
        bool fallbackLine;
    } cases[] = {
        {"offline, private directory", true, 0755, 0, true},
        {"offline, world-writable directory", true, 0777, 1, true},
        {"online", false, 0755, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture local;
        QDir("/tmp/VRRUX").removeRecursively();
        ASSERT_EQ(mkdir("/tmp/VRRUX", 0755), 0);
        putReport(fallback, "combined-one.xml");
        // The mode is set after the directory exists because the umask would strip the write bits
        // of 0777 at creation. The parent stays 0755 throughout, so the result depends on this
        // directory's mode alone.
        ASSERT_EQ(chmod(QFile::encodeName(fallback).constData(), c.mode), 0);
        CVRRUXAdapter adapter(kEngine, kSource, nullptr, c.offline, true);
        HIntentList needs;
        bool agent = false, nothing = false;
        QString file;
        EXPECT_EQ(adapter.parseCombinedReport(needs, agent, file, nothing, false), c.result);
        EXPECT_EQ(needs.size(), c.result == 0 ? 1 : 0);
        EXPECT_EQ(logHolds(local, line), c.fallbackLine);
    }
}

TEST_F(EngineReportsTest, ExecutionErrorCode)
{
    struct Case {
        const char *name;
        // In the second case file b is older, at 10 seconds, and file a newer, at 20. The expected
        // code comes from a, so taking the last name in order would give the wrong one.
        QStringList files; // fixture:name:age
        const char *code;
        const char *logLine;
    } cases[] = {
        {"empty directory", {}, "", nullptr},
        {"newest by modification time",
         {"details-startup.xml:RUX_Execution_Details_b.xml:10",
          "details-nodes.xml:RUX_Execution_Details_a.xml:20"},
         "RUX.Node.LastError",
         nullptr},
        {"start-up error",
         {"details-startup.xml:RUX_Execution_Details_1.xml:0"},
         "RUX.Startup.BadInputFile",
         nullptr},
        {"start-up error without its report",
         {"details-startup-noreport.xml:RUX_Execution_Details_1.xml:0"},
         "",
         "<errorreport> element does not exist in file"},
        {"localhost node without error",
         {"details-noerror.xml:RUX_Execution_Details_1.xml:0"},
         "",
         "<error> element does not exist in file"},
        {"not xml", {"not-xml.xml:RUX_Execution_Details_1.xml:0"}, "", "is not xml formatted file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture local;
        // The directory is rebuilt for each case, since a file left from the previous one could
        // count as the newest.
        QDir(kDetails).removeRecursively();
        QDir().mkpath(kDetails);
        for (const QString &f : c.files)
            putDetails(f.section(':', 0, 0), f.section(':', 1, 1), f.section(':', 2).toInt());
        EXPECT_EQ(CVRRUXAdapter::getExecutionErrorCode(), QString(c.code));
        if (c.logLine)
            EXPECT_TRUE(logHolds(local, c.logLine)) << c.logLine;
        if (QString(c.name) == "not xml") // the warning keeps its two blanks
            EXPECT_TRUE(local.text().contains(
                QRegularExpression("or the file\\s{2,}/var/log/rux/RUX_Execution_Details_1")));
        // With no details file there is nothing to name, so the log must not mention one.
        if (c.files.isEmpty())
            EXPECT_FALSE(local.text().contains("RUX_Execution_Details"));
    }
}

TEST_F(EngineReportsTest, RemoveExecutionDetailsFiles)
{
    // Having nothing to remove counts as success.
    EXPECT_EQ(CVRRUXAdapter::removeExecutionDetailsFiles(), 0);
    for (const char *n : {"RUX_Execution_Details_1.xml", "RUX_Execution_Details_2.xml",
                          "RUX_Execution_Details_3.xml"})
        ASSERT_TRUE(writeText(kDetails + "/" + n, "<x/>"));
    ASSERT_TRUE(writeText(kDetails + "/other.xml", "<x/>"));
    EXPECT_EQ(CVRRUXAdapter::removeExecutionDetailsFiles(), 0);
    EXPECT_EQ(QDir(kDetails).entryList(QDir::Files), QStringList{"other.xml"});

    // A directory that has a matching name and is not empty cannot be removed like a file. The
    // call has to report 1 but still go on to the remaining matches: file y is gone afterwards,
    // and the content of the directory is untouched.
    const QString stuck = kDetails + "/RUX_Execution_Details_x.xml";
    ASSERT_TRUE(QDir().mkpath(stuck));
    ASSERT_TRUE(writeText(stuck + "/inside", "x"));
    ASSERT_TRUE(writeText(kDetails + "/RUX_Execution_Details_y.xml", "<x/>"));
    EXPECT_EQ(CVRRUXAdapter::removeExecutionDetailsFiles(), 1);
    EXPECT_FALSE(QFileInfo::exists(kDetails + "/RUX_Execution_Details_y.xml"));
    EXPECT_TRUE(QFileInfo::exists(stuck + "/inside"));
}

TEST_F(EngineReportsTest, GatherlogsChoosesTheScriptAndItsArguments)
{
    scenario(R"({"archive": "RUX_KIV_Logs_host_1.tar.gz"})");
    QString archive;
    // Neither script.
    {
        LogCapture local;
        // The engine directory does hold a script, yet it is not used when the agent's is asked
        // for and missing. The other direction does fall back, as the case "engine's script
        // preferred but missing" shows.
        EXPECT_FALSE(
            CVRRUXAdapter::gatherlogs("Stage", false, false, kEngine, archive, false, false));
        EXPECT_TRUE(logHolds(local, "Unable to collect logs ; gatherlogs file doesn't exist"));
        EXPECT_TRUE(records().isEmpty());
    }
    putAppScript();
    struct Case {
        const char *name;
        bool preferEngine;
        bool kivlogs;
        bool debugDir;
        bool workingDirExists;
        const char *cwd;
        QStringList argv;
    } cases[] = {
        {"engine's script preferred",
         true,
         false,
         true,
         true,
         "/var/tmp/kiv/stagingdirectory/rux81",
         {"--fake-gatherlogs", "--debuglogdir",
          "/var/tmp/kiv/stagingdirectory/rux81/ruxdebuglogdir"}},
        {"agent's script",
         false,
         true,
         false,
         true,
         "/opt/kiv/bin",
         {"--fake-gatherlogs", "-kivlogs"}},
        {"engine's script preferred but missing",
         true,
         false,
         false,
         true,
         "/opt/kiv/bin",
         {"--fake-gatherlogs"}},
        {"no working directory",
         false,
         true,
         true,
         false,
         "/opt/kiv/bin",
         {"--fake-gatherlogs", "--debuglogdir",
          "/var/tmp/kiv/stagingdirectory/rux81/ruxdebuglogdir", "-kivlogs"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture local;
        // Empties the fake's records, so that lastRecord below belongs to this case. The scenario
        // is written again afterwards.
        clearFakeState();
        scenario(R"({"archive": "RUX_KIV_Logs_host_1.tar.gz"})");
        CGlobal::m_workingDir = QDir(c.workingDirExists ? "/var/tmp/kiv" : "/var/tmp/kiv/none");
        // The end of the case's name selects the engine directory, so renaming that case changes
        // what it tests.
        const QString engine = QString(c.name).endsWith("missing") ? kEngineWithoutScript : kEngine;
        EXPECT_TRUE(CVRRUXAdapter::gatherlogs("Stage", c.preferEngine, false, engine, archive,
                                              c.kivlogs, c.debugDir))
            << local.text().toStdString();
        // The archive stays in the directory of the script that ran and gets the label and an
        // underscore in front: "Stage" and RUX_KIV_Logs_host_1.tar.gz give
        // Stage_RUX_KIV_Logs_host_1.tar.gz.
        EXPECT_EQ(archive, QString(c.cwd) + "/Stage_RUX_KIV_Logs_host_1.tar.gz");
        EXPECT_TRUE(QFileInfo(archive).isFile());
        const QJsonObject r = lastRecord();
        EXPECT_EQ(r.value("cwd").toString(), QString(c.cwd));
        QStringList argv;
        for (const QJsonValue &v : r.value("argv").toArray())
            argv << v.toString();
        // The first element is the program itself, so the comparison starts at the second.
        EXPECT_EQ(argv.mid(1), c.argv);
        // The staging directory names the debug logs, with or without a
        // working directory.
        EXPECT_FALSE(logHolds(local, "TEMP path is empty passing"));
        // Three of the cases write the same name into /opt/kiv/bin, so each one removes its
        // archive before the next.
        QFile::remove(archive);
    }
}

// A label's archive from an earlier run does not stop the next gathering;
// a directory under that name does, and stays.
TEST_F(EngineReportsTest, GatherlogsReplacesAnEarlierArchiveOfTheLabel)
{
    putAppScript();
    const QString stale = QStringLiteral("/opt/kiv/bin/Stage_RUX_KIV_Logs_host_1.tar.gz");
    ASSERT_TRUE(writeText(stale, "stale"));
    QString archive;
    // The first pass replaces a file written by hand, the second the archive that the first pass
    // produced.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        scenario(R"({"archive": "RUX_KIV_Logs_host_1.tar.gz"})");
        EXPECT_TRUE(
            CVRRUXAdapter::gatherlogs("Stage", false, false, kEngine, archive, false, false))
            << log.text().toStdString();
        EXPECT_EQ(archive, stale);
        EXPECT_NE(readText(stale), QByteArray("stale"));
        EXPECT_FALSE(QFileInfo::exists("/opt/kiv/bin/RUX_KIV_Logs_host_1.tar.gz"));
    }
    ASSERT_TRUE(QFile::remove(stale));
    // The entry inside makes the directory impossible to replace by a plain rename or remove, and
    // it shows afterwards that nothing was deleted.
    ASSERT_TRUE(QDir().mkpath(stale + "/inside"));
    scenario(R"({"archive": "RUX_KIV_Logs_host_1.tar.gz"})");
    EXPECT_FALSE(CVRRUXAdapter::gatherlogs("Stage", false, false, kEngine, archive, false, false));
    EXPECT_TRUE(archive.isEmpty());
    EXPECT_TRUE(QFileInfo(stale + "/inside").isDir());
    QDir(stale).removeRecursively();
    // The failed run can leave the script's archive under its own name, and SetUp does not clear
    // this directory.
    QFile::remove("/opt/kiv/bin/RUX_KIV_Logs_host_1.tar.gz");
}

TEST_F(EngineReportsTest, GatherlogsStoresTheSixNewestArchives)
{
    putAppScript();
    QDir().mkpath(kStore);
    // The files are a minute apart, old0 the oldest. The new archive makes eight, so old0 and old1
    // have to go and old2 to old6 stay beside it. Archives of the labels Deploy and Stage are
    // counted together.
    for (int i = 0; i < 7; ++i) {
        const QString name = kStore + QStringLiteral("/Deploy_RUX_KIV_Logs_old%1.tar.gz").arg(i);
        ASSERT_TRUE(writeText(name, "old"));
        setAge(name, i * 60);
    }
    ASSERT_TRUE(writeText(kStore + "/unrelated.tar.gz", "keep"));
    // As old as old0, the first to be dropped, so it survives because of its name and not its age.
    setAge(kStore + "/unrelated.tar.gz", 0);
    scenario(R"({"archive": "RUX_KIV_Logs_new.tar.gz"})");
    QString archive;
    EXPECT_TRUE(CVRRUXAdapter::gatherlogs("Stage", false, true, kEngine, archive, false, false));
    EXPECT_EQ(archive, QString("/opt/kiv/bin/Stage_RUX_KIV_Logs_new.tar.gz"));
    // With storing requested the archive is moved, yet the returned path still names its place
    // beside the script.
    EXPECT_FALSE(QFileInfo::exists(archive));
    EXPECT_TRUE(logHolds(log, "Gatherlogs copied to /var/tmp/kiv/logs directory successfully"));
    QStringList kept = QDir(kStore).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(kept,
              QStringList({"Deploy_RUX_KIV_Logs_old2.tar.gz", "Deploy_RUX_KIV_Logs_old3.tar.gz",
                           "Deploy_RUX_KIV_Logs_old4.tar.gz", "Deploy_RUX_KIV_Logs_old5.tar.gz",
                           "Deploy_RUX_KIV_Logs_old6.tar.gz", "Stage_RUX_KIV_Logs_new.tar.gz",
                           "unrelated.tar.gz"}));
}

TEST_F(EngineReportsTest, GatherlogsFailures)
{
    putAppScript();
    // In the first three cases the script finishes but its output leads to no usable archive: a
    // name without the expected pattern, a file that does not exist, or a name containing a slash.
    // The last one runs into the time limit.
    struct Case {
        const char *name;
        QByteArray gatherlogs;
        const char *logLine;
    } cases[] = {
        {"no archive named", R"({"archive": "some.tar.gz"})", "Error while locating logs file"},
        {"named but not written", R"({"archive": "", "print": "RUX_KIV_Logs_ghost.tar.gz"})",
         "Error while locating logs file"},
        {"a name with a slash",
         R"({"archive": "RUX_KIV_Logs_a.tar.gz", "print": "RUX_KIV_Logs_x/../RUX_KIV_Logs_a.tar.gz"})",
         "Error while locating logs file"},
        {"a hanging script", R"({"archive": "RUX_KIV_Logs_h.tar.gz", "hang": true})",
         "Error while running gatherlogs process"},
    };
    CGlobal::setTimeScale(100); // 300,000 ms become 3 s
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture local;
        clearFakeState();
        scenario(c.gatherlogs);
        // Filled beforehand to show that a failed run clears the caller's string instead of
        // leaving it alone.
        QString archive = "left over";
        EXPECT_FALSE(
            CVRRUXAdapter::gatherlogs("Stage", false, true, kEngine, archive, false, false));
        EXPECT_TRUE(archive.isEmpty());
        EXPECT_TRUE(logHolds(local, c.logLine)) << c.logLine;
        EXPECT_TRUE(QDir("/opt/kiv/bin").entryList({"Stage_*"}).isEmpty());
        EXPECT_TRUE(QDir(kStore).entryList(QDir::Files).isEmpty());
        // A failed run may leave the script's archive under its own name, which the next case must
        // not find.
        clearDirectory("/opt/kiv/bin", {"*.tar.gz"});
    }
}

TEST_F(EngineReportsTest, GatherlogsRefusesAChangedOrOpenScript)
{
    scenario(R"({"archive": "RUX_KIV_Logs_r.tar.gz"})");
    QString archive;
    // One byte of the engine's script changed since stage.
    const QString script = kEngine + "/gatherlogs.sh";
    const QByteArray original = readText(script);
    QByteArray changed = original;
    // Swaps the last byte for a different one, a space or else a newline, and keeps the length, so
    // a comparison of sizes would not notice the change. The file must not be empty.
    changed[changed.size() - 1] = changed.at(changed.size() - 1) == ' ' ? '\n' : ' ';
    ASSERT_TRUE(writeText(script, changed));
    EXPECT_FALSE(CVRRUXAdapter::gatherlogs("Stage", true, false, kEngine, archive, false, false));
    // No record means that the script was refused before it started, not that it ran and failed.
    EXPECT_TRUE(records().isEmpty());
    EXPECT_TRUE(logHolds(log, "Refusing to run " + script));
    // The engine directory is shared by the suite and its digests are not recorded again, so the
    // exact original bytes have to return.
    ASSERT_TRUE(writeText(script, original));

    // The agent's script writable by others.
    putAppScript(0757);
    // Mode 0757 differs from the accepted 0755 only in the write bit for others, so that bit alone
    // causes the refusal.
    EXPECT_FALSE(CVRRUXAdapter::gatherlogs("Stage", false, false, kEngine, archive, false, false));
    EXPECT_TRUE(records().isEmpty());
    EXPECT_TRUE(archive.isEmpty());
    EXPECT_TRUE(logHolds(log, "Refusing to run " + kAppScript));
}

} // namespace
