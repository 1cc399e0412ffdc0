/*
 * Deploys a queued component: downloads its package, verifies it, installs it and puts the result
 * into m_itemUpdate. deployComponent() drives the steps, and their order matters: parameters and
 * file name are judged before the download, and the private copy that was verified is the file
 * handed to the installer. Refusals go through refuse(), which marks the item as failed. A
 * self-update that has started leaves the item open for the new process. The remaining functions
 * judge queue items and results, or write a component's configuration file below the directories
 * the settings list.
 */
#include "oxaqueuedupdateexecutor.h"

#include "engines/install/install.h"
#include "engines/install/installpackagecopy.h"
#include "engines/verify/securityutility.h"
#include "engines/verify/securityutilitylinux.h"
#include "global.h"
#include "kivsettings.h"
#include "logger.h"
#include "rest/kivmetadatainterface.h"
#include "rest/oxaupdatetask.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#define QUEUE_LOG(level, message, auditKind)                                                       \
    KIV_LOG_AS(COXAQueuedUpdateExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

// Searched for anywhere in a message id and without regard to case, so an id with a prefix before
// the word still matches.
const char *const kSuccessWords[] = {
    "Success",         "SuccessFeedback", "SystemResetRequired",      "DeviceResetRequired",
    "AlreadyUpToDate", "ResetRequired",   "FWFlashTPMOverrideEnabled"};

// The two defaults are compared as whole texts by isExecutionParameterAllowed(); another order of
// options or an extra blank is no match.
const QString kDefaultFirmwareParameters = QStringLiteral("-s");
const QString kDefaultRpmParameters =
    QStringLiteral("-Uvh --replacefiles --replacepkgs --oldpackage");

// Entries of a list setting are separated by ";" (a value of QSettings with
// commas would read as a list, which the settings file keeps as text).
QStringList settingList(const CKivSettings &settings, const QString &key)
{
    // Empty entries are dropped, so "a;;b;" gives a and b. Blanks are kept as part of an entry.
    QStringList entries;
    for (const QString &entry : settings.text(key, QString()).split(QLatin1Char(';'))) {
        if (!entry.isEmpty())
            entries.append(entry);
    }
    return entries;
}

QStringList updatableByOf(const HSharedPtr &record)
{
    bool ok = false;
    const QStringList list = record->getStringList(QStringLiteral("updatableby"), ok);
    // A record whose list cannot be read is treated as updatable by no one, so the judgements
    // below all answer false for it.
    return ok ? list : QStringList();
}

QString textOf(const CHIntent &record, const QString &key)
{
    bool ok = false;
    const QString text = record.getString(key, ok);
    // A value that cannot be read comes back as a null string, so callers only need to test for
    // empty.
    return ok ? text : QString();
}

QString resultMessageId(const HSharedPtr &item, bool &hasResult)
{
    hasResult = false;
    // The hasResult flag keeps two cases apart that both return an empty id: an item without a
    // result, and a result without a message id. isFailureResult() treats them differently.
    if (!item || item->memberKind(QStringLiteral("result")) != CHIntent::HIntentMember)
        return QString();
    bool ok = false;
    const HSharedPtr result = item->getHIntent(QStringLiteral("result"), ok);
    if (!ok || !result)
        return QString();
    hasResult = true;
    return textOf(*result, QStringLiteral("MessageId"));
}

// A name from the BMC that may only name a file in the staging directory,
// and that rpm takes as itself.
bool isPlainFileName(const QString &name)
{
    return name.size() <= 255 && CPackageCopy::isLiteralName(name);
}

bool isBelow(const QString &path, const QString &directory)
{
    if (path == directory)
        return true;
    // The added slash keeps the match to whole path parts: "/etc/application" starts with
    // "/etc/app" but not with "/etc/app/". The root directory already ends in a slash and gets no
    // second one.
    const QString prefix =
        directory.endsWith(QLatin1Char('/')) ? directory : directory + QLatin1Char('/');
    return path.startsWith(prefix);
}

// Removes a file or link of that name without following it; true when
// nothing of that name is left.
bool removeEntry(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // Nothing of that name is the wanted state; any other lstat error leaves the question open and
    // so counts as failure.
    if (lstat(native.constData(), &st) != 0)
        return errno == ENOENT;
    // A directory is never removed here, so the caller sees a failure when one stands in the
    // file's place.
    if (S_ISDIR(st.st_mode))
        return false;
    return unlink(native.constData()) == 0;
}

} // namespace

