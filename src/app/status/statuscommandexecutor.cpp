/*
 * Prints the update status on the console. Without server settings a CReport does all the work;
 * otherwise the BMC's security state chooses between the management appliance's request and a
 * search for an install set on USB. Only the appliance path can make execute() return 1, when
 * neither deploy, storage nor BIOS is pending. The metadata interface is the single source of data
 * and of the REST adapter, and either may be absent.
 */
#include "statuscommandexecutor.h"

#include "app/staging/isomounter.h"
#include "engines/status/report.h"
#include "hintentread.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "logger.h"

#define STATUS_LOG(level, message)                                                                 \
    KIV_LOG_AS(CStatusCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

using hintentread::child;
using hintentread::flag;
using hintentread::text;

// Shared by label and value, so that successive lines form two columns.
const int kFieldWidth = 40;

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

// A type-7 BMC calls its standard state "SecureStandard"; it never
// reports "Production".
bool isProductionState(const QString &state)
{
    return same(state, "Production") || same(state, "SecureStandard");
}

} // namespace

// The metadata pointer is kept as it is and not owned, so it has to outlive the executor. It may
// be null; execute() then takes the path for an unreadable security state.
CStatusCommandExecutor::CStatusCommandExecutor(bool quietMode, bool secondQuiet,
                                               CKIVMetaDataInterface *state,
                                               bool offlineEnvironment, bool useServerSettings)
    : CCommandExecutor(quietMode, secondQuiet, state), m_metaData(state),
      m_isOfflineEnvironment(offlineEnvironment), m_useServerSettings(useServerSettings)
{
}

CStatusCommandExecutor::~CStatusCommandExecutor() = default;

bool CStatusCommandExecutor::isCommandAllowed()
{
    // There is nothing to refuse, and execute() does not consult this gate.
    return true;
}

// "Task Status" has 11 characters and gets 29 dots before the colon. leftJustified() does not cut,
// so a value longer than 40, such as a long URI, is printed whole and the line just grows.
QString CStatusCommandExecutor::alignedLine(const QString &label, const QString &value)
{
    return QStringLiteral("%1: %2").arg(label.leftJustified(kFieldWidth, QLatin1Char('.')),
                                        value.leftJustified(kFieldWidth, QLatin1Char(' ')));
}

void CStatusCommandExecutor::printAligned(const QString &label, const QString &value)
{
    CGlobal::print(alignedLine(label, value), true);
}

int CStatusCommandExecutor::execute()
{
    if (!m_useServerSettings) {
        CReport report(m_metaData, QString(), false);
        // The outcome of the report does not affect the exit code, which is 0 on this path.
        report.generate(m_isOfflineEnvironment);
        return 0;
    }

    QString state = QStringLiteral("None");
    CRestInterface *iface = m_metaData ? m_metaData->restInterface() : nullptr;
    CRestAdapter *adapter = iface ? iface->adapter() : nullptr;
    // A missing metadata interface, REST interface or adapter gives code 1 and so is handled
    // exactly like a failed query.
    const int code = adapter ? adapter->getSecurityState(state) : 1;
    if (code != 0) {
        STATUS_LOG(CLogger::ERROR, QStringLiteral("Unable to fetch Security State from Oxa.. "
                                                  "Proceeding with Non Production mode"));
        printInstallSetStatus();
        return 0;
    }
    if (!isProductionState(state)) {
        printInstallSetStatus();
        return 0;
    }
    // The only path whose result depends on what was found.
    return printApplianceStatus();
}

void CStatusCommandExecutor::printInstallSetStatus()
{
    QString path;
    const int anyUsb = CISOMounter::getUSBMountPoint(path, {QString::fromLatin1(INSTALL_SET_FILE)});
    // Both a non-zero result and a filled path are needed before the install set counts as a
    // pending deploy.
    const QString deploy = anyUsb != 0 && !path.isEmpty() ? QStringLiteral("Pending")
                                                          : QStringLiteral("Uninitialized");
    printAligned(QStringLiteral("Task Status"),
                 QStringLiteral("Bios:NA; LocalStorage:NA; Deploy:%1").arg(deploy));
    printAligned(QStringLiteral("Oxa Security Mode"), QStringLiteral("High Security"));
}

