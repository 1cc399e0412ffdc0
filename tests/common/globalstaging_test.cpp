// Where a staging directory may lie: the lexical rules, and the checks of
// the existing path before the directory is created, filled or cleared.
#include "global.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only the string is judged here: the test creates none of these paths, so a row gives the same
// verdict on a host without /data or /media/usb.
TEST(StagingDirectoryTest, LexicalRules)
{
    struct Case {
        const char *path;
        bool allowed;
    };
    // The rows probe both sides of each boundary. /opt/kiv and paths below it are refused but
    // /opt/kivstage passes, and /etc is refused but /etcetera/stage passes, so a plain prefix
    // comparison would fail. Names starting with lib are stricter: /library/stage is refused along
    // with /lib64/stage. Shared parents such as /tmp and /home are refused themselves, while a
    // directory below them is allowed. /var/tmp/kiv is refused too, although
    // /var/tmp/kiv/stagingdirectory is accepted.
    const Case cases[] = {
        {"/var/tmp/kiv/stagingdirectory", true},
        {"/var/tmp/kiv/stagingdirectory/", true},
        {"/data/staging", true},
        {"/home/admin/stage", true},
        {"/tmp/stage", true},
        {"/opt/vendor/stage", true},
        {"/media/usb/stage", true},
        {"/library/stage", false},
        {"/", false},
        {"", false},
        {"stage", false},
        {"./stage", false},
        {"/data/../etc", false},
        {"/data/./stage", false},
        {"/data//stage", false},
        {"/data/stage/..", false},
        {"/etc", false},
        {"/etc/ssh", false},
        {"/bin", false},
        {"/boot/efi", false},
        {"/dev/shm/stage", false},
        {"/lib", false},
        {"/lib64/stage", false},
        {"/libx32", false},
        {"/proc/1", false},
        {"/root/stage", false},
        {"/run/stage", false},
        {"/sbin", false},
        {"/sys/kernel", false},
        {"/usr/local/stage", false},
        {"/usr/local/kiv", false},
        {"/home", false},
        {"/opt", false},
        {"/srv", false},
        {"/var", false},
        {"/var/tmp", false},
        {"/var/tmp/", false},
        {"/tmp", false},
        {"/mnt", false},
        {"/media", false},
        {"/var/tmp/kiv", false},
        {"/opt/kiv", false},
        {"/opt/kiv/6_7_0_0", false},
        {"/opt/kiv/bin/stage", false},
        {"/opt/kivstage", true},
        {"/etcetera/stage", true},
    };
    // EXPECT lets the loop go on after a wrong verdict, so one run reports each failing path.
    for (const Case &c : cases)
        EXPECT_EQ(CGlobal::isStagingDirectoryAllowed(QString::fromLatin1(c.path)), c.allowed)
            << c.path;
}

// Gives each test its own directory tree on the real file system, since owners, modes and links
// cannot be judged from a string. GoogleTest builds a new fixture object per test, so names
// planted by one test do not meet those of another.
class StagingTreeTest : public ::testing::Test
{
protected:
    // A failed ASSERT in here makes GoogleTest skip the test body, so no test runs on a
    // half-prepared base.
    void SetUp() override
    {
        // The accepted trees must belong to root, and handing a directory to another user with
        // chown takes root as well.
        ASSERT_EQ(geteuid(), 0u) << "ownership checks need root";
        ASSERT_TRUE(m_dir.isValid());
        m_base = m_dir.path();
        // A fixed mode without write permission for group or others, so that a refusal comes from
        // what a test plants below the base and not from the base itself.
        ASSERT_EQ(chmod(QFile::encodeName(m_base).constData(), 0755), 0);
    }
    // Clears the old reason first. Without that, text left by one row of the refusals table could
    // satisfy the next row's comparison. Tests that call CGlobal directly do not get this reset.
    bool check(const QString &path)
    {
        m_problem.clear();
        return CGlobal::checkStagingDirectoryTree(path, m_problem);
    }
    // Removes the directory and its contents when the fixture is destroyed.
    QTemporaryDir m_dir;
    QString m_base;
    QString m_problem;
};

