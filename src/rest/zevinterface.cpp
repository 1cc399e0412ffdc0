/*
 * Keeps a cache of the BMC's namespaces and offers typed reads and writes of their members. A read
 * refreshes the named record through the adapter when it is not cached yet or when forced, then
 * takes the member from the cache. A member write refreshes first, changes the cached record,
 * sends it, and puts the previous record back if sending fails. Records, etags and read flags
 * share one mutex, which nested calls take again on the same thread, so it has to be recursive.
 * Before the task settings are read, the cached appliance task list is copied into them and
 * written.
 */
#include "zevinterface.h"

#include "announcedwait.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "zevadapter.h"

#include <QDateTime>

#include <stdexcept>

namespace {

#define ZIF_LOG(level, message, auditKind)                                                         \
    KIV_LOG_AS(CRestInterface::LOG_SOURCE, level, message, auditKind)

// Member kinds of the adapter's member PATCH.
enum PatchKind { KindBool = 0, KindInteger = 1, KindText = 3, KindChild = 5, KindList = 6 };

const char kInMiniIso[] = " In miniiso, QY sync stopped";
const char kCloudConsole[] = " External Manager is SKC , QY sync stopped";

// The typed member reads report through this, so their callers have to expect std::runtime_error.
// The lock guards are released while the exception unwinds.
[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toStdString());
}

} // namespace

// programDirectory and settingsInitialValuesFile accept a null adapter; the calls that reach the
// BMC dereference it and need a real one.
CRestInterface::CRestInterface(CRestAdapter *adapter, bool offline, bool miniIso)
    : m_offline(offline), m_miniIso(miniIso), mp_adapter(adapter)
{
}

CRestInterface::~CRestInterface() = default;

QString CRestInterface::programDirectory() const
{
    return mp_adapter ? mp_adapter->baseDir() : QString();
}

// The path depends on the URI form in use; without an adapter the second file is named.
QString CRestInterface::settingsInitialValuesFile() const
{
    return mp_adapter && mp_adapter->isRedfish()
               ? QStringLiteral("../schemas/KIVSettings_Mk10.json")
               : QStringLiteral("../schemas/KIVSettings.json");
}

void CRestInterface::invalidateNamespace(const QString &name)
{
    const RecordsGuard guard(m_recordsMutex);
    // The cached record itself stays as it is. Dropping the etag and clearing the flag make the
    // next refresh ask the BMC, and if that read fails the old values may still be found in the
    // cache.
    m_etags.remove(name);
    if (name == KIVConst::NS_VRKIV) {
        m_kivRead = false;
    } else if (name == KIVConst::NS_SETTINGS) {
        m_settingsRead = false;
    } else if (name == KIVConst::NS_SYSTEM_INVENTORY) {
        m_inventoryRead = false;
    } else if (name == KIVConst::NS_VRSERVERSETTINGS) {
        // The first flag says that a read was tried, the second that it succeeded, so both have to
        // go.
        m_serverSettingsRead = false;
        m_serverSettingsReadOk = false;
    }
}

// Hands the code through, so it can wrap a write call. The etag comes by reference: when the
// wrapped call fills it among the arguments, the filled value is what gets stored. A failed write
// keeps the earlier etag.
int CRestInterface::keepEtag(const QString &name, int code, const QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    if (code == 0)
        m_etags.insert(name, etag);
    return code;
}

// Diagnoses failed reads before passing the code on; 72 is returned like other codes but without a
// diagnosis.
int CRestInterface::finishRead(int code)
{
    if (code != 0 && code != 72)
        mp_adapter->diagnoseFailure();
    return code;
}

// The entry point for refreshes: other methods call this one rather than refreshRecord, because
// the class name is put back here, after a failed read as well.
int CRestInterface::refreshNamespace(const QString &name, QString &etag, bool force)
{
    const RecordsGuard guard(m_recordsMutex);
    // The adapter's reads copy the answer's class name in; the cache keeps
    // each record's own.
    CHIntent *record = m_records.record(name);
    const QString className = record ? record->className() : QString();
    const int code = refreshRecord(name, etag, force);
    if (record)
        record->setClassName(className);
    return code;
}

