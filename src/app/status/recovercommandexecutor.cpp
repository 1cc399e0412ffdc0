#include "recovercommandexecutor.h"

#include "app/deploy/installcommandexecutor.h"
#include "app/staging/isomounter.h"
#include "engines/activate/rebootcommandexecutor.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/install/install.h"
#include "rest/kivmetadatainterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QFileInfo>

#include <stdexcept>

#define RECOVER_LOG(level, message)                                                                \
    KIV_LOG_AS(CRecoverCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);
// "Success", as the deploy writes "InstalledPendingReboot".
constexpr int kActivationSuccessId = 34;

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// A document that cannot be read reads as empty: nothing is recovered
// from a state that is not known.
QString readText(CKIVMetaDataInterface *state, const QString &name, const char *key)
{
    try {
        return state->getString(name, QLatin1String(key));
    } catch (const std::exception &e) {
        RECOVER_LOG(CLogger::WARN, QStringLiteral("Unable to read %1: %2")
                                       .arg(QLatin1String(key), QString::fromUtf8(e.what())));
        return QString();
    }
}

bool readFlag(CKIVMetaDataInterface *state, const QString &name, const char *key)
{
    try {
        return state->getBool(name, QLatin1String(key));
    } catch (const std::exception &e) {
        RECOVER_LOG(CLogger::WARN, QStringLiteral("Unable to read %1: %2")
                                       .arg(QLatin1String(key), QString::fromUtf8(e.what())));
        return false;
    }
}

} // namespace

CRecoverCommandExecutor::CRecoverCommandExecutor(bool quietMode, bool secondQuiet,
                                                 CKIVMetaDataInterface *state,
                                                 CRestAdapter *restAdapter,
                                                 const CCommandExecutorSharedPtr &deployFinish)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_state(state), mp_restAdapter(restAdapter),
      m_deployFinish(deployFinish)
{
}

CRecoverCommandExecutor::~CRecoverCommandExecutor() = default;

bool CRecoverCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRecoverCommandExecutor::execute()
{
    if (!mp_state)
        return NOT_NEEDED;
    // What an earlier dry or inventory run left in its group when its agent
    // died goes before anything uses the staging directory.
    CGlobal::endOrphanedEngineGroup();
    const QString requestStatus = readText(mp_state, kSettings, "RequestStatus");
    const bool selfUpdate = readFlag(mp_state, kVrKiv, "IsSelfUpdate");
    const QString stagingDirectory = readText(mp_state, kVrKiv, "StagingDirectory");
    const bool staging = same(requestStatus, "Staging");
    // An activation whose restart shutdown never took: nothing will end it.
    const bool activating =
        same(requestStatus, "Activating") && CRebootCommandExecutor::activationLeftUnhanded();
    const bool interrupted = staging || activating || same(requestStatus, "Installing");
    // An image a killed stage left inserted or mounted, whatever state it
    // wrote last: the stage's gate refuses a new stage that would clear it.
    const bool imageLeft = CISOMounter::leftoversPresent();
    // Package copies a killed install left; a self-update's copy serves
    // its detached run until the new agent's deploy-finish.
    const QStringList copiesLeft = CInstall::leftoverPackageCopies();
    if (!interrupted && !imageLeft && copiesLeft.isEmpty())
        return NOT_NEEDED;

    // The interrupted work may still belong to the other agent process:
    // the service leaves it to a running command, a command to the service.
    if (m_quietMode ? CGlobal::isOnDemandInstanceRunning() : CGlobal::isServiceInstanceRunning())
        return NOT_NEEDED;

    if (imageLeft && mp_restAdapter) {
        CISOMounter mounter(mp_restAdapter);
        if (mounter.clearLeftovers() != 0)
            RECOVER_LOG(CLogger::ERROR,
                        QStringLiteral("The image an interrupted stage left could not be cleared"));
    }
    CInstall::removeLeftoverPackageCopies(copiesLeft);
    if (!interrupted)
        return NOT_NEEDED;
    if (activating)
        return recoverActivating();
    return staging ? recoverStaging() : recoverInstalling(selfUpdate, stagingDirectory);
}

int CRecoverCommandExecutor::recoverStaging()
{
    QString newState = QStringLiteral("StageFailed");
    QList<int> additionalIds;
    if (mp_state->isSchedulePending() &&
        mp_state->getScheduleStatusText() == QLatin1String("Waiting")) {
        if (same(mp_state->getScheduleOptions(), "StageImmediatelyAndRetryAtDeployTime")) {
            newState = QStringLiteral("Scheduled");
            additionalIds << 71;
            ejectImage();
        } else {
            newState = QStringLiteral("ScheduleFailed");
            additionalIds << 64;
        }
    }
    const int written = writeState(newState, STAGE_RECOVERED, additionalIds);
    if (written != 0)
        return written;
    if (newState == QLatin1String("StageFailed"))
        RECOVER_LOG(
            CLogger::INFO,
            QStringLiteral("Successfully recovered from staging; state set to StageFailed"));
    return STAGE_RECOVERED;
}

int CRecoverCommandExecutor::recoverActivating()
{
    // The deploy's outcome stands; the restart is still to be done.
    QList<int> noIds;
    const int written =
        writeState(QStringLiteral("InstalledPendingReboot"), kActivationSuccessId, noIds);
    if (written != 0)
        return written;
    RECOVER_LOG(CLogger::INFO, QStringLiteral("Recovered an activation no restart was handed to; "
                                              "state set to InstalledPendingReboot"));
    return NOT_NEEDED;
}

