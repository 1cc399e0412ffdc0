#pragma once

// Helpers of the service tests: child processes whose end and pending
// signals can be seen, the sandbox's stub record, directory listings and
// bounded polling. For use inside sim/sandbox only.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace servicetest {

inline void pauseBriefly()
{
    const struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

// True as soon as condition() holds, false after timeoutMs.
template <class F> bool pollUntil(F condition, int timeoutMs = 60000)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (condition())
            return true;
        pauseBriefly();
    }
    return false;
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// True when signal sig waits, blocked, in process pid.
inline bool signalPending(pid_t pid, int sig)
{
    const QList<QByteArray> lines = readAll(QStringLiteral("/proc/%1/status").arg(pid)).split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("SigPnd:") && !line.startsWith("ShdPnd:"))
            continue;
        bool ok = false;
        const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
        if (ok && (mask & (1ULL << (sig - 1))))
            return true;
    }
    return false;
}

// A child of this process, started by fork and exec.
class Child
{
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        if (m_pid > 0 && !m_ended) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }

    // With blockUsr1 the child keeps SIGUSR1 pending instead of dying of it.
    bool start(const QString &program, const QStringList &arguments, bool blockUsr1 = false)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        std::vector<QByteArray> words{QFile::encodeName(program)};
        for (const QString &a : arguments)
            words.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            sigset_t set;
            sigemptyset(&set);
            if (blockUsr1)
                sigaddset(&set, SIGUSR1);
            sigprocmask(SIG_SETMASK, &set, nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_out = fds[0];
        return m_pid > 0;
    }

    // Reads the child's first line (bounded).
    QByteArray readLine(int timeoutMs = 60000)
    {
        QByteArray line;
        char c = 0;
        struct pollfd p = {m_out, POLLIN, 0};
        while (!line.endsWith('\n') && poll(&p, 1, timeoutMs) == 1 && read(m_out, &c, 1) == 1)
            line += c;
        return line;
    }

    // Waits for the end (bounded); false while it still runs.
    bool waitForEnd(int timeoutMs = 60000)
    {
        return m_ended || pollUntil(
                              [this] {
                                  if (waitpid(m_pid, &m_status, WNOHANG) == m_pid)
                                      m_ended = true;
                                  return m_ended;
                              },
                              timeoutMs);
    }
    bool running()
    {
        if (!m_ended && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_ended = true;
        return !m_ended;
    }
    bool killedBy(int sig) const
    {
        return m_ended && WIFSIGNALED(m_status) && WTERMSIG(m_status) == sig;
    }
    // The exit status of a child that ended normally, else -1.
    int exitCode() const { return m_ended && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = 0;
    bool m_ended = false;
};

// Runs a program to its end (bounded) and gives its exit status, -1 when
// it did not end normally.
inline int runToEnd(const QString &program, const QStringList &arguments)
{
    Child c;
    if (!c.start(program, arguments) || !c.waitForEnd())
        return -1;
    return c.exitCode();
}

// The sandbox's record of stub calls: one line per call, fields by tabs.
class StubLog
{
public:
    StubLog() : m_path(qEnvironmentVariable("KIV_SIM_RECORD") + QStringLiteral("/stubs.log"))
    {
        mark();
    }
    void mark() { m_offset = readAll(m_path).size(); }
    // The calls since the last mark.
    QStringList since() const
    {
        const QString text = QString::fromUtf8(readAll(m_path).mid(m_offset));
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString m_path;
    int m_offset = 0;
};

// Entries directly in each directory: path -> "file", "dir", "link TARGET".
inline QMap<QString, QString> listing(const QStringList &directories)
{
    QMap<QString, QString> entries;
    for (const QString &d : directories) {
        const QStringList names = QDir(d).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                                    QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            const QString path = d + QLatin1Char('/') + name;
            const QByteArray encoded = QFile::encodeName(path);
            struct stat st;
            if (lstat(encoded.constData(), &st) != 0)
                continue;
            if (S_ISLNK(st.st_mode)) {
                char target[4096];
                const ssize_t n = readlink(encoded.constData(), target, sizeof target - 1);
                entries[path] =
                    QStringLiteral("link ") + QString::fromLocal8Bit(target, n > 0 ? int(n) : 0);
            } else {
                entries[path] = S_ISDIR(st.st_mode)   ? QStringLiteral("dir")
                                : S_ISREG(st.st_mode) ? QStringLiteral("file")
                                                      : QStringLiteral("other");
            }
        }
    }
    return entries;
}

// What changed from before to after: new or changed entries with their
// new kind, removed ones as "gone".
inline QMap<QString, QString> changes(const QMap<QString, QString> &before,
                                      const QMap<QString, QString> &after)
{
    QMap<QString, QString> diff;
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (before.value(it.key()) != it.value())
            diff[it.key()] = it.value();
    }
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!after.contains(it.key()))
            diff[it.key()] = QStringLiteral("gone");
    }
    return diff;
}

} // namespace servicetest
