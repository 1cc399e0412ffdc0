/*
 * Keeps four JSON documents on disk and serves them by single member or as whole records. The
 * typed writes and writeWhole share one path: take the document's DocumentLock, let initDocument
 * create the file if needed, read the record, change it in memory and pass it to store, which
 * writes the whole record back. Loading a record takes no lock, so a caller that bases a write on
 * what it read must hold the lock across both. For the settings document, the baseline URI passes
 * through the credential store on its way in and out when one was given. The member
 * "isWriteSynced" and the caller's etag together decide whether a BMC copy may replace local
 * content.
 */
#include "jsoninterface.h"

#include "filelock.h"
#include "global.h"
#include "kivconstants.h"
#include "kivdata.h"
#include "kivsettingsdata.h"
#include "logger.h"
#include "metadataparses.h"
#include "qydata.h"
#include "systeminventory.h"
#include "vrtoolsns.h"
#include "vrtoolssettingsns.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <json/reader.h>
#include <json/value.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

const char *const kSource = "src/jsonInterface";

// Compared exactly by documentIndex and repeated as literals in the names table of initialise, so
// a changed or added name has to be changed in both places.
const QString kKIVData = QStringLiteral("CKIVData");
const QString kKIVSettingsData = QStringLiteral("CKIVSettingsData");
const QString kSystemInventory = QStringLiteral("CSystemInventory");
const QString kQYData = QStringLiteral("CQYData");

// ---- the document lock ----
// One process-wide mutex, and an advisory lock on a file beside each
// document so the service and a command take turns. Re-entry on the
// thread that holds the mutex keeps the one flock it took. A lock that
// cannot be had fails the operation: an unlocked read-modify-write could
// lose the other process's update.
std::recursive_mutex g_storeMutex;
// Atomic because setLockWaitMs changes it without taking g_storeMutex, while another thread may be
// reading it for a lock attempt.
std::atomic<qint64> g_lockWaitMs{CJsonInterface::DEFAULT_LOCK_WAIT_MS};
// State of one document's flock, shared by the nested DocumentLock objects. An fd of -1 with a
// depth above 0 means the outermost attempt failed, and the nested objects report that same
// failure instead of waiting again.
struct HeldLock {
    int fd = -1;
    int depth = 0;
};
// Must be called with g_storeMutex held, since nothing else protects the hash. DocumentLock meets
// this because its guard is built before the first lookup and released after the last one.
QHash<QString, HeldLock> &heldLocks()
{
    static QHash<QString, HeldLock> held;
    return held;
}

