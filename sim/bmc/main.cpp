// kiv-bmc: plays the BMC for the test bed. Serves the channel device nodes
// as a FUSE filesystem and takes orders from tests on a control socket.
#include "bmccore.h"
#include "controlserver.h"
#include "fusedevice.h"
#include "httpsroad.h"
#include "managerresources.h"
#include "mediapresenter.h"
#include "providerstore.h"
#include "redfishservice.h"
#include "repository.h"
#include "taskqueue.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <pthread.h>
#include <string>
#include <sys/stat.h>

namespace {

// "%XX" decoded; a broken escape is kept as it stands.
std::string percentDecoded(const std::string &text)
{
    // A single pass, so decoded text is not decoded again: "%2541" gives "%41", because "%25"
    // becomes "%" and the index jumps past its two digits.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text and be hex digits, otherwise stoi below could throw
        // or read a short number. So "100%" and "%4" come out unchanged. The casts matter because
        // isxdigit is undefined for a negative char.
        if (text[i] == '%' && i + 2 < text.size() &&
            isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// GET /fwrepo/NAME with a live session: the repository file, else 404.
bmc::HttpsReply fwrepoReply(const bmc::HttpsRequest &request, const bmc::Repository &repository,
                            const std::function<bool(const std::string &)> &liveToken)
{
    // The token is checked before the method and the name, so a request without a live session
    // gets 401 whatever it asks for, even a POST or an unknown component.
    const std::string token = request.header("X-Auth-Token");
    if (token.empty() || !liveToken(token))
        return bmc::RedfishService::errorReply(401, "Authentication is required.");
    if (request.method != "GET")
        return bmc::RedfishService::errorReply(405, "Only GET is served here.");
    // The prefix has 8 characters and sizeof also counts its closing NUL, hence the minus one:
    // "/fwrepo/a%20b" gives "a b". The path must be at least as long as the prefix, because substr
    // throws when it starts past the end; main calls this from its "/fwrepo/" prefix route.
    const std::string name = percentDecoded(request.path().substr(sizeof "/fwrepo/" - 1));
    bmc::Bytes data;
    if (!repository.get(name, data))
        return bmc::RedfishService::errorReply(404, "No component " + name);
    // Status stays 200 and framing stays Default, so the server's options decide how the body is
    // framed. Copying by iterators keeps zero bytes in the binary data.
    bmc::HttpsReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body.assign(data.begin(), data.end());
    return reply;
}

// Goes to stdout for --help (exit status 0) and to stderr for a wrong command line (exit status
// 2). The text repeats defaults and limits that are set elsewhere, so a change there has to be
// made here too.
void usage(FILE *out)
{
    fprintf(out,
            "Usage: kiv-bmc --control SOCKET [options]\n"
            "\n"
            "Serves the BMC's channel device nodes d0ccb0 ... as a FUSE filesystem and\n"
            "answers the channel protocol behind them. Prints \"ready\" once both the\n"
            "nodes and the control socket (JSON lines) are up; TERM, INT or HUP stop it.\n"
            "\n"
            "Options:\n"
            "  --control SOCKET    Unix socket for the control commands (required)\n"
            "  --mount DIR         where the nodes appear (default /dev/vroxa; created)\n"
            "  --nodes N           nodes 0 .. N-1 (default 4, at most 64)\n"
            "  --node-list LIST    exactly these node numbers, comma-separated (gaps allowed)\n"
            "  --no-poll           no poll handler: the kernel reports nodes always ready\n"
            "  --read-wait-ms MS   a read with nothing pending waits up to MS for a reply\n"
            "                      before EAGAIN (default 0: EAGAIN at once)\n"
            "  --cert FILE         the BMC's certificate (PEM, RSA or EC P-384) for channel\n"
            "                      security; with --key (default: made at start)\n"
            "  --key FILE          the certificate's private key (PEM)\n"
            "  --https ADDR:PORT   also serve the HTTPS road (the virtual NIC) there, with a\n"
            "                      test CA and a certificate for ADDR made at start (also the\n"
            "                      channel's, unless --cert or --https-self-signed)\n"
            "  --https-ca-out FILE write that test CA's certificate to FILE (PEM)\n"
            "  --https-self-signed serve a self-signed certificate instead (no CA vouches)\n"
            "  --https-close       answer with \"Connection: close\" (default Keep-Alive)\n"
            "  --https-chunked     send bodies in chunks (default Content-Length)\n"
            "  -h, --help          this text\n");
}

// Reads a whole decimal number within low..high, both included. On failure value keeps what it
// had, so callers must look at the result first.
bool parseNumber(const char *text, long low, long high, long &value)
{
    char *end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    const long v = strtol(text, &end, 10);
    // No digits leave end at text, and trailing characters leave it before the NUL: "" and "12x"
    // both fail.
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        return false;
    value = v;
    return true;
}

// The set drops duplicates and order: "2,0,2" gives {0, 2}. After a failure nodes holds the items
// read so far, so the caller must not use it then.
bool parseNodeList(const std::string &text, std::set<int> &nodes)
{
    nodes.clear();
    size_t start = 0;
    // The bound includes text.size() so that an empty last item is still looked at. "0,2," ends
    // with start at 4, the text's length; the empty item then fails in parseNumber, and so does an
    // empty list.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long v;
        if (!parseNumber(item.c_str(), 0, bmc::ChannelNodes::kMaxNodes - 1, v))
            return false;
        nodes.insert(int(v));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

// "ADDRESS:PORT" (the last colon splits, so IPv6 addresses pass).
bool parseEndpoint(const std::string &text, std::string &address, int &port)
{
    // "::1:8443" gives address "::1" and port 8443. An empty address is refused. Port 0 passes
    // and, as in HttpsOptions, means any free port. The outputs are written after all checks have
    // passed.
    const size_t colon = text.rfind(':');
    long n;
    if (colon == std::string::npos || colon == 0 ||
        !parseNumber(text.c_str() + colon + 1, 0, 65535, n))
        return false;
    address = text.substr(0, colon);
    port = int(n);
    return true;
}

// Returns the exit status, so main can report and leave in one statement. A bad value ends with 1,
// a missing value or unknown option with 2.
int fail(const std::string &message)
{
    fprintf(stderr, "kiv-bmc: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    bmc::Options options;
    bmc::HttpsRoadOptions httpsOptions;
    bool https = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value, so the loop's own ++i then lands on the next option. The next
        // argument is taken as it is, even when it looks like an option itself.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "kiv-bmc: %s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        long n;
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--control") {
            options.controlSocket = value("--control");
        } else if (arg == "--mount") {
            options.mountPoint = value("--mount");
        } else if (arg == "--nodes") {
            if (!parseNumber(value("--nodes"), 0, bmc::ChannelNodes::kMaxNodes, n))
                return fail("bad --nodes");
            // N is a count, so it may equal kMaxNodes, while a number in --node-list stops one
            // below it. "--nodes 3" gives {0, 1, 2} and "--nodes 0" an empty set. Both options
            // replace the set, so the later one on the command line wins.
            options.nodes.clear();
            for (int k = 0; k < n; ++k)
                options.nodes.insert(k);
        } else if (arg == "--node-list") {
            if (!parseNodeList(value("--node-list"), options.nodes))
                return fail("bad --node-list");
        } else if (arg == "--cert") {
            options.certificateFile = value("--cert");
        } else if (arg == "--key") {
            options.keyFile = value("--key");
        } else if (arg == "--https") {
            if (!parseEndpoint(value("--https"), httpsOptions.address, httpsOptions.port))
                return fail("bad --https");
            https = true;
        } else if (arg == "--https-ca-out") {
            httpsOptions.caFile = value("--https-ca-out");
        } else if (arg == "--https-self-signed") {
            httpsOptions.selfSigned = true;
        } else if (arg == "--https-close") {
            httpsOptions.keepAlive = false;
        } else if (arg == "--https-chunked") {
            httpsOptions.chunked = true;
        } else if (arg == "--no-poll") {
            options.poll = false;
        } else if (arg == "--read-wait-ms") {
            if (!parseNumber(value("--read-wait-ms"), 0, 600000, n))
                return fail("bad --read-wait-ms");
            options.readWaitMs = uint32_t(n);
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (options.controlSocket.empty()) {
        usage(stderr);
        return 2;
    }
    // Makes the last path component only; its parent must exist. The result is ignored because the
    // directory may already be there.
    mkdir(options.mountPoint.c_str(), 0755);

    // Only the FUSE loop's thread takes the stop signals; every thread
    // started before it inherits them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a peer that has gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    {
        // The objects and lambdas below refer to core. It is declared first in this block and
        // therefore destroyed last.
        bmc::BmcCore core(options);
        bmc::ControlServer control(options.controlSocket);
        bmc::registerCoreCommands(control, core);
        core.modules().registerCommands(control);
        bmc::FuseDevice device(core);
        std::string error;
        if (!core.modules().start(options.certificateFile, options.keyFile, error))
            return fail(error);
        // One Redfish service in front of the resource tree for both roads;
        // its HTTPS server runs when asked for.
        bmc::HttpsRoad httpsRoad(httpsOptions);
        // The lambda asks the security module on every call instead of keeping a copy of the
        // tokens, so a session that has ended since is noticed.
        httpsRoad.frontTree(core.modules().resources(), [&core](const std::string &token) {
            return core.modules().security().isSessionToken(token);
        });
        // Also read at each call, so a later change of the facts shows without setting the source
        // again.
        httpsRoad.service().setGenerationSource([&core] { return core.facts().get().generation; });
        httpsRoad.registerCommands(control);
        // The managers with their virtual media, the clock's DateTime and
        // the security service, on both roads.
        bmc::ManagerResources managers(core.modules().resources(), core.facts());
        managers.attach();
        managers.registerCommands(control, httpsRoad.service());
        // What an insert makes the host see.
        bmc::MediaPresenter presenter;
        presenter.registerCommands(control);
        managers.setMediaListener([&presenter](const std::string &id,
                                               const std::vector<std::string> &types,
                                               const std::string *url) {
            // A null url is patchDevice's way of saying that the medium was ejected; otherwise it
            // points to the image's address, valid during this call.
            if (url)
                presenter.inserted(id, types, *url);
            else
                presenter.ejected(id);
        });
        // Providers of the namespaces and the compressed uploads.
        bmc::ProviderStore providers(core.modules().resources());
        providers.attach();
        providers.registerCommands(control);
        // The update task queue's items move on as the BMC finishes them.
        bmc::TaskQueueItems taskItems(core.modules().resources(), core.facts());
        taskItems.attach();
        taskItems.registerCommands(control);
        // The health log's HTTPS road: a live Redfish session of this BMC.
        httpsRoad.route("/khlwrite", [&core, &httpsRoad](const bmc::HttpsRequest &request) {
            return core.modules().healthLog().handleHttps(
                request,
                [&httpsRoad](const std::string &token) { return httpsRoad.isSessionToken(token); });
        });
        // Repository downloads over the virtual NIC, from the channel's store.
        httpsRoad.routePrefix("/fwrepo/", [&core, &httpsRoad](const bmc::HttpsRequest &request) {
            return fwrepoReply(
                request, core.modules().repository(),
                [&httpsRoad](const std::string &t) { return httpsRoad.isSessionToken(t); });
        });
        // The probe the local Redfish transport sends on its channel; the
        // client looks at nothing but the exchange itself.
        core.protocol().registerCommand(0, 0x0124,
                                        [](const bmc::Request &request, bmc::Bytes &reply) {
                                            reply = bmc::ProtocolEngine::replyFor(request, 24);
                                            return true;
                                        });
        // Starts after the routes are registered, so no request can arrive before its route
        // exists. Without --https the road object still serves the tree and the commands, but
        // opens no server.
        if (https && !httpsRoad.start(error))
            return fail("--https: " + error);
        // One BMC, one certificate: a host that trusts the road's CA trusts
        // the channel too.
        if (https && !httpsOptions.selfSigned && options.certificateFile.empty() &&
            !core.modules().security().setIdentity(httpsRoad.serverCertificate().certificate,
                                                   httpsRoad.serverCertificate().key, error))
            return fail("--https: " + error);
        // The control socket opens once all commands are registered and the HTTPS road, if wanted,
        // is up. The nodes are mounted last, when everything behind them can answer.
        if (!control.start(error))
            return fail(error);
        if (!device.mount(error))
            return fail(error);
        // A stop signal sent during the set-up has been pending since it was blocked and is
        // delivered now, to this thread.
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        // Tests wait for this line, so it follows the mount and control socket; endl flushes it
        // even when stdout is a pipe.
        std::cout << "ready" << std::endl;
        status = device.run() < 0 ? 1 : 0;
        // Blocked again so that a second signal cannot cut the shutdown short and leave the
        // filesystem mounted.
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        device.unmount();
        // Commands and routes hold references to objects of this block, so both servers stop
        // before the block ends and destroys them.
        control.stop();
        httpsRoad.stop();
    }
    return status;
}
