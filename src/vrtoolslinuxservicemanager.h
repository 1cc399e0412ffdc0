#pragma once

#include "vrtoolsservicemanager.h"

#include <QProcessEnvironment>

class CRestInterface;

// The service under systemd (unit enabled, started and stopped with
// systemctl) or SysV init (script in /etc/init.d with run-level links, made
// by the host's registration tool where it has one), chosen by the host
// OS; started detached only where neither knows it. Shell commands are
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
    ~CVRToolsLinuxServiceManager() override;
    // Red Hat Linux 7 and later, SUSE Linux 15 and later and Ubuntu use
    // systemd; every other host (or one whose OS cannot be read) SysV init.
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
