// The agent's local documents on first use, their synchronisation with the
// BMC, the provider check and migration, and the deploy-time backup.
#include "vrtoolsapplication.h"

#include "global.h"
#include "hintent.h"
#include "kivconstants.h"
#include "logger.h"
#include "metadataparses.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"

#include <QFileInfo>

#define APP_LOG(level, message, kind)                                                              \
    KIV_LOG_AS(CVRTOOLSApplication::LOG_SOURCE, level, message, kind)

namespace {

// The same version in two spellings. initialiseZEV() accepts a provider type that contains either
// one, so both have to change together; a spelling left behind would let a provider of the earlier
// version pass as current and skip the migration.
const QLatin1String kAgentVersion("6_7_0");
const QLatin1String kAgentVersionDotted("6.7.0");

// Resolved from the executable's directory, so the working directory the service or a command
// starts in does not matter.
QString schemaPath(const QString &name)
{
    return CGlobal::applicationDirPath() + QStringLiteral("/../schemas/") + name;
}

} // namespace

// Creates a document only when its file is missing, so existing data is not overwritten and the
// call can be repeated in every cycle. Failures are not returned: a document whose schema cannot
// be read stays absent, and the next call tries again.
void CVRTOOLSApplication::initialiseDatabase()
{
    if (!metadataFileExists(QStringLiteral("CKIVData"))) {
        const QString file =
            m_newGeneration ? QStringLiteral("KIV_Mk10.json") : QStringLiteral("KIV.json");
        HSharedPtr record(new CVRToolsNS());
        if (readSchemaFile(schemaPath(file), *record) == 0) {
            // The staging directory follows the log directory in use at run time, so it replaces
            // whatever the schema file carries, and must do so before the record is stored.
            record->setString(QStringLiteral("StagingDirectory"),
                              CGlobal::m_logDir.filePath(KIVConst::STAGING_DIR_NAME));
            if (m_jsonInterface.setKIVData(record, std::nullopt) != 0)
                APP_LOG(CLogger::ERROR,
                        QStringLiteral("Failed to initialize DB with default Schema values"), 0);
            else
                APP_LOG(
                    CLogger::INFO,
                    QStringLiteral("The KIV DB has been initialized with default Schema values"),
                    0);
        }
    }

    if (!metadataFileExists(QStringLiteral("CKIVSettingsData"))) {
        // This schema is used whatever m_newGeneration says, unlike the choice made for CKIVData
        // above.
        HSharedPtr record(new CVRToolsSettingsNS());
        if (readSchemaFile(schemaPath(QStringLiteral("KIVSettings_Mk10.json")), *record) != 0) {
            APP_LOG(CLogger::INFO,
                    QStringLiteral("Could not get the HIntent content from schema file"), 0);
        } else if (m_jsonInterface.setKIVSettingsData(record, std::nullopt) != 0) {
            APP_LOG(CLogger::ERROR,
                    QStringLiteral("Failed to initialize DB with default Schema values"), 0);
        } else {
            APP_LOG(CLogger::INFO,
                    QStringLiteral(
                        "The KIV Settings DB has been initialized with default Schema values"),
                    0);
        }
    }

    if (!metadataFileExists(QStringLiteral("CSystemInventory"))) {
        APP_LOG(CLogger::INFO, QStringLiteral("initializing System Inventory Db"), 0);
        m_jsonInterface.initSystemInventory();
    }
}

