// Whether the virtual NIC's service answers: one connection probe per
// try, and the verified details the other operations use.
#include "vrsrv/vnic.h"

#include "vrsrv/config.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/platform.h"
#include "vrsrv/returncodes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace Oxa {
namespace VNIC {

namespace {

// Counts the first try as well, so a source that never answers costs three probes with two pauses
// between them.
const int kProbesPerSource = 3;

// Outcome of the latest ReadyToUse() call: the details that answered, or emptied details after a
// failure. GetIPAddress() and GetServicePort() read it only after a successful call.
ServiceDetails g_details;

void emptyDetails(ServiceDetails &details)
{
    details.ipFormat = IP_FORMAT_UNKNOWN;
    details.address.clear();
    details.port = 0;
}

std::string toStd(const vrsrv::String &text)
{
    return std::string(text.data(), text.length());
}

void closeSocket(int fd)
{
    // close() may overwrite errno, so the earlier value is put back for a caller that still has to
    // report it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

} // namespace

// Succeeds once a TCP connection opens, then closes it without sending anything. The address must
// be a numeric literal of the family named by ipFormat, since no name lookup takes place.
bool VerifyConnectivity(const ServiceDetails &details)
{
    // inet_pton() and the log's %s need terminated text, so the address is copied by length first.
    // A copy that throws counts as a failed probe.
    std::string address;
    try {
        address = toStd(details.address);
    } catch (...) {
        return false;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::VerifyConnectivity() %s:%d\n", address.c_str(), details.port);
    // Port 0 means none was given and falls back to 443.
    const uint16_t port = uint16_t(details.port == 0 ? 443 : details.port);

    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    socklen_t length = 0;
    int family = 0;
    if (details.ipFormat == IP_FORMAT_IPV4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = family = AF_INET;
        in->sin_port = htons(port);
        // inet_pton() returns 1 only for a well-formed literal; malformed text gives 0, so testing
        // for a negative result would miss it.
        if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::VerifyConnectivity(), ErrorMessage: Invalid IP\n");
            return false;
        }
        length = sizeof(sockaddr_in);
    } else if (details.ipFormat == IP_FORMAT_IPV6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = family = AF_INET6;
        in6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::VerifyConnectivity(), ErrorMessage: Invalid IP\n");
            return false;
        }
        length = sizeof(sockaddr_in6);
    } else {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::VerifyConnectivity(), ErrorMessage: Unknown IP Format\n");
        return false;
    }

    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::VerifyConnectivity(), ErrorMessage: INVALID_SOCKET\n");
        return false;
    }
    // Non-blocking mode makes connect() return at once, which leaves the waiting to poll() and its
    // configured timeout.
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::VerifyConnectivity(), ErrorMessage: Failed, %s\n",
                    std::strerror(errno));
        closeSocket(fd);
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) == 0) {
        closeSocket(fd);
        VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::VerifyConnectivity(), InfoMessage: Success\n");
        return true;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final. The code
    // is copied so that the message below still reports connect()'s error.
    if (errno != EINPROGRESS) {
        const int error = errno;
        closeSocket(fd);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::VerifyConnectivity(), ErrorMessage: Failed, %s\n",
                    std::strerror(error));
        return false;
    }

    const uint32_t timeoutMs = vrsrv::GetConfig().vnicProbeTimeoutMs;
    // Rounded up to whole seconds for the log only: 1500 ms prints as 2, while the wait itself
    // keeps to milliseconds.
    VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::VerifyConnectivity(), InProgress, time(%u)s\n",
                (timeoutMs + 999) / 1000);
    pollfd watch;
    watch.fd = fd;
    watch.events = POLLOUT;
    watch.revents = 0;
    const uint64_t start = vrsrv::GetPlatform().MonotonicMs();
    int ready;
    for (;;) {
        // The remaining time is worked out again on each round, so signals cannot stretch the
        // timeout. With 1000 ms allowed and an interruption after 300, the next poll() gets 700;
        // once the time is spent it gets 0 and merely checks.
        const uint64_t spent = vrsrv::GetPlatform().MonotonicMs() - start;
        const uint64_t left = spent >= timeoutMs ? 0 : timeoutMs - spent;
        // The timeout can exceed INT_MAX, and a negative value would make poll() wait without
        // limit, hence the cap.
        ready = ::poll(&watch, 1, int(left > INT_MAX ? INT_MAX : left));
        if (ready >= 0 || errno != EINTR)
            break;
    }
    if (ready == 0) {
        closeSocket(fd);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::VerifyConnectivity(), ErrorMessage: Timeout\n");
        return false;
    }
    if (ready < 0) {
        const int error = errno;
        closeSocket(fd);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::VerifyConnectivity(), ErrorMessage: Failed, %s\n",
                    std::strerror(error));
        return false;
    }
    // Writable alone is no proof: a refused connection is writable too.
    int error = 0;
    // SO_ERROR holds the result of the finished connect, 0 meaning connected. If the query itself
    // fails, errno takes its place, so one test below covers both cases.
    socklen_t errorLength = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0)
        error = errno;
    closeSocket(fd);
    if (error != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "VNIC::VerifyConnectivity(), Socket Error Detected. Code: %d, Message: %s\n",
                    error, std::strerror(error));
        return false;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::VerifyConnectivity(), InfoMessage: Success\n");
    return true;
}

