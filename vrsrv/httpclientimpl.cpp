/*
 * Speaks HTTP/1.1 over one socket, strictly in pairs of SendRequest and ReceiveResponse. Connect
 * only records the server; the socket is opened by the first write that finds it closed. Sending
 * builds the request line, the merged headers and the body, and marks a response as pending;
 * receiving reads status, headers and body in that order and decides whether the connection may
 * stay open. A request sent over a kept-alive connection is also kept as a copy, so that it can be
 * sent once more if the server had already hung up. Failed exchanges close the socket, so that no
 * leftover bytes reach the next one.
 */
#include "vrsrv/httpclientimpl.h"

#include "vrsrv/alloc.h"
#include "vrsrv/base64.h"
#include "vrsrv/config.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/obscure.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/textutil.h"
#include "vrsrv/url.h"

#include <cctype>
#include <cstring>
#include <new>

namespace vrsrv {

namespace {

// The status line read found the stream already ended: no byte of an
// answer came (internal to the response reader).
constexpr int32_t kEndedBeforeStatus = VRSRV_RC_EndOfFile;

const char kUserAgent[] = "libvrsrv/3.6.0.0 (Linux)";
// The most body bytes asked of the socket at once, and so the largest piece a body sink gets.
const uint32_t kReadBlock = 64 * 1024;

bool holdsLineBreak(const String &text)
{
    for (uint32_t i = 0; i < text.length(); ++i)
        if (text[i] == '\r' || text[i] == '\n')
            return true;
    return false;
}

// Names and values travel inside the header block: a line break in one
// would start a header or a body of its own.
bool safeHeaders(const HeaderList &headers)
{
    for (uint32_t i = 0; i < headers.count(); ++i)
        if (holdsLineBreak(headers.at(i).name) || holdsLineBreak(headers.at(i).value))
            return false;
    return true;
}

// The leading number of text in the base; false when it passes limit.
bool leadingNumber(const char *text, uint32_t length, int base, uint64_t limit, uint64_t &value)
{
    // Without a leading digit the result is true with value 0, so the caller has to check the
    // range itself. Testing the limit after each digit keeps the value from growing far past it.
    value = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int digit;
        if (std::isdigit(c))
            digit = c - '0';
        else if (base == 16 && std::isxdigit(c))
            digit = std::tolower(c) - 'a' + 10;
        else
            break;
        value = value * uint64_t(base) + uint64_t(digit);
        if (value > limit)
            return false;
    }
    return true;
}

// A chunk-size line: at least one hexadecimal digit, then only blanks, an
// extension after ";" or the line break. False for any other line, or a
// size past limit (tooLarge tells which).
bool chunkSize(const String &line, uint64_t limit, uint64_t &size, bool &tooLarge)
{
    size = 0;
    tooLarge = false;
    uint32_t i = 0;
    for (; i < line.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (!std::isxdigit(c))
            break;
        const uint64_t digit = std::isdigit(c) ? c - '0' : uint64_t(std::tolower(c) - 'a' + 10);
        // With a limit of 100 the line "fff" goes 15, 255, and its third digit only sets tooLarge.
        // The scan goes on, so that a malformed line is still told from one that is merely too
        // large. "1a;x" gives 26, and the extension is ignored.
        if (size > limit)
            tooLarge = true; // the digits still count for the form
        else
            size = size * 16 + digit;
    }
    if (i == 0)
        return false;
    for (; i < line.length(); ++i) {
        const char c = line[i];
        if (c == ';' || c == '\r' || c == '\n')
            break;
        if (c != ' ' && c != '\t')
            return false;
    }
    // Catches a size that passed the limit with its last digit, which the loop had no further
    // digit to notice.
    if (size > limit)
        tooLarge = true;
    return !tooLarge;
}

// A Content-Length value: plain decimal digits and nothing else.
bool plainDecimal(const String &text, uint64_t &value, bool &tooLarge)
{
    value = 0;
    tooLarge = false;
    if (text.isEmpty())
        return false;
    for (uint32_t i = 0; i < text.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isdigit(c))
            return false;
        // Beyond this bound ten times the value plus a digit might not fit 64 bits. The number is
        // then marked too large but still counts as well formed, so the function goes on to return
        // true.
        if (value > (~uint64_t(0) - 9) / 10)
            tooLarge = true;
        else
            value = value * 10 + uint64_t(c - '0');
    }
    return true;
}

