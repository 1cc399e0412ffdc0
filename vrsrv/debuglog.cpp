/*
 * Writes the library's debug log to a file that is opened by the first message, not by
 * configuration. Settings live in one process-wide state, set by DebugLogConfigure and then
 * overridden from the environment by runConfiguration. Logging stays off until DebugLogConfigure
 * is called, because runConfiguration can switch it off but not on. DebugPrint builds the message,
 * opens the file and writes the banner if needed, then appends a time-stamped entry. One mutex
 * guards the state; only the atomics are read without it, by DebugLevelEnabled.
 */
#include "vrsrv/debuglog.h"

#include "vrsrv/platform.h"
#include "vrsrv/testseams.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kDefaultPrefix[] = "VRN";
const char *g_defaultPath = "/tmp/server.debug.log";
const char kDefaultTitle[] = "Debug Log";
const size_t kMaxPath = 4095;

struct DebugLogState {
    const char *prefix = kDefaultPrefix;
    const char *path = g_defaultPath;
    const char *title = kDefaultTitle;
    bool prefixConfigured = false;
    bool pathFromCallerOrEnv = false;
    // Read by the level test without the lock, written under it.
    std::atomic<bool> enabled{false};
    std::atomic<bool> pending{true};
    // Own copy of the path, taken by runConfiguration. DebugPrint empties it after a failed open,
    // so the failure is reported once and not retried until the next configuration.
    std::string effectivePath;
    FILE *file = nullptr;
    // One threshold for each category; the six category bits give an index of 0 to 63.
    std::atomic<uint8_t> levels[64] = {};

    // Drops the file handle without closing it, so closeFile must run first, as in DebugLogReset.
    void reset()
    {
        prefix = kDefaultPrefix;
        path = g_defaultPath;
        title = kDefaultTitle;
        prefixConfigured = false;
        pathFromCallerOrEnv = false;
        enabled = false;
        pending = true;
        effectivePath.clear();
        file = nullptr;
        for (std::atomic<uint8_t> &level : levels)
            level = 0;
    }
};

DebugLogState &state()
{
    static DebugLogState s;
    return s;
}

// Guards the file handle: two threads must not both open the log.
std::mutex &fileMutex()
{
    static std::mutex m;
    return m;
}

bool isNullDevice(const char *v)
{
    return strcasecmp(v, "none") == 0 || strcasecmp(v, "nul") == 0 || strcasecmp(v, "null") == 0 ||
           strcasecmp(v, "/dev/null") == 0;
}

// The caller must hold fileMutex.
void runConfiguration()
{
    DebugLogState &s = state();
    s.pending = false;
    const std::string prefix = s.prefix ? s.prefix : "";
    // Prefix and name are joined without a separator: the default gives VRNDEBUGLOG and
    // VRNDEBUGLEVEL.
    if (const char *v = std::getenv((prefix + "DEBUGLOG").c_str())) {
        if (isNullDevice(v)) {
            s.path = "";
            s.enabled = false;
        } else {
            s.path = v;
            s.pathFromCallerOrEnv = true;
        }
    }
    s.effectivePath = s.path ? s.path : "";

    // 15 lets every level through, since a level is only four bits. Text that is neither a number
    // nor a known letter keeps it.
    int level = 15;
    if (const char *v = std::getenv((prefix + "DEBUGLEVEL").c_str())) {
        if (std::isdigit(static_cast<unsigned char>(v[0]))) {
            unsigned long n = 0;
            // The mask prevents overflow on long input and cannot alter the result, because 65536
            // is a multiple of 16. "20" gives level 4, and "16" gives 0.
            for (const char *p = v; std::isdigit(static_cast<unsigned char>(*p)); ++p)
                n = (n * 10 + unsigned(*p - '0')) & 0xFFFFu;
            level = int(n % 16);
        } else if (strcasecmp(v, "E") == 0) {
            level = 2;
        } else if (strcasecmp(v, "W") == 0) {
            level = 4;
        } else if (strcasecmp(v, "T") == 0) {
            level = 6;
        } else if (strcasecmp(v, "I") == 0) {
            level = 8;
        } else if (strcasecmp(v, "S") == 0) {
            level = 10;
        }
    }
    for (std::atomic<uint8_t> &l : s.levels)
        l = uint8_t(level);
}

void closeFile(bool lineBreak)
{
    DebugLogState &s = state();
    if (s.file) {
        if (lineBreak)
            std::fputc('\n', s.file);
        std::fclose(s.file);
        s.file = nullptr;
    }
}

