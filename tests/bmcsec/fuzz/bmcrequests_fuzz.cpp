// The emulator's readers of requests fed arbitrary bytes: channel-security
// packets, blob store, listing and repository commands, and Redfish request
// texts, so that no test input can bring the test bed down.
#include "bmcmodules.h"
#include "protocol.h"

#include <openssl/err.h>

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bmc::FaultPlan faults;
    static bmc::EventLog log(64);
    static bmc::FactsStore facts;
    static bmc::ProtocolEngine engine(faults, log, facts);
    static bmc::BmcModules *modules = [] {
        auto *m = new bmc::BmcModules(log);
        std::string error;
        if (!m->start("", "", error))
            abort();
        m->attach(engine);
        return m;
    }();
    if (size < 3)
        return 0;
    // The first byte picks a command; the rest is the packet.
    static const uint16_t kCommands[] = {0x0140, 0x0141, 0x0078, 0x014A,
                                         0x011C, 0x0108, 0x0129, 0x0002};
    const uint16_t command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
    bmc::Bytes packet(data + 1, data + std::min<size_t>(size, 4097));
    if (packet.size() < 8)
        packet.resize(8, 0);
    bmc::putU16(&packet[0], uint16_t(packet.size()));
    bmc::putU16(&packet[4], command);
    packet[6] = 0;

    bmc::Request request;
    request.session = data[1] % 4;
    request.packet = packet;
    request.pktLen = uint16_t(packet.size());
    request.command = command;
    request.flags = packet[7];
    bmc::Bytes refusal;
    const auto inbound = modules->security().unwrap(request, refusal);
    if (inbound == bmc::ChannelSecurity::Inbound::Clear ||
        inbound == bmc::ChannelSecurity::Inbound::Decrypted) {
        for (bmc::Outgoing &o :
             engine.handle(0, request.session, request.packet.data(), request.packet.size()))
            modules->security().seal(request, o.packet);
    }
    modules->answerRedfish(std::string(reinterpret_cast<const char *>(data), size));
    if (data[0] == 0xFF) // now and then start from an empty store
        modules->reset();
    ERR_clear_error();
    return 0;
}
