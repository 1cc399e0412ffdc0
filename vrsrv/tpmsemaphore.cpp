#include "vrsrv/tpmsemaphore.h"

#include "vrsrv/config.h"
#include "vrsrv/platform.h"
#include "vrsrv/tpmlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace Oxa {
namespace VNIC {

const char *const CTPMSemaphore::kName = "//WDY_Gjjqj_Gzzimgjzl";
const char *const CTPMSemaphore::kFilePath = "/dev/shm/sem.WDY_Gjjqj_Gzzimgjzl";
const char *const CTPMSemaphore::kLockDirectory = "/var/run/kiv";
const char *const CTPMSemaphore::kLockFilePath = "/var/run/kiv/tpm.lock";

namespace {

const uint32_t kLockPollMs = 10;

void logError(const TPMLogContext *context, const char *format, int error)
{
    if (!context)
        return;
    vrsrv::String text;
    text.format(format, error);
    TPMLog(*context, TPMLogMessage{TPMLOG_ERROR, text});
}

void logText(const TPMLogContext *context, int32_t kind, const char *text)
{
    if (context)
        TPMLog(*context, kind, text);
}

bool rootOnly0644(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0644;
}

// 0, or the errno of the failed wait (ETIMEDOUT when the bound passed).
int timedWait(sem_t *semaphore, uint32_t boundMs)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += boundMs / 1000;
    deadline.tv_nsec += long(boundMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

} // namespace

CTPMSemaphore::CTPMSemaphore(const TPMLogContext *context) : mp_semaphore(nullptr), m_lockFd(-1)
{
    // Someone else's file could hold a semaphore that is never posted, or
    // let that user block every TPM operation: replace it. The file is
    // checked again once open, in case another one slipped in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st;
        if (lstat(kFilePath, &st) == 0 && !rootOnly0644(st)) {
            logText(context, TPMLOG_WARN,
                    "Semaphore file not owned by root with mode 0644; creating it anew.");
            sem_unlink(kName);
        }
        sem_t *semaphore = sem_open(kName, O_CREAT, 0644, 1);
        if (semaphore == SEM_FAILED) {
            logError(context, "Failed to create semaphore. Error: %d", errno);
            return;
        }
        if (lstat(kFilePath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
            // The creation mode went through the umask.
            if ((st.st_mode & 07777) != 0644)
                chmod(kFilePath, 0644);
            mp_semaphore = semaphore;
            return;
        }
        sem_close(semaphore);
    }
    logError(context, "Failed to create semaphore. Error: %d", EEXIST);
}

CTPMSemaphore::~CTPMSemaphore()
{
    CloseLockFile();
}

bool CTPMSemaphore::OpenLockFile(const TPMLogContext *context)
{
    if (m_lockFd >= 0)
        return true;
    if (mkdir(kLockDirectory, 0700) != 0 && errno != EEXIST) {
        logError(context, "Semaphore lock directory cannot be created. Error: %d", errno);
        return false;
    }
    struct stat st;
    if (lstat(kLockDirectory, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 077) != 0) {
        logText(context, TPMLOG_ERROR, "Semaphore lock directory is not a root-only directory.");
        return false;
    }
    const int fd = open(kLockFilePath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        logError(context, "Semaphore lock file cannot be opened. Error: %d", errno);
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        close(fd);
        logText(context, TPMLOG_ERROR, "Semaphore lock file is not a regular file owned by root.");
        return false;
    }
    m_lockFd = fd;
    return true;
}

void CTPMSemaphore::CloseLockFile()
{
    if (m_lockFd >= 0) {
        close(m_lockFd);
        m_lockFd = -1;
    }
}

int32_t CTPMSemaphore::WaitSignal(const TPMLogContext *context)
{
    if (!mp_semaphore || !OpenLockFile(context)) {
        CloseSemaphore();
        return -1;
    }
    // One bound for the whole wait: the lock file, the semaphore and the
    // retry after a stale one share it.
    const uint32_t bound = vrsrv::GetConfig().tpmSemaphoreWaitMs;
    vrsrv::Platform &platform = vrsrv::GetPlatform();
    const uint64_t start = platform.MonotonicMs();
    auto remaining = [&]() -> uint32_t {
        const uint64_t elapsed = platform.MonotonicMs() - start;
        return elapsed >= bound ? 0 : uint32_t(bound - elapsed);
    };

    // Holders of ours keep the lock file locked, so a busy semaphore held by
    // one of them is waited for here.
    while (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        const uint32_t left = remaining();
        if (error != EWOULDBLOCK || left == 0) {
            logError(context, "Semaphore lock operation failed. Error: %d",
                     error == EWOULDBLOCK ? ETIMEDOUT : error);
            CloseLockFile();
            CloseSemaphore();
            return -1;
        }
        platform.SleepMs(left < kLockPollMs ? left : kLockPollMs);
    }

    int error = timedWait(mp_semaphore, remaining());
    if (error == ETIMEDOUT) {
        // No holder of ours is alive (we have the lock file): the last one
        // ended while it held the semaphore. Post it once and take it again
        // in what is left of the bound.
        logText(context, TPMLOG_WARN,
                "Semaphore left taken by a process that ended; releasing it.");
        error = sem_post(mp_semaphore) == 0 ? timedWait(mp_semaphore, remaining()) : errno;
    }
    if (error != 0) {
        logError(context, "Semaphore lock operation failed. Error: %d", error);
        CloseLockFile();
        CloseSemaphore();
        return -1;
    }
    return 0;
}

void CTPMSemaphore::CloseSemaphore()
{
    if (mp_semaphore) {
        sem_close(mp_semaphore);
        mp_semaphore = nullptr;
    }
}

void CTPMSemaphore::Release(const TPMLogContext *context)
{
    if (mp_semaphore) {
        if (sem_post(mp_semaphore) != 0)
            logError(context, "Semaphore unlock operation failed. Error: %d", errno);
        if (sem_close(mp_semaphore) != 0)
            logError(context, "Semaphore sem_close operation failed. Error: %d", errno);
        mp_semaphore = nullptr;
    }
    CloseLockFile();
}

} // namespace VNIC
} // namespace Oxa
