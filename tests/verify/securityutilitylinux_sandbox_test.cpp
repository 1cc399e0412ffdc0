// The verification service inside the sandbox: rpm's key store, the key
// record "/opt/kiv/vital/.GPGimportkeys" and "/var/tmp/kiv" are private.
#include "engines/verify/securityutilitylinux.h"

#include "fixedtimesource.h"
#include "global.h"
#include "logcapture.h"
#include "verifytestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace verifytest;

namespace {

// Drives the verification service against rpm's key store with packages built on the spot or
// copied from the test set, and checks results, log lines and what stays on disk. The base fixture
// empties the store and the record before each test and hands out numbered staging directories.
// Tables cover staged directories and single packages; derived fixtures copy engine sets or put a
// script named rpm first in PATH. The remaining tests cover key import, the record with its lock,
// and the command-line tool. With UBUNTU_IDENTITY defined a single test is built instead.
QString installedKeys()
{
    return QString::fromLocal8Bit(
        run(QStringLiteral("rpm"), {QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}).out);
}

// rpm's key store and the record as a fresh host has them.
void resetKeys()
{
    const QStringList installed = installedKeys().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &pkg : installed) {
        // On an empty store rpm answers with a sentence and not a name; the prefix test keeps that
        // text from being passed to rpm -e.
        if (pkg.startsWith(QStringLiteral("gpg-pubkey-")))
            run(QStringLiteral("rpm"), {QStringLiteral("-e"), pkg.trimmed()});
    }
    // The record is a file that outlives the process. Left in place, it would still name keys that
    // were just erased from the store.
    QFile::remove(CSecurityUtilityLinux::importedKeyRecordPath());
}

// The callers sit in the branch without UBUNTU_IDENTITY, so the attribute keeps the other build
// free of an unused warning. A failed ASSERT returns from this helper and lets the calling test go
// on.
[[maybe_unused]] void importKey(const QString &path)
{
    ASSERT_EQ(run(QStringLiteral("rpm"), {QStringLiteral("--import"), path}).exitCode, 0);
}

// Finds entries that begin with outfile; the staged rows expect none in the staging directory or
// the current one.
[[maybe_unused]] QStringList workFiles(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("outfile*")}, QDir::AllEntries | QDir::Hidden);
}

// Base of the fixtures below. The key store, the record and the CGlobal flags are shared by all
// tests of the process, so SetUp and TearDown bring them back to a known state.
class VerifySandbox : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Static, so a value set by an earlier test would otherwise decide which path this one
        // takes.
        CGlobal::m_isUbuntu = false;
        (void)CGlobal::setWorkingDirectory();
        resetKeys();
        ASSERT_TRUE(m_base.isValid());
    }
    // The scale belongs to the whole process; a test that raised it would otherwise change the
    // time bounds of the tests after it.
    void TearDown() override { CGlobal::setTimeScale(1); }

    // A fresh staging directory, with a blank in its path when asked.
    QString stagingDir(bool blank)
    {
        // The counter makes repeated calls in one test give different directories, for example
        // "/with blank 0" and then "/plain1".
        const QString dir = m_base.path() +
                            (blank ? QStringLiteral("/with blank ") : QStringLiteral("/plain")) +
                            QString::number(m_count++);
        EXPECT_TRUE(QDir().mkpath(dir));
        return dir;
    }

    LogCapture m_log;
    QTemporaryDir m_base;
    int m_count = 0;
};

#ifndef UBUNTU_IDENTITY

// One row: how the staging directory is filled, the result, a line of
// the log that names the package.
struct StagedRow {
    const char *name;
    // Called with the fresh staging directory before the service sees it.
    void (*fill)(const QString &dir);
    int result;
    const char *logLine; // with %1 for the staging directory, or none
};

// Nothing to verify counts as success: the row expects 0.
void fillEmpty(const QString &) {}
void fillKnown2(const QString &dir)
{
    package(dir, {QStringLiteral("--sign"), QStringLiteral("known2"), QStringLiteral("rpm"),
                  QStringLiteral("signed-known2"), QStringLiteral("1.0")});
}
// Accepted through its digest, as the expected log line is the one for a listed component and not
// the one about signer information.
void fillListedByUnknown(const QString &dir)
{
    copyInto(testset(QStringLiteral("listed/listed-by-unknown-1.0.noarch.rpm")), dir);
}
// Produces the same file name as fillListedByUnknown but with other content. The two rows expect
// opposite results, so the digest has to decide and not the name.
void fillRebuiltByUnknown(const QString &dir)
{
    package(dir, {QStringLiteral("--sign"), QStringLiteral("unknown"), QStringLiteral("--salt"),
                  QStringLiteral("rebuilt"), QStringLiteral("rpm"),
                  QStringLiteral("listed-by-unknown"), QStringLiteral("1.0")});
}
void fillUnsignedUnlisted(const QString &dir)
{
    package(dir,
            {QStringLiteral("rpm"), QStringLiteral("unsigned-unlisted"), QStringLiteral("1.0")});
}
// Unsigned, with a header text that names known1's key as its signer.
void fillForgedKnown1(const QString &dir)
{
    package(dir, {QStringLiteral("--forge-signature"), QStringLiteral("known1"),
                  QStringLiteral("rpm"), QStringLiteral("forged-known1"), QStringLiteral("1.0")});
}
void fillListedNqexe(const QString &dir)
{
    copyInto(testset(QStringLiteral("listed/listed-firmware.nqexe")), dir);
}
// A name absent from the list is a failure with a message of its own, apart from a digest that
// does not match.
void fillUnlistedNqexe(const QString &dir)
{
    writeText(dir + QStringLiteral("/unlisted-firmware.nqexe"), "not the maker's");
}
// firmware.nqexe is the tail of listed-firmware.nqexe. A search of the report that matched just
// the end of a name would take the good file's verdict for the changed one.
void fillSuffixFailed(const QString &dir)
{
    copyInto(testset(QStringLiteral("listed/listed-firmware.nqexe")), dir);
    writeText(dir + QStringLiteral("/firmware.nqexe"), "tampered");
}
// The directory brings its own list, which fits the planted file exactly. The row still expects a
// failure, because the embedded list overwrites it and does not name planted.nqexe.
void fillPlantedList(const QString &dir)
{
    const QByteArray body = "a planted package";
    writeText(dir + QStringLiteral("/planted.nqexe"), body);
    // Run inside the directory so that the list carries the bare file name, the form a real list
    // has.
    const ToolRun r = run(QStringLiteral("sha512sum"), {QStringLiteral("planted.nqexe")}, dir);
    writeText(dir + QStringLiteral("/zpkUnsignedComponents.sha512"), r.out);
}
// The link leads to a file whose content is listed, yet the component is refused because the entry
// itself is not a regular file.
void fillLinked(const QString &dir)
{
    ASSERT_TRUE(QFile::link(testset(QStringLiteral("listed/listed-firmware.nqexe")),
                            dir + QStringLiteral("/listed-firmware.nqexe")));
}
// The names hold a quote, blanks, a command substitution and a semicolon. If one of them reached a
// shell unquoted, a file named pwned would appear, which the test looks for. All three packages
// are good, so the row expects 0.
void fillHostile(const QString &dir)
{
    copyInto(testset(QStringLiteral("listed/we'ird $(touch pwned); x.nqexe")), dir);
    copyInto(testset(QStringLiteral("listed/we'ird $(touch pwned); x.rpm")), dir);
    package(dir, {QStringLiteral("--sign"), QStringLiteral("known1"), QStringLiteral("--file"),
                  QStringLiteral("a'b $(touch pwned); c.rpm"), QStringLiteral("rpm"),
                  QStringLiteral("hostile-signed"), QStringLiteral("1.0")});
}

