// The clear-staging executor against the emulator inside sim/sandbox: its
// state gate, the clearing on disk, the move out of the old installation
// tree and the directories it must never empty.
#include "statustestsupport.h"

#include "app/framework/commandexecutorfactory.h"
#include "engines/status/clearstagingdirectorycommandexecutor.h"
#include "frameworktestsupport.h"

#include <QJsonValue>
#include <QRegularExpression>

#include <functional>

namespace {

using namespace statustest;
using frameworktest::levelOf;

// Both the seeded setting and the directory that migrate() expects the executor to switch to, so
// the tests for clearing in place and for moving share one path.
const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
// Target of the link that fill() plants. It lies beside the staging tree, so a clear that followed
// the link would show up as damage here.
const QString kOutside = QStringLiteral("/var/tmp/outside");
// These are compared with the whole console output, newline included, so one extra printed line
// fails the test.
const char kCleared[] = "Cleared Staging directory\n";
const char kFailed[] = "Failed to clear staging directory\n";

class ClearStagingTest : public StatusCommandTest
{
protected:
    // The base fixture goes first, because seeding needs what it sets up. Leftovers of an aborted
    // run are removed before the file is planted, so its content is known.
    void SetUp() override
    {
        StatusCommandTest::SetUp();
        QDir(kOutside).removeRecursively();
        writeFile(kOutside + "/precious", "keep");
        seed(kData, "StagingDirectory", kStaging);
    }
    void TearDown() override
    {
        QDir(kOutside).removeRecursively();
        StatusCommandTest::TearDown();
    }

    // Files, a subdirectory, a hidden file and a link out of the tree.
    void fill(const QString &dir)
    {
        // None of these entries is the marker .kiv-staging. A successful clear of kStaging
        // therefore shows that this path is accepted without one, while the paths under
        // /var/tmp/trees are refused unless they hold it.
        writeFile(dir + "/engine/vrrux_x64", "engine");
        writeFile(dir + "/component.rpm", "rpm");
        writeFile(dir + "/.hidden", "hidden");
        writeFile(dir + "/sub/deeper/.x", "x");
        // symlink() fails if the name exists, so the directory must be gone before a second
        // fill(). ASSERT_EQ in a helper returns from the helper only; the calling test carries on
        // with the failure recorded.
        ASSERT_EQ(symlink(QFile::encodeName(kOutside).constData(),
                          QFile::encodeName(dir + "/outside").constData()),
                  0);
    }

    void migrate(bool refused);

