/*
 * Answers blob and name-listing packets from an in-memory map keyed by namespace and name, and
 * lets the owner fill, inspect and clear the same map directly. handleBlob checks the packet
 * length and any scripted fault, then passes the request to one private operation, which returns a
 * status and may fill the reply. The handler then writes that status at reply offset 8 and logs
 * one entry. Public methods that touch the store take m_mutex; the private operations rely on the
 * handler already holding it.
 */
#include "blobstore.h"

#include <algorithm>
#include <cstring>

namespace bmc {

namespace {

// A write's data starts at 196 and holds up to kMaxChunk bytes, so 196 + 3820 = 4016. The direct
// copies in create, write and redfish stay inside the packet only because handleBlob refuses
// anything shorter.
constexpr size_t kBlobRequestLength = 4016;
constexpr size_t kListRequestLength = 80;
constexpr size_t kEtagOffsetInInfo = 100;
constexpr size_t kEtagField = 64;

// The names are compared with BlobFault::op as well as logged, so renaming one stops scripted
// faults from matching. The numbers have to agree with the dispatch in handleBlob.
const char *opName(uint32_t op)
{
    switch (op) {
    case 1:
        return "create";
    case 2:
        return "write";
    case 3:
        return "info";
    case 4:
        return "read";
    case 5:
        return "delete";
    case 7:
        return "redfish";
    default:
        return "unknown";
    }
}

void putText(uint8_t *field, size_t size, const std::string &text)
{
    // One byte is kept for the terminator: a 64-byte field holds at most 63 characters and longer
    // text is cut. A size of 0 would wrap around, so it must be at least 1.
    const size_t n = std::min(text.size(), size - 1);
    memcpy(field, text.data(), n);
    field[n] = 0;
}

} // namespace

uint32_t packetU32(const Bytes &packet, size_t offset)
{
    return offset + 4 <= packet.size() ? getU32(&packet[offset]) : 0;
}

std::string packetText(const Bytes &packet, size_t offset, size_t size)
{
    if (offset >= packet.size())
        return std::string();
    // A field that runs past the end of the packet is cut to the bytes present, which also bounds
    // strnlen.
    size = std::min(size, packet.size() - offset);
    const char *p = reinterpret_cast<const char *>(&packet[offset]);
    return std::string(p, strnlen(p, size));
}

// Only a reference is kept, so the log has to outlive the store.
BlobStore::BlobStore(EventLog &log) : m_log(log) {}

void BlobStore::setRedfishHandler(RedfishHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_redfish = std::move(handler);
}

Bytes BlobStore::defaultInfo(const std::string &etag)
{
    // The fields lie end to end: 4 + 64 = 68, 68 + 32 = 100, 100 + 64 = 164, 164 + 64 = 228 and
    // 228 + 140 = 368, which is kInfoSize. Resizing one moves those after it.
    Bytes info(kInfoSize, 0);
    putU32(&info[0], 2);
    putText(&info[4], 64, "application/json");
    putText(&info[68], 32, "identity");
    putText(&info[kEtagOffsetInInfo], kEtagField, etag);
    putText(&info[164], 64, "kiv-bmc");
    putText(&info[228], 140, "none");
    return info;
}

std::string BlobStore::etagOf(const Blob &blob)
{
    return packetText(blob.info, kEtagOffsetInInfo, kEtagField);
}

void BlobStore::setEtag(Blob &blob, const std::string &etag)
{
    // putText stops at the terminator, so without this the tail of a longer old ETag would stay in
    // the block that info returns.
    memset(&blob.info[kEtagOffsetInInfo], 0, kEtagField);
    putText(&blob.info[kEtagOffsetInInfo], kEtagField, etag);
}

void BlobStore::put(const std::string &nameSpace, const std::string &name, Bytes data,
                    const std::string &etag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A missing blob is created here; an existing one loses both its data and its info block, with
    // no ETag check.
    Blob &blob = m_blobs[{nameSpace, name}];
    blob.data = std::move(data);
    blob.info = defaultInfo(etag);
}

bool BlobStore::get(const std::string &nameSpace, const std::string &name, Bytes &data,
                    std::string &etag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_blobs.find({nameSpace, name});
    if (it == m_blobs.end())
        return false;
    // The caller gets copies, which stay valid after the lock is released. Both outputs are left
    // untouched when the blob is missing.
    data = it->second.data;
    etag = etagOf(it->second);
    return true;
}

bool BlobStore::remove(const std::string &nameSpace, const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blobs.erase({nameSpace, name}) != 0;
}

std::vector<std::string> BlobStore::names(const std::string &nameSpace) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    // The map is ordered by namespace, then name, so the result is sorted.
    for (const auto &b : m_blobs) {
        if (nameSpace.empty())
            out.push_back(b.first.first + "/" + b.first.second);
        else if (b.first.first == nameSpace)
            out.push_back(b.first.second);
    }
    return out;
}