// Scoped lock on one document. The constructor does not throw when the lock cannot be had, so code
// that writes has to test ok() first. The mutex is one for all documents, so a thread working on
// one document also holds back threads that want another.
class DocumentLock
{
public:
    explicit DocumentLock(const QString &document) : m_guard(g_storeMutex), m_document(document)
    {
        // The reference into the hash stays valid here because no other thread can insert an entry
        // while the mutex is held.
        HeldLock &held = heldLocks()[document];
        // Counted before anything can fail, so the destructor's decrement always has its match. In
        // a first typedWrite the count runs 1 (typedWrite), 2 (initDocument), 3 (initialise), and
        // only the first of them opens and locks the file.
        if (held.depth++ > 0) {
            m_ok = held.fd >= 0;
            return;
        }
        // The lock sits on a file of its own because a document is replaced by renaming a
        // temporary over it. A flock on the document itself would stay with the replaced file, and
        // the next process would lock the new one without waiting.
        const QString path = CHIntent::metadataFilePath(document) + QStringLiteral(".lock");
        // O_CLOEXEC keeps the descriptor, and the flock that belongs to it, out of programs this
        // process starts. O_NOFOLLOW makes the open fail when the last part of the path is a
        // symbolic link.
        held.fd = ::open(QFile::encodeName(path).constData(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (held.fd < 0) {
            KIV_LOG_AS(kSource, CLogger::ERROR,
                       QStringLiteral("Unable to open the lock file %1: %2")
                           .arg(path, QString::fromLocal8Bit(strerror(errno))),
                       0);
            // m_ok is still false here, and the entry keeps its fd of -1 until the destructor
            // removes it.
            return;
        }
        // Not for ever: a stopped holder must not block this process (and
        // its engine-progress thread) too.
        if (lockFileWithin(held.fd, path, g_lockWaitMs.load())) {
            m_ok = true;
            return;
        }
        ::close(held.fd);
        // Marks the entry as not locked, so that nested objects report failure and the destructor
        // does not close the descriptor a second time.
        held.fd = -1;
    }
    ~DocumentLock()
    {
        HeldLock &held = heldLocks()[m_document];
        // Only the outermost object unlocks. The ".lock" file stays on disk: removing it would let
        // one process hold a lock on the deleted file while another locks a new file of the same
        // name.
        if (--held.depth > 0)
            return;
        if (held.fd >= 0) {
            ::flock(held.fd, LOCK_UN);
            ::close(held.fd);
        }
        // Ends the life of the held reference, so this has to be the last step. The next
        // DocumentLock on this document starts from a fresh entry and opens the file again.
        heldLocks().remove(m_document);
    }
    DocumentLock(const DocumentLock &) = delete;
    DocumentLock &operator=(const DocumentLock &) = delete;

    bool ok() const { return m_ok; }

private:
    // Declared first so that it is built first and destroyed last. The mutex then covers the hash
    // lookup in the constructor as well as the unlocking in the destructor.
    std::lock_guard<std::recursive_mutex> m_guard;
    // What is read under the lock decides what is written.
    CMetadataFreshReads m_freshReads;
    QString m_document;
    bool m_ok = false;
};

// Temporaries a writer left when it died between creating and renaming
// them (".CKIVData.json.XXXXXX"); called under the document's lock, so no
// live writer of this document has one open.
void sweepTemporaries(const QString &document)
{
    const QFileInfo target(CHIntent::metadataFilePath(document));
    // For CKIVData.json the prefix is ".CKIVData.json.", and the six "?" below match exactly six
    // more characters. The document and its ".lock" file start without the dot, so neither can
    // match.
    const QString prefix = QLatin1Char('.') + target.fileName() + QLatin1Char('.');
    QDir dir(target.absolutePath());
    // QDir::Hidden is needed because the names start with a dot and would otherwise be left out of
    // the listing.
    const QStringList stale = dir.entryList({prefix + QStringLiteral("??????")},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : stale) {
        // A file that cannot be removed is passed over without a log entry; it is tried again at
        // the next sweep.
        if (::unlink(QFile::encodeName(dir.filePath(name)).constData()) == 0)
            KIV_LOG_AS(kSource, CLogger::INFO,
                       QStringLiteral("Removed the stale temporary file %1").arg(name), 0);
    }
}

// ---- the settings children and their member sets ----
enum MemberType { Bool, String, Integer };
struct ChildMember {
    const char *name;
    MemberType type;
};
// The members of one settings child that are copied, with their types. The array holds five and
// Schedule uses all of them, so a sixth member needs a larger array. The last two texts are logged
// when the stored child is missing, one by setHIntent and one by writeWhole.
struct ChildSet {
    const char *key;
    ChildMember members[5];
    int count;
    const char *missingInSetHIntent;
    const char *missingInSetSettings;
};
// The order inside a set matters: getHIntent takes the first member as the sign that the child is
// filled. The count is kept by hand: one too low skips the last member, and one too high reaches
// an entry with a null name.
const ChildSet kChildSets[] = {
    {"InstallationOptions",
     {{"Downgrade", Bool}, {"FirmwareOnly", Bool}, {"Rewrite", Bool}, {"SoftwareOnly", Bool}},
     4,
     "installOptionsPtr is null",
     "installOpts is null"},
    {"OptionalComponents",
     {{"AXQ", Bool}, {"SNMP", Bool}, {"WBEM", Bool}},
     3,
     "optionalPtr is null",
     "optionalCompsPtr is null"},
    {"RebootOptions",
     {{"Action", String}, {"DelaySeconds", Integer}, {"RebootMessage", String}},
     3,
     "rebootPtr is null",
     "rebootPtr is null"},
    {"Schedule",
     {{"DateTime", String},
      {"Recurrence", Integer},
      {"ScheduleType", String},
      {"ScheduleStatus", String},
      {"ScheduleOptions", String}},
     5,
     "schedPtr is null",
     "schedPtr is null"},
};

// Returns null for a key outside the table. getHIntent and setHIntent test for that; writeWhole
// relies on each SettingsChild entry of its member table having a set here.
const ChildSet *childSet(const QString &key)
{
    for (const ChildSet &set : kChildSets) {
        if (key == QLatin1String(set.key))
            return &set;
    }
    return nullptr;
}

// Copies one member with its typed getter and setter. A member the source
// lacks is skipped: the target keeps what it holds.
void copyMember(const CHIntent &from, CHIntent &to, const QString &name, MemberType type)
{
    bool ok = false;
    switch (type) {
    case Bool: {
        const bool value = from.getBool(name, ok);
        if (ok)
            to.setBool(name, value);
        break;
    }
    case String: {
        const QString value = from.getString(name, ok);
        if (ok)
            to.setString(name, value);
        break;
    }
    case Integer: {
        const qint32 value = from.getInt(name, ok);
        if (ok)
            to.setInt(name, value);
        break;
    }
    }
}

// Members outside the set are neither copied nor removed, so whatever else the target holds is
// left alone.
void copySet(const CHIntent &from, CHIntent &to, const ChildSet &set)
{
    for (int i = 0; i < set.count; ++i)
        copyMember(from, to, QString::fromLatin1(set.members[i].name), set.members[i].type);
}

// A plain member of a whole-document copy: what the given record lacks is
// written as the getter's missing value, except integers, which keep the
// stored value rather than take the missing marker.
// What a whole-document write copies of a member: a plain value, a
// settings child member by member (its child set), a list of records, or
// a child record as a whole.
enum PlainType {
    // The first four kinds are copied by copyPlain. The others need the stored child or list as
    // well and are handled inside writeWhole.
    PlainString,
    PlainBool,
    PlainInteger,
    PlainStringList,
    SettingsChild,
    RecordList,
    WholeChild,
    MessageList
};
// A plain member a manager wrote with another JSON type counts as absent:
// the stored (host's) value stays, or "abc" would be taken as true and 7 as
// the text "7".
bool mistypedPlain(const CHIntent &given, const char *member, PlainType type,
                   const QString &document)
{
    // An absent member is not a mistyped one: it returns false and goes on to copyPlain, which has
    // its own rule for missing values.
    const QString name = QString::fromLatin1(member);
    const CHIntent::MemberKind kind = given.memberKind(name);
    const char *expected = nullptr;
    if (kind == CHIntent::NoMember)
        return false;
    // Text and booleans must match exactly, while for integers the kinds to refuse are listed. Any
    // kind not listed reaches getInt, whose ok then decides whether it is stored.
    if (type == PlainBool && kind != CHIntent::BoolMember)
        expected = "boolean";
    else if (type == PlainString && kind != CHIntent::StringMember)
        expected = "text";
    else if (type == PlainInteger &&
             (kind == CHIntent::StringMember || kind == CHIntent::BoolMember ||
              kind == CHIntent::HIntentMember || kind == CHIntent::HIntentListMember ||
              kind == CHIntent::StringListMember))
        expected = "integer";
    // PlainStringList gets here without a check, so a member of that type is never reported as
    // mistyped.
    if (!expected)
        return false;
    KIV_LOG_AS(kSource, CLogger::ERROR,
               QStringLiteral("Member %1 of %2 is %3 where %4 is expected: read as absent, the "
                              "host's value kept")
                   .arg(name, document, CHIntent::memberKindText(kind), QLatin1String(expected)),
               0);
    return true;
}

void copyPlain(const CHIntent &from, CHIntent &to, const char *member, PlainType type)
{
    // Example: a given record without "Mode" replaces the stored "Mode" with the getter's missing
    // value, while one without "PollingIntervalInMinutes" leaves the stored number as it was.
    const QString name = QString::fromLatin1(member);
    bool ok = false;
    switch (type) {
    case PlainString:
        to.setString(name, from.getString(name, ok));
        break;
    case PlainBool:
        to.setBool(name, from.getBool(name, ok));
        break;
    case PlainInteger: {
        const qint32 value = from.getInt(name, ok);
        if (ok)
            to.setInt(name, value);
        break;
    }
    case PlainStringList:
        to.setStringList(name, from.getStringList(name, ok));
        break;
    case SettingsChild:
    case RecordList:
    case WholeChild:
    case MessageList:
        break; // records: copied by the whole-document write itself
    }
}

struct PlainMember {
    const char *name;
    PlainType type;
};

// The members a whole-document write copies, per document, in order.
const PlainMember kKIVDataMembers[] = {
    {"ServiceState", PlainString},
    {"ServiceVersion", PlainString},
    {"Mode", PlainString},
    {"PollingIntervalInMinutes", PlainInteger},
    {"OperationRequestor", PlainString},
    {"StagingDirectory", PlainString},
    {"IsSelfUpdate", PlainBool},
    {"VRRUXPID", PlainInteger},
    {"LastBootUptime", PlainString},
    {"LastOperationTime", PlainString},
    {"LastUpdatedOxaTimeStamp", PlainString},
    {"IsMaintenanceModeSet", PlainBool},
    {"IsFirewallLoaded", PlainBool},
    {"IsFirewallEnabled", PlainBool},
    {"Verify", PlainString},
    {"SelfUpdateStatus", PlainString},
    {"KIVCompName", PlainString},
    {"ID", PlainString},
    {"Capabilities", PlainStringList},
    {"IsStagingPathValid", PlainBool},
};

// A member that is not in this table keeps its stored value whatever the given record says. "etag"
// and "isWriteSynced" are left out because writeWhole sets them itself after the copy.
const PlainMember kKIVSettingsDataMembers[] = {
    {"AdditionalBaseline", PlainString},
    {"MessageID", PlainString},
    {"InstallOrStageOccurredViaMode", PlainString},
    {"InstallationOptions", SettingsChild},
    {"RebootOptions", SettingsChild},
    {"OptionalComponents", SettingsChild},
    {"Schedule", SettingsChild},
    {"RebootAllowed", PlainBool},
    {"RequestStatus", PlainString},
    {"SaveLogs", PlainBool},
    {"TpmByPassFlag", PlainBool},
    {"OperationMode", PlainString},
    {"UriBaseline", PlainString},
    {"StageRetryCount", PlainInteger},
    {"StageRetryDelay", PlainInteger},
    {"UriBaselineVersion", PlainString},
    {"InstallSet", RecordList},
    {"DirectDeploy", PlainBool},
    {"EnableOxaQueuedUpdates", PlainBool},
    {"WaitTimeInSeconds", PlainInteger},
    {"UpdateSubOperationAllowed", PlainString},
    // The BMC's messages of the request: a copy from the BMC without them
    // would leave the last run's messages to decide the next deploy.
    {"AdditionalMessageIDs", MessageList},
};

// writeWhole requires only "BaselineUri" of these. A missing text or flag is then written as the
// getter's missing value, while a missing "InstallState" or "InstallSchedule" leaves the stored
// child in place.
const PlainMember kQYDataMembers[] = {
    {"ApplianceUri", PlainString},         {"BaselineUri", PlainString},
    {"EnableOxaQueuedUpdates", PlainBool}, {"ForceInstall", PlainBool},
    {"InstallState", WholeChild},          {"InstallSchedule", WholeChild},
    {"InstallType", PlainString},
};

// An empty JSON array reads back as a text list, so a record list stored
// into a member that was written empty replaces it instead of being
// refused (which would drop every later list for good).
// A text list of any length gives way as well: the engine's progress
// messages are kept locally as a text list of ids, and a record list
// written after them must not be dropped while the write reports success.
void setRecordList(CHIntent &record, const QString &key, const HIntentList &list)
{
    // Only a text list is removed first. A member of another kind is left as it is for
    // setHIntentList to deal with.
    if (record.memberKind(key) == CHIntent::StringListMember)
        (void)record.removeMember(key); // found just above
    record.setHIntentList(key, list, true);
}

// The one list that may be stored in two forms. getHIntentList converts it, getRecordListView
// declines it, and resetRequestStatus and setAdditionalMessageIds look at its form before they
// write.
const char kMessageList[] = "AdditionalMessageIDs";

// The message list as message records, whichever form it is stored in: a
// list of records (the BMC's and the executors' form), or a text list of
// full ids (the local form of the engine's progress messages), each id
// becoming a record with that "MessageID".
HIntentList messageRecords(const CHIntent &record, const QString &key)
{
    bool ok = false;
    if (record.memberKind(key) != CHIntent::StringListMember)
        return record.getHIntentList(key, ok);
    // The ids ["A", "B"] become [{"MessageID": "A"}, {"MessageID": "B"}]. An empty array also
    // counts as a text list and gives no records.
    HIntentList records;
    for (const QString &id : record.getStringList(key, ok)) {
        HSharedPtr entry(new CHIntent);
        entry->setString(QStringLiteral("MessageID"), id);
        records.append(entry);
    }
    return records;
}

// Case counts: "ckivdata" is not one of the store's documents, and documentIndex answers -1 for
// it.
bool sameName(const QString &a, const QString &b)
{
    return a == b;
}

} // namespace

// The credential store may be null. The baseline URI is then written and read back exactly as
// given.
CJsonInterface::CJsonInterface(bool offline, bool newGeneration,
                               CBaselineCredentialStore *credentials)
    : m_offline(offline), m_newGeneration(newGeneration), mp_credentials(credentials)
{
}

CJsonInterface::~CJsonInterface() = default;

// The result also indexes m_documentFlags and the two text tables in initialise, so the
// enumerators and those tables must keep the same order. -1 makes initDocument do nothing and
// makes invalidateDocument work without a lock file.
int CJsonInterface::documentIndex(const QString &document)
{
    if (sameName(document, kKIVData))
        return KIVData;
    if (sameName(document, kKIVSettingsData))
        return KIVSettingsData;
    if (sameName(document, kSystemInventory))
        return SystemInventory;
    if (sameName(document, kQYData))
        return QYData;
    return -1;
}

// Folds every failure that readMetadataFile reports into a null pointer, so callers cannot tell a
// missing document from one that could not be read.
HSharedPtr CJsonInterface::read(const QString &document)
{
    bool ok = false;
    HSharedPtr record = CHIntent::readMetadataFile(document, ok);
    return ok ? record : HSharedPtr();
}

HSharedPtr CJsonInterface::readMember(const QString &document, const QString &key)
{
    bool ok = false;
    HSharedPtr record = CHIntent::readMetadataMember(document, key, ok);
    return ok ? record : HSharedPtr();
}

namespace {

const QString kBaselineUri = QStringLiteral("UriBaseline");

// Turns the writer's flag into the result codes used by the setters: 0 for written, 1 for failed.
int writeDocument(const HSharedPtr &record, const QString &document)
{
    bool ok = false;
    CHIntent::writeMetadataFile(record, document, ok);
    return ok ? 0 : 1;
}

} // namespace

bool CBaselineCredentialStore::carriesCredentials(const QString &uri)
{
    // The positions are required by the call but not used; only the answer whether credentials
    // were found matters here.
    int schemeStart = 0, begin = 0, end = 0;
    return CGlobal::findUriCredentials(uri, schemeStart, begin, end);
}

// The writes of this class all end here, so the credential store sees a settings document's URI
// before it reaches the disk. Writing a document by another way would skip that step.
int CJsonInterface::store(const HSharedPtr &record, const QString &document) const
{
    if (!record || !mp_credentials || !sameName(document, kKIVSettingsData))
        return writeDocument(record, document);
    bool ok = false;
    const QString uri = record->getString(kBaselineUri, ok);
    // The document is written inside the callback, so the credential store receives the result
    // code of that write. The record is changed in place: afterwards the caller's record holds the
    // URI in the form that was stored.
    return mp_credentials->keepBaselineUri(uri, [&](const QString &kept) {
        if (kept != uri)
            record->setString(kBaselineUri, kept);
        return writeDocument(record, document);
    });
}

QString CJsonInterface::wholeBaselineUri(const QString &stored) const
{
    if (!mp_credentials)
        return stored;
    // A stored URI without credentials is the normal case; the credential store is asked for the
    // whole form and nothing is written.
    if (!CBaselineCredentialStore::carriesCredentials(stored))
        return mp_credentials->wholeBaselineUri(stored);
    // Written by an older version: written again as it is, which moves the
    // credentials. The value read is the whole URI either way.
    DocumentLock lock(kKIVSettingsData);
    bool ok = false;
    // Read again under the lock, since another writer may have changed the URI after the caller
    // read it. If the fresh value has no credentials any more, or the lock was not had, nothing is
    // written.
    const HSharedPtr record = lock.ok() ? read(kKIVSettingsData) : HSharedPtr();
    if (record &&
        CBaselineCredentialStore::carriesCredentials(record->getString(kBaselineUri, ok)) &&
        store(record, kKIVSettingsData) == 0)
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("The baseline URI's credentials moved from the settings "
                                  "document to the credential store"),
                   0);
    // What the caller read is returned even when moving the credentials failed; the move is tried
    // again at the next read.
    return stored;
}