// The log is ours alone: no symlink, 0600 when created, a regular file of
// our own with one link. The open does not wait: a FIFO put at the path
// would block every thread that logs.
FILE *openLog(const std::string &path)
{
    if (path.size() > kMaxPath)
        return nullptr;
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // The checks look at the open descriptor, not the path, so the file checked is the file
    // written.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return nullptr;
    }
    // Non-blocking mode was needed only for the open; stdio gets an ordinary blocking descriptor.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    // On success the FILE owns the descriptor and fclose closes it; on failure it must be closed
    // here.
    FILE *f = fdopen(fd, "a");
    if (!f)
        ::close(fd);
    return f;
}

void writeBanner(FILE *f, const char *title)
{
    static const char kDashes[] =
        "-------------------------------------------------------------------------------";
    const struct timespec now = vrsrv::GetPlatform().WallClock();
    const time_t seconds = now.tv_sec;
    char when[64] = "";
    struct tm local;
    if (localtime_r(&seconds, &local))
        asctime_r(&local, when);
    std::fprintf(f, "%s\n\n\t\t%s - Libvrsrv Version 3.6.0\n\n\t\t%s\n%s\n\n", kDashes, title, when,
                 kDashes);
}

} // namespace

void DebugLogConfigure(const char *prefix, const char *path, const char *title)
{
    std::lock_guard<std::mutex> lock(fileMutex());
    DebugLogState &s = state();
    // The old file is closed first, so the next message opens the newly configured path.
    closeFile(true);
    // Everything returns to its default before the arguments apply, so a null argument does not
    // keep the value of an earlier call.
    s.prefix = kDefaultPrefix;
    s.path = g_defaultPath;
    s.title = kDefaultTitle;
    s.prefixConfigured = false;
    s.pathFromCallerOrEnv = false;
    s.enabled = true;
    if (prefix) {
        s.prefix = prefix;
        s.prefixConfigured = true;
    }
    if (path) {
        s.path = path;
        s.pathFromCallerOrEnv = true;
    }
    if (title)
        s.title = title;
    // Runs last so that the environment wins over the caller's path.
    runConfiguration();
}

bool DebugLevelEnabled(uint32_t levelWord)
{
    DebugLogState &s = state();
    if (s.pending) {
        std::lock_guard<std::mutex> lock(fileMutex());
        // Tested again under the lock, as another thread may have configured while this one
        // waited.
        if (s.pending)
            runConfiguration();
    }
    if (!s.enabled)
        return false;
    // For word 0x0304 the category is 3 and the level 4, so it passes when levels[3] is 4 or more.
    return (levelWord & 15u) <= s.levels[(levelWord >> 8) & 63u];
}

void DebugPrint(const char *format, ...)
{
    // The mutex is not recursive: calling DebugLevelEnabled from here could lock it twice. The
    // level is therefore not tested, and callers filter through VRSRV_DEBUG.
    std::lock_guard<std::mutex> lock(fileMutex());
    DebugLogState &s = state();
    if (s.pending)
        runConfiguration();
    if (!s.enabled)
        return;

    char message[1024];
    size_t used = 0;
    // The prefix marks lines only when a caller set one but the log still goes to the default
    // path.
    if (s.prefixConfigured && !s.pathFromCallerOrEnv) {
        const int n = std::snprintf(message, 1023, "<%s> ", s.prefix);
        // snprintf returns the length it wanted, not what it wrote. The clamp to 1022 leaves at
        // least one byte for the terminating zero below.
        used = n < 0 ? 0 : (size_t(n) > 1022 ? 1022 : size_t(n));
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(message + used, 1023 - used, format, args);
    va_end(args);

    if (!s.file && !s.effectivePath.empty()) {
        s.file = openLog(s.effectivePath);
        if (s.file) {
            writeBanner(s.file, s.title);
        } else {
            std::fprintf(stderr, "Failed to open log file: %s\n", s.effectivePath.c_str());
            s.effectivePath.clear();
        }
    }
    if (!s.file)
        return;

    const struct timespec now = vrsrv::GetPlatform().WallClock();
    const time_t seconds = now.tv_sec;
    struct tm utc = {};
    gmtime_r(&seconds, &utc);
    // Entries carry UTC with milliseconds, while the banner shows local time. No line break is
    // added; the format must bring its own.
    std::fprintf(s.file, "%04d/%02d/%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(now.tv_nsec / 1000000));
    std::fputc(' ', s.file);
    std::fputs(message, s.file);
    std::fflush(s.file);
}

namespace vrsrv {
void DebugLogSetDefaultPath(const char *path)
{
    std::lock_guard<std::mutex> lock(fileMutex());
    // The state copies this pointer only when it is created, configured or reset, so a change does
    // not touch a log already configured.
    g_defaultPath = path ? path : "/tmp/server.debug.log";
}

void DebugLogReset()
{
    std::lock_guard<std::mutex> lock(fileMutex());
    DebugLogState &s = state();
    closeFile(false);
    s.reset();
}
} // namespace vrsrv
