/*
 * Emulates a log service that takes fixed-size binary requests by two roads, the command channel
 * and HTTPS. Both end in answer(), which checks the frame, runs one operation under m_mutex and
 * notes the request in the event log. A client allocates a class, registers a feeder in it and
 * uses the returned handle for descriptors, codes and records until it unregisters. On the HTTPS
 * road, handleHttps first checks session, host key, form and rate limit, and can apply a scripted
 * reply. Control commands show the collected state and set the limits and scripts.
 */
#include "healthlog.h"

#include "controlserver.h"
#include "testconstants.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <strings.h>

namespace bmc {

namespace {

// The operation numbers are read at offset 12 of a request. answer() dispatches on them and
// functionName() names them, so a new one belongs in both switches.
constexpr uint32_t kOpRegister = 1;
constexpr uint32_t kOpUnregister = 2;
constexpr uint32_t kOpSetCode = 3;
constexpr uint32_t kOpDescribe = 4;
constexpr uint32_t kOpLog = 6;
constexpr uint32_t kOpAllocate = 13;
constexpr size_t kDescriptorSize = 96;
// Record data starts at offset 32 of a 1008-byte request, which leaves 1008 - 32 = 976 bytes.
constexpr size_t kMaxData = 976;
// Bounds the memory a long test can use; logData answers kNoSpace from then on.
constexpr size_t kMaxRecords = 100000;

// A zero-terminated name in a fixed field (at most size - 1 characters).
std::string fieldName(const uint8_t *field, size_t size)
{
    // The search stays within the field. If it holds no zero, all size bytes become the name.
    const void *zero = memchr(field, 0, size);
    const size_t length = zero ? size_t(static_cast<const uint8_t *>(zero) - field) : size;
    return std::string(reinterpret_cast<const char *>(field), length);
}

std::string base64(const uint8_t *data, size_t size)
{
    // Four characters for each started group of three bytes, plus one for the zero EVP_EncodeBlock
    // appends. A 48-byte digest needs 4 * 16 + 1 = 65, and the resize below cuts that to the 64
    // written.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), data, int(size));
    out.resize(size_t(n < 0 ? 0 : n));
    return out;
}

// The texts of a record: its zero-separated runs of printable bytes.
Json::Value texts(const Bytes &data)
{
    Json::Value list(Json::arrayValue);
    std::string run;
    auto flush = [&] {
        // Single characters are dropped as likely noise between binary fields: the bytes "AB", 0,
        // "C", 0 give only "AB".
        if (run.size() >= 2)
            list.append(run);
        run.clear();
    };
    for (uint8_t b : data) {
        // Bytes from 0x80 up are kept, so multi-byte characters stay in one piece. Any control
        // byte other than tab, line feed and carriage return ends a run, not just zero.
        if (b >= 0x20 || b == '\t' || b == '\n' || b == '\r')
            run.push_back(char(b));
        else
            flush();
    }
    // Takes in a last run that reaches the end of the data without a separator.
    flush();
    return list;
}

// Expects exactly kDescriptorSize bytes, as describeFeeder stores them, and so indexes without
// checks.
Json::Value descriptorJson(const Bytes &d)
{
    Json::Value v;
    v["flags"] = d[0];
    v["class"] = d[1];
    v["code"] = d[2];
    v["index"] = d[3];
    // One byte holds two values: 0x32 gives severity 2 and type 3.
    v["severity"] = d[4] & 0x0F;
    v["type"] = d[4] >> 4;
    v["size"] = d[5];
    v["name"] = fieldName(d.data() + 8, kDescriptorSize - 8);
    v["hex"] = toHex(d.data(), d.size());
    return v;
}

} // namespace

HealthLog::HealthLog(EventLog &requests, std::string uuidPath)
    : m_requests(requests), m_uuidPath(std::move(uuidPath)),
      m_windowStart(std::chrono::steady_clock::now())
{
}

// The handler captures this, so the object must stay alive as long as the engine may call it.
void HealthLog::attach(ProtocolEngine &engine)
{
    engine.registerCommand(kService, 0, [this](const Request &request, Bytes &reply) {
        Bytes body = answer(request.packet.data(), request.packet.size(), "channel");
        // The header comes from the engine, and only the part behind it is taken from answer().
        // The header that answer() writes itself is for the HTTPS road.
        reply = ProtocolEngine::replyFor(request, kReplySize);
        std::copy(body.begin() + kHeaderSize, body.end(), reply.begin() + kHeaderSize);
        return true;
    });
}

// Also restarts the class and handle numbers, so the first class after a reset is 0x20 again and
// the first handle 0x1001. Rate limit and scripted replies are cleared as well.
void HealthLog::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_classes.clear();
    m_nextClass = 0x20;
    m_feeders.clear();
    m_nextHandle = 0x1001;
    m_records.clear();
    m_limitWrites = 0;
    m_limitWindowMs = 1000;
    m_windowStart = std::chrono::steady_clock::now();
    m_windowWrites = 0;
    m_refuseNext = 0;
    m_shapes.clear();
}

