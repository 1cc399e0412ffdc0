/*
 * Answers request packets by handing each to the handler registered for its service and command,
 * and lets a planned fault bend the reply. A packet is parsed and logged, its length field
 * checked, and then shown to the optional filter, which may pass it, decrypt it or answer it
 * itself. The reply goes back through the filter when the request came sealed, and leaves as a
 * list of packets with delays. The mutex guards only the handler table and the filter pointer:
 * both are copied out under it and used after its release, so handlers and filter run unlocked.
 */
#include "protocol.h"

#include <algorithm>

namespace bmc {

ProtocolEngine::ProtocolEngine(FaultPlan &faults, EventLog &requests, FactsStore &facts)
    : m_faults(faults), m_requests(requests), m_facts(facts)
{
    registerCommand(0, kCommandPing,
                    [this](const Request &r, Bytes &reply) { return ping(r, reply); });
    registerCommand(0, kCommandStatus,
                    [this](const Request &r, Bytes &reply) { return status(r, reply); });
}

void ProtocolEngine::registerCommand(uint8_t service, uint16_t command, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The reply bit is masked here and again at lookup, so both forms of a command share one
    // entry. A later registration replaces the earlier one.
    m_handlers[{service, uint16_t(command & ~kReplyBit)}] = std::move(handler);
}

void ProtocolEngine::setFilter(PacketFilter *filter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_filter = filter;
}

// The filter is called after the lock is released, so it may call back into the engine without
// deadlock.
void ProtocolEngine::release(uint64_t session)
{
    PacketFilter *filter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        filter = m_filter;
    }
    if (filter)
        filter->release(session);
}

// A reply echoes the request's sequence and service and sets the reply bit on its command. The
// size is never less than a header, and the rest is zero for the handler to fill.
Bytes ProtocolEngine::replyFor(const Request &request, size_t length)
{
    Bytes reply(std::max(length, kHeaderSize), 0);
    putU16(&reply[0], uint16_t(reply.size()));
    putU16(&reply[2], request.sequence);
    putU16(&reply[4], uint16_t(request.command | kReplyBit));
    reply[6] = request.service;
    reply[7] = 0;
    return reply;
}

Bytes ProtocolEngine::channelError(const Request &request, uint32_t code, size_t length)
{
    Bytes reply(std::max<size_t>(length, kHeaderSize), 0);
    putU16(&reply[0], uint16_t(reply.size()));
    putU16(&reply[2], request.sequence);
    putU16(&reply[4], kChannelErrorCommand);
    reply[6] = request.service;
    // The code occupies bytes 8 to 11, so a packet of fewer than 12 bytes goes out without it.
    if (reply.size() >= 12)
        putU32(&reply[8], code);
    return reply;
}

bool ProtocolEngine::ping(const Request &request, Bytes &reply)
{
    reply = replyFor(request, 16);
    return true;
}

bool ProtocolEngine::status(const Request &request, Bytes &reply)
{
    const BmcFacts f = m_facts.get();
    reply = replyFor(request, 100);
    putU32(&reply[8], 0);
    reply[16] = uint8_t(f.firmwareMinor);
    reply[17] = uint8_t(f.firmwareMajor);
    // Year 0 leaves the date field zero. Otherwise day, month and years since 1990 are packed from
    // bit 1, 6 and 10: 27 July 2015 gives 54 + 448 + 25600 = 0x65F6, stored in the upper half of
    // the word. Six bits of year reach 2053.
    if (f.year != 0) {
        const uint16_t packed =
            uint16_t((f.day & 0x1F) << 1 | (f.month & 0x0F) << 6 | ((f.year - 1990) & 0x3F) << 10);
        putU32(&reply[18], uint32_t(packed) << 16);
    }
    reply[68] = uint8_t(f.controllerType);
    reply[71] = uint8_t(f.generation);
    reply[72] = uint8_t(f.securityState);
    return true;
}

// Runs before the length check and the filter, so a sealed packet is logged as it arrived. The hex
// text stops at 64 bytes, while "length" gives the full size.
void ProtocolEngine::logRequest(const Request &request)
{
    Json::Value entry;
    entry["node"] = request.node;
    entry["session"] = Json::UInt64(request.session);
    entry["length"] = Json::UInt(request.packet.size());
    entry["pktlen"] = request.pktLen;
    entry["sequence"] = request.sequence;
    entry["command"] = request.command;
    entry["service"] = request.service;
    entry["flags"] = request.flags;
    entry["hex"] = toHex(request.packet.data(), std::min<size_t>(request.packet.size(), 64));
    m_requests.add("request", std::move(entry));
}

