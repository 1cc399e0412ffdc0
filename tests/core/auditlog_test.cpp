// The audit log against a recording double of the BMC health-log client:
// start-up, category descriptors, chunking, category choice, refusals,
// and the logger's buffers passed through it without loss.
#include "core/auditlog.h"
#include "fixedtimesource.h"
#include "global.h"
#include "logcapture.h"
#include "logger.h"
#include "recordinghealthlogclient.h"
#include "vrsrv/config.h"

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <syslog.h>

#include <map>

namespace {

// Drives CAuditLog against recording doubles of the health-log client and syslog, which note the
// calls made and return scripted results. A test scripts the client, writes through audit(), and
// then compares the recorded calls, the parsed records and the captured log text. The fixture
// builds the audit log on first use and destroys it in TearDown, where library starts and
// terminations must balance. The later tests put the same audit log behind CLogger's sink factory
// and check that buffered entries survive refusals, re-entry, logger replacement and a late start.
const QRegularExpression
    kGuidForm(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

class AuditLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_client = std::make_shared<RecordingHealthLogClient>();
        m_syslog = std::make_shared<RecordingSyslog>();
        // The mode is a static that outlives the fixture and changes which category type 7
        // selects, so it is set both here and in TearDown.
        CGlobal::m_isServiceMode = false;
    }
    void TearDown() override
    {
        // Destroying the audit log is what gives back its feeder and terminates the library, so it
        // must come before the counts are compared.
        m_audit.reset();
        CGlobal::m_isServiceMode = false;
        // Every start of the library is undone once, every feeder given back.
        EXPECT_EQ(m_client->inits, m_client->terminates);
    }

    // Built on the first call, so a test can script m_client beforehand and have the start itself
    // fail. A test that replaces m_client must also reset m_audit, or this keeps returning the one
    // built on the earlier client.
    CAuditLog &audit()
    {
        if (!m_audit)
            m_audit = std::make_unique<CAuditLog>(m_client, m_syslog);
        return *m_audit;
    }

    // The code registered for each record sent, in order: the last
    // SetLogvaultFeederCode before the record.
    std::vector<int> recordCodes() const { return m_recordCodes; }

    // Sends through the audit log and notes which category each record
    // went to.
    void watchCodes()
    {
        // The hook runs while a record is being sent, when the last feeder code set is the one
        // that applies to it. It needs at least one code to have been set, since back() on an
        // empty vector is undefined.
        m_client->duringLog = [this] {
            m_recordCodes.push_back(m_client->feederCodes.back().code);
        };
    }

    // Cuts off the part captured earlier by length, so before must be an earlier m_log.text() of
    // the same log.
    QString addedLog(const QString &before) const { return m_log.text().mid(before.size()); }

    LogCapture m_log;
    std::shared_ptr<RecordingHealthLogClient> m_client;
    std::shared_ptr<RecordingSyslog> m_syslog;
    std::unique_ptr<CAuditLog> m_audit;
    std::vector<int> m_recordCodes;
};

// ---------------------------------------------------------------- start-up

TEST_F(AuditLogTest, StartOpensSyslogAndRegistersTheFeeder)
{
    EXPECT_TRUE(audit().isReady());
    ASSERT_EQ(m_syslog->opens.size(), 1u);
    EXPECT_EQ(m_syslog->opens[0].identity, "auditLog");
    EXPECT_EQ(m_syslog->opens[0].options, LOG_NDELAY | LOG_CONS | LOG_PID);
    EXPECT_EQ(m_syslog->opens[0].facility, LOG_LOCAL1);
    EXPECT_EQ(m_client->inits, 1);
    ASSERT_EQ(m_client->allocations.size(), 1u);
    EXPECT_EQ(m_client->allocations[0], "KIV");
    ASSERT_EQ(m_client->registrations.size(), 1u);
    EXPECT_EQ(m_client->registrations[0].name, "KIV");
    EXPECT_EQ(m_client->registrations[0].logClass, 0x2A);
    EXPECT_EQ(m_client->registrations[0].flags, 0x2000000u);
    EXPECT_EQ(m_client->registrations[0].recordSize, 976);

    // Taken before the reset so it can be compared with the handle the destructor gives back.
    const quint32 handle = m_client->currentHandle();
    m_audit.reset();
    EXPECT_EQ(m_client->unregistered, std::vector<quint32>{handle});
    EXPECT_EQ(m_client->terminates, 1);
    EXPECT_EQ(m_syslog->closes, 1);
    EXPECT_TRUE(m_log.text().contains("In cleanup of AuditLog"));
}

