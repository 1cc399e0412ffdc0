#pragma once

#include <QString>

// Where the logger hands its buffered audit text and audit records.
// The agent registers its audit log at start-up; the shared library
// knows only this interface.
class CAuditSink
{
public:
    virtual ~CAuditSink();

    // True when buffered text can be passed on.
    virtual bool isReady() const = 0;
    // Tries a start that failed once more; true when ready afterwards.
    // The logger calls it at most once a minute while not ready.
    [[nodiscard]] virtual bool restart() { return isReady(); }
    // Buffered entries of audit kind 1, 7 or 8; true when accepted.
    [[nodiscard]] virtual bool writeLog(const QString &text, int kind) = 0;
    // The logger's flush of all its buffers begins and ends: what is sent
    // between the two shares one budget.
    virtual void beginFlush() {}
    virtual void endFlush() {}
    // One audit record; true when the health-log part succeeded.
    [[nodiscard]] virtual bool writeRecord(const QString &text, int result,
                                           const QString &componentName, bool isInstallationResult,
                                           int destinations) = 0;
};
