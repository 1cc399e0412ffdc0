#pragma once

#include "vrsrv/string.h"

#include <cstdint>

// One operation's log context: class, method and host application.
class TPMLogContext
{
public:
    TPMLogContext(const vrsrv::String &hostAppId, const vrsrv::String &className,
                  const vrsrv::String &methodName);

    const vrsrv::String &hostAppId() const { return m_hostAppId; }
    const vrsrv::String &className() const { return m_className; }
    const vrsrv::String &methodName() const { return m_methodName; }

private:
    vrsrv::String m_hostAppId;
    vrsrv::String m_className;
    vrsrv::String m_methodName;
};

enum : int32_t { TPMLOG_INFO = 0, TPMLOG_WARN = 1, TPMLOG_ERROR = 2 };

struct TPMLogMessage {
    int32_t kind;
    vrsrv::String text;
};

// Writes one tagged line to the debug log; never fails towards the caller.
void TPMLog(const TPMLogContext &context, const TPMLogMessage &message) noexcept;
void TPMLog(const TPMLogContext &context, int32_t kind, const char *text) noexcept;
