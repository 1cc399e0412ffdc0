// The synchronisation of CRestInterface with the management appliance's
// namespace: validation, the operation requestor, and the copy of an
// appliance request into the agent's settings.
#include "zevinterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "zevadapter.h"

namespace {

// Tags each line with CRestInterface::LOG_SOURCE. The last argument is the audit kind: lines in
// this file pass 0, except the one reporting that RequestStatus was stored, which passes 7.
#define ZIF_LOG(level, message, auditKind)                                                         \
    KIV_LOG_AS(CRestInterface::LOG_SOURCE, level, message, auditKind)

// The two values this file writes to OperationRequestor. Comparisons with them ignore case, but
// the stored text has exactly this spelling.
const char kQuarry[] = "VRQuarry";
const char kAdministrator[] = "OS Administrator";

// The vocabulary for InstallState's State member. A word outside this table makes
// parseServerSettings reject the whole record; case does not matter, so "staged" passes as
// "Staged".
const char *const kStateWords[] = {
    "Uninitialized",  "NotFound",    "Pending",    "Staging",
    "Staged",         "StageFailed", "Installing", "InstalledPendingReboot",
    "InstallFailed",  "Activating",  "Activated",  "ActivationFailed",
    "ScheduleFailed", "Scheduled",
};

// Names accepted without looking at the member's type. ForceInstall, Downgrade, Rewrite,
// InstallState and InstallType never get as far as this table in parseServerSettings, because
// earlier branches take them and check their type too.
const char *const kTopLevelMembers[] = {
    "ApplianceUri",
    "BaselineUri",
    "BaselineUriTimestamp",
    "ForceInstall",
    "InstallSchedule",
    "InstallState",
    "InstallType",
    "EnableOxaQueuedUpdates",
    "Modified",
    "Name",
    "Type",
    "@odata.type",
    "Downgrade",
    "Rewrite",
};

// Matched as whole names, not by the "@odata." prefix, so a further annotation has to be added
// here or the record is refused.
const char *const kBmcAnnotations[] = {"@odata.id", "@odata.etag", "@odata.context"};

// Members allowed inside InstallState next to State. Only their names are checked, not their types
// or values.
const char *const kInstallStateMembers[] = {
    "MessageID",
    "AdditionalMessageIDs",
    "InstalledStateTimestamp",
    "UpdateSubOperationAllowed",
    "InstallOrStageOccurredViaMode",
};

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// N is deduced from the table, so rows can be added without keeping a count. It needs a real
// array; a plain pointer would not compile.
template <size_t N> bool oneOf(const QString &text, const char *const (&words)[N])
{
    for (const char *word : words)
        if (same(text, word))
            return true;
    return false;
}

// A member that is absent or of another type gives a null string, the same as empty text to most
// callers. Pass found where the two must be told apart. The kind is tested first, so the getter
// runs only on a text member.
QString text(const CHIntent &record, const QString &member, bool *found = nullptr)
{
    const bool isText = record.memberKind(member) == CHIntent::StringMember;
    if (found)
        *found = isText;
    bool ok = false;
    return isText ? record.getString(member, ok) : QString();
}

// A BOOL member; absent or of another type gives the fallback.
bool flag(const CHIntent &record, const QString &member, bool fallback = false,
          bool *found = nullptr)
{
    const bool isBool = record.memberKind(member) == CHIntent::BoolMember;
    if (found)
        *found = isBool;
    bool ok = false;
    return isBool ? record.getBool(member, ok) : fallback;
}

// Gives a null pointer when the member is absent or is not an object, so callers must test the
// result before using it.
HSharedPtr child(const CHIntent &record, const QString &member)
{
    if (record.memberKind(member) != CHIntent::HIntentMember)
        return HSharedPtr();
    bool ok = false;
    return record.getHIntent(member, ok);
}

// The member's name as the record spells it, for a name in any case.
QString spelled(const CHIntent &record, const char *name)
{
    // A linear search in which the first match wins, should a record hold two names that differ
    // only in case.
    for (const QString &member : record.memberNames())
        if (same(member, name))
            return member;
    // With no match the given name comes back unchanged, and the kind test that follows in the
    // helpers then treats the member as absent.
    return QLatin1String(name);
}

// The global logger pointer may be null, in which case there is nothing to flush.
void flushAudit()
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
}

} // namespace

