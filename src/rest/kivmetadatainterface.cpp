/*
 * Routes reads and writes of the agent's state between the local JSON documents and the BMC's REST
 * namespaces, and keeps the two copies reconciled. A key write asks the BMC first and then stores
 * the value locally with the etag it got; a whole product or settings document is stored locally
 * first and pushed afterwards. The sync methods run the other way, reading the BMC's copy and
 * storing it locally under its etag. The paths meet in the etag and the synced flag kept inside
 * the local documents: a push that fails clears the flag, so the local change is still known to be
 * pending. Provider registration rebuilds the BMC's namespaces from the local documents, or from
 * shipped files when there are none.
 */
#include "kivmetadatainterface.h"

#include "state/jsoninterface.h"
#include "state/operatingsystemsettingsns.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"
#include "state/vrtoolssysteminventoryns.h"
#include "zevadapter.h"
#include "zevinterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "messagekeys.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QVector>

#include <mutex>

// Binds the class's own LOG_SOURCE, so that the calls below give only the level, the text and the
// audit kind.
#define STATE_LOG(level, message, auditKind)                                                       \
    KIV_LOG_AS(CKIVMetaDataInterface::LOG_SOURCE, level, message, auditKind)

// Shared by all instances and threads. It turns true only after ensureProviderRegistered has
// returned 0, so a failed first registration is tried again by the next unforced call. A later
// forced registration that fails does not turn it back.
std::atomic<bool> CKIVMetaDataInterface::s_providerRegistered{false};

namespace {

const QString kKIVData = QStringLiteral("CKIVData");
const QString kKIVSettingsData = QStringLiteral("CKIVSettingsData");
const QString kSystemInventory = QStringLiteral("CSystemInventory");
const QString kQYData = QStringLiteral("CQYData");
// These two members live in the local documents next to the real values, which is why a record has
// to pass through dropBookkeeping on its way out.
const QString kEtag = QStringLiteral("etag");
const QString kSynced = QStringLiteral("isWriteSynced");

// The registration and the BMC's namespaces never carry the local
// bookkeeping.
void dropBookkeeping(CHIntent &record)
{
    (void)record.removeMember(kEtag);
    (void)record.removeMember(kSynced);
}

// Gives the local store a record object of its own instead of the caller's; a null pointer stays
// null. The copy is built as a plain CHIntent, so a derived C++ type such as CVRToolsNS is not
// kept.
HSharedPtr copyOf(const HSharedPtr &record)
{
    return record ? HSharedPtr(new CHIntent(*record)) : HSharedPtr();
}

// The system inventory and the BMC-side namespaces are left out, which turns markUnsynced into a
// no-op for them.
bool hasBookkeeping(const QString &document)
{
    return document == kKIVData || document == kKIVSettingsData || document == kQYData;
}

} // namespace

// Both services are kept as plain pointers and used without a null check, so they must be non-null
// and must outlive this object and its copies. The REST service's adapter is the exception: it may
// be null and is tested where it is used.
CKIVMetaDataInterface::CKIVMetaDataInterface(CRestInterface *restInterface,
                                             CJsonInterface *jsonInterface, bool offline)
    : m_offline(offline), mp_restInterface(restInterface), mp_jsonInterface(jsonInterface)
{
}

QString CKIVMetaDataInterface::documentClassFor(const QString &name)
{
    if (name == KIVConst::NS_VRKIV)
        return kKIVData;
    if (name == KIVConst::NS_SETTINGS)
        return kKIVSettingsData;
    if (name == KIVConst::NS_SYSTEM_INVENTORY)
        return kSystemInventory;
    if (name == KIVConst::NS_VRSERVERSETTINGS)
        return kQYData;
    // The BMC-side namespaces end up here too, so the local half of a key write to one of them is
    // addressed to a document with the namespace's own name.
    return name;
}

// Only reads depend on this choice. Key writes do not consult it: they go to the BMC and to the
// local store for any name.
bool CKIVMetaDataInterface::isBmcNamespace(const QString &name)
{
    return name == KIVConst::NS_UPDATETASKQUEUE || name == KIVConst::NS_QYTASKSETTINGS ||
           name == KIVConst::NS_TASKSETTINGS;
}

// ------------------------------------------------------------ typed reads

qint32 CKIVMetaDataInterface::getInt(const QString &name, const QString &key) const
{
    // A REST read hands back an etag, but a single value is no reason to record one: it covers the
    // whole namespace, and the local document has not been brought up to that state.
    QString etag;
    if (isBmcNamespace(name))
        return mp_restInterface->readLongLong(name, key, etag);
    return mp_jsonInterface->getInt(documentClassFor(name), key);
}

QString CKIVMetaDataInterface::getString(const QString &name, const QString &key) const
{
    QString etag;
    if (isBmcNamespace(name))
        return mp_restInterface->readString(name, key, etag);
    return mp_jsonInterface->getString(documentClassFor(name), key);
}

bool CKIVMetaDataInterface::getBool(const QString &name, const QString &key) const
{
    QString etag;
    if (isBmcNamespace(name))
        return mp_restInterface->readBool(name, key, etag);
    return mp_jsonInterface->getBool(documentClassFor(name), key);
}