// Each namespace has its own rule for when to read again. A name that matches none returns 0
// without a request.
int CRestInterface::refreshRecord(const QString &name, QString &etag, bool force)
{
    const RecordsGuard guard(m_recordsMutex);
    // The namespaces the agent seeds: a read that finds none (20) writes
    // the cached record in its place.
    const auto readOrSeed = [&](auto read, auto seed, CHIntent &record, bool &readOnce) {
        // A cached answer also hands out the stored etag, so the caller gets one just as after a
        // real read.
        if (readOnce && !force) {
            etag = m_etags.value(name);
            return 0;
        }
        int code = (mp_adapter->*read)(record, etag);
        // Example: the read gives 20 and the seed 0, so the namespace counts as read and the
        // seed's etag is stored. If the seed gives 5, the flag stays clear, the failure is
        // diagnosed and the next call starts with a read again.
        if (code == 20)
            code = (mp_adapter->*seed)(record, etag);
        if (code == 0) {
            readOnce = true;
            m_etags.insert(name, etag);
        }
        return finishRead(code);
    };
    if (name == KIVConst::NS_VRKIV)
        return readOrSeed(&CRestAdapter::getKivNamespace, &CRestAdapter::seedKivNamespace,
                          m_records.kiv, m_kivRead);
    if (name == KIVConst::NS_SETTINGS)
        return readOrSeed(&CRestAdapter::getSettings, &CRestAdapter::putSettings,
                          m_records.settings, m_settingsRead);
    if (name == KIVConst::NS_SYSTEM_INVENTORY)
        return readOrSeed(&CRestAdapter::getSystemInventory, &CRestAdapter::putSystemInventory,
                          m_records.systemInventory, m_inventoryRead);
    if (name == KIVConst::NS_TASKSETTINGS) {
        if (m_taskSettingsRead && !force) {
            etag = m_etags.value(name);
            return 0;
        }
        // Has to come before the read, so that the read sees the list just written. Its result is
        // ignored: the task settings are read even if the copying failed. It refreshes only the
        // appliance's task namespace, so it does not come back to this branch.
        readTaskSettings();
        const int code = mp_adapter->getTaskSettings(m_records.taskSettings, etag);
        if (code == 0) {
            m_taskSettingsRead = true;
            m_etags.insert(name, etag);
        }
        return finishRead(code);
    }
    if (name == KIVConst::NS_VRSERVERSETTINGS) {
        if (m_serverSettingsRead && !force) {
            etag = m_etags.value(name);
            return 0;
        }
        // The two reasons are tested separately, so both are logged when both apply.
        bool skip = false;
        if (m_miniIso) {
            ZIF_LOG(CLogger::INFO, QLatin1String(kInMiniIso), 7);
            skip = true;
        }
        if (mp_adapter->isManagedByCloudConsole()) {
            ZIF_LOG(CLogger::INFO, QLatin1String(kCloudConsole), 7);
            skip = true;
        }
        if (skip) {
            // A skipped read answers 0 but leaves both flags clear, so the conditions are tested
            // again on the next call and isQuarryNamespaceRead answers false.
            m_serverSettingsRead = false;
            m_serverSettingsReadOk = false;
            return 0;
        }
        const int code = mp_adapter->getServerSettings(m_records.serverSettings, etag);
        // Set after a failure too, so a failing read is not repeated on every access. Example: the
        // first call returns 5; the next unforced one returns 0 with an empty etag, and only
        // m_serverSettingsReadOk still tells that the read failed.
        m_serverSettingsRead = true;
        m_serverSettingsReadOk = code == 0;
        m_etags.insert(name, code == 0 ? etag : QString());
        return code;
    }
    if (name == KIVConst::NS_QYTASKSETTINGS) {
        // This branch settles only who manages the host and hands no record to the adapter. Once
        // the flag is true, the adapter is asked again only when forced.
        if (m_miniIso || mp_adapter->isManagedByCloudConsole()) {
            m_managedByQuarry = false;
        } else if (!m_managedByQuarry || force) {
            if (mp_adapter->isManagedByQuarry())
                m_managedByQuarry = true;
        }
        return 0;
    }
    if (name == KIVConst::NS_UPDATETASKQUEUE) {
        // The queue exists in the cache for the Redfish form only. It has no read flag, so each
        // call fetches it anew; with the other form the result is 0 and the record is untouched.
        if (!mp_adapter->isRedfish())
            return 0;
        return mp_adapter->getTaskQueue(m_records.taskQueue, etag);
    }
    return 0;
}

