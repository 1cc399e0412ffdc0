/*
 * Brings the simulated BMC, its PCI tree and the process-wide vrsrv settings to a known start
 * before a test, and gives tests a way to run other programs. SetUp builds the PCI tree before
 * resetting the BMC, then forgets cached facts and installs short timeouts; TearDown checks the
 * log for the password and removes the overrides. A child process talks over two pipes: its output
 * gathers in one buffer that waitFor searches, and finish collects the exit status. Child programs
 * read their time scale from a settings file, which writeChildSettings rewrites.
 */
#include "zevadapter_testsupport.h"

#include "rest/zevadapter.h"
#include "testsupport.h"

#include "global.h"

#include "vrsrv/config.h"
#include "vrsrv/testseams.h"

#include <QDir>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace resttest {

namespace {

// The monotonic clock keeps deadlines right when the system time is changed. 5 s and 250000000 ns
// give 5250.
long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

const char kLsmodStub[] = "/usr/lib/kiv-sim/lsmod";

} // namespace

// Pauses are cut to 20 ms at most: 3000 becomes 20, while 5 stays 5.
void QuickPlatform::SleepMs(uint32_t ms)
{
    ::usleep(std::min<uint32_t>(ms, 20) * 1000);
}

void EmulatorTest::SetUp()
{
    ASSERT_TRUE(bmctest::BmcControl::available()) << "run inside sim/sandbox";
    const bool https = m_bed.road == Road::Https;
    // The assertion inside pciTree returns only from pciTree, so its failure has to be passed on
    // here to stop the set-up.
    ASSERT_NO_FATAL_FAILURE(pciTree(https ? "0000:00:1f.0=vnic" : "0000:00:1f.0=channel"));
    m_bmc.reset();
    ASSERT_TRUE(m_bmc.waitIdle());
    // The Redfish service serves both roads: its resources, providers and
    // scripted failures go back to the start on either.
    m_bmc.command("https-reset");
    vrsrv::ResetGenerationCache();
    vrsrv::ResetChannelSecurityState();
    vrsrv::Config config;
    config.vnicProbeTimeoutMs = m_bed.vnicProbeTimeoutMs;
    config.vnicProbeRetryPauseMs = 10;
    config.channelDefaultTimeoutMs = 3000;
    config.channelExchangeTimeoutMs = 3000;
    config.channelDeviceReadTimeoutMs = 1000;
    vrsrv::SetConfig(config);
    vrsrv::SetPlatform(&m_platform);
    vrsrv::SetVnicLocator(nullptr);
    QDir().mkpath(QStringLiteral("/var/tmp/kiv"));
    CGlobal::m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
    Json::Value user;
    user["user"] = m_bed.user;
    user["password"] = m_bed.password;
    m_bmc.command(https ? "https-user" : "security-user", user);
    // From here on the log is watched for the password, and TearDown fails the test if it turned
    // up.
    m_log.forbid(QString::fromStdString(m_bed.password));
    if (m_bed.seedManager)
        put("/redfish/v1/Managers/1", R"({"Id":"1"})");
    CRestAdapter::m_lastOxaMessageId.clear();
    if (m_bed.childSettings)
        writeChildSettings(100);
}

void EmulatorTest::TearDown()
{
    EXPECT_TRUE(m_log.leaked().isEmpty()) << qPrintable(m_log.leaked().join(','));
    if (m_lsmodStubbed)
        ::unlink(kLsmodStub);
    m_bmc.waitIdle();
    // The installed platform is a member of this fixture, so it has to be taken out before the
    // fixture is destroyed.
    vrsrv::SetPlatform(nullptr);
    vrsrv::ResetConfig();
    vrsrv::ResetGenerationCache();
    vrsrv::ResetChannelSecurityState();
}

void EmulatorTest::pciTree(const std::string &function)
{
    // The script clears the tree each time. An empty function adds nothing, which leaves a machine
    // without a BMC.
    const std::string command = quoted(PCI_TREE_SCRIPT) + " --clean /sys/bus/pci/devices" +
                                (function.empty() ? "" : " " + quoted(function));
    ASSERT_EQ(vrsrvtest::run(command), 0) << command;
}

void EmulatorTest::fail(const std::string &method, const std::string &path, int status,
                        const std::string &body, int count)
{
    Json::Value f;
    f["method"] = method;
    f["path"] = path;
    f["status"] = status;
    f["body"] = body;
    f["count"] = count;
    m_bmc.command("https-fail", f);
}

void EmulatorTest::put(const std::string &path, const std::string &json)
{
    Json::Value r;
    r["path"] = path;
    // Malformed JSON stops here, before anything is sent to the BMC.
    ASSERT_TRUE(Json::Reader().parse(json, r["value"])) << json;
    m_bmc.command("resource-put", r);
}

void EmulatorTest::seedNamespaces(const std::string &productPath)
{
    put(productPath, kValidProductNamespace);
    put(productPath + "/Settings", kValidSettingsNamespace);
}

void EmulatorTest::legacyChannelBmc()
{
    Json::Value facts;
    facts["generation"] = 6;
    facts["security_state"] = 3;
    m_bmc.command("facts", facts);
    // Without this, a generation cached before the facts changed could still be used.
    vrsrv::ResetGenerationCache();
    std::ofstream lsmod(kLsmodStub, std::ios::trunc);
    lsmod << "Module                  Size  Used by\nvroxa                  45056  0\n";
    // Set before the write is checked, so TearDown removes the file even if writing it failed.
    m_lsmodStubbed = true;
    ASSERT_TRUE(lsmod.flush()) << kLsmodStub;
}

