#pragma once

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
        [[nodiscard]] virtual int32_t SetAlgorithm(uint32_t identifier) = 0;
        virtual uint32_t GetAlgorithm() const = 0;
        virtual size_t GetKeySize() const = 0;
        [[nodiscard]] virtual int32_t Generate() = 0;
        [[nodiscard]] virtual int32_t Import(const void *bytes) = 0;
        [[nodiscard]] virtual int32_t Export(void *buffer) const = 0;
        virtual const uint8_t *GetKeyData() const = 0;
        [[nodiscard]] virtual int32_t Wrap() = 0;
    };

    explicit SymmetricKey(uint32_t identifier = 0);
    ~SymmetricKey();
    SymmetricKey(const SymmetricKey &) = delete;
    SymmetricKey &operator=(const SymmetricKey &) = delete;

    // VRSRV_RC_InvalidAlgorithm for a key size of 0 or above 256 bits.
    [[nodiscard]] int32_t SetAlgorithm(uint32_t identifier)
    {
        return mp_impl->SetAlgorithm(identifier);
    }
    uint32_t GetAlgorithm() const { return mp_impl->GetAlgorithm(); }
    size_t GetKeySize() const { return mp_impl->GetKeySize(); }
    [[nodiscard]] int32_t Generate() { return mp_impl->Generate(); }
    // Copies GetKeySize() bytes in / out.
    [[nodiscard]] int32_t Import(const void *bytes) { return mp_impl->Import(bytes); }
    [[nodiscard]] int32_t Export(void *buffer) const { return mp_impl->Export(buffer); }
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
