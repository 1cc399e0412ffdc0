// One configuration task's program run against the emulator on the local
// channel: the exit-code tables, the program name rules, the chunks and
// their join, the signature check with gpg, the time-out and the
// configure directory.
#include "configuretestsupport.h"

#include <QDirIterator>
#include <QRegularExpression>

#include <sys/mount.h>

#include <set>

namespace {

using namespace configuretest;

// Default ProgramName of runOne(). Its last component is also the key prefix of the BIOS chunks in
// the blob store, so giving it to a STORAGE task makes the program name and the fetched files
// disagree.
const char kBiosProgram[] = "/tmp/biosActuatorZIP";

// What is in a directory tree, with sizes and times: "changed" compares
// these.
QStringList snapshot(const QString &dir)
{
    // One line per entry, in the form path, size, time in milliseconds. A rewrite that keeps the
    // size still shows, through the time.
    QStringList out;
    // A missing directory gets a marker of its own, so that creating it, even empty, counts as a
    // change.
    if (!QFileInfo::exists(dir))
        return {QStringLiteral("(none)")};
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo i = it.fileInfo();
        out << i.filePath() + QLatin1Char(' ') + QString::number(i.size()) + QLatin1Char(' ') +
                   QString::number(i.lastModified().toMSecsSinceEpoch());
    }
    // QDirIterator promises no order, so two listings of an unchanged tree could differ without
    // the sort.
    out.sort();
    return out;
}

// Adds to the fixture a one-task run and a check around each test that gpg left root's key ring
// alone. The tests arrange blobs, keys and directories first, call runOne(), and then read the
// task lists, the log and the emulator's request record.
class ProgramRunTest : public ConfigureFixture
{
protected:
    void SetUp() override
    {
        ConfigureFixture::SetUp();
        // Taken before the test body runs, so TearDown() compares against the state the test
        // started from.
        m_rootGnupg = snapshot(QStringLiteral("/root/.gnupg"));
    }
    void TearDown() override
    {
        // No run reads or changes root's own key ring, and no private gpg
        // home stays behind.
        EXPECT_EQ(snapshot(QStringLiteral("/root/.gnupg")), m_rootGnupg);
        // A directory that does not exist lists as empty as well, so this also holds when the run
        // never made one.
        EXPECT_TRUE(QDir(QStringLiteral("/var/tmp/kiv"))
                        .entryList({QStringLiteral("gpg*")}, QDir::AllEntries | QDir::Hidden)
                        .isEmpty());
        ConfigureFixture::TearDown();
    }
    // One task with this ProgramName, run; its final state and id.
    std::pair<std::string, std::string> runOne(const std::string &type,
                                               const std::string &program = kBiosProgram)
    {
        // Both lists are replaced as a whole, so nothing of an earlier case's task remains. The
        // blobs and signature files stay as the caller arranged them, which lets a loop call this
        // several times after one ready().
        seedBoth({task(type, 1, program)});
        // The return value of execute() is kept for tests that check it beside the task's own
        // result.
        m_result = run();
        const Json::Value list = tasks(kAgentTasks);
        // The pair is TaskState then MessageID, for example "Activated" and "Success", read from
        // the agent's list after the run.
        return {state(list, 0), messageId(list, 0)};
    }
    std::set<std::string> blobReads()
    {
        // A set, so a chunk that is both queried with "info" and then read in several pieces
        // counts once.
        std::set<std::string> out;
        for (const Json::Value &op : blobOps())
            if (op["op"].asString() == "read" || op["op"].asString() == "info")
                out.insert(op["name"].asString());
        return out;
    }
    // Empties the namespace "tmp". putBlob() replaces just the name it writes, so without this a
    // case with fewer or differently named chunks would still see those of the case before.
    void deleteBlobs()
    {
        Json::Value args;
        args["namespace"] = "tmp";
        const Json::Value listed = m_bmc.command("blob-list", args);
        for (const Json::Value &n : listed["names"]) {
            Json::Value d;
            d["namespace"] = "tmp";
            d["name"] = n.asString();
            m_bmc.command("blob-delete", d);
        }
    }

    // The listing of root's key ring from SetUp(), compared in TearDown().
    QStringList m_rootGnupg;
    // Result of the last runOne(). It starts at -1, which differs from both values the tests
    // expect, 0 and 1.
    int m_result = -1;
};