// The position of a row is its test parameter and the name becomes part of the test name, so names
// must differ from each other and hold just letters, digits and underscores.
const StagedRow kStagedRows[] = {
    {"empty", fillEmpty, 0, "Checksig verification of RPMs has succeeded."},
    {"known2", fillKnown2, 0,
     "Signer information for the component=[signed-known2-1.0.noarch.rpm] verified."},
    {"listedByUnknown", fillListedByUnknown, 0,
     "The verification of the component=[listed-by-unknown-1.0.noarch.rpm] succeeded."},
    {"rebuiltByUnknown", fillRebuiltByUnknown, 1,
     "The components not verified are=[listed-by-unknown-1.0.noarch.rpm]."},
    {"unsignedUnlisted", fillUnsignedUnlisted, 1,
     "The components not verified are=[unsigned-unlisted-1.0.noarch.rpm]."},
    {"forgedKnown1", fillForgedKnown1, 1,
     "The components not verified are=[forged-known1-1.0.noarch.rpm]."},
    {"listedNqexe", fillListedNqexe, 0,
     "The verification of the component=[listed-firmware.nqexe] succeeded."},
    {"unlistedNqexe", fillUnlistedNqexe, 1,
     "The component [unlisted-firmware.nqexe] is not named in the digest list "
     "[zpkUnsignedComponents.sha512]; it is not verified."},
    {"suffixFailed", fillSuffixFailed, 1, "The components not verified are=[firmware.nqexe]."},
    {"plantedList", fillPlantedList, 1,
     "The component [planted.nqexe] is not named in the digest list "
     "[zpkUnsignedComponents.sha512];"},
    {"linked", fillLinked, 1, "The component [listed-firmware.nqexe] is not a regular file."},
    {"hostile", fillHostile, 0,
     "Signer information for the component=[a'b $(touch pwned); c.rpm] verified."},
};

// The parameter is the row index and whether the staging path contains a blank.
class StagedRows : public VerifySandbox, public ::testing::WithParamInterface<std::tuple<int, bool>>
{
};

// Fills a fresh directory, runs the staged check once, and then looks at three things: the result,
// the log line of the row, and the traces left in the staging directory and the current one.
TEST_P(StagedRows, ResultAndNamedLine)
{
    const StagedRow &row = kStagedRows[std::get<0>(GetParam())];
    const QString dir = stagingDir(std::get<1>(GetParam()));
    row.fill(dir);
    // Taken before the check, both to see that the check does not move the process elsewhere and
    // to know where a relative path would have landed.
    const QString cwd = QDir::currentPath();

    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyStagedComponents(dir), row.result) << m_log.text().toStdString();
    EXPECT_TRUE(flat(m_log.text()).contains(QString::fromUtf8(row.logLine)))
        << m_log.text().toStdString();

    EXPECT_EQ(QDir::currentPath(), cwd);
    EXPECT_TRUE(workFiles(dir).isEmpty());
    EXPECT_TRUE(workFiles(cwd).isEmpty());
    // The command in the hostile names uses a relative path, so it would have created its file in
    // the directory the command ran in; both candidates are looked at.
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/pwned")));
    EXPECT_FALSE(QFileInfo::exists(cwd + QStringLiteral("/pwned")));
    // Only the embedded list is ever checked against.
    EXPECT_EQ(readBytes(dir + QStringLiteral("/zpkUnsignedComponents.sha512")),
              readBytes(testset(QStringLiteral("data/zpkUnsignedComponents.sha512"))));
}

