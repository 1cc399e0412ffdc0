// BM_ComponentDownload: a large component fetched over HTTPS the way the
// agent's virtual-NIC download takes it (each piece written to its file as
// it arrives), against curl writing the same URL to a file. The figures
// are the throughput and the peak resident set of the process that
// downloads ("peak_rss_mb"). BM_ComponentDownloadWhole is the way before:
// the whole body held in memory, then written. The server runs in a
// process of its own, so that its copy of the component counts for none
// of them. KIV_BENCH_COMPONENT_MB sets the size (512 by default).
#include "httpspki.h"
#include "httpsserver.h"

#include "vrsrv/config.h"
#include "vrsrv/httpclient.h"
#include "vrsrv/url.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Times a large HTTPS download and records how much memory it took. The first use of server()
// writes a CA file and forks a process that serves a generated body on a loopback port, reported
// back through a pipe. measure() then forks once more for each iteration, so the peak that wait4
// reports belongs to one download alone. The size is worked out on both sides, by the server to
// build the body and by the library's download to check its length; with the variable unset it is
// 512 * 1024 * 1024 = 536,870,912 bytes.
size_t componentBytes()
{
    const char *mb = std::getenv("KIV_BENCH_COMPONENT_MB");
    return size_t(mb ? std::atol(mb) : 512) * 1024 * 1024;
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    std::string caFile;
    std::string url;

    Server()
    {
        bmc::HttpsPki pki;
        bmc::PemPair cert;
        std::string error;
        if (!pki.createCa("Bench CA", error) ||
            !pki.issueServer("bmc", {"127.0.0.1"}, {}, cert, error))
            throw std::runtime_error(error);
        char name[] = "/tmp/kiv-download-bench-XXXXXX";
        if (!mkdtemp(name))
            throw std::runtime_error("mkdtemp");
        dir = name;
        caFile = dir + "/ca.pem";
        if (!bmc::HttpsPki::writeFile(caFile, pki.ca().certificate, 0600, error))
            throw std::runtime_error(error);
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string body(componentBytes(), '\0');
            // The product is taken before the shift, so byte 1 is 131 >> 7 = 1 and byte 100 is
            // 13100 >> 7 = 102.
            for (size_t i = 0; i < body.size(); ++i)
                body[i] = char(i * 131 >> 7);
            bmc::HttpsOptions options;
            options.certificatePem = cert.certificate;
            options.keyPem = cert.key;
            bmc::HttpsServer server(options, [&body](const bmc::HttpsRequest &) {
                bmc::HttpsReply reply;
                reply.headers = {{"Content-Type", "application/octet-stream"}};
                reply.body = body;
                reply.framing = bmc::Framing::Length;
                return reply;
            });
            int port = 0;
            if (server.start(error))
                port = server.port();
            (void)!write(fds[1], &port, sizeof port);
            close(fds[1]);
            pause(); // until the bench ends it
            _exit(0);
        }
        // Without this the parent would hold a write end itself, and its read could wait for ever
        // if the child died before sending the port.
        close(fds[1]);
        if (pid < 0 || read(fds[0], &port, sizeof port) != ssize_t(sizeof port) || port == 0)
            throw std::runtime_error("the server did not start");
        close(fds[0]);
        url = "https://127.0.0.1:" + std::to_string(port) + "/fwrepo/big.bin";
        // The configuration and curl's global state are set in the parent, and the download
        // children forked later inherit both.
        vrsrv::Config config = vrsrv::GetConfig();
        config.tlsPinDirectory = dir;
        vrsrv::SetConfig(config);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    ~Server()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }
};

Server &server()
{
    static Server s;
    return s;
}

// Runs the download in a child; its peak resident set in kB, -1 when it
// failed.
long inChild(const std::function<bool(const std::string &file)> &download)
{
    const std::string file = server().dir + "/out.bin";
    // The child leaves by _exit, so the destructor of the static Server does not run in it; with
    // exit it would kill the server and delete the directory that the parent still uses.
    const pid_t child = fork();
    if (child == 0)
        _exit(download(file) ? 0 : 1);
    int status = 0;
    struct rusage usage;
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    unlink(file.c_str());
    return usage.ru_maxrss;
}

// write may take only a part: if 4 of 10 bytes go out, the loop goes on with the other 6 from data
// + 4.
bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Passes each piece straight to a descriptor that it neither opens nor closes. received grows
// before the write, so it counts bytes delivered, and a failed write shows only in the return
// value.
class FileSink : public vrsrv::BodySink
{
public:
    explicit FileSink(int fd) : m_fd(fd) {}
    bool begin(int64_t, uint32_t) override { return true; }
    bool write(const char *data, uint32_t length) override
    {
        received += length;
        return writeAll(m_fd, data, length);
    }
    void timedOut(bool) override {}
    size_t received = 0;

private:
    int m_fd;
};

bool libraryDownload(const std::string &file, bool streamed)
{
    vrsrv::HttpClient client;
    URL url;
    if (!URL::Parse(url, server().url.c_str()) || client.Connect(url) != 0)
        return false;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    vrsrv::HttpRequest request;
    request.method.assignCString("GET");
    request.path.assignCString("/fwrepo/big.bin");
    vrsrv::HttpResponse response;
    FileSink sink(fd);
    if (streamed)
        response.bodySink = &sink;
    bool ok = client.SendRequest(request) == 0 && client.ReceiveResponse(response) == 0 &&
              response.statusCode == 200;
    if (ok && !streamed)
        ok = writeAll(fd, response.body.data(), response.body.length());
    const size_t got = streamed ? sink.received : response.body.length();
    // fsync makes the time include getting the data to disk, as on the curl side.
    ok = ok && got == componentBytes() && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when ok is
    // already false.
    return close(fd) == 0 && ok;
}

// curl treats a return that differs from the number of bytes offered as a write error and ends the
// transfer, so 0 reports a failed write.
size_t toFile(char *data, size_t size, size_t count, void *user)
{
    return writeAll(*static_cast<int *>(user), data, size * count) ? size * count : 0;
}

bool curlDownload(const std::string &file)
{
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, server().url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, server().caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, toFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
    long status = 0;
    // curl returns CURLE_OK for an HTTP error page too, hence the separate test of the status.
    bool ok = curl_easy_perform(curl) == CURLE_OK &&
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_easy_cleanup(curl);
    ok = ok && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

void measure(benchmark::State &state, const std::function<bool(const std::string &)> &download)
{
    // Starts the server before the first download fork and outside the timing; otherwise each
    // child would build one of its own.
    server();
    long peakKb = 0;
    for (auto _ : state) {
        const long kb = inChild(download);
        if (kb < 0) {
            state.SkipWithError("the download failed");
            return;
        }
        peakKb = std::max(peakKb, kb);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(componentBytes()));
    state.counters["peak_rss_mb"] = double(peakKb) / 1024.0;
}

void BM_ComponentDownload(benchmark::State &state)
{
    measure(state, [](const std::string &file) { return libraryDownload(file, true); });
}
// The parent only waits while the child works, so its own CPU time would say little; wall time is
// used, for one download per run.
BENCHMARK(BM_ComponentDownload)->UseRealTime()->Iterations(1);

void BM_ComponentDownload_Baseline(benchmark::State &state)
{
    measure(state, curlDownload);
}
BENCHMARK(BM_ComponentDownload_Baseline)->UseRealTime()->Iterations(1);

void BM_ComponentDownloadWhole(benchmark::State &state)
{
    measure(state, [](const std::string &file) { return libraryDownload(file, false); });
}
BENCHMARK(BM_ComponentDownloadWhole)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