// A copy lets the caller go on working after the mutex is released. An unknown name gives an empty
// record.
CHIntent CRestInterface::copyNamespaceRecord(const QString &name) const
{
    const RecordsGuard guard(m_recordsMutex);
    const CHIntent *record = m_records.record(name);
    return record ? CHIntent(*record) : CHIntent();
}

// False stands for a failed refresh as well as for an absent member; the two cannot be told apart
// here.
bool CRestInterface::namespaceHasMember(const QString &name, const QString &member, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    if (refreshNamespace(name, etag, false) != 0)
        return false;
    const CHIntent *record = m_records.record(name);
    return record && record->hasMember(member);
}

// Demands the exact member kind and throws otherwise. In readField it runs after the mistyped
// test, so it catches an empty member name and differences that isMistyped did not report.
void CRestInterface::checkField(const CHIntent &record, const QString &member, Kind kind) const
{
    if (member.isEmpty())
        fail(QStringLiteral("Field %1 is missing while reading from Oxa").arg(member));
    const CHIntent::MemberKind found = record.memberKind(member);
    const CHIntent::MemberKind wanted = kind == Kind::Text      ? CHIntent::StringMember
                                        : kind == Kind::Integer ? CHIntent::LongLongMember
                                                                : CHIntent::BoolMember;
    if (found != wanted)
        fail(QStringLiteral("Type mismatch when reading field %1 from Oxa").arg(member));
}

// Common path of the typed reads. A failed refresh or a mistyped member gives T(), that is 0,
// false or an empty text, which looks like a real value; an empty name or an unreadable member
// throws.
template <class T, class Get>
T CRestInterface::readField(const QString &name, const QString &member, QString &etag, Kind kind,
                            Get get)
{
    const RecordsGuard guard(m_recordsMutex);
    if (refreshNamespace(name, etag, false) != 0)
        return T();
    // Read in place: a member read needs no copy of the namespace.
    const CHIntent none;
    // A name without a record uses the empty one, so it passes through the same checks. That empty
    // record is declared first because the reference may be bound to it.
    const CHIntent *cached = m_records.record(name);
    const CHIntent &record = cached ? *cached : none;
    // One member the BMC holds with another type costs that member, not
    // the command: it reads as the absent value.
    const CHIntent::MemberKind wanted = kind == Kind::Text      ? CHIntent::StringMember
                                        : kind == Kind::Integer ? CHIntent::LongLongMember
                                                                : CHIntent::BoolMember;
    // An empty name skips this test so that checkField can throw for it.
    if (!member.isEmpty() && CRestAdapter::isMistyped(record, member, wanted, name))
        return T();
    checkField(record, member, kind);
    bool ok = false;
    const T value = get(record, ok);
    if (!ok)
        fail(QStringLiteral("Unable to read %1 from %2 name space").arg(member, name));
    return value;
}

qint32 CRestInterface::readLongLong(const QString &name, const QString &member, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    return readField<qint32>(name, member, etag, Kind::Integer,
                             [&](const CHIntent &record, bool &ok) {
                                 // The member is held as 64 bits and handed out as 32, so the
                                 // result stands for the stored number only within the qint32
                                 // range.
                                 return static_cast<qint32>(record.getLongLong(member, ok));
                             });
}

QString CRestInterface::readString(const QString &name, const QString &member, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    return readField<QString>(
        name, member, etag, Kind::Text,
        [&](const CHIntent &record, bool &ok) { return record.getString(member, ok); });
}

bool CRestInterface::readBool(const QString &name, const QString &member, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    return readField<bool>(
        name, member, etag, Kind::Boolean,
        [&](const CHIntent &record, bool &ok) { return record.getBool(member, ok); });
}

// Unlike the typed member reads this one does not throw: a failed refresh, an absent member and
// another member kind all give null.
HSharedPtr CRestInterface::readObject(const QString &name, const QString &member, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    if (refreshNamespace(name, etag, false) != 0)
        return HSharedPtr();
    // From a copy: the children are shared, and the caller's are its own.
    const CHIntent record = copyNamespaceRecord(name);
    if (record.memberKind(member) != CHIntent::HIntentMember)
        return HSharedPtr();
    bool ok = false;
    // The kind was tested above, so ok needs no further look.
    return record.getHIntent(member, ok);
}

