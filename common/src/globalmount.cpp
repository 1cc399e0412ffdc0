/*
 * Finds the virtual DVD drive, mounts its media at one fixed directory and takes the mount down
 * again. getCdromDevices yields bare kernel names such as sr0; checkOxaVirtualMediaDevice takes
 * one of these and, on a match, rewrites it to the /dev path that mount needs. Both tools run
 * through runTool, which reduces each outcome to a status, plus the tool's text when asked for.
 * What mount says passes through printableLine before it goes into a failure message.
 */
#include "global.h"
#include "logger.h"

#include <QDir>

namespace {

const QString kMountPoint = QStringLiteral("/media/vrkivvmediaiso");
const QString kCdromInfo = QStringLiteral("/proc/sys/dev/cdrom/info");

// mount and umount run from an argument vector: the device text comes
// from the kernel's drive list and must never reach a shell.
int runTool(const QString &program, const QStringList &arguments, QByteArray *said = nullptr)
{
    QByteArray out, err;
    int code = 1;
    // False covers a tool that never started and one stopped at the five-minute bound; both become
    // status 1. A tool ended by a signal does return true, with 128 plus the signal as its code,
    // so SIGKILL gives 137.
    if (!CGlobal::runProcessWithExitCode(QString(), program, arguments, out, err, code, 300000)) {
        if (said)
            *said = "did not run to its end";
        return 1;
    }
    // Standard error is preferred; standard output stands in only when the former is blank.
    if (said)
        *said = err.trimmed().isEmpty() ? out : err;
    return code;
}

// At most this much of what mount said reaches the console.
const int kFailureChars = 300;

// Only the mount point itself: never a parent such as /media that we
// did not create.
void removeMountPoint()
{
    // rmdir takes only an empty directory, so anything still mounted or stored there stays.
    if (QDir(kMountPoint).exists() && !QDir().rmdir(kMountPoint))
        KIV_LOG(CLogger::INFO, QStringLiteral("Removing path [%1] failed").arg(kMountPoint), 0);
}

} // namespace

void CGlobal::getCdromDevices(QStringList &drives)
{
    QStringList lines;
    // A true result here means the file could not be used; drives then keeps what the caller put
    // in.
    if (readNonEmptyLines(kCdromInfo, lines))
        return;
    KIV_LOG(CLogger::INFO, QStringLiteral("Searching file [%1] contents").arg(kCdromInfo), 0);
    for (const QString &line : qAsConst(lines)) {
        KIV_LOG(CLogger::INFO, QStringLiteral("Line %1").arg(line), 0);
        if (line.startsWith(QStringLiteral("drive name:"), Qt::CaseInsensitive)) {
            // The kernel separates the names with tabs, which simplified() turns into single
            // spaces, so a line naming sr1 and sr0 splits into those two entries.
            drives = line.section(QLatin1Char(':'), 1)
                         .simplified()
                         .split(QLatin1Char(' '), Qt::KeepEmptyParts);
            break;
        }
    }
    KIV_LOG(CLogger::INFO, QStringLiteral("Found [%1] number of CDROm devices").arg(drives.size()),
            0);
}

int CGlobal::checkOxaVirtualMediaDevice(QString &drive)
{
    QStringList vendor, model;
    if (readNonEmptyLines(QStringLiteral("/sys/block/%1/device/vendor").arg(drive), vendor) ||
        readNonEmptyLines(QStringLiteral("/sys/block/%1/device/model").arg(drive), model))
        return 1;
    const QString description =
        QStringLiteral("CDROM device %1 vendor %2 model %3")
            .arg(drive, vendor.join(QLatin1Char(' ')), model.join(QLatin1Char(' ')));
    KIV_LOG(CLogger::INFO, description, 0);
    // first() needs a non-empty list, so this relies on the reads above having failed when a file
    // held no line.
    const QString firstVendor = vendor.first();
    const bool vendorMatches =
        firstVendor == QStringLiteral("VR") || firstVendor == QStringLiteral("VRN") ||
        firstVendor == QStringLiteral("Oxa") || firstVendor == QStringLiteral("BMC");
    if (vendorMatches && model.first() == QStringLiteral("Virtual DVD-ROM")) {
        // The argument changes from sr0 to /dev/sr0 only on a match; the new form no longer fits
        // the /sys/block lookup above, so it must not be passed in again.
        drive = QStringLiteral("%1%2%3").arg(QStringLiteral("/dev"), QStringLiteral("/"), drive);
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Found Oxa virtual media created device at %1").arg(drive), 0);
        return 0;
    }
    KIV_LOG(CLogger::ERROR, QStringLiteral("Mounted devices does not match Oxa virtual media"), 0);
    KIV_LOG(CLogger::ERROR, description, 0);
    return 1;
}