TEST_F(StagingTreeTest, RootOwnedTreeIsAccepted)
{
    ASSERT_TRUE(QDir().mkpath(m_base + "/a/b"));
    EXPECT_TRUE(check(m_base + "/a/b")) << m_problem.toStdString();
    EXPECT_TRUE(check(m_base + "/a/b/not/yet")) << "missing components are created later";
}

// The rows share one base directory and their plants stay in place until the test ends, so each
// row needs directory names of its own.
TEST_F(StagingTreeTest, RefusalsTable)
{
    struct Case {
        const char *name;
        // Builds the obstacle and returns the path to check. It runs in the loop below, not while
        // the table is being built.
        std::function<QString()> plant;
        const char *problem;
    };
    const Case cases[] = {
        {"symlinked component",
         [&] {
             // The target exists and is otherwise acceptable, so the path resolves if the link is
             // followed. The refusal must come from looking at the link itself.
             QDir().mkpath(m_base + "/real/stage");
             QFile::link(m_base + "/real", m_base + "/link");
             return m_base + "/link/stage";
         },
         "is a symbolic link"},
        {"symlinked leaf",
         [&] {
             QDir().mkpath(m_base + "/elsewhere");
             QFile::link(m_base + "/elsewhere", m_base + "/leaf");
             return m_base + "/leaf";
         },
         "is a symbolic link"},
        {"owned by another user",
         [&] {
             // Ownership changes on the parent alone; stage stays root's. Checking just the last
             // component would miss this.
             QDir().mkpath(m_base + "/theirs/stage");
             (void)chown(QFile::encodeName(m_base + "/theirs").constData(), 65534, 65534);
             return m_base + "/theirs/stage";
         },
         "is not owned by root"},
        {"writable by others",
         [&] {
             // The mode given at creation is reduced by the umask, but chmod is not, so the write
             // bits are certain to be set.
             QDir().mkpath(m_base + "/open/stage");
             (void)chmod(QFile::encodeName(m_base + "/open").constData(), 0777);
             return m_base + "/open/stage";
         },
         "is writable by other users"},
        {"writable by the group",
         [&] {
             QDir().mkpath(m_base + "/group/stage");
             (void)chmod(QFile::encodeName(m_base + "/group").constData(), 0775);
             return m_base + "/group/stage";
         },
         "is writable by other users"},
        {"sticky staging directory writable by all",
         [&] {
             // The sticky bit keeps users from removing or renaming entries of others, yet they
             // can still add files. That is not enough for the staging directory itself, though
             // the same mode is accepted on a parent in StickySharedDirectoryIsAccepted.
             QDir().mkpath(m_base + "/sticky1777");
             (void)chmod(QFile::encodeName(m_base + "/sticky1777").constData(), 01777);
             return m_base + "/sticky1777";
         },
         "is writable by other users"},
        {"sticky staging directory writable by the group",
         [&] {
             QDir().mkpath(m_base + "/sticky1775");
             (void)chmod(QFile::encodeName(m_base + "/sticky1775").constData(), 01775);
             return m_base + "/sticky1775";
         },
         "is writable by other users"},
        {"a file on the way",
         [&] {
             // Leaves an empty regular file where the path needs a directory; it is closed when
             // the lambda returns.
             QFile f(m_base + "/file");
             f.open(QIODevice::WriteOnly);
             return m_base + "/file/stage";
         },
         "is not a directory"},
        {"lexically refused", [] { return QStringLiteral("/etc/ssh"); }, "is not allowed"},
    };
    for (const Case &c : cases) {
        const QString path = c.plant();
        EXPECT_FALSE(check(path)) << c.name;
        // The reason is compared too, because a row refused for some other cause would otherwise
        // pass unnoticed.
        EXPECT_TRUE(m_problem.contains(QString::fromLatin1(c.problem)))
            << c.name << ": " << m_problem.toStdString();
    }
}

