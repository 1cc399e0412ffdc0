// The agent's own update after its start: the record the deploy and the
// detached run leave for the new version, and the judgement of what became
// of it. Apart from the installer's runs, so that the installer stand-in of
// the tests leaves it in place.
#include "install.h"
#include "installdetail.h"
#include "installpackagecopy.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QProcess>

#include <limits>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define INSTALL_LOG(level, message, audit)                                                         \
    KIV_LOG_AS(CInstall::LOG_SOURCE, (level), (message), (audit))

namespace {

// The record is small; anything larger is not ours.
constexpr qint64 kMaxRecordBytes = 4096;
// Limits of queryOutput() in milliseconds, 30 seconds to start and 5 minutes to finish, before
// CGlobal::scaledTimeout() adjusts them.
constexpr int kStartTimeoutMs = 30000;
constexpr int kQueryTimeoutMs = 300000;

// The text without the control characters the component log drops (the
// component log's own helper would bring in what the installer stand-in
// replaces).
QString withoutControlCharacters(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Backspace, tab, line feed, vertical tab and carriage return stay; form feed (12) and the
        // other control characters go.
        if ((u < 32 && u != 8 && u != 9 && u != 10 && u != 11 && u != 13) || u == 127)
            continue;
        clean.append(c);
    }
    return clean;
}

} // namespace

// Runs a query program to its end and returns its standard output; its error output is discarded.
// A null array means the program did not start, ran too long, crashed or gave a nonzero exit code.
QByteArray KivInstallDetail::queryOutput(const QString &program, const QStringList &arguments,
                                         const QString &inputFile)
{
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!inputFile.isEmpty())
        process.setStandardInputFile(inputFile);
    process.setProgram(program);
    process.setArguments(arguments);
    CGlobal::prepareChild(process);
    process.start(QIODevice::ReadOnly);
    // waitForFinished() also returns false for a process that has already ended, so the state is
    // checked before that is taken for a timeout.
    if (!process.waitForStarted(int(CGlobal::scaledTimeout(kStartTimeoutMs))) ||
        (!process.waitForFinished(int(CGlobal::scaledTimeout(kQueryTimeoutMs))) &&
         process.state() != QProcess::NotRunning)) {
        process.kill();
        // Waits without limit for the killed child, so that it has ended before the QProcess
        // object is destroyed.
        process.waitForFinished(-1);
        return QByteArray();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QByteArray();
    const QByteArray out = process.readAllStandardOutput();
    // A successful run without output must not look like a failure, so a null array becomes an
    // empty one.
    return out.isNull() ? QByteArray("") : out;
}

// The package file's name, version and release as its header gives them;
// false when they cannot be read.
bool CInstall::packageIdentity(const QString &packagePath, bool deb, QString &name,
                               QString &version, QString &release)
{
    QByteArray out;
    if (deb) {
        out = KivInstallDetail::queryOutput(
            QStringLiteral("dpkg-deb"), {QStringLiteral("--show"), QStringLiteral("--showformat"),
                                         QStringLiteral("${Package}\t${Version}"), packagePath});
    } else {
        // rpm reads the package from standard input ("-"), so the path never goes through rpm's
        // own processing of file arguments.
        out = KivInstallDetail::queryOutput(QStringLiteral("rpm"),
                                            {QStringLiteral("-qp"), QStringLiteral("--qf"),
                                             QStringLiteral("%{NAME}\t%{VERSION}-%{RELEASE}"),
                                             QStringLiteral("-")},
                                            packagePath);
    }
    // A good answer has exactly two fields, such as "tool" and "1.2.3-4". A failed query gives a
    // single empty field and is refused here.
    const QStringList parts = QString::fromUtf8(out.trimmed()).split(QLatin1Char('\t'));
    if (parts.size() != 2 || parts.at(0).isEmpty() || parts.at(1).isEmpty() ||
        parts.at(1).contains(QLatin1Char('\n')))
        return false;
    name = parts.at(0);
    // The split is at the last hyphen because a version may hold hyphens itself: "1.0-rc1-2" gives
    // version "1.0-rc1" and release "2". Without a hyphen the release stays empty.
    const int dash = parts.at(1).lastIndexOf(QLatin1Char('-'));
    version = dash > 0 ? parts.at(1).left(dash) : parts.at(1);
    release = dash > 0 ? parts.at(1).mid(dash + 1) : QString();
    return true;
}

