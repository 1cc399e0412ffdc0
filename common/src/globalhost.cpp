/*
 * Answers questions about the host: whether a kiv package is newer than this build, which OS and
 * rpm are present, which RUX versions are staged, when the machine booted, and whether a noted
 * process is still the same one. Most package answers come from an rpm child. The OS query can be
 * started early by prefetchOsInfo; getOsInfo then takes its result, or dropOsInfoPrefetch ends it.
 * Boot times are kept as text beside the boot id, written by getLastBootTime and read back by
 * restartSinceBootText. The self-update and rpm version caches are plain globals without a lock,
 * while the OS query and the product name source have mutexes.
 */
#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <cerrno>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Set together with the answer, and only once both build numbers are known. A failed attempt
// leaves it false, so the next call asks rpm again.
bool g_selfUpdateComputed = false;
bool g_selfUpdateAnswer = false;
// rpm's own version does not change under a running agent: asked once.
bool g_rpm412Computed = false;
bool g_rpm412Answer = false;

// Guards the function below. The reader copies it under the lock and calls the copy afterwards, so
// a slow source does not hold up setProductNameSource.
QMutex g_productNameMutex;
// The static is built on first use, so it exists even for a caller that runs during static
// initialisation. It hands out a reference, so hold g_productNameMutex for as long as the
// reference is used.
std::function<QString()> &productNameSource()
{
    static std::function<QString()> source;
    return source;
}

// The defaults make an absent part count as 0 in the comparisons.
struct Version {
    int major = 0;
    int minor = 0;
    int third = 0;
};

// "6.7.0-12" splits at the dots into "6", "7" and "0-12", and the last is cut at the dash to 0.
// Missing or non-numeric parts become 0, so "6.7" equals 6.7.0. The dash is cut from the third
// part alone, so a text with a build number must carry all three version numbers.
Version parseVersion(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    Version v;
    v.major = parts.value(0).toInt();
    v.minor = parts.value(1).toInt();
    v.third = parts.value(2).section(QLatin1Char('-'), 0, 0).toInt();
    return v;
}

// Readers of this format rely on its order: the version on one line, the release on the next.
const QString kVersionReleaseFormat = QStringLiteral("%{VERSION}\n%{RELEASE}\n");
// The issue file is a line or two; a bound keeps a strange one from being
// read whole.
constexpr qint64 kIssueReadLimit = 64 * 1024;

} // namespace

bool CGlobal::isNewerThanCurrentVersion(const QString &version)
{
    const Version v = parseVersion(version);
    KIV_LOG(
        CLogger::INFO,
        QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(v.major).arg(v.minor).arg(v.third),
        0);
    if (v.major != 6)
        return v.major > 6;
    if (v.minor != 7)
        return v.minor > 7;
    return v.third > 0;
}

// The build after the dash plays no part: "6.7.0-15" is the current version, and so is "6.7.0".
bool CGlobal::isCurrentVersion(const QString &version)
{
    const Version v = parseVersion(version);
    return v.major == 6 && v.minor == 7 && v.third == 0;
}

