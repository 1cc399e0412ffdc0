#pragma once

#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "state/jsoninterface.h"

#include <QMap>
#include <QString>

#include <memory>

class CCryptoInterface;
class CRedfishLib;

// Every log entry of the adapter names this source, whichever
// zevadapter*.cpp holds the code.
#define ZEV_LOG(level, message, auditKind)                                                         \
    KIV_LOG_AS(CRestAdapter::LOG_SOURCE, level, message, auditKind)

// The agent's single road to the BMC's REST service: a fixed URI and file
// table in its Redfish or legacy form, one retried call path serialised
// across the host's agent processes by an exclusive lock on
// "oxarest.lock" in the base directory, the session object built lazily
// and replaced on a session reset, and the BMC credentials in memory and
// on disk.
//
// Copies share the lock descriptor, the cipher object and the session
// object; each is released once, after its last user. Results are the
// REST layer's codes (0 success) unless stated.
class CRestAdapter : public CBaselineCredentialStore
{
public:
    static constexpr const char *LOG_SOURCE = "src/zevadapter";

    // The lock file, one open description per path in a process: every
    // adapter and copy on the same base directory shares it, and nested
    // takes are counted so that only the outermost release drops the
    // file lock.
    class LockFile;

    // The advisory lock beside the BMC connection record
    // ("CKIVOxaDetails.json.lock"); every read-modify-write of that
    // document holds one. ok() is false when it could not be taken.
    class OxaDetailsLock
    {
    public:
        OxaDetailsLock();
        ~OxaDetailsLock();
        OxaDetailsLock(const OxaDetailsLock &) = delete;
        OxaDetailsLock &operator=(const OxaDetailsLock &) = delete;
        bool ok() const { return m_fd >= 0; }

    private:
        int m_fd;
    };

    CRestAdapter(const QString &baseDir, bool bramble, bool isRedfish);
    ~CRestAdapter();
    CRestAdapter(const CRestAdapter &other);
    CRestAdapter &operator=(const CRestAdapter &other);

    // ---- the call path ----
    int perform(const QString &operation, const QString &uri, QString &response, QString &etag,
                const CHIntent &body);
    // A null record sends an empty one.
    int perform(const QString &operation, const QString &uri, QString &response, QString &etag,
                const HSharedPtr &body);
    int callWithRetry(const QString &operation, const QString &uri, QString &response,
                      const QString &body, QString &etag);
    // Nonzero when the lock cannot be had, or another holder keeps it
    // longer than the wait (the setting "timeouts/rest_lock_ms").
    int lock();
    int unlock();
    static void setLockWaitMs(qint64 milliseconds);
    // The lock wait is one bound per command or service cycle: after a
    // take timed out, later takes only try once. A cycle starts afresh.
    static void startLockBudget();
    static bool lockWaitTimedOut();
    // The holder named in the lock file when a take timed out; 0 unknown.
    static qint64 lockHolderPid();
    // One deadline over all attempts and the read-back of a read or a
    // write (the settings "timeouts/rest_read_ms" and
    // "timeouts/rest_write_ms").
    static void setOperationDeadlines(qint64 readMs, qint64 writeMs);
    // From now on the BMC steps of this process (lock waits, reads,
    // writes, their logins) share this much time, counted only while they
    // run; once it is spent they end at once without sending. A later,
    // longer budget changes nothing. Safe in a signal handler.
    static void startCallBudget(qint64 milliseconds);
    static bool callBudgetSpent();
    static void TEST_clearCallBudget();
    void openLockFile();
    void closeLockFile();
    void ensureSession();
    // The login that credentials given after the detection left due; the
    // caller holds the lock.
    void loginIfDue();
    bool resetSession(const QString &user, const QString &password);
    int downloadComponent(const QString &component, const QString &destination);
    // False on success.
    static bool getHIntentFromJSONFile(const QString &path, CHIntent &record);

    // ---- credentials in memory ----
    void setCredentials(const QString &user, const QString &password);
    void setCertificate(const QString &certificate, const QString &privateKey,
                        const QString &privateKeyPassword);
    // A connection test over a new session that logs in with this
    // certificate alone; the session held before is dropped, and a refused
    // certificate leaves the certificate held before in place.
    bool testCertificate(const QString &certificate, const QString &privateKey,
                         const QString &privateKeyPassword);
    void getCredentials(QString &user, QString &password) const;

    // ---- BMC facts and application account, through the session ----
    bool isRedfish() const { return m_isRedfish; }
    bool isTpmAbsent();
    void initLibraryDebugLog();
    bool isOxaSeven();
    bool isOxaDetected();
    int getFirmwareVersion(int &type, float &version, bool direct = false);
    // Callers of another layer pass a text the call path does not use.
    int getFirmwareVersion(int &type, float &version, bool direct, const QString &ignored);
    int checkMinimumFirmware();
    // The rule of checkMinimumFirmware over one BMC type and version.
    static int minimumFirmwareResult(int type, float version);
    bool checkAppAccount(bool recheck);
    void setAppAccountPresent(bool present);
    void setAppAccountRemoved(bool removed);
    bool recheckAppAccount();
    void setLogvaultAuthToken();
    void setSessionValid();
    void setDownloadRetryWait(bool armed);

