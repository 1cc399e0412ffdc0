#include "exportconfigcommandexecutor.h"

#include "configfile.h"
#include "rest/kivmetadatainterface.h"
#include "state/vrtoolssysteminventoryns.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#define EXPORT_LOG(level, message)                                                                 \
    KIV_LOG_AS(CExportConfigCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);

// Owner-only: the backups and the inventory may carry the request state,
// and a user export may carry the internal block.
constexpr int kPrivateMode = 0600;

// The rule of the atomic write: it keeps the mode of the file the path
// names (through a link too); a dangling link counts as no file.
bool exists(const QString &path)
{
    struct stat st;
    return stat(QFile::encodeName(path).constData(), &st) == 0;
}

// The missing directories of the file's path, made one at a time, each
// inside the descriptor of the one before: a link another user puts in the
// way is never followed. A link root owns (the system's "/var/run") is.
bool makeDirectories(const QString &directory)
{
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString &part : directory.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (fd < 0)
            return false;
        const QByteArray name = QFile::encodeName(part);
        int next = openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (mkdirat(fd, name.constData(), 0755) == 0 || errno == EEXIST)
                next =
                    openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat st;
            if (fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode) && st.st_uid == 0)
                next = openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

CExportConfigCommandExecutor::CExportConfigCommandExecutor(bool quietMode, bool secondQuiet,
                                                           bool backup,
                                                           CKIVMetaDataInterface *state,
                                                           const HIntentList &parameters,
                                                           bool internal)
    : CCommandExecutor(quietMode, secondQuiet, state), m_backup(backup), m_internal(internal)
{
    // A copy: the caller's records may change after the executor is built.
    for (const HSharedPtr &record : parameters)
        m_parameters.append(record ? HSharedPtr(new CHIntent(*record)) : HSharedPtr());
}

CExportConfigCommandExecutor::~CExportConfigCommandExecutor() = default;

bool CExportConfigCommandExecutor::isCommandAllowed()
{
    return true;
}

QString CExportConfigCommandExecutor::defaultFilePath()
{
    const QDateTime now = CGlobal::currentDateTime();
    return CGlobal::applicationDirPath() + QLatin1Char('/') + QLatin1String(DEFAULT_NAME) +
           QLatin1Char('_') + now.toString(QStringLiteral("dd-MM-yyyy")) + QLatin1Char('_') +
           now.toString(QStringLiteral("hh-mm-ss")) + QStringLiteral(".dat");
}

QString CExportConfigCommandExecutor::filePath() const
{
    const HSharedPtr first = m_parameters.value(0);
    if (first) {
        bool ok = false;
        const QString name = first->getString(QStringLiteral("parameter_name"), ok);
        const QString value = first->getString(QStringLiteral("parameter_value"), ok);
        if (name == QLatin1String("FILENAME") && !value.isEmpty())
            return value;
    }
    return defaultFilePath();
}

int CExportConfigCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    const QString path = filePath();
    const QString directory = QDir::cleanPath(QFileInfo(path).absolutePath());
    if (!QFileInfo(directory).isDir()) {
        EXPORT_LOG(CLogger::INFO, QStringLiteral("Absolute path of the file is %1").arg(directory));
        EXPORT_LOG(CLogger::INFO, makeDirectories(directory)
                                      ? QStringLiteral("Successfully created the location provided")
                                      : QStringLiteral("Could not create the provided location"));
    }

    const bool selfUpdate =
        mp_kivMetaDataInterface->getBool(kVrKiv, QStringLiteral("IsSelfUpdate"));
    const bool internalBlock = m_internal || (!m_backup && selfUpdate);

    QString fileText, consoleText;
    CConfigFile::compose(*mp_kivMetaDataInterface, path, internalBlock, fileText, consoleText);

    // The backups are always owner-only; a user export keeps the mode of
    // the file it replaces.
    const int mode = (m_backup || !exists(path)) ? kPrivateMode : -1;
    int result;
    if (CGlobal::writeFileAtomic(fileText.toUtf8(), path, mode)) {
        displayMessage(consoleText, false, true, Information, 0);
        displayMessage(QStringLiteral("Exported to %1 successfully").arg(path), true, true,
                       Information, 0);
        result = 0;
    } else {
        displayMessage(QStringLiteral("Failed to export: Unable to create %1 file").arg(path), true,
                       true, Error, 0);
        result = 1;
    }

    if (internalBlock) {
        EXPORT_LOG(CLogger::INFO, QStringLiteral("Exporting system inventory content"));
        if (exportSystemInventory() == 0)
            EXPORT_LOG(CLogger::INFO,
                       QStringLiteral("Successfully exported system inventory content"));
        else
            EXPORT_LOG(CLogger::ERROR, QStringLiteral("Failed to export system inventory content"));
    }
    return result;
}

int CExportConfigCommandExecutor::exportSystemInventory()
{
    HSharedPtr inventory(new CVRToolsSystemInventoryNS);
    (void)mp_kivMetaDataInterface->loadSystemInventory(inventory); // a default record otherwise
    (void)inventory->removeMember(QStringLiteral("Type"));
    (void)inventory->removeMember(QStringLiteral("@odata.type"));
    const QString json = inventory->toJson();

    // The directory comes from a namespace a manager can write: nothing is
    // written through a link or into a directory other users control.
    const QString staging =
        mp_kivMetaDataInterface->getString(kVrKiv, QStringLiteral("StagingDirectory"));
    QString problem;
    bool usable = CGlobal::checkStagingDirectoryTree(staging, problem);
    struct stat st;
    if (usable && lstat(QFile::encodeName(staging).constData(), &st) != 0) {
        usable = false;
        problem = QStringLiteral("%1 does not exist").arg(staging);
    }
    if (!usable) {
        EXPORT_LOG(CLogger::ERROR,
                   QStringLiteral("Staging Directory %1 does not exists; system inventory export "
                                  "failed: %2")
                       .arg(staging, problem));
        return 1;
    }

    const QString path = staging + QLatin1Char('/') + QLatin1String(INVENTORY_FILE);
    if (!CGlobal::writeFileAtomic(json.toUtf8(), path, kPrivateMode)) {
        EXPORT_LOG(
            CLogger::ERROR,
            QStringLiteral("Could not write to %1; system inventory export failed").arg(path));
        return 1;
    }
    return 0;
}