// Changes only the record passed in, so that it shows the URI as it was given rather than as it is
// stored. Used for records handed to callers and for the comparison copy in writeWhole.
void CJsonInterface::joinBaselineUri(CHIntent &record) const
{
    bool ok = false;
    const QString stored = record.getString(kBaselineUri, ok);
    if (!ok)
        return;
    const QString whole = wholeBaselineUri(stored);
    if (whole != stored)
        record.setString(kBaselineUri, whole);
}

// ---------------------------------------------------------------- documents

int CJsonInterface::initDocument(const QString &document)
{
    const int index = documentIndex(document);
    // An unknown name is not an error here. The caller's own read then decides whether there is
    // anything to work on.
    if (index < 0)
        return 0;
    DocumentLock lock(document);
    if (!lock.ok())
        return 1;
    // Another process may have removed the document since (a namespace it
    // invalidated): made again, or every later write here would fail.
    if (!m_documentFlags[index] || !metadataFileExists(document)) {
        // Set whatever initialise achieves, as that reports nothing back. A result of 0 therefore
        // means that the lock was had, not that the document exists; typedWrite and writeWhole
        // read the document afterwards and fail on null.
        m_documentFlags[index] = true;
        sweepTemporaries(document);
        initialise(index);
    }
    return 0;
}

