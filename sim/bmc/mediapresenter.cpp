/*
 * Turns an insert or eject on a virtual media device into what the host would see: files that look
 * like a CD-ROM drive, or a mounted directory. An insert first withdraws what the same device
 * still presents, adds a history entry, then looks up the local file for the URL and the
 * presentation set for the medium's kind, and builds from both. What it built is kept per device
 * id, so that the eject takes down exactly that. The control commands fill the image and
 * presentation tables, so they have to run before the insert they are meant for. One mutex guards
 * all of this state, and the private helpers run with it held.
 */
#include "mediapresenter.h"

#include "controlserver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace bmc {

namespace {

const char kCdromInfo[] = "/proc/sys/dev/cdrom/info";
const char kCdromDir[] = "/proc/sys/dev/cdrom";
const char kAutomountBase[] = "/run/media/root";
// A mount through the wrapper starts a FUSE daemon; it is given this long.
const int kMountDeadlineMs = 60000;

// The kernel's layout (drivers/cdrom/cdrom.c), one column per drive, as
// sim/sandbox writes it for --cdrom.
const char *const kInfoRows[][2] = {
    {"drive speed:\t", "24"},        {"drive # of slots:", "1"},      {"Can close tray:\t", "1"},
    {"Can open tray:\t", "1"},       {"Can lock tray:\t", "1"},       {"Can change speed:", "1"},
    {"Can select disk:", "0"},       {"Can read multisession:", "1"}, {"Can read MCN:\t", "1"},
    {"Reports media changed:", "1"}, {"Can play audio:\t", "1"},      {"Can write CD-R:\t", "0"},
    {"Can write CD-RW:", "0"},       {"Can read DVD:\t", "1"},        {"Can write DVD-R:", "0"},
    {"Can write DVD-RAM:", "0"},     {"Can read MRW:\t", "0"},        {"Can write MRW:\t", "0"},
    {"Can write RAM:\t", "0"},
};

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative char values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

void note(const std::string &text)
{
    std::fprintf(stderr, "kiv-bmc: vmedia: %s\n", text.c_str());
}

// lstat does not follow links, so a dangling symlink still counts as taken when a free name is
// sought.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// "CD"/"DVD" present as a drive, "Floppy" as a USB disk; "" otherwise.
std::string kindOf(const std::vector<std::string> &mediaTypes)
{
    // A CD or DVD entry wins at once, while a floppy is only remembered: {"Floppy", "CD"} gives
    // "DVD", whatever the order.
    std::string kind;
    for (const std::string &t : mediaTypes) {
        const std::string l = lower(t);
        if (l == "cd" || l == "dvd")
            return "DVD";
        if (l == "floppy")
            kind = "Floppy";
    }
    return kind;
}

// Maps a command's word the way inserted() maps media types, so both use the same key in
// m_presentations: "cd" is stored under "DVD".
std::string kindOfWord(const std::string &word)
{
    return kindOf({word});
}

// The drive names in file order. A file that cannot be opened gives an empty list, the same as no
// drives.
std::vector<std::string> listedDrives()
{
    std::vector<std::string> names;
    std::ifstream in(kCdromInfo);
    std::string line;
    while (std::getline(in, line)) {
        // 11 is the length of "drive name:", so the substr(11) below cannot start past the end of
        // a matching line.
        if (lower(line).compare(0, 11, "drive name:") != 0)
            continue;
        std::istringstream words(line.substr(11));
        std::string name;
        while (words >> name)
            names.push_back(name);
        break;
    }
    return names;
}

bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closed before the check, so that a failure while flushing the buffer also makes the result
    // false.
    out.close();
    return bool(out);
}

bool writeDrives(const std::vector<std::string> &names)
{
    // With no drive left the file itself goes away, and a file already absent counts as success.
    if (names.empty())
        return unlink(kCdromInfo) == 0 || errno == ENOENT;
    // The result is ignored: the directory often exists already, and a real failure shows when the
    // file is written.
    mkdir(kCdromDir, 0555);
    std::string text = "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\ndrive name:\t";
    for (const std::string &n : names)
        text += "\t" + n;
    // Every row needs one value per drive, in the order of the name line. For sr0 and sr1 the
    // audio row ends in "\t1\t1".
    for (const auto &row : kInfoRows) {
        text += std::string("\n") + row[0];
        for (size_t i = 0; i < names.size(); ++i)
            text += std::string("\t") + row[1];
    }
    text += "\n\n";
    return writeFile(kCdromInfo, text);
}

