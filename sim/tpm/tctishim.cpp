// A TCTI that sits between a TSS and another TCTI (swtpm's) and makes the
// TPM behind it look smaller or weaker than swtpm can be told to be:
//
//   <path to this library>:OPTIONS;INNER
//
// OPTIONS is a comma-separated list, INNER the inner TCTI's "name:conf":
//   nvmax=N       TPM2_PT_NV_BUFFER_MAX reads N, and NV_Read or NV_Write
//                 commands that move more than N bytes get TPM_RC_VALUE
//   caphandles=N  GetCapability(TPM_CAP_HANDLES) hands out at most N
//                 handles per answer (the TPM sets moreData for the rest)
//   failrandom    every GetRandom gets TPM_RC_FAILURE
//   nvfull        every NV_DefineSpace gets TPM_RC_NV_SPACE (no room left)
//   nvwritefail   every NV_Write gets TPM_RC_NV_UNAVAILABLE
//
// Every other command passes unchanged.
#include <tss2/tss2_tcti.h>
#include <tss2/tss2_tctildr.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Marks a context that init completed. init sets it after the inner TCTI is open and finalize
// clears it, so shimOf refuses a context outside that span.
const uint64_t kMagic = 0x6b69767368696d31ULL; // "kivshim1"
// Also the size of the stack copy in transmit, which is why longer commands are refused there.
const size_t kMaxMessage = 4096;
// TPM_RC_VALUE (0x084) with the parameter flag (0x040) and parameter number 1 (0x100), as the size
// that is too large sits in the first parameter.
const uint32_t kRcValueParameter1 = 0x000001C4;
const uint32_t kRcFailure = 0x00000101;
const uint32_t kRcNvSpace = 0x0000014B;
const uint32_t kRcNvUnavailable = 0x00000923;

struct Shim {
    // Must stay the first member: the TSS holds a pointer to this part, and shimOf casts it back
    // to the whole Shim.
    TSS2_TCTI_CONTEXT_COMMON_V2 common;
    TSS2_TCTI_CONTEXT *inner;
    // 0 means no limit, here and in capHandles.
    uint32_t nvMax;
    uint32_t capHandles;
    bool failRandom;
    bool nvFull;
    bool nvWriteFail;
    // The command last sent, and a made-up answer to give instead of the
    // TPM's, if any.
    uint32_t commandCode;
    uint32_t capability;
    uint32_t property;
    // Non-zero while a made-up answer waits for receive; it also tells receive not to ask the
    // inner TCTI.
    size_t cannedSize;
    uint8_t canned[16];
};

// TPM messages are big-endian and their fields unaligned, so values are put together byte by byte.
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Gives null for a null context or a wrong magic, which the callers turn into
// TSS2_TCTI_RC_BAD_REFERENCE.
Shim *shimOf(TSS2_TCTI_CONTEXT *context)
{
    Shim *shim = reinterpret_cast<Shim *>(context);
    return shim && shim->common.v1.magic == kMagic ? shim : nullptr;
}

void cannedAnswer(Shim *shim, uint32_t rc)
{
    // An error response is the bare header.
    shim->canned[0] = 0x80;
    shim->canned[1] = 0x01; // TPM_ST_NO_SESSIONS
    // Header layout: tag in bytes 0-1, total size in 2-5, response code in 6-9.
    put32(shim->canned + 2, 10);
    put32(shim->canned + 6, rc);
    shim->cannedSize = 10;
}

// Where the parameters of a command with `handles` handles start, or 0.
size_t parameterOffset(const uint8_t *command, size_t size, size_t handles)
{
    // A 10-byte header, then 4 bytes per handle.
    size_t at = 10 + 4 * handles;
    if (size < at)
        return 0;
    if (be16(command) == TPM2_ST_SESSIONS) {
        if (size < at + 4)
            return 0;
        // With sessions, a 4-byte length and that many bytes of authorization come before the
        // parameters. Two handles and one 9-byte password session give 10 + 8 + 4 + 9 = 31.
        at += 4 + be32(command + at);
    }
    // 0 can serve as the failure value because a real offset is at least 10.
    return at <= size ? at : 0;
}

