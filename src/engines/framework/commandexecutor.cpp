/*
 * Publishes the progress and outcome of an update request through the metadata interface, and
 * supplies the default behaviour that concrete executors inherit. The longer setStateAndMessage is
 * the main path: it adjusts the sub-operation, writes the message key and the state, then writes
 * the additional messages, and ends in syncToAppliance. The order matters, because later steps
 * read or replace what earlier ones left in the settings namespace. The id list and the argument
 * list are paired by index all the way to buildAdditionalMessageList, which also reads the last
 * BMC message id held statically by CRestAdapter.
 */
#include "commandexecutor.h"

#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "messagekeys.h"

#include <stdexcept>

#define EXEC_LOG(level, message, auditKind)                                                        \
    KIV_LOG_AS(CCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

const QString kSettings = QString(KIVConst::NS_SETTINGS);
const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kInventory = QString(KIVConst::NS_SYSTEM_INVENTORY);
const QString kMessageId = QStringLiteral("MessageID");
const QString kMessageArgs = QStringLiteral("MessageArgs");
const QString kSubOperation = QStringLiteral("UpdateSubOperationAllowed");

constexpr int kSuccess = 34;
// Compared with the result of syncToQYNamespace, where it marks a request that changed while the
// previous one was being processed.
constexpr int kStateMismatch = 17;
constexpr int kScheduleMissed = 64;
constexpr int kWaitingForManager = 82;
constexpr int kFailedDependency = 111;
// This id and the next are bases: setStateAndMessage adds 1 when m_quietMode is set, so 67 becomes
// 68 and 69 becomes 70.
constexpr int kStagedOnDemand = 67;
constexpr int kDeployedOnDemand = 69;

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Matches without regard to case, unlike the plain == comparisons on newState further down, which
// need the exact spelling.
bool oneOf(const QString &state, std::initializer_list<const char *> states)
{
    for (const char *s : states)
        if (same(state, s))
            return true;
    return false;
}

// An empty argument list leaves the MessageArgs member out instead of storing an empty one. An
// empty id is valid and makes the filler entries of the additional-message list.
HSharedPtr messageEntry(const QString &id, const QStringList &arguments)
{
    HSharedPtr entry(new CHIntent);
    entry->setString(kMessageId, id);
    if (!arguments.isEmpty())
        entry->setStringList(kMessageArgs, arguments);
    return entry;
}

} // namespace

CCommandExecutor::CCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state)
    : m_quietMode(quietMode), m_secondQuiet(secondQuiet), mp_kivMetaDataInterface(state)
{
}

// The state interface is a plain pointer that is not deleted here, so it has to outlive the
// executor.
CCommandExecutor::~CCommandExecutor() = default;

int CCommandExecutor::performHostPowerOff()
{
    return 1;
}

void CCommandExecutor::setResetServerTask(bool) {}

void CCommandExecutor::setParameterList(const HIntentList &) {}

// The argument is dropped, so isActivationAllowed keeps answering false unless a derived class
// overrides it.
void CCommandExecutor::setActivationAllowed(bool) {}

bool CCommandExecutor::isActivationAllowed()
{
    return false;
}

bool CCommandExecutor::isCommandAllowed()
{
    throw std::runtime_error("isCommandAllowed() is not implemented");
}

void CCommandExecutor::displayMessage(const QString &text, bool simplify, bool newline,
                                      int severity, int auditKind)
{
    if (text.isEmpty())
        return;
    // simplified() trims the ends and folds each inner run of whitespace, line breaks included,
    // into one space. The console and the log get the same text.
    const QString shown = simplify ? text.simplified() : text;
    // Either quiet flag silences the console; logging below goes ahead regardless.
    if (!m_quietMode && !m_secondQuiet)
        CGlobal::print(shown, newline);
    switch (severity) {
    case Information:
        EXEC_LOG(CLogger::INFO, shown, auditKind);
        break;
    case Error:
        EXEC_LOG(CLogger::ERROR, shown, 0);
        break;
    case Warning:
        EXEC_LOG(CLogger::WARN, shown, 0);
        break;
    default:
        break;
    }
}

