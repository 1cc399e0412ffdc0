#pragma once

#include "hintent.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

class CKIVMetaDataInterface;

// Follows the engine's execution-details report while the engine runs and
// turns each change of its node or baseline status code into the first
// additional message of the settings, which a manager shows as progress.
// One thread per engine run; the owner stops it and destroys it only after
// the thread has ended.
class CRuxGranularUpdate : public QThread
{
    Q_OBJECT
public:
    CRuxGranularUpdate(const QStringList &existingFiles, CKIVMetaDataInterface *metaDataInterface);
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
    void follow();

    // Set last by the thread and read by the destructor: the end of the
    // thread's use of the members in the language's own terms (QThread's
    // join is not visible to the thread checker).
    std::atomic<bool> m_ended{false};
    QString m_executionDetailsFile;
    std::atomic<bool> m_stopRequested;
    QString m_lastBaselineStatus;
    QString m_lastNodeStatus;
    QString m_lastNodeArgs;
    QStringList m_existingFiles;
    CKIVMetaDataInterface *m_metaDataInterface;
};