// The one length the Content-Length headers give: false when one is not
// a plain decimal number or two disagree.
bool declaredLength(const HeaderList &headers, uint64_t &length, bool &tooLarge)
{
    bool seen = false;
    tooLarge = false;
    for (uint32_t i = 0; i < headers.count(); ++i) {
        if (headers.at(i).name.compareNoCase("Content-Length") != 0)
            continue;
        String value(headers.at(i).value);
        value.makeOwned();
        value.trim();
        uint64_t one = 0;
        bool large = false;
        if (!plainDecimal(value, one, large))
            return false;
        // Repeated headers are accepted when they agree: 5 and 5 give 5, while 5 and 6 are
        // refused, as they leave the end of the body in doubt.
        if (seen && (one != length || large != tooLarge))
            return false;
        seen = true;
        length = one;
        tooLarge = large;
    }
    return seen;
}

// HeaderList::get answers empty both for a missing header and for an empty value. This tells them
// apart, so an empty Content-Length is refused instead of being read as none given.
bool hasHeader(const HeaderList &headers, const char *name)
{
    for (uint32_t i = 0; i < headers.count(); ++i)
        if (headers.at(i).name.compareNoCase(name) == 0)
            return true;
    return false;
}

// A line that filled the whole line buffer without its break.
bool lineTooLong(const String &line)
{
    return line.length() >= NetSocket::kMaxLine && line[line.length() - 1] != '\n';
}

} // namespace

HttpClientImpl::HttpClientImpl(std::unique_ptr<NetSocket::ImplBase> socket)
    : HttpClientImplCommon(std::move(socket))
{
}

HttpClientImpl::~HttpClientImpl()
{
    // The kept request is wiped before it is freed. Close, called from a destructor, runs this
    // class's version.
    dropResend();
    Close();
}

void HttpClientImpl::dropResend()
{
    if (!mp_resend)
        return;
    // Header values and body may carry secrets, so they are overwritten in place before the copy
    // is released.
    HttpRequest &r = *mp_resend;
    // The copy owns its header texts; the list offers them read-only.
    for (uint32_t i = 0; i < r.headers.count(); ++i)
        ZeroBytes(const_cast<char *>(r.headers.at(i).value.data()), r.headers.at(i).value.length());
    ZeroBytes(r.body.data(), r.body.length());
    mp_resend.reset();
}

VRSRV_RC HttpClientImpl::UseCredentials(const VRSRV_CREDENTIALS *credentials)
{
    // The held set goes first: when the new one is refused, the old one is gone as well.
    ReleaseCredentials(&m_credentials);
    const int32_t rc = ProcessCredentials(credentials, &m_credentials);
    // A client certificate is presented only in the handshake.
    if (rc == 0 && m_credentials.Type == 8 && mp_socket->IsOpen())
        Close();
    return VRSRV_RC(rc);
}

VRSRV_RC HttpClientImpl::Connect(const URL &url)
{
    if (!m_ready)
        return VRSRV_RC_NotSupported;
    if (url.host.isEmpty())
        return VRSRV_RC_InvalidServerName;
    // A user name in the URL goes through UseCredentials and so replaces credentials set earlier.
    // A URL without one leaves them untouched.
    if (!url.userName.isEmpty()) {
        VRSRV_CREDENTIALS credentials;
        std::memset(&credentials, 0, sizeof credentials);
        credentials.CredentialType = 4;
        String user(url.userName);
        String password(url.password);
        user.makeOwned();
        password.makeOwned();
        credentials.pszUserName = user.c_str();
        credentials.pszPassword = password.c_str();
        const int32_t rc = UseCredentials(&credentials);
        // Wiped before the result is looked at, so that success and failure both pass here.
        ZeroBytes(user.data(), user.length());
        ZeroBytes(password.data(), password.length());
        if (rc != 0)
            return VRSRV_RC(rc);
    }
    bool tls;
    // No scheme means TLS. A bare host gets port 443, "http" gets 80, and a port in the URL wins
    // over both.
    if (url.scheme.isEmpty() || url.scheme.compareNoCase("https") == 0)
        tls = true;
    else if (url.scheme.compareNoCase("http") == 0)
        tls = false;
    else
        return VRSRV_RC_InvalidDataFormat;
    m_tls = tls;
    m_port = url.port ? url.port : (tls ? 443 : 80);
    m_host = url.host;
    m_host.makeOwned();
    // Says that a server was chosen, not that a socket is open; SendRequest asks for it.
    m_connected = true;
    return VRSRV_RC_Success;
}

