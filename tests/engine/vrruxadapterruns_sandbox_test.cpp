// The engine runs against the real fake engine, inside sim/sandbox with the
// emulated BMC: the agent's state over the HTTPS road, the engine directory
// from make-engine-dir.sh with its digests recorded. Installed in
// /opt/kiv/bin, so the document directory is the agent's own.
#include "enginetestsupport.h"
#include "stateinterfacefixture.h"

#include "core/cryptointerface.h"
#include "engines/engine/vrruxadapter.h"
#include "timesource.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QRegularExpression>

#include <mutex>

namespace {

using namespace statetest;
namespace et = enginetest;

// Every path here lies below /var/tmp/kiv, which SetUp wipes and lays out again when the rux81
// directory is missing. The directories otherwise carry over from one test to the next, so a test
// that damages an engine directory has to remove it when done.
const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
const QString kEngine81 = kStaging + "/rux81";
const QString kEngine74 = kStaging + "/rux74";
const QString kBundle = QStringLiteral("/var/tmp/kiv/bundle");

// Sleeps the scaled interval, as the system source does, and records it.
class RecordingSleeper : public CTimeSource
{
public:
    // The lock covers only the recording and is released before the real sleep. Held any longer,
    // one sleeping thread would block other sleepers and the test thread that reads the list.
    void sleep(const struct timespec &interval) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Seconds and nanoseconds are folded into whole milliseconds: 0 s and 300,000,000 ns
            // are stored as 300. The cast comes before the multiplication so that the product is
            // computed as a long.
            m_sleepsMs.push_back(long(interval.tv_sec) * 1000 + interval.tv_nsec / 1000000);
        }
        CTimeSource::sleep(interval);
    }
    // Returns a copy made under the lock, so the caller can search it while other threads go on
    // recording.
    std::vector<long> sleepsMs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleepsMs;
    }

private:
    std::mutex m_mutex;
    std::vector<long> m_sleepsMs;
};

// A combined report; no names: no needs-install section.
QByteArray report(const QStringList &names)
{
    // Names go into the XML unescaped, so callers must pass names without markup characters. Each
    // name serves as both file name and component name, and the version is fixed at 1.0.
    QByteArray xml = "<?xml version=\"1.0\"?><combinedreport><updatetobeappliedreport><system>";
    if (!names.isEmpty()) {
        xml += "<needs_install>";
        for (const QString &n : names)
            xml += "<component><filename>" + n.toUtf8() + "</filename><name>" + n.toUtf8() +
                   "</name><version>1.0</version></component>";
        xml += "</needs_install>";
    }
    return xml + "</system></updatetobeappliedreport></combinedreport>";
}

// A combined report whose dry run found two components with failed
// dependencies; with names, these need installing.
QByteArray failedDependencyReport(const QStringList &names)
{
    // Splices the extra sections in by replacing the closing tags that report() ends with. The
    // searched text must stay identical to that ending: replace() does nothing when it finds no
    // match, and the result would then be a plain report.
    QByteArray xml = report(names);
    xml.replace("</system></updatetobeappliedreport>",
                "<has_failed_dependencies>true</has_failed_dependencies></system>"
                "</updatetobeappliedreport><faileddependencyreport><system><component>"
                "<filename>dep-a.rpm</filename><name>A</name><failed_dependencies_list>"
                "<failed_dependency>kernel 5.14</failed_dependency></failed_dependencies_list>"
                "</component><component><filename>dep-b.rpm</filename><name>B</name>"
                "</component></system></faileddependencyreport>");
    return xml;
}

QByteArray details(const char *code)
{
    // The code lands in status_code of the single localhost node.
    // ProgressReachesTheBmcAndTheThreadEnds puts its message ids there.
    return QByteArray("<?xml version=\"1.0\"?><executiondetails><noderesults><node><name>"
                      "localhost</name><status_code>") +
           code + "</status_code></node></noderesults></executiondetails>";
}

// A JSON text of the scenario's string.
QByteArray quoted(const QByteArray &text)
{
    // The text is wrapped in a one-element array because the document class takes an array or
    // object at the top. Cutting the first and last byte drops the brackets: a"b becomes ["a\"b"]
    // and then "a\"b", quotes and escapes included, ready to paste into a scenario.
    QJsonArray a{QString::fromUtf8(text)};
    const QByteArray doc = QJsonDocument(a).toJson(QJsonDocument::Compact);
    return doc.mid(1, doc.size() - 2);
}

