// The record of the files a stage verified and kept, and the check a
// deploy makes against it before it runs anything.
#include "engines/deploy/stagedfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The result is true only when the file opened and took the full byte count; a directory that
// could not be made shows up as a failed open. The QFile closes on return, so the bytes are out
// before the next step reads them.
bool write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Each case works on a small tree of its own, but the record has one fixed path shared by all of
// them, so the lock has to cover the whole case from SetUp to TearDown.
class StagedFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The record lies beside this program, one for all the cases, which
        // ctest runs side by side: one case at a time holds it.
        // A case that sets up again keeps the lock it holds.
        if (m_lock < 0) {
            // The lock is a file of its own beside the record, because the record itself is
            // replaced and removed while a case runs. Opening creates the file but not its
            // directory, hence the mkpath; flock then waits until the previous holder lets go.
            const QString record = CStagedFiles::recordPath();
            ASSERT_TRUE(QDir().mkpath(QFileInfo(record).path()));
            m_lock = ::open(QFile::encodeName(record + ".testlock").constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(m_lock, 0);
            ASSERT_EQ(::flock(m_lock, LOCK_EX), 0);
        }
        ASSERT_TRUE(m_dir.isValid());
        m_staging = m_dir.filePath(QStringLiteral("staging"));
        // Two files lie at the top and two in subdirectories, so the cases can tell a plain name
        // from a path below a recorded directory.
        ASSERT_TRUE(write(m_staging + "/good-1.0.noarch.rpm", "signed package"));
        ASSERT_TRUE(write(m_staging + "/firmware.nqexe", "listed firmware"));
        ASSERT_TRUE(write(m_staging + "/good-1.0.noarch_conf/settings.ini", "a=1\n"));
        ASSERT_TRUE(write(m_staging + "/x64/vrrux_bin_x64", "engine"));
    }
    void TearDown() override
    {
        // The record must go before the lock does: with the order reversed, another case could
        // store its record in between and lose it here.
        CStagedFiles::forget();
        if (m_lock >= 0)
            ::close(m_lock);
        m_lock = -1;
    }

    // -1 means no lock is held, which is what SetUp tests before it opens one.
    int m_lock = -1;
    // Everything a case builds beside the staging directory is also in here and is deleted with
    // it.
    QTemporaryDir m_dir;
    QString m_staging;
};

