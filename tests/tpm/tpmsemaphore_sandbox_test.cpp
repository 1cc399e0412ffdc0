// The cross-process semaphore of the store, with child processes as the
// other holders: a live holder is waited for, a dead one is recovered
// after the (shortened) bound, a semaphore file of another user is made anew.
#include "testsupport.h"
#include "tpmtestsupport.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmsemaphore.h"
#include "vrsrv/tpmutilitynvimpl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

using namespace Oxa::VNIC;

namespace {

const uint32_t kBoundMs = 300;
const std::string kId = "5A1B2C3D-0000-4000-8000-000000000001";
const std::string kToken = "0123456789abcdef0123456789ABCDEF";

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t save()
{
    auto store = CreateTPMUtility();
    return TPMRequestHandler::SaveAppToken(store.get(), vrsrv::String(kId.c_str()),
                                           vrsrv::String(kToken.c_str()), vrsrv::String("salt"));
}

// Whether this process still maps the semaphore's file.
bool semaphoreMapped()
{
    const std::string maps = vrsrvtest::readFile("/proc/self/maps");
    return maps.find("sem.WDY_Gjjqj_Gzzimgjzl") != std::string::npos;
}

// A child that holds the store's lock file (not the semaphore) for a while,
// as a holder of ours does while it finishes.
pid_t holdLockFile(uint32_t ms)
{
    int up[2];
    if (pipe(up) != 0)
        std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        mkdir(CTPMSemaphore::kLockDirectory, 0700);
        const int fd = open(CTPMSemaphore::kLockFilePath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? '1' : '0';
        if (write(up[1], &ok, 1) != 1)
            _exit(3);
        usleep(ms * 1000);
        _exit(0);
    }
    close(up[1]);
    char c = 0;
    const bool held = read(up[0], &c, 1) == 1 && c == '1';
    close(up[0]);
    return held ? pid : -1;
}

int semaphoreValue()
{
    sem_t *s = sem_open(CTPMSemaphore::kName, 0);
    if (s == SEM_FAILED)
        return -100;
    int value = -100;
    sem_getvalue(s, &value);
    sem_close(s);
    return value;
}

// A child process that connects a store (taking the semaphore), reports
// on a pipe, and then does what `after` says: die by SIGKILL, or wait for
// the parent's word and disconnect.
class Holder
{
public:
    enum After { Die, ReleaseOnRequest, ReleaseAfterMs };

    explicit Holder(After after, uint32_t ms = 0)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0)
            std::abort();
        m_pid = fork();
        if (m_pid == 0) {
            close(up[0]);
            close(down[1]);
            TPMUtilityNVImpl store;
            const char ok = store.ConnectTPM(vrsrv::String("child")) ? '1' : '0';
            if (write(up[1], &ok, 1) != 1)
                _exit(3);
            if (after == Die)
                kill(getpid(), SIGKILL);
            if (after == ReleaseOnRequest) {
                char c;
                if (read(down[0], &c, 1) != 1)
                    _exit(4);
            } else {
                usleep(ms * 1000);
            }
            store.DisconnectTPM(vrsrv::String("child"));
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        m_up = up[0];
        m_down = down[1];
        char c = 0;
        m_connected = read(m_up, &c, 1) == 1 && c == '1';
    }
    ~Holder()
    {
        release();
        wait();
        close(m_up);
        close(m_down);
    }
    bool connected() const { return m_connected; }
    void release()
    {
        if (m_down >= 0) {
            // The child may be gone already: no SIGPIPE for that.
            const char c = 'r';
            void (*old)(int) = signal(SIGPIPE, SIG_IGN);
            (void)!write(m_down, &c, 1);
            signal(SIGPIPE, old);
            close(m_down);
            m_down = -1;
        }
    }
    int wait()
    {
        if (m_pid <= 0)
            return m_status;
        waitpid(m_pid, &m_status, 0);
        m_pid = -1;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_up = -1;
    int m_down = -1;
    int m_status = 0;
    bool m_connected = false;
};

class TpmSemaphore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tpmtest::resetTpm();
        // Each test starts from a fresh semaphore.
        sem_unlink(CTPMSemaphore::kName);
    }

    bool logged(const std::string &what) const
    {
        return log.text().find(what) != std::string::npos;
    }

    vrsrvtest::ScopedSeams config{tpmtest::testConfig(tpmtest::swtpmTcti(), kBoundMs)};
    vrsrvtest::DebugLogCapture log;
};

} // namespace

