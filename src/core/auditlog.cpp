/*
 * Sends audit messages to syslog and to a health log reached through a client object.
 * writeRecord() serves events and installation results, while writeLog() sends log text to the
 * health log alone; both pass through sendChunked() and logToHealthLog(), which describes the
 * category again before each record. The start order is library, class, feeder, and m_ready tells
 * whether that chain stands; a failed registration clears it so that a later write starts over.
 * Between beginFlush() and endFlush(), writeLog() works against a time budget and keeps what did
 * not fit in m_unsent for its next call of the same kind.
 */
#include "auditlog.h"

#include "global.h"
#include "healthlogclient.h"
#include "logger.h"
#include "timesource.h"
#include "vrsrv/config.h"

#include <syslog.h>

#include <cstring>

namespace {

// The position of a code here is its slot in m_categories, so code 6 lives in slot 4.
// newCategory() and category() both search this array, so they agree on the slot.
constexpr int kCategoryCodes[7] = {4, 3, 2, 1, 6, 7, 8};
// Marks a feeder handle that the other side no longer accepts, so unregisterFeeder() skips it just
// as it skips 0.
constexpr quint32 kInvalidHandle = 0xFFFFFFFFu;
constexpr quint32 kFeederFlags = 0x2000000u;
constexpr int kInvalidHandleResult = 5;
const char *const kFeederName = "KIV";

// describeFields() packs type into the upper half of descriptor byte 4 and puts size into byte 5.
struct FieldSpec {
    const char *name;
    int type;
    int size;
};
// The order must match the bytes logToHealthLog() writes: two flag bytes, the GUID, then the text.
// Events carry no flag bytes, so their list starts at the GUID.
const FieldSpec kLogFields[] = {
    {"Installation Flags", 2, 2}, {"Installation GUID", 1, 0}, {"Installation Data", 1, 0}};
const FieldSpec kEventFields[] = {{"Installation GUID", 1, 0}, {"Event Data", 1, 0}};

constexpr qint64 kDefaultFlushBudgetMs = 30000;
// Shared by all CAuditLog objects, whereas the end time computed from it belongs to one object.
qint64 s_flushBudgetMs = kDefaultFlushBudgetMs;

// The library's connect and I/O waits of one health-log exchange cut to
// what is left of the flush's budget.
class ScopedHealthLogBound
{
public:
    explicit ScopedHealthLogBound(qint64 remainingMs) : m_saved(vrsrv::GetConfig())
    {
        // Zero or less means no cut. sendChunked() passes -1 when no flush is running, and the
        // configuration is then left alone.
        if (remainingMs <= 0)
            return;
        vrsrv::Config bounded = m_saved;
        const auto cut = [remainingMs](uint32_t &bound) {
            // Waits are only shortened: with 4000 ms left, 10000 becomes 4000 and 2000 stays.
            // Comparing in 64 bits first means the cast back cannot overflow.
            if (qint64(bound) > remainingMs)
                bound = uint32_t(remainingMs);
        };
        cut(bounded.httpConnectTimeoutMs);
        cut(bounded.httpIoTimeoutMs);
        vrsrv::SetConfig(bounded);
        m_cut = true;
    }
    ~ScopedHealthLogBound()
    {
        // The whole saved copy goes back, not just the two waits, so code running during this
        // object's life must not change the configuration.
        if (m_cut)
            vrsrv::SetConfig(m_saved);
    }
    ScopedHealthLogBound(const ScopedHealthLogBound &) = delete;
    ScopedHealthLogBound &operator=(const ScopedHealthLogBound &) = delete;

private:
    const vrsrv::Config m_saved;
    bool m_cut = false;
};

bool isLogCategory(int code)
{
    return code == 1 || code == 6 || code == 7 || code == 8;
}

// The name fills bytes 8 to 94 and byte 95 stays zero, so at most 87 bytes are used. The area is
// cleared first because one descriptor is reused for several names, and a short name would
// otherwise keep the tail of a longer one.
void putName(unsigned char *descriptor, const QString &name)
{
    const QByteArray bytes = name.toUtf8();
    memset(descriptor + 8, 0, 87);
    memcpy(descriptor + 8, bytes.constData(), size_t(qMin(bytes.size(), 87)));
    descriptor[95] = 0;
}

class CSystemSyslog : public CAuditSyslog
{
public:
    void open(const char *identity, int options, int facility) override
    {
        // openlog() keeps the identity pointer instead of copying the text, so the string must
        // live as long as the log is in use; init() passes a literal.
        openlog(identity, options, facility);
    }
    void write(int priority, const QByteArray &message) override
    {
        // The fixed "%s" keeps percent signs in a message from being read as format directives.
        syslog(priority, "%s", message.constData());
    }
    void close() override { closelog(); }
};

} // namespace

