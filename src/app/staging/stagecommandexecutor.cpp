/*
 * Turns a stage outcome into recorded state and a displayed message. setStageStateAndMessage may
 * replace the state while a schedule waits, gathers extra message ids with their arguments, passes
 * everything to the inherited setStateAndMessage and displays the message only after a good write.
 * It reads what setFailedDependencies stored, so that call has to come before the outcome is
 * recorded. The destructor releases the shared objects, while the state interface and the REST
 * adapter are plain pointers it does not delete.
 */
#include "stagecommandexecutor.h"

#include "engines/verify/securityutility.h"
#include "rest/kivmetadatainterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#define STAGE_LOG(level, message, auditKind)                                                       \
    KIV_LOG_AS(CStageCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

const QString kStageFailed = QStringLiteral("StageFailed");
const QString kComponentFileName = QStringLiteral("ComponentFileName");

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

CStageCommandExecutor::CStageCommandExecutor(
    bool quietMode, bool secondQuiet, CRestAdapter *restAdapter, CKIVMetaDataInterface *state,
    const CCommandExecutorSharedPtr &clearStagingExecutor,
    const QSharedPointer<CSecurityUtility> &securityUtility, bool offline, bool queuedUpdateMode)
    : CCommandExecutor(quietMode, secondQuiet, state), m_restAdapter(restAdapter),
      m_stateInterface(state), m_isOffline(offline), m_isQueuedUpdateMode(queuedUpdateMode),
      m_clearStagingExecutor(clearStagingExecutor), m_securityUtility(securityUtility)
{
}

CStageCommandExecutor::~CStageCommandExecutor()
{
    m_clearStagingExecutor.reset();
    m_securityUtility.reset();
    m_failedDependencyComponents.clear();
}

void CStageCommandExecutor::setFailedDependencies(bool hasFailedDependencies,
                                                  const HIntentList &components)
{
    m_hasFailedDependencies = hasFailedDependencies;
    m_failedDependencyComponents = components;
}

int CStageCommandExecutor::setStageStateAndMessage(QString newState, const QString &message,
                                                   int messageId, bool activated, int additionalId,
                                                   const QStringList &additionalArgs,
                                                   const QString &engineMessageId)
{
    if (!m_stateInterface) {
        STAGE_LOG(CLogger::ERROR, QStringLiteral("No state interface to record %1").arg(newState),
                  0);
        return 1;
    }
    // The two lists run in parallel: entry n of args belongs to entry n of ids. Each branch
    // therefore appends to both, with an empty list for an id without arguments.
    QList<int> ids;
    QList<QStringList> args;
    // A scheduled deploy that waits owns the request: the stage leaves
    // "Scheduled" behind, whatever its own outcome (never over "Activated").
    if (m_stateInterface->isSchedulePending() && newState != QLatin1String("Activated") &&
        m_stateInterface->getScheduleStatusText() == QLatin1String("Waiting")) {
        if (m_stateInterface->getScheduleOptions() ==
                QLatin1String("StageImmediatelyAndRetryAtDeployTime") &&
            sameText(newState, kStageFailed)) {
            ids << SCHEDULE_RETRY_ID;
            args << QStringList();
        }
        // The retry id has to be chosen before this line, which overwrites the outcome. Afterwards
        // newState no longer equals "StageFailed", so the failed-dependency branch below does not
        // run for a waiting schedule.
        newState = QStringLiteral("Scheduled");
    }
    if (m_hasFailedDependencies && sameText(newState, kStageFailed)) {
        QStringList names;
        for (const HSharedPtr &component : m_failedDependencyComponents) {
            bool ok = false;
            const QString name =
                component ? component->getString(kComponentFileName, ok) : QString();
            // Null and nameless records are skipped. The id is added even when no name is left,
            // with one empty argument.
            if (ok && !name.isEmpty())
                names << name;
        }
        ids << FAILED_DEPENDENCY_ID;
        args << QStringList{names.join(QLatin1Char(','))};
    }
    if (additionalId != NO_ADDITIONAL_ID) {
        ids << additionalId;
        args << additionalArgs;
    }
    const int result = setStateAndMessage(newState, messageId, ids, activated, QStringList(), args,
                                          engineMessageId);
    // With messageId 34, a write that returns 0 gives the caller 34; a write that returns 5 gives
    // 5 and displays nothing.
    if (result != 0)
        return result;
    displayMessage(message, false, true, Information, 0);
    return messageId;
}