void HttpClientImpl::Close()
{
    // Only the socket goes. Server, credentials and default headers stay, so the next request
    // connects again. A response still pending stays pending, and ReceiveResponse then answers
    // VRSRV_RC_NotConnected.
    if (mp_socket && mp_socket->IsOpen()) {
        mp_socket->Close();
        VRSRV_DEBUG(VRSRV_DEBUG_S, "HttpClient::Close: Connection closed\n");
    }
}

void HttpClientImpl::SetHeader(const char *name, const char *value)
{
    m_defaultHeaders.set(name, value, true);
}

VRSRV_RC HttpClientImpl::buildHeaders(const HttpRequest &request, HeaderList &headers)
{
    headers.set("Host", m_host.c_str(), true);
    headers.set("Accept", "*/*", true);
    headers.set("Accept-Encoding", "identity", true);
    headers.set("Connection", "Keep-Alive", true);
    headers.set("User-Agent", kUserAgent, true);
    if (!request.body.isEmpty()) {
        headers.set("Content-Type", "application/octet-stream", true);
        char length[24];
        snprintf(length, sizeof length, "%lu", static_cast<unsigned long>(request.body.length()));
        headers.set("Content-Length", length, true);
    }
    // The credentials are held obscured and turned back into plain text just for this request.
    // Each plain buffer made here is wiped on the way out, also when an allocation throws.
    if (m_credentials.Type == 5) {
        char *user = RevealText(m_credentials.pszObscuredUserName);
        char *password = RevealText(m_credentials.pszObscuredPassword);
        if (!user || !password) {
            WipeAndFree(user);
            WipeAndFree(password);
            VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::SendRequest: Invalid credential encoding\n");
            return VRSRV_RC_AccessDenied;
        }
        const size_t userLength = std::strlen(user);
        const size_t passwordLength = std::strlen(password);
        char *joined = nullptr;
        char *value = nullptr;
        try {
            // Room for the colon and the closing zero: "ab" and "cde" need 2 + 3 + 2 = 7 bytes, of
            // which the 6 before the zero are encoded.
            joined = static_cast<char *>(Malloc(userLength + passwordLength + 2));
            std::memcpy(joined, user, userLength);
            joined[userLength] = ':';
            std::memcpy(joined + userLength + 1, password, passwordLength + 1);
            value = Base64Encode(joined, userLength + passwordLength + 1, "Basic ");
            if (value)
                headers.set("Authorization", value, true);
        } catch (...) {
            WipeAndFree(user);
            WipeAndFree(password);
            WipeAndFree(joined);
            WipeAndFree(value);
            throw;
        }
        WipeAndFree(user);
        WipeAndFree(password);
        WipeAndFree(joined);
        WipeAndFree(value);
    } else if (m_credentials.Type == 9) {
        // The token is held with a length; the copy gives set the C string it needs.
        String token;
        token.copyFrom(m_credentials.szToken, m_credentials.cbToken);
        headers.set("X-Auth-Token", token.c_str(), true);
        ZeroBytes(token.data(), token.length());
    }
    headers.setAll(m_defaultHeaders);
    headers.setAll(request.headers);
    return VRSRV_RC_Success;
}

