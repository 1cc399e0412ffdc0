// What tests send the emulator: request packets written to a node and
// control-socket lines, in any mix. Input: records [kind][u16 length][bytes];
// an even kind is a packet for node 0, an odd one a control line.
#include "bmccore.h"
#include "controlserver.h"

#include <string>

namespace {

struct Bench {
    bmc::Options options;
    bmc::BmcCore core{options};
    bmc::ControlServer control{"/nonexistent/never-listened"};
    uint64_t session = 0;

    Bench()
    {
        bmc::registerCoreCommands(control, core);
        // A wait would only stall the run.
        control.addCommand(
            "wait", [](const Json::Value &) { return bmc::ControlServer::failure("timeout"); });
        core.openNode(0, 1, session);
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
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        size_t length = size_t(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (length > size - at)
            length = size - at;
        if (kind % 2 == 0) {
            b.core.writeNode(0, b.session, data + at, length);
            bmc::Bytes reply;
            b.core.readNode(0, b.session, 4096, reply, [] { return true; });
        } else {
            b.control.answer(std::string(reinterpret_cast<const char *>(data + at), length));
        }
        at += length;
    }
    // Every input starts from the same emulator.
    b.core.reset();
    return 0;
}
