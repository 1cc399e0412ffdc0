#pragma once

// Helpers of the REST adapter's sandbox tests: the fixture that sets up
// the emulator and the BMC access library for one road, child processes
// with pipes (kiv-rest, flock) and the settings file of those children.

#include "bmccontrol.h"
#include "fixedtimesource.h"
#include "logcapture.h"

#include "vrsrv/platform.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace resttest {

// The library's pauses cut to at most 20 ms.
class QuickPlatform : public vrsrv::Platform
{
public:
    void SleepMs(uint32_t ms) override;
};

enum class Road { Https, Channel };

// Valid content of the product namespace and of its "Settings".
inline constexpr char kValidProductNamespace[] =
    R"({"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage/kiv",)"
    R"("Mode":"ondemand","OperationRequestor":"OS Administrator",)"
    R"("@odata.type":"#VrKiv.v6_7_0.VrKiv"})";
inline constexpr char kValidSettingsNamespace[] =
    R"({"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Idle",)"
    R"("OperationMode":"Online","RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,)"
    R"("RebootMessage":"Rebooting this server"},"RebootAllowed":false,"Retries":3})";

// What the emulator and the library are set up with.
struct TestBed {
    // The virtual NIC's HTTPS road or the local channel: the PCI tree
    // rewritten to the function and the account stored on that road.
    Road road = Road::Https;
    std::string user;
    std::string password;
    uint32_t vnicProbeTimeoutMs = 1000;
    // The resource "/redfish/v1/Managers/1" with "Id" "1".
    bool seedManager = true;
    // The settings of kiv-rest children: their waits divided by 100.
    bool childSettings = true;
};

// The base of the adapter's sandbox tests: a reset emulator holding the
// account, quick library waits, a captured log that must not hold the
// password, and a frozen agent clock that records the agent's pauses.
class EmulatorTest : public ::testing::Test
{
protected:
    explicit EmulatorTest(TestBed bed) : m_bed(std::move(bed)) {}

    void SetUp() override;
    void TearDown() override;

    // Rewrites the sandbox's PCI tree; an empty function: no BMC device.
    void pciTree(const std::string &function);
    // The next count requests of the method on the path answer status.
    void fail(const std::string &method, const std::string &path, int status,
              const std::string &body = "{}", int count = 1);
    // An emulator resource, stored and read back.
    void put(const std::string &path, const std::string &json);
    // The valid product namespace at productPath and its "Settings" below.
    void seedNamespaces(const std::string &productPath);
    // A generation-6 BMC in "Production" on the channel, whose driver the
    // sandbox's lsmod stub lists until the test ends.
    void legacyChannelBmc();
    Json::Value resource(const std::string &path, std::string *etag = nullptr);
    // The agent's recorded pauses in milliseconds.
    std::vector<long> sleepsMs() const;

    const TestBed m_bed;
    bmctest::BmcControl m_bmc;
    QuickPlatform m_platform;
    LogCapture m_log;
    FixedTimeSource m_time{QDateTime::currentDateTimeUtc()};
    ScopedTimeSource m_timeScope{&m_time};

private:
    bool m_lsmodStubbed = false;
};

// The text of the std::runtime_error the call throws, "(no exception)"
// when it returns.
std::string thrown(const std::function<void()> &call);

// A child program with its standard input and output on pipes.
class Child
{
public:
    Child(const std::vector<std::string> &argv,
          const std::map<std::string, std::string> &environment = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return m_pid; }
    void send(const std::string &line);
    void closeInput();
    // Reads until the output holds the text; false after the time-out.
    bool waitFor(const std::string &text, int timeoutMs);
    const std::string &output() const { return m_output; }
    // Waits for the end (closing the input first); the exit status, -1
    // when killed or still running after the time-out (then killed).
    int finish(int timeoutMs = 60000);
    void kill(int signal);

private:
    bool readSome(int timeoutMs);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_output;
    bool m_reaped = false;
    int m_status = -1;
};

// The kiv-rest program of the build.
std::string restDriver();
// Runs kiv-rest with the arguments to its end; its exit status and output.
int runDriver(const std::vector<std::string> &args, std::string &output,
              const std::map<std::string, std::string> &environment = {});

// Whether another process can take an flock on the file right now.
bool otherProcessCanLock(const std::string &path);

// The sandbox's settings file, with the time scale of the children's
// waits set (their 2,000 ms pauses and the library's probe waits); their
// network bounds stay as long as without a scale.
void writeChildSettings(int timeScale);

} // namespace resttest