HSharedPtr CKIVMetaDataInterface::getHIntent(const QString &name, const QString &key) const
{
    QString etag;
    if (isBmcNamespace(name))
        return mp_restInterface->readObject(name, key, etag);
    return mp_jsonInterface->getHIntent(documentClassFor(name), key);
}

HIntentList CKIVMetaDataInterface::getHIntentList(const QString &name, const QString &key) const
{
    QString etag;
    if (isBmcNamespace(name))
        return mp_restInterface->readList(name, key, etag);
    return mp_jsonInterface->getHIntentList(documentClassFor(name), key);
}

bool CKIVMetaDataInterface::hasMember(const QString &name, const QString &key) const
{
    // Only the local store is asked, whatever the name; this does not switch to the BMC as the
    // typed reads above do.
    return mp_jsonInterface->hasMember(documentClassFor(name), key);
}

CMetadataListView
CKIVMetaDataInterface::getRecordListView(const QString &name, const QString &key,
                                         const std::vector<std::string> &members) const
{
    if (isBmcNamespace(name))
        return CMetadataListView();
    return mp_jsonInterface->getRecordListView(documentClassFor(name), key, members);
}

// ------------------------------------------------------------ key writes

void CKIVMetaDataInterface::markUnsynced(const QString &document)
{
    // Callers may pass any document name, since one without bookkeeping is skipped here. The
    // result is dropped: the callers go on with their own work and return their own code.
    if (hasBookkeeping(document))
        (void)mp_jsonInterface->setBool(document, kSynced, false, std::nullopt, false);
}

// The common path of the key setters. remote(etag) writes to the BMC, fills the etag and returns
// the REST code; local(etag, synced) stores the value and returns the local code. For example, 72
// followed by 0 with etag "a1" calls local("a1", true) and returns its result. 72 followed by 72
// clears the synced flag, calls local with no etag and false, and returns 72. A nonzero result
// therefore does not mean that the local document kept its old value.
template <class Remote, class Local>
int CKIVMetaDataInterface::keyWrite(const QString &name, const char *what, Remote remote,
                                    Local local)
{
    const QString document = documentClassFor(name);
    QString etag;
    int code = remote(etag);
    // Registration rebuilds the namespace from the local documents or the shipped files, and
    // neither holds the new value yet, so the write itself must be repeated. Its result is not
    // looked at because the second attempt gives its own code. There is one retry only, so a BMC
    // that keeps answering 72 cannot cause a loop.
    if (code == 72) {
        initializeProvider(true);
        // An etag left over from the first attempt must not be stored as that of the second.
        etag.clear();
        code = remote(etag);
    }
    if (code != 0) {
        STATE_LOG(
            CLogger::ERROR,
            QStringLiteral("Unable to perform %1 in ZEV for %2").arg(QLatin1String(what), name), 0);
        // Marked first: a crash between the two writes leaves the document
        // unsynced, never a value the BMC lacks under a synced flag.
        markUnsynced(document);
        (void)local(CJsonInterface::Etag(), false);
        return code;
    }
    return local(CJsonInterface::Etag(etag), true);
}

int CKIVMetaDataInterface::setString(const QString &name, const QString &key, const QString &value)
{
    // The lambdas capture the arguments by reference. That holds because keyWrite runs them before
    // it returns, the retry included; they must not be kept for later. The remote side is
    // addressed by namespace name, the local side by document class.
    return keyWrite(
        name, "set string",
        [&](QString &etag) { return mp_restInterface->writeString(name, key, value, etag); },
        [&](const CJsonInterface::Etag &etag, bool synced) {
            return mp_jsonInterface->setString(documentClassFor(name), key, value, etag, synced);
        });
}

QString CKIVMetaDataInterface::localString(const QString &name, const QString &key) const
{
    return mp_jsonInterface->getString(documentClassFor(name), key);
}

int CKIVMetaDataInterface::restoreLocalString(const QString &name, const QString &key,
                                              const QString &value)
{
    const QString document = documentClassFor(name);
    // The flag is cleared before the value is written, in the same order as in keyWrite, so that
    // an interruption between the two steps cannot leave the restored value under a synced flag.
    markUnsynced(document);
    return mp_jsonInterface->setString(document, key, value, CJsonInterface::Etag(), false);
}

int CKIVMetaDataInterface::setInt(const QString &name, const QString &key, qint32 value)
{
    return keyWrite(
        name, "set integer",
        [&](QString &etag) { return mp_restInterface->writeLongLong(name, key, value, etag); },
        [&](const CJsonInterface::Etag &etag, bool synced) {
            return mp_jsonInterface->setInt(documentClassFor(name), key, value, etag, synced);
        });
}

int CKIVMetaDataInterface::setBool(const QString &name, const QString &key, bool value)
{
    return keyWrite(
        name, "set bool",
        [&](QString &etag) { return mp_restInterface->writeBool(name, key, value, etag); },
        [&](const CJsonInterface::Etag &etag, bool synced) {
            return mp_jsonInterface->setBool(documentClassFor(name), key, value, etag, synced);
        });
}

