// RapidJSON first: its sanitizer attribute must precede every definition.
#include "vrsrv/jsallocator.h"

#include "vrsrv/vnic.h"

#include "vrsrv/config.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/platform.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/smbios.h"
#include "vrsrv/textutil.h"
#include "vrsrv/tpmlog.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <regex>
#include <string>

namespace Oxa {
namespace VNIC {

namespace {

const char kAccountsPath[] = "/redfish/v1/AccountService/Oem/Vrn/AppAccounts/";
const char kRecreateAction[] = "/Actions/VrnOxaAppAccount.RecreateAccount/";
const char kLogClass[] = "VNIC";
const uint32_t kTokenLength = 32;
const uint32_t kHostAppIdLength = 36;
const int kProbesPerSource = 3;

// The service of the first accepted record, copied out of the table so a
// replaced table cannot leave it dangling.
struct KeptRecord {
    bool valid = false;
    HostInterfaceService service;
};

KeptRecord g_kept;
ServiceDetails g_details;
SMBIOS *g_table = nullptr;

SMBIOS &table()
{
    return g_table ? *g_table : SharedSMBIOS();
}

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

// The last four characters (all of a shorter text).
vrsrv::String tail(const vrsrv::String &text)
{
    vrsrv::String out;
    const uint32_t n = text.length();
    const uint32_t shown = n > 4 ? 4 : n;
    out.copyFrom(text.data() + n - shown, shown);
    return out;
}

bool sameTail(const vrsrv::String &a, const vrsrv::String &b)
{
    const vrsrv::String ta = tail(a), tb = tail(b);
    return ta.length() == tb.length() && std::memcmp(ta.data(), tb.data(), ta.length()) == 0;
}

bool sameText(const vrsrv::String &a, const vrsrv::String &b)
{
    return a.length() == b.length() && std::memcmp(a.data(), b.data(), a.length()) == 0;
}

// Holds a secret (password, token) and wipes it when it goes.
struct Secret {
    vrsrv::String text;
    Secret() = default;
    explicit Secret(const vrsrv::String &from) { text.copyFrom(from.data(), from.length()); }
    ~Secret() { wipe(); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    void wipe()
    {
        if (text.isOwned())
            vrsrv::ZeroBytes(text.data(), text.length());
        text.clear();
    }
    void assign(const char *bytes, uint32_t length)
    {
        wipe();
        text.copyFrom(bytes, length);
    }
};

// One account operation's tagged log lines.
class OpLog
{
public:
    OpLog(const vrsrv::String &hostAppId, const char *method)
        : m_context(hostAppId, vrsrv::String(kLogClass), vrsrv::String(method))
    {
        info("Start");
    }
    void info(const char *text) { TPMLog(m_context, TPMLOG_INFO, text); }
    void warn(const char *text) { TPMLog(m_context, TPMLOG_WARN, text); }
    void error(const char *text) { TPMLog(m_context, TPMLOG_ERROR, text); }
    void error(const vrsrv::String &text) { TPMLog(m_context, TPMLogMessage{TPMLOG_ERROR, text}); }
    void end() { info("End"); }
    // The exception answer every operation gives.
    int32_t exception(const std::exception &e)
    {
        try {
            vrsrv::String text("Generic Exception ");
            text.append(e.what());
            error(text);
        } catch (...) {
        }
        return VRSRV_RC_Exception;
    }
    int32_t unknownException()
    {
        error("Unknown Exception");
        return VRSRV_RC_Exception;
    }
    // Runs one operation's steps; an exception gives the exception answer.
    template <class Steps> int32_t guard(Steps steps) noexcept
    {
        try {
            return steps();
        } catch (const std::exception &e) {
            return exception(e);
        } catch (...) {
            return unknownException();
        }
    }

private:
    TPMLogContext m_context;
};

vrsrv::String codeText(const char *prefix, int32_t code)
{
    vrsrv::String text;
    text.format("%s: %s (%d)", prefix, vrsrv::GetErrorText(code), code);
    return text;
}

bool validLogin(const AppLoginInfo &login)
{
    return login.useAppToken ? !login.salt.isEmpty()
                             : !login.userName.isEmpty() && !login.password.isEmpty();
}

bool validIdAndName(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName)
{
    return hostAppId.length() == kHostAppIdLength && !hostAppName.isEmpty();
}

// An account Id from the BMC as one path segment: nothing in it can
// reach another resource.
void appendSegment(vrsrv::String &path, const vrsrv::String &segment)
{
    static const char kHex[] = "0123456789ABCDEF";
    const bool dots = (segment.length() == 1 && segment[0] == '.') ||
                      (segment.length() == 2 && segment[0] == '.' && segment[1] == '.');
    for (uint32_t i = 0; i < segment.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(segment[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                           (c == '.' && !dots);
        if (plain) {
            path.append(char(c));
        } else {
            path.append('%');
            path.append(kHex[c >> 4]);
            path.append(kHex[c & 15]);
        }
    }
}

// {"HostAppName":..., "HostAppId":...}, escaped by the writer.
std::string accountBody(const vrsrv::String &hostAppName, const vrsrv::String &hostAppId)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("HostAppName");
    writer.String(hostAppName.data(), hostAppName.length());
    writer.Key("HostAppId");
    writer.String(hostAppId.data(), hostAppId.length());
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A JSON body as the account operations read it: only a JSON response,
// and never null at the top.
bool parseBody(const vrsrv::HttpResponse &response, vrsrv::JSDocument &document)
{
    if (!IsJsonResponse(response))
        return false;
    document.Parse<rapidjson::kParseIterativeFlag>(response.body.data(), response.body.length());
    return !document.HasParseError() && !document.IsNull();
}

const vrsrv::JSValue *member(const vrsrv::JSValue &object, const char *name)
{
    if (!object.IsObject())
        return nullptr;
    const auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

vrsrv::String stringOf(const vrsrv::JSValue &value)
{
    vrsrv::String out;
    out.copyFrom(value.GetString(), value.GetStringLength());
    return out;
}

// The first account whose HostAppId ends like the id and whose name is
// the same; false when there is none.
bool findAccount(const AppAccountMap &accounts, const vrsrv::String &hostAppId,
                 const vrsrv::String &hostAppName, vrsrv::String &accountId)
{
    for (const auto &account : accounts) {
        if (sameTail(account.second.first, hostAppId) &&
            sameText(account.second.second, hostAppName)) {
            accountId.copyFrom(account.first.data(), uint32_t(account.first.size()));
            return true;
        }
    }
    return false;
}

const std::regex &ipv4Pattern()
{
    static const std::regex pattern("^((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\\.){3}(25[0-5]|"
                                    "2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])$",
                                    std::regex::ECMAScript);
    return pattern;
}

const std::regex &ipv6Pattern()
{
    static const std::regex pattern("^([a-fA-F0-9]{1,4}:){7}[a-fA-F0-9]{1,4}$",
                                    std::regex::ECMAScript);
    return pattern;
}

// The leading decimal digits of a text; false above 65535.
bool parsePort(const char *text, int &port)
{
    long value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 65535)
            return false;
    }
    port = int(value);
    return true;
}

void closeSocket(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

} // namespace

int ParseHostInterface(const uint8_t *record, uint32_t available, HostInterfaceService &service)
{
    service = HostInterfaceService();
    auto byteAt = [&](uint32_t offset) -> uint8_t {
        return record && offset < available ? record[offset] : 0;
    };
    const uint32_t n = byteAt(5);
    if (byteAt(4) != 0x40 || n == 0)
        return HOST_INTERFACE_NOT_NETWORK;
    if (byteAt(6) != 2 || n <= 7)
        return HOST_INTERFACE_NOT_USB;
    const uint32_t count = byteAt(6 + n);
    uint32_t position = 7 + n;
    for (uint32_t i = 0; i < count; ++i) {
        // A protocol record must lie wholly inside the formatted area.
        if (position + 2 > available)
            break;
        const uint8_t type = record[position];
        const uint32_t length = record[position + 1];
        if (position + 2 + length > available)
            break;
        const uint8_t *data = record + position + 2;
        if (type == 4 && length > 91 && data[51] == 1) {
            service.addressFormat = data[51];
            std::memcpy(service.address, data + 52, sizeof service.address);
            service.port = uint16_t(data[84] | data[85] << 8);
            return HOST_INTERFACE_ACCEPTED;
        }
        position += 2 + length;
    }
    return HOST_INTERFACE_NO_IPV4;
}

void SetSMBIOSTable(SMBIOS *smbios)
{
    g_table = smbios;
    g_kept = KeptRecord();
}

bool Exists()
{
    try {
        if (g_kept.valid)
            return true;
        SMBIOS &smbios = table();
        const uint8_t *record = smbios.GetRecordByType(42, 0);
        if (!record) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "VNIC::Exists, ErrorMessage: No Type 42 SMBIOS Record present\n");
            return false;
        }
        // The formatted area, cut at the table end.
        const uint8_t *end = smbios.GetTable() + smbios.GetTableLength();
        uint32_t available = smbios.HasField(record, 1, 1) ? record[1] : 0;
        if (record + available > end)
            available = uint32_t(end - record);
        HostInterfaceService service;
        switch (ParseHostInterface(record, available, service)) {
        case HOST_INTERFACE_ACCEPTED:
            g_kept.service = service;
            g_kept.valid = true;
            return true;
        case HOST_INTERFACE_NOT_NETWORK:
            VRSRV_DEBUG(
                VRSRV_DEBUG_E,
                "VNIC::Exists, ErrorMessage: Type 42 SMBIOS Record, Not a Network Interface\n");
            return false;
        case HOST_INTERFACE_NOT_USB:
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "VNIC::Exists, ErrorMessage: Type 42 SMBIOS Record, Not a USB Interface\n");
            return false;
        default:
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::Exists, ErrorMessage: No IPv4 protocol\n");
            return false;
        }
    } catch (const std::exception &e) {
        g_kept = KeptRecord();
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::Exists(), ErrorMessage: Generic Exception %s\n",
                    e.what());
        return false;
    } catch (...) {
        g_kept = KeptRecord();
        return false;
    }
}

void FormatAddress(int ipFormat, const uint8_t *address, vrsrv::String &out)
{
    if (!address)
        return;
    try {
        if (ipFormat == IP_FORMAT_IPV4) {
            out.format("%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
        } else if (ipFormat == IP_FORMAT_IPV6) {
            char text[64];
            if (inet_ntop(AF_INET6, address, text, sizeof text))
                out.assignCString(text);
            else
                out.assignCString("[0::0]");
            out.makeOwned();
        }
    } catch (...) {
        // Out of memory: the output stays as it was.
    }
}

int GetIPFormat(const vrsrv::String &address)
{
    try {
        const std::string text = toStd(address);
        if (std::regex_match(text, ipv4Pattern()))
            return IP_FORMAT_IPV4;
        if (std::regex_match(text, ipv6Pattern()))
            return IP_FORMAT_IPV6;
        return IP_FORMAT_UNKNOWN;
    } catch (const std::exception &e) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetIPFormat(), ErrorMessage: %s\n", e.what());
        return IP_FORMAT_UNKNOWN;
    } catch (...) {
        return IP_FORMAT_UNKNOWN;
    }
}

namespace {
void serviceDetails(int source, ServiceDetails &details, bool &found);
} // namespace

void GetServiceDetails(int source, ServiceDetails &details, bool &found)
{
    emptyDetails(details);
    found = false;
    try {
        serviceDetails(source, details, found);
    } catch (const std::exception &e) {
        emptyDetails(details);
        found = false;
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetServiceDetails(), ErrorMessage: %s\n", e.what());
    } catch (...) {
        emptyDetails(details);
        found = false;
    }
}

namespace {

void serviceDetails(int source, ServiceDetails &details, bool &found)
{
    if (source == SOURCE_SMBIOS) {
        VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::GetServiceDetails(), Using SMBIOS\n");
        if (!Exists()) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetServiceDetails(), ErrorMessage: %s\n",
                        "VNIC::Exists returned false");
            return;
        }
        const HostInterfaceService &service = g_kept.service;
        if (service.addressFormat == 1)
            details.ipFormat = IP_FORMAT_IPV4;
        else if (service.addressFormat == 2)
            details.ipFormat = IP_FORMAT_IPV6;
        else
            return;
        FormatAddress(details.ipFormat, service.address, details.address);
        details.port = service.port ? service.port : 443;
        found = true;
    } else if (source == SOURCE_DEFAULT) {
        VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::GetServiceDetails(), Using DefaultIP\n");
        const std::string &address = vrsrv::GetConfig().vnicDefaultAddress;
        // No default set: nothing is guessed.
        if (address.empty()) {
            VRSRV_DEBUG(VRSRV_DEBUG_W, "VNIC::GetServiceDetails(), WarnMessage: %s\n",
                        "No default address set");
            return;
        }
        vrsrv::String text;
        text.copyFrom(address.data(), uint32_t(address.size()));
        const int format = GetIPFormat(text);
        if (format == IP_FORMAT_UNKNOWN) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetServiceDetails(), ErrorMessage: %s, value:%s\n",
                        "Unknown IP Format in the default address setting", address.c_str());
            return;
        }
        details.ipFormat = format;
        details.address = text;
        details.port = 443;
        found = true;
    } else if (source == SOURCE_ENVIRONMENT) {
        VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::GetServiceDetails(), Using EnvVariable\n");
        const char *ip = std::getenv("VRN_VNIC_SERVICE_IP");
        if (!ip) {
            VRSRV_DEBUG(VRSRV_DEBUG_W, "VNIC::GetServiceDetails(), WarnMessage: %s\n",
                        "Environment Variable: VRN_VNIC_SERVICE_IP not found");
            return;
        }
        vrsrv::String text;
        text.copyFrom(ip, uint32_t(std::strlen(ip)));
        const int format = GetIPFormat(text);
        if (format == IP_FORMAT_UNKNOWN) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetServiceDetails(), ErrorMessage: %s, value:%s\n",
                        "Unknown IP Format in Environment Variable: VRN_VNIC_SERVICE_IP", ip);
            return;
        }
        int port = 443;
        const char *portText = std::getenv("VRN_VNIC_SERVICE_PORT");
        if (!portText) {
            VRSRV_DEBUG(VRSRV_DEBUG_W, "VNIC::GetServiceDetails(), WarnMessage: %s\n",
                        "Environment Variable: VRN_VNIC_SERVICE_PORT not found, using default");
        } else if (!parsePort(portText, port)) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetServiceDetails(), ErrorMessage: %s, value:%s\n",
                        "Port out of range in Environment Variable: VRN_VNIC_SERVICE_PORT",
                        portText);
            return;
        }
        details.ipFormat = format;
        details.address = text;
        details.port = port;
        found = true;
    }
}

} // namespace

