// The "User Action Needed" text: what the user has to do next.
#include "report.h"

#include "rest/kivmetadatainterface.h"

#include "global.h"
#include "messagekeys.h"

namespace {

// Local to this file through the unnamed namespace, as are the two helpers and the texts below.
const QString kData = QStringLiteral("CKIVData");
const QString kSettings = QStringLiteral("CKIVSettingsData");

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// A substring test, unlike same(): "auto" matches autostage, autodeploy and autodeployreboot
// alike, and an allowed operation is found anywhere in its string.
bool has(const QString &a, const char *b)
{
    return a.contains(QLatin1String(b), Qt::CaseInsensitive);
}

// The texts from here on are shown to the user word for word. They are wrapped in QLatin1String,
// so they must stay within Latin-1.
const char kOfflineMode[] =
    "Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" and "
    "\"deployreboot\" commands are not allowed.";
const char kWaitForService[] =
    "If the mode is one of the auto modes, wait for the service to start the operation / If the "
    "mode is onDemand, execute any command to update the status";
const char kUseAppliance[] =
    "To perform firmware update, in Quarry,  import the server, create, and apply a server profile "
    "with baseline. In Skyhold Console, connect the server to SkC and trigger an Update Firmware "
    "action. In Oxa Relay Pack, import the server and perform Firmware Update.";
// Goes into m_userActionHint and not into the action text, so it appears as a line of its own
// beneath kUseAppliance.
const char kWithoutAppliance[] =
    "Without a management appliance, from this server: kiv -set baselineuri=<URI of the baseline "
    "image>, then kiv -stage and kiv -deploy (or kiv -deploy alone).";
const char kServiceNotRunning[] =
    "Currently KIV Service is not running, KIV service must be running at the scheduled time for "
    "deployment to happen.";
const char kModeForScheduleQuarry[] =
    "Current mode is not supported for schedule, please make sure that mode is changed to "
    "AutoDeployReboot before schedule time.";
const char kModeForSchedule[] =
    "Current mode is not supported for schedule, please make sure that mode is changed to "
    "AutoDeploy/AutoDeployReboot before schedule time.";
const char kRunStageOrDeploy[] =
    "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the components";
const char kWaitForAppliance[] =
    "The update state is waiting for a user triggered action. Provide further instructions from "
    "Management Appliance to allow the update to proceed.";
const char kEngineRunning[] = "An instance of RUX is found to be running. Stage/Deploy operation "
                              "cannot be performed when RUX is running.";
const char kNone[] = "None";
const char kStaging[] = "Staging is in progress and will take several minutes to complete";
const char kRunDeploy[] = "Execute \"deploy\" or \"deployreboot\" command to deploy the components";
// Chosen when the next operation is allowed but the current auto mode stops short of it.
const char kHigherMode[] = "The current mode of KIV is not sufficient to proceed with update. "
                           "Upgrade the KIV mode to proceed.";
const char kDeploying[] = "Deploy is in progress, user needs to wait for the operation to complete";
const char kRunActivate[] =
    "Execute \"activate\" or \"deployreboot\" command to reboot the system to activate the "
    "components";
const char kRunVerify[] = "Execute verify command after the system gets rebooted";
const char kAutoVerify[] =
    "Verification is automatic, user needs to wait until the state moves to Activated";
const char kActivated[] =
    "None. Activation is complete and node is updated with the current baseline";

} // namespace

