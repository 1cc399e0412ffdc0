// The write-back of CRestInterface into the management appliance's
// namespace: the agent's request state and message ids as the appliance's
// InstallState, a state mismatch failing the operation in progress, and
// the agent's task settings copied to the appliance's.
#include "zevinterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "zevadapter.h"

namespace {

#define ZIF_LOG(level, message, auditKind)                                                         \
    KIV_LOG_AS(CRestInterface::LOG_SOURCE, level, message, auditKind)

// syncStateToQuarry accepts only the first of these two requestor names, while
// clearAdditionalMessageIds accepts either.
const char kQuarry[] = "VRQuarry";
const char kQuarryOther[] = "VRN Quarry";
// Serves as the MessageID of the whole InstallState and of the extra message that lists the files.
const char kFailedDependency[] = "FailedDependencyComponent";
const char kSkipping[] = "State in QY name space is pending/uninitialized; skipping update to QY\n";

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The member's name as the record spells it, for a name in any case.
QString spelled(const CHIntent &record, const char *name)
{
    for (const QString &member : record.memberNames())
        if (same(member, name))
            return member;
    // Callers also use the result as the name to write under. An existing member is replaced in
    // its own spelling instead of gaining a twin in another case, and an absent one is added under
    // the name given.
    return QLatin1String(name);
}

// Looks the name up in any case by itself, so callers pass the plain name. MessageID checks rely
// on found, because an empty id is valid there and a missing one is not.
QString text(const CHIntent &record, const char *name, bool *found = nullptr)
{
    const QString member = spelled(record, name);
    const bool isText = record.memberKind(member) == CHIntent::StringMember;
    if (found)
        *found = isText;
    bool ok = false;
    return isText ? record.getString(member, ok) : QString();
}

// Null covers both an absent member and one that is not an object; callers treat the two alike.
HSharedPtr child(const CHIntent &record, const char *name)
{
    const QString member = spelled(record, name);
    if (record.memberKind(member) != CHIntent::HIntentMember)
        return HSharedPtr();
    bool ok = false;
    return record.getHIntent(member, ok);
}

// found tells an empty list from a missing one, which the returned value alone cannot show.
HIntentList list(const CHIntent &record, const char *name, bool *found = nullptr)
{
    const QString member = spelled(record, name);
    const bool isList = record.memberKind(member) == CHIntent::HIntentListMember;
    if (found)
        *found = isList;
    bool ok = false;
    return isList ? record.getHIntentList(member, ok) : HIntentList();
}

// "ComponentFileName" of every failed-dependency record of the local
// inventory document, when it holds a component inventory.
QStringList failedDependencyFiles()
{
    bool ok = false;
    const HSharedPtr inventory = CHIntent::readMetadataFile(QStringLiteral("CSystemInventory"), ok);
    // An unreadable document or one without an inventory gives an empty list, which
    // writeStateToQuarry takes as no failed dependencies.
    if (!ok || !inventory || !inventory->hasMember(QStringLiteral("ComponentInventory")))
        return QStringList();
    HIntentList records = list(*inventory, "FailedDependencyComponents");
    // The member can also hold a single record as a plain object instead of a list; it is wrapped
    // so that the loop below handles both forms.
    if (records.isEmpty()) {
        if (const HSharedPtr single = child(*inventory, "FailedDependencyComponents"))
            records.append(single);
    }
    QStringList files;
    for (const HSharedPtr &record : records) {
        if (!record)
            continue;
        const QString file = text(*record, "ComponentFileName");
        if (!file.isEmpty())
            files.append(file);
    }
    return files;
}

} // namespace

// Returns 0 for equal states, 1 for different ones and -1 when there is nothing to compare.
// syncStateToQuarry treats 1 and -1 alike, as a mismatch. An active queued update counts as equal
// without looking at either record.
int CRestInterface::compareQuarryState(const CHIntent &fresh, const CHIntent &cached)
{
    const RecordsGuard guard(m_recordsMutex);
    if (isQueuedUpdateActive())
        return 0;
    const HSharedPtr freshState = child(fresh, "InstallState");
    bool found = false;
    const QString state = freshState ? text(*freshState, "State", &found) : QString();
    if (!found)
        return -1;
    const HSharedPtr cachedState = child(cached, "InstallState");
    if (!cachedState)
        return -1;
    // A cached InstallState without a State text compares as empty, so a fresh "Staged" against it
    // gives 1.
    return state.compare(text(*cachedState, "State"), Qt::CaseInsensitive) == 0 ? 0 : 1;
}