// Range leaves out its end, so the 12 rows give the indexes 0 to 11, and Bool doubles them to 24
// cases.
INSTANTIATE_TEST_SUITE_P(Rows, StagedRows,
                         ::testing::Combine(::testing::Range(0, int(std::size(kStagedRows))),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             // Row 1 gives known2 for the plain path and known2_blank for the path
                             // with a blank.
                             return std::string(kStagedRows[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_blank" : "");
                         });

// The known keys go into rpm's store even when there is no package to check, so an empty directory
// still changes the host's key store.
TEST_F(VerifySandbox, EmptyDirectoryImportsTheKnownKeys)
{
    CSecurityUtilityLinux service;
    const QString dir = stagingDir(false);
    EXPECT_EQ(service.verifyStagedComponents(dir), 0);
    EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/keys")).isDir());
    const QString text = flat(m_log.text());
    EXPECT_TRUE(text.contains(QStringLiteral(
        "SHA512SUM verification of NQEXEs has succeeded. Proceeding to RPM verification.")));
    EXPECT_TRUE(text.contains(QStringLiteral("The import of the public keys is successful.")));
    const QString keys = installedKeys();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(keys.contains(knownPackage(i))) << keys.toStdString();
}

// The key is not one of the known three; it counts because importPublicKeys ran first. Without
// that step the package would be signed by a stranger.
TEST_F(VerifySandbox, ImportedSignerCountsAfterItsImport)
{
    QTemporaryDir keyDir;
    copyInto(testset(QStringLiteral("keys/") + looseId(QStringLiteral("imported")) +
                     QStringLiteral(".pub")),
             keyDir.path());
    CSecurityUtilityLinux service;
    // An ASSERT, since the staged check below says nothing about an imported signer when the
    // import itself failed.
    ASSERT_EQ(service.importPublicKeys(keyDir.path()), 0) << m_log.text().toStdString();

    const QString dir = stagingDir(true);
    package(dir, {QStringLiteral("--sign"), QStringLiteral("imported"), QStringLiteral("rpm"),
                  QStringLiteral("signed-imported"), QStringLiteral("1.0")});
    EXPECT_EQ(service.verifyStagedComponents(dir), 0) << m_log.text().toStdString();
    EXPECT_TRUE(
        flat(m_log.text())
            .contains(QStringLiteral("Signer information for the "
                                     "component=[signed-imported-1.0.noarch.rpm] verified.")));
}

// Many packages go to rpm in few runs, but each keeps its own verdict: a
// forged, an unsigned and a listed package beside signed ones (whose run
// then fails as a whole), and enough signed copies for two runs.
TEST_F(VerifySandbox, BatchedCheckKeepsEachPackagesVerdict)
{
    const QString dir = stagingDir(true);
    fillKnown2(dir);
    fillForgedKnown1(dir);
    fillUnsignedUnlisted(dir);
    fillListedByUnknown(dir);
    // One signed file is copied under 120 names instead of building 120 packages. The names carry
    // blanks, a command substitution and a star, so a shell or a pattern expansion on the way to
    // rpm would show.
    const QString signedPackage = dir + QStringLiteral("/signed-known2-1.0.noarch.rpm");
    for (int i = 0; i < 120; ++i)
        copyInto(signedPackage, dir, QStringLiteral("copy %1 $(touch pwned)*.rpm").arg(i));

    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyStagedComponents(dir), 1);
    const QString text = flat(m_log.text());
    // Failed names are joined by ## in one line. The listed package is not among them although rpm
    // can't vouch for its signer: its digest clears it.
    EXPECT_TRUE(text.contains(
        QStringLiteral("The components not verified are=[forged-known1-1.0.noarch.rpm##"
                       "unsigned-unlisted-1.0.noarch.rpm].")))
        << m_log.text().toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("The verification of the "
                                             "component=[listed-by-unknown-1.0.noarch.rpm] "
                                             "succeeded.")));
    // 120 copies and the original make 121. The package cleared by the digest list is logged with
    // another message and does not add to this count.
    EXPECT_EQ(text.count(QStringLiteral("Signer information for the component=[")), 121)
        << m_log.text().toStdString();
    EXPECT_FALSE(
        text.contains(QStringLiteral("component=[forged-known1-1.0.noarch.rpm] verified")));

    // Nothing of the run stays: no scratch directory, no extra link.
    EXPECT_EQ(QDir(dir).entryList({QStringLiteral(".checksig*")},
                                  QDir::AllEntries | QDir::Hidden | QDir::System),
              QStringList());
    // A hard link to the package left anywhere on the file system would make the count 2, even if
    // the directory holding that link were not found by the listing above.
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(signedPackage).constData(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/pwned")));

    // Without the odd ones every run passes whole.
    for (const char *name : {"forged-known1-1.0.noarch.rpm", "unsigned-unlisted-1.0.noarch.rpm"})
        ASSERT_TRUE(QFile::remove(dir + QLatin1Char('/') + QLatin1String(name)));
    const QString verified = QStringLiteral("Signer information for the component=[");
    // The log keeps growing over both runs, so the lines of the second run are the difference: 242
    // less 121 is 121.
    const int before = flat(m_log.text()).count(verified);
    EXPECT_EQ(service.verifyStagedComponents(dir), 0) << m_log.text().toStdString();
    EXPECT_EQ(flat(m_log.text()).count(verified) - before, 121);
}

// ---- engine files ----

class RuxFiles : public VerifySandbox
{
protected:
    // The trailing "/." copies what is in the set, hidden files included, and not the set's
    // directory itself; -a keeps modes and links. The caller may change the copy freely, the set
    // stays as it is.
    QString engineCopy(const QString &set)
    {
        const QString dir = stagingDir(true);
        EXPECT_EQ(run(QStringLiteral("cp"),
                      {QStringLiteral("-a"), testset(set) + QStringLiteral("/."), dir})
                      .exitCode,
                  0);
        return dir;
    }
};

// The version is read from the name of the build file: vrrux742_b1.txt gives 742, which selects
// the list rux742.sha512. The tests below alter one part of this chain at a time.
TEST_F(RuxFiles, CopyOfEngine742Verifies)
{
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyRUXFiles(engineCopy(QStringLiteral("engine742"))), 0);
    EXPECT_TRUE(
        flat(m_log.text())
            .contains(QStringLiteral(
                "The SHA512 verification of version=[742] has succeeded. Running verified RUX.")));
}

TEST_F(RuxFiles, ChangedFileFailsWithTheReport)
{
    const QString dir = engineCopy(QStringLiteral("engine742"));
    // One changed file is enough to fail the whole set, and the log then carries the per-file
    // report that names it.
    writeText(dir + QStringLiteral("/x64/vroncfg"), "changed");
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyRUXFiles(dir), 1);
    EXPECT_TRUE(flat(m_log.text())
                    .contains(QStringLiteral("The Output of the RUX verification command is [")));
    EXPECT_TRUE(flat(m_log.text()).contains(QStringLiteral("x64/vroncfg: FAILED")));
}

TEST_F(RuxFiles, BuildFileWithoutUnderscoreIsSkipped)
{
    const QString dir = engineCopy(QStringLiteral("engine742"));
    // The version ends at the underscore, so vrrux742.txt yields none. The set is otherwise
    // intact, and the result is still 1: a set whose version is unknown does not pass unchecked.
    QFile::rename(dir + QStringLiteral("/vrrux742_b1.txt"), dir + QStringLiteral("/vrrux742.txt"));
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyRUXFiles(dir), 1);
    EXPECT_TRUE(
        flat(m_log.text()).contains(QStringLiteral("The VRRUX version cannot be determined")));
}