int CCommandExecutor::setStateAndMessage(const QString &newState, int messageId,
                                         QList<int> &additionalIds, bool noFailedDependencyReport)
{
    // The full overload takes the argument lists by non-const reference and may append to them, so
    // it needs a named list. What it appends is dropped here, while ids added to additionalIds do
    // reach the caller.
    QList<QStringList> none;
    return setStateAndMessage(newState, messageId, additionalIds, noFailedDependencyReport,
                              QStringList(), none, QString());
}

int CCommandExecutor::setStateAndMessage(const QString &newState, int messageId,
                                         QList<int> &additionalIds, bool noFailedDependencyReport,
                                         const QStringList &messageArgs,
                                         QList<QStringList> &additionalArgs,
                                         const QString &engineMessageId)
{
    (void)messageArgs;
    CKIVMetaDataInterface *state = mp_kivMetaDataInterface;
    const QString key = getMessageKey(messageId);
    EXEC_LOG(CLogger::INFO, QStringLiteral("retCode=%1").arg(messageId), 0);
    EXEC_LOG(CLogger::INFO, QStringLiteral("messageID=%1").arg(key), 0);
    EXEC_LOG(CLogger::INFO,
             QStringLiteral("AdditionalMessageID count=%1").arg(additionalIds.size()), 0);

    (void)state->restInterface()->clearAdditionalMessageIds(false);

    // The sub-operation the request had: the write below replaces it.
    const bool scheduleMissed = same(newState, "ScheduleFailed") && messageId == kScheduleMissed;
    // Both stay empty unless the schedule was missed, and subOperation is read only for a mode
    // containing "Auto".
    QString mode, subOperation;
    if (scheduleMissed) {
        mode = state->getString(kVrKiv, QStringLiteral("Mode"));
        if (mode.contains(QLatin1String("Auto"), Qt::CaseInsensitive))
            subOperation = state->getString(kSettings, kSubOperation);
    }

    // This runs before the check for an empty key, so these end states reset the sub-operation
    // even when no state is published afterwards.
    if (oneOf(newState,
              {"Activated", "InstallFailed", "StageFailed", "ScheduleFailed", "ActivateFailed"})) {
        const QString ignore = QStringLiteral("Ignore");
        if (state->setString(kSettings, kSubOperation, ignore) == 0)
            EXEC_LOG(
                CLogger::INFO,
                QStringLiteral("Update sub operation allowed successfully set to %1").arg(ignore),
                0);
    }

    if (scheduleMissed && mode.contains(QLatin1String("Auto"), Qt::CaseInsensitive)) {
        const bool stage = same(subOperation, "Stage");
        // A mode of AutoDeploy needs the sub-operation Stage, while AutoDeployReboot accepts Stage
        // or StageDeploy. So AutoDeployReboot with StageDeploy adds id 82, and AutoDeploy with
        // StageDeploy adds nothing.
        if ((same(mode, "autodeploy") && stage) ||
            (same(mode, "autodeployreboot") && (stage || same(subOperation, "StageDeploy")))) {
            additionalIds.append(kWaitingForManager);
            EXEC_LOG(CLogger::WARN,
                     QStringLiteral("Schedule is missed due to %1")
                         .arg(getMessageKey(kWaitingForManager)),
                     0);
        }
    }

    // Without a key neither MessageID nor RequestStatus is written and the appliance is not
    // synced; the caller gets its own id back.
    if (key.isEmpty())
        return messageId;

    // A stage or deploy whose start the BMC did not take does not run: the
    // local copy keeps the state it had, or the next command would replay
    // the start to the BMC and recover it as interrupted work.
    const bool start = oneOf(newState, {"Staging", "Installing"});
    // Read before the writes below, since a failed start puts this value back. For other states it
    // stays empty and nothing is restored.
    const QString before =
        start ? state->localString(kSettings, QStringLiteral("RequestStatus")) : QString();
    // An outcome is tried once more: a BMC that lost one answer takes the
    // next, and a request left "…ing" would name work no one does.
    const auto write = [&](const QString &member, const QString &value) {
        int code = state->setString(kSettings, member, value);
        // Result 17 is final and gets no second try, and neither does a start. For an outcome such
        // as Activated, a first result of 5 leads to one more write, whose result then counts.
        if (code != 0 && code != 17 && !start)
            code = state->setString(kSettings, member, value);
        return code;
    };
    // The message goes first, and || stops at a failure: if MessageID cannot be written,
    // RequestStatus is not attempted. A caller passing 0 or 34 then gets 1; one passing 64 gets
    // 64.
    if (write(kMessageId, key) != 0 || write(QStringLiteral("RequestStatus"), newState) != 0) {
        EXEC_LOG(CLogger::INFO, QStringLiteral("Failed to set state & message\n"), 0);
        if (start && !before.isEmpty())
            (void)state->restoreLocalString(kSettings, QStringLiteral("RequestStatus"), before);
        // A failure is never reported as success.
        return (messageId == 0 || messageId == kSuccess) ? 1 : messageId;
    }
    EXEC_LOG(CLogger::INFO, QStringLiteral("State successfully set to %1").arg(newState), 7);
    EXEC_LOG(CLogger::INFO, QStringLiteral("MessageID successfully set to %1").arg(key), 7);

    // The flag suppresses the report for Activated only; the three states on the next line ask for
    // it regardless. It must run before the list is built, as it extends both lists.
    if ((newState == QLatin1String("Activated") && !noFailedDependencyReport) ||
        oneOf(newState, {"InstallFailed", "InstalledPendingReboot", "ActivateFailed"}))
        appendFailedDependencyReport(additionalIds, additionalArgs);

    // A BMC message id alone does not cause a write; it joins the list only when there is a status
    // id or an engine id to publish.
    if (!additionalIds.isEmpty() || !engineMessageId.isEmpty()) {
        const HIntentList entries =
            buildAdditionalMessageList(additionalIds, additionalArgs, engineMessageId);
        // A failure here is only logged: the state is already published, and the method's result
        // comes from the sync.
        const int code =
            state->setHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"), entries);
        EXEC_LOG(
            CLogger::INFO,
            QStringLiteral("RetCode for messageArgs for additional message id is %1").arg(code), 0);
    }

    if (newState == QLatin1String("Staging") || newState == QLatin1String("Installing") ||
        newState == QLatin1String("Activated")) {
        // Staging gives 67, or 68 when quiet; Installing and Activated give 69 or 70. Only the
        // first quiet flag counts here.
        const int id =
            (newState == QLatin1String("Staging") ? kStagedOnDemand : kDeployedOnDemand) +
            (m_quietMode ? 1 : 0);
        (void)state->setString(kSettings, QStringLiteral("InstallOrStageOccurredViaMode"),
                               getMessageKey(id));
    }

    return syncToAppliance();
}

