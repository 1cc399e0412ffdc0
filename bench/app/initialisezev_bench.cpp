// The state check every command pays before it runs, in the steady state
// (documents present, the two etags equal, a current provider), against a
// baseline that makes only the reads it needs: the product namespace's type
// and etag through the namespace cache, and the local etag. Both against
// the emulator's HTTPS road in one sandbox run; the counter "requests" is
// the emulator's request count an iteration.
#include "app/vrtoolsapplication.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "global.h"
#include "hintent.h"

#include "restbench.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-47";

char g_name[] = "/opt/kiv/bin/kiv";
char *g_argv[] = {g_name, nullptr};
int g_argc = 1;

// Released before main returns: the application's destructor uses
// services whose statics are made after this pointer, so a function-local
// static would outlive them.
std::unique_ptr<CVRTOOLSApplication> app;

CVRTOOLSApplication &application()
{
    if (!app) {
        kivbench::SetUpEmulatorAccount(kUser, kPassword);
        CGlobal::m_isMk10OrLater = true;
        CHIntent::setMetadataDirectory(QString());
        ::mkdir("/opt/kiv/6_7_0_0", 0700);
        app = std::make_unique<CVRTOOLSApplication>(g_argc, g_argv, false, true, false);
        app->restAdapter().setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        if (app->metaDataInterface().initializeProvider(true) != 0)
            std::fprintf(stderr, "the agent could not register with the emulator\n");
        // Into the steady state: the local documents in step with the BMC.
        (void)app->initialiseZEV(false);
    }
    return *app;
}

template <class Body> void measure(benchmark::State &state, Body body)
{
    CVRTOOLSApplication &app = application();
    if (!body(app)) {
        state.SkipWithError("the operation failed against the emulator");
        return;
    }
    const long before = kivbench::EmulatorRequestCount();
    for (auto _ : state) {
        if (!body(app)) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    const long after = kivbench::EmulatorRequestCount();
    state.counters["requests"] =
        state.iterations() ? double(after - before) / double(state.iterations()) : 0.0;
}

void BM_InitialiseZEV(benchmark::State &state)
{
    measure(state, [](CVRTOOLSApplication &app) { return app.initialiseZEV(false) == 1; });
}

void BM_InitialiseZEV_Baseline(benchmark::State &state)
{
    measure(state, [](CVRTOOLSApplication &app) {
        QString type;
        QString etag;
        const int code = app.restInterface().getKivNamespaceType(type, etag);
        const QString local =
            app.jsonInterface().getString(QStringLiteral("CKIVData"), QStringLiteral("etag"));
        return code == 0 && !type.isEmpty() && !local.isEmpty();
    });
}

BENCHMARK(BM_InitialiseZEV)->UseRealTime();
BENCHMARK(BM_InitialiseZEV_Baseline)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    const int code = kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic-initzev");
    app.reset();
    return code;
}
