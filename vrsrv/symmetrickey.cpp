#include "vrsrv/symmetrickey.h"

#include "symmetrickeyimpl.h"

#include <new>

namespace vrsrv {
namespace crypto {

SymmetricKey::ImplBase::~ImplBase() = default;

SymmetricKey::SymmetricKey(uint32_t identifier)
{
    static_assert(sizeof(SymmetricKeyImpl) <= kImplSize, "SymmetricKeyImpl does not fit");
    mp_impl = new (m_storage) SymmetricKeyImpl();
    // An unknown identifier leaves no algorithm, which every later call
    // refuses.
    if (identifier)
        (void)mp_impl->SetAlgorithm(identifier);
}

SymmetricKey::~SymmetricKey()
{
    mp_impl->~ImplBase();
}

void SymmetricKey::Wipe()
{
    static_cast<SymmetricKeyImpl *>(mp_impl)->Wipe();
}

} // namespace crypto
} // namespace vrsrv
