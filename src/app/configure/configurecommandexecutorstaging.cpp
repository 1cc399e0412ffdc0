// Media staging: the floppy image that the configuration tasks name comes
// to the host through the BMC's virtual media, and its keys and detached
// signatures are copied into the signature folder for the later run.
#include "configurecommandexecutor.h"

#include "app/staging/isomounter.h"
#include "rest/zevadapter.h"

#include "announcedwait.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#define CONFIGURE_LOG(level, message)                                                              \
    KIV_LOG_AS(CConfigureCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kFloppy = QStringLiteral("Floppy");
// Both searches, before mounting and after it, pass this same list to getUSBMountPoint, so a
// medium that was already present and one mounted by this run are accepted on the same condition.
const QStringList kSignatureFiles{QStringLiteral("biosActuatorZIP.sig"),
                                  QStringLiteral("localStorageActuatorZIP.sig")};

// The folder without its trailing slash: "link/" would make lstat and
// every later call resolve a link planted at the path.
QString signatureFolderPath()
{
    return QDir::cleanPath(QLatin1String(CConfigureCommandExecutor::SIGNATURE_FOLDER));
}

// Works on a copy because maskUriCredentials changes its argument in place, and mountFloppy still
// needs the unmasked URI for the mount itself. URIs are passed through here before they reach a
// log line.
QString masked(const QString &uri)
{
    QString text = uri;
    CGlobal::maskUriCredentials(text);
    return text;
}

// lstat examines the entry itself, so a symbolic link that points to a directory gives false, as
// does a path that does not exist.
bool isRealDirectory(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The signature folder as a real directory: a link at its path is removed
// as a link (whatever it names stays as it is), a missing folder is made
// with its parents.
bool makeSignatureFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        CONFIGURE_LOG(
            CLogger::WARN,
            QStringLiteral("%1 is a symbolic link; replacing it by a directory").arg(path));
        // ENOENT means the link has already gone, which is the state wanted here; any other error
        // leaves the link in place and has to stop the run.
        if (unlink(native.constData()) != 0 && errno != ENOENT)
            return false;
    }
    if (!isRealDirectory(path) && !QDir().mkpath(path))
        return false;
    // Checked again because mkpath also succeeds when the path already leads to a directory, even
    // through a link; only a real directory may be reported as success.
    return isRealDirectory(path);
}

} // namespace

bool CConfigureCommandExecutor::isFloppyUri(const QString &uri)
{
    // Scheme and extension are compared without regard to case, and the extension must end the
    // whole string: "A.IMG" passes, while "a.img?x=1" is refused.
    return (uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
            uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) &&
           uri.endsWith(QLatin1String(".img"), Qt::CaseInsensitive);
}

QString CConfigureCommandExecutor::getFloppyUri()
{
    bool ok = false;
    // The first task with a non-empty SourceUri wins and later tasks are not read. A null task, or
    // one without Properties or BaselineSettings, yields an empty string and is skipped, so
    // emptiness decides here and not the ok flag.
    for (const HSharedPtr &task : readTasks()) {
        const HSharedPtr properties =
            task ? task->getHIntent(QStringLiteral("Properties"), ok) : HSharedPtr();
        const HSharedPtr baseline =
            properties ? properties->getHIntent(QStringLiteral("BaselineSettings"), ok)
                       : HSharedPtr();
        const QString uri =
            baseline ? baseline->getString(QStringLiteral("SourceUri"), ok) : QString();
        if (uri.isEmpty())
            continue;
        CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Floppy URI found = [%1]").arg(masked(uri)));
        return uri;
    }
    CONFIGURE_LOG(CLogger::ERROR, QStringLiteral("Floppy URI not found in TaskSettings."));
    return QString();
}

