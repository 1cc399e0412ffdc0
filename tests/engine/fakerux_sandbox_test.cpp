// The fake engine against the agent's own cipher: what the agent encrypts
// it reads back, what an engine must refuse it refuses with 254, and its
// reports land only where a dry run's input says.
#include "core/cryptointerface.h"
#include "enginetestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace enginetest;

// Runs the fake engine as a separate process and judges it by its exit code, its output, the files
// it leaves and the JSON record it writes about the run. The suite lays out two engine directories
// once; each test then starts without scenario, record or wrap key setting. A text passes through
// the agent's cipher into an input file, and the wrapped session key goes to the program's
// standard input. A scenario file, where a test needs one, must be written before the run. The
// record has to be read before the next run, because lastRecord only returns the newest line.
const QString kEngine8 = QStringLiteral("/var/tmp/fakeengine/e8");
// Laid out as release 7.4.0; its program and its reports carry the VRRUX prefix where the other
// directory's carry RUX.
const QString kEngine7 = QStringLiteral("/var/tmp/fakeengine/e7");

// The two parts belong together: the hex text goes into the input file, and only the key wrapped
// beside it can open that text.
struct Encrypted {
    QString hex;
    QString wrappedKey;
};

// Makes a new session key on each call. The key has to exist before the text is encrypted and
// before it is exported, and a test that wants its own wrap key must set it before calling this.
Encrypted encryptWithAgentCipher(const QString &text)
{
    Encrypted e;
    CCryptoInterface crypto(16);
    // Non-fatal checks, because the fatal ones return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(crypto.generateKey(CCryptoInterface::SessionKey), 0);
    EXPECT_EQ(crypto.encrypt(text, e.hex), 0);
    EXPECT_EQ(crypto.exportKey(CCryptoInterface::SessionKey, e.wrappedKey, true), 0);
    return e;
}

class FakeEngineTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Comes before the engine directories are made, so a run outside the sandbox stops before
        // this suite writes anything.
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD"))
            << "this test writes /run, /tmp and /var/log and must run inside sim/sandbox";
        QString error;
        ASSERT_TRUE(makeEngineDir(kEngine8, {}, &error)) << error.toStdString();
        ASSERT_TRUE(makeEngineDir(kEngine7, {"--release", "7.4.0"}, &error)) << error.toStdString();
    }
    void SetUp() override
    {
        clearFakeState();
        // The wrap key is a static setting, so one set by an earlier test would otherwise still be
        // in force here.
        CCryptoInterface::setWrapKey(QString());
    }

    // Writes the text as the agent would and runs the engine on it.
    FakeRun runOn(const QString &text, const QStringList &options, bool engine8 = true)
    {
        const Encrypted e = encryptWithAgentCipher(text);
        const QString dir = engine8 ? kEngine8 : kEngine7;
        const QString path = dir + "/stageinputfile.txt";
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(e.hex.toLatin1());
        // Closing writes out the buffered text; the engine opens the file by name and would
        // otherwise find it incomplete.
        f.close();
        // The engine records the mode it finds, and a test expects exactly 600, whatever the
        // process's umask is.
        chmod(QFile::encodeName(path).constData(), 0600);
        const QString exe = dir + (engine8 ? "/x64/rux_bin_x64" : "/x64/vrrux_bin_x64");
        // The newline completes the key line; without it the engine finds no key. The options go
        // before the input file argument.
        return runEngine(exe, options + QStringList{"-inputfileenc", path},
                         e.wrappedKey.toLatin1() + "\n", dir + "/x64");
    }
};

