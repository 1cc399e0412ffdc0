// Package inspection against real rpm and deb packages and the host's
// package tools, inside the sandbox: the packages are installed into its
// own databases and "/usr/share/tidewell" lies in its overlay. PATH stubs
// play the listings the real tools cannot give.
#include "engines/install/install.h"
#include "engines/install/installdetail.h"
#include "installtestsupport.h"

#include "global.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace installtest;

namespace {

// Blanks, a quote and a command substitution: each package path must stay
// one argument that no shell reads.
const QString kHostileDir = QStringLiteral("pkgs 'q' $(touch pwned)");

// "%1" takes the reboot value. The element order matters: the fact is looked for in an
// installation element directly under the root.
const char *const kDescription = "<?xml version=\"1.0\"?>\n<product_version><installation>"
                                 "<reboot_required value=\"%1\"/></installation></product_version>";

QString description(const QString &value)
{
    return QString::fromLatin1(kDescription).arg(value);
}

// A description whose reboot fact lies below the depth bound.
QString deepDescription()
{
    // One installation element here and 298 from the loop make 299; with the root that is 300 open
    // elements around the fact. The second loop closes the same 299, so the text is well formed
    // and depth alone decides. The value is "yes", so a reader without the bound would answer
    // true.
    QString xml = QStringLiteral("<product_version><installation>");
    for (int i = 0; i < 298; ++i)
        xml += QStringLiteral("<installation>");
    xml += QStringLiteral("<reboot_required value=\"yes\"/>");
    for (int i = 0; i < 299; ++i)
        xml += QStringLiteral("</installation>");
    return xml + QStringLiteral("</product_version>");
}

// The options go to the package maker as they are, after the kind, the name and the version.
struct Package {
    const char *name;
    QStringList options;
};

// The package directory is shared by the suite. Each test gets its own working directory and its
// own directory for stubs, and TearDown puts back the process-wide state: PATH, the time scale and
// the working directory.
class Inspection : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Held by pointer so that the directory is removed when the suite ends and not at some
        // point during static destruction.
        s_base = new QTemporaryDir();
        ASSERT_TRUE(s_base->isValid());
        s_dir = s_base->filePath(kHostileDir);
        ASSERT_TRUE(QDir().mkpath(s_dir));
    }
    static void TearDownTestSuite()
    {
        delete s_base;
        s_base = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_cwd.isValid());
        ASSERT_TRUE(m_stubs.isValid());
        m_previousCwd = QDir::currentPath();
        // If a shell read a package path, its "touch pwned" would create the file in the working
        // directory. A fresh one for each test makes that visible in TearDown.
        ASSERT_TRUE(QDir::setCurrent(m_cwd.path()));
        m_path = qgetenv("PATH");
    }
    void TearDown() override
    {
        // Done here and not only at the end of a loop, because a failed ASSERT leaves a test early
        // with its stub and time scale still in force.
        qputenv("PATH", m_path);
        CGlobal::setTimeScale(1);
        EXPECT_FALSE(QFileInfo::exists(m_cwd.filePath(QStringLiteral("pwned"))));
        EXPECT_FALSE(QFileInfo::exists(QDir(s_dir).filePath(QStringLiteral("pwned"))));
        // The test's directory is removed when the fixture is destroyed, so the process has to
        // leave it before that.
        EXPECT_TRUE(QDir::setCurrent(m_previousCwd));
    }

    // Builds the packages once for the suite; the path of each.
    static QString build(const char *kind, const Package &package)
    {
        // The arguments are passed as a list, so the directory with its blanks and quote arrives
        // as one. A failure is an EXPECT because an ASSERT cannot be used in a function that
        // returns a value.
        const ToolRun r = run(QStringLiteral(MAKE_PACKAGES_PATH),
                              QStringList{QStringLiteral("--out"), s_dir, QLatin1String(kind),
                                          QLatin1String(package.name), QStringLiteral("1.0")} +
                                  package.options);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        // The maker prints the path of the package it wrote; trimming takes off the line feed.
        return QString::fromLocal8Bit(r.out).trimmed();
    }

    // A program of the name on PATH ahead of the real one.
    void stub(const QString &program, const QString &script)
    {
        const QString path = m_stubs.filePath(program);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("#!/bin/sh\n" + script.toUtf8() + "\n");
        // Closed before anything runs it: the buffered text must reach the file, and Linux refuses
        // to execute a file that is still open for writing.
        f.close();
        ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                     QFileDevice::ExeOwner));
        // Built from the saved PATH, not the current one, so calling this for each row does not
        // make PATH grow.
        qputenv("PATH", m_stubs.path().toLocal8Bit() + ':' + m_path);
    }
    // The script stays in its directory but is no longer found. A later stub of the same name
    // overwrites it.
    void unstub() { qputenv("PATH", m_path); }

    // A file that is no package, in the hostile directory.
    static QString notAPackage(const QString &name)
    {
        const QString path = QDir(s_dir).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("not a package\n");
        return path;
    }

    // Names the log files next to the packages, hidden ones too. The tests expect an empty list,
    // so a query must leave no output file behind.
    static QStringList queryLogs()
    {
        return QDir(s_dir).entryList({QStringLiteral("*.log")}, QDir::Files | QDir::Hidden);
    }

    static QTemporaryDir *s_base;
    static QString s_dir;
    LogCapture m_log;
    QTemporaryDir m_cwd;
    QTemporaryDir m_stubs;
    QString m_previousCwd;
    QByteArray m_path;
};

