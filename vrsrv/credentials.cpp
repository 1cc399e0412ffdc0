/*
 * Turns the credentials a caller passes in into the processed record that channel logins use, and
 * frees such a record again. ProcessCredentials checks the input by its type, stores obscured
 * texts, a key context or a token, and sets Type. ReleaseCredentials relies on Type and the key's
 * ownership flag to know what to free, so both must agree on their meaning. A filled record has to
 * be released before it is processed again, because processing clears it without freeing.
 */
#include "vrsrv/credentials.h"

#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/filedata.h"
#include "vrsrv/obscure.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/textutil.h"

#include <cstring>
#include <new>

namespace {

using vrsrv::crypto::PublicKeyContext;

// Zero is the empty record: Type 0, no pointers, key not owned by the caller. Nothing is freed
// here, so owned pointers must be released first.
void clearRecord(VRSRV_PROCESSED_CREDENTIALS *p)
{
    vrsrv::ZeroBytes(p, sizeof *p);
}

// Takes the first complete source in a fixed order: handle, PFX file, PFX data, certificate and
// key files, certificate and key data. If that source fails, its error is returned and later ones
// are not tried.
int32_t importCertificate(const VRSRV_CREDENTIALS &c, PublicKeyContext &key)
{
    using namespace vrsrv::crypto;
    if (c.hCertificate)
        return key.ImportFromHandle(c.hCertificate);
    if (c.pszPfxFile) {
        vrsrv::FileData file("rb");
        if (!file.Load(c.pszPfxFile))
            return VRSRV_RC_IOError;
        return key.ImportPFX(file.data(), size_t(file.count()), c.pszKeyPassword, kEncodingDer);
    }
    // Data with a null pointer or a length of 0 counts as not given, and the search goes on.
    if (c.pPfxData && c.cbPfxData)
        return key.ImportPFX(c.pPfxData, c.cbPfxData, c.pszKeyPassword, kEncodingDer);
    if (c.pszCertificateFile && c.pszPrivateKeyFile) {
        vrsrv::FileData certificate("rb");
        if (!certificate.Load(c.pszCertificateFile))
            return VRSRV_RC_IOError;
        int32_t rc =
            key.ImportCertificate(certificate.data(), size_t(certificate.count()), kEncodingDetect);
        // A bad certificate ends the import before the key file is even opened.
        if (rc != 0)
            return rc;
        vrsrv::FileData privateKey("rb");
        if (!privateKey.Load(c.pszPrivateKeyFile))
            return VRSRV_RC_IOError;
        rc = key.ImportPrivateKey(privateKey.data(), size_t(privateKey.count()), c.pszKeyPassword,
                                  kEncodingDetect);
        // Wipes the key bytes before the result is returned, so the file buffer isn't given back
        // with the key in it, whether the import worked or not.
        vrsrv::ZeroBytes(privateKey.bytes().data(), size_t(privateKey.count()));
        return rc;
    }
    if (c.pCertificateData && c.cbCertificateData && c.pPrivateKeyData && c.cbPrivateKeyData) {
        const int32_t rc =
            key.ImportCertificate(c.pCertificateData, c.cbCertificateData, kEncodingDetect);
        if (rc != 0)
            return rc;
        return key.ImportPrivateKey(c.pPrivateKeyData, c.cbPrivateKeyData, c.pszKeyPassword,
                                    kEncodingDetect);
    }
    // Reached when no source is complete, for instance a certificate file without a private key
    // file.
    return VRSRV_RC_InvalidParameter;
}

} // namespace