// Returns 1 only when there is no URI that can be used. A 0 does not prove that the image is
// mounted, since it is also returned once the attempts are used up; callers have to look for the
// signature files to find out.
int CConfigureCommandExecutor::mountFloppy()
{
    const QString uri = getFloppyUri();
    if (uri.isEmpty() || !isFloppyUri(uri))
        return 1;
    // Attempts count from 1 and the wait lies between them: with a limit of 3 there would be
    // pauses after attempts 1 and 2 and none after attempt 3.
    for (int attempt = 1; attempt <= FLOPPY_MOUNT_ATTEMPTS; ++attempt) {
        CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Floppy URI [%1] mount attempt %2 retry count "
                                                    "%3\n")
                                         .arg(masked(uri))
                                         .arg(attempt)
                                         .arg(FLOPPY_MOUNT_ATTEMPTS));
        CISOMounter mounter(m_restAdapter);
        QStringList mountPoints;
        const int mounted = mounter.mountISO(uri, mountPoints, false, kFloppy);
        if (mounted == 0) {
            CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Successfully mounted the floppy drive."));
            return 0;
        }
        // Code 29 only adds a log line; it is retried in the same way as the other non-zero
        // results.
        if (mounted == 29)
            CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Oxa Virtual Media is busy."));
        // After the last attempt the signature files decide (locateFloppy).
        if (attempt == FLOPPY_MOUNT_ATTEMPTS)
            break;
        CONFIGURE_LOG(CLogger::INFO,
                      QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry %2 "
                                     "out of total %3 retries.")
                          .arg(FLOPPY_RETRY_WAIT_MS / 1000)
                          .arg(attempt + 1)
                          .arg(FLOPPY_MOUNT_ATTEMPTS));
        {
            // The inner block ties the lifetime of the notice to the sleep, so it is destroyed
            // before the next attempt starts.
            const CAnnouncedWait notice(QStringLiteral("the next floppy mount attempt"),
                                        FLOPPY_RETRY_WAIT_MS);
            CGlobal::msleep(FLOPPY_RETRY_WAIT_MS);
        }
    }
    return 0;
}

QString CConfigureCommandExecutor::locateFloppy()
{
    QString path;
    // The return value can be dropped because path answers the question: it stays empty when the
    // mount was not tried or no medium with the signature files turned up, and runMediaStaging
    // tests just that.
    if (mountFloppy() == 0)
        (void)CISOMounter::getUSBMountPoint(path, kSignatureFiles);
    return path;
}

int CConfigureCommandExecutor::unmountFloppy()
{
    CISOMounter mounter(m_restAdapter);
    return mounter.unmountISO(false, kFloppy);
}

bool CConfigureCommandExecutor::copySignatureFiles(const QString &mountPoint)
{
    CONFIGURE_LOG(
        CLogger::INFO,
        QStringLiteral("The Floppy image has been successfully mounted on [%1]").arg(mountPoint));
    // The folder is tested again after being recreated, in this order: it must be a real
    // directory, then it must be empty. Hidden and System are named so that dot files, broken
    // links and other special entries count as leftovers too.
    const QString folder = signatureFolderPath();
    // Files of an earlier run must not pass for this medium's: a folder
    // that could not be emptied fails the copy.
    if (!CGlobal::recreateDirectory(folder) || !isRealDirectory(folder) ||
        !QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                              QDir::System)) {
        CONFIGURE_LOG(CLogger::ERROR,
                      QStringLiteral("The signature folder %1 could not be emptied").arg(folder));
        return false;
    }
    return CGlobal::copyDirectoryFiles(mountPoint, folder, QStringList(), false, true, false,
                                       QStringList(), 0);
}

