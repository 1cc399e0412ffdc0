// Serves the nodes of a BmcCore as files by turning FUSE requests into calls of the core. The
// constructor hooks into the core's readable callback, mount() creates the session, run() serves
// requests on several threads and unmount() takes it all down. An op function finds its FuseDevice
// through the request, maps the inode to a node, calls the core and replies once. Poll handles are
// shared by the request threads and the callback, under m_pollMutex. The define must precede the
// FUSE header, which selects its API by it.
#define FUSE_USE_VERSION 312
#include "fusedevice.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <vector>

namespace bmc {

namespace {

// The root is inode 1, so node 0 is inode 2 and node 5 is inode 7.
constexpr fuse_ino_t kFirstNodeIno = FUSE_ROOT_ID + 1;
constexpr char kNodePrefix[] = "d0ccb";

// The user data is the this pointer that mount() hands to fuse_session_new.
FuseDevice &device(fuse_req_t req)
{
    return *static_cast<FuseDevice *>(fuse_req_userdata(req));
}

// Gives -1 for the root and for numbers outside the node range. Another result does not yet mean
// that the node is present.
int nodeOf(fuse_ino_t ino)
{
    if (ino < kFirstNodeIno || ino >= kFirstNodeIno + ChannelNodes::kMaxNodes)
        return -1;
    return int(ino - kFirstNodeIno);
}

// "d0ccbN" with N in decimal, no leading zeros.
int parseNodeName(const char *name)
{
    // sizeof counts the closing zero, which is not part of the prefix.
    const size_t prefix = sizeof kNodePrefix - 1;
    if (strncmp(name, kNodePrefix, prefix) != 0)
        return -1;
    const char *digits = name + prefix;
    const size_t n = strlen(digits);
    // "d0ccb07" is refused, so that a node has one name only.
    if (n == 0 || n > 2 || (n > 1 && digits[0] == '0'))
        return -1;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (digits[i] < '0' || digits[i] > '9')
            return -1;
        value = value * 10 + (digits[i] - '0');
    }
    return value < ChannelNodes::kMaxNodes ? value : -1;
}

// The size stays 0. That does not cut reads short, because opOpen turns on direct I/O.
struct stat attrFor(fuse_ino_t ino)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = ino;
    const time_t now = time(nullptr);
    st.st_atime = st.st_mtime = st.st_ctime = now;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
    }
    return st;
}

bool exists(fuse_req_t req, fuse_ino_t ino)
{
    if (ino == FUSE_ROOT_ID)
        return true;
    const int node = nodeOf(ino);
    return node >= 0 && device(req).core().nodes().isPresent(node);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    // The root is the only directory, so a lookup under another parent finds nothing.
    const int node = parent == FUSE_ROOT_ID ? parseNodeName(name) : -1;
    if (node < 0 || !device(req).core().nodes().isPresent(node)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param entry;
    memset(&entry, 0, sizeof entry);
    entry.ino = kFirstNodeIno + fuse_ino_t(node);
    entry.attr = attrFor(entry.ino);
    // Nodes come and go at run time: nothing is cached.
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    fuse_reply_entry(req, &entry);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    if (!exists(req, ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = attrFor(ino);
    fuse_reply_attr(req, &st, 0);
}

// Accepts a chmod or a truncate without changing anything and replies with the usual attributes.
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, struct fuse_file_info *fi)
{
    opGetattr(req, ino, fi);
}

// Builds the full list on each call and resumes at off. The offset given with an entry is the
// index of the next one: if three entries fit, the following call comes with off 3. An offset past
// the end gives an empty reply, which tells the kernel that the listing is complete.
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::string> names = {".", ".."};
    std::vector<fuse_ino_t> inos = {FUSE_ROOT_ID, FUSE_ROOT_ID};
    for (int node : device(req).core().nodes().present()) {
        names.push_back(kNodePrefix + std::to_string(node));
        inos.push_back(kFirstNodeIno + fuse_ino_t(node));
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = size_t(off); i < names.size(); ++i) {
        const struct stat st = attrFor(inos[i]);
        const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used,
                                              names[i].c_str(), &st, off_t(i + 1));
        // fuse_add_direntry returns the space an entry needs even when it does not fit, and then
        // writes nothing. The entry is left for the next call.
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    const int node = nodeOf(ino);
    if (node < 0) {
        fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT);
        return;
    }
    uint64_t session = 0;
    BmcCore &core = device(req).core();
    const int error = core.openNode(node, fuse_req_ctx(req)->pid, session);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // Reads, writes and the release of this open file carry fh back, which is how they name the
    // session to the core.
    fi->fh = session;
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fi->keep_cache = 0;
    // An interrupted open never gets its release: undo it here.
    if (fuse_reply_open(req, fi) != 0)
        core.releaseNode(node, session);
}

void opRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    const int node = nodeOf(ino);
    if (node >= 0) {
        // The handle is kept per node, not per open, and is dropped before the core lets go of the
        // session.
        device(req).setPollHandle(node, nullptr);
        device(req).core().releaseNode(node, fi->fh);
    }
    fuse_reply_err(req, 0);
}

// Comes with each close() of a descriptor, duplicates included, so the session must outlive it.
// opRelease ends the session once the last one is closed.
void opFlush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