// Tries the sources in turn and keeps the first details that answer. Every failing return empties
// g_details first, so an earlier success cannot linger.
VRSRV_RC ReadyToUse()
{
    try {
        VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::ReadyToUse : Start \n");
        if (::geteuid() != 0) {
            emptyDetails(g_details);
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::ReadyToUse : Not running as root on Linux.\n");
            return VRSRV_RC_InsufficientPrivileges;
        }
        // The order is the precedence: a later source is consulted only when the earlier ones gave
        // no address or did not answer.
        for (int source : {SOURCE_SMBIOS, SOURCE_DEFAULT, SOURCE_ENVIRONMENT}) {
            ServiceDetails details;
            bool found = false;
            GetServiceDetails(source, details, found);
            if (!found || details.address.isEmpty())
                continue;
            for (int probe = 1; probe <= kProbesPerSource; ++probe) {
                if (VerifyConnectivity(details)) {
                    VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::GetServiceDetails(), Message :%s \n",
                                "VerifyConnectivity Success");
                    g_details = details;
                    // The local details end with this pass of the loop while g_details lives on,
                    // so the stored address must not depend on the local's storage.
                    g_details.address.makeOwned();
                    return VRSRV_RC_Success;
                }
                // No pause follows the last probe; the loop moves straight on to the next source.
                if (probe < kProbesPerSource) {
                    VRSRV_DEBUG(VRSRV_DEBUG_W, "VerifyConnectivity failed. Retrying %d.\n", probe);
                    // The pauses that follow are the caller's to tell.
                    if (probe == 1) {
                        char what[160];
                        // The precision limits the read to the address's own length, so no
                        // terminator is needed, and to 64 characters, so the whole text fits the
                        // buffer.
                        std::snprintf(what, sizeof what,
                                      "the BMC's virtual NIC to answer at %.*s port %d",
                                      int(std::min<size_t>(details.address.length(), 64)),
                                      details.address.data(), details.port ? details.port : 443);
                        // Announced once per source, after its first failure, as the sum of both
                        // pauses: a 500 ms pause is told as 1000. Time spent inside the probes is
                        // not included.
                        vrsrv::GetPlatform().AnnounceWait(
                            what, uint64_t(kProbesPerSource - 1) *
                                      vrsrv::GetConfig().vnicProbeRetryPauseMs);
                    }
                    vrsrv::GetPlatform().SleepMs(vrsrv::GetConfig().vnicProbeRetryPauseMs);
                }
            }
        }
        emptyDetails(g_details);
        VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::ReadyToUse : End \n");
        return VRSRV_RC_VnicConnectFailure;
    } catch (const std::exception &e) {
        // Also covers a throw while the verified details are being stored, so no partly updated
        // state remains.
        emptyDetails(g_details);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::ReadyToUse : %s\n", e.what());
        return VRSRV_RC_Exception;
    } catch (...) {
        emptyDetails(g_details);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::ReadyToUse : %s\n", "Unknown Exception");
        return VRSRV_RC_Exception;
    }
}

// Probes anew on every call, so it can block through all the retries. Failures and exceptions
// alike give an empty string.
vrsrv::String GetIPAddress()
{
    try {
        if (ReadyToUse() != VRSRV_RC_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetIPAddress(), ErrorMessage: ReadyToUse failed\n");
            return vrsrv::String();
        }
        vrsrv::String address;
        // Copied out because the next ReadyToUse() call overwrites or empties g_details.
        address.copyFrom(g_details.address.data(), g_details.address.length());
        return address;
    } catch (...) {
        return vrsrv::String();
    }
}

// Probes anew as well. Failure also returns 443, so the result alone does not tell whether the
// service answered.
int32_t GetServicePort()
{
    if (ReadyToUse() != VRSRV_RC_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetServicePort(), ErrorMessage: ReadyToUse failed\n");
        return 443;
    }
    // g_details keeps a port of 0 as it was found, so the default used for the probe is applied
    // again here.
    return g_details.port ? g_details.port : 443;
}

} // namespace VNIC
} // namespace Oxa
