// The chunk writes of the offline log upload: a 1 MiB archive (69 chunks
// of 15,280 bytes) through CRestInterface::writeLogChunks on a legacy
// (type 6) BMC over the emulator's channel, against the same chunks
// written with Oxa::BLOB::Create and Oxa::BLOB::Write on one open
// channel. The ratio is what each blob command costs on the agent's road:
// a channel opened, pinged and closed (with the library's pause after the
// close), the call path, and a chunk file written and read back.
#include "global.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include "sandboxbench.h"
#include "testconstants.h"
#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/credentials.h"
#include "vrsrv/oxablob.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-109";
const char kArchive[] = "/var/tmp/kiv/bench_RUX_KIV_Logs_bench.tar.gz";
constexpr int kArchiveSize = 1 << 20;
constexpr int kChunks = int(kArchiveSize / CRestInterface::LOG_CHUNK_SIZE + 1);

void control(const std::string &json)
{
    const std::string command =
        "'" + std::string(KIV_BENCH_BIN) + "/kiv-bmcctl' '" + json + "' >/dev/null";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "control failed: %s\n", json.c_str());
}

std::vector<char> archiveBytes()
{
    std::vector<char> bytes(kArchiveSize);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(kivtest::patternByte(i));
    return bytes;
}

bool setUp()
{
    static bool ready = false;
    if (ready)
        return true;
    // The channel function, the channel driver lsmod lists, a type 6 BMC.
    const std::string tree = "'" + std::string(PCI_TREE_SCRIPT) +
                             "' --clean /sys/bus/pci/devices 0000:00:1f.0=channel >/dev/null";
    if (std::system(tree.c_str()) != 0)
        return false;
    QFile lsmod(QStringLiteral("/usr/lib/kiv-sim/lsmod"));
    if (!lsmod.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    lsmod.write("Module                  Size  Used by\nvroxa                  45056  0\n");
    lsmod.close();
    control(R"({"cmd":"facts","generation":6,"security_state":3})");
    control(std::string(R"({"cmd":"security-user","user":")") + kUser + R"(","password":")" +
            kPassword + R"("})");
    ::mkdir("/var/tmp/kiv", 0700);
    CGlobal::m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
    QFile archive{QLatin1String(kArchive)};
    const std::vector<char> bytes = archiveBytes();
    if (!archive.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        archive.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return false;
    ready = true;
    return true;
}

void BM_LogChunkUpload1MiB(benchmark::State &state)
{
    if (!setUp()) {
        state.SkipWithError("no test bed");
        return;
    }
    CRestAdapter adapter(QStringLiteral("/opt/kiv/bin"), true, false);
    adapter.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
    CRestInterface rest(&adapter, true, false);
    for (auto _ : state) {
        if (rest.writeLogChunks(kChunks, QStringLiteral("/srv/stage"), QLatin1String(kArchive),
                                QStringList()) != 0) {
            state.SkipWithError("the chunk upload failed");
            break;
        }
    }
    state.counters["chunks"] = kChunks;
}

void BM_LogChunkUpload1MiB_Baseline(benchmark::State &state)
{
    if (!setUp()) {
        state.SkipWithError("no test bed");
        return;
    }
    BlifInitialize(nullptr);
    VRSRV_CREDENTIALS credentials = {};
    credentials.CredentialType = BLIF_CredentialType_UserAndPassword;
    credentials.pszUserName = kUser;
    credentials.pszPassword = kPassword;
    if (BlifUseCredentials(&credentials) != 0) {
        state.SkipWithError("no login");
        BlifTerminate();
        return;
    }
    const std::vector<char> bytes = archiveBytes();
    {
        BLIF::Channel channel(0u);
        for (auto _ : state) {
            for (int i = 0; i < kChunks; ++i) {
                const std::string key = "FWU_VRRUXDETAILLOG_CHUNK" + std::to_string(i);
                const size_t offset = size_t(i) * size_t(CRestInterface::LOG_CHUNK_SIZE);
                const size_t length =
                    std::min(bytes.size() - offset, size_t(CRestInterface::LOG_CHUNK_SIZE));
                uint32_t result = 1;
                Oxa::BLOB::Create(result, &channel, "tmp", key.c_str(), nullptr, nullptr);
                if (result == 0)
                    Oxa::BLOB::Write(result, &channel, "tmp", key.c_str(), bytes.data() + offset,
                                     uint32_t(length), nullptr, nullptr);
                if (result != 0) {
                    state.SkipWithError("a chunk write failed");
                    break;
                }
            }
        }
        state.counters["chunks"] = kChunks;
        (void)channel.Close(); // tear-down after the figures
    }
    BlifTerminate();
}

// One upload takes over a minute on the agent's road (a second's pause
// after each channel close): one iteration a repetition, and three
// repetitions for the median whatever the command line asks.
BENCHMARK(BM_LogChunkUpload1MiB)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_LogChunkUpload1MiB_Baseline)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The sandbox copies a PCI tree in; the benchmark writes its own inside.
    char dir[] = "/tmp/kiv-logupload-bench-XXXXXX";
    const bool inside = std::getenv("KIV_SIM_RECORD") != nullptr;
    if (!inside && !mkdtemp(dir))
        return 1;
    const int status = kivbench::SandboxBenchmarkMain(
        argc, argv, {"--bmc", "--pci", inside ? "/sys/bus/pci/devices" : dir});
    if (!inside)
        rmdir(dir);
    return status;
}
