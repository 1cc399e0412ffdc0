// kiv-fakerux: the test bed's deployment engine. It reads what the agent
// hands an engine (arguments, the key line on standard input, the
// encrypted input file, the root variable) and writes what an engine
// leaves (debug log, database, progress, reports), each outcome chosen by a
// JSON scenario. It shares no code with the agent, so a mistake in the
// agent's cipher, key handling or file names is not mirrored here.
//
// The name it is started under picks the part it plays:
//   rux_bin_x64 / vrrux_bin_x64          the engine (release 8+ / older)
//   rux_service_x64 / vrrux_service_x64  the service process: sleeps until killed
//   any name, first argument --fake-gatherlogs   the engine's log script
// Scenario: $KIV_FAKERUX_SCENARIO or /run/kiv-sim/fakerux.json.
// Record:   $KIV_FAKERUX_RECORD or /run/kiv-sim/fakerux.log, one JSON line a start.
#include <json/json.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kDefaultScenario = "/run/kiv-sim/fakerux.json";
const char *const kDefaultRecord = "/run/kiv-sim/fakerux.log";
const char *const kDefaultVersion = "8.1.0";
const char *const kProductName = "Tidewell Manager";
// The key line is a wrapped session key of a few dozen digits.
const size_t kMaxKeyLine = 4096;
// Checked before the buffer for the file is allocated, so the allocation has a fixed upper bound.
const off_t kMaxInputFile = 16 * 1024 * 1024;
// How long readKeyLine() goes on listening after the key line; every run that gets its key pays up
// to this delay.
const int kExtraInputWindowMs = 200;
// The exit status of a run that ends in a Refusal.
const int kBadParameter = 254;

using Clock = std::chrono::steady_clock;

// Thrown by the checks below and caught in main(), which writes the reason to the record and to
// standard error. Code between the throw and main() must release its own descriptors first, as
// readInputFile() does.
struct Refusal {
    std::string reason;
};

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string currentDirectory()
{
    std::vector<char> buf(4096);
    if (!getcwd(buf.data(), buf.size()))
        return std::string();
    return buf.data();
}

// An unset variable is recorded as null, one set to nothing as "", so a test can tell them apart.
Json::Value envValue(const char *name)
{
    const char *v = getenv(name);
    return v ? Json::Value(v) : Json::Value(Json::nullValue);
}

// pause() returns after a caught signal, hence the loop; only a signal that ends the process gets
// out of here.
[[noreturn]] void hangForever()
{
    for (;;)
        pause();
}

// ---- the record ----

class Record
{
public:
    // The fields a run fills in step by step start with a "did not happen" value, so a start
    // refused early still leaves them in its line.
    Record(const std::string &mode, int argc, char **argv) : m_root(Json::objectValue)
    {
        m_root["mode"] = mode;
        Json::Value args(Json::arrayValue);
        for (int i = 0; i < argc; ++i)
            args.append(argv[i]);
        m_root["argv"] = args;
        m_root["pid"] = Json::Int(getpid());
        m_root["cwd"] = currentDirectory();
        m_root["rux_root"] = envValue("RUX_ROOT");
        m_root["vrrux_root"] = envValue("VRRUX_ROOT");
        m_root["key_line"] = false;
        m_root["extra_stdin_bytes"] = 0;
        m_root["input_mode"] = Json::nullValue;
        m_root["input_owner"] = Json::nullValue;
        m_root["decrypted"] = false;
        m_root["input"] = Json::nullValue;
        m_root["operation"] = Json::nullValue;
        m_root["wrote"] = Json::Value(Json::arrayValue);
    }

    Json::Value &operator[](const char *key) { return m_root[key]; }
    void wrote(const std::string &path) { m_root["wrote"].append(path); }

