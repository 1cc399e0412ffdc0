// Replies from the BMC are outside bytes: any sequence of them must end an
// exchange with a channel error or a reply that fits its request.
// Input: a response buffer size byte, then replies as [u16 length][bytes].
#include "channeltestsupport.h"

#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Bench {
    vrsrvtest::TestClock clock{1000, vrsrvtest::TestClock::RealHundredth};
    bmctest::SocketPairNodes nodes;
    HCHANNEL channel = nullptr;

    Bench()
    {
        vrsrv::Config config;
        config.channelDeviceReadTimeoutMs = 0;
        vrsrv::SetConfig(config);
        vrsrv::SetPlatform(&clock);
        nodes.setPresent({0});
        vrsrv::SetChannelDeviceNodes(&nodes);
        BlifInitialize(nullptr);
        BlifDisableSecurity(); // the channel protocol's own reply checks
        if (BlifCreate(&channel) != BLIFERR_Success || BlifReset(channel) != BLIFERR_Success)
            abort();
    }
};

Bench &bench()
{
    static Bench b;
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bench &b = bench();
    if (size < 1)
        return 0;
    const uint32_t bufferLength = 8 + data[0] * 16u;
    const int peer = b.nodes.peer(0);
    size_t at = 1;
    int replies = 0;
    while (at + 2 <= size && replies < 4) {
        size_t length = size_t(data[at] | data[at + 1] << 8) % 4097;
        at += 2;
        if (length > size - at)
            length = size - at;
        (void)!write(peer, data + at, length);
        at += length;
        ++replies;
    }

    uint8_t request[16] = {16, 0, 0x34, 0x12, 0xFF, 0x0F, 0, 0};
    uint8_t *response = static_cast<uint8_t *>(malloc(bufferLength));
    const int32_t rc =
        BlifPacketExchangeSpecifyTimeout(b.channel, request, response, bufferLength, 1);
    if (rc == BLIFERR_Success) {
        BLIFHDR reply;
        memcpy(&reply, response, sizeof reply);
        if (reply.Sequence != 0x1234 || reply.PktLen > bufferLength ||
            reply.Command == BLIF_CHANNEL_ERROR_COMMAND)
            abort();
    }
    free(response);

    // Leftovers on both ends go before the next input.
    uint8_t scratch[8192];
    while (recv(peer, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
    }
    uint32_t status = 0;
    while (b.channel->hChannel &&
           KzqCiRecv(b.channel->hChannel, scratch, sizeof scratch, &status, nullptr) > 0) {
    }
    if (BlifNeedsReset(b.channel) != 0 && BlifReset(b.channel) != BLIFERR_Success)
        abort();
    return 0;
}
