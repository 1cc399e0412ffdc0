// The engine progress thread, driven one ten-second cycle at a time by a
// stepped clock, against execution-details files the test writes into
// "/var/log/rux" between cycles. Its messages go through the agent's state
// interface to the emulated BMC on the HTTPS road and are read back from
// the emulator's request log and its "Settings" resource.
#include "stateinterfacefixture.h"

#include "engines/engine/ruxgranularupdate.h"
#include "global.h"
#include "logcapture.h"
#include "recordingauditsink.h"
#include "state/jsoninterface.h"
#include "steppedtimesource.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Drives the progress thread in lockstep with the test. Starting it returns once the thread is in
// its first sleep; the test then writes a report file, and each cycle ends one sleep and returns
// when the next begins. Files therefore change only while the thread sleeps, which is what makes
// exact message counts possible. A new file needs two cycles before its first message, one to be
// chosen and one to be read. To end the thread, a test asks it to stop and then releases its
// sleep, in that order.
const QString kDetails = QStringLiteral("/var/log/rux");

// A progress message as the BMC received it: the first entry of
// "AdditionalMessageIDs" in a write of the settings namespace.
struct Message {
    QString id;
    // Empty when the message carried no arguments.
    QStringList args;
};

// An execution-details report; a null text leaves its element out.
QByteArray details(const char *nodeCode, const char *nodeArgs = nullptr,
                   const char *baselineCode = nullptr)
{
    // An empty text still writes its element, unlike a null one; the sequence test starts with
    // such an empty code. Arguments are ignored when there is no node code, since they sit inside
    // the node.
    QByteArray xml = "<?xml version=\"1.0\"?>\n<executiondetails>\n";
    if (nodeCode) {
        xml += "<noderesults><node><name>localhost</name><status_code>";
        xml += nodeCode;
        xml += "</status_code>";
        if (nodeArgs)
            xml += QByteArray("<status_args>") + nodeArgs + "</status_args>";
        xml += "</node></noderesults>\n";
    }
    if (baselineCode)
        xml += QByteArray("<baselineresults><baseline><status_code>") + baselineCode +
               "</status_code></baseline></baselineresults>\n";
    return xml + "</executiondetails>\n";
}

// Writes a report with a modification time seconds after a fixed instant.
void writeDetails(const QString &name, const QByteArray &xml, int age)
{
    const QString path = kDetails + "/" + name;
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(xml), xml.size());
    // Flushed before the time is set, because a later write of buffered data would replace that
    // time with the current one.
    ASSERT_TRUE(f.flush());
    // The thread detects a change by the modification time, so a rewrite with the same age goes
    // unnoticed. Setting the time explicitly keeps this independent of how fast the test runs.
    ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2026, 1, 5), QTime(8, 0)).addSecs(age),
                              QFileDevice::FileModificationTime));
}

// Whitespace is removed from both the log and the wanted text, so differences in spacing or line
// breaks do not hide a match.
bool logHolds(const LogCapture &log, const QString &text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return log.text().remove(space).contains(QString(text).remove(space));
}