// Several build files mean several versions to try. The 750 files fail against the list of 742,
// then pass against their own, and one version that passes is enough for 0.
TEST_F(RuxFiles, SecondVersionVerifiesAfterTheFirstFails)
{
    const QString dir = engineCopy(QStringLiteral("engine750"));
    writeText(dir + QStringLiteral("/vrrux742_b1.txt"), "742");
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyRUXFiles(dir), 0);
    const QString text = m_log.text();
    EXPECT_TRUE(
        text.contains(QStringLiteral("The SHA512 verification of version=[742] has failed.")));
    EXPECT_TRUE(text.contains(
        QStringLiteral("The verification of RUX Files for version=[750] has succeeded.")));
}

TEST_F(RuxFiles, VersionWithoutEmbeddedListFails)
{
    const QString dir = engineCopy(QStringLiteral("engine742"));
    // With the build file of 742 gone, 800 is the version that remains to be tried.
    QFile::remove(dir + QStringLiteral("/vrrux742_b1.txt"));
    writeText(dir + QStringLiteral("/rux800_b1.txt"), "800");
    // A list the directory brings is never trusted.
    copyInto(testset(QStringLiteral("data/rux742.sha512")), dir, QStringLiteral("rux800.sha512"));
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyRUXFiles(dir), 1);
    // The list put into the directory has the very name that is wanted, but the log reports first
    // that it could not be copied and then that it can't be located, so the file brought along was
    // not used.
    EXPECT_TRUE(
        flat(m_log.text())
            .contains(QStringLiteral("The SHA512 file=[rux800.sha512] could not be copied")));
    EXPECT_TRUE(
        flat(m_log.text()).contains(QStringLiteral("could not be located in stagingDirectory=[")));
}

// An empty rux_linux64.hash is enough to refuse the set. The missing rux742.sha512 shows that the
// check stopped before it wrote the embedded list into the directory.
TEST_F(RuxFiles, HashListFailsAtOnce)
{
    const QString dir = engineCopy(QStringLiteral("engine742"));
    writeText(dir + QStringLiteral("/rux_linux64.hash"), "");
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyRUXFiles(dir), 1);
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/rux742.sha512")));
}

TEST_F(RuxFiles, PlantedListMatchingTamperedEngineIsOverwritten)
{
    const QString dir = engineCopy(QStringLiteral("engine742"));
    writeText(dir + QStringLiteral("/x64/vrrux_bin_x64"), "tampered engine");
    // Names just two files, one of them the changed engine, with the digests they have now.
    // Checked against this list the directory would pass.
    const ToolRun planted =
        run(QStringLiteral("sha512sum"),
            {QStringLiteral("gatherlogs.sh"), QStringLiteral("x64/vrrux_bin_x64")}, dir);
    writeText(dir + QStringLiteral("/rux742.sha512"), planted.out);
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyRUXFiles(dir), 1);
    // Compares the list byte for byte with the embedded one, so that a merge of the two, or a list
    // left in place, fails here.
    EXPECT_EQ(readBytes(dir + QStringLiteral("/rux742.sha512")),
              readBytes(testset(QStringLiteral("data/rux742.sha512"))));
}

// ---- single packages ----

struct PackageRow {
    const char *name;
    QStringList makeArgs; // empty: none
    bool importFirst;     // import known1's key before the checks
    // The expected return value of verifyRpmSignature, where true means that the check failed.
    bool signatureFails;
    // The expected return value of verifyKnownSigner, also true on failure; it decides as well
    // whether the log must quote rpm's answer.
    bool unknownSigner;
};

class SinglePackage : public VerifySandbox,
                      public ::testing::WithParamInterface<std::tuple<int, bool>>
{
};

// Signature and signer are asked separately, so a row states both answers. forgedKnown1 and
// unknown have known1's key imported beforehand, which shows that its mere presence in the store
// clears neither of them.
const PackageRow kPackageRows[] = {
    // "digests OK" is no signature.
    {"unsigned",
     {QStringLiteral("rpm"), QStringLiteral("plain"), QStringLiteral("1.0")},
     false,
     true,
     true},
    {"forgedKnown1",
     {QStringLiteral("--forge-signature"), QStringLiteral("known1"), QStringLiteral("rpm"),
      QStringLiteral("plain"), QStringLiteral("1.0")},
     true,
     true,
     true},
    // The maker's keys are the agent's own: the known-signer check puts
    // them into rpm's key store itself.
    {"known1NotImported",
     {QStringLiteral("--sign"), QStringLiteral("known1"), QStringLiteral("rpm"),
      QStringLiteral("plain"), QStringLiteral("1.0")},
     false,
     false,
     false},
    {"known1",
     {QStringLiteral("--sign"), QStringLiteral("known1"), QStringLiteral("rpm"),
      QStringLiteral("plain"), QStringLiteral("1.0")},
     true,
     false,
     false},
    {"unknown",
     {QStringLiteral("--sign"), QStringLiteral("unknown"), QStringLiteral("rpm"),
      QStringLiteral("plain"), QStringLiteral("1.0")},
     true,
     true,
     true},
};

// Each row runs with a plain and a blank path. The signature is checked before the signer, and
// both calls use the same service and the same file.
TEST_P(SinglePackage, SignatureAndKnownSigner)
{
    const PackageRow &row = kPackageRows[std::get<0>(GetParam())];
    const QString dir = stagingDir(std::get<1>(GetParam()));
    QStringList args = row.makeArgs;
    // Prepended in reverse order, so the arguments begin with --file followed by the name. The
    // name has blanks of its own, which tests quoting even in the plain directory.
    args.prepend(QStringLiteral("p k g.rpm"));
    args.prepend(QStringLiteral("--file"));
    const QString path = package(dir, args);
    if (row.importFirst)
        importKey(testset(QStringLiteral("data/") + knownId(0) + QStringLiteral(".pub")));
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyRpmSignature(path), row.signatureFails) << m_log.text().toStdString();
    EXPECT_EQ(service.verifyKnownSigner(path), row.unknownSigner);
    if (row.unknownSigner)
        EXPECT_TRUE(
            flat(m_log.text())
                .contains(
                    QStringLiteral("RPM %1 key is unknown, rpm query output is [").arg(path)));
}