bool VerifyConnectivity(const ServiceDetails &details)
{
    std::string address;
    try {
        address = toStd(details.address);
    } catch (...) {
        return false;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::VerifyConnectivity() %s:%d\n", address.c_str(), details.port);
    const uint16_t port = uint16_t(details.port == 0 ? 443 : details.port);

    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    socklen_t length = 0;
    int family = 0;
    if (details.ipFormat == IP_FORMAT_IPV4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = family = AF_INET;
        in->sin_port = htons(port);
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
    if (errno != EINPROGRESS) {
        const int error = errno;
        closeSocket(fd);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::VerifyConnectivity(), ErrorMessage: Failed, %s\n",
                    std::strerror(error));
        return false;
    }

    const uint32_t timeoutMs = vrsrv::GetConfig().vnicProbeTimeoutMs;
    VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::VerifyConnectivity(), InProgress, time(%u)s\n",
                (timeoutMs + 999) / 1000);
    pollfd watch;
    watch.fd = fd;
    watch.events = POLLOUT;
    watch.revents = 0;
    const uint64_t start = vrsrv::GetPlatform().MonotonicMs();
    int ready;
    for (;;) {
        const uint64_t spent = vrsrv::GetPlatform().MonotonicMs() - start;
        const uint64_t left = spent >= timeoutMs ? 0 : timeoutMs - spent;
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

int32_t ReadyToUse()
{
    try {
        VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::ReadyToUse : Start \n");
        if (::geteuid() != 0) {
            emptyDetails(g_details);
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::ReadyToUse : Not running as root on Linux.\n");
            return VRSRV_RC_InsufficientPrivileges;
        }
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
                    g_details.address.makeOwned();
                    return VRSRV_RC_Success;
                }
                if (probe < kProbesPerSource) {
                    VRSRV_DEBUG(VRSRV_DEBUG_W, "VerifyConnectivity failed. Retrying %d.\n", probe);
                    vrsrv::GetPlatform().SleepMs(vrsrv::GetConfig().vnicProbeRetryPauseMs);
                }
            }
        }
        emptyDetails(g_details);
        VRSRV_DEBUG(VRSRV_DEBUG_I, "VNIC::ReadyToUse : End \n");
        return VRSRV_RC_VnicConnectFailure;
    } catch (const std::exception &e) {
        emptyDetails(g_details);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::ReadyToUse : %s\n", e.what());
        return VRSRV_RC_Exception;
    } catch (...) {
        emptyDetails(g_details);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::ReadyToUse : %s\n", "Unknown Exception");
        return VRSRV_RC_Exception;
    }
}