VRSRV_RC HttpClientImpl::SendRequest(const HttpRequest &request)
{
    if (!m_ready)
        return VRSRV_RC_NotSupported;
    if (!m_connected)
        return VRSRV_RC_NotConnected;
    // The answer to the last request must be read first, or its bytes would be taken for the
    // answer to this one.
    if (m_responsePending)
        return VRSRV_RC_InvalidOperation;
    // Checked before the first byte goes out, so a refused request leaves the connection usable.
    // SetHeader returns no code, so a default header with a line break is reported here.
    if (holdsLineBreak(request.method) || holdsLineBreak(request.path) ||
        request.method.isEmpty() || !safeHeaders(request.headers) ||
        !safeHeaders(m_defaultHeaders)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "HttpClient::SendRequest: Line break in the request line or a header\n");
        return VRSRV_RC_InvalidParameter;
    }

    dropResend();
    // One deadline for the whole request: connecting, writing and reading
    // the response.
    mp_socket->StartDeadline(GetConfig().httpIoTimeoutMs);
    // Takes back the per-read bound that a streamed body may have left on the socket.
    mp_socket->SetIdleBound(0);
    // Must be read before writeRequest, which opens a closed socket itself.
    const bool reused = mp_socket->IsOpen();
    int32_t rc = writeRequest(request);
    // The failed write has closed the socket, so the second call connects anew. Other errors are
    // not tried again, nor is a failure on a connection opened just now. The second attempt runs
    // within the same deadline.
    if (rc == VRSRV_RC_IOError && reused) {
        // The server closed the idle connection before our write reached it.
        VRSRV_DEBUG(VRSRV_DEBUG_S, "HttpClient::SendRequest: Kept-alive connection lost; "
                                   "reconnecting\n");
        rc = writeRequest(request);
    } else if (rc == 0 && reused) {
        // The write may succeed although the server has already hung up; that shows only when the
        // status line is read. ReceiveResponse then sends this copy. A new connection needs none.
        mp_resend.reset(new HttpRequest(request));
    }
    if (rc != 0)
        return VRSRV_RC(rc);
    String method(request.method);
    method.makeOwned();
    ToUpper(method.data());
    // Compared after upper-casing, since writeRequest sends the method upper-cased too: "head" is
    // a HEAD request.
    m_headRequest = method.equals("HEAD");
    m_responsePending = true;
    return VRSRV_RC_Success;
}

VRSRV_RC HttpClientImpl::writeRequest(const HttpRequest &request)
{
    if (!mp_socket->IsOpen()) {
        VRSRV_DEBUG(VRSRV_DEBUG_S, "HttpClient::SendRequest: Connecting to %s:%d\n", m_host.c_str(),
                    m_port);
        // The certificate credentials reach the socket only for TLS; over plain HTTP they are not
        // used.
        const bool certificate = m_tls && m_credentials.Type == 8;
        m_socketResult = mp_socket->Connect(m_host.c_str(), m_port, m_tls,
                                            certificate ? &m_credentials : nullptr);
        if (m_socketResult != 0)
            return VRSRV_RC(m_socketResult);
    }

    String method(request.method);
    method.makeOwned();
    ToUpper(method.data());
    VRSRV_DEBUG(VRSRV_DEBUG_S, "HttpClient::SendRequest: %s %s\n", method.c_str(),
                String(request.path).c_str());

    String line(method);
    line.append(' ');
    line.append(request.path);
    line.append(" HTTP/1.1\r\n", 11);
    int32_t rc = mp_socket->WriteString(line);
    if (rc != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::SendRequest: Socket write failed (req)\n");
        Close();
        return VRSRV_RC(rc);
    }

    HeaderList headers;
    rc = buildHeaders(request, headers);
    // The request line has already been written. Closing keeps the server from taking the next
    // request for the rest of this one.
    if (rc != 0) {
        Close();
        return VRSRV_RC(rc);
    }
    String block = headers.toText();
    block.append("\r\n", 2);
    rc = mp_socket->WriteString(block);
    // The block may hold a password or token.
    ZeroBytes(block.data(), block.length());
    if (rc != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::SendRequest: Socket write failed (headers)\n");
        Close();
        return VRSRV_RC(rc);
    }
    if (!request.body.isEmpty()) {
        rc = mp_socket->Write(request.body.data(), request.body.length());
        if (rc != 0) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::SendRequest: Socket write failed (body)\n");
            Close();
            return VRSRV_RC(rc);
        }
    }
    rc = mp_socket->Flush();
    if (rc != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::SendRequest: Socket flush failed\n");
        Close();
        return VRSRV_RC(rc);
    }
    return VRSRV_RC_Success;
}

