// kiv-bmcping: pings the BMC through the channel library, as the agent's
// own code would. A test-bed tool, separate from the emulator (which links
// nothing of the library).
#include "vrsrv/channel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    const int count = argc > 1 ? atoi(argv[1]) : 3;
    BlifInitialize(nullptr);
    HCHANNEL channel = nullptr;
    int32_t rc = BlifCreate(&channel);
    if (rc != BLIFERR_Success) {
        fprintf(stderr, "kiv-bmcping: no channel (%d)\n", rc);
        BlifTerminate();
        return 1;
    }
    int failures = 0;
    for (int i = 1; i <= count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        rc = BlifPing(channel);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (rc == BLIFERR_Success)
            printf("ping %d: answered on /dev/vroxa/d0ccb%d in %.3f ms\n", i,
                   channel->ChannelNumber, ms);
        else
            printf("ping %d: channel error %d (%s)\n", i, rc, strerror(rc));
        failures += rc != BLIFERR_Success;
    }
    (void)BlifClose(channel); // clean-up; the test checks what came before
    BlifTerminate();
    return failures == 0 ? 0 : 1;
}
