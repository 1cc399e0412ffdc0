/*
 * Carries Redfish requests as HTTP/1.1 text over a BLIF channel and parses the text that comes
 * back. Login and Exchange both obtain a channel handle, then try to adopt the channel's session
 * key as the client's auth token, so an ordinary login is needed only without one. Channel errors
 * are kept in pChannel->status and translated into VRSRV_RC codes from there. The channel is the
 * object's own or one lent by the caller; Logout and the destructor close only the former.
 */
#include "vrsrv/redfishlocaltransport.h"

#include "vrsrv/array.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/oxablob.h"
#include "vrsrv/qlifgettobrininfo.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/textutil.h"

#include <cstring>

namespace redfish {

namespace {

const char kUserAgent[] = "libvrsrv/3.6.0.0 (Linux)";

bool holdsLineBreak(const vrsrv::String &text)
{
    for (uint32_t i = 0; i < text.length(); ++i)
        if (text[i] == '\r' || text[i] == '\n')
            return true;
    return false;
}

// The request line and the header block are lines of text: a line break
// inside a name, value, method or path would add lines of its own.
bool safeRequest(const vrsrv::HttpRequest &request)
{
    // The body is not checked: it follows the blank line, where line breaks do no harm to the
    // framing.
    if (holdsLineBreak(request.method) || holdsLineBreak(request.path))
        return false;
    for (uint32_t i = 0; i < request.headers.count(); ++i)
        if (holdsLineBreak(request.headers.at(i).name) ||
            holdsLineBreak(request.headers.at(i).value))
            return false;
    return true;
}

} // namespace

LocalTransport::LocalTransport(Client *client)
    : Transport(client), ownChannel(static_cast<HCHANNEL>(nullptr)), pChannel(&ownChannel),
      channelTokenUsed(false)
{
    VRSRV_DEBUG(VRSRV_DEBUG_S, "BLIF::Channel consturctor empty channel object\n");
    BlifInitialize(nullptr);
}

// Delegating keeps BlifInitialize paired with the destructor's BlifTerminate. The caller's channel
// is only pointed at, so it must outlive this object.
LocalTransport::LocalTransport(Client *client, BLIF::Channel *channel) : LocalTransport(client)
{
    pChannel = channel;
}

LocalTransport::~LocalTransport()
{
    if (pChannel == &ownChannel)
        (void)ownChannel.Close(); // nobody is left to tell
    BlifTerminate();
}

VRSRV_RC LocalTransport::BlifErrorToRedfishError(int32_t channelError)
{
    // Several codes share a result, as 22 and 34 do, and unlisted ones become CannotConnect, so
    // the original code can't be recovered from the return value.
    switch (channelError) {
    case 0:
        return VRSRV_RC_Success;
    case 8:
    case 11:
    case 16:
    case 32:
    case 110:
        return VRSRV_RC_IOError;
    case 13:
        return VRSRV_RC_AccessDenied;
    case 19:
        return VRSRV_RC_DriverNotInstalled;
    case 22:
    case 34:
        return VRSRV_RC_InvalidParameter;
    case 71:
        return VRSRV_RC_InvalidDataFormat;
    case 95:
        return VRSRV_RC_NotSupported;
    default:
        return VRSRV_RC_CannotConnect;
    }
}

// Tests the channel by running a real command. After an error such as 110 the channel is reset and
// probed once more; 19, 13 and 8 fail at once without a reset.
bool LocalTransport::IsConnected()
{
    if (!pChannel->hChannel)
        return false;
    QLIF::CMD::GetTobrinInfo probe(pChannel);
    (void)probe.Execute(pChannel, 0); // the channel error is read from the holder
    const int32_t error = pChannel->status;
    if (error != 0 && error != 19 && error != 13 && error != 8) {
        // The reset's result replaces the probe's error, so after a failed reset it is what
        // callers translate.
        pChannel->status = BlifResetAndVerify(pChannel->hChannel, 60);
        if (pChannel->status == 0)
            (void)probe.Execute(pChannel, 0); // read from the holder's status below
    }
    return pChannel->hChannel && pChannel->status == 0;
}

bool LocalTransport::CreateChannel()
{
    // A new handle is created only once the old one has closed without error; otherwise the check
    // below judges what Close left behind.
    if (pChannel->Close() == 0) {
        HCHANNEL handle = nullptr;
        pChannel->status = BlifCreateSpecial(&handle, 0);
        pChannel->hChannel = handle;
        pChannel->closeTheHandle = true;
    }
    if (!pChannel->hChannel || pChannel->status != 0)
        return false;
    return IsConnected();
}

void LocalTransport::UseChannelToken()
{
    if (channelTokenUsed || !pClient->sessionAuthToken.isEmpty() || !pChannel->hChannel)
        return;
    // Set before asking, so a refused key is not requested again on every Exchange. Logout clears
    // it for the next session.
    channelTokenUsed = true;
    uint8_t key[64];
    uint32_t length = sizeof key;
    // The length goes in as the buffer size and comes back as the key size, so it is checked again
    // before the copy.
    if (BlifGetSessionKey(pChannel->hChannel, key, &length) == 0 && length > 0 &&
        length <= sizeof key) {
        pClient->sessionAuthToken.copyFrom(key, length);
        // This token was taken from the channel, not obtained by a login here, so logging out on
        // destruction is turned off.
        pClient->logoutOnDestroy = false;
        VRSRV_DEBUG(VRSRV_DEBUG_T, "redfish::LocalTransport: Using QLIF session token\n");
    } else {
        pClient->sessionAuthToken.clear();
    }
    vrsrv::ZeroBytes(key, sizeof key);
}

VRSRV_RC LocalTransport::Login()
{
    const bool ready = pChannel->hChannel ? IsConnected() : CreateChannel();
    if (!ready)
        return BlifErrorToRedfishError(pChannel->status);
    UseChannelToken();
    // A token that was already set or has just been adopted counts as a login, and the base
    // class's login is skipped.
    if (!pClient->sessionAuthToken.isEmpty())
        return VRSRV_RC_Success;
    return Transport::Login();
}

VRSRV_RC LocalTransport::Logout()
{
    if (!pChannel->hChannel)
        return VRSRV_RC_Success;
    // Runs before the channel is closed, so that a request sent during logout still finds an open
    // handle.
    const VRSRV_RC rc = Transport::Logout();
    if (pChannel == &ownChannel)
        (void)ownChannel.Close(); // the logout's result is the one returned
    channelTokenUsed = false;
    return rc;
}

VRSRV_RC LocalTransport::UseCredentials(const VRSRV_CREDENTIALS *record)
{
    // Credentials that BLIF already holds are kept; the record then goes only to the base class.
    if (!BlifHasCredentials()) {
        const int32_t error = BlifUseCredentials(record);
        if (error != 0)
            return BlifErrorToRedfishError(error);
    }
    return Transport::UseCredentials(record);
}

// An existing handle is not probed here, unlike in Login, so a broken channel shows up only as a
// transport failure. The return value always equals response.resultCode.
VRSRV_RC LocalTransport::Exchange(vrsrv::HttpRequest &request, vrsrv::HttpResponse &response)
{
    if (!pChannel->hChannel && !CreateChannel()) {
        response.resultCode = BlifErrorToRedfishError(pChannel->status);
        return VRSRV_RC(response.resultCode);
    }
    UseChannelToken();
    request.headers.set("Host", "127.0.0.1", true);
    request.headers.set("Accept", "*/*", true);
    request.headers.set("Connection", "Keep-Alive", true);
    request.headers.set("User-Agent", kUserAgent, true);
    // The parser copies the body without decoding it, so an unencoded one is asked for unless the
    // caller chose otherwise.
    if (request.headers.get("Accept-Encoding").isEmpty())
        request.headers.set("Accept-Encoding", "identity", true);
    if (!pClient->sessionAuthToken.isEmpty())
        request.headers.set("X-Auth-Token", vrsrv::String(pClient->sessionAuthToken).c_str(), true);
    // Checked after the last header is set, so that the token and the caller's own headers are
    // both covered.
    if (!safeRequest(request)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "redfish::LocalTransport: Line break in the request line or a header\n");
        response.clear();
        response.resultCode = VRSRV_RC_InvalidParameter;
        return VRSRV_RC(response.resultCode);
    }