    // ---- stored credentials ----
    int saveCredentials(const QString &user, const QString &password);
    int saveCertificate(const QString &certificate, const QString &privateKey,
                        const QString &privateKeyPassword);
    int loadStoredCredentials(bool load);
    int refreshStoredCredentials();
    int removeCredentials();
    int removeCertificate();
    int initKeys();
    int storeCredentialRecord(const QString &passphrase, const QString &user,
                              const QString &passwordText, int providerType);
    int storeCertificateRecord(const QString &passphrase, const QString &certificate,
                               const QString &privateKey, const QString &privateKeyPasswordText,
                               int providerType);

    // ---- the baseline URI's credentials ----
    // The part of the URI before its host (scheme, user and password) is
    // kept in the connection record, encrypted as the BMC password is,
    // beside the masked URI it belongs to.
    int keepBaselineUri(const QString &uri,
                        const std::function<int(const QString &)> &write) override;
    QString wholeBaselineUri(const QString &masked) const override;

    // ---- namespace resources (zevadapternamespace.cpp) ----
    // The URI of a namespace name ("" the product namespace, "Settings",
    // "tasksettings", "SystemInventory", "VrServerSettings" with its
    // sub-resource, "updatetaskqueue") in this adapter's URI form.
    QString namespaceUri(const QString &name, const QString &subResource = QString()) const;
    int writeNamespace(const CHIntent &record, const QString &name, const QString &operation,
                       QString &etag, const QString &subResource = QString());
    int putUri(const CHIntent &record, const QString &uri, QString &etag);
    int patchUri(const CHIntent &record, const QString &uri, QString &etag);
    // GET of the URI; on 0 the out pointer holds the record parsed from the
    // answer's first "{", otherwise it is left alone.
    int getResource(const QString &uri, HSharedPtr &record, QString &etag);
    int getUri(const QString &uri, HSharedPtr &record, QString &etag);
    // On 0 the record is cleared and filled with a deep copy of the answer;
    // otherwise it is untouched.
    int getNamespace(const QString &name, CHIntent &record, QString &etag,
                     const QString &subResource = QString());
    int getKivNamespace(CHIntent &record, QString &etag);
    int getSettings(CHIntent &record, QString &etag);
    int getTaskSettings(CHIntent &record, QString &etag);
    int getSystemInventory(CHIntent &record, QString &etag);
    int getServerSettings(CHIntent &record, QString &etag);
    int getQYTaskSettings(CHIntent &record, QString &etag);
    bool kivNamespaceExists(QString &etag);
    bool kivNamespaceExists();
    int putKivNamespace(const CHIntent &record, QString &etag);
    // Sets "ServiceVersion" (and "StagingDirectory" without a local product
    // document) in the record, then puts it.
    int seedKivNamespace(CHIntent &record, QString &etag);
    int putSettings(const CHIntent &record, QString &etag);
    int putTaskSettings(const CHIntent &record, QString &etag);
    // Loads "../schemas/KIVTasksettings.json" into the record, then puts it.
    int putInitialTaskSettings(CHIntent &record);
    int putSystemInventory(const CHIntent &record, QString &etag);
    int patchQYTaskSettings(const CHIntent &record, QString &etag);
    // PATCH of the one member of the record, taken by kind (0 bool, 1 int,
    // 2 double, 3 text, 4 64-bit integer, 5 child record, 6 record list);
    // 1 and nothing sent when the record does not hold it with that type.
    int patchKivNamespaceMember(const CHIntent &record, const QString &member, int kind,
                                QString &etag);
    int patchSettingsMember(const CHIntent &record, const QString &member, int kind, QString &etag);
    int patchTaskSettingsMember(const CHIntent &record, const QString &member, int kind,
                                QString &etag);
    int patchServerSettingsMember(const CHIntent &record, const QString &member, int kind,
                                  QString &etag);
    // The getter's ok flag; false for an unknown kind (target untouched).
    static bool copyMemberByKind(const CHIntent &source, CHIntent &target, const QString &member,
                                 int kind);
    // Nothing records the session's location: 1, nothing sent.
    int deleteSession(QString &etag);
    int deleteSession();