// Protects a request the agent has not taken up yet. Uninitialized is never overwritten, and a
// record without a State text is refused as well; other states except Pending may be updated.
bool CRestInterface::mayUpdateQuarryState(const CHIntent &fresh, const CHIntent &cached)
{
    const RecordsGuard guard(m_recordsMutex);
    const HSharedPtr freshState = child(fresh, "InstallState");
    if (!freshState)
        return false;
    bool found = false;
    const QString state = text(*freshState, "State", &found);
    ZIF_LOG(CLogger::INFO, QStringLiteral("stateStr=%1\n").arg(state), 0);
    if (!found)
        return false;
    // Pending may be overwritten only if the cached record is Pending too. Fresh Pending against
    // cached Staged means a new request has arrived since the last read, and writing would destroy
    // it.
    if (same(state, "Pending")) {
        const HSharedPtr cachedState = child(cached, "InstallState");
        bool oldFound = false;
        const QString old = cachedState ? text(*cachedState, "State", &oldFound) : QString();
        ZIF_LOG(CLogger::INFO, QStringLiteral("oldStateStr=%1\n").arg(old), 0);
        return oldFound && same(old, "Pending");
    }
    return !same(state, "Uninitialized");
}

// Reads the appliance resource, lets change edit it in place, and PUTs the whole record back with
// the etag from that same read. Members that change does not touch are therefore sent back as they
// were read. Returns the code of the step that failed, or 0.
template <class Change> int CRestInterface::rewriteApplianceResource(Change change)
{
    const RecordsGuard guard(m_recordsMutex);
    const QString uri = QLatin1String(APPLIANCE_RESOURCE_URI);
    HSharedPtr record;
    QString etag;
    const int read = mp_adapter->getUri(uri, record, etag);
    // Without the appliance's own record a PUT would replace its request.
    if (read != 0)
        return read;
    // A read that reports success but brings no record is also a failure, since there would be
    // nothing to edit.
    if (!record)
        return 1;
    change(*record);
    const int code = mp_adapter->putUri(*record, uri, etag);
    if (code == 0) {
        // The cache follows only after an accepted PUT. Without this step the next
        // compareQuarryState would see the agent's own change as a mismatch. The cache gets a new
        // CHIntent, and loses the member if the resource no longer has one.
        const HSharedPtr state = child(*record, "InstallState");
        CHIntent &cached = m_records.serverSettings;
        const QString cachedMember = spelled(cached, "InstallState");
        if (state)
            cached.setHIntent(cachedMember, HSharedPtr(new CHIntent(*state)), true);
        else if (cached.hasMember(cachedMember))
            (void)cached.removeMember(cachedMember);
    }
    return code;
}

// Two routes: write the InstallState member alone, or rewrite the whole resource through
// rewriteApplianceResource. The second dereferences record, so it must not be null, and it
// replaces InstallState outright: inner members missing from record are gone afterwards.
int CRestInterface::writeInstallState(const HSharedPtr &record, bool wholeResource)
{
    const RecordsGuard guard(m_recordsMutex);
    if (!wholeResource) {
        QString etag;
        return writeObject(QString(KIVConst::NS_VRSERVERSETTINGS), QStringLiteral("InstallState"),
                           record, etag);
    }
    return rewriteApplianceResource([&](CHIntent &resource) {
        resource.setHIntent(spelled(resource, "InstallState"), HSharedPtr(new CHIntent(*record)),
                            true);
    });
}

