// The read of the newest entry of a component log that has grown over
// 10,000 installations (100 MB; the log is never rotated), against
// reading the whole file and taking the text after the last banner with
// one backward search.
#include "engines/install/installdetail.h"
#include "kivconstants.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace {

// Times two ways of getting the last entry out of one large log. logDirectory() writes the log
// once, in a temporary directory that both benchmarks share and that is removed at exit; the
// writing stays outside the timed loops. Each pass then checks that the text holds the name of the
// last entry, so a reader that returned only an older one would stop the benchmark.
const int kEntries = 10000;
const int kEntryBytes = 10000;

QTemporaryDir &logDirectory()
{
    static QTemporaryDir dir;
    static bool written = false;
    if (!written && dir.isValid()) {
        written = true;
        const QByteArray banner = QByteArray(KIVConst::COMPONENT_LOG_HEADING.data());
        QFile f(dir.filePath(QStringLiteral("Component.log")));
        if (!f.open(QIODevice::WriteOnly)) {
            dir.remove();
            return dir;
        }
        for (int i = 0; i < kEntries; ++i) {
            QByteArray entry = banner + "\n\nSource:   comp-" + QByteArray::number(i) +
                               ".rpm\nLog Date: 12/16/26 1:00 AM\n\n";
            const QByteArray line = "Preparing...  ########################### [100%]\n";
            // Adds whole lines while they fit, so an entry never passes 10,000 bytes and the file
            // never passes 100,000,000.
            while (entry.size() + line.size() <= kEntryBytes)
                entry += line;
            if (f.write(entry) != entry.size()) {
                dir.remove();
                return dir;
            }
        }
    }
    return dir;
}

void BM_ReadComponentLog(benchmark::State &state)
{
    QTemporaryDir &dir = logDirectory();
    if (!dir.isValid()) {
        state.SkipWithError("cannot write the log");
        return;
    }
    const QString path = dir.filePath(QStringLiteral("Component.log"));
    for (auto _ : state) {
        const QString text = KivInstallDetail::readComponentLogAt(path, 0, true);
        // Entries are numbered from 0, so the last of 10,000 is 9999; changing kEntries means
        // changing this name too.
        if (!text.contains(QStringLiteral("comp-9999.rpm"))) {
            state.SkipWithError("newest entry not read");
            return;
        }
        benchmark::DoNotOptimize(text);
    }
}

void BM_ReadComponentLog_Baseline(benchmark::State &state)
{
    QTemporaryDir &dir = logDirectory();
    if (!dir.isValid()) {
        state.SkipWithError("cannot write the log");
        return;
    }
    const QString path = dir.filePath(QStringLiteral("Component.log"));
    const QByteArray banner = QByteArray(KIVConst::COMPONENT_LOG_HEADING.data());
    for (auto _ : state) {
        // Opened inside the loop, so that opening counts as part of each read.
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            state.SkipWithError("cannot read the log");
            return;
        }
        const QByteArray all = f.readAll();
        const int at = all.lastIndexOf(banner);
        // The text after the last banner is taken and the banner put back in front. With no banner
        // lastIndexOf gives -1 and the whole file is kept.
        const QString text =
            QString::fromUtf8(banner + (at < 0 ? all : all.mid(at + banner.size())));
        if (!text.contains(QStringLiteral("comp-9999.rpm"))) {
            state.SkipWithError("newest entry not read");
            return;
        }
        benchmark::DoNotOptimize(text);
    }
}

BENCHMARK(BM_ReadComponentLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadComponentLog_Baseline)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
