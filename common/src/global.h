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
class QProcess;
class QProcessEnvironment;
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
    // "MINISOBRAMBLE" was 1 at start-up.
    static bool m_isMiniIsoMode;
    static CStopwatch m_stageTimer;

    // ---- logging set-up ----
    // True when "/var/tmp/kiv" exists or was created.
    [[nodiscard]] static bool createLogDirectory();
    // True; sets m_installDir (the path only, nothing is created).
    [[nodiscard]] static bool initInstallDirectory();
    // True; sets m_workingDir. The argument is ignored.
    [[nodiscard]] static bool setWorkingDirectory(const QString &ignored = QString());
    // The value of m_isServiceMode.
    static bool isServiceMode();
    // Creates the log directory and, when that worked, the logger.
    static void initLogging(const QString &applicationName);
    // Creates mp_logger and its log file unless it exists.
    static void initGlobalLogger(const QString &applicationName);
    // The file to log to in the directory, rotating to a new number.
    static QString getLogFilePath(const QString &directory, const QString &baseName);
    // Both end the logger; safe to call twice or without one.
    static void deleteGlobalLogger();
    static void closeLogger();

    // ---- console ----
#if defined(KIV_VARIANT_UTILITY)
    // The utility's build always ends the line.
    static void print(const QString &text);
    // One line: the time as "hh:mm:ss:zzz::", then the text.
    static void printWithTime(const QString &text);
#else
    // Standard output, with a line end when asked for.
    static void print(const QString &text, bool newline = false);
