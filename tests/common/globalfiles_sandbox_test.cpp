// Whole-file writes on a file system that fills up; inside sim/sandbox only
// (it mounts a small tmpfs).
#include "global.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace {

// A 256 KiB tmpfs takes a 1000-byte document, a filler file uses up what is left, and the next
// writeFile must fail with the old 1000 bytes still readable under the same name.
TEST(FullFileSystem, FailedWriteKeepsTheOldDocument)
{
    // The guard stands before the mount because a failed ASSERT returns from the test body, so
    // nothing is mounted outside the sandbox.
    ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
    const QString dir = "/tmp/small";
    QDir().mkpath(dir);
    ASSERT_EQ(QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=256k", "small", dir}), 0);
    const QString doc = dir + "/CKIVSettingsData.json";
    ASSERT_TRUE(CGlobal::writeFile(QString(1000, 'o'), doc));
    {
        // Fill the rest of the file system.
        QFile filler(dir + "/filler");
        // Unbuffered, so each chunk goes to the file system at once; a buffered QFile could accept
        // a chunk and report the full size with no room left for it.
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray chunk(4096, 'f');
        // A full file system shows as a short count or -1, and either ends the loop.
        while (filler.write(chunk) == chunk.size()) {
        }
    }
    // 200 * 1024 is 204800 bytes, less than the 262144 of the whole mount, so the write fails
    // because of the filler and not because the document could never fit.
    EXPECT_FALSE(CGlobal::writeFile(QString(200 * 1024, 'n'), doc));
    QFile f(doc);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(1000, 'o'));
    // Closed before the umount below, since an open file keeps a file system busy.
    f.close();
    // Hidden is asked for because a temporary whose name starts with a dot would otherwise go
    // unseen.
    const QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, (QStringList{"CKIVSettingsData.json", "filler"})) << "no temporary file left";
    QProcess::execute("umount", {dir});
}

// The engine's scratch tree "/tmp/VRRUX": /tmp is writable by every user,
// so whatever sits at that name is foreign and is never followed.
TEST(RUXTempDirectory, RemovedOnlyAsARealDirectory)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
    const QString rux = "/tmp/VRRUX";
    const QString precious = "/tmp/precious";
    // The ASSERT inside returns from the lambda alone; the test records the failure and goes on.
    auto put = [](const QString &path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("data");
    };
    // The return value and what is left are separate columns because they do not go together: a
    // plain file gives true and still stands afterwards.
    const struct {
        const char *name;
        std::function<void()> make;
        bool result;
        bool ruxLeft; // something still stands at "/tmp/VRRUX"
    } cases[] = {
        {"nothing there", [] {}, true, false},
        {"a tree",
         [&] {
             put(rux + "/a.log");
             put(rux + "/sub/deeper/b.xml");
         },
         true, false},
        {"links inside go as links",
         [&] {
             put(precious + "/keep");
             put(rux + "/a.log");
             ASSERT_EQ(symlink("/tmp/precious", "/tmp/VRRUX/dirlink"), 0);
             ASSERT_EQ(symlink("/tmp/precious/keep", "/tmp/VRRUX/filelink"), 0);
         },
         true, false},
        {"a link in its place is not followed",
         [&] {
             put(precious + "/keep");
             ASSERT_EQ(symlink("/tmp/precious", "/tmp/VRRUX"), 0);
         },
         false, true},
        {"a plain file of that name is no directory", [&] { put(rux); }, true, true},
        {"a hidden entry keeps the directory", [&] { put(rux + "/.hidden"); }, false, true},
    };
    // The table holds for both values of the flag, so each case is built and removed twice.
    for (bool installerLockDir : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            c.make();
            EXPECT_EQ(CGlobal::removeRUXTempDirectory(installerLockDir), c.result);
            // exists() follows a link and is false for a dangling one; isSymLink() still sees the
            // link itself.
            QFileInfo left(rux);
            EXPECT_EQ(left.exists() || left.isSymLink(), c.ruxLeft);
            // Cases that build no link target have no keep file to look for.
            if (QFileInfo(precious).isDir())
                EXPECT_TRUE(QFileInfo::exists(precious + "/keep")) << "a link's target was emptied";
            // Some cases leave their entry standing by design, and the next one needs the name
            // free. Given a link without a trailing slash, rm takes the link and not its target.
            QProcess::execute("rm", {"-rf", rux, precious});
        }
    }
}

