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

TEST(FullFileSystem, FailedWriteKeepsTheOldDocument)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
    const QString dir = "/tmp/small";
    QDir().mkpath(dir);
    ASSERT_EQ(QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=256k", "small", dir}), 0);
    const QString doc = dir + "/CKIVSettingsData.json";
    ASSERT_TRUE(CGlobal::writeFile(QString(1000, 'o'), doc));
    {
        // Fill the rest of the file system.
        QFile filler(dir + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray chunk(4096, 'f');
        while (filler.write(chunk) == chunk.size()) {
        }
    }
    EXPECT_FALSE(CGlobal::writeFile(QString(200 * 1024, 'n'), doc));
    QFile f(doc);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(1000, 'o'));
    f.close();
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
    auto put = [](const QString &path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("data");
    };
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
    for (bool installerLockDir : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            c.make();
            EXPECT_EQ(CGlobal::removeRUXTempDirectory(installerLockDir), c.result);
            QFileInfo left(rux);
            EXPECT_EQ(left.exists() || left.isSymLink(), c.ruxLeft);
            if (QFileInfo(precious).isDir())
                EXPECT_TRUE(QFileInfo::exists(precious + "/keep")) << "a link's target was emptied";
            QProcess::execute("rm", {"-rf", rux, precious});
        }
    }
}

} // namespace