TEST_F(ProgramRunTest, ExitCodesMapToResultIds)
{
    // The same exit code can mean different things for the two types: 16 is success for STORAGE
    // and an unknown code for BIOS. Codes without an entry of their own, such as 12 or 200 for
    // STORAGE, end as IncorrectExitCodeForConfigure.
    const struct {
        const char *type;
        int exitCode;
        const char *id;
    } cases[] = {
        {"BIOS", 0, "Success"},
        {"BIOS", 1, "BiosSettingFailLoadSettingsBlob"},
        {"BIOS", 2, "BiosSettingFailLoadCurrentSettings"},
        {"BIOS", 3, "BiosSettingFailApplySettings"},
        {"BIOS", 4, "BiosSettingFailValidateSettings"},
        {"BIOS", 101, "BiosSettingInternalError"},
        {"BIOS", 201, "BiosWriteResultToBlobFailed"},
        {"BIOS", 16, "IncorrectExitCodeForConfigure"},
        {"STORAGE", 0, "Success"},
        {"STORAGE", 1, "LssStorageSettingFailLoadSettingsBlob"},
        {"STORAGE", 2, "LssFailEstablishInitialState"},
        {"STORAGE", 3, "LssFailEstablishReadControllerNode"},
        {"STORAGE", 4, "LssMismatchConfigurationsNotSupportedEncryption"},
        {"STORAGE", 5, "LssReinitializeControllerFailed"},
        {"STORAGE", 6, "LssInternalError"},
        {"STORAGE", 7, "LssMultipleLogicalDrives"},
        {"STORAGE", 8, "LssMismatchGuid"},
        {"STORAGE", 9, "LssMismatchConfigurationsNotSupported"},
        {"STORAGE", 10, "LssLogicalDriveAddFailed"},
        {"STORAGE", 11, "LssSetPriorityNoneFailed"},
        {"STORAGE", 12, "IncorrectExitCodeForConfigure"},
        {"STORAGE", 13, "LssInternalErrorDuringExecution"},
        {"STORAGE", 14, "LssWriteResultToBlobFailed"},
        {"STORAGE", 15, "LssMismatchConfigurationsNotSupportedOrvDrivetype"},
        {"STORAGE", 16, "Success"},
        {"STORAGE", 111, "LssSetPriorityPrimaryFailed"},
        {"STORAGE", 170, "LssNoLogicalDriveResent"},
        {"STORAGE", 171, "LssT318QMismatchGuid"},
        {"STORAGE", 173, "LssUnableDeleteLogicalDrive"},
        {"STORAGE", 200, "IncorrectExitCodeForConfigure"},
        // os._exit(-1): the status the parent sees is 255.
        {"STORAGE", -1, "IncorrectExitCodeForConfigure"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.exitCode));
        const bool bios = std::string(c.type) == "BIOS";
        // The program is named after the type, because the type decides which chunk keys are
        // fetched while ProgramName decides which file is run. Here the two agree, so the exit
        // code is what sets the result.
        const QString name =
            bios ? QStringLiteral("biosActuatorZIP") : QStringLiteral("localStorageActuatorZIP");
        Options o;
        o.exitCode = c.exitCode;
        // Each case builds a new program with its exit code built in. The single chunk and the
        // signature replace those of the previous case under the same name.
        ready(name, o);
        const auto got = runOne(c.type, "/tmp/" + name.toStdString());
        const bool success = std::string(c.id) == "Success";
        // On a mismatch the log of this run alone is printed, since run() marks where it begins.
        EXPECT_EQ(got.second, c.id) << logSince().toStdString();
        EXPECT_EQ(got.first, success ? "Activated" : "Failed");
        EXPECT_EQ(m_result, success ? 0 : 1);
        // The result has to reach both lists. Comparing the compact text covers whole tasks, not
        // just the two result fields.
        EXPECT_EQ(compact(tasks(kApplianceTasks)), compact(tasks(kAgentTasks)));
        // A process status keeps the low eight bits, so -1 arrives as 255, and the log must show
        // the number the parent saw.
        if (c.exitCode == -1)
            EXPECT_TRUE(logSince().contains(
                QLatin1String("The exitCode for the configure process is 255")));
    }
}

