/*
 * Sends TPM 2.0 commands through the TSS ESAPI and turns its C structures into the program's own
 * types. A command fetches the ESAPI context from the bound device, converts its arguments, runs,
 * frees what the ESAPI allocated and ends in Finish, which records the code and throws or returns
 * it. The NV commands share the connection's map from index to ESAPI object, so defining, removing
 * or losing an index must keep that map in step. Bind has to come before the commands, and
 * AllowErrors directly before the one it is meant for.
 */
#include "vrsrv/tpmcommands.h"

#include "vrsrv/tpmdevice.h"
#include "vrsrv/tpmdeviceimpl.h"

#include <tss2/tss2_esys.h>

#include <algorithm>
#include <cstring>

namespace vrsrv {
namespace tpm {

namespace {

// Null covers an unbound device and a closed one alike. A non-null result also proves mp_device
// valid, which the commands rely on when they call mp_device->impl() afterwards.
ESYS_CONTEXT *esysOf(TpmDevice *device)
{
    return device && device->IsConnected() ? device->impl().esys : nullptr;
}

// The whole structure is zeroed before the size test, so it is initialized even on failure and
// callers can pass it to cleanse on either path. A value that exactly fills the buffer is
// accepted; one byte more is refused, not cut.
bool toAuth(const Bytes &value, TPM2B_AUTH &auth)
{
    std::memset(&auth, 0, sizeof auth);
    if (value.size() > sizeof auth.buffer)
        return false;
    auth.size = uint16_t(value.size());
    if (!value.empty())
        std::memcpy(auth.buffer, value.data(), value.size());
    return true;
}

// The volatile pointer keeps the compiler from dropping these writes as dead stores to a local
// that is about to go out of scope.
void cleanse(TPM2B_AUTH &auth)
{
    volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(&auth);
    for (size_t i = 0; i < sizeof auth; ++i)
        p[i] = 0;
}

// A failed lookup gives an empty name and is not reported, so the command that asked for the name
// still succeeds.
Bytes nameOf(ESYS_CONTEXT *esys, ESYS_TR object)
{
    TPM2B_NAME *name = nullptr;
    Bytes out;
    if (Esys_TR_GetName(esys, object, &name) == TSS2_RC_SUCCESS && name)
        out.assign(name->name, name->name + name->size);
    Esys_Free(name);
    return out;
}

// The ESAPI object of an NV index, made (one NV_ReadPublic) on first use.
TSS2_RC nvObject(TpmDevice::Impl &impl, uint32_t index, ESYS_TR &object)
{
    // A cached object is returned without asking the TPM, so it may stand for an index that is
    // gone by now. Failed lookups are not stored, and the next call asks again.
    auto it = impl.nvObjects.find(index);
    if (it != impl.nvObjects.end()) {
        object = it->second;
        return TSS2_RC_SUCCESS;
    }
    TSS2_RC rc =
        Esys_TR_FromTPMPublic(impl.esys, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &object);
    if (rc == TSS2_RC_SUCCESS)
        impl.nvObjects[index] = object;
    return rc;
}

// Owner is the one hierarchy supported; other handles become ESYS_TR_NONE, which NV_DefineSpace
// and NV_UndefineSpace turn into a "bad value" result before anything is sent.
ESYS_TR hierarchyObject(uint32_t handle)
{
    return handle == kRhOwner ? ESYS_TR_RH_OWNER : ESYS_TR_NONE;
}

} // namespace

void TpmCommands::Bind(TpmDevice *device)
{
    // Binding also drops a pending AllowErrors, so it cannot carry over to the first command on
    // the new device.
    mp_device = device;
    m_allowErrors = false;
}

uint32_t TpmCommands::Finish(const char *command, uint32_t responseCode)
{
    // The flag is cleared before the throw, so one AllowErrors covers one command whether it
    // succeeds, fails or throws. Because this may throw, callers free ESAPI memory and wipe
    // authorization values before calling it.
    const bool allowed = m_allowErrors;
    m_allowErrors = false;
    m_lastResponseCode = responseCode;
    if (responseCode != TSS2_RC_SUCCESS && !allowed)
        throw TpmError(command, responseCode);
    return responseCode;
}

Bytes TpmCommands::GetRandom(uint16_t count)
{
    Bytes out;
    ESYS_CONTEXT *esys = esysOf(mp_device);
    TSS2_RC rc = esys ? TSS2_RC_SUCCESS : TSS2_ESYS_RC_BAD_REFERENCE;
    // The TPM hands out at most one digest's worth per command.
    while (rc == TSS2_RC_SUCCESS && out.size() < count) {
        TPM2B_DIGEST *random = nullptr;
        rc = Esys_GetRandom(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                            uint16_t(count - out.size()), &random);
        if (rc == TSS2_RC_SUCCESS) {
            // An empty reply has to be an error, since the loop would otherwise make no progress
            // and never end.
            if (!random || random->size == 0)
                rc = TSS2_ESYS_RC_MALFORMED_RESPONSE;
            else
                out.insert(out.end(), random->buffer,
                           random->buffer + std::min<size_t>(random->size, count - out.size()));
        }
        Esys_Free(random);
    }
    // With errors allowed, the caller sees a failure as an empty result, never as fewer bytes than
    // requested.
    if (rc != TSS2_RC_SUCCESS)
        out.clear();
    Finish("GetRandom", rc);
    return out;
}

uint32_t TpmCommands::NV_ReadPublic(uint32_t index, NvPublic *publicArea, Bytes *name)
{
    ESYS_CONTEXT *esys = esysOf(mp_device);
    if (!esys)
        return Finish("NV_ReadPublic", TSS2_ESYS_RC_BAD_REFERENCE);
    TpmDevice::Impl &impl = mp_device->impl();
    // Must be read before nvObject, which adds the index to the map and would make each index look
    // known.
    const bool known = impl.nvObjects.count(index) != 0;
    ESYS_TR object = ESYS_TR_NONE;
    TSS2_RC rc = nvObject(impl, index, object);
    // A fresh object was just read from the TPM; a known one is asked again,
    // since another program may have removed the index meanwhile.
    if (rc == TSS2_RC_SUCCESS && (known || publicArea)) {
        TPM2B_NV_PUBLIC *pub = nullptr;
        TPM2B_NAME *nvName = nullptr;
        rc = Esys_NV_ReadPublic(esys, object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub,
                                &nvName);
        if (rc == TSS2_RC_SUCCESS && pub && publicArea) {
            const TPMS_NV_PUBLIC &p = pub->nvPublic;
            publicArea->index = p.nvIndex;
            publicArea->nameAlg = p.nameAlg;
            publicArea->attributes = p.attributes;
            publicArea->authPolicy.assign(p.authPolicy.buffer,
                                          p.authPolicy.buffer + p.authPolicy.size);
            publicArea->dataSize = p.dataSize;
        }
        Esys_Free(pub);
        Esys_Free(nvName);
        // Drops the cached object after a failed query, so the next use of the index builds a new
        // one instead of meeting the same stale entry.
        if (rc != TSS2_RC_SUCCESS)
            impl.closeNvObject(index);
    }
    if (rc == TSS2_RC_SUCCESS && name)
        *name = nameOf(esys, object);
    return Finish("NV_ReadPublic", rc);
}

uint32_t TpmCommands::NV_DefineSpace(uint32_t authHandle, const Bytes &authValue,
                                     const NvPublic &publicArea, Bytes *name)
{
    ESYS_CONTEXT *esys = esysOf(mp_device);
    if (!esys)
        return Finish("NV_DefineSpace", TSS2_ESYS_RC_BAD_REFERENCE);
    TPM2B_AUTH auth;
    TPM2B_NV_PUBLIC pub;
    std::memset(&pub, 0, sizeof pub);
    // toAuth stands first so that auth is filled in before any of the other tests can lead to
    // cleanse.
    if (!toAuth(authValue, auth) ||
        publicArea.authPolicy.size() > sizeof pub.nvPublic.authPolicy.buffer ||
        hierarchyObject(authHandle) == ESYS_TR_NONE) {
        cleanse(auth);
        return Finish("NV_DefineSpace", TSS2_ESYS_RC_BAD_VALUE);
    }
    pub.nvPublic.nvIndex = publicArea.index;
    pub.nvPublic.nameAlg = publicArea.nameAlg;
    pub.nvPublic.attributes = publicArea.attributes;
    pub.nvPublic.authPolicy.size = uint16_t(publicArea.authPolicy.size());
    if (!publicArea.authPolicy.empty())
        std::memcpy(pub.nvPublic.authPolicy.buffer, publicArea.authPolicy.data(),
                    publicArea.authPolicy.size());
    pub.nvPublic.dataSize = publicArea.dataSize;

    TpmDevice::Impl &impl = mp_device->impl();
    ESYS_TR object = ESYS_TR_NONE;
    TSS2_RC rc = Esys_NV_DefineSpace(esys, hierarchyObject(authHandle), ESYS_TR_PASSWORD,
                                     ESYS_TR_NONE, ESYS_TR_NONE, &auth, &pub, &object);
    cleanse(auth);
    if (rc == TSS2_RC_SUCCESS) {
        // The map can still hold an object for this index if another program removed it earlier.
        // That one is closed before the new object takes its place, or its ESAPI resources would
        // stay in use.
        impl.closeNvObject(publicArea.index);
        impl.nvObjects[publicArea.index] = object;
        if (name)
            *name = nameOf(esys, object);
    }
    return Finish("NV_DefineSpace", rc);
}

uint32_t TpmCommands::NV_UndefineSpace(uint32_t authHandle, uint32_t index)
{
    ESYS_CONTEXT *esys = esysOf(mp_device);
    if (!esys)
        return Finish("NV_UndefineSpace", TSS2_ESYS_RC_BAD_REFERENCE);
    if (hierarchyObject(authHandle) == ESYS_TR_NONE)
        return Finish("NV_UndefineSpace", TSS2_ESYS_RC_BAD_VALUE);
    TpmDevice::Impl &impl = mp_device->impl();
    ESYS_TR object = ESYS_TR_NONE;
    TSS2_RC rc = nvObject(impl, index, object);
    // If the TPM refuses, the object stays in the map and remains usable for later commands.
    if (rc == TSS2_RC_SUCCESS) {
        rc = Esys_NV_UndefineSpace(esys, hierarchyObject(authHandle), object, ESYS_TR_PASSWORD,
                                   ESYS_TR_NONE, ESYS_TR_NONE);
        // On success the ESAPI has dropped the object itself.
        if (rc == TSS2_RC_SUCCESS)
            impl.nvObjects.erase(index);
    }
    return Finish("NV_UndefineSpace", rc);
}

uint32_t TpmCommands::NV_Read(const Handle &index, uint16_t size, uint16_t offset, Bytes &data)
{
    data.clear();
    ESYS_CONTEXT *esys = esysOf(mp_device);
    if (!esys)
        return Finish("NV_Read", TSS2_ESYS_RC_BAD_REFERENCE);
    // NvBufferMax does not go through Finish, so its own query neither uses up a pending
    // AllowErrors nor changes the last response code.
    const uint32_t max = NvBufferMax();
    TpmDevice::Impl &impl = mp_device->impl();
    ESYS_TR object = ESYS_TR_NONE;
    TPM2B_AUTH auth;
    TSS2_RC rc = toAuth(index.authValue, auth) ? nvObject(impl, index.value, object)
                                               : TSS2_ESYS_RC_BAD_VALUE;
    // The ESAPI keeps its own copy of the value with the object, so the local one can be wiped
    // before the first read is sent.
    if (rc == TSS2_RC_SUCCESS)
        rc = Esys_TR_SetAuth(esys, object, &auth);
    cleanse(auth);
    uint32_t done = 0;
    while (rc == TSS2_RC_SUCCESS && done < size) {
        // With a maximum of 1024, a size of 2500 is read as 1024, 1024 and 452 bytes, at offset,
        // offset + 1024 and offset + 2048. A maximum of 0 means unknown and gives one piece of the
        // full size.
        const uint16_t piece = uint16_t(max && max < size - done ? max : size - done);
        TPM2B_MAX_NV_BUFFER *buffer = nullptr;
        rc = Esys_NV_Read(esys, object, object, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, piece,
                          uint16_t(offset + done), &buffer);
        if (rc == TSS2_RC_SUCCESS) {
            // A short piece is an error, because the next offset assumes that this one came back
            // whole.
            if (!buffer || buffer->size != piece)
                rc = TSS2_ESYS_RC_MALFORMED_RESPONSE;
            else
                data.insert(data.end(), buffer->buffer, buffer->buffer + piece);
        }
        Esys_Free(buffer);
        done += piece;
    }
    if (rc != TSS2_RC_SUCCESS)
        data.clear();
    return Finish("NV_Read", rc);
}

uint32_t TpmCommands::NV_Write(const Handle &index, const Bytes &data, uint16_t offset)
{
    ESYS_CONTEXT *esys = esysOf(mp_device);
    if (!esys)
        return Finish("NV_Write", TSS2_ESYS_RC_BAD_REFERENCE);
    const uint32_t max = NvBufferMax();
    TpmDevice::Impl &impl = mp_device->impl();
    ESYS_TR object = ESYS_TR_NONE;
    TPM2B_AUTH auth;
    TSS2_RC rc = toAuth(index.authValue, auth) ? nvObject(impl, index.value, object)
                                               : TSS2_ESYS_RC_BAD_VALUE;
    if (rc == TSS2_RC_SUCCESS)
        rc = Esys_TR_SetAuth(esys, object, &auth);
    cleanse(auth);
    size_t done = 0;
    // Pieces are sent in ascending order and the loop stops at the first failure, so pieces
    // already written stay in the index. Empty data sends no write and succeeds if the index and
    // its authorization could be set up.
    while (rc == TSS2_RC_SUCCESS && done < data.size()) {
        TPM2B_MAX_NV_BUFFER buffer;
        const size_t left = data.size() - done;
        const size_t piece = max && max < left ? max : left;
        // Protects the copy below when the maximum is unknown or larger than the TSS buffer, as
        // piece is then not otherwise bounded by the array.
        if (piece > sizeof buffer.buffer) {
            rc = TSS2_ESYS_RC_BAD_SIZE;
            break;
        }
        buffer.size = uint16_t(piece);
        std::memcpy(buffer.buffer, data.data() + done, piece);
        rc = Esys_NV_Write(esys, object, object, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                           &buffer, uint16_t(offset + done));
        done += piece;
    }
    return Finish("NV_Write", rc);
}

uint32_t TpmCommands::GetCapability(uint32_t capability, uint32_t property, uint32_t count,
                                    bool &moreData, CapabilityData &data)
{
    // Both outputs are reset first, so a failed command does not leave results of an earlier one
    // behind.
    moreData = false;
    data = CapabilityData();
    ESYS_CONTEXT *esys = esysOf(mp_device);
    if (!esys)
        return Finish("GetCapability", TSS2_ESYS_RC_BAD_REFERENCE);
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA *cap = nullptr;
    TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, capability,
                                    property, count, &more, &cap);
    if (rc == TSS2_RC_SUCCESS) {
        moreData = more == TPM2_YES;
        if (cap) {
            data.present = true;
            data.capability = cap->capability;
            // Handle lists are the one kind copied out; for other capabilities the caller gets
            // present and the capability number with no handles. The count is capped at the
            // array's size, so a wrong count cannot read past it.
            if (cap->capability == TPM2_CAP_HANDLES) {
                const TPML_HANDLE &list = cap->data.handles;
                const uint32_t n = std::min<uint32_t>(list.count, TPM2_MAX_CAP_HANDLES);
                data.handles.assign(list.handle, list.handle + n);
            }
        }
    }
    Esys_Free(cap);
    return Finish("GetCapability", rc);
}

uint32_t TpmCommands::NvBufferMax()
{
    ESYS_CONTEXT *esys = esysOf(mp_device);
    if (!esys)
        return 0;
    TpmDevice::Impl &impl = mp_device->impl();
    if (impl.nvBufferMaxAsked)
        return impl.nvBufferMax;
    // Set before asking, so a failed query is not repeated with each NV command; the answer then
    // stays 0 until TpmDevice::Close resets both fields.
    impl.nvBufferMaxAsked = true;
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA *cap = nullptr;
    if (Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                           TPM2_PT_NV_BUFFER_MAX, 1, &more, &cap) == TSS2_RC_SUCCESS &&
        cap && cap->capability == TPM2_CAP_TPM_PROPERTIES) {
        const TPML_TAGGED_TPM_PROPERTY &props = cap->data.tpmProperties;
        // The TPM may answer with the next property it has when the requested one is missing, so
        // the tag is compared before the value is taken.
        for (uint32_t i = 0; i < props.count && i < TPM2_MAX_TPM_PROPERTIES; ++i)
            if (props.tpmProperty[i].property == TPM2_PT_NV_BUFFER_MAX)
                impl.nvBufferMax = props.tpmProperty[i].value;
    }
    Esys_Free(cap);
    return impl.nvBufferMax;
}

} // namespace tpm
} // namespace vrsrv