    // One line, one write: concurrent fakes never interleave their lines.
    void append(const Json::Value &end)
    {
        // Callers append just before they exit, hang or raise a signal, because nothing can be
        // written afterwards. "end" tells which of these it was, or why the run was refused.
        m_root["end"] = end;
        Json::StreamWriterBuilder builder;
        // Without indentation the writer puts the whole value on one line, which the
        // one-line-a-start format relies on.
        builder["indentation"] = "";
        std::string line = Json::writeString(builder, m_root) + "\n";
        const char *path = getenv("KIV_FAKERUX_RECORD");
        if (!path || !*path)
            path = kDefaultRecord;
        // The record holds the decrypted input, the test's BMC password
        // among it: private to root.
        const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            fprintf(stderr, "kiv-fakerux: cannot append to %s: %s\n", path, strerror(errno));
            return;
        }
        ssize_t n = write(fd, line.data(), line.size());
        if (n != ssize_t(line.size()))
            fprintf(stderr, "kiv-fakerux: short write to %s\n", path);
        close(fd);
    }

private:
    Json::Value m_root;
};

// ---- the scenario ----

Json::Value loadScenario()
{
    // A missing scenario file means an empty scenario, so the defaults apply; a file that is there
    // but does not parse to an object is refused rather than silently ignored.
    const char *path = getenv("KIV_FAKERUX_SCENARIO");
    if (!path || !*path)
        path = kDefaultScenario;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Json::Value(Json::objectValue);
    std::stringstream text;
    text << in.rdbuf();
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string s = text.str();
    Json::Value root;
    std::string errors;
    bool ok = false;
    // The parser reports syntax errors by its return value but throws on some input, such as
    // nesting beyond its depth limit; both count as a bad scenario.
    try {
        ok = reader->parse(s.data(), s.data() + s.size(), &root, &errors);
    } catch (const std::exception &) {
        ok = false;
    }
    if (!ok || !root.isObject())
        throw Refusal{std::string("scenario ") + path + " is not a JSON object"};
    return root;
}

// A null section gives null for any key, so callers may pass a section the scenario lacks and get
// the fallback. A value of another type also falls back.
std::string textOf(const Json::Value &section, const char *key, const std::string &fallback)
{
    const Json::Value &v = section[key];
    return v.isString() ? v.asString() : fallback;
}

// A whole number written as 5.0 is accepted, the text "5" is not and gives the fallback.
long numberOf(const Json::Value &section, const char *key, long fallback)
{
    const Json::Value &v = section[key];
    return v.isIntegral() ? long(v.asInt64()) : fallback;
}

// ---- files ----

bool makeDirectories(const std::string &path)
{
    // Makes each leading part in turn: "/var/log/rux" tries "/var", "/var/log" and then, when no
    // slash is left and substr() takes it all, the full path. The search starts at 1 to pass over
    // the root slash.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            return true;
    }
}

void writeText(Record &record, const std::string &path, const std::string &text)
{
    const size_t slash = path.rfind('/');
    // A bare file name and a file directly below the root need no directory made.
    if (slash != std::string::npos && slash > 0)
        makeDirectories(path.substr(0, slash));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the check, so that an error which shows only when the buffer is flushed counts
    // as a failed write.
    out.close();
    // Relative paths are recorded with the working directory in front, so the record names the
    // file whatever directory its reader is in.
    if (out)
        record.wrote(path[0] == '/' ? path : currentDirectory() + "/" + path);
    else
        fprintf(stderr, "kiv-fakerux: cannot write %s\n", path.c_str());
}

// ---- hex and ciphers ----

bool hexDigit(char c, unsigned &value)
{
    // Upper-case digits are refused here; keyFromText() lowers its text first because of that.
    if (c >= '0' && c <= '9')
        value = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = unsigned(c - 'a' + 10);
    else
        return false;
    return true;
}

