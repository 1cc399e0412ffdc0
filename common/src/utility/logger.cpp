#include "logger.h"

#include "global.h"
#include "loggerprivate.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <set>
#include <vector>

namespace {

// The asynchronous loggers with a running worker thread. Queued requests
// can be delivered only while the core application object exists, so its
// destructor has every such worker write what is queued and close first.
// A logger leaves the set only under its mutex, and the application's
// clean-up closes each one while holding it: a logger destroyed on
// another thread meanwhile waits, so no logger is reached after it is
// gone. Lock order: this mutex, then a logger's own.
struct LiveLoggers {
    std::mutex mutex;
    std::set<CLogger *> loggers;
    bool postRoutineAdded = false;
    // Worker threads left to end on their own (a join past its bound, or
    // a logger destroyed on its worker's thread); deleted once finished.
    std::vector<QThread *> detached;
};

// Never destroyed: loggers with static storage go after it at exit.
LiveLoggers &live()
{
    static LiveLoggers *loggers = new LiveLoggers();
    return *loggers;
}

// Caller holds live().mutex.
void reapDetachedThreads()
{
    std::vector<QThread *> &detached = live().detached;
    for (auto it = detached.begin(); it != detached.end();) {
        if ((*it)->wait(0)) {
            delete *it;
            it = detached.erase(it);
        } else {
            ++it;
        }
    }
}

void closeLiveWorkers()
{
    std::lock_guard<std::mutex> lock(live().mutex);
    live().postRoutineAdded = false;
    while (!live().loggers.empty())
        (*live().loggers.begin())->closeBeforeApplicationEnds();
    reapDetachedThreads();
}

// Caller holds live().mutex.
void addLiveLogger(CLogger *logger)
{
    live().loggers.insert(logger);
    if (!live().postRoutineAdded) {
        qAddPostRoutine(closeLiveWorkers);
        live().postRoutineAdded = true;
    }
}

// True once the thread has ended within the bound: real waits in slices,
// the bound read on CGlobal's clock.
bool joinWithin(QThread *thread, qint64 boundMs)
{
    const qint64 deadline = CGlobal::monotonicMs() + CGlobal::scaledTimeout(boundMs);
    while (!thread->wait(50)) {
        if (CGlobal::monotonicMs() >= deadline)
            return false;
    }
    return true;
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
    std::lock_guard<std::mutex> liveLock(live().mutex);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    shutDownWorker();
    return *this;
}

CLogger::~CLogger()
{
    std::lock_guard<std::mutex> liveLock(live().mutex);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    shutDownWorker();
}

void CLogger::closeBeforeApplicationEnds()
{
    // Called by the application's clean-up, which holds the live mutex.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    shutDownWorker();
}

QThread *CLogger::workerThread() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_thread;
}

void CLogger::shutDownWorker()
{
    live().loggers.erase(this);
    reapDetachedThreads();
    if (!m_worker)
        return;
    CLoggerPrivate *worker = m_worker;
    QThread *thread = m_thread;
    m_worker = nullptr;
    m_thread = nullptr;
    if (!thread) {
        emit closeWorker();
        // No event loop may run here again to carry out its deferred
        // deletion.
        delete worker;
        return;
    }
    if (QThread::currentThread() == thread) {
        // A thread cannot wait for its own end. The close goes behind the
        // entries queued before it; the thread ends once the worker is
        // gone and is deleted later.
        QMetaObject::invokeMethod(worker, "slot_close", Qt::QueuedConnection);
        fprintf(stderr, "Logger %s destroyed on its worker's thread: not waiting for it\n",
                m_name.toLocal8Bit().constData());
        live().detached.push_back(thread);
        return;
    }
    // The worker deletes itself on its thread, which then quits.
    emit closeWorker();
    if (joinWithin(thread, JOIN_BOUND_MS)) {
        delete thread;
        return;
    }
    fprintf(stderr, "Logger %s: its worker did not end within %d ms, left to end on its own\n",
            m_name.toLocal8Bit().constData(), JOIN_BOUND_MS);
    live().detached.push_back(thread);
}

bool CLogger::init()
{
    std::lock_guard<std::mutex> liveLock(live().mutex);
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