TEST_F(TpmSemaphore, HolderKilledWhileHoldingIsRecoveredAfterTheBound)
{
    {
        Holder holder(Holder::Die);
        ASSERT_TRUE(holder.connected());
        ASSERT_TRUE(WIFSIGNALED(holder.wait()));
    }
    EXPECT_EQ(semaphoreValue(), 0) << "the dead holder left it taken";
    const int64_t start = nowMs();
    EXPECT_EQ(save(), 0);
    const int64_t took = nowMs() - start;
    EXPECT_GE(took, int64_t(kBoundMs));
    EXPECT_LT(took, int64_t(kBoundMs) + 3000);
    EXPECT_TRUE(logged("Semaphore left taken by a process that ended; releasing it."));
    EXPECT_EQ(semaphoreValue(), 1);

    // Recovered: the next operation does not wait.
    const int64_t again = nowMs();
    EXPECT_EQ(save(), 0);
    EXPECT_LT(nowMs() - again, int64_t(kBoundMs));
}

// The lock file comes free late and the semaphore is stale: the semaphore
// wait gets only what is left of the one bound.
TEST_F(TpmSemaphore, BoundCountsOnceAcrossTheLockFileAndTheSemaphore)
{
    // Wide apart, so a loaded machine cannot blur one bound into two.
    config.config().tpmSemaphoreWaitMs = 2500;
    config.apply();
    {
        Holder holder(Holder::Die);
        ASSERT_TRUE(holder.connected());
        ASSERT_TRUE(WIFSIGNALED(holder.wait()));
    }
    const pid_t locker = holdLockFile(2000);
    ASSERT_GT(locker, 0);
    const int64_t start = nowMs();
    EXPECT_EQ(save(), 0);
    const int64_t took = nowMs() - start;
    int status = 0;
    waitpid(locker, &status, 0);
    EXPECT_GE(took, 2000);
    // One bound: about 2500 ms in all. Two: 2000 ms for the lock file and
    // 2500 more.
    EXPECT_LT(took, 4000);
    EXPECT_TRUE(logged("Semaphore left taken by a process that ended; releasing it."));
    EXPECT_EQ(semaphoreValue(), 1);
}

TEST_F(TpmSemaphore, LiveHolderIsWaitedForAndNotRecovered)
{
    Holder holder(Holder::ReleaseOnRequest);
    ASSERT_TRUE(holder.connected());
    const int64_t start = nowMs();
    EXPECT_EQ(save(), VRSRV_RC_TpmConnectFailed);
    EXPECT_GE(nowMs() - start, int64_t(kBoundMs));
    EXPECT_TRUE(logged("Semaphore WaitSignal failed."));
    EXPECT_TRUE(logged("Semaphore lock operation failed. Error: 110"));
    EXPECT_FALSE(logged("releasing it"));
    EXPECT_FALSE(semaphoreMapped()) << "a failed wait closes the semaphore";
    holder.release();
    EXPECT_EQ(holder.wait(), 0);
    // Taken once, given back once: no second slot appeared.
    EXPECT_EQ(semaphoreValue(), 1);
    EXPECT_EQ(save(), 0);
    EXPECT_EQ(semaphoreValue(), 1);
}

TEST_F(TpmSemaphore, HolderThatFinishesWithinTheBoundIsWaitedFor)
{
    config.config().tpmSemaphoreWaitMs = 5000;
    config.apply();
    Holder holder(Holder::ReleaseAfterMs, 150);
    ASSERT_TRUE(holder.connected());
    const int64_t start = nowMs();
    EXPECT_EQ(save(), 0);
    const int64_t took = nowMs() - start;
    EXPECT_GE(took, 100);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(semaphoreValue(), 1);
}