// Fills up with spaces but never cuts: "VRN" at width 8 becomes "VRN", five spaces and a newline.
// Callers have to keep to the width themselves.
std::string padded(const std::string &text, size_t width)
{
    std::string out = text;
    if (out.size() < width)
        out.append(width - out.size(), ' ');
    return out + "\n";
}

// The program's exit status, or -1 when it could not run to its end in time.
int runTool(const std::vector<std::string> &argv)
{
    // The pointers lead into argv's own strings, which outlive the spawn call; the list has to end
    // in a null pointer.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard output joins standard error, so the tool's text stays out of this process's own
    // output.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(spawned)
    // below.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        note(argv[0] + " did not start: " + std::strerror(spawned));
        return -1;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kMountDeadlineMs);
    // Polls with WNOHANG, since a blocking waitpid could not watch the deadline. A child ended by
    // a signal gives -1, like one that never started.
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // The killed child still has to be reaped, or it would stay behind as a zombie.
            waitpid(pid, &status, 0);
            note(argv[0] + " took too long");
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The ISO 9660 volume id as a plain directory name ("CDROM" without one).
std::string volumeName(const std::string &image)
{
    std::string name;
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        // The primary volume descriptor lies in sector 16 (16 * 2048 = 32768), with "CD001" at
        // byte 1 and the 32-byte volume id at byte 40, so 72 bytes reach exactly to its end.
        char pvd[72] = {};
        if (pread(fd, pvd, sizeof pvd, 32768) == ssize_t(sizeof pvd) &&
            std::memcmp(pvd + 1, "CD001", 5) == 0) {
            name.assign(pvd + 40, 32);
            // The id field is padded to its full width; the padding must not become part of the
            // name.
            while (!name.empty() && (name.back() == ' ' || name.back() == '\0'))
                name.pop_back();
        }
        close(fd);
    }
    // A slash in the id would otherwise split the path: "MY DISC/1" becomes "MY_DISC_1".
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    // "." and ".." pass the character filter but would name existing directories.
    if (name.empty() || name == "." || name == "..")
        name = "CDROM";
    return name;
}

// A new read-only file at dest holding the image (none: empty). The
// destination is made here (O_EXCL), never followed.
bool copyImage(const std::string &image, const std::string &dest)
{
    // Mode 0444 applies to later opens; this descriptor can still write to the new file.
    const int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (out < 0)
        return false;
    bool ok = true;
    if (!image.empty()) {
        const int in = open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ok = in >= 0;
        char buffer[65536];
        while (ok) {
            const ssize_t n = read(in, buffer, sizeof buffer);
            if (n == 0)
                break;
            // A read error (n < 0) or a short write both clear ok, which ends the loop and fails
            // the copy.
            ok = n > 0 && write(out, buffer, size_t(n)) == n;
        }
        if (in >= 0)
            close(in);
    }
    // close comes first in the expression, so the descriptor is released even when the copy has
    // failed.
    return close(out) == 0 && ok;
}

bool mkdirs(const std::string &path)
{
    // Makes each parent in turn: for "/sys/block/sr0/device" first "/sys", then "/sys/block" and
    // so on. The search starts at 1 to skip the leading slash, and at npos substr yields the whole
    // path, the last one made.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

} // namespace

std::string MediaPresenter::addDrive(const std::string &vendor, const std::string &model,
                                     const std::string &image)
{
    std::vector<std::string> names = listedDrives();
    std::string name;
    // A name has to be unused in the drive list, under /sys/block and in /dev. With sr0 taken in
    // any of them, sr1 is tried next, up to sr63.
    for (int n = 0; n < 64 && name.empty(); ++n) {
        const std::string candidate = "sr" + std::to_string(n);
        if (std::find(names.begin(), names.end(), candidate) == names.end() &&
            !exists("/sys/block/" + candidate) && !exists("/dev/" + candidate))
            name = candidate;
    }
    if (name.empty()) {
        note("no free drive name");
        return name;
    }
    const std::string dev = "/dev/" + name, sys = "/sys/block/" + name;
    // The medium is a copy of the image: a bind onto the node would be a
    // mount point in the host's mount table, which a drive never is.
    // Without an image the drive has no medium: an empty file.
    if (!copyImage(image, dev)) {
        // The message is put together before the unlink, which could change errno.
        note("cannot make " + dev + ": " + std::strerror(errno));
        unlink(dev.c_str());
        return std::string();
    }
    // A missing identity is only noted; the drive is still listed and its name returned.
    if (!mkdirs(sys + "/device") || !writeFile(sys + "/device/vendor", padded(vendor, 8)) ||
        !writeFile(sys + "/device/model", padded(model, 16)))
        note("cannot write the identity of " + name);
    // Listed last, once the node and identity exist, so whoever reads the list finds them in
    // place. Drives appear in the order they were added.
    names.push_back(name);
    if (!writeDrives(names))
        note("cannot write " + std::string(kCdromInfo));
    note("drive " + name + " presented");
    return name;
}

