#pragma once

// Engine directories from make-engine-dir.sh, runs of the fake engine and
// its record, for the tests of the fake and of the engine adapter.
#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#ifdef SMBIOSGEN_PATH
#include "global.h"
#include "vrsrv/smbios.h"

#include <sys/stat.h>
#endif

namespace enginetest {

const QString kRecordPath = QStringLiteral("/run/kiv-sim/fakerux.log");
const QString kScenarioPath = QStringLiteral("/run/kiv-sim/fakerux.json");

// Lays out DIR with the built fake; false with the script's message.
inline bool makeEngineDir(const QString &dir, const QStringList &options, QString *error = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(MAKE_ENGINE_DIR_PATH),
            QStringList{QStringLiteral("--fake"), QStringLiteral(FAKERUX_PATH)} + options +
                QStringList{dir});
    const bool ok =
        p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (error)
        *error = QString::fromUtf8(p.readAll());
    return ok;
}

inline bool writeScenario(const QByteArray &json)
{
    QFile f(kScenarioPath);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(json) == json.size();
}

inline void clearFakeState()
{
    QFile::remove(kScenarioPath);
    QFile::remove(kRecordPath);
}

// Every line of the fake's record, oldest first.
inline QList<QJsonObject> records()
{
    QList<QJsonObject> out;
    QFile f(kRecordPath);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.isEmpty())
            out << QJsonDocument::fromJson(line).object();
    }
    return out;
}

inline QJsonObject lastRecord()
{
    const QList<QJsonObject> all = records();
    return all.isEmpty() ? QJsonObject() : all.last();
}

struct FakeRun {
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
};

// Runs an engine program with the given standard input, left open as the
// agent leaves it unless closeInput.
inline FakeRun runEngine(const QString &program, const QStringList &args, const QByteArray &input,
                         const QString &workingDir = QString(), bool closeInput = false)
{
    FakeRun run;
    QProcess p;
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    p.start(program, args);
    if (!p.waitForStarted(30000))
        return run;
    if (!input.isEmpty())
        p.write(input);
    p.waitForBytesWritten(30000);
    if (closeInput)
        p.closeWriteChannel();
    p.waitForFinished(120000);
    run.exitCode = p.exitCode();
    run.crashed = p.exitStatus() != QProcess::NormalExit;
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

#ifdef SMBIOSGEN_PATH
// Rewrites the sandbox's SMBIOS table (given with --smbios) with
// kiv-smbiosgen OPTIONS; the process's shared reader (the TPM bit) and the
// server generation are read anew.
inline bool rewriteSmbiosTable(const QString &options, QString *error = nullptr)
{
    const char kDmi[] = "/sys/firmware/dmi/tables/DMI";
    chmod(kDmi, 0600);
    QProcess p;
    p.start("/bin/sh", {"-c", QString(SMBIOSGEN_PATH) + " --out " + kDmi + " " + options});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        if (error)
            *error = QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    SharedSMBIOS().LoadLinux();
    SharedSMBIOS().CountRecordsAndCreateIndex();
    CGlobal::setProductNameSource([] {
        SMBIOS reader(true);
        return QString::fromUtf8(reader.GetProductName());
    });
    CGlobal::detectServerGeneration();
    return true;
}
#endif

} // namespace enginetest