TEST_F(ProgramRunTest, ProgramNamesThatAreRefused)
{
    // A valid program, signed and in the blob store, is ready throughout. A refusal can then come
    // from the name alone and not from missing chunks or keys.
    ready(QStringLiteral("biosActuatorZIP"));
    // The names cover a missing directory part, blanks and shell characters in the file name or in
    // the directory, ".." in either place, and an empty file name. "tmp/biosActuatorZIP" gets a
    // different id from the others because it has a directory part but no leading slash.
    const struct {
        const char *programName;
        const char *id;
    } cases[] = {
        {"biosActuatorZIP", "InvalidConfigureScript"},
        {"tmp/biosActuatorZIP", "ScriptReadFromBlobFailed"},
        {"/tmp/bios ActuatorZIP", "InvalidConfigureScript"},
        {"/tmp/biosActuatorZIP;reboot", "InvalidConfigureScript"},
        {"/tmp/..", "InvalidConfigureScript"},
        {"/../biosActuatorZIP", "InvalidConfigureScript"},
        {"/tmp/x -f y/biosActuatorZIP", "InvalidConfigureScript"},
        {"/t;mp/biosActuatorZIP", "InvalidConfigureScript"},
        {"/tmp/", "InvalidConfigureScript"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.programName);
        // Starts without a configure directory, so a file found there afterwards can only come
        // from this case.
        QDir(kConfigureDir).removeRecursively();
        const auto got = runOne("BIOS", c.programName);
        EXPECT_EQ(got, std::make_pair(std::string("Failed"), std::string(c.id)));
        EXPECT_EQ(m_result, 1);
        // The refusal has to come before the blob store is touched at all, also for the name that
        // reports ScriptReadFromBlobFailed. The streamed text is evaluated only when the check
        // fails, so front() is not called on an empty list.
        EXPECT_TRUE(blobOps().empty()) << blobOps().front()["op"].asString();
        EXPECT_TRUE(QDir(kConfigureDir).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(ProgramRunTest, NumberedChunksAreJoinedInTheOrderOfTheirNumber)
{
    // Twelve chunks are enough to tell the orders apart: as text, 10, 11 and 12 sort before 2. The
    // padded round has names for which both orders agree.
    for (const bool pad : {false, true}) {
        SCOPED_TRACE(pad ? "zero-padded" : "plain numbers");
        // The second round's names differ in the padding, so the first round's chunks would
        // otherwise stay listed and be joined as well.
        deleteBlobs();
        Options o;
        o.chunks = 12;
        o.pad = pad;
        const Program p = ready(QStringLiteral("biosActuatorZIP"), o);
        // Listed beside the chunks: no chunk keys.
        putBlob("biosActuatorZIP.sig", "not a chunk");
        // Starts like the key of chunk 1 but does not end after the digits, so it must not pass as
        // a chunk.
        putBlob("biosActuatorZIP1.sig", "not a chunk");
        // This key would be valid if it stood alone. Beside numbered chunks it has to be left out,
        // and the log line checked below says so.
        putBlob("biosActuatorZIP", "an unnumbered stray");
        EXPECT_EQ(runOne("BIOS"), std::make_pair(std::string("Activated"), std::string("Success")))
            << logSince().toStdString();
        // Comparing the joined file with the program as built shows a wrong order, a missing chunk
        // or a doubled one directly, apart from the signature check.
        EXPECT_EQ(fileBytes(kConfigureDir + "biosActuatorZIP"), fileBytes(p.file()));
        const std::set<std::string> reads = blobReads();
        // Exactly the twelve numbered chunks were read. The three strays must not even be queried,
        // which the sum of the counts below confirms.
        EXPECT_EQ(reads.size(), 12u);
        EXPECT_EQ(reads.count("biosActuatorZIP.sig") + reads.count("biosActuatorZIP1.sig") +
                      reads.count("biosActuatorZIP"),
                  0u);
        EXPECT_TRUE(logSince().contains(
            QLatin1String("Chunk biosActuatorZIP ignored: numbered chunks are present")));
        // No work file of the join stays.
        EXPECT_TRUE(QDir(kConfigureDir)
                        .entryList({QStringLiteral(".join*")}, QDir::Files | QDir::Hidden)
                        .isEmpty());
    }
    const QFileInfo dir(kConfigureDir);
    // In Qt's permission bits 0x0070 is the group and 0x0007 is others, so a zero here means that
    // the owner alone has access.
    EXPECT_EQ(int(dir.permissions() & 0x0077), 0) << "group or others may enter";
}

// Each task starts from an empty configure directory: a program another
// task left there is never verified or run for this one.
TEST_F(ProgramRunTest, ATaskRunsOnlyWhatItFetched)
{
    Options bios;
    // The program leaves this file when it runs, which shows a run independently of the task's
    // reported state.
    bios.touch = kWork + QStringLiteral("/bios-ran.txt");
    ready(QStringLiteral("biosActuatorZIP"), bios);
    ASSERT_EQ(runOne("BIOS"), std::make_pair(std::string("Activated"), std::string("Success")));
    // The precondition of what follows: a signed BIOS program really is left in the configure
    // directory for the next task to find.
    ASSERT_TRUE(QFileInfo::exists(kConfigureDir + "biosActuatorZIP"));
    // Cleared so that its return later can only mean a second run.
    QFile::remove(bios.touch);

    // A storage task whose program name ends like the BIOS program: it
    // fetches the storage program, and the BIOS one is still signed.
    deleteBlobs();
    Options storage;
    storage.touch = kWork + QStringLiteral("/storage-ran.txt");
    // Two numbered chunks make the join write localStorageActuatorZIP, which differs from the last
    // component of the task's ProgramName. The file that would be verified is therefore absent,
    // and the task fails at the signature check.
    storage.chunks = 2;
    ready(QStringLiteral("localStorageActuatorZIP"), storage);
    EXPECT_EQ(runOne("STORAGE", kBiosProgram),
              std::make_pair(std::string("Failed"), std::string("SignatureValidationFailed")))
        << logSince().toStdString();
    EXPECT_FALSE(QFileInfo::exists(bios.touch)) << "the BIOS program ran for a storage task";
    EXPECT_FALSE(QFileInfo::exists(storage.touch));
    // The joined program and its two chunks, in name order. The listing includes hidden entries,
    // so neither biosActuatorZIP nor a work file may remain beside them.
    const QStringList fetched{"localStorageActuatorZIP", "localStorageActuatorZIP1",
                              "localStorageActuatorZIP2"};
    EXPECT_EQ(QDir(kConfigureDir)
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDir::Name),
              fetched);

    // The same two tasks in one walk, both programs in the blob store.
    QFile::remove(bios.touch);
    // Both marker files go, so the counts below belong to the two-task run alone.
    QFile::remove(storage.touch);
    // The storage chunks are still in the namespace from above. Adding the BIOS chunk gives the
    // run both programs at once.
    ready(QStringLiteral("biosActuatorZIP"), bios);
    seedBoth({task("BIOS", 1, kBiosProgram), task("STORAGE", 2, kBiosProgram)});
    // The result is 1 although the first task succeeds, as one failed task is enough to fail the
    // run.
    EXPECT_EQ(run(), 1) << logSince().toStdString();
    const Json::Value list = tasks(kAgentTasks);
    EXPECT_EQ(state(list, 0), "Activated");
    EXPECT_EQ(state(list, 1), "Failed");
    EXPECT_EQ(messageId(list, 1), "SignatureValidationFailed");
    // One line stands for one run of the BIOS program, the one for its own task. Two lines would
    // mean the storage task had run it as well.
    EXPECT_EQ(fileBytes(bios.touch).count('\n'), 1) << "the BIOS program ran for the storage task";
    EXPECT_FALSE(QFileInfo::exists(storage.touch));
    EXPECT_EQ(QDir(kConfigureDir)
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDir::Name),
              fetched);
}

// What a program leaves in its working directory goes before the next
// task, however deep; what a link points to and what another file system
// holds stay.
TEST_F(ProgramRunTest, TheConfigureDirectoryIsEmptiedAsATree)
{
    // Lies outside the configure directory and is reached from inside it by two links. Its file
    // must survive the emptying, which shows that links are removed and not followed.
    const QString outside = kWork + QStringLiteral("/outside");
    const QString mounted = kConfigureDir + QStringLiteral("mnt");
    const struct {
        const char *what;
        // Whether a file system is mounted inside the directory. It cannot be emptied then without
        // touching foreign files, so the task has to fail before the program runs.
        bool mount;
        const char *state;
        const char *id;
    } cases[] = {
        {"an unpacked tree, hidden entries and links", false, "Activated", "Success"},
        {"a file system mounted below", true, "Failed", "ScriptReadFromBlobFailed"},
    };
    Options o;
    o.touch = kWork + QStringLiteral("/ran.txt");
    o.chunks = 2;
    // Done once for both cases, as nothing in the loop changes the blobs or the signature files.
    ready(QStringLiteral("biosActuatorZIP"), o);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(o.touch);
        QDir(kConfigureDir).removeRecursively();
        // Both trees are rebuilt for each case, so the links and leftovers below are made anew and
        // symlink() does not meet an existing name.
        QDir(outside).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(outside));
        ASSERT_TRUE(writeBytes(outside + "/keep.txt", "kept"));
        ASSERT_TRUE(QDir().mkpath(kConfigureDir + "unpacked/lib/.cache/deeper"));
        // mkpath() leaves the mode to the umask. Setting 0700 keeps the directory's own
        // permissions from deciding the result, which should depend on its contents alone.
        ASSERT_EQ(chmod(QFile::encodeName(kConfigureDir).constData(), 0700), 0);
        ASSERT_TRUE(writeBytes(kConfigureDir + "unpacked/lib/.cache/deeper/x.pyc", "x"));
        ASSERT_TRUE(writeBytes(kConfigureDir + "unpacked/.state", "s"));
        ASSERT_TRUE(writeBytes(kConfigureDir + ".hidden", "h"));
        // An unsigned leftover under the name of the joined program.
        ASSERT_TRUE(writeBytes(kConfigureDir + "biosActuatorZIP", "left by an earlier task"));
        // One link lies deep in the tree and the next one directly below the configure directory,
        // so both the recursion and the top level meet one.
        ASSERT_EQ(symlink(QFile::encodeName(outside).constData(),
                          QFile::encodeName(kConfigureDir + "unpacked/lib/out").constData()),
                  0);
        ASSERT_EQ(symlink(QFile::encodeName(outside).constData(),
                          QFile::encodeName(kConfigureDir + "out").constData()),
                  0);
        if (c.mount) {
            ASSERT_TRUE(QDir().mkpath(mounted));
            // A small tmpfs gives the directory a device number of its own. Mounting needs the
            // privileges of root.
            ASSERT_EQ(
                ::mount("tmpfs", QFile::encodeName(mounted).constData(), "tmpfs", 0, "size=64k"),
                0);
            ASSERT_TRUE(writeBytes(mounted + "/on-mount.txt", "m"));
        }
        EXPECT_EQ(runOne("BIOS"), std::make_pair(std::string(c.state), std::string(c.id)))
            << logSince().toStdString();
        EXPECT_EQ(fileBytes(outside + "/keep.txt"), QByteArray("kept"));
        if (c.mount) {
            EXPECT_EQ(fileBytes(mounted + "/on-mount.txt"), QByteArray("m"));
            // The leftover named biosActuatorZIP is still in reach in this case, so the missing
            // marker file shows that the run stopped before executing anything.
            EXPECT_FALSE(QFileInfo::exists(o.touch)) << "ran without an emptied directory";
            EXPECT_TRUE(logSince().contains(QLatin1String("mount point")))
                << logSince().toStdString();
            // Unmounted before the tree is removed, because a mount point in use cannot be deleted
            // and would stay behind for later tests.
            EXPECT_EQ(::umount(QFile::encodeName(mounted).constData()), 0);
            QDir(kConfigureDir).removeRecursively();
        } else {
            // One line, so the fetched program ran once. The unsigned leftover of the same name
            // would neither have written the file nor passed the check.
            EXPECT_EQ(fileBytes(o.touch).count('\n'), 1);
            EXPECT_EQ(QDir(kConfigureDir)
                          .entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot,
                                     QDir::Name),
                      (QStringList{"biosActuatorZIP", "biosActuatorZIP1", "biosActuatorZIP2"}));
        }
    }
}

