// The set-up the deploy-finish tests share: the agent registered with the
// emulated BMC, an engine directory of the fake engine with its record, the
// request as a deploy in an automatic mode leaves it, no files of an
// installation of the agent left, and the processes a row started ended at
// its end. Installed in /opt/kiv/bin, so the document directory is the
// agent's own.
#pragma once

#include "enginetestsupport.h"
#include "stateinterfacefixture.h"

#include "engines/engine/vrruxadapter.h"
#include "engines/install/install.h"
#include "kivconstants.h"

#include <signal.h>
#include <sys/wait.h>

namespace deployfinishtest {

const QString kBackupFile = QStringLiteral("/usr/local/kiv/kiv_cfg_bkp.dat");
const QString kUserFile = QStringLiteral("/usr/local/kiv/kiv_cfg.dat");
const QString kMarker = QStringLiteral("/usr/local/kiv/kiv_recovery.dat");
const QString kAgentPackage = QStringLiteral("kiv-7.1.0-3.x86_64.rpm");

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The record a detached run of the agent's package leaves: a package of a
// name no package database here holds, so the running agent counts as
// 6.7.0 with its own build number; the package manager's exit status.
inline bool recordSelfUpdate(const QString &version, const QString &release, int exitStatus)
{
    const QByteArray record = "package=" + kAgentPackage.toUtf8() +
                              "\nkind=rpm\nname=kiv-test-agent\nversion=" + version.toUtf8() +
                              "\nrelease=" + release.toUtf8() +
                              "\npid=0\nexit=" + QByteArray::number(exitStatus) + "\n";
    return writeBytes(QLatin1String(CInstall::SELF_UPDATE_RECORD), record) &&
           writeBytes(QLatin1String(CInstall::SELF_UPDATE_LOG), "Preparing...\n");
}
// The running agent's own version and build, as its package would name them.
inline bool recordSelfUpdateOfThisAgent()
{
    return recordSelfUpdate(QString(KIVConst::REGISTRY_VERSION),
                            QString::number(KIVConst::BUILD_NUMBER), 0);
}

class FinishFixture : public statetest::StateInterfaceTest
{
protected:
    // First in a row's TearDown.
    void endChildren()
    {
        for (qint64 pid : m_children) {
            kill(pid_t(pid), SIGKILL);
            waitpid(pid_t(pid), nullptr, 0);
        }
    }

    void set(const QString &ns, const char *key, const QString &value)
    {
        ASSERT_EQ(state().setString(ns, QLatin1String(key), value), 0) << key;
    }
    // The agent as the BMC's provider, with the server and appliance
    // resources the agent reads.
    void registerWithServer()
    {
        registerAgent();
        put(statetest::kServerPath, statetest::kValidServer);
        put(statetest::kAppliancePath, statetest::kValidServer);
    }
    // No configuration files or recovery marker of an installation.
    static void removeInstallationFiles()
    {
        for (const QString &f : {kBackupFile, kUserFile, kMarker})
            QFile::remove(f);
    }
    static void removeInstallDetails()
    {
        for (bool is8 : {true, false})
            QFile::remove(CVRRUXAdapter::getInstallDetailsFilePath(is8));
    }
    // STAGE laid out by the fake engine unless PROBE is there already.
    static void layOutEngine(const QString &stage, const QString &probe)
    {
        if (!QFileInfo::exists(probe)) {
            QString error;
            ASSERT_TRUE(enginetest::makeEngineDir(stage, {}, &error)) << error.toStdString();
        }
    }
    // STAGE named as the staging directory and its engine recorded.
    void useEngineDir(const QString &stage)
    {
        set(statetest::kVrKiv, "StagingDirectory", stage);
        CVRRUXAdapter engine(stage, stage, &state(), false, true);
        ASSERT_EQ(engine.recordEngineDigests(), 0);
    }
    // A pending request of a deploy in an automatic mode, the service
    // running, a self-update of the agent completed before.
    void finishState()
    {
        using statetest::kSettings;
        using statetest::kVrKiv;
        set(kSettings, "RequestStatus", "Pending");
        set(kSettings, "UpdateSubOperationAllowed", "Ignore");
        set(kSettings, "InstallOrStageOccurredViaMode", "DeployedInAutoMode");
        set(kVrKiv, "Mode", "autodeploy");
        set(kVrKiv, "ServiceState", "Running");
        set(kVrKiv, "OperationRequestor", "OS Administrator");
        set(kVrKiv, "SelfUpdateStatus", "Completed");
        set(kVrKiv, "KIVCompName", kAgentPackage);
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", false), 0);
        ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", 0), 0);
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", false), 0);
        ASSERT_EQ(state().setInt(kSettings, "WaitTimeInSeconds", 0), 0);
    }

    // Processes of the row, killed at its end.
    QList<qint64> m_children;
};

} // namespace deployfinishtest
