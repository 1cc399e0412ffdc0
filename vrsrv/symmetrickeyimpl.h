/*
 * Declares the key storage that SymmetricKey builds in place, within its kImplSize bytes.
 */
#pragma once

#include "vrsrv/returncodes.h"
#include "vrsrv/symmetrickey.h"

namespace vrsrv {
namespace crypto {

class SymmetricKeyImpl : public SymmetricKey::ImplBase
{
public:
    [[nodiscard]] VRSRV_RC SetAlgorithm(uint32_t identifier) override;
    uint32_t GetAlgorithm() const override { return m_identifier; }
    size_t GetKeySize() const override { return m_length; }
    [[nodiscard]] VRSRV_RC Generate() override;
    [[nodiscard]] VRSRV_RC Import(const void *bytes) override;
    [[nodiscard]] VRSRV_RC Export(void *buffer) const override;
    // Points into this object, so it is valid only while the key lives, and shows later changes to
    // the bytes.
    const uint8_t *GetKeyData() const override { return m_key; }
    [[nodiscard]] VRSRV_RC Wrap() override;
    void Wipe();

private:
    uint32_t m_identifier = 0;
    uint8_t m_key[32] = {};
    // In bytes; 0 means no algorithm was accepted yet.
    size_t m_length = 0;
};

} // namespace crypto
} // namespace vrsrv