int threadCount()
{
    // Linux keeps one directory per live thread here. Tests compare the count before and after a
    // run to see whether a helper thread was left behind.
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

bool engineRunning()
{
    // Looks for the executable's name in the command line of each process. An entry whose cmdline
    // cannot be opened, such as a process that ended after the listing, is skipped, and a zombie
    // does not count because its cmdline reads as empty.
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile f("/proc/" + pid + "/cmdline");
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains("rux_bin_x64"))
            return true;
    }
    return false;
}

// Fixture for the engine runs: it registers the agent, stores a valid server resource, speeds up
// time and provides the engine directories. Tests write a scenario, build an adapter with
// engine(), run it, and then compare its status with the fake engine's records, the log and the
// requests the emulator received.
class EngineRunsTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        registerAgent();
        put(kServerPath, kValidServer);
        // The sleeper must exist before the scope that installs it, since the scope receives only
        // a raw pointer.
        m_sleeper = std::make_unique<RecordingSleeper>();
        m_sleeperScope = std::make_unique<ScopedTimeSource>(m_sleeper.get());
        // Time runs a hundred times faster: a 10 s wait takes 100 ms and a 30 s pause 300 ms.
        // Expected sleep values in the tests are scaled ones.
        CGlobal::setTimeScale(100);
        CCryptoInterface::setWrapKey(QString());
        et::clearFakeState();
        QDir().mkpath("/var/log/rux");
        // Laying out the engines is done only when rux81 is absent. The whole tree is removed
        // first because mkdir fails on an existing directory, and the mode 0700 keeps other users
        // out of the staging area.
        if (!QFileInfo::exists(kEngine81)) {
            QDir("/var/tmp/kiv").removeRecursively();
            ASSERT_EQ(mkdir("/var/tmp/kiv", 0700), 0);
            QDir().mkpath(kStaging);
            QDir().mkpath(kBundle);
            QString error;
            ASSERT_TRUE(et::makeEngineDir(kEngine81, {}, &error)) << error.toStdString();
            ASSERT_TRUE(et::makeEngineDir(kEngine74, {"--release", "7.4.0"}, &error))
                << error.toStdString();
        }
    }
    void TearDown() override
    {
        // The scale is process-wide, so it goes back to 1 for whatever test runs next. The time
        // source scope ends while the sleeper it points to is still alive.
        CGlobal::setTimeScale(1);
        m_sleeperScope.reset();
        StateInterfaceTest::TearDown();
    }

    // An adapter as the commands build it, its files recorded.
    std::unique_ptr<CVRRUXAdapter> engine(const QString &dir = kEngine81, bool offline = false)
    {
        // Whether the engine counts as version 8 or later is worked out from the directory itself,
        // so the same helper serves both rux81 and rux74.
        auto a = std::make_unique<CVRRUXAdapter>(dir, kBundle, &state(), offline,
                                                 CVRRUXAdapter::isRUXVersion8OrLater(dir));
        a->getRUXVersion();
        // The digests describe the directory as it is at this moment. A test that wants a change
        // accepted makes it before calling engine(); one that wants the run refused makes it
        // afterwards, as EngineThatCannotRunGivesOne does both ways.
        EXPECT_EQ(a->recordEngineDigests(), 0);
        return a;
    }
    bool scenario(const QByteArray &json) { return et::writeScenario(json); }
    QString logText() const { return m_log.text(); }
    bool logHolds(const QString &text) const
    {
        // White space is removed from both the log and the wanted text, so line breaks and padding
        // in log entries do not matter. The search covers the whole log so far; a test that needs
        // a new entry counts occurrences before and after instead.
        static const QRegularExpression space(QStringLiteral("\\s+"));
        return logText().remove(space).contains(QString(text).remove(space));
    }
    // The message ids the emulator received for "AdditionalMessageIDs".
    QStringList messageWrites(size_t from)
    {
        QStringList ids;
        for (const Request &r : requestsSince(from)) {
            // Reads are skipped, as are bodies that do not mention the property, so only writes of
            // message ids count. From KIV.1.0.FakeFirst the pattern takes FakeFirst, and the ids
            // are returned in the order they were sent, repeats included.
            if (r.method == "GET" || r.body.find("AdditionalMessageIDs") == std::string::npos)
                continue;
            static const QRegularExpression id(QStringLiteral("Fake\\w+"));
            auto it = id.globalMatch(QString::fromStdString(r.body));
            while (it.hasNext())
                ids << it.next().captured(0);
        }
        return ids;
    }

    std::unique_ptr<RecordingSleeper> m_sleeper;
    // Declared after the sleeper so that it is destroyed first, even when TearDown has not reset
    // it.
    std::unique_ptr<ScopedTimeSource> m_sleeperScope;
};