// Returns 0 when each member is understood and 1 at the first top-level member that is not,
// leaving the rest unchecked. An empty record passes. Nothing is changed here; the method only
// judges the cached record.
int CRestInterface::parseServerSettings()
{
    const RecordsGuard guard(m_recordsMutex);
    const CHIntent &record = m_records.serverSettings;
    for (const QString &member : record.memberNames()) {
        ZIF_LOG(CLogger::INFO, QStringLiteral("member=%1\n").arg(member), 0);
        // Starts as refused, so a new branch has to accept its member explicitly.
        bool accepted = false;
        if (same(member, "ForceInstall") || same(member, "Downgrade") || same(member, "Rewrite")) {
            accepted = record.memberKind(member) == CHIntent::BoolMember;
        } else if (same(member, "InstallState")) {
            const HSharedPtr state = child(record, member);
            // A non-null object is accepted for now. A bad inner member takes that back without
            // ending the inner loop, so the log names each bad inner member before the check below
            // returns 1.
            accepted = bool(state);
            if (state) {
                for (const QString &inner : state->memberNames()) {
                    ZIF_LOG(CLogger::INFO, QStringLiteral("installStateMember=%1\n").arg(inner), 0);
                    bool ok = true;
                    if (same(inner, "State")) {
                        bool isText = false;
                        const QString word = text(*state, inner, &isText);
                        ZIF_LOG(CLogger::INFO,
                                QStringLiteral("osSettingsStateStr=%1, ok=%2\n")
                                    .arg(word)
                                    .arg(isText ? 1 : 0),
                                0);
                        // isText is needed beside the table lookup, since a State of another type
                        // reads as an empty string and the log should show which case it was.
                        ok = isText && oneOf(word, kStateWords);
                    } else {
                        ok = oneOf(inner, kInstallStateMembers);
                    }
                    if (!ok) {
                        ZIF_LOG(CLogger::ERROR,
                                QStringLiteral("KIV cannot understand member %1 in InstallState on "
                                               "vrserversettings\n")
                                    .arg(inner),
                                0);
                        accepted = false;
                    }
                }
            }
        } else if (same(member, "InstallType")) {
            bool isText = false;
            const QString type = text(record, member, &isText);
            ZIF_LOG(CLogger::INFO,
                    QStringLiteral("installType=%1, ok=%2\n").arg(type).arg(isText ? 1 : 0), 0);
            // A closed set: any other text, and any value that is not text, refuses the record.
            accepted =
                isText && (same(type, "FirmwareOnly") || same(type, "FirmwareAndOSDrivers") ||
                           same(type, "FirmwareOnlyOffline"));
        } else {
            // The BMC annotates every resource it serves with its own
            // "@odata." members; they are not the appliance's.
            accepted = oneOf(member, kTopLevelMembers) || oneOf(member, kBmcAnnotations);
        }
        if (!accepted) {
            ZIF_LOG(
                CLogger::ERROR,
                QStringLiteral("KIV cannot understand member %1 on vrserversettings\n").arg(member),
                0);
            return 1;
        }
    }
    return 0;
}

// Tests for presence, not for values: with Downgrade and Rewrite both present and both false the
// answer is still true. One of them alone is not enough.
bool CRestInterface::hasForceOptions()
{
    const RecordsGuard guard(m_recordsMutex);
    QString etag;
    const QString appliance(KIVConst::NS_VRSERVERSETTINGS);
    if (namespaceHasMember(appliance, QStringLiteral("Downgrade"), etag) &&
        namespaceHasMember(appliance, QStringLiteral("Rewrite"), etag))
        return true;
    ZIF_LOG(CLogger::DEBUG,
            QStringLiteral("Downgrade or Rewrite or both parameters are not members of QY"), 0);
    return false;
}

