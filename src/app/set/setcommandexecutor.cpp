/*
 * Applies a list of numbered options to two stored documents, the agent namespace and the settings
 * namespace. Each option first passes a gate that looks at the stored deploy status, requestor and
 * mode; its setter then edits the documents held in Run and notes follow-up work there. After the
 * loop the settings document is written first and the agent document second, and only then are the
 * old staging tree deleted and the service registered or removed. List order matters: option 15
 * with "true" opens the gate for the self-update options that come after it. An import whose write
 * fails puts the earlier values back.
 */
#include "setcommandexecutor.h"

#include "engines/deploy/stagedfiles.h"
#include "engines/engine/vrruxadapter.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#define SET_LOG(level, message, kind)                                                              \
    KIV_LOG_AS(CSetCommandExecutor::LOG_SOURCE, (level), (message), (kind))

namespace {

// The first names the agent document and the second the settings document. They are used for
// reading and writing single members through the interface, while whole documents travel in Run.
const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);
// Each record in the parameter list carries an option number under the first key and its text
// under the second; execute skips a record where either cannot be read.
const QString kIndex = QStringLiteral("parameter_index");
const QString kValue = QStringLiteral("parameter_value");
const QString kOsAdministrator = QStringLiteral("OS Administrator");
const QString kStagingDirectory = QStringLiteral("StagingDirectory");
const QString kUpdateSubOperation = QStringLiteral("UpdateSubOperationAllowed");

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool oneOf(const QString &a, std::initializer_list<const char *> words)
{
    for (const char *word : words)
        if (same(a, word))
            return true;
    return false;
}

// A plain substring test, so one value can name several words with whatever separator:
// "downgrade,rewrite" holds both DOWNGRADE and REWRITE.
bool holds(const QString &a, const char *word)
{
    return a.contains(QLatin1String(word), Qt::CaseInsensitive);
}

bool endsInIng(const QString &status)
{
    // Groups the statuses of work in progress, such as "Staging" and "Installing". "Pending" has
    // the same ending although nothing runs yet, so callers have to except it themselves.
    return status.endsWith(QLatin1String("ing"), Qt::CaseInsensitive);
}

const char *trueFalse(bool value)
{
    return value ? "true" : "false";
}

// The directory with one trailing "/" (or more) dropped and "." parts
// resolved, as two spellings of one directory compare.
QString cleaned(const QString &path)
{
    // The path is cleaned as text only and links are not resolved: "/a/./b/" and "/a/b" become
    // equal, while a link and its target stay different.
    return QDir::cleanPath(path);
}

bool existsAsEntry(const QString &path)
{
    // lstat looks at the entry itself, so a link whose target is gone still counts as existing.
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// True when the directory holds any entry besides "." and ".."; hidden
// ones count. An unreadable directory counts as not empty.
bool holdsEntries(const QString &path)
{
    // With O_NOFOLLOW a link in the last place fails to open, and so counts as not empty like an
    // unreadable directory.
    const int fd =
        open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return true;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        // When fdopendir fails the descriptor still belongs to the caller; once it succeeds,
        // closedir closes it.
        close(fd);
        return true;
    }
    bool found = false;
    while (const struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        // Matches exactly "." and ".."; names such as ".x" or "..x" are real entries and go on.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        found = true;
        break;
    }
    closedir(dir);
    return found;
}

bool readDecimal(const QString &value, qint64 &number)
{
    // The whole trimmed text must be a decimal number that fits 64 bits: " 30 " gives 30, while
    // "30 min", "0x1e" and an empty text fail.
    bool ok = false;
    number = value.trimmed().toLongLong(&ok, 10);
    return ok;
}