void CJsonInterface::initialise(int index)
{
    static const char *const names[] = {"CKIVData", "CKIVSettingsData", "CSystemInventory",
                                        "CQYData"};
    static const char *const present[] = {
        "KIV DB already initialised", "KIVSettings DB already initialised",
        "The System Inventory DB has already been initialized", "QY DB already initialised"};
    const QString document = QString::fromLatin1(names[index]);
    // Already held when initDocument calls, but the four public init methods come here directly
    // and need it.
    DocumentLock lock(document);
    if (!lock.ok())
        return;
    // A document that can be read is kept as it is. When read returns null, whether the file is
    // missing or unreadable, the defaults are written in its place.
    if (read(document)) {
        KIV_LOG_AS(kSource, CLogger::INFO, QString::fromLatin1(present[index]), 0);
        return;
    }
    HSharedPtr defaults;
    switch (index) {
    case KIVData:
        defaults = HSharedPtr(new CKIVData());
        break;
    case KIVSettingsData: {
        defaults = HSharedPtr(new CKIVSettingsData());
        bool ok = false;
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("baseline URI: %1")
                       .arg(defaults->getString(QStringLiteral("UriBaseline"), ok)),
                   0);
        break;
    }
    case SystemInventory:
        defaults = HSharedPtr(new CSystemInventory());
        break;
    // Stands for QYData, the only index left, since the callers pass nothing but the four
    // enumerators.
    default:
        defaults = HSharedPtr(new CQYData());
        break;
    }
    store(defaults, document);
}

