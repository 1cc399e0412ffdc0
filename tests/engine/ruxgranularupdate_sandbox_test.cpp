// The engine progress thread, driven one ten-second cycle at a time by a
// stepped clock, against execution-details files the test writes into
// "/var/log/rux" between cycles.
#include "global.h"
#include "logcapture.h"
#include "recordingauditsink.h"
#include "ruxgranularupdate.h"
#include "steppedtimesource.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

const QString kDetails = QStringLiteral("/var/log/rux");

struct Message {
    QString id;
    QString args;
    bool split;
    qint64 at; // agent time of the write
};

class RecordingSink : public CRuxGranularUpdate::MessageSink
{
public:
    int setAdditionalMessageIds(const QString &id, const QString &args, bool split) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back({id, args, split, CGlobal::monotonicMs()});
        return m_result;
    }
    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    void setResult(int result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
    }

private:
    std::mutex m_mutex;
    std::vector<Message> m_messages;
    int m_result = 0;
};

// An execution-details report; a null text leaves its element out.
QByteArray details(const char *nodeCode, const char *nodeArgs = nullptr,
                   const char *baselineCode = nullptr)
{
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
    ASSERT_TRUE(f.flush());
    ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2026, 1, 5), QTime(8, 0)).addSecs(age),
                              QFileDevice::FileModificationTime));
}

bool logHolds(const LogCapture &log, const QString &text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return log.text().remove(space).contains(QString(text).remove(space));
}

class ProgressThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD"))
            << "this test writes /var/log/rux and must run inside sim/sandbox";
        CGlobal::setTimeScale(1);
        QDir(kDetails).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kDetails));
        CGlobal::setTimeSource(&clock);
    }
    void TearDown() override
    {
        if (thread) {
            thread->stop();
            clock.open();
            EXPECT_TRUE(thread->wait(60000));
        }
        CGlobal::setTimeSource(nullptr);
    }

    void start()
    {
        thread = std::make_unique<CRuxGranularUpdate>(
            CRuxGranularUpdate::listExecutionDetailsFiles(), &sink);
        thread->start();
        ASSERT_TRUE(clock.waitUntilBlocked());
    }
    // One ten-second cycle; returns once the thread sleeps again.
    void cycle() { ASSERT_TRUE(clock.step()); }
    // Starts, lets the first cycle choose the file and the second read it.
    void startFollowing(const QString &name, const QByteArray &xml, int age)
    {
        start();
        writeDetails(name, xml, age);
        cycle();
        cycle();
    }

    LogCapture log;
    SteppedTimeSource clock{10000};
    RecordingSink sink;
    std::unique_ptr<CRuxGranularUpdate> thread;
};

TEST_F(ProgressThreadTest, FirstMessageOneCycleAfterTheFileIsChosen)
{
    start();
    writeDetails("RUX_Execution_Details_1.xml", details("RUX.Node.Started"), 1);
    cycle();
    EXPECT_TRUE(sink.messages().empty()) << "the first cycle only chooses the file";
    cycle();
    const std::vector<Message> m = sink.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, "RUX.Node.Started");
    EXPECT_EQ(m[0].args, "");
    EXPECT_FALSE(m[0].split);
    EXPECT_EQ(m[0].at, 20000);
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
    writeDetails("RUX_Execution_Details_old.xml", details("Old.Changed"), 60);
    cycle();
    EXPECT_TRUE(sink.messages().empty()) << "a file listed at the start is never followed";

    writeDetails("RUX_Execution_Details_new.xml", details("New.Code"), 70);
    cycle(); // chosen
    cycle(); // read
    writeDetails("RUX_Execution_Details_newer.xml", details("Newer.Code"), 80);
    cycle();
    cycle();
    writeDetails("RUX_Execution_Details_new.xml", details("New.Second"), 90);
    cycle();
    std::vector<QString> ids;
    for (const Message &m : sink.messages())
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<QString>{"New.Code", "New.Second"}));
}

