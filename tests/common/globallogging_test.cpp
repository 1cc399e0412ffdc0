// Log file choice and rotation, in a temporary directory.
#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Checks how getLogFilePath chooses a log file from those already in a directory, and how the
// global logger is closed and reports a file it cannot open. Tests plant files of chosen numbers
// and sizes, call the function, then compare the returned path and what is left on disk, because
// the call removes old files but does not create the new one. The fixture resets the static flags
// of CGlobal, which would otherwise carry over between tests. The GlobalLogger tests have no
// fixture, so they close the logger themselves.
void makeFile(const QDir &dir, const QString &name, qint64 size)
{
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
    ASSERT_TRUE(f.resize(size)); // sparse: sizes cost no disk
}

QStringList names(const QDir &dir)
{
    QStringList list = dir.entryList(QDir::Files, QDir::Name);
    return list;
}

class LogFilePathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_dir = QDir(m_tmp.path());
        CGlobal::m_isServiceMode = false;
        CGlobal::m_libraryDebugLogRotated = false;
        CGlobal::m_libraryDebugLogPath.clear();
    }
    // The flag is static, so tests outside this fixture would otherwise inherit service mode.
    void TearDown() override { CGlobal::m_isServiceMode = false; }

    QString path(const QString &name) const { return m_dir.path() + "/" + name; }

    QTemporaryDir m_tmp;
    QDir m_dir;
};

TEST_F(LogFilePathTest, FirstFileInEmptyOrMissingDirectory)
{
    EXPECT_EQ(CGlobal::getLogFilePath(m_dir.path(), "kiv"), path("kiv_1.log"));
    const QString missing = m_dir.filePath("absent");
    EXPECT_EQ(CGlobal::getLogFilePath(missing, "kiv"), missing + "/kiv_1.log");
    EXPECT_FALSE(QDir(missing).exists()) << "nothing is created";
}

struct RotationCase {
    const char *name;
    int files;          // kiv_1.log .. kiv_N.log
    qint64 newestSize;  // size of the highest-numbered file
    const char *chosen; // expected file name
    int remaining;      // numbered files left afterwards
    const char *lowest; // lowest file left
};

TEST_F(LogFilePathTest, RotationBySize)
{
    const RotationCase cases[] = {
        {"ten files, newest above the limit", 10, 10000000, "kiv_11.log", 9, "kiv_2.log"},
        {"ten files, newest at exactly 9,999,999", 10, 9999999, "kiv_10.log", 10, "kiv_1.log"},
        {"three files, newest above the limit", 3, 10000001, "kiv_4.log", 3, "kiv_1.log"},
        {"one small file", 1, 10, "kiv_1.log", 1, "kiv_1.log"},
    };
    for (const RotationCase &c : cases) {
        QTemporaryDir tmp;
        const QDir dir(tmp.path());
        // Only the highest-numbered file gets the size under test; the others stay at 100 bytes
        // and so cannot cause the rotation.
        for (int i = 1; i <= c.files; ++i)
            makeFile(dir, QStringLiteral("kiv_%1.log").arg(i), i == c.files ? c.newestSize : 100);
        EXPECT_EQ(CGlobal::getLogFilePath(dir.path(), "kiv"), dir.path() + "/" + c.chosen)
            << c.name;
        EXPECT_EQ(names(dir).size(), c.remaining) << c.name;
        EXPECT_TRUE(dir.exists(c.lowest)) << c.name;
        // With a small newest file the chosen name is that existing file, so its absence can be
        // checked only when the number moved on.
        if (QString(c.chosen) != QStringLiteral("kiv_%1.log").arg(c.files))
            EXPECT_FALSE(dir.exists(c.chosen)) << "the new file is not created here: " << c.name;
    }
}