// Compares the build in the file name with the build of the installed kiv package. For
// "kiv-6.7.0-15.linux.rpm" the text is cut to "6.7.0-15", giving build 15; an installed release
// "12.el8" gives 12, and 12 < 15 with version 6.7.0 means true. The first path that gives a full
// comparison fixes the answer: later calls return it whatever path they pass, until
// resetSelfUpdateCheck.
bool CGlobal::isSelfUpdateRequired(const QString &componentPath)
{
    if (g_selfUpdateComputed)
        return g_selfUpdateAnswer;
    // Searching the last path segment alone keeps a directory called "kiv-something" from being
    // taken for the package name.
    const QString fileName = componentPath.section(QLatin1Char('/'), -1);
    QString componentVersion;
    const int at = fileName.indexOf(QStringLiteral("kiv-"));
    if (at >= 0) {
        componentVersion = fileName.mid(at + 4);
        // A second "kiv-" ends the version text, so what follows it cannot reach the build number.
        const int further = componentVersion.indexOf(QStringLiteral("kiv-"));
        if (further >= 0)
            componentVersion = componentVersion.left(further);
        const int linux = componentVersion.indexOf(QStringLiteral(".linux"));
        if (linux >= 0)
            componentVersion = componentVersion.left(linux);
    }
    // Takes the text between the first and second dash. Without a dash it is empty and converts to
    // 0, which the check further down treats as unknown.
    const int availableBuild = componentVersion.section(QLatin1Char('-'), 1, 1).toInt();
    KIV_LOG(CLogger::INFO,
            QStringLiteral("Component version is %1 and available Build is %2")
                .arg(componentVersion)
                .arg(availableBuild),
            0);

    // No shell: rpm is found and given its database as every rpm child is.
    const QString command = QStringLiteral("rpm -q --qf '%1' %2").arg(kVersionReleaseFormat, "kiv");
    QByteArray output;
    QByteArray errors;
    int status = -1;
    int installedBuild = 0;
    bool haveLines = false;
    // A call that fails, a nonzero status and an empty answer are handled alike: the installed
    // build stays 0 and haveLines stays false, so nothing is cached.
    if (!runProcessWithExitCode(QString(), QStringLiteral("rpm"),
                                {QStringLiteral("-q"), QStringLiteral("--qf"),
                                 kVersionReleaseFormat, QStringLiteral("kiv")},
                                output, errors, status, 30000) ||
        status != 0 || output.isEmpty()) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Failed to run the command %1").arg(command), 0);
    } else {
        const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
        if (lines.size() >= 2) {
            haveLines = true;
            // The release may carry a distribution suffix, so just the part before its first dot
            // is the build: "12.el8" gives 12.
            installedBuild = lines.at(1).section(QLatin1Char('.'), 0, 0).toInt();
            KIV_LOG(CLogger::INFO,
                    QStringLiteral("Current Component version is %1 and current Build is %2")
                        .arg(lines.at(0))
                        .arg(installedBuild),
                    0);
        }
    }
    // Zero stands for an unknown build on either side. Caching such a result would turn a passing
    // rpm failure into a lasting "no update".
    if (haveLines && availableBuild > 0 && installedBuild > 0 && !componentVersion.isEmpty()) {
        g_selfUpdateAnswer = installedBuild < availableBuild && isCurrentVersion(componentVersion);
        g_selfUpdateComputed = true;
        return g_selfUpdateAnswer;
    }
    KIV_LOG(CLogger::INFO, QStringLiteral("Could not detect the component build numbers"), 0);
    // The answer is still false here, because it is set together with the computed flag and reset
    // with it.
    return g_selfUpdateAnswer;
}

// Also forgets the rpm version, so the next isSelfUpdateRequired and isRpmAtLeast412 each run rpm
// again.
void CGlobal::resetSelfUpdateCheck()
{
    g_selfUpdateAnswer = false;
    g_selfUpdateComputed = false;
    g_rpm412Answer = false;
    g_rpm412Computed = false;
}

// Asks rpm for the version of its own package: "4.14.3" gives 4 and 14, so true; "4.11.3" gives
// false; any major above 4 gives true. Failures return false without being cached, so a later call
// can still find the real answer.
bool CGlobal::isRpmAtLeast412()
{
    if (g_rpm412Computed)
        return g_rpm412Answer;
    QByteArray output;
    // No shell: rpm is found and given its database as every rpm child is.
    QByteArray errors;
    int status = -1;
    if (!runProcessWithExitCode(QString(), QStringLiteral("rpm"),
                                {QStringLiteral("-q"), QStringLiteral("--qf"),
                                 QStringLiteral("%{VERSION}"), QStringLiteral("rpm")},
                                output, errors, status, 30000) ||
        status != 0 || output.isEmpty())
        return false;
    const QStringList parts = QString::fromUtf8(output).split(QLatin1Char('.'));
    // At least a major and a minor are needed; a text without a dot counts as no answer.
    if (parts.size() < 2)
        return false;
    const int major = parts.at(0).toInt();
    const int minor = parts.at(1).toInt();
    KIV_LOG(CLogger::INFO, QStringLiteral("rpm major version: %1.").arg(major), 0);
    KIV_LOG(CLogger::INFO, QStringLiteral("rpm minor version: %1.").arg(minor), 0);
    g_rpm412Answer = major > 4 || (major == 4 && minor > 11);
    g_rpm412Computed = true;
    return g_rpm412Answer;
}

