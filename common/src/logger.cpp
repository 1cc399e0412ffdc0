#include "logger.h"

#include "global.h"
#include "loggerprivate.h"

const char *const KIV_VERSION_TEXT = "6.7.0.0.\"10\"..x64";

CLogger::CLogger(const QString &name, bool sourceLocation, Format format)
    : m_name(name), m_sourceLocation(sourceLocation), m_format(format)
{
}

CLogger::~CLogger()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!mp_worker)
        return;
    mp_worker->closeAll();
    // Detach first: the audit log logs while it shuts down, and those
    // calls must find no worker rather than a half-destroyed one.
    CLoggerPrivate *worker = mp_worker;
    mp_worker = nullptr;
    delete worker;
}

bool CLogger::init()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!mp_worker)
        mp_worker = new CLoggerPrivate(m_widthFirst, m_widthSecond, m_format);
    return true;
}

bool CLogger::addLog(const QString &path, const QString &title)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!mp_worker || path.isEmpty() || mp_worker->hasFile(path))
        return false;
    return mp_worker->addFile(path, title);
}

void CLogger::logMessage(const QString &logFilePath, int level, const char *sourceFile, int line,
                         const QString &message, int auditKind)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!mp_worker)
        return;
    if (level == DEBUG && !m_debugEnabled)
        return;
    if (auditKind == 0 && (level == WARN || level == ERROR) && !mp_worker->isAuditOff())
        auditKind = 7;

    QString location;
    if (m_sourceLocation) {
        const QString file = QString::fromUtf8(sourceFile ? sourceFile : "");
        const int slash = file.lastIndexOf(QLatin1Char('/'));
        location = QStringLiteral("%1:%2").arg(slash >= 0 ? file.mid(slash + 1) : file).arg(line);
    }
    mp_worker->logMessage(logFilePath, levelTag(level), CGlobal::currentDateTime(), location,
                          message, auditKind);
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
    switch (level) {
    case INFO:
        return QStringLiteral("[INFO]");
    case WARN:
        return QStringLiteral("[WARN]");
    case ERROR:
        return QStringLiteral("[ERROR]");
    case DEBUG:
        return QStringLiteral("[DEBUG]");
    default:
        return QStringLiteral("UNKNOWN");
    }
}

void CLogger::setAuditSinkFactory(AuditSinkFactory factory)
{
    CLoggerPrivate::setAuditSinkFactory(std::move(factory));
}