TEST_F(AuditLogTest, StartFailuresLeaveItNotReady)
{
    struct Case {
        const char *name;
        std::function<void(RecordingHealthLogClient &)> script;
        QStringList messages;
        int registrations;
    };
    // The cases fail one stage later each time: library, class, feeder. Only the last gets as far
    // as a registration call, hence 0, 0 and 1 registrations.
    const Case cases[] = {
        {"library",
         [](RecordingHealthLogClient &c) { c.initResult = 0; },
         {"[INFO]", "InitLogvaultLibrary failed", "[ERROR]", "Initialize logvault lib failed"},
         0},
        {"class",
         [](RecordingHealthLogClient &c) { c.classNumber = -1; },
         {"AllocateLogvaultClass failed", "[ERROR]", "VRKIV Allocation class Failed"},
         0},
        {"feeder",
         [](RecordingHealthLogClient &c) { c.registerResult = 3; },
         {"RegisterLogvaultFeeder failed 3", "Feeder Registration failed 0"},
         1},
    };
    for (const Case &c : cases) {
        m_client = std::make_shared<RecordingHealthLogClient>();
        // The script has to be in place before audit() constructs the object, because the start
        // runs in the constructor.
        c.script(*m_client);
        const QString before = m_log.text();
        audit();
        EXPECT_FALSE(m_audit->isReady()) << c.name;
        EXPECT_EQ(int(m_client->registrations.size()), c.registrations) << c.name;
        const QString added = addedLog(before);
        for (const QString &m : c.messages)
            EXPECT_TRUE(added.contains(m)) << c.name << ": " << m.toStdString();
        m_audit.reset();
        EXPECT_TRUE(m_client->unregistered.empty()) << c.name << ": no feeder was given";
        // A start that fails is still paired with a termination, including the one where the
        // library itself reported 0.
        EXPECT_EQ(m_client->inits, m_client->terminates) << c.name;
    }
}

// ---------------------------------------------------------------- descriptors

QByteArray descriptor(std::initializer_list<int> head, const char *name)
{
    // Builds the expected 96 bytes: the head from offset 0, the name from offset 8, and zeros up
    // to the end. The replace swaps equal lengths, so the size stays 96. The head may hold at most
    // eight values, as the name would overwrite a ninth.
    QByteArray d(96, '\0');
    int i = 0;
    for (int b : head)
        d[i++] = char(b);
    const QByteArray n(name);
    d.replace(8, n.size(), n);
    return d;
}

TEST_F(AuditLogTest, CategoryDescriptorsLayout)
{
    watchCodes();
    ASSERT_TRUE(audit().writeLog(QStringLiteral("installed"), 1));
    ASSERT_EQ(m_client->codes.size(), 1u);
    // Byte 1 matches the registered class 0x2A and byte 2 the category code. In the field
    // descriptors below, byte 3 is the field's index, counted from 0.
    EXPECT_EQ(
        m_client->codes[0].bytes.toHex(),
        descriptor({0x84, 0x2A, 1, 0, 5, 0, 1, 0}, "KIV Component Installation Logs").toHex());
    ASSERT_EQ(m_client->fields.size(), 3u);
    EXPECT_EQ(m_client->fields[0].bytes.toHex(),
              descriptor({0x8C, 0x2A, 1, 0, 0x25, 2, 1, 0}, "Installation Flags").toHex());
    EXPECT_EQ(m_client->fields[1].bytes.toHex(),
              descriptor({0x8C, 0x2A, 1, 1, 0x15, 0, 1, 0}, "Installation GUID").toHex());
    EXPECT_EQ(m_client->fields[2].bytes.toHex(),
              descriptor({0x8C, 0x2A, 1, 2, 0x15, 0, 1, 0}, "Installation Data").toHex());
    ASSERT_EQ(m_client->feederCodes.size(), 1u);
    EXPECT_EQ(m_client->feederCodes[0].code, 1);
    EXPECT_EQ(m_client->feederCodes[0].logClass, 0x2A);
    EXPECT_EQ(m_client->feederCodes[0].handle, m_client->currentHandle());

    // An event category: severity 1, two event fields.
    m_client->codes.clear();
    // Both lists are emptied so the second category's descriptors can again be checked from index
    // 0.
    m_client->fields.clear();
    // A negative result selects category 4, so byte 2 changes from 1 to 4, and the flags field is
    // absent.
    ASSERT_TRUE(audit().writeRecord(QStringLiteral("failed"), -3, QString(), false, 3));
    ASSERT_EQ(m_client->codes.size(), 1u);
    EXPECT_EQ(m_client->codes[0].bytes.toHex(),
              descriptor({0x84, 0x2A, 4, 0, 1, 0, 1, 0}, "KIV Critical Event").toHex());
    ASSERT_EQ(m_client->fields.size(), 2u);
    EXPECT_EQ(m_client->fields[0].bytes.toHex(),
              descriptor({0x8C, 0x2A, 4, 0, 0x11, 0, 1, 0}, "Installation GUID").toHex());
    EXPECT_EQ(m_client->fields[1].bytes.toHex(),
              descriptor({0x8C, 0x2A, 4, 1, 0x11, 0, 1, 0}, "Event Data").toHex());
}