TEST_F(TpmSemaphore, SemaphoreFileOfAnotherUserOrModeIsReplaced)
{
    // A kept semaphore would block for the whole bound: make it long, so
    // a slow save on a loaded machine is not taken for a wait.
    config.config().tpmSemaphoreWaitMs = 5000;
    config.apply();
    const struct {
        uid_t owner;
        mode_t mode;
    } cases[] = {{1000, 0644}, {0, 0666}, {0, 0600}, {0, 0604}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
        sem_unlink(CTPMSemaphore::kName);
        // Taken (value 0), so keeping it would block every operation.
        sem_t *s = sem_open(CTPMSemaphore::kName, O_CREAT | O_EXCL, 0600, 0);
        ASSERT_NE(s, SEM_FAILED);
        sem_close(s);
        ASSERT_EQ(chown(CTPMSemaphore::kFilePath, c.owner, c.owner), 0);
        ASSERT_EQ(chmod(CTPMSemaphore::kFilePath, c.mode), 0);

        const int64_t start = nowMs();
        EXPECT_EQ(save(), 0);
        EXPECT_LT(nowMs() - start, 5000);
        struct stat st;
        ASSERT_EQ(lstat(CTPMSemaphore::kFilePath, &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(semaphoreValue(), 1);
    }
    EXPECT_TRUE(logged("Semaphore file not owned by root with mode 0644; creating it anew."));
}

TEST_F(TpmSemaphore, SymlinkInPlaceOfTheFileIsReplaced)
{
    vrsrvtest::writeFile("/tmp/elsewhere", std::string(32, '\0'));
    ASSERT_EQ(symlink("/tmp/elsewhere", CTPMSemaphore::kFilePath), 0);
    EXPECT_EQ(save(), 0);
    struct stat st;
    ASSERT_EQ(lstat(CTPMSemaphore::kFilePath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(vrsrvtest::readFile("/tmp/elsewhere"), std::string(32, '\0'));
}

TEST_F(TpmSemaphore, NewSemaphoreGets0644WhateverTheUmask)
{
    const mode_t old = umask(077);
    EXPECT_EQ(save(), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(lstat(CTPMSemaphore::kFilePath, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // And it is used again, not made anew, by the next operation.
    EXPECT_EQ(save(), 0);
    EXPECT_FALSE(logged("creating it anew"));
}

TEST_F(TpmSemaphore, LockDirectoryMustBeRootOnly)
{
    ASSERT_EQ(mkdir(CTPMSemaphore::kLockDirectory, 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(chmod(CTPMSemaphore::kLockDirectory, 0777), 0);
    EXPECT_EQ(save(), VRSRV_RC_TpmConnectFailed);
    EXPECT_TRUE(logged("Semaphore lock directory is not a root-only directory."));
    EXPECT_EQ(semaphoreValue(), 1);
    ASSERT_EQ(chmod(CTPMSemaphore::kLockDirectory, 0700), 0);
    EXPECT_EQ(save(), 0);
    struct stat st;
    ASSERT_EQ(lstat(CTPMSemaphore::kLockFilePath, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TpmSemaphore, WaitForALiveHolderRunsOnTheLibraryClock)
{
    // The default bound of a minute passes on a clock that only counts.
    config.config().tpmSemaphoreWaitMs = 60000;
    config.apply();
    Holder holder(Holder::ReleaseOnRequest);
    ASSERT_TRUE(holder.connected());
    vrsrvtest::TestClock clock;
    config.setClock(&clock);
    const int64_t start = nowMs();
    EXPECT_EQ(save(), VRSRV_RC_TpmConnectFailed);
    config.setClock(nullptr);
    EXPECT_LT(nowMs() - start, 5000);
    EXPECT_GE(clock.slept(), 60000u);
    EXPECT_LT(clock.slept(), 60000u + 100);
    holder.release();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(semaphoreValue(), 1);
}
