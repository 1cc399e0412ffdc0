#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QString>
#include <QStringList>

#include <ctime>
#include <functional>

#include "stopwatch.h"

class CLogger;
class CTimeSource;

// Process-wide system functions and state shared by every module.
// Definitions are split by concern over global*.cpp.
class CGlobal
{
public:
#if defined(KIV_VARIANT_UTILITY)
    // Static functions only: the utility's build cannot be instantiated.
    virtual ~CGlobal() = default;
    virtual void staticOnly() = 0;
#endif

    // ---- process-wide state ----
    static CLogger *mp_logger;
    static QString m_logFilePath;
    static QDir m_logDir;
    static QDir m_workingDir;
    static QDir m_installDir;
    static QDir m_lockDir;
    static QString m_libraryDebugLogPath;
    static bool m_libraryDebugLogRotated;
    static bool m_isServiceMode;
    static bool m_isMk10OrLater;
    static bool m_isUbuntu;
    static CStopwatch m_stageTimer;

    // ---- logging set-up ----
    static bool createLogDirectory();
    static bool initInstallDirectory();
    static bool setWorkingDirectory(const QString &ignored = QString());
    static bool isServiceMode();
    static void initLogging(const QString &applicationName);
    static void initGlobalLogger(const QString &applicationName);
    static QString getLogFilePath(const QString &directory, const QString &baseName);
    static void deleteGlobalLogger();
    static void closeLogger();

    // ---- console ----
#if defined(KIV_VARIANT_UTILITY)
    // The utility's build always ends the line.
    static void print(const QString &text);
    // One line: the time as "hh:mm:ss:zzz::", then the text.
    static void printWithTime(const QString &text);
#else
    static void print(const QString &text, bool newline = false);
#endif
    static QString readConsoleLine(const QString &prompt, bool echo);
    static QString promptPassword(const QString &prompt = QString());

    // ---- time seam ----
    static void msleep(int milliseconds);
    // The interval msleep hands to nanosleep (after the time scale).
    static struct timespec sleepInterval(int milliseconds);
    static QDateTime currentDateTime();
    static qint64 monotonicMs();
    // A time-out in milliseconds as it applies under the time scale.
    static qint64 scaledTimeout(qint64 milliseconds);
    // Test seams: replace the clock, and divide every sleep and time-out.
    static void setTimeSource(CTimeSource *source);
    static void setTimeScale(int divisor);
    static int timeScale();

    // ---- child processes ----
    static bool runProcess(const QString &workingDir, const QString &program,
                           const QStringList &arguments, QByteArray &output, int finishTimeoutMs);
    static bool runProcessMergedOutput(const QString &workingDir, const QString &program,
                                       const QStringList &arguments, QByteArray &output,
                                       QByteArray &errorOutput, int finishTimeoutMs);
    static bool runProcessWithExitCode(const QString &workingDir, const QString &program,
                                       const QStringList &arguments, QByteArray &output,
                                       QByteArray &errorOutput, int &exitCode, int finishTimeoutMs);
    static bool runProcessWithInput(const QString &workingDir, const QString &program,
                                    const QStringList &arguments, const QByteArray &input,
                                    QByteArray &output, QByteArray &errorOutput, int &exitCode,
                                    int finishTimeoutMs, const QString &engineRootDir,
                                    bool shortName);
    static bool startDetachedProcess(const QString &workingDir, const QString &program,
                                     const QStringList &arguments, qint64 &processId);
    static quint8 runSystemCommand(const QString &commandLine, bool log);
    static bool executeCommand(const QString &commandLine, QByteArray &output);
    static bool runCommandToFile(QString commandLine, QByteArray &contents,
                                 const QString &outputFile, const QStringList &ignored,
                                 bool deleteFile);
    static bool isProcessRunning(const QString &name);
    static bool isRUXServiceRunning();
    static bool countAgentProcesses(int &serviceCount, int &commandCount);
    static bool isServiceInstanceRunning();
    // One word for a "sh -c" command line: quoted so that no character of
    // it can change what the shell runs.
    static QString shellQuote(const QString &word);

