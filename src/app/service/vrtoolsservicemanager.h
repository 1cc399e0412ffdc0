#pragma once

#include <QSharedPointer>
#include <QString>

// Registers the agent with the host's service manager, starts and stops
// the background service and reports its state. Every operation works on
// the fixed paths of the installation and returns at once: a start or stop
// only asks, the caller polls getServiceStatus for the outcome.
class CVRToolsServiceManager
{
public:
    // Results of getServiceStatus.
    enum ServiceStatus {
        Running = 9,       // a live service named by the pid file
        Stopped = 10,      // no pid file of a live service
        NotInstalled = 11, // the init script is not in its installed place
        StartPending = 13, // stopped, but this object has started the service
        StopPending = 14,  // running, but this object has sent the stop signal
    };

    virtual int getServiceStatus() = 0;
    // 0 the service process was started, 1 it could not be.
    virtual int startService() = 0;
    // 0 the stop signal went to the live service, 1 nothing was sent.
    virtual int stopService() = 0;
    // 0 registered, 1 a script is missing or could not be placed.
    virtual int installService() = 0;
    // 0 removed or nothing to remove, 1 a file is left behind.
    virtual int uninstallService() = 0;
    virtual ~CVRToolsServiceManager() = default;

    // The unit's stop timeout (TimeoutStopSec of the installed unit, else
    // of the delivered one): the longest a stop may take before the init
    // system kills the service.
    static constexpr qint64 DEFAULT_STOP_TIMEOUT_MS = 380LL * 60 * 1000;
    virtual qint64 stopTimeoutMs() { return DEFAULT_STOP_TIMEOUT_MS; }
    // True while the service process lives (it holds its instance lock
    // until its very end, after the pid file is gone).
    virtual bool isServiceAlive();
    // Ends a service that did not stop in time, through the init system
    // where it runs the service: 0 when it was asked, 1 when nothing was.
    virtual int killService() { return 1; }

    // Callers that pass the program's own path: the scripts are fixed, so
    // the path changes nothing.
    int installService(const QString & /*programPath*/) { return installService(); }
};

typedef QSharedPointer<CVRToolsServiceManager> CVRToolsServiceManagerSharedPtr;
