#pragma once

// The engine adapter's state access and its progress thread's sink over
// the typed state interface and the REST adapter, as the agent binds them.
#include "kivmetadatainterface.h"
#include "ruxgranularupdate.h"
#include "vrruxadapter.h"
#include "zevadapter.h"

#include <stdexcept>

class EngineRunState : public CVRRUXAdapter::StateAccess, public CRuxGranularUpdate::MessageSink
{
public:
    EngineRunState(CKIVMetaDataInterface &state, CRestAdapter &adapter)
        : m_state(state), m_adapter(adapter)
    {
    }

    // A key the BMC does not hold reads as its empty value.
    QString getString(const QString &nameSpace, const QString &key) override
    {
        try {
            return m_state.getString(nameSpace, key);
        } catch (const std::runtime_error &) {
            return QString();
        }
    }
    bool getBool(const QString &nameSpace, const QString &key) override
    {
        try {
            return m_state.getBool(nameSpace, key);
        } catch (const std::runtime_error &) {
            return false;
        }
    }
    HSharedPtr getHIntent(const QString &nameSpace, const QString &key) override
    {
        try {
            return m_state.getHIntent(nameSpace, key);
        } catch (const std::runtime_error &) {
            return HSharedPtr();
        }
    }
    bool isTpmAbsent() override { return m_adapter.isTpmAbsent(); }
    void getCredentials(QString &userName, QString &password) override
    {
        m_adapter.getCredentials(userName, password);
    }
    int getSecurityState(QString &state) override { return m_adapter.getSecurityState(state); }
    int setAdditionalMessageIds(const QString &messageId, const QString &arguments,
                                bool split) override
    {
        return m_state.setAdditionalMessageIds(messageId, arguments, split);
    }

private:
    CKIVMetaDataInterface &m_state;
    CRestAdapter &m_adapter;
};