class ProgressThreadTest : public statetest::StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // A fatal failure inside the base setup only leaves that function, so it has to be asked
        // for here before going on.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NO_FATAL_FAILURE(registerAgent());
        // The sleeps are compared as 10000 ms, so the time must run unscaled.
        CGlobal::setTimeScale(1);
        // Files left by an earlier test would be in the list taken at the start and could not be
        // followed.
        QDir(kDetails).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kDetails));
        // Taken after the registration, so its requests are not searched for messages.
        from = mark();
        // Installed last, so that the base setup and the registration still run on the base
        // fixture's time source and do not wait for a step.
        CGlobal::setTimeSource(&clock);
    }
    void TearDown() override
    {
        if (thread) {
            // The stop request goes in before the clock is opened; the thread then wakes with the
            // request already set. Opening the clock lets it run to its end without further steps.
            thread->stop();
            clock.open();
            EXPECT_TRUE(thread->wait(60000));
        }
        // Destroyed before the base teardown, because the thread holds a pointer to the state
        // interface.
        thread.reset();
        // Puts the base fixture's time source back before the stepped clock is destroyed.
        CGlobal::setTimeSource(&m_time);
        StateInterfaceTest::TearDown();
    }

    void start()
    {
        // The list of existing files is taken here. Whatever is in the directory at this moment is
        // excluded for the life of the thread.
        thread = std::make_unique<CRuxGranularUpdate>(
            CRuxGranularUpdate::listExecutionDetailsFiles(), &state());
        thread->start();
        // Waiting for the first sleep makes sure that files written by the test afterwards meet a
        // thread that is already set up.
        ASSERT_TRUE(clock.waitUntilBlocked());
    }
    // One ten-second cycle; returns once the thread sleeps again.
    void cycle() { ASSERT_TRUE(clock.step()); }
    // Starts, lets the first cycle choose the file and the second read it.
    void startFollowing(const QString &name, const QByteArray &xml, int age)
    {
        // The start has to come before the write, otherwise the file would count as an old one and
        // be ignored.
        start();
        writeDetails(name, xml, age);
        cycle();
        cycle();
    }

    // The progress messages that reached the BMC since the test began;
    // the clearing writes in between are left out.
    std::vector<Message> messages()
    {
        std::vector<Message> out;
        for (const statetest::Request &r : requestsSince(from)) {
            std::string path = r.path;
            // Strips trailing slashes but keeps a lone "/", so both spellings of the resource path
            // compare equal.
            while (path.size() > 1 && path.back() == '/')
                path.pop_back();
            // Both methods count as a write, and the path is compared without regard to case.
            if ((r.method != "PATCH" && r.method != "PUT") ||
                strcasecmp(path.c_str(), statetest::kSettingsPath) != 0)
                continue;
            const QJsonObject body = statetest::jsonObject(r.body);
            const QJsonArray list = body["AdditionalMessageIDs"].toArray();
            // An empty list is a write that clears the messages; it is not a message of its own.
            if (list.isEmpty())
                continue;
            const QJsonObject first = list.first().toObject();
            const QString id = first["MessageID"].toString();
            if (id.isEmpty())
                continue;
            QStringList args;
            for (const QJsonValue &a : first["MessageArgs"].toArray())
                args << a.toString();
            out.push_back({id, args});
        }
        return out;
    }
    // The first message the emulator's settings hold now.
    QString heldMessageId()
    {
        // Reads the resource itself and not the request log, so it shows that the write was also
        // applied.
        const Json::Value settings = resource(statetest::kSettingsPath);
        return QString::fromStdString(settings["AdditionalMessageIDs"][0]["MessageID"].asString());
    }

    LogCapture log;
    // One step is 10000 ms, exactly one sleep of the thread. Declared before the thread, so it is
    // destroyed after it.
    SteppedTimeSource clock{10000};
    std::unique_ptr<CRuxGranularUpdate> thread;
    // Position in the request log from which messages are counted.
    size_t from = 0;
};

TEST_F(ProgressThreadTest, FirstMessageOneCycleAfterTheFileIsChosen)
{
    start();
    writeDetails("RUX_Execution_Details_1.xml", details("RUX.Node.Started"), 1);
    cycle();
    EXPECT_TRUE(messages().empty()) << "the first cycle only chooses the file";
    cycle();
    const std::vector<Message> m = messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, "RUX.Node.Started");
    EXPECT_TRUE(m[0].args.isEmpty());
    // Two steps of 10000 ms have passed, so the message belongs to the second cycle and did not
    // come late.
    EXPECT_EQ(CGlobal::monotonicMs(), 20000) << "written in the second cycle";
    EXPECT_EQ(heldMessageId(), "RUX.Node.Started");
    // Two sleeps ended, the third is the one the thread waits in now.
    EXPECT_EQ(clock.sleeps(), (std::vector<qint64>{10000, 10000, 10000}));
    EXPECT_TRUE(logHolds(log, "RUX_Execution_Details xml /var/log/rux/RUX_Execution_Details_1.xml "
                              "exists."));
    EXPECT_TRUE(logHolds(log, "RUX Granular status update Node Status Code is RUX.Node.Started"));
}

