#include "logger.h"

#include "loggerprivate.h"
#include "timesource.h"

#include <cstring>

const char *const KIV_VERSION_TEXT = "6.7.0.0.\"10\"..x64";

CLogger::CLogger(const QString &name, bool sourceLocation, Format format)
    : m_name(name), m_sourceLocation(sourceLocation), m_format(format)
{
}

CLogger::~CLogger()
{
    CLoggerPrivate *worker = nullptr;
    std::unique_ptr<CAuditSink> audit;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        std::unique_lock<std::shared_mutex> files(m_filesMutex);
        if (!mp_worker)
            return;
        mp_worker->closeAll();
        // Detach first: the audit log logs while it shuts down, and those
        // calls must find no worker rather than a half-destroyed one.
        audit = mp_worker->takeAuditLog();
        worker = mp_worker;
        mp_worker = nullptr;
    }
    // The audit log's clean-up talks to the BMC: other threads' log calls
    // must not wait for that exchange.
    audit.reset();
    delete worker;
}

bool CLogger::init()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::unique_lock<std::shared_mutex> files(m_filesMutex);
    if (!mp_worker)
        mp_worker = new CLoggerPrivate(m_widthFirst, m_widthSecond, m_format);
    return true;
}

bool CLogger::addLog(const QString &path, const QString &title)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::unique_lock<std::shared_mutex> files(m_filesMutex);
    if (!mp_worker || path.isEmpty() || mp_worker->hasFile(path))
        return false;
    return mp_worker->addFile(path, title);
}

namespace {

const char *levelTagText(int level)
{
    switch (level) {
    case CLogger::INFO:
        return "[INFO]";
    case CLogger::WARN:
        return "[WARN]";
    case CLogger::ERROR:
        return "[ERROR]";
    case CLogger::DEBUG:
        return "[DEBUG]";
    default:
        return "UNKNOWN";
    }
}

} // namespace

void CLogger::logMessage(const QString &logFilePath, int level, const char *sourceFile, int line,
                         const QString &message, int auditKind)
{
    if (level == DEBUG && !m_debugEnabled)
        return;

    // The entry is formatted before the lock is taken: only the write and
    // the audit buffers need it.
    QByteArray location;
    if (m_sourceLocation) {
        const char *file = sourceFile ? sourceFile : "";
        const char *slash = strrchr(file, '/');
        location = QByteArray(slash ? slash + 1 : file);
        location.append(':');
        location.append(QByteArray::number(line));
    }
    const QByteArray entry = CLoggerPrivate::formatEntry(
        levelTagText(level), CLoggerPrivate::currentTimeText(), location, message);

    if (auditKind == 0 && level != WARN && level != ERROR) {
        // Nothing for the audit buffers: the append write alone keeps the
        // entry whole, and log calls of other threads need not wait.
        std::shared_lock<std::shared_mutex> files(m_filesMutex);
        if (mp_worker)
            mp_worker->writeEntry(logFilePath, entry);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!mp_worker)
        return;
    if (auditKind == 0 && (level == WARN || level == ERROR) && !mp_worker->isAuditOff())
        auditKind = 7;
    mp_worker->logEntry(logFilePath, entry, auditKind);
}

void CLogger::flushAudit()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!mp_worker)
        return;
    mp_worker->ensureAuditLog();
    mp_worker->flushAuditBuffers();
}

bool CLogger::writeAuditRecord(const QString &text, int result, const QString &componentName,
                               bool isInstallationResult, int destinations)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!mp_worker)
        return false;
    return mp_worker->writeAuditRecord(text, result, componentName, isInstallationResult,
                                       destinations);
}

void CLogger::disableAudit()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (mp_worker)
        mp_worker->setAuditOff(true);
}

void CLogger::enableAudit()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (mp_worker)
        mp_worker->setAuditOff(false);
}

QString CLogger::levelTag(int level)
{
    return QString::fromLatin1(levelTagText(level));
}

void CLogger::setAuditSinkFactory(AuditSinkFactory factory)
{
    CLoggerPrivate::setAuditSinkFactory(std::move(factory));
}