// Strict lower-case hex, as the agent writes it.
bool fromHex(const std::string &text, std::vector<unsigned char> &bytes)
{
    if (text.size() % 2)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned hi, lo;
        if (!hexDigit(text[i], hi) || !hexDigit(text[i + 1], lo))
            return false;
        // The first digit is the high half: "a5" gives 10 << 4 | 5, which is 0xa5.
        bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

// A key text of up to 2 * length hex digits; missing digits read as "0".
bool keyFromText(const std::string &text, size_t length, std::vector<unsigned char> &key)
{
    // For length 32, "AB" becomes "ab" and 62 zeros, thus the byte 0xab and 31 zero bytes; digits
    // past the 64th are dropped.
    std::string digits = text.substr(0, 2 * length);
    for (char &c : digits) {
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    }
    digits.resize(2 * length, '0');
    return fromHex(digits, key);
}

// Decrypts whole 16-byte blocks with a zero IV. The key is passed as a bare pointer, so it must
// hold as many bytes as the cipher needs.
bool cbcDecrypt(const EVP_CIPHER *cipher, const std::vector<unsigned char> &key,
                const std::vector<unsigned char> &in, std::vector<unsigned char> &out)
{
    if (in.empty() || in.size() % 16)
        return false;
    const unsigned char iv[16] = {0};
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv) != 1)
        return false;
    // OpenSSL's own padding check is off: neither input form ends in standard padding, so the
    // final call would fail or cut bytes. The callers check the plain text themselves.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One block more than the input, the most room a decrypt update may ask for; the resize below
    // trims it to what was produced.
    out.assign(in.size() + 16, 0);
    int n = 0, tail = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), int(in.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        return false;
    out.resize(size_t(n + tail));
    return true;
}

// The wrapped key: the 16-byte session key zero-padded to one AES-256
// block pair, encrypted under the wrap key. Anything else does not unwrap.
std::vector<unsigned char> unwrapSessionKey(const std::string &line, const std::string &wrapKey)
{
    std::vector<unsigned char> wrapped, plain, key;
    // 32 bytes are 64 hex digits; a shorter, longer or upper-case line is refused here.
    if (!fromHex(line, wrapped) || wrapped.size() != 32)
        throw Refusal{"key line is not a wrapped key"};
    keyFromText(wrapKey, 32, key);
    if (!cbcDecrypt(EVP_aes_256_cbc(), key, wrapped, plain) || plain.size() != 32)
        throw Refusal{"key does not unwrap"};
    // The zero second half serves as the check value: a wrong wrap key still decrypts to
    // something, but that will hardly end in 16 zero bytes.
    for (size_t i = 16; i < plain.size(); ++i) {
        if (plain[i] != 0)
            throw Refusal{"key does not unwrap"};
    }
    plain.resize(16);
    return plain;
}

// The AES-128 form: a lead block of 16 bytes of value p, the text, then p
// bytes of value p.
std::string decryptInput(const std::string &hex, const std::vector<unsigned char> &sessionKey)
{
    if (hex.empty())
        throw Refusal{"input file is empty"};
    std::vector<unsigned char> cipher, plain;
    // Tells the two failures apart: "abc" is called truncated because its digits are good but odd
    // in number, "abxz" is not hex text.
    if (!fromHex(hex, cipher)) {
        // An odd count of digits is a file cut short, not a bad digit.
        bool digitsOnly = true;
        unsigned ignored;
        for (char c : hex)
            digitsOnly = digitsOnly && hexDigit(c, ignored);
        throw Refusal{digitsOnly ? "input file is truncated" : "input file is not hex text"};
    }
    // Even an empty text needs the lead block, so fewer than 16 bytes cannot be complete.
    if (cipher.size() < 16 || cipher.size() % 16)
        throw Refusal{"input file is truncated"};
    if (!cbcDecrypt(EVP_aes_128_cbc(), sessionKey, cipher, plain))
        throw Refusal{"input file does not decrypt"};
    // p is the count of bytes that fill the text up to a whole block, 0 to 15. A text of 20 bytes
    // has p = 12: 16 of lead, 20 of text and 12 of tail make 48. With p = 0 there is no tail.
    const unsigned char p = plain[0];
    // A wrong key garbles the lead block, so 16 equal bytes of a value below 16 show that the key
    // fits before the text is trusted to mean anything.
    for (size_t i = 0; i < 16; ++i) {
        if (plain[i] != p || p > 15)
            throw Refusal{"input file does not decrypt with this key"};
    }
    // Keeps the tail loop and the final cut inside the buffer: a lone lead block with p = 5 has 16
    // bytes where at least 21 are needed.
    if (plain.size() < size_t(16 + p))
        throw Refusal{"input file is truncated"};
    // A file cut at a block boundary still decrypts, and its lead block is still right; the
    // missing tail is what shows the cut.
    for (size_t i = plain.size() - p; i < plain.size(); ++i) {
        if (plain[i] != p)
            throw Refusal{"input file padding does not match (truncated?)"};
    }
    return std::string(plain.begin() + 16, plain.end() - p);
}

