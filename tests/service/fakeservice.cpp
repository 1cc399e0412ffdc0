// Plays the agent's service when installed as "/opt/kiv/bin/kiv": records
// how it was started, waits for a go file, then holds the service lock and
// writes the pid file as the service does. SIGUSR1 starts its stop steps,
// which wait for a release file, so a test can see the stop pending. Every
// wait is bounded; it never outlives its sandbox.
#include "global.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

const char *const kStarted = "/tmp/kiv-fakeservice.started";
const char *const kGo = "/tmp/kiv-fakeservice.go";
const char *const kRelease = "/tmp/kiv-fakeservice.release";
const int kWaitMs = 120000;

void pauseBriefly()
{
    const struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

bool waitForFile(const char *path)
{
    for (int waited = 0; waited < kWaitMs; waited += 10) {
        if (QFile::exists(QString::fromLatin1(path)))
            return true;
        pauseBriefly();
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    // The stop request must not end the process before its steps ran.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);

    // One line each: pid, working directory, then every argument.
    QByteArray record = QByteArray::number(qint64(getpid())) + '\n';
    char cwd[4096];
    record += (getcwd(cwd, sizeof cwd) ? QByteArray(cwd) : QByteArray("?")) + '\n';
    for (int i = 1; i < argc; ++i)
        record += QByteArray(argv[i]) + '\n';
    if (!CGlobal::writeFileAtomic(record, QString::fromLatin1(kStarted), 0644))
        return 2;

    if (!waitForFile(kGo))
        return 3;
    CGlobal::m_lockDir = QDir(CGlobal::applicationDirPath());
    if (CGlobal::lockInstance(CGlobal::ServiceInstance))
        return 4;
    if (!CGlobal::writeLinuxServicePidToFile())
        return 5;

    const struct timespec limit = {kWaitMs / 1000, 0};
    if (sigtimedwait(&usr1, nullptr, &limit) != SIGUSR1)
        return 6;
    if (!waitForFile(kRelease))
        return 7;
    CGlobal::deleteLinuxServicePidFile();
    return 0;
}
