// The health-log request format and host key of the library, and the
// emulator's health log (the BMC side the component tests rely on) driven
// with hand-built requests.
#include "testconstants.h"
#include "testsupport.h"

#include "bmc/healthlog.h"

#include "vrsrv/logvault.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the value from single bytes, low byte first, so the result depends on neither the host's
// byte order nor the alignment of p: F0 03 reads as 0x03F0 = 1008.
uint16_t u16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// Each byte is widened before its shift; a bare p[3] << 24 would work on a signed int and run into
// the sign bit from 0x80 up.
uint32_t u32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes in the order u32 reads. The index is unchecked, so at + 4 must not exceed the vector's
// size.
void put32(std::vector<uint8_t> &r, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        r[at + size_t(i)] = uint8_t(v >> (8 * i));
}

std::string s(const vrsrv::String &text)
{
    return std::string(text.data(), text.length());
}

TEST(HealthLogHostKey, KnownAnswerOnBothSides)
{
    // The two sides keep their own copy of the message.
    EXPECT_STREQ(LOGVAULT_HOST_KEY_MESSAGE, kivtest::kHealthLogHostKeyMessage);
    vrsrv::String key;
    ASSERT_TRUE(vrsrv::LogvaultHostKey(kivtest::kHealthLogKatUuid, key));
    EXPECT_EQ(s(key), kivtest::kHealthLogKatKey);
    EXPECT_EQ(key.length(), 64u);
    EXPECT_EQ(bmc::HealthLog::hostKey(kivtest::kHealthLogKatUuid), kivtest::kHealthLogKatKey);

    // Letter case of the UUID does not matter; only 47 characters count.
    std::string upper = kivtest::kHealthLogKatUuid;
    // The cast matters because toupper is undefined for negative values other than EOF, which a
    // plain char can hold.
    for (char &c : upper)
        c = char(toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(vrsrv::LogvaultHostKey(upper.c_str(), key));
    EXPECT_EQ(s(key), kivtest::kHealthLogKatKey);
    // 60 characters against their first 47: equal keys show that the tail is ignored, and the
    // emulator has to cut at the same place or the two sides would disagree.
    const std::string longUuid(60, 'a');
    vrsrv::String cut;
    ASSERT_TRUE(vrsrv::LogvaultHostKey(longUuid.c_str(), key));
    ASSERT_TRUE(vrsrv::LogvaultHostKey(longUuid.substr(0, 47).c_str(), cut));
    EXPECT_EQ(s(key), s(cut));
    EXPECT_EQ(bmc::HealthLog::hostKey(longUuid), s(cut));

    // key still holds the result of the long UUID here, so the isEmpty check below proves that a
    // failed call clears its output instead of leaving the old key.
    EXPECT_FALSE(vrsrv::LogvaultHostKey("", key));
    EXPECT_TRUE(key.isEmpty());
    EXPECT_FALSE(vrsrv::LogvaultHostKey(nullptr, key));
    EXPECT_EQ(bmc::HealthLog::hostKey(""), "");
}

TEST(HealthLogRequest, HeaderAndSequenceWrap)
{
    uint8_t request[LOGVAULT_REQUEST_SIZE];
    // The sequence lives outside the request buffer and carries over between calls, so the test
    // sets it first. The value set is the last one used: after 0 the next request gets 1.
    vrsrv::SetLogvaultSequence(0);
    std::vector<uint16_t> sequences;
    for (int i = 0; i < 3; ++i) {
        // Filling with a non-zero pattern makes the zero check below meaningful: a byte the
        // initializer failed to write would show up as 0xAA.
        memset(request, 0xAA, sizeof request);
        InitializeLogvaultRequest(request);
        sequences.push_back(u16(request + 2));
        EXPECT_EQ(u16(request), 1008);
        EXPECT_EQ(u16(request + 4), 0);
        EXPECT_EQ(request[6], 17);
        EXPECT_EQ(request[7], 0);
        EXPECT_EQ(u32(request + 8), 2u);
        for (size_t at = 12; at < sizeof request; ++at)
            ASSERT_EQ(request[at], 0) << "byte " << at;
    }
    EXPECT_EQ(sequences, (std::vector<uint16_t>{1, 2, 3}));

    // The counter is 16 bits wide and wraps without skipping zero: 65534 set gives 65535, 0, 1.
    vrsrv::SetLogvaultSequence(65534);
    sequences.clear();
    for (int i = 0; i < 3; ++i) {
        InitializeLogvaultRequest(request);
        sequences.push_back(u16(request + 2));
    }
    EXPECT_EQ(sequences, (std::vector<uint16_t>{65535, 0, 1}));
}

// The emulator's side, with requests built by hand from the format.
class EmulatorHealthLog : public ::testing::Test
{
protected:
    // The log is constructed before the UUID file exists and is given its path, so the file's
    // content can matter only at a later request.
    EmulatorHealthLog() : uuidPath(dir.file("product_uuid")), log(events, uuidPath)
    {
        vrsrvtest::writeFile(uuidPath, std::string(kivtest::kHealthLogKatUuid) + "\n");
    }

    // A well-formed request that the other builders extend: size 1008 (0x03F0) as F0 03, sequence
    // at 2, service 17 at 6, the word 2 at 8 and the operation at 12. The rest stays zero.
    static std::vector<uint8_t> request(uint32_t op, uint16_t sequence = 7)
    {
        std::vector<uint8_t> r(1008, 0);
        r[0] = 0xF0;
        r[1] = 0x03;
        r[2] = uint8_t(sequence);
        r[3] = uint8_t(sequence >> 8);
        r[6] = 17;
        put32(r, 8, 2);
        put32(r, 12, op);
        return r;
    }
    // The name is copied without its terminator; the zero-filled buffer supplies it.
    static std::vector<uint8_t> allocate(const char *name)
    {
        std::vector<uint8_t> r = request(13);
        memcpy(&r[20], name, strlen(name));
        return r;
    }
    // The name field runs from 16 to the class at 48, so a name beyond 32 bytes would be partly
    // overwritten by the numbers that follow.
    static std::vector<uint8_t> registration(const char *name, uint32_t logClass,
                                             uint32_t size = 976)
    {
        std::vector<uint8_t> r = request(1);
        memcpy(&r[16], name, strlen(name));
        put32(r, 48, logClass);
        put32(r, 52, 0x02000000);
        put32(r, 56, size);
        return r;
    }
    // The text's length travels at 20 and its bytes start at 32, which leaves room for 976.
    // "first" puts 5 at 20 and fills bytes 32 to 36; the copy itself checks no bound.
    static std::vector<uint8_t> logRecord(uint32_t handle, const std::string &text)
    {
        std::vector<uint8_t> r = request(6);
        put32(r, 16, handle);
        put32(r, 20, uint32_t(text.size()));
        memcpy(&r[32], text.data(), text.size());
        return r;
    }
    bmc::Bytes send(const std::vector<uint8_t> &r)
    {
        return log.answer(r.data(), r.size(), "channel");
    }
    // Read as signed because one field carries both outcomes: a class number or 0 on success, an
    // error code on refusal.
    static int32_t result(const bmc::Bytes &reply) { return int32_t(u32(&reply[8])); }

    // A request that passes all checks, so a test can spoil one part and know which check
    // answered. The body is assigned with its size, since it contains zero bytes.
    bmc::HttpsRequest httpsRequest(const std::vector<uint8_t> &body, const std::string &function)
    {
        bmc::HttpsRequest r;
        r.method = "POST";
        r.target = "/khlwrite";
        r.headers = {{"X-KHL-KEY", kivtest::kHealthLogKatKey},
                     {"X-Auth-Token", "live"},
                     {"X-FUNC-TYPE", function},
                     {"Content-Type", "application/octet-stream"}};
        r.body.assign(reinterpret_cast<const char *>(body.data()), body.size());
        return r;
    }
    // Replaces the value of a header already present, matching the name exactly; an absent name
    // changes nothing.
    static void setHeader(bmc::HttpsRequest &r, const std::string &name, const std::string &value)
    {
        for (auto &h : r.headers)
            if (h.first == name)
                h.second = value;
    }
    bmc::HttpsReply post(const bmc::HttpsRequest &r)
    {
        return log.handleHttps(r, [](const std::string &token) { return token == "live"; });
    }

    // Declaration order is construction order: the path needs dir, and log needs both events and
    // the path.
    vrsrvtest::TempDir dir;
    std::string uuidPath;
    bmc::EventLog events;
    bmc::HealthLog log;
};

TEST_F(EmulatorHealthLog, ClassesFeedersAndRecords)
{
    const bmc::Bytes reply = send(allocate("KIV"));
    ASSERT_EQ(reply.size(), 592u);
    EXPECT_EQ(u16(&reply[0]), 592);
    EXPECT_EQ(u16(&reply[2]), 7);
    EXPECT_EQ(u16(&reply[4]), 0x8000);
    EXPECT_EQ(reply[6], 17);
    const int32_t logClass = result(reply);
    EXPECT_GT(logClass, 0);
    EXPECT_LE(logClass, 255);
    // The same name is the same class.
    EXPECT_EQ(result(send(allocate("KIV"))), logClass);
    EXPECT_NE(result(send(allocate("OTHER"))), logClass);

    // A class the BMC never handed out is refused.
    EXPECT_EQ(result(send(registration("KIV", 250))), bmc::HealthLog::kBadRequest);
    const bmc::Bytes registered = send(registration("KIV", uint32_t(logClass)));
    ASSERT_EQ(result(registered), 0);
    // The handle follows the result word and is read after the ASSERT has established success.
    const uint32_t handle = u32(&registered[12]);
    EXPECT_NE(handle, 0u);

    EXPECT_EQ(result(send(logRecord(handle, "first"))), 0);
    EXPECT_EQ(result(send(logRecord(handle + 1, "stranger"))), bmc::HealthLog::kBadHandle);
    std::vector<uint8_t> unregister = request(2);
    put32(unregister, 16, handle);
    EXPECT_EQ(result(send(unregister)), 0);
    EXPECT_EQ(result(send(unregister)), bmc::HealthLog::kBadHandle);
    EXPECT_EQ(result(send(logRecord(handle, "late"))), bmc::HealthLog::kBadHandle);

    // An unregistered feeder stays listed as inactive, while the records refused for "stranger"
    // and "late" left no trace.
    const Json::Value d = log.describe();
    ASSERT_EQ(d["records"].size(), 1u);
    EXPECT_EQ(d["records"][0]["texts"][0].asString(), "first");
    ASSERT_EQ(d["feeders"].size(), 1u);
    EXPECT_FALSE(d["feeders"][0]["active"].asBool());
    EXPECT_EQ(d["classes"].size(), 2u);

    // Not a request of this service's form: refused, nothing kept.
    std::vector<uint8_t> shortRequest = allocate("X");
    shortRequest.resize(600);
    EXPECT_EQ(result(send(shortRequest)), bmc::HealthLog::kBadRequest);
    std::vector<uint8_t> badWord = allocate("Y");
    put32(badWord, 8, 3);
    EXPECT_EQ(result(send(badWord)), bmc::HealthLog::kBadRequest);
    EXPECT_EQ(log.describe()["classes"].size(), 2u);
}

TEST_F(EmulatorHealthLog, HttpsChecks)
{
    const std::vector<uint8_t> body = allocate("KIV");
    struct Case {
        const char *what;
        std::function<void(bmc::HttpsRequest &)> change;
        int status;
    } cases[] = {
        {"accepted", [](bmc::HttpsRequest &) {}, 200},
        {"GET", [](bmc::HttpsRequest &r) { r.method = "GET"; }, 405},
        {"dead session", [](bmc::HttpsRequest &r) { setHeader(r, "X-Auth-Token", "dead"); }, 401},
        {"wrong key", [](bmc::HttpsRequest &r) { setHeader(r, "X-KHL-KEY", std::string(64, 'A')); },
         401},
        {"json", [](bmc::HttpsRequest &r) { setHeader(r, "Content-Type", "application/json"); },
         415},
        {"wrong function", [](bmc::HttpsRequest &r) { setHeader(r, "X-FUNC-TYPE", "LogCore"); },
         400},
        {"short body", [](bmc::HttpsRequest &r) { r.body.resize(1000); }, 400},
        {"parameters",
         [](bmc::HttpsRequest &r) {
             setHeader(r, "Content-Type", "Application/Octet-Stream; x=1");
         },
         200},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so one case's change cannot leak into the next.
        bmc::HttpsRequest r = httpsRequest(body, "AllocateLogvaultClass");
        c.change(r);
        const bmc::HttpsReply reply = post(r);
        EXPECT_EQ(reply.status, c.status) << c.what;
        if (c.status == 200) {
            ASSERT_EQ(reply.body.size(), 592u) << c.what;
            EXPECT_EQ(reply.headers.at(0).second, "application/octet-stream") << c.what;
        }
    }
    // Another UUID on the host: the key no longer matches.
    vrsrvtest::writeFile(uuidPath, std::string("00000000-0000-0000-0000-000000000000\n"));
    // The request still carries the key of the old UUID, so the 401 shows that the emulator
    // follows the changed file.
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).status, 401);
}

