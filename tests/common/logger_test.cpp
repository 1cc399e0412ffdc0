/*
 * Exercises the logger against a real file in a temporary directory, with a fixed clock and a
 * recording audit sink in place of the real ones. A typical test calls open(), which writes the
 * banner and remembers its length, then logs and compares entries() with exact text built from the
 * same fixed time. Audit text takes a second path: entries gather in buffers inside the logger and
 * appear in m_audit->logs only after flushAudit() or once a buffer outgrows its limit. Many tests
 * call flushAudit() first for that reason, since it creates the audit log that the size check
 * needs.
 */
#include "fixedtimesource.h"
#include "global.h"
#include "logger.h"
#include "loggerprivate.h"
#include "recordingauditsink.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

// 14:07:09.045 local time on 5 March 2026.
const QDateTime kNow(QDate(2026, 3, 5), QTime(14, 7, 9, 45));
// kNow as the logger prints it: a 12-hour clock with a pm suffix, so 14 becomes 02, and
// milliseconds after a third colon. It is 27 characters long, a length the audit size test counts
// on.
const QString kTime = QStringLiteral("Mar-05-2026 02:07:09:045 pm");

// Opens the file afresh on each call while the logger still holds it open, so these tests also
// require that an entry has reached the file by the time logMessage() returns. A file that can't
// be opened reads as empty.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Member order matters here: the clock is declared before the object that installs a pointer to
// it, so it is built first and destroyed last. Both exist before SetUp() runs, so even the banner
// carries the fixed time.
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("kiv_1.log"));
        // Must come before a logger creates its audit log, so that the log created is the
        // recording one.
        m_audit = RecordingAuditSink::install();
    }
    void TearDown() override
    {
        // The logger goes first because its destructor still cleans up the audit log, which must
        // happen while the recording sink is installed.
        m_logger.reset();
        RecordingAuditSink::uninstall();
    }

    // Creates the logger on m_path and measures the file once the banner is in it. Whatever the
    // file holds at that moment, older content included, is what entries() later skips.
    CLogger &open(bool sourceLocation = true)
    {
        m_logger = std::make_unique<CLogger>(QStringLiteral("Global"), sourceLocation,
                                             CLogger::LineFormat);
        EXPECT_TRUE(m_logger->init());
        EXPECT_TRUE(m_logger->addLog(m_path, QStringLiteral("KIV Log")));
        m_bannerSize = readAll(m_path).size();
        return *m_logger;
    }

    // What the logger wrote after its banner.
    QString entries() const { return QString::fromUtf8(readAll(m_path).mid(m_bannerSize)); }

    QTemporaryDir m_dir;
    QString m_path;
    FixedTimeSource m_clock{kNow};
    ScopedTimeSource m_clockInstalled{&m_clock};
    // Shared ownership keeps the recorded state readable after the logger has destroyed its audit
    // log; the destructor tests read it at that point.
    std::shared_ptr<RecordingAuditSink::State> m_audit;
    std::unique_ptr<CLogger> m_logger;
    int m_bannerSize = 0;
};

// Each text line is 11 characters of lead-in plus the text, padded to 122, plus a closing star,
// which gives the same 123 characters as the star rows.
TEST_F(LoggerTest, BannerLayout)
{
    open();
    const QString stars(123, QLatin1Char('*'));
    auto line = [](const QString &text) {
        return (QStringLiteral("*          ") + text).leftJustified(122) + QStringLiteral("*\n");
    };
    const QString expected = stars + "\n" + line(QStringLiteral("KIV Log")) + line(kTime) +
                             line(QStringLiteral("KIV Version: 6.7.0.0.\"10\"..x64")) + stars +
                             "\n";
    EXPECT_EQ(QString::fromUtf8(readAll(m_path)), expected);
    for (const QString &l : expected.split('\n', Qt::SkipEmptyParts))
        EXPECT_EQ(l.size(), 123) << l.toStdString();
}

// The lead-in and title make 141 characters, past the 122 to which shorter lines are padded. The
// line must then grow, with the closing star directly after the title and no padding.
TEST_F(LoggerTest, LongTitleIsNotCut)
{
    m_logger = std::make_unique<CLogger>(QStringLiteral("Global"), true, CLogger::LineFormat);
    EXPECT_TRUE(m_logger->init());
    const QString title(130, QLatin1Char('t'));
    ASSERT_TRUE(m_logger->addLog(m_path, title));
    EXPECT_TRUE(QString::fromUtf8(readAll(m_path)).contains("*          " + title + "*\n"));
}

