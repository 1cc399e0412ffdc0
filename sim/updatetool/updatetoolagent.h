#pragma once

#include "engines/framework/commandexecutor.h"

#include <QString>

#include <functional>

class CKIVMetaDataInterface;
class CRestAdapter;
class CRestInterface;

// What a kiv-updatetool word gets of the agent: the BMC access, the state
// interface over it, and the agent's own backup exporter.
class UpdateToolAgent
{
public:
    UpdateToolAgent(CRestAdapter &adapter, CRestInterface &rest, CKIVMetaDataInterface &state)
        : m_adapter(adapter), m_rest(rest), m_state(state)
    {
    }

    CRestAdapter &adapter() const { return m_adapter; }
    CRestInterface &rest() const { return m_rest; }
    CKIVMetaDataInterface &state() const { return m_state; }

    // The export the set executor takes its backup with, into the file
    // beside the agent's program in /opt/kiv/bin.
    CCommandExecutorSharedPtr backupExporter() const;

    // Sets the process up as the agent starts (record classes, settings,
    // product name, server generation, logging), opens the BMC access
    // (offline: no BMC) and runs body over it. The BMC account is
    // KIV_REST_USER with KIV_REST_PASSWORD; without a user the stored
    // credentials. KIV_REST_LEGACY picks the legacy interface. Prints
    // "result: N" after the access is closed unless printResult is off;
    // returns body's result.
    static int run(const std::function<int(UpdateToolAgent &)> &body, bool offline = false,
                   bool printResult = true);

private:
    CRestAdapter &m_adapter;
    CRestInterface &m_rest;
    CKIVMetaDataInterface &m_state;
};
