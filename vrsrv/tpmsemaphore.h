#pragma once

#include <semaphore.h>

#include <cstdint>

class TPMLogContext;

namespace Oxa {
namespace VNIC {

// The named POSIX semaphore that serialises TPM use among all processes
// (and other host applications) that open its name. A process that dies
// while it holds the semaphore leaves it taken; to tell such a stale
// semaphore from a busy one, a holder of ours also holds an advisory lock
// on a file in a root-only directory, which the kernel drops when the
// holder dies.
class CTPMSemaphore
{
public:
    static const char *const kName;
    // The file that backs the semaphore.
    static const char *const kFilePath;
    static const char *const kLockDirectory;
    static const char *const kLockFilePath;

    // Opens (creating it when missing) the semaphore. A semaphore file that
    // is not root's with mode 0644 is removed first and made anew. Errors
    // are logged only when a context is given.
    explicit CTPMSemaphore(const TPMLogContext *context);
    // Neither releases nor closes the semaphore; drops the lock file.
    virtual ~CTPMSemaphore();
    CTPMSemaphore(const CTPMSemaphore &) = delete;
    CTPMSemaphore &operator=(const CTPMSemaphore &) = delete;

    [[nodiscard]] bool IsValid() const { return mp_semaphore != nullptr; }
    // Takes the semaphore within the configured bound, counted once across
    // every wait (0, else -1 with the semaphore closed). A wait that runs
    // out while no holder of ours is alive posts the stale semaphore once
    // and takes it again.
    [[nodiscard]] int32_t WaitSignal(const TPMLogContext *context);
    // Posts and closes the semaphore, then drops the lock file.
    void Release(const TPMLogContext *context);

private:
    [[nodiscard]] bool OpenLockFile(const TPMLogContext *context);
    void CloseLockFile();
    void CloseSemaphore();

    sem_t *mp_semaphore;
    int m_lockFd;
};

} // namespace VNIC
} // namespace Oxa