TEST_F(AuditLogTest, InvalidHandleRegistersTheFeederAgainOnce)
{
    audit();
    const quint32 first = m_client->currentHandle();
    // The queue answers only the first field description with 5, which is treated as an invalid
    // handle. The retry finds the queue used up and succeeds.
    m_client->describeFieldQueue = {5};
    ASSERT_TRUE(audit().writeLog(QStringLiteral("text"), 1));
    EXPECT_TRUE(
        m_log.text().contains("UploadFieldDescriptor: Invalid handle; calling InitFeeders"));
    ASSERT_EQ(m_client->registrations.size(), 2u);
    // The recovery repeats the class allocation as well as the feeder registration, so both counts
    // reach two.
    EXPECT_EQ(m_client->allocations.size(), 2u);
    const quint32 second = m_client->currentHandle();
    EXPECT_NE(first, second);
    // Field 0 twice (old handle, then the new one), then fields 1 and 2.
    ASSERT_EQ(m_client->fields.size(), 4u);
    EXPECT_EQ(m_client->fields[0].handle, first);
    EXPECT_EQ(m_client->fields[1].handle, second);
    EXPECT_EQ(int(m_client->fields[1].bytes.at(3)), 0);
    EXPECT_EQ(int(m_client->fields[2].bytes.at(3)), 1);
    ASSERT_EQ(m_client->records.size(), 1u);
    // The record must go out under the new handle, or it would be sent to a feeder the client no
    // longer knows.
    EXPECT_EQ(m_client->records[0].handle, second);
    m_audit.reset();
    EXPECT_EQ(m_client->unregistered, std::vector<quint32>{second})
        << "the invalid handle is not given back";
}

TEST_F(AuditLogTest, InvalidHandleWithoutAClassFails)
{
    audit();
    m_client->describeFieldQueue = {5};
    // Set after audit() has started, so the -1 meets the second class allocation, the one made
    // during recovery. With no class there is no new feeder, and the original error 5 becomes the
    // failure reported.
    m_client->classQueue = {-1};
    const QString before = m_log.text();
    EXPECT_FALSE(audit().writeLog(QStringLiteral("text"), 1));
    const QString added = addedLog(before);
    EXPECT_TRUE(added.contains("UploadFieldDescriptor: DescribeLogvaultField failed 5"));
    EXPECT_TRUE(added.contains("Describe code failed."));
    EXPECT_TRUE(
        added.contains("Registering KIV Code Type for component configuration log, failed"));
    EXPECT_TRUE(added.contains("Failed to Logged the Message to Logvault with error code 1"));
    EXPECT_TRUE(m_client->records.empty());
    EXPECT_FALSE(m_audit->isReady());
}

TEST_F(AuditLogTest, RegistrationFailuresClearReady)
{
    struct Case {
        const char *name;
        std::function<void(RecordingHealthLogClient &)> script;
        const char *message;
    };
    const Case cases[] = {
        {"code", [](RecordingHealthLogClient &c) { c.describeCodeResult = 4; },
         "DescribeLogvaultCode failed 4"},
        {"field", [](RecordingHealthLogClient &c) { c.describeFieldResult = 9; },
         "UploadFieldDescriptor: DescribeLogvaultField failed 9"},
        {"feeder code", [](RecordingHealthLogClient &c) { c.setCodeResult = 2; },
         "SetLogvaultFeederCode failed 2"},
    };
    for (const Case &c : cases) {
        // The new client comes first, then the old audit log is dropped, so that audit() builds a
        // fresh one on it. The failure is scripted only after that start has succeeded.
        m_client = std::make_shared<RecordingHealthLogClient>();
        m_audit.reset();
        audit();
        c.script(*m_client);
        const QString before = m_log.text();
        // Type 7 outside service mode selects the on-demand category, which is why the message
        // below names the onDemand log.
        EXPECT_FALSE(audit().writeLog(QStringLiteral("entry"), 7)) << c.name;
        EXPECT_FALSE(m_audit->isReady()) << c.name;
        const QString added = addedLog(before);
        EXPECT_TRUE(added.contains(c.message)) << c.name;
        EXPECT_TRUE(added.contains("[WARN]")) << c.name;
        EXPECT_TRUE(added.contains("Describe code failed.")) << c.name;
        EXPECT_TRUE(added.contains("Registering KIV Code Type for onDemand log, failed")) << c.name;
        EXPECT_TRUE(m_client->records.empty()) << c.name;
    }
}

TEST_F(AuditLogTest, OnceRegisteredACategoryKeepsSending)
{
    ASSERT_TRUE(audit().writeLog(QStringLiteral("first"), 8));
    // Category 8 is registered by now. The second write still tries to describe it and fails with
    // 4, which clears ready, but the earlier registration is enough for the record to be sent.
    m_client->describeCodeResult = 4;
    const QString before = m_log.text();
    EXPECT_TRUE(audit().writeLog(QStringLiteral("second"), 8));
    EXPECT_EQ(m_client->records.size(), 2u);
    EXPECT_FALSE(m_audit->isReady()) << "but the failure still clears ready";
    EXPECT_FALSE(addedLog(before).contains("Describe code failed."));
}