void ProtocolEngine::applyFault(const Request &request, const Fault &fault, Bytes &reply,
                                std::vector<Outgoing> &out)
{
    switch (fault.kind) {
    case FaultKind::Silence:
        // Nothing joins the list, so the caller gets no packet at all.
        reply.clear();
        return;
    case FaultKind::Stale:
        // Replies to earlier requests, oldest first, then the real one.
        for (uint32_t i = fault.stale; i > 0; --i) {
            // Each copy differs only in its sequence: with stale 2 and request 10, replies 8 and 9
            // precede the real one.
            Bytes stale = reply;
            putU16(&stale[2], uint16_t(request.sequence - i));
            out.push_back({stale, fault.delayMs});
        }
        break;
    case FaultKind::Sequence:
        // A negative value means none was given; the XOR then always yields a sequence other than
        // the request's.
        putU16(&reply[2], fault.sequence >= 0 ? uint16_t(fault.sequence)
                                              : uint16_t(request.sequence ^ 0x5A5A));
        break;
    case FaultKind::Runt:
    case FaultKind::Truncate:
        // Only shortens, and leaves the length field at its old value. A negative length turns
        // into a huge size_t, which changes nothing.
        reply.resize(std::min<size_t>(reply.size(), size_t(fault.length)));
        break;
    case FaultKind::PktLen:
        putU16(&reply[0], uint16_t(fault.pktLen));
        // May also lengthen the packet, with zeros; the length field keeps the planned value
        // either way.
        if (fault.length >= 0)
            reply.resize(size_t(fault.length), 0);
        break;
    case FaultKind::ChannelError:
        // 12 bytes is the smallest size that still holds the error code.
        reply = channelError(request, fault.code, fault.length >= 0 ? size_t(fault.length) : 12);
        break;
    case FaultKind::Raw:
        reply = fault.raw;
        break;
    case FaultKind::Short: // applied before sealing
    case FaultKind::Delay:
    case FaultKind::OpenError:
    case FaultKind::WriteError:
    case FaultKind::ReadError:
        break;
    }
    out.push_back({reply, fault.delayMs});
    reply.clear();
}

std::vector<Outgoing> ProtocolEngine::handle(int node, uint64_t session, const uint8_t *data,
                                             size_t length)
{
    std::vector<Outgoing> out;
    // Without a whole header there is nothing to parse: the packet is dropped unlogged and uses up
    // no planned fault.
    if (length < kHeaderSize)
        return out;
    Request request;
    request.node = node;
    request.session = session;
    request.packet.assign(data, data + length);
    request.pktLen = getU16(data);
    request.sequence = getU16(data + 2);
    request.command = getU16(data + 4);
    request.service = data[6];
    request.flags = data[7];
    logRequest(request);

    Bytes reply;
    bool answer = true;
    bool sealed = false;
    PacketFilter *filter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        filter = m_filter;
    }
    // Only the low 14 bits hold the length, so 0x4010 fits a packet of 16 bytes. A mismatch never
    // reaches the filter, and its error goes out unsealed.
    if ((request.pktLen & 0x3FFF) != length) {
        reply = channelError(request, kErrorBadLength);
    } else {
        const PacketFilter::Verdict verdict =
            filter ? filter->inbound(request, reply) : PacketFilter::Verdict::Pass;
        // Can be true only when a filter gave the verdict, so the outbound calls below need no
        // null check.
        sealed = verdict == PacketFilter::Verdict::Decrypted ||
                 verdict == PacketFilter::Verdict::RefuseSealed;
        if (verdict == PacketFilter::Verdict::Pass || verdict == PacketFilter::Verdict::Decrypted) {
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it =
                    m_handlers.find({request.service, uint16_t(request.command & ~kReplyBit)});
                if (it != m_handlers.end())
                    handler = it->second;
            }
            if (handler)
                answer = handler(request, reply);
            else
                reply = channelError(request, kErrorUnknownCommand);
        }
    }

    const std::optional<Fault> fault = m_faults.takeReply(node, request.command, request.service);
    // A reply the BMC never sends spends no IV; a channel-error answer is
    // sealed like any other; the other faults bend the packet as it went
    // out, sealed.
    if (fault && fault->kind == FaultKind::Short && answer && reply.size() >= kHeaderSize) {
        // A reply that is whole as a packet but ends before its fields do.
        if (size_t(fault->length) < reply.size())
            reply.resize(size_t(fault->length));
        // The length field is rewritten before sealing, so the packet agrees with itself and only
        // its fields are missing.
        putU16(&reply[0], uint16_t(reply.size()));
    }
    // applyFault() builds a new packet for this kind, so sealing the reply beforehand would be
    // lost; it is sealed afterwards instead.
    const bool sealLater = fault && fault->kind == FaultKind::ChannelError;
    if (sealed && answer && !(fault && fault->kind == FaultKind::Silence) && !sealLater)
        filter->outbound(request, reply);
    if (fault) {
        // The faults write into the header, so a handler that gave no reply gets a bare one here.
        // A fault can thus produce a packet where none was due.
        if (reply.size() < kHeaderSize)
            reply = replyFor(request, kHeaderSize);
        applyFault(request, *fault, reply, out);
        if (sealed && sealLater)
            for (Outgoing &o : out)
                filter->outbound(request, o.packet);
        return out;
    }
    // A handler that returned false leaves the list empty, and the request goes unanswered.
    if (answer)
        out.push_back({reply, 0});
    return out;
}

} // namespace bmc
