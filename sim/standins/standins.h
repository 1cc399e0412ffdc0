#pragma once

#include "engines/framework/commandexecutor.h"
#include "engines/verify/securityutility.h"

#include <QJsonObject>
#include <QString>

// Test-bed collaborators of the queued-update executor. Each answers as
// the control file says ("/run/kiv-sim/standins.json", or $KIV_STANDINS)
// and appends every call as one JSON line to "/run/kiv-sim/standins.log".
namespace KivStandins {
QString controlPath();
QString callLogPath();
// The control file's object, empty when it is missing or unreadable.
QJsonObject control();
void recordCall(const QString &call, const QJsonObject &arguments = QJsonObject());
} // namespace KivStandins

class CStandinSecurityUtility : public CSecurityUtility
{
public:
    int verifyStagedComponents(const QString &directory) override;
    bool verifyRpmSignature(const QString &rpmPath) override;
    int verifyRUXFiles(const QString &directory) override;
    int importKnownKeys(bool &knownKeyPresent) override;
    bool verifyKnownSigner(const QString &rpmPath) override;
};

// The reboot and clear-staging sub-executors, the deregistration that the
// restart runs in the minimal-ISO environment, and the service registration.
// Stage and Deploy are scripted: the control file's "stage" or "deploy"
// holds {"results": [N, ...], "writes": [{member: value, ...}, ...]}; call k
// (counted in the call log) first writes the k-th record's "RequestStatus",
// "IsSelfUpdate" and "SelfUpdateStatus" through the state interface, then
// returns the k-th result (the last one once the list is used up; 34 with
// none).
class CStandinExecutor : public CCommandExecutor
{
public:
    enum Kind { Reboot, ClearStaging, Deregister, Register, Stage, Deploy };
    CStandinExecutor(Kind kind, CKIVMetaDataInterface *state);

    int execute() override;
    int performHostPowerOff() override;
    void setResetServerTask(bool reset) override;
    void setActivationAllowed(bool allowed) override;
    bool isCommandAllowed() override { return true; }

private:
    Kind m_kind;
};