// A file system mounted inside a tree is not the tree's: no removal walk
// enters it, whether it is another device (tmpfs) or a bind of a directory
// of the same file system (same device, another mount), and a staging
// directory holding one is refused whole, naming it.
TEST(RemovalWalk, NeverCrossesIntoAMountedFileSystem)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
    const QString other = "/tmp/other-data";
    const QString top = "/tmp/walk-top";
    auto put = [](const QString &path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("data");
    };
    // Hidden entries are listed too, so the before and after lists compare all that stands in the
    // directory, by name.
    auto entries = [](const QString &dir) {
        return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const struct {
        const char *name;
        QStringList mount; // mount's arguments, the target last
    } mounts[] = {
        {"a bind mount of the same file system", {"--bind", other, top + "/deep/sub"}},
        {"another device", {"-t", "tmpfs", "small", top + "/deep/sub"}},
    };
    const struct {
        const char *name;
        std::function<bool()> remove;
    } walks[] = {
        {"removeDirectory", [&] { return CGlobal::removeDirectory(top); }},
        {"recreateDirectory", [&] { return CGlobal::recreateDirectory(top); }},
        {"a move of the tree",
         [&] {
             return CGlobal::copyDirectoryFiles(top, "/tmp/walk-moved", QStringList(), true, false,
                                                true, QStringList(), 0);
         }},
    };
    // Two kinds of mount times three walks give six rounds; each builds its tree anew and unmounts
    // and deletes it at the end.
    for (const auto &m : mounts) {
        for (const auto &w : walks) {
            SCOPED_TRACE(std::string(m.name) + ", " + w.name);
            put(other + "/keep");
            put(other + "/inner/keep");
            put(top + "/own.rpm");
            // mount needs an existing directory as its target.
            QDir().mkpath(top + "/deep/sub");
            ASSERT_EQ(QProcess::execute("mount", m.mount), 0);
            // The bind mount already shows the two entries of the other directory, while a new
            // tmpfs is empty. Its entries are written after mounting, as files put there earlier
            // would be covered by the mount.
            if (m.mount.first() == "-t") {
                put(top + "/deep/sub/keep");
                put(top + "/deep/sub/inner/keep");
            }
            const QString mounted = top + "/deep/sub";
            const QStringList before = entries(mounted);
            ASSERT_EQ(before, (QStringList{"inner", "keep"}));

            QString problem;
            EXPECT_FALSE(CGlobal::checkNoMountPointBelow(top, problem));
            EXPECT_EQ(problem, top + " holds the mount point " + mounted + ": it is not emptied");
            // The directory is marked first, so that the refusal that follows is about the mount
            // and not about a directory without the mark.
            ASSERT_TRUE(CGlobal::markStagingDirectory(top));
            EXPECT_FALSE(CGlobal::isOwnStagingDirectory(top, problem));
            EXPECT_TRUE(problem.contains(mounted)) << problem.toStdString();

            EXPECT_FALSE(w.remove());
            EXPECT_EQ(entries(mounted), before);
            // Looked at one level down as well: a walk that went in could empty "inner" and still
            // leave both names standing.
            EXPECT_EQ(entries(mounted + "/inner"), QStringList{"keep"});
            // The unmount has to come before rm -rf, which would otherwise go through the bind
            // mount and delete the files of the other directory.
            EXPECT_EQ(QProcess::execute("umount", {mounted}), 0);
            EXPECT_TRUE(QFileInfo::exists(other + "/inner/keep"));
            QProcess::execute("rm", {"-rf", top, other, "/tmp/walk-moved"});
        }
    }
    // Without a mount the same tree goes whole.
    put(top + "/deep/sub/own");
    QString problem;
    // The counterpart to the rounds above: the same path as a plain directory passes the check and
    // is removed, so the refusals were due to the mount.
    EXPECT_TRUE(CGlobal::checkNoMountPointBelow(top, problem)) << problem.toStdString();
    EXPECT_TRUE(CGlobal::removeDirectory(top));
    EXPECT_FALSE(QFileInfo::exists(top));
}

} // namespace