// ---- standard input ----

// One line (the wrapped key), then a note of what else arrives within the
// window. The agent leaves standard input open, so no end is waited for.
bool readKeyLine(std::string &line, long &extraBytes)
{
    line.clear();
    extraBytes = 0;
    bool gotLine = false;
    char c;
    // Reads byte by byte so that nothing behind the newline is swallowed with the key; those bytes
    // are counted below. Input that ends, fails or passes the length limit before a newline gives
    // false, with what was read left in line.
    while (line.size() <= kMaxKeyLine) {
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (c == '\n') {
            gotLine = true;
            break;
        }
        line.push_back(c);
    }
    if (!gotLine)
        return false;
    // The deadline is fixed once, so input that trickles in cannot stretch the window: each poll
    // gets only the time that is left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kExtraInputWindowMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        const int r = poll(&pfd, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[512];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        // At end of input poll() would report readiness at once every time, so the loop must stop
        // here instead of spinning until the deadline.
        if (n <= 0)
            break;
        extraBytes += n;
    }
    return true;
}

// ---- the input text ----

struct InputText {
    // The settings outside the [TARGETS] block and those inside it, kept apart because each part
    // has its own list of allowed keys.
    std::map<std::string, std::string> keys;
    std::map<std::string, std::string> targets;
};

InputText parseInput(const std::string &text)
{
    static const std::set<std::string> kKeys = {
        "TPMBYPASS",          "DEBUGLOGDIR", "SILENT",
        "SOURCEPATH",         "DRYRUN",      "COMBINED_REPORT",
        "ONFAILEDDEPENDENCY", "REPORTDIR",   "FORCEALL",
        "SOFTWAREONLY",       "ROMONLY",     "REWRITE",
        "DOWNGRADE"};
    static const std::set<std::string> kTargetKeys = {"HOST", "USECURRENTCREDENTIAL",
                                                      "OXA_USERNAME", "OXA_PASSWORD"};
    InputText input;
    // hadTargets stays true after [END], so a second block is refused whether the first is still
    // open or already closed.
    bool inTargets = false, hadTargets = false;
    std::string line;
    std::stringstream lines(text);
    while (std::getline(lines, line, '\n')) {
        // Refuses CRLF line ends as well, since getline() removes just the line feed.
        if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos)
            throw Refusal{"control character in a line"};
        if (line.empty())
            continue;
        if (line == "[TARGETS]") {
            if (inTargets || hadTargets)
                throw Refusal{"second [TARGETS] block"};
            inTargets = hadTargets = true;
            continue;
        }
        if (line == "[END]") {
            if (!inTargets)
                throw Refusal{"[END] without [TARGETS]"};
            inTargets = false;
            continue;
        }
        // Only the first "=" divides the line, so "OXA_PASSWORD=a=b" keeps "a=b" as its value.
        const size_t eq = line.find('=');
        const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        // The allowed set follows the block the line stands in: HOST outside [TARGETS] is as
        // unknown as SILENT inside it.
        const std::set<std::string> &allowed = inTargets ? kTargetKeys : kKeys;
        if (eq == std::string::npos || !allowed.count(key))
            throw Refusal{"unknown key line"};
        auto &into = inTargets ? input.targets : input.keys;
        // A repeated key is refused rather than letting the later value win, so the result never
        // depends on line order.
        if (into.count(key))
            throw Refusal{"key " + key + " given twice"};
        into[key] = value;
    }
    // A text cut off inside the block ends up here.
    if (inTargets)
        throw Refusal{"[TARGETS] block without [END]"};
    return input;
}

// ---- the modes ----

int versionQuery(const Json::Value &scenario, Record &record)
{
    if (scenario["version_hang"].asBool()) {
        // Recorded before hanging, because the process then only ends by being killed.
        Json::Value end;
        end["hang"] = true;
        record.append(end);
        hangForever();
    }
    // "version_output" replaces the whole text, for output without a usable version; "version"
    // changes just the number in the usual text.
    std::string text;
    if (scenario["version_output"].isString())
        text = scenario["version_output"].asString();
    else
        text = std::string("RUX engine stand-in of the kiv test bed\n") + kProductName + " " +
               textOf(scenario, "version", kDefaultVersion) + "\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
    Json::Value end;
    end["exit"] = 0;
    record.append(end);
    return 0;
}

