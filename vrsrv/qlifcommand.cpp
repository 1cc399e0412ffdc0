/*
 * Carries a command through one exchange: the constructor writes the packet header into buffers
 * that the derived class supplies, and Execute sends the request and decides whether the reply may
 * be read. Execute calls Transact, which stamps a sequence number, may reset the channel and send
 * once more, and then checks the reply's length before and after reading its status. The outcome
 * stays in two fields, TransactionStatus for the exchange and CommandStatus for the BMC's own
 * verdict, and GetRetCode and ReportFailure work from these. The sequence counter is shared by the
 * whole process.
 */
#include "vrsrv/qlifcommand.h"

#include "vrsrv/channel.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/testseams.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The status word sits at 8..11.
constexpr uint32_t kStatusEnd = 12;

// The last value drawn plus one, cut to 16 bits, is the number sent, so a fresh counter yields 1
// first.
std::atomic<uint32_t> g_sequence{0};

// Looks at the low half only, because the counter runs on through 32 bits: 0xFFFE would give
// 0xFFFF and 0xFFFF would give 0.
bool isReserved(uint32_t value)
{
    const uint32_t low = value & 0xFFFF;
    return low == 0xFFFE || low == 0xFFFF;
}

} // namespace

namespace vrsrv {
void SetSequenceCounter(uint32_t value)
{
    g_sequence.store(value);
}
} // namespace vrsrv