// Builds a new InstallState from the agent's cached settings, so those must be refreshed first, as
// syncStateToQuarry does. Returns 1 when the update is not allowed or the settings hold no
// MessageID text, otherwise the code of the write. skipCheck bypasses mayUpdateQuarryState.
int CRestInterface::writeStateToQuarry(const CHIntent &fresh, bool skipCheck, bool wholeResource)
{
    const RecordsGuard guard(m_recordsMutex);
    const QStringList failedFiles = failedDependencyFiles();
    if (!skipCheck && !mayUpdateQuarryState(fresh, m_records.serverSettings)) {
        ZIF_LOG(CLogger::INFO, QLatin1String(kSkipping), 0);
        return 1;
    }
    const HSharedPtr applianceState = child(m_records.serverSettings, "InstallState");
    // A missing InstallState is logged but does not stop the write; the record then carries only
    // State and MessageID.
    if (!applianceState)
        ZIF_LOG(CLogger::INFO, QStringLiteral("InstallState is NUll\n"), 0);

    const CHIntent &settings = m_records.settings;
    HIntentList messages = list(settings, "AdditionalMessageIDs");
    const QString mode = text(settings, "InstallOrStageOccurredViaMode");
    const QString requestStatus = text(settings, "RequestStatus");
    bool hasMessageId = false;
    const QString messageId = text(settings, "MessageID", &hasMessageId);
    if (!hasMessageId)
        return 1;

    const HSharedPtr record(new CHIntent);
    record->setString(QStringLiteral("State"), requestStatus);
    record->setString(QStringLiteral("MessageID"), messageId);
    // The two optional members are sent only if the appliance's cached InstallState already has
    // them.
    if (applianceState) {
        if (applianceState->hasMember(spelled(*applianceState, "AdditionalMessageIDs"))) {
            // Failed dependencies turn a success into a failure. With RequestStatus Activated and
            // the files a.bin and b.bin, State becomes InstallFailed, MessageID becomes
            // FailedDependencyComponent, and one message with both names as MessageArgs is added.
            // The agent's own RequestStatus is not changed here.
            if (!failedFiles.isEmpty() && same(requestStatus, "Activated")) {
                record->setString(QStringLiteral("State"), QStringLiteral("InstallFailed"));
                record->setString(QStringLiteral("MessageID"), QLatin1String(kFailedDependency));
                const HSharedPtr failed(new CHIntent);
                failed->setString(QStringLiteral("MessageID"), QLatin1String(kFailedDependency));
                failed->setStringList(QStringLiteral("MessageArgs"), failedFiles);
                messages.append(failed);
            }
            record->setHIntentList(QStringLiteral("AdditionalMessageIDs"), messages, true);
        }
        if (applianceState->hasMember(spelled(*applianceState, "InstallOrStageOccurredViaMode")))
            record->setString(QStringLiteral("InstallOrStageOccurredViaMode"), mode);
    }
    return writeInstallState(record, wholeResource);
}

// Sends an InstallState holding MessageID alone, without a State, and always by the single-member
// route. The checks are those of writeStateToQuarry, with no way to skip them.
int CRestInterface::writeMessageIdToQuarry(const CHIntent &fresh)
{
    const RecordsGuard guard(m_recordsMutex);
    if (!mayUpdateQuarryState(fresh, m_records.serverSettings)) {
        ZIF_LOG(CLogger::WARN, QLatin1String(kSkipping), 0);
        return 1;
    }
    if (!child(m_records.serverSettings, "InstallState"))
        ZIF_LOG(CLogger::INFO, QStringLiteral("InstallState is NUll\n"), 0);
    bool hasMessageId = false;
    const QString messageId = text(m_records.settings, "MessageID", &hasMessageId);
    if (!hasMessageId)
        return 1;
    const HSharedPtr record(new CHIntent);
    record->setString(QStringLiteral("MessageID"), messageId);
    return writeInstallState(record, false);
}