const char *HealthLog::functionName(uint32_t operation)
{
    switch (operation) {
    case kOpAllocate:
        return "AllocateLogvaultClass";
    case kOpRegister:
        return "RegisterLogvaultFeeder";
    case kOpUnregister:
        return "UnregisterLogvaultFeeder";
    case kOpSetCode:
        return "SetLogvaultFeederCode";
    case kOpDescribe:
        return "DescribeCore";
    case kOpLog:
        return "LogCore";
    default:
        return "";
    }
}

// Computes the expected X-KHL-KEY value: an HMAC-SHA384 in base64, keyed with the UUID. An empty
// UUID or a failed HMAC gives an empty string, which handleHttps treats as a mismatch.
std::string HealthLog::hostKey(const std::string &uuid)
{
    if (uuid.empty())
        return std::string();
    unsigned char key[48] = {};
    // Upper case makes the letter case of the UUID irrelevant. At most 47 characters are used, so
    // the key always ends in a zero byte and shorter UUIDs are padded with zeros.
    for (size_t i = 0; i < uuid.size() && i < 47; ++i)
        key[i] = static_cast<unsigned char>(toupper(static_cast<unsigned char>(uuid[i])));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha384(), key, sizeof key,
              reinterpret_cast<const unsigned char *>(kivtest::kHealthLogHostKeyMessage),
              sizeof kivtest::kHealthLogHostKeyMessage, mac, &macLength))
        return std::string();
    return base64(mac, macLength);
}

