/*
 * Splits a URL text into separately owned parts, rebuilds the request path from them, and sorts
 * address texts by the characters they hold. Parse empties the target, lets parseInto walk the
 * text once from left to right, and empties it again on failure. Each step of that walk leaves the
 * position on the delimiter that decides the next one, so the order of steps is fixed.
 */
#include "vrsrv/url.h"

#include <cctype>
#include <cstring>

namespace {

// Index of the first byte of text[from..) that is in set, else the length.
size_t findAny(const char *text, size_t length, size_t from, const char *set)
{
    for (size_t i = from; i < length; ++i)
        if (std::strchr(set, text[i]))
            return i;
    return length;
}

// Copies the half-open range [begin, end), so begin equal to end yields an empty part.
void copyPart(vrsrv::String &to, const char *text, size_t begin, size_t end)
{
    to.copyFrom(text + begin, uint32_t(end - begin));
}

} // namespace

void URL::clear()
{
    scheme.clear();
    userName.clear();
    password.clear();
    host.clear();
    port = 0;
    path.clear();
    query.clear();
    fragment.clear();
}

namespace {
bool parseInto(URL &url, const char *text);
} // namespace

// No field of a text that is no URL is kept: a caller cannot connect to
// half of it.
bool URL::Parse(URL &url, const char *text)
{
    url.clear();
    if (parseInto(url, text))
        return true;
    url.clear();
    return false;
}

namespace {

bool parseInto(URL &url, const char *text)
{
    if (!text)
        return false;
    const size_t length = std::strlen(text);
    // Must come before any copy, because copyPart narrows lengths to 32 bits.
    if (length >= vrsrv::String::npos)
        return false;

    size_t pos = 0;
    const size_t first = findAny(text, length, 0, ":/?#");
    if (first < length && text[first] == ':') {
        if (first == 0)
            return false;
        // "host:8080/..." has no scheme: a digit after the colon starts a port.
        if (first + 1 == length || !std::isdigit(static_cast<unsigned char>(text[first + 1]))) {
            copyPart(url.scheme, text, 0, first);
            pos = first + 1;
        }
    }

    if (pos + 1 < length && text[pos] == '/' && text[pos + 1] == '/') {
        pos += 2;
        const size_t authorityEnd = findAny(text, length, pos, "/?#");
        // The last "@" of the authority, so a password may hold one.
        size_t at = authorityEnd;
        for (size_t i = pos; i < authorityEnd; ++i)
            if (text[i] == '@')
                at = i;
        if (at < authorityEnd) {
            // Searching only up to the last "@" splits "u:p@q@h" into user "u", password "p@q" and
            // host "h"; without a colon the password stays empty.
            const size_t userEnd = findAny(text, at, pos, ":@");
            copyPart(url.userName, text, pos, userEnd);
            if (userEnd < at)
                copyPart(url.password, text, userEnd + 1, at);
            pos = at + 1;
        }
    }

    const size_t hostEnd = findAny(text, length, pos, ":/?#");
    copyPart(url.host, text, pos, hostEnd);
    pos = hostEnd;

    if (pos < length && text[pos] == ':') {
        const size_t portEnd = findAny(text, length, pos + 1, "/?#");
        if (portEnd == pos + 1)
            return false;
        long value = 0;
        for (size_t i = pos + 1; i < portEnd; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i])))
                return false;
            value = value * 10 + (text[i] - '0');
            // Checking after each digit keeps the value at 655359 or less, so a long run of digits
            // cannot overflow.
            if (value > 65535)
                return false;
        }
        // Port 0 is refused because a zero field means that no port was given.
        if (value < 1)
            return false;
        url.port = int32_t(value);
        pos = portEnd;
    }

    const size_t pathEnd = findAny(text, length, pos, "?#");
    copyPart(url.path, text, pos, pathEnd);
    pos = pathEnd;
    // The position stays on the "?", so "/a?b=1#c" gives query "?b=1" and fragment "#c".
    if (pos < length && text[pos] == '?') {
        const size_t queryEnd = findAny(text, length, pos, "#");
        copyPart(url.query, text, pos, queryEnd);
        pos = queryEnd;
    }
    if (pos < length)
        copyPart(url.fragment, text, pos, length);
    return true;
}

} // namespace

vrsrv::String URL::GetRequestPath(const URL &url)
{
    vrsrv::String result;
    if (url.path.isEmpty())
        result.append('/');
    else
        result.append(url.path);
    if (!url.query.isEmpty()) {
        // A query set by hand may lack the "?" that Parse keeps; an empty path with query "a=1"
        // gives "/?a=1".
        if (url.query[0] != '?')
            result.append('?');
        result.append(url.query);
    }
    return result;
}

bool IsNumericIPv4Address(const char *text)
{
    if (!text || !*text)
        return false;
    bool dot = false;
    // Neither parts nor ranges are checked: "999.1" passes, while "1234" fails for want of a dot.
    for (const char *p = text; *p; ++p) {
        if (*p == '.')
            dot = true;
        else if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    }
    return dot;
}

bool IsNumericIPv6Address(const char *text)
{
    if (!text || !*text)
        return false;
    bool colon = false;
    // "[::1]" passes, while "cafe" fails because it has no colon.
    for (const char *p = text; *p; ++p) {
        if (*p == ':')
            colon = true;
        else if (!std::isxdigit(static_cast<unsigned char>(*p)) && *p != '%' && *p != '[' &&
                 *p != ']')
            return false;
    }
    return colon;
}
