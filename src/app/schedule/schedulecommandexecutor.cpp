/*
 * Takes one step of a scheduled stage and deploy per call. execute() copies the BMC clock, the
 * request status and the self-update status into members, then picks a handler by the stored
 * schedule status code. The handlers compare that clock with the scheduled time, run the stage or
 * deploy executor they were given and store the next code; progress between calls lives in the
 * state interface, not in this object. The members have to be filled before a handler runs,
 * because the time checks and deployInProgress() read them instead of asking the interface again.
 */
#include "schedulecommandexecutor.h"

#include "rest/kivmetadatainterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "messagekeys.h"

#include <QDate>

#include <initializer_list>

#define SCHEDULE_LOG(level, message)                                                               \
    KIV_LOG_AS(CScheduleCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);
const QString kAppliance = QString(KIVConst::NS_VRSERVERSETTINGS);

// Results of the stage and deploy executors that are told apart here. 15 and 50 both count as a
// refusal; any other stage result except 34 is a stage failure.
constexpr int kSuccess = 34;
constexpr int kRefused = 15;
constexpr int kEngineRunning = 50;
// From here on the numbers are message ids written with the schedule's outcome, not results
// compared with a sub-executor's.
constexpr int kScheduleMissed = 64;
constexpr int kUnsupportedMode = 65;
constexpr int kInvalidScheduleTime = 66;
// The scheduled time may be this many whole minutes behind and still count.
constexpr qint64 kLateMinutes = 15;

const QString kDeployRefused = QStringLiteral("Deploy not permitted at this moment.");
const QString kStageDeployRefused = QStringLiteral("Stage/Deploy not permitted at this moment.");
const QString kMissedText = QStringLiteral(
    "Unable to honor the schedule request, it can happen if service is not running or the mode "
    "is not AutoDeploy/AutoDeployReboot at the schedule time.");

bool same(const QString &value, const char *text)
{
    return value.compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
}

bool oneOf(const QString &value, std::initializer_list<const char *> texts)
{
    for (const char *text : texts)
        if (same(value, text))
            return true;
    return false;
}

// A refusal does not end the schedule: the callers keep or restore a code that execute() acts on
// again, so the same step is retried on a later call.
bool refusedBySubExecutor(int result)
{
    return result == kRefused || result == kEngineRunning;
}

// Reads exactly count decimal digits at pos.
bool digits(const QString &text, int &pos, int count, int &value)
{
    if (pos + count > text.size())
        return false;
    // Built digit by digit: "45" gives 0 * 10 + 4 = 4, then 4 * 10 + 5 = 45. A failure may leave a
    // partial value behind, but pos moves only on success.
    value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text.at(pos + i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - '0');
    }
    pos += count;
    return true;
}

// On a mismatch pos stays where it was, which lets parseDateTime() use this for an optional
// character by ignoring the result.
bool expect(const QString &text, int &pos, char c)
{
    if (pos >= text.size() || text.at(pos) != QLatin1Char(c))
        return false;
    ++pos;
    return true;
}

} // namespace

CScheduleCommandExecutor::CScheduleCommandExecutor(bool quietMode, bool secondQuiet,
                                                   CKIVMetaDataInterface *state,
                                                   const CCommandExecutorSharedPtr &stage,
                                                   const CCommandExecutorSharedPtr &deploy,
                                                   bool offline)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_state(state), mp_stage(stage),
      mp_deploy(deploy), m_offline(offline)
{
}

CScheduleCommandExecutor::~CScheduleCommandExecutor() = default;

// ---------------------------------------------------------------- time