// Names come without "SIG". An unknown name gives 0, and finish() then goes on to the exit status.
// The default action of each signal listed ends the process.
int signalNumber(const std::string &name)
{
    static const std::map<std::string, int> kSignals = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
        {"ABRT", SIGABRT}, {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"SEGV", SIGSEGV},
        {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},
        {"USR2", SIGUSR2}, {"BUS", SIGBUS}};
    auto it = kSignals.find(name);
    return it == kSignals.end() ? 0 : it->second;
}

// The end of a run or a script: hang, a signal, or an exit status.
[[noreturn]] void finish(const Json::Value &section, Record &record)
{
    // The first that applies wins: "hang", then a known "signal", then "exit", which is 0 when the
    // section does not set it.
    Json::Value end;
    if (section["hang"].asBool()) {
        end["hang"] = true;
        record.append(end);
        hangForever();
    }
    const std::string name = textOf(section, "signal", "");
    if (!name.empty()) {
        const int sig = signalNumber(name);
        if (sig) {
            end["signal"] = name;
            record.append(end);
            // No core file lands beside the engine.
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            struct sigaction dfl;
            // An ignored signal stays ignored across exec, so the default action is set again;
            // otherwise the signal could pass without effect. For KILL this call fails, which does
            // no harm, as its action cannot change.
            memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            sigaction(sig, &dfl, nullptr);
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, sig);
            // A blocked signal is inherited across exec too and would stay pending instead of
            // ending the process.
            sigprocmask(SIG_UNBLOCK, &set, nullptr);
            kill(getpid(), sig);
            // Normally not reached; it keeps the promise not to return should the signal not end
            // the process.
            hangForever();
        }
    }
    const int status = int(numberOf(section, "exit", 0));
    end["exit"] = status;
    record.append(end);
    // The parent sees only the low eight bits, so a scenario's 256 arrives as 0.
    exit(status);
}

std::string readInputFile(const std::string &path, Record &record)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Refusal{"input file cannot be opened"};
    struct stat st;
    // Checks the open descriptor, not the path, so the file measured is the file read even if the
    // name is replaced in between.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInputFile) {
        close(fd);
        throw Refusal{"input file is not a regular file of a sane size"};
    }
    char mode[16];
    // Permission bits in octal, such as "600". Mode and owner are recorded before any decryption,
    // so they are there even when the key turns out wrong.
    snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
    record["input_mode"] = mode;
    record["input_owner"] = Json::UInt(st.st_uid);
    std::string text(size_t(st.st_size), '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = read(fd, &text[have], text.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += size_t(n);
    }
    close(fd);
    // A file that shrank while it was read gives a shorter text, not one filled up with zero
    // bytes.
    text.resize(have);
    return text;
}