#define AUDIT_LOG(level, message) KIV_LOG((level), (message), 0)

CAuditSyslog::~CAuditSyslog() = default;

std::shared_ptr<CAuditSyslog> CAuditSyslog::system()
{
    static const std::shared_ptr<CAuditSyslog> writer = std::make_shared<CSystemSyslog>();
    return writer;
}

// Construction already opens syslog and contacts the health log. A failed start is not reported to
// the creator; it only leaves m_ready false.
CAuditLog::CAuditLog(std::shared_ptr<CHealthLogClient> client, std::shared_ptr<CAuditSyslog> syslog)
    : mp_client(std::move(client)), mp_syslog(std::move(syslog))
{
    init();
}

CAuditLog::~CAuditLog()
{
    cleanup();
}

// The leading blank is there because callers put the component name in front. A result above 2
// gives an empty text, so the message is then the component name alone.
QString CAuditLog::installationResultText(int result)
{
    if (result == 0)
        return QStringLiteral(" Installation Success");
    if (result < 0)
        return QStringLiteral(" Installation Failed");
    if (result == 1)
        return QStringLiteral(" Installation Success, Reboot Required");
    if (result == 2)
        return QStringLiteral(" Installation not needed, Upto Date");
    return QString();
}

int CAuditLog::chunkPosition(int index, int count)
{
    // Tested first so that a message of one chunk counts as a last chunk (3). Three chunks give 1,
    // 2, 3.
    if (index == count)
        return 3;
    if (index > count)
        return 0;
    if (index == 1)
        return 1;
    return 2;
}

// Cuts by UTF-8 bytes, not characters. With room 4, "abcé" is five bytes and the cut would fall
// inside "é", so the end moves back to 3 and the chunks are "abc" and "é".
QList<QByteArray> CAuditLog::splitChunks(const QString &message, int room)
{
    // Four bytes hold any character, so every chunk makes progress.
    room = qMax(room, 4);
    const QByteArray bytes = message.toUtf8();
    QList<QByteArray> chunks;
    int start = 0;
    while (start < bytes.size()) {
        int end = qMin(start + room, bytes.size());
        // Never cut inside a character: back up over continuation bytes.
        while (end < bytes.size() && end > start && (uchar(bytes[end]) & 0xC0) == 0x80)
            --end;
        chunks << bytes.mid(start, end - start);
        start = end;
    }
    // An empty message still yields one chunk, so callers send one record and have a return code
    // to report.
    if (chunks.isEmpty())
        chunks << QByteArray();
    return chunks;
}

void CAuditLog::init()
{
    mp_syslog->open("auditLog", LOG_NDELAY | LOG_CONS | LOG_PID, LOG_LOCAL1);
    // A repeated start first gives back what the last one took.
    stopHealthLog();
    // Fresh category objects replace the old ones, so nothing noted about an earlier feeder
    // carries over. Pointers obtained from category() before this are dead.
    for (int code : {1, 6, 7, 8, 4, 3, 2})
        newCategory(code);
    startHealthLog();
}

bool CAuditLog::restart()
{
    init();
    return m_ready;
}