// Reads the status line and fills in code and text. An ended stream gets its own code, because
// ReceiveResponse may answer that one case by sending again.
VRSRV_RC HttpClientImpl::receiveStatus(HttpResponse &response)
{
    String line;
    const int32_t rc = mp_socket->ReadLine(line);
    if (rc != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseStatus: Socket.ReadLine failed\n");
        return VRSRV_RC(rc);
    }
    // A line read from the stream keeps its break, so an empty one means that the stream ended; a
    // blank line would still hold its break.
    if (line.isEmpty())
        return VRSRV_RC(kEndedBeforeStatus);
    if (lineTooLong(line)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseStatus: Status line too long\n");
        return VRSRV_RC_InvalidDataFormat;
    }
    line.trimRight();
    if (line.length() < 9 || (std::memcmp(line.data(), "HTTP/1.1 ", 9) != 0 &&
                              std::memcmp(line.data(), "HTTP/1.0 ", 9) != 0)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "HttpClient::ReceiveResponseStatus: Response doesn't begin with HTTP/1.1\n");
        return VRSRV_RC_InvalidDataFormat;
    }
    // The code starts behind the 9 characters of "HTTP/1.1 ". Up to four are looked at, so that
    // "2000" is read as 2000 and refused instead of passing as 200. In "HTTP/1.1 200 OK" the
    // fourth is the blank that ends the number.
    const uint32_t available = line.length() - 9 < 4 ? line.length() - 9 : 4;
    uint64_t status = 0;
    leadingNumber(line.data() + 9, available, 10, 9999, status);
    if (status < 100 || status > 999) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseStatus: Invalid status code\n");
        return VRSRV_RC_InvalidDataFormat;
    }
    response.statusCode = int32_t(status);
    // The text starts at 13, after 9 + 3 digits + 1 blank. A line that ends with the code leaves
    // the text empty.
    if (line.length() > 13) {
        response.statusText.copyFrom(line.data() + 13, line.length() - 13);
        response.statusText.trim();
    }
    if (status < 200 || status > 299)
        VRSRV_DEBUG(VRSRV_DEBUG_S, "HttpClient::ReceiveResponseStatus: %d %s\n",
                    response.statusCode, response.statusText.c_str());
    return VRSRV_RC_Success;
}

VRSRV_RC HttpClientImpl::receiveHeaders(HttpResponse &response)
{
    uint64_t total = 0;
    for (;;) {
        String line;
        const int32_t rc = mp_socket->ReadLine(line);
        if (rc != 0) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseHeaders: Socket read failed\n");
            return VRSRV_RC(rc);
        }
        // Counts whole lines with their breaks, so many short headers run into the bound just as a
        // few long ones do.
        total += line.length();
        if (lineTooLong(line) || total > kMaxHeaderBytes) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "HttpClient::ReceiveResponseHeaders: Header block too long\n");
            return VRSRV_RC_InvalidDataFormat;
        }
        // Must come before the trimming, which removes the break and would make a cut line look
        // like a complete one.
        if (line.isEmpty() || line[line.length() - 1] != '\n') {
            // The stream ended before the empty line that ends the block.
            VRSRV_DEBUG(
                VRSRV_DEBUG_E,
                "HttpClient::ReceiveResponseHeaders: Connection ended inside the headers\n");
            return VRSRV_RC_IOError;
        }
        line.trimRight();
        if (line.isEmpty())
            break;
        const char *colon = static_cast<const char *>(std::memchr(line.data(), ':', line.length()));
        // A header needs a name, so a line without a colon or with one in front is refused.
        if (!colon || colon == line.data()) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseHeaders: Invalid header: %s\n",
                        line.c_str());
            return VRSRV_RC_InvalidDataFormat;
        }
        String name;
        name.copyFrom(line.data(), uint32_t(colon - line.data()));
        // Added, not set, so repeated headers all stay in the list; declaredLength relies on this
        // to find lengths that disagree. The blank after the colon is dropped by add.
        response.headers.add(name.c_str(), colon + 1);
    }
    VRSRV_DEBUG(VRSRV_DEBUG_S, "HttpClient::ReceiveResponseHeaders: Received %d headers\n",
                int(response.headers.count()));
    return VRSRV_RC_Success;
}

// Gives the bytes gathered so far to the body sink and empties the buffer. Without streaming it
// does nothing, and the body goes on growing in the response.
VRSRV_RC HttpClientImpl::handOn(HttpResponse &response)
{
    if (!m_streaming || response.body.isEmpty())
        return VRSRV_RC_Success;
    const bool taken = response.bodySink->write(response.body.data(), response.body.length());
    // Emptied even when the sink refused, so a streamed body never takes more than one block of
    // memory.
    response.body.resize(0);
    if (!taken) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseBody: The body's receiver "
                                   "refused it\n");
        return VRSRV_RC_Canceled;
    }
    return VRSRV_RC_Success;
}

