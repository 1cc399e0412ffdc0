#pragma once

#include "engines/framework/commandexecutor.h"
#include "hintent.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CKIVMetaDataInterface;
class CRestAdapter;
class CSecurityUtility;

// The stage command's executor: the one writer of stage outcomes and the
// decisions which of a bundle's packages this server needs.
class CStageCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "stagecommandexecutor";
    // The additional id that stands for "none".
    static constexpr int NO_ADDITIONAL_ID = 112;
    static constexpr int SCHEDULE_RETRY_ID = 71;
    static constexpr int FAILED_DEPENDENCY_ID = 111;
    // Longest component name taken from outside, in bytes.
    static constexpr int MAX_COMPONENT_NAME_BYTES = 255;

    CStageCommandExecutor(bool quietMode, bool secondQuiet, CRestAdapter *restAdapter,
                          CKIVMetaDataInterface *state,
                          const CCommandExecutorSharedPtr &clearStagingExecutor,
                          const QSharedPointer<CSecurityUtility> &securityUtility, bool offline,
                          bool queuedUpdateMode);
    ~CStageCommandExecutor() override;
    CStageCommandExecutor(const CStageCommandExecutor &) = delete;
    CStageCommandExecutor &operator=(const CStageCommandExecutor &) = delete;

    // 34 staged or nothing to stage; a failure's id or a failed write's
    // result; 1 queued-update mode; 50 an engine runs; 15 refused.
    int execute() override;
    // True when the request, the environment and the mode let a stage run;
    // in an automatic mode without a stage sub-operation it rewrites the
    // request with 82.
    bool isCommandAllowed() override;
    // True when there is room for twice the matching files plus
    // 1,000,000,000 bytes, or the free space cannot be read; required is
    // written only when there is too little.
    bool hasDiskSpaceForEngine(const QString &sourceDirectory, const QStringList &nameFilters,
                               const QString &targetDirectory, quint64 &required);

    // Records a stage outcome, adapted to a waiting schedule and to the
    // failed dependencies of the last dry run. The message id after a
    // good write (the message shown), else the write's non-zero result.
    int setStageStateAndMessage(QString newState, const QString &message, int messageId,
                                bool activated, int additionalId, const QStringList &additionalArgs,
                                const QString &engineMessageId = QString());

    // ---- the bundle database and the applicability decisions ----
    // Appends the packages the pre-copy takes. 0 built; 1 the database
    // could not be read (the list keeps what the first query gave); 2 a
    // query ran past its bound.
    int readSelfDiscoveryComponents(QStringList &list, const QString &databasePath,
                                    const QString &packageDirectory);
    // fileName is lower-cased; isAgentPackage is set, never cleared.
    bool isNewerAgentPackage(const QString &directory, QString &fileName, bool &isAgentPackage);
    bool findAgentPackage(const HIntentList &list, const QString &directory, QString &agentFile);
    // True when the agent package stays as a newer agent; false when it
    // was withdrawn (flags cleared, record dropped, file removed).
    bool selectAgentPackage(bool &selfUpdate, QString &agentFile, HIntentList &list,
                            const QString &stagingDirectory, bool &ownPackageKept);
    // 0 when every removal succeeded (or none was due), 1 otherwise.
    int deleteInapplicableComponents(const QString &stagingDirectory, const HIntentList &list);

    // The two queries over the bundle database, as prepared.
    static QString selfDiscoveryQuery();
    static QString knownComponentsQuery();
    // The version text of a lower-cased agent package name; empty unless
    // it holds "kiv-".
    static QString agentVersionText(const QString &lowerName);
    // A name from outside that may stand for a file of the staging
    // directory: not empty, short, one path component, no wildcard.
    static bool isPlainComponentName(const QString &name);
    // A name from outside as it may be logged: control characters as \\xNN.
    static QString escapedName(const QString &name);
    // A needed record's package file name: "filename", else the install
    // set's "InstallComponent"; empty (with a warning) when that is not a
    // plain file name.
    static QString neededFileName(const HSharedPtr &record);

    // ---- the copies into the staging directory ----
    // The engine's file lists, for engine 8 or later and for older ones.
    static QStringList engineFileNames(bool engine8);
    static QStringList restToolFileNames(bool engine8);
    static QStringList remainingEngineFileNames();
    // 0 copied; 1 the engine files or "x64" failed; else the state
    // writer's result for a failed REST tool copy.
    int copyEngineFiles(const QString &packageDirectory, const QString &stagingDirectory,
                        bool engine8, const QStringList &engineFiles, const QStringList &restFiles);
    // 0 copied; 1 the remaining files failed; else the state writer's
    // result for a failed driver copy.
    int copyRemainingEngineFiles(const QString &packageDirectory, const QString &stagingDirectory,
                                 bool engine8, const QStringList &remainingFiles);
    // 34 copied; otherwise the state writer's result (state written).
    int preCopyPackages(const QString &packageDirectory, const QString &stagingDirectory,
                        HIntentList &neededList, const QStringList &selfDiscoveryList,
                        bool directDeploy, bool engine8, bool &nothingToStage);
    // 0 copied; 1 no room or a package copy failed; 45 the bundle
    // description could not be copied.
    int stagePackages(HIntentList &neededList, const QString &stagingDirectory,
                      const QString &packageDirectory, QString agentFile, bool &selfUpdate,
                      bool &ownPackageKept);
    // True when the signature files were copied or there were none.
    bool copyCompsigFiles(const QString &sourceDirectory, const QString &targetDirectory,
                          QStringList names);
    // True when there is room or the free space cannot be measured;
    // required is written only when there is too little.
    bool hasDiskSpaceForFiles(const QString &sourceDirectory, const QStringList &names,
                              const QString &target, quint64 &required);
    bool hasDiskSpaceForComponents(const QString &sourceDirectory, const HIntentList &list,
                                   const QString &target);
    // The default package names: "*.rpm", then for an older engine the
    // names of the built-in resource.
    static QStringList defaultPackageNames(bool engine8);
    // A package file name without ".rpm" or ".nqexe".
    static QString componentStem(const QString &fileName);
    // The stage's copy budget in ms.
    static constexpr int STAGE_COPY_BUDGET_MS = 7200000;
    static bool isCopyBudgetSpent();

    // What the last dry run reported.
    void setFailedDependencies(bool hasFailedDependencies, const HIntentList &components);
    bool hasFailedDependencies() const { return m_hasFailedDependencies; }
    bool isOffline() const { return m_isOffline; }
    bool isQueuedUpdateMode() const { return m_isQueuedUpdateMode; }
    CRestAdapter *restAdapter() const { return m_restAdapter; }
    const CCommandExecutorSharedPtr &clearStagingExecutor() const { return m_clearStagingExecutor; }
    const QSharedPointer<CSecurityUtility> &securityUtility() const { return m_securityUtility; }

private:
    // The engine's service, or the recorded engine of an earlier deploy.
    bool engineBusy();
    struct StageRun;
    int failStage(int messageId, const QString &message, int additionalId = NO_ADDITIONAL_ID,
                  const QStringList &additionalArgs = QStringList(),
                  const QString &engineMessageId = QString());
    int runStage(StageRun &run);
    int mountWithRetries(StageRun &run);
    int stageFromImage(StageRun &run);
    int copyFailure();
    int componentVerificationFailure(bool examineWrite);
    void removeSelfDiscoveryMaterial(const StageRun &run);
    int nothingApplies();
    int staged(const StageRun &run);
    int writeResults(StageRun &run, int result);
    void endSteps(StageRun &run, int result);
    void tail(StageRun &run);

    CRestAdapter *m_restAdapter;
    CKIVMetaDataInterface *m_stateInterface;
    bool m_isOffline;
    bool m_isQueuedUpdateMode;
    bool m_hasFailedDependencies = false;
    HIntentList m_failedDependencyComponents;
    CCommandExecutorSharedPtr m_clearStagingExecutor;
    QSharedPointer<CSecurityUtility> m_securityUtility;
};