// Returns false when the text has been settled and true when the registry has no text for the
// message, in which case the parameter is untouched. The request status decides the branch, then
// the mode and the allowed sub-operations refine it. buildStatus must already have set
// m_requestStatus and "Scheduled Status". A status not listed here returns false with the text as
// the caller passed it.
bool CReport::getUserAction(bool offline, QString &text)
{
    // Cleared first so that a hint from an earlier call cannot be printed beside a different
    // action.
    m_userActionHint.clear();
    const QString mode = mp_state->getString(kData, QStringLiteral("Mode"));
    const QString requestor = mp_state->getString(kData, QStringLiteral("OperationRequestor"));
    const QString allowed =
        mp_state->getString(kSettings, QStringLiteral("UpdateSubOperationAllowed"));
    const QString operationMode = mp_state->getString(kSettings, QStringLiteral("OperationMode"));
    const QString &state = m_requestStatus;
    // The engine counts as running when the id for message 50 is among the additional message ids.
    // As a lambda, the lookup is made only in the branches that need it.
    auto engineRuns = [this]() {
        QString id;
        CGlobal::getMessageId(50, id);
        return CKIVMetaDataInterface::getMessageIds(
                   mp_state->getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs")))
            .contains(id, Qt::CaseInsensitive);
    };
    // The fallback where the user has nothing to do, unless the running engine blocks the work.
    // The two arrays differ in length and decay to pointers in the conditional.
    auto engineText = [&engineRuns]() {
        return QLatin1String(engineRuns() ? kEngineRunning : kNone);
    };

    // Tested before any state, so while online an Offline operation mode overrides the advice for
    // every request status.
    if (!offline && same(operationMode, "Offline")) {
        text = QLatin1String(kOfflineMode);
    } else if (state == QLatin1String("Idle")) {
        // With a known requestor the service or the next command moves things on. Otherwise the
        // user is told how to start through an appliance, and the hint adds the way without one.
        const bool managed = same(requestor, "VRQuarry") || same(requestor, "Oxa Relay Pack");
        text = QLatin1String(managed ? kWaitForService : kUseAppliance);
        if (!managed)
            m_userActionHint = QLatin1String(kWithoutAppliance);
    } else if (state == QLatin1String("Pending") || state == QLatin1String("Scheduled")) {
        bool ok = false;
        // Read from the status block and not from the schedule, because buildStatus has by now
        // extended it, for example to "Waiting (12 minutes remaining until deployment)". That is
        // why the test is for a substring. A missed schedule fails it and is handled by mode
        // below.
        const QString scheduled = mp_status->getString(QStringLiteral("Scheduled Status"), ok);
        if (has(scheduled, "Waiting")) {
            // The conditions are checked in the order they must be met: a running service, then a
            // mode that can deploy by itself, and last no running engine.
            if (!CGlobal::isServiceInstanceRunning())
                text = QLatin1String(kServiceNotRunning);
            else if (!same(mode, "autodeploy") && !same(mode, "autodeployreboot"))
                text = QLatin1String(same(requestor, "VRQuarry") ? kModeForScheduleQuarry
                                                                 : kModeForSchedule);
            else
                text = engineText();
        } else if (same(mode, "ondemand")) {
            text = QLatin1String(kRunStageOrDeploy);
        } else if (!has(allowed, "ignore") && !has(allowed, "stage") && has(mode, "auto")) {
            // Reached in an auto mode when neither "ignore" nor "stage" is allowed. With
            // autodeploy and only "deploy" allowed, the user must act in the appliance; once
            // "stage" is listed too, the branch below applies. An empty allowed string also ends
            // here.
            text = QLatin1String(kWaitForAppliance);
        } else {
            text = engineText();
        }
    } else if (state == QLatin1String("Staging")) {
        text = QLatin1String(kStaging);
    } else if (state == QLatin1String("Staged")) {
        // onDemand always needs a command. autostage ends at this point, so it needs a higher mode
        // if "deploy" is allowed and a manual command if not. The higher auto modes wait for the
        // appliance when neither "ignore" nor "deploy" is allowed.
        if (same(mode, "ondemand"))
            text = QLatin1String(kRunDeploy);
        else if (same(mode, "autostage"))
            text = QLatin1String(has(allowed, "deploy") ? kHigherMode : kRunDeploy);
        else if (!has(allowed, "ignore") && !has(allowed, "deploy") && has(mode, "auto"))
            text = QLatin1String(kWaitForAppliance);
        else
            text = engineText();
    } else if (state == QLatin1String("Installing")) {
        text = QLatin1String(kDeploying);
    } else if (state == QLatin1String("InstalledPendingReboot")) {
        // None of these three modes reboots by itself. With "reboot" allowed, autostage and
        // autodeploy are told to raise the mode, while onDemand fails the "auto" test and gets the
        // activate command. autodeployreboot waits for the appliance unless "ignore" or "reboot"
        // is allowed.
        if (same(mode, "ondemand") || same(mode, "autostage") || same(mode, "autodeploy"))
            text = QLatin1String(has(allowed, "reboot") && has(mode, "auto") ? kHigherMode
                                                                             : kRunActivate);
        else if (same(mode, "autodeployreboot") && !has(allowed, "ignore") &&
                 !has(allowed, "reboot"))
            text = QLatin1String(kWaitForAppliance);
        else
            text = QLatin1String(kNone);
    } else if (state == QLatin1String("Activating")) {
        // Only onDemand leaves verification to the user, and then only if the Verify setting is
        // not autoVerify.
        if (!same(mode, "ondemand"))
            text = QLatin1String(kNone);
        else
            text = QLatin1String(
                same(mp_state->getString(kData, QStringLiteral("Verify")), "autoVerify")
                    ? kAutoVerify
                    : kRunVerify);
    } else if (state == QLatin1String("Activated")) {
        text = QLatin1String(kActivated);
    } else if (state == QLatin1String("StageFailed") || state == QLatin1String("InstallFailed") ||
               state == QLatin1String("ActivateFailed") ||
               state == QLatin1String("ScheduleFailed")) {
        // The last real failure names the text; the success and the
        // failed-dependency notes are passed over, and so is a record
        // without an id.
        HSharedPtr chosen;
        // Key and origin are kept with the record because the lookup after the loop needs both.
        QString chosenKey;
        bool chosenOwn = false;
        // There is no break, so each later match replaces the earlier one. With failures A and B
        // followed by a record for message 34, B is chosen.
        for (const HSharedPtr &message :
             mp_state->getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"))) {
            bool ok = false;
            const QString id =
                message ? message->getString(QStringLiteral("MessageID"), ok) : QString();
            if (id.isEmpty())
                continue;
            bool own = false;
            QString key;
            splitMessageId(id, own, key);
            if (key == getMessageKey(34) || key == getMessageKey(111))
                continue;
            chosen = message;
            chosenKey = key;
            chosenOwn = own;
        }
        if (chosen) {
            // The second flag follows the origin that splitMessageId reported for this record,
            // just as for the running operation's message in buildStatus.
            const QString found = lookupRegistryText(chosenKey, true, !chosenOwn);
            if (found.isEmpty())
                return true;
            text = substituteArguments(found, messageArguments(chosen));
            return false;
        }
        // No usable record was found, so the general message id of the settings is looked up
        // instead, without arguments to fill in.
        const QString found = lookupRegistryText(
            mp_state->getString(kSettings, QStringLiteral("MessageID")), false, false);
        if (found.isEmpty())
            return true;
        text = found;
    }
    return false;
}
