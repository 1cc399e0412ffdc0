// The utility's logger: banner and the line, block and boxed entry forms
// with their widths and wrapping, the file table's rules, and order and
// completeness across threads and at process exit.
#include "droptablesupport.h"
#include "fixedtimesource.h"

#include "logger.h"
#include "utility/loggerprivate.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The worker thread's event loop needs the core application object.
int g_argc = 1;
// QCoreApplication keeps references to argc and argv for its whole life, so both sit at namespace
// scope and are defined before g_application, which makes them outlive it.
char g_program[] = "utilitylogger_test";
char *g_argv[] = {g_program, nullptr};
QCoreApplication g_application(g_argc, g_argv);

// The fixture's frozen clock, 14:05:09.123 on 7 March 2024, as the logger prints it: hour 14
// becomes 02 with "pm", and the milliseconds follow a colon.
const QString kTime = QStringLiteral("Mar-07-2024 02:05:09:123 pm");

// A file that cannot be opened gives the same empty string as an empty file, so tests that care
// about the difference also ask QFile::exists.
QString readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Builds the expected banner: two rows of stars around three text rows, each padded to width - 1
// before the closing star. leftJustified does not cut, so the width must leave room for the
// longest row. At the narrowest width used here, 50, the version row takes 43 of the 49
// characters.
QString bannerOf(const QString &title, int width)
{
    const QString stars(width, QLatin1Char('*'));
    const auto line = [width](const QString &text) {
        return (QStringLiteral("*          ") + text).leftJustified(width - 1) + "*\n";
    };
    return stars + "\n" + line(title) + line(kTime) +
           line(QStringLiteral("RUX Version: 8.4.0.\"9\".unset.x64")) + stars + "\n";
}

// Gives the id of the calling thread, so it matches a logged id only when called on the thread
// that made the entry. The id is a pointer type on some platforms, hence the cast through
// quintptr.
QString threadText()
{
    return QStringLiteral("Thread id: %1").arg(quint64(quintptr(QThread::currentThreadId())));
}

// A clock on which every read is a second after the one before, so a
// bound on it runs out after that many reads.
class TickingTimeSource : public CTimeSource
{
public:
    // Advances before returning, so the first read gives 1000 and m_ms ends as the number of reads
    // times 1000.
    qint64 monotonicMs() override { return m_ms += 1000; }
    qint64 m_ms = 0;
};