TEST_F(AuditLogTest, ReinitialisingGivesBackTheEarlierFeeder)
{
    audit();
    const quint32 first = m_client->currentHandle();
    m_client->describeCodeResult = 4;
    // The failed description clears ready but leaves the feeder registered, so there is an old
    // handle for the next start to give back.
    EXPECT_FALSE(audit().writeLog(QStringLiteral("x"), 1));
    ASSERT_FALSE(m_audit->isReady());
    m_client->describeCodeResult = 0;
    // Not ready: buffered text is refused and the start re-run.
    EXPECT_FALSE(audit().writeLog(QStringLiteral("y"), 1));
    EXPECT_TRUE(m_audit->isReady());
    EXPECT_EQ(m_client->unregistered, std::vector<quint32>{first});
    EXPECT_EQ(m_client->inits, 2);
    // Two starts against one termination: the first was undone by the restart, and the second
    // stays open until TearDown.
    EXPECT_EQ(m_client->terminates, 1);
    EXPECT_EQ(m_client->records.size(), 0u);
    // The restart during the refused write left the audit log ready, so the following write goes
    // through.
    EXPECT_TRUE(audit().writeLog(QStringLiteral("z"), 1));
}

// ---------------------------------------------------------------- chunking

struct Sent {
    // Taken from the first record collected; the others are compared with it.
    QString guid;
    std::vector<int> positions;
    std::vector<int> sizes;
    // Joined as bytes, so it can be compared directly with the UTF-8 of the text that was written.
    QByteArray text;
};

// Parses the records from index from onward as the chunks of a single write. isLog must match how
// they were sent, since event records lack the flags that log records carry. The caller passes the
// record count taken before the write to leave earlier records out.
Sent collect(const RecordingHealthLogClient &client, bool isLog, size_t from = 0)
{
    Sent sent;
    for (size_t i = from; i < client.records.size(); ++i) {
        const ParsedRecord r = parseRecord(client.records[i].bytes, isLog);
        // 976 is the record size given when the feeder was registered.
        EXPECT_LE(client.records[i].bytes.size(), 976);
        if (sent.guid.isEmpty())
            sent.guid = r.guid;
        EXPECT_EQ(r.guid, sent.guid) << "one GUID for every chunk";
        sent.positions.push_back(r.position);
        sent.sizes.push_back(r.chunk.size());
        sent.text += r.chunk;
        // Each chunk is whole UTF-8 on its own.
        EXPECT_EQ(QString::fromUtf8(r.chunk).toUtf8(), r.chunk);
    }
    return sent;
}

TEST_F(AuditLogTest, ChunkTable)
{
    struct Case {
        const char *name;
        QString text;
        std::vector<int> sizes;
        std::vector<int> positions;
    };
    // A chunk holds at most 935 bytes of text: 2000 = 935 + 935 + 130. Position 1 marks the first
    // chunk, 2 a middle one and 3 the last, and a lone chunk counts as last. Empty text still
    // sends one empty record marked 3. With four-byte characters 233 fit, giving 932 bytes,
    // because one more would make 936.
    const Case cases[] = {
        {"2000 characters", QString(2000, QLatin1Char('a')), {935, 935, 130}, {1, 2, 3}},
        {"935 characters", QString(935, QLatin1Char('b')), {935}, {3}},
        {"936 characters", QString(936, QLatin1Char('c')), {935, 1}, {1, 3}},
        {"1870 characters", QString(1870, QLatin1Char('d')), {935, 935}, {1, 3}},
        {"empty", QString(), {0}, {3}},
        // Two-byte characters: 934 bytes fit, the next would split one.
        {"two-byte", QString(1000, QChar(0x00e9)), {934, 934, 132}, {1, 2, 3}},
        // One byte, then three-byte characters: 1 + 3 * 311 = 934.
        {"three-byte", QStringLiteral("x") + QString(400, QChar(0x20ac)), {934, 267}, {1, 3}},
        // Four-byte characters (surrogate pairs in the text).
        {"four-byte",
         QString::fromUtf8(QByteArray("\xf0\x9f\x98\x80").repeated(300)),
         {932, 268},
         {1, 3}},
    };
    for (const Case &c : cases) {
        // The client is shared by the cases, so each one starts collecting where the previous one
        // ended.
        const size_t from = m_client->records.size();
        ASSERT_TRUE(audit().writeLog(c.text, 1)) << c.name;
        const Sent sent = collect(*m_client, true, from);
        EXPECT_TRUE(kGuidForm.match(sent.guid).hasMatch()) << c.name;
        EXPECT_EQ(sent.sizes, c.sizes) << c.name;
        EXPECT_EQ(sent.positions, c.positions) << c.name;
        EXPECT_EQ(sent.text, c.text.toUtf8()) << c.name;
    }
}

TEST_F(AuditLogTest, ChunkPositionTable)
{
    // The arguments are the chunk's number, counted from 1, and the total. Being last outranks
    // being first, so 1 of 1 gives 3, not 1. A number past the total gives 0.
    EXPECT_EQ(CAuditLog::chunkPosition(1, 1), 3);
    EXPECT_EQ(CAuditLog::chunkPosition(1, 3), 1);
    EXPECT_EQ(CAuditLog::chunkPosition(2, 3), 2);
    EXPECT_EQ(CAuditLog::chunkPosition(3, 3), 3);
    EXPECT_EQ(CAuditLog::chunkPosition(4, 3), 0);
}

