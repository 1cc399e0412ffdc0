/*
 * Keeps all that a sink sees in one State, shared by the test, the factory and the sinks the
 * factory makes, so counts and records outlive a sink the logger has dropped. install() registers
 * the factory and returns that State; the test sets answers and hooks there and reads the calls
 * back.
 */
#include "recordingauditsink.h"

#include "logger.h"

RecordingAuditSink::RecordingAuditSink(std::shared_ptr<State> state) : m_state(std::move(state))
{
    ++m_state->created;
}

RecordingAuditSink::~RecordingAuditSink()
{
    if (m_state->duringDestroy)
        m_state->duringDestroy();
    ++m_state->destroyed;
}

bool RecordingAuditSink::restart()
{
    ++m_state->restarts;
    if (m_state->readyOnRestart)
        m_state->ready = true;
    return m_state->ready;
}

bool RecordingAuditSink::isReady() const
{
    return m_state->ready;
}

bool RecordingAuditSink::writeLog(const QString &text, int kind)
{
    m_state->logs.push_back({text, kind});
    // The call is already recorded when the hook runs, so entries the hook logs come after it.
    if (m_state->duringWrite)
        m_state->duringWrite();
    return m_state->accept;
}

bool RecordingAuditSink::writeRecord(const QString &text, int result, const QString &componentName,
                                     bool isInstallationResult, int destinations)
{
    m_state->records.push_back({text, result, componentName, isInstallationResult, destinations});
    return m_state->accept;
}

std::shared_ptr<RecordingAuditSink::State> RecordingAuditSink::install()
{
    auto state = std::make_shared<State>();
    CLogger::setAuditSinkFactory([state]() -> std::unique_ptr<CAuditSink> {
        return std::make_unique<RecordingAuditSink>(state);
    });
    return state;
}

void RecordingAuditSink::uninstall()
{
    CLogger::setAuditSinkFactory(nullptr);
}
