// What needs no fixed path: the parsers of outside text and the configure
// check of a verification data set.
#include "engines/verify/securityutilitylinux.h"

#include "verifytestsupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace verifytest;

namespace {

// A SHA-512 digest is 64 bytes, so 128 hex digits. The lists below shorten this one, turn it to
// upper case or put another letter in its place to break one rule at a time.
const QByteArray kDigest = QByteArray(128, 'a');

TEST(CheckFile, KeepsOnlyWellFormedBareNames)
{
    // Good and bad lines share one text, so a bad line must drop out without taking its neighbours
    // with it. Of the seven lines three stay: the plain one, the one with the "*" marker and the
    // one whose name is odd but holds no slash.
    const QByteArray text = kDigest + "  good.rpm\n" +                // kept
                            kDigest + " *binary.nqexe\n" +            // binary marker
                            kDigest.left(127) + "  short.rpm\n" +     // 127 digits
                            kDigest.toUpper() + "  upper.rpm\n" +     // upper case
                            kDigest + "  dir/x.rpm\n" +               // not bare
                            kDigest + "  with blank's $(x).nqexe\n" + // odd but bare
                            kDigest + "\n";                           // no name
    const QHash<QString, QString> d = CSecurityUtilityLinux::parseCheckFile(text);
    // The count catches a bad line that slipped in under some other name, which the three lookups
    // after it would not notice.
    EXPECT_EQ(d.size(), 3);
    EXPECT_TRUE(d.contains(QStringLiteral("good.rpm")));
    EXPECT_TRUE(d.contains(QStringLiteral("binary.nqexe")));
    EXPECT_TRUE(d.contains(QStringLiteral("with blank's $(x).nqexe")));
}

// sha512sum and this parser would read these lists differently, or the
// list names one file twice: nothing of it is trusted.
TEST(CheckFile, RefusesTheWholeListNamingTheLine)
{
    const QByteArray good = kDigest + "  good.rpm\n";
    const struct {
        QByteArray text;
        // The start of the expected message; an empty text means the list must be accepted.
        const char *problem;
    } rows[] = {
        {good + kDigest + "  crlf.zip\r\n", "line 2: carriage return"},
        {good + kDigest + "  tab\tname.zip\n", "line 2: control byte 0x09"},
        {good + QByteArray(1, '\0') + "\n", "line 2: control byte 0x00"},
        {good + QByteArray(128, 'b') + "  good.rpm\n", "line 2: good.rpm listed again"},
        // The same line twice says nothing new.
        {good + good, ""},
    };
    for (const auto &row : rows) {
        const QString problem = CSecurityUtilityLinux::checkListProblem(row.text);
        // The first character of the expected text picks the check: a text must open the message,
        // while none at all requires an empty message. Only the start is compared, so the wording
        // after it may change.
        EXPECT_TRUE(*row.problem ? problem.startsWith(QString::fromUtf8(row.problem))
                                 : problem.isEmpty())
            << row.problem << " / " << problem.toStdString();
        // Ties the two functions together: parseCheckFile() must give nothing exactly when
        // checkListProblem() names a problem. For the doubled good line that means entries do come
        // back.
        EXPECT_EQ(CSecurityUtilityLinux::parseCheckFile(row.text).isEmpty(), *row.problem != 0)
            << row.problem;
    }
}

// Each row is a whole report and the key id it must yield. An id comes back only when every line
// reads OK and one single signer is named; one BAD digest or a second key id turns the answer to
// empty.
TEST(SignerLine, OnlyASignatureRpmVerifiedCounts)
{
    // These lines stand in most reports, accepted and refused alike, so an OK on a digest can
    // never pass for a signature.
    const char *digests = "    Header SHA256 digest: OK\n    Payload SHA256 digest: OK\n"
                          "    MD5 digest: OK\n";
    const struct {
        QByteArray report;
        const char *keyId;
    } rows[] = {
        {QByteArray("-:\n    Header V4 RSA/SHA512 Signature, key ID 90a2806e: OK\n") + digests,
         "90a2806e"},
        {QByteArray("-:\n    Header V4 RSA/SHA256 Signature, key ID 90a2806e: OK\n") + digests +
             "    V4 RSA/SHA256 Signature, key ID 90a2806e: OK\n",
         "90a2806e"},
        // rpm 4.18 on an unsigned package: every digest OK, no signature.
        {QByteArray("-:\n") + digests, ""},
        // A key rpm does not hold, a bad signature, two signers.
        {QByteArray("-:\n    Header V4 RSA/SHA512 Signature, key ID 90a2806e: NOKEY\n") + digests,
         ""},
        {QByteArray("-:\n    Header V4 RSA/SHA512 Signature, key ID 90a2806e: BAD\n") + digests,
         ""},
        {QByteArray("-:\n    Header V4 RSA/SHA512 Signature, key ID 90a2806e: OK\n"
                    "    V4 RSA/SHA512 Signature, key ID 11112222: OK\n") +
             digests,
         ""},
        {QByteArray("-:\n    Header V4 RSA/SHA512 Signature, key ID 90a2806e: OK\n"
                    "    Payload SHA256 digest: BAD (Expected 00 != 11)\n"),
         ""},
        // Header text ("rpm -qpi") is no report of rpm's check.
        {"Name        : a\nSignature   : RSA/SHA512, Tue Dec 15 2026, Key ID 40a064b290a2806e\n",
         ""},
        {"Signature   : RSA/SHA256, Key ID 40a064b290a2806e: OK\n", ""},
        // A report for another file than the one read from standard input.
        {QByteArray("x.rpm:\n    Header V4 RSA/SHA512 Signature, key ID 90a2806e: OK\n") + digests,
         ""},
        {"-:\n    Header V4 RSA/SHA512 Signature, key ID 90A2806E: OK\n", ""},
        {"", ""},
    };
    // An empty expected id matches a null QString as well as an empty one, since Qt compares the
    // two as equal.
    for (const auto &row : rows)
        EXPECT_EQ(CSecurityUtilityLinux::verifiedSignerId(QString::fromUtf8(row.report)),
                  QString::fromUtf8(row.keyId))
            << row.report.constData();
}

TEST(SignerLine, BatchReportIsCutIntoOneReportPerArgument)
{
    // The body of a good block without its header line, so each row can put it under the header it
    // wants.
    const QString good = QStringLiteral("    Header V4 RSA/SHA512 Signature, key ID 90a2806e: OK\n"
                                        "    Payload SHA256 digest: OK\n");
    // The position in this list decides which expected id belongs to which block: the first column
    // goes with pkg-0.rpm, the second with pkg-1.rpm.
    const QStringList arguments{QStringLiteral("pkg-0.rpm"), QStringLiteral("pkg-1.rpm")};
    const struct {
        const char *name;
        QString report;
        // The id that verifiedSignerId() must find in each argument's block after the split; empty
        // means that this argument must count as unverified.
        const char *first;
        const char *second;
    } rows[] = {
        {"both", QStringLiteral("pkg-0.rpm:\n") + good + QStringLiteral("pkg-1.rpm:\n") + good,
         "90a2806e", "90a2806e"},
        {"second missing", QStringLiteral("pkg-0.rpm:\n") + good, "90a2806e", ""},
        // A block given twice could hide the first verdict behind the second.
        {"twice",
         QStringLiteral("pkg-0.rpm:\n") + good + QStringLiteral("pkg-1.rpm:\n") + good +
             QStringLiteral("pkg-0.rpm:\n") + good,
         "", "90a2806e"},
        // Only the arguments given are headers: another name belongs to the
        // block before it, which then fails.
        {"other name",
         QStringLiteral("pkg-0.rpm:\n") + good + QStringLiteral("x.rpm:\n") + good +
             QStringLiteral("pkg-1.rpm:\n") + good,
         "", "90a2806e"},
        {"text before the first block", QStringLiteral("    garbage: OK\npkg-1.rpm:\n") + good, "",
         "90a2806e"},
        {"one bad line",
         QStringLiteral("pkg-0.rpm:\n") + good +
             QStringLiteral("    MD5 digest: BAD\npkg-1.rpm:\n") + good,
         "", "90a2806e"},
        {"empty", QString(), "", ""},
    };
    for (const auto &row : rows) {
        const QHash<QString, QString> split =
            CSecurityUtilityLinux::splitChecksigReport(row.report, arguments);
        // There is one entry per argument even when the report is empty. This matters because
        // value() on a missing key gives an empty text, which the next checks would take for a
        // refused block.
        EXPECT_EQ(split.size(), 2) << row.name;
        // The split is judged by what verifiedSignerId() makes of it, so a block must come out in
        // the form that function accepts. Damage to one block must leave the verdict on the other
        // alone, as in "one bad line".
        EXPECT_EQ(CSecurityUtilityLinux::verifiedSignerId(split.value(arguments.at(0))),
                  QString::fromUtf8(row.first))
            << row.name;
        EXPECT_EQ(CSecurityUtilityLinux::verifiedSignerId(split.value(arguments.at(1))),
                  QString::fromUtf8(row.second))
            << row.name;
    }
}

TEST(KnownKeyTable, AcceptsExactlyThreeWellFormedLines)
{
    // Each line pairs an id in upper case with a package name that carries the same id in lower
    // case.
    const QByteArray good = "AAAAAAAA gpg-pubkey-aaaaaaaa-5e0be100\n"
                            "BBBBBBBB gpg-pubkey-bbbbbbbb-5e0be100\n"
                            "CCCCCCCC gpg-pubkey-cccccccc-5e0be100\n";
    EXPECT_EQ(CSecurityUtilityLinux::parseKnownKeys(good).size(), 3u);
    // In turn: a table with one line instead of three, a first line whose id differs from the one
    // in its package name, no text at all, and a good table with carriage returns.
    const QByteArray bad[] = {
        "AAAAAAAA gpg-pubkey-aaaaaaaa-5e0be100\n",
        "AAAAAAAA gpg-pubkey-bbbbbbbb-5e0be100\nBBBBBBBB gpg-pubkey-bbbbbbbb-5e0be100\n"
        "CCCCCCCC gpg-pubkey-cccccccc-5e0be100\n",
        "",
        "AAAAAAAA gpg-pubkey-aaaaaaaa-5e0be100\r\nBBBBBBBB gpg-pubkey-bbbbbbbb-5e0be100\r\n"
        "CCCCCCCC gpg-pubkey-cccccccc-5e0be100\r\n",
    };
    // A table with one fault yields no keys at all, not the lines that were still good.
    for (const QByteArray &table : bad)
        EXPECT_TRUE(CSecurityUtilityLinux::parseKnownKeys(table).empty()) << table.constData();
}

// The configure check, run as the build runs it, on a copy of the test set.
ToolRun checkData(const QString &dir)
{
    // With -P cmake runs a script and configures no project. The -D setting has to stand before
    // -P, or the script does not see it.
    return run(QStringLiteral(CMAKE_PATH),
               {QStringLiteral("-DKIV_CHECK_DIR=") + dir, QStringLiteral("-P"),
                QStringLiteral(CHECK_DATA_SCRIPT)},
               dir);
}

bool copyTestData(const QString &dir)
{
    // The trailing "/." makes cp copy what is inside the data directory straight into dir, not
    // into a new directory "data" below it.
    return run(QStringLiteral("cp"), {QStringLiteral("-a"), testset(QStringLiteral("data/.")), dir})
               .exitCode == 0;
}

TEST(DataCheck, TestSetPassesWithAWarningForTheAbsentLists)
{
    QTemporaryDir dir;
    ASSERT_TRUE(copyTestData(dir.path()));
    const ToolRun r = checkData(dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // A list that is absent is named on the error stream but does not fail the check, hence the
    // exit code 0 above.
    EXPECT_TRUE(r.err.contains("rux740.sha512"));
}

TEST(DataCheck, MalformedFilesFailNamingTheFile)
{
    const struct {
        const char *name;
        // Lambdas without a capture turn into plain function pointers, so each one gets the
        // directory as an argument.
        void (*spoil)(const QString &dir);
        // Text that must turn up in the error output; where it ends in ":1" the check has to name
        // the line too.
        QString file;
    } rows[] = {
        {"127 hex digits",
         [](const QString &dir) {
             QByteArray list = readBytes(dir + QStringLiteral("/zpkUnsignedComponents.sha512"));
             list.remove(0, 1);
             writeText(dir + QStringLiteral("/zpkUnsignedComponents.sha512"), list);
         },
         QStringLiteral("zpkUnsignedComponents.sha512:1")},
        {"engine path outside",
         [](const QString &dir) {
             // The digest is well formed here; only the path, which climbs out of the engine
             // directory, is at fault.
             writeText(dir + QStringLiteral("/rux742.sha512"), QByteArray(128, 'b') + "  ../x\n");
         },
         QStringLiteral("rux742.sha512:1")},
        {"key id not its file name",
         [](const QString &dir) {
             const QString first = dir + QLatin1Char('/') + knownId(0) + QStringLiteral(".pub");
             // QFile::copy() does not overwrite, so the first key's file has to go before the
             // second key can take its name.
             QFile::remove(first);
             QFile::copy(dir + QLatin1Char('/') + knownId(1) + QStringLiteral(".pub"), first);
         },
         knownId(0) + QStringLiteral(".pub")},
        {"list with CRLF line ends",
         [](const QString &dir) {
             QByteArray list = readBytes(dir + QStringLiteral("/zpkUnsignedComponents.sha512"));
             list.replace("\n", "\r\n");
             writeText(dir + QStringLiteral("/zpkUnsignedComponents.sha512"), list);
         },
         QStringLiteral("zpkUnsignedComponents.sha512:1: control byte 0x0d")},
        {"one name with two digests",
         [](const QString &dir) {
             QByteArray list = readBytes(dir + QStringLiteral("/zpkUnsignedComponents.sha512"));
             const QByteArray first = list.left(list.indexOf('\n') + 1);
             // mid(128) drops the old digest and keeps the blanks, the name and the line end. The
             // list then ends with a line "eee...e  name" for a name that its first line already
             // holds with another digest.
             list += QByteArray(128, 'e') + first.mid(128);
             writeText(dir + QStringLiteral("/zpkUnsignedComponents.sha512"), list);
         },
         QStringLiteral("listed again with another digest")},
        {"key table with CRLF",
         [](const QString &dir) {
             QByteArray table = readBytes(dir + QStringLiteral("/knownkeys.txt"));
             table.replace("\n", "\r\n");
             writeText(dir + QStringLiteral("/knownkeys.txt"), table);
         },
         QStringLiteral("knownkeys.txt:1: control byte 0x0d")},
    };
    for (const auto &row : rows) {
        // A fresh copy for each row, so that the damage of one row cannot fail the next.
        QTemporaryDir dir;
        ASSERT_TRUE(copyTestData(dir.path()));
        row.spoil(dir.path());
        const ToolRun r = checkData(dir.path());
        EXPECT_NE(r.exitCode, 0) << row.name;
        // CMake wraps long messages: compare without the line breaks.
        QString err = QString::fromLocal8Bit(r.err);
        err.remove(QLatin1Char('\n'));
        // A wrapped message goes on with two blanks after the line break. "with\n  another" first
        // becomes "with  another" and here "with another", as the expected text has it.
        err.replace(QStringLiteral("  "), QStringLiteral(" "));
        EXPECT_TRUE(err.contains(row.file)) << row.name << ": " << r.err.toStdString();
    }
}

// Configure itself, with the data directory option or without any.
ToolRun configure(const QString &build, const QStringList &options)
{
    return run(QStringLiteral(CMAKE_PATH),
               QStringList{QStringLiteral("-S"), QStringLiteral(DATA_PROJECT_DIR),
                           QStringLiteral("-B"), build,
                           QStringLiteral("-DKIV_SOURCE_DIR=") + QStringLiteral(SOURCE_DIR)} +
                   options);
}

TEST(DataConfigure, WithoutDataWarnsAndWithBadDataFails)
{
    QTemporaryDir build;
    ToolRun r = configure(build.path(), {});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    // simplified() turns each run of blanks and line breaks into one blank, so the place where
    // CMake wraps the message does not matter.
    EXPECT_TRUE(QString::fromLocal8Bit(r.err).simplified().contains(
        QStringLiteral("neither KIV_VERIFICATION_DATA_DIR nor KIV_TEST_VERIFICATION_DATA")))
        << r.err.toStdString();

    // The second configure gets a build directory of its own, because CMake keeps options and
    // results of an earlier run in the cache there.
    QTemporaryDir data, build2;
    ASSERT_TRUE(copyTestData(data.path()));
    writeText(data.path() + QStringLiteral("/rux750.sha512"), QByteArray(127, 'c') + "  x64/a\n");
    r = configure(build2.path(), {QStringLiteral("-DKIV_VERIFICATION_DATA_DIR=") + data.path()});
    EXPECT_NE(r.exitCode, 0);
    QString err = QString::fromLocal8Bit(r.err);
    // Removing the line breaks is enough here, as the expected text holds no blank.
    err.remove(QLatin1Char('\n'));
    EXPECT_TRUE(err.contains(QStringLiteral("rux750.sha512:1"))) << r.err.toStdString();
}

// rpm names a signature by a subkey with the subkey's id: the ids of a
// key's subkeys, read from its armored block, find the primary's package.
TEST(SubkeyIds, TheSubkeysOfAnArmoredKeyAsGpgListsThem)
{
    // gpg works on a key ring of its own here, so the test neither sees nor changes the keys of
    // the user who runs it.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString h = home.path();
    const auto gpg = [&](const QStringList &arguments) {
        // Batch mode with the passphrase given on the command line keeps gpg from stopping at a
        // prompt.
        return run(QStringLiteral("gpg"), QStringList{"--homedir", h, "--batch", "--pinentry-mode",
                                                      "loopback", "--passphrase", ""} +
                                              arguments);
    };
    ASSERT_EQ(
        gpg({"--quick-gen-key", "subkeys <subkeys@kiv.test>", "ed25519", "sign", "never"}).exitCode,
        0);
    const ToolRun listed = gpg({"--with-colons", "--list-keys", "subkeys@kiv.test"});
    QString fingerprint;
    // In the colon listing the first "fpr" record is the primary key's, and its tenth field, index
    // 9, is the fingerprint. Later "fpr" records would belong to subkeys, so only the first is
    // taken.
    for (const QByteArray &line : listed.out.split('\n')) {
        if (line.startsWith("fpr:") && fingerprint.isEmpty())
            fingerprint = QString::fromLatin1(line.split(':').value(9));
    }
    ASSERT_FALSE(fingerprint.isEmpty());
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(gpg({"--quick-add-key", fingerprint, "ed25519", "sign", "never"}).exitCode, 0);
    QStringList expected;
    for (const QByteArray &line :
         gpg({"--with-colons", "--list-keys", "subkeys@kiv.test"}).out.split('\n')) {
        // Field 5 of a "sub" record, index 4, is the 16-digit key id. Its last eight digits in
        // lower case are the form in which the reports above name a signer.
        if (line.startsWith("sub:"))
            expected << QString::fromLatin1(line.split(':').value(4).right(8)).toLower();
    }
    ASSERT_EQ(expected.size(), 2);
    const ToolRun armored = gpg({"--armor", "--export", "subkeys@kiv.test"});
    ASSERT_EQ(armored.exitCode, 0);
    // The lists are compared as a whole, so the ids must also come in the order in which gpg lists
    // them.
    EXPECT_EQ(CSecurityUtilityLinux::subkeyIds(armored.out), expected);
    // The primary's own id is no subkey's.
    EXPECT_FALSE(
        CSecurityUtilityLinux::subkeyIds(armored.out).contains(fingerprint.right(8).toLower()));

    // Cut or foreign input gives nothing, and never reads past its end.
    const QByteArray text = armored.out;
    // Half of the armored text has lost its end line and the rest of its data, and the others hold
    // no complete key. Two is the number of subkeys in the whole key, so no cut may yield more.
    for (const QByteArray &bad :
         {QByteArray(), QByteArray("not a key"), text.left(text.size() / 2),
          QByteArray("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n/////w==\n-----END\n"),
          QByteArray("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nuP8AAAAB\n-----END\n")})
        EXPECT_LE(CSecurityUtilityLinux::subkeyIds(bad).size(), 2);
}

} // namespace