TEST_F(ProgressThreadTest, FollowsOnlyAFileCreatedAfterTheStartAndNeverSwitches)
{
    writeDetails("RUX_Execution_Details_old.xml", details("Old.Code"), 50);
    start();
    cycle();
    cycle();
    // The old file gets new content and a newer time, which would be enough for a followed file.
    writeDetails("RUX_Execution_Details_old.xml", details("Old.Changed"), 60);
    cycle();
    EXPECT_TRUE(messages().empty()) << "a file listed at the start is never followed";

    writeDetails("RUX_Execution_Details_new.xml", details("New.Code"), 70);
    cycle(); // chosen
    cycle(); // read
    // Newer than the followed file, and still ignored over two cycles.
    writeDetails("RUX_Execution_Details_newer.xml", details("Newer.Code"), 80);
    cycle();
    cycle();
    // The file is already chosen, so a single cycle is enough to read the change.
    writeDetails("RUX_Execution_Details_new.xml", details("New.Second"), 90);
    cycle();
    std::vector<QString> ids;
    for (const Message &m : messages())
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<QString>{"New.Code", "New.Second"}));
}

// One thread, one reading per row: what each rewrite of the file writes.
TEST_F(ProgressThreadTest, ReadingsInSequence)
{
    // The rows share one thread and the outcome of a row depends on the code, arguments and
    // baseline that earlier rows left behind, so their order cannot be changed.
    struct Row {
        const char *name;
        QByteArray xml;
        bool sameTime;  // rewritten without a new modification time
        // A code ending in DeploymentCompleted with arguments is written as
        // ComponentDeploymentInProgress with its prefix kept: "A.B.DeploymentCompleted" gives
        // "A.B.ComponentDeploymentInProgress". Codes with other endings go out unchanged.
        const char *id; // null: nothing written
        // The argument text is split at the comma: "bios.bin,2.3" arrives as two arguments.
        QStringList args;
    } rows[] = {
        {"completed with new arguments",
         details("A.B.DeploymentCompleted", "bios.bin,2.3"),
         false,
         "A.B.ComponentDeploymentInProgress",
         {"bios.bin", "2.3"}},
        {"same code and arguments again",
         details("A.B.DeploymentCompleted", "bios.bin,2.3"),
         false,
         nullptr,
         {}},
        {"completed with the next component",
         details("A.B.DeploymentCompleted", "nic.rpm,5.1"),
         false,
         "A.B.ComponentDeploymentInProgress",
         {"nic.rpm", "5.1"}},
        {"same time, other content", details("Never.Read"), true, nullptr, {}},
        {"code without arguments",
         details("C.Node.Running", nullptr, "Base.One"),
         false,
         "C.Node.Running",
         {}},
        {"same code: the baseline is examined",
         details("C.Node.Running", nullptr, "Base.One"),
         false,
         "Base.One",
         {}},
        {"changed node code hides the baseline",
         details("D.Node.Next", nullptr, "Base.Two"),
         false,
         "D.Node.Next",
         {}},
        {"unchanged node code, the baseline it hid",
         details("D.Node.Next", nullptr, "Base.Two"),
         false,
         "Base.Two",
         {}},
        {"nothing changed", details("D.Node.Next", nullptr, "Base.Two"), false, nullptr, {}},
        {"a node twice counts as missing",
         "<r><noderesults><node><status_code>X.1</status_code></node><node><status_code>X.2"
         "</status_code></node></noderesults><baselineresults><baseline><status_code>Base.Three"
         "</status_code></baseline></baselineresults></r>",
         false,
         "Base.Three",
         {}},
        {"not xml while the engine writes", "<executiondetails><noderes", false, nullptr, {}},
        {"read again at the next change", details("E.Node.After"), false, "E.Node.After", {}},
        {"completed without a dot",
         details("DeploymentCompleted", "x"),
         false,
         "ComponentDeploymentInProgress",
         {"x"}},
    };
    // An empty first code equals the empty start value: the baseline is read.
    startFollowing("RUX_Execution_Details_1.xml", details("", nullptr, "Base.Zero"), 1);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].id, "Base.Zero");
    // Above the age of 1 used for the first file, so the first row already counts as a change.
    int age = 10;
    // A reading writes at most one message, and a changed node code comes first. C.Node.Running is
    // written while Base.One waits; the next rewrite has the same node code, so the baseline is
    // compared with Base.Zero and Base.One goes out.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = messages().size();
        // Ten seconds more for each row with a new time; the row with the same time keeps the age
        // of the row before it, and its content must not be read.
        if (!r.sameTime)
            age += 10;
        writeDetails("RUX_Execution_Details_1.xml", r.xml, age);
        cycle();
        const std::vector<Message> m = messages();
        if (!r.id) {
            EXPECT_EQ(m.size(), before);
            continue;
        }
        // Exactly one new message, so a row that wrote both the node code and the baseline would
        // fail here.
        ASSERT_EQ(m.size(), before + 1);
        EXPECT_EQ(m.back().id, QString(r.id));
        EXPECT_EQ(m.back().args, r.args);
    }
    // The broken report is logged as an error, and the row after it shows that the thread still
    // reads the next change.
    EXPECT_TRUE(
        logHolds(log, "Error in reading the file /var/log/rux/RUX_Execution_Details_1.xml"));
    EXPECT_TRUE(logHolds(log, "RUX Granular status update Node Args are is nic.rpm,5.1"));
    EXPECT_TRUE(logHolds(log, "RUX Granular status update Baseline Status Code is Base.Three"));
}

