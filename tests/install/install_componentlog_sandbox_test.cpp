// The component log "/var/kzq/Component.log" and its per-component copies,
// inside the sandbox: "/var/kzq" lies in its overlay.
#include "engines/install/install.h"

#include "global.h"
#include "kivconstants.h"
#include "logcapture.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kLogDir = QStringLiteral("/var/kzq");
const QString kLog = QStringLiteral("/var/kzq/Component.log");
const QString kBanner = KIVConst::COMPONENT_LOG_HEADING;
// The banner as the bytes that lie in the log file; kBanner is the same heading as text, for
// comparing with what the reader returns.
const QByteArray kBannerBytes = QByteArray(KIVConst::COMPONENT_LOG_HEADING.data());

// An absent or unopenable file gives an empty array, the same as an empty file.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper alone, and
// the calling test goes on.
void writeBytes(const QString &path, const QByteArray &bytes, bool append = false)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate)))
        << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The logger wraps long entries.
QString flat(QString text)
{
    // Joins separate entries as well as wrapped ones, so the result serves for searching a
    // message, not for telling entries apart.
    text.remove(QLatin1Char('\n'));
    return text;
}

// Each test starts without "/var/kzq" and with CGlobal::m_logDir turned to a fresh temporary
// directory. m_other stands for a place outside both, where links point and where nothing may be
// read or written.
class ComponentLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_logDir.isValid());
        ASSERT_TRUE(m_other.isValid());
        reset();
        m_previousLogDir = CGlobal::m_logDir;
        CGlobal::m_logDir = QDir(m_logDir.path());
    }
    void TearDown() override
    {
        // CGlobal::m_logDir is shared by the whole process; without this, later tests would log
        // into a directory that has been deleted.
        CGlobal::m_logDir = m_previousLogDir;
        reset();
    }
    // The unlink comes first: it removes a file or a link at the path and fails on a real
    // directory, which the next step then removes. With a link still there, the recursive removal
    // would empty the directory it points to.
    static void reset()
    {
        ::unlink(kLogDir.toLocal8Bit().constData());
        QDir(kLogDir).removeRecursively();
    }
    QString copyPath(const QString &name) const { return m_logDir.filePath(name); }

    // Collects over the whole test. A check on one step's messages takes the text before it and
    // looks only at what follows.
    LogCapture m_log;
    QTemporaryDir m_logDir;
    QTemporaryDir m_other;
    QDir m_previousLogDir;
};

// ---- reading the newest entry ----

struct ReadRow {
    // With present false no file is written and the file field is unused. The code shows up in the
    // expected text only where returnCodeLine is true.
    const char *label;
    bool present;
    QByteArray file;
    int code;
    bool returnCodeLine;
    QString expected;
};

TEST_F(ComponentLog, ReadsTheNewestEntryCleaned)
{
    const QByteArray b = kBannerBytes;
    // The literals are split where a hex escape would take in the next letter: "\x7fel" would read
    // "e" as a digit. The piece with the NUL needs its length of 5, or it would end after "n".
    // Tab, line feed, vertical tab, backspace and carriage return stay in the cleaned text;
    // escape, NUL, 0x01 and 0x7f go.
    const QByteArray controls = QByteArray("\x1b[31mred\x1b[0m|") + QByteArray("n\0ul|", 5) +
                                "d\x7f"
                                "el|o\x01ne|t\tab|l\nf|v\vt|b\bs|c\rr";
    const ReadRow rows[] = {
        {"no log file", false, {}, 1, true, KIVConst::COMPONENT_LOG_MISSING},
        {"two entries, with the code line", true, b + "first\n" + b + "second\n", 1, true,
         kBanner + QStringLiteral("second\nReturn Code:\t1\n")},
        {"two entries, no code line", true, b + "first\n" + b + "second\n", 0, false,
         kBanner + QStringLiteral("second\n")},
        {"a negative code", true, b + "out\n", -1, true,
         kBanner + QStringLiteral("out\nReturn Code:\t-1\n")},
        {"no banner", true, "written by something else\nline two\n", 2, false,
         kBanner + QStringLiteral("written by something else\nline two\n")},
        {"an empty newest entry", true, b + "old\n" + b, 0, false, kBanner},
        {"a banner without its line feeds is text", true, b + "x" + b.mid(1, b.size() - 2) + "y", 0,
         false,
         kBanner + QStringLiteral("x") + kBanner.mid(1, kBanner.size() - 2) + QStringLiteral("y")},
        {"control characters", true, b + controls, 0, false,
         kBanner + QStringLiteral("[31mred[0m|nul|del|one|t\tab|l\nf|v\vt|b\bs|c\rr")},
        {"UTF-8 text", true,
         b + "gr\xc3\xbc\xc3\x9f"
             "e\n",
         0, false,
         kBanner + QString::fromUtf8("gr\xc3\xbc\xc3\x9f"
                                     "e\n")},
    };
    for (const ReadRow &row : rows) {
        SCOPED_TRACE(row.label);
        reset();
        if (row.present) {
            ASSERT_TRUE(QDir().mkpath(kLogDir));
            writeBytes(kLog, row.file);
        }
        // A missing log gives its fixed message alone, without the return code line even when that
        // is asked for. A log without a banner is returned whole, with the banner put before it.
        const QString text = CInstall::readComponentLog(row.code, row.returnCodeLine);
        EXPECT_TRUE(text == row.expected) << text.toStdString();
    }
}