namespace {

// Both the query format and the search in getOsInfo use this constant, so the two cannot drift
// apart.
const char kOsPackageMarker[] = "os-package:";

// What rpm answered about the release files.
struct PackageQuery {
    // Kept apart from the exit code: getOsInfo gives up when this is false, but merely logs the
    // code.
    bool ran = false;
    QByteArray output;
    int code = -1;
};

// The rpm child of a query on its own thread, by a descriptor of that very
// process (a pid could name a later one once it is reaped); -1 without one.
std::mutex g_osChildMutex;
// Set by the query thread once the child has started, and closed and put back to -1 by the same
// thread when the child is done. Every access needs g_osChildMutex.
int g_osChildFd = -1;
// Covers a drop that comes before the child exists: the query thread sees the flag as soon as the
// child starts and kills it.
bool g_osQueryDropped = false;

// The caller must hold g_osChildMutex; otherwise the descriptor could be closed between the check
// and the signal. The result is ignored, since the child may have ended already.
void killOsChild()
{
    if (g_osChildFd >= 0)
        (void)syscall(SYS_pidfd_send_signal, g_osChildFd, SIGKILL, nullptr, 0);
}

// One child for owner, version and release of both release files: the
// first block is that of "/etc/os-release" when a package owns it, else
// that of "/etc/issue". rpm's own lines for a file nobody owns lack the
// marker, and its exit status counts those files, so only the blocks tell.
PackageQuery queryOsPackages(bool prefetched)
{
    PackageQuery query;
    QByteArray err;
    // An owned file yields three lines, such as "os-package:redhat-release-8.6-0.1.el8.x86_64",
    // "8.6" and "0.1.el8". getOsInfo depends on this layout.
    const QStringList arguments = {QStringLiteral("-qf"), QStringLiteral("--qf"),
                                   QLatin1String(kOsPackageMarker) +
                                       QStringLiteral("%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\n") +
                                       kVersionReleaseFormat,
                                   QStringLiteral("/etc/os-release"), QStringLiteral("/etc/issue")};
    // This path runs on the caller's thread and publishes no descriptor, so dropOsInfoPrefetch
    // cannot end it.
    if (!prefetched) {
        query.ran = CGlobal::runProcessWithExitCode(QString(), QStringLiteral("rpm"), arguments,
                                                    query.output, err, query.code, 30000);
        return query;
    }
    // Dies with this process, and a command that ends without the answer
    // ends it rather than waiting for it.
    const auto started = [](qint64 pid) {
        // The same lock is held by dropOsInfoPrefetch while it sets the flag and kills. Whichever
        // comes first, the child is ended: here through the flag, or there through the descriptor.
        const std::lock_guard<std::mutex> guard(g_osChildMutex);
        // Where the kernel gives no descriptor this stays -1 and killOsChild does nothing; a drop
        // then waits for the query to finish by itself.
        g_osChildFd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
        if (g_osQueryDropped)
            killOsChild();
    };
    query.ran = CGlobal::runProcessEndingWithAgent(QString(), QStringLiteral("rpm"), arguments,
                                                   query.output, err, query.code, 30000, started);
    // Close and reset under the lock, or killOsChild could signal through a number that already
    // belongs to another open file.
    const std::lock_guard<std::mutex> guard(g_osChildMutex);
    if (g_osChildFd >= 0)
        close(g_osChildFd);
    g_osChildFd = -1;
    return query;
}

// Guards the future below. Where both locks are held, as in prefetchOsInfo, this one is taken
// before g_osChildMutex; keep that order to avoid a deadlock.
std::mutex g_osQueryMutex;
// A query started ahead of the getOsInfo that takes it.
std::future<PackageQuery> g_osQuery;

} // namespace

// Starts the rpm query on a thread of its own, so that getOsInfo finds it under way or finished.
// Ubuntu needs none, as getOsInfo reads a file there.
void CGlobal::prefetchOsInfo()
{
    if (m_isUbuntu)
        return;
    const std::lock_guard<std::mutex> guard(g_osQueryMutex);
    // A valid future is a query nobody has taken yet; a second one would be wasted.
    if (g_osQuery.valid())
        return;
    {
        // Must come before the thread starts: a flag left by an earlier drop would make the new
        // query kill its child at once.
        const std::lock_guard<std::mutex> child(g_osChildMutex);
        g_osQueryDropped = false;
    }
    try {
        // The explicit policy forces a thread. The default policy may put the work off until
        // get(), and nothing would run ahead.
        g_osQuery = std::async(std::launch::async, queryOsPackages, true);
    } catch (const std::system_error &) {
        // No thread to be had: getOsInfo asks rpm itself.
    }
}

