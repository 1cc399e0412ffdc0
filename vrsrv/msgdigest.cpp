/*
 * Builds the OpenSSL-backed digest inside the object's own storage with placement new, so its
 * destructor is called by hand and nothing is deleted.
 */
#include "vrsrv/msgdigest.h"

#include "msgdigestimpl.h"

#include <new>

namespace vrsrv {
namespace crypto {

MsgDigest::ImplBase::~ImplBase() = default;

MsgDigest::MsgDigest(uint32_t identifier, const void *key, size_t keyLength)
{
    static_assert(sizeof(MsgDigestImpl) <= kImplSize, "MsgDigestImpl does not fit");
    mp_impl = new (m_storage) MsgDigestImpl(identifier, key, keyLength);
}

MsgDigest::~MsgDigest()
{
    mp_impl->~ImplBase();
}

} // namespace crypto
} // namespace vrsrv
