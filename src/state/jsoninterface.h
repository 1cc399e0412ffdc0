#pragma once

#include "hintent.h"
#include "metadataparses.h"

#include <QString>

#include <functional>
#include <optional>

// Where the credentials of the baseline URI are kept (the agent's BMC
// connection record, encrypted): the settings document holds the URI
// masked.
class CBaselineCredentialStore
{
public:
    virtual ~CBaselineCredentialStore() = default;
    // Writes the document through write(the URI as the document keeps it)
    // with the credentials stored first; a URI without credentials is
    // written as it is and credentials kept for another are dropped. The
    // result is write's, or 1 when the credentials could not be stored.
    virtual int keepBaselineUri(const QString &uri,
                                const std::function<int(const QString &)> &write) = 0;
    // The whole URI of a masked one whose credentials are kept; any other
    // text is handed back as it is.
    virtual QString wholeBaselineUri(const QString &masked) const = 0;
    // Whether a URI carries a user and password, as
    // CGlobal::maskUriCredentials decides it.
    static bool carriesCredentials(const QString &uri);
};

// The agent's local document store: typed reads and writes of single
// members and whole-document copies of the four state documents
// ("CKIVData", "CKIVSettingsData", "CSystemInventory", "CQYData"), each
// one metadata file. A read parses the file only when it changed since
// this process last parsed it (the parse is shared, the records returned
// are the caller's own); every write rewrites it whole (atomically) while
// holding the document's lock, so a command and the service never lose
// each other's updates.
//
// Results of writes: 0 done; 1 the document is unreadable, the record is
// invalid or the file could not be written; 127 a whole-document write
// refused because the document is not in step with the BMC.
class CJsonInterface
{
public:
    // Etags of the writes: absent (std::nullopt) or a text, maybe empty.
    typedef std::optional<QString> Etag;

    CJsonInterface(bool offline, bool newGeneration, CBaselineCredentialStore *credentials);
    ~CJsonInterface();
    CJsonInterface(const CJsonInterface &) = delete;
    CJsonInterface &operator=(const CJsonInterface &) = delete;

    // ---- documents ----
    int initDocument(const QString &document);
    void initKIVData();
    void initKIVSettingsData();
    void initSystemInventory();
    void initQYData();
    void invalidateDocument(const QString &document);
    bool isDocumentReadable(const QString &document) const;

    // ---- typed reads (never create a document) ----
    bool hasMember(const QString &document, const QString &key) const;
    qint32 getInt(const QString &document, const QString &key) const;
    QString getString(const QString &document, const QString &key) const;
    bool getBool(const QString &document, const QString &key) const;
    HSharedPtr getHIntent(const QString &document, const QString &key) const;
    HIntentList getHIntentList(const QString &document, const QString &key) const;
    // The list KEY in place where getHIntentList would give plain records
    // of scalars; null otherwise (the message list is read as records).
    CMetadataListView getRecordListView(const QString &document, const QString &key,
                                        const std::vector<std::string> &members) const;

    // ---- typed writes ----
    int setString(const QString &document, const QString &key, const QString &value,
                  const Etag &etag, bool synced);
    int setInt(const QString &document, const QString &key, qint32 value, const Etag &etag,
               bool synced);
    int setBool(const QString &document, const QString &key, bool value, const Etag &etag,
                bool synced);
    int setHIntentList(const QString &document, const QString &key, const HIntentList &value,
                       const Etag &etag, bool synced);
    int setHIntent(const QString &document, const QString &key, const HSharedPtr &value,
                   const Etag &etag, bool synced);

    // ---- whole documents ----
    void getKIVData(const HSharedPtr &record) const;
    void getKIVSettingsData(const HSharedPtr &record) const;
    void getQYData(const HSharedPtr &record) const;
    int setKIVData(const HSharedPtr &record, const Etag &etag);
    int setKIVSettingsData(const HSharedPtr &record, const Etag &etag);
    int setQYData(const HSharedPtr &record, const Etag &etag);
    int setSystemInventory(const HSharedPtr &record);
    int getSystemInventory(const HSharedPtr &record);
    bool clearSystemInventory();

    // ---- status ----
    int setScheduleStatus(int code);
    int getScheduleStatusCode() const { return m_scheduleStatusCode; }
    QString getScheduleStatusText() const;
    bool isSchedulePending() const;
    QString getScheduleOptions() const;
    std::optional<QString> getScheduledDateTime() const;
    int resetRequestStatus();
    void setAdditionalMessageIds(const QString &messageId);

    // How long a write waits for another process's document lock before
    // it fails (the setting "timeouts/document_lock_ms").
    static constexpr qint64 DEFAULT_LOCK_WAIT_MS = 60000;
    static void setLockWaitMs(qint64 milliseconds);

    // What the application handed over; no operation here depends on it.
    bool isOffline() const { return m_offline; }
    bool isNewGeneration() const { return m_newGeneration; }

    // The display text of a schedule status code, and whether it is a
    // pending one.
    static QString scheduleStatusText(int code);
    static bool isPendingScheduleStatus(int code);

private:
    enum Document { KIVData = 0, KIVSettingsData, SystemInventory, QYData, DocumentCount };
    static int documentIndex(const QString &document);

    void initialise(int index);
    static HSharedPtr read(const QString &document);
    // The document with only KEY converted: what a typed read needs.
    static HSharedPtr readMember(const QString &document, const QString &key);
    // The settings document keeps a baseline URI masked: its credentials
    // go to the agent's credential store first (the one place that splits).
    int store(const HSharedPtr &record, const QString &document) const;
    // The whole baseline URI of the settings document's stored value (the
    // one accessor that joins); a value in clear, from an older version's
    // document, is handed back and the document is masked.
    QString wholeBaselineUri(const QString &stored) const;
    void joinBaselineUri(CHIntent &record) const;
    template <class Setter>
    int typedWrite(const QString &document, const Etag &etag, bool synced, Setter setter);
    int writeWhole(const QString &document, const HSharedPtr &record, const Etag &etag);

    bool m_documentFlags[DocumentCount] = {false, false, false, false};
    qint32 m_scheduleStatusCode = 1;
    bool m_offline;
    bool m_newGeneration;
    CBaselineCredentialStore *mp_credentials;
};
