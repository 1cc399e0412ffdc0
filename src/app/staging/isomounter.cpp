/*
 * Makes an image readable on this host through the BMC's virtual media and takes it away again.
 * mountISO() records mounts and optical devices, has the BMC insert the image, waits and compares;
 * if no new mount holds a bundle, mountFromNewDevice() mounts the new drive itself. unmountISO()
 * undoes the mount and then the insert. A marker file outlives the process, so leftoversPresent()
 * and clearLeftovers() can find and undo what an earlier run left behind. The USB lookups at the
 * end search the same mount listing and need no insert.
 */
#include "isomounter.h"

#include "app/vrtoolsapplication.h"
#include "rest/zevadapter.h"

#include "announcedwait.h"
#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

#include <cerrno>

namespace {

const char kLogSource[] = "src/isomounter";
// CGlobal::mountVirtualMedia() is not given this path, yet its mount is looked for here, so the
// two must name the same directory.
const QString kDeviceMountPoint = QStringLiteral("/media/vrkivvmediaiso");
const int kMountListTimeoutMs = 300000;
// The failure texts derive their seconds from this value, but the "15s" in the log line of
// mountISO() is written out and has to be changed with it.
const int kDetectWaitMs = 15000;
const int kMountCheckWaitMs = 5000;

#define ISO_LOG(level, message) KIV_LOG_AS(kLogSource, level, message, 0)

// Either directory layout is enough. Only the presence of the directory is tested, not what is in
// it.
bool holdsBundle(const QString &mountPoint)
{
    return QDir(mountPoint + QStringLiteral("/packages")).exists() ||
           QDir(mountPoint + QStringLiteral("/vr/swpackages")).exists();
}

// "mount" without arguments; false when it did not run to its end.
bool listMounts(QString &output, bool mergeErrors)
{
    QByteArray out, err;
    // The merged form hands back no exit code, so its return value alone decides; the other form
    // also demands exit code 0.
    if (mergeErrors) {
        if (!CGlobal::runProcessMergedOutput(QString(), QStringLiteral("mount"), QStringList(), out,
                                             err, kMountListTimeoutMs))
            return false;
    } else {
        // Starts as a failure, so a run that sets no code is not taken for a success.
        int exitCode = 1;
        if (!CGlobal::runProcessWithExitCode(QString(), QStringLiteral("mount"), QStringList(), out,
                                             err, exitCode, kMountListTimeoutMs) ||
            exitCode != 0)
            return false;
    }
    // Reached on success only: after a failure the caller's string is left as it was.
    output = QString::fromLocal8Bit(out);
    return true;
}

// Written before the BMC is asked to insert an image and removed once it
// was ejected: one left behind names an image a killed stage left inserted.
QString insertedMarkerPath()
{
    // Works on a local QDir, so cdUp() does not move the shared lock directory. A lock directory
    // /run/a/lock gives /run/a/vmedia.inserted. An empty result means there is no place for a
    // marker, and callers must test for it before they touch the file.
    QDir dir = CGlobal::m_lockDir;
    return dir.cdUp() ? dir.filePath(QStringLiteral("vmedia.inserted")) : QString();
}

} // namespace

// The adapter is used without a null test wherever an image is inserted or ejected, so it must not
// be null.
CISOMounter::CISOMounter(CRestAdapter *restAdapter) : mp_restAdapter(restAdapter) {}

CISOMounter::~CISOMounter() = default;

// The count equals the length of the list. A listing that failed looks to the caller like one
// without mounts: count 0 and an empty list, with the difference visible in the log alone.
void CISOMounter::getMountPoints(int &count, QStringList &list)
{
    count = 0;
    list.clear();
    QString output;
    if (!listMounts(output, true)) {
        ISO_LOG(CLogger::INFO, QStringLiteral("Failed to execute mount command"));
        return;
    }
    const QStringList lines =
        output.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // A line such as "/dev/sr0 on /media/disc type iso9660 (ro)" has its mount point in field
        // 2. Empty parts are kept so that the position does not shift.
        const QStringList fields = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        if (fields.size() < 3 || fields.at(2).isEmpty())
            continue;
        ISO_LOG(CLogger::INFO, QStringLiteral("Inserting mountPath=%1").arg(fields.at(2)));
        list.append(fields.at(2));
        ++count;
    }
}