QTemporaryDir *Inspection::s_base = nullptr;
QString Inspection::s_dir;

// ---- an rpm file's header, read without rpm ----

// A package file as rpm lays it out: the lead, a signature header padded
// to eight bytes, the main header; each header an intro, its index and its
// data store.
struct HeaderTag {
    // The rows use type 6 for strings and type 4 for 32-bit integers; the type decides whether the
    // data gets aligned in the store.
    int32_t tag;
    uint32_t type;
    QByteArray data;     // a string's bytes with its NUL; an int32 big-endian
    // A value of 0 or more is written to the index as it stands, while the data still goes to its
    // usual place. That is how a row points a tag beyond the store.
    int64_t offset = -1; // -1: where the data lands in the store
};

// The highest byte comes first, with shifts of 24, 16, 8 and 0: 7 gives 00 00 00 07 and 0x10000
// gives 00 01 00 00.
QByteArray bigEndian(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (24 - 8 * i)) & 0xff);
    return b;
}

// countOverride changes only the count in the intro. The index keeps its real entries, so the
// header claims more than it holds.
QByteArray header(const std::vector<HeaderTag> &tags, int64_t countOverride = -1)
{
    QByteArray index, store;
    for (const HeaderTag &t : tags) {
        // Integers start at a multiple of 4 in the store. In the full header below the three
        // strings take 8 + 4 + 6 = 18 bytes, so two NULs go in and the epoch lies at offset 20.
        while (t.type == 4 && store.size() % 4)
            store.append('\0');
        // One index entry is four 32-bit numbers, 16 bytes: tag, type, offset in the store and a
        // count of 1.
        index += bigEndian(uint32_t(t.tag)) + bigEndian(t.type) +
                 bigEndian(uint32_t(t.offset >= 0 ? t.offset : store.size())) + bigEndian(1);
        store += t.data;
    }
    // The length is given because the text holds NULs. With the two numbers that follow it the
    // intro is 16 bytes long.
    const QByteArray magic("\x8e\xad\xe8\x01\0\0\0\0", 8);
    return magic + bigEndian(uint32_t(countOverride >= 0 ? countOverride : int64_t(tags.size()))) +
           bigEndian(uint32_t(store.size())) + index + store;
}

// The NUL is added to the data itself. A row that leaves this helper out gets a string with no
// end, and an empty text still takes one byte.
QByteArray text(const char *s)
{
    return QByteArray(s) + '\0';
}

QByteArray packageFile(const QByteArray &main)
{
    QByteArray lead(96, '\0');
    lead.replace(0, 4, QByteArray("\xed\xab\xee\xdb", 4));
    // A signature header whose store (5 bytes) needs padding.
    QByteArray signature = header({{1000, 6, QByteArray("abcd") + '\0'}});
    // The header is 16 + 16 + 5 = 37 bytes, so 3 bytes bring it to 40. The outer remainder keeps a
    // header that already fits from getting 8 more. The lead is 96 bytes, a multiple of 8 as well,
    // so padding the header alone also aligns the main header in the file.
    signature.append(QByteArray((8 - signature.size() % 8) % 8, '\0'));
    return lead + signature + main + QByteArray("payload");
}

