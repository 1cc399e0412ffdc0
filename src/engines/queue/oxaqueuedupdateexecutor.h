#pragma once

#include "engines/framework/commandexecutor.h"
#include "hintent.h"

#include <QDateTime>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CInstall;
class CKIVMetaDataInterface;
class COXAUpdateTask;
class CRestAdapter;
class CSecurityUtility;

// Deploys the components that the BMC's update task queue lists. Every
// operation on an item fills m_itemUpdate, the record written back to it.
class COXAQueuedUpdateExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/oxaqueuedupdateexecutor";
    // ResultLog of an item the agent took.
    static constexpr const char *AGENT_MARK = "!KIV!";
    static constexpr int AUDIT_KIND = 7;

    // Results of execute and of the item operations.
    enum Result {
        ItemHandled = 0,
        NotDone = 1,
        CommandRefused = 15,
        EngineRunning = 50,
        ScheduleExpired = 93,
        ScheduleReached = 94,
        ScheduleNotYet = 95,
        ItemFailed = 96,
        SelfUpdateStarted = 97,
        RebootStarted = 34,
        RebootFailed = 56,
        PowerOffFailed = 129
    };
    // Status ids of MessageID.
    enum StatusId {
        StatusRebootRequired = 87,
        StatusInProgress = 88,
        StatusCompleted = 89,
        StatusDeployedOnDemand = 106,
        StatusDeployedAuto = 107,
        StatusRebootNotHonored = 113
    };
    enum Command {
        ApplyUpdate = 0,
        ResetServer = 1,
        HostPoweroff = 2,
        ResetBmc = 3,
        HardPowerCycle = 4,
        Wait = 5,
        OtherCommand = 6
    };

    static constexpr const char *PRODUCT_NAMESPACE = "VRKIV";
    static constexpr const char *SETTINGS_NAMESPACE = "Settings";
    static constexpr const char *QUEUE_NAMESPACE = "updatetaskqueue";

    // The bytes of ResultLog kept from a component log.
    static constexpr int LOG_TAIL_BYTES = 2048;
    // A configuration text longer than this is refused undecoded.
    static constexpr int MAX_CONFIGURATION_CHARS = 1024 * 1024;

    COXAQueuedUpdateExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                             CRestAdapter *restAdapter,
                             const CCommandExecutorSharedPtr &clearStagingExecutor,
                             const CCommandExecutorSharedPtr &rebootExecutor,
                             const QSharedPointer<CSecurityUtility> &securityUtility,
                             bool rebootAllowed, bool offlineEnvironment,
                             const QString &returnCodeText);
    ~COXAQueuedUpdateExecutor() override;
    COXAQueuedUpdateExecutor(const COXAQueuedUpdateExecutor &) = delete;
    COXAQueuedUpdateExecutor &operator=(const COXAQueuedUpdateExecutor &) = delete;

    int execute() override;
    bool isActivationAllowed() override;
    bool isCommandAllowed() override;

    // ---- judgements of an item or component record ----
    static bool isUpdatableByAgent(const HSharedPtr &record);
    static bool isUefiOnlyComponent(const HSharedPtr &record);
    static bool isBmcOnlyComponent(const HSharedPtr &record);
    static int commandFromText(const QString &text);
    static QString stateTextForResult(int result);
    bool isSelfUpdatePending() const;
    static bool isFailureResult(const HSharedPtr &item);
    static bool isRebootRequiredResult(const HSharedPtr &item);

    // ---- component deployment ----
    // 0 or the installer's result; 96 for every refusal; 97 once the
    // agent's own newer version was handed to the installer.
    int deployComponent(const HSharedPtr &item, bool &selfUpdate, int installTimeoutMs);
    static bool isNewerVersion(const QString &available, const QString &installed);
    // Writes Content to FileName when that lies in an allowed directory.
    bool writeConfigurationFile(const HSharedPtr &configuration);
    static QString tailOfLog(const QString &text);
    // The configuration member decoded into its record; null (with the
    // reason) when it is no Base64 JSON object of a bounded size.
    static HSharedPtr decodeConfiguration(const QString &text, QString &problem);

    // ---- one task-queue item ----
    // Reads an item with its component; the REST code (72: gone).
    int readItem(const QString &uri, HSharedPtr &item);
    // True when a is earlier than b; a time that cannot be read is earlier
    // than any valid one and never earlier than another such time.
    static bool isEarlier(const QDateTime &a, const QDateTime &b);
    // 93 expired, 94 may run, 95 not yet, by the BMC's clock.
    int checkSchedule(const HSharedPtr &item);
    // The BMC's date-time; invalid when it cannot be read. A walk reads it
    // once: later it is that reading moved on by the agent's monotonic
    // clock in whole seconds. A failed read is tried again at the next need.
    QDateTime bmcDateTime();
    // Marks the agent's expired item; the write's code.
    int expireItem(const QString &uri, const HSharedPtr &item);
    // Takes a Pending item of the agent and runs its command. written is
    // false when the item could not be marked (the command did not run);
    // selfUpdate tells that the agent's own installation was started.
    int takeItem(const QString &uri, const HSharedPtr &item, bool &written, bool &selfUpdate);
    // Finishes an item an earlier run left "InProgress" and writes it.
    int finishInterruptedItem(const QString &uri, const HSharedPtr &item);
    int recoverInterruptedItem(const HSharedPtr &item);
    int completeSelfUpdateItem(const HSharedPtr &item);
    // IsSelfUpdate, VRRUXPID and the self-update's record, once its item
    // is written.
    void clearSelfUpdateMarks();
    int powerOffHost(int unused = 0);
    // 0 when the item reached a final state (given in finalState), 1 when
    // the wait ended without one (finalState then 0).
    int waitForItem(const QString &uri, int &finalState);

    // ---- restarts ----
    // 1 when no reboot was started, else the reboot executor's result.
    int resetServer(bool requestedByQueue);
    bool isRebootPerformedSince(const QDateTime &time);
    // A restart since the boot a record names by its text: by the boot id
    // where this host noted the text, else by the time (the recorded time
    // plus the slack before the current boot; unreadable counts earlier).
    static bool isRestartSince(const QString &recordedText, const QDateTime &currentBoot);

    // Poll and grace periods.
    static constexpr int ITEM_POLL_MS = 30000;
    static constexpr qint64 ITEM_WAIT_MS = 3600000;
    static constexpr qint64 ITEM_GONE_MS = 300000;
    static constexpr int MANAGER_GRACE_MS = 30000;
    // A recorded boot time counts as passed only this much later.
    static constexpr int REBOOT_SLACK_SECONDS = 5;
    static constexpr const char *BOOT_TIME_FORMAT = "yyyyMMddhhmmss";

    // ---- accessors the walk and the test bed use ----
    void setStagingDirectory(const QString &path) { m_stagingDirectory = path; }
    QString stagingDirectory() const { return m_stagingDirectory; }
    void setBmcOnlyComponentSeen(int seen) { m_bmcOnlyComponentSeen = seen; }
    bool isRebootAllowed() const { return m_rebootAllowed; }
    bool isRebootNeeded() const { return m_rebootNeeded; }
    bool isFailureSeen() const { return m_failureSeen; }
    bool isOfflineEnvironment() const { return m_offlineEnvironment; }
    QString returnCodeText() const { return m_returnCodeText; }
    int statusId() const { return m_statusId; }
    const QSharedPointer<CHIntent> &itemUpdate() const { return m_itemUpdate; }

    // The settings that widen what a component from the BMC may do.
    QStringList allowedExecutionParameters() const { return m_allowedParameters; }
    void setAllowedExecutionParameters(const QStringList &texts) { m_allowedParameters = texts; }
    void setConfigurationDirectories(const QStringList &dirs) { m_configurationDirectories = dirs; }
    void setAllowUnverifiedDeb(bool allow) { m_allowUnverifiedDeb = allow; }

