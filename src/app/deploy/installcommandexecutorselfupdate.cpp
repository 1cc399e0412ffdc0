// The agent's own update: the staged agent package is verified, its
// configuration file is set aside for the new version, and the package
// manager is started detached so that it can replace the running agent.
#include "installcommandexecutor.h"

#include "app/staging/stagecommandexecutor.h"
#include "engines/install/install.h"
#include "engines/install/installpackagecopy.h"
#include "engines/verify/securityutilitylinux.h"
#include "rest/kivmetadatainterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#define SELF_UPDATE_LOG(level, message, auditKind)                                                 \
    KIV_LOG_AS(CInstallCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSelfUpdateStatus = QStringLiteral("SelfUpdateStatus");

constexpr int kAudit = 7;
constexpr int kSignatureFailed = 33;
constexpr int kSelfUpdateStarted = 34;
constexpr int kInstallTimeoutMs = 3600000;
// "ComponentFailedToDeploy"
constexpr int kComponentFailedToDeploy = 7;

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// What lstat sees: a link is never followed.
bool hasType(const QString &path, mode_t type)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// The configuration file delivered beside the package; empty when there
// is none that lies inside the staging directory without a link.
QString deliveredConfigFile(const QString &stagingDirectory, const QString &name)
{
    const int rpm = name.indexOf(QLatin1String(".rpm"));
    const QString directory = stagingDirectory + QLatin1Char('/') +
                              (rpm >= 0 ? name.left(rpm) : name) + QStringLiteral("_conf");
    const QString file = directory + QStringLiteral("/kiv_cfg.dat");
    if (!hasType(directory, S_IFDIR) || !hasType(file, S_IFREG))
        return QString();
    return file;
}

void copyDeliveredConfig(const QString &source)
{
    const QString target = QString::fromLatin1(CInstallCommandExecutor::SELF_UPDATE_CONFIG_TARGET);
    SELF_UPDATE_LOG(CLogger::INFO, QStringLiteral("Comp config path passed = %1\n").arg(source),
                    kAudit);
    (void)QDir().mkpath(QFileInfo(target).path());
    if (CGlobal::copyFile(source, target, true))
        SELF_UPDATE_LOG(CLogger::INFO,
                        QStringLiteral("Comp config path copied to %1\n").arg(target), kAudit);
    else
        SELF_UPDATE_LOG(CLogger::ERROR,
                        QStringLiteral("Comp config file failed to copy to %1\n").arg(target), 0);
}

} // namespace

bool CInstallCommandExecutor::isAgentPackageFile(const QString &stagingDirectory,
                                                 const QString &name)
{
    const bool packageName = name.endsWith(QLatin1String(".rpm"), Qt::CaseInsensitive) ||
                             name.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive);
    return !stagingDirectory.isEmpty() && CStageCommandExecutor::isPlainComponentName(name) &&
           name.contains(QLatin1String("kiv"), Qt::CaseInsensitive) && packageName &&
           hasType(stagingDirectory + QLatin1Char('/') + name, S_IFREG);
}

QStringList CInstallCommandExecutor::selfUpdateOptions(const QString &packagePath)
{
    // A later build is a higher release, which rpm upgrades like a newer
    // version. "--reinstall" would add it beside the installed build, and
    // rpm then refuses every file the two share.
    (void)packagePath;
    return {QStringLiteral("-Uvh")};
}

int CInstallCommandExecutor::runSelfUpdate(const QString &stagingDirectory)
{
    if (same(mp_state->getString(kVrKiv, kSelfUpdateStatus), "Pending")) {
        SELF_UPDATE_LOG(CLogger::INFO,
                        QStringLiteral("Self-update is Pending; Running KIV component for "
                                       "self-update"),
                        kAudit);
        return installSelfUpdatePackage(stagingDirectory);
    }
    const QString status = mp_state->getString(kVrKiv, kSelfUpdateStatus);
    if (same(status, "Failed")) {
        // Only a new stage of the update starts it again.
        SELF_UPDATE_LOG(CLogger::ERROR,
                        QStringLiteral("The last self-update did not install; stage the update "
                                       "again"),
                        kAudit);
        displayMessage(QStringLiteral("The last self-update of KIV did not install; stage the "
                                      "update again"),
                       true, true, Error, 0);
        return 1;
    }
    if (same(status, "InProgress")) {
        const QString name = mp_state->getString(kVrKiv, QStringLiteral("KIVCompName"));
        const QString staged = isAgentPackageFile(stagingDirectory, name)
                                   ? stagingDirectory + QLatin1Char('/') + name
                                   : QString();
        const CInstall::SelfUpdateOutcome outcome = CInstall::selfUpdateOutcome(staged);
        if (!outcome.running && !outcome.installed)
            return failSelfUpdate(outcome);
    }
    SELF_UPDATE_LOG(CLogger::INFO, QStringLiteral("Self-update is in progress; doing nothing"),
                    kAudit);
    return 0;
}