void MediaPresenter::removeDrive(const std::string &name)
{
    // Takes the drive off the list before its files go, the reverse of addDrive(). A name that is
    // not listed leaves the list as it was.
    std::vector<std::string> names = listedDrives();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    writeDrives(names);
    const std::string dev = "/dev/" + name, sys = "/sys/block/" + name;
    unlink((sys + "/device/vendor").c_str());
    unlink((sys + "/device/model").c_str());
    // rmdir removes only empty directories, so the two files have to go first.
    rmdir((sys + "/device").c_str());
    rmdir(sys.c_str());
    // The host may still have the drive mounted, as after a real eject: the
    // open medium lives on until it lets go.
    unlink(dev.c_str());
    note("drive " + name + " withdrawn");
}

void MediaPresenter::presentMount(const std::string &dir, Presented &what)
{
    if (!mkdirs(dir)) {
        note("cannot make " + dir);
        return;
    }
    // Any status but 0 is a failure, including the -1 of a tool that did not start or ran too
    // long.
    const int status = runTool({"mount", "-o", "ro,nosuid,nodev", what.image, dir});
    if (status != 0) {
        note("the mount at " + dir + " failed (" + std::to_string(status) + ")");
        rmdir(dir.c_str());
        return;
    }
    // Recorded only after a successful mount, so withdraw() never unmounts a directory that was
    // not mounted here.
    what.mounts.push_back(dir);
    note("mounted at " + dir);
}

void MediaPresenter::withdraw(const Presented &what)
{
    // A busy mount makes umount fail; MNT_DETACH then takes it out of the tree at once, so that
    // the directory can be removed while open files live on.
    for (const std::string &dir : what.mounts) {
        if (runTool({"umount", dir}) != 0)
            umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
    for (const std::string &name : what.drives)
        removeDrive(name);
}

void MediaPresenter::inserted(const std::string &deviceId,
                              const std::vector<std::string> &mediaTypes, const std::string &url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second insert without an eject replaces the first; its drives and mounts would otherwise
    // lose their record and stay behind.
    const auto old = m_presented.find(deviceId);
    if (old != m_presented.end()) {
        withdraw(old->second);
        m_presented.erase(old);
    }
    Presented what;
    what.type = kindOf(mediaTypes);
    // Recorded before the image lookup, so the history also shows inserts that present nothing.
    Json::Value entry;
    entry["action"] = "insert";
    entry["type"] = what.type;
    entry["url"] = url;
    m_history.append(entry);
    const auto image = m_images.find(url);
    // Without a known kind or a file for the URL no record is kept, and a later eject finds
    // nothing to withdraw.
    if (what.type.empty() || image == m_images.end())
        return;
    what.image = image->second;
    // A kind never configured gets the defaults here, with the road "device". The copy belongs to
    // this insert alone.
    const Presentation how = m_presentations[what.type];
    if (what.type == "Floppy") {
        // A floppy has only one way to appear, so every road but "none" mounts it, the default
        // "device" included.
        if (how.road != "none") {
            int n = 0;
            while (n < 64 && exists("/media/usb" + std::to_string(n)))
                ++n;
            presentMount("/media/usb" + std::to_string(n), what);
        }
    } else {
        // Added first, so it takes the lower number: with no drive present the extra one is sr0
        // and the BMC's own sr1. It appears on the road "none" too.
        if (!how.extraVendor.empty() || !how.extraModel.empty()) {
            const std::string extra = addDrive(how.extraVendor, how.extraModel, std::string());
            if (!extra.empty())
                what.drives.push_back(extra);
        }
        if (how.road == "device" || how.road == "both") {
            const std::string drive = addDrive(how.vendor, how.model, what.image);
            if (!drive.empty())
                what.drives.push_back(drive);
        }
        if (how.road == "automount" || how.road == "both") {
            const std::string base = std::string(kAutomountBase) + "/" + volumeName(what.image);
            // A taken directory gets a number appended: CDROM, then CDROM1, CDROM2 and so on.
            std::string dir = base;
            for (int n = 1; n < 64 && exists(dir); ++n)
                dir = base + std::to_string(n);
            presentMount(dir, what);
        }
    }
    // Stored even when no drive or mount came about, so that the eject can still report the type.
    m_presented[deviceId] = what;
}

void MediaPresenter::ejected(const std::string &deviceId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_presented.find(deviceId);
    Json::Value entry;
    entry["action"] = "eject";
    // An eject brings only the device id, so the type comes from the insert's record and is empty
    // without one.
    entry["type"] = found == m_presented.end() ? std::string() : found->second.type;
    entry["url"] = Json::Value(Json::nullValue);
    m_history.append(entry);
    if (found == m_presented.end())
        return;
    withdraw(found->second);
    m_presented.erase(found);
}

Json::Value MediaPresenter::state()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value v;
    // Set as arrays up front, so that with nothing presented they read as [] and not null.
    v["drives"] = Json::Value(Json::arrayValue);
    v["mounts"] = Json::Value(Json::arrayValue);
    for (const auto &p : m_presented) {
        for (const std::string &name : p.second.drives) {
            Json::Value d;
            d["name"] = name;
            d["image"] = p.second.image;
            v["drives"].append(d);
        }
        for (const std::string &dir : p.second.mounts) {
            Json::Value m;
            m["path"] = dir;
            m["image"] = p.second.image;
            v["mounts"].append(m);
        }
    }
    v["history"] = m_history;
    return v;
}