TEST_F(StagedFiles, TheRecordedTreeChecksAsItWas)
{
    ASSERT_EQ(CStagedFiles::record(m_staging), 0);
    QString problem;
    EXPECT_TRUE(CStagedFiles::check(m_staging, problem)) << problem.toStdString();
    EXPECT_TRUE(problem.isEmpty());
    // Root's alone, outside the staging directory.
    const QFileInfo record(CStagedFiles::recordPath());
    EXPECT_FALSE(record.absoluteFilePath().startsWith(m_staging));
    // Only the group and other bits are compared: mode 0600 leaves nothing after the mask, while
    // 0640 would leave ReadGroup and fail.
    EXPECT_EQ(record.permissions() &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
}

TEST_F(StagedFiles, WhatTheAgentRemovedLeavesTheRecordAndNothingElse)
{
    ASSERT_EQ(CStagedFiles::record(m_staging), 0);
    // The installed self-update package, and a directory the agent took.
    ASSERT_TRUE(QFile::remove(m_staging + "/good-1.0.noarch.rpm"));
    ASSERT_TRUE(QDir(m_staging + "/good-1.0.noarch_conf").removeRecursively());
    EXPECT_EQ(CStagedFiles::dropFile(m_staging, QStringLiteral("good-1.0.noarch.rpm")), 0);
    // Given a directory's name, the drop also takes out what was recorded below it, here
    // settings.ini; otherwise the check would report that file as missing.
    EXPECT_EQ(CStagedFiles::dropFile(m_staging, QStringLiteral("good-1.0.noarch_conf")), 0);
    QString problem;
    EXPECT_TRUE(CStagedFiles::check(m_staging, problem)) << problem.toStdString();
    // A name that only begins like a recorded one drops nothing.
    ASSERT_TRUE(QFile::remove(m_staging + "/firmware.nqexe"));
    // Matching no entry still counts as success, so the 0 alone does not show that anything was
    // dropped.
    EXPECT_EQ(CStagedFiles::dropFile(m_staging, QStringLiteral("firmware")), 0);
    EXPECT_FALSE(CStagedFiles::check(m_staging, problem));
    EXPECT_TRUE(problem.contains(QLatin1String("firmware.nqexe verified by the stage is missing")))
        << problem.toStdString();
    // Without a record there is nothing to take from.
    CStagedFiles::forget();
    EXPECT_EQ(CStagedFiles::dropFile(m_staging, QStringLiteral("x64")), 1);
}

// The staging directory moved with its staged files: the record vouches
// for both places from before the move is stored, and for nothing else.
TEST_F(StagedFiles, AnExactCopyIsVouchedForBesideTheOriginal)
{
    ASSERT_EQ(CStagedFiles::record(m_staging), 0);
    const QString moved = m_dir.filePath(QStringLiteral("moved"));
    for (const char *name : {"/good-1.0.noarch.rpm", "/firmware.nqexe",
                             "/good-1.0.noarch_conf/settings.ini", "/x64/vrrux_bin_x64"}) {
        QFile from(m_staging + name);
        ASSERT_TRUE(from.open(QIODevice::ReadOnly));
        ASSERT_TRUE(write(moved + name, from.readAll()));
    }
    QString problem;
    // The bytes are identical, yet the check refuses: the record is tied to the place as well as
    // to the contents.
    EXPECT_FALSE(CStagedFiles::check(moved, problem));
    EXPECT_TRUE(problem.contains(QLatin1String("another staging directory")));
    ASSERT_EQ(CStagedFiles::extendTo(m_staging, moved), 0);
    EXPECT_TRUE(CStagedFiles::check(moved, problem)) << problem.toStdString();
    EXPECT_TRUE(CStagedFiles::check(m_staging, problem)) << problem.toStdString();
    // Taking a file out keeps both places.
    ASSERT_TRUE(QFile::remove(moved + "/firmware.nqexe"));
    ASSERT_EQ(CStagedFiles::dropFile(moved, QStringLiteral("firmware.nqexe")), 0);
    EXPECT_TRUE(CStagedFiles::check(moved, problem)) << problem.toStdString();
    // The drop was made through the new place only, and the original passes without the file too,
    // so one drop serves both places.
    ASSERT_TRUE(QFile::remove(m_staging + "/firmware.nqexe"));
    EXPECT_TRUE(CStagedFiles::check(m_staging, problem)) << problem.toStdString();

    // A copy that differs in one file, or holds one more, is not vouched for.
    const struct {
        const char *name;
        std::function<bool(const QString &)> change;
    } cases[] = {
        {"changed", [](const QString &d) { return write(d + "/x64/vrrux_bin_x64", "other"); }},
        {"added", [](const QString &d) { return write(d + "/extra.rpm", "unverified"); }},
        {"missing", [](const QString &d) { return QFile::remove(d + "/good-1.0.noarch.rpm"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Recording again replaces the previous record and its places. The firmware was removed
        // above, so the list now holds three files, the same three copied below.
        ASSERT_EQ(CStagedFiles::record(m_staging), 0);
        const QString copy = m_dir.filePath(QStringLiteral("copy-") + c.name);
        for (const char *name :
             {"/good-1.0.noarch.rpm", "/good-1.0.noarch_conf/settings.ini", "/x64/vrrux_bin_x64"}) {
            QFile from(m_staging + name);
            ASSERT_TRUE(from.open(QIODevice::ReadOnly));
            ASSERT_TRUE(write(copy + name, from.readAll()));
        }
        // The copy is exact up to here, which leaves this change as the only reason for a refusal.
        ASSERT_TRUE(c.change(copy));
        // A refused extension leaves the record as it was, so the original still passes.
        EXPECT_EQ(CStagedFiles::extendTo(m_staging, copy), 1);
        EXPECT_FALSE(CStagedFiles::check(copy, problem));
        EXPECT_TRUE(CStagedFiles::check(m_staging, problem)) << problem.toStdString();
    }
}

TEST_F(StagedFiles, AChangedAddedOrMissingFileIsNamed)
{
    // The expected text is what follows the staging path in the message. The case variant carries
    // the same bytes as the recorded package, so only its name can give it away.
    const struct {
        const char *name;
        std::function<bool(const QString &)> change;
        QString expected;
    } cases[] = {
        {"a package replaced by other bytes",
         [](const QString &s) { return write(s + "/good-1.0.noarch.rpm", "unsigned bytes"); },
         "/good-1.0.noarch.rpm was changed after the stage verified it"},
        {"a case variant added",
         [](const QString &s) { return write(s + "/Good-1.0.noarch.rpm", "signed package"); },
         "/Good-1.0.noarch.rpm was not verified by the stage"},
        {"a file added in a configuration tree",
         [](const QString &s) { return write(s + "/good-1.0.noarch_conf/more.sh", "x"); },
         "/good-1.0.noarch_conf/more.sh was not verified by the stage"},
        {"an engine file changed",
         [](const QString &s) { return write(s + "/x64/vrrux_bin_x64", "other engine"); },
         "/x64/vrrux_bin_x64 was changed after the stage verified it"},
        {"a verified file removed",
         [](const QString &s) { return QFile::remove(s + "/firmware.nqexe"); },
         "/firmware.nqexe verified by the stage is missing"},
        {"a file replaced by a link to itself",
         [](const QString &s) {
             // The link leads to the very bytes that were recorded, so comparing contents would
             // find no difference; the kind of entry must decide. The target lies outside the
             // staging directory and is not reported as an added file.
             return QFile::rename(s + "/firmware.nqexe", s + "/../elsewhere") &&
                    QFile::link(s + "/../elsewhere", s + "/firmware.nqexe");
         },
         "/firmware.nqexe is not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // QFile::rename does not overwrite, so a leftover target would make the link case fail.
        QFile::remove(m_dir.filePath(QStringLiteral("elsewhere")));
        // Files added by an earlier round would otherwise be recorded as verified in this one.
        ASSERT_TRUE(QDir(m_staging).removeRecursively());
        SetUp();
        ASSERT_EQ(CStagedFiles::record(m_staging), 0);
        ASSERT_TRUE(c.change(m_staging));
        QString problem;
        EXPECT_FALSE(CStagedFiles::check(m_staging, problem));
        // The whole message is compared, so it must name this one file by its full path and
        // nothing more.
        EXPECT_EQ(problem, m_staging + c.expected);
    }
}

TEST_F(StagedFiles, NoUsableRecordRefusesEverything)
{
    QString problem;
    // A run that was killed before TearDown can have left its record behind.
    CStagedFiles::forget();
    EXPECT_FALSE(CStagedFiles::check(m_staging, problem));
    EXPECT_TRUE(problem.startsWith("no record of the files the stage verified"))
        << problem.toStdString();

    // A record of another staging directory.
    const QString other = m_dir.filePath(QStringLiteral("other"));
    ASSERT_TRUE(write(other + "/good-1.0.noarch.rpm", "signed package"));
    // This replaces whatever was recorded before; the staging directory has a package of the same
    // name and bytes, and is refused all the same.
    ASSERT_EQ(CStagedFiles::record(other), 0);
    EXPECT_FALSE(CStagedFiles::check(m_staging, problem));
    EXPECT_TRUE(problem.endsWith("records the files of another staging directory"))
        << problem.toStdString();

    // A tree with a link is not recorded at all, and an old record goes.
    ASSERT_EQ(CStagedFiles::record(m_staging), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), m_staging + "/link.rpm"));
    // The record stored just above was good, but keeping it would let a failed recording pass for
    // the earlier one.
    EXPECT_EQ(CStagedFiles::record(m_staging), 1);
    EXPECT_FALSE(QFileInfo::exists(CStagedFiles::recordPath()));
    EXPECT_FALSE(CStagedFiles::check(m_staging, problem));
}

} // namespace
