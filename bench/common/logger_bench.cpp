// Log entries per second through the logger, against a plain write(2)
// of the same formatted text with no lock.
#include "global.h"
#include "logger.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// Times appends made through a shared logger and through a bare descriptor, both to files in one
// temporary directory. Both benchmarks get their logger, paths and ready-made entry from files(),
// which builds them on first use and hands every thread the same object. After its loop, thread 0
// empties the file its benchmark has grown, so the next run starts from a short file.
const QString kMessage = QStringLiteral(
    "Staging component cp045123.rpm into the staging directory /var/tmp/kiv/stagingdirectory");

struct Files {
    QTemporaryDir dir;
    QString loggerPath;
    std::unique_ptr<CLogger> logger;
    int baselineFd = -1;
    QByteArray entry;
};

Files &files()
{
    static Files f;
    static std::once_flag once;
    // With Threads(4) several threads can arrive together: one fills the members while the others
    // wait here until it has finished.
    std::call_once(once, [] {
        f.loggerPath = f.dir.filePath("kiv_1.log");
        f.logger = std::make_unique<CLogger>("Global", true, CLogger::LineFormat);
        if (!f.logger->init() || !f.logger->addLog(f.loggerPath, "KIV Log"))
            std::abort(); // no figure without the log file
        f.baselineFd = open(QFile::encodeName(f.dir.filePath("baseline.log")).constData(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // Formatted once with a fixed timestamp, so the baseline loop pays for no formatting.
        f.entry = QStringLiteral(
                      "[INFO] :: Mar-05-2026 02:07:09:045 pm :: [stagecommand.cpp:412] :: %1\n\n")
                      .arg(kMessage)
                      .toUtf8();
    });
    return f;
}

void BM_LogEntries(benchmark::State &state)
{
    Files &f = files();
    for (auto _ : state)
        f.logger->logMessage(f.loggerPath, CLogger::INFO, "src/stagecommand.cpp", 412, kMessage, 0);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        truncate(QFile::encodeName(f.loggerPath).constData(), 0);
}

void BM_LogEntries_Baseline(benchmark::State &state)
{
    Files &f = files();
    for (auto _ : state) {
        const ssize_t n = write(f.baselineFd, f.entry.constData(), size_t(f.entry.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    // The descriptor is O_APPEND, so the next write lands at the new end, offset 0, and leaves no
    // hole.
    if (state.thread_index() == 0)
        ftruncate(f.baselineFd, 0);
}

} // namespace

BENCHMARK(BM_LogEntries)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_LogEntries_Baseline)->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
