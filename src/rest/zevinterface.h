#pragma once

#include "state/namespacerecords.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>

class CRestAdapter;

// The process's view of its BMC namespaces: one cached record a namespace,
// read once unless forced, typed member reads, compare-then-send member
// writes and whole-record writes, all through the REST adapter.
class CRestInterface
{
public:
    static constexpr const char *LOG_SOURCE = "src/zevinterface";

    CRestInterface(CRestAdapter *adapter, bool offline, bool miniIso);
    ~CRestInterface();
    CRestInterface(const CRestInterface &) = delete;
    CRestInterface &operator=(const CRestInterface &) = delete;

    void invalidateNamespace(const QString &name);
    int refreshNamespace(const QString &name, QString &etag, bool force);
    CHIntent copyNamespaceRecord(const QString &name) const;
    bool namespaceHasMember(const QString &name, const QString &member, QString &etag);

    // Throw std::runtime_error for an empty name, a missing member or one
    // of another type; a failed refresh answers 0, "" or false instead.
    qint32 readLongLong(const QString &name, const QString &member, QString &etag);
    QString readString(const QString &name, const QString &member, QString &etag);
    bool readBool(const QString &name, const QString &member, QString &etag);
    HSharedPtr readObject(const QString &name, const QString &member, QString &etag);
    HIntentList readList(const QString &name, const QString &member, QString &etag);

    int getKivNamespace(CHIntent &out, QString &etag, bool force);
    int getSettings(CHIntent &out, QString &etag, bool force);
    int getServerSettings(CHIntent &out, QString &etag, bool force);
    int getSystemInventory(CHIntent &out, QString &etag, bool force);
    int getQYTaskSettings(CHIntent &out, QString &etag);
    int getTaskSettings(CHIntent &out, QString &etag);

    int writeString(const QString &name, const QString &member, const QString &value,
                    QString &etag);
    int writeLongLong(const QString &name, const QString &member, qint32 value, QString &etag);
    int writeBool(const QString &name, const QString &member, bool value, QString &etag);
    int writeObject(const QString &name, const QString &member, const HSharedPtr &value,
                    QString &etag);
    int writeList(const QString &name, const QString &member, const HIntentList &value,
                  QString &etag);

    int writeKivNamespace(const CHIntent &record, QString &etag);
    int writeSettings(const CHIntent &record, QString &etag);
    int writeSystemInventory(const CHIntent &record, QString &etag);
    int writeTaskSettings(const CHIntent &record, QString &etag);
    int clearSystemInventory();

    int readTaskSettings();
    int getOperationMode(QString &mode);
    int getKivNamespaceType(QString &type, QString &etag);
    bool isQuarryNamespaceRead();

    // Up to three reads, 10 s apart; empty when none answered.
    QString getOxaDateTime(QString &etag);
    void setLastUpdatedOxaTimeStamp(QString &etag);
    int setLastOperationTime(QString &etag);

    int getOxaFirmwareVersion(int &type, float &version, bool direct = false);
    bool isManagedByCloudConsole();

    bool isOffline() const { return m_offline; }
    bool isMiniIso() const { return m_miniIso; }
    CRestAdapter *adapter() const { return mp_adapter; }
    // The adapter's program directory and the settings initial-values
    // file of its URI set, relative to it.
    QString programDirectory() const;
    QString settingsInitialValuesFile() const;

    // Kept for the queued-update decision and the schedule status.
    qint32 taskQueueCount() const { return m_taskQueueCount; }
    void setTaskQueueCount(qint32 count) { m_taskQueueCount = count; }
    qint32 scheduleStatus() const { return m_scheduleStatus; }
    qint32 queuedUpdateDecision() const { return m_queuedUpdateDecision; }
    void setQueuedUpdateDecision(qint32 decision) { m_queuedUpdateDecision = decision; }

    // How to update the server: 85 (no task queue), 84 (nothing to do),
    // 86 pending, 88 in progress, 87 finished with a reboot owed, 89
    // finished, 1 when the expanded queue could not be read. Stored and
    // returned; a typed read's exception passes through and stores nothing.
    qint32 decideQueuedUpdate();
    qint32 getQueuedUpdateDecision() const { return m_queuedUpdateDecision; }
    bool isQueuedUpdateActive() const;
    bool hasTaskQueueEntries() const { return m_taskQueueCount > 0; }
    // 0 empty, 1 unreadable, 86, 88 or 89; stores the entry count.
    qint32 getTaskQueueState();
    // The queue holds only items the BMC updates itself, one asking for a
    // system reset.
    bool isTaskQueueRebootNeeded();
    bool isUpdatableByBmcOnly(const HSharedPtr &item);
    bool isSystemResetRequired(const HSharedPtr &item);

    qint32 getScheduleStatus() const { return m_scheduleStatus; }
    QString scheduleStatusText() const { return scheduleStatusText(m_scheduleStatus); }
    static QString scheduleStatusText(qint32 code);
    // Stores the code, then writes its text as "ScheduleStatus" of the
    // settings' "Schedule": the write's result, 1 without a "Schedule".
    int setScheduleStatus(qint32 code, QString &etag);
    // Derives the schedule status from the appliance's install state and
    // schedule, and fills schedule (allocated by the caller) for the
    // agent's settings.
    void syncScheduleFromQuarry(const QString &installState, const CHIntent &appliance,
                                const HSharedPtr &schedule, QString &etag);
    static QStringList collectMessageIds(const HIntentList &records);

