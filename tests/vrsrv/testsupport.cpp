/*
 * Gives the tests their surroundings: temporary directories, file and hex helpers, shared
 * certificates, a virtual clock, and scopes that replace parts of the library. TempDir underlies
 * the private pin directory and the captured debug log. ScopedSeams notes each replacement as a
 * bit when it is installed, and its destructor undoes just those. The library settings are global
 * to the process, so whatever is installed must outlive the scope that installed it.
 */
#include "testsupport.h"

#include "testconstants.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/testseams.h"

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
#include <utility>

namespace vrsrvtest {

namespace {
// remove() deletes both files and empty directories, so one callback does for the whole tree. A
// nonzero result ends the walk.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}
} // namespace

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset. mkdtemp() then replaces the X characters in
    // place, so the same string holds the real path afterwards.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vrsrv-test-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS does not follow symbolic links, so what they point to outside the tree stays.
    nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check for the file itself.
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
    // A failed open ends up here too, because writing to a stream in a failed state leaves it
    // failed.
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
    // Comparing i + 1 with the size keeps the loop out of an empty string and leaves a last
    // unpaired digit unused: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

int run(const std::string &command)
{
    const int status = std::system(command.c_str());
    // system() returns a wait status, not an exit code. A shell ended by a signal, or one that
    // could not be started, gives -1, which no normal exit can produce.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string &pkiDir()
{
    // The static runs this once per process, even with several threads. If it throws, the next
    // call tries again. The file lock does the same job between processes.
    static const std::string dir = [] {
        const std::string d = VRSRV_TEST_PKI_DIR;
        ::mkdir(d.c_str(), 0700);
        const std::string lockPath = d + ".lock";
        // The lock file lies beside the directory, not in it. O_CLOEXEC keeps the descriptor from
        // being passed on to the shell started below.
        const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + lockPath);
        struct stat st;
        // Looked up only once the lock is held: a process that waited while another made the
        // certificates finds the stamp and skips the work. Nothing here writes the stamp, so the
        // script has to.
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

struct timespec TestClock::WallClock()
{
    return wall();
}

void TestClock::SleepMs(uint32_t ms)
{
    {
        // The mutex guards the list only. The counters are atomic, and the real pause below
        // happens without the lock, so other threads can use the clock meanwhile.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sleeps.push_back(ms);
    }
    m_slept += ms;
    m_now += ms;
    // A hundredth of a millisecond is 10 microseconds, so a sleep of 50 ms pauses for 500
    // microseconds.
    if (m_pause == RealHundredth)
        usleep(useconds_t(ms) * 10);
}

void TestClock::setWall(const struct timespec &wall)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wall = wall;
    m_wallPinned = true;
}

struct timespec TestClock::wall() const
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_wallPinned)
            return m_wall;
    }
    // Read once, so that seconds and remainder belong to the same moment: 1234567 ms gives 1234 s
    // and 567000000 ns. Unlike MonotonicMs(), this does not move the time on.
    const uint64_t ms = m_now;
    return {time_t(ms / 1000), long(ms % 1000) * 1000000L};
}

std::vector<uint32_t> TestClock::sleeps() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
}

void TestClock::clearSleeps()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sleeps.clear();
    // The virtual time itself is not set back, so the clock never runs backwards within a test.
    m_slept = 0;
}

// m_saved is declared before m_config and so is filled first, which this copy relies on. Nothing
// is installed yet, so a scope left like this restores nothing.
ScopedSeams::ScopedSeams() : m_saved(vrsrv::GetConfig()), m_config(m_saved) {}

// Once the delegated constructor has returned, the object counts as constructed, so the destructor
// still runs and undoes the installed parts if the rest throws.
ScopedSeams::ScopedSeams(const vrsrv::Config &config) : ScopedSeams()
{
    setConfig(config);
}

ScopedSeams::ScopedSeams(vrsrv::Platform &clock, const vrsrv::Config &config) : ScopedSeams()
{
    setConfig(config);
    setClock(&clock);
}

ScopedSeams::ScopedSeams(PrivatePins, const vrsrv::Config &config) : ScopedSeams()
{
    m_pins = std::make_unique<TempDir>();
    // The caller's configuration stays as it is; only this copy gets the private pin directory.
    vrsrv::Config withPins = config;
    withPins.tlsPinDirectory = m_pins->path();
    setConfig(withPins);
}

