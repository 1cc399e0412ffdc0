// A child program for the process tests. The first argument picks what
// it does; under any other name (a link called "kiv", say) it just waits.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void writePid(const char *path)
{
    FILE *f = fopen(path, "w");
    if (f) {
        fprintf(f, "%d", int(getpid()));
        fclose(f);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string self = argv[0];
    const bool isHelper =
        self.size() >= 13 && self.compare(self.size() - 13, 13, "kiv-testchild") == 0;
    if (!isHelper || argc < 2) {
        // Named dummy process: stays alive until killed.
        for (;;)
            pause();
    }
    const std::string mode = argv[1];
    if (mode == "print" && argc >= 3) { // print TEXT to stdout, as given
        fputs(argv[2], stdout);
        return 0;
    }
    if (mode == "fail" && argc >= 5) { // fail OUT ERR CODE
        fputs(argv[2], stdout);
        fflush(stdout);
        fputs(argv[3], stderr);
        return atoi(argv[4]);
    }
    if (mode == "sleep" && argc >= 4) { // sleep MS PIDFILE
        writePid(argv[3]);
        usleep(useconds_t(atoi(argv[2])) * 1000);
        fputs("woke", stdout);
        return 0;
    }
    if (mode == "stdin") { // one read of what arrives first, as hex
        struct pollfd p = {0, POLLIN, 0};
        std::string got;
        if (poll(&p, 1, 5000) > 0) {
            char buf[256];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n > 0)
                got.assign(buf, size_t(n));
            // Anything further would arrive at once: the writer sent all.
            if (poll(&p, 1, 200) > 0 && (p.revents & POLLIN) && read(0, buf, sizeof buf) > 0)
                got += "+more";
        }
        for (unsigned char c : got)
            printf("%02x", c);
        return 0;
    }
    if (mode == "env") { // values of RUX_ROOT and VRRUX_ROOT
        const char *a = getenv("RUX_ROOT");
        const char *b = getenv("VRRUX_ROOT");
        printf("RUX_ROOT=%s VRRUX_ROOT=%s", a ? a : "(unset)", b ? b : "(unset)");
        return 0;
    }
    if (mode == "signal" && argc >= 3) { // die by a signal
        fputs("before", stdout);
        fflush(stdout);
        // No core: a host whose core pattern pipes to a collector ignores
        // the core limit, and a sanitizer's image takes longer to dump
        // than the test waits.
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        raise(atoi(argv[2]));
        return 99;
    }
    if (mode == "pidfile" && argc >= 3) { // write own pid, then wait
        writePid(argv[2]);
        sleep(2);
        return 0;
    }
    return 2;
}