// This and the three methods below do not set m_documentFlags, so the first initDocument
// afterwards still does its sweep and check.
void CJsonInterface::initKIVData()
{
    initialise(KIVData);
}

void CJsonInterface::initKIVSettingsData()
{
    initialise(KIVSettingsData);
}

void CJsonInterface::initSystemInventory()
{
    initialise(SystemInventory);
}

void CJsonInterface::initQYData()
{
    initialise(QYData);
}

namespace {

// A document that is not there is invalid already; one that stays is
// logged.
void removeDocumentFile(const QString &document)
{
    if (CHIntent::removeMetadataFile(document))
        return;
    const QString path = CHIntent::metadataFilePath(document);
    if (QFileInfo::exists(path))
        KIV_LOG_AS(kSource, CLogger::ERROR, QStringLiteral("Unable to remove %1").arg(path), 0);
}

} // namespace

void CJsonInterface::invalidateDocument(const QString &document)
{
    const int index = documentIndex(document);
    if (index < 0) {
        // Not one of the store's documents: no lock file is made for it.
        std::lock_guard<std::recursive_mutex> guard(g_storeMutex);
        removeDocumentFile(document);
        return;
    }
    DocumentLock lock(document);
    if (!lock.ok())
        return;
    // Makes the next initDocument on this object sweep and create the document again. Other
    // objects and processes keep their own flag and notice the removal through metadataFileExists.
    m_documentFlags[index] = false;
    removeDocumentFile(document);
}

bool CJsonInterface::isDocumentReadable(const QString &document) const
{
    return !read(document).isNull();
}

// ---------------------------------------------------------------- typed reads

bool CJsonInterface::hasMember(const QString &document, const QString &key) const
{
    return metadataHasMember(document, key);
}

// An unreadable document gives 0, but a missing member gives whatever the record's getter returns
// for it. A caller that must tell these from a stored number has to ask hasMember.
qint32 CJsonInterface::getInt(const QString &document, const QString &key) const
{
    const HSharedPtr record = readMember(document, key);
    if (!record)
        return 0;
    bool ok = false;
    return record->getInt(key, ok);
}

QString CJsonInterface::getString(const QString &document, const QString &key) const
{
    const HSharedPtr record = readMember(document, key);
    if (!record)
        return QString();
    bool ok = false;
    const QString value = record->getString(key, ok);
    // Reading this one value can write: if the stored URI still carries credentials,
    // wholeBaselineUri takes the settings lock and stores the document again.
    return key == kBaselineUri && sameName(document, kKIVSettingsData) ? wholeBaselineUri(value)
                                                                       : value;
}

bool CJsonInterface::getBool(const QString &document, const QString &key) const
{
    const HSharedPtr record = readMember(document, key);
    // For "isWriteSynced" this means that writeWhole takes an unreadable document as not synced
    // and turns away a copy that carries a tag.
    if (!record)
        return false;
    bool ok = false;
    return record->getBool(key, ok);
}

HSharedPtr CJsonInterface::getHIntent(const QString &document, const QString &key) const
{
    const HSharedPtr record = readMember(document, key);
    if (!record)
        return HSharedPtr();
    bool ok = false;
    const HSharedPtr stored = record->getHIntent(key, ok);
    if (!sameName(document, kKIVSettingsData))
        return ok ? stored : HSharedPtr();
    // The settings children travel as flat records of exactly their set.
    HSharedPtr flat(new CHIntent(key));
    const ChildSet *set = childSet(key);
    // The first member of the set decides: a stored Schedule without "DateTime" comes back as an
    // empty record even if it has a "ScheduleType". An unknown key also gives an empty record, not
    // null. The result is a new record, so changing it leaves the stored child alone.
    if (set && ok && stored && stored->hasMember(QString::fromLatin1(set->members[0].name)))
        copySet(*stored, *flat, *set);
    return flat;
}

HIntentList CJsonInterface::getHIntentList(const QString &document, const QString &key) const
{
    const HSharedPtr record = readMember(document, key);
    if (!record)
        return HIntentList();
    if (key == QLatin1String(kMessageList))
        return messageRecords(*record, key);
    bool ok = false;
    return record->getHIntentList(key, ok);
}

CMetadataListView CJsonInterface::getRecordListView(const QString &document, const QString &key,
                                                    const std::vector<std::string> &members) const
{
    // Ids stored as plain text need messageRecords to become records, which a view read straight
    // from the document cannot do. The empty view is returned for either form; getHIntentList
    // serves this list.
    if (key == QLatin1String(kMessageList))
        return CMetadataListView();
    return CMetadataListView::read(document, key, members);
}

// ---------------------------------------------------------------- typed writes

template <class Setter>
int CJsonInterface::typedWrite(const QString &document, const Etag &etag, bool synced,
                               Setter setter)
{
    // Taken before the read and held until store returns, so no other writer that uses the lock
    // can get in between and lose its change.
    DocumentLock lock(document);
    if (!lock.ok())
        return 1;
    initDocument(document);
    const HSharedPtr record = read(document);
    if (!record)
        return 1;
    // What a setter refuses does not show in the result, which tells only whether the document was
    // written.
    setter(*record);
    // With synced false the stored flag is left as it is; it is not cleared. The same holds below
    // for a tag that is missing or empty.
    if (synced)
        record->setBool(QStringLiteral("isWriteSynced"), true);
    if (etag && !etag->isEmpty())
        record->setString(QStringLiteral("etag"), *etag);
    return store(record, document);
}

int CJsonInterface::setString(const QString &document, const QString &key, const QString &value,
                              const Etag &etag, bool synced)
{
    return typedWrite(document, etag, synced, [&](CHIntent &r) { r.setString(key, value); });
}