bool CInstall::noteSelfUpdate(const QString &key, const QString &value)
{
    // A line end in a value would add a line of its own choosing.
    for (const QChar c : key + value) {
        if (c.unicode() < 32 || c.unicode() == 127)
            return false;
    }
    const QString path = QLatin1String(SELF_UPDATE_RECORD);
    const QString directory = QFileInfo(path).path();
    struct stat st;
    // lstat sees a link as a link, so a link standing where the directory belongs is refused and
    // not followed.
    if (::lstat(QFile::encodeName(directory).constData(), &st) != 0) {
        if (::mkdir(QFile::encodeName(directory).constData(), 0700) != 0)
            return false;
    } else if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    // Notes are appended and never rewritten; a repeated key simply gains a later line, which
    // selfUpdateNote() prefers. O_NOFOLLOW refuses a link in place of the record, and O_NONBLOCK
    // makes the open of a FIFO without a reader fail at once.
    const int fd =
        ::open(QFile::encodeName(path).constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return false;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const QByteArray line = (key + QLatin1Char('=') + value).toUtf8() + '\n';
    // The line goes out in one call and a short write counts as failure. A line cut off that way
    // has no line end, and selfUpdateNote() ignores it while it is the last one.
    ok = ok && ::write(fd, line.constData(), size_t(line.size())) == ssize_t(line.size());
    ::close(fd);
    if (!ok)
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("Unable to write %1").arg(path), 0);
    return ok;
}

// Returns the value of the last whole line with this key, or an empty string when the record, the
// key or the value is missing. Callers cannot tell these cases apart.
QString CInstall::selfUpdateNote(const QString &key)
{
    const int fd = ::open(SELF_UPDATE_RECORD, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return QString();
    struct stat st;
    QByteArray bytes;
    // A record that is too large or not a regular file is read as if it were empty.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxRecordBytes) {
        bytes.resize(int(st.st_size));
        const ssize_t n = ::read(fd, bytes.data(), size_t(bytes.size()));
        // The file may have shrunk since fstat, and read may fail, so the array is cut to what
        // really arrived.
        bytes.resize(n > 0 ? int(n) : 0);
    }
    ::close(fd);
    QString value;
    const QByteArray prefix = key.toUtf8() + '=';
    // Only whole lines count: a line being written has no end yet.
    const QList<QByteArray> lines = bytes.split('\n');
    // The piece after the last line end is skipped: "a=1\nb=2" yields only a, while "a=1\nb=2\n"
    // yields both. The loop runs to the end so that the latest note wins.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (lines.at(i).startsWith(prefix))
            value = QString::fromUtf8(lines.at(i).mid(prefix.size()));
    }
    return value;
}

// The order matters: the path of the kept copy is known from the record, so it has to be read
// before the record is unlinked. A copy that cannot be removed is only logged, and the record goes
// all the same.
void CInstall::removeSelfUpdateRecord()
{
    // The private copy the detached run installed from is done with.
    const QString copy = selfUpdateNote(QStringLiteral("copy"));
    if (!copy.isEmpty() && !CPackageCopy::removeKept(copy))
        INSTALL_LOG(CLogger::WARN, QStringLiteral("Unable to remove %1").arg(copy), 0);
    // A record that was never written is no reason for a warning.
    if (::unlink(SELF_UPDATE_RECORD) != 0 && errno != ENOENT)
        INSTALL_LOG(CLogger::WARN,
                    QStringLiteral("Unable to remove %1").arg(QLatin1String(SELF_UPDATE_RECORD)),
                    0);
}

// Spares the copy named in the self-update record, since a detached run may still be installing
// from it. Without such a note nothing is spared.
QStringList CInstall::leftoverPackageCopies()
{
    return CPackageCopy::leftovers(selfUpdateNote(QStringLiteral("copy")));
}

void CInstall::removeLeftoverPackageCopies(const QStringList &copies)
{
    // removeKept() checks each path anew, so an entry that changed since the list was made is
    // judged as it is now, and one that has vanished counts as removed.
    for (const QString &copy : copies) {
        if (CPackageCopy::removeKept(copy))
            INSTALL_LOG(
                CLogger::INFO,
                QStringLiteral("Removed the package copy %1 an interrupted install left").arg(copy),
                0);
        else
            INSTALL_LOG(CLogger::ERROR,
                        QStringLiteral("Unable to remove the package copy %1 an interrupted "
                                       "install left")
                            .arg(copy),
                        0);
    }
}