// One message and the lines it must be split into. A blank message still yields one empty piece,
// so its entry keeps a line end of its own.
struct EntryCase {
    const char *name;
    QString message;
    QStringList pieces;
};

// An entry is a prefix, then each piece on its own line, then one blank line. The prefix appears
// only before the first piece. Splitting happens at newlines and after 100 characters, and
// trimming follows the cut: in the "lead" case two blanks, "lead" and 94 x fill the first 100
// characters, so the piece ends up 98 long and nothing moves up from the next.
TEST_F(LoggerTest, EntryLayoutAndWrapping)
{
    const QString a100(100, 'a'), b100(100, 'b'), c50(50, 'c');
    const std::vector<EntryCase> cases = {
        {"empty message", QString(), {QString()}},
        {"short message trimmed", QStringLiteral(" \t short one \r"), {"short one"}},
        {"only blanks", QStringLiteral("   "), {QString()}},
        {"short non-ASCII message",
         QString::fromUtf8("  Gr\xc3\xbc\xc3\x9f"
                           "e \xe2\x82\xac "),
         {QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                            "e \xe2\x82\xac")}},
        {"250 characters", a100 + b100 + c50, {a100, b100, c50}},
        {"line, empty line, line", QStringLiteral("a\n\nb"), {"a", "", "b"}},
        {"pieces trimmed after the cut",
         "  lead" + QString(94, 'x') + " tail  ",
         {"lead" + QString(94, 'x'), "tail"}},
        {"trailing newline gives an empty piece", QStringLiteral("x\n"), {"x", ""}},
        {"non-ASCII counted as characters",
         QString(120, QChar(0x00e9)),
         {QString(100, QChar(0x00e9)), QString(20, QChar(0x00e9))}},
        // U+1F600 is two UTF-16 units; the cut falls after it, not inside.
        {"character above U+FFFF at the cut",
         QString(99, 'a') + QString::fromUtf8("\xf0\x9f\x98\x80") + "b",
         {QString(99, 'a') + QString::fromUtf8("\xf0\x9f\x98\x80"), "b"}},
        {"characters above U+FFFF count once each",
         QString::fromUtf8("\xf0\x9f\x98\x80").repeated(101),
         {QString::fromUtf8("\xf0\x9f\x98\x80").repeated(100),
          QString::fromUtf8("\xf0\x9f\x98\x80")}},
    };
    CLogger &logger = open();
    for (const EntryCase &c : cases) {
        // The cases share one file, so each compares only the bytes added since this point.
        const int before = readAll(m_path).size();
        logger.logMessage(m_path, CLogger::INFO, "src/zevadapter.cpp", 42, c.message, 0);
        QString expected = "[INFO] :: " + kTime + " :: [zevadapter.cpp:42] :: ";
        for (const QString &p : c.pieces)
            expected += p + "\n";
        expected += "\n";
        EXPECT_EQ(QString::fromUtf8(readAll(m_path).mid(before)), expected) << c.name;
    }
}

// The location shows the file name after the last slash, and a null file name gives an empty name
// rather than a crash. A level outside the table prints UNKNOWN without brackets.
TEST_F(LoggerTest, LocationAndLevelTags)
{
    CLogger &logger = open();
    logger.logMessage(m_path, CLogger::WARN, "plain.cpp", 7, "w", 0);
    logger.logMessage(m_path, CLogger::ERROR, nullptr, 0, "e", 0);
    logger.logMessage(m_path, 9, "a/b/c.cpp", 1, "u", 0);
    EXPECT_EQ(entries(), "[WARN] :: " + kTime + " :: [plain.cpp:7] :: w\n\n" +
                             "[ERROR] :: " + kTime + " :: [:0] :: e\n\n" + "UNKNOWN :: " + kTime +
                             " :: [c.cpp:1] :: u\n\n");

    // Without the location switch the brackets are left out.
    m_logger.reset();
    // The first logger was reset beforehand because open() builds the new logger before the
    // assignment destroys the old one, and two loggers would otherwise hold the file at once.
    QFile::remove(m_path);
    CLogger &bare = open(false);
    bare.logMessage(m_path, CLogger::INFO, "x.cpp", 3, "m", 0);
    EXPECT_EQ(entries(), "[INFO] :: " + kTime + " :: m\n\n");
}

