#pragma once

#include "engines/framework/commandexecutor.h"

#include <QHash>
#include <QString>
#include <QStringList>

// "STATUS" on the BMC's queued-update path: the report (which prints no
// inventory there), then an inventory built from the BMC's update task
// queue and completed from its component repository. It only reads.
class CQuenvaleStatusCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/quenvalestatuscommandexecutor";
    static constexpr const char *TASK_QUEUE_URI =
        "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=.";
    static constexpr const char *REPOSITORY_URI =
        "/redfish/v1/UpdateService/ComponentRepository/?$expand=.";

    // The serversettings flag plays no part here.
    CQuenvaleStatusCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                                   bool offlineEnvironment, bool useServerSettings);
    ~CQuenvaleStatusCommandExecutor() override;

    // Always 0.
    int execute() override;
    bool isCommandAllowed() override;

    void getExpandedUpdateTask();
    void getExpandedComponentInfo();
    void printInventory();

    int queuedCount() const { return m_queuedCount; }
    int agentCount() const { return m_agentCount; }
    int bmcCount() const { return m_bmcCount; }
    int uefiCount() const { return m_uefiCount; }
    bool rebootRequired() const { return m_rebootFlag != 0; }
    const QStringList &fileNames() const { return m_fileNames; }
    HSharedPtr summary(const QString &fileName) const { return m_components.value(fileName); }

private:
    // The members of an expanded collection; empty when the read failed,
    // the count is not above 0 or the answer is malformed.
    HIntentList readCollection(const char *uri, const char *countLine);
    // The file names of the agent's entries that ended "Exception".
    QStringList failedAgentEntries() const;

    CKIVMetaDataInterface *m_metaData;
    bool m_isOfflineEnvironment;
    int m_queuedCount = 0;
    int m_agentCount = 0;
    int m_bmcCount = 0;
    int m_uefiCount = 0;
    int m_rebootFlag = 0;
    // A "Pending" entry that names the agent: nothing applies it but a
    // deploy of the agent.
    bool m_agentPending = false;
    QHash<QString, HSharedPtr> m_components;
    QStringList m_fileNames;
};
