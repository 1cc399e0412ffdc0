/*
 * Moves settings, product and appliance state between the REST interface and the JSON state store,
 * and passes queue questions straight to the REST side. The sync methods first let
 * mp_restInterface copy data in ZEV, then read the changed objects back and hand them with their
 * etags to mp_jsonInterface. Sending messages and setting the schedule status store the value
 * locally first and repeat the REST call once, after initializeProvider(true), when it returns 72.
 */
#include "kivmetadatainterface.h"

#include "state/jsoninterface.h"
#include "state/operatingsystemsettingsns.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"
#include "zevadapter.h"
#include "zevinterface.h"

#include "global.h"
#include "logger.h"

#define STATE_LOG(level, message, auditKind)                                                       \
    KIV_LOG_AS(CKIVMetaDataInterface::LOG_SOURCE, level, message, auditKind)

// The requestor update runs on every call and comes before any copy. Its code is the result only
// when neither copy flag is set; otherwise syncFromZEVToDB decides the result.
int CKIVMetaDataInterface::syncFromZEV(bool productAndSettings, bool appliance, bool readTaskQueue,
                                       bool setRequestor)
{
    STATE_LOG(CLogger::INFO, QStringLiteral("Inside syncFromZEV"), 0);
    // The requestor's appliance read and the appliance copy both ask who
    // manages the server: one service-root read answers both.
    struct ServiceRootHold {
        CRestAdapter *adapter;
        // The adapter is borrowed and may be null, in which case neither hold nor release is
        // called.
        explicit ServiceRootHold(CRestAdapter *a) : adapter(a)
        {
            if (adapter)
                adapter->holdServiceRoot();
        }
        // Runs on both return paths, and only after syncFromZEVToDB has returned, so the shared
        // read covers the whole copy.
        ~ServiceRootHold()
        {
            if (adapter)
                adapter->releaseServiceRoot();
        }
        // A copy would release a second time for a single hold.
        ServiceRootHold(const ServiceRootHold &) = delete;
        ServiceRootHold &operator=(const ServiceRootHold &) = delete;
    } hold(mp_restInterface ? mp_restInterface->adapter() : nullptr);
    QString etag;
    const int code =
        mp_restInterface->updateOperationRequestor(false, false, readTaskQueue, setRequestor, etag);
    if (productAndSettings || appliance)
        return syncFromZEVToDB(productAndSettings, appliance);
    return code;
}

// A failed push does not stop the two reads that follow. Only the push code 17 overrides the
// result: push 17 returns 17 whatever the settings read gave, while push 5 followed by a good
// settings read returns 0 and leaves just the log line.
int CKIVMetaDataInterface::syncToQYNamespace(bool messageOnly, bool wholeResource)
{
    QString etag;
    const int pushed = mp_restInterface->syncStateToQuarry(etag, messageOnly, wholeResource);
    if (pushed != 0)
        STATE_LOG(CLogger::ERROR,
                  QStringLiteral("Unable to sync VR Tools to QY in Quenvale mode in ZEV"), 0);

    HSharedPtr appliance(new COperatingSystemSettingsNS);
    // Without this, the etag of the push could be stored beside the appliance object.
    etag.clear();
    if (mp_restInterface->getServerSettings(*appliance, etag, true) == 0)
        (void)mp_jsonInterface->setQYData(appliance, etag);
    HSharedPtr settings(new CVRToolsSettingsNS);
    etag.clear();
    const int code = mp_restInterface->getSettings(*settings, etag, true);
    if (code == 0)
        (void)mp_jsonInterface->setKIVSettingsData(settings, etag);
    return pushed == 17 ? 17 : code;
}

// Here a failed copy ends the call before the state store is touched, unlike the push in
// syncToQYNamespace.
int CKIVMetaDataInterface::syncFromQYNamespace(bool queued)
{
    QString etag;
    const int copied = mp_restInterface->syncFromQuarryNamespace(etag, queued);
    if (copied != 0) {
        STATE_LOG(CLogger::ERROR, QStringLiteral("Unable to sync QY to VR Tools in ZEV"), 0);
        return copied;
    }
    HSharedPtr product(new CVRToolsNS);
    etag.clear();
    if (mp_restInterface->getKivNamespace(*product, etag, true) == 0)
        (void)mp_jsonInterface->setKIVData(product, etag);
    HSharedPtr settings(new CVRToolsSettingsNS);
    etag.clear();
    // This read alone decides the result. When it fails the stored settings stay as they were, but
    // the schedule status is still refreshed.
    const int code = mp_restInterface->getSettings(*settings, etag, true);
    if (code == 0)
        (void)mp_jsonInterface->setKIVSettingsData(settings, etag);
    (void)mp_jsonInterface->setScheduleStatus(mp_restInterface->getScheduleStatus());
    return code;
}

int CKIVMetaDataInterface::parseServerSettings()
{
    return mp_restInterface->parseServerSettings();
}

int CKIVMetaDataInterface::resetRequestStatus()
{
    QString etag;
    // A failed REST reset is remembered by clearing isWriteSynced; the local reset below runs
    // either way and supplies the result.
    if (mp_restInterface->resetSettings(etag) != 0)
        (void)mp_jsonInterface->setBool(QStringLiteral("CKIVSettingsData"),
                                        QStringLiteral("isWriteSynced"), false, std::nullopt,
                                        false);
    return mp_jsonInterface->resetRequestStatus();
}

int CKIVMetaDataInterface::setAdditionalMessageIds(const QString &messageId,
                                                   const QString &messageArgs, bool splitArgs)
{
    mp_jsonInterface->setAdditionalMessageIds(messageId);
    int code = mp_restInterface->syncMessagesToQuarry(messageId, messageArgs, splitArgs);
    // One retry only: a second 72 goes back to the caller.
    if (code == 72) {
        initializeProvider(true);
        code = mp_restInterface->syncMessagesToQuarry(messageId, messageArgs, splitArgs);
    }
    return code;
}

int CKIVMetaDataInterface::setScheduleStatus(int code)
{
    (void)mp_jsonInterface->setScheduleStatus(code);
    QString etag;
    int result = mp_restInterface->setScheduleStatus(code, etag);
    if (result == 72) {
        initializeProvider(true);
        etag.clear();
        result = mp_restInterface->setScheduleStatus(code, etag);
    }
    // storeEtag runs after a failure too, so the etag is emptied to keep one from a failed write
    // from being stored as current.
    if (result != 0)
        etag.clear();
    storeEtag(QStringLiteral("CKIVSettingsData"), etag);
    return result;
}

int CKIVMetaDataInterface::decideQueuedUpdate()
{
    const int decision = mp_restInterface->decideQueuedUpdate();
    // The value 1 is logged as a failed check but still returned, so callers have to tell it from
    // a real decision.
    if (decision == 1)
        STATE_LOG(CLogger::ERROR, QStringLiteral("Unable to check update mode from ZEV"), 0);
    return decision;
}

int CKIVMetaDataInterface::getQueuedUpdateDecision() const
{
    return mp_restInterface->getQueuedUpdateDecision();
}

bool CKIVMetaDataInterface::isQueuedUpdateActive() const
{
    return mp_restInterface->isQueuedUpdateActive();
}

bool CKIVMetaDataInterface::hasTaskQueueEntries() const
{
    return mp_restInterface->hasTaskQueueEntries();
}
