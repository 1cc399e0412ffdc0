#pragma once

#include "hintent.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CKIVMetaDataInterface;

// The base of every command executor. The factory builds executors and
// hands each its two quiet flags and the state interface; whoever built
// one holds it through a shared pointer. The state and message operations
// publish the request state, the status message and the additional
// messages in the settings namespace, locally and in the BMC, and bring
// the management appliance's copy in line.
class CCommandExecutor
{
public:
    // Severities of displayMessage.
    enum Severity { Information = 0, Error = 1, Warning = 2 };

    static constexpr const char *LOG_SOURCE = "src/commandexecutor";
    // Entries in the additional-message list, real ones first.
    static constexpr int ADDITIONAL_MESSAGE_SLOTS = 10;

    virtual ~CCommandExecutor();

    // 0 or a status-message id (34 "Success").
    virtual int execute() = 0;
    virtual int performHostPowerOff();
    virtual void setResetServerTask(bool reset);
    virtual void setParameterList(const HIntentList &parameters);
    virtual void setActivationAllowed(bool allowed);
    virtual bool isActivationAllowed();
    // Prints unless a quiet flag is set, then logs by severity: 0 INFO
    // with the audit kind, 1 ERROR, 2 WARN, any other not at all.
    virtual void displayMessage(const QString &text, bool simplify, bool newline, int severity,
                                int auditKind);
    // The state gate each execute consults first; throws unless overridden.
    virtual bool isCommandAllowed();

    bool isQuiet() const { return m_quietMode; }
    bool isSecondQuiet() const { return m_secondQuiet; }
    CKIVMetaDataInterface *metaDataInterface() const { return mp_kivMetaDataInterface; }

    // The 10-entry list: the BMC's last error id, the engine's id, then
    // the registry ids of the status ids with their argument lists, then
    // empty entries.
    static HIntentList buildAdditionalMessageList(const QList<int> &statusIds,
                                                  const QList<QStringList> &argumentLists,
                                                  const QString &engineMessageId);

protected:
    CCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state);

    // Publishes a new "RequestStatus" with its "MessageID" and additional
    // messages. Result: the message id when it has no key or the first
    // writes fail (1 for a success id), else the appliance sync's result.
    // additionalIds and additionalArgs may grow (82, 111). messageArgs is
    // accepted for the callers that pass it; the settings record has no
    // member for it.
    int setStateAndMessage(const QString &newState, int messageId, QList<int> &additionalIds,
                           bool noFailedDependencyReport, const QStringList &messageArgs,
                           QList<QStringList> &additionalArgs, const QString &engineMessageId);
    int setStateAndMessage(const QString &newState, int messageId, QList<int> &additionalIds,
                           bool noFailedDependencyReport = false);
    // 1 for an empty list or a failed write, else the appliance sync's.
    int setAdditionalMessageIds(const QList<int> &additionalIds);
    // One progress message as the additional message.
    void setGranularStatus(int statusId, const QString &messageArgs, bool splitArgs);

    bool m_quietMode;
    bool m_secondQuiet;
    CKIVMetaDataInterface *mp_kivMetaDataInterface;

private:
    // Its shared deploy operations write states for the calling executor.
    friend class CInstallCommandExecutor;

    int syncToAppliance();
    void appendFailedDependencyReport(QList<int> &additionalIds,
                                      QList<QStringList> &additionalArgs);
};

typedef QSharedPointer<CCommandExecutor> CCommandExecutorSharedPtr;