QString CGlobal::printableLine(const QString &text, int maxChars)
{
    const QString trimmed = text.trimmed();
    QString line;
    for (int i = 0; i < trimmed.size(); ++i) {
        const ushort c = trimmed.at(i).unicode();
        QString piece;
        // For an a, a blank, CR, LF, a blank and a b, the first loop skips to the last blank, the
        // second drops the blank already copied, and the result is "a; b".
        if (c == '\n' || c == '\r') {
            // One separator for a run of line ends and the blanks around it.
            while (i + 1 < trimmed.size() && QStringLiteral("\n\r ").contains(trimmed.at(i + 1)))
                ++i;
            while (line.endsWith(QLatin1Char(' ')))
                line.chop(1);
            piece = QStringLiteral("; ");
        } else if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 ||
                   (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
            // Control characters and the bidirectional overrides would
            // move or recolour what the terminal shows.
            piece = QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
        } else if (QChar::isHighSurrogate(c) && i + 1 < trimmed.size()) {
            // A pair is kept whole, never cut at the bound.
            piece = trimmed.mid(i, 2);
            ++i;
        } else {
            piece = trimmed.at(i);
        }
        // A piece goes in whole or not at all, so no escape is cut in half. The dots come on top
        // of the bound: "abcdef" with maxChars 5 gives "abcde...", eight characters.
        if (line.size() + piece.size() > maxChars)
            return line + QStringLiteral("...");
        line += piece;
    }
    return line;
}

int CGlobal::mountVirtualMedia(const QString &device)
{
    QString failure;
    return mountVirtualMedia(device, failure);
}

int CGlobal::mountVirtualMedia(const QString &device, QString &failure)
{
    // Emptied first, so a string reused from an earlier call cannot show an old reason after a
    // mount that worked.
    failure.clear();
    if (!QDir().mkpath(kMountPoint)) {
        KIV_LOG(CLogger::INFO, QStringLiteral("Creating path [%1] failed").arg(kMountPoint), 0);
        failure = QStringLiteral("the mount point %1 could not be created").arg(kMountPoint);
        return 1;
    }
    // The image comes from outside: mounted read-only, no setuid, no devices.
    const QStringList arguments = {QStringLiteral("-o"), QStringLiteral("ro,nosuid,nodev"), device,
                                   kMountPoint};
    KIV_LOG(CLogger::INFO,
            QStringLiteral("Mounting virtual media using command [%1]")
                .arg(QStringLiteral("mount ") + arguments.join(QLatin1Char(' '))),
            0);
    QByteArray said;
    const int status = runTool(QStringLiteral("mount"), arguments, &said);
    KIV_LOG(CLogger::INFO, QStringLiteral("The operation return code is : (%1)").arg(status), 0);
    if (status != 0) {
        KIV_LOG(CLogger::INFO, QStringLiteral("Mount command failed with status [%1]").arg(status),
                0);
        const QString text = printableLine(QString::fromLocal8Bit(said), kFailureChars);
        failure = QStringLiteral("mount of %1 failed with status %2%3")
                      .arg(printableLine(device, kFailureChars))
                      .arg(status)
                      .arg(text.isEmpty() ? QString() : QStringLiteral(": ") + text);
        KIV_LOG(CLogger::INFO, failure, 0);
        removeMountPoint();
    }
    return 0;
}

bool CGlobal::unmountVirtualMedia(const QString &mountPath)
{
    KIV_LOG(CLogger::INFO,
            QStringLiteral("Unmounting virtual media using command [%1]")
                .arg(QStringLiteral("umount ") + mountPath),
            0);
    const int status = runTool(QStringLiteral("umount"), {mountPath});
    KIV_LOG(CLogger::INFO, QStringLiteral("Unmount command returned %1").arg(status), 0);
    if (status != 0)
        return false;
    // The umount has already succeeded at this point: false from here means only that the
    // directory was left behind.
    if (QDir(kMountPoint).exists() && !QDir().rmdir(kMountPoint)) {
        KIV_LOG(CLogger::INFO, QStringLiteral("Removing path [%1] failed").arg(kMountPoint), 0);
        return false;
    }
    return true;
}
