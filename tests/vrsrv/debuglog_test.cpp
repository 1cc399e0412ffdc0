/*
 * Drives the process-wide debug log through environment variables, given paths and a controlled
 * clock, then reads the written files back. DebugLogConfigure picks up level and path from the
 * environment, so variables are set before it is called and a later change needs another call.
 * Configuration and environment outlive a single test, which is why the fixture resets them on
 * both sides of it.
 */
#include "testsupport.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/platform.h"
#include "vrsrv/testseams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using vrsrvtest::DebugLogCapture;
using vrsrvtest::TempDir;
using vrsrvtest::TestClock;

namespace {

// Gives a test a reset log, an environment without the four log variables, a fixed time and a
// scratch directory for log files.
class DebugLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Values inherited from the shell that runs the tests would otherwise change the level or
        // send the output elsewhere.
        for (const char *v : {"KIVDEBUGLOG", "KIVDEBUGLEVEL", "VRNDEBUGLOG", "VRNDEBUGLEVEL"})
            unsetenv(v);
        vrsrv::DebugLogReset();
        // 2024-01-02 03:04:05.678 UTC
        clock.setWall({1704164645, 678000000});
        seams.setClock(&clock);
    }
    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the log is reset while its clock and
        // directory still exist.
        vrsrv::DebugLogReset();
        // The default path is process-wide too. Dropping it keeps a deleted scratch directory from
        // being used by a later test.
        vrsrv::DebugLogSetDefaultPath(nullptr);
        for (const char *v : {"KIVDEBUGLOG", "KIVDEBUGLEVEL", "VRNDEBUGLOG", "VRNDEBUGLEVEL"})
            unsetenv(v);
    }

    // The highest level word accepted (0..15), or -1 when logging is off.
    static int effectiveLevel()
    {
        // The start value -1 keeps "off" apart from level 0, where only messages of level 0 pass.
        // With level 4, the words 0 to 4 are accepted and the loop ends with 4.
        int highest = -1;
        for (uint32_t l = 0; l < 16; ++l)
            if (DebugLevelEnabled(l))
                highest = int(l);
        return highest;
    }

    // Declared before seams, and so destroyed after it, because seams is handed the address of
    // this clock.
    TestClock clock;
    vrsrvtest::ScopedSeams seams;
    TempDir dir;
};

} // namespace

TEST_F(DebugLog, LevelFromTheEnvironment)
{
    // A single letter works in either case, as "w" and "W" show, but the word "Error" is not read
    // as "E" and gives 15, just like an unset or empty value. Numbers use their leading digits, so
    // "9x" is 9, and only the low four bits count: 20 is 16 + 4 and gives 4.
    const struct {
        const char *value;
        int level;
    } cases[] = {{"w", 4}, {"W", 4}, {"20", 4}, {"Error", 15}, {nullptr, 15}, {"e", 2},
                 {"T", 6}, {"i", 8}, {"S", 10}, {"9x", 9},     {"0", 0},      {"", 15}};
    const std::string path = dir.file("level.log");
    for (const auto &c : cases) {
        // The null row stands for an unset variable, which setenv cannot express.
        if (c.value)
            setenv("KIVDEBUGLEVEL", c.value, 1);
        else
            unsetenv("KIVDEBUGLEVEL");
        DebugLogConfigure("KIV", path.c_str(), nullptr);
        EXPECT_EQ(effectiveLevel(), c.level) << (c.value ? c.value : "(unset)");
    }
    // Categories share the level; bits 8..13 pick one.
    setenv("KIVDEBUGLEVEL", "I", 1);
    DebugLogConfigure("KIV", path.c_str(), nullptr);
    // The category does not affect the comparison: 8 | (63 << 8) is 0x3F08, whose low bits are 8
    // and pass level 8, while 0x050A in the next check has level 10 and does not.
    EXPECT_TRUE(DebugLevelEnabled(8 | (63u << 8)));
    EXPECT_FALSE(DebugLevelEnabled(10 | (5u << 8)));
}

