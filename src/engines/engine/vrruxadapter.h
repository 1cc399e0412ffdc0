#pragma once

#include "hintent.h"
#include "ruxgranularupdate.h"

#include <QString>
#include <QStringList>
#include <QTime>

class CKIVMetaDataInterface;
class CRestAdapter;

// Everything the agent knows about the deployment engine RUX: which files
// make a usable engine, which executable to start, its release, database,
// install-details report and bundle description, and its encrypted input
// file and arguments. One adapter per command run.
class CVRRUXAdapter
{
public:
    // The bound on the engine's verify run.
    static constexpr int VERIFY_TIMEOUT_MS = 3600000;
    // The state interface belongs to the caller; through its REST
    // interface it leads to the BMC's REST adapter.
    CVRRUXAdapter(const QString &engineDirectory, const QString &sourcePath,
                  CKIVMetaDataInterface *metaDataInterface, bool offline, bool isRUX8OrLater);
    ~CVRRUXAdapter();
    CVRRUXAdapter(const CVRRUXAdapter &) = delete;
    CVRRUXAdapter &operator=(const CVRRUXAdapter &) = delete;

    // ---- engine files ----
    // 0 when every required file is present, 1 at the first missing one.
    int compareVRRUXFiles();
    // Status id 0 (usable), 49, 108, 46 or 101; stores the engine version.
    int getRUXVersion();
    bool isSecurityStateSupported();
    static bool isRUXVersion8OrLater(const QString &directory);
    static bool getRUXDatabaseDirectory(QString &directory);
    bool removeDatabaseJournalFiles(const QString &directory);
    static QString getInstallDetailsDirectory(bool isRUX8OrLater);
    static QString getInstallDetailsFilePath(bool isRUX8OrLater);
    // True when the report is still there afterwards (failure).
    static bool removeInstallDetailsFile(bool isRUX8OrLater);

    // ---- bundle description ----
    static bool findBundleXmlFile(const QString &directory, QString &path);
    // True when the directory is not a bundle image (failure).
    bool validateZPKIso(const QString &directory);
    // False and the version on success; true on failure.
    static bool getZPKVersion(const QString &directory, QString &version);

    // ---- report files ----
    // 0 when the one combined report was read, 1 when there is none usable.
    int parseCombinedReport(HIntentList &needsInstall, bool &agentComponent,
                            QString &agentComponentFileName, bool &nothingToInstall,
                            bool verifyMode);
    // After a failed dry run: only the failed dependencies of its report,
    // whatever else it holds. 0 when the one report was read, else 1.
    int readFailedRunReport();
    // Drops the agent's own component unless it would install a newer build.
    void skipOwnComponent(HIntentList &components);
    // Verify mode: sets the flag (never clears it) for a lone SATA driver;
    // otherwise collects the names of the components that are not one.
    void checkSataDriverComponents(bool &nothingToInstall);
    // The engine's error code of the newest execution-details report.
    static QString getExecutionErrorCode();
    // The same, over the reports of another directory.
    static QString getExecutionErrorCode(const QString &directory);
    // 0, or 1 when a report could not be removed.
    static int removeExecutionDetailsFiles();
    // True when the log script left an archive and it was renamed.
    static bool gatherlogs(const QString &prefix, bool preferEngineScript, bool storeArchive,
                           const QString &engineDirectory, QString &archivePath, bool addKivLogs,
                           bool addDebugLogDirectory);
    static QString executionDetailsDirectory();
    static QString offlineReportDirectory();

    // ---- last combined report ----
    bool hasFailedDependencies() const { return m_hasFailedDependencies; }
    bool hasOmittedComponents() const { return m_hasOmittedComponents; }
    HIntentList getFailedDependencyComponents() const;
    HIntentList getSignatureFailedComponents() const;
    QStringList pendingComponentNames() const { return m_pendingComponentNames; }

    // ---- verified engine files ----
    // Records the digests of the engine's files in the document directory.
    // 0 on success, 1 on failure (logged).
    int recordEngineDigests();
    // True when the engine directory and its files are as recorded; the
    // problem names the first difference otherwise.
    bool checkEngineFiles(QString &problem);
    static QString engineDigestsFilePath();
    // The copy of a recorded engine directory (a moved staging directory)
    // holds every recorded file with its digest: the manifest vouches for
    // the copy too. 0, or 1 logged: it then stands for the original alone.
    static int extendEngineDigests(const QString &engineDirectory, const QString &copy);