// Takes the future out so that a later prefetch can start afresh, then ends the child and waits
// for the thread. Without a pending query it does nothing.
void CGlobal::dropOsInfoPrefetch()
{
    std::future<PackageQuery> unused;
    {
        const std::lock_guard<std::mutex> guard(g_osQueryMutex);
        unused = std::move(g_osQuery);
    }
    if (!unused.valid())
        return;
    {
        // The flag is set and the child killed under one lock, so a child starting at the same
        // moment cannot slip between the two.
        const std::lock_guard<std::mutex> child(g_osChildMutex);
        g_osQueryDropped = true;
        killOsChild();
    }
    // After the wait the query thread has closed its descriptor, and the future can be destroyed
    // without blocking.
    unused.wait();
}

// On Ubuntu the issue file gives the answer, elsewhere the owner of the release files does. Use
// name and version only when this returns true, since name can be set before the version turns out
// to be missing.
bool CGlobal::getOsInfo(QString &name, QString &version)
{
    if (m_isUbuntu) {
        // The file itself, as cat would print it, without a child on every
        // command; an unreadable file leaves no "Ubuntu" in the text.
        QFile file(QStringLiteral("/etc/issue"));
        const QByteArray output =
            file.open(QIODevice::ReadOnly) ? file.read(kIssueReadLimit) : QByteArray();
        const QString issue = QString::fromUtf8(output);
        if (!issue.contains(QStringLiteral("Ubuntu")))
            return false;
        name = QStringLiteral("Ubuntu");
        // "Ubuntu 20.04.6 LTS" splits into three parts and the second is the version. Fewer than
        // three parts count as an unknown layout.
        const QStringList parts = issue.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        if (parts.size() > 2) {
            version = parts.at(1);
            return true;
        }
        return false;
    }

    const QString marker = QLatin1String(kOsPackageMarker);
    PackageQuery query;
    {
        std::future<PackageQuery> prefetched;
        {
            // The lock covers just the move, as get() may wait for rpm. The move also empties
            // g_osQuery, so a second getOsInfo asks rpm anew.
            const std::lock_guard<std::mutex> guard(g_osQueryMutex);
            prefetched = std::move(g_osQuery);
        }
        query = prefetched.valid() ? prefetched.get() : queryOsPackages(false);
    }
    const QByteArray &output = query.output;
    const int code = query.code;
    if (!query.ran) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Failed to exec %1.").arg(QStringLiteral("rpm -qf")),
                0);
        return false;
    }
    const QStringList all = QString::fromUtf8(output).split(QLatin1Char('\n'));
    int first = -1;
    // Skips what rpm prints about files without an owner and stops at the first marked line.
    for (int i = 0; i < all.size() && first < 0; ++i)
        if (all.at(i).startsWith(marker))
            first = i;
    if (first < 0) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("The command %1 failed with return code (%2)")
                    .arg(QStringLiteral("rpm -qf /etc/os-release /etc/issue"))
                    .arg(code),
                0);
        return false;
    }
    const QString package = all.at(first).mid(marker.size()).trimmed();
    const QStringList lines = all.mid(first + 1);
    // A marker where the version or release belongs means the block is incomplete, and its lines
    // would be read as the wrong values.
    if (lines.size() < 2 || lines.at(0).startsWith(marker) || lines.at(1).startsWith(marker))
        return false;
    const QString rpmVersion = lines.at(0);
    const QString release = lines.at(1);
    const QStringList releaseParts = release.split(QLatin1Char('.'));
    auto firstTwoOfRelease = [&](QString &out) {
        if (releaseParts.size() < 2)
            return false;
        out = QStringLiteral("%1.%2").arg(releaseParts.at(0), releaseParts.at(1));
        return true;
    };

    if (package.startsWith(QStringLiteral("redhat"), Qt::CaseInsensitive)) {
        QString found;
        bool determined = false;
        // The last "el" is taken, because the distribution tag stands near the end of the release.
        const int el = release.lastIndexOf(QStringLiteral("el"));
        if (el < 0) {
            if (rpmVersion.contains(QStringLiteral("5Server"), Qt::CaseInsensitive))
                determined = firstTwoOfRelease(found);
        } else {
            bool isNumber = false;
            // "0.1.el8" gives 8, and "2.el7_9" is cut at the underscore to 7. Anything else behind
            // the digits, such as a further dot, makes the conversion fail and the version stays
            // undetermined.
            const int majorRevision =
                release.mid(el + 2).section(QLatin1Char('_'), 0, 0).toInt(&isNumber);
            if (!isNumber) {
                KIV_LOG(
                    CLogger::ERROR,
                    QStringLiteral("Attempting to parse the RHEL Major revision caused a problem"),
                    0);
            } else if (majorRevision > 6) {
                // From 7 on the package version is itself the OS version, such as "8.6".
                found = rpmVersion;
                determined = true;
            } else if (majorRevision >= 5) {
                // For 5 and 6 the OS version is taken from the release instead. Lower revisions
                // match neither branch and end in the warning below.
                determined = firstTwoOfRelease(found);
            }
        }
        if (determined) {
            name = QStringLiteral("Red Hat Linux");
            version = found;
            return true;
        }
        KIV_LOG(CLogger::WARN,
                QStringLiteral("Found a Red Hat Linux system but was unable to determine the OS "
                               "version. Version tag is [%1]")
                    .arg(rpmVersion),
                0);
        return false;
    }
    if (package.startsWith(QStringLiteral("centos"), Qt::CaseInsensitive)) {
        name = QStringLiteral("CentOS Linux");
        // Version "7" with release "9.2009.1.el7.centos" becomes "7.9".
        version = QStringLiteral("%1.%2").arg(rpmVersion, release.section(QLatin1Char('.'), 0, 0));
        return true;
    }
    if (package.startsWith(QStringLiteral("sles"), Qt::CaseInsensitive)) {
        name = QStringLiteral("SUSE Linux");
        // Gives the version a minor part in either case: "15.4" stays as it is, "12" becomes
        // "12.0".
        version = rpmVersion.contains(QLatin1Char('.')) ? rpmVersion : rpmVersion + ".0";
        return true;
    }
    KIV_LOG(CLogger::WARN,
            QStringLiteral("Could not match the OS to one of the expected:  %1").arg(package), 0);
    return false;
}

