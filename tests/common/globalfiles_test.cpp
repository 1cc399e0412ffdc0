// Files and directories, in temporary directories.
#include "fixedtimesource.h"
#include "global.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Creates missing parent directories and truncates a file that is already there. A failed open
// ends this helper alone; the calling test goes on with the failure recorded.
void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// A file that cannot be opened yields "<missing>" instead of empty bytes, so a comparison with an
// empty array also proves that the file exists.
QByteArray get(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The target is stored as given, so a relative one such as "../outside" is resolved from the
// directory that holds the link, not from the current directory.
void link(const QString &target, const QString &at)
{
    ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0)
        << at.toStdString();
}

// lstat describes a link itself, not its target. The mask 07777 keeps setuid, setgid and sticky
// next to the permission bits; 0 also stands for a path that cannot be examined.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// googletest builds a new fixture object for each test, so each has its own temporary directory,
// which QTemporaryDir deletes with the object.
class FilesTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    QString at(const QString &name) const { return m_tmp.filePath(name); }
    QTemporaryDir m_tmp;
};

// The result reads the other way round from most calls here: true means there is nothing to use
// (empty or missing file), false means that buffer and length are filled.
TEST_F(FilesTest, ReadFileContents)
{
    void *buffer = nullptr;
    int length = -1;
    put(at("empty"), "");
    EXPECT_TRUE(CGlobal::readFileContents(at("empty"), buffer, length));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_TRUE(CGlobal::readFileContents(at("missing"), buffer, length));

    put(at("ten"), "0123456789");
    ASSERT_FALSE(CGlobal::readFileContents(at("ten"), buffer, length));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(length, 10);
    // Eleven bytes are compared for a length of 10: the buffer carries a terminating NUL that the
    // length does not count.
    EXPECT_EQ(QByteArray(static_cast<char *>(buffer), 11), QByteArray("0123456789\0", 11));
    // The buffer belongs to the caller, who releases it with free().
    free(buffer);
}

// The two readers differ in what they return: readFile gives true on success, readNonEmptyLines
// gives true when it has no lines to offer.
TEST_F(FilesTest, ReadFileAndNonEmptyLines)
{
    QString text = "old";
    EXPECT_FALSE(CGlobal::readFile(text, at("missing")));
    // A failed read leaves the caller's text as it was.
    EXPECT_EQ(text, "old");
    put(at("t"), "line 1\nline 2\n");
    EXPECT_TRUE(CGlobal::readFile(text, at("t")));
    EXPECT_EQ(text, "line 1\nline 2\n");

    QStringList lines;
    put(at("blank"), "\n  \n\t\n");
    EXPECT_TRUE(CGlobal::readNonEmptyLines(at("blank"), lines));
    EXPECT_TRUE(lines.isEmpty());
    // Lines come out trimmed, with the tab between words turned into one space: "  one\ttwo  "
    // becomes "one two".
    put(at("words"), "\n  one\ttwo  \n\nthree\n");
    EXPECT_FALSE(CGlobal::readNonEmptyLines(at("words"), lines));
    EXPECT_EQ(lines, (QStringList{"one two", "three"}));
    // Lines are added to what the list already holds, and the result speaks of the list and not of
    // the file: the blank file adds nothing, yet "earlier" makes it false. A missing file gives
    // true whatever the list holds.
    QStringList kept = {"earlier"};
    EXPECT_FALSE(CGlobal::readNonEmptyLines(at("blank"), kept)) << "the list was not empty";
    EXPECT_TRUE(CGlobal::readNonEmptyLines(at("missing"), kept));
}

TEST_F(FilesTest, WriteFileReplacesWholeAndKeepsMode)
{
    const QString doc = at("doc.json");
    ASSERT_TRUE(CGlobal::writeFile("first version, longer", doc));
    // Set by hand to a mode that a new file would not get under a common umask, so finding 0600
    // after the next write shows that it was carried over.
    ASSERT_EQ(chmod(QFile::encodeName(doc).constData(), 0600), 0);
    // The second text is 8 bytes in UTF-8 (the accented letter takes two) against 21 before, so a
    // tail of the old text would show.
    ASSERT_TRUE(CGlobal::writeFile(QString::fromUtf8("short \xc3\xa9"), doc));
    EXPECT_EQ(get(doc), QByteArray("short \xc3\xa9"));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(doc).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The explicit length 5 gets the NUL into the QString; without it the conversion would stop at
    // "ab" and the case would test nothing.
    ASSERT_TRUE(CGlobal::writeFile(QString::fromUtf8("ab\0cd", 5), doc));
    EXPECT_EQ(get(doc), QByteArray("ab")) << "text ends at its first NUL";

    // writeFile does not create missing directories; it fails.
    EXPECT_FALSE(CGlobal::writeFile("x", at("no/such/dir/doc.json")));
    EXPECT_EQ(QDir(m_tmp.path()).entryList(QDir::Hidden | QDir::Files).filter(".doc.json").size(),
              0)
        << "no temporary file is left behind";
}