vrsrv::String GetIPAddress()
{
    try {
        if (ReadyToUse() != VRSRV_RC_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetIPAddress(), ErrorMessage: ReadyToUse failed\n");
            return vrsrv::String();
        }
        vrsrv::String address;
        address.copyFrom(g_details.address.data(), g_details.address.length());
        return address;
    } catch (...) {
        return vrsrv::String();
    }
}

int32_t GetServicePort()
{
    if (ReadyToUse() != VRSRV_RC_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetServicePort(), ErrorMessage: ReadyToUse failed\n");
        return 443;
    }
    return g_details.port ? g_details.port : 443;
}

// Application accounts.

int32_t IsValidRedfishResponse(const vrsrv::String &hostAppId, const vrsrv::HttpResponse &response)
{
    try {
        OpLog log(hostAppId, "IsValidRedfishResponse");
        if (!IsJsonResponse(response)) {
            log.error("Response is not JSON Format");
            return VRSRV_RC_InvalidDataFormat;
        }
        if (response.statusCode >= 200 && response.statusCode <= 206) {
            log.end();
            return VRSRV_RC_Success;
        }
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "VNIC::IsValidRedfishResponse: hostAppId:%s ERROR: Response not OK, %d\n",
                    tail(hostAppId).c_str(), response.statusCode);
        return VRSRV_RC_HttpErrorStatus;
    } catch (...) {
        return VRSRV_RC_Exception;
    }
}

