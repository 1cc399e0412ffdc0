#pragma once

#include "vrsrv/apptokenfixedblob.h"
#include "vrsrv/string.h"
#include "vrsrv/tpmtypes.h"

#include <cstdint>

// The request and response forms of the TPM app-token store: the caller
// fills the request fields, the store sets the status (a library return
// code; -1 while no step set it) and the outputs. Forms that carry tokens,
// salts or keys wipe them when destroyed.
namespace Oxa {
namespace VNIC {

class TPMResponseForm
{
public:
    virtual ~TPMResponseForm();

    vrsrv::String hostAppId;
    int32_t status = -1;
};

class SaveAppTokenRespForm : public TPMResponseForm
{
public:
    ~SaveAppTokenRespForm() override;

    Bytes salt;
    Bytes token;
};

class RetrieveAppTokenRespForm : public TPMResponseForm
{
public:
    ~RetrieveAppTokenRespForm() override;

    Bytes salt;
    bool found = false;
    Bytes token;
};

class RemoveAppTokenRespForm : public TPMResponseForm
{
public:
    ~RemoveAppTokenRespForm() override;
};

class EncryptDecryptResponseForm : public TPMResponseForm
{
public:
    ~EncryptDecryptResponseForm() override;

    Bytes recordKey;
    Bytes salt;
    Bytes iv;
    Bytes input;
    bool encrypt = false;
    Bytes output;
};

class FetchBlobRespForm : public TPMResponseForm
{
public:
    ~FetchBlobRespForm() override;

    vrsrv::tpm::Handle handle;
    Bytes record = Bytes(AppTokenFixedBlob::kRecordSize, 0);
    bool found = false;
};

// Overwrites bytes that held a secret.
void Cleanse(Bytes &bytes);

} // namespace VNIC
} // namespace Oxa