void CAuditLog::newCategory(int code)
{
    static const struct {
        int code;
        int severity;
        const char *name;
    } table[] = {{1, 5, "KIV Component Installation Logs"},
                 {2, 3, "KIV Information Logs"},
                 {3, 2, "KIV Warning Event"},
                 {4, 1, "KIV Critical Event"},
                 {6, 5, "KIV OnDemand Logs"},
                 {7, 5, "KIV Service Logs"},
                 {8, 5, "KIV Installer Logs"}};
    // A code must stand in both tables: kCategoryCodes gives the slot, the local table the
    // severity and name. A code missing from either is silently ignored.
    for (int slot = 0; slot < 7; ++slot) {
        if (kCategoryCodes[slot] != code)
            continue;
        for (const auto &row : table) {
            if (row.code != code)
                continue;
            auto category = std::make_unique<CAuditCategory>();
            category->severity = row.severity;
            category->name = QString::fromLatin1(row.name);
            category->code = code;
            m_categories[slot] = std::move(category);
        }
    }
}

CAuditCategory *CAuditLog::category(int code)
{
    for (int slot = 0; slot < 7; ++slot) {
        if (kCategoryCodes[slot] == code)
            return m_categories[slot].get();
    }
    return nullptr;
}

// Each step needs the one before it, as the class number goes into the feeder registration. A step
// that fails leaves the earlier ones in place, to be undone by stopHealthLog().
void CAuditLog::startHealthLog()
{
    if (!initLibrary())
        return;
    if (!allocateClass())
        return;
    if (!registerFeeder())
        return;
    m_ready = true;
}

bool CAuditLog::initLibrary()
{
    // Counted even when it fails: every start is undone once.
    const int usable = mp_client->InitLogvaultLibrary();
    m_libraryStarted = true;
    // Zero means failure here, whereas the register, describe and log calls of the same client
    // return zero for success.
    if (usable == 0) {
        AUDIT_LOG(CLogger::INFO, QStringLiteral("InitLogvaultLibrary failed"));
        AUDIT_LOG(CLogger::ERROR, QStringLiteral("Initialize logvault lib failed"));
        return false;
    }
    return true;
}

bool CAuditLog::allocateClass()
{
    m_classNumber = mp_client->AllocateLogvaultClass(kFeederName);
    if (m_classNumber == -1) {
        AUDIT_LOG(CLogger::INFO, QStringLiteral("AllocateLogvaultClass failed"));
        AUDIT_LOG(CLogger::ERROR, QStringLiteral("VRKIV Allocation class Failed"));
        return false;
    }
    return true;
}

bool CAuditLog::registerFeeder()
{
    const int rc = mp_client->RegisterLogvaultFeeder(kFeederName, m_classNumber, kFeederFlags,
                                                     RECORD_SIZE, &m_feederHandle);
    if (rc != 0) {
        AUDIT_LOG(CLogger::INFO, QStringLiteral("RegisterLogvaultFeeder failed %1").arg(rc));
        AUDIT_LOG(CLogger::INFO,
                  QStringLiteral("Feeder Registration failed %1").arg(m_feederHandle));
        // The BMC gave no feeder: nothing to unregister later.
        m_feederHandle = 0;
        return false;
    }
    return true;
}

void CAuditLog::unregisterFeeder()
{
    if (m_feederHandle != 0 && m_feederHandle != kInvalidHandle) {
        const int rc = mp_client->UnregisterLogvaultFeeder(m_feederHandle);
        if (rc != 0)
            AUDIT_LOG(CLogger::INFO, QStringLiteral("UnregisterLogvaultFeeder failed %1").arg(rc));
    }
    // Cleared even when the call failed, so the same handle is never given back twice.
    m_feederHandle = 0;
}

// The feeder goes before the library that serves it. With nothing started this does nothing beyond
// clearing flags, which lets init() and cleanup() call it at any time.
void CAuditLog::stopHealthLog()
{
    unregisterFeeder();
    if (m_libraryStarted) {
        mp_client->TerminateLogvaultLibrary();
        m_libraryStarted = false;
    }
    m_ready = false;
}