int CKIVMetaDataInterface::setHIntent(const QString &name, const QString &key,
                                      const HSharedPtr &value)
{
    return keyWrite(
        name, "set hintent",
        [&](QString &etag) { return mp_restInterface->writeObject(name, key, value, etag); },
        [&](const CJsonInterface::Etag &etag, bool synced) {
            return mp_jsonInterface->setHIntent(documentClassFor(name), key, value, etag, synced);
        });
}

int CKIVMetaDataInterface::setHIntentList(const QString &name, const QString &key,
                                          const HIntentList &value)
{
    return keyWrite(
        name, "set hintentlist",
        [&](QString &etag) { return mp_restInterface->writeList(name, key, value, etag); },
        [&](const CJsonInterface::Etag &etag, bool synced) {
            return mp_jsonInterface->setHIntentList(documentClassFor(name), key, value, etag,
                                                    synced);
        });
}

// Completes a whole write: the document was stored without an etag, because the new one is known
// only after the BMC has answered.
void CKIVMetaDataInterface::storeEtag(const QString &document, const QString &etag)
{
    if (etag.isEmpty()) {
        STATE_LOG(CLogger::ERROR, QStringLiteral("The ETAG value is Empty, not updated on DB"), 0);
        return;
    }
    // The comparison ignores letter case: with "1aF" stored, an incoming "1Af" counts as
    // unchanged, and neither the flag nor the etag is written.
    if (mp_jsonInterface->getString(document, kEtag).compare(etag, Qt::CaseInsensitive) == 0) {
        STATE_LOG(CLogger::INFO,
                  QStringLiteral("The ETAG value has not changed, not updated on DB"), 0);
        return;
    }
    (void)mp_jsonInterface->setBool(document, kSynced, true, std::nullopt, false);
    (void)mp_jsonInterface->setString(document, kEtag, etag, std::nullopt, false);
}

// ------------------------------------------------------------ whole documents

HSharedPtr CKIVMetaDataInterface::getKIVData() const
{
    // A new record of the namespace's own type is built on each call and filled by the store, so
    // the returned pointer is never null, even when there was nothing to read. The settings and QY
    // getters below work the same way.
    HSharedPtr record(new CVRToolsNS);
    mp_jsonInterface->getKIVData(record);
    return record;
}

HSharedPtr CKIVMetaDataInterface::getKIVSettingsData() const
{
    HSharedPtr record(new CVRToolsSettingsNS);
    mp_jsonInterface->getKIVSettingsData(record);
    return record;
}

HSharedPtr CKIVMetaDataInterface::getQYData() const
{
    HSharedPtr record(new COperatingSystemSettingsNS);
    mp_jsonInterface->getQYData(record);
    return record;
}

// The common path of setKIVData and setKIVSettingsData. A null record gives 1 and writes nothing.
// A nonzero result has two meanings: after a local failure the BMC was not contacted, while after
// a BMC failure the local document already holds the new content and is marked unsynced. The log
// tells the two apart.
template <class Remote, class Local>
int CKIVMetaDataInterface::wholeWrite(const QString &document, const HSharedPtr &record,
                                      const char *failure, Remote remote, Local local)
{
    if (!record)
        return 1;
    // The store gets a copy, so the caller's record, which is still needed for the BMC body below,
    // does not depend on what the store does with its object.
    const int localCode = local(copyOf(record));
    // The BMC's copy never runs ahead of a host document that stayed old.
    if (localCode != 0) {
        STATE_LOG(CLogger::ERROR,
                  QStringLiteral("The local %1 could not be written; the BMC copy is left as it is")
                      .arg(document),
                  0);
        return localCode;
    }
    // The bookkeeping is stripped from a separate body, so the caller's record keeps those
    // members.
    CHIntent body(*record);
    dropBookkeeping(body);
    QString etag;
    int code = remote(body, etag);
    if (code == 72) {
        initializeProvider(true);
        etag.clear();
        code = remote(body, etag);
    }
    if (code != 0) {
        STATE_LOG(CLogger::ERROR, QLatin1String(failure), 0);
        // The local document was already replaced above; clearing the flag is what records that
        // the BMC still lacks this content.
        markUnsynced(document);
        return code;
    }
    storeEtag(document, etag);
    return 0;
}

int CKIVMetaDataInterface::setKIVData(const HSharedPtr &record)
{
    return wholeWrite(
        kKIVData, record, "Unable to set VR Tools in ZEV",
        [&](const CHIntent &body, QString &etag) {
            // The local document has no type: a whole write without it
            // leaves the BMC a namespace the next command cannot find.
            CHIntent typed(body);
            // The body is const and is used again if the write is retried, so the type goes into a
            // copy made for this attempt.
            addShippedType(productInitialValuesFile(), typed);
            return mp_restInterface->writeKivNamespace(typed, etag);
        },
        [&](const HSharedPtr &copy) { return mp_jsonInterface->setKIVData(copy, std::nullopt); });
}