TEST_F(Inspection, ReadsAnRpmHeaderWithinItsBounds)
{
    // The tags 1000 to 1003 are name, version, release and epoch, and 1022 is the architecture.
    // The expected text puts the epoch second. Without an epoch the answer is "0", without an
    // architecture "(none)".
    const std::vector<HeaderTag> full{{1000, 6, text("hdr-pkg")},
                                      {1001, 6, text("1.2")},
                                      {1002, 6, text("3.el8")},
                                      {1003, 4, bigEndian(7)},
                                      {1022, 6, text("x86_64")}};
    struct Row {
        const char *label;
        QByteArray bytes;
        bool read;
        const char *identity; // name epoch version release arch
    };
    // One row keeps only 176 bytes of this. The lead and the padded signature header end at 96 +
    // 40 = 136, so 40 bytes of the main header are left: its 16-byte intro and one and a half of
    // its five index entries.
    QByteArray cut = packageFile(header(full));
    const Row rows[] = {
        {"every tag", packageFile(header(full)), true, "hdr-pkg 7 1.2 3.el8 x86_64"},
        {"no epoch, no arch",
         packageFile(
             header({{1000, 6, text("plain")}, {1001, 6, text("1")}, {1002, 6, text("1")}})),
         true, "plain 0 1 1 (none)"},
        {"no name", packageFile(header({{1001, 6, text("1")}})), false, nullptr},
        {"an empty name", packageFile(header({{1000, 6, text("")}})), false, nullptr},
        {"a name without its NUL", packageFile(header({{1000, 6, QByteArray("open")}})), false,
         nullptr},
        {"a name beyond the store", packageFile(header({{1000, 6, text("x"), 4096}})), false,
         nullptr},
        {"a name of another type", packageFile(header({{1000, 4, bigEndian(1)}})), false, nullptr},
        {"an epoch beyond the store",
         packageFile(header({{1000, 6, text("e")}, {1003, 4, bigEndian(1), 1 << 20}})), false,
         nullptr},
        {"more tags than rpm takes", packageFile(header(full, 0x10000)), false, nullptr},
        {"more tags than the file holds", packageFile(header(full, 5000)), false, nullptr},
        {"cut inside the main header", cut.left(96 + 24 + 16 + 40), false, nullptr},
        {"no lead", header(full), false, nullptr},
        {"empty", QByteArray(), false, nullptr},
    };
    QTemporaryDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        const QString path = dir.filePath(QStringLiteral("p.rpm"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(row.bytes);
        // Closed so that the bytes are on disk before the reader opens the same path.
        f.close();
        KivInstallDetail::RpmIdentity id;
        // A sentinel: a failed read must leave the caller's name as it was, even where the fault
        // shows up only after the name, as with the epoch beyond the store.
        id.name = QStringLiteral("kept");
        ASSERT_EQ(KivInstallDetail::readRpmIdentity(path, id), row.read);
        if (row.read)
            EXPECT_EQ(QStringList({id.name, id.epoch, id.version, id.release, id.arch}).join(' '),
                      QLatin1String(row.identity));
        else
            EXPECT_EQ(id.name, QStringLiteral("kept"));
    }
    // Neither a link nor a FIFO is opened.
    const QString fifo = dir.filePath(QStringLiteral("fifo.rpm"));
    // With no writer on the FIFO a plain blocking open for reading would never return, and the
    // test would hang here instead of failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    KivInstallDetail::RpmIdentity id;
    EXPECT_FALSE(KivInstallDetail::readRpmIdentity(fifo, id));
    const QString link = dir.filePath(QStringLiteral("link.rpm"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("p.rpm")), link));
    EXPECT_FALSE(KivInstallDetail::readRpmIdentity(link, id));
}

