// The app-token record parser on bytes read back from a TPM NV index: any
// input is accepted or refused without a crash, an accepted one is the
// record, and slot operations on it keep its markers and its size.
#include "vrsrv/apptokenfixedblob.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using Oxa::VNIC::AppTokenFixedBlob;
using Oxa::VNIC::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Bytes input(data, data + size);
    AppTokenFixedBlob blob;
    const vrsrv::String id("fuzz");
    if (!blob.ParseFixedBlob(id, input)) {
        // A refused input leaves the zero record.
        for (uint32_t i = 0; i < AppTokenFixedBlob::kRecordSize; ++i)
            if (blob.data()[i])
                std::abort();
        return 0;
    }
    if (size > AppTokenFixedBlob::kNvRecordBufferSize || size < AppTokenFixedBlob::kRecordSize ||
        std::memcmp(blob.data(), data, AppTokenFixedBlob::kRecordSize) != 0)
        std::abort();

    std::vector<vrsrv::String> ids;
    if (blob.GetAppIdsInBlob(id, ids) != 0 || ids.size() > AppTokenFixedBlob::kSlotCount)
        std::abort();
    for (const auto &held : ids) {
        Bytes token;
        if (held.length() != AppTokenFixedBlob::kHostAppIdSize || !blob.IsAppIdPresent(held) ||
            blob.GetAppToken(held, token) != 0 || token.size() != AppTokenFixedBlob::kTokenSize)
            std::abort();
    }
    const vrsrv::String newId("00000000-0000-0000-0000-00000000FUZZ");
    const int32_t set = blob.SetAppToken(newId, Bytes(AppTokenFixedBlob::kTokenSize, 0x5A));
    if (set != 0 && set != -47)
        std::abort();
    if (ids.size() < AppTokenFixedBlob::kSlotCount && set != 0)
        std::abort();
    if (!ids.empty())
        blob.ClearAppToken(ids.front());
    // Header, version and trailer are never touched by slot operations.
    if (std::memcmp(blob.data(), data, 30) != 0 ||
        std::memcmp(blob.data() + 758, data + 758, 12) != 0)
        std::abort();
    return 0;
}