    Run clear(bool subExecutor, bool queuedUpdate)
    {
        // A new executor for each call, so no executor object carries over from one case to the
        // next. The last two arguments say who is calling, and the state gate depends on both.
        CClearStagingDirectoryCommandExecutor e(false, false, &state(), subExecutor, queuedUpdate);
        return run(e);
    }
};

TEST_F(ClearStagingTest, GateByRequestStatusAndCaller)
{
    // Callers a status lets through. SubOrQueued accepts an embedded caller or a queued update;
    // QueuedOnly accepts nothing but the queued update, embedded or not.
    enum Allowed { Never, SubOrQueued, QueuedOnly, Always };
    const struct {
        const char *status;
        Allowed allowed;
    } states[] = {
        {"Staging", QueuedOnly}, {"Installing", QueuedOnly}, {"InstalledPendingReboot", QueuedOnly},
        {"Staged", SubOrQueued}, {"staged", SubOrQueued},    {"Idle", Always},
        {"Pending", Always},     {"StageFailed", Always},    {"InstallFailed", Always},
        {"Activated", Always},   {"ActivateFailed", Always},
    };
    // "Staged" separates the first caller from the second, and "Staging" the second from the
    // third. Dropping a row would leave one of those boundaries untested.
    const struct {
        const char *name;
        bool sub, queued;
    } callers[] = {{"stand-alone", false, false},
                   {"embedded", true, false},
                   {"embedded, queued update", true, true}};
    for (const auto &s : states) {
        seed(kSettingsData, "RequestStatus", QString::fromLatin1(s.status));
        for (const auto &c : callers) {
            SCOPED_TRACE(std::string(s.status) + " / " + c.name);
            // The previous round leaves either the full tree or just the marker. Both must go, or
            // fill() would fail on its link and the marker could influence the next clear.
            QDir(kStaging).removeRecursively();
            fill(kStaging);
            const auto before = snapshot(kStaging);
            const size_t from = mark();
            // Worked out from the table, not from the executor. For "Staged" and "embedded", c.sub
            // is true, so clearing is expected; for "Staging" and the same caller c.queued is
            // false, so a refusal is.
            const bool allowed = s.allowed == Always ||
                                 (s.allowed == SubOrQueued && (c.sub || c.queued)) ||
                                 (s.allowed == QueuedOnly && c.queued);
            const Run r = clear(c.sub, c.queued);
            if (allowed) {
                EXPECT_EQ(r.result, 0);
                EXPECT_EQ(r.out, kCleared);
                EXPECT_TRUE(QFileInfo(kStaging).isDir());
                EXPECT_EQ(entriesOf(kStaging), QStringList{".kiv-staging"})
                    << "only the agent's marker";
            } else {
                EXPECT_EQ(r.result, 1);
                // The status is echoed in the spelling it was stored with: the row "staged"
                // expects a lower-case word here although it is gated like "Staged".
                EXPECT_EQ(r.out, "Current deploy status is " + std::string(s.status) +
                                     ". Staging directory cannot be cleared in this state\n");
                EXPECT_EQ(snapshot(kStaging), before);
            }
            // The snapshot of a single file has one entry, so a size of 1 means the file behind
            // the link still exists, whether or not the clear was allowed.
            EXPECT_EQ(snapshot(kOutside + "/precious").size(), 1u);
            // Clearing in place leaves the setting alone, so nothing may be written to the BMC.
            // Reads are not restricted.
            EXPECT_TRUE(requestsSince(from, "PATCH").empty());
            EXPECT_TRUE(requestsSince(from, "PUT").empty());
        }
    }
}

TEST_F(ClearStagingTest, CommandRowEmptiesTheTreeInPlace)
{
    seed(kSettingsData, "RequestStatus", "Idle");
    fill(kStaging);
    struct stat outsideBefore;
    ASSERT_EQ(lstat(QFile::encodeName(kOutside).constData(), &outsideBefore), 0);
    // The executor comes from the factory by its command number here, not from clear(), so the
    // wiring of that row is covered as well.
    CCommandExecutorFactory factory(&state(), &adapter(), m_rest.get(), false, false, false, false);
    CCommandExecutorSharedPtr executor;
    ASSERT_TRUE(factory.createExecutor(11, {}, executor, false));
    const size_t from = mark();
    const Run r = run(*executor);

    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, kCleared);
    EXPECT_TRUE(QFileInfo(kStaging).isDir());
    // isDir() follows links and would accept a link to a directory, hence the separate check.
    EXPECT_FALSE(QFileInfo(kStaging).isSymLink());
    EXPECT_EQ(entriesOf(kStaging), QStringList{".kiv-staging"}) << "only the agent's marker";
    // The link went as a link: what it pointed at is whole.
    struct stat outsideAfter;
    ASSERT_EQ(lstat(QFile::encodeName(kOutside).constData(), &outsideAfter), 0);
    // An equal inode number means the directory is still the same one, not one removed and made
    // again under its name.
    EXPECT_EQ(outsideAfter.st_ino, outsideBefore.st_ino);
    QFile precious(kOutside + "/precious");
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    EXPECT_EQ(precious.readAll(), QByteArray("keep"));
    EXPECT_EQ(state().getString(kVrKiv, "StagingDirectory"), kStaging);
    EXPECT_TRUE(requestsSince(from, "PATCH").empty());
    const QString log = logText();
    EXPECT_EQ(levelOf(log, "Clearing staging directory " + kStaging), "[INFO]");
    EXPECT_EQ(levelOf(log, "Cleared Staging directory"), "[INFO]");
    EXPECT_FALSE(log.contains("Updating branded staging directory"));
}