// The offset is ignored and a write is all or nothing: the reply is either the full size or an
// error.
void opWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t,
             struct fuse_file_info *fi)
{
    const int node = nodeOf(ino);
    if (node < 0) {
        fuse_reply_err(req, EBADF);
        return;
    }
    const int error =
        device(req).core().writeNode(node, fi->fh, reinterpret_cast<const uint8_t *>(buf), size);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_write(req, size);
}

// Only wakes the waiting reads. The predicate that opRead passes to readNode then tells whether
// its own request was interrupted.
void interrupted(fuse_req_t, void *data)
{
    static_cast<ChannelNodes *>(data)->wake();
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t, struct fuse_file_info *fi)
{
    const int node = nodeOf(ino);
    if (node < 0) {
        fuse_reply_err(req, EBADF);
        return;
    }
    BmcCore &core = device(req).core();
    if (core.options().readWaitMs != 0)
        fuse_req_interrupt_func(req, interrupted, &core.nodes());
    Bytes packet;
    const int error =
        core.readNode(node, fi->fh, size, packet, [req] { return fuse_req_interrupted(req) != 0; });
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_buf(req, reinterpret_cast<const char *>(packet.data()), packet.size());
}

void opPoll(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *, struct fuse_pollhandle *ph)
{
    const int node = nodeOf(ino);
    if (node < 0) {
        // A handle passed in belongs to this handler, so it has to be freed on the error path as
        // well.
        if (ph)
            fuse_pollhandle_destroy(ph);
        fuse_reply_err(req, EBADF);
        return;
    }
    // Stored before the queue is looked at, so a reply arriving in between
    // still wakes the caller.
    if (ph)
        device(req).setPollHandle(node, ph);
    const bool pending = device(req).core().pollNode(node);
    // Writing is reported as possible at any time; only the read bits depend on pending replies.
    fuse_reply_poll(req, POLLOUT | POLLWRNORM | (pending ? POLLIN | POLLRDNORM : 0));
}

} // namespace

FuseDevice::FuseDevice(BmcCore &core) : m_core(core)
{
    m_core.nodes().setReadableCallback([this](int node) { notifyReadable(node); });
}

FuseDevice::~FuseDevice()
{
    // The callback holds this, so it is removed before the session it would notify is destroyed.
    m_core.nodes().setReadableCallback(nullptr);
    unmount();
}

// Takes ownership of the handle. One is kept per node: a newer one replaces and frees the older,
// and null just frees what is there.
void FuseDevice::setPollHandle(int node, fuse_pollhandle *handle)
{
    fuse_pollhandle *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_pollMutex);
        auto it = m_pollHandles.find(node);
        if (it != m_pollHandles.end()) {
            old = it->second;
            m_pollHandles.erase(it);
        }
        if (handle)
            m_pollHandles[node] = handle;
    }
    if (old)
        fuse_pollhandle_destroy(old);
}

// Taking the handle out of the map under the lock makes this thread its sole owner, so no other
// thread can free it during the notification. A handle serves for one wake-up, and the next poll
// has to bring a new one.
void FuseDevice::notifyReadable(int node)
{
    fuse_pollhandle *handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_pollMutex);
        auto it = m_pollHandles.find(node);
        if (it == m_pollHandles.end())
            return;
        handle = it->second;
        m_pollHandles.erase(it);
    }
    fuse_lowlevel_notify_poll(handle);
    fuse_pollhandle_destroy(handle);
}

bool FuseDevice::mount(std::string &error)
{
    static struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.release = opRelease;
    ops.flush = opFlush;
    ops.read = opRead;
    ops.write = opWrite;
    if (m_core.options().poll)
        ops.poll = opPoll;

    char arg0[] = "kiv-bmc", arg1[] = "-o", arg2[] = "fsname=vroxa,subtype=kiv-bmc,allow_other";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    m_session = fuse_session_new(&args, &ops, sizeof ops, this);
    // Frees only what libfuse allocated itself; the argv array on the stack is left alone.
    fuse_opt_free_args(&args);
    if (!m_session) {
        error = "fuse_session_new failed";
        return false;
    }
    if (fuse_session_mount(m_session, m_core.options().mountPoint.c_str()) != 0) {
        error = "cannot mount on " + m_core.options().mountPoint;
        fuse_session_destroy(m_session);
        // Back to null, so that unmount() and the destructor do not touch the destroyed session.
        m_session = nullptr;
        return false;
    }
    m_mounted = true;
    return true;
}

// Needs a successful mount() first, as m_session is used without a check. Returns -1 if the signal
// handlers cannot be set, otherwise the result of the loop.
int FuseDevice::run()
{
    if (fuse_set_signal_handlers(m_session) != 0)
        return -1;
    struct fuse_loop_config *config = fuse_loop_cfg_create();
    // Reads may wait for replies: room for a waiting read on every node.
    fuse_loop_cfg_set_max_threads(config, ChannelNodes::kMaxNodes + 16);
    const int rc = fuse_session_loop_mt(m_session, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(m_session);
    return rc;
}

// A second call finds no session and does nothing, which matters because the destructor calls this
// too. Poll handles go first, then the mount, then the session.
void FuseDevice::unmount()
{
    if (!m_session)
        return;
    {
        std::lock_guard<std::mutex> lock(m_pollMutex);
        for (auto &entry : m_pollHandles)
            fuse_pollhandle_destroy(entry.second);
        m_pollHandles.clear();
    }
    if (m_mounted)
        fuse_session_unmount(m_session);
    m_mounted = false;
    fuse_session_destroy(m_session);
    m_session = nullptr;
}

} // namespace bmc