TEST_F(EngineRunsTest, ExitCodeAndNodeStatusTables)
{
    auto a = engine();
    // Pairs of exit code and expected status. Negative codes appear a second time in the unsigned
    // form a process exit gives them: -1 and 255 both map to 5, -2 and 254 to 6. Codes without a
    // status of their own, such as 252, 7 and 137, fall back to 1.
    const std::pair<int, int> statuses[] = {{0, 2},   {1, 3},  {2, 1},   {3, 4},  {-1, 5},
                                            {255, 5}, {-2, 6}, {254, 6}, {-3, 7}, {253, 7},
                                            {252, 1}, {7, 1},  {137, 1}};
    for (const auto &c : statuses)
        EXPECT_EQ(a->validateCommandResponse(c.first), c.second) << c.first;
    // The text table differs from the status table: 252 has its own text here, CommandFailed,
    // although its status is the fallback 1. The neighbours -5 and 251 pin the lower end of the
    // known range.
    const std::pair<int, const char *> texts[] = {{0, "Success"},
                                                  {1, "SuccessRebootRequired"},
                                                  {3, "UptoDate"},
                                                  {-1, "GeneralFailure"},
                                                  {255, "GeneralFailure"},
                                                  {-2, "BadParameter"},
                                                  {254, "BadParameter"},
                                                  {-3, "FailedToRunComponent"},
                                                  {253, "FailedToRunComponent"},
                                                  {-4, "CommandFailed"},
                                                  {252, "CommandFailed"},
                                                  {2, "Unknown"},
                                                  {-5, "Unknown"},
                                                  {251, "Unknown"}};
    for (const auto &c : texts)
        EXPECT_EQ(a->convertToZEVNodeStatus(c.first), QString(c.second)) << c.first;
}

// Real deploy runs, which read no report: the exit code alone decides.
TEST_F(EngineRunsTest, DeployRunsMapExitCodesAndSignals)
{
    auto a = engine();
    // Each entry is a fragment of the deploy section: an exit code or a signal that ends the
    // engine. Death by a signal gives 1, the same status as exit codes 2, 7 and 252.
    const struct {
        const char *end;
        int status;
    } cases[] = {{"\"exit\":0", 2},         {"\"exit\":1", 3},          {"\"exit\":2", 1},
                 {"\"exit\":3", 4},         {"\"exit\":255", 5},        {"\"exit\":254", 6},
                 {"\"exit\":253", 7},       {"\"exit\":252", 1},        {"\"exit\":7", 1},
                 {"\"signal\":\"HUP\"", 1}, {"\"signal\":\"QUIT\"", 1}, {"\"signal\":\"SEGV\"", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.end);
        ASSERT_TRUE(scenario(QByteArray("{\"deploy\":{") + c.end + "}}"));
        // The same adapter installs once per case, so a status left over from the run before would
        // show up as a mismatch.
        EXPECT_EQ(a->install(), c.status);
        const QJsonObject record = et::lastRecord();
        EXPECT_EQ(record["operation"].toString(), "deploy");
        EXPECT_TRUE(record["decrypted"].toBool());
    }
    EXPECT_TRUE(logHolds("RUX completed return code : 2"));
}

