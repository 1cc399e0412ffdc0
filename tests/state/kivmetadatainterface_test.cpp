// The typed state interface's rules that need neither the BMC nor the
// real document directory.
#include "rest/kivmetadatainterface.h"

#include <gtest/gtest.h>

namespace {

// Four namespace names map to local document classes. Any other name in the table, even an empty
// one, comes back unchanged, so vrkiv in lower case is not taken for VRKIV.
TEST(StateInterfaceRules, DocumentClassFor)
{
    const struct {
        const char *name;
        const char *document;
    } rows[] = {
        {"VRKIV", "CKIVData"},
        {"Settings", "CKIVSettingsData"},
        {"SystemInventory", "CSystemInventory"},
        {"VrServerSettings", "CQYData"},
        {"vrkiv", "vrkiv"}, // names compare exactly
        {"tasksettings", "tasksettings"},
        {"", ""},
    };
    for (const auto &row : rows)
        EXPECT_EQ(CKIVMetaDataInterface::documentClassFor(row.name), row.document) << row.name;
}

// The array index is the status code. Codes 0, 1 and 9 read as Idle, and so does -1, so a code
// without a name of its own does not produce empty text.
TEST(StateInterfaceRules, ScheduleStatusNames)
{
    const char *const names[] = {"Idle",
                                 "Idle",
                                 "Pending",
                                 "CouldNotHonor",
                                 "WaitingForStageAndDeploy",
                                 "WaitingForRetryStageAndDeploy",
                                 "WaitingForDeploy",
                                 "ScheduleDeployInProgress",
                                 "Completed",
                                 "Idle"};
    for (int code = 0; code <= 9; ++code)
        EXPECT_EQ(CKIVMetaDataInterface::scheduleStatusName(code), names[code]) << code;
    EXPECT_EQ(CKIVMetaDataInterface::scheduleStatusName(-1), "Idle");
}

// The ids must come back in list order, with unusable entries left out and not replaced by empty
// strings.
TEST(StateInterfaceRules, MessageIdsSkipEmptyAndMissingIds)
{
    HIntentList list;
    for (const char *id : {"First", "", "Second"}) {
        HSharedPtr m(new CHIntent);
        m->setString("MessageID", id);
        list << m;
    }
    // A number reads as its text, as every record read gives it.
    HSharedPtr number(new CHIntent);
    number->setInt("MessageID", 7);
    // Neither a null pointer nor a record without a MessageID may stop the walk or add an entry,
    // so six entries yield three ids.
    list << number << HSharedPtr() << HSharedPtr(new CHIntent);
    EXPECT_EQ(CKIVMetaDataInterface::getMessageIds(list), QStringList({"First", "Second", "7"}));
    EXPECT_TRUE(CKIVMetaDataInterface::getMessageIds({}).isEmpty());
}

} // namespace