TEST_F(DebugLog, NothingBeforeConfigure)
{
    const std::string path = dir.file("early.log");
    // A path in the environment alone must not start logging; without DebugLogConfigure the print
    // is dropped and no file appears.
    setenv("VRNDEBUGLOG", path.c_str(), 1);
    EXPECT_FALSE(DebugLevelEnabled(VRSRV_DEBUG_E));
    DebugPrint("early\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(DebugLog, NullDeviceValuesSwitchLoggingOff)
{
    const std::string path = dir.file("off.log");
    // The words are recognised in any of these spellings, and the environment wins over the path
    // passed to DebugLogConfigure, so that file is not created either.
    for (const char *value : {"NUL", "nul", "None", "null", "/DEV/NULL"}) {
        setenv("KIVDEBUGLOG", value, 1);
        DebugLogConfigure("KIV", path.c_str(), nullptr);
        EXPECT_FALSE(DebugLevelEnabled(VRSRV_DEBUG_E)) << value;
        DebugPrint("hidden\n");
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(DebugLog, BannerLineFormatAndNoTagForAGivenPath)
{
    const std::string path = dir.file("given.log");
    DebugLogConfigure("KIV", path.c_str(), "KIV Library Log");
    ASSERT_TRUE(DebugLevelEnabled(VRSRV_DEBUG_S));
    DebugPrint("first %d\n", 1);
    // The second stays the same and only the fraction changes: 5000000 ns are 5 ms, which must be
    // padded to ".005".
    clock.setWall({clock.wall().tv_sec, 5000000});
    DebugPrint("second\n");
    const std::string text = vrsrvtest::readFile(path);
    const std::string dashes(79, '-');
    time_t t = clock.wall().tv_sec;
    char when[64];
    struct tm local;
    // The banner shows local time, so its text is built at run time, while the message lines are
    // expected with the fixed UTC time. asctime_r ends its text with a newline, so the "\n" added
    // after it makes an empty line.
    asctime_r(localtime_r(&t, &local), when);
    EXPECT_EQ(text, dashes + "\n\n\t\tKIV Library Log - Libvrsrv Version 3.6.0\n\n\t\t" + when +
                        "\n" + dashes + "\n\n" + "2024/01/02 03:04:05.678 first 1\n" +
                        "2024/01/02 03:04:05.005 second\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLog, PrefixTagOnlyWithTheBuiltInDefaultPath)
{
    const std::string defaultPath = dir.file("server.debug.log");
    vrsrv::DebugLogSetDefaultPath(defaultPath.c_str());
    // With a null path and no variable set, the built-in default path applies. Several programs
    // could share that file, so the lines carry the prefix as a tag.
    DebugLogConfigure("KIV", nullptr, nullptr);
    DebugPrint("tagged\n");
    EXPECT_NE(vrsrvtest::readFile(defaultPath).find(" <KIV> tagged\n"), std::string::npos);

    // The environment's path counts as given: no tag.
    const std::string envPath = dir.file("env.log");
    setenv("KIVDEBUGLOG", envPath.c_str(), 1);
    DebugLogConfigure("KIV", nullptr, nullptr);
    DebugPrint("plain\n");
    const std::string env = vrsrvtest::readFile(envPath);
    // The text follows the milliseconds directly, which shows that nothing was put between them.
    EXPECT_NE(env.find(".678 plain\n"), std::string::npos);
    EXPECT_EQ(env.find("<KIV>"), std::string::npos);

    // Without a caller's prefix there is no tag either.
    unsetenv("KIVDEBUGLOG");
    DebugLogConfigure(nullptr, nullptr, nullptr);
    DebugPrint("untagged\n");
    EXPECT_NE(vrsrvtest::readFile(defaultPath).find(".678 untagged\n"), std::string::npos);
    // The default path also served the tagged message above, so the search is for "<VRN>" and not
    // for any tag.
    EXPECT_EQ(vrsrvtest::readFile(defaultPath).find("<VRN>"), std::string::npos);
}

TEST_F(DebugLog, ReconfigureClosesWithALineBreakAndStartsANewBanner)
{
    const std::string a = dir.file("a.log"), b = dir.file("b.log");
    DebugLogConfigure("KIV", a.c_str(), nullptr);
    DebugPrint("one\n");
    DebugLogConfigure("KIV", b.c_str(), nullptr);
    DebugPrint("two\n");
    const std::string textA = vrsrvtest::readFile(a);
    // The last five characters are the message with its own newline plus the line break added when
    // the second call closed the file.
    EXPECT_EQ(textA.substr(textA.size() - 5), "one\n\n");
    const std::string textB = vrsrvtest::readFile(b);
    // First and last position agree when the banner appears a single time. With a null title the
    // text is "Debug Log".
    EXPECT_EQ(textB.rfind("Debug Log - Libvrsrv Version 3.6.0"),
              textB.find("Debug Log - Libvrsrv"));
    EXPECT_NE(textB.find("two\n"), std::string::npos);
}

TEST_F(DebugLog, LongMessagesAreCut)
{
    const std::string path = dir.file("long.log");
    DebugLogConfigure("KIV", path.c_str(), nullptr);
    const std::string longText(3000, 'm');
    DebugPrint("%s\n", longText.c_str());
    const std::string text = vrsrvtest::readFile(path);
    const size_t start = text.find("mmm");
    ASSERT_NE(start, std::string::npos);
    // Counting from the first "m" leaves out the banner and the time stamp. The message has 3001
    // bytes with its newline, of which 1022 reach the file.
    EXPECT_EQ(text.size() - start, 1022u);
}

TEST_F(DebugLog, RefusesSymlinksAndFilesOfOtherUsers)
{
    const std::string target = dir.file("target");
    // The target is an ordinary file of the same user, so the symbolic link is the only reason for
    // refusal.
    vrsrvtest::writeFile(target, "");
    const std::string link = dir.file("link.log");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    testing::internal::CaptureStderr();
    DebugLogConfigure("KIV", link.c_str(), nullptr);
    DebugPrint("through link\n");
    DebugPrint("again\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to open log file: " + link + "\n"); // reported once
    EXPECT_EQ(vrsrvtest::readFile(target), "");

    // Only root can give a file to another user, so this part is skipped for ordinary accounts.
    if (geteuid() == 0) {
        const std::string foreign = dir.file("foreign.log");
        vrsrvtest::writeFile(foreign, "");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        testing::internal::CaptureStderr();
        DebugLogConfigure("KIV", foreign.c_str(), nullptr);
        DebugPrint("to a stranger's file\n");
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open log file"),
                  std::string::npos);
        EXPECT_EQ(vrsrvtest::readFile(foreign), "");
    }
}

// Whatever another user puts at the path, logging neither waits nor writes
// through it: a FIFO without a reader, a second link to a file, a directory.
TEST_F(DebugLog, RefusesAFifoAHardLinkAndADirectoryWithoutWaiting)
{
    const std::string fifo = dir.file("fifo.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string original = dir.file("original");
    vrsrvtest::writeFile(original, "");
    const std::string hardLink = dir.file("hard.log");
    // Both names now lead to one file with a link count of 2. It belongs to the same user, so
    // ownership alone would not reveal it.
    ASSERT_EQ(link(original.c_str(), hardLink.c_str()), 0);
    const std::string directory = dir.file("directory.log");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);

    for (const std::string &path : {fifo, hardLink, directory}) {
        // A blocking open of the FIFO would hang here; the alarm ends it.
        alarm(30);
        testing::internal::CaptureStderr();
        DebugLogConfigure("KIV", path.c_str(), nullptr);
        DebugPrint("refused\n");
        const std::string err = testing::internal::GetCapturedStderr();
        // Cancels the pending alarm, which would otherwise kill the process during a later test.
        alarm(0);
        // The exact comparison also proves that a refused path is reported once, and that a new
        // configuration reports again.
        EXPECT_EQ(err, "Failed to open log file: " + path + "\n");
    }
    EXPECT_EQ(vrsrvtest::readFile(original), "");

    // A regular file of our own still takes messages, written blocking.
    const std::string good = dir.file("good.log");
    DebugLogConfigure("KIV", good.c_str(), nullptr);
    DebugPrint("accepted\n");
    EXPECT_NE(vrsrvtest::readFile(good).find("accepted"), std::string::npos);
}

TEST_F(DebugLog, CaptureHelperWritesAtTheChosenLevel)
{
    // The helper sets the log up at level E, so the warning lies above the limit and is dropped
    // while the error is written.
    DebugLogCapture capture("E");
    VRSRV_DEBUG(VRSRV_DEBUG_E, "error line\n");
    VRSRV_DEBUG(VRSRV_DEBUG_W, "warning line\n");
    EXPECT_NE(capture.text().find("error line"), std::string::npos);
    EXPECT_EQ(capture.text().find("warning line"), std::string::npos);
}
