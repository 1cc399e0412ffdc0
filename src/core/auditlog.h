#pragma once

#include "auditsink.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class CHealthLogClient;

// Where the audit log's syslog messages go. The agent uses the system
// logger; tests record them.
class CAuditSyslog
{
public:
    virtual ~CAuditSyslog();
    virtual void open(const char *identity, int options, int facility) = 0;
    virtual void write(int priority, const QByteArray &message) = 0;
    virtual void close() = 0;

    static std::shared_ptr<CAuditSyslog> system();
};

// One health-log category: a code registered with a severity, a name and
// its field list.
struct CAuditCategory {
    int severity = 0;
    QString name;
    int code = 0;
    bool registered = false;
};

// Records what the agent did, for the server's administrators, in syslog
// and in the BMC's health log.
class CAuditLog : public QObject, public CAuditSink
{
public:
    enum Destination { Syslog = 1, HealthLog = 2 };

    static constexpr int RECORD_SIZE = 976;
    static constexpr int DESCRIPTOR_SIZE = 96;

    explicit CAuditLog(std::shared_ptr<CHealthLogClient> client,
                       std::shared_ptr<CAuditSyslog> syslog = CAuditSyslog::system());
    ~CAuditLog() override;

    bool isReady() const override { return m_ready; }
    // Runs the start again (syslog and the health log).
    bool restart() override;
    bool writeLog(const QString &text, int kind) override;
    void beginFlush() override;
    void endFlush() override;
    // The budget of one flush (all buffers) in ms: past it, what is left
    // is kept here for the next flush instead of holding up the process.
    static void setFlushBudgetMs(qint64 milliseconds);
    bool writeRecord(const QString &text, int result, const QString &componentName,
                     bool isInstallationResult, int destinations) override;

    // Chunk position: 1 first of several, 2 middle, 3 last or only, 0
    // beyond the count.
    static int chunkPosition(int index, int count);
    // The message cut into chunks of at most room UTF-8 bytes, at
    // character boundaries; an empty message is one empty chunk.
    static QList<QByteArray> splitChunks(const QString &message, int room);
    static QString installationResultText(int result);

private:
    void init();
    void startHealthLog();
    bool initLibrary();
    bool allocateClass();
    bool registerFeeder();
    void unregisterFeeder();
    void stopHealthLog();
    void newCategory(int code);
    CAuditCategory *category(int code);
    bool registerCategory(CAuditCategory &category);
    bool describeCode(const unsigned char *descriptor);
    bool describeFields(CAuditCategory &category, unsigned char *descriptor);
    bool UploadFieldDescriptor(unsigned char *descriptor);
    bool setFeederCode(const CAuditCategory &category);
    void writeSyslog(const QString &text, int result, const QString &componentName,
                     bool isInstallationResult);
    bool writeEvent(const QString &text, int result, const QString &componentName,
                    bool isInstallationResult);
    bool retryWriteEvent(const QString &text, int result, const QString &componentName,
                         bool isInstallationResult);
    // With rest given, a flush budget that runs out stops the chunks: rest
    // gets the text not sent.
    bool sendChunked(int kindOrSeverity, const QString &message, bool isEvent,
                     QString *rest = nullptr);
    int logToHealthLog(int kindOrSeverity, const QByteArray &chunk, int index, int count,
                       bool isEvent);
    void cleanup();

    int m_destinations = Syslog | HealthLog;
    bool m_ready = false;
    // Codes 4, 3, 2, 1, 6, 7, 8.
    std::unique_ptr<CAuditCategory> m_categories[7];
    QString m_currentGuid;
    int m_classNumber = 0;
    quint32 m_feederHandle = 0;

    std::shared_ptr<CHealthLogClient> mp_client;
    std::shared_ptr<CAuditSyslog> mp_syslog;
    // Starts of the library not yet undone, so a re-initialisation or the
    // clean-up releases what an earlier start took.
    bool m_libraryStarted = false;
    // The monotonic time the running flush must end by (0: no flush).
    qint64 m_flushEndMs = 0;
    // Buffered text a flush's budget left unsent, by audit kind.
    QMap<int, QString> m_unsent;
};
