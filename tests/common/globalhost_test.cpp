// Host facts. rpm, lsmod and cat are stand-ins on PATH (tests/common/
// fakebin), so the parsers see exactly the outputs the cases give.
#include "fixedtimesource.h"
#include "global.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Host queries are tested by scripting the tools they start: the fixture puts a directory of fake
// programs first on PATH, a case writes their answers as files into a temporary directory, then
// calls CGlobal and compares the result. The fakes record their runs in that same directory, so a
// case can also count child processes. CGlobal keeps cached answers and the Ubuntu flag in static
// state, so both are reset before and after a fixture case. The cases about hung queries follow
// real processes through a pid file and /proc. Version comparison, server generation and build
// file names are checked without the fakes.
class FakeToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_oldPath = qgetenv("PATH");
        qputenv("PATH", QByteArray(FAKE_BIN_DIR) + ":" + m_oldPath);
        qputenv("FAKE_RPM_DIR", QFile::encodeName(m_dir.path()));
        qputenv("KIV_FAKE_RPM_DIR", QFile::encodeName(m_dir.path()));
        CGlobal::resetSelfUpdateCheck();
        CGlobal::m_isUbuntu = false;
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so what a case set has to be undone here
        // or it would steer the cases that follow.
        qputenv("PATH", m_oldPath);
        qunsetenv("FAKE_RPM_DIR");
        qunsetenv("KIV_FAKE_RPM_DIR");
        qunsetenv("FAKE_LSMOD");
        qunsetenv("KIV_FAKE_LSMOD");
        qunsetenv("FAKE_UPTIME");
        CGlobal::resetSelfUpdateCheck();
        CGlobal::m_isUbuntu = false;
    }
    // What the fake rpm answers for one query.
    void answer(QString file, const QByteArray &text)
    {
        // A slash cannot be part of a file name: "owner/etc/issue" is stored as "owner_etc_issue".
        // The parameter is a copy, so the caller's string keeps its slashes. The file is closed,
        // and so flushed, on return, before the query that reads it.
        file.replace('/', '_');
        QFile f(m_dir.filePath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    void forget(QString file) { QFile::remove(m_dir.filePath(file.replace('/', '_'))); }
    QStringList calls() const
    {
        // Runs are divided by a "--" line and hold one argument per line, so the size of the list
        // is the number of runs. If nothing ran yet the file is missing, the read gives nothing,
        // and the list is empty.
        QFile f(m_dir.filePath("calls"));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split("--\n", Qt::SkipEmptyParts);
    }

    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};

TEST(Versions, NewerAndCurrent)
{
    // The table pins the running version as 6.7.0 and has to move with it. Parts compare as
    // numbers: 6.10.0 is newer than 6.7.0, though as text it would sort before. A build suffix is
    // ignored (6.7.0-99 is current), a missing part counts as zero (6.7 is current), and text
    // without numbers is neither newer nor current.
    const struct {
        const char *text;
        bool newer, current;
    } cases[] = {
        {"6.7.1", true, false},    {"6.8.0", true, false},    {"7.0.0", true, false},
        {"6.7.0-99", false, true}, {"6.6.9", false, false},   {"6.7", false, true},
        {"", false, false},        {"6.7.0-3", false, true},  {"x.y.z", false, false},
        {"6.10.0", true, false},   {"5.99.99", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CGlobal::isNewerThanCurrentVersion(c.text), c.newer) << c.text;
        EXPECT_EQ(CGlobal::isCurrentVersion(c.text), c.current) << c.text;
    }
}

TEST_F(FakeToolsTest, SelfUpdateByBuildNumber)
{
    // The build number in the file name, 15, is held against the leading number of the installed
    // release: "12.el8" gives 12, so an update is due, while 15 and 16 need none. For 6.8.0 the
    // answer is false although 15 is above 12, because builds are compared within the same
    // version.
    const struct {
        const char *file, *release;
        bool expected;
    } cases[] = {
        {"/stage/kiv-6.7.0-15.linux.x86_64.rpm", "12.el8", true},
        {"/stage/kiv-6.7.0-15.linux.x86_64.rpm", "15.el8", false},
        {"/stage/kiv-6.7.0-15.linux.x86_64.rpm", "16.el8", false},
        {"kiv-6.8.0-15.linux.x86_64.rpm", "12.el8", false},
    };
    for (const auto &c : cases) {
        // Without the reset the first row's true would be returned for the remaining rows as well.
        CGlobal::resetSelfUpdateCheck();
        answer("vr-kiv", QByteArray("6.7.0\n") + c.release + "\n");
        EXPECT_EQ(CGlobal::isSelfUpdateRequired(c.file), c.expected) << c.file << " " << c.release;
    }
}

TEST_F(FakeToolsTest, SelfUpdateAnswerIsCachedButFailuresRetry)
{
    // The same file is asked about throughout, so a changed result can come from the installed
    // release or from the cache and nothing else. Release 20 would mean no update, yet true stands
    // until the reset.
    const QString file = "kiv-6.7.0-15.linux.x86_64.rpm";
    EXPECT_FALSE(CGlobal::isSelfUpdateRequired(file)) << "rpm knows no kiv package";
    answer("vr-kiv", "6.7.0\n12.el8\n");
    EXPECT_TRUE(CGlobal::isSelfUpdateRequired(file)) << "the failure was not cached";
    answer("vr-kiv", "6.7.0\n20.el8\n");
    EXPECT_TRUE(CGlobal::isSelfUpdateRequired(file)) << "the answer is cached";
    CGlobal::resetSelfUpdateCheck();
    EXPECT_FALSE(CGlobal::isSelfUpdateRequired(file));
    answer("vr-kiv", "6.7.0\n");
    CGlobal::resetSelfUpdateCheck();
    EXPECT_FALSE(CGlobal::isSelfUpdateRequired(file)) << "one line is no build number";
}

TEST_F(FakeToolsTest, RpmVersion)
{
    // Major decides first, then minor: 5.0 passes although its minor is below 12, 3.99 fails
    // although its minor is above. A lone "4" has no minor part and is refused.
    const struct {
        const char *version;
        bool expected;
    } cases[] = {{"4.11.3", false}, {"4.12.0", true}, {"4.14", true},
                 {"5.0", true},     {"4", false},     {"3.99", false}};
    for (const auto &c : cases) {
        CGlobal::resetSelfUpdateCheck();
        answer("version-rpm", c.version);
        EXPECT_EQ(CGlobal::isRpmAtLeast412(), c.expected) << c.version;
    }
    CGlobal::resetSelfUpdateCheck();
    // With the cache cleared and the answer gone, an rpm that cannot be asked reads as too old.
    forget("version-rpm");
    EXPECT_FALSE(CGlobal::isRpmAtLeast412());
}

TEST_F(FakeToolsTest, RpmVersionIsAskedOnceButFailuresRetry)
{
    // Runs are picked by the query format they contain, so the count covers version queries.
    const auto rpmRuns = [this] { return calls().filter("%{VERSION}").size(); };
    EXPECT_FALSE(CGlobal::isRpmAtLeast412()) << "rpm does not answer";
    answer("version-rpm", "4.14.3");
    EXPECT_TRUE(CGlobal::isRpmAtLeast412()) << "the failure was not kept";
    // The count is taken before the answer drops to 4.11.0, so a repeated query would show twice:
    // in the number of runs and in a false result.
    const int runs = rpmRuns();
    answer("version-rpm", "4.11.0");
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(CGlobal::isRpmAtLeast412());
    EXPECT_EQ(rpmRuns(), runs) << "the answer is asked for again";
}

TEST_F(FakeToolsTest, OsInfoForRpmFamilies)
{
    // The package name selects the system, and the version is put together differently for each.
    // SUSE takes the version field and adds ".0" where there is no minor: 12 becomes 12.0. Red Hat
    // with "6Server" takes the first two numbers of the release, so 6.10.0.el6 gives 6.10. CentOS
    // joins version 7 and the release's first number 9 to 7.9. A release that yields no usable
    // number, or an unlisted system, fails.
    const struct {
        const char *package, *version, *release, *name, *expectedVersion;
        bool ok;
    } cases[] = {
        {"sles-release-15.4-1.1.x86_64", "15.4", "1.1", "SUSE Linux", "15.4", true},
        {"sles-release-12-1.2.x86_64", "12", "1.2", "SUSE Linux", "12.0", true},
        {"redhat-release-8.4-0.1.el8_4.x86_64", "8.4", "0.1.el8_4", "Red Hat Linux", "8.4", true},
        {"redhat-release-server-6Server-6.10.0.el6.x86_64", "6Server", "6.10.0.el6",
         "Red Hat Linux", "6.10", true},
        {"redhat-release-5Server-5.11.0.2", "5Server", "5.11.0.2", "Red Hat Linux", "5.11", true},
        {"redhat-release-4-4.el4", "4", "4.el4", "", "", false},
        {"redhat-release-9-1.elX", "9", "1.elX", "", "", false},
        {"redhat-release-9-nothing", "9", "nothing", "", "", false},
        {"centos-release-7-9.2009.1.el7.centos.x86_64", "7", "9.2009.1.el7.centos", "CentOS Linux",
         "7.9", true},
        {"fedora-release-38-1", "38", "1", "", "", false},
    };
    for (const auto &c : cases) {
        // The owner file is overwritten for each row. Version files of earlier rows stay behind
        // without effect, since no owner names them any more.
        answer("owner/etc/os-release", c.package);
        answer(QString("vr-") + c.package, QByteArray(c.version) + "\n" + c.release + "\n");
        QString name = "untouched", version = "untouched";
        EXPECT_EQ(CGlobal::getOsInfo(name, version), c.ok) << c.package;
        // After a failure the two outputs are not checked, so a caller has to go by the return
        // value.
        if (c.ok) {
            EXPECT_EQ(name, QString(c.name)) << c.package;
            EXPECT_EQ(version, QString(c.expectedVersion)) << c.package;
        }
    }
}

TEST_F(FakeToolsTest, OsInfoFallsBackToIssueAndPassesNamesAsOneArgument)
{
    // If this name were handed to a shell, the part after the semicolon would run as a second
    // command and create "ran" in the current directory. The case therefore works inside the
    // temporary directory, where the file would be noticed.
    const QByteArray hostile = "centos-release-7; touch ran";
    answer("owner/etc/issue", hostile);
    answer(QString("vr-") + hostile, "7\n5.1804.el7\n");
    const QString previous = QDir::currentPath();
    QDir::setCurrent(m_dir.path());
    QString name, version;
    EXPECT_TRUE(CGlobal::getOsInfo(name, version));
    // The current directory is shared by the whole process, so it is put back before the results
    // are judged.
    QDir::setCurrent(previous);
    EXPECT_EQ(name, "CentOS Linux");
    EXPECT_EQ(version, "7.5");
    EXPECT_FALSE(QFile::exists(m_dir.filePath("ran")));
    // One child asks about both files; the owner's name is never passed on.
    const QStringList made = calls();
    ASSERT_EQ(made.size(), 1);
    // The two paths arrive as separate arguments of a single query. The empty line is the format's
    // own last newline followed by the one the record adds after an argument.
    EXPECT_EQ(made[0], "-qf\n--qf\nos-package:%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\n%{VERSION}\n"
                       "%{RELEASE}\n\n/etc/os-release\n/etc/issue\n");

    forget("owner/etc/issue");
    EXPECT_FALSE(CGlobal::getOsInfo(name, version)) << "no package owns either file";
    EXPECT_EQ(calls().size(), 2) << "one child for a host without release packages too";
}

TEST_F(FakeToolsTest, OsInfoPrefersTheOwnerOfOsRelease)
{
    answer("owner/etc/os-release", "sles-release-15.4-1.1.x86_64");
    answer("vr-sles-release-15.4-1.1.x86_64", "15.4\n1.1\n");
    // Both files have an owner here, and one run returns both, so the choice is made while parsing
    // and not by asking a second time.
    answer("owner/etc/issue", "centos-release-7");
    answer("vr-centos-release-7", "7\n5.1804.el7\n");
    QString name, version;
    ASSERT_TRUE(CGlobal::getOsInfo(name, version));
    EXPECT_EQ(name, "SUSE Linux");
    EXPECT_EQ(version, "15.4");
    EXPECT_EQ(calls().size(), 1);
}

// Every command logs the OS: on Ubuntu hosts the issue file is read, not
// printed by a cat child, and rpm is not asked.
TEST_F(FakeToolsTest, OsInfoOnUbuntuReadsTheIssueFileWithoutAChild)
{
    CGlobal::m_isUbuntu = true;
    QFile issue(QStringLiteral("/etc/issue"));
    // What to expect is worked out from the machine's real issue file, so the case holds on any
    // host. "Ubuntu 22.04 LTS" splits into three parts and the second is the version; with fewer
    // parts, or another system, getOsInfo has to fail.
    const QString text = issue.open(QIODevice::ReadOnly) ? QString::fromUtf8(issue.readAll()) : "";
    const QStringList parts = text.split(' ');
    const bool expected = text.contains("Ubuntu") && parts.size() > 2;
    QString name = "untouched", version = "untouched";
    EXPECT_EQ(CGlobal::getOsInfo(name, version), expected);
    if (expected) {
        EXPECT_EQ(name, "Ubuntu");
        EXPECT_EQ(version, parts.at(1));
    }
    EXPECT_FALSE(QFile::exists(m_dir.filePath("cat-calls")));
    EXPECT_TRUE(calls().isEmpty());
}

// A query started ahead is the answer of the next getOsInfo alone: a
// later call asks rpm again, a dropped one is never taken, and there is
// never more than one running.
TEST_F(FakeToolsTest, OsInfoTakesAPrefetchedQueryOnce)
{
    answer("owner/etc/os-release", "centos-release-7");
    answer("vr-centos-release-7", "7\n5.1804.el7\n");
    QString name, version;
    CGlobal::prefetchOsInfo();
    // The second call finds a query already under way and must leave it at that; the single
    // recorded run below proves it.
    CGlobal::prefetchOsInfo();
    ASSERT_TRUE(CGlobal::getOsInfo(name, version));
    EXPECT_EQ(name, "CentOS Linux");
    EXPECT_EQ(version, "7.5");
    EXPECT_EQ(calls().size(), 1) << "one child for both prefetches and the call";

    // The answer changes before the next call, so a prefetched result used twice would still say
    // CentOS.
    answer("owner/etc/os-release", "sles-release-15.4-1.1.x86_64");
    answer("vr-sles-release-15.4-1.1.x86_64", "15.4\n1.1\n");
    ASSERT_TRUE(CGlobal::getOsInfo(name, version));
    EXPECT_EQ(name, "SUSE Linux") << "the prefetched answer was used up";
    EXPECT_EQ(calls().size(), 2);

    CGlobal::prefetchOsInfo();
    CGlobal::dropOsInfoPrefetch();
    // The dropped query's child is ended, maybe before it noted its call.
    const int afterDrop = calls().size();
    // Two runs were recorded before, so the dropped one makes three at most. Both counts are
    // valid, which is why the later checks are relative to afterDrop.
    EXPECT_LE(afterDrop, 3);
    // The dropped query was started while an answer existed. Taking that answer away makes a fresh
    // query fail, so success here would mean the old result was used.
    forget("owner/etc/os-release");
    EXPECT_FALSE(CGlobal::getOsInfo(name, version)) << "a dropped answer is not taken";
    EXPECT_EQ(calls().size(), afterDrop + 1);
    CGlobal::dropOsInfoPrefetch();
    EXPECT_EQ(calls().size(), afterDrop + 1) << "nothing to drop";

    // Ubuntu answers from its issue file: nothing to start.
    CGlobal::m_isUbuntu = true;
    CGlobal::prefetchOsInfo();
    (void)CGlobal::getOsInfo(name, version);
    CGlobal::m_isUbuntu = false;
    CGlobal::dropOsInfoPrefetch();
    EXPECT_EQ(calls().size(), afterDrop + 1);
}

// The pid of a hung fake rpm once it has started (0 after ten seconds).
qint64 hungRpm(const QTemporaryDir &dir)
{
    // 200 tries of 50 ms make the ten seconds. Text that is no number also gives 0, so callers
    // test for a pid above zero.
    for (int i = 0; i < 200; ++i) {
        QFile f(dir.filePath("hung-pid"));
        if (f.open(QIODevice::ReadOnly))
            return f.readAll().trimmed().toLongLong();
        usleep(50000);
    }
    return 0;
}

// True once the process is gone (or only its zombie is left), waiting up
// to five seconds.
bool ends(qint64 pid)
{
    for (int i = 0; i < 100; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray text = stat.readAll();
        // The program name stands in parentheses and may itself contain spaces or a parenthesis,
        // so the search starts from the last one. In "12 (rpm) Z 1" it is at index 7, and two
        // further on is the state letter.
        if (text.mid(text.lastIndexOf(')') + 2, 1) == "Z")
            return true;
        usleep(50000);
    }
    return false;
}

// A command that ends without the prefetched answer ends the hung query
// rather than waiting out its 30 s bound.
TEST_F(FakeToolsTest, ADroppedPrefetchEndsItsHungChild)
{
    // The file's presence makes the fake rpm hang and note its pid; its content does not matter.
    answer("hang", "");
    CGlobal::prefetchOsInfo();
    // Waiting for the pid makes sure there is a hung child to end; a drop before its start would
    // prove nothing.
    const qint64 pid = hungRpm(m_dir);
    ASSERT_GT(pid, 0) << "the fake rpm never started";
    QElapsedTimer took;
    took.start();
    CGlobal::dropOsInfoPrefetch();
    // Ten seconds is far enough below the query's 30 s bound to tell the two apart, and still
    // leaves room for a slow machine.
    EXPECT_LT(took.elapsed(), 10000) << "the drop waited for the hung query";
    EXPECT_TRUE(ends(pid));
}

// A killed command leaves no rpm query behind: the child of the query's
// thread gets the parent-death signal.
TEST_F(FakeToolsTest, APrefetchedQueryDiesWithItsAgent)
{
    answer("hang", "");
    const pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        // The forked child plays the agent and waits until its rpm is really running. SIGKILL then
        // gives it no chance to clean up, so the query has to end without the agent's help.
        CGlobal::prefetchOsInfo();
        (void)hungRpm(m_dir);
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(agent, &status, 0), agent);
    // The query is a grandchild of this process: its pid has to come from the file, and its end
    // from /proc, since waitpid covers direct children.
    const qint64 pid = hungRpm(m_dir);
    ASSERT_GT(pid, 0) << "the fake rpm never started";
    const bool ended = ends(pid);
    // The result is already stored, so a surviving query can be killed to leave nothing behind
    // without hiding the failure.
    if (!ended)
        ::kill(pid_t(pid), SIGKILL);
    EXPECT_TRUE(ended) << "the rpm query outlived its killed agent";
}