// Fills all four options on each call, so none is left unset. Explicit Downgrade and Rewrite
// members win over ForceInstall, and ForceInstall wins over the plain type. For example,
// FirmwareOnly with Downgrade true and Rewrite false gives Downgrade and FirmwareOnly, whatever
// ForceInstall says. The mutex is taken again inside hasForceOptions, so it must allow relocking
// by the same thread.
int CRestInterface::buildInstallationOptions(const CHIntent &appliance, CHIntent &options)
{
    const RecordsGuard guard(m_recordsMutex);
    const QString type = text(appliance, spelled(appliance, "InstallType"));
    const bool force = flag(appliance, spelled(appliance, "ForceInstall"));
    const bool explicitOptions = hasForceOptions();
    bool rewrite = false, downgrade = false, firmwareOnly = false, softwareOnly = false;
    const bool firmwareType = same(type, "FirmwareOnly") || same(type, "FirmwareOnlyOffline");
    if (explicitOptions) {
        rewrite = flag(appliance, spelled(appliance, "Rewrite"));
        downgrade = flag(appliance, spelled(appliance, "Downgrade"));
        firmwareOnly = firmwareType;
    } else if (!force) {
        firmwareOnly = firmwareType;
    } else if (firmwareType) {
        rewrite = downgrade = firmwareOnly = true;
    } else if (same(type, "FirmwareAndOSDrivers")) {
        rewrite = downgrade = firmwareOnly = softwareOnly = true;
    }
    options.setBool(QStringLiteral("Rewrite"), rewrite);
    options.setBool(QStringLiteral("Downgrade"), downgrade);
    options.setBool(QStringLiteral("FirmwareOnly"), firmwareOnly);
    options.setBool(QStringLiteral("SoftwareOnly"), softwareOnly);
    return 0;
}

// Puts the request fields back to their resting values. UriBaseline gets the word "None" rather
// than an empty string, the same value copyQuarryRequest stores when there is no baseline. The
// returned code is that of the last write alone.
int CRestInterface::resetSettings(QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    const QString settings(KIVConst::NS_SETTINGS);
    writeString(settings, QStringLiteral("RequestStatus"), QStringLiteral("Idle"), etag);
    writeString(settings, QStringLiteral("MessageID"), QString(), etag);
    writeList(settings, QStringLiteral("AdditionalMessageIDs"), HIntentList(), etag);
    writeString(settings, QStringLiteral("UriBaseline"), QStringLiteral("None"), etag);
    return writeString(settings, QStringLiteral("UriBaselineVersion"), QString(), etag);
}

// Chooses who owns the operation from the cached appliance record, so that record must be read
// before the call. Returning 0 covers both a successful write and a decision to leave the
// requestor as it is.
int CRestInterface::decideOperationRequestor(QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    const QString product(KIVConst::NS_VRKIV), member = QStringLiteral("OperationRequestor");
    const QString requestor = readString(product, member, etag);
    // While isQuarryNamespaceRead() is false there is no appliance state to support a stored
    // "VRQuarry", so the role goes back to the administrator. Any other requestor falls through to
    // the checks below.
    if (!isQuarryNamespaceRead() && same(requestor, kQuarry))
        return writeString(product, member, QLatin1String(kAdministrator), etag);

    const CHIntent &appliance = m_records.serverSettings;
    const HSharedPtr installState = child(appliance, spelled(appliance, "InstallState"));
    if (!installState) {
        ZIF_LOG(CLogger::INFO, QStringLiteral("Unable to read from vrserversettings"), 0);
        return 0;
    }
    const bool queued = flag(appliance, spelled(appliance, "EnableOxaQueuedUpdates"));
    const QString state = text(*installState, spelled(*installState, "State"));
    ZIF_LOG(CLogger::INFO, QStringLiteral("state is  %1").arg(state), 0);
    // A pending request claims the role for the appliance, whoever held it before and whatever the
    // queued flag says.
    if (same(state, "Pending"))
        return writeString(product, member, QLatin1String(kQuarry), etag);
    // The appliance has no request. The role is released only if the appliance held it, and only
    // then are the request fields reset, so an administrator's own request is not wiped.
    if (same(state, "Uninitialized")) {
        if (!same(requestor, kQuarry))
            return 0;
        const int code = writeString(product, member, QLatin1String(kAdministrator), etag);
        resetSettings(etag);
        return code;
    }
    // In any other state, such as Staged, the queued flag decides: true writes "VRQuarry", false
    // leaves the stored requestor untouched.
    return queued ? writeString(product, member, QLatin1String(kQuarry), etag) : 0;
}

