#pragma once

#include "global.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

// Helpers of the verification tests: the build's test set, package
// fixtures and the host tools, run as children.
namespace verifytest {

// The log wraps long entries; searches go over the text without breaks.
inline QString flat(QString text)
{
    text.remove(QLatin1Char('\n'));
    return text;
}

inline QString testset(const QString &sub = QString())
{
    return sub.isEmpty() ? QStringLiteral(TESTSET_DIR)
                         : QStringLiteral(TESTSET_DIR) + QLatin1Char('/') + sub;
}

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline ToolRun run(const QString &program, const QStringList &arguments,
                   const QString &workingDir = QString())
{
    QProcess p;
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    p.start(program, arguments);
    ToolRun r;
    if (!p.waitForStarted(60000) || !p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished(-1);
        ADD_FAILURE() << program.toStdString() << " did not finish";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Builds one package with make-packages into the directory; its path.
inline QString package(const QString &dir, const QStringList &arguments)
{
    const ToolRun r =
        run(QStringLiteral(MAKE_PACKAGES_PATH),
            QStringList{QStringLiteral("--testset"), testset(), QStringLiteral("--out"), dir} +
                arguments);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return QString::fromLocal8Bit(r.out).trimmed();
}

// Copies a file of the test set (or any file) into the directory.
inline QString copyInto(const QString &source, const QString &dir, QString name = QString())
{
    if (name.isEmpty())
        name = QFileInfo(source).fileName();
    const QString target = dir + QLatin1Char('/') + name;
    QFile::remove(target);
    EXPECT_TRUE(QFile::copy(source, target)) << source.toStdString();
    return target;
}

inline void writeText(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

inline QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The "ID gpg-pubkey-..." lines of the embedded key table and of a loose key.
inline QStringList knownTable()
{
    return QString::fromLatin1(readBytes(testset(QStringLiteral("data/knownkeys.txt"))))
        .trimmed()
        .split(QLatin1Char('\n'));
}
inline QString knownId(int i)
{
    return knownTable().value(i).section(QLatin1Char(' '), 0, 0);
}
inline QString knownPackage(int i)
{
    return knownTable().value(i).section(QLatin1Char(' '), 1, 1);
}
inline QString looseId(const QString &key)
{
    return QString::fromLatin1(
               readBytes(testset(QStringLiteral("keys/") + key + QStringLiteral(".id"))))
        .trimmed()
        .section(QLatin1Char(' '), 0, 0);
}
inline QString loosePackage(const QString &key)
{
    return QString::fromLatin1(
               readBytes(testset(QStringLiteral("keys/") + key + QStringLiteral(".id"))))
        .trimmed()
        .section(QLatin1Char(' '), 1, 1);
}

} // namespace verifytest
