// CD-ROM discovery and mounting of a real ISO image; runs inside the
// sandbox with drives sr0 (the BMC's virtual DVD-ROM holding an image),
// sr1 (another vendor) and sr2 (no identity files).
#include "global.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// Checks the listing of CD-ROM drives, the recognition of the virtual one, mounting and unmounting
// at one fixed mount point, and the cleaning of tool output for the console. mountVirtualMedia
// returns 0 whether or not the mount worked, so the tests judge it by the system's mount list, the
// mount point directory and the failure text. The fixture unmounts what a test left behind and
// removes the mount point before the next one. The PrintableLine test needs no drive and no
// fixture.
const QString kMountPoint = "/media/vrkivvmediaiso";

bool mounted()
{
    // Without arguments mount lists what is mounted. The blanks around the path keep a longer path
    // with the same beginning from matching; if mount cannot start, the output is empty and the
    // answer is false.
    QProcess p;
    p.start("mount", QStringList{});
    p.waitForFinished();
    return QString::fromUtf8(p.readAllStandardOutput()).contains(" " + kMountPoint + " ");
}

class MountTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        m_mediaExisted = QDir("/media").exists();
    }
    void TearDown() override
    {
        if (mounted())
            QProcess::execute("umount", {kMountPoint});
        // Comes after the unmount, since a directory in use as a mount point cannot be removed.
        // rmdir takes only an empty directory.
        QDir().rmdir(kMountPoint);
    }
    bool m_mediaExisted = false;
};

TEST_F(MountTest, DrivesAndTheVirtualDvdRom)
{
    // The old entry must vanish: the list is replaced, not appended to.
    QStringList drives = {"stale"};
    CGlobal::getCdromDevices(drives);
    EXPECT_EQ(drives, (QStringList{"sr0", "sr1", "sr2"}));

    const struct {
        const char *drive;
        int result;
        // The argument is also an output: a match (0) turns sr0 into /dev/sr0, while a result of 1
        // leaves the name as it was.
        const char *after;
    } cases[] = {{"sr0", 0, "/dev/sr0"}, {"sr1", 1, "sr1"}, {"sr2", 1, "sr2"}, {"sr9", 1, "sr9"}};
    for (const auto &c : cases) {
        QString drive = c.drive;
        EXPECT_EQ(CGlobal::checkOxaVirtualMediaDevice(drive), c.result) << c.drive;
        EXPECT_EQ(drive, QString(c.after)) << c.drive;
    }
}

TEST_F(MountTest, MountReadUnmount)
{
    ASSERT_EQ(CGlobal::mountVirtualMedia("/dev/sr0"), 0);
    ASSERT_TRUE(mounted());
    QFile marker(kMountPoint + "/BUNDLE/marker.txt");
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly)) << "the image's files are readable";
    EXPECT_EQ(marker.readAll(), QByteArray("from the image\n"));
    marker.close();
    EXPECT_FALSE(QFile(kMountPoint + "/new").open(QIODevice::WriteOnly)) << "mounted read-only";

    EXPECT_TRUE(CGlobal::unmountVirtualMedia(kMountPoint));
    EXPECT_FALSE(mounted());
    EXPECT_FALSE(QDir(kMountPoint).exists());
    EXPECT_EQ(QDir("/media").exists(), m_mediaExisted) << "only the mount point is removed";
}

TEST_F(MountTest, FailedMountsLeaveNoMountPoint)
{
    const QString previous = QDir::currentPath();
    // The touch commands below use a relative name, so a shell that ran them would create
    // /tmp/ran, which is checked after the loop.
    QDir::setCurrent("/tmp");
    const QStringList devices = {"/dev/missing", "/dev/sr2", "/dev/sr0; touch ran", "$(touch ran)"};
    for (const QString &device : devices) {
        QString failure;
        EXPECT_EQ(CGlobal::mountVirtualMedia(device, failure), 0) << device.toStdString();
        EXPECT_FALSE(mounted()) << device.toStdString();
        EXPECT_FALSE(QDir(kMountPoint).exists()) << device.toStdString();
        // mount's own words after its status, on one line.
        const QString head = QStringLiteral("mount of %1 failed with status ").arg(device);
        EXPECT_TRUE(failure.startsWith(head)) << failure.toStdString();
        // A status of up to three digits and one separator fill at most four characters, so
        // anything longer must include mount's message.
        EXPECT_GT(failure.size(), head.size() + 4) << failure.toStdString();
        EXPECT_FALSE(failure.contains(QLatin1Char('\n'))) << failure.toStdString();
    }
    EXPECT_FALSE(QFile::exists("/tmp/ran"));
    QDir::setCurrent(previous);
}

TEST_F(MountTest, BusyMountPointFails)
{
    QString failure = "stale";
    ASSERT_EQ(CGlobal::mountVirtualMedia("/dev/sr0", failure), 0);
    ASSERT_TRUE(mounted());
    EXPECT_EQ(failure, QString()) << "a mount that worked has no failure";
    // A second mount onto the busy point fails; the first stays usable.
    EXPECT_EQ(CGlobal::mountVirtualMedia("/dev/sr0", failure), 0);
    EXPECT_TRUE(failure.startsWith("mount of /dev/sr0 failed with status "))
        << failure.toStdString();
    EXPECT_TRUE(QFile::exists(kMountPoint + "/BUNDLE/marker.txt"));
    // One unmount is enough: had the second mount been stacked on the first, the path would still
    // be listed afterwards.
    EXPECT_TRUE(CGlobal::unmountVirtualMedia(kMountPoint));
    EXPECT_FALSE(mounted());
}

// What a failed mount said reaches the console: one line, nothing a
// terminal would act on, bounded.
TEST(PrintableLine, ControlCharactersLineBreaksAndTheBound)
{
    const struct {
        const char *what;
        QString text;
        // Bounds the text before the dots are added: twenty x with a bound of 8 give eight x and
        // "...". An escape counts at its written length and is dropped whole: after the six
        // letters of abcdef, \x1b would need four more places, so the cut falls before it.
        int max;
        QString line;
    } cases[] = {
        {"plain", "mount: wrong fs type", 80, "mount: wrong fs type"},
        {"line ends", "first \r\n\n  second\nthird\n", 80, "first; second; third"},
        {"escape sequence", QString("red \x1b[31mtext\x07"), 80, "red \\x1b[31mtext\\x07"},
        {"tab and DEL", QString("a\tb\x7f"), 80, "a\\x09b\\x7f"},
        {"C1 control", QString("a") + QChar(0x9b) + "2J", 80, "a\\x9b2J"},
        {"bidi override", QString("a") + QChar(0x202e) + "b", 80, "a\\x202eb"},
        {"cut", QString(20, QLatin1Char('x')), 8, "xxxxxxxx..."},
        {"an escape is not cut", QString("abcdef\x1b"), 8, "abcdef..."},
        {"exactly the bound", "abcdefgh", 8, "abcdefgh"},
        {"empty", "  \n ", 8, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CGlobal::printableLine(c.text, c.max), c.line) << c.what;
}

TEST_F(MountTest, UnmountOfAnUnmountedPathKeepsTheMountPoint)
{
    // A plain directory with nothing mounted on it: the unmount fails and must leave it, and
    // TearDown removes it.
    ASSERT_TRUE(QDir().mkpath(kMountPoint));
    EXPECT_FALSE(CGlobal::unmountVirtualMedia(kMountPoint));
    EXPECT_TRUE(QDir(kMountPoint).exists());
}

} // namespace
