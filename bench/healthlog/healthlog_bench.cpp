// Health-log records per second. Channel: LogLogvaultData on the client's
// channel against the same 1,008-byte request written to an emulator node
// and its 592-byte reply read back directly. HTTPS: LogLogvaultData on
// the virtual-NIC road against a bare POST of the same request with the
// HTTP client (a new connection each, as the client makes).
#include "testconstants.h"
#include "vrsrv/credentials.h"
#include "vrsrv/httpclient.h"
#include "vrsrv/logvault.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/url.h"

#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Measures how fast one fixed text is logged over two roads, each through the client library and
// with hand-built requests. The hand-built side takes the same three steps on either road:
// allocate a class, put the class number from the reply into the feeder registration, then send
// records under the handle that the second reply returns. Set-up stays outside the timed loops, so
// only records are counted. The library benchmarks initialise and terminate the library
// themselves, each for its own run.
const char kRecord[] =
    "An audit record of a typical length: the component was installed, no reboot needed.";

// Stores the value lowest byte first whatever the host's byte order: 976 is 0x3D0, so the bytes
// become D0 03 00 00.
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const uint8_t *p)
{
    // Each byte is widened before its shift; a plain uint8_t would become int, and a top byte of
    // 0x80 or more shifted by 24 would reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One request of the wire format, built by hand.
std::vector<uint8_t> rawRequest(uint16_t sequence, uint32_t op)
{
    // The zero fill matters: bytes not set below go out as zeroes, and names copied in later get
    // their terminating zero from it.
    std::vector<uint8_t> r(LOGVAULT_REQUEST_SIZE, 0);
    r[0] = uint8_t(LOGVAULT_REQUEST_SIZE);
    r[1] = uint8_t(LOGVAULT_REQUEST_SIZE >> 8);
    r[2] = uint8_t(sequence);
    r[3] = uint8_t(sequence >> 8);
    r[6] = LOGVAULT_SERVICE;
    put32(&r[8], 2);
    put32(&r[12], op);
    return r;
}

// Lays a record over the common header: handle at 16, length at 20, text at 32. The length is 84,
// 83 characters plus the terminating zero that sizeof counts. A longer kRecord has to stay within
// the 976 bytes after offset 32.
std::vector<uint8_t> rawLog(uint16_t sequence, uint32_t handle)
{
    std::vector<uint8_t> r = rawRequest(sequence, LOGVAULT_OP_LOG_DATA);
    put32(&r[16], handle);
    put32(&r[20], sizeof kRecord);
    memcpy(&r[32], kRecord, sizeof kRecord);
    return r;
}

// True only when the whole request was written, a reply came within 6 seconds and one read gave it
// in full. The caller supplies LOGVAULT_REPLY_SIZE bytes and judges the contents itself. Requests
// go one at a time, since the next reply is taken as the answer to the request just sent.
bool exchange(int fd, const std::vector<uint8_t> &request, uint8_t *reply)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    return write(fd, request.data(), request.size()) == ssize_t(request.size()) &&
           poll(&pfd, 1, 6000) == 1 &&
           read(fd, reply, LOGVAULT_REPLY_SIZE) == ssize_t(LOGVAULT_REPLY_SIZE);
}

// A feeder for the client's road in use.
bool clientFeeder(uint32_t &handle)
{
    // Registration needs the class number, so a result of zero or less stops here and the handle
    // keeps the caller's value.
    const int32_t logClass = AllocateLogvaultClass("BENCH");
    return logClass > 0 && RegisterLogvaultFeeder("BENCH", logClass, 0x02000000, 976, &handle) == 0;
}

void BM_HealthLogChannel(benchmark::State &state)
{
    uint32_t handle = 0;
    if (!InitLogvaultLibrary() || !clientFeeder(handle)) {
        state.SkipWithError("no health log on the channel");
    } else {
        for (auto _ : state) {
            if (LogLogvaultData(handle, kRecord, sizeof kRecord) < 0) {
                state.SkipWithError("record refused");
                break;
            }
        }
        state.SetItemsProcessed(int64_t(state.iterations()));
        (void)UnregisterLogvaultFeeder(handle); // tear-down of the round
    }
    TerminateLogvaultLibrary();
}

