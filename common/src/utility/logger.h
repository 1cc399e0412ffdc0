#pragma once

// The utility's build of the logger: a front that callers on any thread
// use and a worker that owns the files and writes the entries, on a thread
// of its own (asynchronous mode) or on the caller's thread.
#include <QDateTime>
#include <QObject>
#include <QString>

#include <mutex>

class CLoggerPrivate;
class QFile;
class QThread;

class CLogger : public QObject
{
    Q_OBJECT
public:
    enum Level { INFO = 0, WARN = 1, ERROR = 2, DEBUG = 3 };
    // Entry formats handed to the worker; any other value is the line form.
    enum Format { BoxedFormat = 1, BlockFormat = 2, LineFormat = 3 };

    CLogger();
    CLogger(const QString &name, int synchronous);
    // Takes name, flags, format and widths; no worker and no thread.
    CLogger(const CLogger &other);
    CLogger &operator=(const CLogger &other);
    ~CLogger() override;

    bool init();
    bool addLog(const QString &path, const QString &title);
    void removeLog(const QString &path);
    void logMessage(const QString &path, int level, const char *sourceFile, int line,
                    const QString &message, int kind = 0);

    void setDebugEnabled(int enabled) { m_debugEnabled = enabled; }
    int isDebugEnabled() const { return m_debugEnabled; }
    void setFormat(int format) { m_format = format; }
    int format() const { return m_format; }
    void setColumnWidth(int column, int width);
    int columnWidth(int column) const;
    void disconnectMessages();
    // Returns once an operation in progress on another thread is done.
    void synchronize();

    QString name() const { return m_name; }
    static QString levelTag(int level);

    // Called as the core application object goes: the worker writes what
    // is queued and closes its files while requests can still reach it.
    void closeBeforeApplicationEnds();

    // The worker's thread in asynchronous mode, else none.
    QThread *workerThread() const;

    // How long destruction waits for the worker to write out its queue
    // (on CGlobal's clock); a worker still busy then ends on its own.
    static constexpr int JOIN_BOUND_MS = 10000;

signals:
    void postToWorker(const QString &path, const QString &tag, const QDateTime &time,
                      const QString &location, const QString &threadText, const QString &message,
                      int kind = 0);
    void postAddLog(const QString &path, const QString &title, QFile *file);
    void postRemoveLog(const QString &path);
    void closeWorker();

private:
    // Sends the close request and, in asynchronous mode, waits for the
    // worker's thread to end, so every entry queued before is written.
    // Caller holds the live-logger mutex and then m_mutex.
    void shutDownWorker();

    CLoggerPrivate *m_worker = nullptr;
    QThread *m_thread = nullptr;
    QString m_name;
    int m_synchronous = 0;
    int m_format = LineFormat;
    int m_widths[2] = {33, 90};
    int m_debugEnabled = 0;
    mutable std::recursive_mutex m_mutex;
};

// Log through the process-wide logger into the current log file.
#define KIV_LOG(level, message, auditKind)                                                         \
    do {                                                                                           \
        if (CGlobal::mp_logger)                                                                    \
            CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, (level), __FILE__, __LINE__,    \
                                           (message), (auditKind));                                \
    } while (0)