TEST_F(ProgressThreadTest, StopDuringASleepReadsAChangedFileOnceMore)
{
    struct Case {
        const char *name;
        bool changed;
        // Messages in total: one from the normal reading, and a second only if the file changed
        // before the stop.
        size_t messages;
    } cases[] = {{"changed", true, 2}, {"unchanged", false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows use the same file name, so the file must be gone before the next thread takes
        // its list.
        QDir(kDetails).removeRecursively();
        QDir().mkpath(kDetails);
        from = mark();
        // A local thread, not the fixture's, because the test ends it itself; the teardown then
        // finds nothing to stop.
        CRuxGranularUpdate t(CRuxGranularUpdate::listExecutionDetailsFiles(), &state());
        t.start();
        ASSERT_TRUE(clock.waitUntilBlocked());
        writeDetails("RUX_Execution_Details_s.xml", details("S.First"), 1);
        // The first step lets the thread choose the file, the second lets it read S.First.
        ASSERT_TRUE(clock.step());
        ASSERT_TRUE(clock.step());
        if (c.changed)
            writeDetails("RUX_Execution_Details_s.xml", details("S.Last"), 2);
        // Set while the thread sleeps. On waking it checks the file once more before it ends, so
        // the last status is not lost.
        t.stop();
        // The thread ends instead of sleeping again, so this step must not wait for another sleep.
        ASSERT_TRUE(clock.step(false));
        ASSERT_TRUE(t.wait(60000));
        EXPECT_EQ(messages().size(), c.messages);
        if (c.changed)
            EXPECT_EQ(messages().back().id, "S.Last");
    }
    EXPECT_TRUE(logHolds(log, "Stopped File Watcher"));
}

TEST_F(ProgressThreadTest, StatusChangesReachTheAuditTrail)
{
    // Installed before the thread starts, so its first lines are already recorded.
    const std::shared_ptr<RecordingAuditSink::State> audit = RecordingAuditSink::install();
    {
        LogCapture local;
        startFollowing("RUX_Execution_Details_1.xml",
                       details("G.Node.Completed", "a.rpm,1.0", "G.Base"), 1);
        // Only the baseline changes. The node code and arguments stay as they were, which lets
        // this reading get as far as the baseline and report G.Base.Done.
        writeDetails("RUX_Execution_Details_1.xml",
                     details("G.Node.Completed", "a.rpm,1.0", "G.Base.Done"), 2);
        cycle();
        thread->stop();
        ASSERT_TRUE(clock.step(false));
        ASSERT_TRUE(thread->wait(60000));
        // Leaves the pointer null, so the teardown does not try to stop a finished thread.
        thread.reset();
        // Hands over the audit lines still waiting, before the sink is removed and its calls are
        // examined.
        CGlobal::mp_logger->flushAudit();
    }
    RecordingAuditSink::uninstall();
    // The texts are joined into one string without whitespace, so a line spread over several calls
    // is still found.
    QString audited;
    for (const auto &call : audit->logs)
        if (call.kind == 7)
            audited += call.text;
    static const QRegularExpression space(QStringLiteral("\\s+"));
    audited.remove(space);
    for (const char *line : {"RUX Granular status update Node Status Code is G.Node.Completed",
                             "RUX Granular status update Node Args are is a.rpm,1.0",
                             "RUX Granular status update Baseline Status Code is G.Base.Done"})
        EXPECT_TRUE(audited.contains(QString(line).remove(space))) << line;
}

TEST_F(ProgressThreadTest, ARefusedWriteDoesNotStopTheThread)
{
    const QString before = heldMessageId();
    // Every request for the settings answers 500.
    fail("", statetest::kSettingsPath, 500, "{}", 100000);
    startFollowing("RUX_Execution_Details_1.xml", details("F.One"), 1);
    writeDetails("RUX_Execution_Details_1.xml", details("F.Two"), 2);
    cycle();
    writeDetails("RUX_Execution_Details_1.xml", details("F.Three"), 3);
    cycle();
    // Three messages have been refused by now, and the thread must still be in its loop.
    EXPECT_TRUE(thread->isRunning());
    EXPECT_TRUE(logHolds(log, "RUX Granular status update Node Status Code is F.Three"))
        << "the thread went on reading";
    EXPECT_FALSE(logHolds(log, "Additional Messsage id is = F.Four"));
    fail("", statetest::kSettingsPath, 500, "{}", 0);
}

// The thread's local message writes and another thread's writes of the
// same settings document hold the document lock: neither loses the other.
TEST_F(ProgressThreadTest, MessagesAndRequestStatusShareTheSettingsDocument)
{
    start();
    // Atomic, because the test thread and the writer thread both use these two without a lock.
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        // The writer has its own interface object, so the two threads meet only at the document.
        CJsonInterface other(false, true, &adapter());
        const char *states[] = {"Pending", "Staging"};
        for (int i = 0; !done; ++i) {
            // Alternating the two values makes each write change the document.
            EXPECT_EQ(other.setString(statetest::kSettingsData, "RequestStatus", states[i % 2],
                                      std::nullopt, true),
                      0);
            ++writes;
        }
        // Written once after the loop, so the final value is known however the threads
        // interleaved.
        EXPECT_EQ(other.setString(statetest::kSettingsData, "RequestStatus", "Staged", std::nullopt,
                                  true),
                  0);
    });
    // The first cycle chooses the file; each later one reads a new code.
    for (int i = 0; i <= 50; ++i) {
        // With i = 0 the file is only chosen; the rewrites from 1 to 50 are each read in their own
        // cycle. That gives 50 messages, the last of them L.Code50.
        writeDetails("RUX_Execution_Details_1.xml",
                     details(QByteArray("L.Code" + QByteArray::number(i)).constData()), i);
        cycle();
    }
    done = true;
    // The writer has to be finished before the document is examined, or its last write could still
    // be on the way.
    writer.join();
    // Guards against a run in which the writer never got to write, which would prove nothing about
    // sharing.
    EXPECT_GT(writes.load(), 0);
    EXPECT_EQ(messages().size(), 50u);
    const QJsonObject document = statetest::content(statetest::kSettingsData);
    EXPECT_EQ(document["RequestStatus"].toString(), "Staged");
    // In the local document the message is held as a plain string, not as the object with
    // arguments that the BMC receives. Finding it beside the writer's status shows that neither
    // write undid the other.
    EXPECT_EQ(document["AdditionalMessageIDs"].toArray(), QJsonArray{"L.Code50"});
}

TEST_F(ProgressThreadTest, NoFileMeansNoMessages)
{
    start();
    // Three cycles over an empty directory; the thread has to keep looking and not give up.
    for (int i = 0; i < 3; ++i)
        cycle();
    EXPECT_TRUE(messages().empty());
    writeDetails("RUX_Execution_Details_late.xml", details("Late.Code"), 5);
    cycle();
    cycle();
    ASSERT_EQ(messages().size(), 1u);
    // Three idle cycles, one to choose the late file and one to read it make five steps of 10000
    // ms.
    EXPECT_EQ(CGlobal::monotonicMs(), 50000);
}

} // namespace
