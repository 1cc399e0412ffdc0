#pragma once

#include "vrtoolsservicemanager.h"

#include <QProcessEnvironment>

class CRestInterface;

// The service under systemd (unit enabled, started and stopped with
// systemctl) or SysV init (script in /etc/init.d with run-level links, made
// by the host's registration tool where it has one), chosen by the init
// system that runs; started detached only where neither knows it. Shell commands are
// fixed texts; which paths exist afterwards decides each result. The start and stop flags live in
// this object only, so the pending states are seen by the command run that caused them.
class CVRToolsLinuxServiceManager : public CVRToolsServiceManager
{
public:
    // The REST interface is kept for the executors' sake, never called.
    explicit CVRToolsLinuxServiceManager(CRestInterface *restInterface);
    CVRToolsLinuxServiceManager(const CVRToolsLinuxServiceManager &) = delete;
    CVRToolsLinuxServiceManager &operator=(const CVRToolsLinuxServiceManager &) = delete;

    int getServiceStatus() override;
    int startService() override;
    int stopService() override;
    using CVRToolsServiceManager::installService;
    int installService() override;
    int uninstallService() override;
    qint64 stopTimeoutMs() override;
    int killService() override;
    ~CVRToolsLinuxServiceManager() override;
    // True where systemd runs ("/run/systemd/system" is a directory),
    // whatever the distribution; SysV init everywhere else.
    virtual bool isSystemdBased();

    CRestInterface *restInterface() const;

    // What the service runs with, whoever starts it: PATH, LANG and the
    // agent's and test bed's own variables of the caller, nothing else.
    static QProcessEnvironment serviceEnvironment(const QProcessEnvironment &caller);

private:
    enum Controller { Systemd, InitScript, Detached };
    Controller controller();

    int installSystemd();
    int installSysV();
    int uninstallSystemd();
    int uninstallSysV();

    CRestInterface *mp_restInterface;
    bool m_startRequested;
    bool m_stopRequested;
};
