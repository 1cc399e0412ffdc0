// The join of a 64 MiB configuration program from 64 chunks: read from the
// configure directory, written to the joined file and synced, in the
// process, against "cat CHUNKS > FILE" through "sh -c", both on the
// sandbox's tmpfs.
#include "app/configure/configurecommandexecutor.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Times the executor's chunk join against a shell command over the same input files. chunks()
// writes those files on first use and returns their paths, which both benchmarks fetch before
// their loops. main() looks at an environment variable first: without it, the process replaces
// itself with the sandbox tool, which is told to start this same binary with the same arguments.
// The benchmarks run only when the variable is present.
const QString kDir = QStringLiteral("/tmp/kiv-configure-bench/");
constexpr int kChunks = 64;
constexpr qint64 kChunkSize = 1 << 20;

// The executor's join, reachable from here.
class Joiner : public CConfigureCommandExecutor
{
public:
    Joiner() : CConfigureCommandExecutor(true, true, {}, nullptr, nullptr, nullptr, true, false) {}
    using CConfigureCommandExecutor::aggregateChunks;
};

const QStringList &chunks()
{
    static const QStringList paths = [] {
        QDir().mkpath(kDir);
        // The fixed seed gives the same chunk contents in each run.
        std::mt19937_64 random(7);
        QStringList out;
        QByteArray bytes(int(kChunkSize), Qt::Uninitialized);
        for (int i = 1; i <= kChunks; ++i) {
            auto *words = reinterpret_cast<quint64 *>(bytes.data());
            // 1,048,576 / 8 = 131,072 words fill the buffer exactly, which matters because it
            // starts uninitialized.
            for (qint64 k = 0; k < kChunkSize / 8; ++k)
                words[k] = random();
            const QString path = kDir + QStringLiteral("biosActuatorZIP%1").arg(i);
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != kChunkSize)
                std::abort();
            out << path;
        }
        return out;
    }();
    return paths;
}

void BM_ConfigureJoin(benchmark::State &state)
{
    const QStringList &paths = chunks();
    Joiner joiner;
    for (auto _ : state) {
        // A non-zero result means failure.
        if (joiner.aggregateChunks(QStringLiteral("BIOS"), kDir, paths))
            state.SkipWithError("the join failed");
    }
    state.SetBytesProcessed(state.iterations() * kChunks * kChunkSize);
}

void BM_ConfigureJoin_Baseline(benchmark::State &state)
{
    const QStringList &paths = chunks();
    // The paths reach the shell unquoted, which works because kDir and the chunk names hold no
    // spaces or shell characters.
    const std::string command =
        ("cat  " + paths.join(QLatin1Char(' ')) + " > " + kDir + QStringLiteral("catjoined"))
            .toStdString();
    for (auto _ : state) {
        // The redirection truncates catjoined each time, so the output does not grow from one
        // iteration to the next.
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(state.iterations() * kChunks * kChunkSize);
}

BENCHMARK(BM_ConfigureJoin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConfigureJoin_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Outside a sandbox: run again inside one, where /tmp is a tmpfs.
int runInSandbox(int argc, char **argv)
{
    char self[4096];
    // readlink adds no terminator; reading one byte less than the buffer leaves room for the one
    // set at self[n].
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = '\0';
    std::vector<std::string> words = {KIV_SANDBOX_PATH, "--build", KIV_BUILD_PATH, "--", self};
    for (int i = 1; i < argc; ++i)
        words.push_back(argv[i]);
    // execv takes mutable pointers. These point into the strings of words, so words must not
    // change from here on.
    std::vector<char *> args;
    for (std::string &word : words)
        args.push_back(&word[0]);
    args.push_back(nullptr);
    // Returns only on failure, so what follows is the error path.
    execv(KIV_SANDBOX_PATH, args.data());
    perror(KIV_SANDBOX_PATH);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (!getenv("KIV_SIM_RECORD"))
        return runInSandbox(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
