// Certificate, PKCS #12 and private-key import of outside bytes.
#include "vrsrv/crypto.h"
#include "vrsrv/publickeycontext.h"

#include <openssl/err.h>

#include <cstdlib>
#include <initializer_list>

using namespace vrsrv::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = Initialize() == 0;
    if (!ready)
        abort();
    for (uint32_t encoding : {kEncodingDetect, kEncodingDer, kEncodingPem}) {
        PublicKeyContext key;
        if (key.ImportCertificate(data, size, encoding) == 0) {
            uint32_t scheme, digest;
            (void)key.GetSignatureAlgorithm(&scheme, &digest); // only crashes count here
            uint8_t der[8192];
            size_t n = sizeof der;
            (void)key.ExportCertificate(der, &n, kEncodingDer); // only crashes count here
            (void)key.IsSelfSigned();                           // only crashes count here
            key.GetSignatureSize();
        }
    }
    PublicKeyContext pfx;
    (void)pfx.ImportPFX(data, size, nullptr, kEncodingDer); // only crashes count here
    PublicKeyContext withPass;
    (void)withPass.ImportPFX(data, size, "secret", kEncodingDer); // only crashes count here
    ERR_clear_error();
    return 0;
}