// Waits (really, but bounded) until the file holds the text.
bool eventuallyContains(const QString &path, const QString &text)
{
    // 2000 tries with 10 ms sleeps allow at least 20 seconds. The file is opened anew on each try,
    // so text written in the meantime is seen.
    for (int i = 0; i < 2000; ++i) {
        if (readAll(path).contains(text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs the function on the logger's worker thread, behind what is queued.
template <typename F> void runOnWorkerThread(CLogger &logger, F function)
{
    // The object exists just to name the thread the call runs on. It has no parent, as
    // moveToThread requires, and does not belong to the logger, so it survives a function that
    // deletes the logger.
    QObject *context = new QObject();
    context->moveToThread(logger.workerThread());
    // Returns without waiting. The function is copied into the queued call, so whatever it
    // captures by reference must live until the worker has run it. The context is then released on
    // its own thread through deleteLater.
    QMetaObject::invokeMethod(
        context,
        [context, function]() {
            function();
            context->deleteLater();
        },
        Qt::QueuedConnection);
}

// Gives each test an empty directory and a frozen clock, which lets banners and entries be
// compared as exact text. m_scoped holds the address of m_clock, so it must stay declared after
// it: members are destroyed in reverse order.
class UtilityLoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // without a directory.
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("utility.log"));
    }

    // A synchronous logger with one file, set up as configured.
    std::unique_ptr<CLogger> makeLogger(int format, int left = 33, int right = 90)
    {
        std::unique_ptr<CLogger> logger(new CLogger(QStringLiteral("Test"), 1));
        // The settings come before addLog because that call writes the banner, whose width is the
        // sum of the two column widths, 33 + 90 = 123 by default.
        logger->setFormat(format);
        logger->setColumnWidth(0, left);
        logger->setColumnWidth(1, right);
        // The fatal ASSERT macros work only in functions returning void, so a failed set-up is
        // recorded here and the logger is still returned.
        EXPECT_TRUE(logger->init());
        EXPECT_TRUE(logger->addLog(m_path, QStringLiteral("Drop table log")));
        return logger;
    }
    // The file's text after its banner.
    QString entries(int width = 123) const
    {
        const QString text = readAll(m_path);
        const QString banner = bannerOf(QStringLiteral("Drop table log"), width);
        // The width passed in must be the sum of the logger's column widths, or this check fails.
        // The failure is not fatal: the text is still cut at the banner's length, so later
        // comparisons may fail as well.
        EXPECT_TRUE(text.startsWith(banner)) << text.left(400).toStdString();
        return text.mid(banner.size());
    }

    FixedTimeSource m_clock{QDateTime(QDate(2024, 3, 7), QTime(14, 5, 9, 123))};
    ScopedTimeSource m_scoped{&m_clock};
    QTemporaryDir m_dir;
    QString m_path;
};

TEST_F(UtilityLoggerTest, LineEntriesWrapAt250AndKeepEmptyLines)
{
    // The prefix appears once per entry; wrapped and further lines follow without it. The
    // directory part of the source path is dropped.
    const QString prefix = QStringLiteral("[INFO] :: ") + kTime + " :: [hintent.cpp:42] :: ";
    const QString a(250, QLatin1Char('a'));
    const QString b(250, QLatin1Char('b'));
    const QString c(100, QLatin1Char('c'));
    struct Case {
        const char *name;
        QString message;
        QString entry;
    };
    // The message is cut every 250 characters and each piece is then trimmed. In PiecesAreTrimmed
    // the 501 characters split into 249 a's and a space, then a space, 248 b's and a space, then
    // the x, so none of the spaces at the cuts reach the file.
    const Case cases[] = {
        {"OneLine", "hello", prefix + "hello\n"},
        {"SixHundredCharacters", a + b + c, prefix + a + "\n" + b + "\n" + c + "\n"},
        {"PiecesAreTrimmed", QString(249, 'a') + "  " + QString(248, 'b') + " x",
         prefix + QString(249, 'a') + "\n" + QString(248, 'b') + "\nx\n"},
        {"EmptyLineKept", "one\n\nthree", prefix + "one\n\nthree\n"},
        {"EmptyMessage", "", prefix + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // entries() expects one banner followed by this case's entry alone, so the previous case's
        // file has to go. Its logger was already destroyed at the end of the last pass.
        QFile::remove(m_path);
        auto logger = makeLogger(3);
        logger->logMessage(m_path, CLogger::INFO, "/src/common/hintent.cpp", 42, c.message);
        EXPECT_EQ(entries(), c.entry);
    }
}

TEST_F(UtilityLoggerTest, LevelTagsAndTheDebugFlag)
{
    auto logger = makeLogger(3);
    logger->logMessage(m_path, CLogger::DEBUG, "f.cpp", 1, "hidden");
    logger->logMessage(m_path, CLogger::WARN, "f.cpp", 2, "w");
    logger->logMessage(m_path, CLogger::ERROR, "f.cpp", 3, "e");
    // An unknown level is still written, with a tag that has no brackets.
    logger->logMessage(m_path, 7, "f.cpp", 4, "u");
    // The flag affects later entries only: "hidden", logged while it was off, does not appear in
    // the expected text.
    logger->setDebugEnabled(1);
    logger->logMessage(m_path, CLogger::DEBUG, "f.cpp", 5, "d");
    EXPECT_EQ(entries(), "[WARN] :: " + kTime +
                             " :: [f.cpp:2] :: w\n"
                             "[ERROR] :: " +
                             kTime +
                             " :: [f.cpp:3] :: e\n"
                             "UNKNOWN :: " +
                             kTime +
                             " :: [f.cpp:4] :: u\n"
                             "[DEBUG] :: " +
                             kTime + " :: [f.cpp:5] :: d\n");
}

TEST_F(UtilityLoggerTest, BlockEntriesWrapAt100)
{
    auto logger = makeLogger(2);
    // 130 characters at a wrap width of 100 give one full line and one of 30.
    const QString message = QString(100, 'x') + QString(30, 'y');
    logger->logMessage(m_path, CLogger::WARN, "dir/db.cpp", 7, message);
    EXPECT_EQ(entries(), "[WARN] " + kTime + " db.cpp:7  " + threadText() + "\n-- Message --\n" +
                             QString(100, 'x') + "\n" + QString(30, 'y') + "\n");
}

TEST_F(UtilityLoggerTest, BoxedEntriesFillTwoColumns)
{
    struct Case {
        const char *name;
        int left;
        int right;
        QString message;
    };
    const Case cases[] = {
        {"DefaultWidthsOneLine", 33, 90, "short"},
        {"NarrowColumnsLongMessage", 20, 30, QString(60, 'm') + "\nend"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_path);
        auto logger = makeLogger(1, c.left, c.right);
        logger->logMessage(m_path, CLogger::INFO, "a/b/file.cpp", 9, c.message);
        const QString text = entries(c.left + c.right);
        // The text ends with a newline, so the split leaves an empty last element and the closing
        // border is the one before it. The size check above the index keeps size() - 2 from going
        // negative.
        const QStringList rows = text.split('\n');
        ASSERT_GE(rows.size(), 2);
        EXPECT_EQ(rows.at(rows.size() - 2), QString(c.left + c.right, '='));
        EXPECT_EQ(rows.last(), QString());

        // The borders and their spaces take four characters, so a cell of width 20 holds 16
        // characters of text.
        const auto cell = [](const QString &piece, int width) {
            return "| " + piece.leftJustified(width - 4) + " |";
        };
        // Each of the four left-hand items is wrapped separately and starts its own row. At width
        // 20 the 27-character time needs two rows. The expected rows come from wrapText itself, so
        // this part checks how columns are joined; the literal checks after the loop cover
        // wrapText.
        const QStringList left = CLoggerPrivate::wrapText("[INFO]", c.left, true) +
                                 CLoggerPrivate::wrapText(kTime, c.left, true) +
                                 CLoggerPrivate::wrapText("file.cpp:9", c.left, true) +
                                 CLoggerPrivate::wrapText(threadText(), c.left, true);
        // At width 30 a cell holds 26 characters, so the sixty m's take rows of 26, 26 and 8, and
        // "end" takes a fourth.
        const QStringList right = CLoggerPrivate::wrapText(c.message, c.right, true);
        QString expected;
        // Runs to the longer column; the shorter one is filled up with blank cells so that the
        // right border stays aligned.
        for (int r = 0; r < std::max(left.size(), right.size()); ++r) {
            expected += r < left.size() ? left.at(r) : cell(QString(), c.left);
            expected += r < right.size() ? right.at(r) : cell(QString(), c.right);
            expected += "\n";
        }
        expected += QString(c.left + c.right, '=') + "\n";
        EXPECT_EQ(text, expected);
        // Leaves out the last two elements, the border and the empty remainder, which were checked
        // above.
        for (int r = 0; r + 2 < rows.size(); ++r)
            EXPECT_EQ(rows.at(r).size(), c.left + c.right) << r;
        EXPECT_EQ(rows.first().left(c.left), cell("[INFO]", c.left));
        // Even an item that needs no wrapping takes a row, so four items give at least four.
        EXPECT_GE(left.size(), 4);
    }
    // The boxed cells themselves.
    EXPECT_EQ(CLoggerPrivate::wrapText("abcdefgh", 8, true), QStringList({"| abcd |", "| efgh |"}));
    // Empty text still yields one blank cell, not an empty list.
    EXPECT_EQ(CLoggerPrivate::wrapText("", 8, true), QStringList({"|      |"}));
    // Without boxes, lines are split at the newline and trimmed, but not padded.
    EXPECT_EQ(CLoggerPrivate::wrapText("a\n b ", 10, false), QStringList({"a", "b"}));
    // Widths too small for any text still end.
    EXPECT_EQ(CLoggerPrivate::wrapText("ab", 2, true), QStringList({"| a |", "| b |"}));
}

TEST_F(UtilityLoggerTest, ColumnWidthIndexOutsideTwoColumns)
{
    // Also pins the defaults of a logger built without arguments. Setting a width for index 2
    // changes neither column, and reading it gives 0.
    CLogger logger;
    EXPECT_EQ(logger.name(), QStringLiteral("General"));
    logger.setColumnWidth(2, 50);
    EXPECT_EQ(logger.columnWidth(0), 33);
    EXPECT_EQ(logger.columnWidth(1), 90);
    EXPECT_EQ(logger.columnWidth(2), 0);
    EXPECT_EQ(logger.format(), 3);
}

TEST_F(UtilityLoggerTest, FileTableRules)
{
    // Without init() a file cannot be added, and logging to the path does not create it.
    CLogger notReady(QStringLiteral("Test"), 1);
    EXPECT_FALSE(notReady.addLog(m_path, "t"));
    notReady.logMessage(m_path, CLogger::INFO, "f.cpp", 1, "nothing");
    EXPECT_FALSE(QFile::exists(m_path));

    auto logger = makeLogger(3);
    // Refused in turn: a path already in the table, an empty path, and a file in a directory that
    // does not exist.
    EXPECT_FALSE(logger->addLog(m_path, "again"));
    EXPECT_FALSE(logger->addLog(QString(), "t"));
    EXPECT_FALSE(logger->addLog(m_dir.filePath("missing/dir.log"), "t"));

    // A path logged to before it was added stays silent until removed.
    const QString early = m_dir.filePath(QStringLiteral("early.log"));
    logger->logMessage(early, CLogger::INFO, "f.cpp", 1, "dropped");
    EXPECT_FALSE(logger->addLog(early, "t"));
    EXPECT_FALSE(QFile::exists(early));
    logger->removeLog(early);
    EXPECT_TRUE(logger->addLog(early, "Early"));
    logger->logMessage(early, CLogger::INFO, "f.cpp", 2, "kept");
    EXPECT_TRUE(readAll(early).endsWith(":: [f.cpp:2] :: kept\n"));

    // Removed: closed, and later entries for it are dropped.
    logger->removeLog(m_path);
    logger->logMessage(m_path, CLogger::INFO, "f.cpp", 3, "after removal");
    // entries() also checks the banner, so this shows that removal leaves the file and its banner
    // in place.
    EXPECT_EQ(entries(), QString());

    // The early log is still in the table here, so the missing entry is due to the disconnection
    // and not to a removal.
    logger->disconnectMessages();
    logger->logMessage(early, CLogger::INFO, "f.cpp", 4, "disconnected");
    EXPECT_FALSE(readAll(early).contains("disconnected"));
}

TEST_F(UtilityLoggerTest, CopiesTakeSettingsButNoWorker)
{
    auto logger = makeLogger(2, 20, 40);
    logger->setDebugEnabled(1);
    CLogger copy(*logger);
    EXPECT_EQ(copy.format(), 2);
    EXPECT_EQ(copy.columnWidth(0), 20);
    EXPECT_EQ(copy.isDebugEnabled(), 1);
    // The settings came across, but the copy behaves like a logger without init(), so adding a
    // file fails.
    EXPECT_FALSE(copy.addLog(m_dir.filePath("copy.log"), "t"));

    logger->logMessage(m_path, CLogger::INFO, "f.cpp", 1, "before");
    // Assignment closes the old worker's files with what they hold.
    *logger = CLogger(QStringLiteral("Other"), 1);
    EXPECT_EQ(logger->name(), QStringLiteral("Other"));
    logger->logMessage(m_path, CLogger::INFO, "f.cpp", 2, "after");
    // The columns are 20 and 40 wide, hence a banner of 60.
    const QString text = entries(60);
    EXPECT_TRUE(text.contains("before"));
    EXPECT_FALSE(text.contains("after"));
    // The logger assigned from never had init() called, and the target now refuses files just as
    // that one would.
    EXPECT_FALSE(logger->addLog(m_path, "t"));
}

// Asynchronous mode: callers on many threads, each caller's entries in the
// order made, none lost when the front goes.
TEST_F(UtilityLoggerTest, AsynchronousEntriesKeepOrderAndAreAllWritten)
{
    const int threads = 4;
    const int perThread = 400;
    {
        // The inner block matters: the logger's destructor waits for the worker to write what is
        // queued, so the file can be read right after it without polling.
        CLogger logger(QStringLiteral("Async"), 0);
        ASSERT_TRUE(logger.init());
        ASSERT_TRUE(logger.addLog(m_path, QStringLiteral("Drop table log")));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&logger, this, t] {
                for (int i = 0; i < perThread; ++i)
                    logger.logMessage(m_path, CLogger::INFO, "f.cpp", t,
                                      QStringLiteral("t%1 n%2").arg(t).arg(i));
            });
        for (std::thread &w : workers)
            w.join();
        // Logged after all callers were joined, so it is queued behind their entries and must be
        // the final line.
        logger.logMessage(m_path, CLogger::INFO, "f.cpp", 99, QStringLiteral("last"));
    }
    const QStringList lines = entries().split('\n', Qt::SkipEmptyParts);
    // 4 threads times 400 entries plus the closing one make 1601 lines.
    ASSERT_EQ(lines.size(), threads * perThread + 1);
    EXPECT_TRUE(lines.last().endsWith(":: last"));
    // Holds the number expected next from each caller. Lines of different callers may interleave
    // freely, but a lost, repeated or swapped entry of one caller breaks its own count.
    std::vector<int> next(threads, 0);
    const QRegularExpression pattern(QStringLiteral(":: t(\\d+) n(\\d+)$"));
    for (int l = 0; l + 1 < lines.size(); ++l) {
        const QRegularExpressionMatch m = pattern.match(lines.at(l));
        ASSERT_TRUE(m.hasMatch()) << lines.at(l).toStdString();
        const int t = m.captured(1).toInt();
        EXPECT_EQ(m.captured(2).toInt(), next[t]++) << "thread " << t;
    }
}