// Reads exactly count bytes, for a declared length as well as for one chunk. 100000 bytes come as
// blocks of 65536 and 34464, each handed on before the next is read.
VRSRV_RC HttpClientImpl::readInto(HttpResponse &response, uint64_t count)
{
    String &body = response.body;
    uint64_t got = 0;
    while (got < count) {
        const uint32_t block = count - got < kReadBlock ? uint32_t(count - got) : kReadBlock;
        const uint32_t old = body.length();
        // The buffer is first grown by the block and then cut back to what arrived, also when the
        // read failed. New bytes therefore follow those of earlier chunks without a gap.
        body.resize(old + block);
        uint32_t n = 0;
        const int32_t rc = mp_socket->Read(body.data() + old, block, &n);
        body.resize(old + n);
        got += n;
        m_bodyBytes += n;
        if (rc != 0)
            return VRSRV_RC(rc);
        // A read without error that brings less than the block is taken as the end of the stream.
        if (n < block) {
            // The stream ended before the body it declared: a cut body is
            // never a shorter success.
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "HttpClient::ReceiveResponseBody: Connection ended %llu bytes early\n",
                        static_cast<unsigned long long>(count - got));
            return VRSRV_RC_IOError;
        }
        const int32_t handed = handOn(response);
        if (handed != 0)
            return VRSRV_RC(handed);
    }
    return VRSRV_RC_Success;
}

VRSRV_RC HttpClientImpl::endOfStream()
{
    // Over TLS only the peer's close_notify tells the end of the body from
    // a connection cut by someone else.
    if (mp_socket->EndedCleanly())
        return VRSRV_RC_Success;
    VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseBody: The TLS stream ended without "
                               "its close_notify: the body may be cut\n");
    return VRSRV_RC_IOError;
}

// Reads a body whose end is marked only by the server closing. It cannot know the size beforehand,
// so the limit is applied while reading.
VRSRV_RC HttpClientImpl::readToClose(HttpResponse &response, uint64_t limit)
{
    String &body = response.body;
    for (;;) {
        // Also keeps the room below from being 0, where a read of no bytes could not show the end
        // of the stream.
        if (m_bodyBytes >= limit) {
            // One byte more tells a body of exactly the bound from a larger one.
            char probe;
            uint32_t n = 0;
            const int32_t rc = mp_socket->Read(&probe, 1, &n);
            if (rc != 0)
                return VRSRV_RC(rc);
            if (n == 0)
                return endOfStream();
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "HttpClient::ReceiveResponseBody: Body larger than %llu bytes\n",
                        static_cast<unsigned long long>(limit));
            return VRSRV_RC_InvalidSize;
        }
        const uint64_t room = limit - m_bodyBytes;
        // With a limit of 100000 the second read asks for 34464 bytes. If they all come, the next
        // round probes for one more.
        const uint32_t block = room < kReadBlock ? uint32_t(room) : kReadBlock;
        const uint32_t old = body.length();
        body.resize(old + block);
        uint32_t n = 0;
        const int32_t rc = mp_socket->Read(body.data() + old, block, &n);
        body.resize(old + n);
        m_bodyBytes += n;
        if (rc != 0)
            return VRSRV_RC(rc);
        const int32_t handed = handOn(response);
        if (handed != 0)
            return VRSRV_RC(handed);
        if (n < block)
            return endOfStream(); // the server closed: the body's end
    }
}