// The flag has no effect; both overloads do the same.
int CISOMounter::mountISO(const QString &imageUrl, QStringList &resultList, bool,
                          const QString &mediaType)
{
    return mountISO(imageUrl, resultList, mediaType);
}

// Returns 0 with the new mount points in resultList, 29 when the virtual media is busy and 1 for
// other failures; both failure codes come with a text in m_failureReason. After a 0 the image
// stays inserted until unmountISO() is called.
int CISOMounter::mountISO(const QString &imageUrl, QStringList &resultList,
                          const QString &mediaType)
{
    // Clears the results of an earlier call, so the object can mount again without old paths or an
    // old failure text showing through.
    m_driveCountBeforeMount = 0;
    m_driveCountAfterMount = 0;
    m_drivesBeforeMount.clear();
    m_drivesAfterMount.clear();
    resultList.clear();
    m_failureReason.clear();

    // Both lists, mounts and optical devices, must be taken before the insert; taken later, they
    // could already hold the new drive, which would then count as an old one.
    getMountPoints(m_driveCountBeforeMount, m_drivesBeforeMount);
    ISO_LOG(CLogger::INFO, QStringLiteral("driveCountBeforeMount=%1").arg(m_driveCountBeforeMount));
    QStringList devicesBefore;
    CGlobal::getCdromDevices(devicesBefore);

    // The content is the media type, which clearLeftovers() reads back to know what to eject. A
    // marker that cannot be written is logged and the insert goes ahead.
    const QString marker = insertedMarkerPath();
    if (!marker.isEmpty() && !CGlobal::writeFileAtomic(mediaType.toUtf8(), marker, 0600))
        ISO_LOG(CLogger::WARN, QStringLiteral("Unable to write %1").arg(marker));
    QString unused;
    const int inserted = mp_restAdapter->insertVirtualMedia(imageUrl, mediaType, unused);
    // Without an insert the marker has to go, or clearLeftovers() would later eject media that
    // this call did not put there.
    if (inserted != 0 && !marker.isEmpty())
        (void)QFile::remove(marker);
    // Passed on as it is so that the caller can tell a busy drive from the other failures, which
    // all become 1 below.
    if (inserted == 29) {
        ISO_LOG(CLogger::ERROR, QStringLiteral("Oxa Virtual Media is busy\n"));
        m_failureReason = QStringLiteral("the BMC's virtual media is busy");
        return 29;
    }
    if (inserted != 0) {
        ISO_LOG(CLogger::INFO, QStringLiteral("Failed to mount iso\n"));
        // Read before another REST call can replace it. A status of 0 or less is reported as no
        // answer.
        const int http = mp_restAdapter->lastHttpStatus();
        m_failureReason =
            http > 0 ? QStringLiteral("the BMC did not insert the image (HTTP %1)").arg(http)
                     : QStringLiteral("the BMC did not insert the image (no answer)");
        return 1;
    }
    ISO_LOG(CLogger::INFO, QStringLiteral("Waiting 15s for the OS to detect the mounted device"));
    const CAnnouncedWait notice(QStringLiteral("the OS to detect the mounted device"),
                                kDetectWaitMs);
    // The lists are compared once, after this wait; a shorter one could miss a drive that the
    // system is slow to set up.
    CVRTOOLSApplication::sleepProcessingEvents(kDetectWaitMs);
    ISO_LOG(CLogger::INFO, QStringLiteral("ISO Mounted successfully\n"));

    getMountPoints(m_driveCountAfterMount, m_drivesAfterMount);
    ISO_LOG(CLogger::INFO, QStringLiteral("driveCountAfterMount=%1").arg(m_driveCountAfterMount));

    // Appends what is mounted now and was not before: with "/" and "/boot" before and "/", "/boot"
    // and "/media/disc" after, resultList gains "/media/disc".
    const auto collectNewMountPoints = [&]() {
        for (const QString &entry : qAsConst(m_drivesAfterMount)) {
            ISO_LOG(CLogger::INFO,
                    QStringLiteral("Checking whether %1 is there in drivesBeforeMount").arg(entry));
            if (m_drivesBeforeMount.contains(entry)) {
                ISO_LOG(CLogger::INFO, QStringLiteral("It was present before mount"));
            } else {
                ISO_LOG(CLogger::INFO, QStringLiteral("Found a new path"));
                resultList.append(entry);
            }
        }
    };

    // The floppy holds no bundle and has no drive of its own: its new
    // mount point is the answer, and the caller ejects it when done.
    if (mediaType.compare(QLatin1String("Floppy"), Qt::CaseInsensitive) == 0) {
        collectNewMountPoints();
        // The image stays inserted on this failure, unlike in mountFromNewDevice(), which ejects
        // before it returns 1.
        if (resultList.isEmpty()) {
            ISO_LOG(CLogger::INFO, QStringLiteral("Error in getting drive letter\n"));
            m_failureReason = QStringLiteral("no new mount point appeared %1 seconds after the "
                                             "insert")
                                  .arg(kDetectWaitMs / 1000);
            return 1;
        }
        return 0;
    }

    // Compares totals first: if one mount went and another came, 3 before and 3 after, the new one
    // is not collected and the search goes on by device.
    if (m_driveCountBeforeMount < m_driveCountAfterMount) {
        collectNewMountPoints();
        if (resultList.isEmpty()) {
            ISO_LOG(CLogger::INFO, QStringLiteral("Error in getting drive letter\n"));
        } else {
            // One new mount with a bundle is enough, but the list is returned whole, so it can
            // also hold mounts without one and the caller has to look through it.
            for (const QString &entry : qAsConst(resultList)) {
                if (holdsBundle(entry))
                    return 0;
            }
        }
    }
    return mountFromNewDevice(devicesBefore, resultList, mediaType);
}