void CCommandExecutor::appendFailedDependencyReport(QList<int> &additionalIds,
                                                    QList<QStringList> &additionalArgs)
{
    CKIVMetaDataInterface *state = mp_kivMetaDataInterface;
    // Without the flag both lists stay untouched, so no 111 is added.
    if (!state->getBool(kInventory, QStringLiteral("HasFailedDependencies")))
        return;
    // The argument lists pair with the ids by position.
    while (additionalArgs.size() < additionalIds.size())
        additionalArgs.append(QStringList());
    // With ids {82} and no argument lists, the padding gives one empty list; after this method the
    // ids are {82, 111} and the second list holds the file names.
    additionalIds.append(kFailedDependency);
    QStringList names;
    const HIntentList components =
        state->getHIntentList(kInventory, QStringLiteral("FailedDependencyComponents"));
    for (const HSharedPtr &component : components) {
        if (!component || !component->hasMember(QStringLiteral("ComponentFileName")))
            continue;
        bool ok = false;
        const QString name = component->getString(QStringLiteral("ComponentFileName"), ok);
        if (ok)
            names.append(name);
    }
    // All names become one comma-separated argument, such as "a.rpm,b.rpm". An empty list is still
    // appended when no name was found, to keep the lists the same length.
    additionalArgs.append(names.isEmpty() ? QStringList() : QStringList{names.join(',')});
}