// Each flag enables one step, and the order matters: the reads fill the cached records that
// decideOperationRequestor then judges. A failed product or appliance read returns at once, so no
// decision is made on stale records. With all flags false the result is 0.
int CRestInterface::updateOperationRequestor(bool readProduct, bool readAppliance,
                                             bool readTaskQueue, bool decideRequestor,
                                             QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    int result = 0;
    if (readProduct) {
        // Each namespace is invalidated before its own refresh. If the first one fails, the second
        // keeps its cached copy.
        for (const QString &name : {QString(KIVConst::NS_VRKIV), QString(KIVConst::NS_SETTINGS)}) {
            invalidateNamespace(name);
            result = refreshNamespace(name, etag, true);
            if (result != 0)
                return result;
        }
        if (m_offline) {
            result = mp_adapter->getTaskSettings(m_records.taskSettings, etag);
            // Code 20 is tolerated for the task settings, here and for the appliance's task
            // settings below; any other nonzero code ends the call. The 20 stays in result unless
            // a later read replaces it.
            if (result != 0 && result != 20)
                return result;
        }
    }
    if (readAppliance) {
        const QString appliance(KIVConst::NS_VRSERVERSETTINGS);
        invalidateNamespace(appliance);
        result = refreshNamespace(appliance, etag, true);
        if (result != 0)
            return result;
        if (m_offline) {
            result = mp_adapter->getQYTaskSettings(m_records.qyTaskSettings, etag);
            if (result != 0 && result != 20)
                return result;
        }
    }
    // Unlike the reads above, a failure here does not return early: the requestor is still
    // decided, and the code is returned at the end.
    if (readTaskQueue)
        result = mp_adapter->getTaskQueue(m_records.taskQueue, etag);
    if (decideRequestor) {
        // The outcome of the decision is only logged; the return value keeps the code of the
        // reads. The two timestamps below are set in either case.
        if (decideOperationRequestor(etag) == 0) {
            // A separate etag, so that reading the value back for the log does not overwrite the
            // caller's.
            QString readEtag;
            ZIF_LOG(CLogger::INFO,
                    QStringLiteral("Successfully set the Operation Requestor to %1")
                        .arg(readString(QString(KIVConst::NS_VRKIV),
                                        QStringLiteral("OperationRequestor"), readEtag)),
                    0);
        } else {
            ZIF_LOG(CLogger::ERROR, QStringLiteral("Failed to set the operation requestor"), 0);
        }
        setLastOperationTime(etag);
        setLastUpdatedOxaTimeStamp(etag);
    }
    return result;
}

// Returns 1 when the appliance record was not read successfully or has no InstallState. Otherwise
// the code is that of the last write made here, because copyQuarryRequest logs its failures and
// returns nothing.
int CRestInterface::syncFromQuarryNamespace(QString &etag, bool queued)
{
    const RecordsGuard guard(m_recordsMutex);
    // Flushes the audit log on every way out, early returns included. Being declared after the
    // guard, it is destroyed first, so the flush runs with the mutex still held.
    struct AuditFlush {
        ~AuditFlush() { flushAudit(); }
    } flushOnExit;

    if (!m_serverSettingsReadOk)
        return 1;
    const CHIntent &appliance = m_records.serverSettings;
    const HSharedPtr installState = child(appliance, spelled(appliance, "InstallState"));
    if (!installState) {
        ZIF_LOG(CLogger::WARN, QStringLiteral("Could not get Install state from QY namespace"), 0);
        return 1;
    }
    const QString settings(KIVConst::NS_SETTINGS);
    const QString state = text(*installState, spelled(*installState, "State"));
    // Must be read before copyQuarryRequest, which overwrites RequestStatus and needs the old
    // value to recognise a state it already has.
    const QString requestStatus = readString(settings, QStringLiteral("RequestStatus"), etag);

    if (!same(state, "Uninitialized"))
        copyQuarryRequest(etag, queued, state, requestStatus, *installState);

    // Always: the schedule, and the sub-operation permission when given.
    const HSharedPtr schedule(new CHIntent);
    syncScheduleFromQuarry(state, appliance, schedule, etag);
    int result = writeObject(settings, QStringLiteral("Schedule"), schedule, etag);
    const QString subOperation =
        text(*installState, spelled(*installState, "UpdateSubOperationAllowed"));
    // An empty or absent permission keeps the stored one. When it is written, its code replaces
    // that of the schedule write.
    if (!subOperation.isEmpty())
        result =
            writeString(settings, QStringLiteral("UpdateSubOperationAllowed"), subOperation, etag);
    return result;
}

