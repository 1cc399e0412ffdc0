/*
 * Builds the SymmetricCipherImpl inside the object's own m_storage, so the object itself needs no
 * heap block, and ends it with an explicit destructor call.
 */
#include "vrsrv/symmetriccipher.h"

#include "symmetriccipherimpl.h"

#include <new>

namespace vrsrv {
namespace crypto {

SymmetricCipher::ImplBase::~ImplBase() = default;

SymmetricCipher::SymmetricCipher(const SymmetricKey *key)
{
    static_assert(sizeof(SymmetricCipherImpl) <= kImplSize, "SymmetricCipherImpl does not fit");
    mp_impl = new (m_storage) SymmetricCipherImpl();
    if (key)
        mp_impl->SetKey(key);
}

SymmetricCipher::~SymmetricCipher()
{
    mp_impl->~ImplBase();
}

} // namespace crypto
} // namespace vrsrv