// Mounts the first new optical device that is the BMC's. It ends either with the mount in place
// and 0, or with the image ejected, a reason set and 1. Paths that mountISO() already collected
// stay in resultList, and the new one goes after them.
int CISOMounter::mountFromNewDevice(const QStringList &devicesBefore, QStringList &resultList,
                                    const QString &mediaType)
{
    ISO_LOG(CLogger::INFO, QStringLiteral("No new mount points found, checking whether any new "
                                          "Virtual DVD-ROM device is created\n"));
    QStringList devices;
    CGlobal::getCdromDevices(devices);
    // Leaves the devices that appeared since the list taken before the insert.
    for (const QString &known : devicesBefore)
        devices.removeAll(known);
    if (devices.isEmpty()) {
        ISO_LOG(CLogger::INFO, QStringLiteral("No new Virtual DVD-ROM devices are created"));
        // A filled resultList means mountISO() did find new mounts, but none with a bundle, which
        // calls for a different explanation.
        m_failureReason = resultList.isEmpty()
                              ? QStringLiteral("no new drive or mount point appeared %1 seconds "
                                               "after the insert")
                                    .arg(kDetectWaitMs / 1000)
                              : QStringLiteral("no new mount point holds a bundle and no new "
                                               "drive appeared");
        mp_restAdapter->ejectVirtualMedia(mediaType);
        return 1;
    }
    for (const QString &name : qAsConst(devices)) {
        QString device = name;
        // Anything but 0 means the drive is not the BMC's, for instance a USB drive plugged in
        // meanwhile; it is passed over and the next one tried.
        if (CGlobal::checkOxaVirtualMediaDevice(device) != 0) {
            ISO_LOG(CLogger::INFO,
                    QStringLiteral("Device %1 is not an Oxa virtual device\n").arg(name));
            continue;
        }
        QString mountFailure;
        // A failed mount of the BMC's drive ends the search; the remaining devices are not tried.
        if (CGlobal::mountVirtualMedia(device, mountFailure) != 0) {
            m_failureReason = mountFailure;
            mp_restAdapter->ejectVirtualMedia(mediaType);
            return 1;
        }
        CVRTOOLSApplication::sleepProcessingEvents(kMountCheckWaitMs);
        getMountPoints(m_driveCountAfterMount, m_drivesAfterMount);
        // The mount table has the last word: a mount call that reported success is still a failure
        // if the directory is not listed afterwards.
        if (!m_drivesAfterMount.contains(kDeviceMountPoint)) {
            ISO_LOG(CLogger::INFO,
                    QStringLiteral("Error while mounting the Oxa virtual device %1 at %2\n")
                        .arg(device, kDeviceMountPoint));
            // mountVirtualMedia() may have left a text although it returned 0; that text is
            // preferred to the general one.
            m_failureReason = !mountFailure.isEmpty()
                                  ? mountFailure
                                  : QStringLiteral("%1 is not mounted at %2 after mount ended")
                                        .arg(device, kDeviceMountPoint);
            mp_restAdapter->ejectVirtualMedia(mediaType);
            return 1;
        }
        ISO_LOG(CLogger::INFO,
                QStringLiteral("Mounted %1 at %2 successfully").arg(device, kDeviceMountPoint));
        resultList.append(kDeviceMountPoint);
        // Tells unmountISO() that there is a mount to undo before the eject.
        m_isVirtualDeviceMounted = true;
        return 0;
    }
    // Reached when new drives exist but the device check turned down every one of them.
    m_failureReason = QStringLiteral("no new drive is the BMC's virtual DVD-ROM (new: %1)")
                          .arg(CGlobal::printableLine(devices.join(QLatin1Char(' ')), 100));
    mp_restAdapter->ejectVirtualMedia(mediaType);
    return 1;
}