TEST_F(AuditLogTest, EventRecordsCarryNoFlags)
{
    const QString text(1000, QLatin1Char('e'));
    // Destination 2 is the health log alone, so the syslog double must stay empty.
    ASSERT_TRUE(audit().writeRecord(text, 0, QString(), false, 2));
    const Sent sent = collect(*m_client, false);
    EXPECT_EQ(sent.sizes, (std::vector<int>{935, 65}));
    EXPECT_EQ(sent.text, text.toUtf8());
    // 973 bytes in all, of which 36 are the GUID: 32 hex digits and four dashes.
    EXPECT_EQ(m_client->records[0].bytes.size(), 36 + 1 + 935 + 1);
    EXPECT_TRUE(m_syslog->messages.empty()) << "syslog was not asked for";
}

TEST_F(AuditLogTest, AFailedEarlierChunkDoesNotStopTheLoop)
{
    // The queue gives one answer per record. The first of the three chunks is refused with 7 and
    // the other two still go out, so writeLog returns true.
    m_client->logQueue = {7, 0, 0};
    EXPECT_TRUE(audit().writeLog(QString(2000, QLatin1Char('f')), 1));
    EXPECT_EQ(m_client->records.size(), 3u);
    EXPECT_TRUE(
        m_log.text().contains("Failed to Logged the Message to Logvault with error code 7"));
    EXPECT_TRUE(m_log.text().contains("The return code from Logvault is: 7"));
    // Here only the third chunk is refused, and that alone makes the whole write fail.
    m_client->logQueue = {0, 0, 6};
    EXPECT_FALSE(audit().writeLog(QString(2000, QLatin1Char('g')), 1)) << "the last chunk decides";
}

TEST_F(AuditLogTest, AFlushHasOneBudgetAndKeepsTheRestForTheNext)
{
    // A BMC that answers slowly: each exchange takes 10 s of the flush's
    // 25 s; every exchange's own waits are cut to what is left.
    FixedTimeSource clock(QDateTime(QDate(2026, 3, 5), QTime(9, 0)));
    // The clock stands still unless the test moves it, so the time used by the flush is exactly
    // what the hook below adds.
    ScopedTimeSource installed(&clock);
    // The budget is set through the class and not on one object, so it must be put back at the end
    // of the test.
    CAuditLog::setFlushBudgetMs(25000);
    std::vector<qint64> ioBounds;
    m_client->duringLog = [&] {
        // Reads the timeout in force during the exchange itself, since it is back at its default
        // once the flush has ended.
        ioBounds.push_back(vrsrv::GetConfig().httpIoTimeoutMs);
        clock.m_monotonic += 10000;
    };
    const QString text = QString(4000, QLatin1Char('s'));
    audit().beginFlush();
    EXPECT_TRUE(audit().writeLog(text, 7)) << "the rest is kept, not refused";
    audit().endFlush();
    // 4000 bytes make five chunks. They start at 0, 10 and 20 s with 25, 15 and 5 s left; after
    // the third the clock stands at 30 s, past the budget, so the fourth is not started and two
    // are kept.
    EXPECT_EQ(m_client->records.size(), 3u) << "no exchange starts past the budget";
    EXPECT_EQ(ioBounds, (std::vector<qint64>{25000, 15000, 5000}));
    EXPECT_EQ(vrsrv::GetConfig().httpIoTimeoutMs, vrsrv::Config().httpIoTimeoutMs);
    EXPECT_TRUE(m_log.text().contains(
        "The audit flush used its budget of 25000 ms: 2 of 5 chunks kept for the next flush"));

    // The next flush sends what was left ahead of its own text, once.
    audit().beginFlush();
    // The new flush has its own 25 s, enough for three exchanges. The kept 1195 bytes and this
    // short text fit within that.
    EXPECT_TRUE(audit().writeLog(QStringLiteral("later"), 7));
    audit().endFlush();
    QByteArray all;
    for (const auto &r : m_client->records)
        all += parseRecord(r.bytes, true).chunk;
    // Joining the chunks of both flushes shows that nothing was lost, repeated or reordered.
    EXPECT_EQ(all, (text + QStringLiteral("later")).toUtf8());
    CAuditLog::setFlushBudgetMs(0);
}

// ---------------------------------------------------------------- categories

