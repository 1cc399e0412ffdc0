#pragma once

#include "vrsrv/returncodes.h"

#include <cstddef>
#include <cstdint>

namespace vrsrv {
namespace crypto {

// A message digest, or an HMAC when built with a key.
class MsgDigest
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase();
        virtual uint32_t GetSize() const = 0;
        virtual void Update(const void *bytes, size_t length) = 0;
        [[nodiscard]] virtual VRSRV_RC Finish(void *out, size_t outSize) = 0;
    };

    // A key with a non-zero length makes it an HMAC; an unknown identifier
    // gives an object whose Finish fails with -1.
    MsgDigest(uint32_t identifier, const void *key = nullptr, size_t keyLength = 0);
    ~MsgDigest();
    MsgDigest(const MsgDigest &) = delete;
    MsgDigest &operator=(const MsgDigest &) = delete;

    uint32_t GetSize() const { return mp_impl->GetSize(); }
    void Update(const void *bytes, size_t length) { mp_impl->Update(bytes, length); }
    // VRSRV_RC_BufferTooSmall when outSize is below the digest size.
    [[nodiscard]] VRSRV_RC Finish(void *out, size_t outSize)
    {
        return mp_impl->Finish(out, outSize);
    }

    static const size_t kImplSize = 64;

private:
    ImplBase *mp_impl;
    alignas(16) unsigned char m_storage[kImplSize];
};

} // namespace crypto
} // namespace vrsrv