int32_t RedfishLogin(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                     const AppLoginInfo &login, redfish::Client &client)
{
    OpLog log(hostAppId, "RedfishLogin");
    return log.guard([&]() -> int32_t {
        int32_t rc = ReadyToUse();
        if (rc != VRSRV_RC_Success) {
            log.error("ReadyToUse failed");
            return rc;
        }
        rc = client.SetServerName("vnic:");
        if (rc != VRSRV_RC_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::RedfishLogin: SetServerName failed, %s (%d)\n",
                        vrsrv::GetErrorText(rc), rc);
            return rc;
        }
        if (login.useAppToken) {
            rc = client.Login(hostAppId, hostAppName, login.salt);
            if (rc != VRSRV_RC_Success) {
                log.error(codeText("VNIC::RedfishLogin with salt: Redfish login failed", rc));
                return rc;
            }
        } else {
            // Zero-terminated copies for the client, wiped afterwards.
            Secret user(login.userName), password(login.password);
            rc = client.Login(user.text.c_str(), password.text.c_str());
            if (rc != VRSRV_RC_Success) {
                log.error(
                    codeText("VNIC::RedfishLogin with UID and PWD: Redfish login failed", rc));
                return rc;
            }
        }
        log.end();
        return VRSRV_RC_Success;
    });
}