    vrsrv::String text = CreateHttpRequest(request);
    vrsrv::Array answer;
    uint32_t result = 0;
    Oxa::BLOB::Redfish(result, pChannel, text.data(), text.length(), answer);
    // The text may hold a password or token.
    vrsrv::ZeroBytes(text.data(), text.length());
    if (result == 0) {
        ParseHttpResponse(answer.data(), uint32_t(answer.count()), response);
    } else {
        response.clear();
        // Only a transport failure has its cause in the channel status; other results become a
        // general failure.
        response.resultCode = result == Oxa::BLOB::kTransportFailure
                                  ? BlifErrorToRedfishError(pChannel->status)
                                  : VRSRV_RC_GeneralFailure;
    }
    return VRSRV_RC(response.resultCode);
}

vrsrv::String LocalTransport::CreateHttpRequest(const vrsrv::HttpRequest &request)
{
    // The 32 covers the fixed text (14 bytes) with some to spare, and each header's 4 its ": " and
    // line end. GET of /redfish/v1 without headers or body reserves 3 + 11 + 32 = 46 and uses 28.
    // Summing in 64 bits keeps large lengths from wrapping.
    uint64_t room =
        uint64_t(request.method.length()) + request.path.length() + request.body.length() + 32;
    for (uint32_t i = 0; i < request.headers.count(); ++i)
        room += uint64_t(request.headers.at(i).name.length()) +
                request.headers.at(i).value.length() + 4;
    vrsrv::String text;
    if (room < vrsrv::String::npos)
        text.reserve(uint32_t(room), true);
    vrsrv::String method(request.method);
    // ToUpper writes in place, so the copy gets its own buffer first and the caller's request
    // stays unchanged.
    method.makeOwned();
    vrsrv::ToUpper(method.data());
    text.append(method);
    text.append(' ');
    text.append(request.path);
    text.append(" HTTP/1.1\r\n", 11);
    for (uint32_t i = 0; i < request.headers.count(); ++i) {
        text.append(request.headers.at(i).name);
        text.append(": ", 2);
        text.append(request.headers.at(i).value);
        text.append("\r\n", 2);
    }
    text.append("\r\n", 2);
    text.append(request.body);
    return text;
}

