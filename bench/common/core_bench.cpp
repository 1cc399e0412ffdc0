// Whole-document writes and directory copies, against the plain system
// calls (write, fsync, rename, fsync of the directory) and cp -r doing the
// same work.
#include "global.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Plain ASCII, so the 8,192 characters are as many bytes in Latin-1 as in UTF-8.
const QByteArray kDocument(8 * 1024, 'd');

void BM_AtomicDocumentWrite(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("CKIVSettingsData.json");
    const QString text = QString::fromLatin1(kDocument);
    for (auto _ : state)
        benchmark::DoNotOptimize(CGlobal::writeFile(text, path));
    state.SetItemsProcessed(state.iterations());
}

void BM_AtomicDocumentWrite_Baseline(benchmark::State &state)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath("CKIVSettingsData.json"));
    // The temporary file sits beside its target because a rename is atomic only within one file
    // system.
    const QByteArray tmp = path + ".tmp";
    const QByteArray dirPath = QFile::encodeName(dir.path());
    for (auto _ : state) {
        const int fd = open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(write(fd, kDocument.constData(), size_t(kDocument.size())));
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an empty or partial document.
        fsync(fd);
        close(fd);
        rename(tmp.constData(), path.constData());
        // The rename is durable only once the directory is: ours does this too.
        const int dirFd = open(dirPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(dirFd);
        close(dirFd);
    }
    state.SetItemsProcessed(state.iterations());
}

// state.range(0): 0 = 1,000 files of 4 KiB, 1 = one file of 1 GiB.
QString makeTree(const QTemporaryDir &dir, int shape)
{
    const QString src = dir.filePath("src");
    QDir().mkpath(src);
    if (shape == 0) {
        const QByteArray small(4096, 's');
        // These counts and sizes must agree with treeBytes, which the rates rest on: 1,000 files
        // of 4,096 bytes make 4,096,000.
        for (int i = 0; i < 1000; ++i) {
            QFile f(QStringLiteral("%1/file%2.rpm").arg(src).arg(i));
            f.open(QIODevice::WriteOnly);
            f.write(small);
        }
    } else {
        QFile f(src + "/big.iso");
        f.open(QIODevice::WriteOnly);
        const QByteArray chunk(1 << 20, 'b');
        for (int i = 0; i < 1024; ++i)
            f.write(chunk);
    }
    return src;
}

qint64 treeBytes(int shape)
{
    // Two rounds of the large shape make 2^31 bytes, one more than a signed 32-bit integer holds,
    // hence the 64-bit type.
    return shape == 0 ? 1000 * 4096 : qint64(1) << 30;
}

void BM_CopyDirectory(benchmark::State &state)
{
    QTemporaryDir dir;
    // The tree is built before the loop, so its cost stays out of the figures.
    const QString src = makeTree(dir, int(state.range(0)));
    int round = 0;
    for (auto _ : state) {
        const QString dst = dir.filePath(QStringLiteral("dst%1").arg(round++));
        benchmark::DoNotOptimize(
            CGlobal::copyDirectoryFiles(src, dst, {"*"}, true, false, false, {}, 0));
        // Removing each copy is not timed, and it keeps the disk need to the source and one copy,
        // about 2 GiB for the large shape.
        state.PauseTiming();
        QDir(dst).removeRecursively();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * treeBytes(int(state.range(0))));
}

void BM_CopyDirectory_Baseline(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString src = makeTree(dir, int(state.range(0)));
    int round = 0;
    for (auto _ : state) {
        // The target must not exist yet: cp -r would otherwise put the tree inside it, as
        // dst0/src.
        const QString dst = dir.filePath(QStringLiteral("dst%1").arg(round++));
        // The call waits for the child, so starting the process is part of the measured time; a
        // failed start or a crash gives a negative result and ends the run too.
        if (QProcess::execute("/bin/cp", {"-r", src, dst}) != 0) {
            state.SkipWithError("cp -r failed");
            break;
        }
        state.PauseTiming();
        QDir(dst).removeRecursively();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * treeBytes(int(state.range(0))));
}

} // namespace

BENCHMARK(BM_AtomicDocumentWrite);
BENCHMARK(BM_AtomicDocumentWrite_Baseline);
// Wall time is compared because cp works in a child process, whose CPU time is not this one's. The
// fixed count bounds the disk traffic: two rounds in three repetitions copy 6 GiB for the large
// shape.
BENCHMARK(BM_CopyDirectory)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyDirectory_Baseline)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