    // The appliance namespace: 0 when every member of the cached record is
    // one the agent understands, else 1 naming the first that is not.
    int parseServerSettings();
    // Copies an appliance request into "Settings" (queued: the task-queue
    // path); 1 when the appliance namespace is unavailable.
    int syncFromQuarryNamespace(QString &etag, bool queued);
    int updateOperationRequestor(bool readProduct, bool readAppliance, bool readTaskQueue,
                                 bool decideRequestor, QString &etag);
    int decideOperationRequestor(QString &etag);
    int resetSettings(QString &etag);
    int buildInstallationOptions(const CHIntent &appliance, CHIntent &options);
    bool hasForceOptions();

    // The agent's state back into the appliance namespace: 0 written or
    // nothing to write, 1 the appliance namespace unreadable, 17 a state
    // mismatch handled, else the failed "RequestStatus" write's code.
    int syncStateToQuarry(QString &etag, bool messageOnly, bool wholeResource);
    int compareQuarryState(const CHIntent &fresh, const CHIntent &cached);
    bool mayUpdateQuarryState(const CHIntent &fresh, const CHIntent &cached);
    int writeStateToQuarry(const CHIntent &fresh, bool skipCheck, bool wholeResource);
    int writeMessageIdToQuarry(const CHIntent &fresh);
    int syncMessagesToQuarry(const QString &messageId, const QString &arguments, bool split);
    int clearAdditionalMessageIds(bool alsoAppliance);
    int syncTaskSettings(int index);
    // The appliance resource's URI of the whole-resource writes.
    static constexpr const char *APPLIANCE_RESOURCE_URI =
        "/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings/";

    // ---- offline log upload (zevinterfacelogs.cpp, built with the engines
    // since it runs the log script) ----
    // The agent's and the engine's logs as one archive in the blob
    // namespace "tmp", the chunk count written before the chunks: 0 done;
    // 1 not gathered, too large, or the count write failed; 61 an empty or
    // missing archive; 62 no count file; 63 a chunk failed (count set to 0).
    int gatherOfflineLogs(const QString &directory, const QString &label);
    // 0 every chunk written, 1 a failure; for one chunk the write's result.
    int writeLogChunks(qint32 count, const QString &directory, const QString &archivePath,
                       const QStringList &presentKeys);
    // Sets the blob's chunk count to 0.
    void revertBlobChunkCount();
    // Points CGlobal's exit-time log gathering at this upload.
    static void registerOfflineLogGatherer();
    static constexpr const char *LOG_NAMESPACE = "tmp";
    static constexpr const char *LOG_COUNT_KEY = "FWU_VRRUXDETAILLOG_NCHUNKS";
    static constexpr const char *LOG_CHUNK_KEY = "FWU_VRRUXDETAILLOG_CHUNK";
    static constexpr qint64 LOG_CHUNK_SIZE = 15280;

    static constexpr int DATE_TIME_TRIES = 3;
    static constexpr int DATE_TIME_RETRY_MS = 10000;

private:
    enum class Kind { Text, Integer, Boolean };
    void checkField(const CHIntent &record, const QString &member, Kind kind) const;
    // Refresh, check the member's kind and read it from the cached record.
    template <class T, class Get>
    T readField(const QString &name, const QString &member, QString &etag, Kind kind, Get get);
    // Sends the write of a member already set in the cache.
    int sendMember(const QString &name, const QString &member, int kind, QString &etag);
    // Sets the member through set, sends it and puts the old value back
    // when the BMC refuses it.
    template <class Set>
    int writeMember(const QString &name, const QString &member, int kind, QString &etag, Set set);
    int finishRead(int code);
    int refreshRecord(const QString &name, QString &etag, bool force);
    // Remembers etag as the namespace's when code is 0; answers code.
    int keepEtag(const QString &name, int code, const QString &etag);
    // Steps of the appliance copy past the guards of its state.
    void copyQuarryRequest(QString &etag, bool queued, const QString &state,
                           const QString &requestStatus, const CHIntent &installState);

    // GET-modify-PUT of the appliance resource: nothing sent when the GET
    // gives no record; on success the cache's InstallState follows.
    template <class Change> int rewriteApplianceResource(Change change);
    int writeInstallState(const HSharedPtr &record, bool wholeResource);

    // One blob-store command line through the call path.
    int blobCommand(const QString &commandLine, QString &answer);
    int writeBlobFromFile(const QString &key, const QString &file);
    int deleteBlob(const QString &key);

    // The engine's progress thread and the main thread share this object:
    // the cached records, their ETags and read flags are used only with the
    // mutex held. It is taken before the adapter's REST lock, never while
    // that is held.
    using RecordsGuard = std::lock_guard<std::recursive_mutex>;
    mutable std::recursive_mutex m_recordsMutex;

    bool m_offline;
    bool m_miniIso;
    CNamespaceRecords m_records;
    CRestAdapter *mp_adapter;
    qint32 m_taskQueueCount = 0;
    // The ETag each cached namespace was last read or written with: a
    // refresh answered from the cache hands it out, so a caller comparing
    // it with the local document's sees the two agree.
    QHash<QString, QString> m_etags;
    bool m_kivRead = false;
    bool m_settingsRead = false;
    bool m_inventoryRead = false;
    bool m_serverSettingsRead = false;
    bool m_serverSettingsReadOk = false;
    bool m_managedByQuarry = false;
    bool m_taskSettingsRead = false;
    qint32 m_scheduleStatus = 1;
    qint32 m_queuedUpdateDecision = 85;
    // The chunk count's work file of the upload under way.
    QString m_chunkCountFile;
};