// Takes the input in a fixed order (arguments, key line, file, key, text, operation) and notes
// each result in the record before the next check can refuse, so a refused run shows how far it
// got. Output files are written only after the whole input has been accepted. newNames picks the
// release 8+ report names and paths.
int engineRun(int argc, char **argv, bool newNames, const Json::Value &scenario, Record &record)
{
    // Taken before the key line is read, so the "after_ms" times of the progress steps include the
    // wait on standard input.
    const auto start = Clock::now();
    // [-tpmbypass|-ignore_tpm] [-overridedb|-ignore_warnings] -inputfileenc PATH
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    bool overrideDb = false;
    if (i < args.size() && (args[i] == "-tpmbypass" || args[i] == "-ignore_tpm"))
        ++i;
    if (i < args.size() && (args[i] == "-overridedb" || args[i] == "-ignore_warnings")) {
        // "-ignore_warnings" may stand in the same place but does not count as an override, so it
        // leads to no stage run.
        overrideDb = args[i] == "-overridedb";
        ++i;
    }
    if (i >= args.size() || args[i] != "-inputfileenc")
        throw Refusal{i < args.size() ? "unexpected argument " + args[i]
                                      : std::string("no -inputfileenc")};
    // Exactly the option and its path must remain. "-inputfileenc a b" leaves i = 0 and three
    // arguments, so "b" is reported as unexpected.
    if (i + 2 != args.size())
        throw Refusal{i + 1 >= args.size() ? std::string("no input file after -inputfileenc")
                                           : "unexpected argument " + args[i + 2]};
    const std::string inputPath = args[i + 1];

    std::string keyLine;
    long extra = 0;
    const bool gotKey = readKeyLine(keyLine, extra);
    // Noted before the refusal below, so a key text without its newline still shows in the record.
    record["key_line"] = gotKey;
    // For the tests' search of the agent's logs.
    record["key_text"] = keyLine;
    record["extra_stdin_bytes"] = Json::Int64(extra);
    if (!gotKey)
        throw Refusal{"no key line on standard input"};

    const std::string hex = readInputFile(inputPath, record);
    const std::vector<unsigned char> sessionKey =
        unwrapSessionKey(keyLine, textOf(scenario, "wrap_key", ""));
    std::string sessionHex;
    for (unsigned char b : sessionKey) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        sessionHex += two;
    }
    record["session_key"] = sessionHex;
    const std::string text = decryptInput(hex, sessionKey);
    record["decrypted"] = true;
    record["input"] = text;
    const InputText input = parseInput(text);

    std::string operation;
    // DRYRUN alone means verify, DRYRUN with -overridedb means stage, and neither means deploy.
    // The result is also the name of the scenario section that steers the rest.
    auto dry = input.keys.find("DRYRUN");
    if (dry != input.keys.end()) {
        if (dry->second != "YES")
            throw Refusal{"DRYRUN is not YES"};
        operation = overrideDb ? "stage" : "verify";
    } else {
        if (overrideDb)
            throw Refusal{"-overridedb without DRYRUN"};
        operation = "deploy";
    }
    record["operation"] = operation;
    // Without a section of that name the lookups below find null: no progress, no report, and an
    // exit status of 0.
    const Json::Value &section = scenario.isMember(operation) && scenario[operation].isObject()
                                     ? scenario[operation]
                                     : Json::Value::nullSingleton();
    // An absent key reads as "", so it is treated like a key given with no value.
    auto key = [&](const char *name) {
        auto it = input.keys.find(name);
        return it == input.keys.end() ? std::string() : it->second;
    };

    const std::string debugDir = key("DEBUGLOGDIR");
    if (!debugDir.empty()) {
        makeDirectories(debugDir);
        writeText(record, debugDir + "/rux_debug.log", "fake engine " + operation + " run\n");
    }
    // Stands in for the engine's database: the files are empty, so only their presence can be
    // tested.
    if (operation == "stage") {
        makeDirectories("/tmp/VRRUX");
        for (const char *name : {"rux.pdb", "rux.pdb-wal", "rux.pdb-shm"})
            writeText(record, std::string("/tmp/VRRUX/") + name, "");
    }
    // One path for the whole run: each progress step replaces the text of the one before. The
    // process id keeps runs apart unless the scenario fixes the name.
    const std::string detailsPath =
        "/var/log/rux/" + textOf(scenario, "execution_details_name",
                                 "RUX_Execution_Details_" + std::to_string(getpid()) + ".xml");
    // A tool of the engine's own, left in its process group: it lives on
    // unless the whole group is ended. Its pid goes to the named file.
    const std::string childFile = textOf(section, "child_pid_file", "");
    if (!childFile.empty()) {
        // The child never leaves this branch, so it writes no record of its own. If fork() fails,
        // no pid file is written and the run goes on.
        const pid_t child = fork();
        if (child == 0)
            hangForever();
        if (child > 0) {
            const std::string text = std::to_string(child) + "\n";
            const int fd = open(childFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                (void)!write(fd, text.data(), text.size());
                close(fd);
            }
        }
    }
    for (const Json::Value &step : section["progress"]) {
        // Counted from the start, not from the step before: steps at 100 and 300 are written 100
        // and 300 ms in. A time already past does not wait.
        const auto at = start + std::chrono::milliseconds(numberOf(step, "after_ms", 0));
        std::this_thread::sleep_until(at);
        writeText(record, detailsPath, textOf(step, "xml", ""));
    }
    // Verify and stage leave combined reports; a deploy leaves install details instead, further
    // down.
    if (operation != "deploy" && section["report"].isString()) {
        std::string dir = key("REPORTDIR");
        // "offline" puts the report in the local database directory whatever REPORTDIR says.
        // Otherwise a missing REPORTDIR means that no report is written.
        if (textOf(section, "report_dir", "") == "offline")
            dir = "/tmp/VRRUX/localhost";
        const long copies = numberOf(section, "report_copies", 1);
        const std::string prefix = newNames ? "RUX_Combined_Report_" : "VRRUX_Combined_Report_";
        if (!dir.empty()) {
            // Numbered from 1, so two copies end in "_1.xml" and "_2.xml"; a count of 0 writes
            // none.
            for (long n = 1; n <= copies; ++n)
                writeText(record, dir + "/" + prefix + std::to_string(n) + ".xml",
                          section["report"].asString());
        }
    }
    if (operation == "deploy" && section["install_details"].isString()) {
        writeText(record,
                  newNames ? "/var/log/rux/localhost/RUX_InstallDetails.xml"
                           : "/var/vr/log/localhost/VRRUX_InstallDetails.xml",
                  section["install_details"].asString());
    }
    // Comes after the progress steps and replaces the text of the last one.
    if (section["final_execution_details"].isString())
        writeText(record, detailsPath, section["final_execution_details"].asString());
    fputs(textOf(section, "stdout", "").c_str(), stdout);
    fputs(textOf(section, "stderr", "").c_str(), stderr);
    // Flushed here because an ending by signal or a hang never reaches the flush that exit() does.
    fflush(stdout);
    fflush(stderr);
    finish(section, record);
}