// An empty result can mean an empty list, a failed refresh or a member of another kind.
HIntentList CRestInterface::readList(const QString &name, const QString &member, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    if (refreshNamespace(name, etag, false) != 0)
        return HIntentList();
    // From a copy: the children are shared, and the caller's are its own.
    const CHIntent record = copyNamespaceRecord(name);
    if (record.memberKind(member) != CHIntent::HIntentListMember)
        return HIntentList();
    bool ok = false;
    return record.getHIntentList(member, ok);
}

// The cached record is copied out even when the refresh failed, so the caller has to test the code
// before trusting the content.
int CRestInterface::getKivNamespace(CHIntent &out, QString &etag, bool force)
{
    const RecordsGuard guard(m_recordsMutex);
    const int code = refreshNamespace(QString(KIVConst::NS_VRKIV), etag, force);
    out = m_records.kiv;
    return code;
}

int CRestInterface::getSettings(CHIntent &out, QString &etag, bool force)
{
    const RecordsGuard guard(m_recordsMutex);
    const int code = refreshNamespace(QString(KIVConst::NS_SETTINGS), etag, force);
    out = m_records.settings;
    return code;
}

// A 0 can also come from a skipped read or from repeating a failed one; isQuarryNamespaceRead
// tells whether the record was really read.
int CRestInterface::getServerSettings(CHIntent &out, QString &etag, bool force)
{
    const RecordsGuard guard(m_recordsMutex);
    const int code = refreshNamespace(QString(KIVConst::NS_VRSERVERSETTINGS), etag, force);
    out = m_records.serverSettings;
    return code;
}

int CRestInterface::getSystemInventory(CHIntent &out, QString &etag, bool force)
{
    const RecordsGuard guard(m_recordsMutex);
    refreshNamespace(QString(KIVConst::NS_SYSTEM_INVENTORY), etag, force);
    // The flag decides, not the refresh's code: if a forced refresh fails after an earlier
    // success, the caller still gets the cached inventory and 0. When 1 is returned, out is
    // untouched.
    if (!m_inventoryRead)
        return 1;
    out = m_records.systemInventory;
    ZIF_LOG(CLogger::INFO, QStringLiteral("Reading from the System Inventory ZEV"), 0);
    // The logger may not exist, so it is tested before the audit text is flushed.
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
    return 0;
}

int CRestInterface::getQYTaskSettings(CHIntent &out, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    // The refresh of this namespace returns 0 on all its paths, so the code says nothing about the
    // content; readTaskSettings validates the record for that reason.
    const int code = refreshNamespace(QString(KIVConst::NS_QYTASKSETTINGS), etag, false);
    out = m_records.qyTaskSettings;
    return code;
}

int CRestInterface::getTaskSettings(CHIntent &out, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    const int code = refreshNamespace(QString(KIVConst::NS_TASKSETTINGS), etag, false);
    out = m_records.taskSettings;
    return code;
}

// Sends a change that is already in the cached record. Most namespaces get a PATCH of the one
// member; the inventory and the appliance's task settings are sent as whole records, where member
// and kind play no part. An unknown name returns 0 with nothing sent.
int CRestInterface::sendMember(const QString &name, const QString &member, int kind, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    if (name == KIVConst::NS_VRKIV)
        return mp_adapter->patchKivNamespaceMember(m_records.kiv, member, kind, etag);
    if (name == KIVConst::NS_SETTINGS)
        return mp_adapter->patchSettingsMember(m_records.settings, member, kind, etag);
    if (name == KIVConst::NS_SYSTEM_INVENTORY)
        return mp_adapter->putSystemInventory(m_records.systemInventory, etag);
    if (name == KIVConst::NS_VRSERVERSETTINGS)
        return mp_adapter->patchServerSettingsMember(m_records.serverSettings, member, kind, etag);
    if (name == KIVConst::NS_QYTASKSETTINGS)
        return mp_adapter->patchQYTaskSettings(m_records.qyTaskSettings, etag);
    if (name == KIVConst::NS_TASKSETTINGS)
        return mp_adapter->patchTaskSettingsMember(m_records.taskSettings, member, kind, etag);
    return 0;
}