// The file is read anew for each check, so a changed UUID counts from the next request on. Only
// the first line is used.
std::string HealthLog::readUuid() const
{
    std::ifstream in(m_uuidPath);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::string();
    // getline has already removed the line feed; this strips the carriage return of a file with
    // CRLF line ends.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// Always returns a reply of kReplySize bytes, with the result at offset 8 and the handle at 12.
// Both roads call it without holding m_mutex, since it takes the lock itself.
Bytes HealthLog::answer(const uint8_t *request, size_t length, const std::string &road)
{
    Bytes reply(kReplySize, 0);
    Json::Value entry;
    entry["road"] = road;
    entry["length"] = Json::UInt(length);
    // Stands for whatever is not dispatched below: a wrong length, a wrong value at offset 8 or an
    // unknown operation.
    int32_t result = kBadRequest;
    uint32_t handle = 0;
    // A request shorter than a header has nothing to echo, so its reply header stays zero.
    if (length >= kHeaderSize) {
        putU16(&reply[0], uint16_t(kReplySize));
        putU16(&reply[2], getU16(request + 2));
        putU16(&reply[4], uint16_t(getU16(request + 4) | kReplyBit));
        reply[6] = request[6];
        entry["sequence"] = getU16(request + 2);
    }
    // The length is tested first, so the reads behind it, and the fixed offsets in the operation
    // methods, stay within the request.
    if (length == kRequestSize && getU16(request) == kRequestSize && getU32(request + 8) == 2) {
        const uint32_t op = getU32(request + 12);
        entry["op"] = op;
        entry["function"] = functionName(op);
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (op) {
        case kOpAllocate:
            result = allocateClass(request, entry);
            break;
        case kOpRegister:
            result = registerFeeder(request, handle, entry);
            break;
        case kOpUnregister:
            result = unregisterFeeder(request, entry);
            break;
        case kOpSetCode:
            result = setFeederCode(request, entry);
            break;
        case kOpDescribe:
            result = describeFeeder(request, entry);
            break;
        case kOpLog:
            result = logData(request, road, entry);
            break;
        default:
            break;
        }
    }
    putU32(&reply[8], uint32_t(result));
    putU32(&reply[12], handle);
    entry["result"] = result;
    m_requests.add("healthlog", std::move(entry));
    return reply;
}

// Returns the class number itself as the result, or -1. Like the other operation methods, it runs
// with the mutex held by answer().
int32_t HealthLog::allocateClass(const uint8_t *request, Json::Value &entry)
{
    const std::string name = fieldName(request + 20, 32);
    entry["name"] = name;
    if (name.empty())
        return -1;
    // A name that is already known gets its old number back, so allocating twice is harmless.
    auto it = m_classes.find(name);
    if (it == m_classes.end()) {
        // Class numbers end at 255. Known names are still answered after the numbers have run out.
        if (m_nextClass > 255)
            return -1;
        it = m_classes.emplace(name, m_nextClass++).first;
    }
    return int32_t(it->second);
}

int32_t HealthLog::registerFeeder(const uint8_t *request, uint32_t &handle, Json::Value &entry)
{
    Feeder feeder;
    feeder.name = fieldName(request + 16, 32);
    feeder.logClass = getU32(request + 48);
    feeder.flags = getU32(request + 52);
    feeder.recordSize = getU32(request + 56);
    entry["name"] = feeder.name;
    entry["class"] = feeder.logClass;
    bool known = false;
    // The map is keyed by name, so finding a class by its number takes a walk through all entries.
    for (const auto &c : m_classes)
        known = known || c.second == feeder.logClass;
    if (feeder.name.empty() || !known || feeder.recordSize == 0 || feeder.recordSize > kMaxData ||
        (feeder.flags & 0x08000000u))
        return kBadRequest;
    // Each registration gets a new handle, even under a name already in use, and a refused one
    // uses up no number.
    feeder.handle = m_nextHandle++;
    handle = feeder.handle;
    entry["handle"] = handle;
    m_feeders[handle] = std::move(feeder);
    return kOk;
}

// Treats an unregistered feeder like an unknown handle. The pointer leads into m_feeders and is
// good only while the mutex is held.
HealthLog::Feeder *HealthLog::activeFeeder(uint32_t handle)
{
    auto it = m_feeders.find(handle);
    return it != m_feeders.end() && it->second.active ? &it->second : nullptr;
}

int32_t HealthLog::unregisterFeeder(const uint8_t *request, Json::Value &entry)
{
    const uint32_t handle = getU32(request + 16);
    entry["handle"] = handle;
    Feeder *feeder = activeFeeder(handle);
    if (!feeder)
        return kBadHandle;
    // The feeder is marked, not erased, so describe() can still show it. A second unregister gets
    // kBadHandle.
    feeder->active = false;
    return kOk;
}

int32_t HealthLog::setFeederCode(const uint8_t *request, Json::Value &entry)
{
    const uint32_t handle = getU32(request + 16);
    entry["handle"] = handle;
    Feeder *feeder = activeFeeder(handle);
    if (!feeder)
        return kBadHandle;
    const uint32_t logClass = getU32(request + 24), code = getU32(request + 28);
    entry["class"] = logClass;
    entry["code"] = code;
    if (getU32(request + 20) != 2 || code > 255)
        return kBadRequest;
    auto &codes = feeder->codes;
    // A pair sent again is accepted but stored once.
    if (std::find(codes.begin(), codes.end(), std::make_pair(logClass, code)) == codes.end())
        codes.emplace_back(logClass, code);
    return kOk;
}

int32_t HealthLog::describeFeeder(const uint8_t *request, Json::Value &entry)
{
    const uint32_t handle = getU32(request + 16);
    const uint32_t kind = getU32(request + 20), size = getU32(request + 24);
    entry["handle"] = handle;
    entry["kind"] = kind;
    entry["size"] = size;
    Feeder *feeder = activeFeeder(handle);
    if (!feeder)
        return kBadHandle;
    // The size must be a whole number of descriptors that fits behind offset 28. With 1008-byte
    // requests that leaves 980 bytes, so at most 10 descriptors or 960 bytes.
    if ((kind != 2 && kind != 3) || size == 0 || size % kDescriptorSize != 0 ||
        size > kRequestSize - 28)
        return kBadRequest;
    auto &list = kind == 2 ? feeder->codeDescriptors : feeder->fieldDescriptors;
    for (uint32_t at = 0; at < size; at += kDescriptorSize) {
        Bytes d(request + 28 + at, request + 28 + at + kDescriptorSize);
        // A descriptor sent again replaces the one with the same class, code and index.
        auto same = std::find_if(list.begin(), list.end(), [&d](const Bytes &o) {
            return o[1] == d[1] && o[2] == d[2] && o[3] == d[3];
        });
        if (same != list.end())
            *same = std::move(d);
        else
            list.push_back(std::move(d));
    }
    return kOk;
}

int32_t HealthLog::logData(const uint8_t *request, const std::string &road, Json::Value &entry)
{
    const uint32_t handle = getU32(request + 16), size = getU32(request + 20);
    entry["handle"] = handle;
    entry["size"] = size;
    Feeder *feeder = activeFeeder(handle);
    if (!feeder)
        return kBadHandle;
    // The size in the request is a claim by the sender, and the first test keeps the copy below
    // inside the request. The registered record size is an upper limit: shorter records, even
    // empty ones, are taken.
    if (size > kMaxData || size > feeder->recordSize)
        return kBadRequest;
    if (m_records.size() >= kMaxRecords)
        return kNoSpace;
    // The feeder's name is copied into the record, so listing a record needs no lookup by handle.
    Record record{handle,
                  feeder->name,
                  road,
                  getU32(request + 24),
                  getU32(request + 28),
                  Bytes(request + 32, request + 32 + size)};
    m_records.push_back(std::move(record));
    return kOk;
}

// A limit of 0 writes turns limiting off. The window starts afresh, so earlier writes do not count
// against the new limit.
void HealthLog::setRateLimit(uint32_t writes, uint32_t windowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limitWrites = writes;
    m_limitWindowMs = windowMs == 0 ? 1 : windowMs;
    m_windowStart = std::chrono::steady_clock::now();
    m_windowWrites = 0;
}

// Replaces a number still pending; it does not add to it.
void HealthLog::refuseNext(uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseNext = count;
}

// Scripts queue up in order, and each serves count requests before the next takes over. The count
// must be at least 1, because handleHttps lowers it before testing for zero.
void HealthLog::shapeNext(int status, const std::string &contentType, int bodySize, uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shapes.push_back({status, contentType, bodySize, count});
}

bool HealthLog::rateLimited()
{
    // Called with the mutex held.
    if (m_refuseNext > 0) {
        // Forced refusals come first and do not count as writes in the window.
        --m_refuseNext;
        return true;
    }
    if (m_limitWrites == 0)
        return false;
    const auto now = std::chrono::steady_clock::now();
    // The new window starts at the request that finds the old one over. With 2 writes per 1000 ms,
    // requests at 0 and 100 ms pass, one at 200 is refused, and one at 1300 passes and opens a
    // window that lasts until 2300.
    if (now - m_windowStart >= std::chrono::milliseconds(m_limitWindowMs)) {
        m_windowStart = now;
        m_windowWrites = 0;
    }
    if (m_windowWrites >= m_limitWrites)
        return true;
    ++m_windowWrites;
    return false;
}

HttpsReply HealthLog::plain(int status, const std::string &text)
{
    HttpsReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/plain"}};
    reply.body = text;
    return reply;
}

// The order of the checks matters: a request refused for its method, session, key, type, size or
// function name uses up neither the rate limit nor a scripted reply.
HttpsReply HealthLog::handleHttps(const HttpsRequest &request, const TokenCheck &liveToken)
{
    // One "khlwrite" entry per request, whatever its answer.
    Json::Value entry;
    entry["method"] = request.method;
    entry["function"] = request.header("X-FUNC-TYPE");
    entry["content_type"] = request.header("Content-Type");
    entry["body_length"] = Json::UInt(request.body.size());
    auto finish = [&](HttpsReply reply, const std::string &refused) {
        entry["status"] = reply.status;
        if (!refused.empty())
            entry["refused"] = refused;
        m_requests.add("khlwrite", entry);
        return reply;
    };
    auto refuse = [&](int status, const std::string &why) {
        return finish(plain(status, why + "\n"), why);
    };
    if (request.method != "POST")
        return refuse(405, "POST only");
    const std::string token = request.header("X-Auth-Token");
    // Without a token check to ask, no session counts as live.
    if (token.empty() || !liveToken || !liveToken(token))
        return refuse(401, "no live session");
    const std::string expected = hostKey(readUuid());
    const std::string key = request.header("X-KHL-KEY");
    // The sizes are compared first, because CRYPTO_memcmp reads the same number of bytes from both
    // sides.
    const bool keyOk = !expected.empty() && key.size() == expected.size() &&
                       CRYPTO_memcmp(key.data(), expected.data(), key.size()) == 0;
    entry["key_ok"] = keyOk;
    if (!keyOk)
        return refuse(401, "host key mismatch");
    std::string type = request.header("Content-Type");
    // Drops parameters, so "application/octet-stream; x=1" is compared without them. Without a
    // semicolon, find gives npos and substr keeps the whole text.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && isspace(static_cast<unsigned char>(type.back())))
        type.pop_back();
    if (strcasecmp(type.c_str(), "application/octet-stream") != 0)
        return refuse(415, "application/octet-stream only");
    // Must come before the operation is read at offset 12 of the body.
    if (request.body.size() != kRequestSize)
        return refuse(400, "a request is 1008 bytes");
    const uint8_t *body = reinterpret_cast<const uint8_t *>(request.body.data());
    if (request.header("X-FUNC-TYPE") != functionName(getU32(body + 12)))
        return refuse(400, "X-FUNC-TYPE does not name the operation");
    // The default is an unchanged reply: status 200 and, with a body size of -1, the full length.
    Shape shape{200, "application/octet-stream", -1, 0};
    {
        // The lock ends with this block. answer() locks the same mutex again, which would deadlock
        // if it were still held here.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (rateLimited())
            return refuse(403, "rate limit");
        if (!m_shapes.empty()) {
            shape = m_shapes.front();
            if (--m_shapes.front().count == 0)
                m_shapes.erase(m_shapes.begin());
        }
    }
    // The operation is not run in this case, so nothing is stored.
    if (shape.status != 200)
        return finish(plain(shape.status, "scripted\n"), "scripted");
    // The operation takes effect in full even if the reply is then cut or relabelled. It also adds
    // its own "healthlog" entry beside the "khlwrite" one.
    const Bytes reply = answer(body, request.body.size(), "https");
    HttpsReply out;
    out.status = 200;
    if (!shape.contentType.empty())
        out.headers = {{"Content-Type", shape.contentType}};
    // A scripted size can only shorten the body, and 0 leaves it empty.
    const size_t size =
        shape.bodySize < 0 ? reply.size() : std::min(reply.size(), size_t(shape.bodySize));
    out.body.assign(reinterpret_cast<const char *>(reply.data()), size);
    return finish(out, "");
}

// Everything is gathered under one lock, so classes, feeders and records fit together.
// Unregistered feeders are listed with active false.
Json::Value HealthLog::describe() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v;
    v["classes"] = Json::Value(Json::arrayValue);
    for (const auto &c : m_classes) {
        Json::Value m;
        m["name"] = c.first;
        m["number"] = c.second;
        v["classes"].append(m);
    }
    v["feeders"] = Json::Value(Json::arrayValue);
    for (const auto &f : m_feeders) {
        Json::Value m;
        m["handle"] = f.second.handle;
        m["name"] = f.second.name;
        m["class"] = f.second.logClass;
        m["flags"] = f.second.flags;
        m["record_size"] = f.second.recordSize;
        m["active"] = f.second.active;
        m["codes"] = Json::Value(Json::arrayValue);
        for (const auto &c : f.second.codes) {
            Json::Value code;
            code["class"] = c.first;
            code["code"] = c.second;
            m["codes"].append(code);
        }
        m["code_descriptors"] = Json::Value(Json::arrayValue);
        for (const Bytes &d : f.second.codeDescriptors)
            m["code_descriptors"].append(descriptorJson(d));
        m["field_descriptors"] = Json::Value(Json::arrayValue);
        for (const Bytes &d : f.second.fieldDescriptors)
            m["field_descriptors"].append(descriptorJson(d));
        v["feeders"].append(m);
    }
    v["records"] = Json::Value(Json::arrayValue);
    for (const Record &r : m_records) {
        Json::Value m;
        m["handle"] = r.handle;
        m["feeder"] = r.feeder;
        m["road"] = r.road;
        m["instance"] = r.instance;
        m["field"] = r.field;
        m["size"] = Json::UInt(r.data.size());
        m["hex"] = toHex(r.data.data(), r.data.size());
        m["texts"] = texts(r.data);
        v["records"].append(m);
    }
    // These are the configured limits and the forced refusals still left, not the writes counted
    // in the current window.
    v["rate_limit"]["writes"] = m_limitWrites;
    v["rate_limit"]["window_ms"] = m_limitWindowMs;
    v["rate_limit"]["refuse_next"] = m_refuseNext;
    return v;
}