int CKIVMetaDataInterface::setKIVSettingsData(const HSharedPtr &record)
{
    return wholeWrite(
        kKIVSettingsData, record, "Unable to set VR Tools Settings in ZEV",
        [&](const CHIntent &body, QString &etag) {
            CHIntent typed(body);
            // The settings have a shipped file of their own, so their type must not be taken from
            // the product's file.
            addShippedType(settingsInitialValuesFile(), typed);
            return mp_restInterface->writeSettings(typed, etag);
        },
        [&](const HSharedPtr &copy) {
            return mp_jsonInterface->setKIVSettingsData(copy, std::nullopt);
        });
}

// Unlike wholeWrite, this goes on to the BMC even when the local write failed, and the caller sees
// only the BMC's code. The inventory has no bookkeeping, so a failure marks nothing and the
// returned etag is not stored.
int CKIVMetaDataInterface::setSystemInventory(const HSharedPtr &record)
{
    if (!record)
        return 1;
    (void)mp_jsonInterface->setSystemInventory(copyOf(record));
    QString etag;
    int code = mp_restInterface->writeSystemInventory(*record, etag);
    if (code == 72) {
        initializeProvider(true);
        etag.clear();
        code = mp_restInterface->writeSystemInventory(*record, etag);
    }
    if (code != 0)
        STATE_LOG(CLogger::ERROR, QStringLiteral("Unable to set VR Tools System Inventory in ZEV"),
                  0);
    return code;
}

int CKIVMetaDataInterface::saveSystemInventory(const HSharedPtr &record)
{
    return record ? mp_jsonInterface->setSystemInventory(copyOf(record)) : 1;
}

int CKIVMetaDataInterface::loadSystemInventory(const HSharedPtr &record)
{
    return mp_jsonInterface->getSystemInventory(record);
}

// Both stores are addressed whatever happens: a BMC failure is logged and the local inventory is
// cleared all the same. The result is true in either case, so a failure shows only in the log.
bool CKIVMetaDataInterface::clearSystemInventory()
{
    if (mp_restInterface->clearSystemInventory() != 0)
        STATE_LOG(CLogger::ERROR, QStringLiteral("Unable to clear System Inventory in ZEV"), 0);
    mp_jsonInterface->clearSystemInventory();
    return true;
}

// Each side is told under the name it uses: the product namespace goes to the local store as
// "CKIVData" and to the REST layer under its namespace name. Dropping one side alone would leave
// the other answering from what it had kept.
void CKIVMetaDataInterface::invalidateNamespace(const QString &name)
{
    mp_jsonInterface->invalidateDocument(documentClassFor(name));
    mp_restInterface->invalidateNamespace(name);
}

// Null entries, entries without a MessageID and empty ids are skipped, so the result may be
// shorter than the input and its positions do not match the input's. Duplicates and order are
// kept.
QStringList CKIVMetaDataInterface::getMessageIds(const HIntentList &messages)
{
    QStringList ids;
    for (const HSharedPtr &message : messages) {
        // Stays false for a null message, which lets the one test below cover that case as well.
        bool ok = false;
        const QString id =
            message ? message->getString(QStringLiteral("MessageID"), ok) : QString();
        if (ok && !id.isEmpty())
            ids << id;
    }
    return ids;
}

// ------------------------------------------------------------ schedules

int CKIVMetaDataInterface::getScheduleStatusCode() const
{
    return mp_jsonInterface->getScheduleStatusCode();
}

bool CKIVMetaDataInterface::isSchedulePending() const
{
    return CJsonInterface::isPendingScheduleStatus(getScheduleStatusCode());
}

QString CKIVMetaDataInterface::scheduleStatusName(int code)
{
    switch (code) {
    case 2:
        return QStringLiteral("Pending");
    case 3:
        return QStringLiteral("CouldNotHonor");
    case 4:
        return QStringLiteral("WaitingForStageAndDeploy");
    case 5:
        return QStringLiteral("WaitingForRetryStageAndDeploy");
    case 6:
        return QStringLiteral("WaitingForDeploy");
    case 7:
        return QStringLiteral("ScheduleDeployInProgress");
    case 8:
        return QStringLiteral("Completed");
    // Codes without a name of their own also end here: 0, 1, 9 or a negative value all read as
    // "Idle".
    default:
        return QStringLiteral("Idle");
    }
}

QString CKIVMetaDataInterface::getScheduleStatusText() const
{
    return mp_jsonInterface->getScheduleStatusText();
}

QString CKIVMetaDataInterface::getScheduleOptions() const
{
    return mp_jsonInterface->getScheduleOptions();
}

QString CKIVMetaDataInterface::getScheduledDateTime() const
{
    // A date-time that is absent and one that is stored empty are treated alike: both are logged
    // as an error and come back as an empty string.
    const QString dateTime = mp_jsonInterface->getScheduledDateTime().value_or(QString());
    if (dateTime.isEmpty())
        STATE_LOG(CLogger::ERROR, QStringLiteral("Unable to read scheduled date-time from DB"), 0);
    return dateTime;
}

QString CKIVMetaDataInterface::getOxaDateTime()
{
    QString etag;
    const QString dateTime = mp_restInterface->getOxaDateTime(etag);
    if (dateTime.isEmpty())
        STATE_LOG(CLogger::ERROR, QStringLiteral("Unable to query current Oxa time from DB"), 0);
    return dateTime;
}