int CISOMounter::unmountISO(bool, const QString &mediaType)
{
    return unmountISO(mediaType);
}

// Unmounts before ejecting, since a medium withdrawn under a mounted file system leaves a mount
// that can no longer be read. The result of the unmount is dropped; the return value is that of
// the last eject.
int CISOMounter::unmountISO(const QString &mediaType)
{
    if (m_isVirtualDeviceMounted)
        (void)CGlobal::unmountVirtualMedia(kDeviceMountPoint);
    int ejected = mp_restAdapter->ejectVirtualMedia(mediaType);
    // A BMC that lost one answer takes the next: an image left inserted
    // waits for the next command to eject it.
    if (ejected != 0) {
        ISO_LOG(CLogger::INFO, QStringLiteral("Ejecting the image failed; trying once more"));
        ejected = mp_restAdapter->ejectVirtualMedia(mediaType);
    }
    const QString marker = insertedMarkerPath();
    // After two failed ejects the marker stays, so clearLeftovers() can try again later.
    if (ejected == 0 && !marker.isEmpty())
        (void)QFile::remove(marker);
    return ejected;
}

// Goes by the mount table and the marker file rather than by this object's members, because the
// leftovers may come from another process. The two steps are independent: a failed unmount does
// not stop the eject, and either failure makes the result 1. With nothing left behind it returns
// 0.
int CISOMounter::clearLeftovers()
{
    int result = 0;
    int count = 0;
    QStringList mounted;
    getMountPoints(count, mounted);
    if (mounted.contains(kDeviceMountPoint)) {
        ISO_LOG(CLogger::INFO, QStringLiteral("An earlier stage left an image mounted at %1; "
                                              "unmounting it")
                                   .arg(kDeviceMountPoint));
        if (!CGlobal::unmountVirtualMedia(kDeviceMountPoint))
            result = 1;
    }
    const QString marker = insertedMarkerPath();
    QFile file(marker);
    if (!marker.isEmpty() && file.open(QIODevice::ReadOnly)) {
        // The marker holds just a short media type such as "Floppy", so 64 bytes are plenty and a
        // damaged, oversized file is not read whole.
        const QString mediaType = QString::fromUtf8(file.read(64)).trimmed();
        file.close();
        ISO_LOG(CLogger::INFO,
                QStringLiteral("An earlier stage left an image inserted (%1); ejecting it")
                    .arg(mediaType));
        // The marker goes only after a successful eject; otherwise it stays for the next attempt.
        if (mp_restAdapter->ejectVirtualMedia(mediaType) == 0)
            (void)QFile::remove(marker);
        else
            result = 1;
    }
    return result;
}