// The log only grows, so it is read from its end in pieces: a banner
// across a piece's edge, and the last of several far apart.
TEST_F(ComponentLog, FindsTheLastBannerInALargeLog)
{
    // The size of the pieces the edge cases below are built around.
    const int mib = 1 << 20;
    const QByteArray b = kBannerBytes;
    struct Row {
        const char *label;
        QByteArray file;
        QByteArray tail;
    };
    QVector<Row> rows;
    const int length = b.size();
    // The file is 3 MiB of filler, the banner and a tail of 1 MiB - shift - length, so it is 4 MiB
    // - shift long and its last 1 MiB starts at 3 MiB - shift. With shift -length the banner ends
    // exactly at that edge, with -1 only its first byte lies before it, and with 0 it starts
    // there.
    for (const int shift : {-length - 1, -length, -length + 1, -length / 2, -1, 0, 1}) {
        // The banner starts shift bytes after the last piece's edge.
        const QByteArray tail = QByteArray(mib - shift - b.size(), 't');
        rows.append({"a banner across the edge", QByteArray(3 * mib, 'a') + b + tail, tail});
    }
    rows.append({"banners far apart",
                 b + QByteArray(3 * mib, 'a') + b + "new\n" + QByteArray(2 * mib, 'n'),
                 "new\n" + QByteArray(2 * mib, 'n')});
    rows.append({"one banner at the start", b + QByteArray(3 * mib + 7, 'o'),
                 QByteArray(3 * mib + 7, 'o')});
    rows.append({"no banner at all", QByteArray(2 * mib + 5, 'z'), QByteArray(2 * mib + 5, 'z')});
    ASSERT_TRUE(QDir().mkpath(kLogDir));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        writeBytes(kLog, row.file);
        const QString text = CInstall::readComponentLog(0, false);
        // The sizes are compared first and end the test on a mismatch, so a wrong cut shows as two
        // numbers. The comparison after it is a plain bool, which keeps megabytes of text out of
        // the failure output.
        ASSERT_EQ(text.size(), kBanner.size() + row.tail.size());
        EXPECT_TRUE(text == kBanner + QString::fromLatin1(row.tail));
    }
}

// A link at the log or its directory is never read through: the text
// would go on into the audit log and the BMC.
TEST_F(ComponentLog, ReadsNothingThroughALink)
{
    const QString secret = m_other.filePath(QStringLiteral("secret"));
    // The target holds a proper entry, so reading through the link would return its text and not
    // the message for a missing log.
    writeBytes(secret, kBannerBytes + "secret text\n");
    ASSERT_TRUE(QDir().mkpath(kLogDir));
    ASSERT_EQ(::symlink(secret.toLocal8Bit().constData(), kLog.toLocal8Bit().constData()), 0);
    EXPECT_EQ(CInstall::readComponentLog(0, false), QString(KIVConst::COMPONENT_LOG_MISSING));

    // The directory made above must go first: symlink fails where the path already exists.
    reset();
    writeBytes(m_other.filePath(QStringLiteral("Component.log")), kBannerBytes + "elsewhere\n");
    ASSERT_EQ(
        ::symlink(m_other.path().toLocal8Bit().constData(), kLogDir.toLocal8Bit().constData()), 0);
    EXPECT_EQ(CInstall::readComponentLog(0, false), QString(KIVConst::COMPONENT_LOG_MISSING));
}

// ---- opening an entry ----