namespace QLIF {

uint16_t NextSequence()
{
    // A value whose successor would be 0xFFFF or 0 is passed over, at most
    // twice, so other threads drawing at the same moment cannot stall us.
    uint32_t before = g_sequence.fetch_add(1);
    // With the counter at 0xFFFE this draws 0xFFFE, 0xFFFF and 0x10000, and the return cuts
    // 0x10001 down to 1.
    for (int skipped = 0; skipped < 2 && isReserved(before); ++skipped)
        before = g_sequence.fetch_add(1);
    return uint16_t(before + 1);
}

// The buffers are members of the derived object and are filled here before that object's own
// members are set up. A derived class must leave them without an initialiser, or the header would
// be wiped again.
COMMAND::COMMAND(BLIF::Channel *holder, uint8_t *request, uint16_t requestLength, uint16_t command,
                 uint8_t *response, uint32_t responseLength, uint32_t defaultTimeout,
                 bool readsStatus, bool autoReset)
    : pChannel(holder), ResponseLength(responseLength), pRequest(request), pResponse(response),
      TransactionStatus(BLIFERR_NotReady), CommandStatus(0), DefaultTimeout(defaultTimeout),
      bReadsStatus(readsStatus ? 1 : 0), bAutoReset(autoReset ? 1 : 0),
      MinimumReply(readsStatus ? kStatusEnd : uint32_t(sizeof(BLIFHDR)))
{
    memset(pRequest, 0, requestLength);
    memset(pResponse, 0, ResponseLength);
    const BLIFHDR header = {requestLength, 0, command, 0, 0};
    memcpy(pRequest, &header, sizeof header);
}

COMMAND::~COMMAND() = default;

uint16_t COMMAND::requestLength() const
{
    BLIFHDR header;
    memcpy(&header, pRequest, sizeof header);
    return header.PktLen;
}

uint32_t COMMAND::replyLength() const
{
    BLIFHDR header;
    memcpy(&header, pResponse, sizeof header);
    // PktLen is the sender's claim: 5000 in a 4096-byte buffer counts as 4096, which keeps readers
    // inside the buffer.
    return header.PktLen < ResponseLength ? header.PktLen : ResponseLength;
}

bool COMMAND::ReplyCovers(uint32_t end, const char *operation)
{
    const uint32_t length = replyLength();
    if (length >= end)
        return true;
    VRSRV_DEBUG(VRSRV_DEBUG_E, "%s: Short reply (PktLen=%04X, needed %04X)\n", operation, length,
                end);
    TransactionStatus = EPROTO;
    if (pChannel)
        pChannel->status = EPROTO;
    return false;
}

void COMMAND::clearRequestBody()
{
    memset(pRequest + sizeof(BLIFHDR), 0, requestLength() - sizeof(BLIFHDR));
}

void COMMAND::ProcessResponse()
{
    if (bReadsStatus)
        memcpy(&CommandStatus, pResponse + 8, sizeof CommandStatus);
}

int32_t COMMAND::Transact(BLIF::Channel *holder, int32_t timeoutMs)
{
    BLIFHDR header;
    memcpy(&header, pRequest, sizeof header);
    // Each send draws a new number, the retry after a reset included.
    header.Sequence = NextSequence();
    memcpy(pRequest, &header, sizeof header);
    // A short reply must not leave an earlier reply's fields behind.
    memset(pResponse, 0, ResponseLength);
    holder->status = BlifPacketExchangeSpecifyTimeout(holder->hChannel, pRequest, pResponse,
                                                      ResponseLength, timeoutMs);
    return holder->status;
}

bool COMMAND::Execute(BLIF::Channel *holder, int32_t timeoutMs)
{
    if (!holder || !pRequest || !pResponse || ResponseLength < sizeof(BLIFHDR) || timeoutMs < 0) {
        TransactionStatus = BLIFERR_InvalidParameter;
        return false;
    }
    if (!holder->hChannel) {
        TransactionStatus = BLIFERR_NotReady;
        return false;
    }
    if (timeoutMs == 0)
        timeoutMs = int32_t(DefaultTimeout);

    int32_t rc = Transact(holder, timeoutMs);
    if (rc != BLIFERR_Success) {
        // No device, access denied and a refused command do not get better
        // by resetting the channel.
        if (rc != ENODEV && rc != BLIFERR_AccessDenied && rc != BLIFERR_CommandFailed &&
            bAutoReset) {
            // One reset and one more try at most; the second try runs under the command's default
            // time-out, whatever the caller passed.
            rc = BlifResetAndVerify(holder->hChannel, 60);
            holder->status = rc;
            if (rc == BLIFERR_Success)
                rc = Transact(holder, int32_t(DefaultTimeout));
        }
        if (rc != BLIFERR_Success) {
            TransactionStatus = uint32_t(rc);
            return false;
        }
    }
    // Clears what an earlier run of the same object left, so an old status cannot be taken for
    // this reply's.
    TransactionStatus = 0;
    CommandStatus = 0;
    // A reply too short for its status is refused before anything is read;
    // a failure status needs nothing more, a success every field read.
    if (!ReplyCovers(bReadsStatus ? kStatusEnd : uint32_t(sizeof(BLIFHDR)), "QLIF::COMMAND"))
        return false;
    ProcessResponse();
    // TransactionStatus stays 0 here, which lets a caller tell a refused command from a failed
    // exchange.
    if (CommandStatus != 0)
        return false;
    return ReplyCovers(MinimumReply, "QLIF::COMMAND");
}

} // namespace QLIF

// Examples: 250 becomes 50, 200 stays 200, and a failed exchange gives 0xFFFF without a look at
// the status word.
uint32_t GetRetCode(const QLIF::COMMAND &command)
{
    if (command.TransactionStatus != 0)
        return 0xFFFF;
    const uint32_t status = command.CommandStatus;
    if (status == 100)
        return 1;
    if (status == 101)
        return 6;
    // 200 itself would come out as 0, a failure reported as success.
    if (status > 200)
        return status - 200;
    return status;
}

void ReportFailure(const char *operation, const QLIF::COMMAND &command)
{
    if (command.TransactionStatus != 0)
        VRSRV_DEBUG(VRSRV_DEBUG_E, "%s: %s failed (%lu)\n", operation, "Transaction",
                    static_cast<unsigned long>(command.TransactionStatus));
    else if (command.CommandStatus != 0)
        VRSRV_DEBUG(VRSRV_DEBUG_E, "%s: %s failed (%lu)\n", operation, "Command",
                    static_cast<unsigned long>(command.CommandStatus));
}
