// The managed status's two expanded reads and the matching of a 500-entry
// task queue with a 500-entry component repository, against the same two
// reads through the REST adapter parsed without matching, against the
// emulator's HTTPS road in one sandbox run. The matching goes through a map
// by file name, so the ratio stays near 1 as the collections grow.
#include "app/status/quenvalestatuscommandexecutor.h"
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

#include <memory>
#include <string>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-47";
const int kEntries = 500;

// The order of the members matters: each one takes pointers to those above it, so they are
// constructed first and destroyed last.
struct Agent {
    CRestAdapter adapter{QStringLiteral("/opt/kiv/bin"), false, true};
    CRestInterface rest{&adapter, false, false};
    CJsonInterface json{false, true, &adapter};
    CKIVMetaDataInterface state{&rest, &json, false};
};

// The first call fills the emulator and builds the agent; later calls return the same one. Both
// rows call it before their loops, so this is not timed.
Agent &agent()
{
    static std::unique_ptr<Agent> a;
    if (!a) {
        kivbench::SetUpEmulatorAccount(kUser, kPassword);
        CGlobal::m_isMk10OrLater = true;
        CHIntent::setMetadataDirectory(QString());
        ::mkdir("/opt/kiv/6_7_0_0", 0700);
        for (int i = 1; i <= kEntries; ++i) {
            const std::string n = std::to_string(i);
            kivbench::EmulatorControl(
                R"({"cmd":"resource-put","path":"/redfish/v1/UpdateService/UpdateTaskQueue/)" + n +
                R"(","value":{"Command":"ApplyUpdate","Filename":"c)" + n +
                R"(.rpm","State":"Pending","UpdatableBy":["RuntimeAgent","Uefi"],"Name":"C)" + n +
                R"("}})");
            // The repository in the reverse order, so no match is next door.
            const std::string m = std::to_string(kEntries + 1 - i);
            // The two numbers add up to 501: repository entry 1 holds c500.rpm and entry 500 holds
            // c1.rpm. As 501 is odd, no queue entry has the same number as its match.
            kivbench::EmulatorControl(
                R"({"cmd":"resource-put","path":"/redfish/v1/UpdateService/ComponentRepository/)" +
                n + R"(","value":{"Filename":"c)" + m +
                R"(.rpm","Version":"1.0","Criticality":"Critical","Activates":"AfterReboot"}})");
        }
        a = std::make_unique<Agent>();
        // The same name and password as the account set up above, given before the first request
        // goes through this adapter.
        a->adapter.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        a->rest.setQueuedUpdateDecision(88);
    }
    return *a;
}

void BM_ManagedStatus(benchmark::State &state)
{
    Agent &a = agent();
    for (auto _ : state) {
        // A new executor for each pass, so that no counts carry over from the last one. Its
        // construction is part of the measured time.
        CQuenvaleStatusCommandExecutor executor(true, true, &a.state, false, false);
        executor.getExpandedUpdateTask();
        executor.getExpandedComponentInfo();
        // Without this check a failed or partial read would count as a very fast pass.
        if (executor.queuedCount() != kEntries || !executor.rebootRequired()) {
            state.SkipWithError("the queue or the repository was not read whole");
            break;
        }
    }
}

void BM_ManagedStatus_Baseline(benchmark::State &state)
{
    Agent &a = agent();
    for (auto _ : state) {
        int read = 0;
        // The executor's own constants, so both rows read the same two collections.
        for (const char *uri : {CQuenvaleStatusCommandExecutor::TASK_QUEUE_URI,
                                CQuenvaleStatusCommandExecutor::REPOSITORY_URI}) {
            HSharedPtr collection;
            QString etag;
            // A failed read is only skipped here; the total then falls short and the check after
            // the loop ends the row with an error.
            if (a.adapter.getUri(QString::fromLatin1(uri), collection, etag) != 0 || !collection)
                continue;
            bool ok = false;
            for (const HSharedPtr &member :
                 collection->getHIntentList(QStringLiteral("Members"), ok)) {
                bool found = false;
                // Adds 1 for each member with a file name, so two full collections give 500 + 500
                // = 1,000.
                read += !member->getString(QStringLiteral("Filename"), found).isEmpty();
            }
        }
        if (read != 2 * kEntries) {
            state.SkipWithError("the queue or the repository was not read whole");
            break;
        }
    }
}

// Timed by the clock, because waiting for the emulator's answers uses no CPU time in this process.
BENCHMARK(BM_ManagedStatus)->UseRealTime();
BENCHMARK(BM_ManagedStatus_Baseline)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic-status");
}