// The stored path names the old installation tree in other letter case;
// the new directory already holds a file.
void ClearStagingTest::migrate(bool refused)
{
    // On a case-sensitive file system this is a separate real tree, which lets the test plant
    // files in it and remove /OPT afterwards.
    const QString old = QStringLiteral("/OPT/VR/vrkiv/StagingDirectory");
    ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", old), 0);
    writeFile(old + "/left/alone", "old");
    writeFile(kStaging + "/stale.rpm", "stale");
    const auto oldBefore = snapshot(old);
    if (refused) {
        // Both verbs are refused because the update may use either; failing just one could let the
        // path through by the other.
        fail("PATCH", kProduct, 500, "{}", 50);
        fail("PUT", kProduct, 500, "{}", 50);
    }
    const size_t from = mark();
    const Run r = clear(false, false);

    // Success is expected in both variants: a refused path is logged, but it does not fail the
    // clear.
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, kCleared);
    EXPECT_TRUE(QFileInfo(kStaging).isDir());
    EXPECT_EQ(entriesOf(kStaging), QStringList{".kiv-staging"}) << "only the agent's marker";
    // No files are carried over or deleted. The old tree stays whole, while stale.rpm disappears
    // from the new directory, which is the one emptied.
    EXPECT_EQ(snapshot(old), oldBefore);
    const QString log = logText();
    EXPECT_TRUE(log.contains("Clearing staging directory " + old));
    EXPECT_TRUE(log.contains("Updating branded staging directory to debranded one"));
    EXPECT_TRUE(log.contains("The new staging directory is: " + kStaging));
    // At least one write must have been tried, with either verb. This holds for the refused
    // variant too, where the attempt is made and rejected.
    EXPECT_FALSE(requestsSince(from, "PATCH").empty() && requestsSince(from, "PUT").empty());
    const std::string remote = resource(kProduct)["StagingDirectory"].asString();
    if (refused) {
        EXPECT_EQ(levelOf(log, "Failed to update the new staging directory in ZEV"), "[INFO]");
        // After a refusal the BMC still names the old path, so its setting and the directory just
        // cleared differ.
        EXPECT_EQ(remote, old.toStdString());
    } else {
        EXPECT_FALSE(log.contains("Failed to update the new staging directory in ZEV"));
        EXPECT_EQ(remote, kStaging.toStdString());
        EXPECT_EQ(documentObject(kData)["StagingDirectory"].toString(), kStaging);
    }
    QDir(QStringLiteral("/OPT")).removeRecursively();
}

TEST_F(ClearStagingTest, MovesTheOldInstallationTreeOut)
{
    migrate(false);
}

TEST_F(ClearStagingTest, ClearsTheNewDirectoryWhenTheBmcRefusesThePath)
{
    migrate(true);
}

TEST_F(ClearStagingTest, TreeBeyondTheWalkBoundIsAFailure)
{
    // Deeper than any walk goes, under a hidden entry.
    QString deep = kStaging + "/.deep";
    // Each step adds two characters, so the path is about 635 long, far below the Linux limit of
    // 4096. It is the depth that makes the clear fail, not the length of the name.
    for (int i = 0; i < 300; ++i)
        deep += "/d";
    ASSERT_TRUE(QDir().mkpath(deep));
    writeFile(kStaging + "/visible.rpm", "rpm");
    const Run r = clear(false, false);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, kFailed);
    // Only the deep tree is checked. Whether visible.rpm survives the failed clear is left open.
    EXPECT_TRUE(QFileInfo(kStaging + "/.deep").isDir());
}

TEST_F(ClearStagingTest, MissingDirectoryIsNotAFailure)
{
    ASSERT_FALSE(QFileInfo::exists(kStaging));
    const Run r = clear(false, false);
    EXPECT_EQ(r.result, 0);
    // The line after says it is no fault (a first stage meets it).
    EXPECT_EQ(r.out, "Clear staging: Staging directory " + kStaging.toStdString() +
                         " does not exist\nNothing to clear: the stage creates the staging "
                         "directory\n");
    // The executor must not create the directory itself, as its own message leaves that to the
    // stage.
    EXPECT_FALSE(QFileInfo::exists(kStaging));
    EXPECT_EQ(levelOf(logText(), "Clear staging: Staging directory"), "[ERROR]");
}

