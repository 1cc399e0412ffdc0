/*
 * Builds the implementation inside the object's own buffer, with no heap allocation for it, and
 * turns the secret it computed into a symmetric key.
 */
#include "vrsrv/ecdh.h"

#include "ecdhimpl.h"
#include "vrsrv/crypto.h"
#include "vrsrv/returncodes.h"

#include <new>

namespace vrsrv {
namespace crypto {

ECDH::ImplBase::~ImplBase() = default;

ECDH::ECDH()
{
    static_assert(sizeof(ECDHImpl) <= kImplSize, "ECDHImpl does not fit");
    mp_impl = new (m_storage) ECDHImpl();
}

ECDH::~ECDH()
{
    // Built by placement new, so it is destroyed by hand; the virtual call reaches ECDHImpl's
    // wipe.
    mp_impl->~ImplBase();
}

VRSRV_RC ECDH::DeriveKey(uint32_t method, SymmetricKey &key)
{
    size_t length = 0;
    const uint8_t *secret = mp_impl->GetSecret(&length);
    // Length 0 means that no secret has been computed yet.
    if (!length)
        return VRSRV_RC_InvalidOperation;
    return crypto::DeriveKey(method, secret, length, key);
}

} // namespace crypto
} // namespace vrsrv