int CJsonInterface::setInt(const QString &document, const QString &key, qint32 value,
                           const Etag &etag, bool synced)
{
    return typedWrite(document, etag, synced, [&](CHIntent &r) { r.setInt(key, value); });
}

int CJsonInterface::setBool(const QString &document, const QString &key, bool value,
                            const Etag &etag, bool synced)
{
    return typedWrite(document, etag, synced, [&](CHIntent &r) { r.setBool(key, value); });
}

int CJsonInterface::setHIntentList(const QString &document, const QString &key,
                                   const HIntentList &value, const Etag &etag, bool synced)
{
    return typedWrite(document, etag, synced, [&](CHIntent &r) { setRecordList(r, key, value); });
}

int CJsonInterface::setHIntent(const QString &document, const QString &key, const HSharedPtr &value,
                               const Etag &etag, bool synced)
{
    // Other documents take the child as given. Settings children are merged instead, so a caller
    // may pass just the members it wants to change.
    if (!sameName(document, kKIVSettingsData)) {
        return typedWrite(document, etag, synced,
                          [&](CHIntent &r) { r.setHIntent(key, value, true); });
    }
    return typedWrite(document, etag, synced, [&](CHIntent &r) {
        const ChildSet *set = childSet(key);
        // A key without a set, or a null value, changes nothing in the record, yet typedWrite
        // still stores it and returns that result.
        if (!set || !value)
            return;
        bool ok = false;
        HSharedPtr child = r.getHIntent(key, ok);
        if (!ok || !child) {
            KIV_LOG_AS(kSource, CLogger::INFO, QString::fromLatin1(set->missingInSetHIntent), 0);
            child = HSharedPtr(new CHIntent(key));
        }
        // Example: a value holding only "ScheduleStatus" changes that member, and the stored
        // "DateTime" and the rest of the schedule survive.
        copySet(*value, *child, *set);
        r.setHIntent(key, child, true);
    });
}

// ---------------------------------------------------------------- whole documents

void CJsonInterface::getKIVData(const HSharedPtr &record) const
{
    const HSharedPtr stored = read(kKIVData);
    // The content is copied into the caller's object, so the caller's pointer stays the same. When
    // the read fails, the record is left untouched and only the log tells.
    if (stored && record)
        *record = *stored;
    else
        KIV_LOG_AS(kSource, CLogger::ERROR,
                   QStringLiteral("Could not get the VR Tools values from DB"), 0);
}

void CJsonInterface::getKIVSettingsData(const HSharedPtr &record) const
{
    const HSharedPtr stored = read(kKIVSettingsData);
    if (stored && record) {
        *record = *stored;
        // Has to follow the assignment, which has just put the stored form of the URI into the
        // record.
        joinBaselineUri(*record);
    } else {
        KIV_LOG_AS(kSource, CLogger::ERROR,
                   QStringLiteral("Could not get the VR Tools Settings values from DB"), 0);
    }
}

void CJsonInterface::getQYData(const HSharedPtr &record) const
{
    const HSharedPtr stored = read(kQYData);
    if (stored && record)
        *record = *stored;
    else
        KIV_LOG_AS(kSource, CLogger::ERROR,
                   QStringLiteral("Could not get the QY NS values from DB"), 0);
}

// Merges a given record into the stored one in fixed steps: refuse if unsynced, validate, copy the
// members of the document's table, set tag and flag, write. Nothing is stored unless the first two
// steps pass, so a refused record leaves the document's content as it was.
int CJsonInterface::writeWhole(const QString &document, const HSharedPtr &given, const Etag &etag)
{
    DocumentLock lock(document);
    if (!lock.ok())
        return 1;
    initDocument(document);
    // A copy from the BMC (it carries a tag) never overwrites a local
    // change the BMC does not have yet.
    if (!getBool(document, QStringLiteral("isWriteSynced")) && etag) {
        KIV_LOG_AS(
            kSource, CLogger::ERROR,
            QStringLiteral("The ETAG and isWriteSynced flags are not matching, invalidate the "
                           "current write operation and wait for sync"),
            0);
        // Differs from the general failure code 1, so a caller can tell a copy that came too early
        // from a write that failed. Any tag leads here, even an empty one, because only its
        // presence is tested.
        return 127;
    }
    const int index = documentIndex(document);
    bool valid = false;
    // The settings are judged against the stored copy, and a copy from the
    // BMC as stored there: a value a manager put does not refuse the copy
    // or a change of other members.
    HSharedPtr before = index != KIVSettingsData ? HSharedPtr()
                        : etag && given          ? given
                                                 : read(document);
    // The stored URI may lack the credentials that are kept apart. Without joining them, a URI the
    // caller left unchanged could look like a new one to validate.
    if (before && before != given)
        joinBaselineUri(*before);
    // A null record skips this block, leaves valid false and ends with result 1 below.
    if (given) {
        if (index == KIVData)
            valid = CVRToolsNS::validate(*given);
        else if (index == KIVSettingsData)
            valid = before ? CVRToolsSettingsNS::validate(*given, *before)
                           : CVRToolsSettingsNS::validate(*given);
        else
            valid = given->hasMember(QStringLiteral("BaselineUri"));
    }
    if (!valid) {
        const char *message = index == KIVData ? "Setting data to KIV failed as data is not valid"
                              : index == KIVSettingsData
                                  ? "Setting data to KIV settings failed as data is not valid"
                                  : "Setting data to QY failed as data is not valid";
        KIV_LOG_AS(kSource, CLogger::ERROR, QString::fromLatin1(message), 0);
        return 1;
    }
    // The merge starts from the stored record rather than the given one, so members outside the
    // table keep their values.
    const HSharedPtr stored = read(document);
    if (!stored)
        return 1;

    const auto copy = [&](const PlainMember &m) {
        const QString name = QString::fromLatin1(m.name);
        bool ok = false;
        switch (m.type) {
        case SettingsChild: {
            // A child the given record lacks leaves the stored child alone, unlike a missing text
            // or flag, which overwrites the stored value.
            const HSharedPtr from = given->getHIntent(name, ok);
            if (!ok || !from)
                return;
            const ChildSet *set = childSet(name);
            HSharedPtr child = stored->getHIntent(name, ok);
            if (!ok || !child) {
                KIV_LOG_AS(kSource, CLogger::INFO, QString::fromLatin1(set->missingInSetSettings),
                           0);
                child = HSharedPtr(new CHIntent(name));
            }
            copySet(*from, *child, *set);
            stored->setHIntent(name, child, true);
            return;
        }
        case RecordList:
            // The ok flag is not looked at, so an absent list is handled like whatever the getter
            // returns for it.
            setRecordList(*stored, name, given->getHIntentList(name, ok));
            return;
        case MessageList:
            // Unlike the record list above, an absent message list keeps the stored messages. One
            // that is present but empty replaces them with an empty list.
            if (given->hasMember(name))
                setRecordList(*stored, name, messageRecords(*given, name));
            return;
        case WholeChild: {
            const HSharedPtr child = given->getHIntent(name, ok);
            // The stored child is replaced as a whole: members the given child lacks are gone
            // afterwards.
            if (ok && child)
                stored->setHIntent(name, child, true);
            return;
        }
        default:
            // Must come before copyPlain, because the getters there would convert a value of the
            // wrong type instead of refusing it.
            if (mistypedPlain(*given, m.name, m.type, document))
                return;
            copyPlain(*given, *stored, m.name, m.type);
        }
    };
    if (index == KIVData) {
        for (const PlainMember &m : kKIVDataMembers)
            copy(m);
    } else if (index == KIVSettingsData) {
        for (const PlainMember &m : kKIVSettingsDataMembers)
            copy(m);
    } else {
        for (const PlainMember &m : kQYDataMembers)
            copy(m);
    }
    if (etag && !etag->isEmpty())
        stored->setString(QStringLiteral("etag"), *etag);
    // Set on each accepted write, with or without a tag. Without it, the next copy that carries a
    // tag would be turned away with 127.
    stored->setBool(QStringLiteral("isWriteSynced"), true);
    return store(stored, document);
}

