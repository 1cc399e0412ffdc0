#pragma once

// Helpers for the utility's tests: child programs with their output and
// exit status, and the fixture database written by the sqlite3 tool.
#include "sqlitetestsupport.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

struct ChildResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts argv[0] (searched in PATH) with standard output and error into
// files in dir; returns the pid, or -1.
inline pid_t startChild(const QStringList &argv, const QString &dir)
{
    const QByteArray outPath = QFile::encodeName(dir + QStringLiteral("/child.out"));
    const QByteArray errPath = QFile::encodeName(dir + QStringLiteral("/child.err"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<QByteArray> bytes;
    for (const QString &a : argv)
        bytes.push_back(a.toUtf8());
    std::vector<char *> args;
    for (QByteArray &b : bytes)
        args.push_back(b.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Waits for the child, killing it when it runs past the limit (a hung
// child fails its test instead of stalling the run).
inline ChildResult finishChild(pid_t pid, const QString &dir, int limitMs = 120000)
{
    ChildResult result;
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; pid > 0 && done == 0; waited += 10) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0 && waited >= limitMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.err = QStringLiteral("killed after %1 ms\n").arg(limitMs);
            return result;
        }
        if (done == 0)
            usleep(10000);
    }
    if (done == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = readText(dir + QStringLiteral("/child.out"));
    result.err = readText(dir + QStringLiteral("/child.err"));
    return result;
}

inline ChildResult runChild(const QStringList &argv, const QString &dir)
{
    return finishChild(startChild(argv, dir), dir);
}

// The fixture database of make-drop-db.sh at path.
inline bool makeDropDb(const QString &path, const QString &dir)
{
    const ChildResult made =
        runChild({QStringLiteral("sh"), QStringLiteral(DROP_DB_SCRIPT), path}, dir);
    return made.exitCode == 0 && QFile::exists(path);
}

inline QString integrityCheck(const QString &db)
{
    return sqlite3Cli(db, QStringLiteral("PRAGMA integrity_check;"));
}

inline QStringList tableNames(const QString &db)
{
    return cliRows(db, QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND "
                                      "name <> 'sqlite_sequence' ORDER BY name;"));
}