// One thread, one reading per row: what each rewrite of the file writes.
TEST_F(ProgressThreadTest, ReadingsInSequence)
{
    struct Row {
        const char *name;
        QByteArray xml;
        bool sameTime;  // rewritten without a new modification time
        const char *id; // null: nothing written
        const char *args;
        bool split;
    } rows[] = {
        {"completed with new arguments", details("A.B.DeploymentCompleted", "bios.bin,2.3"), false,
         "A.B.ComponentDeploymentInProgress", "bios.bin,2.3", true},
        {"same code and arguments again", details("A.B.DeploymentCompleted", "bios.bin,2.3"), false,
         nullptr, nullptr, false},
        {"completed with the next component", details("A.B.DeploymentCompleted", "nic.rpm,5.1"),
         false, "A.B.ComponentDeploymentInProgress", "nic.rpm,5.1", true},
        {"same time, other content", details("Never.Read"), true, nullptr, nullptr, false},
        {"code without arguments", details("C.Node.Running", nullptr, "Base.One"), false,
         "C.Node.Running", "", false},
        {"same code: the baseline is examined", details("C.Node.Running", nullptr, "Base.One"),
         false, "Base.One", "", false},
        {"changed node code hides the baseline", details("D.Node.Next", nullptr, "Base.Two"), false,
         "D.Node.Next", "", false},
        {"unchanged node code, the baseline it hid", details("D.Node.Next", nullptr, "Base.Two"),
         false, "Base.Two", "", false},
        {"nothing changed", details("D.Node.Next", nullptr, "Base.Two"), false, nullptr, nullptr,
         false},
        {"a node twice counts as missing",
         "<r><noderesults><node><status_code>X.1</status_code></node><node><status_code>X.2"
         "</status_code></node></noderesults><baselineresults><baseline><status_code>Base.Three"
         "</status_code></baseline></baselineresults></r>",
         false, "Base.Three", "", false},
        {"not xml while the engine writes", "<executiondetails><noderes", false, nullptr, nullptr,
         false},
        {"read again at the next change", details("E.Node.After"), false, "E.Node.After", "",
         false},
        {"completed without a dot", details("DeploymentCompleted", "x"), false,
         "ComponentDeploymentInProgress", "x", true},
    };
    // An empty first code equals the empty start value: the baseline is read.
    startFollowing("RUX_Execution_Details_1.xml", details("", nullptr, "Base.Zero"), 1);
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0].id, "Base.Zero");
    int age = 10;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = sink.messages().size();
        if (!r.sameTime)
            age += 10;
        writeDetails("RUX_Execution_Details_1.xml", r.xml, age);
        cycle();
        const std::vector<Message> m = sink.messages();
        if (!r.id) {
            EXPECT_EQ(m.size(), before);
            continue;
        }
        ASSERT_EQ(m.size(), before + 1);
        EXPECT_EQ(m.back().id, QString(r.id));
        EXPECT_EQ(m.back().args, QString(r.args));
        EXPECT_EQ(m.back().split, r.split);
    }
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
        size_t messages;
    } cases[] = {{"changed", true, 2}, {"unchanged", false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink local;
        QDir(kDetails).removeRecursively();
        QDir().mkpath(kDetails);
        CRuxGranularUpdate t(CRuxGranularUpdate::listExecutionDetailsFiles(), &local);
        t.start();
        ASSERT_TRUE(clock.waitUntilBlocked());
        writeDetails("RUX_Execution_Details_s.xml", details("S.First"), 1);
        ASSERT_TRUE(clock.step());
        ASSERT_TRUE(clock.step());
        if (c.changed)
            writeDetails("RUX_Execution_Details_s.xml", details("S.Last"), 2);
        t.stop();
        ASSERT_TRUE(clock.step(false));
        ASSERT_TRUE(t.wait(60000));
        EXPECT_EQ(local.messages().size(), c.messages);
        if (c.changed)
            EXPECT_EQ(local.messages().back().id, "S.Last");
    }
    EXPECT_TRUE(logHolds(log, "Stopped File Watcher"));
}

TEST_F(ProgressThreadTest, StatusChangesReachTheAuditTrail)
{
    const std::shared_ptr<RecordingAuditSink::State> audit = RecordingAuditSink::install();
    {
        LogCapture local;
        startFollowing("RUX_Execution_Details_1.xml",
                       details("G.Node.Completed", "a.rpm,1.0", "G.Base"), 1);
        writeDetails("RUX_Execution_Details_1.xml",
                     details("G.Node.Completed", "a.rpm,1.0", "G.Base.Done"), 2);
        cycle();
        thread->stop();
        ASSERT_TRUE(clock.step(false));
        ASSERT_TRUE(thread->wait(60000));
        thread.reset();
        CGlobal::mp_logger->flushAudit();
    }
    RecordingAuditSink::uninstall();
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
    sink.setResult(500);
    startFollowing("RUX_Execution_Details_1.xml", details("F.One"), 1);
    writeDetails("RUX_Execution_Details_1.xml", details("F.Two"), 2);
    cycle();
    const std::vector<Message> m = sink.messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].id, "F.Two");
    EXPECT_TRUE(thread->isRunning());
}

TEST_F(ProgressThreadTest, NoFileMeansNoMessages)
{
    start();
    for (int i = 0; i < 3; ++i)
        cycle();
    EXPECT_TRUE(sink.messages().empty());
    writeDetails("RUX_Execution_Details_late.xml", details("Late.Code"), 5);
    cycle();
    cycle();
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0].at, 50000);
}

} // namespace