void BlobStore::setPageLimit(uint32_t names)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pageLimit = names;
}

void BlobStore::addFault(const BlobFault &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

void BlobStore::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The Redfish handler is not part of the reset and stays set.
    m_blobs.clear();
    m_faults.clear();
    m_pageLimit = 0;
}

// Picks the first fault, in the order they were added, whose op and name both match or are empty.
// The caller must hold m_mutex.
bool BlobStore::takeFault(const std::string &op, const std::string &name, BlobFault &fault)
{
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (!it->op.empty() && it->op != op)
            continue;
        if (!it->name.empty() && it->name != name)
            continue;
        fault = *it;
        // The copy is made first because erase destroys the entry. A count of 2 serves two matches
        // and then goes; a count of 0 or below is not decremented and keeps matching.
        if (it->count > 0 && --it->count == 0)
            m_faults.erase(it);
        return true;
    }
    return false;
}

uint32_t BlobStore::create(const Request &r, Key &key)
{
    const std::string ifNoneMatch = packetText(r.packet, 428, kEtagField);
    auto it = m_blobs.find(key);
    // The precondition can only fail on an existing blob: "*" refuses any, another value refuses
    // just that ETag. Without one, create empties the existing blob and replaces its info.
    if (it != m_blobs.end() && !ifNoneMatch.empty() &&
        (ifNoneMatch == "*" || ifNoneMatch == etagOf(it->second)))
        return kBlobEtagMismatch;
    Blob &blob = m_blobs[key];
    blob.data.clear();
    // The info block fills bytes 60 to 427, directly before the if-none-match field at 428. Its
    // ETag comes along as part of the block.
    blob.info.assign(r.packet.begin() + 60, r.packet.begin() + 60 + kInfoSize);
    return kBlobOk;
}

uint32_t BlobStore::write(const Request &r, Key &key, uint32_t &offset, uint32_t &length)
{
    const std::string ifMatch = packetText(r.packet, 60, kEtagField);
    // These are set before any check so that handleBlob logs the requested range even when the
    // write is refused.
    offset = packetU32(r.packet, 124);
    length = packetU32(r.packet, 128);
    // A first byte of 0xFF means the request carries no new ETag. An empty text does not mean
    // that: it would set an empty ETag.
    const bool newEtag = r.packet[132] != 0xFF;
    const std::string etag = newEtag ? packetText(r.packet, 132, kEtagField) : std::string();
    auto it = m_blobs.find(key);
    if (it == m_blobs.end())
        return kBlobNotFound;
    Blob &blob = it->second;
    const std::string current = etagOf(blob);
    // The last test lets a multi-chunk write continue: the first chunk changes the ETag from A to
    // B, and later chunks still sending if-match A with new ETag B are accepted.
    if (!ifMatch.empty() && ifMatch != current && !(newEtag && etag == current))
        return kBlobEtagMismatch;
    // An offset equal to the size appends, but a larger one is refused, so a blob never gets a
    // gap. The length limit also keeps the copy below within the packet.
    if (length > kMaxChunk || offset > blob.data.size())
        return kBlobInvalid;
    if (size_t(offset) + length > kMaxBlobSize)
        return kBlobTooLarge;
    // Writes only grow the blob: 50 bytes at offset 80 of a 100-byte blob make it 130, while 10
    // bytes at offset 0 leave it at 100.
    if (blob.data.size() < size_t(offset) + length)
        blob.data.resize(size_t(offset) + length);
    std::copy(r.packet.begin() + 196, r.packet.begin() + 196 + length, blob.data.begin() + offset);
    // The ETag changes only after every check has passed, so a refused write leaves data and ETag
    // as they were.
    if (newEtag)
        setEtag(blob, etag);
    return kBlobOk;
}

uint32_t BlobStore::info(const Request &, Key &key, Bytes &reply)
{
    auto it = m_blobs.find(key);
    if (it == m_blobs.end())
        return kBlobNotFound;
    // The reply is a 16-byte header plus the info block, 384 bytes in all. handleBlob fills in the
    // status at offset 8 afterwards.
    reply.resize(16 + kInfoSize, 0);
    putU16(&reply[0], uint16_t(reply.size()));
    putU32(&reply[12], uint32_t(it->second.data.size()));
    std::copy(it->second.info.begin(), it->second.info.end(), reply.begin() + 16);
    return kBlobOk;
}