int gatherLogs(const Json::Value &scenario, Record &record)
{
    const Json::Value &section =
        scenario["gatherlogs"].isObject() ? scenario["gatherlogs"] : Json::Value::nullSingleton();
    const std::string archive = textOf(section, "archive", "RUX_Logs.tar.gz");
    const long size = numberOf(section, "size", 1024);
    // Filled with "L" up to the wanted size, so it is no real archive. An empty name writes no
    // file, and a negative size gives an empty one.
    if (!archive.empty())
        writeText(record, archive, std::string(size_t(size > 0 ? size : 0), 'L'));
    // The printed name follows the archive unless set, so a scenario can have the script announce
    // a file it did not write.
    const std::string print = textOf(section, "print", archive);
    printf("%s\n", print.c_str());
    fflush(stdout);
    finish(section, record);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string name = baseName(argc > 0 ? argv[0] : "");
    std::string mode;
    // Tested before the name, so the log script's part can be played under any name.
    if (argc > 1 && std::string(argv[1]) == "--fake-gatherlogs")
        mode = "gatherlogs";
    else if (name == "rux_service_x64" || name == "vrrux_service_x64")
        mode = "service";
    else if (name == "rux_bin_x64" || name == "vrrux_bin_x64")
        mode = argc == 2 && std::string(argv[1]) == "-v" ? "version" : "run";
    else {
        fprintf(stderr, "kiv-fakerux: start me as rux_bin_x64, vrrux_bin_x64, rux_service_x64 or "
                        "vrrux_service_x64, or with --fake-gatherlogs\n");
        // This exit comes before the record is created, so a start under another name leaves no
        // line.
        return 2;
    }
    // Created before the scenario is loaded, so that a broken scenario is recorded as a refusal
    // too.
    Record record(mode, argc, argv);
    try {
        const Json::Value scenario = loadScenario();
        // The service part reads nothing from the scenario, yet it comes after the load, so a
        // broken scenario stops it as well.
        if (mode == "service") {
            Json::Value end;
            end["hang"] = true;
            record.append(end);
            hangForever();
        }
        if (mode == "version")
            return versionQuery(scenario, record);
        if (mode == "gatherlogs")
            return gatherLogs(scenario, record);
        return engineRun(argc, argv, name == "rux_bin_x64", scenario, record);
    } catch (const Refusal &refusal) {
        Json::Value end;
        end["refused"] = refusal.reason;
        record.append(end);
        fprintf(stderr, "kiv-fakerux: refused: %s\n", refusal.reason.c_str());
        return kBadParameter;
    }
}
