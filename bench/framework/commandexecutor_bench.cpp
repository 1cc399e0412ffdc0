// The executor base's state change against the same writes made directly
// through the state interface, against the emulator's HTTPS road in one
// sandbox run. The counter "requests" is the emulator's request count an
// iteration.
#include "engines/framework/commandexecutor.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "global.h"
#include "hintent.h"

#include "sandboxbench.h"
#include "vrsrv/config.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QString>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Measures a state change made through the executor base class and comparable writes made straight
// on the state interface. agent() prepares the emulator, builds the chain of adapters and
// registers, once for the process. measure() runs a body once untimed, then in the timed loop, and
// reads the emulator's request count on either side of it. Both benchmarks share the one agent, so
// each call works on the state left by the call before. main() has a PCI tree made before it hands
// over to the sandbox helper.
const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-47";
const QString kSettings = QStringLiteral("Settings");

// The JSON goes to the shell in single quotes, so it must not contain one itself. A failure is
// printed and the run goes on.
void control(const std::string &json)
{
    const std::string command =
        "'" + std::string(KIV_BENCH_BIN) + "/kiv-bmcctl' '" + json + "' >/dev/null";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "control failed: %s\n", json.c_str());
}

// Counts the "method" keys in the control tool's reply, taking one for each request: a reply that
// lists two requests gives 2. Returns -1 if the tool cannot be started.
long requestCount()
{
    const std::string command =
        "'" + std::string(KIV_BENCH_BIN) + "/kiv-bmcctl' '{\"cmd\":\"https-requests\"}'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    // The whole reply is collected before the search, since a key could straddle two 4096-byte
    // reads.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    pclose(pipe);
    long count = 0;
    for (size_t at = text.find("\"method\""); at != std::string::npos;
         at = text.find("\"method\"", at + 1))
        ++count;
    return count;
}

// One agent process, registered once for the whole run.
struct Agent {
    // Members are built in the order they are declared, and each one takes the address of earlier
    // ones, so this order must be kept. Destruction runs in reverse, so no member outlives what it
    // points to.
    CRestAdapter adapter{QStringLiteral("/opt/kiv/bin"), false, true};
    CRestInterface rest{&adapter, false, false};
    CJsonInterface json{false, true, &adapter};
    CKIVMetaDataInterface state{&rest, &json, false};
};

Agent &agent()
{
    // Held by pointer because the configuration, the directories and the emulator's user and
    // settings must all be in place before the members are constructed.
    static std::unique_ptr<Agent> a;
    if (!a) {
        vrsrv::Config config;
        config.vnicProbeTimeoutMs = 1000;
        config.vnicProbeRetryPauseMs = 10;
        vrsrv::SetConfig(config);
        QDir().mkpath(QStringLiteral("/var/tmp/kiv"));
        CGlobal::m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
        CGlobal::m_isMk10OrLater = true;
        CHIntent::setMetadataDirectory(QString());
        ::mkdir("/opt/kiv/6_7_0_0", 0700);
        // The same name and password as kUser and kPassword, which are handed to the adapter
        // below; change them together.
        control(R"({"cmd":"https-user","user":"benchuser","password":"Bench-Pw-47"})");
        control(
            R"({"cmd":"resource-put","path":"/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings","value":)"
            R"({"State":"Idle","InstallState":"Uninitialized","ApplianceUri":""}})");
        a = std::make_unique<Agent>();
        a->adapter.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        if (a->state.initializeProvider(true) != 0)
            std::fprintf(stderr, "the agent could not register with the emulator\n");
    }
    return *a;
}

template <class Body> void measure(benchmark::State &state, Body body)
{
    Agent &a = agent();
    // This call takes first-use costs, such as building up the connection, out of the timing. It
    // gets index 0, and the timed calls count from 1.
    if (!body(a, 0)) {
        state.SkipWithError("the operation failed against the emulator");
        return;
    }
    // Read after the untimed call, so its requests do not enter the counter.
    const long before = requestCount();
    long i = 1;
    for (auto _ : state) {
        if (!body(a, i++)) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    const long after = requestCount();
    // A count that goes from 40 to 640 over 100 iterations gives 6.0 requests. With no iterations
    // the counter is 0 rather than a division by zero.
    state.counters["requests"] =
        state.iterations() ? double(after - before) / double(state.iterations()) : 0.0;
}

class StateExecutor : public CCommandExecutor
{
public:
    explicit StateExecutor(CKIVMetaDataInterface *state) : CCommandExecutor(true, true, state) {}
    // Does nothing, since the benchmark calls setStateAndMessage directly.
    int execute() override { return 0; }
    using CCommandExecutor::setStateAndMessage;
};

void BM_ExecutorStateChange(benchmark::State &state)
{
    measure(state, [](Agent &a, long) {
        // Made inside the body, so constructing the executor is part of each timed state change.
        StateExecutor executor(&a.state);
        QList<int> ids{35};
        QList<QStringList> args;
        return executor.setStateAndMessage(QStringLiteral("Staged"), 34, ids, false, {}, args,
                                           QString()) == 0;
    });
}

void BM_ExecutorStateChange_Baseline(benchmark::State &state)
{
    measure(state, [](Agent &a, long) {
        int code =
            a.state.setString(kSettings, QStringLiteral("MessageID"), QStringLiteral("Success"));
        // Results are combined with |=, so every write is made even after one has failed, and the
        // total is 0 only if each returned 0.
        code |=
            a.state.setString(kSettings, QStringLiteral("RequestStatus"), QStringLiteral("Staged"));
        code |= a.state.setHIntentList(
            kSettings, QStringLiteral("AdditionalMessageIDs"),
            CCommandExecutor::buildAdditionalMessageList({35}, {}, QString()));
        // Comes last, once all three values are set.
        code |= a.state.syncToQYNamespace(false, false);
        return code == 0;
    });
}

// Real time, because the wait for the emulator's replies uses no processor time here.
BENCHMARK(BM_ExecutorStateChange)->UseRealTime();
BENCHMARK(BM_ExecutorStateChange_Baseline)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    const std::string tree = std::string(KIV_BENCH_BIN) + "/../bench-pci-vnic-framework";
    // The tree is made only when the variable is absent, before the sandbox helper is called with
    // its path. If it cannot be made, the program stops here with exit code 1.
    if (!std::getenv("KIV_SIM_RECORD")) {
        const std::string make = "'" + std::string(PCI_TREE_SCRIPT) + "' --clean '" + tree +
                                 "' 0000:00:1f.0=vnic >/dev/null";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "cannot make the PCI tree\n");
            return 1;
        }
    }
    return kivbench::SandboxBenchmarkMain(argc, argv, {"--bmc-https-ca", "--pci", tree});
}