ScopedSeams::ScopedSeams(vrsrv::ChannelDeviceNodes &nodes) : ScopedSeams()
{
    setNodes(&nodes);
}

// Undoes the installed parts in a fixed order with the configuration last, whatever order they
// were set in. Members are destroyed after this body, so the private pin directory disappears only
// when the configuration no longer names it.
ScopedSeams::~ScopedSeams()
{
    if (m_installed & kAppTokenStoreFactory)
        vrsrv::SetAppTokenStoreFactory(nullptr);
    if (m_installed & kLogvaultVnicLocator)
        vrsrv::SetLogvaultVnicLocator(nullptr);
    if (m_installed & kVnicLocator)
        vrsrv::SetVnicLocator(nullptr);
    if (m_installed & kSMBIOSSource)
        vrsrv::SetSMBIOSSource(nullptr);
    if (m_installed & kSMBIOSTable)
        Oxa::VNIC::SetSMBIOSTable(nullptr);
    if (m_installed & kChannelSecurity)
        vrsrv::SetChannelSecurityHooks(nullptr);
    if (m_installed & kNodes)
        vrsrv::SetChannelDeviceNodes(nullptr);
    if (m_installed & kClock)
        vrsrv::SetPlatform(nullptr);
    if (m_installed & kConfig)
        vrsrv::SetConfig(m_saved);
}

void ScopedSeams::apply()
{
    // The bit is set before the call, so the destructor restores the configuration even if
    // installing it fails halfway.
    m_installed |= kConfig;
    vrsrv::SetConfig(m_config);
}

void ScopedSeams::setConfig(const vrsrv::Config &config)
{
    m_config = config;
    apply();
}

void ScopedSeams::setClock(vrsrv::Platform *clock)
{
    // The bit stays set when clock is null, and the destructor then just passes null once more.
    // The other setters work the same way.
    m_installed |= kClock;
    vrsrv::SetPlatform(clock);
}

void ScopedSeams::setNodes(vrsrv::ChannelDeviceNodes *nodes)
{
    m_installed |= kNodes;
    vrsrv::SetChannelDeviceNodes(nodes);
}

void ScopedSeams::setChannelSecurity(const vrsrv::ChannelSecurityHooks *hooks)
{
    m_installed |= kChannelSecurity;
    vrsrv::SetChannelSecurityHooks(hooks);
}

void ScopedSeams::setSMBIOSTable(SMBIOS *table)
{
    m_installed |= kSMBIOSTable;
    Oxa::VNIC::SetSMBIOSTable(table);
}

void ScopedSeams::setSMBIOSSource(SMBIOSSource *source)
{
    m_installed |= kSMBIOSSource;
    vrsrv::SetSMBIOSSource(source);
}

void ScopedSeams::setVnicLocator(vrsrv::VnicLocator locator)
{
    m_installed |= kVnicLocator;
    vrsrv::SetVnicLocator(std::move(locator));
}

void ScopedSeams::setLogvaultVnicLocator(vrsrv::LogvaultVnicLocator locator)
{
    m_installed |= kLogvaultVnicLocator;
    vrsrv::SetLogvaultVnicLocator(std::move(locator));
}

void ScopedSeams::setAppTokenStoreFactory(vrsrv::AppTokenStoreFactory factory)
{
    m_installed |= kAppTokenStoreFactory;
    vrsrv::SetAppTokenStoreFactory(std::move(factory));
}

DebugLogCapture::DebugLogCapture(const char *level)
{
    m_path = m_dir.file("debug.log");
    ::unsetenv("KIVDEBUGLOG");
    // A null level removes the variable, so a level set in the shell that runs the tests does not
    // carry over. The environment is complete before the log is reset and configured.
    if (level)
        ::setenv("KIVDEBUGLEVEL", level, 1);
    else
        ::unsetenv("KIVDEBUGLEVEL");
    vrsrv::DebugLogReset();
    DebugLogConfigure("KIV", m_path.c_str(), "Test Log");
}

DebugLogCapture::~DebugLogCapture()
{
    // The reset comes before m_dir is destroyed, so the log is no longer set up for a file in a
    // directory that is being deleted.
    vrsrv::DebugLogReset();
    ::unsetenv("KIVDEBUGLEVEL");
}

std::string DebugLogCapture::text() const
{
    return readFile(m_path);
}

} // namespace vrsrvtest
