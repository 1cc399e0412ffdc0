#pragma once

#include "vrsrv/returncodes.h"

#include <cstddef>
#include <cstdint>

namespace vrsrv {
namespace crypto {

// An AES key: identifier and up to 32 key bytes. The destructor does not
// wipe the bytes; the owner overwrites the key when done with it.
class SymmetricKey
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase();
        [[nodiscard]] virtual VRSRV_RC SetAlgorithm(uint32_t identifier) = 0;
        virtual uint32_t GetAlgorithm() const = 0;
        virtual size_t GetKeySize() const = 0;
        [[nodiscard]] virtual VRSRV_RC Generate() = 0;
        [[nodiscard]] virtual VRSRV_RC Import(const void *bytes) = 0;
        [[nodiscard]] virtual VRSRV_RC Export(void *buffer) const = 0;
        virtual const uint8_t *GetKeyData() const = 0;
        [[nodiscard]] virtual VRSRV_RC Wrap() = 0;
    };

    explicit SymmetricKey(uint32_t identifier = 0);
    ~SymmetricKey();
    SymmetricKey(const SymmetricKey &) = delete;
    SymmetricKey &operator=(const SymmetricKey &) = delete;

    // VRSRV_RC_InvalidAlgorithm for a key size of 0 or above 256 bits.
    [[nodiscard]] VRSRV_RC SetAlgorithm(uint32_t identifier)
    {
        return mp_impl->SetAlgorithm(identifier);
    }
    uint32_t GetAlgorithm() const { return mp_impl->GetAlgorithm(); }
    size_t GetKeySize() const { return mp_impl->GetKeySize(); }
    [[nodiscard]] VRSRV_RC Generate() { return mp_impl->Generate(); }
    // Copies GetKeySize() bytes in / out.
    [[nodiscard]] VRSRV_RC Import(const void *bytes) { return mp_impl->Import(bytes); }
    [[nodiscard]] VRSRV_RC Export(void *buffer) const { return mp_impl->Export(buffer); }
    const uint8_t *GetKeyData() const { return mp_impl->GetKeyData(); }
    // Overwrites the key bytes with zero.
    void Wipe();

    static const size_t kImplSize = 64;

private:
    ImplBase *mp_impl;
    alignas(16) unsigned char m_storage[kImplSize];
};

} // namespace crypto
} // namespace vrsrv