int32_t GetAppAccountIdsFromOXA(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                                const AppLoginInfo &login, redfish::Client &client,
                                AppAccountMap &accounts)
{
    OpLog log(hostAppId, "GetAppAccountIdsFromOXA");
    const int32_t rc = log.guard([&]() -> int32_t {
        accounts.clear();
        int32_t rc = RedfishLogin(hostAppId, hostAppName, login, client);
        if (rc != VRSRV_RC_Success) {
            log.error("RedfishLogin failed");
            return rc;
        }
        const std::string path = std::string(kAccountsPath) + "?$expand=.";
        vrsrv::HttpResponse response;
        rc = client.Transaction("GET", path.c_str(), nullptr, nullptr, 0, response);
        if (rc != VRSRV_RC_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "VNIC::GetAppAccountIdsFromOXA : ERROR: Get %s failed: %s (%d)\n",
                        path.c_str(), vrsrv::GetErrorText(rc), rc);
            return rc;
        }
        rc = IsValidRedfishResponse(hostAppId, response);
        if (rc != VRSRV_RC_Success) {
            log.error("IsValidRedfishResponse failed");
            return rc;
        }
        vrsrv::JSDocument document;
        if (!parseBody(response, document)) {
            log.error("GetJSON failed, Invalid JSON");
            return VRSRV_RC_InvalidDataFormat;
        }
        const vrsrv::JSValue *members = member(document, "Members");
        if (!members || !members->IsArray()) {
            log.error("\"Members\" not found or is not an array in the response.");
            return VRSRV_RC_InvalidData;
        }
        for (const vrsrv::JSValue &element : members->GetArray()) {
            const vrsrv::JSValue *id = member(element, "Id");
            const vrsrv::JSValue *appId = member(element, "HostAppId");
            const vrsrv::JSValue *appName = member(element, "HostAppName");
            if (!id || !appId || !appName || !id->IsString() || !appId->IsString() ||
                !appName->IsString())
                continue;
            accounts[std::string(id->GetString(), id->GetStringLength())] =
                std::make_pair(stringOf(*appId), stringOf(*appName));
        }
        log.end();
        return VRSRV_RC_Success;
    });
    // Nothing half-read is handed out.
    if (rc == VRSRV_RC_Exception)
        accounts.clear();
    return rc;
}

int32_t GetAppIdsFromOXA(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                         const AppLoginInfo &login,
                         std::vector<std::pair<vrsrv::String, vrsrv::String>> &ids)
{
    OpLog log(hostAppId, "GetAppIdsFromOXA");
    return log.guard([&]() -> int32_t {
        AppAccountMap accounts;
        int32_t rc;
        {
            redfish::Client client;
            rc = GetAppAccountIdsFromOXA(hostAppId, hostAppName, login, client, accounts);
        }
        if (rc != VRSRV_RC_Success) {
            log.error("GetAppAccountsFromOXA failed");
            return rc;
        }
        for (const auto &account : accounts)
            ids.push_back(account.second);
        log.end();
        return VRSRV_RC_Success;
    });
}