// Replaces the earlier source. An empty function is allowed; detectServerGeneration then works
// with an empty name.
void CGlobal::setProductNameSource(std::function<QString()> source)
{
    QMutexLocker lock(&g_productNameMutex);
    productNameSource() = std::move(source);
}

// Assumes Mk10 or later and withdraws that only for a matched generation of 9 or less. A missing
// source, an empty name or a name the pattern does not match leaves it true.
void CGlobal::detectServerGeneration()
{
    m_isMk10OrLater = true;
    std::function<QString()> source;
    {
        QMutexLocker lock(&g_productNameMutex);
        // Works on a copy, so the source runs unlocked and may itself call setProductNameSource
        // without a deadlock.
        source = productNameSource();
    }
    const QString name = source ? source().trimmed() : QString();
    if (name.isEmpty())
        return;
    const QRegularExpressionMatch match =
        QRegularExpression(KIVConst::SERVER_GENERATION_REGEX).match(name);
    if (!match.hasMatch())
        return;
    QString number = match.captured(1);
    // The first capture group may hold the prefix with the number: "Mk9" becomes 9.
    number.remove(QStringLiteral("Mk"), Qt::CaseInsensitive);
    if (number.trimmed().toInt() <= 9)
        m_isMk10OrLater = false;
}

// Searches the whole lsmod text, so the name also counts where it appears as the user of another
// module. If lsmod cannot be run the answer is false, as for a driver that is not loaded.
bool CGlobal::isOxaDriverLoaded()
{
    QByteArray output;
    if (!runProcess(QString(), QStringLiteral("lsmod"), {}, output, 300000)) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Failed to run lsmod command"), 0);
        return false;
    }
    return QString::fromUtf8(output.constData())
        .contains(QStringLiteral("vroxa"), Qt::CaseInsensitive);
}