vrsrv::String LocalTransport::ExtractStringFromResponse(const uint8_t *bytes, uint32_t length,
                                                        uint32_t &position, uint32_t count)
{
    vrsrv::String out;
    if (!bytes || position >= length)
        return out;
    // Comparing with the remainder avoids overflow in position + count. With length 10, position 8
    // and count 5, two bytes are copied.
    const uint32_t n = count < length - position ? count : length - position;
    out.copyFrom(bytes + position, n);
    position += n;
    return out;
}

// Accepts CR LF, a lone CR, a lone LF or the end of the data as the line's end, and steps past it:
// "A\r\nB" from 0 gives "A" and position 3. An empty result means a blank line or no data left.
vrsrv::String LocalTransport::ExtractLineFromResponse(const uint8_t *bytes, uint32_t length,
                                                      uint32_t &position)
{
    vrsrv::String line;
    if (!bytes || position >= length)
        return line;
    uint32_t end = position;
    while (end < length && bytes[end] != '\r' && bytes[end] != '\n')
        ++end;
    line.copyFrom(bytes + position, end - position);
    position = end;
    if (position < length && bytes[position] == '\r') {
        ++position;
        if (position < length && bytes[position] == '\n')
            ++position;
    } else if (position < length) {
        ++position; // a line feed
    }
    return line;
}

void LocalTransport::ParseHttpResponse(const uint8_t *bytes, uint32_t length,
                                       vrsrv::HttpResponse &response)
{
    response.clear();
    // Set first so that every early return reports bad data; only the last line turns it into
    // success. Fields filled before a failure stay filled.
    response.resultCode = VRSRV_RC_InvalidDataFormat;
    if (!bytes || length < 9 || std::memcmp(bytes, "HTTP/1.1 ", 9) != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "redfish::LocalTransport::ParseHttpResponse: Doesn't begin with HTTP/1.1\n");
        return;
    }
    uint32_t position = 0;
    const vrsrv::String statusLine = ExtractLineFromResponse(bytes, length, position);
    int32_t status = 0;
    // Reads up to four digits from just after "HTTP/1.1 ", so "2000" is refused below instead of
    // being cut to 200. In "HTTP/1.1 200 OK" the space at index 12 stops it, and the status text
    // starts at 13.
    for (uint32_t i = 9;
         i < 13 && i < statusLine.length() && statusLine[i] >= '0' && statusLine[i] <= '9'; ++i)
        status = status * 10 + (statusLine[i] - '0');
    if (status < 100 || status > 999) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "redfish::LocalTransport::ParseHttpResponse: Invalid status code\n");
        return;
    }
    response.statusCode = status;
    if (statusLine.length() > 13)
        response.statusText.copyFrom(statusLine.data() + 13, statusLine.length() - 13);

    while (position < length) {
        const vrsrv::String line = ExtractLineFromResponse(bytes, length, position);
        if (line.isEmpty())
            break;
        // The first colon splits the line, so a value may contain more of them. The space after it
        // is still part of the value passed to add.
        const char *colon = static_cast<const char *>(std::memchr(line.data(), ':', line.length()));
        if (!colon) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "redfish::LocalTransport::ParseHttpResponse: Header line has no colon\n");
            return;
        }
        vrsrv::String name;
        name.copyFrom(line.data(), uint32_t(colon - line.data()));
        vrsrv::String value;
        value.copyFrom(colon + 1, uint32_t(line.data() + line.length() - colon - 1));
        response.headers.add(name.c_str(), value.c_str());
    }
    if (response.headers.count() == 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "redfish::LocalTransport::ParseHttpResponse: No headers found\n");
        return;
    }
    // The body is whatever remains after the blank line; Content-Length is not consulted.
    response.body = ExtractStringFromResponse(bytes, length, position, length - position);
    response.resultCode = VRSRV_RC_Success;
}

} // namespace redfish