// Describes the category, then its fields, then assigns the code to the feeder, stopping at the
// first failure. The descriptor is built once and then altered by the later steps, so their order
// matters.
bool CAuditLog::registerCategory(CAuditCategory &category)
{
    unsigned char descriptor[DESCRIPTOR_SIZE] = {};
    descriptor[0] = 0x84;
    descriptor[1] = static_cast<unsigned char>(m_classNumber & 0xFF);
    descriptor[2] = static_cast<unsigned char>(category.code);
    descriptor[3] = 0;
    descriptor[4] = static_cast<unsigned char>(category.severity & 0x0F);
    descriptor[5] = 0;
    descriptor[6] = 1;
    descriptor[7] = 0;
    putName(descriptor, category.name);

    const bool ok =
        describeCode(descriptor) && describeFields(category, descriptor) && setFeederCode(category);
    if (ok) {
        category.registered = true;
        return true;
    }
    // Makes the next write go through init(). The registered mark of an earlier success stays, so
    // logToHealthLog() may still send the current record, and the warning appears only for a
    // category that never registered.
    m_ready = false;
    if (!category.registered)
        AUDIT_LOG(CLogger::WARN, QStringLiteral("Describe code failed."));
    return false;
}

bool CAuditLog::describeCode(const unsigned char *descriptor)
{
    const int rc = mp_client->DescribeLogvaultCode(m_feederHandle, DESCRIPTOR_SIZE, descriptor);
    if (rc != 0) {
        AUDIT_LOG(CLogger::INFO, QStringLiteral("DescribeLogvaultCode failed %1").arg(rc));
        return false;
    }
    return true;
}

bool CAuditLog::describeFields(CAuditCategory &category, unsigned char *descriptor)
{
    const bool log = isLogCategory(category.code);
    const FieldSpec *fields = log ? kLogFields : kEventFields;
    const int count = log ? 3 : 2;
    descriptor[0] |= 0x0C;
    descriptor[3] = 0;
    for (int i = 0; i < count; ++i) {
        // The lower half keeps the severity while the upper half is replaced. With severity 5,
        // type 2 gives 0x25 and the following type 1 gives 0x15; without the mask the types would
        // mix into 0x35.
        descriptor[4] = static_cast<unsigned char>((descriptor[4] & 0x0F) | (fields[i].type << 4));
        descriptor[5] = static_cast<unsigned char>(fields[i].size);
        putName(descriptor, QString::fromLatin1(fields[i].name));
        if (!UploadFieldDescriptor(descriptor))
            return false;
        // Byte 3 numbers the fields from 0 and moves on only after a successful upload.
        ++descriptor[3];
    }
    return true;
}

// Result 5 means the feeder is gone. A new class and feeder are then obtained and the same
// descriptor is sent once more; there is no second retry. If no class can be had, rc is still 5
// and the call ends as a failure.
bool CAuditLog::UploadFieldDescriptor(unsigned char *descriptor)
{
    int rc = mp_client->DescribeLogvaultField(m_feederHandle, DESCRIPTOR_SIZE, descriptor);
    if (rc == kInvalidHandleResult) {
        AUDIT_LOG(CLogger::INFO,
                  QStringLiteral("UploadFieldDescriptor: Invalid handle; calling InitFeeders"));
        // Set before anything can fail, so the dead handle is not unregistered later.
        m_feederHandle = kInvalidHandle;
        if (allocateClass()) {
            if (!registerFeeder())
                return false;
            // The descriptor names the class it belongs to.
            descriptor[1] = static_cast<unsigned char>(m_classNumber & 0xFF);
            rc = mp_client->DescribeLogvaultField(m_feederHandle, DESCRIPTOR_SIZE, descriptor);
        }
    }
    if (rc == 0)
        return true;
    AUDIT_LOG(CLogger::INFO,
              QStringLiteral("UploadFieldDescriptor: DescribeLogvaultField failed %1").arg(rc));
    return false;
}

bool CAuditLog::setFeederCode(const CAuditCategory &category)
{
    // Reads the handle and class from the members because a field upload may just have replaced
    // both.
    const int rc = mp_client->SetLogvaultFeederCode(m_feederHandle, category.code, m_classNumber);
    if (rc != 0) {
        AUDIT_LOG(CLogger::INFO, QStringLiteral("SetLogvaultFeederCode failed %1").arg(rc));
        return false;
    }
    return true;
}