uint32_t BlobStore::read(const Request &r, Key &key, bool empty, Bytes &reply, uint32_t &offset,
                         uint32_t &length)
{
    offset = packetU32(r.packet, 60);
    const uint32_t wanted = packetU32(r.packet, 64);
    const std::string ifMatch = packetText(r.packet, 68, kEtagField);
    length = 0;
    auto it = m_blobs.find(key);
    if (it == m_blobs.end())
        return kBlobNotFound;
    const Blob &blob = it->second;
    if (!ifMatch.empty() && ifMatch != etagOf(blob))
        return kBlobEtagMismatch;
    if (wanted > kMaxChunk || offset > blob.data.size())
        return kBlobInvalid;
    // A read past the end is shortened, not refused: offset 3820 of a 5000-byte blob with 3820
    // wanted gives 1180. Reading exactly at the end succeeds with length 0, as does an empty
    // fault.
    length = empty ? 0 : uint32_t(std::min<size_t>(wanted, blob.data.size() - offset));
    reply.resize(16 + length, 0);
    putU16(&reply[0], uint16_t(reply.size()));
    putU32(&reply[12], length);
    std::copy(blob.data.begin() + offset, blob.data.begin() + offset + length, reply.begin() + 16);
    return kBlobOk;
}

uint32_t BlobStore::erase(const Request &r, Key &key)
{
    const std::string ifMatch = packetText(r.packet, 60, kEtagField);
    auto it = m_blobs.find(key);
    if (it == m_blobs.end())
        return kBlobNotFound;
    // Without an if-match the blob is deleted whatever its ETag.
    if (!ifMatch.empty() && ifMatch != etagOf(it->second))
        return kBlobEtagMismatch;
    m_blobs.erase(it);
    return kBlobOk;
}

// Takes the request text from the packet (mode 0) or from a stored blob (mode 1), runs the
// handler, and returns the answer inline or leaves it in the response blob.
uint32_t BlobStore::redfish(const Request &r, Bytes &reply, Json::Value &entry)
{
    const uint32_t mode = packetU32(r.packet, 12);
    const std::string nameSpace = packetText(r.packet, 16, 16);
    const std::string responseName = packetText(r.packet, 32, 32);
    entry["inline"] = mode == 0;
    entry["response_blob"] = responseName;
    std::string text;
    if (mode == 0) {
        const uint32_t length = packetU32(r.packet, 64);
        entry["length"] = length;
        if (length == 0 || length > kMaxChunk)
            return kBlobInvalid;
        text.assign(reinterpret_cast<const char *>(&r.packet[68]), length);
    } else if (mode == 1) {
        const Key request{packetText(r.packet, 68, 16), packetText(r.packet, 84, 32)};
        entry["request_blob"] = request.second;
        auto it = m_blobs.find(request);
        if (it == m_blobs.end())
            return kBlobNotFound;
        text.assign(it->second.data.begin(), it->second.data.end());
        entry["length"] = Json::UInt(text.size());
    } else {
        return kBlobInvalid;
    }
    // The response blob must be named even if the answer turns out to fit inline, since its size
    // is not known until the handler has run.
    if (nameSpace.empty() || responseName.empty() || !m_redfish)
        return kBlobInvalid;
    // The handler never calls back into the blob store.
    std::string answer;
    // m_mutex is held during the call and is not recursive. An exception becomes a status here, so
    // it does not leave the handler and the request still gets its reply and log entry.
    try {
        answer = m_redfish(text);
    } catch (...) {
        return kBlobInvalid;
    }
    entry["answer_length"] = Json::UInt(answer.size());
    if (answer.size() <= kMaxChunk) {
        reply.resize(20 + answer.size(), 0);
        putU16(&reply[0], uint16_t(reply.size()));
        putU32(&reply[12], 0);
        putU32(&reply[16], uint32_t(answer.size()));
        std::copy(answer.begin(), answer.end(), reply.begin() + 20);
    } else {
        // A long answer replaces any blob of that name, and the reply carries just the flag 1 and
        // the size. For 5000 bytes the client then reads 3820 at offset 0 and 1180 at offset 3820.
        Blob &blob = m_blobs[{nameSpace, responseName}];
        blob.data.assign(answer.begin(), answer.end());
        blob.info = defaultInfo("00000000");
        reply.resize(20, 0);
        putU16(&reply[0], 20);
        putU32(&reply[12], 1);
        putU32(&reply[16], uint32_t(answer.size()));
    }
    entry["answer_inline"] = answer.size() <= kMaxChunk;
    return kBlobOk;
}