TSS2_RC transmit(TSS2_TCTI_CONTEXT *context, size_t size, const uint8_t *command)
{
    Shim *shim = shimOf(context);
    if (!shim || !command)
        return TSS2_TCTI_RC_BAD_REFERENCE;
    if (size < 10 || size > kMaxMessage)
        return TSS2_TCTI_RC_BAD_VALUE;
    // Drops a made-up answer that was never collected, so it can't be taken for the reply to this
    // command.
    shim->cannedSize = 0;
    shim->commandCode = be32(command + 6);
    shim->capability = shim->property = 0;
    // The caller's command is const, and caphandles has to change a count in it.
    uint8_t copy[kMaxMessage];
    std::memcpy(copy, command, size);

    size_t at;
    switch (shim->commandCode) {
    case TPM2_CC_NV_Read:
        at = parameterOffset(copy, size, 2);
        // The first parameter is the number of bytes to read: with nvmax=512, 512 passes and 513
        // is refused. A command too short to hold it goes on to the TPM.
        if (shim->nvMax && at && at + 2 <= size && be16(copy + at) > shim->nvMax)
            cannedAnswer(shim, kRcValueParameter1);
        break;
    case TPM2_CC_NV_Write:
        at = parameterOffset(copy, size, 2);
        // Comes before the size check, so with both options set a write gets the unavailable code
        // whatever its size. The size read below is that of the data buffer.
        if (shim->nvWriteFail)
            cannedAnswer(shim, kRcNvUnavailable);
        else if (shim->nvMax && at && at + 2 <= size && be16(copy + at) > shim->nvMax)
            cannedAnswer(shim, kRcValueParameter1);
        break;
    case TPM2_CC_NV_DefineSpace:
        if (shim->nvFull)
            cannedAnswer(shim, kRcNvSpace);
        break;
    case TPM2_CC_GetRandom:
        if (shim->failRandom)
            cannedAnswer(shim, kRcFailure);
        break;
    case TPM2_CC_GetCapability:
        at = parameterOffset(copy, size, 0);
        // The parameters are capability, property and count, 4 bytes each. The count is only ever
        // lowered, in place, so the command's length stays the same.
        if (at && at + 12 <= size) {
            shim->capability = be32(copy + at);
            shim->property = be32(copy + at + 4);
            if (shim->capability == TPM2_CAP_HANDLES && shim->capHandles &&
                be32(copy + at + 8) > shim->capHandles)
                put32(copy + at + 8, shim->capHandles);
        }
        break;
    default:
        break;
    }
    // The inner TCTI never sees a refused command, so it has no reply to give either.
    if (shim->cannedSize)
        return TSS2_RC_SUCCESS;
    return Tss2_Tcti_Transmit(shim->inner, size, copy);
}

// Rewrites TPM2_PT_NV_BUFFER_MAX in a GetCapability answer.
void patchProperties(Shim *shim, uint8_t *response, size_t size)
{
    // Without nvmax, for another capability or for an error response there is nothing to rewrite.
    if (!shim->nvMax || shim->capability != TPM2_CAP_TPM_PROPERTIES || size < 10 ||
        be32(response + 6) != 0)
        return;
    size_t at = 10;
    // A response with sessions has a 4-byte parameter size between header and parameters.
    if (be16(response) == TPM2_ST_SESSIONS)
        at += 4;
    // moreData, capability, count, then (property, value) pairs.
    if (at + 9 > size || be32(response + at + 1) != TPM2_CAP_TPM_PROPERTIES)
        return;
    const uint32_t count = be32(response + at + 5);
    at += 9;
    // Bounded by the count and by the bytes received, so a count larger than the response can't
    // lead past its end.
    for (uint32_t i = 0; i < count && at + 8 <= size; ++i, at += 8)
        if (be32(response + at) == TPM2_PT_NV_BUFFER_MAX)
            put32(response + at + 4, shim->nvMax);
}

TSS2_RC receive(TSS2_TCTI_CONTEXT *context, size_t *size, uint8_t *response, int32_t timeout)
{
    Shim *shim = shimOf(context);
    if (!shim || !size)
        return TSS2_TCTI_RC_BAD_REFERENCE;
    if (shim->cannedSize) {
        // A null buffer only asks for the size; the answer stays pending for the next call.
        if (!response) {
            *size = shim->cannedSize;
            return TSS2_RC_SUCCESS;
        }
        // The answer is kept here too, so the caller can try again with a larger buffer.
        if (*size < shim->cannedSize)
            return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
        std::memcpy(response, shim->canned, shim->cannedSize);
        *size = shim->cannedSize;
        shim->cannedSize = 0;
        return TSS2_RC_SUCCESS;
    }
    TSS2_RC rc = Tss2_Tcti_Receive(shim->inner, size, response, timeout);
    // A size query has no buffer to patch. The command code is the one transmit stored, as a
    // response doesn't name its command.
    if (rc == TSS2_RC_SUCCESS && response && shim->commandCode == TPM2_CC_GetCapability)
        patchProperties(shim, response, *size);
    return rc;
}

void finalize(TSS2_TCTI_CONTEXT *context)
{
    Shim *shim = shimOf(context);
    if (!shim)
        return;
    if (shim->inner)
        Tss2_TctiLdr_Finalize(&shim->inner);
    // Later calls on this context now fail in shimOf. The memory itself isn't freed here, because
    // the caller of init provided it.
    shim->common.v1.magic = 0;
}

