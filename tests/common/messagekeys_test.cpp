/*
 * Pins the mapping from numeric message ids to text keys, and the full message id built from such
 * a key. The expected table is written out here and used in both directions: listed ids must give
 * their key, and unlisted ids must give an empty string. A further test scans the ids without
 * consulting the table, to catch repeated keys and a changed total. The last one checks the
 * prefix, which depends on a process-wide flag.
 */
#include "global.h"
#include "messagekeys.h"

#include <QSet>
#include <gtest/gtest.h>

#include <climits>

namespace {

// The registry's whole id-to-key table, row for row.
const struct {
    // The ids have gaps, for example 42, 72 and 110, and a gap is as much a part of the contract
    // as a row. A new id needs a row here and a higher total in the distinctness test.
    int id;
    const char *key;
} kRegistry[] = {
    {7, "ComponentFailedToDeploy"},
    {8, "VRRUXUnSupportedOSError"},
    {17, "StateChangedInServerSettings"},
    {34, "Success"},
    {35, "ClearStagingFailed"},
    {36, "InvalidBaselineUri"},
    {37, "InvalidBaselineUriDetail"},
    {38, "InsufficientDiskSpace"},
    {39, "InsufficientDiskSpaceDetail"},
    {40, "VirtualMediaMountingFailed"},
    {41, "VirtualMediaBusy"},
    {43, "BaselineUriIsNotAnZPK"},
    {44, "BaselineUriIsNotAnZPKDetail"},
    {45, "FileCopyError"},
    {46, "VRRUXExecutionError"},
    {47, "VRRUXInventoryFailed"},
    {48, "VRRUXDeploymentFailed"},
    {49, "VRRUXVersionMismatch"},
    {50, "RuxRunningInstanceFound"},
    {51, "StagingDirectoryValidationFailed"},
    {52, "StagingDirectoryValidationFailedDetail"},
    {53, "StagingDirectoryCreationFailed"},
    {54, "StagingDirectoryCreationFailedDetail"},
    {55, "StagingTimeOutOccurred"},
    {56, "RebootError"},
    {57, "RecoveryStageFailed"},
    {58, "RecoveryDeployFailed"},
    {59, "UnknownDataInVRServerSettings"},
    {64, "ScheduleMissed"},
    {65, "UnsupportedModeForSchedule"},
    {66, "InvalidScheduleTime"},
    {67, "StagedInOnDemandMode"},
    {68, "StagedInAutoMode"},
    {69, "DeployedInOnDemandMode"},
    {70, "DeployedInAutoMode"},
    {71, "RetryStageAtScheduleTime"},
    {73, "RUXSecurityVerficationFailed"},
    {74, "ActivationFailed"},
    {75, "ActivationFailedDetail"},
    {76, "ActivationFailedDueToMissingFiles"},
    {77, "RUXDebrandedVersion"},
    {78, "RUXPreviousVersion"},
    {79, "InstallFailedDueToMissingFiles"},
    {80, "CompSecurityVerficationFailed"},
    {81, "RebootDetectionFailed"},
    {82, "WaitingForUpdateManagerInstruction"},
    {83, "HigherKIVModeIsNeeded"},
    {86, "OxaQueuedUpdatePending"},
    {87, "OxaQueuedUpdateRebootRequired"},
    {88, "OxaQueuedUpdateInProgress"},
    {89, "OxaQueuedUpdateCompleted"},
    {90, "LegacyAndOxaQueuedUpdatesRequested"},
    {91, "OxaQueuedUpdateDisabled"},
    {101, "RUXExecutionError"},
    {102, "RUXInventoryFailed"},
    {103, "RUXDeploymentFailed"},
    {104, "StagedInOnDemandOxaQueuedMode"},
    {105, "StagedInAutoOxaQueuedMode"},
    {106, "DeployedInOnDemandOxaQueuedMode"},
    {107, "DeployedInAutoOxaQueuedMode"},
    {108, "RUXVersionMismatchInHighSecurityMode"},
    {109, "SystemNotInMaintenanceMode"},
    {111, "FailedDependencyComponent"},
    {113, "RebootCouldNotBeHonored"},
    {114, "PendingRequestAccepted"},
    {115, "VirtualMediaMountSuccesfull"},
    {116, "VirtualMediaMountRetry"},
    {117, "CopyingRequiredFiles"},
    {118, "LaunchRUXStaging"},
    {119, "LaunchRUXInstall"},
    {120, "LaunchRUXVerify"},
    {121, "StageComponent"},
    {122, "VerifyStagedFiles"},
    {123, "RebootingSystem"},
    {126, "ComponentUptoDate"},
    {129, "ShutDownError"},
    {130, "ShuttingDown"},
};

TEST(MessageKeys, Table)
{
    for (const auto &row : kRegistry)
        EXPECT_EQ(getMessageKey(row.id), QString(row.key)) << row.id;
}

// Walks through the gaps as well as both sides of the table, then the extreme integers, where an
// offset or index calculation could overflow. Qt treats null and empty strings as equal, so either
// one passes.
TEST(MessageKeys, IdsOutsideTheTableHaveNoKey)
{
    QSet<int> listed;
    for (const auto &row : kRegistry)
        listed.insert(row.id);
    for (int id = -200; id <= 400; ++id) {
        if (!listed.contains(id))
            EXPECT_EQ(getMessageKey(id), QString()) << id;
    }
    for (int id : {INT_MIN, INT_MIN + 1, 100000, INT_MAX})
        EXPECT_EQ(getMessageKey(id), QString()) << id;
}

TEST(MessageKeys, EveryKeyedIdIsDistinct)
{
    QStringList keys;
    for (int id = -5; id < 200; ++id) {
        const QString key = getMessageKey(id);
        // Ids without a key are skipped, as their empty strings would otherwise count as
        // duplicates of each other.
        if (!key.isEmpty()) {
            EXPECT_FALSE(keys.contains(key)) << key.toStdString();
            keys << key;
        }
    }
    EXPECT_EQ(keys.size(), 77); // the rows of the registry table
}

// The generation flag is static and outlives a test, so it is set back to true after each one;
// otherwise the last case, which clears it, would affect tests that run later in the same process.
class MessageIdTest : public ::testing::Test
{
protected:
    void TearDown() override { CGlobal::m_isMk10OrLater = true; }
};

// The flag selects KIV or VRKIV, and the version and key follow. An id without a key, such as 84
// or 0, still gives the prefix with its final dot, so callers can't recognise an unknown id by an
// empty result.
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
        // Starts with old text to show that the output argument is replaced, not appended to.
        QString id = "stale";
        CGlobal::getMessageId(c.id, id);
        EXPECT_EQ(id, QString(c.full));
    }
}

} // namespace
