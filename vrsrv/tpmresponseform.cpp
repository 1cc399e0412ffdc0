/*
 * Wipes salts, tokens and keys as their forms are destroyed, so an early return or an exception
 * clears them too. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
 * about to be freed.
 */
#include "vrsrv/tpmresponseform.h"

#include <openssl/crypto.h>

namespace Oxa {
namespace VNIC {

void Cleanse(Bytes &bytes)
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

TPMResponseForm::~TPMResponseForm() = default;

SaveAppTokenRespForm::~SaveAppTokenRespForm()
{
    Cleanse(salt);
    Cleanse(token);
}

RetrieveAppTokenRespForm::~RetrieveAppTokenRespForm()
{
    Cleanse(salt);
    Cleanse(token);
}

RemoveAppTokenRespForm::~RemoveAppTokenRespForm() = default;

EncryptDecryptResponseForm::~EncryptDecryptResponseForm()
{
    Cleanse(recordKey);
    Cleanse(salt);
    Cleanse(input);
    Cleanse(output);
}

FetchBlobRespForm::~FetchBlobRespForm()
{
    Cleanse(record);
    Cleanse(handle.authValue);
}

} // namespace VNIC
} // namespace Oxa