void MediaPresenter::registerCommands(ControlServer &server)
{
    // The handlers capture this, so the presenter has to outlive their use by the server.
    server.addCommand("vmedia-image", [this](const Json::Value &r) {
        const std::string url = controlText(r, "url"), file = controlText(r, "file");
        struct stat st;
        if (url.empty() || file.empty() || file[0] != '/')
            return ControlServer::failure("vmedia-image needs \"url\" and an absolute \"file\"");
        // lstat refuses a symlink here already, in line with copyImage(), which opens with
        // O_NOFOLLOW.
        if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return ControlServer::failure("not a regular file: " + file);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Replaces an earlier file for the same URL; media already presented keep the old one.
        m_images[url] = file;
        return Json::Value(Json::objectValue);
    });
    server.addCommand("vmedia-present", [this](const Json::Value &r) {
        const std::string kind = kindOfWord(controlText(r, "type"));
        if (kind.empty())
            return ControlServer::failure("vmedia-present needs \"type\" CD, DVD or Floppy");
        // Starts from the defaults, not from the stored setting: a field left out goes back to its
        // default.
        Presentation how;
        const std::string road = r.isMember("road") ? controlText(r, "road") : how.road;
        if (road != "device" && road != "automount" && road != "both" && road != "none")
            return ControlServer::failure("\"road\" is device, automount, both or none");
        how.road = road;
        if (r.isMember("vendor"))
            how.vendor = controlText(r, "vendor");
        if (r.isMember("model"))
            how.model = controlText(r, "model");
        if (r.isMember("extra_vendor"))
            how.extraVendor = controlText(r, "extra_vendor");
        if (r.isMember("extra_model"))
            how.extraModel = controlText(r, "extra_model");
        // padded() does not cut, and a newline would break the one-line identity files, so both
        // are refused here.
        const auto bad = [](const std::string &text, size_t width) {
            return text.size() > width || text.find('\n') != std::string::npos;
        };
        if (bad(how.vendor, 8) || bad(how.model, 16) || bad(how.extraVendor, 8) ||
            bad(how.extraModel, 16))
            return ControlServer::failure("\"vendor\" is at most 8, \"model\" at most 16 "
                                          "characters, one line each");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_presentations[kind] = how;
        return Json::Value(Json::objectValue);
    });
    // state() takes the mutex itself; locking here as well would deadlock, as std::mutex is not
    // recursive.
    server.addCommand("vmedia-state", [this](const Json::Value &) { return state(); });
}

} // namespace bmc