// Reads size line, data and line break in turn until the chunk of size 0, then the trailer. The
// chunks are joined in the response or handed on by readInto.
VRSRV_RC HttpClientImpl::readChunks(HttpResponse &response, uint64_t limit)
{
    for (;;) {
        String line;
        int32_t rc = mp_socket->ReadLine(line);
        if (rc != 0)
            return VRSRV_RC(rc);
        if (line.isEmpty() || line[line.length() - 1] != '\n') {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "HttpClient::ReceiveResponseBody: Connection ended inside the body\n");
            return VRSRV_RC_IOError;
        }
        uint64_t size = 0;
        bool tooLarge = false;
        // The limit holds for the whole body, not for one chunk: with a limit of 100 and 60 bytes
        // received, a chunk of "32", that is 50, would make 110 and is refused.
        if (!chunkSize(line, limit, size, tooLarge) || m_bodyBytes + size > limit) {
            // Neither size test failed, so it was the form of the line: the caller gets a format
            // error instead of a size error.
            if (!tooLarge && m_bodyBytes + size <= limit) {
                VRSRV_DEBUG(VRSRV_DEBUG_E,
                            "HttpClient::ReceiveResponseBody: Malformed chunk-size line\n");
                return VRSRV_RC_InvalidDataFormat;
            }
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "HttpClient::ReceiveResponseBody: Body larger than %llu bytes\n",
                        static_cast<unsigned long long>(limit));
            return VRSRV_RC_InvalidSize;
        }
        if (size == 0)
            break;
        rc = readInto(response, size);
        if (rc != 0)
            return VRSRV_RC(rc);
        // The line break after the chunk, and nothing else.
        rc = mp_socket->ReadLine(line);
        if (rc != 0)
            return VRSRV_RC(rc);
        if (line.isEmpty()) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "HttpClient::ReceiveResponseBody: Connection ended inside the body\n");
            return VRSRV_RC_IOError;
        }
        line.trimRight();
        if (!line.isEmpty()) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "HttpClient::ReceiveResponseBody: Chunk longer than its size line\n");
            return VRSRV_RC_InvalidDataFormat;
        }
    }
    // Trailer lines up to the empty one, so that a kept-alive connection
    // starts the next answer where it begins. A stream that ends here has
    // delivered every chunk.
    uint64_t total = 0;
    for (;;) {
        String line;
        const int32_t rc = mp_socket->ReadLine(line);
        if (rc != 0)
            return VRSRV_RC(rc);
        total += line.length();
        if (lineTooLong(line) || total > kMaxHeaderBytes) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseBody: Trailer too long\n");
            return VRSRV_RC_InvalidDataFormat;
        }
        if (line.isEmpty()) {
            // The stream is at its end, so the connection cannot carry another answer; the flag
            // makes ReceiveResponse close it.
            m_bodyToClose = true;
            return VRSRV_RC_Success;
        }
        line.trimRight();
        if (line.isEmpty())
            return VRSRV_RC_Success;
    }
}

VRSRV_RC HttpClientImpl::receiveBody(HttpResponse &response)
{
    const Config &config = GetConfig();
    const uint64_t limit = config.httpMaxBodyBytes;
    // Reset before the early returns, so that an answer without a body does not inherit the state
    // of the one before.
    m_bodyToClose = false;
    m_bodyBytes = 0;
    const int32_t status = response.statusCode;
    // A HEAD answer's length describes the body a GET would get.
    if (m_headRequest)
        return VRSRV_RC_Success;

    // The coding name is matched without regard to case.
    const bool chunked = response.headers.get("Transfer-Encoding").compareNoCase("chunked") == 0;
    // The end of the body is found in this order: chunked coding, then Content-Length, then the
    // close. With chunked coding Content-Length is not looked at.
    uint64_t length = 0;
    bool lengthTooLarge = false;
    const bool lengthGiven = !chunked && hasHeader(response.headers, "Content-Length");
    if (lengthGiven) {
        if (!declaredLength(response.headers, length, lengthTooLarge)) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseBody: Content-Length is not "
                                       "one plain decimal number\n");
            return VRSRV_RC_InvalidDataFormat;
        }
        // Refused by the declared size alone, before any of the body is read or the sink is told
        // of it.
        if (lengthTooLarge || length > limit) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "HttpClient::ReceiveResponseBody: Body larger than %llu bytes\n",
                        static_cast<unsigned long long>(limit));
            return VRSRV_RC_InvalidSize;
        }
    }
    const bool toClose = !chunked && !lengthGiven;
    // Neither length nor chunks: no body where none can be, else the body
    // runs to the close.
    if (toClose && ((status >= 100 && status < 200) || status == 204 || status == 304))
        return VRSRV_RC_Success;

    // A successful answer whose receiver takes it piece by piece: its time
    // is bounded by a silence per read and by a whole-transfer bound that
    // grows with the length it declares, not by the one request deadline.
    m_streaming = response.bodySink && status >= 200 && status <= 299;
    // An answer outside 200 to 299 does not go to the sink; its body stays in the response, where
    // the caller can read it.
    if (m_streaming) {
        const uint64_t rate = config.httpMinTransferBytesPerSecond;
        const uint64_t expected = lengthGiven ? length : limit;
        // The time the expected bytes take at the slowest accepted rate: 10000000 bytes at 100000
        // per second give 100000 ms. Without a declared length the body limit stands in for it. A
        // rate of 0 gives 0, which the next line raises to the ordinary timeout.
        uint64_t wholeMs = rate ? expected * 1000 / rate : 0;
        if (wholeMs < config.httpIoTimeoutMs)
            wholeMs = config.httpIoTimeoutMs;
        // StartDeadline and begin are given 32 bits; a larger value would wrap to a short time.
        if (wholeMs > 0xffffffffu)
            wholeMs = 0xffffffffu;
        mp_socket->StartDeadline(uint32_t(wholeMs));
        mp_socket->SetIdleBound(config.httpIoTimeoutMs);
        // The sink hears of the length, or -1 when none was declared, before its first write. If
        // it declines, the body stays unread and ReceiveResponse closes the connection.
        if (!response.bodySink->begin(lengthGiven ? int64_t(length) : -1, uint32_t(wholeMs)))
            return VRSRV_RC_Canceled;
    }

    int32_t rc;
    if (chunked) {
        rc = readChunks(response, limit);
    } else if (toClose) {
        m_bodyToClose = true;
        rc = readToClose(response, limit);
    } else {
        rc = readInto(response, length);
    }
    // Tells the sink which bound ran out, the silence of a single read or the time for the whole
    // transfer.
    if (rc == VRSRV_RC_Timeout && m_streaming)
        response.bodySink->timedOut(mp_socket->IdleBoundEnded());
    if (rc != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseBody: Socket read failed\n");
        return VRSRV_RC(rc);
    }
    VRSRV_DEBUG(VRSRV_DEBUG_S, "HttpClient::ReceiveResponseBody: Received %llu bytes\n",
                static_cast<unsigned long long>(m_bodyBytes));
    return VRSRV_RC_Success;
}