private:
    void show(const QString &text, int severity, bool audited = true);
    void logInfo(const QString &text, bool audited);
    void logError(const QString &text);
    void logWarn(const QString &text);
    bool audit(const QString &text, int result, const QString &component);
    int refuse(const QString &messageId, bool logUpdatingState = true);
    void setUpdate(const QString &state, const QString &resultLog, const QString &messageId);
    // Writes m_itemUpdate to the item; logs a failure. The write's code.
    int writeItem(const QString &uri);
    // Sleeps a length from the BMC in int-sized pieces; negative is 0.
    static void sleepLong(qint64 milliseconds);
    // The current boot time to whole seconds; false when unreadable.
    static bool currentBootTime(QDateTime &bootTime);
    QString readText(const char *nameSpace, const QString &key) const;
    bool writeText(const char *nameSpace, const QString &key, const QString &value);
    void recordBootTime();
    int finishWaitItem(const HSharedPtr &item);
    // Writes the outcome of a ResetServer or HostPoweroff item; 34 when it
    // was handed over, else 96.
    int handOverOutcome(const QString &uri, int code);
    void setResult(const QString &messageId);
    bool isExecutionParameterAllowed(const QString &text) const;
    bool isInsideConfigurationDirectory(const QString &fileName) const;
    void loadSettings();
    // Before the first item of the agent in a walk; false stops the walk.
    bool runOneTimeSteps();

    CKIVMetaDataInterface *mp_stateInterface;
    CRestAdapter *m_restAdapter;
    CCommandExecutorSharedPtr m_clearStagingExecutor;
    CCommandExecutorSharedPtr m_rebootExecutor;
    COXAUpdateTask *m_updateTask;
    QString m_stagingDirectory;
    bool m_rebootAllowed;
    bool m_rebootNeeded = false;
    bool m_failureSeen = false;
    bool m_offlineEnvironment;
    int m_bmcOnlyComponentSeen = 0;
    QString m_returnCodeText;
    CInstall *m_install;
    QSharedPointer<CHIntent> m_itemUpdate;
    QSharedPointer<CSecurityUtility> m_securityUtility;
    int m_statusId = 1;
    // The walk's reading of the BMC's clock, while a walk runs.
    bool m_walkClock = false;
    QDateTime m_bmcTimeRead;
    qint64 m_bmcReadAtMs = 0;

    QStringList m_allowedParameters;
    QStringList m_configurationDirectories;
    bool m_allowUnverifiedDeb = false;
};