// Returns 1 both when the provider type cannot be read and when the provider is already current,
// so 1 alone does not mean failure. After a migration attempt it returns the deregistration's
// error or else the result of the import.
int CVRTOOLSApplication::initialiseZEV(bool quiet)
{
    QString providerType;
    QString bmcEtag;
    m_metaDataInterface.getVRKIVProviderType(providerType, bmcEtag);
    // Read before initialiseDatabase(), so the comparison below sees the tag of the document as it
    // was found, not of one just created from the schema.
    const QString localEtag =
        m_jsonInterface.getString(QStringLiteral("CKIVData"), QStringLiteral("etag"));

    initialiseDatabase();

    const QString mode = m_metaDataInterface.getOperationMode();
    const bool offlineMode = mode.compare(QLatin1String("Offline"), Qt::CaseInsensitive) == 0;
    // The synchronisation is left out when the stored mode is Offline but m_offline is not set.
    // Otherwise the tags decide, ignoring case: "A1" against "a1" does nothing, "A1" against an
    // empty tag synchronises, and two empty tags do nothing.
    if ((m_offline || !offlineMode) && (!bmcEtag.isEmpty() || !localEtag.isEmpty()) &&
        bmcEtag.compare(localEtag, Qt::CaseInsensitive) != 0)
        m_metaDataInterface.syncFromZEV(true, true, true, true);

    // An unread type must end here: taken further it would match neither version spelling and the
    // provider would be deregistered.
    if (providerType.isEmpty()) {
        APP_LOG(CLogger::INFO, QStringLiteral("Could not read provider type from OXA"), 0);
        if (quiet) {
            QString security;
            // Checked first, so the security state is requested only when this is not the case.
            // The second hint needs that request to succeed with a state other than Production.
            if (m_restAdapter.isOxaSeven()) {
                APP_LOG(CLogger::INFO,
                        QStringLiteral(
                            "KIV application uses virtual NIC (VNIC) to communicate with Oxa. "
                            "Virtual NIC requires app account or Oxa credentials to communicate "
                            "to Oxa. Use kiv appacount create -u <username> -p <password> to "
                            "create app account. Use kiv -set oxausername=<username> "
                            "oxapassword=<password> to set the Oxa credentials. If Oxa is in "
                            "CAC mode, then use kiv -addcertificate <path_to_certificate_file> "
                            "to set the certificate details"),
                        0);
            } else if (m_restAdapter.getSecurityState(security) == 0 &&
                       security.compare(QLatin1String("Production"), Qt::CaseInsensitive) != 0) {
                APP_LOG(CLogger::INFO,
                        QStringLiteral(
                            "Oxa is in a higher security mode. KIV needs credentials to "
                            "communicate with Oxa. Use kiv -set oxausername=<username> "
                            "oxapassword=<password> to set the Oxa credentials. If Oxa is in "
                            "CAC mode, then use kiv -addcertificate <path_to_certificate_file> "
                            "to set the certificate details"),
                        7);
            }
        }
        return 1;
    }

    APP_LOG(CLogger::INFO,
            QStringLiteral("The provider type from ZEV is %1 and the vrkivversion is %2")
                .arg(providerType, kAgentVersion),
            0);

    // The version may stand anywhere in the type. A type with 6_7_0 or 6.7.0 is current; one with
    // 6_6_0 instead goes on to the migration, as would a later version.
    if (providerType.contains(kAgentVersionDotted) || providerType.contains(kAgentVersion)) {
        if (!m_offline && offlineMode)
            m_metaDataInterface.initializeProvider(true);
        return 1;
    }

    APP_LOG(CLogger::INFO, QStringLiteral("Provider Migration: Removing KIV external provider"), 0);
    (void)m_metaDataInterface.getString(QStringLiteral("VRKIV"), QStringLiteral("ServiceVersion"));
    QString etag;
    const int removed = m_restAdapter.deregisterProvider(etag);
    // Stopping here leaves the namespaces and the settings backup untouched, and no new provider
    // is set up beside the one that could not be removed.
    if (removed != 0) {
        APP_LOG(CLogger::ERROR, QStringLiteral("Failed to remove the KIV external Provider"), 0);
        return removed;
    }
    APP_LOG(CLogger::INFO, QStringLiteral("Successfully removed KIV external Provider"), 0);
    // Done after the removal and before initializeProvider(), so the new provider does not start
    // from state kept for the removed one.
    for (const char *name : {"VRKIV", "Settings", "SystemInventory"})
        m_metaDataInterface.invalidateNamespace(QLatin1String(name));

    APP_LOG(CLogger::INFO, QStringLiteral("Importing settings from backup"), 0);
    m_metaDataInterface.initializeProvider(true);
    return importSettingsFromBackup(
        quiet, &m_metaDataInterface, &m_restAdapter, &m_restInterface, m_offline,
        CGlobal::applicationDirPath() + QStringLiteral("/../config/backup_cfg.dat"), false);
}

// Works on the objects passed in, and adapter must not be null once a backup is found. Returns 0
// after a successful import, the import's own code when it fails, and 1 when there was nothing to
// import.
int CVRTOOLSApplication::restoreInstallingBackup(bool quiet, CKIVMetaDataInterface *state,
                                                 CRestAdapter *adapter,
                                                 CRestInterface *restInterface, bool offline)
{
    const QString path =
        CGlobal::applicationDirPath() + QStringLiteral("/../config/backup_cfg_installing.dat");
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one, so the link test keeps such an entry
    // from being taken as no backup.
    if (!info.exists() && !info.isSymLink())
        return 1;

    // Stays 1 when the namespace already exists: the import is skipped, but the backup is still
    // removed below.
    int result = 1;
    if (!adapter->kivNamespaceExists()) {
        // An exception from the import passes on and keeps the file.
        result =
            importSettingsFromBackup(quiet, state, adapter, restInterface, offline, path, true);
        // A failed import keeps the backup for the next try.
        if (result != 0)
            return result;
    }
    // A failed removal is only logged and does not change the result. The file is then found again
    // by the next call, which imports it only if the namespace is missing at that time.
    if (!CGlobal::removeFile(path))
        APP_LOG(CLogger::ERROR,
                QStringLiteral("Unable to remove the installing backup %1").arg(path), 0);
    return result;
}
