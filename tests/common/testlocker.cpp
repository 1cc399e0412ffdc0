// Plays a service instance: takes the service lock of a program directory,
// writes the pid file and waits to be killed. Extra arguments (such as
// "/svc") only shape its command line.
#include "global.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    CGlobal::m_lockDir = QDir(QString::fromLocal8Bit(argv[1]));
    if (CGlobal::lockInstance(CGlobal::ServiceInstance))
        return 3;
    if (!CGlobal::writeLinuxServicePidToFile())
        return 4;
    fputs("ready\n", stdout);
    fflush(stdout);
    for (;;)
        pause();
}