TEST_F(FakeToolsTest, OsInfoShortVersionOutput)
{
    answer("owner/etc/os-release", "sles-release");
    // A single line carries no release, and the version alone is not accepted, although SUSE takes
    // its number from that field.
    answer("vr-sles-release", "15");
    QString name, version;
    EXPECT_FALSE(CGlobal::getOsInfo(name, version));
}

TEST_F(FakeToolsTest, LsmodFindsTheChannelDriver)
{
    QFile list(m_dir.filePath("lsmod"));
    list.open(QIODevice::WriteOnly);
    list.write("Module Size Used by\nVROXA_cc 16384 0\n");
    list.close();
    qputenv("FAKE_LSMOD", QFile::encodeName(list.fileName()));
    qputenv("KIV_FAKE_LSMOD", QFile::encodeName(list.fileName()));
    EXPECT_TRUE(CGlobal::isOxaDriverLoaded());
    // The same file is rewritten and asked about again without a reset, so a remembered first
    // answer would fail the case.
    list.open(QIODevice::WriteOnly | QIODevice::Truncate);
    list.write("Module Size Used by\nloop 1 0\n");
    list.close();
    EXPECT_FALSE(CGlobal::isOxaDriverLoaded());
}

TEST(ServerGeneration, FromProductName)
{
    // The number after the first "Mk" decides, with or without a space: "Mk8 rev Mk12" counts as
    // 8. A name without it counts as generation 10 or later, and so does "mk9", because the match
    // is case-sensitive.
    const struct {
        const char *name;
        bool mk10;
    } cases[] = {
        {"ProLine DL380 Mk9", false}, {"ProLine DL380 Mk 10 x", true},
        {"ProLine DL380", true},      {"", true},
        {"Box Mk8 rev Mk12", false},  {"  Box Mk 9  ", false},
        {"Box Mk11", true},           {"Box mk9", true},
    };
    for (const auto &c : cases) {
        CGlobal::setProductNameSource([&c] { return QString(c.name); });
        // Starting from the opposite value exposes a detection that leaves the flag alone.
        CGlobal::m_isMk10OrLater = !c.mk10;
        CGlobal::detectServerGeneration();
        EXPECT_EQ(CGlobal::m_isMk10OrLater, c.mk10) << c.name;
    }
    // The source is static and its function refers to a loop variable, so it has to be taken out
    // once the loop is over.
    CGlobal::setProductNameSource(nullptr);
    CGlobal::m_isMk10OrLater = false;
    CGlobal::detectServerGeneration();
    EXPECT_TRUE(CGlobal::m_isMk10OrLater) << "no reader: generation unknown";
}

TEST(EngineVersion, FromBuildFiles)
{
    QTemporaryDir dir;
    // Empty files are enough, because the version is read from the name: "vrrux740_b12.txt" gives
    // 740.
    auto touch = [&](const char *name) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
    };
    QStringList versions = {"stale"};
    // The list is emptied even when nothing is found. The result is 78 for no version or one, and
    // 77 once two different ones lie side by side.
    EXPECT_EQ(CGlobal::readRUXVersion(dir.path(), versions), 78);
    EXPECT_TRUE(versions.isEmpty());
    touch("vrrux740_b12.txt");
    EXPECT_EQ(CGlobal::readRUXVersion(dir.path(), versions), 78);
    EXPECT_EQ(versions, QStringList{"740"});
    touch("rux800_b3.txt");
    touch("notes.txt");
    EXPECT_EQ(CGlobal::readRUXVersion(dir.path(), versions), 77);
    // Sorting keeps the check independent of the order in which the directory is listed.
    versions.sort();
    EXPECT_EQ(versions, (QStringList{"740", "800"}));
}

} // namespace