// First decides whether the request may be copied, then writes it member by member. Once writing
// starts, a failed write does not stop the ones after it.
void CRestInterface::copyQuarryRequest(QString &etag, bool queued, const QString &state,
                                       const QString &requestStatus, const CHIntent &installState)
{
    const RecordsGuard guard(m_recordsMutex);
    const CHIntent &appliance = m_records.serverSettings;
    const QString settings(KIVConst::NS_SETTINGS);
    bool typeFound = false;
    const QString type = text(appliance, spelled(appliance, "InstallType"), &typeFound);
    // The first two refusals are remembered here instead of returning at once, so the
    // queued-update check below can still log its own reason.
    bool pass = true;
    if (same(type, "FirmwareOnlyOffline") && !m_offline) {
        ZIF_LOG(CLogger::ERROR,
                QStringLiteral("Not syncing the values from QY, as Environment is Online but the "
                               "request is Offline"),
                0);
        pass = false;
    }
    // In queued mode equal states mean there is nothing new to copy. Outside it this test is
    // skipped, so a repeated Pending request is copied again.
    if (queued && state.compare(requestStatus, Qt::CaseInsensitive) == 0) {
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("Not syncing the values from QY, as the State in KIV Settings and "
                               "QY namespace are same."),
                0);
        pass = false;
    }
    // Queued or Redfish operation needs EnableOxaQueuedUpdates present and true, so the write
    // below stores true. A missing InstallType does not stop this path; only the other branch
    // requires it.
    if (queued || mp_adapter->isRedfish()) {
        bool flagFound = false;
        const bool enabled =
            flag(appliance, spelled(appliance, "EnableOxaQueuedUpdates"), false, &flagFound);
        if (flagFound && !enabled) {
            ZIF_LOG(CLogger::INFO,
                    QStringLiteral("Not syncing the values from QY, as enable oxa queued update "
                                   "value is false in Quenvale Mode in QY namespace."),
                    0);
            return;
        }
        if (!pass || !flagFound)
            return;
        writeBool(settings, QStringLiteral("EnableOxaQueuedUpdates"), enabled, etag);
    } else if (!pass || !typeFound) {
        return;
    }

    // Pending passes in both modes. Any other state needs queued mode and must not be Idle: Staged
    // is copied when queued is true and refused when it is false.
    if (!same(state, "Pending") && !(queued && !same(state, "Idle"))) {
        ZIF_LOG(CLogger::WARN,
                QStringLiteral("Could not sync the values as OS Settings State is: %1").arg(state),
                0);
        return;
    }
    // Appends the code to the message and logs it only when it is nonzero. It never ends the copy.
    auto failed = [](int code, const char *line) {
        if (code != 0)
            ZIF_LOG(CLogger::ERROR, QLatin1String(line) + QString::number(code), 0);
    };
    int code = writeString(settings, QStringLiteral("RequestStatus"), state, etag);
    if (code == 0)
        ZIF_LOG(
            CLogger::INFO,
            QStringLiteral("Successfully set the requestStatus in KIV settings to %1").arg(state),
            7);
    failed(code, "Setting requestStatus in KIV settings failed and retCode = ");
    failed(writeBool(settings, QStringLiteral("IgnoreWarnings"), true, etag),
           "Setting ignoreWarnings in KIV settings failed and retCode = ");

    bool ok = false;
    // A missing list, or a member of another kind, becomes an empty list, so the writes below
    // replace old messages instead of leaving them.
    const QString listName = spelled(installState, "AdditionalMessageIDs");
    const HIntentList messages = installState.memberKind(listName) == CHIntent::HIntentListMember
                                     ? installState.getHIntentList(listName, ok)
                                     : HIntentList();
    if (!queued) {
        // Outside queued mode the baseline comes from the appliance. Absent, empty and the literal
        // text "null" all turn into "None".
        QString baseline = text(appliance, spelled(appliance, "BaselineUri"));
        if (baseline.isEmpty() || same(baseline, "null"))
            baseline = QStringLiteral("None");
        failed(writeString(settings, QStringLiteral("UriBaseline"), baseline, etag),
               "Setting UriBaseline in vrkiv settings failed and retCode = ");
        failed(writeString(settings, QStringLiteral("UriBaselineVersion"), QString(), etag),
               "Resetting UriBaselineVersion in KIV settings failed and retCode = ");
        failed(writeString(settings, QStringLiteral("MessageID"), QString(), etag),
               "Resetting MessageID in KIV settings failed and retCode = ");
        writeList(settings, QStringLiteral("AdditionalMessageIDs"), messages, etag);
        writeString(settings, QStringLiteral("InstallOrStageOccurredViaMode"), QString(), etag);
    } else {
        // In queued mode no baseline is taken over, and MessageID is copied from InstallState
        // instead of being cleared. InstallOrStageOccurredViaMode is left as it is on this path.
        failed(writeString(settings, QStringLiteral("UriBaseline"), QStringLiteral("None"), etag),
               "Clearing UriBaseline in KIV settings failed and retCode = ");
        failed(writeString(settings, QStringLiteral("UriBaselineVersion"), QString(), etag),
               "Clearing UriBaselineVersion in KIV settings failed and retCode = ");
        failed(writeString(settings, QStringLiteral("MessageID"),
                           text(installState, spelled(installState, "MessageID")), etag),
               "Syncing MessageID to KIV settings failed and retCode = ");
        failed(writeList(settings, QStringLiteral("AdditionalMessageIDs"), messages, etag),
               "Syncing Additional MessageIDs to KIV settings failed and retCode = ");
    }

    const HSharedPtr options(new CHIntent);
    buildInstallationOptions(appliance, *options);
    failed(writeObject(settings, QStringLiteral("InstallationOptions"), options, etag),
           "Setting InstallationOptions in KIV settings failed and retCode = ");

    if (m_offline) {
        const QString waitName = spelled(appliance, "WaitTimeInSeconds");
        // Only an integer member counts. Otherwise 0 is written, so a wait left by an earlier
        // request does not carry over.
        if (appliance.memberKind(waitName) == CHIntent::LongLongMember) {
            const qint32 wait = qint32(appliance.getLongLong(waitName, ok));
            if (writeLongLong(settings, QStringLiteral("WaitTimeInSeconds"), wait, etag) != 0)
                ZIF_LOG(CLogger::ERROR,
                        QStringLiteral("Failed to set WAITTIMEINSECONDS in KIV settings"), 0);
        } else {
            writeLongLong(settings, QStringLiteral("WaitTimeInSeconds"), 0, etag);
        }
    }
    // The mode follows the request's type, not m_offline: an offline agent given FirmwareOnly
    // still stores Online. The opposite mix cannot arrive here, because an offline request to an
    // online agent was refused above.
    if (same(type, "FirmwareOnlyOffline")) {
        failed(
            writeString(settings, QStringLiteral("OperationMode"), QStringLiteral("Offline"), etag),
            "Setting OperationMode to offline in KIV settings failed and retCode = ");
        ZIF_LOG(CLogger::INFO, QStringLiteral("Oxa Interface : Set the Operation mode to Offline"),
                0);
    } else {
        failed(
            writeString(settings, QStringLiteral("OperationMode"), QStringLiteral("Online"), etag),
            "Setting OperationMode to online in KIV settings failed and retCode = ");
        ZIF_LOG(CLogger::INFO, QStringLiteral("Oxa Interface : Set the Operation mode to Online"),
                0);
    }
}
