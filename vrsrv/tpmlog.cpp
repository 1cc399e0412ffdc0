/*
 * Formats a context and a message into one line for the debug log. Both TPMLog overloads swallow
 * exceptions, so logging cannot disturb the operation being logged; the text overload just builds
 * a message and hands it to the other.
 */
#include "vrsrv/tpmlog.h"

#include "vrsrv/debuglog.h"

TPMLogContext::TPMLogContext(const vrsrv::String &hostAppId, const vrsrv::String &className,
                             const vrsrv::String &methodName)
{
    // Owned copies: the caller's texts may not outlive the context.
    m_hostAppId.copyFrom(hostAppId.data(), hostAppId.length());
    m_className.copyFrom(className.data(), className.length());
    m_methodName.copyFrom(methodName.data(), methodName.length());
}

void TPMLog(const TPMLogContext &context, const TPMLogMessage &message) noexcept
{
    try {
        uint32_t level;
        const char *format;
        // Kinds other than warning and error, unknown values included, are logged as information.
        if (message.kind == TPMLOG_WARN) {
            level = VRSRV_DEBUG_W;
            format = "%s, WarnMessage:\"%s\"\n";
        } else if (message.kind == TPMLOG_ERROR) {
            level = VRSRV_DEBUG_E;
            format = "%s, ErrorMessage:\"%s\"\n";
        } else {
            level = VRSRV_DEBUG_I;
            format = "%s, InfoMessage:\"%s\"\n";
        }
        // Tested before any string is built, so a disabled level costs no copying.
        if (!DebugLevelEnabled(level))
            return;
        // Only the last four characters of the host-app id are shown.
        const vrsrv::String &id = context.hostAppId();
        // An id of four characters or fewer appears whole after the "XX"; a ten-character one
        // shows characters seven to ten.
        const uint32_t shown = id.length() > 4 ? 4 : id.length();
        vrsrv::String prefix;
        prefix.append("TPMLOG ");
        prefix.append(context.className());
        prefix.append("::");
        prefix.append(context.methodName());
        prefix.append(" : hostAppId:\"XX");
        prefix.append(id.data() + id.length() - shown, shown);
        prefix.append('"');
        vrsrv::String text;
        text.copyFrom(message.text.data(), message.text.length());
        text.makeOwned();
        DebugPrint(format, prefix.c_str(), text.c_str());
    } catch (...) {
    }
}

void TPMLog(const TPMLogContext &context, int32_t kind, const char *text) noexcept
{
    // The message is built inside the try block, because an exception leaving a noexcept function
    // would end the program.
    try {
        TPMLogMessage message{kind, vrsrv::String(text)};
        TPMLog(context, message);
    } catch (...) {
    }
}
