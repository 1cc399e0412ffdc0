// The queued update's walk over a queue of 100 Complete items against 100
// reads of the same items through COXAUpdateTask::getTaskQueueItem, both
// against the emulator's HTTPS road in one sandbox run. The walk's own
// cost per item shows in the ratio: the BMC's date-time is read once per
// walk, so a read per item would show at once. The counter "requests" is
// the emulator's request count an iteration.
#include "engines/activate/rebootcommandexecutor.h"
#include "engines/queue/oxaqueuedupdateexecutor.h"
#include "engines/status/clearstagingdirectorycommandexecutor.h"
#include "engines/verify/securityutilitylinux.h"
#include "rest/kivmetadatainterface.h"
#include "rest/oxaupdatetask.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "global.h"
#include "hintent.h"

#include "restbench.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QString>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-46";
const int kItems = 100;
const std::string kQueue = "/redfish/v1/UpdateService/UpdateTaskQueue";

struct Agent {
    CRestAdapter adapter{QStringLiteral("/opt/kiv/bin"), false, true};
    CRestInterface rest{&adapter, false, false};
    CJsonInterface json{false, true, &adapter};
    CKIVMetaDataInterface state{&rest, &json, false};
};

void put(const std::string &path, const std::string &value)
{
    if (!kivbench::EmulatorControl(R"({"cmd":"resource-put","path":")" + path + R"(","value":)" +
                                   value + "}"))
        std::fprintf(stderr, "the emulator refused %s\n", path.c_str());
}

Agent &agent()
{
    static std::unique_ptr<Agent> a;
    if (!a) {
        kivbench::SetUpEmulatorAccount(kUser, kPassword);
        CGlobal::m_isMk10OrLater = true;
        CHIntent::setMetadataDirectory(QString());
        ::mkdir("/opt/kiv/6_7_0_0", 0700);
        ::mkdir("/var/tmp/queuebench", 0755);
        kivbench::EmulatorControl(R"({"cmd":"facts","clock":"frozen",)"
                                  R"("datetime":"2026-03-01T10:00:00Z"})");
        // The appliance's namespace, which the end of the walk reads.
        put("/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings",
            R"({"State":"Idle","InstallState":"Uninitialized","ApplianceUri":""})");
        // A manager's staged request, which passes the gate and asks for
        // no restart at the end.
        put("/redfish/v1/systems/1/vrkiv",
            R"({"PollingIntervalInMinutes":5,"StagingDirectory":"/var/tmp/queuebench",)"
            R"("Mode":"ondemand","OperationRequestor":"VRQuarry","LastBootUptime":"None",)"
            R"("ServiceVersion":"6.7.0","IsSelfUpdate":false})");
        put("/redfish/v1/systems/1/vrkiv/Settings",
            R"({"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Staged",)"
            R"("OperationMode":"Online","RebootOptions":{"Action":"IfNeeded",)"
            R"("DelaySeconds":60,"RebootMessage":"m"},"RebootAllowed":false,)"
            R"("EnableOxaQueuedUpdates":true})");
        for (int i = 1; i <= kItems; ++i)
            put(kQueue + "/" + std::to_string(i),
                R"({"State":"Complete","Command":"ApplyUpdate","UpdatableBy":["Bmc"],)"
                R"("Filename":"fw)" +
                    std::to_string(i) +
                    R"(.bin","Modified":"2026-03-01T09:00:00Z","Result":{"MessageId":"Success"}})");
        a = std::make_unique<Agent>();
        a->adapter.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        if (a->state.initializeProvider(true) != 0 ||
            a->state.syncFromZEV(true, true, true, true) != 0)
            std::fprintf(stderr, "the agent could not register with the emulator\n");
    }
    return *a;
}

template <class Body> void measure(benchmark::State &state, Body body)
{
    Agent &a = agent();
    if (!body(a)) {
        state.SkipWithError("the operation failed against the emulator");
        return;
    }
    const long before = kivbench::EmulatorRequestCount();
    for (auto _ : state) {
        if (!body(a)) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    const long after = kivbench::EmulatorRequestCount();
    state.counters["requests"] =
        state.iterations() ? double(after - before) / double(state.iterations()) : 0.0;
}

// One walk of the whole queue as the DEPLOY row builds the executor.
void BM_QueueWalk(benchmark::State &state)
{
    measure(state, [](Agent &a) {
        COXAQueuedUpdateExecutor walk(
            true, true, &a.state, &a.adapter,
            CCommandExecutorSharedPtr(
                new CClearStagingDirectoryCommandExecutor(true, true, &a.state, true, true)),
            CCommandExecutorSharedPtr(
                new CRebootCommandExecutor(true, true, &a.state, false, true)),
            QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux()), false, false, QString());
        return walk.execute() == 0;
    });
}

// The same items read one by one, nothing judged or written.
void BM_QueueWalk_Baseline(benchmark::State &state)
{
    measure(state, [](Agent &a) {
        COXAUpdateTask task(&a.adapter);
        for (int i = 1; i <= kItems; ++i) {
            HSharedPtr item;
            if (task.getTaskQueueItem(QString::fromStdString(kQueue + "/" + std::to_string(i)),
                                      item) != 0 ||
                !item)
                return false;
        }
        return true;
    });
}

BENCHMARK(BM_QueueWalk)->UseRealTime();
BENCHMARK(BM_QueueWalk_Baseline)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic-queuewalk");
}