// Compares two version texts piece by piece and returns -1, 0 or 1. A piece is a run of digits or
// a run of letters, and everything else only separates pieces. "1.10" against "1.9" finds 1 equal
// to 1, then "10" longer than "9", and returns 1.
int CInstall::compareVersions(const QString &a, const QString &b)
{
    int i = 0;
    int j = 0;
    // Only ASCII letters and digits form pieces; QChar's own tests would also accept letters and
    // digits of other scripts.
    const auto isAlnum = [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    };
    const auto isDigit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    for (;;) {
        while (i < a.size() && !isAlnum(a.at(i)))
            ++i;
        while (j < b.size() && !isAlnum(b.at(j)))
            ++j;
        if (i >= a.size() || j >= b.size())
            break;
        const bool digits = isDigit(a.at(i));
        // A number is newer than letters at the same place: "1.5" against "1.a" returns 1.
        if (digits != isDigit(b.at(j)))
            return digits ? 1 : -1;
        // Both runs end at the first character of another kind, so "12rc3" is read as "12", "rc"
        // and "3" even without separators.
        int ei = i;
        int ej = j;
        while (ei < a.size() && isAlnum(a.at(ei)) && isDigit(a.at(ei)) == digits)
            ++ei;
        while (ej < b.size() && isAlnum(b.at(ej)) && isDigit(b.at(ej)) == digits)
            ++ej;
        QString x = a.mid(i, ei - i);
        QString y = b.mid(j, ej - j);
        if (digits) {
            // Leading zeros carry no value, so "007" becomes "7"; one character always stays, so
            // "000" becomes "0".
            while (x.size() > 1 && x.startsWith(QLatin1Char('0')))
                x.remove(0, 1);
            while (y.size() > 1 && y.startsWith(QLatin1Char('0')))
                y.remove(0, 1);
            // Without leading zeros the longer number is the larger one. No conversion to an
            // integer is needed, so numbers of any length compare without overflow.
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
        }
        // Digit runs have equal length here, so text order is also numeric order.
        const int c = QString::compare(x, y, Qt::CaseSensitive);
        if (c != 0)
            return c < 0 ? -1 : 1;
        i = ei;
        j = ej;
    }
    const bool moreA = i < a.size();
    const bool moreB = j < b.size();
    // One text has run out of pieces. The one with pieces left is newer, so "1.2.1" beats "1.2";
    // trailing separators were skipped above, so "1.2." equals "1.2".
    return moreA == moreB ? 0 : (moreA ? 1 : -1);
}