// Five rows times two paths give ten cases, named in the same way as the staged rows.
INSTANTIATE_TEST_SUITE_P(Rows, SinglePackage,
                         ::testing::Combine(::testing::Range(0, int(std::size(kPackageRows))),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(kPackageRows[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_blank" : "");
                         });

// A PATH directory whose "rpm" runs the script.
class RpmStub : public VerifySandbox
{
protected:
    // Puts the script in front of PATH, where this process and its children find it before the
    // real rpm. Call it once per test: a second call would save the changed PATH as the one to
    // restore.
    void install(const QByteArray &script)
    {
        ASSERT_TRUE(m_bin.isValid());
        const QString stub = m_bin.path() + QStringLiteral("/rpm");
        writeText(stub, script);
        // Without the execute bit the search through PATH would pass over the script and reach the
        // real rpm.
        QFile::setPermissions(stub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(m_bin.path()) + ':' + m_path);
    }
    // An empty m_path means install did not get as far as changing PATH, and setting it back then
    // would wipe the variable for the tests that follow.
    void TearDown() override
    {
        if (!m_path.isEmpty())
            qputenv("PATH", m_path);
        VerifySandbox::TearDown();
    }
    QTemporaryDir m_bin;
    QByteArray m_path;
};

// The package is built before the script takes rpm's place. A query that runs out of time must
// count as a failure in both checks, so both return true and not an undecided value.
TEST_F(RpmStub, QueryPastItsBoundFails)
{
    const QString path = package(
        stagingDir(false), {QStringLiteral("--sign"), QStringLiteral("known1"),
                            QStringLiteral("rpm"), QStringLiteral("slow"), QStringLiteral("1.0")});
    // exec turns the shell into the sleep, so ending the started process ends the sleeper too and
    // leaves none behind holding the output pipe.
    install("#!/bin/sh\nexec sleep 60\n");
    CGlobal::setTimeScale(100);
    CSecurityUtilityLinux service;
    EXPECT_TRUE(service.verifyRpmSignature(path));
    EXPECT_TRUE(service.verifyKnownSigner(path));
    EXPECT_TRUE(
        flat(m_log.text())
            .contains(QStringLiteral("RPM query [rpm --checksig -v %1] timed out").arg(path)));
}

// The script refuses --import and hands every other call to the real rpm. It steps over a leading
// --dbpath pair to see the actual verb but passes the arguments on in full, and it names
// /usr/bin/rpm by path because a bare rpm would find the script again.
TEST_F(RpmStub, FailedImportWithoutKnownKeyQueriesAgain)
{
    install(
        "#!/bin/bash\nall=(\"$@\")\n[ \"$1\" = --dbpath ] && shift 2\n"
        "[ \"$1\" = --import ] && { echo refused; exit 1; }\nexec /usr/bin/rpm \"${all[@]}\"\n");
    // Starts as true so that the false expected below must have been written by the call.
    bool present = true;
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.importKnownKeys(present), 1);
    EXPECT_FALSE(present);
    EXPECT_TRUE(flat(m_log.text()).contains(QStringLiteral("failed with output : [refused]")));
    EXPECT_TRUE(
        flat(m_log.text()).contains(QStringLiteral("command : [rpm -q gpg-pubkey] output : [")));
}

// The staged check asks rpm for the key packages once: a key store the
// import left as it was needs no listing of every installed package; one
// the import changed is listed again, and its keys count.
TEST_F(RpmStub, StagedCheckListsThePackagesOnlyAfterAnImport)
{
    const QString calls = m_bin.path() + QStringLiteral("/calls");
    // Writes the verb of each call as one line before running the real rpm: rpm --dbpath DIR -q
    // gpg-pubkey leaves -q in the file.
    install("#!/bin/bash\nall=(\"$@\")\n[ \"$1\" = --dbpath ] && shift 2\necho \"$1\" >>'" +
            QFile::encodeName(calls) + "'\nexec /usr/bin/rpm \"${all[@]}\"\n");
    const QString dir = stagingDir(true);
    fillKnown2(dir);
    // The rounds depend on their order. The first starts from the emptied store and imports; the
    // second finds the keys the first left there, so --import and the full listing -qa drop out.
    const struct {
        const char *name;
        QStringList runs;
    } rounds[] = {
        {"keys imported", {"-q", "--import", "--checksig", "-qa"}},
        {"keys present", {"-q", "--checksig"}},
    };
    // One service object for both rounds, so what it remembers from the first must still hold in
    // the second.
    CSecurityUtilityLinux service;
    for (const auto &round : rounds) {
        SCOPED_TRACE(round.name);
        // Building the package or the previous round may have added calls; each round is to see
        // just its own.
        QFile::remove(calls);
        EXPECT_EQ(service.verifyStagedComponents(dir), 0) << m_log.text().toStdString();
        EXPECT_EQ(QString::fromUtf8(readBytes(calls)).split('\n', Qt::SkipEmptyParts), round.runs);
    }
    // One line from each round: the second reaches the same verdict with fewer calls.
    EXPECT_EQ(flat(m_log.text())
                  .count(QStringLiteral(
                      "Signer information for the component=[signed-known2-1.0.noarch.rpm] "
                      "verified.")),
              2);
}

// ---- verifyPackageFile ----

TEST_F(VerifySandbox, PackageFileVerification)
{
    const QString dir = stagingDir(true);
    QTemporaryDir keyDir;
    copyInto(testset(QStringLiteral("keys/") + looseId(QStringLiteral("imported")) +
                     QStringLiteral(".pub")),
             keyDir.path());
    CSecurityUtilityLinux service;
    ASSERT_EQ(service.importPublicKeys(keyDir.path()), 0);

    // The content is listed, but under the name listed-deb_1.0_all.deb. Saved as
    // listed-firmware.nqexe it must fail, since a digest counts just for the name it is listed
    // with.
    const QString changed = copyInto(testset(QStringLiteral("listed/listed-deb_1.0_all.deb")), dir,
                                     QStringLiteral("listed-firmware.nqexe"));
    // The initialisers run in order and finish before the loop, so all files lie in the directory
    // when the first one is checked. The results show that a file is judged by itself: good ones
    // pass beside bad ones.
    const struct {
        QString path;
        int result;
    } rows[] = {
        {package(dir, {QStringLiteral("--sign"), QStringLiteral("known1"), QStringLiteral("rpm"),
                       QStringLiteral("by-known1"), QStringLiteral("1.0")}),
         0},
        {package(dir, {QStringLiteral("--sign"), QStringLiteral("imported"), QStringLiteral("rpm"),
                       QStringLiteral("by-imported"), QStringLiteral("1.0")}),
         0},
        {copyInto(testset(QStringLiteral("listed/listed-unsigned-1.0.noarch.rpm")), dir), 0},
        {copyInto(testset(QStringLiteral("listed/listed-deb_1.0_all.deb")), dir), 0},
        {package(dir, {QStringLiteral("rpm"), QStringLiteral("unlisted"), QStringLiteral("1.0")}),
         1},
        {package(dir, {QStringLiteral("--forge-signature"), QStringLiteral("known1"),
                       QStringLiteral("rpm"), QStringLiteral("forged"), QStringLiteral("1.0")}),
         1},
        {package(dir, {QStringLiteral("deb"), QStringLiteral("unlisted"), QStringLiteral("1.0")}),
         1},
        {changed, 1},
    };
    for (const auto &row : rows)
        EXPECT_EQ(service.verifyPackageFile(row.path), row.result) << row.path.toStdString();
}

// rpm reports a signature by a signing subkey with the subkey's id; the
// signer is the primary key whose package holds it.
TEST_F(VerifySandbox, ASignatureByASubkeyCountsForItsPrimaryKey)
{
    // Makes a primary key with a separate signing subkey, imports the public part, signs a package
    // with the subkey, and expects the package to pass under the primary key's name.
    QTemporaryDir gnupg;
    QTemporaryDir keyDir;
    ASSERT_TRUE(gnupg.isValid() && keyDir.isValid());
    // Works on a keyring in a temporary home, so the user's own is not touched. Batch mode with an
    // empty passphrase through loopback keeps gpg from prompting.
    const auto gpg = [&](const QStringList &arguments) {
        return run(QStringLiteral("gpg"),
                   QStringList{"--homedir", gnupg.path(), "--batch", "--pinentry-mode", "loopback",
                               "--passphrase", ""} +
                       arguments);
    };
    ASSERT_EQ(gpg({"--quick-gen-key", "subsigner <subsigner@kiv.test>", "rsa2048", "sign", "never"})
                  .exitCode,
              0);
    // In the colon format an fpr line carries the fingerprint in its tenth field, index 9, and
    // follows the key it belongs to. The first one is that of the primary key.
    QString primary;
    for (const QByteArray &line :
         gpg({"--with-colons", "--list-keys", "subsigner@kiv.test"}).out.split('\n'))
        if (line.startsWith("fpr:") && primary.isEmpty())
            primary = QString::fromLatin1(line.split(':').value(9));
    ASSERT_FALSE(primary.isEmpty());
    ASSERT_EQ(gpg({"--quick-add-key", primary, "rsa2048", "sign", "never"}).exitCode, 0);
    QString subkey;
    bool afterSub = false;
    for (const QByteArray &line :
         gpg({"--with-colons", "--list-keys", "subsigner@kiv.test"}).out.split('\n')) {
        // Once a sub line has been seen, the next fpr line belongs to the subkey; without this
        // flag the primary fingerprint would be taken a second time.
        afterSub = afterSub || line.startsWith("sub:");
        if (afterSub && line.startsWith("fpr:") && subkey.isEmpty())
            subkey = QString::fromLatin1(line.split(':').value(9));
    }
    ASSERT_FALSE(subkey.isEmpty());
    // Key files are named by the primary key's id.
    writeText(keyDir.filePath(primary.right(8).toUpper() + QStringLiteral(".pub")),
              gpg({"--armor", "--export", "subsigner@kiv.test"}).out);
    CSecurityUtilityLinux service;
    ASSERT_EQ(service.importPublicKeys(keyDir.path()), 0) << m_log.text().toStdString();

    const QString dir = stagingDir(false);
    const QString path =
        package(dir, {QStringLiteral("rpm"), QStringLiteral("by-subkey"), QStringLiteral("1.0")});
    QProcess sign;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME and GNUPGHOME lead rpmsign and the gpg it starts to the temporary keyring, for this
    // child alone.
    env.insert(QStringLiteral("HOME"), gnupg.path());
    env.insert(QStringLiteral("GNUPGHOME"), gnupg.path());
    sign.setProcessEnvironment(env);
    // Merged so that readAll in the failure message below also shows what went to the error
    // channel.
    sign.setProcessChannelMode(QProcess::MergedChannels);
    // The exclamation mark after the id makes gpg use exactly this subkey; without it gpg may
    // choose another key of the same owner.
    sign.start(QStringLiteral("rpmsign"),
               {QStringLiteral("--addsign"), QStringLiteral("--define"),
                QStringLiteral("_gpg_name ") + subkey + QLatin1Char('!'),
                QStringLiteral("--define"), QStringLiteral("_gpg_path ") + gnupg.path(),
                QStringLiteral("--define"), QStringLiteral("__gpg /usr/bin/gpg"), path});
    ASSERT_TRUE(sign.waitForFinished(120000));
    ASSERT_EQ(sign.exitCode(), 0) << sign.readAll().toStdString();
    // The last eight digits of the fingerprint form the short id, in lower case as rpm prints it.
    const QString shortSubkey = subkey.right(8).toLower();
    // Makes sure that rpm really reports the subkey. If it named the primary key, the check below
    // would pass without ever having to map one to the other.
    ASSERT_TRUE(run(QStringLiteral("rpm"), {QStringLiteral("-Kv"), path})
                    .out.contains(shortSubkey.toLatin1()));

    EXPECT_EQ(service.verifyPackageFile(path), 0) << m_log.text().toStdString();
    EXPECT_TRUE(flat(m_log.text())
                    .contains(QStringLiteral("is by subkey %1 of the key gpg-pubkey-%2-")
                                  .arg(shortSubkey, primary.right(8).toLower())))
        << m_log.text().toStdString();
    EXPECT_FALSE(flat(m_log.text()).contains(QStringLiteral("grep ") + shortSubkey));
}

// ---- keys ----

TEST_F(VerifySandbox, AllKnownKeysInstalledNeedNoImport)
{
    for (int i = 0; i < 3; ++i)
        importKey(testset(QStringLiteral("data/") + knownId(i) + QStringLiteral(".pub")));
    // Starts as false, so the true expected below has to come from the call.
    bool present = false;
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.importKnownKeys(present), 0);
    EXPECT_TRUE(present);
    EXPECT_TRUE(flat(m_log.text())
                    .contains(QStringLiteral(
                        "All needed Keys are installed on the system, import not required.")));
}