    // ---- provider registration and recovery (zevadapterprovider.cpp) ----
    // Registers every time it is called; 0, else the code that stopped it
    // (after a rollback the failed step's, or the DELETE's).
    int ensureProviderRegistered(const CHIntent &product, const CHIntent &settings,
                                 const CHIntent &inventory);
    // Callers of another layer pass a flag the registration does not use.
    int ensureProviderRegistered(const CHIntent &product, const CHIntent &settings,
                                 const CHIntent &inventory, bool ignored);
    int postProvider(QString &etag);
    // 0 when no provider entry of the agent exists, else the DELETE's code.
    int deregisterProvider(QString &etag);
    // The code of the last request; a failed read of the collection or an
    // entry ends the walk with that read's code.
    int findProviderEntry(QString &providerUrl);
    void recoverRegistration();
    int registerRegistries();
    int registerSchemas();
    // Under the lock, not retried, not read back.
    int uploadCompressed(const QString &operation, const QString &uri, const char *data,
                         int length);

    // ---- BMC facts and virtual media (zevadapterfacts.cpp) ----
    // The device URI for the media type, remembered for the adapter's life.
    int findVirtualMediaDevice(QString &uri, const QString &mediaType, QString &etag);
    int getVirtualMediaUri(QString &uri, const QString &mediaType);
    bool isVirtualMediaInserted(const QString &mediaType, QString &etag);
    bool isVirtualMediaInserted(const QString &mediaType);
    // 29 when every connection of the virtual media is in use.
    int insertVirtualMedia(const QString &imageUrl, const QString &mediaType, QString &etag);
    int ejectVirtualMedia(const QString &mediaType);
    // Callers of another layer pass a flag the operation does not use.
    int ejectVirtualMedia(const QString &mediaType, bool ignored);
    // The BMC's "DateTime"; empty on failure.
    QString getOxaDateTime(QString &etag);
    bool testConnection(QString &etag);
    bool testConnection();
    bool isManagedByCloudConsole();
    bool isManagedByQuarry();
    // While a hold lasts, the managing parties come from one read of the
    // service root: a synchronisation asks for them before each of its
    // appliance reads. Holds nest; a failed read is not kept.
    void holdServiceRoot();
    void releaseServiceRoot();
    // The service root, read or held; the read's code.
    int readServiceRoot(HSharedPtr &root);
    int getSecurityState(QString &state);
    // True when no state was obtained.
    bool getSecurityStateOverRest(QString &state);
    int getCacSettings(bool &certificateLogin, bool &strictCac);
    // The record is changed only on 0 with the Redfish URIs.
    int getTaskQueue(CHIntent &record, QString &etag);
    // Prints the advice for a BMC that cannot be reached, once per adapter:
    // the credentials advice for a refused login, the REST service's own
    // failure for a 5xx, no answer or an unusable body.
    void diagnoseFailure();
    // The HTTP status of the library's last answer, 0 when none came.
    int lastHttpStatus() const;
    bool isDiagnosisShown() const { return m_diagnosisShown; }

    // ---- what tests and the other parts of the layer read ----
    const QString &baseDir() const { return m_baseDir; }
    const QString &keyFilePath() const { return m_keyFilePath; }
    int lockFd() const { return m_lockFd; }
    bool isLibraryReady() const { return m_libraryReady; }
    bool isSessionValidFlag() const { return m_sessionValid; }
    bool isDownloadRetryWaitArmed() const { return m_downloadRetryWait; }
    CRedfishLib *redfishLib() const { return m_redfishlib.get(); }
    CCryptoInterface *crypto() const { return m_crypto.get(); }
    // Owners of the shared resources, for the copy checks.
    long sharedUseCount() const { return m_lock.use_count(); }

    // Looks at the error body of a failed call: stores its first
    // MessageId in m_lastOxaMessageId; true when that id asks for a
    // session reset ("NoValidSession" in any case).
    static bool examineErrorBody(const QString &response);
    // The JSON type of a record member, as a log line names it.
    // Members of the product namespace of another type or a refused value
    // are logged and replaced by the host's own value where it has one.
    static void keepLocalForRefusedMembers(CHIntent &record, const QString &resource);
    // The Settings' text members and reboot options of another type: the
    // host's value or the default instead, with an ERROR naming each.
    static void keepLocalForMistypedSettings(CHIntent &record, const QString &resource);
    // The read-back of a member write holds each value the write sent.
    static bool readBackHolds(const QString &uri, const QString &sent, const QString &readBack);
    // True, with a WARN naming the member, the type found and the
    // resource, when the record holds the member with another type: the
    // member then counts as absent.
    static bool isMistyped(const CHIntent &record, const QString &member,
                           CHIntent::MemberKind wanted, const QString &resource);

