// The check that runs before every engine run: the engine directory's
// 40 files of 5 MiB each hashed against the recorded manifest, against
// sha256sum -c of the same manifest (a process start included, as the
// baseline a shell script would pay).
#include "engines/engine/vrruxadapter.h"
#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// Lays out an engine directory of random files, has the adapter record their digests, then times
// the adapter's check and the sha256sum tool on the same manifest. Both benchmarks call
// prepareEngine() before their loops; the first call does the layout and later ones get its
// remembered result. The manifest has to be recorded after the last file is written, since both
// loops only verify against it.
extern char **environ;

namespace {

const QString kEngine = QStringLiteral("/var/tmp/kiv/stagingdirectory/benchengine");
const char *const kInstalled = "/opt/kiv/bin/engine_bench";
const int kFiles = 40;
const int kFileBytes = 5 * 1024 * 1024;

bool prepareEngine()
{
    static bool done = false;
    static bool ok = false;
    // A failure is remembered as well, so a layout that failed is not tried again by the second
    // benchmark.
    if (done)
        return ok;
    done = true;
    mkdir("/var/tmp/kiv", 0700);
    QDir().mkpath(kEngine + "/x64");
    QDir().mkpath(kEngine + "/rest");
    // The umask can take bits away from directories as they are created; chmod is not subject to
    // it.
    for (const QString &d : {QStringLiteral("/var/tmp/kiv/stagingdirectory"), kEngine,
                             kEngine + "/x64", kEngine + "/rest"})
        chmod(QFile::encodeName(d).constData(), 0755);
    std::mt19937_64 random(42);
    QByteArray bytes(kFileBytes, '\0');
    for (int i = 0; i < kFiles; ++i) {
        // 5,242,880 bytes divide evenly into 655,360 words of 8 bytes, so no tail is left at zero.
        for (int j = 0; j + 8 <= bytes.size(); j += 8) {
            const quint64 v = random();
            memcpy(bytes.data() + j, &v, 8);
        }
        // File 0 gets the engine binary's name, odd numbers go to x64 and even ones to rest:
        // x64/part1.bin, rest/part2.bin. That makes 21 files in x64 and 19 in rest.
        const QString name = i == 0
                                 ? QStringLiteral("x64/rux_bin_x64")
                                 : QStringLiteral("%1/part%2.bin")
                                       .arg(i % 2 ? QStringLiteral("x64") : QStringLiteral("rest"))
                                       .arg(i);
        QFile f(kEngine + "/" + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return false;
        // Closing flushes the buffered tail, so the digests recorded later cover the full
        // contents.
        f.close();
        chmod(QFile::encodeName(f.fileName()).constData(), 0755);
    }
    CVRRUXAdapter adapter(kEngine, kEngine, nullptr, false, true);
    ok = adapter.recordEngineDigests() == 0;
    return ok;
}

void BM_CheckEngineFiles(benchmark::State &state)
{
    if (!prepareEngine()) {
        state.SkipWithError("engine directory could not be laid out");
        return;
    }
    CVRRUXAdapter adapter(kEngine, kEngine, nullptr, false, true);
    for (auto _ : state) {
        QString problem;
        if (!adapter.checkEngineFiles(problem))
            state.SkipWithError(problem.toStdString().c_str());
    }
    // 40 files of 5,242,880 bytes are 209,715,200 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * qint64(kFiles) * kFileBytes);
}

void BM_CheckEngineFiles_Baseline(benchmark::State &state)
{
    if (!prepareEngine()) {
        state.SkipWithError("engine directory could not be laid out");
        return;
    }
    const std::string manifest =
        QFile::encodeName(CVRRUXAdapter::engineDigestsFilePath()).toStdString();
    for (auto _ : state) {
        // With --quiet the tool prints no line for a file that matches, which keeps terminal
        // output out of the timing.
        std::vector<std::string> words{"sha256sum", "--quiet", "-c", manifest};
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        pid_t pid;
        int status = 0;
        // Success takes a started process, a completed wait and a normal exit with code 0.
        // sha256sum exits non-zero if a single file differs, so a mismatch cannot pass as a
        // timing.
        if (posix_spawnp(&pid, "sha256sum", nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("sha256sum -c failed");
    }
    state.SetBytesProcessed(state.iterations() * qint64(kFiles) * kFileBytes);
}

BENCHMARK(BM_CheckEngineFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time: the baseline's work is in its child process.
BENCHMARK(BM_CheckEngineFiles_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Installed where the agent runs, so the manifest lies in its own
    // document directory.
    return kivbench::SandboxBenchmarkMain(argc, argv, {}, kInstalled);
}
