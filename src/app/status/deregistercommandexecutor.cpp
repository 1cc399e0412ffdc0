/*
 * Takes the service off the host and, if asked, the provider entry off the BMC and the lock files
 * off the disk. execute runs the steps in a fixed order: stop, wait for the process to end
 * (killing it after a timeout), uninstall, provider removal, lock files. A failed stop or a
 * process that will not end skips the uninstall, but the provider and lock steps still run when
 * requested. The outcome on the host is carried as a clause into the message about a failed
 * provider removal, so that the caller learns both states.
 */
#include "deregistercommandexecutor.h"

#include "app/vrtoolsapplication.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "stopcommandexecutor.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

// Binds the class's public LOG_SOURCE, so that the free functions below log under the same source
// as the methods.
#define DEREGISTER_LOG(level, message, auditKind)                                                  \
    KIV_LOG_AS(CDeregisterCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

using namespace ServiceControlState;

// Another process that has the file open (its pid), or 0. An agent keeps
// the REST lock file open between its calls and takes the lock on that
// description: unlinked under it, it would lock an inode no one else sees.
pid_t otherOpener(int fd)
{
    struct stat target;
    if (fstat(fd, &target) != 0)
        return 0;
    // This process has the file open itself through fd, so its own pid is left out; otherwise the
    // scan would find itself.
    const pid_t self = getpid();
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    pid_t found = 0;
    while (found == 0) {
        const struct dirent *entry = readdir(proc);
        if (!entry)
            break;
        char *end = nullptr;
        // Only entries that are a whole number are processes: "self" parses to 0 and "12ab" leaves
        // end on the "a", so both are skipped, while "1234" passes.
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid_t(pid) == self)
            continue;
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (const struct dirent *f = readdir(fds)) {
            struct stat st;
            const std::string link = fdDir + "/" + f->d_name;
            // stat follows the /proc link to the open file itself, so the name it was opened under
            // does not matter. Device and inode are compared together, since an inode number is
            // unique only within one file system.
            if (f->d_name[0] != '.' && stat(link.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
                st.st_ino == target.st_ino) {
                // The break leaves only the inner loop, so closedir still runs; the outer loop
                // then stops because found is no longer 0.
                found = pid_t(pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

// The REST call path's lock (and the work lock) are flocks: deleted only
// while this process holds it on a description of its own and no other
// process has the file open, so a process that holds it, waits for it or
// keeps it between calls never ends up alone on an unlinked inode.
bool removeFlockFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // Without O_CREAT a missing file is not created just to be removed; ENOENT counts as done
    // below. Other failures, such as a symbolic link refused by O_NOFOLLOW, give false.
    const int fd = open(name.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT;
    bool removed = false;
    // LOCK_NB makes a held lock fail at once instead of waiting for its holder; the file then
    // stays and the result is false.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const pid_t opener = otherOpener(fd);
        if (opener != 0)
            DEREGISTER_LOG(CLogger::INFO,
                           QStringLiteral("Process %1 has %2 open; it stays").arg(opener).arg(path),
                           0);
        else
            removed = unlink(name.constData()) == 0;
    }
    // Closing drops the lock, so it has to come after the unlink.
    close(fd);
    return removed;
}

// QFileInfo::exists follows links and is false for a dangling one, hence the second test. An empty
// path, which deleteLockFiles passes when there is no REST adapter, counts as absent.
bool exists(const QString &path)
{
    // A dangling link is still a file to remove.
    return !path.isEmpty() && (QFileInfo::exists(path) || QFileInfo(path).isSymLink());
}

} // namespace

// restAdapter and state may be null; the steps that use them check first. They are plain pointers
// that this class does not delete, so they must outlive it.
CDeregisterCommandExecutor::CDeregisterCommandExecutor(
    bool quietMode, bool secondQuiet, const CVRToolsServiceManagerSharedPtr &serviceManager,
    const CCommandExecutorSharedPtr &stopExecutor, CRestAdapter *restAdapter,
    CKIVMetaDataInterface *state, bool removeProvider, bool deleteLocks)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_serviceManager(serviceManager),
      mp_stopExecutor(stopExecutor), mp_restAdapter(restAdapter), mp_state(state),
      m_removeProvider(removeProvider), m_deleteLocks(deleteLocks)
{
    if (!mp_serviceManager)
        throw std::runtime_error("Uninitialized pointer of type CVRToolsServiceManagerSharedPtr");
}

CDeregisterCommandExecutor::~CDeregisterCommandExecutor() = default;

bool CDeregisterCommandExecutor::isCommandAllowed()
{
    return true;
}

bool CDeregisterCommandExecutor::waitForServiceEnd()
{
    // The service removing its own unit cannot wait for its own end.
    if (CGlobal::m_isServiceMode || !mp_serviceManager->isServiceAlive())
        return true;
    const qint64 timeout = mp_serviceManager->stopTimeoutMs();
    // The message names the unscaled timeout, while the loop keeps to the scaled bound. 90000 ms
    // shows as 90 seconds; the division drops a remainder, so 1500 ms shows as 1.
    const qint64 bound = CGlobal::scaledTimeout(timeout);
    displayMessage(QStringLiteral("Waiting for KIV Service to end before removing it (at most %1 "
                                  "seconds)")
                       .arg(timeout / 1000),
                   false, true, Information, 0);
    flushConsole();
    const qint64 started = CGlobal::monotonicMs();
    // The time is tested only after a look that found the service alive, so one that ends during
    // the last sleep still counts as ended. With a bound of 5000 ms and a look about every 1000
    // ms, the wait gives up near 6000 ms.
    while (mp_serviceManager->isServiceAlive()) {
        if (CGlobal::monotonicMs() - started > bound)
            return false;
        CGlobal::msleep(END_POLL_MS);
    }
    return true;
}

int CDeregisterCommandExecutor::execute()
{
    // Stays 0 unless a step fails. A failing stopService or uninstallService leaves its own code
    // here; a process that does not end gives 1, and so does a failed provider removal, even over
    // an earlier code.
    int result = 0;
    QString shown, audited;
    bool stopFailed = false;
    // Continues the words "On this host" in the provider message, so every branch below must set a
    // clause that reads on from there.
    QString hostDone;
    const bool running = mp_serviceManager->getServiceStatus() == CVRToolsServiceManager::Running;
    if (running) {
        result = mp_serviceManager->stopService();
        if (result != 0) {
            stopFailed = true;
            shown = QStringLiteral("Failed to stop service. Service deregistration failed");
            audited =
                QStringLiteral("KIV failed to stop its service. Service deregistration failed");
            hostDone = QStringLiteral("the service could not be stopped and stays registered");
        }
    } else {
        // Not an early exit: a unit can be registered without running, so the wait and the
        // uninstall below still take place.
        displayMessage(QStringLiteral("KIV is not running as a service"), false, true, Information,
                       0);
    }
    if (!stopFailed) {
        // Its last step (the final state write) comes after its pid file
        // is gone: the unit stays until the process has ended.
        bool ended = waitForServiceEnd();
        if (!ended) {
            displayMessage(QStringLiteral("KIV Service did not end in time; ending it"), false,
                           true, Information, 0);
            if (mp_serviceManager->killService() == 0) {
                const qint64 started = CGlobal::monotonicMs();
                const qint64 bound = CGlobal::scaledTimeout(KILL_WAIT_MS);
                // The assignment refreshes ended at each look, before the time is tested, so its
                // final value comes from the last look. If killService fails, the loop is skipped
                // and ended stays false, which blocks the uninstall.
                while (!(ended = !mp_serviceManager->isServiceAlive()) &&
                       CGlobal::monotonicMs() - started <= bound)
                    CGlobal::msleep(END_POLL_MS);
            }
        }
        if (!ended) {
            result = 1;
            shown = QStringLiteral("KIV Service could not be ended. Service deregistration failed");
            audited =
                QStringLiteral("KIV failed to end its service. Service deregistration failed");
            hostDone = QStringLiteral("the service still runs and stays registered");
        } else {
            result = mp_serviceManager->uninstallService();
            if (result != 0) {
                shown = QStringLiteral("Service deregistration failed");
                audited = QStringLiteral("KIV service deregistration failed");
                hostDone = QStringLiteral("the service is stopped, but its registration could not "
                                          "be removed");
            } else {
                shown = QStringLiteral("Service deregistration successful");
                audited = QStringLiteral("KIV service deregistration successful");
                hostDone = QStringLiteral("the service is stopped and removed");
            }
        }
    }
    displayMessage(shown, false, true, Information, 7);
    audit(LOG_SOURCE, audited);

    if (m_removeProvider) {
        // An earlier failure stands: removing the provider does not undo a
        // service left running or installed.
        QString reason;
        if (!removeProviderEntry(reason)) {
            // The host's state and the BMC's differ: the caller must know.
            displayMessage(QStringLiteral("On this host %1; the BMC still holds the KIV ZEV "
                                          "Provider and its namespaces (%2)")
                               .arg(hostDone, reason),
                           false, true, Error, 0);
            result = 1;
        }
        // m_deleteLocks has an effect only together with m_removeProvider. This step comes last
        // because the REST calls above work with one of the locks it deletes.
        if (m_deleteLocks)
            deleteLockFiles();
    }
    return result;
}

bool CDeregisterCommandExecutor::removeProviderEntry(QString &reason)
{
    // No adapter means there is no BMC entry to deal with, which counts as success.
    if (!mp_restAdapter)
        return true;
    // Words the cause from the adapter's last HTTP status, so it has to run right after the
    // failing call. A spent budget is tested first, as the status would not tell of it. 403 reads
    // as a refused login, 0 as no answer and 503 as "HTTP 503".
    const auto why = [this]() {
        if (CRestAdapter::callBudgetSpent())
            return QStringLiteral("the BMC did not answer within %1 seconds")
                .arg(CVRTOOLSApplication::SERVICE_CONTROL_BMC_BUDGET_MS / 1000);
        const int http = mp_restAdapter->lastHttpStatus();
        if (http == 401 || http == 403)
            return QStringLiteral("the BMC refused the login (HTTP %1)").arg(http);
        if (http <= 0)
            return QStringLiteral("the BMC's REST service did not answer (no answer)");
        return QStringLiteral("the BMC's REST service did not answer (HTTP %1)").arg(http);
    };
    // With the budget already spent no request is made; the entry's state is unknown, so the
    // result is false.
    if (CRestAdapter::callBudgetSpent()) {
        reason = why();
        displayMessage(QStringLiteral("Removing the KIV ZEV Provider skipped: %1").arg(reason),
                       false, true, Error, 0);
        return false;
    }
    if (!mp_restAdapter->kivNamespaceExists()) {
        // Only a BMC that answered "not found" has nothing registered.
        if (mp_restAdapter->lastHttpStatus() == 404)
            return true;
        reason = why();
        displayMessage(QStringLiteral("Failed to remove the KIV ZEV Provider: %1").arg(reason),
                       false, true, Error, 0);
        return false;
    }
    QString etag;
    if (mp_restAdapter->deregisterProvider(etag) != 0) {
        reason = why();
        displayMessage(QStringLiteral("Failed to remove the KIV ZEV Provider"), false, true, Error,
                       0);
        return false;
    }
    displayMessage(QStringLiteral("Successfully removed KIV ZEV Provider"), false, true,
                   Information, 0);
    // Reached only once deregisterProvider has succeeded; the failure paths return earlier and
    // leave the state's namespaces as they were.
    if (mp_state) {
        mp_state->invalidateNamespace(QString(KIVConst::NS_VRKIV));
        mp_state->invalidateNamespace(QString(KIVConst::NS_SETTINGS));
        mp_state->invalidateNamespace(QString(KIVConst::NS_SYSTEM_INVENTORY));
    }
    return true;
}

void CDeregisterCommandExecutor::deleteLockFiles()
{
    if (!CGlobal::m_lockDir.exists()) {
        DEREGISTER_LOG(CLogger::INFO,
                       QStringLiteral("Unable to access folder  %1").arg(CGlobal::m_lockDir.path()),
                       0);
        return;
    }
    const QString rest =
        mp_restAdapter ? CGlobal::restLockFilePath(mp_restAdapter->baseDir()) : QString();
    for (const QString &path : {rest, CGlobal::workLockFilePath()}) {
        // The removal runs while the log text is built, so this statement deletes as well as
        // reports. A file kept because another process holds it or has it open is also logged as
        // "Failed to delete".
        if (exists(path))
            DEREGISTER_LOG(CLogger::INFO,
                           (removeFlockFile(path) ? QStringLiteral("Deleted %1")
                                                  : QStringLiteral("Failed to delete %1"))
                               .arg(path),
                           0);
    }
    // Instance locks are removed by kind through CGlobal; the path serves only the presence test
    // and the log.
    for (const int kind : {int(CGlobal::OnDemandInstance), int(CGlobal::ServiceInstance)}) {
        const QString path = CGlobal::instanceLockFilePath(kind);
        if (!exists(path))
            continue;
        DEREGISTER_LOG(CLogger::INFO,
                       (CGlobal::removeInstanceLockFile(kind)
                            ? QStringLiteral("Deleted %1")
                            : QStringLiteral("Failed to delete %1"))
                           .arg(path),
                       0);
    }
}
