/*
 * Chooses where a process logs and opens its global logger there. initLogging first has the log
 * directory made and checked, and only on success creates the logger, since the file path is built
 * from the m_logDir set on the way. File names carry a rising number: the highest one is reused
 * until it grows too large, then the next number starts and the lowest-numbered files go. Problems
 * are printed rather than logged, as the logger has no file yet.
 */
#include "global.h"
#include "logger.h"

#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The log directory holds credentials' traces and staging files: it must
// be ours, private, and not a link planted by someone else.
bool ensurePrivateDirectory(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    // An entry that already exists is not yet a failure: it goes on to the checks below, so a
    // second run accepts the directory the first one made.
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    // lstat does not follow a link, so a link at this path shows as a link and fails the directory
    // test even when it points to a directory.
    if (lstat(native.constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    return true;
}

} // namespace

bool CGlobal::createLogDirectory()
{
    // Holds the parent until the subdirectory has passed its checks; mkdir makes one level only,
    // so the parent must exist first.
    m_logDir = QDir(QStringLiteral("/var/tmp"));
    const bool created = m_logDir.mkpath(QStringLiteral(".")) &&
                         ensurePrivateDirectory(m_logDir.filePath(QStringLiteral("kiv")));
    if (!created) {
        print(QStringLiteral("ERROR :: Not able to create the KIV directory in %1\n")
                  .arg(m_logDir.path()));
        return false;
    }
    (void)initInstallDirectory(); // sets a path only: always true
    m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
    (void)setWorkingDirectory(m_logDir.path()); // likewise
    return true;
}

bool CGlobal::initInstallDirectory()
{
    m_installDir = QDir(QStringLiteral("/opt/vr"));
    m_installDir = QDir(m_installDir.filePath(QStringLiteral("vrkiv")));
    return true;
}

bool CGlobal::setWorkingDirectory(const QString &)
{
    m_workingDir = QDir(QStringLiteral("/var/tmp/kiv"));
    return true;
}

bool CGlobal::isServiceMode()
{
    return m_isServiceMode;
}

void CGlobal::initLogging(const QString &applicationName)
{
    if (createLogDirectory())
        initGlobalLogger(applicationName);
}

void CGlobal::initGlobalLogger(const QString &applicationName)
{
    if (mp_logger)
        return;
    mp_logger = new CLogger(QStringLiteral("Global"), true, CLogger::LineFormat);
    if (!mp_logger->init()) {
        print(QStringLiteral("ERROR :: Failed to initialize the global logger\n"));
        return;
    }
    m_logFilePath = getLogFilePath(m_logDir.path(), applicationName);
    // Without its file every entry would vanish unseen: say so.
    if (!mp_logger->addLog(m_logFilePath, QStringLiteral("KIV Log")))
        print(QStringLiteral("ERROR :: Failed to open the log file %1\n").arg(m_logFilePath));
}

QString CGlobal::getLogFilePath(const QString &directory, const QString &baseName)
{
    QString candidate = baseName + QStringLiteral("_1.log");
    const QDir dir(directory);
    const bool isLibraryLog = baseName.contains(QStringLiteral("libvrsrv"), Qt::CaseInsensitive);

    if (dir.exists()) {
        const QStringList names =
            dir.entryList(QStringList{baseName + QStringLiteral("_*.log")}, QDir::Files);
        const int count = names.size();
        if (count > 0) {
            const QRegularExpression pattern(isLibraryLog
                                                 ? QStringLiteral("libvrsrv.debug*_(\\d+).log")
                                                 : QStringLiteral("kiv[service]*_(\\d+).log"));
            // Every process rotates the library's log too: a host that runs
            // only commands would otherwise grow one file without end.
            const bool rotationAllowed = true;
            // Keyed by number, so the order is numeric: _10 comes after _9, where sorting by name
            // would put it before.
            QMap<quint64, QString> numbered;
            for (const QString &name : names) {
                const QRegularExpressionMatch match = pattern.match(name);
                if (!match.hasMatch())
                    continue;
                // Digits too large for 64 bits leave ok false, and that file is passed over.
                bool ok = false;
                const quint64 number = match.captured(1).toULongLong(&ok);
                if (ok)
                    numbered.insert(number, name);
            }
            if (!numbered.isEmpty()) {
                candidate = numbered.last();
                const quint64 highest = numbered.lastKey();
                if (QFileInfo(dir.filePath(candidate)).size() > 9999999 && rotationAllowed) {
                    candidate = QStringLiteral("%1_%2.log").arg(baseName).arg(highest + 1);
                    if (isLibraryLog)
                        m_libraryDebugLogRotated = true;
                    // With _1 to _10 present and _10 over the limit, _11 is chosen and _1 removed;
                    // nine stay and the new file makes ten.
                    if (count > 9) {
                        while (numbered.size() > 9) {
                            QFile::remove(dir.filePath(numbered.first()));
                            numbered.erase(numbered.begin());
                        }
                    }
                }
            }
        }
    }
    if (isLibraryLog)
        m_libraryDebugLogPath = candidate;
    return directory + QLatin1Char('/') + candidate;
}

void CGlobal::deleteGlobalLogger()
{
    if (mp_logger) {
        CLogger *logger = mp_logger;
        // Cleared before the delete, so code reached from the destructor finds no logger rather
        // than one half destroyed.
        mp_logger = nullptr;
        delete logger;
    }
}

void CGlobal::closeLogger()
{
    if (mp_logger)
        deleteGlobalLogger();
}