int CJsonInterface::setKIVData(const HSharedPtr &record, const Etag &etag)
{
    return writeWhole(kKIVData, record, etag);
}

int CJsonInterface::setKIVSettingsData(const HSharedPtr &record, const Etag &etag)
{
    return writeWhole(kKIVSettingsData, record, etag);
}

int CJsonInterface::setQYData(const HSharedPtr &record, const Etag &etag)
{
    return writeWhole(kQYData, record, etag);
}

int CJsonInterface::setSystemInventory(const HSharedPtr &record)
{
    if (!record)
        return 1;
    // Done before the lock is taken, so turning a large inventory into text does not add to the
    // time other writers wait.
    const QByteArray text = record->toJson().toUtf8();
    DocumentLock lock(kSystemInventory);
    if (!lock.ok())
        return 1;
    initDocument(kSystemInventory);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    HSharedPtr plain;
    try {
        // The text is parsed back so that what is stored is a plain record built by fromJsonValue,
        // not the caller's object. This replaces the document: unlike writeWhole, nothing of the
        // old content is merged in.
        if (reader->parse(text.constData(), text.constData() + text.size(), &root, &errors))
            plain = CHIntent::fromJsonValue(root, QStringLiteral("anonymous"));
    } catch (const std::exception &) {
        // An exception ends like a failed parse, with no record. store passes the null pointer on,
        // and the writer's answer becomes the result.
        plain.reset();
    }
    return store(plain, kSystemInventory);
}

int CJsonInterface::getSystemInventory(const HSharedPtr &record)
{
    initDocument(kSystemInventory);
    const HSharedPtr stored = read(kSystemInventory);
    // A document without "ComponentInventory", such as one where no inventory was stored yet,
    // counts as having none. The caller gets 1 and its record is not touched.
    if (!stored || !stored->hasMember(QStringLiteral("ComponentInventory")) || !record)
        return 1;
    bool ok = false;
    for (const char *list : {"FailedDependencyComponents", "ComponentInventory"}) {
        const QString name = QString::fromLatin1(list);
        // A document never written keeps the default child in the caller's record.
        if (stored->memberKind(name) == CHIntent::HIntentListMember)
            (void)CSystemInventory::setRecordList(*record, name,
                                                  CSystemInventory::recordList(*stored, name));
    }
    for (const char *flag : {"IsInstallerSuccess", "HasFailedDependencies", "HasOmittedComponents"})
        record->setBool(QString::fromLatin1(flag), stored->getBool(QString::fromLatin1(flag), ok));
    record->setString(QStringLiteral("NodeStatus"),
                      stored->getString(QStringLiteral("NodeStatus"), ok));
    record->setBool(QStringLiteral("RebootRequiredAfterDeploy"),
                    stored->getBool(QStringLiteral("RebootRequiredAfterDeploy"), ok));
    for (const char *count :
         {"ComponentCount", "SoftwareAndDriverComponentCount", "FirmwareComponentCount"}) {
        const QString name = QString::fromLatin1(count);
        // A count the document lacks leaves the caller's number as it was. The flags and the
        // status text above are set in any case, with the getter's missing value if need be.
        const qint32 value = stored->getInt(name, ok);
        if (ok)
            record->setInt(name, value);
    }
    return 0;
}

bool CJsonInterface::clearSystemInventory()
{
    invalidateDocument(kSystemInventory);
    return true;
}

// ---------------------------------------------------------------- status

QString CJsonInterface::scheduleStatusText(int code)
{
    // Several codes share a text: 2, 4, 5 and 6 all read "Waiting". The code therefore cannot be
    // recovered from the stored text. Unlisted codes, 0 or 9 for example, read "Idle".
    switch (code) {
    case 2:
    case 4:
    case 5:
    case 6:
        return QStringLiteral("Waiting");
    case 3:
        return QStringLiteral("Missed");
    case 7:
        return QStringLiteral("In Progress");
    case 8:
        return QStringLiteral("Completed");
    default:
        return QStringLiteral("Idle");
    }
}