TSS2_RC cancel(TSS2_TCTI_CONTEXT *context)
{
    // This and the next three functions only check the context and pass the call on to the inner
    // TCTI.
    Shim *shim = shimOf(context);
    return shim ? Tss2_Tcti_Cancel(shim->inner) : TSS2_TCTI_RC_BAD_REFERENCE;
}

TSS2_RC getPollHandles(TSS2_TCTI_CONTEXT *context, TSS2_TCTI_POLL_HANDLE *handles, size_t *count)
{
    Shim *shim = shimOf(context);
    return shim ? Tss2_Tcti_GetPollHandles(shim->inner, handles, count)
                : TSS2_TCTI_RC_BAD_REFERENCE;
}

TSS2_RC setLocality(TSS2_TCTI_CONTEXT *context, uint8_t locality)
{
    Shim *shim = shimOf(context);
    return shim ? Tss2_Tcti_SetLocality(shim->inner, locality) : TSS2_TCTI_RC_BAD_REFERENCE;
}

TSS2_RC makeSticky(TSS2_TCTI_CONTEXT *context, TPM2_HANDLE *handle, uint8_t sticky)
{
    Shim *shim = shimOf(context);
    return shim ? Tss2_Tcti_MakeSticky(shim->inner, handle, sticky) : TSS2_TCTI_RC_BAD_REFERENCE;
}

bool parseOptions(const std::string &options, Shim &shim)
{
    size_t from = 0;
    while (from < options.size()) {
        size_t end = options.find(',', from);
        if (end == std::string::npos)
            end = options.size();
        const std::string item = options.substr(from, end - from);
        from = end + 1;
        // Empty items are skipped, so an empty list or a doubled comma is accepted.
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        // Without '=' eq is npos, and substr then takes the whole item as the key.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        char *stop = nullptr;
        // stop ends at the first character that isn't part of the number, so "512k" is rejected
        // below. 0 is rejected as well, since it stands for no limit, and 65536 or more wouldn't
        // fit the 16-bit sizes nvmax is compared with.
        const unsigned long number = std::strtoul(value.c_str(), &stop, 10);
        if (key == "failrandom" && value.empty())
            shim.failRandom = true;
        else if (key == "nvfull" && value.empty())
            shim.nvFull = true;
        else if (key == "nvwritefail" && value.empty())
            shim.nvWriteFail = true;
        else if (key == "nvmax" && !value.empty() && !*stop && number && number < 65536)
            shim.nvMax = uint32_t(number);
        else if (key == "caphandles" && !value.empty() && !*stop && number && number < 65536)
            shim.capHandles = uint32_t(number);
        else
            return false;
    }
    return true;
}

TSS2_RC init(TSS2_TCTI_CONTEXT *context, size_t *size, const char *config)
{
    if (!size)
        return TSS2_TCTI_RC_BAD_VALUE;
    // The TSS calls init twice: first with no context to learn the size, then with memory of that
    // size.
    if (!context) {
        *size = sizeof(Shim);
        return TSS2_RC_SUCCESS;
    }
    if (*size < sizeof(Shim) || !config)
        return TSS2_TCTI_RC_BAD_VALUE;
    const std::string text(config);
    // Only the first ';' splits, so INNER may hold commas and further semicolons of its own.
    const size_t split = text.find(';');
    if (split == std::string::npos)
        return TSS2_TCTI_RC_BAD_VALUE;
    // The empty parentheses zero every member: no limits, no failures, no inner TCTI and no magic
    // yet.
    Shim *shim = new (context) Shim();
    if (!parseOptions(text.substr(0, split), *shim))
        return TSS2_TCTI_RC_BAD_VALUE;
    // On failure the magic is still 0, so the context stays unusable.
    TSS2_RC rc = Tss2_TctiLdr_Initialize(text.substr(split + 1).c_str(), &shim->inner);
    if (rc != TSS2_RC_SUCCESS)
        return rc;
    shim->common.v1.magic = kMagic;
    // Version 2 tells callers that the makeSticky member is present.
    shim->common.v1.version = 2;
    shim->common.v1.transmit = transmit;
    shim->common.v1.receive = receive;
    shim->common.v1.finalize = finalize;
    shim->common.v1.cancel = cancel;
    shim->common.v1.getPollHandles = getPollHandles;
    shim->common.v1.setLocality = setLocality;
    shim->common.makeSticky = makeSticky;
    return TSS2_RC_SUCCESS;
}

const TSS2_TCTI_INFO kInfo = {
    2,
    "kivshim",
    "Makes the TPM behind another TCTI look smaller (test bed)",
    "nvmax=N,caphandles=N,failrandom,nvfull,nvwritefail;INNER_NAME:INNER_CONF",
    init,
};

} // namespace

// The TCTI loader looks this symbol up by name, so it needs C linkage and must stay visible even
// if the library hides its symbols by default.
extern "C" __attribute__((visibility("default"))) const TSS2_TCTI_INFO *Tss2_Tcti_Info(void)
{
    return &kInfo;
}
