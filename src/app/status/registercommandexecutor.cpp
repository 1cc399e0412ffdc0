/*
 * Registers the agent as a host service, starts it unless the caller asked for installation only,
 * and then makes sure the staging directory exists. The firmware check at the start of execute()
 * steers the rest: its result decides whether the request state can refuse the command, whether
 * the mode is read and whether the staging directory is handled. An install or start failure
 * becomes the return value, while a staging directory problem is only logged.
 */
#include "registercommandexecutor.h"

#include "app/vrtoolsapplication.h"
#include "rest/kivmetadatainterface.h"
#include "stopcommandexecutor.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

#define REGISTER_LOG(level, message, auditKind)                                                    \
    KIV_LOG_AS(CRegisterCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

using namespace ServiceControlState;

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);

} // namespace

CRegisterCommandExecutor::CRegisterCommandExecutor(
    bool quietMode, bool secondQuiet, const CVRToolsServiceManagerSharedPtr &serviceManager,
    const CCommandExecutorSharedPtr &startExecutor, const QString &applicationFilePath,
    CKIVMetaDataInterface *state, bool installRegardlessOfMode, bool installOnly)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_serviceManager(serviceManager),
      mp_startExecutor(startExecutor), m_applicationFilePath(applicationFilePath), mp_state(state),
      m_firmwareOk(false), m_installRegardlessOfMode(installRegardlessOfMode),
      m_installOnly(installOnly)
{
    // execute() uses the service manager without a test, so a null one is stopped here. A null
    // state or start executor is accepted, because execute() tests for both.
    if (!mp_serviceManager)
        throw std::runtime_error("Uninitialized pointer of type CVRToolsServiceManagerSharedPtr");
}

CRegisterCommandExecutor::~CRegisterCommandExecutor() = default;

bool CRegisterCommandExecutor::isCommandAllowed()
{
    // The flag is false until execute() has set it, so a call made before that returns true
    // without reading any state.
    if (!m_firmwareOk)
        return true;
    const QString requestStatus = text(mp_state, kSettings, QStringLiteral("RequestStatus"));
    const bool selfUpdate = flag(mp_state, kVrKiv, QStringLiteral("IsSelfUpdate"));
    // "Installing" passes during a self-update, and "Pending" passes whatever isUnderWay() says of
    // it.
    if ((selfUpdate && sameWord(requestStatus, "Installing")) ||
        sameWord(requestStatus, "Pending") || !isUnderWay(requestStatus))
        return true;
    displayMessage(QStringLiteral("Current deploy status is %1. Register command is not allowed")
                       .arg(requestStatus),
                   false, true, Information, 0);
    return false;
}

int CRegisterCommandExecutor::execute()
{
    // Must come before isCommandAllowed(), which reads the flag. A null state gives false, so a
    // true flag also means mp_state can be used.
    m_firmwareOk = mp_state && mp_state->checkMinimumFirmware() == 0;
    if (!isCommandAllowed())
        return 15;
    REGISTER_LOG(CLogger::INFO, QStringLiteral("Oxa Accessibility = %1").arg(m_firmwareOk ? 1 : 0),
                 0);
    const QString mode = m_firmwareOk ? text(mp_state, kVrKiv, QStringLiteral("Mode")) : QString();

    int result = 0;
    // Without usable firmware the mode stays empty and registration goes ahead anyway. With it, an
    // unforced run needs "auto" somewhere in the mode, in any case; otherwise result stays 0.
    const bool wanted = m_installRegardlessOfMode || !m_firmwareOk ||
                        mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
    if (wanted) {
        bool startIt = !m_installOnly;
        const int status = mp_serviceManager->getServiceStatus();
        if (status == CVRToolsServiceManager::Running ||
            status == CVRToolsServiceManager::Stopped) {
            displayMessage(QStringLiteral("Service already registered"), false, true, Information,
                           0);
        } else {
            result = mp_serviceManager->installService(m_applicationFilePath);
            CVRTOOLSApplication::sleepProcessingEvents(INSTALL_WAIT_MS);
            REGISTER_LOG(CLogger::INFO, QStringLiteral("installService status = %1").arg(result),
                         0);
            // Starting after a failed install would overwrite the install's error code in result.
            if (result != 0)
                startIt = false;
        }
        if (startIt) {
            // Also reached when the service was already registered, even if running. A missing
            // start executor counts as failure 1.
            result = mp_startExecutor ? mp_startExecutor->execute() : 1;
            REGISTER_LOG(CLogger::INFO, QStringLiteral("start command retCode is = %1").arg(result),
                         7);
        }
    }

    if (result != 0) {
        displayMessage(QStringLiteral("Registration failed"), false, true, Error, 7);
        audit(LOG_SOURCE, QStringLiteral("KIV service registration failed"));
    } else {
        displayMessage(QStringLiteral("Registration successful"), false, true, Information, 7);
        audit(LOG_SOURCE, QStringLiteral("KIV service is registered successfully"));
    }
    // Runs even after a failed registration, and cannot change result.
    if (m_firmwareOk)
        createStagingDirectory();
    return result;
}

void CRegisterCommandExecutor::createStagingDirectory()
{
    const QString path = text(mp_state, kVrKiv, QStringLiteral("StagingDirectory"));
    if (path.isEmpty() || QFileInfo(path).isDir())
        return;
    // A value a manager wrote into the BMC could name any directory.
    QString problem;
    if (!CGlobal::checkStagingDirectoryTree(path, problem)) {
        REGISTER_LOG(CLogger::ERROR,
                     QStringLiteral("Staging directory %1 not created: %2").arg(path, problem), 0);
        return;
    }
    // mkpath() also creates missing parent directories.
    if (!QDir().mkpath(path))
        REGISTER_LOG(CLogger::ERROR, QStringLiteral("Failed to create %1").arg(path), 0);
}