// Both calls use audit kind 1, which would normally be buffered, so the empty flush shows that a
// dropped entry skips the audit path as well as the file. It also shows that a flush without
// entries does not pass on a bare header.
TEST_F(LoggerTest, DebugIsNeverWrittenAndUnknownPathsAreDropped)
{
    CLogger &logger = open();
    logger.logMessage(m_path, CLogger::DEBUG, "x.cpp", 1, "debug", 1);
    logger.logMessage(m_dir.filePath("other.log"), CLogger::WARN, "x.cpp", 1, "lost", 1);
    EXPECT_EQ(entries(), QString());
    EXPECT_FALSE(QFile::exists(m_dir.filePath("other.log")));
    logger.flushAudit();
    EXPECT_TRUE(m_audit->logs.empty()) << "nothing may be buffered for either entry";
}

// Each refusal is reported through the return value. A missing parent directory is not created.
TEST_F(LoggerTest, AddLogRefusals)
{
    CLogger &logger = open();
    EXPECT_FALSE(logger.addLog(m_path, "again")) << "a path already open";
    EXPECT_FALSE(logger.addLog(QString(), "empty"));
    const QString unopenable = m_dir.filePath("missing/dir/kiv_1.log");
    EXPECT_FALSE(logger.addLog(unopenable, "KIV Log"));
    // The refused path stays unregistered: its entries go nowhere.
    logger.logMessage(unopenable, CLogger::INFO, "x.cpp", 1, "m", 0);
    EXPECT_FALSE(QFile::exists(unopenable));
}

// The old text must stay in front, and the new banner must start directly after it.
TEST_F(LoggerTest, AppendsToAnExistingFileWithANewBanner)
{
    {
        QFile f(m_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old content\n");
    }
    CLogger &logger = open();
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1, "new", 0);
    const QString text = QString::fromUtf8(readAll(m_path));
    EXPECT_TRUE(text.startsWith("old content\n" + QString(123, '*')));
    EXPECT_TRUE(text.endsWith(" :: new\n\n"));
}

// Header that opens every audit buffer.
QString auditHeader()
{
    return QStringLiteral("KIV Version: 6.7.0.0.\"10\"..x64").leftJustified(122) + "\n\n";
}

// Kinds 6 and 7 share one buffer, which is passed on as kind 7. Warnings and errors of kind 0 join
// it too, while information entries of kind 0 or 3 reach no buffer. The flush delivers the buffers
// in the order 1, 7, 8, each keeping its entries in the order they were logged.
TEST_F(LoggerTest, AuditBuffersFilledByKind)
{
    CLogger &logger = open();
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1, "kind one", 1);
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 2, "kind six", 6);
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 3, "kind seven", 7);
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 4, "kind eight", 8);
    logger.logMessage(m_path, CLogger::WARN, "x.cpp", 5, "warn becomes seven", 0);
    logger.logMessage(m_path, CLogger::ERROR, "x.cpp", 6, "error becomes seven", 0);
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 7, "info kind zero", 0);
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 8, "kind three", 3);
    EXPECT_TRUE(m_audit->logs.empty()) << "no audit log before the first flush";

    logger.flushAudit();
    ASSERT_EQ(m_audit->logs.size(), 3u);
    auto entry = [](int line, const QString &m) {
        return "[" + QString(line >= 5 && line <= 6 ? (line == 5 ? "WARN" : "ERROR") : "INFO") +
               "] :: " + kTime + " :: [x.cpp:" + QString::number(line) + "] :: " + m + "\n\n";
    };
    EXPECT_EQ(m_audit->logs[0].kind, 1);
    EXPECT_EQ(m_audit->logs[0].text, auditHeader() + entry(1, "kind one"));
    EXPECT_EQ(m_audit->logs[1].kind, 7);
    EXPECT_EQ(m_audit->logs[1].text, auditHeader() + entry(2, "kind six") + entry(3, "kind seven") +
                                         entry(5, "warn becomes seven") +
                                         entry(6, "error becomes seven"));
    EXPECT_EQ(m_audit->logs[2].kind, 8);
    EXPECT_EQ(m_audit->logs[2].text, auditHeader() + entry(4, "kind eight"));

    // Accepted buffers are cleared: a second flush passes nothing.
    logger.flushAudit();
    EXPECT_EQ(m_audit->logs.size(), 3u);
    EXPECT_EQ(m_audit->created, 1);
}

