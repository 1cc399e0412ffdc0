/*
 * Prepares and steers benchmarks that reach the emulator over HTTPS. Outside a sandbox
 * HttpsBenchmarkMain makes the PCI tree and hands over to SandboxBenchmarkMain, which starts the
 * program again inside. There the other functions set up the library, send JSON commands through
 * kBmcCtl, or edit the settings file; run is the common way to start a child process.
 */
#include "restbench.h"

#include "sandboxbench.h"

#include "global.h"

#include "vrsrv/config.h"

#include <QDir>
#include <QString>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kivbench {

namespace {

const std::string kBmcCtl = std::string(KIV_BENCH_BIN) + "/kiv-bmcctl";

// Runs the program with its words, without a shell; its exit status, and
// its standard output when output is given.
int run(const std::vector<std::string> &words, std::string *output)
{
    // The pipe is made even when output is null, which keeps the child's standard output out of
    // the benchmark's own report.
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char *> args;
        for (const std::string &word : words)
            args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent's write end must go first, or read would never see the end of the stream.
    close(out[1]);
    char buffer[4096];
    ssize_t n;
    // Drained before waitpid even when nobody wants the text: a child blocked on a full pipe would
    // never exit.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        if (output)
            output->append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool EmulatorControl(const std::string &json)
{
    if (run({kBmcCtl, json}, nullptr) == 0)
        return true;
    std::fprintf(stderr, "control failed: %s\n", json.c_str());
    return false;
}

long EmulatorRequestCount()
{
    std::string text;
    if (run({kBmcCtl, R"({"cmd":"https-requests"})"}, &text) != 0)
        return -1;
    long count = 0;
    // Counts the key, not parsed entries: a log holding "method" twice gives 2.
    for (size_t at = text.find("\"method\""); at != std::string::npos;
         at = text.find("\"method\"", at + 1))
        ++count;
    return count;
}

void SetUpEmulatorAccount(const std::string &user, const std::string &password)
{
    static bool done = false;
    if (done)
        return;
    // Later calls return at once, even with another user or password.
    done = true;
    vrsrv::Config config;
    config.vnicProbeTimeoutMs = 1000;
    config.vnicProbeRetryPauseMs = 10;
    vrsrv::SetConfig(config);
    QDir().mkpath(QStringLiteral("/var/tmp/kiv"));
    CGlobal::m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
    // The benchmarks' own names: nothing in them needs JSON escapes.
    EmulatorControl(R"({"cmd":"https-user","user":")" + user + R"(","password":")" + password +
                    R"("})");
}

int HttpsBenchmarkMain(int argc, char **argv, const std::string &treeName, const char *installedAs)
{
    const std::string tree = std::string(KIV_BENCH_BIN) + "/../" + treeName;
    // Inside the sandbox the tree step is skipped.
    if (!std::getenv("KIV_SIM_RECORD") &&
        run({PCI_TREE_SCRIPT, "--clean", tree, "0000:00:1f.0=vnic"}, nullptr) != 0) {
        std::fprintf(stderr, "cannot make the PCI tree\n");
        return 1;
    }
    return SandboxBenchmarkMain(argc, argv, {"--bmc-https-ca", "--pci", tree}, installedAs);
}

bool ClearDefaultVnicAddress()
{
    std::ifstream in("/opt/kiv/vital/kiv.conf");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "vnic_address=127.0.0.1";
    const size_t at = text.find(from);
    if (at == std::string::npos)
        return true;
    text.replace(at, from.size(), "vnic_address=");
    std::ofstream out("/opt/kiv/vital/kiv.conf", std::ios::trunc);
    return bool(out << text);
}

} // namespace kivbench
