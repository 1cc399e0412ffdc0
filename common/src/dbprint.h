#pragma once

#include <cstdarg>
#include <cstdio>

// The database layer reports on standard output, not through the logger.
// Flushed at once so the text is not lost or reordered behind later output.
inline void kivDbPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));

inline void kivDbPrint(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}
