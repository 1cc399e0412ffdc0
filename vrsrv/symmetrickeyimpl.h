#pragma once

#include "vrsrv/symmetrickey.h"

namespace vrsrv {
namespace crypto {

class SymmetricKeyImpl : public SymmetricKey::ImplBase
{
public:
    [[nodiscard]] int32_t SetAlgorithm(uint32_t identifier) override;
    uint32_t GetAlgorithm() const override { return m_identifier; }
    size_t GetKeySize() const override { return m_length; }
    [[nodiscard]] int32_t Generate() override;
    [[nodiscard]] int32_t Import(const void *bytes) override;
    [[nodiscard]] int32_t Export(void *buffer) const override;
    const uint8_t *GetKeyData() const override { return m_key; }
    [[nodiscard]] int32_t Wrap() override;
    void Wipe();

private:
    uint32_t m_identifier = 0;
    uint8_t m_key[32] = {};
    size_t m_length = 0;
};

} // namespace crypto
} // namespace vrsrv