TEST_F(LogFilePathTest, TwelveFilesShrinkToNinePlusTheNewOne)
{
    for (int i = 1; i <= 12; ++i)
        makeFile(m_dir, QStringLiteral("kiv_%1.log").arg(i), i == 12 ? 20000000 : 1);
    EXPECT_EQ(CGlobal::getLogFilePath(m_dir.path(), "kiv"), path("kiv_13.log"));
    QStringList expected;
    // The three lowest, kiv_1.log to kiv_3.log, go; nine stay, and kiv_13.log will be the tenth.
    for (int i = 4; i <= 12; ++i)
        expected << QStringLiteral("kiv_%1.log").arg(i);
    QStringList got = names(m_dir);
    std::sort(got.begin(), got.end());
    // Built in number order, but compared in text order, where kiv_10.log comes before kiv_4.log.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

TEST_F(LogFilePathTest, NumbersCompareAsNumbersAndOtherNamesAreIgnored)
{
    // As text, 9 would sort above 10. The newest file is small, so its own name comes back:
    // kiv_10.log, untouched by kiv_x.log, which has no number, or by kivservice_50.log, whose base
    // merely begins with kiv.
    makeFile(m_dir, "kiv_9.log", 1);
    makeFile(m_dir, "kiv_10.log", 1);
    makeFile(m_dir, "kiv_x.log", 1);
    makeFile(m_dir, "kivservice_50.log", 1);
    makeFile(m_dir, "other_99.log", 1);
    EXPECT_EQ(CGlobal::getLogFilePath(m_dir.path(), "kiv"), path("kiv_10.log"));
    EXPECT_EQ(CGlobal::getLogFilePath(m_dir.path(), "kivservice"), path("kivservice_50.log"));
}

TEST_F(LogFilePathTest, LibraryDebugLogRotatesInEveryProcess)
{
    makeFile(m_dir, "libvrsrv.debug_1.log", 1);
    makeFile(m_dir, "libvrsrv.debug_2.log", 10000000);

    // A command, not only the service, starts the next file.
    CGlobal::m_isServiceMode = false;
    EXPECT_EQ(CGlobal::getLogFilePath(m_dir.path(), "libvrsrv.debug"),
              path("libvrsrv.debug_3.log"));
    // The static member holds the bare file name, while the returned path includes the directory.
    EXPECT_EQ(CGlobal::m_libraryDebugLogPath, "libvrsrv.debug_3.log");
    EXPECT_TRUE(CGlobal::m_libraryDebugLogRotated);

    // Cleared so that the last check proves the second call set it again.
    CGlobal::m_libraryDebugLogRotated = false;
    // The first call only named this file. Planted at the limit, it makes the next call move on to
    // number 4.
    makeFile(m_dir, "libvrsrv.debug_3.log", 10000000);
    CGlobal::m_isServiceMode = true;
    EXPECT_EQ(CGlobal::getLogFilePath(m_dir.path(), "libvrsrv.debug"),
              path("libvrsrv.debug_4.log"));
    EXPECT_EQ(CGlobal::m_libraryDebugLogPath, "libvrsrv.debug_4.log");
    EXPECT_TRUE(CGlobal::m_libraryDebugLogRotated);
}

TEST_F(LogFilePathTest, AgentLogRotatesInBothModes)
{
    makeFile(m_dir, "kivservice_1.log", 10000000);
    CGlobal::m_isServiceMode = true;
    EXPECT_EQ(CGlobal::getLogFilePath(m_dir.path(), "kivservice"), path("kivservice_2.log"));
    EXPECT_FALSE(CGlobal::m_libraryDebugLogRotated);
    EXPECT_TRUE(CGlobal::m_libraryDebugLogPath.isEmpty()) << "only the library's log sets it";
}

TEST(GlobalLogger, DeleteAndCloseAreSafeToRepeat)
{
    CGlobal::closeLogger();
    EXPECT_EQ(CGlobal::mp_logger, nullptr);
    CGlobal::mp_logger = new CLogger("Global", true, CLogger::LineFormat);
    CGlobal::deleteGlobalLogger();
    EXPECT_EQ(CGlobal::mp_logger, nullptr);
    CGlobal::deleteGlobalLogger();
    CGlobal::closeLogger();
    EXPECT_EQ(CGlobal::mp_logger, nullptr);
}

TEST(GlobalLogger, ALogFileThatCannotBeOpenedIsReported)
{
    QTemporaryDir tmp;
    // Set-up keeps a logger that already exists and its file, so one left by an earlier test would
    // hide the open failure.
    CGlobal::closeLogger();
    const QDir previous = CGlobal::m_logDir;
    // For a directory that does not exist getLogFilePath still returns kiv_1.log and creates
    // nothing, so opening that path must fail.
    CGlobal::m_logDir = QDir(tmp.filePath("missing"));
    testing::internal::CaptureStdout();
    CGlobal::initGlobalLogger("kiv");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR :: Failed to open the log file "), std::string::npos) << out;
    EXPECT_NE(out.find("missing/kiv_1.log"), std::string::npos) << out;
    CGlobal::closeLogger();
    CGlobal::m_logDir = previous;
}

} // namespace
