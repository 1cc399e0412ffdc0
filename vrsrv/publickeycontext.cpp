/*
 * Builds the implementation inside the context's own storage with placement new, and ends it with
 * an explicit destructor call because there is no heap block to delete.
 */
#include "vrsrv/publickeycontext.h"

#include "publickeyimpl.h"

#include <new>

namespace vrsrv {
namespace crypto {

PublicKeyContext::ImplBase::~ImplBase() = default;

const char *const PublicKeyContext::kDefaultCaFiles[2] = {"/etc/oxa-ca.pem", "/etc/bmc-ca.pem"};

PublicKeyContext::PublicKeyContext()
{
    // A larger implementation would be written past the end of m_storage, so it stops the build
    // instead.
    static_assert(sizeof(PublicKeyImpl) <= kImplSize, "PublicKeyImpl does not fit");
    mp_impl = new (m_storage) PublicKeyImpl();
}

PublicKeyContext::~PublicKeyContext()
{
    mp_impl->~ImplBase();
}

} // namespace crypto
} // namespace vrsrv