int32_t AppIdExistsInOXA(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                         const AppLoginInfo &login, bool &exists)
{
    OpLog log(hostAppId, "AppIdExistsInOXA");
    return log.guard([&]() -> int32_t {
        exists = false;
        std::vector<std::pair<vrsrv::String, vrsrv::String>> ids;
        const int32_t rc = GetAppIdsFromOXA(hostAppId, hostAppName, login, ids);
        if (rc != VRSRV_RC_Success) {
            log.error("GetAppIdsFromOXA failed");
            return rc;
        }
        for (const auto &id : ids)
            if (sameTail(id.first, hostAppId))
                exists = true;
        log.info(exists ? "Success : AppId Present in OXA" : "Success : AppId not Present in OXA");
        log.end();
        return VRSRV_RC_Success;
    });
}

int32_t IsHostAppRegisteredWithTPMAndOxa(const vrsrv::String &hostAppId,
                                         const vrsrv::String &hostAppName,
                                         const AppLoginInfo &login, bool &registered)
{
    OpLog log(hostAppId, "IsHostAppRegisteredWithTPMAndOxa");
    return log.guard([&]() -> int32_t {
        registered = false;
        if (!validIdAndName(hostAppId, hostAppName) || !validLogin(login)) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        bool inTpm = false, inOxa = false;
        int32_t rc = AppIdExistsInTPM(hostAppId, inTpm);
        if (rc != VRSRV_RC_Success) {
            log.error("AppIdExistsInTPM failed");
            return rc;
        }
        rc = AppIdExistsInOXA(hostAppId, hostAppName, login, inOxa);
        if (rc != VRSRV_RC_Success) {
            log.error("appIdExistsInOXA failed");
            return rc;
        }
        if (inTpm && inOxa) {
            registered = true;
            log.info("Success : AppId Present in both OXA and TPM");
        } else if (!inTpm && !inOxa) {
            log.info("Success : AppId not Present in both OXA and TPM");
        } else if (inTpm) {
            log.error("AppId Present in TPM but not in OXA");
            return VRSRV_RC_AppIdPresentInTpm;
        } else {
            log.error("AppId Present in Oxa but not in TPM");
            return VRSRV_RC_AppIdPresentInOxa;
        }
        log.end();
        return VRSRV_RC_Success;
    });
}

int32_t RemoveAppTokenOXA(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                          const AppLoginInfo &login)
{
    OpLog log(hostAppId, "RemoveAppTokenOXA");
    return log.guard([&]() -> int32_t {
        redfish::Client client;
        AppAccountMap accounts;
        int32_t rc = GetAppAccountIdsFromOXA(hostAppId, hostAppName, login, client, accounts);
        if (rc != VRSRV_RC_Success) {
            log.error("GetAppAccountsFromOXA failed");
            return rc;
        }
        vrsrv::String accountId;
        if (!findAccount(accounts, hostAppId, hostAppName, accountId)) {
            log.error("AppId not present in Oxa");
            return VRSRV_RC_Success;
        }
        vrsrv::String path(kAccountsPath);
        appendSegment(path, accountId);
        path.append('/');
        vrsrv::HttpResponse response;
        rc = client.Transaction("DELETE", path.c_str(), nullptr, nullptr, 0, response);
        if (rc != VRSRV_RC_Success) {
            vrsrv::String text;
            text.format("Delete %s failed: %s (%d)", path.c_str(), vrsrv::GetErrorText(rc), rc);
            log.error(text);
            return rc;
        }
        rc = IsValidRedfishResponse(hostAppId, response);
        if (rc != VRSRV_RC_Success) {
            log.error("IsValidRedfishResponse failed");
            return rc;
        }
        log.end();
        return VRSRV_RC_Success;
    });
}

int32_t RemoveAppToken(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                       const AppLoginInfo &login)
{
    OpLog log(hostAppId, "RemoveAppToken");
    return log.guard([&]() -> int32_t {
        if (!validIdAndName(hostAppId, hostAppName) || !validLogin(login)) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        // The TPM slot goes even when the BMC account cannot.
        if (RemoveAppTokenOXA(hostAppId, hostAppName, login) != VRSRV_RC_Success)
            log.warn("RemoveAppTokenOXA failed");
        const int32_t rc = RemoveAppTokenTPM(hostAppId);
        if (rc != VRSRV_RC_Success) {
            log.error("RemoveAppTokenTPM failed");
            return rc;
        }
        log.end();
        return VRSRV_RC_Success;
    });
}