// Changes one member in the cache and on the BMC together. It does not refresh, so callers do that
// first; otherwise the change would be laid over a record that was not read.
template <class Set>
int CRestInterface::writeMember(const QString &name, const QString &member, int kind, QString &etag,
                                Set set)
{
    const RecordsGuard guard(m_recordsMutex);
    CHIntent *record = m_records.record(name);
    // The update task queue is not written through here: such a write answers 0 and changes
    // nothing.
    if (!record || name == KIVConst::NS_UPDATETASKQUEUE)
        return 0;
    // Kept so that a refused write leaves the cache as the BMC has it and
    // a retry of the same value is sent again.
    const CHIntent previous(*record);
    set(*record);
    // The request takes the new value from the cached record, so the change has to be made before
    // this call.
    const int code = sendMember(name, member, kind, etag);
    if (code != 0)
        *record = previous;
    return keepEtag(name, code, etag);
}

int CRestInterface::writeString(const QString &name, const QString &member, const QString &value,
                                QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    // The refresh comes first so that the comparison below uses the value read from the BMC. If it
    // fails, nothing is written and its code is returned.
    const int code = refreshNamespace(name, etag, false);
    if (code != 0)
        return code;
    const CHIntent *record = m_records.record(name);
    if (!record || name == KIVConst::NS_UPDATETASKQUEUE)
        return 0;
    bool ok = false;
    // An equal value costs no request; the caller gets 0 and the etag from the refresh.
    if (record->getString(member, ok) == value)
        return 0;
    return writeMember(name, member, KindText, etag,
                       [&](CHIntent &r) { r.setString(member, value); });
}

int CRestInterface::writeLongLong(const QString &name, const QString &member, qint32 value,
                                  QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    const int code = refreshNamespace(name, etag, false);
    if (code != 0)
        return code;
    const CHIntent *record = m_records.record(name);
    if (!record || name == KIVConst::NS_UPDATETASKQUEUE)
        return 0;
    bool ok = false;
    // The value is widened rather than the stored one narrowed: a stored 4294967297 is then
    // different from 1 and the write is sent.
    if (record->getLongLong(member, ok) == qint64(value))
        return 0;
    return writeMember(name, member, KindInteger, etag,
                       [&](CHIntent &r) { r.setLongLong(member, value); });
}

int CRestInterface::writeBool(const QString &name, const QString &member, bool value, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    const int code = refreshNamespace(name, etag, false);
    if (code != 0)
        return code;
    const CHIntent *record = m_records.record(name);
    if (!record || name == KIVConst::NS_UPDATETASKQUEUE)
        return 0;
    bool ok = false;
    // As with the other simple kinds, writing the value already held sends nothing.
    if (record->getBool(member, ok) == value)
        return 0;
    return writeMember(name, member, KindBool, etag,
                       [&](CHIntent &r) { r.setBool(member, value); });
}

// Objects are not compared with the cached one, so each call after a successful refresh sends a
// request.
int CRestInterface::writeObject(const QString &name, const QString &member, const HSharedPtr &value,
                                QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    const int code = refreshNamespace(name, etag, false);
    if (code != 0)
        return code;
    return writeMember(name, member, KindChild, etag,
                       [&](CHIntent &r) { r.setHIntent(member, value, true); });
}

int CRestInterface::writeList(const QString &name, const QString &member, const HIntentList &value,
                              QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    const int code = refreshNamespace(name, etag, false);
    if (code != 0)
        return code;
    // A refused first try is repeated only if the member could be removed, which clears the kind
    // it had. Lists are sent without a comparison, like objects.
    return writeMember(name, member, KindList, etag, [&](CHIntent &r) {
        // An empty list read from the BMC has no record type yet.
        if (!r.setHIntentList(member, value, true) && r.removeMember(member))
            r.setHIntentList(member, value, true);
    });
}

int CRestInterface::writeKivNamespace(const CHIntent &record, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    // The cast selects the assignment of the CHIntent part, so a plain record can replace the
    // content of the cached object. The cache holds the new content before the PUT is made.
    static_cast<CHIntent &>(m_records.kiv) = record;
    return keepEtag(QString(KIVConst::NS_VRKIV), mp_adapter->putKivNamespace(m_records.kiv, etag),
                    etag);
}