TEST_F(FilesTest, AtomicWriteSetsKeptAndGivenModesExactly)
{
    // Given -1, the new file takes the old one's mode, setgid included (02750 stays 02750). A
    // given mode wins over the old one, and also applies where no file stood before.
    const struct {
        mode_t before; // 0: no file yet
        int given;     // -1: keep
        mode_t after;
    } cases[] = {
        {0600, -1, 0600},   {0640, -1, 0640},   {0644, -1, 0644},
        {0755, -1, 0755},   {02750, -1, 02750}, {0644, 0600, 0600},
        {0600, 0644, 0644}, {0, 0600, 0600},    {0, 0644, 0644},
    };
    for (const auto &c : cases) {
        const QString doc = at("modes.json");
        // Each row starts without the file, so no mode is carried over from the row before.
        QFile::remove(doc);
        if (c.before != 0) {
            put(doc, "old");
            // put() creates files under the umask, so the exact starting mode has to be set
            // afterwards.
            ASSERT_EQ(chmod(QFile::encodeName(doc).constData(), c.before), 0);
        }
        ASSERT_TRUE(CGlobal::writeFileAtomic("new", doc, c.given));
        EXPECT_EQ(get(doc), QByteArray("new"));
        EXPECT_EQ(modeOf(doc), c.after) << std::oct << c.before << " " << c.given;
    }
}

TEST_F(FilesTest, WriteThroughSymlinkReplacesTheLinkNotItsTarget)
{
    put(at("outside"), "precious");
    ASSERT_EQ(symlink(QFile::encodeName(at("outside")).constData(),
                      QFile::encodeName(at("doc")).constData()),
              0);
    ASSERT_TRUE(CGlobal::writeFile("new", at("doc")));
    // Reading "doc" would follow a link, so the two checks belong together: the old target
    // unchanged and "new" under the name mean that "doc" is now a file of its own.
    EXPECT_EQ(get(at("outside")), QByteArray("precious"));
    EXPECT_EQ(get(at("doc")), QByteArray("new"));
}

TEST_F(FilesTest, NewDocumentFollowsTheUmaskWhichStaysAsItWas)
{
    // With a mask of 027 a new file gets 0666 & ~027 = 0640.
    const mode_t previous = umask(027);
    ASSERT_TRUE(CGlobal::writeFile("x", at("new.json")));
    // umask() can only be read by setting it, so this one call restores the earlier mask and
    // returns the one that writeFile left behind.
    const mode_t after = umask(previous);
    EXPECT_EQ(modeOf(at("new.json")), 0640u);
    EXPECT_EQ(after, 027u) << "the umask was changed";
}

TEST_F(FilesTest, KilledWriterNeverLeavesATornDocument)
{
    const QString doc = at("state.json");
    // The two contents differ in letter and in length (65536 and 98304 bytes), so a cut or mixed
    // document equals neither.
    const QByteArray a(64 * 1024, 'A'), b(96 * 1024, 'B');
    ASSERT_TRUE(CGlobal::writeFile(QString::fromLatin1(a), doc));
    const QByteArray writer = QByteArrayLiteral(TEST_WRITER_PATH);
    for (int run = 0; run < 200; ++run) {
        // The writer runs as a program of its own, so SIGKILL can hit it at any point of a write
        // without harming the test process.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(writer.constData(), writer.constData(), QFile::encodeName(doc).constData(),
                  static_cast<char *>(nullptr));
            // Reached only when execl fails; _exit keeps the child from going on as a second copy
            // of the test runner.
            _exit(127);
        }
        // Waits a random 200 to 5999 microseconds, so that over 200 runs the kill lands at
        // different stages of starting and writing.
        usleep(useconds_t(QRandomGenerator::global()->bounded(200, 6000)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // A writer that had ended before the signal would prove nothing about interrupted writes,
        // so that counts as a failure.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in run " << run;
        const QByteArray now = get(doc);
        ASSERT_TRUE(now == a || now == b)
            << "torn document after run " << run << ", " << now.size() << " bytes";
    }
    // Killed writers leave their temporaries; the next writer (a process
    // started after them) sweeps them, and nothing else.
    put(at(".other.json.abcdef"), "another document's temporary");
    // The suffix has seven characters, where the temporaries in these tests have six, as in
    // ".doc.json.Q1w2E3".
    put(at(".state.json.seven77"), "not of the pattern");
    // Started with "once", the writer has to end by itself with status 0; it is waited for and not
    // killed.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(writer.constData(), writer.constData(), QFile::encodeName(doc).constData(), "once",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(QDir(m_tmp.path()).entryList(QDir::Hidden | QDir::Files),
              (QStringList{".other.json.abcdef", ".state.json.seven77", "state.json"}))
        << "debris of state.json left, or other files swept";
}

