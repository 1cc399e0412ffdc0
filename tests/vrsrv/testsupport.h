#pragma once

#include "vrsrv/platform.h"
#include "vrsrv/testseams.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vrsrvtest {

// A private temporary directory, removed with its contents.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string readFile(const std::string &path);
std::vector<uint8_t> readBytes(const std::string &path);
void writeFile(const std::string &path, const void *data, size_t size);
void writeFile(const std::string &path, const std::string &text);
std::string toHex(const void *data, size_t size);
std::vector<uint8_t> fromHex(const std::string &hex);

// Runs a command line through the shell; its exit status.
int run(const std::string &command);

// The test certificates and keys, made once per build tree with the
// openssl command line (under a lock, so parallel tests share them).
const std::string &pkiDir();
std::string pki(const std::string &name);

// The SMBIOS table generator.
std::string smbiosGen();

// The library's clock for tests: virtual time that starts at 1,000,000 ms
// and moves on only when the library reads or waits. Every monotonic read
// moves it on by a step (so loops bounded by elapsed time end after a known
// number of rounds), every sleep at once by its length, and is recorded.
// With RealHundredth a sleep also pauses for a hundredth of its length in
// real time, so a peer in another thread or process gets to run (the
// emulator sees a node's release only some time after close() returns).
// Thread-safe.
class TestClock : public vrsrv::Platform
{
public:
    enum Pause { Instant, RealHundredth };
    explicit TestClock(uint64_t stepMs = 0, Pause pause = Instant) : m_step(stepMs), m_pause(pause)
    {
    }

    struct timespec WallClock() override;
    uint64_t MonotonicMs() override { return m_now += m_step; }
    void SleepMs(uint32_t ms) override;
    void AnnounceWait(const char *what, uint64_t boundMs) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_announced.push_back(std::string(what) + " " + std::to_string(boundMs));
    }
    // Each announced wait as "WHAT BOUND".
    std::vector<std::string> announced() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_announced;
    }

    void setStep(uint64_t ms) { m_step = ms; }
    // Pins the wall clock; until then it reads the virtual time.
    void setWall(const struct timespec &wall);
    struct timespec wall() const;

    uint64_t now() const { return m_now; }
    // The sleeps since the start or the last clearSleeps(): their sum, and
    // each in order.
    uint64_t slept() const { return m_slept; }
    std::vector<uint32_t> sleeps() const;
    void clearSleeps();

private:
    std::atomic<uint64_t> m_step;
    const Pause m_pause;
    std::atomic<uint64_t> m_now{1000000};
    std::atomic<uint64_t> m_slept{0};
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_sleeps;
    std::vector<std::string> m_announced;
    bool m_wallPinned = false;
    struct timespec m_wall = {0, 0};
};

// The library's seams (vrsrv/platform.h) and settings for one test: each
// one installed here is put back when the scope ends, the seams to the
// built-in ones and the configuration to the one in force at construction.
// Use one ScopedSeams per seam at a time; members of a fixture that own
// what is installed are declared before the ScopedSeams that installs
// them, so it ends first.
// Tag of the ScopedSeams whose configuration keeps the TLS pin files in a
// private directory of its own.
struct PrivatePins {
};

class ScopedSeams
{
public:
    ScopedSeams();
    // Installs the configuration.
    explicit ScopedSeams(const vrsrv::Config &config);
    // Installs the clock and the configuration.
    explicit ScopedSeams(vrsrv::Platform &clock, const vrsrv::Config &config);
    // Installs the configuration with the TLS pins in pinDir().
    ScopedSeams(PrivatePins, const vrsrv::Config &config);
    // Installs the device nodes.
    explicit ScopedSeams(vrsrv::ChannelDeviceNodes &nodes);
    ~ScopedSeams();
    ScopedSeams(const ScopedSeams &) = delete;
    ScopedSeams &operator=(const ScopedSeams &) = delete;

    // The configuration to install: the one in force when this scope
    // began until changed; apply() makes changes take effect.
    vrsrv::Config &config() { return m_config; }
    void apply();
    void setConfig(const vrsrv::Config &config);

    // Null puts the built-in one back.
    void setClock(vrsrv::Platform *clock);
    void setNodes(vrsrv::ChannelDeviceNodes *nodes);
    void setChannelSecurity(const vrsrv::ChannelSecurityHooks *hooks);
    void setSMBIOSTable(SMBIOS *table);
    void setSMBIOSSource(SMBIOSSource *source);
    void setVnicLocator(vrsrv::VnicLocator locator);
    void setLogvaultVnicLocator(vrsrv::LogvaultVnicLocator locator);
    void setAppTokenStoreFactory(vrsrv::AppTokenStoreFactory factory);

    // The private pin directory (PrivatePins only; empty otherwise),
    // removed with the scope.
    std::string pinDir() const { return m_pins ? m_pins->path() : std::string(); }

private:
    enum Seam : unsigned {
        kConfig = 1u << 0,
        kClock = 1u << 1,
        kNodes = 1u << 2,
        kChannelSecurity = 1u << 3,
        kSMBIOSTable = 1u << 4,
        kSMBIOSSource = 1u << 5,
        kVnicLocator = 1u << 6,
        kLogvaultVnicLocator = 1u << 7,
        kAppTokenStoreFactory = 1u << 8,
    };
    unsigned m_installed = 0;
    const vrsrv::Config m_saved;
    vrsrv::Config m_config;
    std::unique_ptr<TempDir> m_pins;
};

// Points the library's debug log at a private file for one test and
// captures what it wrote.
class DebugLogCapture
{
public:
    explicit DebugLogCapture(const char *level = nullptr);
    ~DebugLogCapture();
    std::string text() const;
    const std::string &path() const { return m_path; }

private:
    TempDir m_dir;
    std::string m_path;
};

} // namespace vrsrvtest