bool BlobStore::handleBlob(const Request &request, Bytes &reply)
{
    reply = ProtocolEngine::replyFor(request, 12);
    const uint32_t op = packetU32(request.packet, 8);
    Json::Value entry;
    entry["node"] = request.node;
    entry["op"] = opName(op);
    uint32_t status = kBlobOk;
    std::unique_lock<std::mutex> lock(m_mutex);
    BlobFault fault;
    // A Redfish request names no blob of its own.
    const std::string name = op == 7 ? std::string() : packetText(request.packet, 28, 32);
    // The fault is taken before the length check, so even a request that is too short uses up one
    // count.
    const bool faulted = takeFault(opName(op), name, fault);
    if (request.packet.size() < kBlobRequestLength) {
        status = kBlobInvalid;
    } else if (faulted && fault.status != 0) {
        status = fault.status;
    } else if (op == 7) {
        status = redfish(request, reply, entry);
    } else {
        Key key{packetText(request.packet, 12, 16), packetText(request.packet, 28, 32)};
        entry["namespace"] = key.first;
        entry["name"] = key.second;
        if (key.first.empty() || key.second.empty()) {
            status = kBlobInvalid;
        } else {
            uint32_t offset = 0, length = 0;
            switch (op) {
            case 1:
                status = create(request, key);
                break;
            case 2:
                status = write(request, key, offset, length);
                entry["offset"] = offset;
                entry["length"] = length;
                break;
            case 3:
                status = info(request, key, reply);
                break;
            case 4:
                status = read(request, key, faulted && fault.empty, reply, offset, length);
                entry["offset"] = offset;
                entry["length"] = length;
                break;
            case 5:
                status = erase(request, key);
                break;
            default:
                status = kBlobInvalid;
                break;
            }
        }
    }
    // The store is no longer touched from here on, so the log is written without holding the lock.
    lock.unlock();
    // A failure is answered with the short reply. The status has to be written after this, as
    // rebuilding the reply would discard it.
    if (status != kBlobOk)
        reply = ProtocolEngine::replyFor(request, 12);
    putU32(&reply[8], status);
    entry["status"] = status;
    m_log.add("blob", std::move(entry));
    return true;
}

bool BlobStore::handleList(const Request &request, Bytes &reply)
{
    reply = ProtocolEngine::replyFor(request, 45);
    Json::Value entry;
    entry["node"] = request.node;
    entry["op"] = "list";
    uint32_t status = kBlobOk;
    std::lock_guard<std::mutex> lock(m_mutex);
    BlobFault fault;
    const bool faulted = takeFault("list", std::string(), fault);
    const std::string nameSpace = packetText(request.packet, 16, 12);
    const uint32_t first = packetU32(request.packet, 32);
    entry["namespace"] = nameSpace;
    entry["first"] = first;
    // The length test must come first, because packet[8] is read without a bounds check.
    if (request.packet.size() < kListRequestLength || request.packet[8] != 7 || nameSpace.empty()) {
        status = kBlobInvalid;
    } else if (faulted && fault.status != 0) {
        status = fault.status;
    } else {
        std::vector<std::string> all;
        // The request's first value is an index into this sorted list of one namespace, so names
        // added or removed between pages shift the later ones.
        for (const auto &b : m_blobs)
            if (b.first.first == nameSpace)
                all.push_back(b.first.second);
        std::string text;
        uint32_t count = 0;
        size_t index = first;
        // The names start at offset 44 and one byte is kept for the closing zero, which leaves
        // 4080 - 44 - 1 = 4035 bytes.
        const size_t room = kMaxReply - 44 - 1;
        while (index < all.size() && (m_pageLimit == 0 || count < m_pageLimit)) {
            // Each name after the first also costs a separator: "a" and "bc" become "a/bc", 4
            // bytes, for a reply of 44 + 4 + 1 = 49.
            const size_t grow = all[index].size() + (text.empty() ? 0 : 1);
            if (text.size() + grow > room)
                break;
            if (!text.empty())
                text += '/';
            text += all[index];
            ++index;
            ++count;
        }
        if (faulted && fault.empty) {
            text.clear();
            count = 0;
        }
        reply.resize(44 + text.size() + 1, 0);
        putU16(&reply[0], uint16_t(reply.size()));
        putU32(&reply[40], count);
        std::copy(text.begin(), text.end(), reply.begin() + 44);
        // With five names and a page limit of 2, first = 0 and 2 report more to follow and first =
        // 4 ends the list. An empty fault reports more even when nothing is left.
        status = (index < all.size() || (faulted && fault.empty)) ? kBlobMoreFollow : kBlobOk;
        entry["count"] = count;
    }
    // kBlobMoreFollow is a success too, so its page of names must be kept.
    if (status != kBlobOk && status != kBlobMoreFollow)
        reply = ProtocolEngine::replyFor(request, 12);
    putU32(&reply[8], status);
    entry["status"] = status;
    m_log.add("blob", std::move(entry));
    return true;
}

} // namespace bmc