TEST_F(EngineRunsTest, HangingEngineIsKilledAtItsTimeout)
{
    const QByteArray hang =
        R"({"stage":{"hang":true},"deploy":{"hang":true},"verify":{"hang":true}})";
    ASSERT_TRUE(scenario(hang));
    // The time-outs are in unscaled milliseconds, as the log states them: one hour for an offline
    // deploy and for verify, six hours for an online deploy. The two hours for stage are the value
    // passed to stage() below.
    struct Case {
        const char *name;
        bool offline;
        const char *timeout;
    } cases[] = {{"offline deploy", true, "3600000"},
                 {"online deploy", false, "21600000"},
                 {"verify", false, "3600000"},
                 {"stage", false, "7200000"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The adapter is built at the ordinary test scale; only the run itself gets the extreme
        // one. At 100000 the six hours shrink to 216 ms and one hour to 36 ms.
        auto a = engine(kEngine81, c.offline);
        // Scaled down so far that the long time-outs end at once.
        CGlobal::setTimeScale(100000);
        // Two cases expect the same 3600000 entry, so finding the text alone could be satisfied by
        // an earlier case. The count must rise by exactly one per run.
        const int before = logText().count("Timeout occurred = ");
        int status = 0;
        HIntentList list;
        bool agent = false;
        QString file;
        if (QByteArray(c.name).endsWith("deploy"))
            status = a->install();
        else if (QByteArray(c.name) == "verify")
            status = a->verify(list);
        else
            status = a->stage(list, agent, file, 7200000);
        CGlobal::setTimeScale(100);
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(engineRunning()) << "the engine outlived the run";
        EXPECT_EQ(logText().count("Timeout occurred = "), before + 1);
        EXPECT_TRUE(logHolds(QStringLiteral("Timeout occurred = %1").arg(c.timeout)));
    }
}

TEST_F(EngineRunsTest, EngineThatCannotRunGivesOne)
{
    // Mode 0644: recorded as such, so the file check passes, but no start.
    const QString dir = kStaging + "/noexec";
    QDir(dir).removeRecursively();
    ASSERT_TRUE(et::makeEngineDir(dir, {}));
    // The mode is changed after the directory is made and before engine() records it, so the file
    // check sees nothing different and the run gets as far as the failing start.
    ASSERT_EQ(chmod(QFile::encodeName(dir + "/x64/rux_bin_x64").constData(), 0644), 0);
    auto a = engine(dir);
    QString problem;
    ASSERT_TRUE(a->checkEngineFiles(problem)) << problem.toStdString();
    ASSERT_TRUE(scenario("{}"));
    EXPECT_EQ(a->install(), 1);
    EXPECT_TRUE(et::records().isEmpty());

    // A changed executable: refused before anything starts.
    auto b = engine();
    {
        QFile exe(kEngine81 + "/x64/rux_bin_x64");
        ASSERT_TRUE(exe.open(QIODevice::Append));
        exe.write("x");
    }
    // Taken before verify() so that a helper thread started for the refused run and left behind
    // would change the count.
    const int threads = threadCount();
    HIntentList list;
    EXPECT_EQ(b->verify(list), 1);
    EXPECT_EQ(threadCount(), threads);
    EXPECT_TRUE(et::records().isEmpty()) << "the engine was started";
    EXPECT_FALSE(QFileInfo::exists(kEngine81 + "/verifyinputfile.txt"));
    // The next test lays the engine out afresh.
    QDir(kEngine81).removeRecursively();
    QDir(kEngine74).removeRecursively();
}

// A deploy-finish after the agent died needs the engine's pid; once the
// engine has ended the pid is cleared, so it never names a reused process.
TEST_F(EngineRunsTest, OnlyTheDeployRunKeepsTheEnginePid)
{
    for (const char *run : {"deploy", "stage", "verify"}) {
        SCOPED_TRACE(run);
        et::clearFakeState();
        ASSERT_TRUE(scenario(R"({"stage":{},"verify":{},"deploy":{}})"));
        auto a = engine();
        HIntentList list;
        bool agent = false;
        QString file;
        // Marked after the adapter is built, so only requests made by the run itself are searched
        // for pid writes.
        const size_t from = mark();
        if (QByteArray(run) == "stage")
            a->stage(list, agent, file, 3600000);
        else if (QByteArray(run) == "deploy")
            a->install();
        else
            a->verify(list);
        QStringList pids;
        static const QRegularExpression pid(QStringLiteral("\"VRRUXPID\"\\s*:\\s*(\\d+)"));
        for (const Request &r : requestsSince(from))
            if (r.method != "GET")
                for (auto it = pid.globalMatch(QString::fromStdString(r.body)); it.hasNext();)
                    pids << it.next().captured(1);
        EXPECT_EQ(state().getInt(kVrKiv, "VRRUXPID"), 0);
        if (QByteArray(run) != "deploy") {
            EXPECT_TRUE(pids.isEmpty()) << pids.join(',').toStdString();
            continue;
        }
        QString enginePid;
        // The fake engine keeps records of more than one mode; the one marked "run" belongs to the
        // real run and holds the pid to compare with.
        for (const QJsonObject &r : et::records())
            if (r["mode"].toString() == "run")
                enginePid = QString::number(r["pid"].toInt());
        // Exactly two writes are expected, in this order: for an engine with pid 4321 the list is
        // 4321, 0. A missing zero or a repeated write fails the comparison.
        EXPECT_EQ(pids, (QStringList{enginePid, QStringLiteral("0")}));
    }
}

TEST_F(EngineRunsTest, WhatTheEngineReceives)
{
    ASSERT_TRUE(scenario(R"({"stage":{"report":"x"},"verify":{},"deploy":{}})"));
    struct Case {
        const QString *dir;
        const char *run;
        // Names the environment variable that must carry the bundle path. Stage uses rux_root for
        // the 8.1 directory and vrrux_root for the 7.4 one; a null pointer means that neither may
        // be set, as for deploy and verify.
        const char *rootVariable;
        QStringList arguments;
        const char *inputFile;
    } cases[] = {
        {&kEngine81, "stage", "rux_root", {"-overridedb"}, "stageinputfile.txt"},
        {&kEngine74, "stage", "vrrux_root", {"-overridedb"}, "stageinputfile.txt"},
        {&kEngine81, "deploy", nullptr, {}, "deployinputfile.txt"},
        {&kEngine81, "verify", nullptr, {}, "verifyinputfile.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.run) + " " + c.dir->toStdString());
        et::clearFakeState();
        ASSERT_TRUE(scenario(R"({"stage":{},"verify":{},"deploy":{}})"));
        auto a = engine(*c.dir);
        HIntentList list;
        bool agent = false;
        QString file;
        if (QByteArray(c.run) == "stage")
            a->stage(list, agent, file, 3600000);
        else if (QByteArray(c.run) == "deploy")
            a->install();
        else
            a->verify(list);
        QList<QJsonObject> records;
        for (const QJsonObject &r : et::records())
            if (r["mode"].toString() == "run")
                records << r;
        ASSERT_EQ(records.size(), 1);
        const QJsonObject r = records.first();
        // The engine must get its key line on standard input and not a byte more.
        EXPECT_TRUE(r["key_line"].toBool());
        EXPECT_EQ(r["extra_stdin_bytes"].toInt(), 0);
        // The expected path is made canonical because a process's working directory is reported
        // with symbolic links resolved.
        EXPECT_EQ(r["cwd"].toString(), QFileInfo(*c.dir + "/x64").canonicalFilePath());
        EXPECT_EQ(r["input_mode"].toString(), "600") << "present, private, while read";
        const QString inputPath = *c.dir + "/" + c.inputFile;
        QStringList argv;
        for (const QJsonValue &v : r["argv"].toArray())
            argv << v.toString();
        const QStringList expected = c.arguments + QStringList{"-inputfileenc", inputPath};
        // The program name is dropped before comparing. A stage run is left with -overridedb,
        // -inputfileenc and the path of stageinputfile.txt; deploy and verify have only the last
        // two.
        EXPECT_EQ(argv.mid(1), expected);
        EXPECT_FALSE(QFileInfo::exists(inputPath)) << "the input file outlived the run";
        // Both variables are checked in each case, so setting the other generation's name in
        // addition to the right one fails too.
        for (const char *variable : {"rux_root", "vrrux_root"}) {
            if (c.rootVariable && QByteArray(variable) == c.rootVariable)
                EXPECT_EQ(r[variable].toString(), kBundle) << variable;
            else
                EXPECT_TRUE(r[variable].isNull()) << variable;
        }
    }
}

TEST_F(EngineRunsTest, ProgressReachesTheBmcAndTheThreadEnds)
{
    // Each rewrite lands more than one scaled 10 s cycle (100 ms) apart.
    const QByteArray json =
        "{\"deploy\":{\"progress\":[" + QByteArray("{\"after_ms\":500,\"xml\":") +
        quoted(details("KIV.1.0.FakeFirst")) + "}," +
        "{\"after_ms\":1200,\"xml\":" + quoted(details("KIV.1.0.FakeSecond")) + "}," +
        "{\"after_ms\":1900,\"xml\":" + quoted(details("KIV.1.0.FakeThird")) + "}],\"exit\":0}}";
    ASSERT_TRUE(scenario(json));
    auto a = engine();
    const int threads = threadCount();
    const size_t from = mark();
    EXPECT_EQ(a->install(), 2);
    EXPECT_EQ(threadCount(), threads) << "the progress thread outlived the run";
    // Each report stays in place for several cycles, yet its id may appear only once: the exact
    // list also proves that an unchanged report is not sent again.
    EXPECT_EQ(messageWrites(from), (QStringList{"FakeFirst", "FakeSecond", "FakeThird"}));
    const std::vector<long> sleeps = m_sleeper->sleepsMs();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 300L), sleeps.end())
        << "no 30,000 ms pause (300 ms scaled) after the run";

    // An engine that writes no progress report sends nothing.
    ASSERT_TRUE(scenario("{\"deploy\":{}}"));
    // A fresh mark keeps the three messages of the first run out of the second check.
    const size_t again = mark();
    EXPECT_EQ(a->install(), 2);
    EXPECT_TRUE(messageWrites(again).isEmpty()) << messageWrites(again).join(',').toStdString();
}

