// The HTTP client's response reader (status line, headers, Content-Length
// and chunked bodies) over a socket that replays the fuzzer's bytes.
#include "vrsrv/config.h"
#include "vrsrv/httpclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/url.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Feeds arbitrary bytes to the HTTP client as if a server had sent them. ReplaySocket hands the
// input out once from front to back, accepts and drops writes, and reports success throughout, so
// the end of the input shows only as a count of 0. The fuzz entry gives it to a client, runs two
// exchanges and aborts when a result breaks the client's promises.
class ReplaySocket : public vrsrv::NetSocket::ImplBase
{
public:
    ReplaySocket(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool IsOpen() const override { return m_open; }
    void Close() override { m_open = false; }
    VRSRV_RC Connect(const char *, int32_t, bool, const VRSRV_PROCESSED_CREDENTIALS *) override
    {
        // Does not rewind m_pos: after a reconnect the second exchange reads on from where the
        // first one stopped.
        m_open = true;
        return VRSRV_RC_Success;
    }
    VRSRV_RC Read(void *buffer, uint32_t size, uint32_t *count) override
    {
        const size_t n = size < m_size - m_pos ? size : m_size - m_pos;
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        *count = uint32_t(n);
        return VRSRV_RC_Success;
    }
    VRSRV_RC ReadLine(char *buffer, uint32_t size, uint32_t *count) override
    {
        uint32_t n = 0;
        // Keeps one byte for the closing zero, so size must be at least 1. With size 4, "abcdef"
        // gives "abc" and the rest stays for the next read.
        while (n + 1 < size && m_pos < m_size) {
            const char c = char(m_data[m_pos++]);
            buffer[n++] = c;
            if (c == '\n')
                break;
        }
        buffer[n] = 0;
        *count = n;
        return VRSRV_RC_Success;
    }
    VRSRV_RC ReadLine(vrsrv::String &line) override
    {
        char buffer[kMaxLine + 1];
        uint32_t count = 0;
        ReadLine(buffer, sizeof buffer, &count);
        // Copies by count because fuzz input may hold zero bytes inside a line.
        line.copyFrom(buffer, count);
        return VRSRV_RC_Success;
    }
    VRSRV_RC Write(const void *, uint32_t) override { return VRSRV_RC_Success; }
    VRSRV_RC WriteString(const vrsrv::String &) override { return VRSRV_RC_Success; }
    VRSRV_RC Flush() override { return VRSRV_RC_Success; }
    void StartDeadline(uint32_t) override {}
    void SetIdleBound(uint32_t) override {}
    bool IdleBoundEnded() const override { return false; }
    // A plain stream: its end is the close.
    bool EndedCleanly() const override { return true; }

    static constexpr uint32_t kMaxLine = vrsrv::NetSocket::kMaxLine;

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_open = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool configured = [] {
        vrsrv::Config config = vrsrv::GetConfig();
        config.httpMaxBodyBytes = 1 << 20;
        vrsrv::SetConfig(config);
        return true;
    }();
    (void)configured;
    vrsrv::HttpClient client(std::make_unique<ReplaySocket>(data, size));
    URL url;
    (void)URL::Parse(url, "http://fuzz.invalid/"); // only crashes count here
    if (client.Connect(url) != 0)
        abort();
    vrsrv::HttpRequest request;
    request.method.assignCString("GET");
    request.path.assignCString("/");
    // Two exchanges: the second one reads what a kept-alive first left.
    for (int i = 0; i < 2; ++i) {
        // Every socket call succeeds, so a failed send means that the client's own state broke
        // after the last response.
        if (client.SendRequest(request) != 0)
            abort();
        vrsrv::HttpResponse response;
        const int32_t rc = client.ReceiveResponse(response);
        if (rc == 0 && (response.statusCode < 100 || response.statusCode > 999))
            abort();
        // The same 1 MiB as httpMaxBodyBytes above, so the two must change together; it holds for
        // failed responses as well.
        if (response.body.length() > (1u << 20))
            abort();
    }
    return 0;
}