#ifndef UBUNTU_IDENTITY
// Real packages, signed and unsigned: what rpm itself reads of them.
TEST_F(Inspection, AnRpmHeaderReadsAsRpmQueriesIt)
{
    // The unsigned, the signed and the firmware package differ in what surrounds the main header,
    // and the reader has to find the same kind of identity in each.
    const QString paths[] = {build("rpm", {"vr-hdr-plain", {}}),
                             build("rpm", {"vr-hdr-signed", {"--sign", "known1"}}),
                             build("firmware-rpm", {"vr-hdr-fw", {"--entry", "setup:0"}})};
    for (const QString &path : paths) {
        SCOPED_TRACE(path.toStdString());
        // rpm cannot open a path holding a quote: a plain copy.
        QTemporaryDir plain;
        const QString copy = plain.filePath(QStringLiteral("p.rpm"));
        ASSERT_TRUE(QFile::copy(path, copy));
        // The format lists the fields in the order in which the comparison joins them. EPOCHNUM
        // prints 0 for a package without an epoch, which matches the reader's own answer. The
        // signature check is switched off because only the header's text matters here.
        const ToolRun q =
            run(QStringLiteral("rpm"),
                {QStringLiteral("-qp"), QStringLiteral("--nosignature"), QStringLiteral("--qf"),
                 QStringLiteral("%{NAME} %{EPOCHNUM} %{VERSION} %{RELEASE} %{ARCH}"), copy});
        ASSERT_EQ(q.exitCode, 0) << q.err.toStdString();
        KivInstallDetail::RpmIdentity id;
        // Reads the package at its hostile path; the plain copy serves rpm alone.
        ASSERT_TRUE(KivInstallDetail::readRpmIdentity(path, id));
        EXPECT_EQ(QStringList({id.name, id.epoch, id.version, id.release, id.arch}).join(' '),
                  QString::fromUtf8(q.out).trimmed());
    }
}
#endif

// ---- entry points ----

// A listing stub's row: the script, the result and the log line.
struct StubRow {
    const char *label;
    // Null runs the real tool.
    const char *script;
    // Divides the time limits of the code under test: 200 turns 30 s into 150 ms.
    int timeScale;
    const char *logLine; // %1: the package path
};

// The name and location are compared only where the result is 0. The name is the class of the
// entry point and need not be the file's own name.
struct EntryRow {
    const char *label;
    Package package;
    int result;
    const char *name;
    const char *location;
};

#ifndef UBUNTU_IDENTITY

TEST_F(Inspection, FindsTheRpmEntryPoint)
{
    // The class decides, not the place in the listing: "/opt/b/setup" wins although
    // "/opt/a/vrsetup" sorts before it. A file is classed by how its name ends, so "mysetup" is
    // reported as "setup" and "fw.setup" as ".setup", while the location keeps the real path. The
    // rows also show ".setup" before "vrsetup" and "vrsetup" before ".vrsetup".
    const EntryRow rows[] = {
        {"setup wins over vrsetup",
         {"vr-fw-both", {"--extra", "/opt/a/vrsetup", "--extra", "/opt/b/setup"}},
         0,
         "setup",
         "/opt/b/setup"},
        {"only .vrsetup",
         {"vr-fw-dotvr", {"--extra", "/opt/a/.vrsetup"}},
         0,
         ".vrsetup",
         "/opt/a/.vrsetup"},
        {"mysetup is of the setup class",
         {"vr-fw-my", {"--extra", "/opt/c/mysetup"}},
         0,
         "setup",
         "/opt/c/mysetup"},
        {".setup wins over vrsetup and .vrsetup",
         {"vr-fw-dots",
          {"--extra", "/opt/d/vrsetup", "--extra", "/opt/d/z.vrsetup", "--extra",
           "/opt/d/fw.setup"}},
         0,
         ".setup",
         "/opt/d/fw.setup"},
        {"vrsetup wins over .vrsetup",
         {"vr-fw-vr", {"--extra", "/opt/e/a.vrsetup", "--extra", "/opt/e/vrsetup"}},
         0,
         "vrsetup",
         "/opt/e/vrsetup"},
        {"no candidate", {"vr-fw-none", {}}, 1, "", ""},
    };
    for (const EntryRow &row : rows) {
        SCOPED_TRACE(row.label);
        const QString path = build("firmware-rpm", row.package);
        // Both start with a sentinel, so the failing row can show that neither was touched.
        QString name = QStringLiteral("kept"), location = QStringLiteral("kept");
        EXPECT_EQ(CInstall::findRpmEntryPoint(path, name, location), row.result)
            << m_log.text().toStdString();
        if (row.result == 0) {
            EXPECT_EQ(name, QLatin1String(row.name));
            EXPECT_EQ(location, QLatin1String(row.location));
        } else {
            EXPECT_EQ(name, QStringLiteral("kept"));
            EXPECT_EQ(location, QStringLiteral("kept"));
            EXPECT_TRUE(
                logHas(m_log, CLogger::ERROR,
                       QStringLiteral("Firmware RPM's entry point is missing in the package %1.")
                           .arg(path)))
                << m_log.text().toStdString();
        }
    }
}

