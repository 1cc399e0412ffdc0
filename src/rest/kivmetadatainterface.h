#pragma once

#include "hintent.h"
#include "metadataparses.h"
#include "state/namespacerecords.h"

#include <QString>
#include <QStringList>

#include <atomic>

class CJsonInterface;
class CRestInterface;

// The one object through which the agent reads and changes its state:
// a value is addressed by namespace name and key, and the interface picks
// the store. Reads of the four local namespaces come from the local
// documents, reads of "updatetaskqueue", "qytasksettings" and
// "tasksettings" from the BMC. Key writes go to the BMC first, whole
// documents to the local store first; a namespace the BMC has lost (72)
// re-registers the provider and the operation is tried once more.
//
// Copies share the two services; neither is owned.
class CKIVMetaDataInterface
{
public:
    static constexpr const char *LOG_SOURCE = "src/kivmetadatainterface";

    CKIVMetaDataInterface(CRestInterface *restInterface, CJsonInterface *jsonInterface,
                          bool offline);

    // The local document that holds a namespace; an unknown name is
    // handed back unchanged.
    static QString documentClassFor(const QString &name);

    // ---- typed access ----
    // The BMC-side namespaces may throw the REST layer's runtime error
    // for a missing key or one of another type.
    qint32 getInt(const QString &name, const QString &key) const;
    QString getString(const QString &name, const QString &key) const;
    bool getBool(const QString &name, const QString &key) const;
    HSharedPtr getHIntent(const QString &name, const QString &key) const;
    HIntentList getHIntentList(const QString &name, const QString &key) const;
    bool hasMember(const QString &name, const QString &key) const;
    // The local document's list KEY read in place for a reader of its
    // texts (see CMetadataListView); null for the BMC-side namespaces.
    CMetadataListView getRecordListView(const QString &name, const QString &key,
                                        const std::vector<std::string> &members) const;

    // 0; the REST code when the BMC write failed (the local document is
    // written all the same and marked unsynced); else the local result.
    int setString(const QString &name, const QString &key, const QString &value);
    // The local copy alone, unsynced: a key put back as it was when the BMC
    // did not take the write that changed it.
    QString localString(const QString &name, const QString &key) const;
    int restoreLocalString(const QString &name, const QString &key, const QString &value);
    int setInt(const QString &name, const QString &key, qint32 value);
    int setBool(const QString &name, const QString &key, bool value);
    int setHIntent(const QString &name, const QString &key, const HSharedPtr &value);
    int setHIntentList(const QString &name, const QString &key, const HIntentList &value);

    // Records a new etag of a document as synced; an empty one or the
    // stored one (in any letter case) changes nothing.
    void storeEtag(const QString &document, const QString &etag);

    // ---- whole documents ----
    HSharedPtr getKIVData() const;
    HSharedPtr getKIVSettingsData() const;
    HSharedPtr getQYData() const;
    // Nonzero when the local or the BMC write failed.
    int setKIVData(const HSharedPtr &record);
    int setKIVSettingsData(const HSharedPtr &record);
    // The BMC's result.
    int setSystemInventory(const HSharedPtr &record);
    // The local inventory document only.
    int saveSystemInventory(const HSharedPtr &record);
    // Fills the record from the local inventory; 1 when it is unreadable.
    int loadSystemInventory(const HSharedPtr &record);
    int getSystemInventory(const HSharedPtr &record) { return loadSystemInventory(record); }
    bool clearSystemInventory();
    void invalidateNamespace(const QString &name);

    // ---- request state and messages ----
    int resetRequestStatus();
    int syncRequestStatusFromOxa() { return resetRequestStatus(); }
    int setAdditionalMessageIds(const QString &messageId, const QString &messageArgs,
                                bool splitArgs);
    static QStringList getMessageIds(const HIntentList &messages);

    // ---- schedules ----
    int setScheduleStatus(int code);
    int getScheduleStatusCode() const;
    bool isSchedulePending() const;
    static QString scheduleStatusName(int code);
    QString getScheduleStatusText() const;
    QString getScheduleOptions() const;
    QString getScheduledDateTime() const;
    QString getOxaDateTime();
    void getOxaDateTime(QString &dateTime) { dateTime = getOxaDateTime(); }

    // ---- synchronisation and provider registration ----
    int syncFromZEV(bool productAndSettings, bool appliance, bool readTaskQueue, bool setRequestor);
    int syncFromZEVToDB(bool productAndSettings, bool appliance);
    int syncToQYNamespace(bool messageOnly, bool wholeResource);
    int syncFromQYNamespace(bool queued);
    int readTaskSettings();
    int parseServerSettings();
    // With force false, nothing when this process has registered already.
    int initializeProvider(bool force);
    // The REST code; type and etag of the BMC's product namespace.
    int getVRKIVProviderType(QString &type, QString &etag);

    // ---- staging directory ----
    bool checkStagingDirectory(QString &path) const;
    bool validateStagingDirectory();

    // ---- forwards ----
    int decideQueuedUpdate();
    int getQueuedUpdateDecision() const;
    bool isQueuedUpdateActive() const;
    bool hasTaskQueueEntries() const;
    QString getOperationMode();
    int getOxaFirmwareVersion(int &type, float &version, bool direct = false);
    bool isManagedByCloudConsole();
    int checkMinimumFirmware();
    void setCredentials(const QString &user, const QString &password);
    int saveCredentials(const QString &user, const QString &password);
    int refreshStoredCredentials();
    int removeCredentials();
    int gatherLogsOffline(const QString &directory, const QString &label);

    bool isOffline() const { return m_offline; }
    CRestInterface *restInterface() const { return mp_restInterface; }
    CJsonInterface *jsonInterface() const { return mp_jsonInterface; }
    const CNamespaceRecords &namespaceRecords() const { return m_records; }

    // Whether this process has registered the provider; tests start over.
    static bool isProviderRegistered() { return s_providerRegistered; }
    static void resetProviderRegistration() { s_providerRegistered = false; }

private:
    static bool isBmcNamespace(const QString &name);
    // The key write: BMC (with one retry after re-registration), then the
    // local document through local(etag, synced).
    template <class Remote, class Local>
    int keyWrite(const QString &name, const char *what, Remote remote, Local local);
    template <class Remote, class Local>
    int wholeWrite(const QString &document, const HSharedPtr &record, const char *failure,
                   Remote remote, Local local);
    void markUnsynced(const QString &document);
    int readInitialValues(const QString &file, CHIntent &record) const;
    QString productInitialValuesFile() const;
    QString settingsInitialValuesFile() const;
    static void addShippedType(const QString &file, CHIntent &record);
    // Fresh read into record; 72 re-registers and reads once more.
    template <class Read> int readWithRetry(Read read);
    void syncDocument(bool settings);

    bool m_offline;
    CNamespaceRecords m_records;
    CRestInterface *mp_restInterface;
    CJsonInterface *mp_jsonInterface;

    // Set by a registration of this process, whichever thread made it.
    static std::atomic<bool> s_providerRegistered;
};