// ------------------------------------------------------------ synchronisation

template <class Read> int CKIVMetaDataInterface::readWithRetry(Read read)
{
    // The callable may run twice into the same record, so it has to reset what it fills; the
    // callers clear their etag inside it. The registration's own result is not used, since the
    // second read tells whether it helped.
    int code = read();
    if (code == 72) {
        initializeProvider(true);
        code = read();
    }
    return code;
}

// Brings one namespace, the settings or the product, from the BMC into its local document: read,
// check the shape, store. Only a store result of 127 leads to a registration, a second read and a
// second store. Nothing is returned; the outcome is in the log and, when the first read or its
// check failed, in the cleared synced flag.
void CKIVMetaDataInterface::syncDocument(bool settings)
{
    const QString document = settings ? kKIVSettingsData : kKIVData;
    const QString what =
        settings ? QStringLiteral("VRTOOLS SETTINGS NS") : QStringLiteral("VRTOOLS NS");
    // The conditional operator finds no common type for pointers to two different derived classes,
    // hence the casts to the base.
    HSharedPtr record(settings ? static_cast<CHIntent *>(new CVRToolsSettingsNS)
                               : static_cast<CHIntent *>(new CVRToolsNS));
    QString etag;
    // The record and the etag are captured by reference and shared with store below, so a store
    // always uses the content and etag of the latest read. Clearing the etag first keeps a failed
    // reread from passing on the earlier one.
    auto read = [&] {
        etag.clear();
        return settings ? mp_restInterface->getSettings(*record, etag, true)
                        : mp_restInterface->getKivNamespace(*record, etag, true);
    };
    auto store = [&] {
        return settings ? mp_jsonInterface->setKIVSettingsData(record, etag)
                        : mp_jsonInterface->setKIVData(record, etag);
    };
    const QString unreadable =
        QStringLiteral("In SyncFromZEVToDB(): Unable to read %1, sync operation failed").arg(what);
    // A failed read leaves the cache's older copy in the record: it is not
    // taken for the BMC's content.
    const int readCode = readWithRetry(read);
    // The BMC's settings are taken as stored: only their shape is judged.
    const auto valid = [&] {
        return settings ? CVRToolsSettingsNS::validate(*record, *record)
                        : CVRToolsNS::validate(*record);
    };
    // The order matters: the shape is judged only after a successful read, because otherwise the
    // record does not hold the BMC's answer. The local content is left alone here and only its
    // flag changes.
    if (readCode != 0 || !valid()) {
        STATE_LOG(CLogger::ERROR, unreadable, 0);
        markUnsynced(document);
        return;
    }
    int code = store();
    if (code == 127) {
        // The local document holds a change the BMC has not taken: the
        // registration puts it there, then the BMC's copy is stored. A
        // failed registration leaves the documents unsynced, or the BMC's
        // older copy would replace the change.
        code = initializeProvider(true);
        // The code is carried through the remaining steps, and each runs only while it is 0. With
        // a registration result of 5, for example, no flag is set, nothing is reread or stored,
        // and the error is logged at the end. The flags are set before the reread so that the
        // second store is not turned away for the same pending change.
        if (code == 0) {
            for (const QString &d : {kKIVData, kKIVSettingsData, kQYData})
                (void)mp_jsonInterface->setBool(d, kSynced, true, std::nullopt, false);
            code = read();
        }
        // A reread with a bad shape becomes 1 and so takes the same error path as a failed store.
        // The second store is not followed by another registration, whatever it returns.
        if (code == 0)
            code = valid() ? store() : 1;
    }
    if (code == 0)
        STATE_LOG(CLogger::INFO,
                  QStringLiteral("In SyncFromZEVToDB(): Sync of %1 is successful").arg(what), 0);
    else
        STATE_LOG(CLogger::ERROR,
                  QStringLiteral("In SyncFromZEVToDB(): Unable to write %1, DB operation failed")
                      .arg(what),
                  0);
}

// The two switches select the product with settings and the appliance part; the inventory is read
// on every call. The result is that of the inventory read alone, so a 0 does not say that the
// other parts were synchronised. Their failures are in the log and in the synced flags.
int CKIVMetaDataInterface::syncFromZEVToDB(bool productAndSettings, bool appliance)
{
    STATE_LOG(CLogger::INFO, QStringLiteral("Inside syncFromZEVToDB"), 0);
    if (productAndSettings) {
        syncDocument(false);
        syncDocument(true);
    }
    if (appliance) {
        HSharedPtr record(new COperatingSystemSettingsNS);
        QString etag;
        const int code = mp_restInterface->getServerSettings(*record, etag, true);
        // An answer without an etag counts as a failure even with code 0, because there would be
        // no version to store the copy under. The local document then keeps its content and is
        // marked unsynced.
        if (code != 0 || etag.isEmpty()) {
            STATE_LOG(CLogger::ERROR,
                      QStringLiteral("In SyncFromZEVToDB(): Unable to read QY NS, sync operation "
                                     "failed"),
                      0);
            markUnsynced(kQYData);
        } else {
            (void)mp_jsonInterface->setQYData(record, etag);
            STATE_LOG(CLogger::INFO,
                      QStringLiteral("In SyncFromZEVToDB(): Sync of QY NS is successful"), 0);
        }
    }
    HSharedPtr inventory(new CVRToolsSystemInventoryNS);
    QString etag;
    const int code = readWithRetry([&] {
        etag.clear();
        return mp_restInterface->getSystemInventory(*inventory, etag, true);
    });
    // A failed read leaves the local inventory as it was. The etag is not passed on, since the
    // inventory document keeps none.
    if (code == 0)
        (void)mp_jsonInterface->setSystemInventory(inventory);
    return code;
}

