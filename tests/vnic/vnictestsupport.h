#pragma once

// Helpers of the virtual-NIC tests: loopback listeners, a refused port,
// generated SMBIOS tables for the type-42 walk and hand-made records.

#include "testsupport.h"

#include "vrsrv/smbios.h"
#include "vrsrv/smbiossource.h"
#include "vrsrv/string.h"

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vnictest {

std::string s(const vrsrv::String &text);

// A TCP listener on the loopback address of its family, on a free port.
class Listener
{
public:
    explicit Listener(int family = AF_INET, int backlog = 16);
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    bool ok() const { return m_fd >= 0; }
    int port() const { return m_port; }
    // Accepts every pending connection; how many there were.
    int acceptAll();
    // Accepts one connection and reads until it closes; the bytes read
    // (-1 when none was pending).
    int acceptAndRead();
    // Connects without accepting until the kernel drops further
    // handshakes; true when a connection is left hanging.
    bool fillBacklog();

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_clients;
};

// A loopback port nothing listens on (bound once, then closed).
int refusedPort();

// A generated table installed as the one VNIC::Exists reads.
class Table
{
public:
    Table();
    // kiv-smbiosgen with these options; a fresh reader, installed.
    void use(const std::string &options);

private:
    class Source : public SMBIOSSource
    {
    public:
        bool ReadPhysicalMemory(uint64_t, void *, uint64_t) override { return false; }
    };
    vrsrvtest::TempDir m_dir;
    Source m_source;
    std::unique_ptr<SMBIOS> m_smbios;
    vrsrvtest::ScopedSeams m_seams;
};

// One protocol record of a type-42 record.
struct Protocol {
    uint8_t type = 0;
    std::vector<uint8_t> data;
    static Protocol redfish(uint8_t addressFormat, const std::vector<uint8_t> &address,
                            uint16_t port);
    static Protocol raw(uint8_t type, const std::vector<uint8_t> &data);
};

// A type-42 record, built as the firmware lays it out, with knobs for the
// broken variants.
class HostInterfaceRecord
{
public:
    explicit HostInterfaceRecord(std::vector<Protocol> protocols);
    HostInterfaceRecord &interfaceType(uint8_t type);
    HostInterfaceRecord &device(uint8_t type);
    HostInterfaceRecord &deviceLength(uint8_t length);
    HostInterfaceRecord &count(int count);
    // Drops the last n bytes / keeps the first n.
    HostInterfaceRecord &cut(size_t n);
    HostInterfaceRecord &keep(size_t n);
    // The formatted area (its length byte says how long it is).
    std::vector<uint8_t> bytes() const;

private:
    std::vector<Protocol> m_protocols;
    uint8_t m_interfaceType = 0x40;
    uint8_t m_device = 2;
    uint8_t m_deviceLength = 9;
    int m_count = -1;
    size_t m_cut = 0;
    size_t m_keep = size_t(-1);
};

} // namespace vnictest