    // ---- files and directories ----
    static bool getTempDirectory(QString &path);
    static bool getInstallerLockDir(QString &path);
    // Directory of the running executable.
    static QString applicationDirPath();
    static QString versionDirectoryPath();
    static bool createVersionDirectory();
    static bool readFileContents(const QString &path, void *&buffer, int &length);
    static bool readFile(QString &text, const QString &path);
    static bool readNonEmptyLines(const QString &path, QStringList &lines);
    static bool writeFile(const QString &text, const QString &path);
    // Atomic whole-file replacement of raw bytes; mode -1 keeps the
    // existing file's mode (new files get 0666 less the umask).
    static bool writeFileAtomic(const QByteArray &bytes, const QString &path, int mode = -1);
    static bool removeFile(const QString &path);
    static bool removeDirectory(const QString &path);
    static bool recreateDirectory(const QString &path);
    static bool copyFile(const QString &source, const QString &destination, bool removeFirst);
    static bool copyDirectoryFiles(const QString &source, const QString &destination,
                                   const QStringList &nameFilters, bool recursive,
                                   bool ownerExecutable, bool removeSource,
                                   const QStringList &exclusions, int timeoutMs);
    static void getDirectorySize(const QString &path, const QStringList &nameFilters,
                                 qint64 &total);
    static bool getFreeDiskSpace(const QString &path, quint64 &bytes);
    static bool stripEnclosingMarkers(QString &text, const QString &opening,
                                      const QString &closing);

    // ---- host facts ----
    static bool isNewerThanCurrentVersion(const QString &version);
    static bool isCurrentVersion(const QString &version);
    static bool isSelfUpdateRequired(const QString &componentPath);
    static void resetSelfUpdateCheck();
    static bool isRpmAtLeast412();
    static bool getOsInfo(QString &name, QString &version);
    static void detectServerGeneration();
    // Where detectServerGeneration reads the SMBIOS product name; the agent
    // sets it at start-up (the shared code knows no SMBIOS reader).
    static void setProductNameSource(std::function<QString()> source);
    static bool isOxaDriverLoaded();
    static int readRUXVersion(const QString &stagingDir, QStringList &versions);
    static bool removeRUXTempDirectory(bool useInstallerLockDir);
    static bool getLastBootTime(QDateTime &bootTime);

    // ---- mounting ----
    static void getCdromDevices(QStringList &drives);
    static int checkOxaVirtualMediaDevice(QString &drive);
    static int mountVirtualMedia(const QString &device);
    static bool unmountVirtualMedia(const QString &mountPath);

    // ---- instance locks, pid file, standard streams ----
    enum InstanceKind { ServiceInstance = 0, OnDemandInstance = 1 };
    static bool lockInstance(int kind);
    static bool lockFileForConcurrency(int kind);
    static int unlockInstance(int kind);
    static bool isInstanceRunning(int kind);
    static bool probeLockFile(int kind);
    static bool isOnDemandInstanceRunning();
    // The one place that names each lock file; empty when the lock
    // directory's parent cannot be reached.
    static QString instanceLockFilePath(int kind);
    // Deletes a lock file only while holding its lock, never one in use.
    static bool removeInstanceLockFile(int kind);
    // The REST call path's lock file, "oxarest.lock" in the given base
    // directory; empty when that directory does not exist.
    static QString restLockFilePath(const QString &baseDir);
    static bool isProcessAlive(int pid);
    static bool closeStandardFds();
    static QString servicePidFilePath();
    static bool writeLinuxServicePidToFile();
    static void deleteLinuxServicePidFile();
    // The pid of the running service from its pid file, only when that
    // process holds the service lock and runs "/svc"; a stale file is
    // removed and false returned.
    static bool readLiveServicePid(int &pid);
    static void gatherOfflineLogsOnExit(const QString &programDir, bool offline, bool redfish,
                                        bool miniIso);
    using OfflineLogGatherer =
        std::function<void(const QString &programDir, const QString &stagingDir,
                           const QString &status, bool redfish, bool miniIso)>;
    static void setOfflineLogGatherer(OfflineLogGatherer gatherer);
    static bool m_gatherLogsOnExit;

    // ---- ciphers, encodings, credential scrambling ----
    static bool aes256EncryptToHex(const QString &data, const QString &key, QString &out,
                                   bool hexInput);
    static bool aes256DecryptFromHex(const QString &data, const QString &key, QString &out,
                                     bool hexOutput);
    // True on failure.
    static bool aes128EncryptToHex(const QString &data, QString &out, const QString &key);
    // New texts from malloc(); the caller frees them (free()).
    static char *scrambleText(const char *text);
    static char *unscrambleText(const char *text);
    static QString generateUuid();
    static void maskUriCredentials(QString &text);
    static QString getLastPathComponent(const QString &text);
    static QString takeEnclosedText(QString &text, const QString &opening, const QString &closing);

    // ---- staging directory ----
    // The lexical rules for a staging directory value: absolute, no ".",
    // ".." or "//", no system directory, not the agent's own tree.
    static bool isStagingDirectoryAllowed(const QString &path);
    // Before the directory is created, filled or cleared: the value is
    // allowed and every existing component is a real directory owned by
    // root that no other user can change.
    static bool checkStagingDirectoryTree(const QString &path, QString &problem);

    // ---- status messages ----
    static void getMessageId(int statusId, QString &messageId);

private:
    static CTimeSource *timeSource();
};

// Reads one character from standard input with canonical mode and echo off.
int readRawChar();