// Answers from the file system alone, without running mount or asking the BMC. Either sign is
// enough: the marker, or something mounted at the device mount point.
bool CISOMounter::leftoversPresent()
{
    const QString marker = insertedMarkerPath();
    if (!marker.isEmpty() && QFileInfo::exists(marker))
        return true;
    // A mount point sits on another device than its parent; a mount whose
    // server died cannot even be looked at.
    struct stat point;
    struct stat parent;
    const QByteArray path = QFile::encodeName(kDeviceMountPoint);
    // ENOENT means the directory does not exist, so nothing is mounted there. Other errors count
    // as a leftover, which covers the dead mount described above.
    if (::stat(path.constData(), &point) != 0)
        return errno != ENOENT;
    const QByteArray up = QFile::encodeName(QFileInfo(kDeviceMountPoint).path());
    // If /media and the directory in it report the same device number, it is a plain directory and
    // the result is false; different numbers mean a mount. A parent that cannot be examined gives
    // false too.
    return ::stat(up.constData(), &parent) == 0 && parent.st_dev != point.st_dev;
}

// Returns the mount points in one string, each followed by a blank. "usb" may stand anywhere in
// the line: "/dev/sdb1 on /media/usb0 type vfat (rw)" matches by its path and gives "/media/usb0
// ".
QString CISOMounter::getFloppyDeviceLocations()
{
    ISO_LOG(CLogger::INFO, QStringLiteral("Determining the mounted floppy device location"));
    // The listing is filtered here rather than by a shell pipeline into a
    // work file: the third blank-separated field of each line naming
    // "usb", a line without a blank taken whole.
    QString output;
    // Error output is kept apart here, so a message that mentions "usb" cannot be taken for a
    // mount.
    if (!listMounts(output, false))
        return QString();
    QString result;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("usb")))
            continue;
        const QStringList fields = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        // value(2) gives an empty string for a line of two fields, where at(2) would be out of
        // range.
        result += (fields.size() == 1 ? line : fields.value(2)) + QLatin1Char(' ');
    }
    return result;
}

// The first directory in list order with a match wins. The caller gets the directory, not the
// names found, and an empty string when none matches.
QString CISOMounter::findPathHoldingFiles(const QStringList &paths, const QStringList &nameFilters)
{
    for (const QString &path : paths) {
        // Only files of the directory itself; a link on removable media
        // could name any file of the host.
        const QStringList found = QDir(path).entryList(nameFilters, QDir::Files | QDir::NoSymLinks);
        if (!found.isEmpty())
            return path;
    }
    return QString();
}

// The return value says whether a USB mount exists, not whether the files were found: 1 with an
// empty path means there were mounts but none held a matching file. 0 means there was nothing to
// search.
int CISOMounter::getUSBMountPoint(QString &path, const QStringList &nameFilters)
{
    // Trimming removes the blank after the last mount point, which would otherwise add an empty
    // candidate to the split below.
    path = getFloppyDeviceLocations().trimmed();
    if (path.isEmpty()) {
        ISO_LOG(CLogger::INFO, QStringLiteral("No mount points available for usb"));
        return 0;
    }
    ISO_LOG(CLogger::INFO, QStringLiteral("Available mount points for usb are %1").arg(path));
    const QStringList candidates = path.contains(QLatin1Char(' '))
                                       ? path.split(QLatin1Char(' '), Qt::KeepEmptyParts)
                                       : QStringList{path};
    path = findPathHoldingFiles(candidates, nameFilters);
    return 1;
}
