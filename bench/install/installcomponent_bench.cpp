// installComponent of a plain rpm (a reinstall with "--replacepkgs")
// against rpm itself with the same options on the same file: the
// difference is the installer's own cost (its private copy, its
// component-log entry, the judgement with the package's header and reboot
// fact, and the audit record). Inside
// sim/sandbox --os rhel8 --bmc, so rpm's database and the component log are
// the sandbox's and the audit record's health-log half reaches the
// emulator (without a BMC it waits for the audit log's retries).
#include "engines/install/install.h"
#include "sandboxbench.h"

#include "core/auditlog.h"
#include "core/healthlogclient.h"
#include "global.h"
#include "logger.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <memory>

namespace {

const QString kDir = QStringLiteral("/var/tmp/installbench");
const QString kFile = QStringLiteral("tw-bench-1.0.noarch.rpm");

bool ready()
{
    static int state = 0; // 0 not tried, 1 ready, 2 failed
    if (state == 0) {
        QProcess make;
        make.start(QStringLiteral(MAKE_PACKAGES_PATH),
                   {QStringLiteral("--out"), kDir, QStringLiteral("rpm"),
                    QStringLiteral("tw-bench"), QStringLiteral("1.0")});
        state = make.waitForFinished(600000) && make.exitCode() == 0 ? 1 : 2;
        CLogger::setAuditSinkFactory([]() -> std::unique_ptr<CAuditSink> {
            return std::make_unique<CAuditLog>(CHealthLogClient::processClient());
        });
        CGlobal::initLogging(QStringLiteral("installbench"));
    }
    return state == 1;
}

void BM_InstallComponent(benchmark::State &state)
{
    if (!ready()) {
        state.SkipWithError("the package could not be built");
        return;
    }
    for (auto _ : state) {
        QStringList options{QStringLiteral("-Uvh"), QStringLiteral("--replacepkgs")};
        QString log, result;
        qint64 pid = 0;
        if (CInstall::installComponent(kDir, kFile, options, false, log, result, pid, 600000) !=
                0 ||
            result != QStringLiteral("Success"))
            state.SkipWithError("the installation failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InstallComponent_Baseline(benchmark::State &state)
{
    if (!ready()) {
        state.SkipWithError("the package could not be built");
        return;
    }
    const QString path = QDir(kDir).filePath(kFile);
    for (auto _ : state) {
        QProcess rpm;
        rpm.setProcessChannelMode(QProcess::MergedChannels);
        rpm.start(QStringLiteral("rpm"),
                  {QStringLiteral("-Uvh"), QStringLiteral("--replacepkgs"), path});
        if (!rpm.waitForFinished(600000) || rpm.exitCode() != 0)
            state.SkipWithError("rpm failed");
        benchmark::DoNotOptimize(rpm.readAll());
    }
    state.SetItemsProcessed(state.iterations());
}

// Wall time: rpm's own work is done in a child, which the process's CPU
// time does not see.
BENCHMARK(BM_InstallComponent)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallComponent_Baseline)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return kivbench::SandboxBenchmarkMain(argc, argv, {"--os", "rhel8", "--bmc"});
}