int32_t RemoveAppToken(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                       const vrsrv::String &salt)
{
    OpLog log(hostAppId, "RemoveAppToken(salt)");
    return log.guard([&]() -> int32_t {
        AppLoginInfo login;
        login.salt = salt;
        login.useAppToken = true;
        const int32_t rc = RemoveAppToken(hostAppId, hostAppName, login);
        if (rc == VRSRV_RC_Success)
            log.end();
        return rc;
    });
}

int32_t ReactivateAppToken(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                           const vrsrv::String &salt, const vrsrv::String &userName,
                           const vrsrv::String &password)
{
    OpLog log(hostAppId, "ReactivateAppToken");
    return log.guard([&]() -> int32_t {
        if (!validIdAndName(hostAppId, hostAppName) || salt.isEmpty() || userName.isEmpty() ||
            password.isEmpty()) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        AppLoginInfo login;
        login.salt = salt;
        login.userName = userName;
        login.password = password;
        login.useAppToken = false;

        redfish::Client client;
        AppAccountMap accounts;
        int32_t rc = GetAppAccountIdsFromOXA(hostAppId, hostAppName, login, client, accounts);
        if (rc != VRSRV_RC_Success) {
            log.error("ReactivateAppToken GetAppAccountsFromOXA failed");
            return rc;
        }
        vrsrv::String accountId;
        if (!findAccount(accounts, hostAppId, hostAppName, accountId)) {
            log.error("AppId not present in Oxa to regenerate taken");
            return VRSRV_RC_AppIdPresentInOxa;
        }
        log.info("App account id found");

        vrsrv::String path(kAccountsPath);
        appendSegment(path, accountId);
        path.append(kRecreateAction);
        const std::string body = accountBody(hostAppName, hostAppId);
        vrsrv::HttpResponse response;
        rc = client.Post(path.c_str(), body.c_str(), response);
        if (rc != VRSRV_RC_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "VNIC::ReactivateAppToken :hostAppId:%s Redfish Post failed: %s (%d)\n",
                        tail(hostAppId).c_str(), vrsrv::GetErrorText(rc), rc);
            return rc;
        }
        rc = IsValidRedfishResponse(hostAppId, response);
        if (rc != VRSRV_RC_Success) {
            log.error("VNIC::ReactivateAppToken IsValidRedfishResponse failed");
            return rc;
        }
        vrsrv::JSDocument document;
        const bool parsed = parseBody(response, document);
        // The body carries the new token: wiped once read.
        if (response.body.isOwned())
            vrsrv::ZeroBytes(response.body.data(), response.body.length());
        if (!parsed) {
            log.error("VNIC::ReactivateAppToken GetJSON failed, Invalid JSON");
            return VRSRV_RC_InvalidDataFormat;
        }
        const vrsrv::JSValue *error = member(document, "error");
        if (!error || !error->IsObject()) {
            log.error("\"error\" not found in the response.");
            return VRSRV_RC_InvalidData;
        }
        const vrsrv::JSValue *info = member(*error, "@Message.ExtendedInfo");
        if (!info || !info->IsArray()) {
            log.error("\"Message.ExtendedInfo\" not found in the response.");
            return VRSRV_RC_InvalidData;
        }
        Secret token;
        for (const vrsrv::JSValue &element : info->GetArray()) {
            const vrsrv::JSValue *args = member(element, "MessageArgs");
            if (!args || !args->IsArray())
                continue;
            for (const vrsrv::JSValue &arg : args->GetArray()) {
                if (!arg.IsString() || arg.GetStringLength() != kTokenLength)
                    continue;
                token.assign(arg.GetString(), arg.GetStringLength());
                // Only the last four characters are shown.
                std::string masked = "Successfully received reactivated AppToken from Oxa ";
                masked.append(kTokenLength - 4, '*');
                masked.append(arg.GetString() + kTokenLength - 4, 4);
                log.info(masked.c_str());
            }
        }
        if (token.text.isEmpty()) {
            log.error("Reactivated AppToken not found in Oxa Reponse");
            return VRSRV_RC_NotFound;
        }
        rc = SaveAppToken(hostAppId, token.text, salt);
        if (rc != VRSRV_RC_Success) {
            log.error("ReactivateAppToken SaveAppToken failed for recreated app account");
            return rc;
        }
        VRSRV_DEBUG(VRSRV_DEBUG_I, "Recreated appToken saved successfully\n");
        log.end();
        return VRSRV_RC_Success;
    });
}