TEST_F(EmulatorHealthLog, RateLimitAndScriptedAnswers)
{
    const std::vector<uint8_t> body = allocate("KIV");
    log.setRateLimit(2, 3600000);
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).status, 200);
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).status, 200);
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).status, 403);
    // Zero lifts the limit: two posts were already accepted, yet after the one scripted refusal
    // the next is answered with 200.
    log.setRateLimit(0, 1000);
    log.refuseNext(1);
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).status, 403);
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).status, 200);
    // The channel road has no rate limit.
    log.refuseNext(1);
    EXPECT_GT(result(send(body)), 0);

    // Drops the refusal that the channel request did not use up; left pending, it would turn the
    // first shaped answer below into a 403.
    log.refuseNext(0);
    // Shaped answers queue up and are consumed in order, one per post: a body cut to 10 bytes,
    // another content type, then status 500. The fourth post finds the queue empty and gets the
    // normal 592 bytes.
    log.shapeNext(200, "application/octet-stream", 10, 1);
    log.shapeNext(200, "text/plain", -1, 1);
    log.shapeNext(500, "", -1, 1);
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).body.size(), 10u);
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).headers.at(0).second, "text/plain");
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).status, 500);
    EXPECT_EQ(post(httpsRequest(body, "AllocateLogvaultClass")).body.size(), 592u);
}

} // namespace
