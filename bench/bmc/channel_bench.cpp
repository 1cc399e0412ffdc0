// Ping round trips per second: BlifPing on a channel, against a baseline
// that writes the same 16-byte ping to an emulator node, polls and reads
// the reply itself. The ratio is the library's own overhead per exchange.
#include "testconstants.h"
#include "vrsrv/channel.h"

#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void BM_ChannelPing(benchmark::State &state)
{
    BlifInitialize(nullptr);
    HCHANNEL channel = nullptr;
    if (BlifCreate(&channel) != BLIFERR_Success || BlifPing(channel) != BLIFERR_Success) {
        state.SkipWithError("no channel to the emulator");
    } else {
        for (auto _ : state) {
            if (BlifPing(channel) != BLIFERR_Success) {
                state.SkipWithError("ping failed");
                break;
            }
        }
        state.SetItemsProcessed(int64_t(state.iterations()));
    }
    if (channel)
        (void)BlifClose(channel); // tear-down after the figures
    BlifTerminate();
}

void BM_ChannelPing_Baseline(benchmark::State &state)
{
    const int fd = kivbench::OpenFreeChannelNode();
    if (fd < 0) {
        state.SkipWithError("no free emulator node");
        return;
    }
    const uint8_t ping[16] = {16, 0, 0xEE, 0xFF, 0xFF, 0x0F, 0, 0};
    uint8_t reply[16];
    for (auto _ : state) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (write(fd, ping, sizeof ping) != 16 || poll(&pfd, 1, 6000) != 1 ||
            read(fd, reply, sizeof reply) != 16) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    close(fd);
}

BENCHMARK(BM_ChannelPing);
BENCHMARK(BM_ChannelPing_Baseline);

} // namespace

int main(int argc, char **argv)
{
    return kivbench::SandboxBenchmarkMain(argc, argv, {"--bmc"});
}