// The read flag is not set by a write, so a namespace that was never read is still fetched on its
// next refresh.
int CRestInterface::writeSettings(const CHIntent &record, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    static_cast<CHIntent &>(m_records.settings) = record;
    return keepEtag(QString(KIVConst::NS_SETTINGS),
                    mp_adapter->putSettings(m_records.settings, etag), etag);
}

int CRestInterface::writeSystemInventory(const CHIntent &record, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    static_cast<CHIntent &>(m_records.systemInventory) = record;
    return keepEtag(QString(KIVConst::NS_SYSTEM_INVENTORY),
                    mp_adapter->putSystemInventory(m_records.systemInventory, etag), etag);
}

// The etag goes to the caller only and is not stored; in refreshRecord the read that follows
// stores its own.
int CRestInterface::writeTaskSettings(const CHIntent &record, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    static_cast<CHIntent &>(m_records.taskSettings) = record;
    return mp_adapter->putTaskSettings(m_records.taskSettings, etag);
}

// Clearing means replacing the content with that of a default-built inventory and sending the
// whole record.
int CRestInterface::clearSystemInventory()
{
    const RecordsGuard guard(m_recordsMutex);
    static_cast<CHIntent &>(m_records.systemInventory) = CVRToolsSystemInventoryNS();
    QString etag;
    return mp_adapter->putSystemInventory(m_records.systemInventory, etag);
}

// Copies the appliance's task list into the agent's task settings. If the list is unusable nothing
// is written and the code of getting it is returned; otherwise the result is that of the write.
int CRestInterface::readTaskSettings()
{
    const RecordsGuard guard(m_recordsMutex);
    CQYTaskSettingsNS appliance;
    QString etag;
    const int code = getQYTaskSettings(appliance, etag);
    // An invalid record must not replace the task settings the agent already has.
    if (!CQYTaskSettingsNS::validate(appliance)) {
        ZIF_LOG(CLogger::WARN, QStringLiteral("Invalid data found in vrserversetting/tasksettings"),
                0);
        return code;
    }
    bool ok = false;
    const HIntentList items = appliance.getHIntentList(QStringLiteral("TaskSettings"), ok);
    // Being readable as a list is not enough: the member also has to be of the record list kind
    // before it is copied.
    if (!ok ||
        appliance.memberKind(QStringLiteral("TaskSettings")) != CHIntent::HIntentListMember) {
        ZIF_LOG(CLogger::WARN,
                QStringLiteral("Unable to read TaskSettings from vrserversetting/tasksettings"), 0);
        return code;
    }
    // A fresh record takes over the list alone, so other members of the appliance's record do not
    // reach the agent's task settings.
    CTaskSettingsNS mirrored;
    mirrored.setHIntentList(QStringLiteral("TaskSettings"), items);
    QString writeEtag;
    return writeTaskSettings(mirrored, writeEtag);
}

int CRestInterface::getOperationMode(QString &mode)
{
    const RecordsGuard guard(m_recordsMutex);
    QString etag;
    const int code = refreshNamespace(QString(KIVConst::NS_SETTINGS), etag, false);
    mode.clear();
    // Tested on the cached record whatever the refresh returned, so a mode can come back together
    // with a nonzero code. Without a text member the mode stays empty.
    if (m_records.settings.memberKind(QStringLiteral("OperationMode")) == CHIntent::StringMember) {
        bool ok = false;
        mode = m_records.settings.getString(QStringLiteral("OperationMode"), ok);
    } else {
        ZIF_LOG(CLogger::INFO, QStringLiteral("operationMode is empty"), 0);
    }
    return code;
}

int CRestInterface::getKivNamespaceType(QString &type, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    const int code = refreshNamespace(QString(KIVConst::NS_VRKIV), etag, false);
    // The two URI forms keep the type under different names. A record without that text gives an
    // empty type, and the code still tells only how the refresh went.
    const QString key =
        mp_adapter->isRedfish() ? QStringLiteral("@odata.type") : QStringLiteral("Type");
    type.clear();
    if (m_records.kiv.memberKind(key) == CHIntent::StringMember) {
        bool ok = false;
        type = m_records.kiv.getString(key, ok);
    }
    return code;
}