// Disabling affects only new entries: what was buffered earlier is kept and still delivered.
// Entries logged while auditing is off are not made up for after it is enabled again.
TEST_F(LoggerTest, AuditOffStopsBufferingButNotFlush)
{
    CLogger &logger = open();
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1, "before", 1);
    logger.disableAudit();
    logger.logMessage(m_path, CLogger::WARN, "x.cpp", 2, "warn while off", 0);
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 3, "kind one while off", 1);
    logger.flushAudit();
    ASSERT_EQ(m_audit->logs.size(), 1u) << "flush still runs while auditing is off";
    EXPECT_TRUE(m_audit->logs[0].text.contains("before"));
    EXPECT_FALSE(m_audit->logs[0].text.contains("while off"));
    EXPECT_TRUE(entries().contains("warn while off")) << "the file still gets the entry";

    logger.enableAudit();
    logger.logMessage(m_path, CLogger::WARN, "x.cpp", 4, "warn again", 0);
    logger.flushAudit();
    ASSERT_EQ(m_audit->logs.size(), 2u);
    EXPECT_EQ(m_audit->logs[1].kind, 7);
}

TEST_F(LoggerTest, AuditPassedOnOnlyAbove1024Bytes)
{
    // Header (124 bytes) + an entry of 900 bytes: an 849-character message
    // without location wraps into nine pieces, 41 + 849 + 9 + 1 = 900.
    CLogger &logger = open(false);
    logger.flushAudit(); // creates the audit log
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1, QString(849, 'x'), 1);
    // Guards the arithmetic above: if the prefix or the wrapping changes, this fails before the
    // boundary checks can mislead. The header's 124 bytes and these 900 make exactly 1024, and the
    // limit must be exceeded, not just reached.
    ASSERT_EQ(entries().toUtf8().size(), 900);
    EXPECT_TRUE(m_audit->logs.empty()) << "exactly 1024 bytes stays buffered";

    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 2, "y", 1);
    ASSERT_EQ(m_audit->logs.size(), 1u);
    EXPECT_EQ(m_audit->logs[0].kind, 1);
    // The second entry is 41 bytes of prefix, one letter and two newlines, 44 in all. It is
    // included in the delivery it triggers.
    EXPECT_EQ(m_audit->logs[0].text.toUtf8().size(), 1024 + 44);

    // Kind 6 fills buffer B but never triggers the size check.
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 3, QString(2000, 'z'), 6);
    EXPECT_EQ(m_audit->logs.size(), 1u);
    // The kind 6 entry left 124 + 41 + 2000 + 20 + 1 = 2186 bytes waiting, far over the limit.
    // This short kind 7 entry runs the check on the same buffer and so releases both.
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 4, "w", 7);
    ASSERT_EQ(m_audit->logs.size(), 2u);
    EXPECT_EQ(m_audit->logs[1].kind, 7);
}

// A log that is not ready leaves the oversized buffer intact, header included, so the later flush
// can deliver it whole.
TEST_F(LoggerTest, NotReadyAuditLogGetsNothingBySize)
{
    m_audit->ready = false;
    CLogger &logger = open(false);
    logger.flushAudit();
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1, QString(3000, 'x'), 1);
    EXPECT_TRUE(m_audit->logs.empty());
    m_audit->ready = true;
    logger.flushAudit();
    ASSERT_EQ(m_audit->logs.size(), 1u);
    EXPECT_TRUE(m_audit->logs[0].text.startsWith(auditHeader()));
}

// The sink records the text even when it refuses it, hence two records for one buffer. The
// callback logs from inside the write, so the logger must not hold a lock there that logMessage()
// needs. Afterwards the refused text has to go back in front of the newer entry without a second
// header.
TEST_F(LoggerTest, RefusedBufferIsKeptWithEntriesThatArrivedMeanwhile)
{
    CLogger &logger = open(false);
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1, "first", 7);
    // The audit log logs a complaint of its own while it refuses.
    m_audit->accept = false;
    m_audit->duringWrite = [&] {
        logger.logMessage(m_path, CLogger::WARN, "x.cpp", 2, "during write", 0);
    };
    logger.flushAudit();
    ASSERT_EQ(m_audit->logs.size(), 1u);

    m_audit->accept = true;
    m_audit->duringWrite = nullptr;
    logger.flushAudit();
    ASSERT_EQ(m_audit->logs.size(), 2u);
    const QString text = m_audit->logs[1].text;
    EXPECT_EQ(text, auditHeader() + "[INFO] :: " + kTime + " :: first\n\n" + "[WARN] :: " + kTime +
                        " :: during write\n\n")
        << "one header, the refused text first, nothing lost";
}

