/*
 * Runs blob operations over a channel, reporting each outcome through result: 0 for success,
 * otherwise a code. The functions check their arguments before any traffic, run a command object
 * built on the channel and let finish report a failure and derive the code. List repeats this page
 * by page. Redfish sends a request inline or through a temporary blob, fetches the answer the same
 * two ways and then deletes the temporary blobs.
 */
#include "vrsrv/oxablob.h"

#include "vrsrv/array.h"
#include "vrsrv/channel.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/platform.h"
#include "vrsrv/qliflegacyblob.h"
#include "vrsrv/stringarray.h"

#include <cstdlib>
#include <cstring>

namespace {

// The namespace that holds Redfish's temporary request and response blobs.
constexpr char kVolatile[] = "volatile";
constexpr int32_t kRedfishTimeoutMs = 60000;
constexpr uint32_t kListBusyStatus = 101;
constexpr uint32_t kListRetryPauseMs = 2500;
// Pages that promise more names but carry none, in a row, before a
// listing gives up.
constexpr int kMaxEmptyPages = 3;

bool validName(const char *text)
{
    return text && *text;
}

// Logs the start and, on whichever return is taken, the end of a function. Only the pointer is
// kept, so the name must outlive the object; the callers pass literals.
class Trace
{
public:
    explicit Trace(const char *name) : m_name(name)
    {
        VRSRV_DEBUG(VRSRV_DEBUG_I, "%s() start\n", m_name);
    }
    ~Trace() { VRSRV_DEBUG(VRSRV_DEBUG_I, "%s() end\n", m_name); }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

private:
    const char *m_name;
};

// The code is derived from the command's own state, so the command passed must be the one that
// failed.
void finish(uint32_t &result, bool ok, const char *operation, const QLIF::COMMAND &command)
{
    if (ok) {
        result = 0;
        return;
    }
    ReportFailure(operation, command);
    result = GetRetCode(command);
}

} // namespace

// Writes 32 bytes, 31 capital letters and a zero, so buffer must have room for them. A rand() of
// 28 leaves 2 and gives 'C'.
void GetRandomName(char *buffer)
{
    for (int i = 0; i < 31; ++i)
        buffer[i] = char('A' + rand() % 26);
    buffer[31] = 0;
}

namespace vrsrv {

// Every '/' ends a name, and a last name may go without one: "a/bc/" and "a/bc" both give "a" and
// "bc". Nothing is carried over between calls, so a name must lie whole within one text.
void AppendBlobNames(const char *text, uint32_t length, StringArray &names)
{
    uint32_t start = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (text[i] == '/') {
            names.append(text + start, i - start);
            start = i + 1;
        }
    }
    if (start < length)
        names.append(text + start, length - start);
}

} // namespace vrsrv