HIntentList CCommandExecutor::buildAdditionalMessageList(const QList<int> &statusIds,
                                                         const QList<QStringList> &argumentLists,
                                                         const QString &engineMessageId)
{
    HIntentList entries;
    int count = 0;
    // The BMC's id and the engine's id take the leading slots without arguments, and count records
    // how many slots are gone.
    if (!CRestAdapter::m_lastOxaMessageId.isEmpty()) {
        entries.append(messageEntry(CRestAdapter::m_lastOxaMessageId, QStringList()));
        ++count;
    }
    if (!engineMessageId.isEmpty()) {
        EXEC_LOG(CLogger::INFO, QStringLiteral("RUXadditionalMessageID = %1").arg(engineMessageId),
                 7);
        entries.append(messageEntry(engineMessageId, QStringList()));
        ++count;
    }
    // Fills the list to exactly ten entries. With both leading ids present the loop runs 8 times,
    // so three status ids give three entries and five empty ones. Status ids beyond the free slots
    // are dropped.
    for (int i = 0; i < ADDITIONAL_MESSAGE_SLOTS - count; ++i) {
        if (i < statusIds.size()) {
            QString id;
            CGlobal::getMessageId(statusIds.at(i), id);
            EXEC_LOG(CLogger::INFO, QStringLiteral("additionalMessageID = %1").arg(id), 0);
            entries.append(
                messageEntry(id, i < argumentLists.size() ? argumentLists.at(i) : QStringList()));
        } else {
            entries.append(messageEntry(QString(), QStringList()));
        }
    }
    return entries;
}

int CCommandExecutor::setAdditionalMessageIds(const QList<int> &additionalIds)
{
    if (additionalIds.isEmpty())
        return 1;
    // No argument lists are passed, so each status id is published without arguments.
    const HIntentList entries = buildAdditionalMessageList(additionalIds, {}, QString());
    if (mp_kivMetaDataInterface->setHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"),
                                                entries) != 0) {
        EXEC_LOG(CLogger::INFO, QStringLiteral("Failed to set additional message\n"), 0);
        return 1;
    }
    return syncToAppliance();
}

int CCommandExecutor::syncToAppliance()
{
    // A non-zero result is reported here and also returned, so callers can fail even though their
    // settings were already written. Only a mismatch goes through displayMessage and can reach the
    // console; other failures are just logged.
    const int result = mp_kivMetaDataInterface->syncToQYNamespace(false, false);
    if (result == kStateMismatch)
        displayMessage(QStringLiteral("Operation request was changed unexpectedly while "
                                      "processing previous request"),
                       true, true, Error, 0);
    else if (result != 0)
        EXEC_LOG(CLogger::ERROR,
                 QStringLiteral("Failed to sync data from KIV namespace to QY namespace\n"), 0);
    return result;
}

// Replaces the earlier additional messages with one, clearing them first. It leaves RequestStatus
// alone, does not call syncToAppliance, and only logs a failed write, so progress reporting cannot
// stop the operation through a return value.
void CCommandExecutor::setGranularStatus(int statusId, const QString &messageArgs, bool splitArgs)
{
    EXEC_LOG(CLogger::INFO,
             QStringLiteral("Clearing previous Additional Message ID's from KIV Settings \n"), 0);
    (void)mp_kivMetaDataInterface->restInterface()->clearAdditionalMessageIds(false);
    QString id;
    CGlobal::getMessageId(statusId, id);
    const int code = mp_kivMetaDataInterface->setAdditionalMessageIds(id, messageArgs, splitArgs);
    EXEC_LOG(CLogger::INFO, QStringLiteral("Granular status update  is : %1").arg(id), 7);
    if (!messageArgs.isEmpty())
        EXEC_LOG(CLogger::INFO, QStringLiteral("Granular status Args are : %1").arg(messageArgs),
                 7);
    if (code != 0)
        EXEC_LOG(CLogger::INFO, QStringLiteral("Unable to set granular message \n"), 0);
}
