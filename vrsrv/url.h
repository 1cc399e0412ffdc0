#pragma once

#include "vrsrv/string.h"

#include <cstdint>

// A URL split into its parts. The query keeps its leading "?" and the
// fragment its leading "#"; a port of 0 means none was given.
class URL
{
public:
    vrsrv::String scheme;
    vrsrv::String userName;
    vrsrv::String password;
    vrsrv::String host;
    int32_t port = 0;
    vrsrv::String path;
    vrsrv::String query;
    vrsrv::String fragment;

    void clear();

    // True when the text is a URL; the fields hold owned copies.
    [[nodiscard]] static bool Parse(URL &url, const char *text);
    // The path ("/" when empty) and the query; the fragment is never sent.
    static vrsrv::String GetRequestPath(const URL &url);
};

// Only digits and dots, with at least one dot.
[[nodiscard]] bool IsNumericIPv4Address(const char *text);
// Only hexadecimal digits, ":", "%", "[" and "]", with at least one ":".
[[nodiscard]] bool IsNumericIPv6Address(const char *text);
