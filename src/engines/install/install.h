#pragma once

#include <QFileInfo>
#include <QString>
#include <QStringList>

// The component installer. It has no state: every operation is static, and
// the one instance its owner creates only stands for the installer's
// lifetime. The operations live in the library kivinstall.
class CInstall
{
public:
    CInstall() = default;
    virtual ~CInstall() = default;

    static constexpr const char *LOG_SOURCE = "src/install";

    // Installs one ".rpm" or ".deb" package from the directory (a firmware
    // package: installs it, runs its entry point with the arguments and
    // removes it again), or starts the agent's own package's installation
    // through a detached script whose process id is handed out (untouched
    // otherwise). 0 when a run finished (messageId says how: "Success",
    // "SystemResetRequired", "AlreadyUpToDate", "UpdateFailed",
    // "UpdateDependencyFailure"), 34 when the self-update was started, 96
    // when nothing ran to its end ("UpdateFailed", "UpdateInvalidOS").
    // A plain rpm's arguments may be changed for its second attempt. The
    // component log text is appended to logText; one audit record is
    // written. timeoutMs bounds each run's finish.
    // rpm and dpkg only ever see verifiedCopy, a private copy under a
    // plain name (CPackageCopy) the caller verified; without one the
    // installer makes its own copy of directory/fileName. fileName names
    // the component in logs, in its component log and for the firmware
    // rule, and must be a literal name.
    static int installComponent(const QString &directory, const QString &fileName,
                                QStringList &arguments, bool selfUpdate, QString &logText,
                                QString &messageId, qint64 &processId, int timeoutMs,
                                const QString &verifiedCopy = QString());

    // ---- runs and their judgement ----
    struct ChildOutcome {
        int exitCode = -1;
        bool crashed = false; // ended by a signal
    };
    enum class ChildRun { Finished, NotStarted, TimedOut };
    // Runs the program without a shell in its own process group, both
    // streams appended to the component log; started within 30 s and
    // finished within timeoutMs, or the group is killed and reaped.
    static ChildRun runChild(const QString &workingDir, const QString &program,
                             const QStringList &arguments, int timeoutMs, ChildOutcome &outcome);
    // Judges a finished run: package mode for rpm and dpkg themselves,
    // setup mode for an entry point. Sets retry for the exit codes that
    // earn a second attempt; a crashed child stays "UpdateFailed" with the
    // result code untouched.
    // The texts name the component as `name` (the package's own file name
    // when empty): the installed file may be a private copy.
    static void evaluateInstallResult(QString &result, const ChildOutcome &child, int &resultCode,
                                      bool &retry, bool packageMode, const QFileInfo &package,
                                      const QString &name = QString());
    static QString mapPackageExitCode(int value, int &resultCode);
    static QString mapSetupExitCode(int exitCode, int &resultCode);

    // ---- the component log ----
    // Opens a new entry of the shared component log before a run: 0, or 1
    // when its directory or the file could not be made or opened.
    static int prepareComponentLog(const QString &fileName);
    // The component log's newest entry with the installation-log banner in
    // front and control characters removed, or an error line when the
    // component wrote none.
    static QString readComponentLog(int returnCode, bool addReturnCodeLine);
    // The text into "<log directory>/localhost/<base name>.log"; true on
    // failure.
    static bool writeComponentLog(const QString &fileName, const QString &text);

    // ---- the self-update's record ----
    // What the deploy that started the agent's own update noted for the
    // new version's deploy-finish, one "key=value" line each; it outlives
    // the package manager's run and the staging directory.
    static constexpr const char *SELF_UPDATE_RECORD = "/usr/local/kiv/selfupdate.dat";
    // Appends a line to the record (made 0600 when absent, never through
    // a link); false when it could not be written.
    static bool noteSelfUpdate(const QString &key, const QString &value);
    // The last value noted for the key; empty when there is none.
    static QString selfUpdateNote(const QString &key);
    static void removeSelfUpdateRecord();
    // Private package copies an install left when its agent died: all
    // there are but the one a self-update's detached run installs from.
    // Only for a caller that knows no other agent process installs.
    static QStringList leftoverPackageCopies();
    static void removeLeftoverPackageCopies(const QStringList &copies);
    // The package manager's output of the detached run, beside the record.
    static constexpr const char *SELF_UPDATE_LOG = "/usr/local/kiv/selfupdate.log";
    // What became of the self-update the record speaks of.
    struct SelfUpdateOutcome {
        bool recorded = false; // the record names the package and its version
        bool running = false;  // the detached run has not ended
        bool ended = false;    // the run noted the package manager's exit status
        int exitStatus = -1;
        // The running agent is at the package's version or newer.
        bool installed = false;
        QString package; // the package's file name
        QString version; // the package's version and release, "V-R"
        // The package's own component-log entry: the run's output.
        QString log;
    };
    // The record's outcome. packagePath, the package the caller expects:
    // when the record names no version of it (an earlier version started
    // the run, or the record is of another package), its header is read.
    static SelfUpdateOutcome selfUpdateOutcome(const QString &packagePath = QString());
    // The package file's name, version and release as its header gives
    // them; false when they cannot be read.
    static bool packageIdentity(const QString &packagePath, bool deb, QString &name,
                                QString &version, QString &release);
    // A queued install's note, written before the package manager runs:
    // the component's file name and the package's identity from its header,
    // so that a walk that died before the item was written can tell whether
    // the package got installed. False when it could not be written.
    static bool noteQueuedInstall(const QString &fileName, const QString &packagePath, bool deb);
    // The note names this file name and the package database holds that
    // package at that very version and release. The note is removed.
    static bool takeQueuedInstallNote(const QString &fileName);
    // rpm's order of two versions: negative, 0 or positive as a < b, a == b,
    // a > b (digit runs by number, letter runs by text, digits above letters).
    static int compareVersions(const QString &a, const QString &b);

    // ---- package inspection ----
    // The setup program a firmware package lists: 0 with both outputs
    // set, 1 (outputs untouched) when there is none or the listing failed.
    static int findRpmEntryPoint(const QString &packagePath, QString &entryPointName,
                                 QString &entryPointLocation);
    static int findDebEntryPoint(const QString &packagePath, QString &entryPointName,
                                 QString &entryPointLocation);
    // True when the component description the package installed asks for a
    // reboot; false also when that cannot be told.
    static bool isRpmRebootRequired(const QString &packagePath);
    static bool isDebRebootRequired(const QString &packagePath);
    // The reboot value of "component.xml" in the directory, when it holds a
    // non-empty one; the value is left as it was otherwise.
    static void readRebootRequiredValue(const QString &directory, QString &value);
};
