// The stage's pre-copy of a bundle with 400 packages into an empty
// staging directory, against cp of the same files in the same run. The
// difference is the cost of the listing, the disk check and the copier's
// per-file work around the bytes. Both are timed by the clock: cp's work
// is in a child, which the CPU time of this process does not see.
#include "app/staging/stagecommandexecutor.h"

#include "global.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

const int kPackages = 400;
// 256 KiB each: about 100 MiB, kind to a shared machine's page cache.
const int kPackageBytes = 256 * 1024;

class Fixture
{
public:
    static Fixture &instance()
    {
        static Fixture fixture;
        return fixture;
    }
    bool ok() const { return m_ok; }
    QString bundle() const { return m_dir.filePath(QStringLiteral("packages")); }
    QString staging() const { return m_dir.filePath(QStringLiteral("staging")); }
    const QStringList &names() const { return m_names; }

private:
    Fixture() : m_dir(QDir::temp().filePath(QStringLiteral("kiv-precopy-bench-XXXXXX")))
    {
        m_ok = m_dir.isValid() && QDir().mkpath(bundle());
        const QByteArray bytes(kPackageBytes, 'p');
        for (int i = 0; m_ok && i < kPackages; ++i) {
            const QString name = QStringLiteral("comp-%1.rpm").arg(i);
            QFile f(bundle() + QLatin1Char('/') + name);
            m_ok = f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
            m_names << name;
        }
        QFile bp(bundle() + QStringLiteral("/bp001.xml"));
        m_ok = m_ok && bp.open(QIODevice::WriteOnly) && bp.write("<bundle/>\n") > 0;
    }

    QTemporaryDir m_dir;
    QStringList m_names;
    bool m_ok = false;
};

bool emptyStaging(const Fixture &f)
{
    QDir(f.staging()).removeRecursively();
    return QDir().mkpath(f.staging());
}

void BM_PreCopyPackages(benchmark::State &state)
{
    Fixture &f = Fixture::instance();
    if (!f.ok()) {
        state.SkipWithError("fixture");
        return;
    }
    CStageCommandExecutor executor(true, true, nullptr, nullptr, CCommandExecutorSharedPtr(),
                                   QSharedPointer<CSecurityUtility>(), false, false);
    CGlobal::m_stageTimer.start();
    for (auto _ : state) {
        state.PauseTiming();
        if (!emptyStaging(f)) {
            state.SkipWithError("staging");
            return;
        }
        state.ResumeTiming();
        HIntentList needed;
        bool nothing = false;
        if (executor.preCopyPackages(f.bundle(), f.staging(), needed, f.names(), false, true,
                                     nothing) != 34) {
            state.SkipWithError("pre-copy failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * qint64(kPackages) * kPackageBytes);
}
BENCHMARK(BM_PreCopyPackages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreCopyPackages_Baseline(benchmark::State &state)
{
    Fixture &f = Fixture::instance();
    if (!f.ok()) {
        state.SkipWithError("fixture");
        return;
    }
    QStringList arguments{QStringLiteral("-p"), QStringLiteral("-t"), f.staging()};
    for (const QString &name : f.names())
        arguments << f.bundle() + QLatin1Char('/') + name;
    arguments << f.bundle() + QStringLiteral("/bp001.xml");
    for (auto _ : state) {
        state.PauseTiming();
        if (!emptyStaging(f)) {
            state.SkipWithError("staging");
            return;
        }
        state.ResumeTiming();
        if (QProcess::execute(QStringLiteral("cp"), arguments) != 0) {
            state.SkipWithError("cp failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * qint64(kPackages) * kPackageBytes);
}
BENCHMARK(BM_PreCopyPackages_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
