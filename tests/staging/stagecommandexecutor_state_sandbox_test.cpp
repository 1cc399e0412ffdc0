// The stage's state writer on the real state interface against the
// emulator inside sim/sandbox: what reaches the BMC's "Settings" and the
// console for each outcome under a schedule and after a dry run.
#include "app/staging/stagecommandexecutor.h"
#include "stateinterfacefixture.h"

#include "global.h"
#include "messagekeys.h"

#include <cstdio>

namespace {

using namespace nstest;
using namespace statetest;

// The id comes back through the out parameter, so this wrapper lets it be used directly in an
// expression.
QString registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id;
}

// A minimal failed component: class name and file name only. The expected entries below show that
// the file name is what ends up in the message arguments.
HSharedPtr failedComponent(const QString &fileName)
{
    HSharedPtr c(new CHIntent);
    c->setClassName(QStringLiteral("CFailedDependencyComponents"));
    c->setString(QStringLiteral("ComponentFileName"), fileName);
    return c;
}

// Each test gets a fresh fixture, but the cases within one test share its state and emulator, so
// whatever one case writes is still there when the next begins.
class StageStateTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // This member is static and outlives a single test, so it is cleared here and again in
        // TearDown; otherwise a value left by one test could reach the next.
        CRestAdapter::m_lastOxaMessageId.clear();
        registerAgent();
        put(kAppliancePath, kValidServer);
        restart();
    }
    void TearDown() override
    {
        CRestAdapter::m_lastOxaMessageId.clear();
        StateInterfaceTest::TearDown();
    }

    // Every call builds a new executor on the fixture's own adapter and state. Failed dependencies
    // set on one executor therefore do not carry over to the next case, while the stored settings
    // do.
    std::unique_ptr<CStageCommandExecutor> executor()
    {
        return std::make_unique<CStageCommandExecutor>(
            false, false, &adapter(), &state(), CCommandExecutorSharedPtr(),
            QSharedPointer<CSecurityUtility>(), false, false);
    }

    // The schedule with its options and status code; 0 is idle.
    void schedule(const char *options, int code)
    {
        HSharedPtr s(new CHIntent);
        s->setString("ScheduleOptions", options);
        s->setString("ScheduleStatus", "Idle");
        ASSERT_EQ(state().setHIntent(kSettings, "Schedule", s), 0);
        ASSERT_EQ(state().setScheduleStatus(code), 0);
        // Codes 6 and 7 both count as pending here, yet the writer treats them differently: the
        // table below expects "Scheduled" for a failure under 6 and a plain "StageFailed" under 7.
        ASSERT_EQ(state().isSchedulePending(), code == 6 || code == 7);
    }

    // The BMC's additional entries as (id, arguments joined by "|"); the
    // empty slots are left out.
    std::vector<std::pair<std::string, std::string>> additional()
    {
        std::vector<std::pair<std::string, std::string>> list;
        const Json::Value settings = resource(kSettingsPath);
        for (const Json::Value &e : settings["AdditionalMessageIDs"]) {
            if (e["MessageID"].asString().empty())
                continue;
            // "(none)" marks an entry without a MessageArgs member, so it can be told from one
            // with an empty list, which gives "". Iterating the absent member of a const value
            // yields nothing, so the marker stays as it is.
            std::string args = e.isMember("MessageArgs") ? "" : "(none)";
            // The separator is added only once there is text: "x.rpm" and "y.rpm" become
            // "x.rpm|y.rpm".
            for (const Json::Value &a : e["MessageArgs"])
                args += (args.empty() ? "" : "|") + a.asString();
            list.emplace_back(e["MessageID"].asString(), args);
        }
        return list;
    }
};

