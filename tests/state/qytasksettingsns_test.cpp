// The appliance's task settings as read from the BMC: the list and each
// item's properties, baseline settings and task state.
#include "logcapture.h"
#include "state/qytasksettingsns.h"
#include "state/tasksettingsns.h"

#include <gtest/gtest.h>

namespace {

// One task item as JSON, parts left out or changed by the caller.
QString item(const QString &type, const QString &program, const QString &order,
             const QString &state, bool properties = true, bool baseline = true,
             bool results = true)
{
    QString baselineText =
        QStringLiteral("\"BaselineSettings\":{\"Type\":\"%1\"%2%3}")
            .arg(type, program.isNull() ? QString() : ",\"ProgramName\":\"" + program + "\"",
                 order.isNull() ? QString() : ",\"Order\":" + order);
    QString resultsText = state.isNull()
                              ? QStringLiteral("\"TaskResults\":{}")
                              : QStringLiteral("\"TaskResults\":{\"TaskState\":\"%1\"}").arg(state);
    QStringList parts;
    if (baseline)
        parts << baselineText;
    if (results)
        parts << resultsText;
    if (!properties)
        return QStringLiteral("{\"Other\":{}}");
    return QStringLiteral("{\"Properties\":{%1}}").arg(parts.join(','));
}

HSharedPtr record(const QStringList &items)
{
    return CHIntent::fromJsonText(QStringLiteral("{\"TaskSettings\":[%1]}").arg(items.join(',')));
}

TEST(QYTaskSettingsNSTest, ItemTable)
{
    LogCapture log;
    struct Case {
        const char *name;
        QString item;
        bool valid;
        const char *message;
    };
    const QString none;
    const Case cases[] = {
        {"firmware item", item("firmware", none, none, "Pending"), true, nullptr},
        {"bios item", item("bios", "setup.sh", "1", "Running"), true, nullptr},
        {"STORAGE item", item("STORAGE", "cfg", "2", "Idle"), true, nullptr},
        {"BIOS without program", item("BIOS", "", "1", "Pending"), false,
         "Error in ProgramName value  read from vrserversettings/tasksettings namespace is "
         "invalid"},
        {"bios without order", item("bios", "setup.sh", none, "Pending"), false,
         "Error in Order value -3276890 read from vrserversettings/tasksettings namespace is "
         "invalid"},
        {"no properties", item("firmware", none, none, "Pending", false), false,
         "Unable to read Properties from vrserversettings/tasksettings namespace"},
        {"no baseline settings", item("firmware", none, none, "Pending", true, false), false,
         "Unable to read BaselineSettings from vrserversettings/tasksettings namespace"},
        {"no task results", item("firmware", none, none, "Pending", true, true, false), false,
         "Unable to read TaskResults from vrserversettings/tasksettings namespace"},
        {"no task state", item("firmware", none, none, none), false,
         "Unable to read TaskSate from vrserversettings/tasksettings namespace"},
        {"lower-case state", item("firmware", none, none, "pending"), false,
         "TaskSate value pending read from vrserversettings/tasksettings namespace is invalid"},
        {"unknown state", item("firmware", none, none, "Done"), false,
         "TaskSate value Done read from vrserversettings/tasksettings namespace is invalid"},
    };
    for (const Case &c : cases) {
        const QString before = log.text();
        const HSharedPtr r = record({c.item});
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(CQYTaskSettingsNS::validate(r), c.valid) << c.name;
        const QString added = log.text().mid(before.size());
        if (c.message)
            EXPECT_TRUE(added.contains(QString::fromLatin1(c.message)))
                << c.name << ": " << added.toStdString();
        else
            EXPECT_TRUE(added.isEmpty()) << c.name;
    }
}

TEST(QYTaskSettingsNSTest, ListRules)
{
    LogCapture log;
    const QString none;
    // A bad first item spoils a list whose second item is good; both are checked.
    const HSharedPtr mixed =
        record({item("firmware", none, none, "pending"), item("bios", "p", "1", "Bogus")});
    EXPECT_FALSE(CQYTaskSettingsNS::validate(mixed));
    EXPECT_TRUE(log.text().contains("TaskSate value Bogus"));
    EXPECT_TRUE(CQYTaskSettingsNS::validate(
        record({item("firmware", none, none, "Failed"), item("bios", "p", "1", "Activated")})));

    // An empty record list is valid; an empty JSON array reads as a text list.
    HSharedPtr empty(new CQYTaskSettingsNS());
    empty->setHIntentList(QStringLiteral("TaskSettings"), HIntentList(), true);
    EXPECT_TRUE(CQYTaskSettingsNS::validate(empty));
    EXPECT_FALSE(CQYTaskSettingsNS::validate(CHIntent::fromJsonText("{\"TaskSettings\":[]}")));
    EXPECT_FALSE(CQYTaskSettingsNS::validate(CHIntent::fromJsonText("{\"Other\":1}")));
    EXPECT_TRUE(log.text().contains("[WARN]"));
    EXPECT_TRUE(log.text().contains(
        "Unable to read TaskSettings from vrserversettings/tasksettings namespace"));
    EXPECT_TRUE(log.text().contains("[qytasksettingsns:"));
    EXPECT_FALSE(CQYTaskSettingsNS::validate(HSharedPtr()));
}

TEST(TaskSettingsNSTest, AcceptsEverything)
{
    EXPECT_TRUE(CTaskSettingsNS::validate(CHIntent::fromJsonText("{\"TaskSettings\":[]}")));
    EXPECT_TRUE(CTaskSettingsNS::validate(CTaskSettingsNS()));
}

} // namespace
