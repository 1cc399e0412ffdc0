// Holds one BMC channel in a process of its own: opens it with a ping,
// prints "node N" (or "error RC"), then keeps it until a line "close" or
// the end of its input, and closes it.
#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/config.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main()
{
    // Short kernel waits: the emulator answers at once.
    vrsrv::Config config;
    config.channelDeviceReadTimeoutMs = 100;
    vrsrv::SetConfig(config);
    BlifInitialize(nullptr);
    BlifDisableSecurity(); // one node per process, no status channel
    HCHANNEL channel = nullptr;
    int32_t rc = BlifCreate(&channel);
    if (rc == BLIFERR_Success)
        rc = BlifPing(channel);
    if (rc != BLIFERR_Success)
        std::cout << "error " << rc << std::endl;
    else
        std::cout << "node " << channel->ChannelNumber << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "close") {
        if (line == "ping")
            std::cout << "ping " << BlifPing(channel) << std::endl;
    }
    if (channel)
        (void)BlifClose(channel); // clean-up; the test checks what came before
    BlifTerminate();
    return rc == BLIFERR_Success ? 0 : 1;
}