#endif
    // The line typed after the prompt; without echo for passwords.
    static QString readConsoleLine(const QString &prompt, bool echo);
    // The password typed, trimmed; "Password: " for an empty prompt.
    static QString promptPassword(const QString &prompt = QString());

    // ---- time seam ----
    // Sleeps through the time source, divided by the time scale.
    static void msleep(int milliseconds);
    // The interval msleep hands to nanosleep (after the time scale).
    static struct timespec sleepInterval(int milliseconds);
    // Sleeps ms in all (64 bits, divided by the time scale) as measured on
    // the monotonic clock, so a signal that ends one nanosleep does not
    // count as time slept. stopped is asked before each piece of at most a
    // second; false when it ended the wait early.
    static bool sleepFor(qint64 milliseconds, const std::function<bool()> &stopped = {});
    // A wait whose length comes from outside (source names where): at most
    // the cap (queue/max_wait_minutes, 60 unless set), a longer one cut
    // with a WARN; a stop request ends it. False when one did.
    static bool waitFromOutside(qint64 seconds, const QString &source);
    static void setOutsideWaitCapMinutes(qint64 minutes);
    // The service's stop request (SIGUSR1): safe in a signal handler.
    static void requestStop();
    static bool isStopRequested();
    // Local wall-clock time from the time source.
    static QDateTime currentDateTime();
    // Milliseconds on a clock that never jumps or wraps.
    static qint64 monotonicMs();
    // A time-out in milliseconds as it applies under the time scale.
    static qint64 scaledTimeout(qint64 milliseconds);
    // Test seams: replace the clock, and divide every sleep and time-out.
    static void setTimeSource(CTimeSource *source);
    static void setTimeScale(int divisor);
    static int timeScale();

    // ---- child processes ----
    // Runners: true when the child started within 30 s and finished within
    // the time-out, whatever its exit code; outputs are written only then.
    [[nodiscard]] static bool runProcess(const QString &workingDir, const QString &program,
                                         const QStringList &arguments, QByteArray &output,
                                         int finishTimeoutMs);
    [[nodiscard]] static bool runProcessMergedOutput(const QString &workingDir,
                                                     const QString &program,
                                                     const QStringList &arguments,
                                                     QByteArray &output, QByteArray &errorOutput,
                                                     int finishTimeoutMs);
    [[nodiscard]] static bool runProcessWithExitCode(const QString &workingDir,
                                                     const QString &program,
                                                     const QStringList &arguments,
                                                     QByteArray &output, QByteArray &errorOutput,
                                                     int &exitCode, int finishTimeoutMs);
    // The engine runner: the child leads its own process group, which
    // is killed whole at the time-out; only the last 64 KiB of each stream
    // is kept (a line logs what was cut). endsWithAgent: the child gets
    // SIGKILL when this process dies; otherwise its output goes to
    // unlinked files, so it can go on writing once this process is gone.
    // The input is in the child's pipe before started is told; launched is
    // told before the input is written.
    [[nodiscard]] static bool
    runProcessWithInput(const QString &workingDir, const QString &program,
                        const QStringList &arguments, const QByteArray &input, QByteArray &output,
                        QByteArray &errorOutput, int &exitCode, int finishTimeoutMs,
                        const QString &engineRootDir, bool shortName,
                        const std::function<void(qint64)> &started = {}, bool endsWithAgent = false,
                        const std::function<void(qint64)> &launched = {});
    // True when the child was launched; the pid is written then.
    // As runProcessWithExitCode, for a child of a query thread: it gets
    // SIGKILL when this process dies, and started is told its pid.
    [[nodiscard]] static bool runProcessEndingWithAgent(const QString &workingDir,
                                                        const QString &program,
                                                        const QStringList &arguments,
                                                        QByteArray &output, QByteArray &errorOutput,
                                                        int &exitCode, int finishTimeoutMs,
                                                        const std::function<void(qint64)> &started);
    [[nodiscard]] static bool startDetachedProcess(const QString &workingDir,
                                                   const QString &program,
                                                   const QStringList &arguments, qint64 &processId);
    // The environment of every outside program the agent starts: PATH
    // "/usr/sbin:/usr/bin:/sbin:/bin", LC_ALL and LANG "C", HOME root's home
    // from the password database, the offline markers and the virtual-NIC
    // address where the agent has them, and only the caller's variables
    // named in passed; nothing else of the caller's (the test bed's own pass
    // in a test build).
    static QProcessEnvironment childEnvironment(const QStringList &passed = QStringList());
    // Gives a child not yet started that environment, and an rpm child the
    // system's database explicitly; every runner calls it.
    static void prepareChild(QProcess &process, const QStringList &passed = QStringList());
    // The arguments naming the system's rpm database ("--dbpath" and the
    // path rpm uses in the agent's own environment), for a command line.
    static QStringList rpmDatabaseArguments();
    // The exit status, the ending signal's number, or 1.
    [[nodiscard]] static quint8 runSystemCommand(const QString &commandLine, bool log);
    // True only for exit code 0 with output; the output is stored even on
    // failure once the shell finished.
    [[nodiscard]] static bool executeCommand(const QString &commandLine, QByteArray &output);
    // True when the output file could be read.
    [[nodiscard]] static bool runCommandToFile(QString commandLine, QByteArray &contents,
                                               const QString &outputFile,
                                               const QStringList &ignored, bool deleteFile);
    // True when such a process runs (false also when the listing failed).
    static bool isProcessRunning(const QString &name);
    static bool isRUXServiceRunning();
    // True when the process listing could be read; the counts are set then.
    [[nodiscard]] static bool countAgentProcesses(int &serviceCount, int &commandCount);
    // True when an agent "/svc" instance runs.
    static bool isServiceInstanceRunning();
    // One word for a "sh -c" command line: quoted so that no character of
    // it can change what the shell runs.
    static QString shellQuote(const QString &word);

    // ---- files and directories ----
    // Both true; the path becomes "/tmp".
    static bool getTempDirectory(QString &path);
    static bool getInstallerLockDir(QString &path);
    // Directory of the running executable.
    static QString applicationDirPath();
    // The document directory "6_7_0_0" beside the program directory.
    static QString versionDirectoryPath();
    // True on FAILURE: false when the directory exists or was created.
    [[nodiscard]] static bool createVersionDirectory();
    // True on FAILURE. On success the buffer comes from malloc(), holds
    // length bytes and a NUL, and the caller frees it (free()).
    [[nodiscard]] static bool readFileContents(const QString &path, void *&buffer, int &length);
    // True when the file could be read; the text is the whole file.
    [[nodiscard]] static bool readFile(QString &text, const QString &path);
    // True on FAILURE: the file unreadable or no non-empty line appended.
    [[nodiscard]] static bool readNonEmptyLines(const QString &path, QStringList &lines);
    // True when the whole text (up to a NUL) is in place, atomically.
    [[nodiscard]] static bool writeFile(const QString &text, const QString &path);
    // Atomic whole-file replacement of raw bytes; mode -1 keeps the
    // existing file's mode (new files get 0666 less the umask).
    // True when written, synced and renamed.
    [[nodiscard]] static bool writeFileAtomic(const QByteArray &bytes, const QString &path,
                                              int mode = -1);
    // True when the file is gone afterwards (a missing one too).
    [[nodiscard]] static bool removeFile(const QString &path);
    // The whole of a regular file at path, opened without following a link
    // and without blocking (a FIFO), refused when it holds more than limit
    // bytes.
    [[nodiscard]] static bool readRegularFileBounded(const QString &path, qint64 limit,
                                                     QByteArray &bytes);
    // True when the tree was removed; a link is never followed.
    [[nodiscard]] static bool removeDirectory(const QString &path);
    // True when an existing directory was emptied or removed; it is made
    // again either way. False for a missing path.
    [[nodiscard]] static bool recreateDirectory(const QString &path);
    // True when the copy succeeded.
    [[nodiscard]] static bool copyFile(const QString &source, const QString &destination,
                                       bool removeFirst);
    // True when every file taken was copied; at the time-out, the last
    // file's outcome.
    [[nodiscard]] static bool copyDirectoryFiles(const QString &source, const QString &destination,
                                                 const QStringList &nameFilters, bool recursive,
                                                 bool ownerExecutable, bool removeSource,
                                                 const QStringList &exclusions, int timeoutMs);
    // True when each named file of source was copied into destination:
    // the names are plain names, never patterns, so the source directory
    // is not listed; no link is followed and no existing file replaced.
    [[nodiscard]] static bool copyNamedFiles(const QString &source, const QString &destination,
                                             const QStringList &names, bool ownerExecutable);
    // Adds the sizes of the matching files to total; no result.
    static void getDirectorySize(const QString &path, const QStringList &nameFilters,
                                 qint64 &total);
    // True when the free space could be read; bytes is written then.
    [[nodiscard]] static bool getFreeDiskSpace(const QString &path, quint64 &bytes);
    // True when the text left is not empty.
    [[nodiscard]] static bool stripEnclosingMarkers(QString &text, const QString &opening,
                                                    const QString &closing);

    // ---- host facts ----
    // True when the version is newer than 6.7.0.
    static bool isNewerThanCurrentVersion(const QString &version);
    // True when the version is 6.7.0 (any build).
    static bool isCurrentVersion(const QString &version);
    // True when the file is a later build of this version than installed.
    static bool isSelfUpdateRequired(const QString &componentPath);
    static void resetSelfUpdateCheck();
    static bool isRpmAtLeast412();
    // True when the system was recognised; on Ubuntu the name may be
    // written although the answer is false.
    [[nodiscard]] static bool getOsInfo(QString &name, QString &version);
    // Starts getOsInfo's package query on a thread of its own, so that the
    // child runs while the caller waits on the BMC; the next getOsInfo
    // takes its answer. Nothing on Ubuntu, where no child runs.
    static void prefetchOsInfo();
    // Waits for a query that prefetchOsInfo started and nothing took, and
    // drops it.
    static void dropOsInfoPrefetch();
    // Sets m_isMk10OrLater; no result.
    static void detectServerGeneration();
    // Where detectServerGeneration reads the SMBIOS product name; the agent
    // sets it at start-up (the shared code knows no SMBIOS reader).
    static void setProductNameSource(std::function<QString()> source);
    // True when the BMC channel driver module is loaded.
    static bool isOxaDriverLoaded();
    // Status id 77 (an engine of version 8 or later staged) or 78.
    [[nodiscard]] static int readRUXVersion(const QString &stagingDir, QStringList &versions);
    // True when there was nothing to remove or the removal succeeded.
    [[nodiscard]] static bool removeRUXTempDirectory(bool useInstallerLockDir);
    // True when the uptime could be read; bootTime is written then. Each
    // reading notes its text ("yyyyMMddhhmmss", local time, as the records
    // hold it) with this boot's id, so a recorded boot time can later be
    // told from a restart (restartSinceBootText).
    [[nodiscard]] static bool getLastBootTime(QDateTime &bootTime);
    // Whether the server restarted since the boot a record names by its
    // text: 1 it did (another boot id), 0 it did not (this boot's id, even
    // when the wall clock has moved the boot time since), -1 unknown here
    // (a text this host never noted, or no boot id): the caller falls back
    // to comparing times.
    [[nodiscard]] static int restartSinceBootText(const QString &text);
    // The kernel's id of this boot; false (id untouched) when unreadable.
    // Unlike the boot time it never moves with the wall clock.
    [[nodiscard]] static bool getBootId(QString &id);
    // "PID BOOTID TICKS": the process as it runs in this boot (ticks: its
    // start after the boot); empty when any part cannot be read.
    static QString processNote(qint64 pid);
    // True only while the very process a note names still runs: same boot,
    // same pid, same start. A note that cannot be parsed names nothing.
    [[nodiscard]] static bool isNotedProcessRunning(const QString &note);

    // ---- mounting ----
    // Replaces the list when the drive line is found; no result.
    static void getCdromDevices(QStringList &drives);
    // 0 when the drive is the BMC's virtual DVD (drive then "/dev/NAME"),
    // 1 otherwise.
    [[nodiscard]] static int checkOxaVirtualMediaDevice(QString &drive);
    // 1 only when the mount point could not be made; 0 also when the mount
    // itself failed.
    [[nodiscard]] static int mountVirtualMedia(const QString &device);
    // The same; failure is empty after a mount that worked, else why it
    // failed in mount's own words, as one printable line.
    [[nodiscard]] static int mountVirtualMedia(const QString &device, QString &failure);
    // Text from outside as one printable line of at most maxChars: line
    // breaks become "; ", other control characters "\xNN".
    static QString printableLine(const QString &text, int maxChars);
    // True when unmounted and the mount point removed.
    [[nodiscard]] static bool unmountVirtualMedia(const QString &mountPath);

    // ---- instance locks, pid file, standard streams ----
    enum InstanceKind { ServiceInstance = 0, OnDemandInstance = 1 };
    // True on FAILURE: another instance holds the lock or the file cannot
    // be used; false when this process now holds it.
    [[nodiscard]] static bool lockInstance(int kind);
    [[nodiscard]] static bool lockFileForConcurrency(int kind);
    // Always 0.
    static int unlockInstance(int kind);
    // True when another process holds the lock, or the file cannot be
    // opened (counted as running).
    [[nodiscard]] static bool isInstanceRunning(int kind);
    [[nodiscard]] static bool probeLockFile(int kind);
    [[nodiscard]] static bool isOnDemandInstanceRunning();
    // The work lock ("work.lock" beside "ondemand.lock"): whoever stages,
    // deploys, activates, verifies, recovers or walks the task queue holds
    // it, command or service, so two processes never drive one request.
    // True when this process holds it now (also when it already did);
    // false at once when another process holds it.
    [[nodiscard]] static bool lockWork();
    static void unlockWork();
    // True while this process holds the work lock.
    [[nodiscard]] static bool holdsWorkLock();
    static QString workLockFilePath();
    // The one place that names each lock file; empty when the lock
    // directory's parent cannot be reached.
    static QString instanceLockFilePath(int kind);
    // Deletes a lock file only while holding its lock, never one in use.
    // True when the file was removed; false for the holder itself.
    [[nodiscard]] static bool removeInstanceLockFile(int kind);
    // The REST call path's lock file, "oxarest.lock" in the given base
    // directory; empty when that directory does not exist.
    static QString restLockFilePath(const QString &baseDir);
    // True when a process of that pid exists; false for pid <= 0.
    static bool isProcessAlive(int pid);
    // Notes the pid with this boot's id and the process's start time, so a
    // recorded engine pid is never taken for a later process of that id.
    // A deploy run also notes when it started and its bound (milliseconds
    // of the boot clock), which a later agent holds it to.
    static bool recordEngineStart(qint64 pid, qint64 boundMs = 0);
    // True when the noted engine of that pid runs past the bound its note
    // gives.
    [[nodiscard]] static bool isRecordedEngineOverdue(int pid);
    // Removes the engine note of an earlier deploy.
    static void clearEngineStart();
    // The pid the engine note names, 0 without a whole note: the deploy
    // writes it before the pid reaches "VRRUXPID".
    [[nodiscard]] static int notedEnginePid();
    // True when the engine note names that pid (any, for 0) and the file
    // was written after the note: the output of that very run.
    [[nodiscard]] static bool isWrittenSinceEngineStart(int pid, const QString &path);
    // Ends the whole process group an engine run leads (SIGKILL) and waits
    // up to a few seconds for its leader to go.
    static void endEngineGroup(int pid);
    // The note of a dry or inventory run's process group, removed at its
    // end; a later agent ends a group it finds still alive.
    static void recordEngineGroup(qint64 pid);
    static void clearEngineGroup();
    static void endOrphanedEngineGroup();
    // The one test of a recorded engine pid ("VRRUXPID"): alive, an engine
    // program under it, and, when recordEngineStart noted that pid, the very
    // process it noted (same boot id, same start time).
    [[nodiscard]] static bool isRecordedEngineRunning(int pid);
    // True when standard input and output were closed.
    [[nodiscard]] static bool closeStandardFds();
    static QString servicePidFilePath();
    // True when the pid file was written.
    [[nodiscard]] static bool writeLinuxServicePidToFile();
    // A missing file is no error; no result.
    static void deleteLinuxServicePidFile();
    // The pid of the running service from its pid file, only when that
    // process holds the service lock and runs "/svc"; a stale file is
    // removed and false returned.
    [[nodiscard]] static bool readLiveServicePid(int &pid);
    static void gatherOfflineLogsOnExit(const QString &programDir, bool offline, bool redfish,
                                        bool miniIso);
    using OfflineLogGatherer =
        std::function<void(const QString &programDir, const QString &stagingDir,
                           const QString &status, bool redfish, bool miniIso)>;
    static void setOfflineLogGatherer(OfflineLogGatherer gatherer);
    static bool m_gatherLogsOnExit;

    // ---- ciphers, encodings, credential scrambling ----
    // True on success; out holds the hex of the AES-256 form.
    [[nodiscard]] static bool aes256EncryptToHex(const QString &data, const QString &key,
                                                 QString &out, bool hexInput);
    // True on success; a wrong key shows only through the padding rule.
    [[nodiscard]] static bool aes256DecryptFromHex(const QString &data, const QString &key,
                                                   QString &out, bool hexOutput);
    // True on FAILURE; out holds the hex of the AES-128 form on success.
    [[nodiscard]] static bool aes128EncryptToHex(const QString &data, QString &out,
                                                 const QString &key);
    // New texts from malloc(), null on failure; the caller frees them
    // (free()).
    [[nodiscard]] static char *scrambleText(const char *text);
    [[nodiscard]] static char *unscrambleText(const char *text);
    static QString generateUuid();
    // The one reading of a URI's user information (scheme in any case; a
    // user alone, a token or user and password): the scheme starts at
    // schemeStart, the user information at begin, and end is the "@" that
    // closes it (the last one: a password may hold "@" and "/"). False when
    // text holds no URI with user information.
    static bool findUriCredentials(const QString &text, int &schemeStart, int &begin, int &end);
    // The URI cut after its user information: credentials holds the scheme,
    // the user information and the "@", rest the host and path.
    static bool splitUriCredentials(const QString &uri, QString &credentials, QString &rest);
    // Replaces the user information of a URI with "<********>", in place;
    // the scheme is written in lower case.
    static void maskUriCredentials(QString &text);
    static QString getLastPathComponent(const QString &text);
    // The text between the markers; the text itself is emptied.
    static QString takeEnclosedText(QString &text, const QString &opening, const QString &closing);

    // ---- staging directory ----
    // The lexical rules for a staging directory value: absolute, no ".",
    // ".." or "//", no system directory, not the agent's own tree.
    [[nodiscard]] static bool isStagingDirectoryAllowed(const QString &path);
    // Before the directory is created, filled or cleared: the value is
    // allowed and every existing component is a real directory owned by
    // root that no other user can change.
    // True when safe; problem says why not.
    [[nodiscard]] static bool checkStagingDirectoryTree(const QString &path, QString &problem);
    // The agent empties or removes only a staging directory of its own: the
    // default one, one holding the marker ".kiv-staging" it leaves in what it
    // made, or, with adoptEmpty (root naming it on this host), an empty one.
    // Otherwise problem says "%1 is not a staging directory of this agent".
    // One that holds a mount point anywhere below is refused too, naming
    // it. Nothing is changed.
    [[nodiscard]] static bool isOwnStagingDirectory(const QString &path, QString &problem,
                                                    bool adoptEmpty = false);
    // True when no file system is mounted anywhere below path (a directory
    // or file there on another device or mount); otherwise problem names
    // the mount point. Links are not followed.
    [[nodiscard]] static bool checkNoMountPointBelow(const QString &path, QString &problem);
    // Leaves the marker (root, 0600) in a directory the agent made or filled.
    [[nodiscard]] static bool markStagingDirectory(const QString &path);
    // Before a staging directory is filled: the tree checks, the missing
    // components created, the directory the agent's own, and marked.
    [[nodiscard]] static bool prepareStagingDirectory(const QString &path, QString &problem);

    // ---- status messages ----
    // Sets messageId to "PREFIX.6.7.0.KEY" (the key may be empty).
    static void getMessageId(int statusId, QString &messageId);

private:
    static CTimeSource *timeSource();
};

// Reads one character from standard input with canonical mode and echo off.
int readRawChar();