namespace {

// Version and release against another pair, by rpm's order.
int compareBuilds(const QString &version, const QString &release, const QString &otherVersion,
                  const QString &otherRelease)
{
    // The release counts only between equal versions: 2.0 with release 1 beats 1.9 with release 7.
    const int c = CInstall::compareVersions(version, otherVersion);
    return c != 0 ? c : CInstall::compareVersions(release, otherRelease);
}

// The running agent is at the version and release or newer: its own
// version is, and the package database holds the agent's package at it
// (the program's build is the package's release; an agent that no package
// installed has its own build number).
// The package database's installed builds of one package, as (version,
// release) pairs.
QList<QPair<QString, QString>> installedBuilds(const QString &name, bool deb, bool &known)
{
    // The known flag tells a package without an installed build from one the database does not
    // list. A failed query gives an empty listing and so leaves known false as well.
    QList<QPair<QString, QString>> builds;
    known = false;
    QByteArray listing;
    if (deb) {
        listing = KivInstallDetail::queryOutput(
            QStringLiteral("dpkg-query"),
            {QStringLiteral("-W"), QStringLiteral("-f"),
             QStringLiteral("${Package}\t${Version}\t${db:Status-Status}\n")});
    } else {
        // rpm has no status column like the one dpkg-query prints, so the format adds the literal
        // word "installed" and one parser can read both listings.
        listing = KivInstallDetail::queryOutput(
            QStringLiteral("rpm"), {QStringLiteral("-qa"), QStringLiteral("--qf"),
                                    QStringLiteral("%{NAME}\t%{VERSION}-%{RELEASE}\tinstalled\n")});
    }
    for (const QByteArray &line : listing.split('\n')) {
        const QList<QByteArray> parts = line.split('\t');
        if (parts.size() != 3 || QString::fromUtf8(parts.at(0)) != name)
            continue;
        // Set before the status is checked: a package dpkg still lists after its removal, for
        // instance as "config-files", is known but adds no build.
        known = true;
        if (parts.at(2).trimmed() != "installed")
            continue;
        const QString installed = QString::fromUtf8(parts.at(1));
        // Splits at the last hyphen exactly as packageIdentity() does; otherwise the pairs could
        // not be compared with those from a package file.
        const int dash = installed.lastIndexOf(QLatin1Char('-'));
        builds.append({dash > 0 ? installed.left(dash) : installed,
                       dash > 0 ? installed.mid(dash + 1) : QString()});
    }
    return builds;
}

// Both the running program and the package database have to confirm the build. The program's own
// version is tested first, so an older process answers false even if the newer package is already
// installed.
bool agentAtLeast(const QString &name, const QString &version, const QString &release, bool deb)
{
    const QString own = QString(KIVConst::REGISTRY_VERSION);
    if (CInstall::compareVersions(own, version) < 0)
        return false;
    bool known = false;
    for (const auto &build : installedBuilds(name, deb, known)) {
        if (compareBuilds(build.first, build.second, version, release) >= 0)
            return true;
    }
    // The database lists the package but holds no build new enough, so the program's own build
    // number may not stand in for it.
    if (known)
        return false;
    // Reached only when the database gave no entry for the package. The build number then serves
    // as release: version 3.1 with build 5 satisfies 3.1-4 but not 3.1-6.
    return compareBuilds(own, QString::number(KIVConst::BUILD_NUMBER), version, release) >= 0;
}

// The last bytes of the run's own log, never through a link.
QString ownLog()
{
    constexpr qint64 kMaxLogBytes = 64 * 1024;
    const int fd =
        ::open(CInstall::SELF_UPDATE_LOG, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return QString();
    struct stat st;
    QByteArray bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A log of 100000 bytes is read from offset 34464, which leaves the last 65536 bytes; a
        // shorter one is read from its start.
        const qint64 from = qMax<qint64>(0, st.st_size - kMaxLogBytes);
        bytes.resize(int(st.st_size - from));
        const ssize_t n = ::pread(fd, bytes.data(), size_t(bytes.size()), from);
        bytes.resize(n > 0 ? int(n) : 0);
    }
    ::close(fd);
    return QString::fromUtf8(bytes);
}

// The detached script of the recorded pid still runs.
bool scriptRuns(qint64 pid)
{
    // The range is checked before the pid is narrowed to int, where a larger number could turn
    // into the pid of some other process.
    if (pid <= 0 || pid > std::numeric_limits<int>::max() || !CGlobal::isProcessAlive(int(pid)))
        return false;
    // A pid can be given to a new process once the script has ended, so the command line must also
    // contain the script's name.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    return cmdline.read(4096).contains(QString(KIVConst::SELF_UPDATE_SCRIPT).toUtf8());
}

} // namespace

namespace {

QString queuedInstallNotePath()
{
    // Works on a copy, because cdUp() changes the object it is called on and the shared lock
    // directory must stay as it is. The note lies in the parent of that directory; an empty path
    // tells callers there is no such place.
    QDir dir = CGlobal::m_lockDir;
    if (!dir.cdUp())
        return QString();
    return dir.filePath(QStringLiteral("queueinstall.note"));
}

bool plainField(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        // Tab and line feed are below 32, so a field that passes can neither split the
        // tab-separated note nor end its line early.
        if (c.unicode() < 32 || c.unicode() == 127)
            return false;
    }
    return true;
}

} // namespace

