// The reading of a combined report of 3,000 needs-install and 3,000
// inventory components, against the XML reader alone on the same file:
// the difference is the report logic's own cost (the file-name map of the
// inventory types, the list handling).
#include "engines/engine/vrruxadapter.h"
#include "hintent.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Times the adapter's reading of a combined report against a plain parse of the same file.
// reportDirectory() writes the report on first use into a temporary directory that lasts until
// exit, and both benchmarks fetch it before their loops. The adapter is handed only the directory,
// while the baseline opens the report by its full name, so the file name used in both places has
// to stay the same.
const int kComponents = 3000;

QTemporaryDir &reportDirectory()
{
    static QTemporaryDir dir;
    static bool written = false;
    if (!written && dir.isValid()) {
        // Set before the write, so there is one attempt per process, whatever its outcome.
        written = true;
        QByteArray xml = "<?xml version=\"1.0\"?>\n<combinedreport><updatetobeappliedreport>"
                         "<system><needs_install>\n";
        for (int i = 0; i < kComponents; ++i)
            xml += "<component><filename>component-" + QByteArray::number(i) +
                   ".rpm</filename><name>Component " + QByteArray::number(i) +
                   "</name><version>1." + QByteArray::number(i) + "</version></component>\n";
        xml += "</needs_install><has_failed_dependencies>false</has_failed_dependencies>"
               "</system></updatetobeappliedreport><inventoryreport>\n";
        // Listed in reverse of the section above: component-2999 comes first here and component-0
        // last, so the two lists cannot be paired by position. The type follows the loop index,
        // not the name: i = 0 gives component-2999 the type Driver.
        for (int i = 0; i < kComponents; ++i)
            xml += "<component><filename>component-" + QByteArray::number(kComponents - 1 - i) +
                   ".rpm</filename><typeofcomponent>" + (i % 2 ? "Firmware" : "Driver") +
                   "</typeofcomponent></component>\n";
        xml += "</inventoryreport></combinedreport>\n";
        QFile f(dir.filePath(QStringLiteral("RUX_Combined_Report_1.xml")));
        // A short write is treated like a failed open, and the directory goes so that no partial
        // report stays behind.
        if (!f.open(QIODevice::WriteOnly) || f.write(xml) != xml.size())
            dir.remove();
    }
    return dir;
}

void BM_CombinedReport(benchmark::State &state)
{
    QTemporaryDir &dir = reportDirectory();
    if (!dir.isValid()) {
        state.SkipWithError("cannot write the report");
        return;
    }
    for (auto _ : state) {
        // Built anew in each iteration, so nothing carries over from the previous reading; its
        // construction is part of the figure.
        CVRRUXAdapter adapter(dir.path(), dir.path(), nullptr, false, true);
        HIntentList needs;
        bool agent = false;
        bool nothing = false;
        QString agentFile;
        // Checking for all 3,000 entries keeps a partly read report from being timed as a fast
        // one.
        if (adapter.parseCombinedReport(needs, agent, agentFile, nothing, false) != 0 ||
            needs.size() != kComponents) {
            state.SkipWithError("report not read");
            return;
        }
        benchmark::DoNotOptimize(needs);
    }
}

void BM_CombinedReport_Baseline(benchmark::State &state)
{
    QTemporaryDir &dir = reportDirectory();
    if (!dir.isValid()) {
        state.SkipWithError("cannot write the report");
        return;
    }
    const QString path = dir.filePath(QStringLiteral("RUX_Combined_Report_1.xml"));
    for (auto _ : state) {
        HSharedPtr record = CHIntent::fromXmlFile(path);
        if (!record) {
            state.SkipWithError("report not read");
            return;
        }
        benchmark::DoNotOptimize(record);
    }
}

BENCHMARK(BM_CombinedReport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CombinedReport_Baseline)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
