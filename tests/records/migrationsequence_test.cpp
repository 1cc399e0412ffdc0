// The version choices of the migration, on a temporary directory tree.
#include "migrationsequence.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Each test runs with a fresh temporary directory as its working directory, because versionFile()
// writes "kivversion.txt" under a relative name and choosePreviousVersion() is expected to react
// to that file.
class VersionChoiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_saved = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    }
    // The working directory belongs to the whole process. It is put back here, before the member
    // m_dir is destroyed and its directory deleted.
    void TearDown() override { QDir::setCurrent(m_saved); }
    void versionFile(const QByteArray *content)
    {
        // Removing the old file first keeps the cases apart: a null content leaves no file, while
        // an empty array leaves a file of zero bytes.
        QFile::remove("kivversion.txt");
        if (!content)
            return;
        QFile f("kivversion.txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(*content);
    }
    void makeDir(const QString &name, const QString &file = QString())
    {
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(name));
        if (!file.isEmpty()) {
            QFile f(m_dir.filePath(name + "/" + file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
    }

    QTemporaryDir m_dir;
    QString m_saved;
    CMigrationSequence m_sequence;
};

} // namespace

TEST_F(VersionChoiceTest, FindsVersionDirectoriesHoldingTheFile)
{
    // Of these, four are to be passed over for "kiv.pdb": one without the file, one with three
    // parts, one with a leading letter and one with five parts. 2_10_0_0 comes before 2_6_0_0
    // because '1' sorts before '6'.
    makeDir("2_10_0_0", "kiv.pdb");
    makeDir("2_6_0_0", "kiv.pdb");
    makeDir("2_5_0_0");
    makeDir("2_6_0", "kiv.pdb");
    makeDir("x2_6_0_0", "kiv.pdb");
    makeDir("2_6_0_0_1", "kiv.pdb");
    makeDir("3_0_0_0", "CKIVOxaDetails.json");
    // A symbolic link to a version directory counts under its own name, so 9_9_9_9 is found
    // through the kiv.pdb of 2_6_0_0.
    ASSERT_TRUE(QFile::link(m_dir.filePath("2_6_0_0"), m_dir.filePath("9_9_9_9")));
    EXPECT_EQ(m_sequence.findVersionDirectories(m_dir.path(), "kiv.pdb"),
              (QStringList{"2_10_0_0", "2_6_0_0", "9_9_9_9"}))
        << "sorted by plain character order";
    EXPECT_EQ(m_sequence.findVersionDirectories(m_dir.path(), "CKIVOxaDetails.json"),
              QStringList{"3_0_0_0"});
    EXPECT_EQ(m_sequence.findVersionDirectories(m_dir.filePath("nowhere"), "kiv.pdb"),
              QStringList());
}

TEST_F(VersionChoiceTest, ChoosesFromTheVersionFileOrTheHighest)
{
    const QStringList candidates{"2_10_0_0", "2_6_0_0"};
    const QByteArray plain("2.6.0.0");
    const QByteArray withNewline("2.6.0.0\n");
    const QByteArray other("5.0.0.0");
    const QByteArray empty;
    const struct {
        const char *name;
        const QByteArray *file;
        const char *chosen;
    } cases[] = {
        {"no file", nullptr, "2_10_0_0"},
        {"exact", &plain, "2_6_0_0"},
        {"with a line end", &withNewline, "2_10_0_0"},
        {"no such candidate", &other, "2_10_0_0"},
        {"empty file", &empty, "2_10_0_0"},
    };
    for (const auto &c : cases) {
        versionFile(c.file);
        EXPECT_EQ(m_sequence.choosePreviousVersion(candidates), c.chosen) << c.name;
    }
}

TEST_F(VersionChoiceTest, ComparesVersionsNumerically)
{
    // A leading path is cut from the result, and 0_0_0_0 gives the same empty answer as no
    // candidates. A part that is no number does not rule a candidate out, so 4_x_0_0 beats
    // 3_9_0_0. 99999999999 does not fit a 32-bit int, and its candidate loses to 1_0_0_0.
    const struct {
        QStringList candidates;
        const char *highest;
    } highest[] = {
        {{"2_6_0_0", "2_10_0_0"}, "2_10_0_0"},
        {{"2_10_0_0", "2_9_9_9"}, "2_10_0_0"},
        {{"1_0_0_1", "1_0_0_0"}, "1_0_0_1"},
        {{"/opt/kiv/3_0_0_0", "2_0_0_0"}, "3_0_0_0"},
        {{"0_0_0_0"}, ""},
        {{}, ""},
        {{"4_x_0_0", "3_9_0_0"}, "4_x_0_0"},
        {{"99999999999_0_0_0", "1_0_0_0"}, "1_0_0_0"},
    };
    for (const auto &c : highest)
        EXPECT_EQ(m_sequence.findHighestVersion(c.candidates), c.highest)
            << c.candidates.join(' ').toStdString();

    EXPECT_FALSE(m_sequence.versionsDiffer("6.7.0.5", "6.7.0.0"))
        << "the fourth part is not compared";
    EXPECT_TRUE(m_sequence.versionsDiffer("6.7.1.0", "6.7.0.0"));
    EXPECT_TRUE(m_sequence.versionsDiffer("2.10.0.0", "2.1.0.0"));
    EXPECT_FALSE(m_sequence.versionsDiffer("6.7", "6.7.0.9"));

    // The parts compare as numbers, so 2.10 is not before 2.7, and text without numbers counts as
    // before.
    const struct {
        const char *version;
        bool before;
    } before[] = {{"1.9.0.0", true},   {"2.6.9.9", true},  {"2.7.0.0", false},
                  {"2.10.0.0", false}, {"3.0.0.0", false}, {"x.y", true}};
    for (const auto &c : before)
        EXPECT_EQ(m_sequence.isBeforeVersion27(c.version), c.before) << c.version;
}