// rpm expands quotes and patterns in a path argument: each package path
// names its one file, whatever characters it holds.
TEST_F(Inspection, RpmPathsAreTakenLiterally)
{
    // One package with an entry point and one without. A path that rpm resolved to the wrong file
    // would therefore change the result and not go unnoticed.
    const QString withSetup = build("firmware-rpm", {"vr-fw-lit", {"--extra", "/opt/l/setup"}});
    const QString without = build("firmware-rpm", {"vr-fw-litnone", {}});
    const QString dir = QDir(s_dir).filePath(QStringLiteral("literal"));
    ASSERT_TRUE(QDir().mkpath(dir));
    struct Row {
        const char *file;
        const QString *source;
        int result;
    };
    const Row rows[] = {
        {"x*.rpm", &without, 1},   // a glob would also list xy.rpm
        {"xy.rpm", &withSetup, 0}, //
        {"it's \"q\".rpm", &withSetup, 0},
        {"br[1]{a,b}~.rpm", &withSetup, 0},
    };
    // All copies are made before the first query. Otherwise "xy.rpm" would not yet exist when
    // "x*.rpm" is looked up, and an expanded pattern would find nothing wrong to list.
    for (const Row &row : rows)
        ASSERT_TRUE(QFile::copy(*row.source, dir + QLatin1Char('/') + QLatin1String(row.file)));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        QString name, location;
        EXPECT_EQ(CInstall::findRpmEntryPoint(dir + QLatin1Char('/') + QLatin1String(row.file),
                                              name, location),
                  row.result)
            << m_log.text().toStdString();
    }
    // A FIFO at the path is not opened: that would block.
    const QString fifo = dir + QStringLiteral("/fifo.rpm");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    QString name, location;
    EXPECT_EQ(CInstall::findRpmEntryPoint(fifo, name, location), 1);
    EXPECT_TRUE(logHas(m_log, CLogger::ERROR, QStringLiteral("rpm -qlp %1 failed").arg(fifo)));
    // The reboot query refuses the FIFO too: it answers false and does not wait for a writer.
    EXPECT_FALSE(CInstall::isRpmRebootRequired(fifo));
}

TEST_F(Inspection, RpmListingFailures)
{
    const QString path = notAPackage(QStringLiteral("fw.rpm"));
    // The messages tell the failures apart. A tool that exits by itself, even with an error, only
    // leaves the entry point missing; a timeout and a death by signal have messages of their own.
    // The printed "/opt/a/setup" would match if it ended in a line feed. "exec" makes the sleep
    // the stub's own process, so ending the stub leaves no sleeping child behind.
    const StubRow rows[] = {
        {"real rpm, no package", nullptr, 1,
         "Firmware RPM's entry point is missing in the package %1."},
        {"rpm sleeps past the bound", "exec sleep 60", 200,
         "Firmware RPM's vrsetup determination has failed for the package %1"},
        {"rpm killed by a signal", "kill -KILL $$", 1, "rpm -qlp %1 failed"},
        {"a last line without a line feed", "printf '/opt/a/setup'", 1,
         "Firmware RPM's entry point is missing in the package %1."},
    };
    for (const StubRow &row : rows) {
        SCOPED_TRACE(row.label);
        // The row that runs the real tool comes first and has no script, so PATH stays as it was.
        if (row.script)
            stub(QStringLiteral("rpm"), QLatin1String(row.script));
        CGlobal::setTimeScale(row.timeScale);
        QString name = QStringLiteral("kept"), location = QStringLiteral("kept");
        const qint64 started = CGlobal::monotonicMs();
        EXPECT_EQ(CInstall::findRpmEntryPoint(path, name, location), 1);
        // The scaled bound is 150 ms; the unscaled one would be 30 s.
        EXPECT_LT(CGlobal::monotonicMs() - started, 20000);
        EXPECT_EQ(name, QStringLiteral("kept"));
        EXPECT_EQ(location, QStringLiteral("kept"));
        EXPECT_TRUE(logHas(m_log, CLogger::ERROR, QString::fromLatin1(row.logLine).arg(path)))
            << m_log.text().toStdString();
        // Undone for each row, so that neither the stub nor the short limit reaches the next one.
        unstub();
        CGlobal::setTimeScale(1);
    }
}