int CInstallCommandExecutor::failSelfUpdate(const CInstall::SelfUpdateOutcome &outcome)
{
    const QString package = outcome.package.isEmpty()
                                ? mp_state->getString(kVrKiv, QStringLiteral("KIVCompName"))
                                : outcome.package;
    const QString how =
        outcome.ended ? QStringLiteral("the package manager exited with %1").arg(outcome.exitStatus)
                      : QStringLiteral("the package manager's run ended without a status");
    const QString text =
        QStringLiteral("The self-update to %1 did not install: %2; the running agent is older")
            .arg(CStageCommandExecutor::escapedName(package), how);
    SELF_UPDATE_LOG(CLogger::ERROR, text, kAudit);
    (void)mp_state->setString(kVrKiv, kSelfUpdateStatus, QStringLiteral("Failed"));
    CInstall::removeSelfUpdateRecord();
    return failWith(kComponentFailedToDeploy, text);
}

int CInstallCommandExecutor::installSelfUpdatePackage(const QString &stagingDirectory)
{
    const QString name = mp_state->getString(kVrKiv, QStringLiteral("KIVCompName"));
    if (!isAgentPackageFile(stagingDirectory, name)) {
        SELF_UPDATE_LOG(CLogger::ERROR,
                        QStringLiteral("Agent component name [%1] is not a package file in the "
                                       "staging directory")
                            .arg(CStageCommandExecutor::escapedName(name)),
                        0);
        return kSignatureFailed;
    }
    const QString package = stagingDirectory + QLatin1Char('/') + name;

    // The very file that is installed is checked, by signer and signature
    // or the maker's unsigned list; any other verifier refuses.
    const QSharedPointer<CSecurityUtilityLinux> verifier =
        m_securityUtility.dynamicCast<CSecurityUtilityLinux>();
    // rpm only ever sees a private copy under a plain name: it is what is
    // verified, and what the detached run installs.
    CPackageCopy copy(package);
    if (!copy.isValid()) {
        // Not a verdict on the package: it could not be checked at all.
        SELF_UPDATE_LOG(CLogger::ERROR,
                        QStringLiteral("Component %1 could not be copied for its check: %2")
                            .arg(name, copy.problem()),
                        0);
        return kSignatureFailed;
    }
    if (!verifier || verifier->verifyPackageFile(copy.path(), name) != 0) {
        SELF_UPDATE_LOG(CLogger::ERROR,
                        QStringLiteral("Component verification failed for %1").arg(name), 0);
        return kSignatureFailed;
    }

    QStringList options = selfUpdateOptions(package);
    const QString config = deliveredConfigFile(stagingDirectory, name);
    if (!config.isEmpty())
        copyDeliveredConfig(config);

    QString text;
    qint64 processId = 0;
    const int started = CInstall::installComponent(stagingDirectory, name, options, true, text,
                                                   text, processId, kInstallTimeoutMs, copy.path());
    if (started == kSelfUpdateStarted)
        copy.keep();
    CGlobal::resetSelfUpdateCheck();
    if (started != kSelfUpdateStarted) {
        // Nothing replaces the agent: the next deploy tries again.
        SELF_UPDATE_LOG(CLogger::ERROR,
                        QStringLiteral("Self-update could not be started for %1").arg(name), 0);
        return 1;
    }

    // The new version's deploy-finish goes on with this deploy, and
    // restarts only when this command was asked to.
    (void)CInstall::noteSelfUpdate(QStringLiteral("reboot"),
                                   m_rebootAfterDeploy ? QStringLiteral("1") : QStringLiteral("0"));
    SELF_UPDATE_LOG(CLogger::INFO, QStringLiteral("Setting SelfUpdateStatus to InProgress"),
                    kAudit);
    (void)mp_state->setString(kVrKiv, kSelfUpdateStatus, QStringLiteral("InProgress"));
    displayMessage(QStringLiteral("Another version of KIV is about to get deployed. KIV will now "
                                  "exit for self-update. Use status command after sometime to "
                                  "know the deployment status"),
                   false, true, Information, 0);
    return 0;
}