TEST_F(ComponentLog, OpensEntries)
{
    // The upper-case suffix still counts as rpm here and gets the source and date lines. The name
    // of a per-component copy treats it differently: there "UPPER.RPM" keeps its suffix.
    EXPECT_EQ(CInstall::prepareComponentLog(QStringLiteral("PKG.RPM")), 0);
    struct stat st;
    ASSERT_EQ(::stat(kLogDir.toLocal8Bit().constData(), &st), 0);
    // The permission bits are compared exactly, so a umask that takes bits away would show. The
    // owner must be root, which the sandbox user is.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(
        flat(m_log.text()).contains(QStringLiteral("Directory /var/kzq created successfully.")));

    const QString rpmEntry = QString::fromUtf8(readBytes(kLog));
    ASSERT_TRUE(rpmEntry.startsWith(kBanner + QStringLiteral("\n\nSource:   PKG.RPM\nLog Date: ")))
        << rpmEntry.toStdString();
    EXPECT_TRUE(rpmEntry.endsWith(QStringLiteral("\n\n")));
    // Two line feeds before "Source:", one after the package name and two at the end make five;
    // the banner brings the other two, one at each end.
    EXPECT_EQ(rpmEntry.count(QLatin1Char('\n')), 7);

    // A deb gets the banner alone, appended after what a run wrote.
    writeBytes(kLog, "rpm output\n", true);
    EXPECT_EQ(CInstall::prepareComponentLog(QStringLiteral("x.deb")), 0);
    const QByteArray all = readBytes(kLog);
    // The older entry and the output after it must still stand unchanged at the front: opening an
    // entry appends and never truncates.
    EXPECT_TRUE(all.startsWith(rpmEntry.toUtf8() + "rpm output\n"));
    EXPECT_TRUE(all.endsWith("rpm output\n" + kBannerBytes));
    writeBytes(kLog, "deb output\n", true);
    // The newest banner decides, so the rpm entry before it is not part of the answer.
    EXPECT_EQ(CInstall::readComponentLog(0, false), kBanner + QStringLiteral("deb output\n"));

    // A name that only holds ".rpm" inside is no rpm.
    EXPECT_EQ(CInstall::prepareComponentLog(QStringLiteral("a.rpm.deb")), 0);
    EXPECT_TRUE(readBytes(kLog).endsWith("deb output\n" + kBannerBytes));
}