// Writes down which build is about to be installed, so that takeQueuedInstallNote() can later
// compare it with the package database. It returns false, with any earlier note untouched, when
// the identity cannot be read or a field is not plain.
bool CInstall::noteQueuedInstall(const QString &fileName, const QString &packagePath, bool deb)
{
    const QString path = queuedInstallNotePath();
    QString name, version, release;
    // The release alone may be empty, as for a package version without a hyphen. Its place between
    // the tabs remains, so the note still has five fields.
    if (path.isEmpty() || !packageIdentity(packagePath, deb, name, version, release) ||
        !plainField(fileName) || !plainField(name) || !plainField(version) ||
        (!release.isEmpty() && !plainField(release)))
        return false;
    const QByteArray line = QStringList{fileName, name, version, release,
                                        deb ? QStringLiteral("deb") : QStringLiteral("rpm")}
                                .join(QLatin1Char('\t'))
                                .toUtf8() +
                            '\n';
    // Written aside and renamed: a note is whole or the earlier one.
    const QByteArray target = QFile::encodeName(path);
    // The side file is unlinked before it is made, since one left by an interrupted attempt would
    // make O_EXCL fail.
    const QByteArray aside = target + ".new";
    (void)::unlink(aside.constData());
    const int fd =
        ::open(aside.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The data is forced to disk before the rename, so that the note's name does not come to stand
    // for content a crash could still lose.
    bool ok = ::write(fd, line.constData(), size_t(line.size())) == ssize_t(line.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(aside.constData(), target.constData()) == 0;
    if (!ok)
        (void)::unlink(aside.constData());
    return ok;
}

// Tells whether the noted build of this file is now installed. The note is used up by the call:
// once opened it is unlinked, whether or not it matches, so asking a second time gives false.
bool CInstall::takeQueuedInstallNote(const QString &fileName)
{
    const QString path = queuedInstallNotePath();
    if (path.isEmpty())
        return false;
    const QByteArray target = QFile::encodeName(path);
    const int fd = ::open(target.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    QByteArray bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4096) {
        bytes.resize(int(st.st_size));
        const ssize_t n = ::read(fd, bytes.data(), size_t(bytes.size()));
        bytes.resize(n > 0 ? int(n) : 0);
    }
    ::close(fd);
    (void)::unlink(target.constData());
    // Trimming takes off the line end. Anything but five fields, or a note about another file,
    // proves nothing about this one.
    const QStringList fields = QString::fromUtf8(bytes).trimmed().split(QLatin1Char('\t'));
    if (fields.size() != 5 || fields.at(0) != fileName)
        return false;
    bool known = false;
    const bool deb = fields.at(4) == QLatin1String("deb");
    for (const auto &build : installedBuilds(fields.at(1), deb, known)) {
        // The build must be the same one and not merely newer, and one match among several
        // installed builds is enough.
        if (compareBuilds(build.first, build.second, fields.at(2), fields.at(3)) == 0)
            return true;
    }
    return false;
}

// Gathers what is known of a self-update: the package's identity from the record or else from the
// package file, how far the detached run got, whether the agent has reached that version, and the
// log text to report.
CInstall::SelfUpdateOutcome CInstall::selfUpdateOutcome(const QString &packagePath)
{
    SelfUpdateOutcome o;
    QString name = selfUpdateNote(QStringLiteral("name"));
    QString version = selfUpdateNote(QStringLiteral("version"));
    QString release = selfUpdateNote(QStringLiteral("release"));
    bool deb = selfUpdateNote(QStringLiteral("kind")) == QLatin1String("deb");
    o.package = selfUpdateNote(QStringLiteral("package"));
    // A record without both name and version cannot be judged and counts as no record.
    o.recorded = !name.isEmpty() && !version.isEmpty();
    // A record of another package is an earlier run's.
    if (o.recorded && !packagePath.isEmpty() && o.package != QFileInfo(packagePath).fileName()) {
        o.recorded = false;
        name.clear();
        version.clear();
        release.clear();
    }
    if (!o.recorded && !packagePath.isEmpty()) {
        // Without a usable record the package file itself is asked for its identity.
        deb = packagePath.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive);
        o.package = QFileInfo(packagePath).fileName();
        struct stat st;
        // If the path is no regular file or has no readable identity, the cleared name makes the
        // installed check below be skipped.
        if (::lstat(QFile::encodeName(packagePath).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !CInstall::packageIdentity(packagePath, deb, name, version, release))
            name.clear();
    }
    bool ok = false;
    // An absent exit note is an empty string, which toInt() refuses; ok therefore tells an ended
    // run from one that has left no status yet.
    const int status = selfUpdateNote(QStringLiteral("exit")).toInt(&ok, 10);
    o.ended = ok;
    o.exitStatus = ok ? status : -1;
    // The pid is looked at only while no exit status is noted. A missing pid note converts to 0,
    // which scriptRuns() refuses.
    o.running = !o.ended && scriptRuns(selfUpdateNote(QStringLiteral("pid")).toLongLong());
    if (!name.isEmpty() && !version.isEmpty()) {
        o.version = release.isEmpty() ? version : version + QLatin1Char('-') + release;
        o.installed = agentAtLeast(name, version, release, deb);
    }
    // The run's log is used only together with its record; without one it could belong to another
    // package's run.
    const QString output = o.recorded ? ownLog() : QString();
    if (!o.recorded) {
        o.log = KIVConst::COMPONENT_LOG_MISSING;
    } else {
        // The return code line is added only for a run that has ended; before that there is no
        // status to show.
        o.log = withoutControlCharacters(
            KIVConst::COMPONENT_LOG_HEADING +
            QStringLiteral("\n\nSource:   %1\n\n").arg(o.package) + output +
            (o.ended ? QStringLiteral("Return Code:\t%1\n").arg(o.exitStatus) : QString()));
    }
    return o;
}