#else

TEST_F(Inspection, FindsTheDebEntryPoint)
{
    // The rule is narrower than for an rpm: the file must be named exactly "setup", so "mysetup"
    // does not match here. The listing's leading "." is taken off, and "./opt/x/setup" is reported
    // as "/opt/x/setup".
    const EntryRow rows[] = {
        {"./opt/x/setup", {"vr-fw-x", {"--extra", "/opt/x/setup"}}, 0, "setup", "/opt/x/setup"},
        {"./usr/lib/x/setup",
         {"vr-fw-lib", {"--extra", "/usr/lib/x/setup"}},
         0,
         "setup",
         "/usr/lib/x/setup"},
        {"setup.sh is no match", {"vr-fw-sh", {"--extra", "/opt/x/setup.sh"}}, 1, "", ""},
        {"mysetup is no match", {"vr-fw-my", {"--extra", "/opt/x/mysetup"}}, 1, "", ""},
    };
    for (const EntryRow &row : rows) {
        SCOPED_TRACE(row.label);
        const QString path = build("firmware-deb", row.package);
        QString name = QStringLiteral("kept"), location = QStringLiteral("kept");
        // Marks where this row's messages begin. The rows before it have already logged
        // "setupPresent", so its absence can only be checked in the text after this point.
        const QString before = m_log.text();
        EXPECT_EQ(CInstall::findDebEntryPoint(path, name, location), row.result)
            << m_log.text().toStdString();
        // The command is logged at the ERROR level for every package, also when the lookup then
        // succeeds.
        EXPECT_TRUE(logHas(m_log, CLogger::ERROR,
                           QStringLiteral("debCommand: dpkg-deb --contents %1").arg(path)));
        if (row.result == 0) {
            EXPECT_EQ(name, QStringLiteral("setup"));
            EXPECT_EQ(location, QLatin1String(row.location));
            EXPECT_TRUE(logHas(m_log, CLogger::ERROR,
                               QStringLiteral("setupPresent 1 and location is %1")
                                   .arg(QLatin1String(row.location))));
            EXPECT_TRUE(logHas(m_log, CLogger::ERROR,
                               QStringLiteral("entryPointName setup and entryPointLocation is %1")
                                   .arg(QLatin1String(row.location))));
        } else {
            EXPECT_EQ(name, QStringLiteral("kept"));
            EXPECT_EQ(location, QStringLiteral("kept"));
            EXPECT_TRUE(
                logHas(m_log, CLogger::ERROR,
                       QStringLiteral("Firmware DEB's entry point is missing in the package %1.")
                           .arg(path)));
            EXPECT_FALSE(m_log.text().mid(before.size()).contains(QStringLiteral("setupPresent")));
        }
    }
}

TEST_F(Inspection, DebListingFailures)
{
    const QString path = notAPackage(QStringLiteral("fw.deb"));
    // Both lines of the second row end in a path named "setup" and have one field too few, so the
    // number of fields alone makes them fail.
    const StubRow rows[] = {
        {"real dpkg-deb, no package", nullptr, 1,
         "Firmware DEB's entry point is missing in the package %1."},
        {"lines of five fields",
         "printf 'a b c d ./opt/x/setup\\n-rwxr-xr-x root/root 17 2026-12-15 ./opt/y/setup\\n'", 1,
         "Firmware DEB's entry point is missing in the package %1."},
        {"dpkg-deb sleeps past the bound", "exec sleep 60", 200,
         "Firmware DEB's vrsetup determination has failed for the package %1"},
        {"dpkg-deb killed by a signal", "kill -KILL $$", 1, "dpkg-deb --contents %1 failed"},
    };
    for (const StubRow &row : rows) {
        SCOPED_TRACE(row.label);
        // Without a script the real dpkg-deb gets a file that is no package. Its own error exit
        // counts as an empty listing, not as a failed command.
        if (row.script)
            stub(QStringLiteral("dpkg-deb"), QLatin1String(row.script));
        CGlobal::setTimeScale(row.timeScale);
        QString name = QStringLiteral("kept"), location = QStringLiteral("kept");
        const qint64 started = CGlobal::monotonicMs();
        EXPECT_EQ(CInstall::findDebEntryPoint(path, name, location), 1);
        EXPECT_LT(CGlobal::monotonicMs() - started, 20000);
        EXPECT_EQ(name, QStringLiteral("kept"));
        EXPECT_TRUE(logHas(m_log, CLogger::ERROR, QString::fromLatin1(row.logLine).arg(path)))
            << m_log.text().toStdString();
        unstub();
        CGlobal::setTimeScale(1);
    }
    // Six fields are enough.
    stub(QStringLiteral("dpkg-deb"),
         QStringLiteral("printf -- '-rwxr-xr-x root/root 17 2026-12-15 11:40 ./opt/z/setup\\n'"));
    // The stub's line has mode, owner, size, date, time and path, the path as the sixth field. Its
    // printf needs the "--" because the text to print starts with a dash.
    QString name, location;
    EXPECT_EQ(CInstall::findDebEntryPoint(path, name, location), 0);
    EXPECT_EQ(location, QStringLiteral("/opt/z/setup"));
}