// The update task and the installer object are created here and belong to this object, which
// deletes them in its destructor. The REST adapter and the state interface are passed in and are
// not deleted there.
COXAQueuedUpdateExecutor::COXAQueuedUpdateExecutor(
    bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state, CRestAdapter *restAdapter,
    const CCommandExecutorSharedPtr &clearStagingExecutor,
    const CCommandExecutorSharedPtr &rebootExecutor,
    const QSharedPointer<CSecurityUtility> &securityUtility, bool rebootAllowed,
    bool offlineEnvironment, const QString &returnCodeText)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_stateInterface(state),
      m_restAdapter(restAdapter), m_clearStagingExecutor(clearStagingExecutor),
      m_rebootExecutor(rebootExecutor), m_updateTask(new COXAUpdateTask(restAdapter)),
      m_rebootAllowed(rebootAllowed), m_offlineEnvironment(offlineEnvironment),
      m_returnCodeText(returnCodeText), m_install(new CInstall()), m_itemUpdate(new CHIntent()),
      m_securityUtility(securityUtility)
{
    loadSettings();
}

COXAQueuedUpdateExecutor::~COXAQueuedUpdateExecutor()
{
    delete m_updateTask;
    delete m_install;
}

void COXAQueuedUpdateExecutor::loadSettings()
{
    const CKivSettings settings = CKivSettings::load();
    m_allowedParameters = settingList(settings, QStringLiteral("queue/execution_parameters"));
    m_configurationDirectories =
        settingList(settings, QStringLiteral("queue/configuration_directories"));
    // Off unless set: a .deb that the digest check does not confirm is then refused in
    // deployComponent().
    m_allowUnverifiedDeb = settings.flag(QStringLiteral("queue/allow_unverified_deb"), false);
}

// ---- messages ----

void COXAQueuedUpdateExecutor::show(const QString &text, int severity, bool audited)
{
    // The console part of displayMessage; the entry names this source.
    displayMessage(text, false, true, -1, 0);
    // An empty text still goes to displayMessage() but makes no log entry.
    if (text.isEmpty())
        return;
    // The severity picks the log level, with unknown values logged as information; the audited
    // flag separately decides whether the entry carries the audit kind.
    switch (severity) {
    case Error:
        QUEUE_LOG(CLogger::ERROR, text, audited ? AUDIT_KIND : 0);
        break;
    case Warning:
        QUEUE_LOG(CLogger::WARN, text, audited ? AUDIT_KIND : 0);
        break;
    default:
        QUEUE_LOG(CLogger::INFO, text, audited ? AUDIT_KIND : 0);
        break;
    }
}

void COXAQueuedUpdateExecutor::logInfo(const QString &text, bool audited)
{
    QUEUE_LOG(CLogger::INFO, text, audited ? AUDIT_KIND : 0);
}

void COXAQueuedUpdateExecutor::logError(const QString &text)
{
    QUEUE_LOG(CLogger::ERROR, text, 0);
}

void COXAQueuedUpdateExecutor::logWarn(const QString &text)
{
    QUEUE_LOG(CLogger::WARN, text, 0);
}

// Writes a record to the audit log and returns whether that worked. Without a logger it returns
// false silently; a failed write is only warned about, so a deployment goes on either way.
bool COXAQueuedUpdateExecutor::audit(const QString &text, int result, const QString &component)
{
    if (!CGlobal::mp_logger)
        return false;
    const bool written = CGlobal::mp_logger->writeAuditRecord(text, result, component, false, 3);
    if (!written)
        logWarn(QStringLiteral("Writing audit record failed: %1").arg(text));
    return written;
}

void COXAQueuedUpdateExecutor::setUpdate(const QString &state, const QString &resultLog,
                                         const QString &messageId)
{
    // Fills the update that is reported for the queue item. A null resultLog leaves an earlier
    // ResultLog as it is, whereas an empty but not null one overwrites it. Callers have to choose
    // between the two on purpose.
    m_itemUpdate->setString(QStringLiteral("State"), state);
    if (!resultLog.isNull())
        m_itemUpdate->setString(QStringLiteral("ResultLog"), resultLog);
    QSharedPointer<CHIntent> result(new CHIntent());
    result->setString(QStringLiteral("MessageId"), messageId);
    m_itemUpdate->setHIntent(QStringLiteral("Result"), result);
}

