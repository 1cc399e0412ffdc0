// The library's readers of BMC replies fed arbitrary bytes: the security
// replies (status, certificate), encrypted packets, and the replies of the
// blob, listing and repository commands.
#include "vrsrv/blifsecchannel.h"
#include "vrsrv/channel.h"
#include "vrsrv/crypto.h"
#include "vrsrv/oxablob.h"
#include "vrsrv/qlifblob.h"
#include "vrsrv/qlifgetoem.h"
#include "vrsrv/qliflegacyblob.h"
#include "vrsrv/stringarray.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Feeds one arbitrary input to the library's readers of BMC replies: status and certificate
// parsing, packet decryption, then the blob, listing and repository commands. The input is copied
// straight into each command's reply buffer, padded with zeros or cut to fit, and
// ProcessResponse() runs as if a BMC had answered, so nothing is sent. Results are not compared
// with anything; lengths taken from a reply are used for real reads, so that a wrong one shows up
// as a crash.
template <class Command> void load(Command &command, const uint8_t *data, size_t size)
{
    memset(command.pResponse, 0, command.ResponseLength);
    memcpy(command.pResponse, data, std::min<size_t>(size, command.ResponseLength));
    command.ProcessResponse();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = vrsrv::crypto::Initialize() == 0;
    if (!ready)
        abort();

    // Security replies.
    uint8_t status[blifsec::kStatusReplyLength] = {};
    memcpy(status, data, std::min(size, sizeof status));
    (void)blifsec::CnsaRefuses(blifsec::ParseStatus(status)); // only crashes count here
    blifsec::CertificateReply certificate;
    if (blifsec::ParseCertificateReply(data, size, certificate)) {
        // Touches the last byte of each part, so an accepted length that reaches past the data
        // becomes a bad read; volatile keeps the compiler from dropping it.
        volatile uint8_t sink = certificate.certificate[certificate.certificateLength - 1] ^
                                certificate.publicKey[certificate.publicKeyLength - 1] ^
                                certificate.signature[certificate.signatureLength - 1];
        (void)sink;
    }

    // An encrypted packet under a fixed key, into buffers of several sizes.
    alignas(16) static uint8_t storage[BLIFSEC_CHANNEL_SIZE];
    static BLIFSEC_CHANNEL *block = [] {
        BlifSecConstructBlock(storage);
        BLIFSEC_CHANNEL *b = reinterpret_cast<BLIFSEC_CHANNEL *>(storage);
        uint8_t key[32];
        for (int i = 0; i < 32; ++i)
            key[i] = uint8_t(i * 7);
        (void)b->SessionKey.Import(key); // only crashes count here
        // The cipher is given the address of the key inside the same block, so the key is imported
        // first and the block stays in static storage.
        b->Cipher.SetKey(&b->SessionKey);
        return b;
    }();
    static uint8_t out[blifsec::kMaxPacket], scratch[blifsec::kMaxPacket];
    const uint32_t received = uint32_t(std::min<size_t>(size, blifsec::kMaxPacket));
    // Tries the full buffer, a size of 0 to 255 taken from the input's first byte, and 8 bytes, so
    // that output buffers too small for the packet are covered as well.
    for (uint32_t room : {uint32_t(sizeof out), uint32_t(size > 0 ? data[0] : 0), 8u}) {
        uint32_t outLength = room;
        (void)blifsec::DecryptPacket(*block, data, received, out, &outLength,
                                     scratch); // only crashes count here
    }

    // Command replies.
    BLIF::Channel holder;
    QLIF::CMD::BLOB blob(&holder);
    load(blob, data, size);
    BlobInfo info;
    uint32_t blobSize = 0;
    blob.InfoFromReply(&info, &blobSize);
    static uint8_t chunk[QLIF::CMD::BLOB::kMaxChunk];
    blob.ChunkFromReply(chunk, sizeof chunk);
    uint32_t textLength = 0;
    const uint8_t *text = blob.RedfishAnswerText(&textLength);
    if (textLength)
        memcpy(scratch, text, std::min<uint32_t>(textLength, sizeof scratch));
    (void)blob.RedfishAnswerInline(); // only crashes count here
    (void)GetRetCode(blob);           // only crashes count here

    QLIF::CMD::LegacyBLOB list(&holder);
    load(list, data, size);
    uint32_t namesLength = 0;
    const char *names = list.NamesText(&namesLength);
    vrsrv::StringArray parsed;
    vrsrv::AppendBlobNames(names, namesLength, parsed);
    list.NameCount();

    QLIF::CMD::GetOEM oem(&holder);
    load(oem, data, size);
    // The length comes from the reply itself, so it is capped at kMaxChunk before the copy.
    const uint32_t length = std::min(oem.ChunkLength(), QLIF::CMD::GetOEM::kMaxChunk);
    if (length)
        memcpy(scratch, oem.ChunkData(), length);

    // OpenSSL keeps its errors in a queue per thread; emptied here, failures from this input do
    // not pile up for the next.
    ERR_clear_error();
    return 0;
}