// Compares the appliance's state as it is now with the cached one and either passes on the agent's
// progress or fails the operation. Returns 0 when the appliance is not the requestor or the states
// agree, 1 when the fresh read fails, 17 after handling a mismatch, or the code of a failed
// RequestStatus write.
int CRestInterface::syncStateToQuarry(QString &etag, bool messageOnly, bool wholeResource)
{
    const RecordsGuard guard(m_recordsMutex);
    const QString settings(KIVConst::NS_SETTINGS);
    refreshNamespace(settings, etag, false);
    const QString requestStatus = text(m_records.settings, "RequestStatus");

    refreshNamespace(QString(KIVConst::NS_VRKIV), etag, false);
    bool hasRequestor = false;
    const QString requestor = text(m_records.kiv, "OperationRequestor", &hasRequestor);
    if (!hasRequestor || !same(requestor, kQuarry)) {
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("Operation requestor is not QY; skipping update to QY namespace"),
                0);
        return 0;
    }

    // Read into a local record and not into the cache: the difference between the two is what
    // reveals a change on the appliance's side, and overwriting the cache first would hide it.
    COperatingSystemSettingsNS fresh;
    if (mp_adapter->getServerSettings(fresh, etag) != 0) {
        ZIF_LOG(CLogger::INFO, QStringLiteral("Failed to read OS Settings name space"), 0);
        return 1;
    }

    if (compareQuarryState(fresh, m_records.serverSettings) == 0) {
        ZIF_LOG(CLogger::INFO, QStringLiteral("No state mismatch in QY"), 0);
        // During a queued update, or on request, only the message id goes out and the appliance's
        // state is left alone. The call reports 0 whatever these writes return.
        if (isQueuedUpdateActive() || messageOnly)
            writeMessageIdToQuarry(fresh);
        else
            writeStateToQuarry(fresh, false, wholeResource);
        return 0;
    }

    ZIF_LOG(CLogger::INFO, QStringLiteral("State mismatch in QY detected"), 0);
    QString failedState;
    // The failure belongs to the phase that was running: Staging or Staged becomes StageFailed,
    // Installing or InstalledPendingReboot becomes InstallFailed. A status outside the listed
    // pairs leaves failedState empty.
    if (same(requestStatus, "Staging") || same(requestStatus, "Staged"))
        failedState = QStringLiteral("StageFailed");
    else if (same(requestStatus, "Installing") || same(requestStatus, "InstalledPendingReboot"))
        failedState = QStringLiteral("InstallFailed");
    else if (same(requestStatus, "Activating") || same(requestStatus, "Activated"))
        failedState = QStringLiteral("ActivateFailed");

    // No operation was in progress, so there is nothing to fail: RequestStatus stays as it is, the
    // state is offered to the appliance, and the mismatch is still reported as 17.
    if (failedState.isEmpty()) {
        writeStateToQuarry(fresh, false, wholeResource);
        return 17;
    }
    // Comes before writeStateToQuarry, which takes the State it sends from the agent's settings.
    const int code = writeString(settings, QStringLiteral("RequestStatus"), failedState, etag);
    if (code == 0)
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("Successfully set the requestStatus in KIV settings to %1")
                    .arg(failedState),
                7);
    if (writeString(settings, QStringLiteral("UpdateSubOperationAllowed"), QStringLiteral("Ignore"),
                    etag) == 0)
        ZIF_LOG(CLogger::INFO,
                QStringLiteral(
                    "Successfully set the Update sub Operation allowed in KIV settings to %1")
                    .arg(QStringLiteral("Ignore")),
                7);
    // If the failure could not be stored, the appliance is not told of it. The sub-operation
    // permission has been written as "Ignore" by then in either case.
    if (code != 0)
        return code;
    writeStateToQuarry(fresh, false, wholeResource);
    return 17;
}

// Removes the list by reading the agent's settings, dropping the member and putting the whole
// record back. With alsoAppliance the appliance's InstallState gets the same treatment if the
// appliance is the requestor, and the returned code is then that of the appliance rewrite.
int CRestInterface::clearAdditionalMessageIds(bool alsoAppliance)
{
    const RecordsGuard guard(m_recordsMutex);
    QString etag;
    CVRToolsSettingsNS read;
    const int readCode = mp_adapter->getSettings(read, etag);
    // A PUT of a record not read from the BMC would replace its settings.
    if (readCode != 0)
        return readCode;
    // The class name is kept aside and put back, so it survives whatever the assignment from the
    // freshly read record brings.
    const QString className = m_records.settings.className();
    static_cast<CHIntent &>(m_records.settings) = read;
    m_records.settings.setClassName(className);
    m_settingsRead = true;
    (void)keepEtag(QString(KIVConst::NS_SETTINGS), 0, etag);

    const QString member = spelled(m_records.settings, "AdditionalMessageIDs");
    // Taken after the class name is restored and before the member is removed, so putting it back
    // after a refused PUT restores both the name and the list.
    const CHIntent asRead(m_records.settings);
    if (m_records.settings.hasMember(member))
        (void)m_records.settings.removeMember(member);
    int result = keepEtag(QString(KIVConst::NS_SETTINGS),
                          mp_adapter->putSettings(m_records.settings, etag), etag);
    // A refused PUT leaves the cache as the BMC has it.
    if (result != 0)
        static_cast<CHIntent &>(m_records.settings) = asRead;

    if (alsoAppliance) {
        // Read once when this process has not read the product namespace.
        refreshNamespace(QString(KIVConst::NS_VRKIV), etag, false);
        const QString requestor = text(m_records.kiv, "OperationRequestor");
        if (same(requestor, kQuarry) || same(requestor, kQuarryOther)) {
            result = rewriteApplianceResource([](CHIntent &resource) {
                const QString name = spelled(resource, "InstallState");
                const HSharedPtr state = child(resource, "InstallState");
                // Without an InstallState the resource is left as read; rewriteApplianceResource
                // still PUTs it back unchanged.
                if (!state)
                    return;
                // The edit is made on a new record that then replaces the old one, so the object
                // held by the resource is not altered in place.
                const HSharedPtr changed(new CHIntent(*state));
                const QString inner = spelled(*changed, "AdditionalMessageIDs");
                if (changed->hasMember(inner))
                    (void)changed->removeMember(inner);
                resource.setHIntent(name, changed, true);
            });
        }
    }
    return result;
}