// With the core application object the worker has its own thread; a
// program without one gets a worker on the caller's thread instead.
TEST_F(UtilityLoggerTest, NothingLostAtProcessExit)
{
    // The child process logs from three threads and returns from main while its static logger
    // still exists, so the entries depend on clean-up during exit.
    for (const char *mode : {"app", "noapp"}) {
        SCOPED_TRACE(mode);
        QFile::remove(m_path);
        const ChildResult child = runChild({QStringLiteral(LOGGER_CHILD_PATH), m_path,
                                            QStringLiteral("300"), QString::fromLatin1(mode)},
                                           m_dir.path());
        ASSERT_EQ(child.exitCode, 0) << child.err.toStdString();
        // Warnings that Qt prints to the error stream fail the test too.
        EXPECT_EQ(child.err, QString());
        const QString text = readAll(m_path);
        // Three threads with 300 entries each; the loop below looks for the last one of each
        // thread, n299.
        EXPECT_EQ(text.count(QStringLiteral("[INFO] :: ")), 900);
        for (int t = 0; t < 3; ++t)
            EXPECT_TRUE(text.contains(QStringLiteral(":: t%1 n299\n").arg(t))) << t;
    }
}

// A worker that does not come back (a file on a hung device) holds its
// front's destruction only up to the bound; what was queued is still
// written once the worker goes on.
TEST_F(UtilityLoggerTest, DestructionWaitsForAStuckWorkerOnlyUpToTheBound)
{
    std::unique_ptr<CLogger> logger(new CLogger(QStringLiteral("Stuck"), 0));
    ASSERT_TRUE(logger->init());
    ASSERT_TRUE(logger->addLog(m_path, QStringLiteral("Drop table log")));
    // A shared_future is used because the function holding it is copied on its way to the worker,
    // and a plain future can only be moved.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    runOnWorkerThread(*logger, [released] { released.wait(); });
    logger->logMessage(m_path, CLogger::INFO, "f.cpp", 1, QStringLiteral("queued while stuck"));

    // Declared outside the block so that its final reading can be checked after the logger is
    // gone.
    TickingTimeSource ticking;
    {
        // Installed just for the destruction. Each clock read counts as a second, so the bound is
        // used up after a limited number of reads instead of in real time.
        ScopedTimeSource installed(&ticking);
        logger.reset();
    }
    EXPECT_GE(ticking.m_ms, qint64(CLogger::JOIN_BOUND_MS));
    // The slack of 3000 allows three reads beyond the bound.
    EXPECT_LE(ticking.m_ms, qint64(CLogger::JOIN_BOUND_MS) + 3000);
    EXPECT_FALSE(readAll(m_path).contains(QStringLiteral("queued while stuck")));
    // The logger is gone by now. The worker leaves the wait and goes on to the queued entry, and
    // as nothing remains to join, the file is polled.
    release.set_value();
    EXPECT_TRUE(eventuallyContains(m_path, QStringLiteral(":: queued while stuck\n")));
}

