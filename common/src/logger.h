#pragma once

#if defined(KIV_VARIANT_UTILITY)
// The utility's build carries a logger of its own design.
#include "utility/logger.h"
#else

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

class CAuditSink;
class CLoggerPrivate;

// The process-wide logger: numbered log files, one entry layout, and
// three audit buffers handed to the audit sink.
class CLogger
{
public:
    enum Level { INFO = 0, WARN = 1, ERROR = 2, DEBUG = 3 };
    enum Format { LineFormat = 0 };

    using AuditSinkFactory = std::function<std::unique_ptr<CAuditSink>()>;

    CLogger(const QString &name, bool sourceLocation, Format format);
    ~CLogger();
    CLogger(const CLogger &) = delete;
    CLogger &operator=(const CLogger &) = delete;

    // True; makes the worker once.
    [[nodiscard]] bool init();
    // True when the file was opened and its banner written; false for an
    // empty path, one already open, or no worker.
    [[nodiscard]] bool addLog(const QString &path, const QString &title);
    void logMessage(const QString &logFilePath, int level, const char *sourceFile, int line,
                    const QString &message, int auditKind);

    void flushAudit();
    // True when the health-log part of the record succeeded.
    [[nodiscard]] bool writeAuditRecord(const QString &text, int result,
                                        const QString &componentName, bool isInstallationResult,
                                        int destinations);
    void disableAudit();
    void enableAudit();
    // Off unless a test turns it on: the agent never writes DEBUG entries.
    void setDebugEnabled(bool on)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_debugEnabled = on;
    }

    static QString levelTag(int level);

    // The agent registers how its audit log is made; without a factory
    // entries are buffered but never passed on.
    static void setAuditSinkFactory(AuditSinkFactory factory);

    QString name() const { return m_name; }

private:
    QString m_name;
    bool m_sourceLocation;
    bool m_debugEnabled = false;
    int m_widthFirst = 33;
    int m_widthSecond = 90;
    Format m_format;
    std::recursive_mutex m_mutex;
    // Guards the worker pointer and its open files. Entries that feed no
    // audit buffer are written under it shared, each in one append write;
    // whoever opens or closes files (or the worker) holds m_mutex first and
    // then this one exclusively.
    std::shared_mutex m_filesMutex;
    CLoggerPrivate *mp_worker = nullptr;
};

// The version text written in banners and audit headers.
extern const char *const KIV_VERSION_TEXT;

// The file name of a source path, at compile time: entries name the file,
// and the binary carries no build paths.
constexpr const char *kivSourceBaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; ++p) {
        if (*p == '/')
            base = p + 1;
    }
    return base;
}

// Log through the process-wide logger into the current log file, naming
// the given source (a file name such as "src/jsonInterface"). Callers
// include global.h, which holds the logger and the path.
#define KIV_LOG_AS(source, level, message, auditKind)                                              \
    do {                                                                                           \
        if (CGlobal::mp_logger)                                                                    \
            CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, (level), (source), __LINE__,    \
                                           (message), (auditKind));                                \
    } while (0)

// As KIV_LOG_AS, naming the calling file.
#define KIV_LOG(level, message, auditKind)                                                         \
    KIV_LOG_AS(kivSourceBaseName(__FILE__), level, message, auditKind)

#endif // KIV_VARIANT_UTILITY
