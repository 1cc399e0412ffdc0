#pragma once

#include "hintent.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

// Follows the engine's execution-details report while the engine runs and
// turns each change of its node or baseline status code into the first
// additional message of the settings, which a manager shows as progress.
// One thread per engine run; the owner stops it and destroys it only after
// the thread has ended.
class CRuxGranularUpdate : public QThread
{
    Q_OBJECT
public:
    // Where the progress messages go: the agent binds it to its typed
    // state interface, tests to a recorder or the emulated BMC.
    class MessageSink
    {
    public:
        virtual ~MessageSink() = default;
        // (message id, arguments, cut the arguments at each ",") the REST
        // result code; the thread ignores it.
        virtual int setAdditionalMessageIds(const QString &messageId, const QString &arguments,
                                            bool split) = 0;
    };

    CRuxGranularUpdate(const QStringList &existingFiles, MessageSink *metaDataInterface);
    ~CRuxGranularUpdate() override;

    // Asks the thread to end after its current sleep; does not wait.
    void stop();

    // The names in the engine's log directory that match the report's
    // pattern now, for the constructor.
    static QStringList listExecutionDetailsFiles();

protected:
    void run() override;

private:
    QString findNewestExecutionDetails();
    void processExecutionDetails();
    bool updateNodeStatus(const HSharedPtr &record);
    bool updateBaselineStatus(const HSharedPtr &record);
    void checkFollowedFile(QDateTime &lastProcessed);

    QString m_executionDetailsFile;
    std::atomic<bool> m_stopRequested;
    QString m_lastBaselineStatus;
    QString m_lastNodeStatus;
    QString m_lastNodeArgs;
    QStringList m_existingFiles;
    MessageSink *m_metaDataInterface;
};