// Indexes count from 0, so known2 is index 1, and the log must name the files of 0 and 2 as
// missing. The present key is left out of the import.
TEST_F(VerifySandbox, OnlyKnown2InstalledImportsTheOthersDespiteAStaleCopy)
{
    importKey(testset(QStringLiteral("data/") + knownId(1) + QStringLiteral(".pub")));
    // A copy left by an aborted run never blocks the import, and stays.
    ASSERT_TRUE(QDir().mkpath(CGlobal::m_workingDir.path()));
    // Has the name a copy of the first key would get in the working directory, so an import that
    // wrote there would meet the old file.
    const QString stale = CGlobal::m_workingDir.filePath(knownId(0) + QStringLiteral(".pub"));
    writeText(stale, "stale");
    bool present = false;
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.importKnownKeys(present), 0) << m_log.text().toStdString();
    EXPECT_TRUE(present);
    EXPECT_TRUE(
        flat(m_log.text())
            .contains(
                QStringLiteral(
                    "Keys [%1.pub, %2.pub] are not installed on the system, will be imported.")
                    .arg(knownId(0), knownId(2))));
    EXPECT_EQ(readBytes(stale), QByteArray("stale"));
    const QString keys = installedKeys();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(keys.contains(knownPackage(i)));
    // Only the stale file is left: the scratch directory is gone.
    EXPECT_EQ(CGlobal::m_workingDir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{knownId(0) + QStringLiteral(".pub")});
}