Json::Value EmulatorTest::resource(const std::string &path, std::string *etag)
{
    Json::Value r;
    r["path"] = path;
    const Json::Value answer = m_bmc.command("resource-get", r);
    if (etag)
        *etag = answer["etag"].asString();
    return answer["value"];
}

std::vector<long> EmulatorTest::sleepsMs() const
{
    std::vector<long> out;
    for (const struct timespec &t : m_time.m_sleeps)
        out.push_back(long(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
    return out;
}

Child::Child(const std::vector<std::string> &argv,
             const std::map<std::string, std::string> &environment)
{
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of started programs. The copies made by dup2 do not
    // carry the flag, so the child keeps just its standard input and output.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (const auto &e : environment)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        // The pointers refer to the strings in argv, which stay alive until exec replaces the
        // process.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if exec failed. _exit skips the exit handlers and buffers inherited from
        // the parent; 127 is the shell's code for a command not found.
        _exit(127);
    }
    // The parent must drop the child's ends, or reading would never see the end of the output.
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
}

Child::~Child()
{
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0)
        close(m_in);
    if (m_out >= 0)
        close(m_out);
}

void Child::send(const std::string &line)
{
    const std::string text = line + "\n";
    // After closeInput this does nothing; a partial write counts as an error.
    if (m_in >= 0 && write(m_in, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("write to child failed");
}

void Child::closeInput()
{
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
}

// False means timeout, error or end of output alike; callers that need to know more must look
// elsewhere.
bool Child::readSome(int timeoutMs)
{
    struct pollfd p = {m_out, POLLIN, 0};
    const int r = poll(&p, 1, timeoutMs);
    if (r <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = read(m_out, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    m_output.append(buffer, size_t(n));
    return true;
}

// Searches everything received since the start, so text that came before the call counts at once.
// The timeout covers the whole wait, not each read.
bool Child::waitFor(const std::string &text, int timeoutMs)
{
    const long long end = nowMs() + timeoutMs;
    while (m_output.find(text) == std::string::npos) {
        const long long left = end - nowMs();
        if (left <= 0 || !readSome(int(left)))
            return m_output.find(text) != std::string::npos;
    }
    return true;
}

// Closing the input lets a child that reads to the end finish. Output is read during the wait,
// since a full pipe would block the child. The result is -1 on timeout or death by a signal.
int Child::finish(int timeoutMs)
{
    closeInput();
    const long long end = nowMs() + timeoutMs;
    while (!m_reaped) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (nowMs() >= end) {
            kill(SIGKILL);
            return -1;
        }
        readSome(20);
    }
    // Output written just before the exit may still be in the pipe, so it is drained after the
    // child is reaped.
    while (readSome(0)) {
    }
    return m_status;
}

void Child::kill(int signal)
{
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (m_reaped || m_pid <= 0)
        return;
    ::kill(m_pid, signal);
    // Only SIGKILL is followed by a blocking wait, since its end is certain; after other signals
    // the child is left for finish to reap.
    if (signal == SIGKILL) {
        waitpid(m_pid, nullptr, 0);
        m_reaped = true;
        m_status = -1;
    }
}

std::string thrown(const std::function<void()> &call)
{
    try {
        // Only runtime_error and its subclasses are turned into text; other exceptions pass
        // through to the test.
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no exception)";
}

std::string restDriver()
{
#ifdef KIV_REST_BINARY
    return KIV_REST_BINARY;
#else
    throw std::runtime_error("this test was built without kiv-rest");
#endif
}

int runDriver(const std::vector<std::string> &args, std::string &output,
              const std::map<std::string, std::string> &environment)
{
    std::vector<std::string> argv{restDriver()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, environment);
    const int status = child.finish();
    output = child.output();
    return status;
}

bool otherProcessCanLock(const std::string &path)
{
    Child probe({"flock", "-n", path, "true"});
    // A probe that does not end within 10 s returns -1 and so counts as "cannot lock".
    return probe.finish(10000) == 0;
}

void writeChildSettings(int timeScale)
{
    const char *path = "/opt/kiv/vital/kiv.conf";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string settings = text.str();
    const std::string key = "scale=";
    // The leading newline ties the match to the start of a line, so a longer key ending in
    // "scale=" is not hit. The replacement starts one character later and keeps that newline.
    const size_t at = settings.find("\n" + key);
    if (at != std::string::npos) {
        const size_t end = settings.find('\n', at + 1);
        settings.replace(at + 1, end - at - 1, key + std::to_string(timeScale));
    } else {
        settings += "\n[time]\nscale=" + std::to_string(timeScale) + "\n";
    }
    // The scale divides the network bounds too: they stay 30 s and 300 s,
    // so a TLS handshake of a loaded machine is not cut short. Written once
    // at the end, replaced on each call.
    const std::string marker = "; network bounds under the time scale\n";
    const size_t block = settings.find(marker);
    // Everything from the marker on is dropped, so repeated calls do not pile up blocks.
    if (block != std::string::npos)
        settings.erase(block);
    // Multiplying cancels the later division: at scale 100, 30000 is written as 3000000. The
    // result is capped at 24 hours, 86400000 ms, which 300000 reaches at scale 288, and a scale
    // below 1 counts as 1.
    const auto whole = [timeScale](long long ms) {
        return std::to_string(std::min(ms * std::max(timeScale, 1), 24LL * 60 * 60 * 1000));
    };
    settings += marker + "[timeouts]\nhttp_connect_ms=" + whole(30000) +
                "\nhttp_io_ms=" + whole(300000) + "\n";
    std::ofstream outFile(path, std::ios::trunc);
    outFile << settings;
}

} // namespace resttest
