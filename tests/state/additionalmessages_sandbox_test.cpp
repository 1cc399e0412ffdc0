// "AdditionalMessageIDs" between the emulated BMC and the typed state
// interface: the list the BMC holds reads back through a sync as it was
// written, in either of its forms, and decides whether a scheduled
// request is staged again.
#include "stateinterfacefixture.h"

#include "app/deploy/installcommandexecutor.h"
#include "engines/framework/commandexecutor.h"
#include "engines/verify/securityutilitylinux.h"

#include <QStringList>

#include <string>
#include <vector>

using namespace statetest;

namespace {

const QString kMessages = QStringLiteral("AdditionalMessageIDs");

QString registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id;
}

// The stage the deploy runs first: counts its runs.
class CountingStage : public CCommandExecutor
{
public:
    explicit CountingStage(CKIVMetaDataInterface *state) : CCommandExecutor(true, true, state) {}
    int execute() override
    {
        ++runs;
        return 34;
    }
    bool isCommandAllowed() override { return true; }
    int runs = 0;
};

class AdditionalMessagesTest : public StateInterfaceTest
{
protected:
    // The BMC's settings with these members replaced, as a manager or an
    // earlier agent run leaves them.
    void putSettings(const std::function<void(Json::Value &)> &change)
    {
        Json::Value settings = resource(kSettingsPath);
        for (const char *annotation : {"@odata.etag", "@odata.id", "@odata.context"})
            settings.removeMember(annotation);
        change(settings);
        put(kSettingsPath, compact(settings));
    }
    // The ids the typed interface reads, with their arguments: "id[a|b]".
    std::vector<std::string> readBack()
    {
        std::vector<std::string> out;
        for (const HSharedPtr &entry : state().getHIntentList(kSettings, kMessages)) {
            bool ok = false;
            const QString id =
                entry ? entry->getString(QStringLiteral("MessageID"), ok) : QString();
            const QStringList args =
                entry ? entry->getStringList(QStringLiteral("MessageArgs"), ok) : QStringList();
            out.push_back((id + '[' + args.join('|') + ']').toStdString());
        }
        return out;
    }
};

} // namespace

TEST_F(AdditionalMessagesTest, ListOnTheBmcReadsBackAfterASync)
{
    registerAgent();
    const struct {
        const char *name;
        const char *list; // the BMC's "AdditionalMessageIDs"
        std::vector<std::string> expected;
    } cases[] = {
        {"message records with arguments",
         R"([{"MessageID":"KIV.6.7.0.A","MessageArgs":["x","y"]},{"MessageID":"KIV.6.7.0.B"},)"
         R"({"MessageID":""}])",
         {"KIV.6.7.0.A[x|y]", "KIV.6.7.0.B[]", "[]"}},
        {"a text list of ids", R"(["KIV.6.7.0.C","RUX.1.0.D"])", {"KIV.6.7.0.C[]", "RUX.1.0.D[]"}},
        {"an empty list after a full one", "[]", {}},
        {"records again after the empty list",
         R"([{"MessageID":"KIV.6.7.0.E"}])",
         {"KIV.6.7.0.E[]"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putSettings([&](Json::Value &s) { s["AdditionalMessageIDs"] = parse(c.list); });
        restart();
        ASSERT_EQ(state().syncFromZEVToDB(true, false), 0);
        EXPECT_EQ(readBack(), c.expected);
        // Another process reads the same from the document alone.
        restart();
        EXPECT_EQ(readBack(), c.expected);
    }
}

TEST_F(AdditionalMessagesTest, SyncWithoutTheMemberKeepsTheLocalList)
{
    registerAgent();
    HSharedPtr entry(new CHIntent);
    entry->setString(QStringLiteral("MessageID"), QStringLiteral("KIV.6.7.0.Kept"));
    ASSERT_EQ(state().setHIntentList(kSettings, kMessages, HIntentList{entry}), 0);
    putSettings([](Json::Value &s) { s.removeMember("AdditionalMessageIDs"); });
    restart();
    ASSERT_EQ(state().syncFromZEVToDB(true, false), 0);
    EXPECT_EQ(readBack(), std::vector<std::string>{"KIV.6.7.0.Kept[]"});
}

// The engine's progress message is kept locally as a text list; the
// executor's record list written after it replaces it, locally as on the
// BMC, and the write that reports success has stored it.
TEST_F(AdditionalMessagesTest, RecordListReplacesAProgressMessage)
{
    registerAgent();
    const QString progress = registryId(119);
    ASSERT_EQ(state().setAdditionalMessageIds(progress, QString(), false), 0);
    ASSERT_FALSE(readBack().empty());
    EXPECT_EQ(readBack().front(), (progress + "[]").toStdString());

    HSharedPtr failed(new CHIntent);
    failed->setString(QStringLiteral("MessageID"), registryId(111));
    failed->setStringList(QStringLiteral("MessageArgs"), {QStringLiteral("a.rpm,b.rpm")});
    ASSERT_EQ(state().setHIntentList(kSettings, kMessages, HIntentList{failed}), 0);
    const std::vector<std::string> expected{(registryId(111) + "[a.rpm,b.rpm]").toStdString()};
    EXPECT_EQ(readBack(), expected);
    const Json::Value remote = resource(kSettingsPath)["AdditionalMessageIDs"];
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0]["MessageID"].asString(), registryId(111).toStdString());
    restart();
    ASSERT_EQ(state().syncFromZEVToDB(true, false), 0);
    EXPECT_EQ(readBack(), expected);
}

// What the deploy decides from the list a real sync brought in.
TEST_F(AdditionalMessagesTest, RetryMessageFromTheBmcStagesAScheduledRequestAgain)
{
    registerAgent();
    const std::string retry = registryId(71).toStdString();
    const struct {
        const char *status;
        std::string list;
        bool stages;
    } cases[] = {
        {"Scheduled", R"([{"MessageID":")" + retry + R"("},{"MessageID":""}])", true},
        {"Scheduled",
         R"([{"MessageID":")" + registryId(50).toStdString() + R"("},{"MessageID":")" + retry +
             R"("}])",
         true},
        {"Scheduled", R"([")" + retry + R"("])", true},
        {"Scheduled", R"([{"MessageID":")" + registryId(111).toStdString() + R"("}])", false},
        {"Scheduled", "[]", false},
        {"Staged", R"([{"MessageID":")" + retry + R"("}])", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.list);
        putSettings([&](Json::Value &s) {
            s["RequestStatus"] = c.status;
            s["AdditionalMessageIDs"] = parse(c.list);
        });
        restart();
        ASSERT_EQ(state().syncFromZEVToDB(true, false), 0);
        const QString status = state().getString(kSettings, QStringLiteral("RequestStatus"));
        ASSERT_EQ(status, QLatin1String(c.status));
        const auto stage = QSharedPointer<CountingStage>::create(&state());
        CInstallCommandExecutor deploy(
            true, true, &state(), &adapter(), m_rest.get(), stage, CCommandExecutorSharedPtr(),
            CCommandExecutorSharedPtr(), CCommandExecutorSharedPtr(),
            QSharedPointer<CSecurityUtilityLinux>::create(), false, false);
        EXPECT_EQ(deploy.stageIfRequired(status, CKIVMetaDataInterface::getMessageIds(
                                                     state().getHIntentList(kSettings, kMessages))),
                  34);
        EXPECT_EQ(stage->runs, c.stages ? 1 : 0);
    }
}
