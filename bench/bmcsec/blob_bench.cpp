// Throughput of a 32 MiB blob written and read through the library against
// the emulator, in the clear and encrypted. The baseline is the packet
// round-trip rate on an emulator node (a 16-byte ping written and read
// directly) times the 3820 data bytes one blob packet carries, for the
// same number of packets: the ratio is the protocol's efficiency.
#include "testconstants.h"
#include "vrsrv/array.h"
#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/credentials.h"
#include "vrsrv/oxablob.h"

#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kBlobSize = 32u << 20;
constexpr uint32_t kChunk = 3820;
constexpr uint32_t kPackets = (kBlobSize + kChunk - 1) / kChunk;
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-password";

// One JSON line to the emulator's control socket; true when it answered ok.
bool control(const std::string &line)
{
    const char *path = getenv(kivtest::kBmcControlEnv);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path ? path : "");
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    const std::string request = line + "\n";
    ok = ok && write(fd, request.data(), request.size()) == ssize_t(request.size());
    std::string answer;
    char c;
    while (ok && read(fd, &c, 1) == 1 && c != '\n')
        answer += c;
    if (fd >= 0)
        close(fd);
    return ok && answer.find("\"ok\":true") != std::string::npos;
}

// The library on one channel, in the clear or logged in and encrypted.
class Session
{
public:
    explicit Session(bool encrypted)
    {
        BlifInitialize(nullptr);
        if (encrypted) {
            control(std::string("{\"cmd\":\"security-user\",\"user\":\"") + kUser +
                    "\",\"password\":\"" + kPassword + "\"}");
            VRSRV_CREDENTIALS credentials = {};
            credentials.CredentialType = BLIF_CredentialType_UserAndPassword;
            credentials.pszUserName = kUser;
            credentials.pszPassword = kPassword;
            if (BlifUseCredentials(&credentials) != 0)
                std::abort();
        } else {
            BlifDisableSecurity();
        }
        holder = new BLIF::Channel(uint32_t(0));
        uint32_t result = 1;
        Oxa::BLOB::Create(result, holder, "bench", "blob", nullptr, nullptr);
        ready = result == 0;
    }
    ~Session()
    {
        (void)holder->Close(); // tear-down after the figures
        delete holder;
        BlifTerminate();
    }
    BLIF::Channel *holder;
    bool ready = false;
};

void BM_BlobWrite32MiB(benchmark::State &state)
{
    Session session(state.range(0) != 0);
    std::vector<uint8_t> data(kBlobSize, 0x5A);
    if (!session.ready)
        state.SkipWithError("no blob store on the emulator");
    for (auto _ : state) {
        uint32_t result = 1;
        Oxa::BLOB::Write(result, session.holder, "bench", "blob", data.data(), kBlobSize, nullptr,
                         nullptr);
        if (result != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlobSize);
}

void BM_BlobRead32MiB(benchmark::State &state)
{
    Session session(state.range(0) != 0);
    std::vector<uint8_t> data(kBlobSize, 0xA5);
    uint32_t result = 1;
    if (session.ready)
        Oxa::BLOB::Write(result, session.holder, "bench", "blob", data.data(), kBlobSize, nullptr,
                         nullptr);
    if (result != 0)
        state.SkipWithError("no blob to read");
    for (auto _ : state) {
        vrsrv::Array bytes;
        Oxa::BLOB::Read(result, session.holder, "bench", "blob", bytes, nullptr, nullptr);
        if (result != 0 || bytes.count() != kBlobSize) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlobSize);
}

// As many raw ping round trips as the blob takes packets, counted as the
// payload those packets would carry.
void pingBaseline(benchmark::State &state)
{
    const int fd = kivbench::OpenFreeChannelNode();
    if (fd < 0) {
        state.SkipWithError("no free emulator node");
        return;
    }
    const uint8_t ping[16] = {16, 0, 0xEE, 0xFF, 0xFF, 0x0F, 0, 0};
    uint8_t reply[16];
    for (auto _ : state) {
        for (uint32_t i = 0; i < kPackets; ++i) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (write(fd, ping, sizeof ping) != 16 || poll(&pfd, 1, 6000) != 1 ||
                read(fd, reply, sizeof reply) != 16) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kPackets * kChunk);
    close(fd);
}

void BM_BlobWrite32MiB_Baseline(benchmark::State &state)
{
    pingBaseline(state);
}

void BM_BlobRead32MiB_Baseline(benchmark::State &state)
{
    pingBaseline(state);
}

// Argument 0: in the clear; 1: encrypted.
BENCHMARK(BM_BlobWrite32MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlobWrite32MiB_Baseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlobRead32MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlobRead32MiB_Baseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return kivbench::SandboxBenchmarkMain(argc, argv, {"--bmc"});
}
