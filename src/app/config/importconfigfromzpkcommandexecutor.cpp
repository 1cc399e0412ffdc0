/*
 * Applies the agent's configuration from an update's bundle image while that update is installing.
 * The image named by the stored baseline URI is mounted as virtual media, searched for a
 * configuration directory beside the packages, and the file found there goes to the shared import
 * routine, which feeds its options to the set executor. The file is read straight from the mounted
 * image, so unmounting comes last. A failed mount ends the run with the mounter's own code, while
 * a failed unmount is only logged.
 */
#include "importconfigfromzpkcommandexecutor.h"

#include "app/staging/isomounter.h"
#include "importconfigcommandexecutor.h"

#include "announcedwait.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <memory>
#include <optional>

#define ZPK_LOG(level, message)                                                                    \
    KIV_LOG_AS(CImportConfigFromZPKCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);

// What lstat sees at the path: a link is never followed.
bool isRealDirectory(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// state is dereferenced to fill m_state, so it must not be null. Null entries in parameters are
// kept as null, which leaves the positions of the others unchanged.
CImportConfigFromZPKCommandExecutor::CImportConfigFromZPKCommandExecutor(
    bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state, CRestAdapter *adapter,
    CRestInterface *, const HIntentList &parameters, CSetCommandExecutorSharedPtr setExecutor)
    : CCommandExecutor(quietMode, secondQuiet, state), m_state(*state), mp_restAdapter(adapter),
      mp_setExecutor(setExecutor)
{
    for (const HSharedPtr &record : parameters)
        m_parameters.append(record ? HSharedPtr(new CHIntent(*record)) : HSharedPtr());
}

CImportConfigFromZPKCommandExecutor::~CImportConfigFromZPKCommandExecutor() = default;

bool CImportConfigFromZPKCommandExecutor::readConfigFile(const QString &path,
                                                         HIntentList &out) const
{
    // The value check's refusals reach the console, whatever the quiet flags.
    return m_configFile.readConfigFile(path, LOG_SOURCE, false, out);
}

bool CImportConfigFromZPKCommandExecutor::lookupOption(const QString &key, qint32 &index) const
{
    return m_configFile.lookupOption(key, index);
}

bool CImportConfigFromZPKCommandExecutor::checkOptionValue(qint32 index, const QString &value) const
{
    return CConfigFile::checkOptionValue(index, value, false);
}

bool CImportConfigFromZPKCommandExecutor::isCommandAllowed()
{
    const QString status = m_state.getString(kSettings, QStringLiteral("RequestStatus"));
    // Both conditions are needed: a self-update flag alone, or an "Installing" status without the
    // flag, is refused.
    if (m_state.getBool(kVrKiv, QStringLiteral("IsSelfUpdate")) &&
        status.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0)
        return true;
    displayMessage(
        QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed")
            .arg(status),
        true, true, Information, 0);
    return false;
}

QString CImportConfigFromZPKCommandExecutor::findPackagesDirectory(const QStringList &mountPoints)
{
    for (const QString &mountPoint : mountPoints) {
        const QString packages = mountPoint + QStringLiteral("/packages");
        if (isRealDirectory(packages))
            return packages;
        const QString vr = mountPoint + QStringLiteral("/vr");
        const QString swpackages = vr + QStringLiteral("/swpackages");
        // lstat refuses a link only in the last component, so vr is tested as well; a linked vr
        // would otherwise be followed on the way to swpackages.
        if (isRealDirectory(vr) && isRealDirectory(swpackages))
            return swpackages;
    }
    return QString();
}

QString CImportConfigFromZPKCommandExecutor::findConfigFile(const QString &packagesDirectory)
{
    if (packagesDirectory.isEmpty())
        return QString();
    // Name order, so the same directory is chosen on every run.
    QDir dir(packagesDirectory);
    // The order is by text, so a name with "-10." comes before one with "-2.". The listing also
    // returns links to directories, which the test in the loop drops.
    const QStringList names = dir.entryList({QLatin1String(CONFIG_DIRECTORY_PATTERN)},
                                            QDir::Dirs | QDir::NoDotAndDotDot |
                                                QDir::CaseSensitive | QDir::System | QDir::Hidden,
                                            QDir::Name);
    for (const QString &name : names) {
        const QString candidate = packagesDirectory + QLatin1Char('/') + name;
        // The file itself is not looked for here: when the chosen directory lacks it, execute
        // finds it missing and no later directory is tried.
        if (isRealDirectory(candidate))
            return candidate + QLatin1Char('/') + QLatin1String(CONFIG_FILE);
    }
    return QString();
}

int CImportConfigFromZPKCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    displayMessage(QStringLiteral("Importing configuration settings"), true, true, Information, 0);
    // Declared before the mounter and so destroyed after it, which keeps it in force through the
    // mount and the mounter's own cleanup.
    std::optional<CAnnouncedWait::LogOnly> quietWaits;
    if (isSecondQuiet())
        quietWaits.emplace();

    const QString uri = m_state.getString(kSettings, QStringLiteral("UriBaseline"));
    // The copy is masked for the log, since mountISO needs the URI as it is.
    QString shown = uri;
    CGlobal::maskUriCredentials(shown);
    ZPK_LOG(CLogger::INFO, QStringLiteral("Mounting the bundle image %1").arg(shown));

    // Released on every path.
    const std::unique_ptr<CISOMounter> mounter(new CISOMounter(mp_restAdapter));
    QStringList mountPoints;
    const QString media = QLatin1String(MEDIA_TYPE);
    const int mounted = mounter->mountISO(uri, mountPoints, false, media);
    if (mounted != 0) {
        ZPK_LOG(CLogger::ERROR,
                mounted == 29
                    ? QStringLiteral("Unable to mount ZPK because Oxa virtual media is busy")
                    : QStringLiteral("Unable to mount ZPK"));
        return mounted;
    }

    const QString path = findConfigFile(findPackagesDirectory(mountPoints));
    // Only a regular file counts; a link is missing.
    struct stat st;
    // st holds a usable size only after lstat succeeded, which a true present implies; the size
    // test in the reader below relies on it.
    const bool present = !path.isEmpty() && lstat(QFile::encodeName(path).constData(), &st) == 0 &&
                         S_ISREG(st.st_mode);
    const int result = CImportConfigCommandExecutor::applyConfigFile(
        this, path, present,
        [&](const QString &file, HIntentList &options) {
            // A file of exactly 1048576 bytes is still read; one byte more counts as unreadable.
            return st.st_size <= MAX_CONFIG_BYTES && readConfigFile(file, options);
        },
        mp_setExecutor);

    ZPK_LOG(CLogger::INFO, QStringLiteral("Dismounting ISO\n"));
    if (mounter->unmountISO(false, media) != 0)
        ZPK_LOG(CLogger::INFO, QStringLiteral("Dismounting ISO failed\n"));
    return result;
}