TEST_F(ClearStagingTest, OnlyTheAgentsOwnDirectoryIsEmptied)
{
    // Trees a manager may name that pass every lexical and ownership rule.
    const QString base = QStringLiteral("/var/tmp/trees");
    QDir(base).removeRecursively();
    const struct {
        const char *name;
        QString path;
        std::function<void(const QString &)> plant;
        bool cleared;
    } cases[] = {
        {"a filled data tree", base + "/data",
         [](const QString &d) { writeFile(d + "/db/table", "rows"); }, false},
        {"only hidden entries", base + "/hidden",
         [](const QString &d) { writeFile(d + "/.config", "c"); }, false},
        {"a marker that is a link", base + "/linked",
         [](const QString &d) {
             writeFile(d + "/keep", "k");
             // The link has the marker's name but is not a regular file, so a check that only asks
             // whether the name exists would wrongly clear this tree.
             ASSERT_EQ(symlink("/etc/hostname", QFile::encodeName(d + "/.kiv-staging").constData()),
                       0);
         },
         false},
        {"a marker that is a directory", base + "/dirmarker",
         [](const QString &d) { writeFile(d + "/.kiv-staging/x", "x"); }, false},
        {"the agent's marker", base + "/marked",
         [](const QString &d) {
             writeFile(d + "/component.rpm", "rpm");
             // An empty file is enough: the marker counts by its name and kind, with no content
             // needed.
             writeFile(d + "/.kiv-staging", "");
         },
         true},
        // Another program's directory it has not filled yet: a value from
        // the BMC never adopts it.
        {"empty", base + "/empty", [](const QString &d) { ASSERT_TRUE(QDir().mkpath(d)); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant(c.path);
        seed(kData, "StagingDirectory", c.path);
        const auto before = snapshot(c.path);
        const int logFrom = logMark();
        // A queued update passes the gate in every state tested above, so a refusal here comes
        // from the directory check and not from the request status.
        const Run r = clear(true, true);
        const QString log = logSince(logFrom);
        if (c.cleared) {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, kCleared);
            EXPECT_EQ(entriesOf(c.path), QStringList{".kiv-staging"});
            struct stat st;
            ASSERT_EQ(lstat(QFile::encodeName(c.path + "/.kiv-staging").constData(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // The mask includes the setuid, setgid and sticky bits, so a stray one of those fails
            // the comparison too.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, 0u);
            // Made again root's alone, whatever the umask gave.
            ASSERT_EQ(lstat(QFile::encodeName(c.path).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        } else {
            EXPECT_EQ(r.result, 1);
            EXPECT_EQ(r.out, kFailed);
            EXPECT_EQ(snapshot(c.path), before);
            EXPECT_EQ(levelOf(log, c.path + " is not a staging directory of this agent"), "[ERROR]")
                << log.toStdString();
        }
    }
    QDir(base).removeRecursively();
}

TEST_F(ClearStagingTest, RefusedDirectoriesAreLeftWhole)
{
    const QString base = QStringLiteral("/var/tmp/refused");
    QDir(base).removeRecursively();
    writeFile(base + "/real/staging/pkg.rpm", "pkg");
    // A relative target resolves from the link's own directory, so viaLink/staging is
    // real/staging. Only the parent is a link; the last component is a true directory.
    ASSERT_EQ(symlink("real", QFile::encodeName(base + "/viaLink").constData()), 0);
    writeFile(base + "/foreign/pkg.rpm", "pkg");
    // Giving the tree to another user needs root. Only the directory changes hands, not the
    // package in it.
    ASSERT_EQ(chown(QFile::encodeName(base + "/foreign").constData(), 65534, 65534), 0);
    writeFile(base + "/relative/pkg.rpm", "pkg");
    writeFile(QStringLiteral("/opt/kiv/stage/pkg.rpm"), "pkg");
    // Gives /var/tmp/kiv something to lose. With an empty setting the executor must fail, not fall
    // back to clearing this directory.
    writeFile(kStaging + "/mine.rpm", "mine");

    const struct {
        const char *name;
        // value is what the setting holds, and watched is the absolute path compared before and
        // after. They differ where the value cannot be snapshotted sensibly: "/" is watched
        // through /var/tmp, and "relative" through base + "/relative", where it resolves from cwd.
        QString value, watched, cwd;
    } cases[] = {
        {"/etc", "/etc", "/etc", ""},
        {"/", "/", "/var/tmp", ""},
        {"the working directory", "/var/tmp/kiv", "/var/tmp/kiv", ""},
        {"below /opt/kiv", "/opt/kiv/stage", "/opt/kiv/stage", ""},
        {"a relative path", "relative", base + "/relative", base},
        {"a parent that is a link", base + "/viaLink/staging", base + "/real", ""},
        {"owned by another user", base + "/foreign", base + "/foreign", ""},
        {"empty", "", "/var/tmp/kiv", ""},
    };
    const QString cwd = QDir::currentPath();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seed(kData, "StagingDirectory", c.value);
        const auto before = snapshot(c.watched);
        // Two empty snapshots would compare equal and prove nothing, so each watched tree must
        // hold something first.
        ASSERT_FALSE(before.empty());
        if (!c.cwd.isEmpty())
            ASSERT_TRUE(QDir::setCurrent(c.cwd));
        const int logFrom = logMark();
        const Run r = clear(true, true);
        // The working directory belongs to the whole process. It is put back before the checks, so
        // later cases do not inherit it.
        QDir::setCurrent(cwd);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, kFailed);
        EXPECT_EQ(snapshot(c.watched), before);
        const QString log = logSince(logFrom);
        EXPECT_EQ(levelOf(log, "Failed to clear staging directory"), "[ERROR]");
        // The reason is in the log, at ERROR, before the message.
        const int reason = log.indexOf(QRegularExpression(
            "not allowed as a staging directory|is a symbolic link|is not owned by root"));
        // indexOf() gives -1 when no reason was logged, which would pass the order check below on
        // its own; both checks are needed.
        EXPECT_GE(reason, 0) << log.toStdString();
        EXPECT_LT(reason, log.indexOf("Failed to clear staging directory"));
    }
    QDir(base).removeRecursively();
    QDir(QStringLiteral("/opt/kiv/stage")).removeRecursively();
}

} // namespace