TEST_F(EngineRunsTest, StageRun)
{
    const QByteArray one = quoted(report({"System BIOS"}));
    const QByteArray failing = quoted(failedDependencyReport({}));
    const QByteArray failingOne = quoted(failedDependencyReport({"System BIOS"}));
    const QStringList none;
    const QStringList both{"dep-a.rpm", "dep-b.rpm"};
    // The section is the body of "stage" in the scenario. With exit 0, a missing report or two
    // copies of it turn success into 5. Failed dependencies are taken from the report on exit 0
    // and 255 but not on 254, and two copies on 255 yield none.
    const struct {
        QByteArray section;
        int status;
        bool listKept;
        QStringList failed; // the failed dependencies taken from the report
    } cases[] = {
        {"\"exit\":0,\"report\":" + one, 2, false, none},
        {"\"exit\":1,\"report\":" + one, 3, false, none},
        {"\"exit\":254,\"report\":" + one, 6, true, none},
        {"\"exit\":253,\"report\":" + one, 7, true, none},
        {"\"exit\":0,\"report\":" + one + ",\"report_copies\":2", 5, false, none},
        {"\"exit\":0", 5, false, none},
        {"\"exit\":0,\"report\":" + failingOne, 2, false, both},
        // A dry run failing on dependencies: they are known, the run stays
        // failed and the caller's list is not touched, also when the report
        // needs nothing else.
        {"\"exit\":255,\"report\":" + failing, 5, true, both},
        {"\"exit\":255,\"report\":" + failingOne, 5, true, both},
        {"\"exit\":255", 5, true, none},
        {"\"exit\":255,\"report\":" + failing + ",\"report_copies\":2", 5, true, none},
        {"\"exit\":254,\"report\":" + failing, 6, true, none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section.toStdString());
        // A new adapter for each case, so failed dependencies found in one cannot appear in the
        // next.
        auto a = engine();
        // Reports of earlier runs are deleted so that the number of reports the adapter finds
        // depends only on this case's scenario.
        for (const QString &name : QDir(kEngine81).entryList({"*Combined_Report*"}))
            QFile::remove(kEngine81 + "/" + name);
        ASSERT_TRUE(scenario("{\"stage\":{" + c.section + "}}"));
        // The list starts with a recognisable entry. Afterwards it shows whether stage() left the
        // caller's list alone ("kept") or replaced it with the component from the report ("System
        // BIOS").
        HIntentList list{CHIntent::fromJsonText("{\"name\":\"kept\"}")};
        bool agent = false;
        QString file;
        const int status = a->stage(list, agent, file, 3600000);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(logHolds(QStringLiteral("RUX return code while stage is : %1").arg(status)));
        if (c.listKept) {
            ASSERT_EQ(list.size(), 1);
            EXPECT_EQ(list.first()->toJson(),
                      CHIntent::fromJsonText("{\"name\":\"kept\"}")->toJson());
        } else if (c.status != 5) {
            // One entry, not two: the reported component replaces the old content and is not
            // appended to it. For status 5 without listKept, the list's content is left unchecked.
            ASSERT_EQ(list.size(), 1);
            bool ok = false;
            EXPECT_EQ(list.first()->getString("name", ok), "System BIOS");
        }
        EXPECT_FALSE(agent);
        EXPECT_EQ(a->hasFailedDependencies(), !c.failed.isEmpty());
        QStringList failed;
        for (const HSharedPtr &f : a->getFailedDependencyComponents()) {
            bool ok = false;
            failed << f->getString("ComponentFileName", ok);
        }
        EXPECT_EQ(failed.join(',').toStdString(), c.failed.join(',').toStdString());
    }
}