TEST_F(FilesTest, LiveTemporaryOfAnotherWriterIsNotSwept)
{
    // A writer that is still at work holds an flock on its temporary.
    const QString tmp = at(".doc.json.Q1w2E3");
    put(tmp, "half");
    // Both file times are set far into the past, so the file cannot be spared for looking recent;
    // the lock has to do it.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(tmp).constData(), old, 0), 0);
    // "ready" tells the parent that the lock is held, "done" tells the child that it may go.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // An flock lasts as long as the open file it was taken on, so the child keeps the
        // descriptor and waits on the pipe; its exit drops the lock.
        const int fd = open(QFile::encodeName(tmp).constData(), O_RDONLY);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "r", 1);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c;
    // Without this wait writeFile could run before the child has its lock, and the result would
    // depend on timing.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_TRUE(CGlobal::writeFile("x", at("doc.json")));
    EXPECT_TRUE(QFile::exists(tmp)) << "a locked temporary was swept";
    (void)!write(done[1], "d", 1);
    waitpid(pid, nullptr, 0);
}

// A missing file counts as removed, but an empty name is an error. removeDirectory is stricter and
// returns false for a missing directory.
TEST_F(FilesTest, RemoveFile)
{
    EXPECT_FALSE(CGlobal::removeFile(QString()));
    EXPECT_TRUE(CGlobal::removeFile(at("missing")));
    put(at("f"), "x");
    EXPECT_TRUE(CGlobal::removeFile(at("f")));
    EXPECT_FALSE(QFile::exists(at("f")));
}

// Removal goes through nested directories and takes links as links, but a hidden entry makes it
// fail and stays in place.
TEST_F(FilesTest, RemoveDirectory)
{
    EXPECT_FALSE(CGlobal::removeDirectory(at("missing")));

    put(at("tree/a"), "1");
    put(at("tree/sub/b"), "2");
    put(at("tree/sub/deeper/c"), "3");
    EXPECT_TRUE(CGlobal::removeDirectory(at("tree")));
    EXPECT_FALSE(QFileInfo::exists(at("tree")));

    // A link inside is removed as a link; what it points to survives.
    put(at("keep/file"), "keep");
    put(at("tree2/x"), "1");
    ASSERT_EQ(symlink(QFile::encodeName(at("keep")).constData(),
                      QFile::encodeName(at("tree2/link")).constData()),
              0);
    EXPECT_TRUE(CGlobal::removeDirectory(at("tree2")));
    EXPECT_EQ(get(at("keep/file")), QByteArray("keep"));

    put(at("hidden/.dot"), "h");
    EXPECT_FALSE(CGlobal::removeDirectory(at("hidden"))) << "hidden entries stop the removal";
    EXPECT_TRUE(QFile::exists(at("hidden/.dot")));
}