void CAuditLog::writeSyslog(const QString &text, int result, const QString &componentName,
                            bool isInstallationResult)
{
    // For an installation result syslog gets only the component and its outcome; the text itself
    // goes to the health log alone.
    const QString message =
        isInstallationResult ? componentName + installationResultText(result) : text;
    mp_syslog->write(LOG_INFO, message.toUtf8());
}

// Only destinations both requested and enabled are used. When both apply, the health log alone
// decides the return value; with syslog alone the result is true, and with neither it is false.
bool CAuditLog::writeRecord(const QString &text, int result, const QString &componentName,
                            bool isInstallationResult, int destinations)
{
    const int mask = destinations & m_destinations;
    if (mask & Syslog)
        writeSyslog(text, result, componentName, isInstallationResult);
    if (!(mask & HealthLog))
        return (mask & Syslog) != 0;

    if (m_ready) {
        if (writeEvent(text, result, componentName, isInstallationResult))
            return true;
    }
    // m_ready is read again because writeEvent() can clear it. A record refused while registration
    // still stands is not retried.
    if (!m_ready && retryWriteEvent(text, result, componentName, isInstallationResult))
        return true;
    AUDIT_LOG(CLogger::WARN, QStringLiteral("Log to Logvault failed"));
    return false;
}

bool CAuditLog::retryWriteEvent(const QString &text, int result, const QString &componentName,
                                bool isInstallationResult)
{
    init();
    return m_ready && writeEvent(text, result, componentName, isInstallationResult);
}

bool CAuditLog::writeEvent(const QString &text, int result, const QString &componentName,
                           bool isInstallationResult)
{
    // One GUID ties together the outcome event and the log text of the same installation; a retry
    // gets a new one.
    m_currentGuid = CGlobal::generateUuid();
    if (!isInstallationResult)
        return sendChunked(result, text, true);
    if (!sendChunked(result, componentName + installationResultText(result), true))
        return false;
    // The result now serves as the log kind. Negative values, 0, 1 and 2 all lead to category 1 in
    // logToHealthLog().
    return sendChunked(result, text, false);
}

void CAuditLog::setFlushBudgetMs(qint64 milliseconds)
{
    // Zero or less restores 30000 ms. A flush already begun keeps its end time.
    s_flushBudgetMs = milliseconds > 0 ? milliseconds : kDefaultFlushBudgetMs;
}

void CAuditLog::beginFlush()
{
    // A monotonic clock keeps the budget right when the wall clock is changed. An end time of 0
    // means that no flush is running.
    m_flushEndMs = CTimeSource::current().monotonicMs() + s_flushBudgetMs;
}

void CAuditLog::endFlush()
{
    m_flushEndMs = 0;
}

bool CAuditLog::writeLog(const QString &text, int kind)
{
    // This call only restarts the health log. The text is neither sent nor stored, and what waits
    // in m_unsent stays there.
    if (!m_ready) {
        init();
        return false;
    }
    // What an earlier flush's budget left goes first, in its order.
    const QString message = m_unsent.take(kind) + text;
    m_currentGuid = CGlobal::generateUuid();
    QString rest;
    const bool sent = sendChunked(kind, message, false, &rest);
    if (rest.isEmpty())
        return sent;
    // True although part is unsent: the rest is now held here, and a caller sending the text again
    // would double it.
    m_unsent.insert(kind, rest);
    return true;
}