void BM_HealthLogChannel_Baseline(benchmark::State &state)
{
    const int fd = kivbench::OpenFreeChannelNode();
    if (fd < 0) {
        state.SkipWithError("no free emulator node");
        return;
    }
    // Each request takes the next number: 101 for the class, 102 for the feeder, 103 for the first
    // record. Past 65535 it wraps to 0.
    uint16_t sequence = 100;
    uint8_t reply[LOGVAULT_REPLY_SIZE];
    std::vector<uint8_t> allocate = rawRequest(++sequence, LOGVAULT_OP_ALLOCATE_CLASS);
    memcpy(&allocate[20], "BENCH", 5);
    std::vector<uint8_t> registration = rawRequest(++sequence, LOGVAULT_OP_REGISTER_FEEDER);
    memcpy(&registration[16], "BENCH", 5);
    put32(&registration[52], 0x02000000);
    put32(&registration[56], 976);
    if (!exchange(fd, allocate, reply)) {
        state.SkipWithError("exchange failed");
        close(fd);
        return;
    }
    // The class number is only known from the first reply, at offset 8, so this field is filled
    // between the two exchanges.
    put32(&registration[48], get32(reply + 8));
    // For the registration the word at offset 8 is the result, where 0 means success, and offset
    // 12 holds the handle.
    if (!exchange(fd, registration, reply) || get32(reply + 8) != 0) {
        state.SkipWithError("no feeder");
        close(fd);
        return;
    }
    const uint32_t handle = get32(reply + 12);
    for (auto _ : state) {
        if (!exchange(fd, rawLog(++sequence, handle), reply)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    close(fd);
}

std::string vnicUrl()
{
    const char *ip = getenv("VRN_VNIC_SERVICE_IP");
    const char *port = getenv("VRN_VNIC_SERVICE_PORT");
    return std::string("https://") + (ip ? ip : "") + ":" + (port ? port : "");
}

// A live Redfish session of the emulator.
std::unique_ptr<redfish::Client> login()
{
    std::unique_ptr<redfish::Client> client(new redfish::Client(vnicUrl().c_str()));
    if (client->Login("root", "calvin") != 0 || client->sessionAuthToken.isEmpty())
        return nullptr;
    return client;
}

void BM_HealthLogHttps(benchmark::State &state)
{
    std::unique_ptr<redfish::Client> session = login();
    uint32_t handle = 0;
    if (!session || !SetLogvaultAuthToken(session->sessionAuthToken.c_str()) ||
        !InitLogvaultLibrary() || !clientFeeder(handle)) {
        state.SkipWithError("no health log over HTTPS");
    } else {
        for (auto _ : state) {
            if (LogLogvaultData(handle, kRecord, sizeof kRecord) < 0) {
                state.SkipWithError("record refused");
                break;
            }
        }
        state.SetItemsProcessed(int64_t(state.iterations()));
    }
    TerminateLogvaultLibrary();
    (void)SetLogvaultAuthToken(nullptr); // tear-down
}

// One bare POST of a request; the reply body, or empty.
std::string post(const URL &url, const vrsrv::String &key, const vrsrv::String &token,
                 const char *function, const std::vector<uint8_t> &body)
{
    vrsrv::HttpClient http;
    vrsrv::HttpRequest request;
    request.method.assignCString("POST");
    request.path = URL::GetRequestPath(url);
    request.headers.set("X-KHL-KEY", key.c_str(), true);
    request.headers.set("X-Auth-Token", token.c_str(), true);
    request.headers.set("X-FUNC-TYPE", function, true);
    request.headers.set("Content-Type", "application/octet-stream", true);
    request.body.copyFrom(body.data(), uint32_t(body.size()));
    vrsrv::HttpResponse response;
    // Requiring the full reply size lets callers read the words at offsets 8 and 12 without a
    // length test of their own.
    if (http.Connect(url) != 0 || http.SendRequest(request) != 0 ||
        http.ReceiveResponse(response) != 0 || response.statusCode != 200 ||
        response.body.length() != LOGVAULT_REPLY_SIZE)
        return std::string();
    return std::string(response.body.data(), response.body.length());
}

void BM_HealthLogHttps_Baseline(benchmark::State &state)
{
    std::unique_ptr<redfish::Client> session = login();
    vrsrv::String key;
    // The key is derived from the same UUID that main passes to the sandbox, so the two have to
    // change together.
    if (!session || !vrsrv::LogvaultHostKey(kivtest::kHealthLogKatUuid, key)) {
        state.SkipWithError("no session");
        return;
    }
    const vrsrv::String &token = session->sessionAuthToken;
    URL url;
    if (!URL::Parse(url, (vnicUrl() + "/khlwrite").c_str()))
        std::abort();
    uint16_t sequence = 100;
    std::vector<uint8_t> allocate = rawRequest(++sequence, LOGVAULT_OP_ALLOCATE_CLASS);
    memcpy(&allocate[20], "BENCH", 5);
    std::string reply = post(url, key, token, "AllocateLogvaultClass", allocate);
    std::vector<uint8_t> registration = rawRequest(++sequence, LOGVAULT_OP_REGISTER_FEEDER);
    memcpy(&registration[16], "BENCH", 5);
    put32(&registration[52], 0x02000000);
    put32(&registration[56], 976);
    // If the class request failed, reply is still empty and the test after this block reports it;
    // otherwise reply is replaced by the registration's answer.
    if (!reply.empty()) {
        put32(&registration[48], get32(reinterpret_cast<const uint8_t *>(reply.data()) + 8));
        reply = post(url, key, token, "RegisterLogvaultFeeder", registration);
    }
    if (reply.empty()) {
        state.SkipWithError("no feeder");
        return;
    }
    const uint32_t handle = get32(reinterpret_cast<const uint8_t *>(reply.data()) + 12);
    for (auto _ : state) {
        if (post(url, key, token, "LogCore", rawLog(++sequence, handle)).empty()) {
            state.SkipWithError("POST failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_HealthLogChannel);
BENCHMARK(BM_HealthLogChannel_Baseline);
BENCHMARK(BM_HealthLogHttps);
BENCHMARK(BM_HealthLogHttps_Baseline);

} // namespace

int main(int argc, char **argv)
{
    return kivbench::SandboxBenchmarkMain(
        argc, argv, {"--bmc-https", "--product-uuid", kivtest::kHealthLogKatUuid});
}
