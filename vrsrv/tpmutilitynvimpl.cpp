/*
 * Keeps the tokens of host applications in one fixed-size record in a TPM NV index, and saves,
 * reads, lists and removes them there. An operation connects, lets FetchBlobHandle find the record
 * through the shared handle cache or a scan of the index range, and works on a copy in an
 * AppTokenFixedBlob. Saving and removing hold the connection, and with it the semaphore, from the
 * read to the write, so no other process using the semaphore can change the record in between.
 * Retrieving and listing disconnect once the record is read. Steps report through a form's status,
 * where 0 is success and the initial -1 counts as failure.
 */
#include "vrsrv/tpmutilitynvimpl.h"

#include "vrsrv/apptokenconstants.h"
#include "vrsrv/config.h"
#include "vrsrv/crypto.h"
#include "vrsrv/nvhandlecache.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tpmlog.h"

#include <cstring>
#include <exception>
#include <stdexcept>

namespace Oxa {
namespace VNIC {

using vrsrv::tpm::Handle;

namespace {

TPMLogContext contextOf(const vrsrv::String &hostAppId, const char *method)
{
    return TPMLogContext(hostAppId, vrsrv::apptoken::kComponentTpmUtilityNvImpl,
                         vrsrv::String(method));
}

void logText(const TPMLogContext &context, int32_t kind, const char *text,
             const std::string &detail)
{
    vrsrv::String message(text);
    message.append(detail.c_str());
    TPMLog(context, TPMLogMessage{kind, message});
}

void logException(const TPMLogContext &context, const char *prefix, const std::exception &e)
{
    logText(context, TPMLOG_ERROR, prefix, e.what());
}

// The setting's bytes become the index's authorization value when it is defined and are presented
// again on later reads and writes. An index defined under an earlier setting therefore cannot be
// read after the setting changes.
Bytes authorizationValue()
{
    const std::string &value = vrsrv::GetConfig().tpmNvAuthorization;
    return Bytes(value.begin(), value.end());
}

// The copy goes straight into the blob's storage, so the size must match exactly. The exception
// ends in the calling operation's handler as VRSRV_RC_Exception.
void loadRecord(AppTokenFixedBlob &blob, const Bytes &record)
{
    if (record.size() != AppTokenFixedBlob::kRecordSize)
        throw std::logic_error("record of the wrong size");
    std::memcpy(blob.data(), record.data(), record.size());
}

// An index that can hold the record: readable with an authorization value,
// written, and large enough. Reading any other one with the store's value
// could only fail, and would count against the TPM's dictionary-attack
// lockout.
bool mayHoldRecord(const vrsrv::tpm::NvPublic &pub)
{
    return (pub.attributes & vrsrv::tpm::kNvAuthRead) &&
           (pub.attributes & vrsrv::tpm::kNvWritten) &&
           pub.dataSize >= TPMUtilityNVImpl::kNvIndexSize;
}

} // namespace

std::unique_ptr<TPMUtility> CreateTPMUtility()
{
    return std::unique_ptr<TPMUtility>(new TPMUtilityNVImpl);
}

TPMUtilityNVImpl::TPMUtilityNVImpl() : m_nvRangeStart(kNvRangeBegin), m_nvRangeCount(kNvRangeCount)
{
}

TPMUtilityNVImpl::~TPMUtilityNVImpl() = default;

// The caller's record is replaced only after both the read and the parse succeeded. Before that it
// is left alone, and form.status says which of the two failed.
void TPMUtilityNVImpl::ReadNvHandleBlob(const Handle &handle, Bytes &record, TPMResponseForm &form)
{
    const TPMLogContext context = contextOf(form.hostAppId, "ReadNvHandleBlob");
    try {
        Bytes data;
        const uint32_t rc = m_tpm.AllowErrors().NV_Read(handle, kNvIndexSize, 0, data);
        if (rc != 0) {
            form.status = VRSRV_RC_TpmNvReadFailed;
            logText(context, TPMLOG_ERROR,
                    "TPM_NVReadFailed TPM::RC:", vrsrv::tpm::ResponseCodeName(rc));
            return;
        }
        AppTokenFixedBlob blob;
        const bool parsed = blob.ParseFixedBlob(form.hostAppId, data);
        // The raw bytes include the record's key, so they are wiped before the result is looked
        // at, which covers both outcomes.
        Cleanse(data);
        if (!parsed) {
            form.status = VRSRV_RC_ParseNvBlobFailed;
            TPMLog(context, TPMLOG_ERROR, "TPM_ParseNVBlobFailed");
            return;
        }
        Cleanse(record);
        record = blob.bytes();
        form.status = 0;
    } catch (const std::exception &e) {
        form.status = VRSRV_RC_Exception;
        logException(context, "Generic Exception ", e);
    }
}

// Lists the defined handles page by page, as a TPM may return fewer than asked for and report that
// more follow. Handles are appended, and those of earlier pages stay in the list when a later call
// fails, so the caller must look at the status first. Without a connection the status keeps its
// -1.
void TPMUtilityNVImpl::GetTpmHandlesInRangeUsingCap(std::vector<uint32_t> &handles,
                                                    TPMResponseForm &form)
{
    const TPMLogContext context = contextOf(form.hostAppId, "GetTpmHandlesInRangeUsingCap");
    try {
        if (!m_connected) {
            TPMLog(context, TPMLOG_ERROR, "TPM is not connected !");
            return;
        }
        uint32_t remaining = m_nvRangeCount;
        // A call that leads to another one returned at least one handle and moved the start behind
        // it, so a range of kNvRangeCount handles needs no more calls than that. The bound also
        // ends the loop if the TPM keeps reporting more.
        for (uint32_t call = 0; call < kNvRangeCount; ++call) {
            bool more = false;
            vrsrv::tpm::CapabilityData data;
            const uint32_t rc = m_tpm.AllowErrors().GetCapability(
                vrsrv::tpm::kCapHandles, m_nvRangeStart, remaining, more, data);
            if (rc != 0) {
                form.status = VRSRV_RC_TpmGetCapabilityFailed;
                logText(context, TPMLOG_ERROR,
                        "TPM_GetCapabilityFailed TPM::RC:", vrsrv::tpm::ResponseCodeName(rc));
                return;
            }
            if (!data.present || data.capability != vrsrv::tpm::kCapHandles) {
                form.status = VRSRV_RC_TypeCastFailed;
                TPMLog(context, TPMLOG_ERROR, "TPM_CastFailed - dynamic_cast");
                return;
            }
            // An empty page is a success too: it means that no index is defined there.
            form.status = 0;
            handles.insert(handles.end(), data.handles.begin(), data.handles.end());
            if (!more || data.handles.empty())
                return;
            // The next page starts behind the last handle; a page that ran
            // past the range's end leaves nothing of the range to ask for.
            const uint64_t next = uint64_t(data.handles.back()) + 1;
            // The end stays put from page to page, because the start and the remaining count move
            // by the same amount. With 100 handles from s, a page ending at s + 29 gives next = s
            // + 30, end = s + 100 and remaining = 70. The 64-bit sums keep a last handle of
            // 0xFFFFFFFF from wrapping to 0.
            const uint64_t end = uint64_t(m_nvRangeStart) + remaining;
            if (next >= end)
                return;
            remaining = uint32_t(end - next);
            // The start is a member and stays advanced after the scan, which fits an object that
            // serves one operation and scans at most once in it.
            m_nvRangeStart = uint32_t(next);
        }
    } catch (const std::exception &e) {
        form.status = VRSRV_RC_Exception;
        logException(context, "Generic exception ", e);
    }
}

// Reads through a form of its own, so an index that cannot be read or parsed leaves the caller's
// status and outputs untouched and the search can go on. On success the handle, record, found flag
// and status are set together.
bool TPMUtilityNVImpl::TakeRecordFrom(const Handle &handle, FetchBlobRespForm &form)
{
    TPMResponseForm read;
    read.hostAppId = form.hostAppId;
    Bytes record;
    ReadNvHandleBlob(handle, record, read);
    if (read.status != 0)
        return false;
    form.found = true;
    form.handle = handle;
    form.record.swap(record);
    Cleanse(record);
    form.status = 0;
    return true;
}

// Has three outcomes that callers must keep apart: status 0 with found set, status 0 without it
// when no record turned up, and any other status for a failure. SaveAppToken defines a new index
// only on the second, so reporting a failed listing as "not found" would make it create another
// record.
void TPMUtilityNVImpl::FetchBlobHandle(FetchBlobRespForm &form)
{
    const TPMLogContext context = contextOf(form.hostAppId, "FetchBlobHandle");
    try {
        if (!m_connected) {
            TPMLog(context, TPMLOG_ERROR, "TPM is not connected !");
            return;
        }
        // The cached handle is only a shortcut: its index may have been removed or redefined
        // since. A failed read is therefore no error here and leads to the full scan.
        if (mp_nvHandleCache->IsValid()) {
            if (TakeRecordFrom(mp_nvHandleCache->GetHandle(), form)) {
                TPMLog(context, TPMLOG_INFO, "Success");
                return;
            }
            TPMLog(context, TPMLOG_WARN, " NV_Read_Cache_Failed ");
        }

        std::vector<uint32_t> handles;
        TPMResponseForm list;
        list.hostAppId = form.hostAppId;
        GetTpmHandlesInRangeUsingCap(handles, list);
        if (list.status != 0) {
            form.status = list.status;
            TPMLog(context, TPMLOG_ERROR, "GetTpmHandlesInRangeUsingCap Failed");
            return;
        }
        if (handles.empty()) {
            form.status = 0;
            TPMLog(context, TPMLOG_INFO, "No TPM Handles Found using GetCap");
            return;
        }
        const Bytes auth = authorizationValue();
        for (uint32_t value : handles) {
            // GetCapability takes a start and a count but no end, so the list can run past the
            // range. The mask drops the handle's type byte, so 0x01234567 gives the offset
            // 0x234567. Stopping at the first handle beyond the range relies on the TPM listing
            // them in ascending order.
            if ((value & 0xFFFFFF) > kNvRangeLastOffset)
                break;
            Handle candidate;
            candidate.value = value;
            vrsrv::tpm::NvPublic pub;
            // Reading the public area needs no authorization, so unsuitable indexes are sorted out
            // before the store's value is tried on them. The call also fetches the name that goes
            // with the handle. An index that fails here is passed over, not reported.
            if (m_tpm.AllowErrors().NV_ReadPublic(value, &pub, &candidate.name) != 0 ||
                !mayHoldRecord(pub))
                continue;
            candidate.authValue = auth;
            if (TakeRecordFrom(candidate, form)) {
                // Cached only after its record was read and parsed, so that later operations in
                // this process can skip the scan.
                mp_nvHandleCache->Set(candidate);
                TPMLog(context, TPMLOG_INFO, "Handle Found using GetCap");
                return;
            }
        }
        form.status = 0;
        TPMLog(context, TPMLOG_INFO, "TPM Handle not present");
    } catch (const std::exception &e) {
        form.status = VRSRV_RC_Exception;
        logException(context, "Generic Exception ", e);
    }
}

// Tries random places in the range and defines an index at the first free one. With status 0 the
// handle carries value, name and authorization value, ready for the write. On failure it may still
// name the last candidate tried, so the status must be checked before the handle is used.
void TPMUtilityNVImpl::GetInitialHandleForNvWrite(Handle &handle, TPMResponseForm &form)
{
    const TPMLogContext context = contextOf(form.hostAppId, "GetInitialHandleForNvWrite");
    try {
        if (!m_connected) {
            TPMLog(context, TPMLOG_ERROR, "TPM is not connected !");
            return;
        }
        if (vrsrv::crypto::Initialize() != 0)
            throw std::runtime_error("the random generator is not available");
        std::vector<bool> tried(kNvRangeCount, false);
        // A repeated offset uses up a draw as well, which limits the loop to kNvRangeCount draws
        // whatever the generator returns.
        for (uint32_t draw = 0; draw < kNvRangeCount; ++draw) {
            uint8_t random[4];
            if (vrsrv::crypto::GenerateRandomBytes(random, sizeof random) != 0)
                throw std::runtime_error("random bytes failed");
            // The bytes are joined lowest first: 0x2A, 0x01, 0x00, 0x00 give 0x12A, which is 298.
            // Each is widened to uint32_t first, since a byte of 0x80 or more shifted by 24 as an
            // int would reach the sign bit. The remainder then lies between 0 and kNvRangeCount -
            // 1.
            const uint32_t number = uint32_t(random[0]) | uint32_t(random[1]) << 8 |
                                    uint32_t(random[2]) << 16 | uint32_t(random[3]) << 24;
            const uint32_t offset = number % kNvRangeCount;
            if (tried[offset])
                continue;
            tried[offset] = true;
            const uint32_t candidate = kNvRangeBegin + offset;
            handle.value = candidate;
            handle.name.clear();
            // A public area that can be read means the place is taken. Any error counts as free;
            // if the place is not usable after all, NV_DefineSpace fails below and ends the search
            // with its own status.
            if (m_tpm.AllowErrors().NV_ReadPublic(candidate) == 0)
                continue;

            vrsrv::tpm::NvPublic pub;
            pub.index = candidate;
            pub.nameAlg = vrsrv::tpm::kAlgSha256;
            pub.attributes = kNvAttributes;
            pub.dataSize = kNvIndexSize;
            const Bytes auth = authorizationValue();
            const uint32_t rc =
                m_tpm.AllowErrors().NV_DefineSpace(vrsrv::tpm::kRhOwner, auth, pub, &handle.name);
            if (rc != 0) {
                form.status = VRSRV_RC_TpmNvDefineFailed;
                logText(context, TPMLOG_ERROR,
                        "TPM_NVDefineSpaceFailed TPM::RC:", vrsrv::tpm::ResponseCodeName(rc));
                return;
            }
            handle.authValue = auth;
            form.status = 0;
            return;
        }
        form.status = VRSRV_RC_TpmNoFreeNvSlot;
        TPMLog(context, TPMLOG_ERROR, "TPM_NoFreeNvSlot in Range");
    } catch (const std::exception &e) {
        form.status = VRSRV_RC_Exception;
        logException(context, "Generic Exception ", e);
    }
}

// Writes the whole record from offset 0 and returns the TPM's response code, 0 on success. The
// buffer size only decides about the warning: with 512 bytes and a record of 800 it is logged,
// while a size of 0 counts as unknown and logs nothing. Between pieces, an interruption can leave
// new bytes in front of old ones.
uint32_t TPMUtilityNVImpl::WriteRecord(const Handle &handle, const Bytes &record,
                                       const vrsrv::String &hostAppId)
{
    const uint32_t max = m_tpm.NvBufferMax();
    if (max && max < record.size()) {
        vrsrv::String text;
        text.format("TPM NV buffer is %u bytes: record written in pieces, not atomically", max);
        TPMLog(contextOf(hostAppId, "WriteRecord"), TPMLogMessage{TPMLOG_WARN, text});
    }
    return m_tpm.AllowErrors().NV_Write(handle, record, 0);
}

// Swallows every exception because it runs on failure paths, also inside SaveAppToken's handlers.
// One that escaped there would skip DisconnectTPM, keep the semaphore taken and hide the first
// error.
void TPMUtilityNVImpl::UndefineNewIndex(uint32_t index)
{
    try {
        m_tpm.AllowErrors().NV_UndefineSpace(vrsrv::tpm::kRhOwner, index);
    } catch (...) {
    }
}

void TPMUtilityNVImpl::SaveAppToken(SaveAppTokenRespForm &form)
{
    const TPMLogContext context = contextOf(form.hostAppId, "SaveAppToken");
    // Both stand outside the try block so that the handlers can see them. An index that was
    // defined but not written lacks the written attribute, so later scans pass over it; left
    // behind, each failed first save would use up another place in the range.
    bool isNew = false;
    uint32_t newIndex = 0;
    try {
        if (!ConnectTPM(form.hostAppId)) {
            form.status = VRSRV_RC_TpmConnectFailed;
            TPMLog(context, TPMLOG_ERROR, "TPM_ConnectTPMFailed failed!");
            return;
        }
        FetchBlobRespForm fetch;
        fetch.hostAppId = form.hostAppId;
        FetchBlobHandle(fetch);
        if (fetch.status != 0) {
            DisconnectTPM(form.hostAppId);
            form.status = fetch.status;
            TPMLog(context, TPMLOG_ERROR, "FetchBlobHandle failed!");
            return;
        }

        Handle handle;
        AppTokenFixedBlob blob;
        if (fetch.found) {
            handle = fetch.handle;
            // An existing record keeps its IV and key, since the tokens of the other applications
            // in it were encrypted with them.
            loadRecord(blob, fetch.record);
        } else {
            TPMResponseForm define;
            define.hostAppId = form.hostAppId;
            GetInitialHandleForNvWrite(handle, define);
            if (define.status != 0) {
                DisconnectTPM(form.hostAppId);
                form.status = define.status;
                TPMLog(context, TPMLOG_ERROR, "GetInitialHandleForNvWrite failed!");
                return;
            }
            // Every failure from here on removes the index again.
            isNew = true;
            newIndex = handle.value;
            // Drawn once, when the record is made; the record stores both, and later operations
            // take them from there.
            Bytes iv = m_tpm.GetRandom(AppTokenFixedBlob::kIvSize);
            Bytes key = m_tpm.GetRandom(AppTokenFixedBlob::kKeySize);
            const bool initialized = blob.Initialize(form.hostAppId, iv, key);
            Cleanse(key);
            if (!initialized) {
                // The index is removed before the disconnect because the command needs the open
                // TPM. The failure paths below keep this order.
                UndefineNewIndex(newIndex);
                DisconnectTPM(form.hostAppId);
                form.status = VRSRV_RC_InitBlobFailed;
                TPMLog(context, TPMLOG_ERROR, "TPM_InitializeBlobFailed");
                return;
            }
        }

        EncryptDecryptResponseForm cipher;
        cipher.hostAppId = form.hostAppId;
        cipher.encrypt = true;
        cipher.input = form.token;
        cipher.recordKey = blob.key();
        cipher.iv = blob.iv();
        cipher.salt = form.salt;
        EncryptDecrypt(cipher);
        if (cipher.status != 0) {
            if (isNew)
                UndefineNewIndex(newIndex);
            DisconnectTPM(form.hostAppId);
            form.status = VRSRV_RC_EncryptDecryptFailed;
            TPMLog(context, TPMLOG_ERROR, "TPM_EncryptDecryptFailed");
            return;
        }
        // Changes only the copy in memory. Until WriteRecord runs, the TPM still holds the old
        // record, so a failure here leaves the stored tokens as they were. The blob's own status
        // goes to the caller unchanged.
        const int32_t set = blob.SetAppToken(form.hostAppId, cipher.output);
        if (set != 0) {
            if (isNew)
                UndefineNewIndex(newIndex);
            DisconnectTPM(form.hostAppId);
            form.status = set;
            TPMLog(context, TPMLOG_ERROR, "SetAppTokenFailed");
            return;
        }
        Bytes record = blob.bytes();
        const uint32_t rc = WriteRecord(handle, record, form.hostAppId);
        Cleanse(record);
        if (rc != 0) {
            if (isNew)
                UndefineNewIndex(newIndex);
            DisconnectTPM(form.hostAppId);
            form.status = VRSRV_RC_TpmNvWriteFailed;
            logText(context, TPMLOG_ERROR,
                    "TPM_NVWriteFailed TPM::RC:", vrsrv::tpm::ResponseCodeName(rc));
            return;
        }
        DisconnectTPM(form.hostAppId);
        // Set only after a successful write, so an index that a failure path removed does not get
        // into the cache from here.
        mp_nvHandleCache->Set(handle);
        form.status = 0;
        TPMLog(context, TPMLOG_INFO, "Success");
    } catch (const std::exception &e) {
        // The connection test also protects a finished save: once DisconnectTPM has run after the
        // write, an exception from the cache or the log must not remove the index that now holds
        // the record.
        if (isNew && m_connected)
            UndefineNewIndex(newIndex);
        DisconnectTPM(form.hostAppId);
        form.status = VRSRV_RC_Exception;
        logException(context, "Generic Exception ", e);
    } catch (...) {
        if (isNew && m_connected)
            UndefineNewIndex(newIndex);
        DisconnectTPM(form.hostAppId);
        TPMLog(context, TPMLOG_ERROR, "Unknown Exception");
    }
}

// Returns true only with the record loaded into blob, and still connected only if keepConnected is
// set. On false the TPM is disconnected and form.status is final, so the caller just returns; a
// missing record gives status 0. If loadRecord throws, a kept connection is closed by the caller's
// handler.
bool TPMUtilityNVImpl::LoadStoredRecord(const TPMLogContext &context, TPMResponseForm &form,
                                        FetchBlobRespForm &fetch, AppTokenFixedBlob &blob,
                                        bool keepConnected, const char *notFoundText)
{
    if (!ConnectTPM(form.hostAppId)) {
        form.status = VRSRV_RC_TpmConnectFailed;
        TPMLog(context, TPMLOG_ERROR, "TPM_ConnectTPMFailed failed!");
        return false;
    }
    fetch.hostAppId = form.hostAppId;
    FetchBlobHandle(fetch);
    const bool found = fetch.status == 0 && fetch.found;
    // Disconnecting before the results are judged covers both early returns below. The fetched
    // record is a copy, so it stays usable afterwards.
    if (!found || !keepConnected)
        DisconnectTPM(form.hostAppId);
    if (fetch.status != 0) {
        form.status = fetch.status;
        TPMLog(context, TPMLOG_ERROR, "FetchBlobHandle failed!");
        return false;
    }
    if (!fetch.found) {
        form.status = 0;
        TPMLog(context, TPMLOG_INFO, notFoundText);
        return false;
    }
    loadRecord(blob, fetch.record);
    return true;
}

// Status 0 does not by itself mean that there is a token: with no record stored the status is 0
// and found keeps its false. Callers need both.
void TPMUtilityNVImpl::RetrieveAppToken(RetrieveAppTokenRespForm &form)
{
    const TPMLogContext context = contextOf(form.hostAppId, "RetrieveAppToken");
    try {
        FetchBlobRespForm fetch;
        AppTokenFixedBlob blob;
        // Decrypting needs no TPM.
        if (!LoadStoredRecord(context, form, fetch, blob, false, "No Handle Found!"))
            return;
        EncryptDecryptResponseForm cipher;
        cipher.hostAppId = form.hostAppId;
        // Fills the cipher's input with the token as stored, still encrypted. A non-zero result
        // goes to the caller as it is.
        const int32_t got = blob.GetAppToken(form.hostAppId, cipher.input);
        if (got != 0) {
            form.status = got;
            TPMLog(context, TPMLOG_ERROR, "GetAppToken Failed!");
            return;
        }
        cipher.encrypt = false;
        cipher.recordKey = blob.key();
        cipher.iv = blob.iv();
        // Must be the salt the token was saved with. It is part of the key, and CFB decrypts under
        // another key without an error, only to different bytes.
        cipher.salt = form.salt;
        EncryptDecrypt(cipher);
        if (cipher.status != 0) {
            form.found = false;
            form.status = VRSRV_RC_EncryptDecryptFailed;
            TPMLog(context, TPMLOG_ERROR, "EncryptDecrypt Failed!");
            return;
        }
        Cleanse(form.token);
        // The swap hands over the plain token without a second copy; what the cipher form receives
        // in exchange is wiped when it is destroyed.
        form.token.swap(cipher.output);
        form.found = true;
        form.status = 0;
        TPMLog(context, TPMLOG_INFO, "Success");
    } catch (const std::exception &e) {
        // Closes a connection left open by an exception during the fetch. If LoadStoredRecord had
        // already disconnected, this only logs a warning.
        DisconnectTPM(form.hostAppId);
        form.status = VRSRV_RC_Exception;
        form.found = false;
        logException(context, "Generic Exception", e);
    } catch (...) {
        DisconnectTPM(form.hostAppId);
        TPMLog(context, TPMLOG_ERROR, "Unknown Exception");
    }
}

// The ids are read from the record without the cipher, so no salt is needed. With no record stored
// the status is 0 and the list is left as it was.
void TPMUtilityNVImpl::GetAppIdsInBlob(TPMResponseForm &form, std::vector<vrsrv::String> &ids)
{
    const TPMLogContext context = contextOf(form.hostAppId, "GetAppIdsInBlob");
    try {
        FetchBlobRespForm fetch;
        AppTokenFixedBlob blob;
        if (!LoadStoredRecord(context, form, fetch, blob, false, "No Blob Handle Found!"))
            return;
        const int32_t rc = blob.GetAppIdsInBlob(form.hostAppId, ids);
        if (rc != 0) {
            form.status = rc;
            TPMLog(context, TPMLOG_ERROR, "GetAppIdsInBlob failed!");
            return;
        }
        form.status = 0;
        TPMLog(context, TPMLOG_INFO, "Success");
    } catch (const std::exception &e) {
        DisconnectTPM(form.hostAppId);
        form.status = VRSRV_RC_Exception;
        logException(context, "Generic Exception", e);
    } catch (...) {
        DisconnectTPM(form.hostAppId);
        TPMLog(context, TPMLOG_ERROR, "Unknown Exception");
    }
}

// Removing what is not there succeeds: a missing record and an absent id both give status 0. The
// index stays defined even after its last token is cleared, so the next save finds it again and
// goes on with the same key and IV.
void TPMUtilityNVImpl::RemoveAppToken(RemoveAppTokenRespForm &form)
{
    const TPMLogContext context = contextOf(form.hostAppId, "RemoveAppToken");
    try {
        FetchBlobRespForm fetch;
        AppTokenFixedBlob blob;
        // Stays connected for the write.
        if (!LoadStoredRecord(context, form, fetch, blob, true, "No TPM Handle Found"))
            return;
        // Returning here spares the NV memory, which wears with writes, from rewriting an
        // unchanged record.
        if (!blob.IsAppIdPresent(form.hostAppId)) {
            DisconnectTPM(form.hostAppId);
            form.status = 0;
            TPMLog(context, TPMLOG_INFO, "App Id not present in Blob");
            return;
        }
        blob.ClearAppToken(form.hostAppId);
        Bytes record = blob.bytes();
        const uint32_t rc = WriteRecord(fetch.handle, record, form.hostAppId);
        Cleanse(record);
        // Done before the result is looked at, so the semaphore is free on both outcomes.
        DisconnectTPM(form.hostAppId);
        if (rc != 0) {
            form.status = VRSRV_RC_TpmNvWriteFailed;
            logText(context, TPMLOG_ERROR, "TPM_NVWriteFailed ", vrsrv::tpm::ResponseCodeName(rc));
            return;
        }
        TPMLog(context, TPMLOG_INFO, "Success");
        form.status = 0;
    } catch (const std::exception &e) {
        DisconnectTPM(form.hostAppId);
        form.status = VRSRV_RC_Exception;
        logException(context, "Generic Exception ", e);
    } catch (...) {
        DisconnectTPM(form.hostAppId);
        TPMLog(context, TPMLOG_ERROR, "Unknown Exception");
    }
}

} // namespace VNIC
} // namespace Oxa