TEST_F(FilesTest, LinksInATreeAreNeverFollowed)
{
    // The tree holds a loop, a link out of the tree, a link to a host file
    // and a link to a file of the tree; the walks treat them as links.
    put(at("outside/secret"), "host file");
    put(at("tree/a.bin"), "a");
    put(at("tree/sub/b.bin"), "bb");
    // "." makes the link point at the tree itself, and ".." in the link below leads from "sub"
    // back up to it; a walk that followed either would go round in circles.
    link(".", at("tree/loop1"));
    link("..", at("tree/sub/loop2"));
    link("../outside", at("tree/out"));
    link(at("outside/secret"), at("tree/secret.bin"));
    link("a.bin", at("tree/sub/inner.bin"));

    // The flags after the filters are, in order: go into subdirectories, make copies executable
    // for the owner, remove the source files. The exclusions and the time-out follow, 0 meaning
    // none.
    ASSERT_TRUE(
        CGlobal::copyDirectoryFiles(at("tree"), at("copy"), {"*"}, true, false, false, {}, 0));
    QStringList copied;
    QDirIterator it(at("copy"), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        copied << QDir(at("copy")).relativeFilePath(it.next());
    copied.sort();
    // Links are left out of the copy altogether, neither followed nor recreated.
    EXPECT_EQ(copied, (QStringList{"a.bin", "sub", "sub/b.bin"}));

    qint64 total = 0;
    CGlobal::getDirectorySize(at("tree"), {"*.bin"}, total);
    // a.bin has 1 byte and b.bin 2. Following secret.bin would add 9 and inner.bin 1 more.
    EXPECT_EQ(total, 3) << "only a.bin and sub/b.bin count";

    EXPECT_TRUE(CGlobal::removeDirectory(at("tree")));
    EXPECT_FALSE(QFileInfo::exists(at("tree")));
    EXPECT_EQ(get(at("outside/secret")), QByteArray("host file"));
}

TEST_F(FilesTest, DeepTreeStopsAtTheDepthBound)
{
    // 300 levels: deeper than any walk goes; the walks fail rather than
    // recurse without end.
    QString path = at("deep");
    for (int i = 0; i < 300; ++i)
        path += "/d";
    ASSERT_TRUE(QDir().mkpath(path));
    // The one file lies at the very bottom, so it can be counted or copied only by a walk that
    // goes all 300 levels down.
    put(path + "/f.bin", "x");
    EXPECT_FALSE(
        CGlobal::copyDirectoryFiles(at("deep"), at("deepcopy"), {"*"}, true, false, false, {}, 0));
    qint64 total = 0;
    CGlobal::getDirectorySize(at("deep"), {"*.bin"}, total);
    // getDirectorySize is used here without a result to check, so the total of 0 is what shows
    // that the walk stopped above the file.
    EXPECT_EQ(total, 0);
}

// The name "staging" starts as a link to a full directory and ends as a real directory, while the
// link's target keeps its files, the hidden one included.
TEST_F(FilesTest, RecreateDirectoryRemovesALinkAsALink)
{
    put(at("precious/keep"), "keep");
    put(at("precious/sub/.hidden"), "h");
    link(at("precious"), at("staging"));
    EXPECT_TRUE(CGlobal::recreateDirectory(at("staging")));
    EXPECT_FALSE(QFileInfo(at("staging")).isSymLink());
    EXPECT_TRUE(QFileInfo(at("staging")).isDir());
    EXPECT_EQ(get(at("precious/keep")), QByteArray("keep"));
    EXPECT_EQ(get(at("precious/sub/.hidden")), QByteArray("h"));
}

// The directory must exist beforehand: a missing one gives false and is not created. Hidden
// entries go as well, though removeDirectory stops at them.
TEST_F(FilesTest, RecreateDirectory)
{
    EXPECT_FALSE(CGlobal::recreateDirectory(at("missing")));
    EXPECT_FALSE(QFileInfo::exists(at("missing")));

    put(at("stage/a"), "1");
    put(at("stage/.hidden"), "2");
    put(at("stage/sub/b"), "3");
    put(at("keep/file"), "keep");
    ASSERT_EQ(symlink(QFile::encodeName(at("keep")).constData(),
                      QFile::encodeName(at("stage/link")).constData()),
              0);
    EXPECT_TRUE(CGlobal::recreateDirectory(at("stage")));
    EXPECT_TRUE(QFileInfo(at("stage")).isDir());
    EXPECT_TRUE(QDir(at("stage"))
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    EXPECT_EQ(get(at("keep/file")), QByteArray("keep"));
}

// Some of these tests install a clock that lives on the stack of the test body; clearing the time
// source after each test keeps such a pointer from reaching the next one.
class CopyTest : public FilesTest
{
protected:
    void TearDown() override { CGlobal::setTimeSource(nullptr); }
};

TEST_F(CopyTest, CopyFileRetriesWithPausesAndNeverOverwrites)
{
    // With this clock the pauses between tries are recorded in m_sleeps, where the test can count
    // them.
    FixedTimeSource clock(QDateTime::currentDateTime());
    ScopedTimeSource installed(&clock);
    put(at("src"), "new");
    put(at("dst"), "old");
    // The third argument decides about an existing destination: false makes the copy fail and
    // keeps the old file, true lets the new file take its place.
    EXPECT_FALSE(CGlobal::copyFile(at("src"), at("dst"), false));
    EXPECT_EQ(get(at("dst")), QByteArray("old"));
    ASSERT_EQ(clock.m_sleeps.size(), 2u) << "three tries, two pauses";
    // tv_sec is in seconds, so the first pause is two seconds long.
    EXPECT_EQ(clock.m_sleeps[0].tv_sec, 2);

    EXPECT_TRUE(CGlobal::copyFile(at("src"), at("dst"), true));
    EXPECT_EQ(get(at("dst")), QByteArray("new"));
    EXPECT_FALSE(CGlobal::copyFile(at("missing"), at("dst2"), true));
}

TEST_F(CopyTest, FiltersExclusionsAndRemoveSource)
{
    put(at("src/a.rpm"), "a");
    put(at("src/b.rpm"), "b");
    put(at("src/c.txt"), "c");
    // Of three files one is moved: c.txt does not match the filter, and "B.RPM" excludes b.rpm
    // because exclusions ignore case.
    ASSERT_TRUE(CGlobal::copyDirectoryFiles(at("src"), at("dst"), {"*.rpm"}, false, true, true,
                                            {"B.RPM"}, 0));
    EXPECT_EQ(QDir(at("dst")).entryList(QDir::Files), QStringList{"a.rpm"});
    EXPECT_FALSE(QFile::exists(at("src/a.rpm"))) << "moved";
    EXPECT_TRUE(QFile::exists(at("src/b.rpm"))) << "excluded files stay";
    // put() creates files without execute permission, so the bit comes from the flag for
    // owner-executable copies.
    EXPECT_TRUE(QFileInfo(at("dst/a.rpm")).permissions() & QFileDevice::ExeOwner);

    EXPECT_FALSE(
        CGlobal::copyDirectoryFiles(at("missing"), at("dst"), {"*"}, false, false, false, {}, 0));
    EXPECT_FALSE(CGlobal::copyDirectoryFiles(at("src"), at("no/parent/dst"), {"*"}, false, false,
                                             false, {}, 0))
        << "only one level is created";
}

// The walk compiles its filters once; what they select stays what
// QDir::match selects: any filter, wildcards, case-insensitive names.
TEST_F(CopyTest, FiltersSelectWhatQDirMatchSelects)
{
    const QStringList files = {"a.rpm", "B.RPM", "abc", "axc", "bx", "cx", "dx.deb", "plain"};
    // The sets cover a plain suffix, names in another case, "?", a bracket set, everything, no
    // match at all, and several filters in one list.
    const QList<QStringList> filterSets = {
        {"*.rpm"},   {"A.RPM", "PLAIN"},        {"a?c"}, {"[ab]x"}, {"*"},
        {"nothing"}, {"b.rpm", "*.deb", "a?c"},
    };
    // Each file holds its own name as content, so its size is the length of its name and the size
    // check below needs no table.
    for (const QString &name : files)
        put(at("src/" + name), name.toUtf8());
    int round = 0;
    for (const QStringList &filters : filterSets) {
        // A new destination for each round, since a file left from an earlier one would make the
        // copy fail.
        const QString dst = at(QStringLiteral("dst%1").arg(round++));
        ASSERT_TRUE(
            CGlobal::copyDirectoryFiles(at("src"), dst, filters, false, false, false, {}, 0))
            << filters.join(',').toStdString();
        QStringList expected;
        for (const QString &name : files)
            if (QDir::match(filters, name))
                expected << name;
        QStringList copied = QDir(dst).entryList(QDir::Files);
        // The expected names follow the order of the file table and the others the order of the
        // directory listing, so both are sorted the same way before comparing.
        expected.sort();
        copied.sort();
        EXPECT_EQ(copied, expected) << filters.join(',').toStdString();
        qint64 size = 0;
        CGlobal::getDirectorySize(at("src"), filters, size);
        qint64 wanted = 0;
        for (const QString &name : expected)
            wanted += name.size();
        // For "*.rpm" the files are a.rpm and B.RPM, 5 bytes each, so 10 is expected.
        EXPECT_EQ(size, wanted) << filters.join(',').toStdString();
    }
}

TEST_F(CopyTest, CopiesAreByteExactWithTheSourceMode)
{
    // The size is 3145745 bytes: the extra 17 leave a short last piece for a copy that works in
    // larger blocks.
    QByteArray big(3 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((unsigned(i) * 7919u) >> 3);
    put(at("src/big.bin"), big);
    ASSERT_EQ(chmod(QFile::encodeName(at("src/big.bin")).constData(), 0750), 0);
    ASSERT_TRUE(CGlobal::copyFile(at("src/big.bin"), at("copy.bin"), false));
    EXPECT_EQ(get(at("copy.bin")), big);
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(at("copy.bin")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    put(at("src/empty"), "");
    ASSERT_TRUE(CGlobal::copyFile(at("src/empty"), at("empty.copy"), false));
    // The empty array also shows that the copy exists, as get() would return "<missing>"
    // otherwise.
    EXPECT_EQ(get(at("empty.copy")), QByteArray());
}

// Copies also lose group and other write: nobody but root changes what
// the agent copied between its check and its use.
TEST_F(CopyTest, CopiesDropSetuidSetgidStickyAndForeignWrite)
{
    // The copy's mode is the source's & 0755, plus 0100 where the owner-executable flag is set:
    // 02644 becomes 0644 and then 0744, and 01777 becomes 0755.
    const struct {
        mode_t source;
        bool ownerExecutable;
        mode_t copy;
    } cases[] = {
        {06755, false, 0755}, {06755, true, 0755}, {01777, false, 0755},
        {02644, true, 0744},  {0640, false, 0640},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString dir = at(QStringLiteral("src%1").arg(n));
        put(dir + "/tool", "#!/bin/sh\n");
        ASSERT_EQ(chmod(QFile::encodeName(dir + "/tool").constData(), c.source), 0);
        const QString dst = at(QStringLiteral("dst%1").arg(n));
        ASSERT_TRUE(
            CGlobal::copyDirectoryFiles(dir, dst, {"*"}, false, c.ownerExecutable, false, {}, 0));
        EXPECT_EQ(modeOf(dst + "/tool"), c.copy)
            << std::oct << c.source << " " << c.ownerExecutable;
        ASSERT_TRUE(CGlobal::copyFile(dir + "/tool", dst + "/single", false));
        // copyFile has no owner-executable flag, so the mask alone applies: 02644 gives 0644 here.
        EXPECT_EQ(modeOf(dst + "/single"), c.source & 0755) << std::oct << c.source;
        ++n;
    }
}

// One file of the same name at the destination is enough to make the directory copy fail, and that
// file keeps its content.
TEST_F(CopyTest, ExistingDestinationFileFailsTheCopy)
{
    put(at("src/a"), "new");
    put(at("dst/a"), "old");
    EXPECT_FALSE(
        CGlobal::copyDirectoryFiles(at("src"), at("dst"), {"*"}, false, false, false, {}, 0));
    EXPECT_EQ(get(at("dst/a")), QByteArray("old"));
}

// Named copies take each name as one entry of the source: never a
// pattern, a path or a link; an existing copy stays and fails the copy at
// once, without the single-file copy's pauses.
TEST_F(CopyTest, NamedFilesAreEntriesNotPatternsPathsOrLinks)
{
    // Installed so that the test can show at its end that no pause was asked for.
    FixedTimeSource clock(QDateTime::currentDateTime());
    ScopedTimeSource installed(&clock);
    put(at("src/a.rpm"), "a");
    put(at("src/b.rpm"), "b");
    put(at("outside"), "secret");
    ASSERT_EQ(symlink(QFile::encodeName(at("outside")).constData(),
                      QFile::encodeName(at("src/link.rpm")).constData()),
              0);
    // Names are taken in list order and the first bad one ends the copy; what was copied before
    // stays, so the last case leaves a.rpm but not b.rpm.
    const struct {
        const char *name;
        QStringList names;
        bool copied;
        QStringList present;
    } cases[] = {
        {"plain names", {"a.rpm", "b.rpm"}, true, {"a.rpm", "b.rpm"}},
        {"no names", {}, true, {}},
        {"a wildcard is a name", {"*.rpm"}, false, {}},
        {"a path above", {"../outside"}, false, {}},
        {"a path below", {"sub/a.rpm"}, false, {}},
        {"a link", {"link.rpm"}, false, {}},
        {"a missing name stops the rest", {"a.rpm", "missing", "b.rpm"}, false, {"a.rpm"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString dst = at(QStringLiteral("dst%1").arg(n++));
        EXPECT_EQ(CGlobal::copyNamedFiles(at("src"), dst, c.names, true), c.copied);
        // System makes the listing show dangling links too, so a link copied by mistake could not
        // hide. A destination that does not exist lists as empty.
        EXPECT_EQ(
            QDir(dst).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
            c.present);
    }
    EXPECT_TRUE(QFileInfo(at("dst0/a.rpm")).permissions() & QFileDevice::ExeOwner);
    EXPECT_EQ(get(at("dst0/b.rpm")), QByteArray("b"));

    // The copy from the first case is given other content, so an overwrite by the next call would
    // be seen.
    put(at("dst0/a.rpm"), "old");
    EXPECT_FALSE(CGlobal::copyNamedFiles(at("src"), at("dst0"), {"a.rpm"}, false));
    EXPECT_EQ(get(at("dst0/a.rpm")), QByteArray("old"));
    EXPECT_TRUE(clock.m_sleeps.empty());
    EXPECT_FALSE(CGlobal::copyNamedFiles(at("missing"), at("dst9"), {"a.rpm"}, false));
    EXPECT_FALSE(CGlobal::copyNamedFiles(at("src"), at("no/parent/dst"), {"a.rpm"}, false));
}

// "skip.bin" is left out at the top of the source, but the file of the same name in "sub" is
// copied.
TEST_F(CopyTest, RecursiveCopyIgnoresExclusionsBelowTheTop)
{
    put(at("src/skip.bin"), "1");
    put(at("src/sub/skip.bin"), "2");
    put(at("src/sub/deep/x.bin"), "3");
    ASSERT_TRUE(CGlobal::copyDirectoryFiles(at("src"), at("dst"), {"*.bin"}, true, false, false,
                                            {"skip.bin"}, 0));
    EXPECT_FALSE(QFile::exists(at("dst/skip.bin")));
    EXPECT_EQ(get(at("dst/sub/skip.bin")), QByteArray("2"));
    EXPECT_EQ(get(at("dst/sub/deep/x.bin")), QByteArray("3"));
}

TEST_F(CopyTest, TimeoutStopsAfterTheTenthFile)
{
    FixedTimeSource clock(QDateTime::currentDateTime());
    ScopedTimeSource installed(&clock);
    // The timer has to start before the clock is moved on; started afterwards it would see no time
    // passed and the limit of 1 would not be reached.
    CGlobal::m_stageTimer.start();
    clock.m_monotonic += 60000; // the stage began long ago
    // The numbers are padded to two digits, giving f00 to f14.
    for (int i = 0; i < 15; ++i)
        put(at(QStringLiteral("src/f%1").arg(i, 2, 10, QLatin1Char('0'))), "x");
    // Running out of time is not reported as a failure: the call returns true with 10 of the 15
    // files copied, so a caller cannot tell from the result alone that files are lacking.
    EXPECT_TRUE(
        CGlobal::copyDirectoryFiles(at("src"), at("dst"), {"*"}, false, false, false, {}, 1));
    EXPECT_EQ(QDir(at("dst")).entryList(QDir::Files).size(), 10);

    // Without a time-out everything is copied.
    EXPECT_TRUE(
        CGlobal::copyDirectoryFiles(at("src"), at("dst2"), {"*"}, false, false, false, {}, 0));
    EXPECT_EQ(QDir(at("dst2")).entryList(QDir::Files).size(), 15);
}

// Sizes are added to what the caller passes in: 1 + 100 + 25 = 126, with b.txt filtered out and
// "sub" included. A missing directory adds nothing.
TEST_F(FilesTest, DirectorySize)
{
    put(at("d/a.rpm"), QByteArray(100, 'a'));
    put(at("d/b.txt"), QByteArray(50, 'b'));
    put(at("d/sub/c.rpm"), QByteArray(25, 'c'));
    qint64 total = 1;
    CGlobal::getDirectorySize(at("d"), {"*.rpm"}, total);
    EXPECT_EQ(total, 126);
    CGlobal::getDirectorySize(at("missing"), {"*"}, total);
    EXPECT_EQ(total, 126);
}

TEST_F(FilesTest, FreeDiskSpaceOfAStrangePath)
{
    // The name holds a shell command substitution, a semicolon, quotes and spaces, so a path
    // handed to a shell unquoted would run "touch ran".
    const QString odd = at("$(touch ran); 'q'");
    QDir().mkpath(odd);
    const QString previous = QDir::currentPath();
    // A command run by mistake would create "ran" in the current directory, so that is moved to
    // where the check below looks.
    QDir::setCurrent(m_tmp.path());
    quint64 bytes = 0;
    EXPECT_TRUE(CGlobal::getFreeDiskSpace(odd, bytes));
    EXPECT_GT(bytes, 0u);
    // The space is counted in blocks of 1024 bytes, so the result is a multiple of that.
    EXPECT_EQ(bytes % 1024, 0u);
    EXPECT_FALSE(QFile::exists(at("ran")));
    QDir::setCurrent(previous);

    // An arbitrary value that has to survive the failed call.
    quint64 untouched = 77;
    EXPECT_FALSE(CGlobal::getFreeDiskSpace(at("missing/dir"), untouched));
    EXPECT_EQ(untouched, 77u);
}

TEST_F(FilesTest, FreeDiskSpaceCountsIn64Bits)
{
    // A df on PATH that reports a chosen count of available blocks.
    const struct {
        const char *blocks;
        quint64 bytes;
    } cases[] = {
        {"2048", 2097152ull},
        {"5000000000", 5000000000ull * 1024}, // above 2^32 blocks: more than 4 TiB
        {"many", 0},
    };
    const QByteArray path = qgetenv("PATH");
    for (const auto &c : cases) {
        put(at("bin/df"), QByteArray("#!/bin/sh\necho 'Filesystem 1024-blocks Used Available "
                                     "Capacity Mounted on'\necho \"/dev/x 1 1 ") +
                              c.blocks + " 1% /\"\n");
        ASSERT_EQ(chmod(QFile::encodeName(at("bin/df")).constData(), 0755), 0);
        // The script's directory goes in front of PATH so that its df is found before the
        // system's.
        qputenv("PATH", QFile::encodeName(at("bin")) + ":" + path);
        // Starts at 1, so that the 0 expected for "many" must have been written by the call.
        quint64 bytes = 1;
        EXPECT_TRUE(CGlobal::getFreeDiskSpace("/", bytes)) << c.blocks;
        EXPECT_EQ(bytes, c.bytes) << c.blocks;
        // Put back in each round, so the changed PATH does not reach later tests.
        qputenv("PATH", path);
    }
}

// Each marker is optional and is taken off once, at its own end: "a>]b>]" loses just the last ">]"
// and "[<a[<b" just the first "[<". Surrounding blanks go too, and the result is false when no
// text remains.
TEST(StripEnclosingMarkers, Table)
{
    const struct {
        const char *in, *open, *close, *out;
        bool result;
    } cases[] = {
        {"[< word >]", "[<", ">]", "word", true}, {"  plain  ", "[<", ">]", "plain", true},
        {"[<>]", "[<", ">]", "", false},          {"a>]b>]", "[<", ">]", "a>]b", true},
        {"[<a[<b", "[<", ">]", "a[<b", true},     {"", "[<", ">]", "", false},
    };
    for (const auto &c : cases) {
        QString text = c.in;
        EXPECT_EQ(CGlobal::stripEnclosingMarkers(text, c.open, c.close), c.result) << c.in;
        EXPECT_EQ(text, QString(c.out)) << c.in;
    }
}

TEST(FixedDirectories, TempAndInstallerLock)
{
    QString t, l;
    EXPECT_TRUE(CGlobal::getTempDirectory(t));
    EXPECT_TRUE(CGlobal::getInstallerLockDir(l));
    EXPECT_EQ(t, "/tmp");
    EXPECT_EQ(l, "/tmp");
}

TEST(VersionDirectory, BesideTheProgramDirectory)
{
    // The test binary's own directory stands in for /opt/kiv/bin.
    const QString expected = QDir::cleanPath(
        QFileInfo(QFile::decodeName(TEST_BIN_DIR)).absoluteFilePath() + "/../6_7_0_0");
    EXPECT_EQ(QDir::cleanPath(CGlobal::versionDirectoryPath()), expected);
    // A directory left by an earlier run would let the first call succeed without creating
    // anything, and the mode check would then look at the old one.
    QDir(expected).removeRecursively();
    // False is the good result here, both for a directory just created and for one that already
    // exists.
    EXPECT_FALSE(CGlobal::createVersionDirectory());
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(expected).constData(), &st), 0);
    // Only the owner has access to the new directory.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(CGlobal::createVersionDirectory()) << "an existing directory is success";
    QDir(expected).removeRecursively();
}

} // namespace