#endif

// ---- reboot facts ----

struct RebootRow {
    const char *label;
    const char *name;
    // Left empty, the package is built without the option for a description, so installing it puts
    // no file in place.
    QString xml; // empty: the package installs no description
    bool expected;
    // Read only together with a log line; rows with a null logLine put -1 here.
    int level;
    const char *logLine;
};

TEST_F(Inspection, TellsTheRebootFact)
{
#ifndef UBUNTU_IDENTITY
    const char *kind = "rpm";
    // A pointer to the static method for this system's package kind, so that the rows and the loop
    // below serve both builds.
    const auto isRebootRequired = &CInstall::isRpmRebootRequired;
#else
    const char *kind = "deb";
    const auto isRebootRequired = &CInstall::isDebRebootRequired;
#endif
    // "yes" counts in any case and anything else is false. A missing attribute is treated like an
    // empty value. The "no" under the other element must not be taken for the answer, since the
    // one under installation says "Yes". The last two rows check the answer alone, with no
    // particular message.
    const RebootRow rows[] = {
        {"yes", "vr-rb-yes", description(QStringLiteral("yes")), true, CLogger::INFO,
         "reboot value is not empty in component.xml"},
        {"YES", "vr-rb-caps", description(QStringLiteral("YES")), true, CLogger::INFO,
         "reboot value is not empty in component.xml"},
        {"no", "vr-rb-no", description(QStringLiteral("no")), false, CLogger::INFO,
         "reboot value is not empty in component.xml"},
        {"an empty value", "vr-rb-empty", description(QString()), false, CLogger::ERROR,
         "reboot value is empty in component.xml"},
        {"no value attribute", "vr-rb-novalue",
         QStringLiteral("<product_version><installation><reboot_required/></installation>"
                        "</product_version>"),
         false, CLogger::ERROR, "reboot value is empty in component.xml"},
        {"elements before installation are skipped", "vr-rb-skip",
         QStringLiteral("<product_version><other><reboot_required value=\"no\"/></other>"
                        "<installation><x/><reboot_required value=\"Yes\"/></installation>"
                        "</product_version>"),
         true, CLogger::INFO, "reboot value is not empty in component.xml"},
        {"no description", "vr-rb-none", QString(), false, CLogger::ERROR,
         "Failed to open component.xml file"},
        {"nested 300 deep", "vr-rb-deep", deepDescription(), false, -1, nullptr},
        {"cut short", "vr-rb-cut", QStringLiteral("<product_version><installation><reb"), false, -1,
         nullptr},
    };
    // Installed into the sandbox's own package database.
    QStringList paths;
    // Adds one path for each row in the same order; the loop after the installation pairs them by
    // index.
    for (const RebootRow &row : rows) {
        QStringList options;
        if (!row.xml.isEmpty())
            options << QStringLiteral("--component-xml") << row.xml;
        paths << build(kind, {row.name, options});
    }
#ifndef UBUNTU_IDENTITY
    // rpm itself cannot open a path holding a quote.
    QTemporaryDir plain;
    QStringList copies;
    for (const QString &path : paths) {
        copies << plain.filePath(QFileInfo(path).fileName());
        EXPECT_TRUE(QFile::copy(path, copies.last()));
    }
    // The description is read from where the package installs it, not out of the package file, so
    // all of them have to be installed before the first question. One command installs them all.
    const ToolRun install =
        run(QStringLiteral("rpm"), QStringList{QStringLiteral("-i"), QStringLiteral("--nodeps"),
                                               QStringLiteral("--force")} +
                                       copies);
#else
    const ToolRun install = run(QStringLiteral("dpkg"), QStringList{QStringLiteral("-i")} + paths);
#endif
    ASSERT_EQ(install.exitCode, 0) << install.err.toStdString();

    for (int i = 0; i < int(std::size(rows)); ++i) {
        const RebootRow &row = rows[i];
        SCOPED_TRACE(row.label);
        const QString before = m_log.text();
        // Asked with the path in the hostile directory, not with the plain copy that rpm installed
        // from.
        EXPECT_EQ(isRebootRequired(paths[i]), row.expected);
        if (row.logLine)
            EXPECT_TRUE(logHas(m_log, row.level, QLatin1String(row.logLine)))
                << m_log.text().mid(before.size()).toStdString();
#ifdef UBUNTU_IDENTITY
        EXPECT_TRUE(
            logHas(m_log, CLogger::INFO, QStringLiteral("Package name is %1").arg(row.name)));
#endif
        EXPECT_EQ(queryLogs(), QStringList());
    }
}

