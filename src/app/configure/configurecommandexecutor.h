#pragma once

#include "engines/framework/commandexecutor.h"

#include <QByteArray>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

class CRestAdapter;
class CRestInterface;

// "CONFIGURE": runs the BIOS and storage configuration tasks that a
// manager left in the BMC's task list, in ascending "Order". Each pending
// task's program is fetched from the BMC's blob store, joined from its
// chunks, checked against the staged signature keys with gpg and run with
// python; its state and result id go back into the BMC at every step.
// Only in the offline environment.
class CConfigureCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/configurecommandexecutor";
    // Where media staging leaves the keys and the detached signatures.
    static constexpr const char *SIGNATURE_FOLDER = "/opt/kiv/signature_files/";
    // The program's bound before it is killed (scaled by the time scale).
    static constexpr int PROGRAM_TIMEOUT_MS = 4500000;
    // The settings-file key of the fingerprints a signer must have.
    static constexpr const char *TRUSTED_FINGERPRINTS_KEY = "configure/trusted_fingerprints";
    // Media staging: inserts of the floppy image and the waits (scaled by
    // the time scale) after a failed one and after ejecting a wrong image.
    static constexpr int FLOPPY_MOUNT_ATTEMPTS = 3;
    static constexpr int FLOPPY_RETRY_WAIT_MS = 60000;
    static constexpr int FLOPPY_EJECT_WAIT_MS = 15000;

    CConfigureCommandExecutor(bool quietMode, bool secondQuiet, const HIntentList &parameters,
                              CKIVMetaDataInterface *state, CRestInterface *restInterface,
                              CRestAdapter *restAdapter, bool offlineEnvironment,
                              bool useServerSettings);
    ~CConfigureCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    bool configureBios() const { return m_configureBios; }
    bool configureLocalStorage() const { return m_configureLocalStorage; }
    bool stageMedia() const { return m_stageMedia; }

    // "<log directory>/stagingdirectory".
    static QString defaultStagingPath();
    // The result id of a program's exit code for the task type.
    static QString getMessageIdForExitCode(int exitCode, const QString &type);
    // The blob keys of a listing that make up the program of the type, in
    // join order (see runConfiguration).
    static QStringList chunkKeys(const QString &listing, const QString &type);
    // An http or https URI ending in ".img", in any letter case.
    static bool isFloppyUri(const QString &uri);

protected:
    int processTask(int position);
    void updateTaskState(int position, const QString &messageId, int taskStateCode);
    int runConfiguration(const HSharedPtr &properties, int position);
    // Removes the whole tree below the configure directory (links as
    // links); false with the problem when something cannot go or another
    // file system is mounted below it, which is never entered.
    static bool emptyConfigureDirectory(const QString &directory, QString &problem);
    // The local path; empty for an empty key.
    QString copyFromBlob(const QString &key, const QString &directory);
    // True on failure.
    bool aggregateChunks(const QString &type, const QString &directory, const QStringList &paths);
    // True on failure.
    bool verifyProgramSignature(const QString &directory, const QString &name);
    // The first non-empty "SourceUri" of the task list; empty when none.
    QString getFloppyUri();
    // 1 without a usable URI, otherwise 0 after the attempts.
    int mountFloppy();
    // The USB mount point holding a signature file after the insert.
    QString locateFloppy();
    // The eject's result: 0 when the BMC ejected the virtual floppy.
    int unmountFloppy();
    // True when every file of the mount point's top level was copied into
    // the emptied signature folder.
    bool copySignatureFiles(const QString &mountPoint);

private:
    // The media-staging job: the floppy's files into the signature folder;
    // 0 or 1. No task is run and no task state changes.
    int runMediaStaging();
    QString taskNamespace() const;
    // Run under the work lock: every task still "Running" was left by a
    // run that died; it becomes "Failed" with "UnableToRunScript".
    void failAbandonedTasks();
    // The task list of the task namespace; empty when it cannot be read.
    HIntentList readTasks();
    // Creates the configure directory 0700; false (with the reason) when
    // one of its existing components is unsafe to write as root.
    static bool prepareConfigureDirectory(const QString &directory, QString &problem);

    CRestInterface *m_restInterface;
    CRestAdapter *m_restAdapter;
    bool m_isOfflineEnvironment;
    bool m_useServerSettings;
    bool m_configureBios = false;
    bool m_configureLocalStorage = false;
    bool m_stageMedia = false;
    HIntentList m_parameters;
    HIntentList m_tasks;
    // Positions failed by failAbandonedTasks in this walk.
    QSet<int> m_abandoned;
};
