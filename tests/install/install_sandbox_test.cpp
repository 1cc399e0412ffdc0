// The installer end to end: kiv-updatetool installs real rpm and deb
// packages into the sandbox's own databases, with the real audit log
// writing to the sandbox's syslog listener. A PATH stub in front of rpm
// records the argument vector of every call (a line feed in an argument as
// "\n"), answers rpm's version query
// with a chosen version and hands every other call on.
#include "engines/install/install.h"
#include "installtestsupport.h"

#include "kivconstants.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

using namespace installtest;

namespace {

// The heading that opens an entry in the component log. The tests count it in the handed-on text
// to tell how many entries came back: 1 after a single attempt, 2 after a retry.
const QString kBanner = KIVConst::COMPONENT_LOG_HEADING;

// What one run of kiv-updatetool reported. Install::install fills it from the "name: value" lines
// the tool prints; a field whose line is absent keeps its default, so a status of -1 means that no
// status line was printed.
struct Outcome {
    int status = -1;
    QString result;
    QString options;
    QString pid;
    QString logPath;
    // Everything the tool printed after its "text:" line, without the line end the tool adds
    // itself. This is the component log text handed back to the caller, not the agent's own log.
    QString text;
    // The content of the file at logPath, read once the tool has ended. It is empty if that file
    // could not be opened.
    QString agentLog;
};

// True when the agent's log holds the text; blanks and line ends are
// ignored, as the logger wraps long messages.
bool inLog(const Outcome &o, const QString &text)
{
    return squash(o.agentLog).contains(squash(text));
}

// A file that cannot be opened reads as empty, just like an empty one. rpmCalls relies on this:
// after the record file is removed and before any stub runs, it yields an empty list instead of an
// error.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// rpm and dpkg are only ever handed the installer's private copy, under a
// generated plain name.
bool isPrivateCopy(const QString &path, const QString &ending)
{
    // The pattern is anchored at both ends, so nothing may stand before or after the path.
    // "/var/tmp/kiv/pkgcopy.Ab12Cd/pkg-1.rpm" matches and captures ".rpm"; asked for ".deb", the
    // same path is refused by the comparison of the captured ending.
    static const QRegularExpression copy(
        QStringLiteral("^/var/tmp/kiv/pkgcopy\\.[A-Za-z0-9]{6}/pkg-[0-9]+(\\.rpm|\\.deb)$"));
    const QRegularExpressionMatch m = copy.match(path);
    return m.hasMatch() && m.captured(1) == ending;
}

// One recorded rpm call: these arguments, then a private copy.
[[maybe_unused]] bool isCallOnCopy(const QString &call, const QString &arguments)
{
    // For the call "[-Uvh][/var/tmp/kiv/pkgcopy.Ab12Cd/pkg-1.rpm]" and the arguments "[-Uvh]",
    // mid(7) drops the six characters of the arguments and the next bracket, and chopped(1) the
    // closing one. A further argument in between would leave "][" in the remaining text, which the
    // path pattern refuses. The callers are in the rpm-only tests, hence the maybe_unused.
    return call.startsWith(arguments + QLatin1Char('[')) && call.endsWith(QLatin1Char(']')) &&
           isPrivateCopy(call.mid(arguments.size() + 1).chopped(1), QStringLiteral(".rpm"));
}

// Runs the real tool against the sandbox and offers the questions the tests ask afterwards. The
// directory for built packages is shared by the whole suite, while the stub directory, the call
// record and the changed PATH belong to one test. The package databases are shared too, so a test
// that leaves a package behind can change what a later one finds.
class Install : public ::testing::Test
{
protected:
    // The directory is made on the heap because it must exist from before the first test until
    // after the last, while gtest makes a new fixture object for each test.
    static void SetUpTestSuite()
    {
        s_base = new QTemporaryDir();
        ASSERT_TRUE(s_base->isValid());
    }
    static void TearDownTestSuite()
    {
        delete s_base;
        s_base = nullptr;
    }

    // PATH has to be saved before useRpmVersion changes it, and m_calls set before the stub's text
    // is built from it. Each test thus starts with a stub that reports 4.11.3; a test that needs
    // another version calls useRpmVersion again.
    void SetUp() override
    {
        ASSERT_TRUE(m_stubs.isValid());
        m_path = qgetenv("PATH");
        m_calls = m_stubs.filePath(QStringLiteral("rpm-calls"));
        useRpmVersion(QStringLiteral("4.11.3"));
    }
    // The environment belongs to the process, not to the fixture. Without this, later tests would
    // start with a PATH naming a stub directory that was deleted together with m_stubs.
    void TearDown() override { qputenv("PATH", m_path); }

