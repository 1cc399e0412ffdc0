#pragma once

// The BMC's component repository as the OEM command (0x0129, operation 7)
// serves it: a file by name, 2048 bytes per request from the offset asked
// for. An empty name at offset 0 resets the transfer.

#include "bytes.h"
#include "eventlog.h"
#include "protocol.h"
#include "testconstants.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bmc {

struct RepositoryFault {
    uint32_t status = 0;      // replaces the reply status when not 0
    bool empty = false;       // a chunk of no bytes
    int64_t chunkLength = -1; // this length word instead of the true one
    int64_t count = 1;        // -1: never runs out
};

class Repository
{
public:
    static constexpr uint16_t kCommand = 0x0129;
    static constexpr uint32_t kChunk = 2048;
    static constexpr uint32_t kNotFound = kivtest::kBlobStatusNotFound;
    static constexpr uint32_t kInvalid = kivtest::kBlobStatusInvalid;

    explicit Repository(EventLog &log);

    bool handle(const Request &request, Bytes &reply);

    void put(const std::string &name, Bytes data);
    bool remove(const std::string &name);
    // The whole file, for the HTTPS road's "/fwrepo/" downloads.
    bool get(const std::string &name, Bytes &data) const;
    std::vector<std::string> names() const;
    void addFault(const RepositoryFault &fault);
    void reset();

private:
    EventLog &m_log;
    mutable std::mutex m_mutex;
    std::map<std::string, Bytes> m_files;
    std::vector<RepositoryFault> m_faults;
};

} // namespace bmc