TEST_F(ProgramRunTest, ChunkKeysOfAListing)
{
    // Feeds listings straight to chunkKeys(), without the emulator. The type picks the prefix
    // without regard to case ("bios" works like "BIOS"), while the names themselves must match
    // exactly.
    const struct {
        const char *what;
        // The text of a blob listing, one name per line. The last line may lack its line break.
        QString listing;
        const char *type;
        // The expected keys in join order. Numbers decide first and text breaks a tie: 01 and 1
        // are both one, "01" sorts first, and 002 follows as two.
        QStringList keys;
    } cases[] = {
        {"numbers, not text order",
         "biosActuatorZIP10\nbiosActuatorZIP2\nbiosActuatorZIP1\n",
         "BIOS",
         {"biosActuatorZIP1", "biosActuatorZIP2", "biosActuatorZIP10"}},
        {"whole lines only",
         "biosActuatorZIP.sig\nxbiosActuatorZIP1\nbiosActuatorZIP1 \n",
         "bios",
         {}},
        {"carriage returns and duplicates",
         "biosActuatorZIP2\r\nbiosActuatorZIP1\r\nbiosActuatorZIP2",
         "BIOS",
         {"biosActuatorZIP1", "biosActuatorZIP2"}},
        {"cut at the first NUL",
         QStringLiteral("biosActuatorZIP1\n") + QChar(0) + "biosActuatorZIP2",
         "BIOS",
         {"biosActuatorZIP1"}},
        {"equal numbers in text order",
         "biosActuatorZIP01\nbiosActuatorZIP1\nbiosActuatorZIP002",
         "BIOS",
         {"biosActuatorZIP01", "biosActuatorZIP1", "biosActuatorZIP002"}},
        {"the unnumbered key alone",
         "biosActuatorZIP\nlocalStorageActuatorZIP1",
         "BIOS",
         {"biosActuatorZIP"}},
        {"storage: any other type",
         "biosActuatorZIP1\nlocalStorageActuatorZIP1",
         "STORAGE",
         {"localStorageActuatorZIP1"}},
        {"case-sensitive names", "BIOSACTUATORZIP1", "BIOS", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CConfigureCommandExecutor::chunkKeys(c.listing, QLatin1String(c.type)), c.keys);
    }
}

