#pragma once

// The BMC's management commands on service 0 of a channel: a command
// object builds its request packet, exchanges it on a channel and reads
// the reply. QLIF::COMMAND is the base every command derives from.

#include <cstddef>
#include <cstdint>

namespace BLIF {
class Channel;
}

namespace QLIF {

class COMMAND
{
public:
    virtual ~COMMAND();
    // Copies the reply's u32 status at offset 8 into CommandStatus when the
    // command's replies carry one.
    virtual void ProcessResponse();

    // True when the exchange and the command succeeded. A time-out of 0
    // takes the command's default (0 there: the channel's own default).
    [[nodiscard]] bool Execute(BLIF::Channel *holder, int32_t timeoutMs);
    // Stamps the next sequence number and exchanges the request on the
    // holder's handle; the channel error is also kept as the holder's status.
    [[nodiscard]] int32_t Transact(BLIF::Channel *holder, int32_t timeoutMs);

    uint8_t *request() { return pRequest; }
    const uint8_t *response() const { return pResponse; }
    uint32_t responseLength() const { return ResponseLength; }
    uint16_t requestLength() const;
    // The reply's PktLen, at most the response buffer.
    uint32_t replyLength() const;
    // False, with TransactionStatus EPROTO and a log line, when the last
    // reply ends before byte `end`: a short reply must never be read as
    // zeroed fields.
    [[nodiscard]] bool ReplyCovers(uint32_t end, const char *operation);

    BLIF::Channel *pChannel;
    uint32_t ResponseLength;
    uint8_t *pRequest;
    uint8_t *pResponse;
    uint32_t TransactionStatus; // channel error of the last exchange; 84 before one
    uint32_t CommandStatus;     // status word of the last reply
    uint32_t DefaultTimeout;
    uint8_t bReadsStatus;
    uint8_t bAutoReset;
    // Bytes a successful reply must hold: every field its accessors read.
    uint32_t MinimumReply;

    COMMAND(const COMMAND &) = delete;
    COMMAND &operator=(const COMMAND &) = delete;

protected:
    // The request gets a header of requestLength bytes with the command
    // code, service 0 and no flags, and a zeroed body.
    COMMAND(BLIF::Channel *holder, uint8_t *request, uint16_t requestLength, uint16_t command,
            uint8_t *response, uint32_t responseLength, uint32_t defaultTimeout, bool readsStatus,
            bool autoReset);
    // Zeroes the request body (the header stays).
    void clearRequestBody();
};

// The next request sequence number of the process: 1 to 0xFFFE in one
// thread, never 0xFFFF or 0.
uint16_t NextSequence();

} // namespace QLIF

// The result code of a blob operation: 0, 0xFFFF after a transport
// failure, else mapped from the reply status (100 -> 1, 101 -> 6,
// above 200 -> status - 200, any other as it is).
[[nodiscard]] uint32_t GetRetCode(const QLIF::COMMAND &command);
// Logs "<operation>: Transaction|Command failed (<code>)" for a failure.
void ReportFailure(const char *operation, const QLIF::COMMAND &command);
