// Where the virtual NIC's Redfish service is: the SMBIOS host-interface
// record and the address sources.
#include "vrsrv/vnic.h"

#include "vrsrv/config.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/smbios.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <regex>
#include <string>

namespace Oxa {
namespace VNIC {

namespace {

// The service of the first accepted record, copied out of the table so a
// replaced table cannot leave it dangling.
struct KeptRecord {
    // True only while service holds an accepted record; Exists sets it, and a table change or an
    // exception resets it.
    bool valid = false;
    HostInterfaceService service;
};

KeptRecord g_kept;
// Borrowed, never deleted here, so a table that is set must stay alive until another one or null
// replaces it. Null selects the shared table.
SMBIOS *g_table = nullptr;

SMBIOS &table()
{
    return g_table ? *g_table : SharedSMBIOS();
}

// The state callers see whenever no service was found.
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

const std::regex &ipv4Pattern()
{
    static const std::regex pattern("^((25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\\.){3}(25[0-5]|"
                                    "2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])$",
                                    std::regex::ECMAScript);
    return pattern;
}

// Needs all eight groups written out, so a shortened form such as "fe80::1" does not match.
const std::regex &ipv6Pattern()
{
    static const std::regex pattern("^([a-fA-F0-9]{1,4}:){7}[a-fA-F0-9]{1,4}$",
                                    std::regex::ECMAScript);
    return pattern;
}

// The leading decimal digits of a text; false above 65535.
bool parsePort(const char *text, int &port)
{
    // Reading stops at the first non-digit: "8443x" gives 8443, and a text with no leading digit
    // gives 0. On failure port is left untouched.
    long value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 65535)
            return false;
    }
    port = int(value);
    return true;
}

} // namespace

// Byte 4 is the interface type, byte 5 the length n of the interface data that starts at byte 6.
// The protocol count follows at 6 + n and the first protocol record at 7 + n; with n = 8 these are
// bytes 14 and 15. The service is reset first, so it is filled only when the result is
// HOST_INTERFACE_ACCEPTED.
int ParseHostInterface(const uint8_t *record, uint32_t available, HostInterfaceService &service)
{
    service = HostInterfaceService();
    // Reading absent bytes as 0 lets the header checks double as length checks: a null or very
    // short record ends as HOST_INTERFACE_NOT_NETWORK.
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
        // A record that is cut off ends the walk, since the position of the next one could not be
        // relied on; the result is then HOST_INTERFACE_NO_IPV4.
        if (position + 2 + length > available)
            break;
        const uint8_t *data = record + position + 2;
        // The length test comes first and guarantees at least 92 data bytes, which covers the
        // reads up to data[85] below. Records of another type, length or address format are
        // stepped over.
        if (type == 4 && length > 91 && data[51] == 1) {
            service.addressFormat = data[51];
            std::memcpy(service.address, data + 52, sizeof service.address);
            // The port is stored low byte first: 0xBB, 0x01 gives 187 + 256 = 443.
            service.port = uint16_t(data[84] | data[85] << 8);
            return HOST_INTERFACE_ACCEPTED;
        }
        // The two header bytes, type and length, are not counted in length.
        position += 2 + length;
    }
    return HOST_INTERFACE_NO_IPV4;
}

void SetSMBIOSTable(SMBIOS *smbios)
{
    g_table = smbios;
    // Drops the service of the previous table, so the next Exists call walks the new one.
    g_kept = KeptRecord();
}

bool Exists()
{
    try {
        // Only success is remembered; after a failure the next call looks again.
        if (g_kept.valid)
            return true;
        SMBIOS &smbios = table();
        // Just this one record is examined; when it is rejected, no further type-42 record is
        // tried.
        const uint8_t *record = smbios.GetRecordByType(42, 0);
        if (!record) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "VNIC::Exists, ErrorMessage: No Type 42 SMBIOS Record present\n");
            return false;
        }
        // The formatted area, cut at the table end.
        const uint8_t *end = smbios.GetTable() + smbios.GetTableLength();
        // Byte 1 holds the record's length and is read only if it lies inside the table. Otherwise
        // 0 is passed on, which the parser reports as not a network interface.
        uint32_t available = smbios.HasField(record, 1, 1) ? record[1] : 0;
        // A record claiming 120 bytes with 100 left in the table is cut to 100.
        if (record + available > end)
            available = uint32_t(end - record);
        HostInterfaceService service;
        switch (ParseHostInterface(record, available, service)) {
        case HOST_INTERFACE_ACCEPTED:
            // The service is stored before valid is set, as GetServiceDetails reads it on the
            // strength of Exists returning true.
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
    // A null address leaves the output unchanged, as does a format other than the two handled
    // below.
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
            // The text buffer ends with this block, so the output has to hold its own bytes before
            // then.
            out.makeOwned();
        }
    } catch (...) {
        // Out of memory: the output stays as it was.
    }
}

int GetIPFormat(const vrsrv::String &address)
{
    // The patterns are tried on the whole text, IPv4 first. Building or matching a regex can
    // throw, and that too is reported as unknown.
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
    // Resetting first means that every early return in serviceDetails leaves empty details and
    // found false; an unlisted source ends the same way.
    emptyDetails(details);
    found = false;
    try {
        serviceDetails(source, details, found);
    } catch (const std::exception &e) {
        // The throw may have come after some fields were filled, so they are emptied again.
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
        // Must run before g_kept.service is read, because it is the call that fills it.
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
        // ipFormat has to be set by now, since it selects how the address bytes are written.
        FormatAddress(details.ipFormat, service.address, details.address);
        // A record with port 0 gets the default 443.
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
        // The format is settled before details is touched, so a bad setting leaves it empty.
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
        // Copied before the second getenv call, which is allowed to overwrite the text returned by
        // the first.
        vrsrv::String text;
        text.copyFrom(ip, uint32_t(std::strlen(ip)));
        const int format = GetIPFormat(text);
        if (format == IP_FORMAT_UNKNOWN) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "VNIC::GetServiceDetails(), ErrorMessage: %s, value:%s\n",
                        "Unknown IP Format in Environment Variable: VRN_VNIC_SERVICE_IP", ip);
            return;
        }
        // Stays 443 when the port variable is unset. A value above 65535 gives no service at all
        // instead of falling back to the default.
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
        // Filled only once both address and port have passed, so a bad port cannot leave a usable
        // address behind.
        details.ipFormat = format;
        details.address = text;
        details.port = port;
        found = true;
    }
}

} // namespace

} // namespace VNIC
} // namespace Oxa