TEST_F(AuditLogTest, CategoryChoiceTable)
{
    // value is the log type when record is false and the installation result when it is true.
    struct Case {
        bool record;
        int value;
        bool service;
        int code;
    };
    // Log type 7 gives code 6, or 7 in service mode, and type 8 gives 8; the other types tried
    // fall back to 1 whatever the mode. For records, negative results give 4, result 1 gives 3,
    // and 0 and 2 give 2.
    const Case cases[] = {
        {false, 1, false, 1}, {false, 7, false, 6}, {false, 7, true, 7},  {false, 8, false, 8},
        {false, 0, false, 1}, {false, 3, true, 1},  {true, -1, false, 4}, {true, -200, false, 4},
        {true, 0, false, 2},  {true, 1, false, 3},  {true, 2, false, 2},
    };
    watchCodes();
    for (const Case &c : cases) {
        CGlobal::m_isServiceMode = c.service;
        // Cleared for each case, so the comparison also proves that the short text went out as
        // exactly one record.
        m_recordCodes.clear();
        if (c.record)
            ASSERT_TRUE(audit().writeRecord(QStringLiteral("text"), c.value, QString(), false, 3));
        else
            ASSERT_TRUE(audit().writeLog(QStringLiteral("text"), c.value));
        EXPECT_EQ(m_recordCodes, std::vector<int>{c.code})
            << (c.record ? "record " : "log ") << c.value << (c.service ? " service" : "");
    }
}

TEST_F(AuditLogTest, RecordWithoutEventCategoryFails)
{
    const QString before = m_log.text();
    // Result 5 maps to no event category, so the health-log half fails with code 1 before a record
    // is sent. Destination 3 also includes syslog, which is written regardless.
    EXPECT_FALSE(audit().writeRecord(QStringLiteral("odd result"), 5, QString(), false, 3));
    const QString added = addedLog(before);
    EXPECT_TRUE(added.contains("Failed to Logged the Message to Logvault with error code 1"));
    EXPECT_TRUE(added.contains("[WARN]"));
    EXPECT_TRUE(added.contains("Log to Logvault failed"));
    EXPECT_TRUE(m_client->records.empty());
    ASSERT_EQ(m_syslog->messages.size(), 1u) << "syslog still gets it";
    EXPECT_EQ(m_syslog->messages[0].text, "odd result");
}

TEST_F(AuditLogTest, InstallationRecordTable)
{
    struct Case {
        int result;
        const char *suffix;
        int eventCode;
    };
    const Case cases[] = {
        {0, " Installation Success", 2},
        {-5, " Installation Failed", 4},
        {1, " Installation Success, Reboot Required", 3},
        {2, " Installation not needed, Upto Date", 2},
    };
    watchCodes();
    for (const Case &c : cases) {
        m_syslog->messages.clear();
        m_recordCodes.clear();
        const size_t from = m_client->records.size();
        // 1200 characters need two chunks, 935 and 265 bytes, which together with the event make
        // the three records expected below.
        const QString full(1200, QLatin1Char('L'));
        ASSERT_TRUE(audit().writeRecord(full, c.result, QStringLiteral("BIOS 1.2"), true, 3));
        ASSERT_EQ(m_syslog->messages.size(), 1u);
        EXPECT_EQ(m_syslog->messages[0].priority, LOG_INFO);
        EXPECT_EQ(m_syslog->messages[0].text, QByteArray("BIOS 1.2") + c.suffix);
        // The event, then the full text as component-installation log records.
        ASSERT_EQ(m_client->records.size() - from, 3u);
        const ParsedRecord event = parseRecord(m_client->records[from].bytes, false);
        EXPECT_EQ(event.chunk, QByteArray("BIOS 1.2") + c.suffix);
        const ParsedRecord first = parseRecord(m_client->records[from + 1].bytes, true);
        const ParsedRecord last = parseRecord(m_client->records[from + 2].bytes, true);
        // The shared GUID is what ties the full text to its event, although the two are sent under
        // different categories.
        EXPECT_EQ(first.guid, event.guid);
        EXPECT_EQ(last.guid, event.guid);
        EXPECT_EQ(first.chunk + last.chunk, full.toUtf8());
        // The event goes out under the code for its result, and both log chunks follow under code
        // 1. The feeder code must therefore be switched between them.
        EXPECT_EQ(m_recordCodes, (std::vector<int>{c.eventCode, 1, 1})) << c.result;
    }
    // Any other result appends nothing.
    m_syslog->messages.clear();
    // The return value is left unchecked here, as only the syslog text matters for this result.
    audit().writeRecord(QStringLiteral("x"), 9, QStringLiteral("NIC"), true, 3);
    ASSERT_EQ(m_syslog->messages.size(), 1u);
    EXPECT_EQ(m_syslog->messages[0].text, "NIC");
}

TEST_F(AuditLogTest, FailedEventSkipsTheLogRecords)
{
    // The single queued refusal meets the event record. If the full text were still sent, it would
    // succeed and the count below would be more than one.
    m_client->logQueue = {3};
    EXPECT_FALSE(audit().writeRecord(QStringLiteral("full"), 0, QStringLiteral("C"), true, 3));
    EXPECT_EQ(m_client->records.size(), 1u);
    EXPECT_TRUE(m_log.text().contains("Log to Logvault failed"));
}

