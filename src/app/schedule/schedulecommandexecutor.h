#pragma once

#include "engines/framework/commandexecutor.h"

#include <QString>

#include <optional>

class CKIVMetaDataInterface;

// The internal schedule command: one decision per service cycle on a
// manager's scheduled stage and deploy, taken against the BMC's clock
// (never the host's). The outcome lives in the schedule status code of
// the state interface; a schedule given up also becomes the request state
// "ScheduleFailed" with a message id.
class CScheduleCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/schedulecommandexecutor";

    // Schedule status codes.
    enum Code {
        Idle = 1,
        Pending = 2,
        CouldNotHonor = 3,
        WaitingForStageAndDeploy = 4,
        WaitingForRetryStageAndDeploy = 5,
        WaitingForDeploy = 6,
        DeployInProgress = 7,
        Completed = 8,
    };

    // stage and deploy are the graph's stage and deploy executors; only
    // their execute is called. The offline flag is kept for the graph's
    // shape; the decisions do not depend on it.
    CScheduleCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                             const CCommandExecutorSharedPtr &stage,
                             const CCommandExecutorSharedPtr &deploy, bool offline);
    ~CScheduleCommandExecutor() override;
    CScheduleCommandExecutor(const CScheduleCommandExecutor &) = delete;
    CScheduleCommandExecutor &operator=(const CScheduleCommandExecutor &) = delete;

    // 0 or 1, or the result of the stage or deploy that ran.
    int execute() override;
    // True while "RequestStatus" is "Pending", "Scheduled" or "Staged".
    bool isCommandAllowed() override;
    bool isOffline() const { return m_offline; }

    // Seconds since the epoch of an ISO 8601 date-time
    // ("YYYY-MM-DDThh:mm[:ss[.fff]]" with "Z", "+hh:mm", "+hhmm" or
    // "+hh", or no zone for UTC); fractions are dropped. None for any
    // other text or a date or time that does not exist.
    static std::optional<qint64> parseDateTime(const QString &text);
    // Whole minutes from now to the scheduled time, truncated toward
    // zero; positive while the time is ahead. None when either does not
    // parse.
    static std::optional<qint64> minutesBetween(const QString &now, const QString &scheduled);

private:
    int stageStep();
    int deployStep();
    // Logs the BMC time that does not parse.
    std::optional<qint64> minutesToSchedule();
    bool isPassed();
    bool isArrived();
    bool isBaselineChanged();
    bool isAutoDeployMode();
    bool isOnDemandOperation();
    int scheduleFailure(int messageId, QList<int> additionalIds,
                        QList<QStringList> additionalArgs = QList<QStringList>());
    // Sets 7, deploys, then 8 (or 7 in a self-update). With a refusal
    // text, a result of 15 or 50 logs it and sets refusedCode instead.
    int deployWithSelfUpdateRule(const QString &refusal, int refusedCode);

    int newSchedule();
    int waitingForDeploy();
    int waitingForStageAndDeploy();
    int deployInProgress();
    // The common end of codes 4, 5 and 6 before the scheduled time.
    int notArrived();
    // Codes 4 to 6: false, with the failure written and its result set,
    // when the scheduled time does not parse.
    bool scheduledTimeValid(int &result);
    int invalidScheduleTime();
    void setCode(int code);

    CKIVMetaDataInterface *mp_state;
    CCommandExecutorSharedPtr mp_stage;
    CCommandExecutorSharedPtr mp_deploy;
    bool m_offline;
    QString m_oxaDateTime;
    QString m_requestStatus;
    QString m_selfUpdateStatus;
};
