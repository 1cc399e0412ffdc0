#pragma once

#include "vrsrv/returncodes.h"
#include "vrsrv/string.h"

#include <cstdint>

struct VRSRV_PROCESSED_CREDENTIALS;

namespace vrsrv {

// A buffered byte stream to one server, plain TCP or TLS.
class NetSocket
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase();
        [[nodiscard]] virtual bool IsOpen() const = 0;
        virtual void Close() = 0;
        // credentials: a key context (type 8) to present as client
        // certificate, or null.
        [[nodiscard]] virtual VRSRV_RC Connect(const char *host, int32_t port, bool tls,
                                               const VRSRV_PROCESSED_CREDENTIALS *credentials) = 0;
        // Returns once size bytes arrived or the stream ended; count says
        // how many did.
        [[nodiscard]] virtual VRSRV_RC Read(void *buffer, uint32_t size, uint32_t *count) = 0;
        // One line with its line break, at most size - 1 bytes, zero ended.
        [[nodiscard]] virtual VRSRV_RC ReadLine(char *buffer, uint32_t size, uint32_t *count) = 0;
        // One line with its line break, at most kMaxLine bytes.
        [[nodiscard]] virtual VRSRV_RC ReadLine(String &line) = 0;
        [[nodiscard]] virtual VRSRV_RC Write(const void *bytes, uint32_t length) = 0;
        [[nodiscard]] virtual VRSRV_RC WriteString(const String &text) = 0;
        [[nodiscard]] virtual VRSRV_RC Flush() = 0;
        // Every wait from here on (connect, handshake, writes, reads) ends by
        // one deadline this many milliseconds away, until the next call: a
        // peer that trickles bytes cannot stretch a request past it.
        virtual void StartDeadline(uint32_t milliseconds) = 0;
        // Besides the deadline, every wait ends once no byte has moved for
        // this long (0: no such bound), until the next call.
        virtual void SetIdleBound(uint32_t milliseconds) = 0;
        // The last time-out was the idle bound's, not the deadline's.
        [[nodiscard]] virtual bool IdleBoundEnded() const = 0;
        // The stream's end, once reached, was the peer's own: over TLS its
        // close_notify came (plain TCP has no other sign than the close).
        [[nodiscard]] virtual bool EndedCleanly() const = 0;
    };

    static constexpr uint32_t kMaxLine = 4095;
};

} // namespace vrsrv