int CKIVMetaDataInterface::readTaskSettings()
{
    return mp_restInterface->readTaskSettings();
}

// Replaces the record's whole content with that of the file, apart from the class name. When the
// file cannot be read or parsed the result is 1 and the record is untouched.
int CKIVMetaDataInterface::readInitialValues(const QString &file, CHIntent &record) const
{
    QString text;
    const HSharedPtr values =
        CGlobal::readFile(text, file) ? CHIntent::fromJsonText(text) : HSharedPtr();
    if (!values) {
        STATE_LOG(CLogger::INFO, QStringLiteral("Failed to read initial values from %1").arg(file),
                  0);
        return 1;
    }
    // The assignment below would also bring in the class name of the parsed record, so the name is
    // saved and put back.
    const QString className = record.className();
    record = *values;
    record.setClassName(className);
    return 0;
}

QString CKIVMetaDataInterface::productInitialValuesFile() const
{
    // The path is relative to the program directory and is not normalised: "/opt/agent/bin" gives
    // "/opt/agent/bin/../schemas/KIV.json". This exact string is also the cache key in
    // addShippedType.
    return QDir(mp_restInterface->programDirectory())
        .filePath(CGlobal::m_isMk10OrLater ? QStringLiteral("../schemas/KIV_Mk10.json")
                                           : QStringLiteral("../schemas/KIV.json"));
}

QString CKIVMetaDataInterface::settingsInitialValuesFile() const
{
    // The REST layer chooses the settings file. A relative name is resolved against the program
    // directory, while QDir::filePath returns an absolute one unchanged.
    return QDir(mp_restInterface->programDirectory())
        .filePath(mp_restInterface->settingsInitialValuesFile());
}

void CKIVMetaDataInterface::addShippedType(const QString &file, CHIntent &record)
{
    // The shipped file does not change under a running agent, and every
    // whole write of the two namespaces needs its type: read and parsed
    // once per process and file. A file that could not be read is tried
    // again on the next write.
    using Types = QVector<QPair<QString, QString>>;
    static std::mutex mutex;
    static QHash<QString, Types> shipped;
    Types types;
    {
        // Held across the lookup, the file read and the insertion, so threads that need the same
        // file at once parse it only once. The types are copied out, and the record is changed
        // after the lock is released.
        const std::lock_guard<std::mutex> lock(mutex);
        const auto known = shipped.constFind(file);
        if (known != shipped.constEnd()) {
            types = *known;
        } else {
            QString text;
            const HSharedPtr values =
                CGlobal::readFile(text, file) ? CHIntent::fromJsonText(text) : HSharedPtr();
            if (!values)
                return;
            for (const QString &member : {QStringLiteral("@odata.type"), QStringLiteral("Type")}) {
                bool ok = false;
                const QString type = values->getString(member, ok);
                if (ok)
                    types.append(qMakePair(member, type));
            }
            // A file that was parsed but has neither member is stored as an empty list, so it is
            // not read again either.
            shipped.insert(file, types);
        }
    }
    // A type the record already carries wins; only missing members are added.
    for (const auto &type : types)
        if (!record.hasMember(type.first))
            record.setString(type.first, type.second);
}