    // The MessageId of the last BMC error body perform parsed; never
    // cleared.
    static QString m_lastOxaMessageId;

private:
    void fillTables();
    std::shared_ptr<CRedfishLib> buildSession(const QString &user, const QString &password,
                                              bool certificateOnly = false);
    void dropSession();
    int keysForSave();
    void replaceCrypto();
    struct BaselineSecret {
        QString masked; // the URI as the document holds it; empty: none kept
        QString sealed; // the encrypted part before the host
    };
    int sealBaselineUri(const QString &whole, BaselineSecret &secret);
    BaselineSecret storedBaselineSecret() const;
    int storeBaselineSecret(const BaselineSecret &secret);

public:
    // Members in the Part's order. Public so that the parts of the class
    // in other zevadapter*.cpp files and the tests reach them plainly.
    QString m_baseDir;
    bool m_downloadRetryWait;
    QString m_scrambledUser;
    QString m_scrambledPassword;
    QString m_certificatePath;
    QString m_privateKeyPath;
    QString m_privateKeyPassword;
    QString m_kivNamespaceUri;
    QString m_applianceNamespaceUri;
    // Virtual-media device URI by media type.
    QMap<QString, QString> m_virtualMediaDevices;
    bool m_isRedfish;
    QString m_sessionLocation;

    // URI table.
    QString m_providersUri;
    QString m_managersUri;
    QString m_registryEnUri;
    QString m_registryJpUri;
    QString m_schemaEnUri;
    QString m_settingsSchemaEnUri;
    QString m_taskSettingsSchemaEnUri;
    QString m_systemInventorySchemaEnUri;
    QString m_schemaJpUri;
    QString m_settingsSchemaJpUri;
    QString m_taskSettingsSchemaJpUri;
    QString m_systemInventorySchemaJpUri;
    QString m_dateTimeUri;

    // File table, relative to m_baseDir.
    QString m_providerFile;
    QString m_registryEnFile;
    QString m_registryJpFile;
    QString m_schemaFile;
    QString m_settingsSchemaFile;
    QString m_taskSettingsSchemaFile;
    QString m_systemInventorySchemaFile;

    QString m_oemName;
    bool m_bramble;
    std::shared_ptr<CCryptoInterface> m_crypto;
    std::shared_ptr<CRedfishLib> m_redfishlib;
    bool m_libraryReady;
    // Credentials arrived for a virtual-NIC session object without a
    // session: the next call logs in first.
    bool m_loginBeforeCall = false;
    QString m_keyFilePath;
    bool m_diagnosisShown;
    bool m_sessionValid;
    // While a certificate is tested, a failed call never logs in again
    // with anything else.
    bool m_certificateTest = false;
    int m_lockFd;
    // Steady-clock end of the operation in progress (ms); 0 none.
    qint64 m_deadlineAt = 0;
    // A read whose caller retries on its own makes one attempt.
    bool m_singleAttempt = false;
    // Set when the last read got an answer it cannot use (a 204, an empty
    // body, text that is not JSON): its HTTP status, else -1.
    int m_unusableStatus = -1;
    // The last operation through perform() ended in a failure.
    bool m_lastCallFailed = false;
    // Set while getResource reads: a successful GET leaves its body in the
    // library as the bytes that came.
    bool m_keepBodyBytes = false;
    // The settings namespace as last read from or written to the BMC: a
    // whole write is judged against it, so a value the BMC already holds
    // does not refuse a write that changes other members.
    CHIntent m_settingsAsStored;
    bool m_settingsStoredKnown = false;
    int m_serviceRootHolds = 0;
    HSharedPtr m_heldServiceRoot;

    // Fixed paths used by other parts of the layer.
    static const char *const CERTIFICATE_AUTHENTICATION_URI;
    static const char *const SECURITY_SERVICE_URI;
    static const char *const SERVICE_ROOT_URI;
    static const char *const UPDATE_TASK_QUEUE_URI;
    static const char *const REPOSITORY_PREFIX;
    static const char *const REGISTER_SEQUENCE_FILE;

    // Pauses of the call path.
    static constexpr int RETRY_PAUSE_MS = 2000;
    static constexpr int DOWNLOAD_RETRY_WAIT_MS = 150000;
    static constexpr int MAX_ATTEMPTS = 3;
    // What an operation whose deadline passed gives: no answer in time.
    static constexpr int DEADLINE_CODE = 32;
    static constexpr qint64 DEFAULT_READ_DEADLINE_MS = 120000;
    static constexpr qint64 DEFAULT_WRITE_DEADLINE_MS = 240000;
    // Longest answer body taken from the BMC for a resource call.
    static constexpr qint64 MAX_BODY_BYTES = qint64(64) << 20;
    // Longest error MessageId kept.
    static constexpr int MAX_MESSAGE_ID = 256;
    // Well above the longest hold of one retried call (three attempts at
    // the network bounds and the download wait).
    static constexpr qint64 DEFAULT_LOCK_WAIT_MS = 3600000;
    static constexpr int LOCK_RETRY_PAUSE_MS = 100;

private:
    std::shared_ptr<LockFile> m_lock;
};