int CRecoverCommandExecutor::writeState(const QString &newState, int messageId,
                                        QList<int> &additionalIds)
{
    const int written = setStateAndMessage(newState, messageId, additionalIds, false);
    // A refused write hands back the message id itself, which the callers
    // would take for a finished recovery: the state is still unchanged.
    if (written == messageId) {
        RECOVER_LOG(CLogger::ERROR,
                    QStringLiteral("Unable to set the request state to %1").arg(newState));
        return 1;
    }
    return written;
}

void CRecoverCommandExecutor::ejectImage()
{
    int result = 1;
    if (mp_restAdapter) {
        CISOMounter mounter(mp_restAdapter);
        result = mounter.unmountISO(QStringLiteral("DVD"));
    }
    if (result != 0)
        RECOVER_LOG(CLogger::ERROR, QStringLiteral("Dismounting ISO failed\n"));
    else
        RECOVER_LOG(CLogger::INFO, QStringLiteral("Dismounting ISO Success\n"));
}

int CRecoverCommandExecutor::recoverInstalling(bool selfUpdate, const QString &stagingDirectory)
{
    QList<int> noIds;
    const bool rux8 = CVRRUXAdapter::isRUXVersion8OrLater(stagingDirectory);
    const QString detailsPath = CVRRUXAdapter::getInstallDetailsFilePath(rux8);
    const bool detailsLeft = QFileInfo::exists(detailsPath);
    if (!selfUpdate) {
        // A deploy whose agent was killed leaves its engine running: the
        // engine's outcome, not the agent's end, decides the request. One
        // killed before the pid reached the BMC left it in the note alone.
        int pid = enginePid();
        if (pid < 1)
            pid = CGlobal::notedEnginePid();
        if (CGlobal::isRecordedEngineRunning(pid)) {
            if (!CGlobal::isRecordedEngineOverdue(pid)) {
                RECOVER_LOG(CLogger::INFO,
                            QStringLiteral("A deployment is still running (engine process %1); "
                                           "the request stays Installing")
                                .arg(pid));
                return ENGINE_RUNNING;
            }
            // The deploy's bound holds without the agent that set it.
            RECOVER_LOG(CLogger::ERROR,
                        QStringLiteral("The deployment's engine (process %1) runs past its "
                                       "bound; ending its process group")
                            .arg(pid));
            CGlobal::endEngineGroup(pid);
            const int failed = CInstallCommandExecutor::failDeployOnTimeout(this, rux8);
            const QString now = readText(mp_state, kSettings, "RequestStatus");
            if (!same(now, "InstallFailed"))
                return failed == 0 ? 1 : failed;
            if (mp_state->setInt(kVrKiv, QStringLiteral("VRRUXPID"), 0) != 0)
                RECOVER_LOG(CLogger::WARN, QStringLiteral("Unable to reset the RUX process id"));
            return DEPLOY_RECOVERED;
        }
        // Only details this deploy's engine wrote: its note is written
        // before the run, so older details predate it.
        const bool fromThisRun =
            detailsLeft && CGlobal::isWrittenSinceEngineStart(pid, detailsPath);
        if (detailsLeft && !fromThisRun)
            RECOVER_LOG(CLogger::INFO,
                        QStringLiteral("The install details %1 are not this deployment's engine's; "
                                       "they are not taken")
                            .arg(detailsPath));
        if (fromThisRun) {
            RECOVER_LOG(CLogger::INFO,
                        QStringLiteral("The engine left its install details; completing the "
                                       "deployment as part of recovery"));
            if (!m_deployFinish) {
                RECOVER_LOG(CLogger::ERROR, QStringLiteral("No deploy finish to run"));
                return 1;
            }
            (void)m_deployFinish->execute();
            return NOT_NEEDED;
        }
    }
    if (selfUpdate) {
        if (detailsLeft) {
            RECOVER_LOG(
                CLogger::INFO,
                QStringLiteral(
                    "RUX_InstallDetails.xml exists; running deploy finish as part of recovery\n"));
            // Deploy-finish reports its own outcome in the request state.
            if (m_deployFinish)
                (void)m_deployFinish->execute();
            else
                RECOVER_LOG(CLogger::ERROR, QStringLiteral("No deploy finish to run"));
            return NOT_NEEDED;
        }
        if (CGlobal::isRUXServiceRunning() || CGlobal::isRecordedEngineRunning(enginePid())) {
            RECOVER_LOG(CLogger::INFO, QStringLiteral("RUX is running; no recovery needed\n"));
            return NOT_NEEDED;
        }
    }
    const int written = writeState(QStringLiteral("InstallFailed"), DEPLOY_RECOVERED, noIds);
    if (written != 0)
        return written;
    RECOVER_LOG(
        CLogger::INFO,
        QStringLiteral("Successfully recovered from installing; state set to InstallFailed"));
    if (selfUpdate && mp_state->setBool(kVrKiv, QStringLiteral("IsSelfUpdate"), false) != 0)
        RECOVER_LOG(CLogger::ERROR, QStringLiteral("Unable to clear IsSelfUpdate"));
    return DEPLOY_RECOVERED;
}

int CRecoverCommandExecutor::enginePid() const
{
    try {
        return mp_state->getInt(kVrKiv, QStringLiteral("VRRUXPID"));
    } catch (const std::exception &e) {
        RECOVER_LOG(CLogger::WARN,
                    QStringLiteral("Unable to read VRRUXPID: %1").arg(QString::fromUtf8(e.what())));
        return 0;
    }
}