// Registers the provider from one of two sources. With a readable local product document, the
// local product, settings and inventory are sent and nothing is read back. Without one, the
// shipped initial values are sent and the local documents are then filled from the BMC. The result
// is 1 without an adapter or when a shipped file cannot be read, otherwise the adapter's code. It
// calls the two services directly rather than this class's retrying methods, so a 72 met here does
// not start a registration within a registration.
int CKIVMetaDataInterface::initializeProvider(bool force)
{
    if (!force && s_providerRegistered)
        return 0;
    CVRToolsNS product;
    CVRToolsSettingsNS settings;
    CVRToolsSystemInventoryNS inventory;
    CRestAdapter *adapter = mp_restInterface->adapter();
    if (!adapter)
        return 1;

    // The product document alone decides the branch. What is registered is the local content,
    // including changes the BMC has not taken yet; syncDocument relies on this when a store
    // returns 127.
    if (mp_jsonInterface->isDocumentReadable(kKIVData)) {
        HSharedPtr local(new CVRToolsNS);
        mp_jsonInterface->getKIVData(local);
        // Only the CHIntent part is assigned: the content moves over, while the object remains the
        // CVRToolsNS that is handed to the adapter.
        static_cast<CHIntent &>(product) = *local;
        local.reset(new CVRToolsSettingsNS);
        mp_jsonInterface->getKIVSettingsData(local);
        static_cast<CHIntent &>(settings) = *local;
        dropBookkeeping(product);
        dropBookkeeping(settings);
        // The local documents keep no type member, and a namespace put
        // back without one no longer names the agent's version.
        addShippedType(productInitialValuesFile(), product);
        addShippedType(settingsInitialValuesFile(), settings);
        HSharedPtr stored(new CVRToolsSystemInventoryNS);
        // An unreadable inventory does not stop the registration; the record then goes out as it
        // was constructed.
        if (mp_jsonInterface->getSystemInventory(stored) == 0)
            static_cast<CHIntent &>(inventory) = *stored;
        const int code = adapter->ensureProviderRegistered(product, settings, inventory, force);
        if (code == 0)
            s_providerRegistered = true;
        return code;
    }

    const QString productFile = productInitialValuesFile();
    STATE_LOG(CLogger::INFO, QStringLiteral("vrkivschemafile: %1").arg(productFile), 0);
    // Both shipped files are read before the adapter is called, so a missing settings file cannot
    // lead to a registration of the product alone.
    if (readInitialValues(productFile, product) != 0)
        return 1;
    const QString settingsFile = settingsInitialValuesFile();
    STATE_LOG(CLogger::INFO, QStringLiteral("vrkivsettingsschemafiles: %1").arg(settingsFile), 0);
    if (readInitialValues(settingsFile, settings) != 0)
        return 1;
    const int code = adapter->ensureProviderRegistered(product, settings, inventory, force);
    if (code == 0)
        s_providerRegistered = true;

    // Only what the BMC answered is stored: a failed read leaves the local
    // documents as they are.
    HSharedPtr record(new CVRToolsNS);
    // The reads and stores below run whatever the registration returned and do not change the
    // result, which stays the registration's code.
    QString etag;
    if (mp_restInterface->getKivNamespace(*record, etag, true) == 0)
        (void)mp_jsonInterface->setKIVData(record, etag);
    record.reset(new CVRToolsSettingsNS);
    // The variable is used for both namespaces, and the product's etag must not be stored with the
    // settings.
    etag.clear();
    if (mp_restInterface->getSettings(*record, etag, true) == 0)
        (void)mp_jsonInterface->setKIVSettingsData(record, etag);
    (void)mp_jsonInterface->setSystemInventory(HSharedPtr(new CHIntent(inventory)));
    return code;
}

int CKIVMetaDataInterface::getVRKIVProviderType(QString &type, QString &etag)
{
    STATE_LOG(CLogger::INFO, QStringLiteral("Inside getVRKIVProviderType"), 0);
    // Both outputs are cleared before each attempt, so the caller's earlier values, or those of a
    // first attempt that ended in 72, are not taken for an answer.
    type.clear();
    etag.clear();
    int code = mp_restInterface->getKivNamespaceType(type, etag);
    STATE_LOG(CLogger::INFO, QStringLiteral("RetCode: %1").arg(code), 0);
    if (code == 72) {
        initializeProvider(true);
        type.clear();
        etag.clear();
        code = mp_restInterface->getKivNamespaceType(type, etag);
        STATE_LOG(CLogger::INFO, QStringLiteral("RetCode: %1").arg(code), 0);
    }
    return code;
}

// ------------------------------------------------------------ staging directory

bool CKIVMetaDataInterface::checkStagingDirectory(QString &path) const
{
    // The result and the path together tell three cases apart, and validateStagingDirectory
    // depends on it. The path is left untouched when the key is missing or the value is not
    // acceptable, set with a false result when the directory does not exist, and set with true
    // when it does.
    const QString key = QStringLiteral("StagingDirectory");
    if (!mp_jsonInterface->hasMember(kKIVData, key)) {
        STATE_LOG(CLogger::ERROR,
                  QStringLiteral("Staging dir path from vrkiv namespace could not be fetched"), 0);
        return false;
    }
    const QString configured = mp_jsonInterface->getString(kKIVData, key);
    // The configured text must equal its own cleaned absolute form. On a Unix-like system
    // "/var/stage" passes, while "stage", "/var/stage/" and "/var/x/../stage" are refused,
    // although the last two name the same directory.
    const QString absolute = QDir::cleanPath(QDir(configured).absolutePath());
    STATE_LOG(CLogger::INFO,
              QStringLiteral(" Staging dir path is %1 and absolute path of staging dir is %2")
                  .arg(configured, absolute),
              0);
    if (configured.isEmpty() || absolute != configured) {
        STATE_LOG(CLogger::ERROR,
                  QStringLiteral("Staging dir path %1 is not an absolute path").arg(configured), 0);
        return false;
    }
    path = configured;
    if (QFileInfo(configured).isDir())
        return true;
    STATE_LOG(CLogger::INFO, QStringLiteral("Staging dir path %1 does not exist").arg(configured),
              0);
    return false;
}