// A front destroyed on its own worker's thread cannot wait for that
// thread: it hands the close to the worker behind the queued entries.
TEST_F(UtilityLoggerTest, DestructionOnTheWorkersOwnThreadDoesNotWaitForItself)
{
    CLogger *logger = new CLogger(QStringLiteral("Self"), 0);
    ASSERT_TRUE(logger->init());
    ASSERT_TRUE(logger->addLog(m_path, QStringLiteral("Drop table log")));
    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    // The deletion happens inside a call the worker itself is running. The promise is fulfilled
    // only once delete has returned, so a ready future proves that the destructor did not block on
    // its own thread.
    runOnWorkerThread(*logger, [this, logger, &destroyed] {
        logger->logMessage(m_path, CLogger::INFO, "f.cpp", 1, QStringLiteral("last words"));
        delete logger;
        destroyed.set_value();
    });
    // The time limit turns a deadlock into a failed test instead of an endless wait.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The close is still queued when delete returns, so the entry may arrive a little later.
    EXPECT_TRUE(eventuallyContains(m_path, QStringLiteral(":: last words\n")));
}

// The application object's clean-up closes the live workers while other
// threads destroy their loggers: the clean-up is still closing the first
// one when the second is destroyed, and neither is reached after it is
// gone (run under the address sanitizer) nor loses an entry.
TEST_F(UtilityLoggerTest, LoggersDestroyedOnOtherThreadsDuringApplicationTeardown)
{
    // In this mode the child takes a directory and writes 200 entries to each of two files in it.
    const ChildResult child = runChild({QStringLiteral(LOGGER_CHILD_PATH), m_dir.path(),
                                        QStringLiteral("200"), QStringLiteral("teardown")},
                                       m_dir.path());
    ASSERT_EQ(child.exitCode, 0) << child.err.toStdString();
    EXPECT_EQ(child.err, QString());
    for (const char *name : {"first.log", "second.log"}) {
        SCOPED_TRACE(name);
        const QString text = readAll(m_dir.filePath(QString::fromLatin1(name)));
        // An exact count catches repeated entries as well as lost ones; n199 is the last of the
        // 200, counted from zero.
        EXPECT_EQ(text.count(QStringLiteral("[INFO] :: ")), 200);
        EXPECT_TRUE(text.contains(QStringLiteral(":: n199\n")));
    }
}

} // namespace
