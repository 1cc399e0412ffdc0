#include "logger.h"

#include "global.h"
#include "loggerprivate.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <set>

namespace {

// The asynchronous loggers with a running worker thread. Queued requests
// can be delivered only while the core application object exists, so its
// destructor has every such worker write what is queued and close first.
std::mutex g_liveMutex;
std::set<CLogger *> g_liveLoggers;
bool g_postRoutineAdded = false;

void closeLiveWorkers()
{
    std::set<CLogger *> loggers;
    {
        std::lock_guard<std::mutex> lock(g_liveMutex);
        loggers.swap(g_liveLoggers);
        g_postRoutineAdded = false;
    }
    for (CLogger *logger : loggers)
        logger->closeBeforeApplicationEnds();
}

void addLiveLogger(CLogger *logger)
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    g_liveLoggers.insert(logger);
    if (!g_postRoutineAdded) {
        qAddPostRoutine(closeLiveWorkers);
        g_postRoutineAdded = true;
    }
}

void removeLiveLogger(CLogger *logger)
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    g_liveLoggers.erase(logger);
}

} // namespace

CLogger::CLogger() : m_name(QStringLiteral("General")) {}

CLogger::CLogger(const QString &name, int synchronous) : m_name(name), m_synchronous(synchronous) {}

CLogger::CLogger(const CLogger &other)
    : QObject(), m_name(other.m_name), m_synchronous(other.m_synchronous),
      m_format(other.m_format), m_widths{other.m_widths[0], other.m_widths[1]},
      m_debugEnabled(other.m_debugEnabled)
{
}

CLogger &CLogger::operator=(const CLogger &other)
{
    if (&other == this)
        return *this;
    m_name = other.m_name;
    m_synchronous = other.m_synchronous;
    m_debugEnabled = other.m_debugEnabled;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    shutDownWorker();
    return *this;
}

CLogger::~CLogger()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    shutDownWorker();
}

void CLogger::closeBeforeApplicationEnds()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    shutDownWorker();
}

void CLogger::shutDownWorker()
{
    if (!m_worker)
        return;
    if (m_thread)
        removeLiveLogger(this);
    CLoggerPrivate *worker = m_worker;
    QThread *thread = m_thread;
    m_worker = nullptr;
    m_thread = nullptr;
    emit closeWorker();
    if (thread) {
        // The worker deletes itself on its thread, which then quits.
        thread->wait();
        delete thread;
    } else {
        // No event loop may run here again to carry out its deferred
        // deletion.
        delete worker;
    }
}

bool CLogger::init()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_worker)
        return true;
    std::unique_ptr<CLoggerPrivate> worker(new CLoggerPrivate());
    worker->setColumnWidths(m_widths[0], m_widths[1]);
    worker->setFormat(m_format);
    std::unique_ptr<QThread> thread;
    // A worker thread's event loop needs the core application object;
    // without one the worker runs on the caller's thread.
    if (!m_synchronous && QCoreApplication::instance()) {
        thread.reset(new QThread());
        worker->moveToThread(thread.get());
    }
    CLoggerPrivate *w = worker.get();
    // Synchronous: the worker runs on whichever thread calls, under the
    // front's lock, since no event loop need run for it.
    const Qt::ConnectionType type = thread ? Qt::AutoConnection : Qt::DirectConnection;
    connect(this, &CLogger::postToWorker, w, &CLoggerPrivate::slot_logMessage, type);
    connect(this, &CLogger::postAddLog, w, &CLoggerPrivate::slot_addFile, type);
    connect(this, &CLogger::postRemoveLog, w, &CLoggerPrivate::slot_removeFile, type);
    connect(this, &CLogger::closeWorker, w, &CLoggerPrivate::slot_close, type);
    if (thread) {
        connect(w, &QObject::destroyed, thread.get(), &QThread::quit, Qt::DirectConnection);
        thread->start(QThread::InheritPriority);
        if (!thread->isRunning())
            return false;
    }
    m_worker = worker.release();
    m_thread = thread.release();
    if (m_thread)
        addLiveLogger(this);
    return true;
}

bool CLogger::addLog(const QString &path, const QString &title)
{
    if (path.isEmpty())
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_worker || m_worker->hasPath(path))
        return false;
    QFile *file = new QFile(path);
    if (!file->open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        delete file;
        return false;
    }
    if (m_thread)
        file->moveToThread(m_thread);
    emit postAddLog(path, title, file);
    return true;
}

void CLogger::removeLog(const QString &path)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_worker)
        emit postRemoveLog(path);
}

void CLogger::logMessage(const QString &path, int level, const char *sourceFile, int line,
                         const QString &message, int kind)
{
    if (level == DEBUG && !m_debugEnabled)
        return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_worker)
        return;
    const QString threadText =
        QStringLiteral("Thread id: %1").arg(quint64(quintptr(QThread::currentThreadId())));
    const QString file = QString::fromUtf8(sourceFile ? sourceFile : "");
    const QString location =
        QStringLiteral("%1:%2").arg(file.mid(file.lastIndexOf(QLatin1Char('/')) + 1)).arg(line);
    emit postToWorker(path, levelTag(level), CGlobal::currentDateTime(), location, threadText,
                      message, kind);
}

void CLogger::setColumnWidth(int column, int width)
{
    if (column == 0 || column == 1)
        m_widths[column] = width;
}

int CLogger::columnWidth(int column) const
{
    return column == 0 || column == 1 ? m_widths[column] : 0;
}

void CLogger::disconnectMessages()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_worker)
        disconnect(this, &CLogger::postToWorker, m_worker, &CLoggerPrivate::slot_logMessage);
}

void CLogger::synchronize()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