TEST_F(StageStateTest, OutcomesUnderScheduleAndFailedDependencies)
{
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // The ids expected in the entries are looked up at run time, so the table does not repeat the
    // registry's text.
    const std::string retry = registryId(71).toStdString();
    const std::string failedDeps = registryId(111).toStdString();
    const std::string noFiles = registryId(44).toStdString();
    struct Case {
        const char *name;
        const char *options;
        int scheduleCode;
        bool failedDependencies;
        // The state handed to the writer; "recorded" is what must be stored, which differs when a
        // waiting schedule turns the outcome into "Scheduled".
        const char *newState;
        int messageId;
        int additionalId;
        QStringList additionalArgs;
        const char *recorded;
        Entries entries;
    };
    // Where both appear, the general entry (retry or failed dependencies) precedes the one for
    // additionalId. The failed components form a single argument, "a.rpm,b.rpm", whereas
    // additionalArgs stay separate, hence "x.rpm|y.rpm".
    const Case cases[] = {
        {"staged while waiting",
         "StageAtDeployTime",
         6,
         false,
         "Staged",
         34,
         112,
         {},
         "Scheduled",
         {}},
        {"activated while waiting",
         "StageImmediatelyAndRetryAtDeployTime",
         6,
         false,
         "Activated",
         34,
         112,
         {},
         "Activated",
         {}},
        // The retry comes first; the failed dependencies are not reported
        // once the state became "Scheduled".
        {"failed while waiting, retry at deploy time",
         "StageImmediatelyAndRetryAtDeployTime",
         6,
         true,
         "StageFailed",
         45,
         44,
         {"x.rpm"},
         "Scheduled",
         {{retry, "(none)"}, {noFiles, "x.rpm"}}},
        {"failed while waiting, no retry",
         "StageAtDeployTime",
         6,
         false,
         "StageFailed",
         45,
         112,
         {},
         "Scheduled",
         {}},
        {"schedule in progress is not waiting",
         "StageImmediatelyAndRetryAtDeployTime",
         7,
         false,
         "StageFailed",
         45,
         112,
         {},
         "StageFailed",
         {}},
        {"failed after a dry run with failed dependencies",
         "StageAtDeployTime",
         0,
         true,
         "StageFailed",
         45,
         44,
         {"x.rpm", "y.rpm"},
         "StageFailed",
         {{failedDeps, "a.rpm,b.rpm"}, {noFiles, "x.rpm|y.rpm"}}},
        {"failed dependencies only on a failure",
         "StageAtDeployTime",
         0,
         true,
         "Staged",
         34,
         112,
         {},
         "Staged",
         {}},
        {"112 adds nothing",
         "StageAtDeployTime",
         0,
         false,
         "StageFailed",
         45,
         112,
         {"ignored"},
         "StageFailed",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the write, because the outcome depends on the schedule in force at that
        // moment.
        schedule(c.options, c.scheduleCode);
        std::unique_ptr<CStageCommandExecutor> e = executor();
        if (c.failedDependencies)
            e->setFailedDependencies(true, {failedComponent("a.rpm"), failedComponent("b.rpm")});
        // The case name makes the text unique, so a match in the output belongs to this case.
        const QString shown = QStringLiteral("outcome of %1").arg(QLatin1String(c.name));
        testing::internal::CaptureStdout();
        const int result = e->setStageStateAndMessage(c.newState, shown, c.messageId, false,
                                                      c.additionalId, c.additionalArgs);
        // Text still held in the stdio buffer has to reach the captured stream before the capture
        // ends.
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        // The message id is returned even if the state was changed: a failure recorded as
        // "Scheduled" still gives 45.
        EXPECT_EQ(result, c.messageId);
        EXPECT_NE(out.find(shown.toStdString() + "\n"), std::string::npos) << out;

        const Json::Value remote = resource(kSettingsPath);
        EXPECT_EQ(remote["RequestStatus"].asString(), c.recorded);
        // The bare key; the additional entries carry the registry's ids.
        EXPECT_EQ(remote["MessageID"].asString(), getMessageKey(c.messageId).toStdString());
        // The local document must agree with the BMC, so a write that reached only one of them
        // fails here.
        EXPECT_EQ(documentObject(kSettingsData)["RequestStatus"].toString().toStdString(),
                  c.recorded);
        // The whole list is compared in order. Since the cases share the emulator, this also shows
        // that old entries are replaced: the retry case leaves two, and the next one expects none.
        EXPECT_EQ(additional(), c.entries);
    }
}

TEST_F(StageStateTest, RefusedWriteShowsNothing)
{
    schedule("StageAtDeployTime", 0);
    std::unique_ptr<CStageCommandExecutor> e = executor();
    // A successful write first gives the BMC a known "Staged", against which the refused writes
    // are compared.
    ASSERT_EQ(e->setStageStateAndMessage("Staged", "first", 34, false, 112, {}), 34);

    // One success id and one failure id, because the result of a refused write differs between
    // them.
    for (int id : {34, 45}) {
        SCOPED_TRACE(id);
        fail("PATCH", kSettingsPath, 500, "{}", 20);
        testing::internal::CaptureStdout();
        const int result =
            e->setStageStateAndMessage("StageFailed", "must not be shown", id, false, 44, {"x"});
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        fail("PATCH", kSettingsPath, 500, "{}", 0);
        // The base's result: 1 for the success id, the id itself else.
        EXPECT_EQ(result, id == 34 ? 1 : 45);
        EXPECT_EQ(out.find("must not be shown"), std::string::npos) << out;
        // The message is kept out of the log as well as off the console, so neither reports a
        // state that was not stored.
        EXPECT_FALSE(logged("must not be shown"));
        EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(), "Staged");
    }
}

// Quiet mode affects the console only: the message is still logged and the state still written.
TEST_F(StageStateTest, QuietExecutorWritesWithoutPrinting)
{
    schedule("StageAtDeployTime", 0);
    // Built directly rather than through executor(), which passes false for all of these flags.
    CStageCommandExecutor e(true, false, &adapter(), &state(), CCommandExecutorSharedPtr(),
                            QSharedPointer<CSecurityUtility>(), true, true);
    EXPECT_TRUE(e.isOffline());
    EXPECT_TRUE(e.isQueuedUpdateMode());
    EXPECT_EQ(e.restAdapter(), &adapter());
    EXPECT_FALSE(e.hasFailedDependencies());
    testing::internal::CaptureStdout();
    EXPECT_EQ(e.setStageStateAndMessage("Staged", "quietly staged", 34, false, 112, {}), 34);
    fflush(stdout);
    // The comparison is with the entire output, so any stray print during the write fails the
    // test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(logged("quietly staged"));
    EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(), "Staged");
}

} // namespace