int32_t GenerateAndSaveAppToken(const vrsrv::String &hostAppId, const vrsrv::String &hostAppName,
                                const vrsrv::String &salt, const vrsrv::String &userName,
                                const vrsrv::String &password)
{
    OpLog log(hostAppId, "GenerateAndSaveAppToken");
    return log.guard([&]() -> int32_t {
        if (!validIdAndName(hostAppId, hostAppName) || salt.isEmpty() || userName.isEmpty() ||
            password.isEmpty()) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        AppLoginInfo login;
        login.userName = userName;
        login.password = password;
        login.useAppToken = false;

        bool registered = false;
        int32_t rc = IsHostAppRegisteredWithTPMAndOxa(hostAppId, hostAppName, login, registered);
        if (rc != VRSRV_RC_Success) {
            log.error("IsHostAppRegisteredWithTPMAndOxa failed");
            return rc;
        }
        if (registered) {
            log.error("AppId already registered! Cannot Proceed");
            return VRSRV_RC_AppIdAlreadyRegistered;
        }

        redfish::Client client;
        rc = RedfishLogin(hostAppId, hostAppName, login, client);
        if (rc != VRSRV_RC_Success) {
            log.error("RedfishLogin failed");
            return rc;
        }
        const std::string body = accountBody(hostAppName, hostAppId);
        vrsrv::HttpResponse response;
        rc = client.Post(kAccountsPath, body.c_str(), response);
        if (rc != VRSRV_RC_Success) {
            VRSRV_DEBUG(
                VRSRV_DEBUG_E,
                "VNIC::GenerateAndSaveAppToken :hostAppId:%s Redfish Post failed: %s (%d)\n",
                tail(hostAppId).c_str(), vrsrv::GetErrorText(rc), rc);
            return rc;
        }
        rc = IsValidRedfishResponse(hostAppId, response);
        if (rc != VRSRV_RC_Success) {
            log.error("IsValidRedfishResponse failed");
            return rc;
        }
        Secret token(response.headers.get("X-Auth-AppToken"));
        if (token.text.isEmpty()) {
            log.error("App Token not found in Oxa Reponse");
            return VRSRV_RC_NotFound;
        }
        rc = SaveAppToken(hostAppId, token.text, salt);
        if (rc != VRSRV_RC_Success) {
            log.error("SaveAppToken Failed");
            return rc;
        }
        log.end();
        return VRSRV_RC_Success;
    });
}

// The TPM side.

int32_t SaveAppToken(const vrsrv::String &hostAppId, const vrsrv::String &token,
                     const vrsrv::String &salt)
{
    OpLog log(hostAppId, "SaveAppToken");
    const int32_t rc = log.guard([&]() -> int32_t {
        std::unique_ptr<TPMUtility> store = CreateTPMUtility();
        return TPMRequestHandler::SaveAppToken(store.get(), hostAppId, token, salt);
    });
    log.end();
    return rc;
}

int32_t RemoveAppTokenTPM(const vrsrv::String &hostAppId)
{
    OpLog log(hostAppId, "RemoveAppTokenTPM");
    const int32_t rc = log.guard([&]() -> int32_t {
        std::unique_ptr<TPMUtility> store = CreateTPMUtility();
        return TPMRequestHandler::RemoveAppToken(store.get(), hostAppId);
    });
    log.end();
    return rc;
}

int32_t GetAppIdsInTPM(const vrsrv::String &hostAppId, std::vector<vrsrv::String> &ids)
{
    OpLog log(hostAppId, "GetAppIdsInTPM");
    const int32_t rc = log.guard([&]() -> int32_t {
        ids.clear();
        std::unique_ptr<TPMUtility> store = CreateTPMUtility();
        return TPMRequestHandler::GetAppIdsInBlob(store.get(), hostAppId, ids);
    });
    if (rc != VRSRV_RC_Success)
        ids.clear();
    log.end();
    return rc;
}

int32_t AppIdExistsInTPM(const vrsrv::String &hostAppId, bool &exists)
{
    OpLog log(hostAppId, "AppIdExistsInTPM");
    return log.guard([&]() -> int32_t {
        exists = false;
        if (hostAppId.length() != kHostAppIdLength) {
            log.error("InvalidParameter");
            return VRSRV_RC_InvalidParameter;
        }
        std::vector<vrsrv::String> ids;
        const int32_t rc = GetAppIdsInTPM(hostAppId, ids);
        if (rc != VRSRV_RC_Success) {
            log.error("GetAppIdsInTPM failed");
            return rc;
        }
        for (const vrsrv::String &id : ids)
            if (sameText(id, hostAppId))
                exists = true;
        if (exists)
            log.info("AppId Present");
        log.end();
        return VRSRV_RC_Success;
    });
}

} // namespace VNIC
} // namespace Oxa
