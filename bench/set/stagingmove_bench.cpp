// The set command's staging-directory move of a staged tree: 2,000 files
// of 1 GiB in all, in 20 subdirectories, copied with copyDirectoryFiles
// and the old tree removed with removeDirectory, against cp -a followed
// by rm -rf of the same tree on the same file system in the same run.
// Both run on a tmpfs (KIV_BENCH_TMPDIR, else /dev/shm): on a file system
// with reflinks cp -a clones instead of copying and the figure means nothing.
#include "global.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <linux/magic.h>
#include <sys/statfs.h>

namespace {

const int kDirectories = 20;
const int kFilesPerDirectory = 100;
// 512 KiB each: 2,000 files make 1 GiB.
const int kFileBytes = 512 * 1024;

// The staged tree and its copy side by side, with room to spare.
const qint64 kNeededBytes = 3LL * kDirectories * kFilesPerDirectory * kFileBytes;

bool isRoomyTmpfs(const QString &dir)
{
    struct statfs st {
    };
    if (statfs(QFile::encodeName(dir).constData(), &st) != 0 || st.f_type != TMPFS_MAGIC)
        return false;
    return qint64(st.f_bavail) * qint64(st.f_bsize) >= kNeededBytes;
}

QString benchBase()
{
    const QString given = qEnvironmentVariable("KIV_BENCH_TMPDIR");
    if (!given.isEmpty())
        return given;
    if (isRoomyTmpfs(QStringLiteral("/dev/shm")))
        return QStringLiteral("/dev/shm");
    return QDir::tempPath();
}

class Fixture
{
public:
    static Fixture &instance()
    {
        static Fixture fixture;
        return fixture;
    }
    bool ok() const { return m_ok; }
    bool onTmpfs() const { return m_onTmpfs; }
    QString source() const { return m_dir.filePath(QStringLiteral("staged")); }
    QString previous() const { return m_dir.filePath(QStringLiteral("previous")); }
    QString target() const { return m_dir.filePath(QStringLiteral("target")); }

    // The previous staging directory, made again from the staged tree
    // with hard links (no bytes copied) outside the timing.
    bool preparePrevious() const
    {
        QDir(target()).removeRecursively();
        QDir(previous()).removeRecursively();
        return QProcess::execute(QStringLiteral("cp"),
                                 {QStringLiteral("-al"), source(), previous()}) == 0;
    }

private:
    Fixture() : m_dir(QDir(benchBase()).filePath(QStringLiteral("kiv-stagingmove-bench-XXXXXX")))
    {
        m_ok = m_dir.isValid();
        m_onTmpfs = m_ok && isRoomyTmpfs(m_dir.path());
        const QByteArray bytes(kFileBytes, 's');
        for (int d = 0; m_ok && d < kDirectories; ++d) {
            const QString dir = source() + QStringLiteral("/dir-%1").arg(d);
            m_ok = QDir().mkpath(dir);
            for (int i = 0; m_ok && i < kFilesPerDirectory; ++i) {
                QFile f(dir + QStringLiteral("/comp-%1.rpm").arg(i));
                m_ok = f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
            }
        }
    }

    QTemporaryDir m_dir;
    bool m_ok = false;
    bool m_onTmpfs = false;
};

void BM_StagingMove(benchmark::State &state)
{
    Fixture &f = Fixture::instance();
    if (!f.ok()) {
        state.SkipWithError("fixture");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!f.preparePrevious()) {
            state.SkipWithError("previous tree");
            return;
        }
        state.ResumeTiming();
        if (!CGlobal::copyDirectoryFiles(f.previous(), f.target(), QStringList(), true, false,
                                         false, QStringList(), 0) ||
            !CGlobal::removeDirectory(f.previous())) {
            state.SkipWithError("move failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * qint64(kDirectories) * kFilesPerDirectory *
                            kFileBytes);
    state.SetLabel(f.onTmpfs() ? "tmpfs" : "not on tmpfs");
}
// Real time on both sides: the baseline works in child processes, whose
// CPU time is not this process's.
BENCHMARK(BM_StagingMove)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StagingMove_Baseline(benchmark::State &state)
{
    Fixture &f = Fixture::instance();
    if (!f.ok()) {
        state.SkipWithError("fixture");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (!f.preparePrevious()) {
            state.SkipWithError("previous tree");
            return;
        }
        state.ResumeTiming();
        if (QProcess::execute(QStringLiteral("cp"),
                              {QStringLiteral("-a"), f.previous(), f.target()}) != 0 ||
            QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), f.previous()}) != 0) {
            state.SkipWithError("cp or rm failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * qint64(kDirectories) * kFilesPerDirectory *
                            kFileBytes);
    state.SetLabel(f.onTmpfs() ? "tmpfs" : "not on tmpfs");
}
BENCHMARK(BM_StagingMove_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