bool CJsonInterface::isPendingScheduleStatus(int code)
{
    // True for 2, 4, 5, 6 and 7, which are exactly the codes shown as "Waiting" or "In Progress".
    // 3 and 8 are outside, so a missed or completed schedule is not pending.
    return code == 2 || (code >= 4 && code <= 7);
}

QString CJsonInterface::getScheduleStatusText() const
{
    // Answers from the code kept in this object, not from the document, so a status written by
    // another process does not show here.
    return scheduleStatusText(m_scheduleStatusCode);
}

bool CJsonInterface::isSchedulePending() const
{
    return isPendingScheduleStatus(m_scheduleStatusCode);
}

int CJsonInterface::setScheduleStatus(int code)
{
    // Kept before the document is touched, so getScheduleStatusText and isSchedulePending follow
    // the new code even if the write below fails.
    m_scheduleStatusCode = code;
    const QString text = scheduleStatusText(code);
    // Covers the read and the write together. Otherwise a schedule changed in between would be
    // overwritten with the older members read here.
    DocumentLock lock(kKIVSettingsData);
    const HSharedPtr schedule = getHIntent(kKIVSettingsData, QStringLiteral("Schedule"));
    if (schedule) {
        schedule->setString(QStringLiteral("ScheduleStatus"), text);
        const int rc =
            setHIntent(kKIVSettingsData, QStringLiteral("Schedule"), schedule, std::nullopt, false);
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("Schedule status set = %1. retCode=%2").arg(text).arg(rc), 7);
    } else {
        KIV_LOG_AS(
            kSource, CLogger::INFO,
            QStringLiteral("Schedule is null in KIV settings unable to set status = %1.").arg(text),
            0);
    }
    // The result of the write goes to the log only; the method returns 0 on each path.
    return 0;
}

QString CJsonInterface::getScheduleOptions() const
{
    QString options = QStringLiteral("StageImmediatelyAndRetryAtDeployTime");
    const HSharedPtr record = read(kKIVSettingsData);
    if (!record)
        return options;
    bool ok = false;
    // Taken from the record directly, as getHIntent would return an empty schedule when "DateTime"
    // is missing. Once a schedule is found, its own value replaces the default, even if the getter
    // reports the member as missing.
    const HSharedPtr schedule = record->getHIntent(QStringLiteral("Schedule"), ok);
    if (ok && schedule)
        options = schedule->getString(QStringLiteral("ScheduleOptions"), ok);
    return options;
}

std::optional<QString> CJsonInterface::getScheduledDateTime() const
{
    if (!read(kKIVSettingsData))
        return std::nullopt;
    const HSharedPtr schedule = getHIntent(kKIVSettingsData, QStringLiteral("Schedule"));
    if (!schedule) {
        KIV_LOG_AS(
            kSource, CLogger::INFO,
            QStringLiteral("Schedule is null in KIV settings unable to get scheduled date time"),
            0);
        return std::nullopt;
    }
    bool ok = false;
    // A schedule without a date still gives a value, the getter's missing text. std::nullopt is
    // kept for an unreadable document or a null schedule.
    const QString dateTime = schedule->getString(QStringLiteral("DateTime"), ok);
    KIV_LOG_AS(kSource, CLogger::INFO,
               QStringLiteral("Schedule time read from DB = %1.").arg(dateTime), 7);
    return dateTime;
}

int CJsonInterface::resetRequestStatus()
{
    // Held over all five writes, so another process that takes the lock sees either none or all of
    // the attempts. Each write takes it again as a nested lock.
    DocumentLock lock(kKIVSettingsData);
    // Every write is tried, so one that fails leaves no other key behind;
    // the first failure is the result.
    const int results[] = {
        setString(kKIVSettingsData, QStringLiteral("RequestStatus"), QStringLiteral("Idle"),
                  std::nullopt, false),
        setString(kKIVSettingsData, QStringLiteral("MessageID"), QString(), std::nullopt, false),
        typedWrite(kKIVSettingsData, std::nullopt, false,
                   [](CHIntent &r) {
                       const QString name = QStringLiteral("AdditionalMessageIDs");
                       // A list is emptied in the form it has, because setStringList refuses a
                       // member that holds message records.
                       if (r.memberKind(name) == CHIntent::HIntentListMember)
                           r.setHIntentList(name, HIntentList(), true);
                       else
                           r.setStringList(name, QStringList());
                   }),
        setString(kKIVSettingsData, QStringLiteral("UriBaseline"), QStringLiteral("None"),
                  std::nullopt, false),
        setString(kKIVSettingsData, QStringLiteral("UriBaselineVersion"), QString(), std::nullopt,
                  false),
    };
    // The braces above ran the writes from top to bottom before this loop starts. With the results
    // 0, 1, 0, 0, 1 all five were tried, and the second one's code is returned.
    for (const int rc : results) {
        if (rc != 0)
            return rc;
    }
    return 0;
}

void CJsonInterface::setAdditionalMessageIds(const QString &messageId)
{
    DocumentLock lock(kKIVSettingsData);
    if (!lock.ok())
        return;
    // initDocument is not called here, so a missing settings document is not created for a
    // progress message. On success the new id replaces the former list; ids do not add up.
    const HSharedPtr record = read(kKIVSettingsData);
    if (!record)
        return;
    // A record list (written by the BMC) is not replaced by a text list.
    if (!record->setStringList(QStringLiteral("AdditionalMessageIDs"), QStringList{messageId})) {
        KIV_LOG_AS(kSource, CLogger::WARN,
                   QStringLiteral("AdditionalMessageIDs holds message records: the engine's "
                                  "message id %1 is not stored")
                       .arg(messageId),
                   0);
        return;
    }
    if (store(record, kKIVSettingsData) != 0)
        KIV_LOG_AS(kSource, CLogger::ERROR,
                   QStringLiteral("Unable to store the engine's message id %1").arg(messageId), 0);
}

void CJsonInterface::setLockWaitMs(qint64 milliseconds)
{
    // Applies to every document and every object of this process from the next outermost lock on.
    // A wait already under way keeps the time it started with.
    g_lockWaitMs.store(milliseconds);
}
