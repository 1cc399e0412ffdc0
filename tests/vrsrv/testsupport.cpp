#include "testsupport.h"

#include "testconstants.h"
#include "vrsrv/debuglog.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrsrvtest {

namespace {
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}
} // namespace

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vrsrv-test-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> readBytes(const std::string &path)
{
    const std::string s = readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void writeFile(const std::string &path, const void *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), std::streamsize(size));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void writeFile(const std::string &path, const std::string &text)
{
    writeFile(path, text.data(), text.size());
}

std::string toHex(const void *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> fromHex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

int run(const std::string &command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string &pkiDir()
{
    static const std::string dir = [] {
        const std::string d = VRSRV_TEST_PKI_DIR;
        ::mkdir(d.c_str(), 0700);
        const std::string lockPath = d + ".lock";
        const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + lockPath);
        struct stat st;
        if (::stat((d + "/stamp").c_str(), &st) != 0) {
            const std::string cmd = std::string("sh '") + VRSRV_TEST_PKI_SCRIPT + "' '" + d +
                                    "' '" + kivtest::kDefaultCertificateSubj + "'";
            if (run(cmd) != 0)
                throw std::runtime_error("making the test certificates failed");
        }
        flock(lock, LOCK_UN);
        ::close(lock);
        return d;
    }();
    return dir;
}

std::string pki(const std::string &name)
{
    return pkiDir() + "/" + name;
}

std::string smbiosGen()
{
    return VRSRV_TEST_SMBIOSGEN;
}

DebugLogCapture::DebugLogCapture(const char *level)
{
    m_path = m_dir.file("debug.log");
    ::unsetenv("KIVDEBUGLOG");
    if (level)
        ::setenv("KIVDEBUGLEVEL", level, 1);
    else
        ::unsetenv("KIVDEBUGLEVEL");
    vrsrv::DebugLogReset();
    DebugLogConfigure("KIV", m_path.c_str(), "Test Log");
}

DebugLogCapture::~DebugLogCapture()
{
    vrsrv::DebugLogReset();
    ::unsetenv("KIVDEBUGLEVEL");
}

std::string DebugLogCapture::text() const
{
    return readFile(m_path);
}

} // namespace vrsrvtest