// The callback's entry exceeds the limit by itself, so without a guard it would start another
// delivery from within the first, and so on without end. It has to stay buffered until the next
// flush instead.
TEST_F(LoggerTest, NoNestedPassWhileOneRuns)
{
    CLogger &logger = open(false);
    logger.flushAudit();
    int depth = 0, maxDepth = 0;
    m_audit->duringWrite = [&] {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        // Large enough to trip the size check again.
        logger.logMessage(m_path, CLogger::INFO, "x.cpp", 2, QString(1500, 'n'), 7);
        --depth;
    };
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1, QString(1500, 'o'), 7);
    EXPECT_EQ(maxDepth, 1);
    ASSERT_EQ(m_audit->logs.size(), 1u);
    m_audit->duringWrite = nullptr;
    logger.flushAudit();
    ASSERT_EQ(m_audit->logs.size(), 2u);
    EXPECT_TRUE(m_audit->logs[1].text.contains(QString(100, 'n')));
}

// Records bypass the text buffers: this one arrives at once, without a flush, and the call creates
// the audit log if there is none yet.
TEST_F(LoggerTest, AuditRecordPassedUnchanged)
{
    CLogger &logger = open();
    EXPECT_TRUE(logger.writeAuditRecord("text", 5, "comp", true, 3));
    ASSERT_EQ(m_audit->records.size(), 1u);
    EXPECT_EQ(m_audit->records[0].text, "text");
    EXPECT_EQ(m_audit->records[0].result, 5);
    EXPECT_EQ(m_audit->records[0].component, "comp");
    EXPECT_TRUE(m_audit->records[0].isInstallationResult);
    EXPECT_EQ(m_audit->records[0].destinations, 3);
    EXPECT_EQ(m_audit->created, 1);
}

// Descriptors of this process open on the path.
int openDescriptors(const QString &path)
{
    int count = 0;
    const QByteArray target = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    // The listing includes descriptors that refer to pipes and sockets, hence QDir::System. The
    // descriptor used for the listing itself may be closed by the time its link is read; readlink
    // then fails and it is not counted.
    for (const QString &fd :
         QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char buf[4096];
        const ssize_t n =
            readlink(QFile::encodeName("/proc/self/fd/" + fd).constData(), buf, sizeof buf);
        // readlink adds no terminating zero, so the length has to come from its return value.
        if (n > 0 && QByteArray(buf, int(n)) == target)
            ++count;
    }
    return count;
}

TEST_F(LoggerTest, DestructorReleasesAuditLogAndFiles)
{
    CLogger &logger = open();
    // Without this flush there would be no audit log for the destructor to destroy.
    logger.flushAudit();
    ASSERT_EQ(openDescriptors(m_path), 1) << "the log file is open while the logger lives";
    m_logger.reset();
    EXPECT_EQ(m_audit->destroyed, 1);
    EXPECT_EQ(openDescriptors(m_path), 0) << "the log file was not closed";
}

TEST_F(LoggerTest, DestructorDoesNotHoldTheLockWhileTheAuditLogCleansUp)
{
    CLogger &logger = open();
    logger.flushAudit();
    // The audit log's clean-up talks to the BMC; meanwhile another thread
    // logs. It must not wait for the clean-up to end.
    std::mutex m;
    std::condition_variable cv;
    bool otherDone = false;
    bool otherFinishedInTime = false;
    // Runs inside the logger's destructor. The thread uses the reference because reset() has
    // already cleared m_logger by then, while the object itself is still being destroyed.
    m_audit->duringDestroy = [&] {
        std::thread other([&] {
            logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1, "from another thread", 0);
            std::lock_guard<std::mutex> lock(m);
            otherDone = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(m);
            // The flag, not the notification, decides the result, so it doesn't matter if the
            // other thread finishes before this wait begins.
            otherFinishedInTime =
                cv.wait_for(lock, std::chrono::seconds(20), [&] { return otherDone; });
        }
        other.join();
    };
    m_logger.reset();
    EXPECT_TRUE(otherFinishedInTime) << "a log call waited for the audit clean-up";
}

