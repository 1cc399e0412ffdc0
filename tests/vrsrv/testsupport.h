#pragma once

#include "vrsrv/platform.h"

#include <cstdint>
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

// A clock that stands still and sleeps that only count.
class FixedPlatform : public vrsrv::Platform
{
public:
    struct timespec WallClock() override { return wall; }
    uint64_t MonotonicMs() override { return monotonic; }
    void SleepMs(uint32_t ms) override
    {
        slept += ms;
        monotonic += ms;
    }

    struct timespec wall = {0, 0};
    uint64_t monotonic = 0;
    uint64_t slept = 0;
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