// Offers keys in three ways: one packed in an archive, one loose, and one through a symbolic link.
// The first two are to be imported and the link passed over.
TEST_F(VerifySandbox, ImportPublicKeysFromCollectionAndLooseFiles)
{
    QTemporaryDir keyDir;
    const QString imported = looseId(QStringLiteral("imported")) + QStringLiteral(".pub");
    const QString unknown = looseId(QStringLiteral("unknown")) + QStringLiteral(".pub");
    QTemporaryDir packDir;
    copyInto(testset(QStringLiteral("keys/") + imported), packDir.path());
    ASSERT_EQ(run(QStringLiteral("tar"),
                  {QStringLiteral("-czf"), keyDir.path() + QStringLiteral("/keys.tar.gz"),
                   QStringLiteral("-C"), packDir.path(), imported})
                  .exitCode,
              0);
    copyInto(testset(QStringLiteral("keys/") + unknown), keyDir.path());
    // Points to a valid known key that is not installed yet, so following the link would show up
    // in rpm's store.
    ASSERT_TRUE(QFile::link(testset(QStringLiteral("data/") + knownId(2) + QStringLiteral(".pub")),
                            keyDir.path() + QStringLiteral("/x.pub")));
    const QStringList before =
        QDir(keyDir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    CSecurityUtilityLinux service;
    EXPECT_EQ(service.importPublicKeys(keyDir.path()), 0) << m_log.text().toStdString();
    const QString keys = installedKeys();
    EXPECT_TRUE(keys.contains(loosePackage(QStringLiteral("imported"))));
    EXPECT_TRUE(keys.contains(loosePackage(QStringLiteral("unknown"))));
    EXPECT_FALSE(keys.contains(knownPackage(2))) << "a link was followed";

    const QString record = CSecurityUtilityLinux::importedKeyRecordPath();
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(record).constData(), &st), 0);
    // The mask cuts off the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The known names lead the record although this call did not put them all into the store, as
    // the third is shown missing above. So the record alone does not prove that a key is
    // installed. The loose key comes before the packed one.
    const QStringList expected{knownPackage(0), knownPackage(1), knownPackage(2),
                               loosePackage(QStringLiteral("unknown")),
                               loosePackage(QStringLiteral("imported"))};
    EXPECT_EQ(QString::fromLatin1(readBytes(record)),
              expected.join(QLatin1Char(';')) + QLatin1Char(';'));
    // The archive has to be unpacked somewhere else, as the key directory must look just as
    // before.
    EXPECT_EQ(QDir(keyDir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              before);

    // Everything recorded and installed: nothing new.
    EXPECT_EQ(service.importPublicKeys(keyDir.path()), 0);
    EXPECT_TRUE(flat(m_log.text())
                    .contains(QStringLiteral(
                        "Found no new keys to import from the input set of public keys")));
}

// No key at all is an error, while keys that are all imported already give 0, as the end of the
// previous test shows.
TEST_F(VerifySandbox, DirectoryWithoutKeysFails)
{
    QTemporaryDir keyDir;
    writeText(keyDir.path() + QStringLiteral("/readme.txt"), "no keys");
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.importPublicKeys(keyDir.path()), 1);
    EXPECT_TRUE(flat(m_log.text())
                    .contains(QStringLiteral(
                        "No Keys to import. Verification of components might have a problem.")));
}

TEST_F(VerifySandbox, HostileKeyFileNameRunsNothing)
{
    QTemporaryDir keyDir;
    // The file is a good key under a name that says nothing about its id, so the key must still
    // arrive in the store; refusing the odd name would fail the test too.
    copyInto(testset(QStringLiteral("keys/") + looseId(QStringLiteral("unknown")) +
                     QStringLiteral(".pub")),
             keyDir.path(), QStringLiteral("k'ey $(touch pwned); x.pub"));
    const QString cwd = QDir::currentPath();
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.importPublicKeys(keyDir.path()), 0);
    EXPECT_TRUE(installedKeys().contains(loosePackage(QStringLiteral("unknown"))));
    EXPECT_FALSE(QFileInfo::exists(keyDir.path() + QStringLiteral("/pwned")));
    EXPECT_FALSE(QFileInfo::exists(cwd + QStringLiteral("/pwned")));
}