// Steps the monotonic clock by hand to cover both ways into a retry, the flush and the size check,
// which share one waiting time. A failed retry starts the minute anew. Text gathers throughout and
// is delivered in one piece after the restart that succeeds.
TEST_F(LoggerTest, FailedAuditStartIsRetriedAtMostOnceAMinute)
{
    FixedTimeSource &clock = m_clock;
    m_audit->ready = false;
    m_audit->readyOnRestart = false;
    CLogger &logger = open(false);
    logger.flushAudit(); // creates the audit log: the first start failed
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1, QString(2000, 'x'), 7);
    logger.flushAudit();
    EXPECT_EQ(m_audit->restarts, 0) << "not within the minute of the first start";

    clock.m_monotonic += 60000;
    logger.flushAudit();
    EXPECT_EQ(m_audit->restarts, 1);
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 2, QString(2000, 'y'), 7);
    EXPECT_EQ(m_audit->restarts, 1) << "nor by size within the minute of the last try";
    EXPECT_TRUE(m_audit->logs.empty());

    // The size check retries too; once ready, everything goes, in order.
    m_audit->readyOnRestart = true;
    clock.m_monotonic += 60000;
    logger.logMessage(m_path, CLogger::INFO, "x.cpp", 3, "z", 7);
    EXPECT_EQ(m_audit->restarts, 2);
    ASSERT_EQ(m_audit->logs.size(), 1u);
    const QString text = m_audit->logs[0].text;
    EXPECT_TRUE(text.startsWith(auditHeader()));
    EXPECT_LT(text.indexOf(QString(100, 'x')), text.indexOf(QString(100, 'y')));
    EXPECT_TRUE(text.endsWith(" :: z\n\n"));
}

// Two threads write 400 entries each, every one long enough to wrap, so an interleaved write would
// split an entry's lines.
TEST_F(LoggerTest, EntriesFromTwoThreadsEachWhole)
{
    CLogger &logger = open(false);
    const int perThread = 400;
    auto work = [&](int id) {
        for (int i = 0; i < perThread; ++i) {
            const QString tag = QStringLiteral("T%1-%2 ").arg(id).arg(i, 4, 10, QLatin1Char('0'));
            logger.logMessage(m_path, CLogger::INFO, "x.cpp", 1,
                              tag + QString(230, QChar('a' + id)), 0);
        }
    };
    std::thread t1(work, 0), t2(work, 1);
    t1.join();
    t2.join();

    const QString text = entries();
    // The tag takes 8 characters, so the 230 letters fall into pieces of 92, 100 and 38.
    const QRegularExpression whole("\\[INFO\\] :: " + QRegularExpression::escape(kTime) +
                                   " :: T([01])-(\\d{4}) ([ab]{92})\n([ab]{100})\n([ab]{38})\n\n");
    std::set<QString> seen;
    int consumed = 0;
    auto it = whole.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        // Each match must begin where the last one ended; globalMatch would otherwise skip over
        // damaged text silently.
        ASSERT_EQ(m.capturedStart(), consumed) << "garbage between entries";
        consumed = m.capturedEnd();
        const QChar letter = m.captured(1) == "0" ? 'a' : 'b';
        EXPECT_EQ(m.captured(3) + m.captured(4) + m.captured(5), QString(230, letter));
        seen.insert(m.captured(1) + m.captured(2));
    }
    EXPECT_EQ(consumed, text.size());
    // The set drops repeats, so this count proves that no entry is missing, and the contiguous
    // matches above leave no room for extra text.
    EXPECT_EQ(seen.size(), size_t(2 * perThread));
}

// The 102 characters are cut after the first of the two blanks, leaving one blank at the end of
// the first piece and one at the start of the second; both go.
TEST(LoggerWrapText, WidthCutsBeforeTrimming)
{
    // A blank at the cut is trimmed away, never carried to the next piece.
    EXPECT_EQ(CLoggerPrivate::wrapText(QString(99, 'a') + "  b", 100),
              (QStringList{QString(99, 'a'), "b"}));
    EXPECT_EQ(CLoggerPrivate::wrapText("   ", 100), QStringList{""});
}

// Checks the values just outside the table on both sides, since a negative level must not be used
// as an index.
TEST(LoggerLevelTag, Table)
{
    EXPECT_EQ(CLogger::levelTag(0), "[INFO]");
    EXPECT_EQ(CLogger::levelTag(1), "[WARN]");
    EXPECT_EQ(CLogger::levelTag(2), "[ERROR]");
    EXPECT_EQ(CLogger::levelTag(3), "[DEBUG]");
    EXPECT_EQ(CLogger::levelTag(4), "UNKNOWN");
    EXPECT_EQ(CLogger::levelTag(-1), "UNKNOWN");
}

} // namespace