std::optional<qint64> CScheduleCommandExecutor::parseDateTime(const QString &text)
{
    // pos is the one cursor through the text; each successful helper moves it on, and the ||
    // chains stop at the first part that does not fit.
    int pos = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !digits(text, pos, 2, day))
        return std::nullopt;
    if (!expect(text, pos, 'T') || !digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
        !digits(text, pos, 2, minute))
        return std::nullopt;
    if (pos < text.size() && text.at(pos) == QLatin1Char(':')) {
        ++pos;
        if (!digits(text, pos, 2, second))
            return std::nullopt;
        if (pos < text.size() &&
            (text.at(pos) == QLatin1Char('.') || text.at(pos) == QLatin1Char(','))) {
            ++pos;
            const int start = pos;
            // isDigit() also accepts digits of other scripts, so the 0x80 bound limits the
            // fraction to ASCII. A separator without a digit after it is refused below.
            while (pos < text.size() && text.at(pos).isDigit() && text.at(pos).unicode() < 0x80)
                ++pos;
            if (pos == start)
                return std::nullopt;
        }
    }
    int offsetSeconds = 0;
    if (pos < text.size()) {
        const QChar sign = text.at(pos++);
        if (sign == QLatin1Char('Z')) {
            // UTC.
        } else if (sign == QLatin1Char('+') || sign == QLatin1Char('-')) {
            int zoneHours = 0, zoneMinutes = 0;
            if (!digits(text, pos, 2, zoneHours))
                return std::nullopt;
            // "+02" ends here with zoneMinutes 0. Anything further must be two minute digits with
            // an optional colon before them, so "+02:" and "+023" are refused.
            if (pos < text.size()) {
                (void)expect(text, pos, ':');
                if (!digits(text, pos, 2, zoneMinutes))
                    return std::nullopt;
            }
            if (zoneHours > 23 || zoneMinutes > 59)
                return std::nullopt;
            // The sign covers hours and minutes together: "-05:30" gives (5 * 3600 + 30 * 60) * -1
            // = -19800.
            offsetSeconds =
                (zoneHours * 3600 + zoneMinutes * 60) * (sign == QLatin1Char('-') ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    // Text left over after a complete date-time, such as a blank behind the "Z", makes the whole
    // value invalid.
    if (pos != text.size())
        return std::nullopt;
    // digits() checks the form only. QDate refuses days such as February 30, and a leap second
    // written as 60 is refused too.
    const QDate date(year, month, day);
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // Counting whole days keeps the host's time zone out of the result. The offset is subtracted
    // because a zone ahead of UTC shows a later clock: 1970-01-02T01:00+01:00 gives 1 * 86400 +
    // 3600 - 3600 = 86400.
    const qint64 days = date.toJulianDay() - QDate(1970, 1, 1).toJulianDay();
    return days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
}

std::optional<qint64> CScheduleCommandExecutor::minutesBetween(const QString &now,
                                                               const QString &scheduled)
{
    // Part minutes vanish on both sides of the schedule: 59 seconds ahead gives 0 and counts as
    // arrived, while 959 seconds late gives -15 and is still inside kLateMinutes.
    const std::optional<qint64> from = parseDateTime(now);
    const std::optional<qint64> to = parseDateTime(scheduled);
    if (!from || !to)
        return std::nullopt;
    // Integer division truncates toward zero.
    return (*to - *from) / 60;
}

// Measures from the clock copied into m_oxaDateTime, so a caller that has let time go by must
// refresh that member first. Without a result, isPassed() and isArrived() are both false.
std::optional<qint64> CScheduleCommandExecutor::minutesToSchedule()
{
    if (!parseDateTime(m_oxaDateTime)) {
        SCHEDULE_LOG(
            CLogger::INFO,
            QStringLiteral("Oxa DateTime [%1] is not valid at this moment.").arg(m_oxaDateTime));
        return std::nullopt;
    }
    // A scheduled time that does not parse is never near: nothing is
    // started at a time the manager did not give.
    return minutesBetween(m_oxaDateTime, mp_state->getScheduledDateTime());
}

bool CScheduleCommandExecutor::isPassed()
{
    const std::optional<qint64> minutes = minutesToSchedule();
    // The bound meets the one in isArrived() without a gap: at -15 the time has arrived, at -16 it
    // has passed.
    if (!minutes || *minutes >= -kLateMinutes)
        return false;
    SCHEDULE_LOG(CLogger::INFO,
                 QStringLiteral("Scheduled time passed by %1 minutes.").arg(-*minutes));
    return true;
}

bool CScheduleCommandExecutor::isArrived()
{
    const std::optional<qint64> minutes = minutesToSchedule();
    if (!minutes)
        return false;
    if (*minutes > 0) {
        SCHEDULE_LOG(
            CLogger::INFO,
            QStringLiteral("Waiting .... %1 minutes left for schedule time.").arg(*minutes));
        return false;
    }
    if (*minutes < -kLateMinutes)
        return false;
    SCHEDULE_LOG(
        CLogger::INFO,
        QStringLiteral("Schedule time arrived with %1 minutes difference in scheduled time.")
            .arg(*minutes));
    return true;
}

// ---------------------------------------------------------------- checks

bool CScheduleCommandExecutor::isCommandAllowed()
{
    // Read afresh rather than taken from m_requestStatus, so the answer reflects the state at the
    // time of the call.
    const QString request = mp_state->getString(kSettings, QStringLiteral("RequestStatus"));
    if (oneOf(request, {"Pending", "Scheduled", "Staged"}))
        return true;
    SCHEDULE_LOG(
        CLogger::INFO,
        QStringLiteral("Command is not allowed when the request status is %1.").arg(request));
    return false;
}

bool CScheduleCommandExecutor::isBaselineChanged()
{
    QString agent = mp_state->getString(kSettings, QStringLiteral("UriBaseline"));
    QString appliance = mp_state->getString(kAppliance, QStringLiteral("BaselineUri"));
    // The full URIs are compared before the masking, so a change in the credentials alone also
    // counts as a changed baseline. The masked copies are for the log.
    if (agent.compare(appliance, Qt::CaseInsensitive) == 0)
        return false;
    CGlobal::maskUriCredentials(appliance);
    CGlobal::maskUriCredentials(agent);
    SCHEDULE_LOG(
        CLogger::INFO,
        QStringLiteral("Baseline URI has been changed from %1 to %2 in onDemand command/mode.")
            .arg(appliance, agent));
    return true;
}

bool CScheduleCommandExecutor::isAutoDeployMode()
{
    return oneOf(mp_state->getString(kVrKiv, QStringLiteral("Mode")),
                 {"autodeploy", "autodeployreboot"});
}

bool CScheduleCommandExecutor::isOnDemandOperation()
{
    const HSharedPtr appliance = mp_state->getQYData();
    bool ok = false;
    const HSharedPtr installState =
        appliance ? appliance->getHIntent(QStringLiteral("InstallState"), ok) : HSharedPtr();
    // ok stays false when there is no appliance data, so this one test covers missing data, a
    // failed lookup and a null object. Each of them is taken as an on-demand operation.
    if (!ok || !installState)
        return true;
    const QString state = installState->getString(QStringLiteral("State"), ok);
    // The order matters: "Pending" still belongs to the schedule even if the baseline has changed,
    // whereas the waiting states below do so only with an unchanged baseline. These comparisons
    // are case-sensitive, unlike same().
    if (state == QLatin1String("Pending"))
        return false;
    if (isBaselineChanged())
        return true;
    for (const char *waiting : {"Scheduled", "Staged", "Staging", "StageFailed"})
        if (state == QLatin1String(waiting))
            return false;
    return true;
}

// ---------------------------------------------------------------- steps

int CScheduleCommandExecutor::stageStep()
{
    SCHEDULE_LOG(CLogger::INFO, QStringLiteral("Performing schedule stage."));
    // The 1 returned here is neither success nor a refusal, so newSchedule() handles a missing
    // executor like a failed stage.
    if (!mp_stage) {
        SCHEDULE_LOG(CLogger::ERROR, QStringLiteral("No stage executor for the schedule."));
        return 1;
    }
    const int result = mp_stage->execute();
    SCHEDULE_LOG(CLogger::INFO, QStringLiteral("Schedule stage completed with return code : %1.")
                                    .arg(getMessageKey(result)));
    return result;
}

int CScheduleCommandExecutor::deployStep()
{
    SCHEDULE_LOG(CLogger::INFO, QStringLiteral("Performing schedule deploy."));
    if (!mp_deploy) {
        SCHEDULE_LOG(CLogger::ERROR, QStringLiteral("No deploy executor for the schedule."));
        return 1;
    }
    const int result = mp_deploy->execute();
    SCHEDULE_LOG(CLogger::INFO, QStringLiteral("Schedule deploy completed with return code %1.")
                                    .arg(getMessageKey(result)));
    return result;
}

void CScheduleCommandExecutor::setCode(int code)
{
    (void)mp_state->setScheduleStatus(code);
}

int CScheduleCommandExecutor::scheduleFailure(int messageId, QList<int> additionalIds,
                                              QList<QStringList> additionalArgs)
{
    // CouldNotHonor has no handler in execute(), so this ends the schedule. The result is that of
    // writing the state and message; several callers turn its 0 into 1 so that giving up is not
    // reported as 0.
    setCode(CouldNotHonor);
    return setStateAndMessage(QStringLiteral("ScheduleFailed"), messageId, additionalIds, false,
                              QStringList(), additionalArgs, QString());
}

int CScheduleCommandExecutor::deployWithSelfUpdateRule(const QString &refusal, int refusedCode)
{
    // Stored before the deploy starts, so that an agent restarted by its own update in the middle
    // of it finds DeployInProgress and goes on in deployInProgress().
    setCode(DeployInProgress);
    const int result = deployStep();
    // Restores the code the caller was waiting in; waitingForDeploy(), for example, gets 6 back
    // after a result of 15.
    if (refusedBySubExecutor(result) && !refusal.isEmpty()) {
        SCHEDULE_LOG(CLogger::INFO, refusal);
        setCode(refusedCode);
        return result;
    }
    // Asked after the deploy has returned. The code then stays DeployInProgress, since the
    // remaining work is left to a later call.
    if (mp_state->getBool(kVrKiv, QStringLiteral("IsSelfUpdate"))) {
        SCHEDULE_LOG(CLogger::INFO,
                     QStringLiteral("This is self update case, deploy is in progress."));
        return result;
    }
    setCode(Completed);
    return result;
}

int CScheduleCommandExecutor::invalidScheduleTime()
{
    const QString scheduled = mp_state->getScheduledDateTime();
    SCHEDULE_LOG(CLogger::INFO,
                 QStringLiteral("Schedule time is not valid, can not accept the request."));
    const int written =
        scheduleFailure(kInvalidScheduleTime, {kInvalidScheduleTime}, {QStringList{scheduled}});
    return written != 0 ? written : 1;
}

bool CScheduleCommandExecutor::scheduledTimeValid(int &result)
{
    // Has to come before isArrived(): with a time that does not parse, neither isArrived() nor
    // isPassed() becomes true, and the schedule could keep waiting without end.
    if (parseDateTime(mp_state->getScheduledDateTime()))
        return true;
    result = invalidScheduleTime();
    return false;
}

// ---------------------------------------------------------------- codes

int CScheduleCommandExecutor::newSchedule()
{
    if (!parseDateTime(mp_state->getScheduledDateTime()))
        return invalidScheduleTime();

    const QString option = mp_state->getScheduleOptions();
    // Checked before the option is looked at, so even an immediate stage is not started for a
    // schedule more than 15 minutes late.
    if (isPassed()) {
        const int written = scheduleFailure(kScheduleMissed, {kScheduleMissed});
        SCHEDULE_LOG(CLogger::ERROR,
                     QStringLiteral("Unable to honor the schedule request, it can happen if "
                                    "schedule time selected is already passed."));
        return written != 0 ? written : 1;
    }

    const bool stageOnly = same(option, "StageImmediately");
    if (!stageOnly && !same(option, "StageImmediatelyAndRetryAtDeployTime")) {
        // Any other option stages nothing now. The code is stored before the time check, so if the
        // time has not arrived the next call continues in waitingForStageAndDeploy().
        setCode(WaitingForStageAndDeploy);
        if (isArrived())
            return deployWithSelfUpdateRule(kStageDeployRefused, WaitingForStageAndDeploy);
        return 1;
    }

    const int result = stageStep();
    if (refusedBySubExecutor(result)) {
        // The code stays 2: the stage is tried again next cycle.
        SCHEDULE_LOG(CLogger::INFO, kDeployRefused);
    } else if (result == kSuccess) {
        // Read again because the stage may have changed the status since execute() copied it.
        if (same(mp_state->getString(kSettings, QStringLiteral("RequestStatus")), "Activated")) {
            // Nothing in the bundle applies to this server.
            setCode(Completed);
        } else {
            // The stage may have taken long, so the clock is read again before deciding whether to
            // deploy at once.
            m_oxaDateTime = mp_state->getOxaDateTime();
            const std::optional<qint64> minutes = minutesToSchedule();
            // There is no late limit here, unlike in isArrived(): if the scheduled time was 10
            // minutes ahead and the stage took 40, the result is -30 and the deploy still follows.
            // An unreadable time waits in WaitingForDeploy instead.
            if (minutes && *minutes <= 0)
                return deployWithSelfUpdateRule(kDeployRefused, WaitingForDeploy);
            setCode(WaitingForDeploy);
        }
    } else if (stageOnly) {
        (void)scheduleFailure(result, {result});
        SCHEDULE_LOG(CLogger::INFO,
                     QStringLiteral("Could not honor the schedule as schedule stage failed."));
    } else {
        // The request state stays as the stage left it.
        setCode(WaitingForRetryStageAndDeploy);
    }
    return result;
}

int CScheduleCommandExecutor::notArrived()
{
    // isArrived() is also false once the 15 minutes are over, so this path serves both too early
    // and too late. The on-demand test goes first and writes no "ScheduleFailed", leaving the
    // request state as that operation set it.
    if (isOnDemandOperation()) {
        SCHEDULE_LOG(
            CLogger::ERROR,
            QStringLiteral("Unable to honor the schedule request as onDemand stage/deploy was "
                           "executed."));
        setCode(CouldNotHonor);
        (void)setAdditionalMessageIds({kScheduleMissed});
        return 1;
    }
    if (isPassed()) {
        SCHEDULE_LOG(CLogger::ERROR, kMissedText);
        const int written = scheduleFailure(kScheduleMissed, {kScheduleMissed});
        return written != 0 ? written : 1;
    }
    // Still ahead of time: the code is untouched, and the next call checks again.
    return 1;
}

int CScheduleCommandExecutor::waitingForDeploy()
{
    int result = 1;
    if (!scheduledTimeValid(result))
        return result;
    if (!isArrived())
        return notArrived();
    if (!isCommandAllowed()) {
        setCode(CouldNotHonor);
        (void)setAdditionalMessageIds({kScheduleMissed});
        return 1;
    }
    // What was staged came from the baseline of that time, so a different one now ends the
    // schedule. The comparison is skipped when the requestor is "VRQuarry".
    if (!same(mp_state->getString(kVrKiv, QStringLiteral("OperationRequestor")), "VRQuarry") &&
        isBaselineChanged()) {
        SCHEDULE_LOG(
            CLogger::ERROR,
            QStringLiteral("Unable to honor the schedule request, baseline URI has been changed."));
        const int written = scheduleFailure(kScheduleMissed, {kScheduleMissed});
        return written != 0 ? written : 1;
    }
    return deployWithSelfUpdateRule(kDeployRefused, WaitingForDeploy);
}

int CScheduleCommandExecutor::waitingForStageAndDeploy()
{
    int result = 1;
    if (!scheduledTimeValid(result))
        return result;
    // Once the time has arrived, the baseline is not compared here, unlike in waitingForDeploy();
    // before that, notArrived() may still do so through isOnDemandOperation().
    if (!isArrived())
        return notArrived();
    if (!isCommandAllowed()) {
        SCHEDULE_LOG(
            CLogger::ERROR,
            QStringLiteral("Unable to honor the schedule request as deploy not allowed in the "
                           "state %1")
                .arg(mp_state->getString(kSettings, QStringLiteral("RequestStatus"))));
        setCode(CouldNotHonor);
        (void)setAdditionalMessageIds({kScheduleMissed});
        return 1;
    }
    // The deploy executor stages first while the request is "Pending" or
    // "Scheduled".
    return deployWithSelfUpdateRule(kStageDeployRefused, WaitingForStageAndDeploy);
}

int CScheduleCommandExecutor::deployInProgress()
{
    // Both conditions are needed: the self-update is finished and the bundle is still staged.
    // Otherwise the code stays 7 and the next call looks again.
    if (!same(m_selfUpdateStatus, "Completed") || !same(m_requestStatus, "Staged")) {
        SCHEDULE_LOG(CLogger::INFO, QStringLiteral("Scheduled deploy in progress."));
        return 0;
    }
    // The restarted agent finishes the deploy its self-update interrupted.
    SCHEDULE_LOG(CLogger::INFO, QStringLiteral("Self update completed."));
    // Calls deployStep() directly, so "IsSelfUpdate" is not consulted a second time and the code
    // can reach Completed. A refusal leaves it at 7 for another try.
    const int result = deployStep();
    if (refusedBySubExecutor(result)) {
        SCHEDULE_LOG(CLogger::INFO, kDeployRefused);
        return result;
    }
    setCode(Completed);
    return result;
}

int CScheduleCommandExecutor::execute()
{
    m_oxaDateTime = mp_state->getOxaDateTime();
    const int code = mp_state->getScheduleStatusCode();
    SCHEDULE_LOG(CLogger::INFO, QStringLiteral("Schedule current State = %1.")
                                    .arg(CKIVMetaDataInterface::scheduleStatusName(code)));
    SCHEDULE_LOG(CLogger::INFO,
                 QStringLiteral("Schedule Option = %1.").arg(mp_state->getScheduleOptions()));
    m_requestStatus = mp_state->getString(kSettings, QStringLiteral("RequestStatus"));
    m_selfUpdateStatus = mp_state->getString(kVrKiv, QStringLiteral("SelfUpdateStatus"));

    // This gate comes before the choice by code, so outside the two automatic modes no stage or
    // deploy is started. A clock or scheduled time that does not parse counts as not passed and
    // gets the unsupported-mode message.
    if (!isAutoDeployMode()) {
        if (isPassed()) {
            const int written = scheduleFailure(kScheduleMissed, {kScheduleMissed});
            SCHEDULE_LOG(CLogger::ERROR, kMissedText);
            return written;
        }
        // The schedule stays pending and is looked at again next cycle.
        const int written = setAdditionalMessageIds({kUnsupportedMode});
        SCHEDULE_LOG(CLogger::INFO,
                     QStringLiteral("Cannot process schedule request at this moment as the "
                                    "current mode is not supported for schedule."));
        return written;
    }

    switch (code) {
    case Pending:
        return newSchedule();
    case WaitingForStageAndDeploy:
    // A stage that failed earlier is retried just like one that was never tried: both codes wait
    // for the scheduled time and then run the deploy executor.
    case WaitingForRetryStageAndDeploy:
        return waitingForStageAndDeploy();
    case WaitingForDeploy:
        return waitingForDeploy();
    case DeployInProgress:
        return deployInProgress();
    // Idle, CouldNotHonor, Completed and any unknown code end here without a change to the stored
    // state.
    default:
        SCHEDULE_LOG(CLogger::INFO,
                     QStringLiteral("Nothing to do... Schedule request completed or discarded."));
        return 0;
    }
}