// Queries that fail or name no plain package answer false and read no
// description.
TEST_F(Inspection, RebootFactOfABadQuery)
{
#ifndef UBUNTU_IDENTITY
    const QString program = QStringLiteral("rpm"),
                  failure = QStringLiteral("rpm -qpi command execution failed");
    const QString path = notAPackage(QStringLiteral("bad.rpm"));
    const auto isRebootRequired = &CInstall::isRpmRebootRequired;
    // The field that holds the package name in this tool's output. The stubs print it to play a
    // good or a broken name line.
    const QString key = QStringLiteral("Name");
#else
    const QString program = QStringLiteral("dpkg"),
                  failure = QStringLiteral("dpkg --info command execution failed");
    const QString path = notAPackage(QStringLiteral("bad.deb"));
    const auto isRebootRequired = &CInstall::isDebRebootRequired;
    const QString key = QStringLiteral("Package");
#endif
    // A description that a name escaping the directory would reach.
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/usr/share/component-escape")));
    {
        // The value is "yes", so a name that led here would turn the answer to true. The block
        // closes the file, and with it the text is written, before the first query.
        QFile f(QStringLiteral("/usr/share/component-escape/component.xml"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(description(QStringLiteral("yes")).toUtf8());
    }
    struct Row {
        const char *label;
        QString script; // empty: the real tool
        const char *logLine;
    };
    // The two failing stubs print a usable name line before they fail, so the answer must rest on
    // how the tool ended and not on its output alone. In the other stubs the tool succeeds and the
    // name is at fault: no line for it, no colon, nothing but blanks, or a path that climbs out of
    // the directory.
    const Row rows[] = {
        {"not a package", QString(), nullptr},
        {"a failing query", QStringLiteral("echo '%1 : x'; exit 3").arg(key), nullptr},
        {"killed by a signal", QStringLiteral("echo '%1 : x'; kill -KILL $$").arg(key), nullptr},
        {"no name line", QStringLiteral("echo 'Version : 1.0'"), "holds no"},
        {"a name line without a colon", QStringLiteral("echo '%1 vr-rb-yes'").arg(key), "holds no"},
        {"an empty name", QStringLiteral("echo '%1 :  '").arg(key), "no usable package name"},
        {"a name leaving the directory", QStringLiteral("echo '%1 : ../component-escape'").arg(key),
         "no usable package name"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        if (!row.script.isEmpty())
            stub(program, row.script);
        const QString before = m_log.text();
        EXPECT_FALSE(isRebootRequired(path));
        const QString lines = m_log.text().mid(before.size());
        // Rows without a text of their own are those where the query itself fails, and they share
        // the message for a failed command.
        if (row.logLine)
            EXPECT_TRUE(lines.contains(QLatin1String(row.logLine))) << lines.toStdString();
        else
            EXPECT_TRUE(logHas(m_log, CLogger::INFO, failure)) << lines.toStdString();
        // The messages about reading a description all name "component.xml". None of them among
        // this row's lines means that the lookup stopped before it tried to open one.
        EXPECT_FALSE(lines.contains(QStringLiteral("component.xml"))) << lines.toStdString();
        EXPECT_EQ(queryLogs(), QStringList());
        unstub();
    }
}

} // namespace