    // ---- input file and arguments ----
    int addTpmBypassOption(QStringList &arguments, QString &inputText);
    QString prepareInputFileContents(const QString &operation);
    int createEncryptedInputFile(const QString &inputText, const QString &inputFilePath,
                                 QString &wrappedKey);
    void buildArguments(QStringList &arguments, const QString &inputFilePath,
                        const QString &operation);

    // ---- engine runs ----
    // Status ids: 0 nothing (left) to install (verify), 1 not started, timed
    // out or refused, 2 success, 3 success with reboot, 4 up to date,
    // 5 general failure or unusable report, 6 bad parameter, 7 a component
    // failed to run, 74 components still to install (verify).
    // With recordPid the engine's pid is kept in "VRRUXPID" while it runs,
    // so a later deploy-finish can wait for an engine that outlived us.
    int runVRRUX(const QStringList &arguments, int timeoutMs, const QString &inputText,
                 const QString &rootDirectory, bool recordPid = false);
    int validateCommandResponse(int exitCode);
    QString convertToZEVNodeStatus(int nodeReturnCode);
    int stage(HIntentList &needsInstall, bool &agentComponent, QString &agentComponentFileName,
              int timeoutMs);
    int install();
    int verify(HIntentList &needsInstall);

    // ---- results in the system inventory (the caller's record only) ----
    // 0, or 80 when the last report named signature-failed components.
    int getInventoryResults(const HSharedPtr &record);
    bool buildComponentInventory(const HIntentList &components, HIntentList &entries,
                                 int &softwareAndDriverCount, int &firmwareCount,
                                 bool &rebootRequired);
    // The status id of the install details' node return code; 1 when the
    // file is missing or unreadable (record unchanged).
    int updateDeployResults(const HSharedPtr &record);
    int mergeDeployResults(const HIntentList &installComponents, const HSharedPtr &record);
    void buildDeployResults(const HIntentList &installComponents, const HSharedPtr &record);
    // 0 when the component list was rewritten, 1 otherwise.
    int updateActivationResults(const HSharedPtr &record, bool markAll);
    // True when a listed component file is missing from the engine
    // directory or the record lists none.
    bool compareComponents(const HSharedPtr &record, const QStringList &exclusions);

    // ---- accessors ----
    QString engineDirectory() const { return m_engineDirectory; }
    QString sourcePath() const { return m_sourcePath; }
    QString ruxVersion() const { return m_ruxVersion; }
    bool isRUX8OrLater() const { return m_isRUX8OrLater; }
    bool isOffline() const { return m_isOffline; }
    QStringList requiredFiles() const { return m_requiredFiles; }
    QString executablePath() const;
    // Status when the engine cannot be run: 101 for release 8, else 46.
    int executionErrorStatus() const;

private:
    QString timeOfDay() const;
    // The BMC's REST adapter behind the state interface, or null.
    CRestAdapter *restAdapter() const;
    // A local setting; absent, of another type or unreadable gives "",
    // false or null.
    QString settingString(const QString &nameSpace, const QString &key) const;
    bool settingBool(const QString &nameSpace, const QString &key) const;
    HSharedPtr settingHIntent(const QString &nameSpace, const QString &key) const;
    bool isVersionAtLeast81() const;
    bool removeJournalFilesBelow(int directoryFd, int depth);
    bool collectEngineFiles(QStringList &paths, QString &problem);
    // The one combined report of the engine directory (offline also of the
    // engine's own report directory), with its path; null when none is
    // usable.
    HSharedPtr readCombinedReport(QString &path);
    void readFailedDependencies(const HSharedPtr &report, const QString &path);

    QString m_sourcePath;
    QString m_engineDirectory;
    QString m_ruxVersion;
    QStringList m_pendingComponentNames;
    CKIVMetaDataInterface *m_metaDataInterface;
    QTime m_timeOfDay;
    HIntentList m_needsInstallComponents;
    HIntentList m_failedDependencyComponents;
    HIntentList m_signatureFailedComponents;
    bool m_hasFailedDependencies;
    bool m_hasOmittedComponents;
    bool m_isOffline;
    bool m_isRUX8OrLater;
    QStringList m_requiredFiles;
    // Set by prepareInputFileContents when a value would break its line;
    // createEncryptedInputFile then writes nothing.
    bool m_hasUnsafeInputValue;

    // ---- engine runs ----
    void removeRunInputFile(const QString &path);
};