TEST_F(AuditLogTest, RecordWhileNotReadyRetriesTheStartOnce)
{
    // Only the first start fails. The queue is then used up, so the retry made by writeRecord
    // succeeds and the record is still delivered.
    m_client->initQueue = {0};
    audit();
    ASSERT_FALSE(m_audit->isReady());
    EXPECT_TRUE(audit().writeRecord(QStringLiteral("late"), 0, QString(), false, 3));
    EXPECT_EQ(m_client->inits, 2);
    EXPECT_EQ(m_client->records.size(), 1u);

    // Still failing: one more start per record, then the warning.
    m_client = std::make_shared<RecordingHealthLogClient>();
    m_client->initResult = 0;
    m_audit.reset();
    audit();
    const QString before = m_log.text();
    EXPECT_FALSE(audit().writeRecord(QStringLiteral("lost"), 0, QString(), false, 3));
    // One start from the constructor and one retry from the record. A failing health log costs
    // each record a single extra attempt, not a loop.
    EXPECT_EQ(m_client->inits, 2);
    EXPECT_TRUE(addedLog(before).contains("Log to Logvault failed"));
    // syslog receives the text even when the health log cannot be started.
    EXPECT_EQ(m_syslog->messages.back().text, "lost");
}

TEST_F(AuditLogTest, DestinationMask)
{
    // The last argument is a bit mask: 1 is syslog, 2 the health log, and 3 both. The value 4
    // names neither, so nothing is written and the call returns false.
    EXPECT_TRUE(audit().writeRecord(QStringLiteral("only syslog"), 0, QString(), false, 1));
    EXPECT_TRUE(m_client->records.empty());
    EXPECT_EQ(m_syslog->messages.size(), 1u);
    EXPECT_TRUE(audit().writeRecord(QStringLiteral("only health log"), 0, QString(), false, 2));
    EXPECT_EQ(m_syslog->messages.size(), 1u);
    EXPECT_EQ(m_client->records.size(), 1u);
    EXPECT_FALSE(audit().writeRecord(QStringLiteral("nowhere"), 0, QString(), false, 4));
    EXPECT_EQ(m_syslog->messages.size(), 1u);
    EXPECT_EQ(m_client->records.size(), 1u);
}

// ---------------------------------------------------------------- through the logger

// The logger with the real audit log behind its factory.
class AuditThroughLoggerTest : public AuditLogTest
{
protected:
    void SetUp() override
    {
        AuditLogTest::SetUp();
        // Local copies let the lambda hold the shared pointers themselves. Naming the members
        // would capture this and tie the factory to the fixture's lifetime.
        auto client = m_client;
        auto syslog = m_syslog;
        CLogger::setAuditSinkFactory([client, syslog]() -> std::unique_ptr<CAuditSink> {
            return std::make_unique<CAuditLog>(client, syslog);
        });
    }
    void TearDown() override
    {
        // The logger goes first, since closing it destroys the audit log it owns. The base
        // TearDown compares starts with terminations, and they would not balance while that audit
        // log was alive.
        CGlobal::closeLogger();
        CLogger::setAuditSinkFactory(nullptr);
        AuditLogTest::TearDown();
    }

    // Every buffer text the health log accepted, one per pass, in order.
    QStringList passes() const
    {
        QStringList all;
        std::map<QString, QByteArray> byGuid;
        for (const auto &r : m_client->records) {
            const ParsedRecord p = parseRecord(r.bytes, true);
            // Chunks are gathered by GUID, since each pass is one write with its own GUID.
            byGuid[p.guid] += p.chunk;
            // Position 3 marks the last chunk, so the pass is complete here. The double also
            // records what it refuses, so those passes have to be left out by GUID.
            if (p.position == 3 && !m_refusedGuids.contains(p.guid))
                all << QString::fromUtf8(byGuid[p.guid]);
        }
        return all;
    }
    QString delivered() const { return passes().join(QString()); }

    // Filled by the test itself; passes() cannot tell from a record whether it was refused.
    QSet<QString> m_refusedGuids;
};

