/*
 * Finds out which generation of BMC the host has and, for some types, its security state.
 * DetectOXA first matches PCI ids under sysfs and, if that gives no type, reads the Redfish
 * service root over the virtual NIC. A channel-attached type, or generation 5 or 6, is then
 * settled by asking the BMC over the channel, after which the security state is read. The steps
 * share one oxaType: each leaves its finding there and the next is chosen by it, so a success code
 * alone does not mean a type was found.
 */
#include "vrsrv/detectoxa.h"
// First: it wraps RapidJSON in attributes that must precede the standard headers.
#include "vrsrv/jsallocator.h"

#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/httpresponse.h"
#include "vrsrv/oxastatus.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tpmlog.h"
#include "vrsrv/vnic.h"

#include <dirent.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace UTIL {

namespace {

const char kPciDevices[] = "/sys/bus/pci/devices/";
const char kClassName[] = "UTIL";
const uint32_t kHostAppIdLength = 36;

// The maker's PCI identifiers as the kernel shows them. A function is the
// BMC's when each of its four ids is in one list; the ids are looked up
// one by one, the lists do not pair a vendor with a device.
const char *const kVnicGenerationIds[] = {
    "0x1f7a", // vendor ids
    "0x1f7b",
    "0x2c10", // the BMC's host-side functions
    "0x2c11",
    "0x07a7", // subsystem: the virtual-NIC generation
};
// Differs from the list above only in the subsystem ids, which therefore decide the type.
const char *const kChannelGenerationIds[] = {
    "0x1f7a", // vendor ids
    "0x1f7b",
    "0x2c10", // the BMC's host-side functions
    "0x2c11",
    "0x05a5", // subsystems: channel-attached generations
    "0x06a6",
};
const char *const kIdFiles[] = {"/vendor", "/device", "/subsystem_vendor", "/subsystem_device"};

void log(const TPMLogContext &context, int32_t kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void log(const TPMLogContext &context, int32_t kind, const char *format, ...)
{
    // Logging must not change the outcome of a detection: an exception raised while formatting or
    // writing is dropped. The handlers further down rely on this, as they log while dealing with
    // another exception.
    try {
        TPMLogMessage message{kind, vrsrv::String()};
        va_list args;
        va_start(args, format);
        message.text.appendFormatV(format, args);
        va_end(args);
        TPMLog(context, message);
    } catch (...) {
    }
}

// The comparison is exact, so ids must arrive in lower case and without a line break, as
// readIdFile leaves them.
template <size_t N> bool inList(const char *const (&list)[N], const std::string &id)
{
    for (const char *entry : list)
        if (id == entry)
            return true;
    return false;
}

// The first line of a file, lower case; false when it cannot be opened.
bool readIdFile(const std::string &path, std::string &text)
{
    // The "e" flag closes the file in a child process started by another thread.
    FILE *file = fopen(path.c_str(), "re");
    if (!file)
        return false;
    char line[64];
    text.clear();
    // At most 63 characters are read; "0x1F7A" and its line break become "0x1f7a". An empty file
    // still returns true, with an empty text that matches no list.
    if (fgets(line, sizeof line, file)) {
        text = line;
        const size_t end = text.find_first_of("\r\n");
        if (end != std::string::npos)
            text.resize(end);
        // The cast matters because tolower is undefined for negative char values.
        for (char &c : text)
            c = char(tolower(static_cast<unsigned char>(c)));
    }
    fclose(file);
    return true;
}

// The type one PCI function gives: 7, 100 or 0. False when one of its id
// files cannot be opened.
bool typeOfFunction(const std::string &entryPath, int32_t &type)
{
    std::string ids[4];
    // All four files must open before any list is consulted; otherwise the caller passes over this
    // function.
    for (size_t i = 0; i < 4; ++i)
        if (!readIdFile(entryPath + kIdFiles[i], ids[i]))
            return false;
    auto all = [&ids](auto &list) {
        for (const std::string &id : ids)
            if (!inList(list, id))
                return false;
        return true;
    };
    // The lists share their first four ids, so a function whose ids are all among those matches
    // both, and the virtual-NIC type wins by being tested first. Normally the subsystem decides:
    // 0x1f7a, 0x2c10, 0x1f7a, 0x07a7 is the virtual-NIC type, and 0x05a5 in last place makes it
    // channel-attached.
    if (all(kVnicGenerationIds))
        type = OXA_TYPE_VNIC;
    else if (all(kChannelGenerationIds))
        type = OXA_TYPE_CHANNEL;
    else
        type = OXA_TYPE_UNKNOWN;
    return true;
}

// The first decimal number in a text, saturated; false without a digit.
bool firstNumber(const char *text, size_t length, uint64_t &number)
{
    // Skips any text before the number: both "14G" and "Gen 14" give 14.
    size_t i = 0;
    while (i < length && !isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == length)
        return false;
    number = 0;
    for (; i < length && isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Digits are ignored once the number has reached 1000000000, so it cannot exceed
        // 9999999999 and never overflows 64 bits.
        if (number < 1000000000ull)
            number = number * 10 + uint64_t(text[i] - '0');
    }
    return true;
}

// The module started with channel security off, undone after the channel.
struct ModuleWithoutSecurity {
    ModuleWithoutSecurity()
    {
        BlifInitialize(nullptr);
        // The status command runs without channel security.
        BlifDisableSecurity();
    }
    // Balances the constructor's start. Instances nest: detect holds one while DetectOXAUsingQLIF
    // makes another inside ChannelDetection.
    ~ModuleWithoutSecurity() { BlifTerminate(); }
    // A copy would stop the module a second time without having started it.
    ModuleWithoutSecurity(const ModuleWithoutSecurity &) = delete;
    ModuleWithoutSecurity &operator=(const ModuleWithoutSecurity &) = delete;
};

// The channel is closed before the module stops, on every path.
struct ChannelDetection : ModuleWithoutSecurity {
    // This body runs before the member and the base are destroyed, which gives the order close,
    // destroy channel, BlifTerminate.
    ~ChannelDetection() { (void)channel.Close(); } // clean-up; the detection has its answer
    // The base is constructed first, so the module is started and its security off before the
    // channel exists.
    BLIF::Channel channel{uint32_t(0)};
};

int32_t vnicDetection(const TPMLogContext &context, int32_t &oxaType)
{
    log(context, TPMLOG_INFO, "Start");
    // Without a usable virtual NIC the detection ends here, before any request is made, and the
    // caller gets the reason as it came.
    const int32_t ready = Oxa::VNIC::ReadyToUse();
    if (ready != VRSRV_RC_Success) {
        log(context, TPMLOG_ERROR, "ReadyToUse Failed, Enable VNIC");
        return ready;
    }

    redfish::Client client;
    int32_t rc = client.SetServerName("vnic:");
    if (rc != VRSRV_RC_Success) {
        log(context, TPMLOG_ERROR, "UTIL::DetectOXAUsingVNIC: SetServerName failed, %s (%d)",
            redfish::Client::GetErrorText(rc), rc);
        return rc;
    }
    const char path[] = "/redfish/v1";
    vrsrv::HttpResponse response;
    rc = client.Transaction("GET", path, nullptr, nullptr, 0, response);
    // Success here covers only the exchange itself; the HTTP status and the content are judged by
    // TypeFromServiceRoot.
    if (rc != VRSRV_RC_Success) {
        log(context, TPMLOG_ERROR, "UTIL::DetectOXAUsingVNIC : ERROR: Get %s failed: %s (%d)", path,
            redfish::Client::GetErrorText(rc), rc);
        return rc;
    }
    rc = TypeFromServiceRoot(context, response, oxaType);
    if (rc != VRSRV_RC_Success)
        return rc;
    log(context, TPMLOG_INFO, "End");
    return VRSRV_RC_Success;
}

int32_t detect(const TPMLogContext &context, const vrsrv::String &hostAppId, int32_t &oxaType,
               uint32_t &securityState, const char *pciDirectory)
{
    log(context, TPMLOG_INFO, "Start");
    // Checked before the outputs are touched, so a wrong length leaves the caller's oxaType and
    // securityState as they were.
    if (hostAppId.length() != kHostAppIdLength) {
        log(context, TPMLOG_ERROR, "InvalidParameter");
        return VRSRV_RC_InvalidParameter;
    }
    oxaType = OXA_TYPE_UNKNOWN;
    securityState = 0;

    // A failure here is logged but not returned, since the virtual NIC may still give the answer.
    int32_t rc = DetectOXAUsingPCID(context, oxaType, pciDirectory);
    if (rc != VRSRV_RC_Success)
        log(context, TPMLOG_ERROR, "DetectOXAUsingPCID failed, error: %d", rc);

    // The type is tested, not rc: a scan that matched nothing also returns success.
    if (oxaType == OXA_TYPE_UNKNOWN) {
        log(context, TPMLOG_WARN,
            "Failed to identify Oxa type using DetectOXAUsingPCID, error: %d - fallback to "
            "DetectOXAUsingVNIC",
            rc);
        rc = DetectOXAUsingVNIC(hostAppId, oxaType);
        // On this path oxaType is still OXA_TYPE_UNKNOWN, because the service root sets it only
        // when it succeeds.
        if (rc != VRSRV_RC_Success) {
            log(context, TPMLOG_ERROR, "DetectOXAUsingVNIC failed, error: %d", rc);
            return rc;
        }
    }

    // 5 and 6 can come from PRODGEN, OXA_TYPE_CHANNEL from the PCI scan, which cannot tell those
    // generations apart. Other types skip this block and report a security state of 0.
    if (oxaType == 5 || oxaType == 6 || oxaType == OXA_TYPE_CHANNEL) {
        // Held across both status commands: a fresh module start would turn
        // channel security on again, and the security state's channel would
        // then negotiate and log in only to read the status.
        ModuleWithoutSecurity module;
        log(context, TPMLOG_WARN, "Detecting Oxa generation using QLIF call for Oxa type %d",
            oxaType);
        rc = DetectOXAUsingQLIF(hostAppId, oxaType);
        if (rc != VRSRV_RC_Success) {
            // A generation of 5 or 6 found over the virtual NIC is given up here, so after a
            // failed query the caller sees only the general channel type, with a security state of
            // 0.
            oxaType = OXA_TYPE_CHANNEL;
            log(context, TPMLOG_ERROR, "DetectOXAUsingQLIF failed, error: %d", rc);
            return rc;
        }
        // Read only after the generation query has succeeded, and while module still keeps channel
        // security off.
        securityState = Oxa::GetSecurityState(nullptr);
    }

    log(context, TPMLOG_INFO, "End");
    return VRSRV_RC_Success;
}

} // namespace

VRSRV_RC TypeFromServiceRoot(const TPMLogContext &context, const vrsrv::HttpResponse &response,
                             int32_t &oxaType)
{
    const char path[] = "/redfish/v1";
    // Comes before the status test, so an HTML error page with status 404 returns
    // InvalidDataFormat, not HttpErrorStatus.
    if (!IsJsonResponse(response)) {
        log(context, TPMLOG_ERROR, "Response is not JSON Format");
        return VRSRV_RC_InvalidDataFormat;
    }
    if (response.statusCode != 200) {
        log(context, TPMLOG_ERROR, "Get %s returned HTTP status %d", path,
            int(response.statusCode));
        return VRSRV_RC_HttpErrorStatus;
    }
    vrsrv::JSDocument document;
    // Bounded in depth, without recursion; a NUL byte or a cut byte-order
    // mark is no JSON either.
    if (!vrsrv::ParseJson(document, response.body.data(), response.body.length())) {
        log(context, TPMLOG_ERROR, "GetJSON failed, Invalid JSON");
        return VRSRV_RC_InvalidDataFormat;
    }

    const vrsrv::JSValue *node = &document;
    // Walks down Oem, Vrn, Moniker. Each step accepts only an object, so node is an object after
    // the loop and FindMember may be called on it for PRODGEN.
    for (const char *key : {"Oem", "Vrn", "Moniker"}) {
        // Only the document itself can be something other than an object here.
        const vrsrv::JSValue *next = nullptr;
        if (node->IsObject()) {
            const auto member = node->FindMember(key);
            // A missing key gives MemberEnd, which must not be dereferenced, hence the order of
            // the two tests.
            if (member != node->MemberEnd() && member->value.IsObject())
                next = &member->value;
        }
        if (!next) {
            log(context, TPMLOG_ERROR, "\"%s\" not found in the response.", key);
            return VRSRV_RC_InvalidData;
        }
        node = next;
    }
    const auto prodgen = node->FindMember("PRODGEN");
    if (prodgen == node->MemberEnd() || !prodgen->value.IsString()) {
        log(context, TPMLOG_ERROR, "\"PRODGEN\" not found in the response.");
        return VRSRV_RC_InvalidData;
    }
    uint64_t generation = 0;
    if (!firstNumber(prodgen->value.GetString(), prodgen->value.GetStringLength(), generation)) {
        log(context, TPMLOG_ERROR, "\"Invalid PRODGEN\" in the response.");
        return VRSRV_RC_InvalidData;
    }
    // "14G" gives OXA_TYPE_VNIC_NEWER and "6" gives 6. Testing for more than 7 first keeps the
    // cast within 1 to 7. A generation of 0 leaves oxaType unchanged and still returns success.
    if (generation > 7)
        oxaType = OXA_TYPE_VNIC_NEWER;
    else if (generation != 0)
        oxaType = int32_t(generation);
    return VRSRV_RC_Success;
}

VRSRV_RC DetectOXAUsingPCID(const TPMLogContext &context, int32_t &oxaType)
{
    return DetectOXAUsingPCID(context, oxaType, kPciDevices);
}

VRSRV_RC DetectOXAUsingPCID(const TPMLogContext &context, int32_t &oxaType,
                            const char *pciDirectory)
{
    DIR *directory = opendir(pciDirectory);
    // oxaType keeps the caller's value here, which is also what the log line reports.
    if (!directory) {
        log(context, TPMLOG_ERROR,
            "PCI Device directory %s cannot be opened, return Oxa type is %d", pciDirectory,
            oxaType);
        return VRSRV_RC_GeneralFailure;
    }
    std::string base(pciDirectory);
    // Entry names are appended directly to the base, so it must end in a slash.
    if (base.empty() || base.back() != '/')
        base += '/';
    int32_t found = OXA_TYPE_UNKNOWN;
    while (const struct dirent *entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        int32_t type = OXA_TYPE_UNKNOWN;
        // A function with an unreadable id file is skipped like one that does not match; it does
        // not end the scan.
        if (!typeOfFunction(base + entry->d_name, type) || type == OXA_TYPE_UNKNOWN)
            continue;
        found = type;
        log(context, TPMLOG_INFO, "PCI Device %s, Detected Oxa type is %d", entry->d_name, found);
        // The first match wins, in whatever order readdir returns the entries.
        break;
    }
    closedir(directory);
    // Without a match oxaType is left alone and the result is still success, so callers must set
    // it beforehand and test it afterwards, as detect does.
    if (found != OXA_TYPE_UNKNOWN)
        oxaType = found;
    else
        log(context, TPMLOG_WARN, "Error obtaining PCID device information on Linux.");
    return VRSRV_RC_Success;
}

VRSRV_RC DetectOXAUsingQLIF(const vrsrv::String &hostAppId, int32_t &oxaType)
{
    const TPMLogContext context(hostAppId, vrsrv::String(kClassName),
                                vrsrv::String("DetectOXAUsingQLIF"));
    try {
        log(context, TPMLOG_INFO, "Start");
        uint32_t generation = 0;
        {
            // The inner scope closes the channel and undoes this module start before the answer is
            // judged.
            ChannelDetection detection;
            generation = Oxa::GetGeneration(&detection.channel);
        }
        // 0 means that no generation was obtained, the only value treated as failure.
        if (generation == 0) {
            log(context, TPMLOG_ERROR, "GetGeneration failed - unable to get Oxa type");
            return VRSRV_RC_GeneralFailure;
        }
        // A generation above 7 returns success but leaves oxaType as the caller had it; detect
        // then goes on with the type that led it here.
        if (generation <= 7)
            oxaType = int32_t(generation);
        log(context, TPMLOG_INFO, "End");
        return VRSRV_RC_Success;
    } catch (const std::exception &e) {
        log(context, TPMLOG_ERROR, "Generic Exception %s", e.what());
    } catch (...) {
        log(context, TPMLOG_ERROR, "Unknown Exception");
    }
    return VRSRV_RC_Exception;
}

VRSRV_RC DetectOXAUsingVNIC(const vrsrv::String &hostAppId, int32_t &oxaType)
{
    const TPMLogContext context(hostAppId, vrsrv::String(kClassName),
                                vrsrv::String("DetectOXAUsingVNIC"));
    try {
        // TypeFromServiceRoot and the client calls run inside this try, so what they throw becomes
        // VRSRV_RC_Exception.
        return VRSRV_RC(vnicDetection(context, oxaType));
    } catch (const std::exception &e) {
        log(context, TPMLOG_ERROR, "Generic Exception %s", e.what());
    } catch (...) {
        log(context, TPMLOG_ERROR, "Unknown Exception");
    }
    return VRSRV_RC_Exception;
}

VRSRV_RC DetectOXA(const vrsrv::String &hostAppId, int32_t &oxaType, uint32_t &securityState)
{
    // Uses the kernel's own device directory; the other overload takes any directory laid out the
    // same way.
    return DetectOXA(hostAppId, oxaType, securityState, kPciDevices);
}

VRSRV_RC DetectOXA(const vrsrv::String &hostAppId, int32_t &oxaType, uint32_t &securityState,
                   const char *pciDirectory)
{
    try {
        const TPMLogContext context(hostAppId, vrsrv::String(kClassName),
                                    vrsrv::String("DetectOXA"));
        // Two levels are needed: the inner handlers log through context, which does not exist if
        // its own construction threw. That case reaches the outer handler and returns the same
        // code without a log entry.
        try {
            return VRSRV_RC(detect(context, hostAppId, oxaType, securityState, pciDirectory));
        } catch (const std::exception &e) {
            log(context, TPMLOG_ERROR, "Generic Exception %s", e.what());
        } catch (...) {
            log(context, TPMLOG_ERROR, "Unknown Exception");
        }
    } catch (...) {
        // Not even the log context could be made.
    }
    return VRSRV_RC_Exception;
}

} // namespace UTIL
