// The report's output primitives without a BMC: the aligned lines, the
// one-pass argument substitution and the file mode's open rules.
#include "engines/status/report.h"

#include "../common/logcapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exercises the report's printing with a null state interface, so nothing here can depend on agent
// or BMC data. Console tests build a report in console mode and capture stdout around the
// printing. File tests build one on a path in a temporary directory, let it go out of scope and
// then compare the file byte for byte. The refusal test also counts captured log messages, so a
// refused path has to show itself in the return value, the console and the log together.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A visible marker instead of empty bytes keeps an unreadable file from passing as an empty
    // one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

std::string console(const std::function<void(CReport &)> &print)
{
    // Built before the capture starts, so the returned text holds what the callback prints and
    // nothing from construction. Captures cannot be nested in gtest, so the callback must not
    // start one of its own.
    CReport report(nullptr, QString(), false);
    testing::internal::CaptureStdout();
    print(report);
    return testing::internal::GetCapturedStdout();
}

TEST(ReportLines, LabelsAndValuesAreFilledTo40AndLongerTextsPrintedWhole)
{
    // These lengths sit on and above the fill width of 40: at 40 no filler is added, and at 45
    // nothing may be cut. Below it, "Task Status" has 11 characters and gets 29 dots, while "Idle"
    // has 4 and gets 36 spaces.
    const std::string label40(40, 'L'), label45(45, 'M'), value40(40, 'v'), value45(45, 'w');
    const struct {
        std::string label, value;
        bool separator;
        std::string expected;
    } cases[] = {
        {"Task Status", "Idle", false,
         "Task Status" + std::string(29, '.') + ": Idle" + std::string(36, ' ') + "\n"},
        {"", "", false, std::string(40, '.') + ": " + std::string(40, ' ') + "\n"},
        {label40, value40, false, label40 + ": " + value40 + "\n"},
        {label45, value45, false, label45 + ": " + value45 + "\n"},
        {"Mode", "x", true,
         "--------------------\nMode" + std::string(36, '.') + ": x" + std::string(39, ' ') + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(console([&c](CReport &r) {
                      r.displayLine(QString::fromStdString(c.label),
                                    QString::fromStdString(c.value), c.separator);
                  }),
                  c.expected);
    }
    // A line that begins and ends with a newline makes empty lines.
    EXPECT_EQ(console([](CReport &r) { r.printLine(QStringLiteral("\nTitle\n")); }), "\nTitle\n\n");
}

TEST(ReportLines, ArgumentsGoIntoTheTextInOnePass)
{
    // Placeholders are ranked by number, not by position. In "%10 then %2" the lowest is 2, so it
    // takes "two" and 10 takes "ten", which also shows that "%10" is not read as "%1" followed by
    // a zero. "%0" does not count as a placeholder, and a lone percent sign stays.
    const struct {
        const char *text;
        QStringList arguments;
        const char *expected;
    } cases[] = {
        {"Deploying %1 (%2 of %3).", {"a.rpm", "2", "5"}, "Deploying a.rpm (2 of 5)."},
        // An argument holding a placeholder is inserted as it is.
        {"Copy %1 to %2.", {"%2", "dir"}, "Copy %2 to dir."},
        {"Get %1 from %2.", {"file%20name", "http://h/%1"}, "Get file%20name from http://h/%1."},
        // The n-th argument takes the n-th lowest placeholder, every time.
        {"%3 and %1 and %3", {"first", "second"}, "second and first and second"},
        {"%10 then %2", {"two", "ten"}, "ten then two"},
        // Placeholders left without an argument stay; extra arguments drop.
        {"%1 %2 %3", {"x"}, "x %2 %3"},
        {"no placeholder", {"x", "y"}, "no placeholder"},
        {"%1", {}, "%1"},
        {"100% of %1%", {"it"}, "100% of it%"},
        {"%0 %1", {"a"}, "%0 a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CReport::substituteArguments(QLatin1String(c.text), c.arguments).toStdString(),
                  c.expected);
    }
}

class ReportFileTest : public ::testing::Test
{
protected:
    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
    // Writes the lines through a report on the path; true when it opened.
    bool write(const QString &file, const QStringList &lines)
    {
        // The report is destroyed when this call returns, so callers read the file after its last
        // output. Lines are printed without asking whether the open succeeded; the refusal test
        // relies on that to show that they are dropped.
        CReport report(nullptr, file, true);
        for (const QString &line : lines)
            report.printLine(line);
        return report.isFileOpen();
    }
    QTemporaryDir m_dir;
    LogCapture m_log;
};

TEST_F(ReportFileTest, LinesGoToTheFileAsUtf8EachEndedByNewlineAndNothingToTheConsole)
{
    const QString file = path("r.txt");
    // A longer file is emptied first.
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    testing::internal::CaptureStdout();
    ASSERT_TRUE(write(file, {QStringLiteral("first"), QString::fromUtf8("zwei \xc3\xa4"),
                             QStringLiteral("\nlast")}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The leading newline of "\nlast" gives the empty line, and the umlaut must arrive as two
    // bytes.
    EXPECT_EQ(readAll(file), QByteArray("first\nzwei \xc3\xa4\n\nlast\n"));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(file).constData(), &st), 0);
    // umask() can report the mask in force only by setting a new one, here 022. An old mask of 022
    // makes the expected mode 0644, one of 077 makes it 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask(022));
}

// Lines past the buffered piece and longer than it reach the file whole
// and in order, aligned lines as on the console.
TEST_F(ReportFileTest, LongReportsAndLongLinesArriveWholeAndInOrder)
{
    const QString file = path("long.txt");
    QByteArray expected;
    {
        CReport report(nullptr, file, true);
        const QString wide(200000, QLatin1Char('w'));
        // The literal is split because a hex escape takes every hex digit that follows: written in
        // one piece, the "e" would become part of \x9f.
        const QString label = QString::fromUtf8("Gr\xc3\xb6\xc3\x9f"
                                                "e");
        for (int i = 0; i < 3000; ++i) {
            // Filling is counted in QString units, not in UTF-8 bytes. For i = 0 the value has 12
            // units, as the last character is a surrogate pair, so 28 spaces follow although the
            // text takes 17 bytes.
            const QString value = QStringLiteral("value %1 \u00e4\u20ac\U0001d11e").arg(i);
            report.displayLine(label, value, i % 1000 == 0);
            if (i % 1000 == 0)
                expected += "--------------------\n";
            expected += label.toUtf8() + QByteArray(40 - label.size(), '.') + ": " +
                        value.toUtf8() + QByteArray(40 - value.size(), ' ') + "\n";
            // The long line comes in the middle of the short ones, so text printed earlier but
            // written later would show up as a wrong order.
            if (i == 1500) {
                report.printLine(wide);
                expected += wide.toUtf8() + "\n";
            }
        }
        ASSERT_TRUE(report.isFileOpen());
    }
    EXPECT_EQ(readAll(file), expected);
}

TEST_F(ReportFileTest, OnlyARegularFileIsWrittenNeverThroughALink)
{
    const QString target = path("target.txt");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me\n");
    }
    const QString link = path("link.txt");
    ASSERT_TRUE(QFile::link(target, link));
    const QString dangling = path("dangling.txt");
    ASSERT_TRUE(QFile::link(path("nowhere.txt"), dangling));
    const QString fifo = path("fifo");
    // A plain blocking open for writing waits until a FIFO has a reader, and there is none here: a
    // report that tried it would hang instead of failing.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString dir = path("dir");
    ASSERT_TRUE(QDir().mkpath(dir));

    for (const QString &refused : {link, dangling, fifo, dir, path("missing/r.txt"), QString()}) {
        SCOPED_TRACE(refused.toStdString());
        // The log keeps growing over the loop, so the general message is compared with its count
        // before this path, while the message naming the path must occur exactly once.
        const int before = m_log.text().count(QStringLiteral("Failed to open"));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(write(refused, {QStringLiteral("line")}));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "lines are dropped";
        EXPECT_EQ(m_log.text().count(QStringLiteral("Failed to open %1 for writing").arg(refused)),
                  1);
        EXPECT_EQ(m_log.text().count(QStringLiteral("Failed to open")), before + 1);
    }
    // Following the first link would have emptied or extended the target, and following the
    // dangling one would have created its missing file.
    EXPECT_EQ(readAll(target), QByteArray("keep me\n"));
    EXPECT_FALSE(QFile::exists(path("nowhere.txt")));
    EXPECT_TRUE(QFileInfo(fifo).isSymLink() == false && QFileInfo(dir).isDir());
}

} // namespace
