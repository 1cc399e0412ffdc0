// The deploy results of 5,000 install components merged into an inventory
// of 5,000 entries, against the XML reader alone on the same install-details
// file: the difference is the merge's own cost, which stays near the
// reader's only while the install components are looked up by name.
// Inside sim/sandbox, since the engine writes its install details to a
// fixed path.
#include "engines/engine/vrruxadapter.h"
#include "sandboxbench.h"
#include "systeminventory.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Times the adapter as it merges an install-details file into an inventory record. writeDetails()
// puts the XML at the adapter's own path, and inventory() builds a record whose component file
// names match those in the XML. Each iteration merges into a new clone of that record, while the
// baseline only parses the same file. The component-N.rpm names tie the two sides together, so
// both builders must keep the same pattern and count.
const int kComponents = 5000;

QString detailsPath()
{
    // Asked of the adapter instead of spelled out, so the file written here follows the adapter's
    // path.
    return CVRRUXAdapter::getInstallDetailsFilePath(true);
}

bool writeDetails()
{
    static bool done = false;
    static bool ok = false;
    // One attempt per process: the second benchmark reuses the file, or the failure, of the first.
    if (done)
        return ok;
    done = true;
    QByteArray xml = "<?xml version=\"1.0\"?>\n<InstallDetails><IsInstallerSuccess>true"
                     "</IsInstallerSuccess><NodeReturnCode>0</NodeReturnCode><ComponentCount>" +
                     QByteArray::number(kComponents) + "</ComponentCount><ComponentResults>\n";
    // Listed in reverse, so a search from the front finds each late.
    for (int i = kComponents - 1; i >= 0; --i)
        xml += "<Component><ComponentName>component-" + QByteArray::number(i) +
               ".rpm</ComponentName><ComponentDescription>Component " + QByteArray::number(i) +
               "</ComponentDescription><InstalledVersion>2.0</InstalledVersion>"
               "<PreviousVersion>1.0</PreviousVersion><ResultCode>0</ResultCode>"
               "<IsComponentSuccess>true</IsComponentSuccess><ComponentReturnCode>Success"
               "</ComponentReturnCode><ComponentSize>1024</ComponentSize>"
               "<ComponentInstallTimeInSecs>3</ComponentInstallTimeInSecs></Component>\n";
    xml += "</ComponentResults></InstallDetails>\n";
    // QFile::open does not create missing directories.
    QDir().mkpath(QFileInfo(detailsPath()).path());
    QFile f(detailsPath());
    // A short write counts as failure. The file is closed on return, so its buffered data is out
    // before a benchmark reads it.
    ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(xml) == xml.size();
    return ok;
}

// Returns a null pointer when the list cannot be stored in the record; the benchmark tests for
// that before its loop.
HSharedPtr inventory()
{
    HSharedPtr record(new CSystemInventory());
    HIntentList entries;
    // Ascending here, descending in the details file: component-0 is first in this list and last
    // of 5,000 there. A search from the front for each entry would need 1 + 2 + ... + 5,000 =
    // 12,502,500 comparisons per merge, enough to stand out against the parse.
    for (int i = 0; i < kComponents; ++i) {
        HSharedPtr e(new CHIntent(QStringLiteral("CHIntent")));
        e->setString(QStringLiteral("ComponentFileName"),
                     QStringLiteral("component-%1.rpm").arg(i));
        e->setString(QStringLiteral("ComponentType"),
                     i % 2 ? QStringLiteral("Driver") : QStringLiteral("Firmware"));
        entries << e;
    }
    if (!CSystemInventory::setRecordList(*record, QStringLiteral("ComponentInventory"), entries))
        return HSharedPtr();
    return record;
}

void BM_MergeDeployResults(benchmark::State &state)
{
    const HSharedPtr base = inventory();
    if (!writeDetails() || !base) {
        state.SkipWithError("install details could not be written");
        return;
    }
    CVRRUXAdapter adapter(QStringLiteral("/var/tmp"), QStringLiteral("/var/tmp"), nullptr, false,
                          true);
    for (auto _ : state) {
        // The clone is made with the clock stopped. Merging into base itself would give later
        // iterations a record that already carries the results.
        state.PauseTiming();
        HSharedPtr record(base->clone());
        state.ResumeTiming();
        // Only a return value of 2 counts as a completed merge; anything else fails the benchmark.
        if (adapter.updateDeployResults(record) != 2)
            state.SkipWithError("the deploy results were not read");
    }
    state.SetItemsProcessed(state.iterations() * kComponents);
}

void BM_MergeDeployResults_Baseline(benchmark::State &state)
{
    if (!writeDetails()) {
        state.SkipWithError("install details could not be written");
        return;
    }
    for (auto _ : state) {
        const HSharedPtr details = CHIntent::fromXmlFile(detailsPath());
        if (!details)
            state.SkipWithError("the install details were not read");
        // Keeps the parse result in use, so the compiler cannot drop the work.
        benchmark::DoNotOptimize(details.data());
    }
    state.SetItemsProcessed(state.iterations() * kComponents);
}

BENCHMARK(BM_MergeDeployResults)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeDeployResults_Baseline)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return kivbench::SandboxBenchmarkMain(argc, argv, {});
}
