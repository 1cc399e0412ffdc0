// Plays a running instance of the agent: takes an instance lock of a
// program directory and waits to be killed. By default it is a service
// instance (the service lock and the pid file); with "--ondemand" among the
// further arguments it is a command instance (the command lock only).
// With "--ignore-usr1" it takes the stop request and goes on running, as a
// service busy for ever would. Other extra arguments (such as "/svc") only
// shape its command line.
#include "global.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    bool onDemand = false;
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--ondemand") == 0)
            onDemand = true;
        else if (std::strcmp(argv[i], "--ignore-usr1") == 0)
            std::signal(SIGUSR1, SIG_IGN);
    CGlobal::m_lockDir = QDir(QString::fromLocal8Bit(argv[1]));
    if (CGlobal::lockInstance(onDemand ? CGlobal::OnDemandInstance : CGlobal::ServiceInstance))
        return 3;
    if (!onDemand && !CGlobal::writeLinuxServicePidToFile())
        return 4;
    fputs("ready\n", stdout);
    fflush(stdout);
    for (;;)
        pause();
}