VRSRV_RC HttpClientImpl::ReceiveResponse(HttpResponse &response)
{
    // Emptied before any check, so a response object used again shows nothing of an earlier
    // answer, even when the call is refused.
    response.statusCode = 0;
    response.statusText.clear();
    response.headers.clear();
    response.body.clear();
    if (!m_ready)
        return VRSRV_RC_NotSupported;
    if (!m_responsePending)
        return VRSRV_RC_InvalidOperation;
    // Cleared up front: whether the reading succeeds or fails, a new SendRequest has to come
    // before the next call.
    m_responsePending = false;
    m_streaming = false;
    if (!mp_socket->IsOpen()) {
        dropResend();
        return VRSRV_RC_NotConnected;
    }

    int32_t rc;
    try {
        rc = receiveStatus(response);
        // Only a stream that ended before any status byte leads here, and only for a request sent
        // over a reused connection. There is no loop, so the request is sent again at most once.
        // The socket must be closed first, or writeRequest would write to the dead connection.
        if (rc == kEndedBeforeStatus && mp_resend) {
            // The server had closed the kept-alive connection while idle:
            // a new connection, and the request once more.
            VRSRV_DEBUG(VRSRV_DEBUG_S, "HttpClient::ReceiveResponse: Kept-alive connection "
                                       "closed by the server; sending again\n");
            Close();
            rc = writeRequest(*mp_resend);
            if (rc == 0)
                rc = receiveStatus(response);
        }
        // Reached when no copy was kept or the second attempt ended the same way. The internal
        // code becomes an ordinary I/O error for the caller.
        if (rc == kEndedBeforeStatus) {
            VRSRV_DEBUG(
                VRSRV_DEBUG_E,
                "HttpClient::ReceiveResponseStatus: Connection closed without a response\n");
            rc = VRSRV_RC_IOError;
        }
        if (rc == 0)
            rc = receiveHeaders(response);
        if (rc == 0)
            rc = receiveBody(response);
    } catch (const std::bad_alloc &) {
        // A body may stay within the limit and still not fit into memory; the caller gets a size
        // error instead of an exception.
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::ReceiveResponseBody: Out of memory\n");
        response.body.clear();
        rc = VRSRV_RC_InvalidSize;
    }
    // From here on the request is not sent again, so the copy and the secrets it may hold are
    // given up on success and failure alike.
    dropResend();
    if (rc != 0) {
        // What arrived of a failed body is no answer.
        response.body.clear();
        // The rest of a broken answer may still be on its way. On an open connection it would be
        // read as the next answer's status line.
        Close();
        return VRSRV_RC(rc);
    }
    // The connection is kept only when the server names Keep-Alive in its Connection header. With
    // no such header it is closed, and the next request opens a new one.
    if (m_bodyToClose || response.headers.get("Connection").compareNoCase("Keep-Alive") != 0)
        Close();
    return VRSRV_RC_Success;
}

} // namespace vrsrv
