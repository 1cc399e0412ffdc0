#pragma once

#include "engines/framework/commandexecutor.h"

#include <QString>

// Restarts or powers off the host ("ACTIVATE", and the restart step of the
// deploy and queued-update graphs). The request state never becomes
// "Activated" here: the verify command sees the new boot and finishes.
class CRebootCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/rebootcommandexecutor";
    // What the minimal-ISO environment runs before the restart.
    static constexpr const char *DEREGISTER_COMMAND = "/opt/kiv/bin/kiv -deregister";
    static constexpr const char *SHUTDOWN_PROGRAM = "/sbin/shutdown";
    // The fixed pause before "/sbin/shutdown".
    static constexpr int PAUSE_SECONDS = 5;

    // True when the request entered "Activating" in this very boot and
    // shutdown never took its restart: nothing will end it. After a restart,
    // or with no note, the request is the verify's.
    static bool activationLeftUnhanded();
    // Notes "activating" before "Activating" is written, "handed" once
    // shutdown took the restart, each with the boot id.
    static void noteActivation(const char *stage);

    // deregister: run in the process before the restart when the host is
    // a minimal-ISO environment; may be null.
    CRebootCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                           bool interactive, bool skipStateWrites,
                           CCommandExecutorSharedPtr deregister = CCommandExecutorSharedPtr());
    ~CRebootCommandExecutor() override;

    // 1 refused, not confirmed or a manual restart asked for; 34 handed
    // over; 56 not handed over; or a failed state write's result.
    int execute() override;
    // 34, 129, or a failed state write's result. No gate.
    int performHostPowerOff() override;
    void setResetServerTask(bool reset) override;
    void setActivationAllowed(bool allowed) override;
    bool isCommandAllowed() override;

private:
    bool rebootHost(const QString &message);
    bool powerOffHost(const QString &message);
    bool runRebootCommand(const QString &message, int seconds);
    bool runPowerOffCommand(const QString &message, int seconds);
    // The pause, the minimal-ISO deregistration, then "/sbin/shutdown"
    // with the arguments; true when it exited 0.
    bool runShutdown(const QStringList &arguments, int seconds);
    void audit(const QString &text);
    // One line of standard input, without its line end; false at the end
    // of input before any character.
    static bool readAnswer(QString &answer);

    CKIVMetaDataInterface *mp_state;
    bool m_interactive;
    bool m_skipStateWrites;
    bool m_activationAllowed = true;
    bool m_resetServerTask = false;
    bool m_updateState = true;
    CCommandExecutorSharedPtr m_deregister;
};