// Reading also repairs. With no record the three known names are returned; with one that lacks
// some of them, the missing names are added both to the result and to the file.
TEST_F(VerifySandbox, RecordAlwaysHoldsTheKnownKeys)
{
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.readImportedKeyList(),
              (QStringList{knownPackage(0), knownPackage(1), knownPackage(2)}));
    const QString record = CSecurityUtilityLinux::importedKeyRecordPath();
    QFile::remove(record);
    // Holds the first and second known keys with a foreign name between them. The third is missing
    // and is expected at the end after the read.
    writeText(record,
              (knownPackage(0) + QLatin1Char(';') +
               QStringLiteral("gpg-pubkey-00000000-11111111;") + knownPackage(1) + QLatin1Char(';'))
                  .toLatin1());
    const QStringList list = service.readImportedKeyList();
    EXPECT_EQ(list.last(), knownPackage(2));
    EXPECT_TRUE(
        QString::fromLatin1(readBytes(record)).endsWith(knownPackage(2) + QLatin1Char(';')));
    // A name that would split into two entries is refused.
    EXPECT_FALSE(service.appendImportedKey(QStringLiteral("a;b")));
}

TEST_F(VerifySandbox, RecordHeldByAnotherProcessIsWaitedForWithinABound)
{
    CSecurityUtilityLinux service;
    (void)service.readImportedKeyList();
    // The read above has created the record, so the other process opens a file that exists and the
    // bytes saved here are the state to compare with.
    const QString record = CSecurityUtilityLinux::importedKeyRecordPath();
    const QByteArray before = readBytes(record);
    // One process: the shell takes the lock and becomes the sleep.
    QProcess holder;
    // The argument after the script becomes $0, so the path reaches the shell without being quoted
    // into the text. Descriptor 9 stays open through the exec, and the lock lives as long as it
    // does.
    holder.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("exec 9>>\"$0\" && flock -n 9 && echo held && exec sleep 60"),
                  record});
    // Waiting for the word makes sure that the lock is taken before the append is tried. If flock
    // -n fails, nothing is printed and the test stops here.
    ASSERT_TRUE(holder.waitForReadyRead(20000));
    ASSERT_EQ(holder.readLine(), QByteArray("held\n"));
    const QString name = QStringLiteral("gpg-pubkey-12345678-9abcdef0");
    {
        // The bound is measured on this clock, so its m_monotonic shows how long the append kept
        // trying. The block limits the replaced clock to the part in which the lock is held.
        FixedTimeSource time(QDateTime::currentDateTimeUtc());
        ScopedTimeSource scope(&time);
        EXPECT_FALSE(service.appendImportedKey(name));
        EXPECT_GE(time.m_monotonic, 60000) << "waited the bound, then gave up";
        EXPECT_TRUE(m_log.text().contains(
            QStringLiteral("Unable to lock %1: another process holds it for more than 60000 ms")
                .arg(record)));
    }
    EXPECT_EQ(readBytes(record), before) << "nothing is appended without the lock";
    // The end of the process closes its descriptor and with it drops the lock, which is why the
    // append waits until the process is gone.
    holder.kill();
    holder.waitForFinished(20000);
    EXPECT_TRUE(service.appendImportedKey(name));
    // The refused attempt left nothing behind, so the name appears once, closed by its semicolon.
    EXPECT_EQ(readBytes(record), before + name.toLatin1() + ';');
}

// ---- the test-bed driver ----

TEST_F(VerifySandbox, UpdateToolPrintsResultAndNamedLines)
{
    const QString tool = QStringLiteral(UPDATETOOL_PATH);
    EXPECT_TRUE(run(tool, {QStringLiteral("help")}).out.contains("verify staged DIR"));
    ToolRun r = run(tool, {QStringLiteral("keys"), QStringLiteral("import-known")});
    EXPECT_TRUE(r.out.contains("present: 0\n")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("result: 0\n"));
    r = run(tool, {QStringLiteral("keys"), QStringLiteral("import-known")});
    EXPECT_TRUE(r.out.contains("present: 1\n")) << r.out.constData();

    const QString dir = stagingDir(true);
    ASSERT_EQ(run(QStringLiteral("cp"),
                  {QStringLiteral("-a"), testset(QStringLiteral("engine742/.")), dir})
                  .exitCode,
              0);
    r = run(tool, {QStringLiteral("verify"), QStringLiteral("rux"), dir});
    // The exit code repeats the printed result, 0 or 1.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains("result: 0\n")) << r.out.constData();
    r = run(tool, {QStringLiteral("verify"), QStringLiteral("package"),
                   package(dir, {QStringLiteral("rpm"), QStringLiteral("stray"),
                                 QStringLiteral("1.0")})});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.contains("result: 1\n")) << r.out.constData();
    r = run(tool, {QStringLiteral("keys"), QStringLiteral("list")});
    EXPECT_TRUE(r.out.contains(("list: " + knownPackage(0)).toLatin1())) << r.out.constData();
    // An unknown subject ends with 2, which keeps a wrong command line apart from a failed
    // verification.
    EXPECT_EQ(run(tool, {QStringLiteral("verify"), QStringLiteral("nothing"), dir}).exitCode, 2);
}

#else

// On Ubuntu the rpm check leaves rpm's key store alone.
TEST_F(VerifySandbox, UbuntuSkipsTheKnownKeyImport)
{
    // SetUp has cleared the flag, so it is set here, after the fixture and before the service is
    // made.
    CGlobal::m_isUbuntu = true;
    CSecurityUtilityLinux service;
    EXPECT_EQ(service.verifyStagedComponents(stagingDir(true)), 0);
    EXPECT_FALSE(flat(m_log.text()).contains(QStringLiteral("The import of the public keys")));
    // The fixture emptied the store, so a key package found now could come just from the check.
    EXPECT_FALSE(installedKeys().contains(QStringLiteral("gpg-pubkey-")));
}

#endif

} // namespace