// A staging tree may hold dot-files, which copyDirectoryFiles does not
// list: this pass copies every entry the target still lacks. Links and
// special files are skipped, never followed; modes keep the permission
// bits only.
bool copyMissingEntries(int sourceFd, int targetFd, int depth)
{
    // Bounds the recursion and the descriptors it holds open at each level. The root is depth 0,
    // so a directory at depth 65 makes the whole copy count as failed.
    if (depth > 64)
        return false;
    // closedir closes the descriptor its stream was made from. The walk reads through a duplicate,
    // so that sourceFd stays open for the calls relative to it and for the caller, who closes it.
    const int listFd = dup(sourceFd);
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            close(listFd);
        return false;
    }
    bool ok = true;
    while (const struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        struct stat st, existing;
        // A link is described as a link here, so it matches neither the directory nor the regular
        // file branch and is passed over. An entry that fails is remembered in ok and the walk
        // goes on with the rest.
        if (fstatat(sourceFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        const bool present = fstatat(targetFd, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
        if (S_ISDIR(st.st_mode)) {
            // A file or link that stands where the source has a directory is left alone and makes
            // the result false; nothing in the target is replaced.
            if (present && !S_ISDIR(existing.st_mode)) {
                ok = false;
                continue;
            }
            // Created with owner rights only while it is being filled; the source's mode follows
            // after the recursion, since a mode without write permission would keep an ordinary
            // user from adding the entries.
            if (!present && mkdirat(targetFd, name, 0700) != 0) {
                ok = false;
                continue;
            }
            // Both sides are opened again relative to their parents and without following links,
            // so a name swapped for a link since the check above fails here and does not lead out
            // of the tree.
            const int from =
                openat(sourceFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int to = openat(targetFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // ok stands last so that an earlier failure does not keep this subdirectory from being
            // copied.
            ok = from >= 0 && to >= 0 && copyMissingEntries(from, to, depth + 1) && ok;
            // A directory that was there before keeps its own mode. The mask drops the set-id and
            // sticky bits: 02775 becomes 0775.
            if (to >= 0 && !present)
                (void)fchmod(to, st.st_mode & 0777);
            if (from >= 0)
                close(from);
            if (to >= 0)
                close(to);
        } else if (S_ISREG(st.st_mode) && !present) {
            // Only files the target lacks get here; one that is present stays as it is, whatever
            // it contains.
            const int in = openat(sourceFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            // O_EXCL refuses a name that appeared after the check above, and 0600 keeps the
            // content private until the final mode is set.
            const int out =
                openat(targetFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            bool copied = in >= 0 && out >= 0;
            char buffer[65536];
            ssize_t n = 0;
            // A short write counts as a failure and ends the loop; it is not continued with the
            // remaining bytes.
            while (copied && (n = read(in, buffer, sizeof buffer)) > 0)
                copied = write(out, buffer, size_t(n)) == n;
            // n is 0 at the end of the file and -1 after a read error, so a file that could be
            // read only in part is not reported as copied.
            copied = copied && n == 0 && fchmod(out, st.st_mode & 0777) == 0;
            // close stands first in the expression so that it runs after a failure too. Its result
            // counts because some file systems report a write error only at that point.
            if (out >= 0)
                copied = close(out) == 0 && copied;
            if (in >= 0)
                close(in);
            ok = copied && ok;
        }
    }
    closedir(dir);
    return ok;
}

bool copyMissingEntries(const QString &source, const QString &target)
{
    // Only the two roots are opened by path; the walk below works relative to these descriptors.
    // If either cannot be opened the result is false and nothing is copied.
    const int from =
        open(QFile::encodeName(source).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int to = open(QFile::encodeName(target).constData(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok = from >= 0 && to >= 0 && copyMissingEntries(from, to, 0);
    if (from >= 0)
        close(from);
    if (to >= 0)
        close(to);
    return ok;
}

// The tree with its hidden entries (a staging tree may hold dot-files,
// which removeDirectory leaves); links inside are removed, not followed.
bool removeWholeTree(const QString &path)
{
    // The plain removal is tried first; the second way is needed only when it reports failure, as
    // with hidden entries left in the tree.
    if (CGlobal::removeDirectory(path))
        return true;
    // Only a real directory goes further. A link in its place, or a path that has vanished
    // meanwhile, ends with false and is not emptied.
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Empties the directory whole, then makes it again; it goes last.
    return CGlobal::recreateDirectory(path) && rmdir(QFile::encodeName(path).constData()) == 0;
}

// The namespace record of its class, holding the document's members.
HSharedPtr namespaceRecord(CHIntent *empty, const CHIntent &document)
{
    // The smart pointer takes over the object passed in, so callers hand in a fresh one and do not
    // delete it.
    HSharedPtr record(empty);
    // Read before the assignment and set again after it, so the record keeps the class name of its
    // own namespace and not the one the copied document came with.
    const QString className = record->className();
    *record = document;
    record->setClassName(className);
    return record;
}

} // namespace

// The working state of one execute run.
struct CSetCommandExecutor::Run {
    // The setters edit these two documents in memory. execute writes each of them as a whole once
    // the options are through, and only when its changed flag is set.
    HSharedPtr agent;
    HSharedPtr settings;
    bool agentChanged = false;
    bool settingsChanged = false;
    // Messages gathered by the setters, shown in this order after the option loop. The words
    // "Failed to set" in them also serve as the failure mark that execute counts, so a setter's
    // failure text has to keep them.
    QString firstText;
    QString secondText;
    // Set by a baseline change outside an import when the status is not pending. execute then sets
    // the status to Pending and the requestor to OS Administrator.
    bool resetRequest = false;
    // The service work waits in these two flags until the agent document is written. Registration
    // is looked at first, should both be set.
    bool registerService = false;
    bool removeService = false;
    // The old tree and the order to delete it, carried out only after the new path is stored.
    QString previousStagingDirectory;
    bool deletePrevious = false;
    // Holds 15 after a refused option and 16 after a malformed baseline address. Each document
    // write replaces it with its own code, so those two values reach the caller only when no write
    // follows.
    int result = 0;
};

// The three executors may be null: a missing registration or removal gives result 1 when it is
// needed, and a missing backup is skipped. The self-update flag starts false and is raised by
// option 15 in the list.
CSetCommandExecutor::CSetCommandExecutor(
    bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state, const HIntentList &parameters,
    CCommandExecutorSharedPtr registration, CCommandExecutorSharedPtr removal,
    CCommandExecutorSharedPtr backup, const QString &applicationPath, bool import)
    : CCommandExecutor(quietMode, secondQuiet, state), m_parameters(parameters),
      mp_registration(std::move(registration)), mp_removal(std::move(removal)),
      mp_backup(std::move(backup)), m_applicationPath(applicationPath), m_import(import),
      m_selfUpdate(false)
{
}

CSetCommandExecutor::~CSetCommandExecutor() = default;

void CSetCommandExecutor::setParameterList(const HIntentList &parameters)
{
    m_parameters = parameters;
}

QString CSetCommandExecutor::settingsString(const char *key) const
{
    // Asks the metadata interface and not the documents in Run that the setters are editing.
    return mp_kivMetaDataInterface->getString(kSettings, QLatin1String(key));
}

QString CSetCommandExecutor::agentString(const char *key) const
{
    return mp_kivMetaDataInterface->getString(kVrKiv, QLatin1String(key));
}

bool CSetCommandExecutor::isRedfish() const
{
    // Without a REST interface or adapter the answer is false, and options that need Redfish are
    // not applied.
    CRestInterface *rest = mp_kivMetaDataInterface->restInterface();
    return rest && rest->adapter() && rest->adapter()->isRedfish();
}

void CSetCommandExecutor::showError(const QString &text)
{
    // Shown at once and not gathered in Run, so the failure count over the texts does not see it;
    // for an option refused at the gate execute raises the counter itself.
    displayMessage(text, true, true, Error, 0);
}

// ---- the state gate ----

bool CSetCommandExecutor::isOptionAllowed(qint32 optionIndex, const QString &value)
{
    // Status and requestor are fetched once for all cases. The option's value matters only for the
    // mode (2) and the baseline (10); the other cases judge by state alone.
    const QString status = settingsString("RequestStatus");
    const QString requestor = agentString("OperationRequestor");
    const bool staging = same(status, "Staging");
    switch (optionIndex) {
    case 2:
        return isModeChangeAllowed(value);
    case 3:
        // "Staging" and "Installing" are refused because work is under way in the directory;
        // "Pending" has the same ending but is let through, as are "Staged" and "Idle".
        if (endsInIng(status) && !same(status, "Pending")) {
            showError(QStringLiteral("Failed to set StagingDirectory: Current deploy status is %1. "
                                     "Staging directory cannot be changed in this state.")
                          .arg(status));
            return false;
        }
        return true;
    case 4:
        if (staging) {
            showError(QStringLiteral(
                          "Failed to set ForceOptions: ForceOptions cannot be set in the %1 state")
                          .arg(status));
            return false;
        }
        return true;
    case 6:
        if (staging) {
            showError(QStringLiteral("Failed to set OptionalComponents: OptionalComponents cannot "
                                     "be set in the %1 state")
                          .arg(status));
            return false;
        }
        return true;
    case 10:
        // "None" takes the baseline away and is let through with a filled task queue. The staging
        // and requestor checks below still apply to it.
        if (!same(value, "None") && mp_kivMetaDataInterface->hasTaskQueueEntries()) {
            showError(
                QStringLiteral("Set baselineuri can be set only when Oxa task queue is empty"));
            return false;
        }
        if (staging) {
            showError(
                QStringLiteral("Failed to set Baseline URI: Baseline URI cannot be set in the "
                               "%1 state")
                    .arg(status));
            return false;
        }
        // The self-update flag counts only when option 15 came earlier in the list, so a backup
        // file has to name it before the baseline.
        if (m_selfUpdate || oneOf(requestor, {"OS Administrator", "Oxa Relay Pack"}))
            return true;
        showError(QStringLiteral(
            "Failed to set Baseline URI: Server is under Quarry control, Baseline URI cannot be "
            "changed. Contact your Quarry administrator to change baseline"));
        return false;
    case 12:
        // Refused without a message of its own; execute still counts the failure and sets result
        // 15.
        return !staging;
    // These options are open only during a self-update. Option 15 itself passes with "true"
    // because execute raises the flag just before it asks here.
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 22:
        return m_selfUpdate;
    case 21:
        if (staging || same(status, "Installing")) {
            SET_LOG(CLogger::INFO, QStringLiteral("Failed to set StageDeployOccuredViaMode \n"), 0);
            return false;
        }
        return true;
    case 24:
        // For the OS Administrator the states Staging and Installing fall through to the state
        // message at the end; the Quarry requestors get a message that names who is in control.
        if (same(requestor, "OS Administrator")) {
            if (!staging && !same(status, "Installing"))
                return true;
        } else if (oneOf(requestor, {"VRQuarry", "VRN Quarry"})) {
            showError(QStringLiteral("Setting enable Oxa queued update flag is not allowed when "
                                     "system is under %1 control. Contact your Quarry "
                                     "administrator to change the flag")
                          .arg(requestor));
            return false;
        }
        showError(QStringLiteral("Setting enable Oxa queued update flag is not allowed in state %1")
                      .arg(status));
        return false;
    default:
        // 0, 28 (the certificate goes another road) and unknown indices.
        return optionIndex > 0 && optionIndex <= 29 && optionIndex != 28;
    }
}

bool CSetCommandExecutor::isModeChangeAllowed(const QString &newMode)
{
    // The tests run from general to special: the same mode, then the states in which a change is
    // free, then a table by current mode, and last the exception for a self-update.
    const QString current = agentString("Mode");
    const QString status = settingsString("RequestStatus");
    // Allowed in any state, because setMode still has work to do here: it starts a disabled
    // service or tells the user that the mode is already set.
    if (sameText(newMode, current))
        return true;
    const bool onDemand = same(current, "ondemand");
    // An automatic mode may be left freely while idle. On demand with "Idle" passes the next test,
    // as that word does not end in "ing".
    if (!onDemand && same(status, "Idle"))
        return true;
    // From on demand, "Staged" or "Pending" lets the change pass, while "Staging" and "Installing"
    // stop it.
    if (onDemand && (same(status, "Pending") || !endsInIng(status)))
        return true;

    bool allowed = false;
    if (same(current, "autostage")) {
        // Leaving automatic staging for on demand waits for a running stage to end; going on to
        // one of the deploy modes is possible in any state.
        if (same(newMode, "ondemand"))
            allowed = !same(status, "Staging");
        else if (oneOf(newMode, {"AutoDeploy", "AutoDeployReboot"}))
            allowed = true;
    } else if (same(current, "autodeploy")) {
        // Only resting states are listed, where a step has finished, failed or not begun. "Staged"
        // is not among them, so the mode stays put while staged components wait for their
        // deployment.
        if (oneOf(newMode, {"ondemand", "AutoStage", "AutoDeployReboot"}))
            allowed =
                oneOf(status, {"Pending", "StageFailed", "InstallFailed", "InstalledPendingReboot",
                               "Activated", "ActivateFailed", "Scheduled", "ScheduleFailed"});
    } else if (same(current, "autodeployreboot")) {
        // The same list without InstalledPendingReboot: with that status AutoDeploy may change to
        // on demand and AutoDeployReboot may not.
        if (oneOf(newMode, {"ondemand", "AutoStage", "AutoDeploy"}))
            allowed = oneOf(status, {"Pending", "StageFailed", "InstallFailed", "Activated",
                                     "ActivateFailed", "Scheduled", "ScheduleFailed"});
    }
    if (allowed)
        return true;
    // A self-update deploying the agent carries its mode over.
    if (mp_kivMetaDataInterface->getBool(kVrKiv, QStringLiteral("IsSelfUpdate")) &&
        same(status, "Installing"))
        return true;
    displayMessage(QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state")
                       .arg(current, newMode, status),
                   true, true, Warning, 0);
    return false;
}

// ---- execute ----

int CSetCommandExecutor::execute()
{
    Run run;
    // Both documents are needed whatever the options are, since the copies taken from them below
    // serve to undo an import.
    run.agent = mp_kivMetaDataInterface->getKIVData();
    run.settings = mp_kivMetaDataInterface->getKIVSettingsData();
    if (!run.agent || !run.settings) {
        showError(QStringLiteral("Failed to read KIV settings"));
        return 1;
    }
    // What an import that fails halfway puts back.
    const CHIntent agentBefore(*run.agent), settingsBefore(*run.settings);

    // A new staging directory copies and deletes the tree a stage, deploy
    // or queue walk works in: like them it waits for none and holds the
    // work lock, from its state check to the old tree's removal.
    struct WorkLock {
        // True only when this run took the lock itself; a lock that was already held on entry is
        // left to its holder. The destructor covers each return below.
        bool taken = false;
        ~WorkLock()
        {
            if (taken)
                CGlobal::unlockWork();
        }
    } workLock;
    // The list is searched before the loop because the lock has to be held before the first state
    // check, wherever option 3 stands in it.
    const bool movesStaging =
        std::any_of(m_parameters.cbegin(), m_parameters.cend(), [](const HSharedPtr &record) {
            bool ok = false;
            return record && record->getLongLong(kIndex, ok) == 3 && ok;
        });
    if (movesStaging && !CGlobal::holdsWorkLock()) {
        // Gives up at once and does not wait. No option has been applied yet, so the command can
        // simply be repeated.
        if (!CGlobal::lockWork()) {
            const QString busy = QStringLiteral(
                "KIV service is busy with an update. Please retry the command later.");
            displayMessage(busy, true, true, Information, 0);
            return 1;
        }
        workLock.taken = true;
    }

    // Counts the records whose number and text could both be read, and how many of those had no
    // effect. Equal counts above zero turn the result into a failure at the end.
    int options = 0;
    int failedOptions = 0;
    // The setters report through their texts, so an option has failed when this number grows
    // across its call: one occurrence before and two after marks it.
    const auto failureCount = [](const Run &r) {
        const QLatin1String failed("Failed to set");
        return r.firstText.count(failed) + r.secondText.count(failed);
    };
    for (const HSharedPtr &record : m_parameters) {
        if (!record)
            continue;
        bool ok = false;
        const qint64 index = record->getLongLong(kIndex, ok);
        if (!ok)
            continue;
        const QString value = record->getString(kValue, ok);
        // Must come before the gate, which lets option 15 through only with the flag raised. From
        // here on it also holds for the options that follow.
        if (index == 15 && same(value, "true"))
            m_selfUpdate = true;
        if (!ok)
            continue;
        ++options;
        // A refused option does not stop the command; the remaining ones are still tried.
        if (!isOptionAllowed(qint32(index), value)) {
            run.result = 15;
            ++failedOptions;
            continue;
        }
        if (index == 10 && !same(value, "None")) {
            // Only the form of the address is checked, without regard to case: an http or https
            // address that ends in ".ISO" passes, while a local path or an ftp address ends with
            // result 16.
            const bool scheme = value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                                value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
            if (!scheme || !value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive)) {
                showError(QStringLiteral("Argument value provided is invalid %1").arg(index));
                run.result = 16;
                ++failedOptions;
                continue;
            }
        }
        const int failuresBefore = failureCount(run);
        applyOption(run, qint32(index), value);
        if (failureCount(run) > failuresBefore)
            ++failedOptions;
    }
    // A command none of whose options took effect is no success.
    const bool nothingSet = options > 0 && failedOptions == options;

    // Shown before anything is written, so a write error reported further down may follow lines
    // that say a value was set.
    displayMessage(run.firstText, false, true, Information, 0);
    displayMessage(run.secondText, false, true, Information, 0);

    // An import applies all or nothing (its values were checked when the
    // file was read): after a failed write the documents written before it
    // are put back, host and BMC alike. The failed one is written back too,
    // for a BMC write that failed after its host document was written.
    bool settingsWritten = false, agentWritten = false;
    // Null as long as no document write has failed; otherwise the name of the document, which also
    // goes into the message to the user.
    const char *failedHalf = nullptr;
    // Does nothing outside an import or without a failure. Example: the settings are written and
    // the agent write fails; both documents are then written back, the settings because they had
    // changed and the agent because its write may have got halfway.
    auto undoImport = [&]() {
        if (!m_import || !failedHalf)
            return;
        const bool settingsBack =
            settingsWritten || run.resetRequest || qstrcmp(failedHalf, "settings") == 0;
        const bool agentBack =
            agentWritten || run.resetRequest || qstrcmp(failedHalf, "agent") == 0;
        bool restored = true;
        if (settingsBack) {
            const int code = mp_kivMetaDataInterface->setKIVSettingsData(
                namespaceRecord(new CVRToolsSettingsNS(), settingsBefore));
            // A second failure of the document whose write had just failed does not count here.
            // Only one that had been written and cannot be put back makes the import "applied in
            // part".
            restored = restored && (code == 0 || qstrcmp(failedHalf, "settings") == 0);
        }
        if (agentBack) {
            const int code =
                mp_kivMetaDataInterface->setKIVData(namespaceRecord(new CVRToolsNS(), agentBefore));
            restored = restored && (code == 0 || qstrcmp(failedHalf, "agent") == 0);
        }
        showError(restored ? QStringLiteral("Import not applied: writing the %1 namespace failed; "
                                            "the values before the import were put back")
                                 .arg(QLatin1String(failedHalf))
                           : QStringLiteral("Import applied in part: writing the %1 namespace "
                                            "failed and the values before the import could not "
                                            "all be put back")
                                 .arg(QLatin1String(failedHalf)));
    };

    bool writesFailed = false;
    if (run.settingsChanged) {
        const HSharedPtr record = namespaceRecord(new CVRToolsSettingsNS(), *run.settings);
        // From here on the write's own code is the result, in place of one left by a refused
        // option.
        run.result = mp_kivMetaDataInterface->setKIVSettingsData(record);
        settingsWritten = run.result == 0;
        if (run.result != 0) {
            showError(QStringLiteral("Failed to write into KIV settings namespace"));
            failedHalf = "settings";
            // An ordinary failure ends the command here, before the agent document is touched, so
            // the two namespaces are not changed one without the other.
            if (!run.resetRequest) {
                undoImport();
                return run.result;
            }
            // With a reset requested the run goes on to set the requestor. This flag keeps the
            // agent document from being written, and the write's code is still returned at the
            // end.
            writesFailed = true;
        } else if (run.resetRequest) {
            // Comes after the document write on purpose: the whole document still carries the
            // status read at the start and would overwrite Pending.
            if (mp_kivMetaDataInterface->setString(kSettings, QStringLiteral("RequestStatus"),
                                                   QStringLiteral("Pending")) == 0)
                SET_LOG(CLogger::INFO, QStringLiteral("Install state set to pending"), 7);
            else
                SET_LOG(CLogger::ERROR, QStringLiteral("Failed to set deploy state to pending"), 0);
        }
    }

    if (!writesFailed && run.agentChanged) {
        const HSharedPtr record = namespaceRecord(new CVRToolsNS(), *run.agent);
        run.result = mp_kivMetaDataInterface->setKIVData(record);
        agentWritten = run.result == 0;
        if (run.result != 0) {
            showError(QStringLiteral("Failed to write into KIV namespace"));
            failedHalf = "agent";
            if (!run.resetRequest) {
                undoImport();
                return run.result;
            }
            writesFailed = true;
        } else {
            // Follows the successful write, so the old tree is deleted only when the stored path
            // already names the new one.
            if (run.deletePrevious)
                removePreviousDirectory(run.previousStagingDirectory);
            // The executor's result becomes that of the command; one that is needed but was not
            // supplied counts as 1. After a failure here the new mode stays stored and the backup
            // below is not made.
            if (run.registerService)
                run.result = mp_registration ? mp_registration->execute() : 1;
            else if (run.removeService)
                run.result = mp_removal ? mp_removal->execute() : 1;
        }
    }

    if (run.resetRequest) {
        // Written as a single member after the agent document, which still holds the requestor
        // read at the start. A failure is logged but leaves the result alone, and DirectDeploy is
        // cleared only when the requestor could be set.
        if (mp_kivMetaDataInterface->setString(kVrKiv, QStringLiteral("OperationRequestor"),
                                               kOsAdministrator) != 0) {
            SET_LOG(CLogger::ERROR,
                    QStringLiteral("Unable to set operation requestor to OS Administrator"), 0);
        } else {
            SET_LOG(CLogger::INFO, QStringLiteral("Set operation requestor to OS Administrator"),
                    0);
            (void)mp_kivMetaDataInterface->setBool(kSettings, QStringLiteral("DirectDeploy"),
                                                   false);
        }
    }

    undoImport();
    if (run.result != 0)
        return run.result;
    // Catches failures that left no code behind. A polling interval of 1 as the only option adds
    // its failure text, changes no document and leaves the result 0, yet the command returns 1. An
    // empty list has no options and is not a failure.
    if (nothingSet)
        return 1;
    // The backup is made only after success, and its own result does not change that of the
    // command.
    if (mp_backup)
        (void)mp_backup->execute();
    return 0;
}

void CSetCommandExecutor::removePreviousDirectory(const QString &path)
{
    // A first-time setting has no previous directory, and one that is already gone needs no work;
    // neither is reported.
    if (path.isEmpty() || !existsAsEntry(path))
        return;
    // Emptied as root: only a tree no one else could have redirected.
    QString problem;
    // Ownership is asked only after the tree check has passed, so problem holds the reason of the
    // check that refused.
    const bool safe = CGlobal::checkStagingDirectoryTree(cleaned(path), problem) &&
                      CGlobal::isOwnStagingDirectory(cleaned(path), problem);
    if (!safe)
        SET_LOG(CLogger::ERROR, problem, 0);
    // A tree that cannot be removed is reported and stays; the new directory is already stored, so
    // the command's result does not change.
    if (safe && removeWholeTree(cleaned(path)))
        displayMessage(QStringLiteral("Previous staging directory %1 deleted").arg(path), true,
                       true, Information, 0);
    else
        showError(QStringLiteral("Failed to remove previous staging directory %1").arg(path));
}

// ---- the setters ----

void CSetCommandExecutor::applyOption(Run &run, qint32 index, const QString &value)
{
    // Expects an option that the gate has let through. A changed flag is raised only after a
    // member was really set, so an option without effect causes no write.
    CHIntent &agent = *run.agent;
    CHIntent &settings = *run.settings;
    qint64 number = 0;
    switch (index) {
    case 1:
        // Text that is not a number gets the same message as one out of range. Both limits belong
        // to the range: 2 and 1440 pass, 1 and 1441 do not.
        if (!readDecimal(value, number) || number < 2 || number > 1440) {
            run.secondText +=
                QStringLiteral("Failed to set PollingIntervalInMinutes: Value given is "
                               "out of range (%1-%2)\n")
                    .arg(2)
                    .arg(1440);
        } else if (agent.setLongLong(QStringLiteral("PollingIntervalInMinutes"), number)) {
            run.secondText += QStringLiteral("Set PollingIntervalInMinutes : %1\n").arg(number);
            run.agentChanged = true;
        }
        break;
    case 2: {
        // A copy, because the rule for restored backups may replace the mode before it is set.
        QString mode = value;
        applyModeBackupRule(run, mode);
        if (setMode(run, mode))
            run.agentChanged = true;
        break;
    }
    case 3:
        if (agent.hasMember(kStagingDirectory)) {
            bool ok = false;
            const QString current = agent.getString(kStagingDirectory, ok);
            if (setStagingDirectory(run, current, value))
                run.agentChanged = true;
        }
        break;
    case 4:
    case 6:
        if (setWords(run, index, value))
            run.settingsChanged = true;
        break;
    case 5:
        if (setBoolean(run, QStringLiteral("IgnoreWarnings"), value, "IgnoreWarnings"))
            run.settingsChanged = true;
        break;
    case 7:
        if (setRebootOptions(run, value, QString(), -1))
            run.settingsChanged = true;
        break;
    case 8:
        if (setRebootOptions(run, QString(), value, -1))
            run.settingsChanged = true;
        break;
    case 9:
        // A negative delay has to stop here: setRebootOptions takes one as "not given" and would
        // report success without a change.
        if (!readDecimal(value, number) || number < 0)
            run.firstText += QStringLiteral("Failed to set RebootOptions\n");
        else if (setRebootOptions(run, QString(), QString(), number))
            run.settingsChanged = true;
        break;
    case 10: {
        // Two separate statements, so the sub-operation is set to "Ignore" even when the baseline
        // part reports failure; either one is reason enough to write the settings.
        const bool set = setBaseline(run, value, false);
        const bool ignore = settings.setString(kUpdateSubOperation, QStringLiteral("Ignore"));
        if (set || ignore)
            run.settingsChanged = true;
        break;
    }
    case 11:
        if (setBoolean(run, QStringLiteral("SaveLogs"), value, "SaveLogs"))
            run.settingsChanged = true;
        break;
    case 12:
        // Zero is a valid count; both limits belong to the range.
        if (!readDecimal(value, number) || number < 0 || number > 10) {
            run.secondText +=
                QStringLiteral(
                    "Failed to set StageRetryCount: Value given is out of range (%1-%2)\n")
                    .arg(0)
                    .arg(10);
        } else if (settings.setLongLong(QStringLiteral("StageRetryCount"), number)) {
            run.secondText += QStringLiteral("Set StageRetryCount: %1\n").arg(number);
            run.settingsChanged = true;
        }
        break;
    case 13:
        if (setBoolean(run, QStringLiteral("TpmByPassFlag"), value, "TpmByPassFlag"))
            run.settingsChanged = true;
        break;
    case 14:
        if (agent.setString(QStringLiteral("OperationRequestor"), value))
            run.agentChanged = true;
        // Handing control to the OS Administrator also resets the permitted sub-operation, so this
        // one option can change both documents.
        if (sameText(value, kOsAdministrator) &&
            settings.setString(kUpdateSubOperation, QStringLiteral("Ignore")))
            run.settingsChanged = true;
        break;
    case 15:
        // A word other than true or false is passed over without a message, and the stored flag
        // keeps its value.
        if ((same(value, "true") || same(value, "false")) &&
            agent.setBool(QStringLiteral("IsSelfUpdate"), same(value, "true")))
            run.agentChanged = true;
        break;
    case 16:
        if (agent.setString(QStringLiteral("SelfUpdateStatus"), value))
            run.agentChanged = true;
        break;
    case 17:
        if (agent.setString(QStringLiteral("KIVCompName"), value))
            run.agentChanged = true;
        break;
    case 18:
        if (readDecimal(value, number) && agent.setLongLong(QStringLiteral("VRRUXPID"), number))
            run.agentChanged = true;
        break;
    case 19:
        if (settings.setString(QStringLiteral("RequestStatus"), value))
            run.settingsChanged = true;
        break;
    case 20:
        if (settings.setString(QStringLiteral("UriBaselineVersion"), value))
            run.settingsChanged = true;
        break;
    case 21:
        SET_LOG(CLogger::INFO, QStringLiteral("Setting occuredmode=%1").arg(value), 0);
        if (settings.setString(QStringLiteral("InstallOrStageOccurredViaMode"), value))
            run.settingsChanged = true;
        break;
    case 22:
        SET_LOG(CLogger::INFO, QStringLiteral("Setting autoVerify=%1").arg(value), 0);
        if (agent.setString(QStringLiteral("Verify"), value))
            run.agentChanged = true;
        break;
    case 23: {
        // A configuration file hands the word as written ("yes" too).
        const bool allowed = oneOf(value.trimmed(), {"TRUE", "YES", "1"});
        // Other words are not refused: "on" or "no" both store false and are reported as such.
        if (settings.setBool(QStringLiteral("RebootAllowed"), allowed)) {
            run.firstText += QStringLiteral("Successfully set reboot allowed flag to : %1")
                                 .arg(QLatin1String(trueFalse(allowed)));
            run.settingsChanged = true;
        } else {
            run.firstText += QStringLiteral("Failed to set reboot allowed flag to : %1")
                                 .arg(QLatin1String(trueFalse(allowed)));
        }
        break;
    }
    case 24:
        if (setQueuedUpdates(run, value))
            run.settingsChanged = true;
        break;
    case 27: {
        // A word other than "true" turns the flag off.
        const bool direct = same(value, "true");
        SET_LOG(CLogger::INFO, QStringLiteral("Setting DIRECT_DEPLOY=%1").arg(direct ? 1 : 0), 0);
        if (settings.setBool(QStringLiteral("DirectDeploy"), direct))
            run.settingsChanged = true;
        break;
    }
    case 29:
        SET_LOG(CLogger::INFO, QStringLiteral("Setting updatesuboperationallowed = %1").arg(value),
                0);
        if (settings.setString(kUpdateSubOperation, value))
            run.settingsChanged = true;
        break;
    default:
        // 25 and 26: the credentials road of the command line has them.
        break;
    }
}

bool CSetCommandExecutor::setBoolean(Run &run, const QString &key, const QString &value,
                                     const char *name)
{
    const QString label = QLatin1String(name);
    // Strict, unlike the reboot flag of option 23: "yes" or "1" ends in the failure text, as does
    // an empty value.
    if (!value.isEmpty() && (same(value, "true") || same(value, "false"))) {
        const bool flag = same(value, "true");
        if (run.settings->setBool(key, flag)) {
            run.firstText += QStringLiteral("Set %1: %2\n")
                                 .arg(label, flag ? QLatin1String("True") : QLatin1String("False"));
            return true;
        }
    }
    run.firstText += QStringLiteral("Failed to set %1\n").arg(label);
    return false;
}

bool CSetCommandExecutor::setWords(Run &run, qint32 index, const QString &value)
{
    const bool force = index == 4;
    const QString label =
        force ? QStringLiteral("ForceOptions") : QStringLiteral("OptionalComponents");
    // For the force options the name shown to the user and the member in the settings differ; for
    // the components they are the same.
    const QString childName =
        force ? QStringLiteral("InstallationOptions") : QStringLiteral("OptionalComponents");
    const QString failure = QStringLiteral("Failed to set %1\n").arg(label);
    bool ok = false;
    // An empty value skips the lookup and shares the failure path with a missing child, so the
    // document stays unchanged.
    const HSharedPtr child =
        value.isEmpty() ? HSharedPtr() : run.settings->getHIntent(childName, ok);
    if (!child) {
        run.firstText += failure;
        return false;
    }
    // word is what is searched for in the user's text, and members are the flags it switches on;
    // ALL stands for four of them.
    struct Word {
        const char *word;
        QStringList members;
    };
    const QList<Word> words =
        force ? QList<Word>{{"DOWNGRADE", {QStringLiteral("Downgrade")}},
                            {"REWRITE", {QStringLiteral("Rewrite")}},
                            {"FIRMWARE", {QStringLiteral("FirmwareOnly")}},
                            {"SOFTWARE", {QStringLiteral("SoftwareOnly")}},
                            {"ALL",
                             {QStringLiteral("Downgrade"), QStringLiteral("Rewrite"),
                              QStringLiteral("FirmwareOnly"), QStringLiteral("SoftwareOnly")}}}
              : QList<Word>{{"AXQ", {QStringLiteral("AXQ")}},
                            {"SNMP", {QStringLiteral("SNMP")}},
                            {"WBEM", {QStringLiteral("WBEM")}}};
    // The later expressions put written last, so the remaining members are still set after one has
    // failed.
    bool written = true;
    // Words only switch flags on, and what was set before stays. With Downgrade stored as true,
    // the value "REWRITE" leaves both true; "None" is needed to clear them.
    for (const Word &w : words) {
        if (!holds(value, w.word))
            continue;
        for (const QString &member : w.members)
            written = child->setBool(member, true) && written;
    }
    // Runs after the words, so "DOWNGRADE,NONE" ends with the flags off. For the force options the
    // five words list eight members, which the duplicate check brings down to four.
    if (holds(value, "None")) {
        QStringList all;
        for (const Word &w : words)
            for (const QString &member : w.members)
                if (!all.contains(member))
                    all << member;
        for (const QString &member : all)
            written = child->setBool(member, false) && written;
    }
    // The child's changes count only once it is put back into the settings document.
    if (!written || !run.settings->setHIntent(childName, child, false)) {
        run.firstText += failure;
        return false;
    }
    const QString status = settingsString("RequestStatus");
    QString text = QStringLiteral("Set %1: %2\n").arg(label, value);
    // A finished stage was made with the old options, hence the advice to stage again. In the
    // pending state no hint is added, because nothing has been staged yet.
    if (same(status, "staged"))
        text += force ? QStringLiteral("Current deploy status is staged. For force options to take "
                                       "effect reissue the stage command\n")
                      : QStringLiteral("Current deploy status is staged. For OptionalComponents to "
                                       "take effect reissue the stage command\n");
    else if (!same(status, "pending"))
        text += force ? QStringLiteral(
                            "Force options will take effect during next stage/deploy operation\n")
                      : QStringLiteral("OptionalComponents settings will take effect during next "
                                       "stage/deploy operation\n");
    run.firstText += text;
    return true;
}

bool CSetCommandExecutor::setRebootOptions(Run &run, const QString &action, const QString &message,
                                           qint64 delay)
{
    // An empty action or message and a negative delay mean "not given". Options 7, 8 and 9 each
    // pass one real value, so the other two members of the child keep theirs.
    bool ok = false;
    const HSharedPtr child = run.settings->getHIntent(QStringLiteral("RebootOptions"), ok);
    bool written = bool(child);
    QString text;
    if (written && !action.isEmpty()) {
        written = child->setString(QStringLiteral("Action"), action);
        text += QStringLiteral("Set RebootAction: %1\n").arg(action);
    }
    if (written && !message.isEmpty()) {
        written = child->setString(QStringLiteral("RebootMessage"), message);
        text += QStringLiteral("Set RebootMessage: %1\n").arg(message);
    }
    if (written && delay >= 0) {
        written = child->setLongLong(QStringLiteral("DelaySeconds"), delay);
        text += QStringLiteral("Set RebootDelay: %1\n").arg(delay);
    }
    if (written)
        written = run.settings->setHIntent(QStringLiteral("RebootOptions"), child, false);
    if (!written) {
        run.firstText += QStringLiteral("Failed to set RebootOptions\n");
        return false;
    }
    // The text is held back until the child is stored, so a failure shows only the failure line
    // and no "Set" line before it.
    run.firstText +=
        text + QStringLiteral("RebootOptions settings will take effect during the next activation "
                              "operation\n");
    return true;
}

bool CSetCommandExecutor::setBaseline(Run &run, const QString &value, bool internalForm)
{
    CHIntent &settings = *run.settings;
    // Cleared first, so that with several baseline changes in one list the last one decides.
    run.resetRequest = false;
    if (!settings.setString(QStringLiteral("UriBaseline"), value)) {
        run.firstText += QStringLiteral("Failed to set Baseline URI\n");
        return false;
    }
    bool outcome = true;
    // Shown without the credentials; stored with them.
    QString shown = value;
    CGlobal::maskUriCredentials(shown);
    run.firstText += QStringLiteral("Set Baseline URI: %1\n").arg(shown);

    const QString status = settingsString("RequestStatus");
    const QString mode = agentString("Mode");
    // A new baseline sends the deploy cycle back to its start: the version noted with the old one
    // is emptied, and execute sets the status to Pending. An import skips this because it restores
    // version and status as they were saved, and the internal call only removes the baseline.
    if (!internalForm && !same(status, "pending") && !m_import) {
        run.resetRequest = true;
        outcome = settings.setString(QStringLiteral("UriBaselineVersion"), QString());
        SET_LOG(CLogger::INFO,
                outcome ? QStringLiteral("Cleared Baseline version")
                        : QStringLiteral("Failed to clear Baseline version"),
                0);
        run.firstText +=
            mode.startsWith(QLatin1String("Auto"), Qt::CaseInsensitive)
                ? QStringLiteral("The Mode is already set to Auto. Service will pick up the new "
                                 "baseline setting automatically\n")
                : QStringLiteral(
                      "Issue stage/deploy/deployreboot command for the new baseline setting to "
                      "take effect\n");
    }
    // A baseline image and the BMC's queued updates exclude each other.
    if (!same(value, "None") &&
        mp_kivMetaDataInterface->getBool(kSettings, QStringLiteral("EnableOxaQueuedUpdates"))) {
        outcome = settings.setBool(QStringLiteral("EnableOxaQueuedUpdates"), false);
        SET_LOG(CLogger::INFO,
                outcome ? QStringLiteral("Succesfully disabled enableoxaqueuedupdates flag")
                        : QStringLiteral("Failed to disable enableoxaqueuedupdates flag"),
                0);
    }
    return outcome;
}

bool CSetCommandExecutor::setQueuedUpdates(Run &run, const QString &value)
{
    if (!isRedfish()) {
        run.firstText += QStringLiteral("Set enable Oxa queued flag is valid only on systems Mk10 "
                                        "and above");
        return false;
    }
    const bool enable = same(value, "TRUE");
    const bool written = run.settings->setBool(QStringLiteral("EnableOxaQueuedUpdates"), enable);
    run.firstText += (written ? QStringLiteral("Successfully set Enable Oxa queued update to : %1")
                              : QStringLiteral("Failed to set Enable Oxa queued update to : %1"))
                         .arg(QLatin1String(trueFalse(enable)));
    if (!written)
        return false;
    // The reverse of the rule in setBaseline: turning queued updates on removes the baseline.
    // Passing "None" matters, because any other value would make setBaseline switch off the flag
    // that was just set. An import keeps both values as its file gives them.
    if (!m_import && same(value, "true")) {
        run.resetRequest = false;
        // The message above has no line end of its own, and the next call adds its line to the
        // same text.
        run.firstText += QLatin1Char('\n');
        (void)setBaseline(run, QStringLiteral("None"), true);
        (void)run.settings->setString(kUpdateSubOperation, QStringLiteral("Ignore"));
    }
    return true;
}

void CSetCommandExecutor::applyModeBackupRule(Run &run, QString &mode)
{
    const QString occurred = QStringLiteral("InstallOrStageOccurredViaMode");
    // The rule applies only while a self-update restores a saved configuration, so option 15 has
    // to come before the mode in the list.
    if (!isRedfish() || !run.settings->hasMember(occurred) || !m_selfUpdate || !m_import)
        return;
    bool ok = false;
    // Taken from the document being edited, so an option 21 earlier in the same list already
    // counts.
    const QString stored = run.settings->getString(occurred, ok);
    if (!oneOf(stored, {"DeployedInOnDemandOxaQueuedMode", "DeployedInOnDemandMode"}))
        return;
    SET_LOG(CLogger::INFO, QStringLiteral("Mode value in backup config is %1").arg(mode), 0);
    // A self-update deployed on demand comes back staging automatically.
    if (same(mode, "ondemand"))
        mode = QStringLiteral("autostage");
}

bool CSetCommandExecutor::setMode(Run &run, const QString &newMode)
{
    // The result tells the caller whether the agent document has to be written, not whether the
    // mode differs from before.
    const QString stored = agentString("Mode");
    const QString serviceState = agentString("ServiceState");
    const bool disabled = same(serviceState, "Disabled");
    // With an automatic mode and a disabled service the answer is true although no member changes:
    // execute registers the service only after it has written the agent document.
    if (sameText(newMode, stored)) {
        if (holds(newMode, "auto") && disabled) {
            run.registerService = true;
            CGlobal::m_isServiceMode = true;
            SET_LOG(CLogger::INFO,
                    QStringLiteral("Current service state is disabled. Service will be started."),
                    0);
            return true;
        }
        // Returns false without a failure text, so no write follows and the command still
        // succeeds.
        const QString text = QStringLiteral("Mode already set to %1").arg(newMode);
        displayMessage(text, true, true, Information, 0);
        SET_LOG(CLogger::INFO, text, 0);
        return false;
    }
    if (!run.agent->setString(QStringLiteral("Mode"), newMode)) {
        run.secondText += QStringLiteral("Failed to set Mode");
        return false;
    }
    run.secondText += QStringLiteral("Set Mode: %1\n").arg(newMode);

    // Changing from on demand to an automatic mode registers the service, and the way back removes
    // it. Between two automatic modes, such as AutoStage to AutoDeploy, the service is already
    // there and is registered only if it was disabled.
    enum { None, Register, Remove } effect = None;
    if (same(stored, "ondemand") && holds(newMode, "auto"))
        effect = Register;
    else if (holds(stored, "auto") && same(newMode, "ondemand"))
        effect = Remove;
    else if (holds(stored, "auto") && holds(newMode, "auto") && disabled)
        effect = Register;
    if (effect == None)
        return true;

    const QString change =
        QStringLiteral("KIV's mode of operation is changing from %1 to %2").arg(stored, newMode);
    SET_LOG(CLogger::INFO, change, 7);
    // A missing logger is accepted, and an audit record that cannot be written only gives a
    // warning; the mode change goes on either way.
    if (CGlobal::mp_logger && !CGlobal::mp_logger->writeAuditRecord(change, 0, QString(), false, 3))
        SET_LOG(CLogger::WARN, QStringLiteral("The mode change could not be audited"), 0);
    if (effect == Register) {
        // Only noted here; the service is not touched until execute has stored the new mode.
        run.registerService = true;
        run.secondText += QStringLiteral("Service will be registered and started");
        CGlobal::m_isServiceMode = true;
    } else {
        run.removeService = true;
        run.secondText += QStringLiteral("Service will be stopped and unregistered");
        CGlobal::m_isServiceMode = false;
    }
    return true;
}

bool CSetCommandExecutor::setStagingDirectory(Run &run, const QString &current,
                                              const QString &newDirectory)
{
    // Refusals that leave the disk alone come first, then creating the directory, copying, marking
    // and at last the document. The old tree is not touched in this method, so a failure at any
    // step leaves it in use.
    const QString from = cleaned(current), to = cleaned(newDirectory);
    // Another spelling of the same directory ends here, before deletePrevious can be set;
    // otherwise the tree in use would be deleted after the write. "/data/st/" and "/data/./st" are
    // equal in this sense.
    if (!current.isEmpty() && from == to) {
        displayMessage(QStringLiteral("Set StagingDirectory: %1\n").arg(newDirectory), true, true,
                       Information, 0);
        return true;
    }
    const QString status = settingsString("RequestStatus");
    if (newDirectory.startsWith(QLatin1Char('\\'))) {
        run.secondText += QStringLiteral(
            "Failed to set StagingDirectory: Target directory cannot be a UNC path\n");
        return false;
    }
    const QString refused = QStringLiteral(
        "Failed to set StagingDirectory: Target directory cannot be used as staging directory\n");
    if (!CGlobal::isStagingDirectoryAllowed(newDirectory)) {
        run.secondText += refused;
        return false;
    }
    // The old tree is deleted after the move: it must not hold the new one.
    if (!current.isEmpty() && to.startsWith(from + QLatin1Char('/'))) {
        // The slash added in the test keeps neighbours apart: with /data/st as the current
        // directory, /data/st/new is refused and /data/st2 passes.
        run.secondText += QStringLiteral("Failed to set StagingDirectory: Target directory cannot "
                                         "be inside the current staging directory\n");
        return false;
    }
    QString problem;
    if (!CGlobal::checkStagingDirectoryTree(to, problem)) {
        SET_LOG(CLogger::ERROR, QStringLiteral("Staging directory %1 refused: %2").arg(to, problem),
                0);
        run.secondText += refused;
        return false;
    }
    // Remembered for the ownership check below, as a directory made here is new and may be adopted
    // even in an import. mkdir makes only the last level, so a missing parent is a failure.
    const bool created = !existsAsEntry(to);
    if (created && mkdir(QFile::encodeName(to).constData(), 0755) != 0) {
        run.secondText += QStringLiteral(
            "Failed to set StagingDirectory: Target directory could not be created\n");
        return false;
    }
    // An import or self-update may name a directory that is already filled; whether it is the
    // agent's own is judged in the next step.
    if (!m_import && !m_selfUpdate && holdsEntries(to)) {
        run.secondText +=
            QStringLiteral("Failed to set StagingDirectory: Target directory is not empty\n");
        return false;
    }
    // An imported value may name a tree of another program, filled or not
    // yet: the agent would fill it and later empty it. Only root naming an
    // empty one here on the host adopts it.
    if (!CGlobal::isOwnStagingDirectory(to, problem, created || !m_import)) {
        SET_LOG(CLogger::ERROR, problem, 0);
        run.secondText += refused;
        return false;
    }
    // Only in these states is there staged content to carry over. In the others nothing is copied,
    // and the old directory is still deleted once the new path is stored.
    const bool movesStaged = oneOf(status, {"Staged", "Scheduled", "InstalledPendingReboot"});
    if (movesStaged) {
        // The staged tree itself, never what a link in its place names,
        // and only one the agent made (the move deletes it afterwards).
        struct stat st;
        // The chain stops at the first failure, so the checks of both directories come before any
        // file is written. The target is checked a second time because time has passed since the
        // first check. The second copy adds the hidden entries that the first does not list.
        const bool copied = lstat(QFile::encodeName(current).constData(), &st) == 0 &&
                            S_ISDIR(st.st_mode) &&
                            CGlobal::isOwnStagingDirectory(current, problem) &&
                            CGlobal::checkStagingDirectoryTree(to, problem) &&
                            CGlobal::copyDirectoryFiles(current, to, QStringList(), true, false,
                                                        false, QStringList(), 0) &&
                            copyMissingEntries(current, to);
        if (!copied) {
            if (!problem.isEmpty())
                SET_LOG(CLogger::ERROR,
                        QStringLiteral("Staging directory %1 refused: %2").arg(to, problem), 0);
            run.secondText +=
                QStringLiteral("Failed to set StagingDirectory: Copy operation Failed\n");
            return false;
        }
        run.secondText += QStringLiteral("Staged components moved to %1\n").arg(newDirectory);
    }
    // Done before the path goes into the document, so a directory that could not be marked is not
    // stored as the staging directory.
    if (!CGlobal::markStagingDirectory(to)) {
        run.secondText += QStringLiteral(
            "Failed to set StagingDirectory: Target directory could not be created\n");
        return false;
    }
    // The stage's record vouches for the moved tree before the move is
    // stored: a deploy from either place checks what the stage verified.
    if (movesStaged) {
        (void)CStagedFiles::extendTo(current, to);
        (void)CVRRUXAdapter::extendEngineDigests(current, to);
    }
    // Stored as the user wrote it; the cleaned form serves only for the comparison and the work on
    // disk.
    if (!run.agent->setString(kStagingDirectory, newDirectory)) {
        run.secondText += QStringLiteral("Failed to set StagingDirectory\n");
        return false;
    }
    run.secondText += QStringLiteral("Set StagingDirectory: %1\n").arg(newDirectory);
    // Leaves the deletion to execute, which carries it out after the agent document is written; if
    // that write fails, both trees remain. An empty previous path is ignored there.
    run.previousStagingDirectory = current;
    run.deletePrevious = true;
    return true;
}