// Returns 77 if some staged version is above 799, otherwise 78, also when no file matches. For
// "xrux810_b12.txt" the text before the underscore splits at "rux" into "x" and "810", and 810
// gives 77. The caller's list is replaced, not extended.
int CGlobal::readRUXVersion(const QString &stagingDir, QStringList &versions)
{
    const QStringList files = QDir(stagingDir)
                                  .entryList({QStringLiteral("*rux???_b*.txt")},
                                             QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    KIV_LOG(CLogger::INFO,
            QStringLiteral("Staging directory: %1 and fileList is [%2]")
                .arg(stagingDir, files.join(QStringLiteral("||"))),
            0);
    KIV_LOG(CLogger::INFO,
            QStringLiteral("Number of build files available are: %1 ").arg(files.size()), 0);
    QStringList found;
    for (const QString &name : files) {
        if (!name.contains(QLatin1Char('_'))) {
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("The RUX build filename is not correctly formatted at "
                                   "stagingDirectory=[%1].")
                        .arg(stagingDir),
                    0);
            continue;
        }
        // Only the text before the first underscore is searched, so a name with an earlier
        // underscore yields no version.
        const QStringList parts =
            name.section(QLatin1Char('_'), 0, 0).split(QStringLiteral("rux"), Qt::KeepEmptyParts);
        if (parts.size() >= 2)
            found << parts.at(1);
    }
    versions = found;
    int result = 78;
    for (const QString &v : qAsConst(versions)) {
        KIV_LOG(CLogger::INFO, QStringLiteral("Version value is: %1 ").arg(v), 0);
        // A version that is not a number converts to 0 and cannot trigger this. The first match
        // settles the result, so the rest are not logged.
        if (v.toInt() > 799) {
            result = 77;
            break;
        }
    }
    KIV_LOG(CLogger::INFO, QStringLiteral("RetCode from readRUXVersion is: %1 ").arg(result), 0);
    return result;
}

bool CGlobal::removeRUXTempDirectory(bool useInstallerLockDir)
{
    QString dir;
    if (useInstallerLockDir)
        getInstallerLockDir(dir);
    else
        getTempDirectory(dir);
    const QStringList matches =
        QDir(dir).entryList({QStringLiteral("VRRUX")}, QDir::Dirs | QDir::NoDotAndDotDot);
    // Nothing to remove counts as success.
    if (matches.isEmpty())
        return true;
    return removeDirectory(QStringLiteral("/tmp/VRRUX"));
}

namespace {

// Gives 14 digits, such as "20240131093005". The length checks on notes and texts below depend on
// that.
const char kBootTextFormat[] = "yyyyMMddhhmmss";
// Enough for the texts of several boots and clock steps; the oldest go.
constexpr int kBootNotesKept = 64;

// "TEXT BOOTID" lines, oldest first, beside the engine's pid record.
QString bootNotesPath()
{
    // cdUp works on a copy, so the shared m_lockDir keeps its value.
    QDir dir = CGlobal::m_lockDir;
    if (!dir.cdUp())
        return QString();
    return dir.filePath(QStringLiteral("boottimes.notes"));
}

// Returns the well-formed lines in file order. A full file of 64 lines of at most 52 bytes is 3328
// bytes, well within the read limit. Malformed lines are dropped here, and so vanish from the file
// when noteBootText next rewrites it.
QList<QByteArray> readBootNotes(const QString &path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines;
    for (const QByteArray &line : file.read(16384).split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() == 2 && fields.at(0).size() == 14 && !fields.at(1).isEmpty())
            lines << line.trimmed();
    }
    return lines;
}

// Adds the pair of text and current boot id once; a known pair leaves the file untouched, so
// repeated calls cost no write. New lines go to the end because restartSinceBootText trusts the
// first match. A failed write is just logged.
void noteBootText(const QString &text)
{
    QString id;
    const QString path = bootNotesPath();
    if (path.isEmpty() || !CGlobal::getBootId(id) || text.size() != 14 ||
        !QFileInfo(path).dir().exists())
        return;
    const QByteArray line = text.toLatin1() + ' ' + id.toLatin1();
    QList<QByteArray> lines = readBootNotes(path);
    if (lines.contains(line))
        return;
    lines << line;
    while (lines.size() > kBootNotesKept)
        lines.removeFirst();
    if (!CGlobal::writeFileAtomic(lines.join('\n') + '\n', path, 0600))
        KIV_LOG(CLogger::WARN, QStringLiteral("Unable to note the boot time %1").arg(text), 0);
}

} // namespace

