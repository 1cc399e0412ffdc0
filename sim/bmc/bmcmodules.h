#pragma once

// The BMC's services behind the channel protocol: channel security, the
// blob store (with Redfish requests answered from the resource tree) and
// the component repository and the health log, with their control commands.

#include "blobstore.h"
#include "healthlog.h"
#include "repository.h"
#include "resourcetree.h"
#include "security.h"

#include <string>

namespace bmc {

class ControlServer;

class BmcModules
{
public:
    // requests: the log tests read (blob, repository, security, redfish entries).
    explicit BmcModules(EventLog &requests);

    // The certificate made here, or the one given (PEM files).
    bool start(const std::string &certificateFile, const std::string &keyFile, std::string &error);
    // Registers the command handlers.
    void attach(ProtocolEngine &engine);
    void registerCommands(ControlServer &server);
    // Everything but the identity back to the start.
    void reset();

    ChannelSecurity &security() { return m_security; }
    BlobStore &blobs() { return m_blobs; }
    Repository &repository() { return m_repository; }
    HealthLog &healthLog() { return m_healthLog; }
    ResourceTree &resources() { return m_resources; }

    // One Redfish request as HTTP text, answered from the resource tree.
    std::string answerRedfish(const std::string &requestText);

private:
    EventLog &m_requests;
    ChannelSecurity m_security;
    BlobStore m_blobs;
    Repository m_repository;
    HealthLog m_healthLog;
    ResourceTree m_resources;
};

// The bytes a control request describes: "hex", "text", a "file" of the emulator's, or "size" bytes
// of kivtest::patternByte. Throws std::invalid_argument when none is valid.
Bytes bytesArg(const Json::Value &request);
std::string sha256Hex(const Bytes &bytes);

} // namespace bmc
