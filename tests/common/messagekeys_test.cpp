#include "global.h"
#include "messagekeys.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageKeys, Table)
{
    const struct {
        int id;
        const char *key;
    } cases[] = {
        {7, "ComponentFailedToDeploy"},
        {8, "VRRUXUnSupportedOSError"},
        {17, "StateChangedInServerSettings"},
        {34, "Success"},
        {35, "ClearStagingFailed"},
        {36, "InvalidBaselineUri"},
        {41, "VirtualMediaBusy"},
        {43, "BaselineUriIsNotAnZPK"},
        {59, "UnknownDataInVRServerSettings"},
        {64, "ScheduleMissed"},
        {73, "RUXSecurityVerficationFailed"},
        {83, "HigherKIVModeIsNeeded"},
        {86, "OxaQueuedUpdatePending"},
        {87, "OxaQueuedUpdateRebootRequired"},
        {88, "OxaQueuedUpdateInProgress"},
        {89, "OxaQueuedUpdateCompleted"},
        {90, "LegacyAndOxaQueuedUpdatesRequested"},
        {91, "OxaQueuedUpdateDisabled"},
        {101, "RUXExecutionError"},
        {109, "SystemNotInMaintenanceMode"},
        {111, "FailedDependencyComponent"},
        {113, "RebootCouldNotBeHonored"},
        {115, "VirtualMediaMountSuccesfull"},
        {123, "RebootingSystem"},
        {126, "ComponentUptoDate"},
        {129, "ShutDownError"},
        {130, "ShuttingDown"},
        // Ids without a key.
        {0, ""},
        {-1, ""},
        {-34, ""},
        {6, ""},
        {42, ""},
        {60, ""},
        {72, ""},
        {84, ""},
        {85, ""},
        {110, ""},
        {112, ""},
        {124, ""},
        {131, ""},
        {100000, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getMessageKey(c.id), QString(c.key)) << c.id;
}

TEST(MessageKeys, EveryKeyedIdIsDistinct)
{
    QStringList keys;
    for (int id = -5; id < 200; ++id) {
        const QString key = getMessageKey(id);
        if (!key.isEmpty()) {
            EXPECT_FALSE(keys.contains(key)) << key.toStdString();
            keys << key;
        }
    }
    EXPECT_EQ(keys.size(), 77); // the rows of the registry table
}

class MessageIdTest : public ::testing::Test
{
protected:
    void TearDown() override { CGlobal::m_isMk10OrLater = true; }
};

TEST_F(MessageIdTest, PrefixFollowsServerGeneration)
{
    const struct {
        bool mk10;
        int id;
        const char *full;
    } cases[] = {
        {true, 34, "KIV.6.7.0.Success"}, {true, 130, "KIV.6.7.0.ShuttingDown"},
        {true, 84, "KIV.6.7.0."},        {false, 34, "VRKIV.6.7.0.Success"},
        {false, 0, "VRKIV.6.7.0."},
    };
    for (const auto &c : cases) {
        CGlobal::m_isMk10OrLater = c.mk10;
        QString id = "stale";
        CGlobal::getMessageId(c.id, id);
        EXPECT_EQ(id, QString(c.full));
    }
}

} // namespace
