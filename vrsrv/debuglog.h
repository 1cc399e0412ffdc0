#pragma once

#include <cstdint>

// The library's own debug log, separate from the agent's logger.
// Levels: E 2, W 4, T 6, I 8, S 10 (low four bits of a level word; bits
// 8 to 13 carry a category). The variables <prefix>DEBUGLOG and
// <prefix>DEBUGLEVEL override path and level.
enum : uint32_t {
    VRSRV_DEBUG_E = 2,
    VRSRV_DEBUG_W = 4,
    VRSRV_DEBUG_T = 6,
    VRSRV_DEBUG_I = 8,
    VRSRV_DEBUG_S = 10,
};

// Null arguments keep the defaults ("VRN", "/tmp/server.debug.log",
// "Debug Log"). The texts are kept by reference.
void DebugLogConfigure(const char *prefix, const char *path, const char *title);
[[nodiscard]] bool DebugLevelEnabled(uint32_t levelWord);
void DebugPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Logs at a level when it is enabled; formats nothing otherwise.
#define VRSRV_DEBUG(level, ...)                                                                    \
    do {                                                                                           \
        if (DebugLevelEnabled(level))                                                              \
            DebugPrint(__VA_ARGS__);                                                               \
    } while (0)