namespace Oxa {
namespace BLOB {

void Create(uint32_t &result, BLIF::Channel *holder, const char *nameSpace, const char *name,
            const BlobInfo *info, const char *ifNoneMatch)
{
    Trace trace("Oxa::BLOB::Create");
    if (!holder || !validName(nameSpace) || !validName(name)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::Create: Invalid parameter\n");
        result = kBadArgument;
        return;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_T, "Oxa::BLOB::Create: %s/%s\n", nameSpace, name);
    QLIF::CMD::BLOB command(holder);
    finish(result, command.Create(nameSpace, name, info, ifNoneMatch), "Oxa::BLOB::Create",
           command);
}

void Delete(uint32_t &result, BLIF::Channel *holder, const char *nameSpace, const char *name,
            const char *ifMatch)
{
    Trace trace("Oxa::BLOB::Delete");
    if (!holder || !validName(nameSpace) || !validName(name)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::Delete: Invalid parameter\n");
        result = kBadArgument;
        return;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_T, "Oxa::BLOB::Delete: %s/%s\n", nameSpace, name);
    QLIF::CMD::BLOB command(holder);
    finish(result, command.Delete(nameSpace, name, ifMatch), "Oxa::BLOB::Delete", command);
}

// data must not be null even when length is 0.
void Write(uint32_t &result, BLIF::Channel *holder, const char *nameSpace, const char *name,
           const void *data, uint32_t length, const char *ifMatch, const char *newETag)
{
    Trace trace("Oxa::BLOB::Write");
    if (!holder || !validName(nameSpace) || !validName(name) || !data) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::Write: Invalid parameter\n");
        result = kBadArgument;
        return;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_T, "Oxa::BLOB::Write: %s/%s, %u bytes\n", nameSpace, name, length);
    QLIF::CMD::BLOB command(holder);
    finish(result, command.Write(nameSpace, name, data, length, ifMatch, newETag),
           "Oxa::BLOB::Write", command);
}

// info may be null and is filled only on success; the local copy makes the ETag available to the
// log either way.
void Read(uint32_t &result, BLIF::Channel *holder, const char *nameSpace, const char *name,
          vrsrv::Array &bytes, BlobInfo *info, const char *ifMatch)
{
    Trace trace("Oxa::BLOB::Read");
    if (!holder || !validName(nameSpace) || !validName(name)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::Read: Invalid parameter\n");
        result = kBadArgument;
        return;
    }
    QLIF::CMD::BLOB command(holder);
    BlobInfo current;
    const bool ok = command.Read(nameSpace, name, bytes, &current, ifMatch);
    if (ok) {
        if (info)
            *info = current;
        VRSRV_DEBUG(VRSRV_DEBUG_T, "Oxa::BLOB::Read: %s/%s, %llu bytes, ETag \"%s\"\n", nameSpace,
                    name, static_cast<unsigned long long>(bytes.count()), current.ETag);
    }
    finish(result, ok, "Oxa::BLOB::Read", command);
}

// Names are appended as pages arrive, so after a failure the list holds those of the earlier
// pages. With bad arguments it is left untouched.
void List(uint32_t &result, BLIF::Channel *holder, const char *nameSpace, vrsrv::StringArray &names)
{
    Trace trace("Oxa::BLOB::List");
    if (!holder || !validName(nameSpace)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::List: Invalid parameter\n");
        result = kBadArgument;
        return;
    }
    names.clear();
    uint32_t first = 0;
    bool retried = false;
    int emptyPages = 0;
    for (;;) {
        QLIF::CMD::LegacyBLOB command(holder);
        const bool last = command.ListPage(nameSpace, first);
        // ListPage returns false here although the page is good: the status says that more names
        // follow, so this is told apart from a real failure.
        const bool more = !last && command.TransactionStatus == 0 &&
                          command.CommandStatus == QLIF::CMD::LegacyBLOB::kMoreFollow;
        if (last || more) {
            uint32_t length = 0;
            const char *text = command.NamesText(&length);
            vrsrv::AppendBlobNames(text, length, names);
        }
        if (last) {
            result = 0;
            return;
        }
        if (more) {
            const uint32_t count = command.NameCount();
            // An empty page leaves first unchanged, so the same index is asked again. The third in
            // a row gives up, which keeps a peer that promises names without sending them from
            // looping forever.
            if (count == 0 && ++emptyPages >= kMaxEmptyPages) {
                VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::List: No names at index %u\n", first);
                // The exchange itself succeeded, so a protocol error is put into both the command
                // and the channel before finish looks at the command.
                command.TransactionStatus = EPROTO;
                holder->status = EPROTO;
                finish(result, false, "Oxa::BLOB::List", command);
                return;
            }
            if (count != 0)
                emptyPages = 0;
            // first is the index of the next name wanted: pages of 40, 40 and 12 names are asked
            // for at 0, 40 and 80.
            first += count;
            continue;
        }
        // A busy answer is retried once per listing, not once per page, since retried is never
        // reset. The retry asks for the same index.
        if (command.TransactionStatus == 0 && command.CommandStatus == kListBusyStatus &&
            !retried) {
            retried = true;
            vrsrv::GetPlatform().SleepMs(kListRetryPauseMs);
            continue;
        }
        finish(result, false, "Oxa::BLOB::List", command);
        return;
    }
}

void Redfish(uint32_t &result, BLIF::Channel *holder, const void *request, uint32_t length,
             vrsrv::Array &answer)
{
    Trace trace("Oxa::BLOB::Redfish");
    if (!holder || !request || length == 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::Redfish: Invalid parameter\n");
        result = kBadArgument;
        return;
    }
    answer.resize(0, false);

    // The name is needed even for an inline request, because the answer may come back as a blob.
    char responseName[32];
    GetRandomName(responseName);
    char requestName[32] = {};
    bool requestBlob = false;
    bool deleteResponse = false;

    QLIF::CMD::BLOB command(holder);
    bool ok;
    if (length <= QLIF::CMD::BLOB::kMaxChunk) {
        ok = command.RedfishInline(responseName, request, length, kRedfishTimeoutMs);
    } else {
        GetRandomName(requestName);
        QLIF::CMD::BLOB writer(holder);
        if (!writer.Create(kVolatile, requestName, nullptr, nullptr)) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::Redfish: Can't create request data BLOB\n");
            // Creation failed, so there is nothing to delete and returning early is enough. Once
            // requestBlob is set, every path must run on to the clean-up at the end.
            finish(result, false, "Oxa::BLOB::Redfish", writer);
            return;
        }
        requestBlob = true;
        if (!writer.Write(kVolatile, requestName, request, length, nullptr, nullptr)) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::Redfish: Can't write request data BLOB\n");
            finish(result, false, "Oxa::BLOB::Redfish", writer);
            ok = false;
        } else {
            ok = command.RedfishFromBlob(responseName, requestName, kRedfishTimeoutMs);
            if (!ok) {
                finish(result, false, "Oxa::BLOB::Redfish", command);
                // The BMC may have left an answer blob behind.
                deleteResponse = command.TransactionStatus == 0;
            }
        }
    }
    // Only the inline request still needs its failure recorded; the blob path has already set
    // result, possibly from writer, and a second finish would replace that.
    if (!requestBlob && !ok) {
        finish(result, false, "Oxa::BLOB::Redfish", command);
        deleteResponse = command.TransactionStatus == 0;
    }
    if (ok) {
        if (command.RedfishAnswerInline()) {
            uint32_t textLength = 0;
            const uint8_t *text = command.RedfishAnswerText(&textLength);
            answer.resize(textLength, true);
            // An empty answer may have no storage, and memcpy must not be given a null pointer
            // even for 0 bytes.
            if (textLength)
                memcpy(answer.data(), text, textLength);
            result = 0;
        } else {
            // Set before the read, so that the response blob is deleted even if reading it fails.
            deleteResponse = true;
            QLIF::CMD::BLOB reader(holder);
            if (!reader.Read(kVolatile, responseName, answer, nullptr, nullptr)) {
                VRSRV_DEBUG(VRSRV_DEBUG_E, "Oxa::BLOB::Redfish: Can't read response data BLOB\n");
                answer.resize(0, false);
                finish(result, false, "Oxa::BLOB::Redfish", reader);
            } else {
                result = 0;
            }
        }
    }

    // The caller sees the channel status of the exchange, not of the clean-up.
    const int32_t saved = holder->status;
    // A failed deletion is only reported; result keeps the outcome of the exchange.
    if (requestBlob) {
        QLIF::CMD::BLOB cleaner(holder);
        if (!cleaner.Delete(kVolatile, requestName, nullptr))
            ReportFailure("Oxa::BLOB::Redfish: Delete request BLOB", cleaner);
    }
    if (deleteResponse) {
        QLIF::CMD::BLOB cleaner(holder);
        if (!cleaner.Delete(kVolatile, responseName, nullptr))
            ReportFailure("Oxa::BLOB::Redfish: Delete response BLOB", cleaner);
    }
    holder->status = saved;
}

} // namespace BLOB
} // namespace Oxa
