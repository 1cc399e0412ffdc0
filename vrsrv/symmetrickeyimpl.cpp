/*
 * Holds an AES key in a fixed buffer inside the object. SetAlgorithm must succeed first, since it
 * sets the length that Generate, Import and Export work with.
 */
#include "symmetrickeyimpl.h"

#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/returncodes.h"

#include <cstring>

namespace vrsrv {
namespace crypto {

VRSRV_RC SymmetricKeyImpl::SetAlgorithm(uint32_t identifier)
{
    // The bits from 19 up give the key length in bytes: 0x01000000 >> 19 is 32, the largest
    // accepted.
    const size_t length = identifier >> 19;
    // Longer keys would not fit the key buffer.
    if (length == 0 || length > sizeof m_key) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::SymmetricKeyImpl: Invalid algorithm (0x%08X)\n",
                    identifier);
        return VRSRV_RC_InvalidAlgorithm;
    }
    // Stored only after the check, so a refused identifier leaves the earlier one in force.
    m_identifier = identifier;
    m_length = length;
    return VRSRV_RC_Success;
}

VRSRV_RC SymmetricKeyImpl::Generate()
{
    if (!m_length)
        return VRSRV_RC_InvalidOperation;
    return GenerateRandomBytes(m_key, m_length);
}

VRSRV_RC SymmetricKeyImpl::Import(const void *bytes)
{
    if (!bytes)
        return VRSRV_RC_InvalidParameter;
    if (!m_length)
        return VRSRV_RC_InvalidOperation;
    std::memcpy(m_key, bytes, m_length);
    return VRSRV_RC_Success;
}

VRSRV_RC SymmetricKeyImpl::Export(void *buffer) const
{
    if (!buffer)
        return VRSRV_RC_InvalidParameter;
    if (!m_length)
        return VRSRV_RC_InvalidOperation;
    std::memcpy(buffer, m_key, m_length);
    return VRSRV_RC_Success;
}

VRSRV_RC SymmetricKeyImpl::Wrap()
{
    return VRSRV_RC_NotSupported;
}

void SymmetricKeyImpl::Wipe()
{
    // Volatile writes keep the compiler from dropping the wipe. Identifier and length stay, so a
    // later Export succeeds with zeros.
    for (auto &b : m_key)
        *static_cast<volatile uint8_t *>(&b) = 0;
}

} // namespace crypto
} // namespace vrsrv