TEST_F(EngineRunsTest, VerifyRun)
{
    auto a = engine();
    // Components to install give 74, and an empty report gives 0. The tw-sata-ahci package is
    // listed but still gives 0. On exit 255 the list comes back empty, where a failed stage would
    // have kept the caller's entry.
    const struct {
        QByteArray section;
        int status;
        QStringList components;
    } cases[] = {
        {"\"report\":" + quoted(report({})), 0, {}},
        {"\"report\":" + quoted(report({"nic-5.1.rpm", "bios-2.3.bin"})),
         74,
         {"nic-5.1.rpm", "bios-2.3.bin"}},
        {"\"report\":" + quoted(report({"tw-sata-ahci-rhel8-x86_64.rpm"})),
         0,
         {"tw-sata-ahci-rhel8-x86_64.rpm"}},
        {"\"exit\":255,\"report\":" + quoted(report({"nic-5.1.rpm"})), 5, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section.toStdString());
        // This clears files and the link left by the case before. QFile::remove does not delete
        // directories.
        for (const QString &name : QDir(kEngine81).entryList({"*Combined_Report*"}))
            QFile::remove(kEngine81 + "/" + name);
        // Old reports: two files (either case of the extension), one folder.
        ASSERT_TRUE(QDir().mkpath(kEngine81 + "/RUX_Combined_Report_dir/inner"));
        for (const char *name : {"RUX_Combined_Report_a.xml", "RUX_Combined_Report_b.XML",
                                 "RUX_Combined_Report_dir/inner/x.xml"}) {
            QFile f(kEngine81 + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // The old reports name a component called stale, so reading one of them in place of
            // the new report would put that name into the result list.
            f.write(report({"stale"}));
        }
        // A link in a folder's place is never followed.
        ASSERT_TRUE(QDir().mkpath("/var/tmp/kiv/outside"));
        ASSERT_TRUE(QFile("/var/tmp/kiv/outside/keep").open(QIODevice::WriteOnly));
        // Creating a link fails when the name is already taken, so one left by an earlier case
        // goes first.
        QFile::remove(kEngine81 + "/RUX_Combined_Report_link");
        ASSERT_TRUE(QFile::link("/var/tmp/kiv/outside", kEngine81 + "/RUX_Combined_Report_link"));
        ASSERT_TRUE(scenario("{\"verify\":{" + c.section + "}}"));
        HIntentList list{CHIntent::fromJsonText("{\"name\":\"kept\"}")};
        // The log grows over the cases, so the removals are counted relative to here. Exactly two
        // are expected, for a.xml and b.XML; the folder has a log entry of its own.
        const int before = logText().count("combinedreport file is removed");
        EXPECT_EQ(a->verify(list), c.status);
        EXPECT_EQ(logText().count("combinedreport file is removed"), before + 2);
        EXPECT_TRUE(logHolds("combinedreport folder is removed"));
        EXPECT_TRUE(logHolds(" combined report files : RUX_Combined_Report_b.XML "));
        EXPECT_FALSE(QFileInfo::exists(kEngine81 + "/RUX_Combined_Report_dir"));
        EXPECT_FALSE(QFileInfo::exists(kEngine81 + "/RUX_Combined_Report_a.xml"));
        EXPECT_TRUE(QFileInfo::exists("/var/tmp/kiv/outside/keep")) << "followed a link";
        QStringList names;
        for (const HSharedPtr &r : list) {
            bool ok = false;
            names << r->getString("name", ok);
        }
        EXPECT_EQ(names, c.components);
        EXPECT_TRUE(logHolds(QStringLiteral("RUX return code while verify is : %1").arg(c.status)));
    }
}

TEST_F(EngineRunsTest, DeployTpmOption)
{
    QString error;
    ASSERT_TRUE(et::rewriteSmbiosTable("--oem224 1", &error)) << error.toStdString();
    // Puts the table back when the test body ends in any way, including the early return of a
    // failed ASSERT, so later tests do not see the changed table.
    struct Absent {
        ~Absent() { (void)et::rewriteSmbiosTable("--oem224 0"); }
    } restore;
    // Either condition is enough for the option: the flag set, or the requestor being vrquarry in
    // any of the spellings tried. Only the last case, flag off and another requestor, must leave
    // it out.
    const struct {
        bool flag;
        const char *requestor;
        bool option;
    } cases[] = {{true, "Appliance", true},
                 {false, "vrquarry", true},
                 {false, "VRQuarry", true},
                 {false, "Appliance", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requestor);
        ASSERT_EQ(state().setBool(kSettings, "TpmByPassFlag", c.flag), 0);
        ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", c.requestor), 0);
        ASSERT_TRUE(scenario("{}"));
        auto a = engine();
        EXPECT_EQ(a->install(), 2);
        // Checks the input as the fake engine recorded it, because the input file itself is gone
        // once the run has ended.
        const QString input = et::lastRecord()["input"].toString();
        EXPECT_EQ(input.contains("TPMBYPASS=YES"), c.option) << input.toStdString();
    }
}

TEST_F(EngineRunsTest, SecretsStayOutOfTheLogs)
{
    // The fake engine prints the password on both output streams, which the adapter logs. The
    // double backslash leaves a JSON escape in the scenario, so the newline appears only when the
    // engine prints the text.
    ASSERT_TRUE(scenario(QByteArray("{\"deploy\":{\"stdout\":\"the password is ") + kPassword +
                         "\\n\",\"stderr\":\"" + kPassword + "\"}}"));
    auto a = engine();
    EXPECT_EQ(a->install(), 2);
    const QJsonObject record = et::lastRecord();
    const QString wrapped = record["key_text"].toString();
    const QString session = record["session_key"].toString();
    // The wrapped key and the session key come from the engine's own record. Both must be present,
    // or the searches below would prove nothing about them.
    ASSERT_FALSE(wrapped.isEmpty());
    ASSERT_FALSE(session.isEmpty());
    EXPECT_TRUE(logHolds("output = [the password is <********>] error = [<********>]"));
    const QString log = logText();
    for (const QString &secret : {QString(kPassword), wrapped, session})
        EXPECT_FALSE(log.contains(secret, Qt::CaseInsensitive)) << secret.toStdString();
    // After the run, every file below the staging and bundle directories is searched as well,
    // hidden ones included, so a secret left behind in a temporary or input file is found.
    QDirIterator it("/var/tmp/kiv", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        for (const QByteArray &secret :
             {QByteArray(kPassword), wrapped.toLatin1(), session.toLatin1()})
            EXPECT_FALSE(text.contains(secret)) << it.filePath().toStdString();
    }
}

// The test-bed driver, as the stage and install commands will see it.
TEST_F(EngineRunsTest, DriverRunsStageVerifyDeploy)
{
    // One scenario serves all three commands, since each takes only its own section. Stage and
    // verify name no exit code and so end with 0.
    const QByteArray json =
        "{\"stage\":{\"report\":" + quoted(report({"System BIOS"})) +
        "},\"verify\":{\"report\":" + quoted(report({"nic-5.1.rpm", "bios-2.3.bin"})) +
        "},\"deploy\":{\"exit\":1}}";
    ASSERT_TRUE(scenario(json));
    // The driver is a separate process, which the scale set in SetUp does not reach; it gets the
    // same factor of 100 through its settings.
    resttest::writeChildSettings(100);
    // The stage records the engine's digests, as the stage command does.
    resttest::Child driver({"/opt/kiv/bin/kiv-rest", "--user", kUser, "-"},
                           {{"KIV_REST_PASSWORD", kPassword},
                            {"KIV_ENGINE_DIR", kEngine81.toStdString()},
                            {"KIV_ENGINE_SOURCE", kBundle.toStdString()}});
    // The order matters: the later commands check the engine files against the digests this one
    // records.
    driver.send("engine stage 7200000");
    driver.send("engine verify");
    driver.send("engine deploy");
    const int status = driver.finish(120000);
    const std::string output = driver.output();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("status: 2\nneeds-install: System BIOS\nagent-component: no\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("status: 74\nneeds-install: nic-5.1.rpm,bios-2.3.bin\n"),
              std::string::npos)
        << output;
    // Exit code 1 of the deploy section becomes status 3. The newline in the searched text keeps a
    // longer number that starts with 3 from matching.
    EXPECT_NE(output.find("status: 3\n"), std::string::npos) << output;
}

} // namespace
