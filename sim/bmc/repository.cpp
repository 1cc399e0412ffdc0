/*
 * Serves named files in chunks to a channel command and logs each request it handles. No transfer
 * state is kept: a request brings its own name and offset, so a chunk is cut from whatever the map
 * holds at that moment, even if the file was replaced between two requests. Scripted faults wait
 * in a queue beside the files and alter replies in the order they were added. One mutex guards
 * both.
 */
#include "repository.h"

#include "blobstore.h"

#include <algorithm>

namespace bmc {

Repository::Repository(EventLog &log) : m_log(log) {}

void Repository::put(const std::string &name, Bytes data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[name] = std::move(data);
}

bool Repository::remove(const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files.erase(name) != 0;
}

bool Repository::get(const std::string &name, Bytes &data) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_files.find(name);
    if (it == m_files.end())
        return false;
    data = it->second;
    return true;
}

std::vector<std::string> Repository::names() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto &f : m_files)
        out.push_back(f.first);
    return out;
}

void Repository::addFault(const RepositoryFault &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

void Repository::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.clear();
    m_faults.clear();
}

bool Repository::handle(const Request &request, Bytes &reply)
{
    const uint32_t op = packetU32(request.packet, 8);
    const uint32_t offset = packetU32(request.packet, 16);
    const std::string name = packetText(request.packet, 24, 128);
    Json::Value entry;
    entry["node"] = request.node;
    entry["op"] = "repository";
    entry["name"] = name;
    entry["offset"] = offset;

    std::lock_guard<std::mutex> lock(m_mutex);
    RepositoryFault fault;
    bool faulted = false;
    // Only the front fault applies. A positive count drops by one per request, even one that turns
    // out invalid, and at zero the fault leaves the queue; with -1 it stays and keeps later faults
    // waiting.
    if (!m_faults.empty()) {
        fault = m_faults.front();
        faulted = true;
        if (m_faults.front().count > 0 && --m_faults.front().count == 0)
            m_faults.erase(m_faults.begin());
    }
    uint32_t status = 0;
    uint32_t length = 0;
    reply = ProtocolEngine::replyFor(request, 40);
    // 152 is the 24 bytes before the name plus its 128-byte field.
    if (request.packet.size() < 152 || op != 7) {
        status = kInvalid;
    } else if (faulted && fault.status != 0) {
        status = fault.status;
    } else if (name.empty()) {
        entry["reset"] = true;
    } else {
        auto it = m_files.find(name);
        if (it == m_files.end()) {
            status = kNotFound;
        } else if (offset > it->second.size()) {
            status = kInvalid;
        } else {
            // A 5000-byte file goes out as 2048, 2048 and 904 bytes from offsets 0, 2048 and 4096.
            // Offset 5000 is still valid and yields no bytes; 5001 is refused above.
            length = (faulted && fault.empty)
                         ? 0
                         : uint32_t(std::min<size_t>(kChunk, it->second.size() - offset));
            reply.resize(40 + length, 0);
            std::copy(it->second.begin() + offset, it->second.begin() + offset + length,
                      reply.begin() + 40);
        }
    }
    if (status != 0)
        reply = ProtocolEngine::replyFor(request, 40);
    putU16(&reply[0], uint16_t(reply.size()));
    putU32(&reply[8], status);
    // A faulted length word goes out even beside an error status; the packet size and the log keep
    // the true length.
    putU32(&reply[24], faulted && fault.chunkLength >= 0 ? uint32_t(fault.chunkLength) : length);
    entry["status"] = status;
    entry["length"] = length;
    m_log.add("repository", std::move(entry));
    return true;
}

} // namespace bmc