// Returns 0 if the text was first noted in the running boot, 1 if in another boot, and -1 if the
// text has the wrong length, is not noted or the boot id cannot be read.
int CGlobal::restartSinceBootText(const QString &text)
{
    QString id;
    if (text.size() != 14 || !getBootId(id))
        return -1;
    // The first boot that noted the text is the one a record of it was
    // read in; a later boot may come to the same text after a clock step.
    for (const QByteArray &line : readBootNotes(bootNotesPath())) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.at(0) == text.toLatin1())
            return QString::fromLatin1(fields.at(1)) == id ? 0 : 1;
    }
    return -1;
}

// Subtracts the uptime from the current time. At 12:00:00.700 with an uptime of 93784.52 seconds,
// 93784 seconds (1 day, 2:03:04) are taken off, which gives 09:56:56 on the day before. Each
// success also notes the result for restartSinceBootText; a failure leaves bootTime unchanged.
bool CGlobal::getLastBootTime(QDateTime &bootTime)
{
    // Read as a file: no child process, no wait.
    const int fd = ::open("/proc/uptime", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    char buffer[128];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    const QByteArray output(buffer, int(n));
    const QString first =
        QString::fromUtf8(output.constData()).simplified().section(QLatin1Char(' '), 0, 0);
    bool ok = false;
    const double seconds = first.toDouble(&ok);
    // The conversion accepts "inf" and "nan", and casting those to an integer is undefined.
    if (!ok || !std::isfinite(seconds) || seconds < 0)
        return false;
    bootTime = currentDateTime().addSecs(-qint64(std::trunc(seconds)));
    // Boot times are recorded in whole seconds; the clock's fraction would
    // put a boot up to a second after its own record.
    bootTime = bootTime.addMSecs(-bootTime.time().msec());
    // Records hold the text in local time; some writers format the time
    // as read, so that form is noted too.
    noteBootText(bootTime.toLocalTime().toString(QLatin1String(kBootTextFormat)));
    // If both forms give the same text, the second call finds its line already there and writes
    // nothing.
    noteBootText(bootTime.toString(QLatin1String(kBootTextFormat)));
    return true;
}

// The id is given in lower case so that notes can be compared as plain text. On failure id keeps
// its old value.
bool CGlobal::getBootId(QString &id)
{
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromLatin1(file.readLine(64)).trimmed();
    // Leaves no room for a blank, which separates the fields in the notes that store the id.
    static const QRegularExpression shape(QStringLiteral("^[0-9a-fA-F-]{1,36}$"));
    if (!shape.match(text).hasMatch())
        return false;
    id = text.toLower();
    return true;
}

namespace {

// The start of a process in clock ticks after the boot (field 22 of its
// stat line; the command name before it may hold blanks and ")").
bool startTicks(qint64 pid, quint64 &ticks)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = file.read(4096);
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    // The first field after the bracket is field 3, so field 22 has index 19 and 20 fields are
    // needed.
    if (fields.size() < 20)
        return false;
    bool ok = false;
    ticks = fields.at(19).toULongLong(&ok);
    return ok;
}

} // namespace

// Joins pid, boot id and start ticks with blanks. A pid alone can be reused, but together with the
// boot and the start time it names one process. The result is empty if the process is gone or a
// part cannot be read.
QString CGlobal::processNote(qint64 pid)
{
    QString boot;
    quint64 ticks = 0;
    if (pid <= 0 || !getBootId(boot) || !startTicks(pid, ticks))
        return QString();
    return QStringLiteral("%1 %2 %3").arg(pid).arg(boot).arg(ticks);
}

// Builds the note for that pid afresh and compares it with the stored one, so a match means the
// very same process.
bool CGlobal::isNotedProcessRunning(const QString &note)
{
    const QStringList fields = note.trimmed().split(QLatin1Char(' '));
    if (fields.size() != 3)
        return false;
    bool ok = false;
    const qint64 pid = fields.at(0).toLongLong(&ok);
    // Checked before the cast, since a number too large for pid_t could be cut down to the pid of
    // another process.
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    // Signal 0 tests for existence without sending anything. EPERM means that the process exists
    // under another user.
    if (kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    // The same pid in a later boot, or reused by a later process, is
    // another process.
    const QString now = processNote(pid);
    // The stored note is put into lower case because processNote uses the lower-case boot id.
    return !now.isEmpty() && now == fields.join(QLatin1Char(' ')).toLower();
}