TEST_F(ComponentLog, RefusesABadDirectoryOrLogFile)
{
    // The lambdas capture nothing and so convert to the plain function pointer; what they need
    // from the fixture comes in as the argument. directoryLine tells whether the refusal happens
    // at the directory, which logs one more message than a refusal at the file.
    struct Row {
        const char *label;
        void (*make)(const QString &other);
        bool directoryLine;
    };
    const Row rows[] = {
        {"a file at /var/kzq", [](const QString &) { writeBytes(kLogDir, "not a directory\n"); },
         true},
        {"a link at /var/kzq",
         [](const QString &other) {
             ASSERT_EQ(
                 ::symlink(other.toLocal8Bit().constData(), kLogDir.toLocal8Bit().constData()), 0);
         },
         true},
        {"a link at the log file",
         [](const QString &other) {
             ASSERT_TRUE(QDir().mkpath(kLogDir));
             // The target does not exist yet. An open that followed the link would create it in
             // the other directory, where the check at the end of the loop would find it.
             ASSERT_EQ(
                 ::symlink((other + QStringLiteral("/Component.log")).toLocal8Bit().constData(),
                           kLog.toLocal8Bit().constData()),
                 0);
         },
         false},
        {"a directory at the log file", [](const QString &) { ASSERT_TRUE(QDir().mkpath(kLog)); },
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        reset();
        // Emptied and made again for every row, so that anything found in it afterwards comes from
        // this row.
        QDir(m_other.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(m_other.path()));
        row.make(m_other.path());
        const QString before = flat(m_log.text());
        EXPECT_EQ(CInstall::prepareComponentLog(QStringLiteral("comp.rpm")), 1);
        const QString lines = flat(m_log.text()).mid(before.size());
        EXPECT_TRUE(
            lines.contains(QStringLiteral("Unable to open/create file /var/kzq/Component.log.")))
            << lines.toStdString();
        // Compares two bools: the directory message has to be absent where only the log file is
        // bad, not just present in the other rows.
        EXPECT_EQ(lines.contains(QStringLiteral("Unable to create directory path /var/kzq.")),
                  row.directoryLine)
            << lines.toStdString();
        EXPECT_TRUE(
            QDir(m_other.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
                .isEmpty())
            << "written through the link";
    }
    // The last row leaves a directory at the log's path. It does not open as a file, so the helper
    // returns an empty array.
    EXPECT_EQ(readBytes(kLog), QByteArray());
}

// ---- per-component copies ----

TEST_F(ComponentLog, WritesPerComponentCopies)
{
    struct Row {
        const char *package;
        const char *copy; // relative to the log directory
    };
    // The copy's name is the package's base name with each trailing ".rpm" taken off, in lower
    // case only, and ".log" added: "a.rpm.rpm" becomes "a.log" while "x.deb" becomes "x.deb.log".
    const Row rows[] = {
        {"comp-1.0.x86_64.rpm", "localhost/comp-1.0.x86_64.log"},
        {"x.deb", "localhost/x.deb.log"},
        {"a.rpm.rpm", "localhost/a.log"},
        {"UPPER.RPM", "localhost/UPPER.RPM.log"},
        {"../../escape-1.rpm", "localhost/escape-1.log"},
        {"dir/sub/inner.rpm", "localhost/inner.log"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.package);
        const QString text = QStringLiteral("log of %1\n").arg(QLatin1String(row.package));
        // The return value is true on failure and false when the copy was written.
        EXPECT_FALSE(CInstall::writeComponentLog(QLatin1String(row.package), text));
        EXPECT_EQ(readBytes(copyPath(QLatin1String(row.copy))), text.toUtf8());
    }
    // Where "localhost/../../escape-1.log" would land if the directory part of the package name
    // were kept.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(m_logDir.path()).absolutePath() +
                                   QStringLiteral("/escape-1.log")));
    struct stat st;
    ASSERT_EQ(::stat(copyPath(QStringLiteral("localhost")).toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A second write replaces the first, also with a shorter text.
    EXPECT_FALSE(CInstall::writeComponentLog(QStringLiteral("x.deb"), QStringLiteral("second")));
    EXPECT_EQ(readBytes(copyPath(QStringLiteral("localhost/x.deb.log"))), QByteArray("second"));
    // One character that takes two bytes in UTF-8. The file must hold just these two, with nothing
    // left of the six bytes written before.
    EXPECT_FALSE(
        CInstall::writeComponentLog(QStringLiteral("x.deb"), QString::fromUtf8("\xc3\xbc")));
    EXPECT_EQ(readBytes(copyPath(QStringLiteral("localhost/x.deb.log"))), QByteArray("\xc3\xbc"));
}

TEST_F(ComponentLog, PerComponentCopyFallbacksAndFailures)
{
    // "localhost" cannot be made: the copy lies in the log directory.
    writeBytes(copyPath(QStringLiteral("localhost")), "a file\n");
    // Falling back to the log directory counts as success, so the answer is still false.
    EXPECT_FALSE(CInstall::writeComponentLog(QStringLiteral("x.deb"), QStringLiteral("beside")));
    EXPECT_EQ(readBytes(copyPath(QStringLiteral("x.deb.log"))), QByteArray("beside"));
    EXPECT_EQ(readBytes(copyPath(QStringLiteral("localhost"))), QByteArray("a file\n"));

    // A link at "localhost" is not followed either.
    ASSERT_TRUE(QFile::remove(copyPath(QStringLiteral("localhost"))));
    ASSERT_EQ(::symlink(m_other.path().toLocal8Bit().constData(),
                        copyPath(QStringLiteral("localhost")).toLocal8Bit().constData()),
              0);
    EXPECT_FALSE(CInstall::writeComponentLog(QStringLiteral("y.deb"), QStringLiteral("not there")));
    EXPECT_EQ(readBytes(copyPath(QStringLiteral("y.deb.log"))), QByteArray("not there"));
    EXPECT_TRUE(QDir(m_other.path()).isEmpty());

    // Unopenable targets: true with the warning, nothing changed.
    ASSERT_TRUE(QFile::remove(copyPath(QStringLiteral("localhost"))));
    // A directory at the path of the first copy and a link at that of the second. "localhost" is a
    // usable directory again, so neither failure leads to the fallback: the warning names the path
    // inside it.
    ASSERT_TRUE(QDir().mkpath(copyPath(QStringLiteral("localhost/d.deb.log"))));
    const QString victim = m_other.filePath(QStringLiteral("victim"));
    writeBytes(victim, "keep\n");
    ASSERT_EQ(::symlink(victim.toLocal8Bit().constData(),
                        copyPath(QStringLiteral("localhost/l.deb.log")).toLocal8Bit().constData()),
              0);
    for (const char *package : {"d.deb", "l.deb"}) {
        SCOPED_TRACE(package);
        EXPECT_TRUE(CInstall::writeComponentLog(QLatin1String(package), QStringLiteral("text")));
        const QString path =
            copyPath(QStringLiteral("localhost/%1.log").arg(QLatin1String(package)));
        const QString log = flat(m_log.text());
        EXPECT_TRUE(log.contains(
            QStringLiteral("Not able to open component log file [%1] to write the log").arg(path)))
            << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("WARN")));
    }
    // The link's target keeps its bytes, so the open neither wrote to it nor truncated it.
    EXPECT_EQ(readBytes(victim), QByteArray("keep\n"));
}

} // namespace