// Uses a medium that already carries the signature files if there is one, and otherwise replaces
// or inserts the floppy image and searches again. Returns 0 only when the files were copied and an
// image inserted by this run was also ejected.
int CConfigureCommandExecutor::runMediaStaging()
{
    if (!m_restAdapter)
        return 1;
    QString path;
    // A non-zero result with an empty path is handled as a USB medium that lacks the signature
    // files, which is the case where an inserted floppy must be ejected first.
    const bool anyUsb = CISOMounter::getUSBMountPoint(path, kSignatureFiles) != 0;
    // Decides who ejects: a medium that was already in place when the run began and held the files
    // is left mounted.
    bool insertedHere = false;
    if (path.isEmpty()) {
        bool replaceable = true;
        if (anyUsb) {
            CONFIGURE_LOG(CLogger::INFO,
                          QStringLiteral("Required files are not available at mounted location."));
            if (m_restAdapter && m_restAdapter->isVirtualMediaInserted(kFloppy)) {
                CONFIGURE_LOG(CLogger::INFO,
                              QStringLiteral("KIV will dismount the existing image."));
                if (unmountFloppy() != 0) {
                    CONFIGURE_LOG(CLogger::ERROR,
                                  QStringLiteral("Dismounting the existing path failed. Cannot "
                                                 "continue with configure."));
                    // Skips the mount below, so path stays empty and the run ends in the failure
                    // branch; insertedHere is still false, so no second unmount is tried there.
                    replaceable = false;
                } else {
                    {
                        // Gives the ejection time to take effect before locateFloppy mounts the
                        // new image.
                        const CAnnouncedWait notice(QStringLiteral("the floppy to be ejected"),
                                                    FLOPPY_EJECT_WAIT_MS);
                        CGlobal::msleep(FLOPPY_EJECT_WAIT_MS);
                    }
                    CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Floppy dismounted successfully"));
                }
            } else {
                CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Oxa Virtual Media USB/Floppy is not "
                                                            "mounted, dismount not required."));
            }
        }
        if (replaceable) {
            CONFIGURE_LOG(CLogger::INFO,
                          QStringLiteral("KIV will mount the correct image available in "
                                         "TaskSettings."));
            path = locateFloppy();
            // Set even when locateFloppy found nothing, because an image may have been inserted
            // without holding the files. The failure branch therefore asks the BMC whether a
            // floppy is inserted before it ejects one.
            insertedHere = true;
        }
        if (path.isEmpty()) {
            CONFIGURE_LOG(CLogger::ERROR,
                          QStringLiteral("Staging for configuration operation failed. The "
                                         "discovered floppy path is incorrect"));
            // An image this run inserted that holds no signature files is
            // not left in the BMC's virtual floppy: it would keep the media
            // busy for the next stage.
            if (insertedHere && m_restAdapter->isVirtualMediaInserted(kFloppy)) {
                // The outcome is only logged, since the run returns 1 in either case.
                if (unmountFloppy() == 0)
                    CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Floppy dismounted successfully"));
                else
                    CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Dismounting the Floppy failed."));
            }
            return 1;
        }
    }
    CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Floppy location = %1").arg(path));

    // Has to come before copySignatureFiles, so that a link at the path is removed before the
    // folder behind it could be emptied.
    if (!makeSignatureFolder(signatureFolderPath())) {
        CONFIGURE_LOG(CLogger::ERROR, QStringLiteral("The creation of the signature folder "
                                                     "failed. Cannot continue with configure."));
        return 1;
    }

    int result = 0;
    if (copySignatureFiles(path)) {
        CONFIGURE_LOG(CLogger::INFO, QStringLiteral("The contents of the floppy image have been "
                                                    "copied from %1 to /opt/kiv/signature_files")
                                         .arg(path));
    } else {
        CONFIGURE_LOG(CLogger::ERROR,
                      QStringLiteral("The copy of signature files from [%1] failed. Signature "
                                     "verification will fail during configure.")
                          .arg(path));
        // Recorded rather than returned, so that the unmount below still takes place after a
        // failed copy.
        result = 1;
    }

    if (insertedHere) {
        if (unmountFloppy() == 0) {
            CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Floppy dismounted successfully"));
        } else {
            CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Dismounting the Floppy failed."));
            // A failed eject fails the run even if the copy succeeded, because the image would
            // still occupy the virtual floppy.
            result = 1;
        }
    }
    return result;
}