// The handlers capture this, so the object must outlive the server's use of them.
void HealthLog::registerCommands(ControlServer &server)
{
    server.addCommand("healthlog", [this](const Json::Value &) { return describe(); });
    server.addCommand("healthlog-reset", [this](const Json::Value &) {
        reset();
        return Json::Value(Json::objectValue);
    });
    server.addCommand("healthlog-rate-limit", [this](const Json::Value &r) {
        if (r.isMember("refuse_next"))
            refuseNext(uint32_t(controlInt(r, "refuse_next", 0, 0, 1000000)));
        // Either member sets both values. Giving only "window_ms" leaves writes at 0 and so turns
        // the limit off, while giving only "writes" uses a window of 1000 ms.
        if (r.isMember("writes") || r.isMember("window_ms"))
            setRateLimit(uint32_t(controlInt(r, "writes", 0, 0, 1000000)),
                         uint32_t(controlInt(r, "window_ms", 1000, 1, 3600000)));
        return Json::Value(Json::objectValue);
    });
    server.addCommand("healthlog-https-reply", [this](const Json::Value &r) {
        const int status = int(controlInt(r, "status", 200, 100, 999));
        // An absent type gives the normal one, but an empty string is kept and makes handleHttps
        // send no Content-Type header.
        const std::string type = r["content_type"].isString()
                                     ? r["content_type"].asString()
                                     : std::string("application/octet-stream");
        shapeNext(status, type, int(controlInt(r, "body_size", -1, -1, int64_t(kReplySize))),
                  uint32_t(controlInt(r, "count", 1, 1, 1000000)));
        return Json::Value(Json::objectValue);
    });
}

} // namespace bmc