// Replaces the agent's additional messages with one new message and then passes the state on to
// the appliance. For the arguments "a,b", split gives two MessageArgs, "a" and "b"; without it
// there is one, "a,b". Empty arguments leave MessageArgs out.
int CRestInterface::syncMessagesToQuarry(const QString &messageId, const QString &arguments,
                                         bool split)
{
    const RecordsGuard guard(m_recordsMutex);
    const HSharedPtr first(new CHIntent);
    first->setString(QStringLiteral("MessageID"), messageId);
    if (!arguments.isEmpty())
        first->setStringList(QStringLiteral("MessageArgs"),
                             split ? arguments.split(QLatin1Char(',')) : QStringList{arguments});
    HIntentList messages{first};
    // Pads the list to ten entries, the real message first and nine with an empty MessageID after
    // it. Each filler is its own object, so the entries do not share one record.
    while (messages.size() < 10) {
        const HSharedPtr empty(new CHIntent);
        empty->setString(QStringLiteral("MessageID"), QString());
        messages.append(empty);
    }

    // Clears the old list before the new one is written. Passing false leaves the appliance out at
    // this point; it is updated by syncStateToQuarry below.
    clearAdditionalMessageIds(false);
    ZIF_LOG(CLogger::INFO, QStringLiteral("Additional Messsage id is = %1").arg(messageId), 0);
    QString etag;
    const int code = writeList(QString(KIVConst::NS_SETTINGS),
                               QStringLiteral("AdditionalMessageIDs"), messages, etag);
    // Stops here so that the appliance is not sent messages the agent itself could not store.
    if (code != 0) {
        ZIF_LOG(CLogger::INFO, QStringLiteral("Failed to set additional message\n"), 0);
        return code;
    }
    QString syncEtag;
    // Any nonzero code is logged and returned, including the 17 that stands for a handled
    // mismatch. A 0 can also mean that the appliance is not the requestor and nothing was sent.
    const int result = syncStateToQuarry(syncEtag, false, true);
    if (result != 0)
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("Failed to sync data from KIV namespace to QY namespace\n"), 0);
    return result;
}

// Copies the agent's whole task list to the appliance's namespace; index only has to point into
// it. With three items, index 2 writes all three, while index 3 or -1 writes nothing. The early
// exits return the code of the read, not one of their own.
int CRestInterface::syncTaskSettings(int index)
{
    const RecordsGuard guard(m_recordsMutex);
    CTaskSettingsNS copy;
    QString etag;
    const int code = getTaskSettings(copy, etag);
    // Validation comes before the list is even looked at, so an invalid record never reaches the
    // appliance.
    if (!CTaskSettingsNS::validate(copy)) {
        ZIF_LOG(CLogger::ERROR, QStringLiteral("Invalid data found in vrkiv/tasksettings"), 0);
        return code;
    }
    bool found = false;
    const HIntentList items = list(copy, "TaskSettings", &found);
    if (!found || index < 0 || index >= items.size()) {
        ZIF_LOG(CLogger::ERROR, QStringLiteral("Nothing to sync"), 0);
        return code;
    }
    QString writeEtag;
    return writeList(QString(KIVConst::NS_QYTASKSETTINGS), QStringLiteral("TaskSettings"), items,
                     writeEtag);
}
