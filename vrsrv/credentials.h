#pragma once

#include "vrsrv/returncodes.h"

#include <cstddef>
#include <cstdint>

namespace vrsrv {
namespace crypto {
class PublicKeyContext;
}
} // namespace vrsrv

enum : int32_t {
    BLIF_CredentialType_Default = 0,
    BLIF_CredentialType_None = 1,
    BLIF_CredentialType_SystemService = 2,
    BLIF_CredentialType_Stored = 3,
    BLIF_CredentialType_UserAndPassword = 4,
    BLIF_CredentialType_ObscuredUserAndPassword = 5,
    BLIF_CredentialType_Certificate = 6,
    BLIF_CredentialType_SmartCard = 7,
    BLIF_CredentialType_PublicKey = 8,
    BLIF_CredentialType_SessionToken = 9,
};

// How the caller wants the library to authenticate: zero it, then fill it.
struct VRSRV_CREDENTIALS {
    int32_t CredentialType;
    union {
        // Type 9.
        struct {
            uint32_t cbToken;
            char szToken[120]; // at most 119 characters and a zero
        };
        struct {
            union {
                const char *pszUserName;                     // 4, 5
                void *hCertificate;                          // 6
                vrsrv::crypto::PublicKeyContext *pPublicKey; // 8
            };
            union {
                const char *pszPassword; // 4, 5
                const char *pszPfxFile;  // 6
            };
            const char *pszCertificateFile;
            const char *pszPrivateKeyFile;
            const char *pszKeyPassword;
            void *pReserved;
            const void *pPfxData;
            size_t cbPfxData;
            const void *pCertificateData;
            size_t cbCertificateData;
            const void *pPrivateKeyData;
            size_t cbPrivateKeyData;
        };
    };
};

// The library's own form: 1 default or none, 2 system service, 3 stored,
// 5 obscured user name and password (owned), 8 key context, 9 token.
struct VRSRV_PROCESSED_CREDENTIALS {
    int32_t Type;
    union {
        struct {
            uint32_t cbToken;
            char szToken[120];
        };
        struct {
            char *pszObscuredUserName;
            char *pszObscuredPassword;
        };
        struct {
            vrsrv::crypto::PublicKeyContext *pKeyContext;
            int32_t bCallerOwnsKey;
        };
        unsigned char reserved[sizeof(VRSRV_CREDENTIALS) - 8];
    };
};

static_assert(sizeof(VRSRV_PROCESSED_CREDENTIALS) == sizeof(VRSRV_CREDENTIALS),
              "credential blocks differ in size");

[[nodiscard]] VRSRV_RC ProcessCredentials(const VRSRV_CREDENTIALS *credentials,
                                          VRSRV_PROCESSED_CREDENTIALS *processed);

namespace vrsrv {
// Wipes and frees what the record owns, then zeroes it.
void ReleaseCredentials(VRSRV_PROCESSED_CREDENTIALS *processed);
} // namespace vrsrv
