// What a command pays before its own work, in the steady state: the wall
// time of "kiv -status" from the application's start to the factory call,
// whose substituted executor answers 34 at once, against a baseline that
// opens a BMC connection and makes directly the reads the runner needs
// (the provider type, the four namespaces of the state sync, the
// queued-update decision). Both in-process from /opt/kiv/bin against the
// emulator's HTTPS road in one sandbox run; "requests" is the emulator's
// request count an iteration. The wall time includes the child processes
// the runner starts (the operating system's identification).
#include "app/framework/commandexecutorfactory.h"
#include "app/vrtoolsapplication.h"
#include "engines/framework/commandexecutor.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "global.h"
#include "hintent.h"

#include "restbench.h"
#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace {

using Factory = CCommandExecutorFactory;

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-47";
const char kBin[] = "/opt/kiv/bin";
const qint32 kStatusIndex = 2;
const int kAnswer = 34;

char g_name[] = "/opt/kiv/bin/kiv";
char g_command[] = "-status";
char *g_argv[] = {g_name, g_command, nullptr};
int g_argc = 2;

class AnsweringExecutor : public CCommandExecutor
{
public:
    explicit AnsweringExecutor(CKIVMetaDataInterface *state) : CCommandExecutor(true, false, state)
    {
    }
    int execute() override { return kAnswer; }
};

// Released before main returns: the application's destructor uses
// services whose statics are made after this pointer.
std::unique_ptr<CVRTOOLSApplication> app;
int g_factoryCalls = 0;

// Registered, credentials stored, the appliance namespace, the task queue
// and the managers collection in place; the status row substituted.
bool prepare()
{
    static int ready = -1;
    if (ready >= 0)
        return ready == 1;
    ready = 0;
    if (!kivbench::ClearDefaultVnicAddress())
        return false;
    kivbench::SetUpEmulatorAccount(kUser, kPassword);
    CGlobal::m_isMk10OrLater = true;
    CGlobal::m_gatherLogsOnExit = false;
    CHIntent::setMetadataDirectory(QString());
    ::mkdir("/opt/kiv/6_7_0_0", 0700);
    if (!kivbench::EmulatorControl(
            R"({"cmd":"resource-put","path":"/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings",)"
            R"("value":{"State":"Idle","InstallState":"Uninitialized","OperationRequestor":"VRQuarry","ApplianceUri":""}})") ||
        // An empty task queue, as a server of this generation has it.
        !kivbench::EmulatorControl(
            R"({"cmd":"resource-put","path":"/redfish/v1/UpdateService/UpdateTaskQueue",)"
            R"("value":{"Members":[],"Members@odata.count":0}})") ||
        !kivbench::EmulatorControl(
            R"({"cmd":"resource-put","path":"/redfish/v1/Managers",)"
            R"("value":{"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]}})"))
        return false;
    {
        CVRTOOLSApplication first(g_argc, g_argv, false, true, false);
        first.restAdapter().setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        if (first.metaDataInterface().initializeProvider(true) != 0 ||
            first.metaDataInterface().saveCredentials(QLatin1String(kUser),
                                                      QLatin1String(kPassword)) != 0) {
            std::fprintf(stderr, "the agent could not register with the emulator\n");
            return false;
        }
        (void)first.initialiseZEV(false);
    }
    Factory::testSeams() = Factory::Seams();
    Factory::testSeams().substitutes.insert(kStatusIndex, [](const Factory::SubstitutedCall &) {
        ++g_factoryCalls;
        return CCommandExecutorSharedPtr(new AnsweringExecutor(&app->metaDataInterface()));
    });
    ready = 1;
    return true;
}

// The console goes to /dev/null while the runner runs: the benchmark's
// reports own standard output.
class QuietConsole
{
public:
    QuietConsole()
    {
        std::cout.flush();
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~QuietConsole()
    {
        std::fflush(stdout);
        if (m_saved >= 0) {
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
        }
    }
    QuietConsole(const QuietConsole &) = delete;
    QuietConsole &operator=(const QuietConsole &) = delete;

private:
    int m_saved = -1;
};

bool runStatus()
{
    app.reset();
    CKIVMetaDataInterface::resetProviderRegistration();
    const int calls = g_factoryCalls;
    app = std::make_unique<CVRTOOLSApplication>(g_argc, g_argv, false, true, false);
    const int result = app->runOnDemandCommand();
    return result == kAnswer && g_factoryCalls == calls + 1;
}

// A fresh connection, as a new process has, and the reads alone.
bool directReads()
{
    CRestAdapter adapter(QLatin1String(kBin), false, true);
    adapter.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
    CRestInterface rest(&adapter, false, false);
    QString type, etag;
    if (rest.getKivNamespaceType(type, etag) != 0 || type.isEmpty())
        return false;
    CHIntent record;
    bool ok = true;
    etag.clear();
    ok = rest.getKivNamespace(record, etag, true) == 0 && ok;
    etag.clear();
    ok = rest.getSettings(record, etag, true) == 0 && ok;
    etag.clear();
    ok = rest.getServerSettings(record, etag, true) == 0 && ok;
    etag.clear();
    ok = rest.getSystemInventory(record, etag, true) == 0 && ok;
    benchmark::DoNotOptimize(rest.decideQueuedUpdate());
    return ok;
}

template <class Body> void measure(benchmark::State &state, Body body)
{
    if (!prepare()) {
        state.SkipWithError("emulator set-up failed");
        return;
    }
    QuietConsole quiet;
    if (!body()) {
        state.SkipWithError("the operation failed against the emulator");
        return;
    }
    const long before = kivbench::EmulatorRequestCount();
    for (auto _ : state) {
        if (!body()) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    const long after = kivbench::EmulatorRequestCount();
    state.counters["requests"] =
        state.iterations() ? double(after - before) / double(state.iterations()) : 0.0;
}

void BM_RunnerStatus(benchmark::State &state)
{
    measure(state, runStatus);
}

void BM_RunnerStatus_Baseline(benchmark::State &state)
{
    measure(state, directReads);
}

BENCHMARK(BM_RunnerStatus)->UseRealTime();
BENCHMARK(BM_RunnerStatus_Baseline)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    const int code = kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic-runner",
                                                  "/opt/kiv/bin/runner_bench");
    app.reset();
    Factory::testSeams() = Factory::Seams();
    return code;
}
