#pragma once

#include "vrtoolsservicemanager.h"

class CRestInterface;

// The service under systemd (unit enabled with systemctl) or SysV init
// (script in /etc/init.d with run-level links), chosen by the host OS.
// Shell commands are fixed texts; which paths exist afterwards decides
// each result. The start and stop flags live in this object only, so the
// pending states are seen by the command run that caused them.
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

private:
    int installSystemd();
    int installSysV();
    int uninstallSystemd();
    int uninstallSysV();

    CRestInterface *mp_restInterface;
    bool m_startRequested;
    bool m_stopRequested;
};