// Mode 01777 on the parent, as /tmp usually has: others may create entries beside stage but cannot
// rename or delete it, since root owns it.
TEST_F(StagingTreeTest, StickySharedDirectoryIsAccepted)
{
    ASSERT_TRUE(QDir().mkpath(m_base + "/shared/stage"));
    ASSERT_EQ(chmod(QFile::encodeName(m_base + "/shared").constData(), 01777), 0);
    EXPECT_TRUE(check(m_base + "/shared/stage")) << m_problem.toStdString();
}

} // namespace

namespace {

TEST_F(StagingTreeTest, PreparedDirectoryCarriesTheMarker)
{
    // Neither new nor stage exists yet, so the preparation has to create both levels.
    const QString stage = m_base + "/new/stage";
    ASSERT_TRUE(CGlobal::prepareStagingDirectory(stage, m_problem)) << m_problem.toStdString();
    struct stat st;
    // lstat does not follow links, so a link in the marker's place would fail the regular file
    // test below.
    ASSERT_EQ(lstat(QFile::encodeName(stage + "/.kiv-staging").constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
    // these fails the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Root's alone from the start, whatever the umask made it.
    ASSERT_EQ(lstat(QFile::encodeName(stage).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Filled by the agent, it stays its own; a second preparation keeps it.
    QFile component(stage + "/component.rpm");
    ASSERT_TRUE(component.open(QIODevice::WriteOnly));
    component.close();
    EXPECT_TRUE(CGlobal::isOwnStagingDirectory(stage, m_problem));
    EXPECT_TRUE(CGlobal::prepareStagingDirectory(stage, m_problem)) << m_problem.toStdString();
}

TEST_F(StagingTreeTest, FilledDirectoryWithoutTheMarkerIsNotTheAgents)
{
    const QString data = m_base + "/data";
    // The subdirectory db makes data non-empty, which stands for a directory already holding
    // someone's files.
    ASSERT_TRUE(QDir().mkpath(data + "/db"));
    EXPECT_FALSE(CGlobal::isOwnStagingDirectory(data, m_problem));
    EXPECT_EQ(m_problem, data + " is not a staging directory of this agent");
    EXPECT_FALSE(CGlobal::prepareStagingDirectory(data, m_problem));
    EXPECT_FALSE(QFile::exists(data + "/.kiv-staging")) << "nothing is written into it";
    // A marker planted as a link does not make it the agent's.
    ASSERT_EQ(symlink("/etc/hostname", QFile::encodeName(data + "/.kiv-staging").constData()), 0);
    EXPECT_FALSE(CGlobal::isOwnStagingDirectory(data, m_problem));
    // Marking must fail as well: writing through the link would reach /etc/hostname, outside the
    // directory.
    EXPECT_FALSE(CGlobal::markStagingDirectory(data));
    // What does not exist holds nothing to lose.
    EXPECT_TRUE(CGlobal::isOwnStagingDirectory(m_base + "/absent", m_problem));
}

// An existing empty directory may belong to another program that has not
// filled it yet: only root naming it on the host adopts it. A value from an
// imported file or the BMC names a marked directory or a missing path.
TEST_F(StagingTreeTest, EmptyDirectoryIsAdoptedOnlyWhenAsked)
{
    const QString app = m_base + "/emptyapp";
    ASSERT_TRUE(QDir().mkpath(app));
    EXPECT_FALSE(CGlobal::isOwnStagingDirectory(app, m_problem));
    EXPECT_EQ(m_problem, app + " is not a staging directory of this agent");
    EXPECT_FALSE(CGlobal::prepareStagingDirectory(app, m_problem));
    EXPECT_FALSE(QFile::exists(app + "/.kiv-staging")) << "a found directory is not marked";
    // The third argument makes the difference: the directory is still empty and unmarked, just as
    // when the two-argument call refused it.
    EXPECT_TRUE(CGlobal::isOwnStagingDirectory(app, m_problem, true)) << m_problem.toStdString();
    // A missing path is made and marked by the agent itself.
    const QString fresh = m_base + "/fresh";
    EXPECT_TRUE(CGlobal::prepareStagingDirectory(fresh, m_problem)) << m_problem.toStdString();
    EXPECT_TRUE(QFile::exists(fresh + "/.kiv-staging"));
    EXPECT_TRUE(CGlobal::isOwnStagingDirectory(fresh, m_problem));
}

} // namespace