// Checks the configured staging directory, creates it when it is merely missing, and publishes the
// outcome through IsStagingPathValid and MessageID. Two flags steer it: ok says the directory can
// be used, while refused says the path itself is unacceptable and so rules out creating it.
bool CKIVMetaDataInterface::validateStagingDirectory()
{
    QString path;
    bool ok = checkStagingDirectory(path);
    bool refused = path.isEmpty() || path.startsWith(QLatin1Char('\\'));
    if (!refused) {
        // A value the agent may not use, or a tree another user controls,
        // is neither created nor accepted as it stands.
        QString problem;
        if (!CGlobal::isStagingDirectoryAllowed(path) ||
            !CGlobal::checkStagingDirectoryTree(path, problem)) {
            // The text is empty when the first check already refused the path, since the tree
            // check is then not run. The general message further down covers that case.
            if (!problem.isEmpty())
                STATE_LOG(CLogger::ERROR, problem, 0);
            ok = false;
            refused = true;
        }
    }
    bool created = false;
    // Reached only for an acceptable path whose directory was not found. mkpath makes missing
    // parents too, and created is kept for the ownership test below.
    if (!ok && !refused) {
        ok = created = QDir().mkpath(path);
        if (!ok)
            STATE_LOG(CLogger::ERROR, QStringLiteral("Creation of staging dir %1 failed").arg(path),
                      0);
    } else if (!ok) {
        STATE_LOG(CLogger::ERROR, QStringLiteral("Staging dir path %1 is not valid").arg(path), 0);
    }
    // What the agent made carries its marker: only such a directory is ever
    // emptied. An existing directory the BMC names is not adopted here.
    QString foreign;
    // A marker that cannot be written is only logged: ok stays true and the directory is still
    // reported as valid.
    if (ok && CGlobal::isOwnStagingDirectory(path, foreign, created) &&
        !CGlobal::markStagingDirectory(path))
        STATE_LOG(CLogger::ERROR,
                  QStringLiteral("Staging dir %1 could not be marked as the agent's").arg(path), 0);

    const QString failedKey = getMessageKey(51);
    const QString settings = QString(KIVConst::NS_SETTINGS);
    const QString product = QString(KIVConst::NS_VRKIV);
    if (ok) {
        // The message is cleared only after the validity flag was written without error, and only
        // when it is this method's own failure key, so a message set for another reason survives.
        // These setters go through keyWrite, so either of them may re-register the provider on a
        // 72.
        if (setBool(product, QStringLiteral("IsStagingPathValid"), true) == 0) {
            if (getString(settings, QStringLiteral("MessageID")) == failedKey &&
                setString(settings, QStringLiteral("MessageID"), QString()) != 0)
                STATE_LOG(CLogger::ERROR,
                          QStringLiteral("Failed to update the messageid field in ZEV"), 0);
        } else {
            STATE_LOG(CLogger::ERROR,
                      QStringLiteral("Failed to update the staging dir path validity flag in ZEV"),
                      0);
        }
    } else {
        (void)setString(settings, QStringLiteral("MessageID"), failedKey);
        (void)setBool(product, QStringLiteral("IsStagingPathValid"), false);
    }
    return ok;
}

// ------------------------------------------------------------ forwards

QString CKIVMetaDataInterface::getOperationMode()
{
    // The REST code is dropped, so when the call does not fill in a mode the caller gets an empty
    // string.
    QString mode;
    (void)mp_restInterface->getOperationMode(mode);
    STATE_LOG(CLogger::INFO, QStringLiteral("operation mode: %1").arg(mode), 7);
    return mode;
}

int CKIVMetaDataInterface::getOxaFirmwareVersion(int &type, float &version, bool direct)
{
    return mp_restInterface->getOxaFirmwareVersion(type, version, direct);
}

bool CKIVMetaDataInterface::isManagedByCloudConsole()
{
    return mp_restInterface->isManagedByCloudConsole();
}

int CKIVMetaDataInterface::checkMinimumFirmware()
{
    // The adapter is fetched anew for each call and may be null. The forwards that return a code
    // then give 1, which a caller cannot tell from a 1 returned by the adapter itself.
    CRestAdapter *adapter = mp_restInterface->adapter();
    return adapter ? adapter->checkMinimumFirmware() : 1;
}

void CKIVMetaDataInterface::setCredentials(const QString &user, const QString &password)
{
    // Without an adapter the call does nothing, and with no result to return the caller is not
    // told.
    if (CRestAdapter *adapter = mp_restInterface->adapter())
        adapter->setCredentials(user, password);
}

int CKIVMetaDataInterface::saveCredentials(const QString &user, const QString &password)
{
    CRestAdapter *adapter = mp_restInterface->adapter();
    return adapter ? adapter->saveCredentials(user, password) : 1;
}

int CKIVMetaDataInterface::refreshStoredCredentials()
{
    CRestAdapter *adapter = mp_restInterface->adapter();
    return adapter ? adapter->refreshStoredCredentials() : 1;
}

int CKIVMetaDataInterface::removeCredentials()
{
    CRestAdapter *adapter = mp_restInterface->adapter();
    return adapter ? adapter->removeCredentials() : 1;
}