    // rpm's version as the installer's query sees it; the calls recorded.
    void useRpmVersion(const QString &version)
    {
        // The stub keeps the full argument list in "all" before it shifts, so the real rpm still
        // gets the --dbpath that the record leaves out. A call "rpm --dbpath DIR -q --qf
        // %{VERSION} rpm" is recorded as "[-q][--qf][%{VERSION}][rpm]" and answered without
        // reaching the real rpm. QString's arg replaces only a percent sign followed by a digit,
        // so %{VERSION} and printf's %s survive it.
        const QString path = m_stubs.filePath(QStringLiteral("rpm"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The agent names the system's database first: recorded without it.
        f.write(QStringLiteral("#!/bin/bash\n"
                               "all=(\"$@\")\n"
                               "[ \"$1\" = --dbpath ] && shift 2\n"
                               "for a; do printf '[%s]' \"${a//$'\\n'/\\\\n}\"; done >>'%2'; "
                               "echo >>'%2'\n"
                               "if [ \"$*\" = \"-q --qf %{VERSION} rpm\" ]; then printf %s '%1'; "
                               "exit 0; fi\n"
                               "exec /usr/bin/rpm \"${all[@]}\"\n")
                    .arg(version, m_calls)
                    .toUtf8());
        // The file has to be closed before anything runs it: the text may still sit in Qt's
        // buffer, and Linux refuses to execute a file that is open for writing.
        f.close();
        // Without the execute bit the search along PATH would pass over the stub and find the real
        // rpm, and no call would be recorded.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
        // Built from the saved m_path and not from the current PATH, so a second call in the same
        // test does not put the stub directory in twice.
        qputenv("PATH", m_stubs.path().toLocal8Bit() + ':' + m_path);
    }
    // A stub that records the tool's calls, "tool[arg]...", beside rpm's.
    void recordCalls(const QString &tool)
    {
        // The stub is found because SetUp has already put this directory first in PATH. It appends
        // to the same file as rpm's stub, so the order of calls across tools is kept. Unlike rpm's
        // lines, these start with the tool's name, such as "dpkg-query[-W]...".
        const QString path = m_stubs.filePath(tool);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral(
                    "#!/bin/bash\n"
                    "{ printf %s '%1'; for a; do printf '[%s]' \"${a//$'\\n'/\\\\n}\"; done; "
                    "echo; } "
                    ">>'%2'\n"
                    "exec /usr/bin/%1 \"$@\"\n")
                    .arg(tool, m_calls)
                    .toUtf8());
        // Closed before it can be run, for the same reason as rpm's stub.
        f.close();
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
    }
    // One string per recorded call, oldest first, including the calls of tools stubbed by
    // recordCalls. Splitting at line feeds is sound because the stubs write a line feed inside an
    // argument as the two characters "\n".
    QStringList rpmCalls() const
    {
        return readAll(m_calls).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // A package built into the directory (made once per directory name).
    static QString build(const QString &dirName, const QStringList &arguments)
    {
        // Returns what the package maker prints, which the tests use as the path of the new
        // package. The checks here are EXPECT and not ASSERT because gtest's fatal checks can only
        // be used in functions that return nothing; after a failed build the caller therefore goes
        // on with whatever was printed.
        const QString dir = s_base->filePath(dirName);
        EXPECT_TRUE(QDir().mkpath(dir));
        const ToolRun r = run(QStringLiteral(MAKE_PACKAGES_PATH),
                              QStringList{QStringLiteral("--out"), dir} + arguments);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return QString::fromLocal8Bit(r.out).trimmed();
    }

    // Runs "kiv-updatetool install DIRECTORY FILE [MORE]..." and takes its output apart. The extra
    // arguments carry the installer options as well as the tool's own switches, such as
    // --self-update and --timeout.
    static Outcome install(const QString &directory, const QString &file,
                           const QStringList &more = {})
    {
        // The agent's log of this run alone.
        QDir logs(QStringLiteral("/var/tmp/kiv"));
        for (const QString &name : logs.entryList({QStringLiteral("kiv-updatetool*")}, QDir::Files))
            logs.remove(name);
        const ToolRun r =
            run(qEnvironmentVariable("KIV_BUILD_DIR") + QStringLiteral("/bin/kiv-updatetool"),
                QStringList{QStringLiteral("install"), directory, file} + more);
        Outcome o;
        const QString out = QString::fromUtf8(r.out);
        // The first "text:" line parts the fields from the log text, so a line of the log that
        // looks like "status: 5" is never read as a field. If the marker is missing, the test
        // fails here but goes on, and left(-1) then hands the whole output to the loop.
        const int at = out.indexOf(QStringLiteral("\ntext:\n"));
        EXPECT_GE(at, 0) << out.toStdString() << r.err.toStdString();
        for (const QString &line : out.left(at).split(QLatin1Char('\n'))) {
            // Only the first ": " parts name from value. The second call takes everything from
            // there to the end, so "options: a: b" gives the value "a: b".
            const QString name = line.section(QStringLiteral(": "), 0, 0);
            const QString value = line.section(QStringLiteral(": "), 1);
            if (name == QStringLiteral("status"))
                o.status = value.toInt();
            else if (name == QStringLiteral("result"))
                o.result = value;
            else if (name == QStringLiteral("options"))
                o.options = value;
            else if (name == QStringLiteral("pid"))
                o.pid = value;
            else if (name == QStringLiteral("log"))
                o.logPath = value;
        }
        // The marker "\ntext:\n" is seven characters long: a line feed, the five of "text:" and
        // another line feed.
        o.text = out.mid(at + 7);
        o.text.chop(1); // the tool's own line end
        o.agentLog = readAll(o.logPath);
        return o;
    }

    // The attempt count the last run logged for the file; -1 for none.
    static int attempts(const Outcome &o, const QString &file)
    {
        // The file name is escaped because its dots would otherwise match any character. The loop
        // keeps the last match, so a log that holds "1 time(s)" and then "2 time(s)" gives 2. A
        // count of 0 is a logged zero and differs from -1, where no such line was found.
        const QRegularExpression re(QStringLiteral("Component %1 had been attempted to install "
                                                   "(\\d+) time\\(s\\)")
                                        .arg(QRegularExpression::escape(file)));
        int count = -1;
        auto it = re.globalMatch(o.agentLog);
        while (it.hasNext())
            count = it.next().captured(1).toInt();
        return count;
    }

    static bool rpmInstalled(const QString &name)
    {
        // The full path goes round the stub in PATH, so this question adds nothing to the recorded
        // calls and is answered from the real database. "rpm -q" exits non-zero when the package
        // is not installed.
        return run(QStringLiteral("/usr/bin/rpm"), {QStringLiteral("-q"), name}).exitCode == 0;
    }
    static bool debInstalled(const QString &name)
    {
        // The exit code alone is not enough: dpkg-query also succeeds for a package that is merely
        // unpacked or has only its configuration files left. The full status text tells these
        // apart, as "install ok unpacked" does not count here.
        const ToolRun r = run(QStringLiteral("dpkg-query"),
                              {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), name});
        return r.exitCode == 0 && r.out.contains("install ok installed");
    }

    // The syslog summary of the installation, which the listener files a
    // little after it arrives.
    static bool syslogHas(const QString &line)
    {
        const QString syslog =
            qEnvironmentVariable("KIV_SIM_RECORD") + QStringLiteral("/syslog.log");
        // With the multiline option the "$" stands for the end of any line. This keeps "x.rpm
        // Installation Success" from matching the line "x.rpm Installation Success, Reboot
        // Required".
        const QRegularExpression re(
            QStringLiteral("auditLog\\[\\d+\\]: %1$").arg(QRegularExpression::escape(line)),
            QRegularExpression::MultilineOption);
        // Up to 300 tries with pauses of 10 ms: about three seconds before the line counts as
        // missing. The file is read anew in each round.
        for (int i = 0; i < 300; ++i) {
            if (re.match(readAll(syslog)).hasMatch())
                return true;
            QThread::msleep(10);
        }
        return false;
    }

    // Waits for a detached process, which is no child of the test and so cannot be waited for in
    // the usual way; its entry under /proc is watched instead. 6000 rounds of 10 ms give it a
    // minute. The pid must not be empty, since "/proc/" itself always exists; the callers assert
    // that first.
    static void waitGone(const QString &pid)
    {
        for (int i = 0; i < 6000 && QFileInfo::exists(QStringLiteral("/proc/") + pid); ++i)
            QThread::msleep(10);
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/") + pid));
    }

    // Holds the built packages, one subdirectory per name given to build, for the whole suite.
    static QTemporaryDir *s_base;
    // Holds the stubs and, in some tests, the entry point's log or the blocking file. It is new
    // for each test and removed with the fixture.
    QTemporaryDir m_stubs;
    // PATH as it was before the stubs, used both to build the changed PATH and to restore it.
    QByteArray m_path;
    // The path of the file to which the stubs append their calls. Tests remove it just before the
    // install, so that only the calls of that install are counted.
    QString m_calls;
};

QTemporaryDir *Install::s_base = nullptr;

TEST_F(Install, AFileOfNoPackageKindOpensNoEntryAndHandsOnNoOtherPackagesLog)
{
    // An earlier installation left an entry in the component log.
    const QString dir = s_base->filePath(QStringLiteral("zip"));
    ASSERT_TRUE(QDir().mkpath(dir));
    // The banner's line feeds are turned into "\n" so that the shell command stays on one line;
    // printf makes them line feeds again. The entry left in the log is the bait: if the tool
    // handed on the last entry it found, the text checked below would be the earlier package's.
    ASSERT_EQ(run(QStringLiteral("sh"),
                  {QStringLiteral("-c"),
                   QStringLiteral("mkdir -p /var/kzq; printf '%1earlier package\\n' "
                                  ">>/var/kzq/Component.log")
                       .arg(QString(kBanner).replace(QLatin1Char('\n'), QStringLiteral("\\n")))})
                  .exitCode,
              0);
    QFile(QDir(dir).filePath(QStringLiteral("tool.zip"))).open(QIODevice::WriteOnly);
    const Outcome o = install(dir, QStringLiteral("tool.zip"));
    EXPECT_EQ(o.status, 96);
    EXPECT_EQ(o.result, QStringLiteral("UpdateInvalidOS"));
    // The count is logged as 0: the file is turned away before any attempt is counted. The text is
    // then the fixed message for a missing log instead of an entry.
    EXPECT_EQ(attempts(o, QStringLiteral("tool.zip")), 0);
    EXPECT_TRUE(o.agentLog.contains(QStringLiteral("The component is not a linux component")));
    EXPECT_EQ(o.text, QString(KIVConst::COMPONENT_LOG_MISSING));
    EXPECT_TRUE(syslogHas(QStringLiteral("tool.zip Installation Failed")));
}

// The judgement of real children: a child that a signal ended counts as
// crashed, whatever its signal's number would map to.
TEST(InstallJudgement, ExitCodesAndSignals)
{
    // One real shell run and the judgement expected for it. SIGHUP is signal 1 and SIGINT is
    // signal 2, the very numbers that as exit codes of a setup mean a reset and "already up to
    // date"; the signal rows show that the two are not mixed up. packageMode changes the meaning
    // of an exit code: 1 is a reset for a setup but a failure worth a retry for a package.
    struct Row {
        const char *label;
        const char *script;
        bool packageMode;
        const char *result;
        int resultCode; // 99: left as it was
        bool retry;
    } rows[] = {
        {"setup 0", "exit 0", false, "Success", 0, false},
        {"setup 1", "exit 1", false, "SystemResetRequired", 1, false},
        {"setup 2", "exit 2", false, "AlreadyUpToDate", 2, false},
        {"setup 3", "exit 3", false, "UpdateFailed", -1, true},
        {"setup 7", "exit 7", false, "UpdateFailed", -1, true},
        {"setup 4", "exit 4", false, "UpdateFailed", -1, false},
        {"setup killed by SIGHUP", "kill -HUP $$", false, "UpdateFailed", 99, false},
        {"setup killed by SIGINT", "kill -INT $$", false, "UpdateFailed", 99, false},
        {"package 1", "exit 1", true, "UpdateFailed", -1, true},
        // Exit 2 of a package manager installed nothing here.
        {"package 2", "exit 2", true, "UpdateFailed", -1, false},
        {"package killed by SIGHUP", "kill -HUP $$", true, "UpdateFailed", 99, false},
        {"package killed by SIGINT", "kill -INT $$", true, "UpdateFailed", 99, false},
    };
    // No package lies behind these runs, so the judgement has only the child's outcome and the
    // mode to go by.
    const QFileInfo noPackage(QStringLiteral("/nonexistent/none.rpm"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        CInstall::ChildOutcome outcome;
        ASSERT_EQ(CInstall::runChild(QStringLiteral("/"), QStringLiteral("/bin/sh"),
                                     {QStringLiteral("-c"), QLatin1String(row.script)}, 60000,
                                     outcome),
                  CInstall::ChildRun::Finished);
        QString result;
        // 99 is a value that no judged exit code in the table yields, so finding it afterwards
        // proves that the code was not written to.
        int code = 99;
        bool retry = false;
        CInstall::evaluateInstallResult(result, outcome, code, retry, row.packageMode, noPackage);
        EXPECT_EQ(result, QLatin1String(row.result));
        EXPECT_EQ(code, row.resultCode);
        EXPECT_EQ(retry, row.retry);
    }
}

// Covers the two ways a run can end without an exit code to judge. In the second, "exit 0" after
// the sleep keeps the shell from replacing itself with sleep, so there really is a child of the
// child that has to be ended too.
TEST(InstallJudgement, AChildThatDoesNotStartOrFinish)
{
    CInstall::ChildOutcome outcome;
    EXPECT_EQ(CInstall::runChild(QStringLiteral("/"), QStringLiteral("/nonexistent/program"), {},
                                 60000, outcome),
              CInstall::ChildRun::NotStarted);
    // The bound covers the child's own children: none outlives it.
    EXPECT_EQ(CInstall::runChild(QStringLiteral("/"), QStringLiteral("/bin/sh"),
                                 {QStringLiteral("-c"), QStringLiteral("sleep 301; exit 0")}, 300,
                                 outcome),
              CInstall::ChildRun::TimedOut);
    // Gives the killed processes a moment to leave the process table. The length 301 is used
    // nowhere else in these tests, so a hit in ps can only come from this run; the shell's own
    // arguments hold the same text, so the check covers parent and child.
    QThread::msleep(200);
    const ToolRun ps = run(QStringLiteral("ps"), {QStringLiteral("-eo"), QStringLiteral("args")});
    EXPECT_FALSE(ps.out.contains("sleep 301")) << ps.out.toStdString();
}

#ifndef UBUNTU_IDENTITY

// rpm's version query, as the installer's shell hands it on.
const QString kVersionQuery = QStringLiteral("[-q][--qf][%{VERSION}][rpm]");

// One plain package, the way it is installed and everything expected afterwards. The tool's status
// and the result text are separate facts: a missing dependency still gives status 0, and only the
// result tells of the failure.
struct PlainRow {
    const char *label;
    const char *rpmVersion;
    QStringList package; // make-packages KIND NAME VERSION [OPTION]...
    QStringList options;
    // Whether the reboot marker file is put in place before the install, as a package asking for a
    // restart would leave it.
    bool marker;
    int status;
    const char *result;
    int attempts;
    bool installed;
    const char *textEnd; // the log text's end; null: not checked
    const char *syslog;  // after the file name
    // Every rpm run after the install: the version query or none.
    QStringList laterRuns;
};

TEST_F(Install, PlainRpms)
{
    const QString markerPath = KIVConst::RPM_REBOOT_MARKER;
    const PlainRow rows[] = {
        {"installs cleanly",
         "4.18.0",
         {"rpm", "plain", "1.0"},
         {"-Uvh"},
         false,
         0,
         "Success",
         1,
         true,
         "Return Code:\t0\n",
         "Installation Success",
         {}},
        {"a missing capability with rpm 4.11",
         "4.11.3",
         {"rpm", "needy", "1.0", "--requires", "nosuchcap"},
         {"-Uvh", "--replacefiles", "--replacepkgs"},
         false,
         0,
         "UpdateDependencyFailure",
         1,
         false,
         nullptr,
         "Installation Failed",
         {kVersionQuery}},
        {"the reboot marker",
         "4.18.0",
         {"rpm", "marked", "1.0"},
         {"-Uvh"},
         true,
         0,
         "SystemResetRequired",
         1,
         true,
         "Return Code:\t1\n",
         "Installation Success, Reboot Required",
         {}},
        {"a description asking for a reboot",
         "4.18.0",
         {"rpm", "rebooty", "1.0", "--component-xml",
          "<product_version><installation><reboot_required value=\"yes\"/></installation>"
          "</product_version>"},
         {"-Uvh"},
         false,
         0,
         "SystemResetRequired",
         1,
         true,
         "Return Code:\t1\n",
         "Installation Success, Reboot Required",
         {}},
    };
    for (const PlainRow &row : rows) {
        SCOPED_TRACE(row.label);
        // Must come before the install, as the tool asks the stub. Only the row with the missing
        // capability expects the version to be asked for; the others would fail if a query turned
        // up.
        useRpmVersion(QLatin1String(row.rpmVersion));
        const QString path = build(QStringLiteral("plain"), row.package);
        const QFileInfo info(path);
        if (row.marker)
            ASSERT_TRUE(QFile(markerPath).open(QIODevice::WriteOnly));
        // Removed after the package was built, so that only the calls of the install that follows
        // are in the record.
        QFile::remove(m_calls);
        const Outcome o = install(info.path(), info.fileName(), row.options);
        // One rpm run installs and judges a plain package: its name and
        // reboot fact come from its own header, rpm's version only where
        // it decides the follow-up.
        const QStringList calls = rpmCalls();
        // Fatal on purpose, as calls[0] is read next. The row with the missing capability expects
        // two calls, the install and the version query; the others expect one.
        ASSERT_EQ(calls.size(), 1 + row.laterRuns.size()) << calls.join('\n').toStdString();
        // Joining with "][" and adding the outer brackets rebuilds the stub's format: the options
        // "-Uvh" and "--replacefiles" become "[-Uvh][--replacefiles]". The package path has to
        // follow directly.
        EXPECT_TRUE(isCallOnCopy(calls[0], QLatin1Char('[') + row.options.join("][") + ']'))
            << calls[0].toStdString();
        EXPECT_EQ(calls.mid(1), row.laterRuns);
        EXPECT_EQ(o.status, row.status);
        EXPECT_EQ(o.result, QLatin1String(row.result));
        EXPECT_EQ(attempts(o, info.fileName()), row.attempts);
        EXPECT_EQ(rpmInstalled(row.package[1]), row.installed);
        // The run has to use up the marker. One left behind would make the next row's clean
        // install look like one that needs a restart.
        EXPECT_FALSE(QFileInfo::exists(markerPath));
        // One heading means that the text holds this run's entry alone, although the rows write to
        // the same component log.
        EXPECT_EQ(o.text.count(kBanner), 1) << o.text.toStdString();
        if (row.textEnd)
            EXPECT_TRUE(o.text.endsWith(QLatin1String(row.textEnd))) << o.text.toStdString();
        EXPECT_TRUE(syslogHas(info.fileName() + QLatin1Char(' ') + QLatin1String(row.syslog)));
    }
}

// rpm expands braces and removes quotes in a file argument: "{a,b}.rpm"
// would install "a.rpm" and "b.rpm", "it's.rpm" would install "its.rpm".
// Such names run nothing at all.
TEST_F(Install, NamesRpmWouldReadAsOthersRunNothing)
{
    // The files that a wrong reading would reach are really there: a.rpm for "{a,b}.rpm" and
    // its.rpm for "it's.rpm". Each holds a package with a name of its own, so the database would
    // show which file had been installed.
    const QString dir =
        QFileInfo(build(QStringLiteral("braces"), {"rpm", "od-a", "1.0", "--file", "a.rpm"}))
            .path();
    build(QStringLiteral("braces"), {"rpm", "od-braces", "1.0", "--file", "{a,b}.rpm"});
    build(QStringLiteral("braces"), {"rpm", "od-its", "1.0", "--file", "its.rpm"});
    build(QStringLiteral("braces"), {"rpm", "od-quote", "1.0", "--file", "it's.rpm"});
    // No files are made for the last three names. They must still fail with the message about the
    // name, so the refusal may not depend on the file being there.
    for (const char *name : {"{a,b}.rpm", "it's.rpm", "~x.rpm", "-Uvh.rpm", "a b.rpm"}) {
        SCOPED_TRACE(name);
        QFile::remove(m_calls);
        const Outcome o = install(dir, QLatin1String(name), {"-Uvh"});
        EXPECT_EQ(o.status, 96);
        EXPECT_EQ(o.result, QStringLiteral("UpdateFailed"));
        EXPECT_TRUE(inLog(o, QStringLiteral("is not a literal file name")))
            << o.agentLog.toStdString();
        // Other rpm calls would be allowed; only an install, which starts with the caller's -Uvh,
        // must not appear.
        for (const QString &call : rpmCalls())
            EXPECT_FALSE(call.startsWith(QStringLiteral("[-Uvh]"))) << call.toStdString();
    }
    for (const char *package : {"od-a", "od-braces", "od-its", "od-quote"})
        EXPECT_FALSE(rpmInstalled(QLatin1String(package))) << package;
}

// rpm 4.18 exits 2 when a newer version is installed: nothing was
// installed, so no restart is asked, even with the reboot marker there.
TEST_F(Install, RpmExitingTwoOverANewerVersionIsNoInstallation)
{
    useRpmVersion(QStringLiteral("4.18.0"));
    const QString newer = build(QStringLiteral("newer2"), {"rpm", "twice", "2.0"});
    // Installed with the real rpm by its full path, so this preparation does not pass through the
    // tool or its logs.
    ASSERT_EQ(run(QStringLiteral("/usr/bin/rpm"), {QStringLiteral("-Uvh"), newer}).exitCode, 0);
    const QString older = build(QStringLiteral("older1"), {"rpm", "twice", "1.0"});
    const QFileInfo info(older);
    const QString markerPath = KIVConst::RPM_REBOOT_MARKER;
    ASSERT_TRUE(QFile(markerPath).open(QIODevice::WriteOnly));
    QFile::remove(m_calls);
    const Outcome o = install(info.path(), info.fileName(), {"-Uvh"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, QStringLiteral("UpdateFailed"));
    // The install, then one look at the database.
    const QStringList calls = rpmCalls();
    ASSERT_EQ(calls.size(), 2) << calls.join('\n').toStdString();
    EXPECT_TRUE(isCallOnCopy(calls[0], QStringLiteral("[-Uvh]"))) << calls[0].toStdString();
    EXPECT_TRUE(calls[1].startsWith(QStringLiteral("[-qa][--qf]"))) << calls[1].toStdString();
    EXPECT_TRUE(o.text.contains(QStringLiteral("which is newer than"))) << o.text.toStdString();
    EXPECT_TRUE(o.text.contains(
        QStringLiteral("Component %1 was not installed: the package manager refused it")
            .arg(info.fileName())));
    EXPECT_TRUE(o.text.endsWith(QStringLiteral("Return Code:\t-1\n"))) << o.text.toStdString();
    // One attempt only: exit 2 of a package manager is judged as a failure without a retry, as in
    // the "package 2" row of the judgement table, which also gives the -1 shown as return code.
    EXPECT_EQ(attempts(o, info.fileName()), 1);
    EXPECT_FALSE(QFileInfo::exists(markerPath));
    // Asks the real database for the version, to prove that the newer package was left as it was
    // and not replaced or removed.
    const ToolRun q = run(QStringLiteral("/usr/bin/rpm"),
                          {QStringLiteral("-q"), QStringLiteral("--qf"),
                           QStringLiteral("%{VERSION}"), QStringLiteral("twice")});
    EXPECT_EQ(q.out, QByteArray("2.0"));
    EXPECT_TRUE(syslogHas(info.fileName() + QStringLiteral(" Installation Failed")));
    // The database outlives the test, so the package is taken out again.
    EXPECT_EQ(run(QStringLiteral("/usr/bin/rpm"), {"-e", "twice"}).exitCode, 0);
}

// No version is chosen here, so SetUp's 4.11.3 applies. The counts below must be exactly 1 and not
// just above zero: a log text that was put together twice would show each line two times.
TEST_F(Install, TheDependencyFailureKeepsThatAttemptsLogOnce)
{
    const QString path =
        build(QStringLiteral("deps"), {"rpm", "deps", "1.0", "--requires", "nosuchcap"});
    const QFileInfo info(path);
    const Outcome o = install(info.path(), info.fileName(), {"-Uvh"});
    EXPECT_EQ(o.result, QStringLiteral("UpdateDependencyFailure"));
    EXPECT_EQ(o.text.count(QStringLiteral("error: Failed dependencies:")), 1)
        << o.text.toStdString();
    EXPECT_EQ(o.text.count(QStringLiteral("Source:   deps-1.0.noarch.rpm")), 1);
    EXPECT_TRUE(o.agentLog.contains(
        QStringLiteral("Component deps-1.0.noarch.rpm deployment failed with dependency failure "
                       "error")));
}

// The package's pre-install script exits 1, so rpm fails in a way that is judged worth a retry.
// With 4.18.0 the second attempt swaps --replacefiles and --replacepkgs for --reinstall and keeps
// -Uvh. The options line is what the tool prints after the run, so it shows that the caller's own
// list was changed.
TEST_F(Install, ASecondAttemptWithRpm418ReinstallsAndChangesTheCallersOptions)
{
    useRpmVersion(QStringLiteral("4.18.0"));
    const QString path =
        build(QStringLiteral("again"), {"rpm", "failing", "1.0", "--pre-exit", "1"});
    const QFileInfo info(path);
    const Outcome o =
        install(info.path(), info.fileName(), {"-Uvh", "--replacefiles", "--replacepkgs"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, QStringLiteral("UpdateFailed"));
    EXPECT_EQ(attempts(o, info.fileName()), 2);
    EXPECT_EQ(o.options, QStringLiteral("-Uvh --reinstall"));
    QStringList installs;
    // The record also holds rpm's queries between the attempts, so only the calls that install are
    // picked out.
    for (const QString &call : rpmCalls()) {
        if (call.startsWith(QStringLiteral("[-Uvh]")))
            installs << call;
    }
    ASSERT_EQ(installs.size(), 2);
    EXPECT_TRUE(isCallOnCopy(installs[0], QStringLiteral("[-Uvh][--replacefiles][--replacepkgs]")))
        << installs[0].toStdString();
    EXPECT_TRUE(isCallOnCopy(installs[1], QStringLiteral("[-Uvh][--reinstall]")))
        << installs[1].toStdString();
    // Both attempts' entries, the first followed by the second.
    EXPECT_EQ(o.text.count(kBanner), 2) << o.text.toStdString();
    EXPECT_TRUE(o.text.endsWith(QStringLiteral("Return Code:\t-1\n")));
    EXPECT_FALSE(rpmInstalled(QStringLiteral("failing")));
}

// A component log that cannot be opened (its directory a link) opens no
// entry: the log text is the error line, never the entry that lies behind
// the link.
TEST_F(Install, AComponentLogThatCannotBeOpenedHandsOnNoEntry)
{
    const QString path = build(QStringLiteral("nolog"), {"rpm", "nolog", "1.0"});
    const QFileInfo info(path);
    // The place the link will point to, with a log that already holds an entry under a proper
    // heading. If the tool followed the link, it would find that entry and could hand it on as
    // this package's.
    const QString elsewhere = s_base->filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    {
        // The inner block closes the file, so its text is on disk before the tool runs.
        QFile old(QDir(elsewhere).filePath(QStringLiteral("Component.log")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write((kBanner + QStringLiteral("another package's entry\n")).toUtf8());
    }
    const QString kzq = QStringLiteral("/var/kzq");
    // The rename below needs the directory to exist, which is not certain if this test runs first.
    QDir().mkpath(kzq);
    ASSERT_TRUE(QFile::rename(kzq, kzq + QStringLiteral(".kept")));
    ASSERT_TRUE(QFile::link(elsewhere, kzq));
    const Outcome o = install(info.path(), info.fileName(), {"-Uvh"});
    // The real directory is put back before any result is checked, so a failed check cannot leave
    // the link in place for other tests. QFile::remove takes away the link itself and not the
    // directory behind it.
    QFile::remove(kzq);
    ASSERT_TRUE(QFile::rename(kzq + QStringLiteral(".kept"), kzq));
    EXPECT_EQ(o.status, 96);
    EXPECT_EQ(o.result, QStringLiteral("UpdateFailed"));
    // The attempt is counted before the log is opened, so the count is 1 although rpm never
    // installed anything.
    EXPECT_EQ(attempts(o, info.fileName()), 1);
    EXPECT_TRUE(inLog(o, QStringLiteral("Unable to configure component log")));
    EXPECT_EQ(o.text, QString(KIVConst::COMPONENT_LOG_MISSING));
    EXPECT_FALSE(rpmInstalled(QStringLiteral("nolog")));
}

// A firmware package is only a carrier: it is installed, its entry point is run, and it is removed
// again. The result comes from the entry point's exit code, and installedAfter is true only where
// no entry point could be found.
struct FirmwareRow {
    const char *label;
    QStringList entry; // extra make-packages options
    int status;
    const char *result;
    int attempts;
    bool installedAfter;
    const char *logLine;
};

TEST_F(Install, FirmwareRpms)
{
    // All rows build under this one file name, so the expected log lines can be written out in
    // full in the table.
    const QString file = QStringLiteral("firmware-x-1.0-1.x86_64.rpm");
    // The exit codes are judged as for a setup: 2 is "already up to date", 0 a success, and 3 a
    // failure that is tried once more, which gives two attempts. Without an entry point there is
    // nothing to judge, and the status is 96 instead of 0.
    const FirmwareRow rows[] = {
        {"entry point exits 2",
         {"--entry", "setup:2"},
         0,
         "AlreadyUpToDate",
         1,
         false,
         "Successfully Removed firmware-x"},
        {"entry point exits 3",
         {"--entry", "setup:3"},
         0,
         "UpdateFailed",
         2,
         false,
         "Retrying the deployment of firmware-x-1.0-1.x86_64.rpm"},
        {"entry point exits 0",
         {"--entry", "setup:0"},
         0,
         "Success",
         1,
         false,
         "Component firmware-x-1.0-1.x86_64.rpm returned 0"},
        {"no entry point",
         {},
         96,
         "UpdateFailed",
         1,
         true,
         "Firmware RPM's entry point identification failed for the package "
         "firmware-x-1.0-1.x86_64.rpm."},
    };
    for (const FirmwareRow &row : rows) {
        SCOPED_TRACE(row.label);
        const QString log = m_stubs.filePath(QStringLiteral("entry.log"));
        // Each row counts the entry point's runs in this file, so the lines of the row before must
        // go.
        QFile::remove(log);
        const QString path =
            build(QStringLiteral("fw"), QStringList{"firmware-rpm", "firmware-x", "1.0-1", "--file",
                                                    file, "--entry-log", log} +
                                            row.entry);
        const QFileInfo info(path);
        // The second option holds a blank to show that it arrives whole. The entry point's log has
        // one line per run, so the number of such lines must equal the number of attempts.
        const Outcome o = install(info.path(), file, {"-s", "two words"});
        EXPECT_EQ(o.status, row.status);
        EXPECT_EQ(o.result, QLatin1String(row.result));
        EXPECT_EQ(attempts(o, file), row.attempts);
        EXPECT_EQ(rpmInstalled(QStringLiteral("firmware-x")), row.installedAfter);
        EXPECT_TRUE(inLog(o, row.logLine)) << o.agentLog.toStdString();
        // The "Return Code:" line closes the entry of a plain package; a firmware package's text
        // must not have it.
        EXPECT_FALSE(o.text.contains(QStringLiteral("Return Code:"))) << o.text.toStdString();
        // The caller's options reach the entry point as its arguments.
        if (!row.entry.isEmpty())
            EXPECT_EQ(readAll(log).count(QStringLiteral("sudo= -s two words\n")), row.attempts)
                << readAll(log).toStdString();
        // Only the row without an entry point leaves its package behind. It is removed here to
        // keep the shared database as it was.
        if (row.installedAfter)
            EXPECT_EQ(run(QStringLiteral("/usr/bin/rpm"), {"-e", "firmware-x"}).exitCode, 0);
    }
}

TEST_F(Install, AnEntryPointPastTheTimeOutIsKilledWithItsChildren)
{
    // The entry point sleeps 300 seconds while the tool is given a bound of 1500, so only the
    // time-out can end this run.
    const QString path =
        build(QStringLiteral("slow"), {"firmware-rpm", "firmware-slow", "1.0", "--entry", "setup:0",
                                       "--entry-sleep", "300"});
    const QFileInfo info(path);
    const Outcome o = install(info.path(), info.fileName(), {"--timeout", "1500"});
    EXPECT_EQ(o.status, 96);
    EXPECT_EQ(o.result, QStringLiteral("UpdateFailed"));
    // Compared letter for letter with the agent's message, so the wording here may change only
    // together with it.
    EXPECT_TRUE(o.agentLog.contains(QStringLiteral("either errored out ot timed out")));
    const ToolRun ps = run(QStringLiteral("ps"), {QStringLiteral("-eo"), QStringLiteral("args")});
    EXPECT_FALSE(ps.out.contains("sleep 300")) << ps.out.toStdString();
    EXPECT_FALSE(ps.out.contains("firmware-slow")) << ps.out.toStdString();
    // A package whose entry point did not finish stays installed.
    EXPECT_TRUE(rpmInstalled(QStringLiteral("firmware-slow")));
}

#endif // !UBUNTU_IDENTITY

// The agent's own package through the detached script.
TEST_F(Install, SelfUpdateOfAnRpmRunsTheOneLineScriptDetached)
{
    // Blanks and a command substitution in the directory and the options:
    // the script runs exactly this rpm command.
    const QString path =
        build(QStringLiteral("self dir $(touch pwned)"), {"agent", "kiv", "6.7.0-2"});
    // This test is built for both identities, so an rpm self-update has to work on Ubuntu as well.
    const QFileInfo info(path);
    const QStringList options{"-Uvh", "--define", "kivtest $(touch pwned)"};
    const Outcome o = install(info.path(), info.fileName(), QStringList{"--self-update"} + options);
    EXPECT_EQ(o.status, 34);
    EXPECT_TRUE(o.result.isEmpty()) << "a started self-update sets no result text";
    ASSERT_FALSE(o.pid.isEmpty());
    EXPECT_TRUE(o.agentLog.contains(QStringLiteral("Detached process pid = %1").arg(o.pid)));
    const QString script = QDir(info.path()).filePath(QStringLiteral("rpmselfupdate.sh"));
    struct stat st;
    // lstat does not follow links, so a link in the script's place would fail the check for a
    // regular file. The mask 07777 takes in the set-id and sticky bits, so the mode must be
    // exactly 0700: the owner alone may read, change or run the script.
    ASSERT_EQ(::lstat(QFile::encodeName(script).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const QString line = readAll(script);
    // A line feed would end the command and let the rest of the text run as another one, so the
    // script must have none, not even at its end.
    EXPECT_FALSE(line.contains(QLatin1Char('\n')));
    EXPECT_TRUE(line.startsWith(QStringLiteral("rpm ")));
    // rpm's output goes into the run's own log, then the component log; its
    // exit status into the record the agent reads.
    EXPECT_TRUE(line.contains(QStringLiteral(
        " >'/usr/local/kiv/selfupdate.log' 2>&1; s=$?; cat '/usr/local/kiv/selfupdate.log' "
        ">>'/var/kzq/Component.log' 2>/dev/null;")))
        << line.toStdString();
    EXPECT_TRUE(
        line.endsWith(QStringLiteral(" echo \"exit=$s\" >>'/usr/local/kiv/selfupdate.dat'")))
        << line.toStdString();

    // The tool returns while the script is still running. The record's exit line, the installed
    // package and the component log can only be relied on once the process has gone.
    waitGone(o.pid);
    const QString record = readAll(QStringLiteral("/usr/local/kiv/selfupdate.dat"));
    EXPECT_TRUE(record.contains(QStringLiteral("\nname=kiv\nversion=6.7.0\nrelease=2\n")))
        << record.toStdString();
    // The script's echo comes last, so its line is the end of the record. The name, version and
    // release above it are split from the package's "6.7.0-2".
    EXPECT_TRUE(record.endsWith(QStringLiteral("\nexit=0\n"))) << record.toStdString();
    // The script's rpm is the system's (its PATH is the agent's own), told
    // the system's database; the words reach it quoted.
    QProcess eval;
    eval.setProcessEnvironment(QProcessEnvironment());
    eval.start(QStringLiteral("/usr/bin/rpm"),
               {QStringLiteral("--eval"), QStringLiteral("%{_dbpath}")});
    ASSERT_TRUE(eval.waitForFinished(30000));
    // The path is asked of the system's rpm and not written out here, so the check holds wherever
    // that rpm keeps its database.
    const QString database = QString::fromLocal8Bit(eval.readAllStandardOutput()).trimmed();
    // Each word stands in single quotes, inside which the shell expands nothing: "$(touch pwned)"
    // reaches rpm as plain text.
    EXPECT_TRUE(line.contains(QStringLiteral("'--dbpath' '%1' '-Uvh' '--define' "
                                             "'kivtest $(touch pwned)' '")
                                  .arg(database)))
        << line.toStdString();
    EXPECT_TRUE(rpmInstalled(QStringLiteral("kiv")));
    EXPECT_TRUE(readAll(KIVConst::COMPONENT_LOG).contains(QStringLiteral("kiv-6.7.0-2")));
    // Had the substitution been run, the file would lie in the working directory of the shell that
    // ran it. Both the package's directory and the test's own are looked at.
    EXPECT_FALSE(QFileInfo::exists(QDir(info.path()).filePath(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("pwned")));
    EXPECT_EQ(run(QStringLiteral("/usr/bin/rpm"), {"-e", "kiv"}).exitCode, 0);
}

#ifdef UBUNTU_IDENTITY

// Here an rpm is a known kind that this system cannot install, which is not the same as a file of
// no kind. So the message about a non-linux component must be missing, and with it any sign of a
// deployment. The self-update above is a separate path and does run rpm.
TEST_F(Install, AnRpmOnUbuntuRunsNothing)
{
    const QString dir = s_base->filePath(QStringLiteral("rpmonubuntu"));
    ASSERT_TRUE(QDir().mkpath(dir));
    QFile(QDir(dir).filePath(QStringLiteral("plain-1.0.noarch.rpm"))).open(QIODevice::WriteOnly);
    const Outcome o = install(dir, QStringLiteral("plain-1.0.noarch.rpm"), {"-Uvh"});
    EXPECT_EQ(o.status, 96);
    EXPECT_EQ(o.result, QStringLiteral("UpdateFailed"));
    EXPECT_EQ(attempts(o, QStringLiteral("plain-1.0.noarch.rpm")), 0);
    EXPECT_FALSE(o.agentLog.contains(QStringLiteral("not a linux component")));
    EXPECT_FALSE(o.agentLog.contains(QStringLiteral(".deb component")));
    EXPECT_FALSE(o.agentLog.contains(QStringLiteral("Deploying component")));
    EXPECT_EQ(o.text, QString(KIVConst::COMPONENT_LOG_MISSING));
}

TEST_F(Install, APlainDebGoesThroughSudoDpkg)
{
    const QString path = build(QStringLiteral("debs"), {"deb", "plaind", "1.0"});
    const QFileInfo info(path);
    // All three tools are stubbed, but dpkg's own run does not appear in the record because sudo
    // replaces PATH. The two expected calls are the queries that the agent makes itself.
    for (const char *tool : {"dpkg", "dpkg-deb", "dpkg-query"})
        recordCalls(QLatin1String(tool));
    // Comes after the build, so that dpkg-deb calls made while building are not counted.
    QFile::remove(m_calls);
    const Outcome o = install(info.path(), info.fileName());
    // After dpkg's run (through sudo, which sets its own PATH): the
    // package's name and version read once, for the reboot fact and for
    // dpkg's state of it, and one look at that state.
    const QStringList calls = rpmCalls();
    ASSERT_EQ(calls.size(), 2) << calls.join('\n').toStdString();
    EXPECT_TRUE(calls[0].startsWith(QStringLiteral("dpkg-deb[--show][--showformat]")))
        << calls[0].toStdString();
    EXPECT_TRUE(calls[1].startsWith(QStringLiteral("dpkg-query[-W]"))) << calls[1].toStdString();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, QStringLiteral("Success"));
    EXPECT_EQ(attempts(o, info.fileName()), 1);
    // As dpkg's call is not recorded, its argument is taken from the agent's log. A run of
    // non-blank characters is enough, since the private copy's path holds no blanks.
    const QRegularExpressionMatch arg =
        QRegularExpression(QStringLiteral("comp arg list: dpkg -i (\\S+)")).match(o.agentLog);
    EXPECT_TRUE(arg.hasMatch() && isPrivateCopy(arg.captured(1), QStringLiteral(".deb")))
        << o.agentLog.toStdString();
    EXPECT_TRUE(o.text.endsWith(QStringLiteral("Return Code:\t0\n"))) << o.text.toStdString();
    EXPECT_TRUE(debInstalled(QStringLiteral("plaind")));
    EXPECT_TRUE(syslogHas(info.fileName() + QStringLiteral(" Installation Success")));
}

// dpkg unpacks a package whose dependency is missing over the old version
// and leaves it "unpacked": a dependency failure, never an installation.
TEST_F(Install, ADebLeftUnpackedIsADependencyFailure)
{
    const QString old = build(QStringLiteral("unpacked1"), {"deb", "halfdeb", "1.0"});
    // The old version must be properly installed first, so that the failed update has something to
    // unpack over.
    ASSERT_EQ(run(QStringLiteral("dpkg"), {QStringLiteral("-i"), old}).exitCode, 0);
    const QString path =
        build(QStringLiteral("unpacked2"), {"deb", "halfdeb", "2.0", "--requires", "nosuchdeb"});
    const QFileInfo info(path);
    const Outcome o = install(info.path(), info.fileName());
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, QStringLiteral("UpdateDependencyFailure"));
    EXPECT_EQ(attempts(o, info.fileName()), 1);
    const QString left =
        QStringLiteral("Component %1 is left unpacked by dpkg: it is not installed")
            .arg(info.fileName());
    EXPECT_TRUE(o.text.contains(left)) << o.text.toStdString();
    EXPECT_TRUE(inLog(o, left));
    // The package is known to dpkg at this point, but its status is not "install ok installed",
    // which is what debInstalled asks for.
    EXPECT_FALSE(debInstalled(QStringLiteral("halfdeb")));
    EXPECT_TRUE(syslogHas(info.fileName() + QStringLiteral(" Installation Failed")));
    // Clears the unpacked state from the shared database; a later dpkg run would otherwise meet a
    // package with an unmet dependency.
    EXPECT_EQ(run(QStringLiteral("dpkg"), {QStringLiteral("--purge"), QStringLiteral("halfdeb")})
                  .exitCode,
              0);
}

// Another package manager holds dpkg's lock: dpkg exits 2 and installs
// nothing, which is no restart.
TEST_F(Install, ADebWhileDpkgIsLockedIsNoInstallation)
{
    const QString path = build(QStringLiteral("locked"), {"deb", "lockeddeb", "1.0"});
    const QFileInfo info(path);
    const QString markerPath = KIVConst::RPM_REBOOT_MARKER;
    // The marker is there to tempt the judgement: a failed run must not turn it into a request for
    // a restart, and must still clear it away, as checked below.
    ASSERT_TRUE(QFile(markerPath).open(QIODevice::WriteOnly));
    QProcess holder;
    // The helper prints "held" only once it has the lock, then blocks reading its input. The test
    // therefore knows when the lock is taken and also decides when it ends.
    holder.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QStringLiteral("import fcntl,sys,time\n"
                                                       "f=open('/var/lib/dpkg/lock-frontend','w')\n"
                                                       "fcntl.lockf(f,fcntl.LOCK_EX)\n"
                                                       "print('held',flush=True)\n"
                                                       "sys.stdin.read()\n")});
    // Without this wait the install could start before the lock is taken and succeed.
    ASSERT_TRUE(holder.waitForReadyRead(60000));
    const Outcome o = install(info.path(), info.fileName());
    // Closing the helper's input lets its read return, so it exits and the lock goes with it. The
    // wait that follows keeps the lock from reaching into the next test.
    holder.closeWriteChannel();
    EXPECT_TRUE(holder.waitForFinished(60000));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, QStringLiteral("UpdateFailed"));
    EXPECT_TRUE(o.text.contains(
        QStringLiteral("Component %1 was not installed: the package manager is busy")
            .arg(info.fileName())))
        << o.text.toStdString();
    EXPECT_FALSE(QFileInfo::exists(markerPath));
    EXPECT_FALSE(debInstalled(QStringLiteral("lockeddeb")));
}

TEST_F(Install, AFirmwareDebExitingSevenIsTriedTwice)
{
    const QString log = m_stubs.filePath(QStringLiteral("entry.log"));
    // Exit 7 is judged as a failure worth a retry, as in the "setup 7" row, so the whole cycle
    // runs twice. In each line of the entry log, the text after "sudo=" is the command as sudo was
    // given it, "setup -s" with its full path, and the last "-s" is the argument that the entry
    // point itself received.
    const QString path = build(QStringLiteral("fwdeb"), {"firmware-deb", "vr-firmware-y", "1.0",
                                                         "--entry", "setup:7", "--entry-log", log});
    const QFileInfo info(path);
    const Outcome o = install(info.path(), info.fileName(), {"-s"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.result, QStringLiteral("UpdateFailed"));
    EXPECT_EQ(attempts(o, info.fileName()), 2);
    // Each attempt installs, runs the entry point through sudo, removes.
    EXPECT_EQ(readAll(log),
              QStringLiteral("sudo=/usr/share/tidewell/vr-firmware-y/setup -s -s\n").repeated(2));
    // Each message is expected twice, which shows that the package is removed and installed anew
    // between the attempts and not just run again.
    EXPECT_EQ(o.text.count(QStringLiteral("Setting up vr-firmware-y")), 2) << o.text.toStdString();
    EXPECT_EQ(o.text.count(QStringLiteral("Removing vr-firmware-y")), 2);
    EXPECT_EQ(o.agentLog.count(QStringLiteral("Successfully Removed vr-firmware-y")), 2);
    EXPECT_FALSE(debInstalled(QStringLiteral("vr-firmware-y")));
}

TEST_F(Install, TheDebSelfUpdateStartsWithSudo)
{
    const QString path = build(QStringLiteral("selfdeb"), {"deb", "kivdeb", "1.0"});
    const QFileInfo info(path);
    // The extra option must have no effect: a deb's script holds only "-i" and the package path.
    const Outcome o = install(info.path(), info.fileName(), {"--self-update", "-ignored"});
    EXPECT_EQ(o.status, 34);
    ASSERT_FALSE(o.pid.isEmpty());
    const QString line = readAll(QDir(info.path()).filePath(QStringLiteral("rpmselfupdate.sh")));
    // The pattern covers the line from start to end, so a leftover option or a second command
    // would fail it. The component log is /var/log/Component.log here, not the one the rpm script
    // appends to.
    const QRegularExpressionMatch m =
        QRegularExpression(
            QStringLiteral("^dpkg '-i' '([^']+)' >'/usr/local/kiv/selfupdate.log' 2>&1; s=\\$\\?; "
                           "cat '/usr/local/kiv/selfupdate.log' >>'/var/log/Component.log' "
                           "2>/dev/null; echo \"exit=\\$s\" >>'/usr/local/kiv/selfupdate.dat'$"))
            .match(line);
    EXPECT_TRUE(m.hasMatch() && isPrivateCopy(m.captured(1), QStringLiteral(".deb")))
        << line.toStdString();
    // The record, the package state and the log below are complete only after the detached script
    // has ended.
    waitGone(o.pid);
    EXPECT_TRUE(readAll(QStringLiteral("/usr/local/kiv/selfupdate.dat"))
                    .contains(QStringLiteral("\nname=kivdeb\nversion=1.0\n")));
    EXPECT_TRUE(debInstalled(QStringLiteral("kivdeb")));
    EXPECT_TRUE(readAll(KIVConst::COMPONENT_LOG_ALT).contains(QStringLiteral("Setting up kivdeb")));
}

// /bin/sh is dash here: a non-executable file bound over it fails the
// detached start of an rpm's script without touching bash.
TEST_F(Install, AFailedDetachedStartIsNoStart)
{
    const QString path = build(QStringLiteral("selffail"), {"agent", "kiv", "6.7.0-3"});
    const QFileInfo info(path);
    const QString blocker = m_stubs.filePath(QStringLiteral("noexec"));
    // Opening the file for writing creates it empty and without an execute bit, so starting it
    // fails even for root.
    ASSERT_TRUE(QFile(blocker).open(QIODevice::WriteOnly));
    const QString realMount = QStringLiteral("/usr/lib/kiv-sim/real/mount");
    const QString realUmount = QStringLiteral("/usr/lib/kiv-sim/real/umount");
    // /bin/sh may be a link, and the mount has to cover the file that really runs. Resolving the
    // link first also gives umount the same path.
    const QString shell = QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath();
    ASSERT_EQ(run(realMount, {QStringLiteral("--bind"), blocker, shell}).exitCode, 0);
    const Outcome o = install(info.path(), info.fileName(), {"--self-update", "-Uvh"});
    // Undone before the results are checked: until then nothing that needs /bin/sh can start, and
    // a fatal check in between would leave it so for later tests.
    EXPECT_EQ(run(realUmount, {shell}).exitCode, 0);
    EXPECT_EQ(o.status, 96);
    EXPECT_EQ(o.result, QStringLiteral("UpdateFailed"));
    // With no process started there is no pid to report, and the log must not claim one either.
    EXPECT_TRUE(o.pid.isEmpty());
    EXPECT_TRUE(inLog(o, QStringLiteral("Failed to start %1 detached")
                             .arg(QDir(info.path()).filePath("rpmselfupdate.sh"))));
    EXPECT_FALSE(o.agentLog.contains(QStringLiteral("Detached process pid")));
}

#endif // UBUNTU_IDENTITY

} // namespace