int CStatusCommandExecutor::printApplianceStatus()
{
    // 1-2. The appliance's request as the last synchronisation left it.
    const HSharedPtr appliance = m_metaData ? m_metaData->getQYData() : HSharedPtr();
    CRestInterface *iface = m_metaData ? m_metaData->restInterface() : nullptr;
    const bool forceOptions = iface && iface->hasForceOptions();
    // The code below uses m_metaData without a null check. It relies on this lookup giving nothing
    // for the null appliance record that a missing m_metaData leaves, so keep the return ahead of
    // those reads.
    const HSharedPtr installState = child(appliance, "InstallState");
    if (!installState) {
        STATUS_LOG(CLogger::INFO,
                   QStringLiteral("Unable to read InstallState from vrserversettings namespace"));
        // Without an install state no line is printed, and the caller still gets 0.
        return 0;
    }

    // 3.
    QString deployState = text(installState, "State");
    QString baselineUri = text(appliance, "BaselineUri");
    bool force = flag(appliance, "ForceInstall");
    QString applianceUri = text(appliance, "ApplianceUri");
    const QString installType = text(appliance, "InstallType");

    // 4. The agent's own force options.
    bool downgrade = false, rewrite = false;
    const HSharedPtr options = m_metaData->getHIntent(QStringLiteral("CKIVSettingsData"),
                                                      QStringLiteral("InstallationOptions"));
    if (options) {
        const bool optionRewrite = flag(options, "Rewrite");
        const bool optionDowngrade = flag(options, "Downgrade");
        // An interface with separate force options reports them one by one, so the single force
        // flag is cleared. Otherwise either option turns the single flag on, and the appliance's
        // own ForceInstall stands when neither is set. With Rewrite alone set, the first case
        // prints Force Deploy No, Downgrade No and Rewrite Yes, the second just Force Deploy Yes.
        if (forceOptions) {
            force = false;
            downgrade = optionDowngrade;
            rewrite = optionRewrite;
        } else if (optionRewrite || optionDowngrade) {
            force = true;
        }
    }

    // 5. The appliance's address may carry a user and password.
    CGlobal::maskUriCredentials(applianceUri);
    // Must stay after the masking above, which changes the string in place.
    printAligned(QStringLiteral("Update Manager URL"), applianceUri);
    printAligned(QStringLiteral("Deploy Type"), installType);

    // 6. The appliance's configuration tasks; a later one of a type wins.
    QString bios, storage;
    const HIntentList tasks = m_metaData->getHIntentList(QStringLiteral("qytasksettings"),
                                                         QStringLiteral("TaskSettings"));
    for (const HSharedPtr &task : tasks) {
        const HSharedPtr properties = child(task, "Properties");
        const HSharedPtr baseline = child(properties, "BaselineSettings");
        bool ok = false;
        const QString type = baseline ? baseline->getString(QStringLiteral("Type"), ok) : QString();
        // A task with no baseline settings or no Type cannot be assigned to BIOS or storage and is
        // skipped.
        if (!ok)
            continue;
        // An empty state prints as N/A below, the same as having no task of that type.
        const QString state = text(child(properties, "TaskResults"), "TaskState");
        if (same(type, "BIOS"))
            bios = state;
        else if (same(type, "STORAGE"))
            storage = state;
    }

    // 7. Over the Redfish URI set a staged or installing deploy waits on
    // the appliance.
    CRestAdapter *adapter = iface ? iface->adapter() : nullptr;
    // This changes the exit code as well as the printed text. A "Staged" deploy with no pending
    // tasks returns 0 over Redfish, because it becomes "Pending", and 1 otherwise.
    if (adapter && adapter->isRedfish() &&
        (same(deployState, "Staged") || same(deployState, "Installing")))
        deployState = QStringLiteral("Pending");

    // 8-9.
    QString taskStatus =
        bios.isEmpty() ? QStringLiteral("Bios:N/A; ") : QStringLiteral("Bios:%1; ").arg(bios);
    taskStatus += storage.isEmpty() ? QStringLiteral("LocalStorage:N/A; ")
                                    : QStringLiteral("LocalStorage:%1; ").arg(storage);
    taskStatus += QStringLiteral("Deploy:%1").arg(deployState);
    // A pending BIOS task, no storage task and a deploy staged without Redfish give "Bios:Pending;
    // LocalStorage:N/A; Deploy:Staged". The result is then 0, since one pending part is enough.
    printAligned(QStringLiteral("Task Status"), taskStatus);
    // Like the appliance URI, this one is masked before it reaches the console.
    CGlobal::maskUriCredentials(baselineUri);
    printAligned(QStringLiteral("Baseline URI"), baselineUri);
    printAligned(QStringLiteral("Force Deploy"), yesNo(!forceOptions && force));
    if (forceOptions && !force) {
        printAligned(QStringLiteral("Downgrade"), yesNo(downgrade));
        printAligned(QStringLiteral("Rewrite"), yesNo(rewrite));
    }
    printAligned(QStringLiteral("Oxa Security Mode"), QStringLiteral("Production"));

    // 10.
    if (!same(deployState, "Pending") && !same(storage, "Pending") && !same(bios, "Pending")) {
        // Reached only when none of the three is "Pending". The log takes the raw task states, so
        // an absent task appears as an empty value here rather than N/A.
        STATUS_LOG(CLogger::ERROR,
                   QStringLiteral("Cannot proceed offline update wit Deploy: %1, LocalStorage: "
                                  "%2, Bios: %3")
                       .arg(deployState, storage, bios));
        return 1;
    }
    return 0;
}