VRSRV_RC ProcessCredentials(const VRSRV_CREDENTIALS *credentials,
                            VRSRV_PROCESSED_CREDENTIALS *processed)
{
    if (!processed)
        return VRSRV_RC_InvalidParameter;
    // Done before the credentials are checked, so a null argument still leaves a defined, empty
    // record.
    clearRecord(processed);
    if (!credentials)
        return VRSRV_RC_InvalidParameter;
    const VRSRV_CREDENTIALS &c = *credentials;

    switch (c.CredentialType) {
    case BLIF_CredentialType_Default:
        // Default is stored as 1, like None, and not as 0: BlifHasCredentials takes 0 to mean that
        // nothing was set.
        processed->Type = 1;
        VRSRV_DEBUG(VRSRV_DEBUG_S, "ProcessCredentials: CredentialType = Default\n");
        break;
    case BLIF_CredentialType_None:
        processed->Type = 1;
        VRSRV_DEBUG(VRSRV_DEBUG_S, "ProcessCredentials: CredentialType = None\n");
        break;
    case BLIF_CredentialType_SystemService:
        processed->Type = 2;
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "ProcessCredentials: System Service credentials aren't supported\n");
        return VRSRV_RC_NotSupported;
    case BLIF_CredentialType_Stored:
        processed->Type = 3;
        VRSRV_DEBUG(VRSRV_DEBUG_E, "ProcessCredentials: Stored credentials aren't supported\n");
        return VRSRV_RC_NotSupported;
    case BLIF_CredentialType_UserAndPassword:
    case BLIF_CredentialType_ObscuredUserAndPassword: {
        if (!c.pszUserName) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "ProcessCredentials: Invalid parameter: pszUserName == NULL\n");
            return VRSRV_RC_InvalidParameter;
        }
        if (!c.pszPassword) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "ProcessCredentials: Invalid parameter: pszPassword == NULL\n");
            return VRSRV_RC_InvalidParameter;
        }
        VRSRV_DEBUG(VRSRV_DEBUG_S, "ProcessCredentials: CredentialType = User name and password\n");
        // Texts that arrive obscured are copied as they are, plain ones are obscured first. Either
        // way the record holds the obscured form, which Login reveals.
        const bool plain = c.CredentialType == BLIF_CredentialType_UserAndPassword;
        try {
            // Set before the texts are made. If the second allocation throws, ReleaseCredentials
            // in the handler sees type 5 and frees the first text; the other pointer is still null
            // from the clearing.
            processed->Type = 5;
            processed->pszObscuredUserName =
                plain ? vrsrv::ObscureText(c.pszUserName) : vrsrv::DuplicateText(c.pszUserName);
            processed->pszObscuredPassword =
                plain ? vrsrv::ObscureText(c.pszPassword) : vrsrv::DuplicateText(c.pszPassword);
        } catch (...) {
            vrsrv::ReleaseCredentials(processed);
            throw;
        }
        break;
    }
    case BLIF_CredentialType_Certificate:
    case BLIF_CredentialType_SmartCard: {
        const bool card = c.CredentialType == BLIF_CredentialType_SmartCard;
        VRSRV_DEBUG(VRSRV_DEBUG_S, card ? "ProcessCredentials: CredentialType = Smart Card\n"
                                        : "ProcessCredentials: CredentialType = Certificate\n");
        processed->Type = 8;
        processed->pKeyContext = new PublicKeyContext();
        // The record owns this context, so ReleaseCredentials deletes it, both after a failed
        // import and at the end of normal use.
        processed->bCallerOwnsKey = 0;
        int32_t rc;
        try {
            rc = card ? processed->pKeyContext->ImportFromSmartCard()
                      : importCertificate(c, *processed->pKeyContext);
        } catch (...) {
            vrsrv::ReleaseCredentials(processed);
            throw;
        }
        if (rc != 0) {
            // The context is dropped before the error is sorted out, so each failure return below
            // leaves an empty record. The result was saved in a local and survives this.
            vrsrv::ReleaseCredentials(processed);
            if (card) {
                if (rc == VRSRV_RC_NotSupported) {
                    VRSRV_DEBUG(VRSRV_DEBUG_E,
                                "ProcessCredentials: Smart Card credentials aren't supported\n");
                    return VRSRV_RC_NotSupported;
                }
                // Kept apart from other failures so the caller can tell a cancelled prompt from a
                // refusal; TranslateErrorCode makes it BLIFERR_NotReady.
                if (rc == VRSRV_RC_Canceled) {
                    VRSRV_DEBUG(VRSRV_DEBUG_E, "ProcessCredentials: User cancel\n");
                    return VRSRV_RC_Canceled;
                }
                VRSRV_DEBUG(VRSRV_DEBUG_E,
                            "ProcessCredentials: Failed to use Smart Card credentials\n");
                return VRSRV_RC_AccessDenied;
            }
            if (rc == VRSRV_RC_InvalidParameter) {
                VRSRV_DEBUG(VRSRV_DEBUG_E, "ProcessCredentials: Invalid certificate parameters\n");
                return VRSRV_RC_InvalidParameter;
            }
            if (rc == VRSRV_RC_NotSupported) {
                VRSRV_DEBUG(VRSRV_DEBUG_E, "ProcessCredentials: Unsupported certificate options\n");
                return VRSRV_RC_NotSupported;
            }
            // What remains, such as an unreadable file, is reported as denied access; only the
            // invalid and unsupported cases keep their own codes.
            VRSRV_DEBUG(VRSRV_DEBUG_E, "ProcessCredentials: Failed to use certificate\n");
            return VRSRV_RC_AccessDenied;
        }
        break;
    }
    case BLIF_CredentialType_PublicKey:
        VRSRV_DEBUG(VRSRV_DEBUG_S, "ProcessCredentials: CredentialType = Public Key\n");
        if (!c.pPublicKey) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "ProcessCredentials: Invalid parameter: pPublicKey == NULL\n");
            return VRSRV_RC_InvalidParameter;
        }
        processed->Type = 8;
        // The key is borrowed, not copied. The caller must keep it alive until the record is
        // released, since each later channel login uses it.
        processed->pKeyContext = c.pPublicKey;
        processed->bCallerOwnsKey = 1;
        break;
    case BLIF_CredentialType_SessionToken:
        VRSRV_DEBUG(VRSRV_DEBUG_S, "ProcessCredentials: CredentialType = Session Token\n");
        // A length past the buffer would send bytes beyond the token.
        if (c.cbToken >= sizeof c.szToken ||
            std::memchr(c.szToken, 0, sizeof c.szToken) == nullptr) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "ProcessCredentials: Invalid parameter: cbToken\n");
            return VRSRV_RC_InvalidParameter;
        }
        // A cbToken equal to the size of szToken has already been refused, which leaves room for
        // the terminator. The whole array is copied, not just cbToken bytes.
        processed->Type = 9;
        processed->cbToken = c.cbToken;
        std::memcpy(processed->szToken, c.szToken, sizeof c.szToken);
        break;
    default:
        VRSRV_DEBUG(VRSRV_DEBUG_E, "ProcessCredentials: Invalid credential type (%d)\n",
                    c.CredentialType);
        return VRSRV_RC_InvalidParameter;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_S, "ProcessCredentials: return VRSRV_RC_Success\n");
    return VRSRV_RC_Success;
}

namespace vrsrv {

// Frees by Type: the two texts for 5, the key context for 8 unless the caller owns it. Other types
// hold no memory of their own; a token lies inside the record and goes with the clearing.
void ReleaseCredentials(VRSRV_PROCESSED_CREDENTIALS *processed)
{
    if (!processed)
        return;
    if (processed->Type == 5) {
        WipeAndFree(processed->pszObscuredUserName);
        WipeAndFree(processed->pszObscuredPassword);
    } else if (processed->Type == 8 && !processed->bCallerOwnsKey) {
        delete processed->pKeyContext;
    }
    // Leaves Type 0 and null pointers, so releasing the same record twice frees nothing a second
    // time.
    clearRecord(processed);
}

} // namespace vrsrv
