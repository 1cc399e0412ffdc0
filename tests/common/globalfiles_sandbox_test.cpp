// Whole-file writes on a file system that fills up; inside sim/sandbox only
// (it mounts a small tmpfs).
#include "global.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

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

} // namespace