bool CAuditLog::sendChunked(int kindOrSeverity, const QString &message, bool isEvent, QString *rest)
{
    // Leaves space for what surrounds the chunk. With a GUID of 36 bytes the room is 935, and a
    // log record is 2 + 36 + 1 + 935 + 1 = 975 bytes.
    const int room = 971 - m_currentGuid.toUtf8().size();
    const QList<QByteArray> chunks = splitChunks(message, room);
    const int count = chunks.size();
    int rc = 1;
    for (int i = 1; i <= count; ++i) {
        const qint64 left =
            m_flushEndMs ? m_flushEndMs - CTimeSource::current().monotonicMs() : qint64(-1);
        // Only a caller that passes rest can be stopped by the budget; events are sent to the end.
        // If time runs out before chunk 3 of 5, chunks 3 to 5 are joined into rest and the log
        // says 3 of 5.
        if (rest && m_flushEndMs && left <= 0) {
            QByteArray unsent;
            for (int k = i - 1; k < count; ++k)
                unsent += chunks[k];
            *rest = QString::fromUtf8(unsent);
            AUDIT_LOG(CLogger::WARN,
                      QStringLiteral("The audit flush used its budget of %1 ms: %2 of %3 chunks "
                                     "kept for the next flush")
                          .arg(s_flushBudgetMs)
                          .arg(count - i + 1)
                          .arg(count));
            return false;
        }
        // One slow exchange cannot outlast the flush.
        const ScopedHealthLogBound bound(left);
        rc = logToHealthLog(kindOrSeverity, chunks[i - 1], i, count, isEvent);
        AUDIT_LOG(CLogger::INFO, QStringLiteral("The return code from Logvault is: %1").arg(rc));
    }
    return rc == 0;
}

// Builds one record, picks the category from the kind or severity, registers it and sends. Middle
// chunk 2 of 3 of a log becomes 0, 2, the GUID, 0, the text, 0.
int CAuditLog::logToHealthLog(int kindOrSeverity, const QByteArray &chunk, int index, int count,
                              bool isEvent)
{
    QByteArray record;
    if (!isEvent) {
        record.append('\0');
        record.append(char(chunkPosition(index, count)));
    }
    record.append(m_currentGuid.toUtf8());
    record.append('\0');
    record.append(chunk);
    record.append('\0');

    int code = 0;
    const char *refusal = nullptr;
    // For events the sign and size of the result choose the category: negative gives 4, 0 and 2
    // give 2, 1 gives 3. A value above 2 leaves code at 0, so nothing is sent and 1 is returned.
    if (isEvent) {
        if (kindOrSeverity < 0) {
            code = 4;
            refusal = "Registering KIV Code Type for failure, failed";
        } else if (kindOrSeverity == 0) {
            code = 2;
            refusal = "Registering KIV Code Type for success, failed";
        } else if (kindOrSeverity == 1) {
            code = 3;
            refusal = "Registering KIV Code Type for non-critical, failed";
        } else if (kindOrSeverity == 2) {
            code = 2;
            refusal = "Registering KIV Code Type for information, failed";
        }
    } else if (kindOrSeverity == 1) {
        code = 1;
        refusal = "Registering KIV Code Type for component configuration log, failed";
    } else if (kindOrSeverity == 7) {
        if (CGlobal::isServiceMode()) {
            code = 7;
            refusal = "Registering KIV Code Type for service log, failed";
        } else {
            code = 6;
            refusal = "Registering KIV Code Type for onDemand log, failed";
        }
    } else if (kindOrSeverity == 8) {
        code = 8;
        refusal = "Registering KIV Code Type for Installer log, failed";
    } else {
        code = 1;
        refusal = "Registering KIV Code Type for Installation log, failed";
    }

    CAuditCategory *target = code ? category(code) : nullptr;
    if (target) {
        // The return value is not needed, since the registered mark decides below. The call may
        // also replace m_feederHandle, so the handle must be read after it.
        registerCategory(*target);
        if (target->registered && record.size() <= RECORD_SIZE) {
            const int rc = mp_client->LogLogvaultData(
                m_feederHandle, reinterpret_cast<const unsigned char *>(record.constData()),
                record.size());
            if (rc == 0)
                return 0;
            AUDIT_LOG(CLogger::INFO,
                      QStringLiteral("Failed to Logged the Message to Logvault with error code %1")
                          .arg(rc));
            return rc;
        }
        AUDIT_LOG(CLogger::INFO, QString::fromLatin1(refusal));
    }
    AUDIT_LOG(CLogger::INFO,
              QStringLiteral("Failed to Logged the Message to Logvault with error code %1").arg(1));
    return 1;
}

// A second call finds no handle and no started library, so nothing is given back twice.
void CAuditLog::cleanup()
{
    AUDIT_LOG(CLogger::INFO, QStringLiteral("In cleanup of AuditLog"));
    mp_syslog->close();
    stopHealthLog();
}