TEST_F(ProgramRunTest, MissingOrBrokenChunks)
{
    Options twelve;
    twelve.chunks = 12;
    const struct {
        const char *what;
        // Sets up the blobs, faults and keys of one case. It is called after the clean-up in the
        // loop, so it starts from an empty namespace.
        std::function<void()> arrange;
        const char *id;
    } cases[] = {
        {"a single chunk named apart from the program",
         [&] {
             // The only chunk is stored as biosActuatorZIP1. A lone chunk is not joined into a
             // file named after the program, so there is nothing to verify under the ProgramName
             // and the signature check reports the failure.
             const Program p = makeProgram(QStringLiteral("biosActuatorZIP"));
             putBlob("biosActuatorZIP1", fileBytes(p.dir + "/chunks/biosActuatorZIP"));
             stageKeys(p);
         },
         "SignatureValidationFailed"},
        {"the single chunk's read fails",
         [&] {
             // With a single chunk a failed read shows up later, at the signature check. With
             // twelve, as in the next case, the run already ends with the read error.
             ready(QStringLiteral("biosActuatorZIP"));
             m_bmc.command("blob-fault",
                           parse(R"({"name":"biosActuatorZIP","status":5,"count":10})"));
         },
         "SignatureValidationFailed"},
        {"one of twelve reads fails",
         [&] {
             ready(QStringLiteral("biosActuatorZIP"), twelve);
             m_bmc.command("blob-fault",
                           parse(R"({"name":"biosActuatorZIP7","status":5,"count":10})"));
         },
         "ScriptReadFromBlobFailed"},
        {"no chunk listed", [&] {}, "ScriptReadFromBlobFailed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        deleteBlobs();
        QDir(kConfigureDir).removeRecursively();
        c.arrange();
        EXPECT_EQ(runOne("BIOS"), std::make_pair(std::string("Failed"), std::string(c.id)))
            << logSince().toStdString();
        // A fault that was not used up would otherwise hit the reads of the next case.
        m_bmc.command("clear-faults");
    }
}

TEST_F(ProgramRunTest, SignatureRefusals)
{
    const QString otherKey = kWork + QStringLiteral("/otherkey");
    // A second key pair, made because suiteKey is false. Its fingerprint serves as the trusted
    // signer that did not sign the program.
    const Program other = makeProgram(otherKey, QStringLiteral("keyProgram"), Options(), false);
    ASSERT_FALSE(other.fingerprint.isEmpty());
    // If both keys were the same, the cases with trusted fingerprints would prove nothing.
    ASSERT_NE(other.fingerprint, s_keyFingerprint);
    const QString verifyFailed =
        QStringLiteral("The GPG verification of the file biosActuatorZIP failed");
    const QString importFailed =
        QStringLiteral("Unable to import any public key files or unable to read the location");
    const struct {
        const char *what;
        std::function<void()> arrange;
        // The log text that tells a failed import from a failed verification, as both give the
        // task the same MessageID.
        QString logged; // empty: the check passes
    } cases[] = {
        {"signed by a key outside the signature folder",
         [&] {
             // The signature itself is correct for this program. What is missing is the signer's
             // public key, which is swapped below for the suite's key.
             const Program p = makeProgram(kWork + "/foreign", "biosActuatorZIP", Options(), false);
             putChunks(p);
             stageKeys(p);
             // Only the suite's key is in the folder.
             for (const QString &n : QDir(kSignatures).entryList({"*.pub"}))
                 QFile::remove(kSignatures + n);
             QFile::copy(kKeyDir + "/" + s_keyFingerprint.right(16) + ".pub",
                         kSignatures + "suite.pub");
         },
         verifyFailed},
        {"a tampered chunk",
         [&] {
             Options o;
             o.chunks = 3;
             const Program p = ready(QStringLiteral("biosActuatorZIP"), o);
             QByteArray bytes = fileBytes(p.dir + "/chunks/biosActuatorZIP2");
             // One flipped bit in the middle chunk of three. The chunk still reads and joins
             // normally, so the signature over the joined program is what catches it.
             bytes[100] = char(bytes[100] ^ 0x01);
             putBlob("biosActuatorZIP2", bytes);
         },
         verifyFailed},
        {"no public key file",
         [&] {
             ready(QStringLiteral("biosActuatorZIP"));
             for (const QString &n : QDir(kSignatures).entryList({"*.pub"}))
                 QFile::remove(kSignatures + n);
         },
         importFailed},
        {"a public key that is a link",
         [&] {
             ready(QStringLiteral("biosActuatorZIP"));
             for (const QString &n : QDir(kSignatures).entryList({"*.pub"})) {
                 // The key's content stays readable through the link, so a refusal can only be due
                 // to the link.
                 QFile::rename(kSignatures + n, kWork + "/linked.pub");
                 QFile::link(kWork + "/linked.pub", kSignatures + n);
             }
         },
         importFailed},
        {"a signer outside the trusted fingerprints",
         [&] {
             ready(QStringLiteral("biosActuatorZIP"));
             // The key is in the signature folder and the signature is good, but the setting names
             // another signer. A key that can be imported is not enough once this list is set.
             settings("[configure]\ntrusted_fingerprints=" + other.fingerprint.toLatin1());
         },
         verifyFailed},
        {"an unquoted comma list, which reads as no text, trusts no one",
         [&] {
             ready(QStringLiteral("biosActuatorZIP"));
             settings("[configure]\ntrusted_fingerprints=" + other.fingerprint.toLatin1() + "," +
                      s_keyFingerprint.toLatin1());
         },
         verifyFailed},
        {"a blank-separated list holding the signer",
         [&] {
             ready(QStringLiteral("biosActuatorZIP"));
             settings("[configure]\ntrusted_fingerprints=" + other.fingerprint.toLatin1() + " " +
                      s_keyFingerprint.toLatin1());
         },
         QString()},
        {"a signer among the trusted fingerprints",
         [&] {
             ready(QStringLiteral("biosActuatorZIP"));
             // The quotes keep the comma list as one text. The signer's fingerprint is written in
             // lower case and must match all the same.
             settings("[configure]\ntrusted_fingerprints=\"" + other.fingerprint.toLatin1() + ", " +
                      s_keyFingerprint.toLower().toLatin1() + "\"");
         },
         QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        deleteBlobs();
        QDir(kSignatures).removeRecursively();
        QDir().mkpath(kSignatures);
        // Puts back the settings from before the test, so that a fingerprint list does not carry
        // over into the next case.
        writeBytes(kSettingsFile, m_settingsBefore);
        c.arrange();
        const auto got = runOne("BIOS");
        if (c.logged.isEmpty()) {
            EXPECT_EQ(got, std::make_pair(std::string("Activated"), std::string("Success")))
                << logSince().toStdString();
        } else {
            EXPECT_EQ(got, std::make_pair(std::string("Failed"),
                                          std::string("SignatureValidationFailed")));
            EXPECT_TRUE(logSince().contains(c.logged)) << logSince().toStdString();
        }
    }
}

TEST_F(ProgramRunTest, ProgramPastItsTimeOutIsKilled)
{
    Options o;
    // Far longer than the scaled limit, so the program cannot end by itself before the time-out.
    o.sleepSeconds = 600;
    ready(QStringLiteral("biosActuatorZIP"), o);
    // 4,500,000 ms become 3 s.
    CGlobal::setTimeScale(1500);
    const auto got = runOne("BIOS");
    // The scale is global to the process and is reset at once, before the checks, so that it does
    // not shorten other waits.
    CGlobal::setTimeScale(1);
    EXPECT_EQ(got, std::make_pair(std::string("Failed"), std::string("UnableToRunScript")));
    EXPECT_TRUE(logSince().contains(QLatin1String("Unable to run configure script")));
    QProcess ps;
    // Lists the processes of the whole system with their arguments, because a child that survived
    // the kill might no longer belong to this process.
    ps.start(QStringLiteral("ps"), {QStringLiteral("-eo"), QStringLiteral("pid,args")});
    ASSERT_TRUE(ps.waitForFinished(30000));
    const QString processes = QString::fromLocal8Bit(ps.readAllStandardOutput());
    EXPECT_FALSE(processes.contains(QLatin1String("biosActuatorZIP"))) << processes.toStdString();
}

TEST_F(ProgramRunTest, UnsafeConfigureDirectoryIsRefused)
{
    const QString staging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
    // Target of the link in the first case. It has to stay empty, or chunks were written through
    // the link.
    const QString elsewhere = kWork + QStringLiteral("/elsewhere");
    const struct {
        const char *what;
        std::function<void()> arrange;
    } cases[] = {
        {"a symbolic link",
         [&] {
             QDir().mkpath(staging);
             QDir().mkpath(elsewhere);
             ASSERT_TRUE(QFile::link(elsewhere, staging + "/configure"));
         }},
        {"owned by another user",
         [&] {
             QDir().mkpath(kConfigureDir);
             // Any uid other than that of the running process would do. Changing the owner needs
             // root.
             ASSERT_EQ(chown(QFile::encodeName(kConfigureDir).constData(), 4321, 4321), 0);
         }},
        {"a parent writable by others",
         [&] {
             QDir().mkpath(kConfigureDir);
             // The configure directory itself is left as it is. Whoever can write to its parent
             // could rename or replace it, so the parent's mode counts too.
             ASSERT_EQ(chmod(QFile::encodeName(staging).constData(), 0777), 0);
         }},
    };
    ready(QStringLiteral("biosActuatorZIP"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the link of the first case. Where configure is a real directory this call fails
        // without effect, and the next line removes the tree.
        QFile::remove(staging + "/configure");
        QDir(staging).removeRecursively();
        QDir(elsewhere).removeRecursively();
        c.arrange();
        EXPECT_EQ(runOne("BIOS"),
                  std::make_pair(std::string("Failed"), std::string("ScriptReadFromBlobFailed")));
        EXPECT_TRUE(logSince().contains(QLatin1String("Configure directory ")) &&
                    logSince().contains(QLatin1String(" cannot be used: ")))
            << logSince().toStdString();
        // The directory is checked before anything is fetched, so not one blob operation may
        // appear.
        EXPECT_TRUE(blobOps().empty());
        EXPECT_TRUE(QDir(elsewhere).entryList(QDir::Files).isEmpty());
    }
    // The last case leaves a parent with mode 0777, which is not to outlive the test.
    QFile::remove(staging + "/configure");
    QDir(staging).removeRecursively();
}

TEST_F(ProgramRunTest, LinkAtAChunkPathIsReplacedNotFollowed)
{
    // Stands for a file elsewhere that a write through the link would overwrite.
    const QString victim = kWork + QStringLiteral("/victim");
    ASSERT_TRUE(writeBytes(victim, "keep me"));
    QDir().mkpath(kConfigureDir);
    ASSERT_EQ(chmod(QFile::encodeName(kConfigureDir).constData(), 0700), 0);
    // The link has the very name under which the single chunk is stored, so the fetch meets it
    // directly.
    ASSERT_TRUE(QFile::link(victim, kConfigureDir + "biosActuatorZIP"));
    const Program p = ready(QStringLiteral("biosActuatorZIP"));
    EXPECT_EQ(runOne("BIOS"), std::make_pair(std::string("Activated"), std::string("Success")));
    EXPECT_EQ(fileBytes(victim), QByteArray("keep me"));
    // Success alone would not tell the two apart, since a program written through the link would
    // run as well. The path must now be a regular file with the program's bytes.
    EXPECT_FALSE(QFileInfo(kConfigureDir + "biosActuatorZIP").isSymLink());
    EXPECT_EQ(fileBytes(kConfigureDir + "biosActuatorZIP"), fileBytes(p.file()));
}

} // namespace