TEST_F(AuditThroughLoggerTest, RefusedAndReenteringPassesLoseNothing)
{
    CLogger *logger = CGlobal::mp_logger;
    logger->flushAudit(); // creates the audit log
    QStringList entries;
    for (int i = 0; i < 30; ++i) {
        const QString entry = QStringLiteral("entry %1 ").arg(i) + QString(60, QLatin1Char('x'));
        entries << entry;
        KIV_LOG(CLogger::INFO, entry, 7);
    }
    // The BMC refuses and, while it does, more entries arrive, among them
    // the audit log's own warnings.
    int during = 0;
    // Unlike a queue, this refuses each record until it is set back.
    m_client->logResult = 11;
    // The hook logs from inside a send, so the logger is re-entered in the middle of its own
    // flush. These entries have to be buffered and must not disturb the text being sent.
    m_client->duringLog = [&] {
        const QString entry = QStringLiteral("during %1").arg(during++);
        entries << entry;
        KIV_LOG(CLogger::WARN, entry, 0);
    };
    // Taken only now because some of the 30 entries may already have gone out by size. Those
    // records were accepted and must not be marked as refused.
    const size_t refusedFrom = m_client->records.size();
    logger->flushAudit();
    for (size_t i = refusedFrom; i < m_client->records.size(); ++i)
        m_refusedGuids.insert(parseRecord(m_client->records[i].bytes, true).guid);
    ASSERT_FALSE(m_refusedGuids.isEmpty());
    EXPECT_GT(during, 0);

    m_client->logResult = 0;
    // The hook is removed before the final flush. Otherwise that flush would keep adding entries
    // which no later one delivers.
    m_client->duringLog = nullptr;
    logger->flushAudit();
    const QString text = delivered();
    // The newline keeps "during 1" from also matching "during 10". A count of exactly 1 rules out
    // both loss and repetition.
    for (const QString &entry : entries)
        EXPECT_EQ(text.count(entry + QLatin1Char('\n')), 1) << entry.toStdString();
    for (const QString &pass : passes()) {
        EXPECT_TRUE(pass.startsWith(QStringLiteral("KIV Version: ")));
        // Text kept after a refusal is sent again in a later pass, and must not bring a second
        // header with it.
        EXPECT_EQ(pass.count(QStringLiteral("KIV Version: ")), 1) << "one header per pass";
    }
    EXPECT_TRUE(text.contains(QStringLiteral("[WARN]")));
}

TEST_F(AuditThroughLoggerTest, ServiceCyclesRegisterAgainAndGiveBack)
{
    for (int cycle = 0; cycle < 3; ++cycle) {
        KIV_LOG(CLogger::INFO, QStringLiteral("cycle %1").arg(cycle), 7);
        // Each cycle's first flush creates the audit log, and with it one start and one
        // registration.
        CGlobal::mp_logger->flushAudit();
        // A new logger per cycle, as the service does.
        CGlobal::closeLogger();
        // Closing the logger has already given the feeder back. The log file is added again below
        // so that m_log goes on capturing.
        CGlobal::mp_logger = new CLogger(QStringLiteral("Global"), true, CLogger::LineFormat);
        EXPECT_TRUE(CGlobal::mp_logger->init());
        EXPECT_TRUE(CGlobal::mp_logger->addLog(m_log.path(), QStringLiteral("KIV Log")));
    }
    // Three, although four loggers were involved: the one made in the last cycle is never flushed
    // here, so it creates no audit log.
    EXPECT_EQ(m_client->registrations.size(), 3u);
    EXPECT_EQ(m_client->unregistered.size(), 3u);
    EXPECT_EQ(m_client->inits, 3);
    EXPECT_EQ(m_client->terminates, 3);
    const QString text = delivered();
    for (int cycle = 0; cycle < 3; ++cycle)
        EXPECT_TRUE(text.contains(QStringLiteral("cycle %1").arg(cycle)));
}

TEST_F(AuditThroughLoggerTest, HealthLogThatComesUpLateGetsEverythingBuffered)
{
    FixedTimeSource clock(QDateTime(QDate(2026, 3, 5), QTime(9, 0)));
    ScopedTimeSource installed(&clock);
    CLogger *logger = CGlobal::mp_logger;
    // The BMC's health log is not there when the first flush creates the
    // audit log.
    m_client->initResult = 0;
    // This creates the audit log, whose start fails, and the one-minute wait counts from here. The
    // clock does not move while the entries are written.
    logger->flushAudit();
    EXPECT_EQ(m_client->inits, 1);
    QStringList entries;
    for (int i = 0; i < 20; ++i) {
        entries << QStringLiteral("buffered %1 ").arg(i) + QString(60, QLatin1Char('b'));
        KIV_LOG(CLogger::INFO, entries.last(), 7);
    }
    // Neither the size trigger nor a flush retries the start within a
    // minute.
    logger->flushAudit();
    // One millisecond short of a minute, so the flush must keep the entries without trying another
    // start.
    clock.m_monotonic += 59999;
    logger->flushAudit();
    EXPECT_EQ(m_client->inits, 1) << "the start is retried at most once a minute";
    EXPECT_TRUE(m_client->records.empty());

    // A minute on, the BMC is up: the next flush starts the health log and
    // hands every buffered entry over.
    m_client->initResult = 1;
    // Brings the total to exactly 60000 ms, which shows that the retry is due at the full minute
    // and not only after it.
    clock.m_monotonic += 1;
    logger->flushAudit();
    EXPECT_EQ(m_client->inits, 2);
    const QString text = delivered();
    for (const QString &entry : entries)
        EXPECT_EQ(text.count(entry + QLatin1Char('\n')), 1) << entry.toStdString();

    // Later entries go on by size as usual.
    KIV_LOG(CLogger::INFO, QString(1100, QLatin1Char('z')), 7);
    // No flushAudit is called here; the 1100 characters are enough to set off a flush by size. A
    // run of 100 is sought, which none of the earlier entries contains.
    EXPECT_TRUE(delivered().contains(QString(100, QLatin1Char('z'))));
    EXPECT_EQ(m_client->inits, 2);
}

} // namespace