TEST_F(FakeEngineTest, ReadsWhatTheAgentCipherWrote)
{
    // Lengths around the block size: p runs from 16 down to 0.
    const QString body = QStringLiteral("SILENT=YES\nSOURCEPATH=");
    // The options and the dry-run line together select the operation: -overridedb with a dry run
    // is stage, a dry run alone is verify, and neither is deploy. The TPM and warning options do
    // not change that.
    struct Case {
        // Number of filler characters in the path, which shifts the total length of the text
        // against the cipher's blocks.
        int pathLength;
        QStringList options;
        bool dryRun;
        const char *operation;
    };
    const Case cases[] = {
        {0, {"-overridedb"}, true, "stage"},
        {5, {"-tpmbypass", "-overridedb"}, true, "stage"},
        {10, {}, true, "verify"},
        {26, {"-ignore_tpm"}, true, "verify"},
        {9, {"-ignore_warnings"}, false, "deploy"},
        {11, {}, false, "deploy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pathLength);
        QString text = body + QString(c.pathLength, QLatin1Char('s'));
        if (c.dryRun)
            text += "\nDRYRUN=YES\nREPORTDIR=/var/tmp/fakeengine/e8";
        // The password contains an equals sign of its own, so the engine must accept a value with
        // a second one in the line.
        text += "\n\n[TARGETS]\nHOST=localhost\nOXA_USERNAME=u\nOXA_PASSWORD=p=w\n[END]";
        const FakeRun run = runOn(text, c.options);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QJsonObject rec = lastRecord();
        EXPECT_EQ(rec["mode"].toString(), "run");
        EXPECT_TRUE(rec["key_line"].toBool());
        // Nothing but the key line may arrive on standard input.
        EXPECT_EQ(rec["extra_stdin_bytes"].toInt(), 0);
        EXPECT_TRUE(rec["decrypted"].toBool());
        // The whole text is compared, so a byte lost or added by the padding at either end would
        // show.
        EXPECT_EQ(rec["input"].toString(), text);
        EXPECT_EQ(rec["operation"].toString(), c.operation);
        EXPECT_EQ(rec["input_mode"].toString(), "600");
        // Owner 0 is root, the user this test has to run as.
        EXPECT_EQ(rec["input_owner"].toInt(), 0);
        // The default of -1 keeps a missing exit entry from passing as 0.
        EXPECT_EQ(rec["end"].toObject()["exit"].toInt(-1), 0);
        EXPECT_EQ(rec["cwd"].toString(), kEngine8 + "/x64");
    }
}

TEST_F(FakeEngineTest, WrapKeyFromTheSettingIsTheOneTheScenarioNames)
{
    const QString key = QStringLiteral("00112233445566778899aabbccddeeff"
                                       "ffeeddccbbaa99887766554433221100");
    // The key has to be given twice, to the agent's cipher here and to the engine through the
    // scenario; the run only succeeds when both agree.
    CCryptoInterface::setWrapKey(key);
    ASSERT_TRUE(writeScenario("{\"wrap_key\": \"" + key.toLatin1() + "\"}"));
    EXPECT_EQ(runOn("SILENT=YES", {}).exitCode, 0);
    EXPECT_TRUE(lastRecord()["decrypted"].toBool());
    // A short key text reads its missing digits as zero on both sides.
    CCryptoInterface::setWrapKey("ab");
    ASSERT_TRUE(writeScenario("{\"wrap_key\": \"ab\"}"));
    EXPECT_EQ(runOn("SILENT=YES", {}).exitCode, 0);
    // The agent still holds "ab", so success here shows that both spellings lead to the same key.
    ASSERT_TRUE(writeScenario("{\"wrap_key\": \"ab00\"}"));
    EXPECT_EQ(runOn("SILENT=YES", {}).exitCode, 0);
}

TEST_F(FakeEngineTest, RefusesWhatAnEngineMustRefuse)
{
    struct Case {
        const char *name;
        // Written anew for each row; "{}" leaves the engine at its defaults.
        QByteArray scenario;
        QString text;
        QStringList options;
        // Applied to the hex text of the file before the run.
        int cutDigits;
        // Compared word for word with the refusal in the record, so each row proves its own cause
        // and not just some failure.
        const char *reason;
    };
    // Ten hex digits are 5 bytes, which leaves a broken block and is caught by length. Thirty-two
    // are 16 bytes, a whole block, so the length still fits and only the padding gives the cut
    // away.
    const Case cases[] = {
        {"wrong wrap key",
         "{\"wrap_key\": \"" + QByteArray(64, '1') + "\"}",
         "SILENT=YES",
         {},
         0,
         "key does not unwrap"},
        {"truncated file",
         "{}",
         "SILENT=YES\nSOURCEPATH=/a/long/enough/path",
         {},
         10,
         "input file is truncated"},
        {"file cut at a block",
         "{}",
         "SILENT=YES\nSOURCEPATH=/a",
         {},
         32,
         "input file padding does not match (truncated?)"},
        {"unknown key line", "{}", "SILENT=YES\nFOO=BAR", {}, 0, "unknown key line"},
        {"key line twice",
         "{}",
         "SILENT=YES\nDOWNGRADE=YES\nDOWNGRADE=YES",
         {},
         0,
         "key DOWNGRADE given twice"},
        {"second targets block",
         "{}",
         "SILENT=YES\n[TARGETS]\nHOST=a\n[END]\n[TARGETS]\n[END]",
         {},
         0,
         "second [TARGETS] block"},
        {"open targets block",
         "{}",
         "SILENT=YES\n[TARGETS]\nHOST=a",
         {},
         0,
         "[TARGETS] block without [END]"},
        {"-overridedb twice",
         "{}",
         "SILENT=YES\nDRYRUN=YES",
         {"-overridedb", "-overridedb"},
         0,
         "unexpected argument -overridedb"},
        {"tpm option after the operation",
         "{}",
         "SILENT=YES",
         {"-ignore_warnings", "-tpmbypass"},
         0,
         "unexpected argument -tpmbypass"},
        {"stage without a dry run",
         "{}",
         "SILENT=YES",
         {"-overridedb"},
         0,
         "-overridedb without DRYRUN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's record too, so an engine that wrote none could not pass on
        // the old one.
        clearFakeState();
        ASSERT_TRUE(writeScenario(c.scenario));
        const Encrypted e = encryptWithAgentCipher(c.text);
        const QString path = kEngine8 + "/verifyinputfile.txt";
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Cuts digits from the end of the hex text; 0 keeps all of it.
        f.write(e.hex.left(e.hex.size() - c.cutDigits).toLatin1());
        f.close();
        const FakeRun run =
            runEngine(kEngine8 + "/x64/rux_bin_x64", c.options + QStringList{"-inputfileenc", path},
                      e.wrappedKey.toLatin1() + "\n");
        EXPECT_EQ(run.exitCode, 254);
        const QJsonObject rec = lastRecord();
        EXPECT_EQ(rec["end"].toObject()["refused"].toString(), c.reason);
        // A refusal must come before the engine writes any file.
        EXPECT_TRUE(rec["wrote"].toArray().isEmpty());
    }
}

TEST_F(FakeEngineTest, StandardInputIsReadAsOneKeyLine)
{
    const Encrypted e = encryptWithAgentCipher("SILENT=YES");
    const QString path = kEngine8 + "/deployinputfile.txt";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(e.hex.toLatin1());
    f.close();
    // One file and one key serve all three runs. The first run closes its input, because without a
    // newline only the end of the input can finish the read.
    const QStringList args{"-inputfileenc", path};
    // The input ends without a newline: no key line, whatever the bytes.
    FakeRun run =
        runEngine(kEngine8 + "/x64/rux_bin_x64", args, e.wrappedKey.toLatin1(), QString(), true);
    EXPECT_EQ(run.exitCode, 254);
    EXPECT_FALSE(lastRecord()["key_line"].toBool());
    EXPECT_EQ(lastRecord()["end"].toObject()["refused"].toString(),
              "no key line on standard input");
    // A line longer than any wrapped key is not read to its end.
    run = runEngine(kEngine8 + "/x64/rux_bin_x64", args, QByteArray(5000, 'a') + "\n");
    EXPECT_EQ(run.exitCode, 254);
    EXPECT_FALSE(lastRecord()["key_line"].toBool());
    // Bytes after the line are counted, not taken as the key.
    run = runEngine(kEngine8 + "/x64/rux_bin_x64", args, e.wrappedKey.toLatin1() + "\nmore");
    EXPECT_EQ(run.exitCode, 0);
    // The four bytes are the word "more"; the key before the newline still opens the file.
    EXPECT_EQ(lastRecord()["extra_stdin_bytes"].toInt(), 4);
}

TEST_F(FakeEngineTest, CombinedReportOnlyForDryRunsAndOnlyInTheReportDirectory)
{
    // The entries are keyed by operation, so one scenario serves the stage, verify and deploy runs
    // below. Two copies give files numbered 1 and 2.
    ASSERT_TRUE(writeScenario(R"({
        "stage": {"report": "<stage/>", "report_copies": 2},
        "verify": {"report": "<verify/>"},
        "deploy": {"report": "<deploy/>", "install_details": "<details/>"}})"));
    const QString reports = QStringLiteral("/var/tmp/fakeengine/reports");
    // Emptied before each run that is examined, so the listing shows only what that run wrote.
    QDir(reports).removeRecursively();
    QDir().mkpath(reports);
    const QString dry = "SILENT=YES\nDRYRUN=YES\nREPORTDIR=" + reports;

    ASSERT_EQ(runOn(dry, {"-overridedb"}).exitCode, 0);
    EXPECT_EQ(QDir(reports).entryList(QDir::Files),
              (QStringList{"RUX_Combined_Report_1.xml", "RUX_Combined_Report_2.xml"}));
    EXPECT_TRUE(QFile::exists("/tmp/VRRUX/rux.pdb-wal")) << "a stage run leaves its database";
    QDir(reports).removeRecursively();
    QDir().mkpath(reports);

    // The last argument selects the older engine, hence the other prefix. Without -overridedb the
    // same text is a verify run and takes the verify report.
    ASSERT_EQ(runOn(dry, {}, false).exitCode, 0);
    EXPECT_EQ(QDir(reports).entryList(QDir::Files), QStringList{"VRRUX_Combined_Report_1.xml"});
    QFile verify(reports + "/VRRUX_Combined_Report_1.xml");
    ASSERT_TRUE(verify.open(QIODevice::ReadOnly));
    EXPECT_EQ(verify.readAll(), "<verify/>");
    QDir(reports).removeRecursively();
    QDir().mkpath(reports);

    // A deploy run writes no combined report, even where one was scripted.
    ASSERT_EQ(runOn("SILENT=YES\nREPORTDIR=" + reports, {}).exitCode, 0);
    // The text names the report directory but has no dry-run line, so it must stay empty. The
    // engine's own directory is checked next, as the report could have landed there instead.
    EXPECT_TRUE(QDir(reports).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(QDir(kEngine8).entryList({"*Combined_Report*"}).isEmpty());
    // The details of a deploy go to a directory named after the host, not to the report directory.
    EXPECT_TRUE(QFile::exists("/var/log/rux/localhost/RUX_InstallDetails.xml"));

    // The offline fallback directory, when the scenario says so.
    ASSERT_TRUE(writeScenario(R"({"verify": {"report": "<v/>", "report_dir": "offline"}})"));
    // The new scenario replaced the earlier one completely. The text still names the report
    // directory, yet the report goes to the fallback path.
    ASSERT_EQ(runOn(dry, {}).exitCode, 0);
    EXPECT_TRUE(QDir(reports).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(QFile::exists("/tmp/VRRUX/localhost/RUX_Combined_Report_1.xml"));
}

TEST_F(FakeEngineTest, EndsAsTheScenarioSays)
{
    // The deploy run ends by a signal and the verify run by an exit code, so one scenario covers
    // both kinds of ending.
    ASSERT_TRUE(writeScenario(R"({"deploy": {"signal": "HUP", "stdout": "out"},
                                  "verify": {"exit": 3, "stderr": "err"}})"));
    FakeRun run = runOn("SILENT=YES", {});
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(lastRecord()["end"].toObject()["signal"].toString(), "HUP");
    // Output written before the signal must still reach the reader.
    EXPECT_EQ(run.out, "out");
    // The run's working directory is x64, where a core file could have been left.
    EXPECT_TRUE(QDir(kEngine8 + "/x64").entryList({"core*"}).isEmpty());
    // The added dry-run line turns the deploy into a verify run.
    run = runOn("SILENT=YES\nDRYRUN=YES", {});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.err, "err");
}

TEST_F(FakeEngineTest, VersionQueryAndServiceProgram)
{
    // This directory was laid out as 7.4.0, yet without a scenario the answer is 8.1.0: the
    // version reported here comes from the scenario or its default.
    FakeRun run = runEngine(kEngine7 + "/x64/vrrux_bin_x64", {"-v"}, {});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out.contains("\nTidewell Manager 8.1.0")) << run.out.toStdString();
    EXPECT_EQ(lastRecord()["mode"].toString(), "version");
    ASSERT_TRUE(writeScenario(R"({"version": "7.4.0"})"));
    run = runEngine(kEngine7 + "/x64/vrrux_bin_x64", {"-v"}, {});
    EXPECT_TRUE(run.out.endsWith("Tidewell Manager 7.4.0\n"));
    // Replaces the whole output, not only the number, which gives an answer that contains no
    // version at all.
    ASSERT_TRUE(writeScenario(R"({"version_output": "nothing here"})"));
    EXPECT_EQ(runEngine(kEngine7 + "/x64/vrrux_bin_x64", {"-v"}, {}).out, "nothing here");

    QProcess service;
    service.start(kEngine8 + "/x64/rux_service_x64", QStringList{});
    ASSERT_TRUE(service.waitForStarted(30000));
    // Not finishing within 300 ms is the expected result: the service keeps running until it is
    // killed. The loop below then gives it up to 300 times 100 ms to write its record.
    EXPECT_FALSE(service.waitForFinished(300));
    // It records itself once running; a loaded machine may take a while.
    for (int i = 0; i < 300 && lastRecord()["mode"].toString() != "service"; ++i)
        QThread::msleep(100);
    service.kill();
    service.waitForFinished(30000);
    EXPECT_EQ(lastRecord()["mode"].toString(), "service");
}

TEST_F(FakeEngineTest, LogScriptWritesItsArchive)
{
    ASSERT_TRUE(writeScenario(R"({"gatherlogs": {"archive": "logs.tgz", "size": 100}})"));
    const QString work = QStringLiteral("/var/tmp/fakeengine/work");
    // The script writes its archive into the working directory and prints only the file name, so
    // the size is looked up there.
    QDir().mkpath(work);
    const FakeRun run = runEngine(kEngine8 + "/gatherlogs.sh", {"Error"}, {}, work);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "logs.tgz\n");
    EXPECT_EQ(QFileInfo(work + "/logs.tgz").size(), 100);
    const QJsonObject rec = lastRecord();
    EXPECT_EQ(rec["mode"].toString(), "gatherlogs");
    // The argument is passed through unchanged as the last one.
    EXPECT_EQ(rec["argv"].toArray().last().toString(), "Error");
}

} // namespace