// The common way out for a component that is not installed: it marks the item as Exception with
// the given message id, remembers that a failure was seen, and returns ItemFailed so that callers
// can return its result directly. The flag turns off the state entry for callers that have logged
// for themselves.
int COXAQueuedUpdateExecutor::refuse(const QString &messageId, bool logUpdatingState)
{
    if (logUpdatingState)
        logInfo(QStringLiteral("Updating taskqueue state to %1").arg(QStringLiteral("Exception")),
                true);
    setUpdate(QStringLiteral("Exception"), QString(), messageId);
    m_failureSeen = true;
    return ItemFailed;
}

// ---- judgements ----

bool COXAQueuedUpdateExecutor::isUpdatableByAgent(const HSharedPtr &record)
{
    if (!record)
        return false;
    // One of the two names anywhere in the list is enough, whatever else the list holds.
    for (const QString &entry : updatableByOf(record)) {
        if (entry.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0 ||
            entry.compare(QLatin1String("RUX/KIV"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool COXAQueuedUpdateExecutor::isUefiOnlyComponent(const HSharedPtr &record)
{
    if (!record)
        return false;
    // The list must hold this one entry and nothing else: a component listed for both Uefi and Bmc
    // is neither Uefi-only nor Bmc-only.
    const QStringList list = updatableByOf(record);
    return list.size() == 1 &&
           list.first().compare(QLatin1String("Uefi"), Qt::CaseInsensitive) == 0;
}

bool COXAQueuedUpdateExecutor::isBmcOnlyComponent(const HSharedPtr &record)
{
    if (!record)
        return false;
    // The same rule as for Uefi: a second entry of any kind makes the answer false.
    const QStringList list = updatableByOf(record);
    return list.size() == 1 && list.first().compare(QLatin1String("Bmc"), Qt::CaseInsensitive) == 0;
}

// Turns the command's text into its number, ignoring case. The number is the position in the names
// array, so "ApplyUpdate" gives 0 and "Wait" gives 5; the order of the array must not change on
// its own.
int COXAQueuedUpdateExecutor::commandFromText(const QString &text)
{
    static const char *const names[] = {"ApplyUpdate", "ResetServer",    "HostPoweroff",
                                        "ResetBmc",    "HardPowerCycle", "Wait"};
    // The bound repeats the length of the names array and has to grow with it.
    for (int code = 0; code < 6; ++code) {
        if (text.compare(QLatin1String(names[code]), Qt::CaseInsensitive) == 0)
            return code;
    }
    return OtherCommand;
}

QString COXAQueuedUpdateExecutor::stateTextForResult(int result)
{
    // Only ItemFailed becomes Exception; any other result, including one added later, reads as
    // Complete.
    return result == ItemFailed ? QStringLiteral("Exception") : QStringLiteral("Complete");
}

bool COXAQueuedUpdateExecutor::isSelfUpdatePending() const
{
    if (!mp_stateInterface)
        return false;
    // The state interface may throw when the flag cannot be read; that counts as no self-update
    // pending.
    try {
        return mp_stateInterface->getBool(QLatin1String(PRODUCT_NAMESPACE),
                                          QStringLiteral("IsSelfUpdate"));
    } catch (const std::exception &) {
        return false;
    }
}

// Judges a queue item by its message id. An item without a result has not failed, but a result
// whose message id is empty or holds none of the success words has.
bool COXAQueuedUpdateExecutor::isFailureResult(const HSharedPtr &item)
{
    QUEUE_LOG(
        CLogger::INFO,
        QStringLiteral("Task Queue Item Contents : [%1]").arg(item ? item->toJson() : QString()),
        0);
    bool hasResult = false;
    const QString messageId = resultMessageId(item, hasResult);
    if (!hasResult)
        return false;
    for (const char *word : kSuccessWords) {
        if (messageId.contains(QLatin1String(word), Qt::CaseInsensitive))
            return false;
    }
    return true;
}

bool COXAQueuedUpdateExecutor::isRebootRequiredResult(const HSharedPtr &item)
{
    QUEUE_LOG(
        CLogger::INFO,
        QStringLiteral("Task Queue Item Contents : [%1]").arg(item ? item->toJson() : QString()),
        0);
    bool hasResult = false;
    const QString messageId = resultMessageId(item, hasResult);
    // Narrower than the success words: "DeviceResetRequired" or a plain "ResetRequired" does not
    // ask for a restart of the system here.
    return hasResult &&
           messageId.contains(QLatin1String("SystemResetRequired"), Qt::CaseInsensitive);
}

// ---- small operations of the deployment ----

bool COXAQueuedUpdateExecutor::isNewerVersion(const QString &available, const QString &installed)
{
    const QStringList a = available.split(QLatin1Char('.'));
    const QStringList b = installed.split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i) {
        // A missing or non-numeric part counts as 0.
        const qint64 x = i < a.size() ? a.at(i).toLongLong(nullptr, 10) : 0;
        const qint64 y = i < b.size() ? b.at(i).toLongLong(nullptr, 10) : 0;
        if (x > y)
            return true;
        if (x < y)
            return false;
    }
    QUEUE_LOG(CLogger::INFO,
              QStringLiteral("Upgrade is not allowed if Component versions are same and only build "
                             "no is different"),
              AUDIT_KIND);
    return false;
}

QString COXAQueuedUpdateExecutor::tailOfLog(const QString &text)
{
    // Latin-1 has one byte per character, so cutting the tail at a byte count cannot split a
    // character. Characters outside Latin-1 are lost in this conversion.
    QByteArray bytes = text.toLatin1();
    if (bytes.size() > LOG_TAIL_BYTES)
        bytes = bytes.right(LOG_TAIL_BYTES);
    // The text ends at the first zero byte of the tail that was kept, not of the whole log.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromLatin1(bytes);
}

// Decodes Base64 text to a JSON record. On failure it returns a null pointer and puts the reason
// into problem, which the caller logs; on success problem is left untouched.
HSharedPtr COXAQueuedUpdateExecutor::decodeConfiguration(const QString &text, QString &problem)
{
    // The size is limited before any decoding, so that an oversized text costs no further work.
    if (text.size() > MAX_CONFIGURATION_CHARS) {
        problem = QStringLiteral("Component configuration data is too large");
        return HSharedPtr();
    }
    for (const QChar c : text) {
        // This is tested on the original text because toLatin1() below replaces characters it
        // cannot hold, and the decoder would no longer see what was sent.
        if (c.unicode() > 0x7f) {
            problem = QStringLiteral("Component configuration data is not Base64");
            return HSharedPtr();
        }
    }
    // By default Qt skips characters that are not Base64; this option makes them an error. Blanks
    // and line ends around the text are trimmed first and do no harm.
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        problem = QStringLiteral("Component configuration data is not Base64");
        return HSharedPtr();
    }
    QByteArray bytes = *decoded;
    // Anything from the first zero byte on is not part of the JSON text.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    HSharedPtr record;
    // The parser may throw or return null; both end in the same message.
    try {
        record = CHIntent::fromJsonText(QString::fromUtf8(bytes));
    } catch (const std::exception &) {
        record.reset();
    }
    if (!record) {
        problem = QStringLiteral("Component configuration data can not be converted to JSON data");
        return HSharedPtr();
    }
    return record;
}

// Decides whether a configuration file may be written at this path: the nearest existing directory
// above it, with links resolved, must be a listed directory or lie below one. With no directories
// listed nothing is allowed.
bool COXAQueuedUpdateExecutor::isInsideConfigurationDirectory(const QString &fileName) const
{
    if (!QDir::isAbsolutePath(fileName) || fileName.contains(QChar(0)))
        return false;
    // A ".." is refused by its text, because in the part of the path that does not exist yet there
    // is nothing to resolve it against.
    for (const QString &part : fileName.split(QLatin1Char('/'))) {
        if (part == QLatin1String(".."))
            return false;
    }
    // The nearest existing ancestor of the file, with every link resolved.
    QString parent = QFileInfo(fileName).absolutePath();
    // canonicalFilePath() gives an empty string for a path that does not exist, hence the climb.
    // For "/etc/app/a/b/file" with only "/etc/app" present, the loop stops at "/etc/app". It ends
    // at "/" at the latest.
    while (!QFileInfo::exists(parent) && parent != QLatin1String("/"))
        parent = QFileInfo(parent).absolutePath();
    const QString canonical = QFileInfo(parent).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    for (const QString &directory : m_configurationDirectories) {
        QString problem;
        // A listed directory that is relative or fails the tree check is passed over, and the next
        // one is tried.
        if (!QDir::isAbsolutePath(directory) ||
            !CGlobal::checkStagingDirectoryTree(directory, problem))
            continue;
        // Both sides have their links resolved, so comparing them as text is enough.
        const QString listed = QFileInfo(directory).canonicalFilePath();
        if (!listed.isEmpty() && isBelow(canonical, listed))
            return true;
    }
    return false;
}

// Replaces the file named in the record by one with the given content. The path is judged twice,
// before anything is touched and again once missing directories have been made, and only then is
// the file created.
bool COXAQueuedUpdateExecutor::writeConfigurationFile(const HSharedPtr &configuration)
{
    if (!configuration)
        return false;
    const QString fileName = textOf(*configuration, QStringLiteral("FileName"));
    const QString content = textOf(*configuration, QStringLiteral("Content"));
    if (fileName.isEmpty() || !isInsideConfigurationDirectory(fileName))
        return false;
    // The old file or link goes first: O_EXCL below accepts no existing name, and removing a link
    // leaves its target unchanged. A directory of that name stops the write.
    if (!removeEntry(fileName))
        return false;
    const QString directory = QFileInfo(fileName).absolutePath();
    if (!QDir().mkpath(directory)) {
        logError(QStringLiteral("Unable to create directory for generating component "
                                "configuration files %1")
                     .arg(fileName));
        return false;
    }
    // The directories made just now must not have led anywhere else.
    if (!isInsideConfigurationDirectory(fileName))
        return false;
    const QByteArray native = QFile::encodeName(fileName);
    // O_EXCL together with O_NOFOLLOW makes sure that the file written is one created by this
    // call, readable and writable for its owner only.
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        logError(QStringLiteral("Unable to open component configuration file for edit %1.")
                     .arg(fileName));
        return false;
    }
    const QByteArray bytes = content.toUtf8();
    qint64 done = 0;
    bool ok = true;
    // Continues after short writes: if 3000 of 5000 bytes were taken, the next call starts at byte
    // 3000 and asks for 2000. An interrupted call is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += n;
    }
    // A late write error can show up only here, so the file counts as written only once close
    // succeeds.
    if (::close(fd) != 0)
        ok = false;
    // A partly written configuration is removed, so no truncated file stays behind under the real
    // name.
    if (!ok) {
        logError(QStringLiteral("Unable to open component configuration file for edit %1.")
                     .arg(fileName));
        ::unlink(native.constData());
    }
    return ok;
}

bool COXAQueuedUpdateExecutor::isExecutionParameterAllowed(const QString &text) const
{
    // The text is matched as a whole against the two defaults and the settings' entries. Allowing
    // "-a" and "-b" separately therefore does not allow "-a -b".
    return text.isEmpty() || text == kDefaultFirmwareParameters || text == kDefaultRpmParameters ||
           m_allowedParameters.contains(text);
}

// ---- component deployment ----

int COXAQueuedUpdateExecutor::deployComponent(const HSharedPtr &item, bool &selfUpdate,
                                              int installTimeoutMs)
{
    // Cleared first, because the refusals in the steps before the self-update check return without
    // setting it and the caller reads it afterwards.
    selfUpdate = false;
    const QString exception = QStringLiteral("Exception");

    // 1. The component.
    HSharedPtr component;
    if (item && item->memberKind(QStringLiteral("component")) == CHIntent::HIntentMember) {
        bool ok = false;
        component = item->getHIntent(QStringLiteral("component"), ok);
        if (!ok)
            component.reset();
    }
    if (!component) {
        logError(QStringLiteral("%1 entry is NULL").arg(QStringLiteral("component")));
        return refuse(QStringLiteral("UpdateBadParameter"));
    }

    // 2, 3.
    logInfo(QStringLiteral("Component Content  : %1").arg(component->toJson()), false);
    if (!isUpdatableByAgent(component)) {
        logInfo(QStringLiteral("Component state is set to %1, Component not to be updated by Agent")
                    .arg(exception),
                true);
        // The state has just been logged above, so refuse() is told not to log it again.
        return refuse(QStringLiteral("UpdateBadParameter"), false);
    }

    // 4. After the BMC updated itself it may be restarting.
    const QString directory = m_stagingDirectory;
    // The adapter held by the state interface is preferred, and the one given to the constructor
    // is used only when there is none. The retry wait has to be set before the download in step 6.
    if (m_bmcOnlyComponentSeen == 1) {
        CRestAdapter *adapter = m_restAdapter;
        if (mp_stateInterface && mp_stateInterface->restInterface() &&
            mp_stateInterface->restInterface()->adapter())
            adapter = mp_stateInterface->restInterface()->adapter();
        if (adapter)
            adapter->setDownloadRetryWait(true);
    }

    // 5. The parameters are checked before anything is downloaded.
    const QString fileName = textOf(*component, QStringLiteral("filename"));
    const QString parameters = textOf(*component, QStringLiteral("executionparameters"));
    if (!isExecutionParameterAllowed(parameters)) {
        logError(
            QStringLiteral("Execution parameters of component %1 are not allowed").arg(fileName));
        return refuse(QStringLiteral("UpdateBadParameter"), false);
    }
    show(QStringLiteral("Downloading component %1 to staging directory").arg(fileName),
         Information);

    // 6. The download, into a directory that no one else controls.
    const bool plainName = isPlainFileName(fileName);
    // Built for any name but used only where plainName holds; a name with "/" or ".." in it could
    // lead out of the staging directory.
    const QString localPath = directory + QLatin1Char('/') + fileName;
    bool downloaded = false;
    if (!plainName) {
        logError(QStringLiteral("Component file name [%1] is not a plain file name").arg(fileName));
    } else if (directory.isEmpty() || !QFileInfo(directory).isDir()) {
        show(QStringLiteral("Component %1 could not be downloaded as staging directory %2 does "
                            "not exist.")
                 .arg(fileName, directory),
             Information);
    } else {
        QString problem;
        // The directory tree is checked right before the download, and a refused one leaves
        // downloaded false, so step 7 handles every kind of failure in one place.
        if (!CGlobal::checkStagingDirectoryTree(directory, problem))
            logError(QStringLiteral("Staging directory %1 is refused: %2").arg(directory, problem));
        else
            downloaded = m_updateTask->downloadComponent(fileName, localPath) == 0;
    }

    // 7.
    if (!downloaded) {
        show(QStringLiteral("Downloading component %1 to staging directory failed").arg(fileName),
             Error);
        logInfo(QStringLiteral("Component state is set to %1, Component download failed")
                    .arg(exception),
                true);
        // Removes what a broken download may have left. The tree is checked again because nothing
        // may be deleted through a refused directory, and the lstat keeps a file that was never
        // created from being reported as undeletable.
        if (plainName && !directory.isEmpty()) {
            QString problem;
            const bool safeDirectory = CGlobal::checkStagingDirectoryTree(directory, problem);
            struct stat st;
            if (safeDirectory && lstat(QFile::encodeName(localPath).constData(), &st) == 0 &&
                !removeEntry(localPath))
                logInfo(
                    QStringLiteral("Failed to delete partially downloaded file %1").arg(localPath),
                    true);
        }
        return refuse(QStringLiteral("UpdateRepositoryUnavailable"));
    }

    // 8, 9.
    show(QStringLiteral("Downloading component %1 to staging directory successful").arg(fileName),
         Information);
    const bool isRpm = fileName.contains(QLatin1String(".rpm"));
    // A name that contains both endings counts as rpm, so the two flags are never true together.
    const bool isDeb = !isRpm && fileName.contains(QLatin1String(".deb"));
    if (!isRpm && !isDeb) {
        show(QStringLiteral("The component is not a linux component : %1").arg(fileName), Error);
        audit(QStringLiteral("%1 does not apply to linux").arg(fileName), 0, QString());
        return refuse(QStringLiteral("UpdateInvalidOS"));
    }

    // 10. rpm's checks; a .deb has none, so it needs the setting.
    // rpm only ever sees a private copy under a plain name: it is what is
    // checked and what is installed.
    CPackageCopy copy(localPath);
    if (!copy.isValid())
        logError(copy.problem());
    // Starts from the copy's own success: if copying failed, both branches below leave this false
    // and the component is refused.
    bool verified = copy.isValid();
    // A .deb the maker's digest list names is verified and needs no setting.
    bool listedDeb = false;
    if (isRpm) {
        // Both checks return zero for a pass, hence the negations. A missing security utility
        // fails the component instead of skipping the checks.
        verified = verified && m_securityUtility &&
                   !m_securityUtility->verifyKnownSigner(copy.path()) &&
                   !m_securityUtility->verifyRpmSignature(copy.path());
    } else if (verified) {
        // Only the Linux utility can check a file against the digest list. With any other the cast
        // gives null, and the .deb depends on the setting alone.
        const QSharedPointer<CSecurityUtilityLinux> verifier =
            m_securityUtility.dynamicCast<CSecurityUtilityLinux>();
        // The content comes from the copy, but the original file name has to be passed along,
        // since the copy itself has a generated name such as "pkg-1.deb".
        listedDeb = verifier && verifier->verifyPackageFile(copy.path(), fileName) == 0;
        verified = listedDeb || m_allowUnverifiedDeb;
    }
    if (!verified) {
        m_failureSeen = true;
        show(QStringLiteral("Security validation failed for component : %1").arg(fileName), Error);
        audit(QStringLiteral("%1 failed security validation").arg(fileName), 0, QString());
        return refuse(QStringLiteral("UpdateInvalidFile"));
    }
    // Reached only by a .deb that the setting let through, so the missing verification is shown as
    // a warning and written to the audit log.
    if (isDeb && !listedDeb) {
        const QString text =
            QStringLiteral("Component %1 is installed without signature verification")
                .arg(fileName);
        show(text, Warning);
        audit(text, 0, QString());
    }

    // 11. The agent's own package passes only when it is newer.
    const QString name = textOf(*component, QStringLiteral("name"));
    if (name.contains(QLatin1String("Tidewell Tools"), Qt::CaseInsensitive)) {
        logInfo(QStringLiteral("Self Update is detected"), true);
        const QString available = textOf(*component, QStringLiteral("version"));
        QString installed;
        // If the installed version cannot be read it stays empty, and isNewerVersion() takes it as
        // 0.0.0. Any available version with a number above zero in its first three parts then
        // passes.
        try {
            if (mp_stateInterface)
                installed = mp_stateInterface->getString(QLatin1String(PRODUCT_NAMESPACE),
                                                         QStringLiteral("ServiceVersion"));
        } catch (const std::exception &) {
            installed.clear();
        }
        logInfo(QStringLiteral("Available version is %1 and Installed version is %2.")
                    .arg(available, installed),
                true);
        selfUpdate = isNewerVersion(available, installed);
        if (!selfUpdate) {
            const QString text =
                QStringLiteral("Component (%1) is already up to date. skipping the update")
                    .arg(fileName);
            const QString complete = QStringLiteral("Complete");
            logInfo(QStringLiteral("Updating taskqueue state to %1 as KIV installed version is "
                                   "higher or equal to available version.")
                        .arg(complete),
                    true);
            // An up-to-date agent is a success for the queue: the item becomes Complete,
            // ItemHandled is returned and m_failureSeen is not touched.
            setUpdate(complete, text, QStringLiteral("AlreadyUpToDate"));
            logInfo(QStringLiteral("Component state to be set to %1").arg(complete), true);
            logInfo(QStringLiteral("Component results set to %1")
                        .arg(QStringLiteral("AlreadyUpToDate")),
                    true);
            show(text, Information);
            audit(text, 101, QStringLiteral("Application Log"));
            return ItemHandled;
        }
        logInfo(QStringLiteral("Available version %1 greater than Installed version %2. Setting "
                               "%3 flag to true")
                    .arg(available, installed, QStringLiteral("IsSelfUpdate")),
                true);
        // The flag is set before the installation starts, so that it is already there when the new
        // version runs; isSelfUpdatePending() reads the same flag. Failing to write it is only
        // warned about.
        if (!mp_stateInterface ||
            mp_stateInterface->setBool(QLatin1String(PRODUCT_NAMESPACE),
                                       QStringLiteral("IsSelfUpdate"), true) != 0)
            logWarn(QStringLiteral("Writing %1 failed").arg(QStringLiteral("IsSelfUpdate")));
    }

    // 12. The allowed text, split at every single blank.
    QStringList arguments;
    if (!parameters.isEmpty()) {
        logInfo(QStringLiteral("Execution Parameters is [%1]").arg(parameters), false);
        // The default rpm parameters become four arguments. Two blanks in a row produce an empty
        // argument between them, so allowed texts in the settings should use single blanks.
        arguments = parameters.split(QLatin1Char(' '));
    } else {
        logInfo(QStringLiteral("Execution Parameters is empty"), false);
    }

    // 13. A bad configuration never stops the installation.
    const QString configuration = textOf(*component, QStringLiteral("configuration"));
    if (configuration.isEmpty()) {
        logInfo(QStringLiteral("Component configuration is empty"), true);
    } else {
        QString problem;
        // Whatever goes wrong with the configuration is logged in one of these branches, and the
        // code then continues with the installation.
        const HSharedPtr record = decodeConfiguration(configuration, problem);
        if (!record) {
            logError(problem);
        } else if (textOf(*record, QStringLiteral("Type"))
                       .compare(QLatin1String("File"), Qt::CaseInsensitive) != 0) {
            logError(QStringLiteral("Only file variable type is supported for component "
                                    "configuration"));
        } else if (!writeConfigurationFile(record)) {
            logError(QStringLiteral("Component Configuration file generation failed."));
        }
    }

    // 14, 15.
    show(QStringLiteral("Deploying component (%1) with parameters (%2)")
             .arg(fileName, arguments.join(QLatin1Char(' '))),
         Information);
    QString logText;
    QString messageId;
    qint64 processId = 0;
    // Noted before the installation so that the expected build is on record even if this process
    // does not live to see the end. A self-update is left out because it keeps a record of its
    // own.
    if (!selfUpdate && !CInstall::noteQueuedInstall(fileName, copy.path(), isDeb))
        logWarn(QStringLiteral("The install of %1 could not be noted").arg(fileName));
    const int r = CInstall::installComponent(directory, fileName, arguments, selfUpdate, logText,
                                             messageId, processId, installTimeoutMs, copy.path());
    // The detached run may still need the copy after this function returns; without keep() the
    // destructor would delete it on the way out.
    if (selfUpdate && r != ItemFailed)
        copy.keep();

    // 16. The new process completes the item.
    if (selfUpdate && r != ItemFailed) {
        // The id of the started process is stored for whoever completes the item. m_itemUpdate is
        // not filled on this path, so no result is claimed before there is one.
        if (!mp_stateInterface ||
            mp_stateInterface->setInt(QLatin1String(PRODUCT_NAMESPACE), QStringLiteral("VRRUXPID"),
                                      qint32(processId)) != 0)
            logWarn(QStringLiteral("Writing %1 failed").arg(QStringLiteral("VRRUXPID")));
        show(QStringLiteral("Another version of KIV is about to get deployed. KIV will now exit "
                            "for self-update. Use status command after sometime to know the "
                            "deployment status"),
             Information, false);
        return SelfUpdateStarted;
    }
    if (selfUpdate) {
        // The detached installer never started: the process goes on.
        selfUpdate = false;
        m_failureSeen = true;
        if (!mp_stateInterface ||
            mp_stateInterface->setBool(QLatin1String(PRODUCT_NAMESPACE),
                                       QStringLiteral("IsSelfUpdate"), false) != 0)
            logWarn(QStringLiteral("Writing %1 failed").arg(QStringLiteral("IsSelfUpdate")));
    }

    // 17 - 21. A run that finished is done only by its result text: rpm
    // or dpkg that ran to a failure gives 0 with "UpdateFailed".
    const bool done = r == ItemHandled && (messageId == QLatin1String("Success") ||
                                           messageId == QLatin1String("SystemResetRequired") ||
                                           messageId == QLatin1String("AlreadyUpToDate"));
    // For example, ItemHandled together with "UpdateFailed" becomes ItemFailed here, and the state
    // below then reads Exception.
    const int outcome = done ? r : ItemFailed;
    if (!done) {
        m_failureSeen = true;
        // A failure that came without a message id gets a general one, while a specific id from
        // the installer is kept.
        if (messageId.isEmpty())
            messageId = QStringLiteral("UpdateFailed");
    }
    const QString state = stateTextForResult(outcome);
    // An empty log still replaces the agent mark.
    const QString tail = tailOfLog(logText);
    // setUpdate() skips a null log, so a null tail is turned into an empty string to make sure
    // ResultLog is written.
    setUpdate(state, tail.isNull() ? QStringLiteral("") : tail, messageId);
    logInfo(QStringLiteral("Component state to be set to %1").arg(state), true);
    logInfo(QStringLiteral("Component results set to %1").arg(messageId), true);
    // The component log gets the whole text, whereas the queue item carries only its tail. A true
    // return value means that writing failed.
    if (CInstall::writeComponentLog(fileName, logText))
        logWarn(QStringLiteral("Writing component log failed for component %1").arg(fileName));
    // The flag is only ever raised here, so one component that needs a restart is remembered
    // whatever the later ones report.
    if (!m_rebootNeeded &&
        messageId.contains(QLatin1String("SystemResetRequired"), Qt::CaseInsensitive))
        m_rebootNeeded = true;
    show(QStringLiteral("Component (%1) deployment completed with (%2)").arg(fileName, messageId),
         Information);
    // On return the private copy is destroyed along with its directory, as keep() was not called
    // on this path.
    return outcome;
}
