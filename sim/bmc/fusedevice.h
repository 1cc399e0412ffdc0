#pragma once

// The device nodes as a FUSE filesystem (low-level API): a directory of
// regular files "d0ccbN" (a character-device mode would send the open to a
// kernel driver), opened with direct I/O so each write is one request and
// each read one reply. Without a poll handler the kernel reports the nodes
// as always ready.

#include "bmccore.h"

#include <map>
#include <mutex>
#include <string>

struct fuse_session;
struct fuse_pollhandle;

namespace bmc {

class FuseDevice
{
public:
    explicit FuseDevice(BmcCore &core);
    ~FuseDevice();

    // Creates the session and mounts it; false with a reason.
    bool mount(std::string &error);
    // Serves requests until a signal (TERM, INT, HUP) ends the loop.
    int run();
    void unmount();

    // Wakes a poll() waiting on the node.
    void notifyReadable(int node);

    BmcCore &core() { return m_core; }
    void setPollHandle(int node, fuse_pollhandle *handle);

private:
    BmcCore &m_core;
    fuse_session *m_session = nullptr;
    bool m_mounted = false;
    std::mutex m_pollMutex;
    std::map<int, fuse_pollhandle *> m_pollHandles;
};

} // namespace bmc