bool CRestInterface::isQuarryNamespaceRead()
{
    const RecordsGuard guard(m_recordsMutex);
    QString etag;
    // The code is ignored because an unforced repeat returns 0 even after a failed read. The flag
    // keeps the real outcome, and it is false for a skipped read too.
    refreshNamespace(QString(KIVConst::NS_VRSERVERSETTINGS), etag, false);
    return m_serverSettingsReadOk;
}

// Tries until the adapter returns a text; an empty result means that all tries failed. The records
// mutex is not taken here, so this method does not itself hold up other users of the cache while
// it waits.
QString CRestInterface::getOxaDateTime(QString &etag)
{
    for (int attempt = 1; attempt <= DATE_TIME_TRIES; ++attempt) {
        const QString now = mp_adapter->getOxaDateTime(etag);
        if (!now.isEmpty()) {
            ZIF_LOG(CLogger::INFO,
                    QStringLiteral(
                        "Successfully retrieved the Oxa DateTime, Current Oxa DateTime = %1.")
                        .arg(now),
                    0);
            return now;
        }
        // The wait lies only between tries: n tries have n - 1 waits, and the last failure is
        // reported at once.
        if (attempt < DATE_TIME_TRIES) {
            ZIF_LOG(CLogger::INFO,
                    QStringLiteral("Try # %1 was unsuccessful to get the current Oxa DateTime, "
                                   "will retry after %2 seconds again.")
                        .arg(attempt)
                        .arg(DATE_TIME_RETRY_MS / 1000),
                    0);
            {
                // The block ends the notice together with the wait, before the next try starts.
                const CAnnouncedWait notice(QStringLiteral("the next try to read the Oxa DateTime"),
                                            DATE_TIME_RETRY_MS);
                CGlobal::msleep(DATE_TIME_RETRY_MS);
            }
        } else {
            ZIF_LOG(CLogger::ERROR,
                    QStringLiteral("Try # %1 was unsuccessful to get the current Oxa DateTime, "
                                   "unable get the current Oxa DateTime after 3 attempts.")
                        .arg(attempt),
                    0);
        }
    }
    return QString();
}

void CRestInterface::setLastUpdatedOxaTimeStamp(QString &etag)
{
    // Read before any lock is taken in this method, because it may sleep between tries;
    // writeString then locks for the write alone.
    const QString now = getOxaDateTime(etag);
    if (now.isEmpty())
        ZIF_LOG(CLogger::ERROR, QStringLiteral("Unable to query current Oxa time from DB"), 0);
    if (writeString(QString(KIVConst::NS_VRKIV), QStringLiteral("LastUpdatedOxaTimeStamp"), now,
                    etag) != 0)
        ZIF_LOG(CLogger::WARN, QStringLiteral("Setting Oxa Last Operation Time is failed"), 0);
    else
        ZIF_LOG(CLogger::INFO, QStringLiteral("Set Oxa Last Operation Time is set to %1").arg(now),
                0);
}

int CRestInterface::setLastOperationTime(QString &etag)
{
    // Converted to UTC and cut to whole seconds: 14:05:09 at two hours ahead of UTC becomes a time
    // ending in T12:05:09Z. A second call within the same second yields the same text, which
    // writeString does not send again.
    const QString now =
        CGlobal::currentDateTime().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
        QLatin1Char('Z');
    const int code =
        writeString(QString(KIVConst::NS_VRKIV), QStringLiteral("LastOperationTime"), now, etag);
    if (code != 0)
        ZIF_LOG(CLogger::WARN, QStringLiteral("Setting Last Operation Time is failed"), 0);
    else
        ZIF_LOG(CLogger::INFO, QStringLiteral("Last Operation Time is set to %1").arg(now), 0);
    return code;
}

// Passed straight to the adapter: neither the records nor their mutex are involved.
int CRestInterface::getOxaFirmwareVersion(int &type, float &version, bool direct)
{
    return mp_adapter->getFirmwareVersion(type, version, direct);
}

// The same answer makes refreshRecord skip the server settings, so both depend on the adapter's
// view at the time of the call.
bool CRestInterface::isManagedByCloudConsole()
{
    return mp_adapter->isManagedByCloudConsole();
}
