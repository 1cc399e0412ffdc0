#pragma once

#include "core/auditlog.h"
#include "core/healthlogclient.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

// A health-log client that records every request and answers as the test
// scripts it: the audit log's road to the BMC without a BMC.
class RecordingHealthLogClient : public CHealthLogClient
{
public:
    struct Registration {
        QByteArray name;
        int logClass;
        quint32 flags;
        int recordSize;
    };
    struct Descriptor {
        quint32 handle;
        QByteArray bytes;
    };
    struct FeederCode {
        quint32 handle;
        int code;
        int logClass;
    };
    struct Record {
        quint32 handle;
        QByteArray bytes;
    };

    // Answers. A queue is used up first; then the plain value answers.
    int initResult = 1;
    std::deque<int> initQueue;
    int classNumber = 0x2A;
    std::deque<int> classQueue;
    int registerResult = 0;
    quint32 nextHandle = 0x1000;
    int describeCodeResult = 0;
    int describeFieldResult = 0;
    std::deque<int> describeFieldQueue;
    int setCodeResult = 0;
    int logResult = 0;
    std::deque<int> logQueue;
    int unregisterResult = 0;
    // Runs inside LogLogvaultData before it answers.
    std::function<void()> duringLog;

    // What was asked.
    int inits = 0;
    int terminates = 0;
    std::vector<QByteArray> allocations;
    std::vector<Registration> registrations;
    std::vector<quint32> unregistered;
    std::vector<Descriptor> codes;
    std::vector<Descriptor> fields;
    std::vector<FeederCode> feederCodes;
    std::vector<Record> records;

    int InitLogvaultLibrary() override;
    void TerminateLogvaultLibrary() override;
    int AllocateLogvaultClass(const char *name) override;
    int RegisterLogvaultFeeder(const char *name, int logClass, quint32 flags, int recordSize,
                               quint32 *handle) override;
    int UnregisterLogvaultFeeder(quint32 handle) override;
    int SetLogvaultFeederCode(quint32 handle, int code, int logClass) override;
    int DescribeLogvaultCode(quint32 handle, int size, const unsigned char *descriptors) override;
    int DescribeLogvaultField(quint32 handle, int size, const unsigned char *descriptors) override;
    int LogLogvaultData(quint32 handle, const unsigned char *data, int size) override;

    // The feeder handle last handed out.
    quint32 currentHandle() const { return m_current; }

private:
    static int take(std::deque<int> &queue, int plain);
    quint32 m_current = 0;
};

// A syslog that keeps what it is given.
class RecordingSyslog : public CAuditSyslog
{
public:
    struct Open {
        QByteArray identity;
        int options;
        int facility;
    };
    struct Message {
        int priority;
        QByteArray text;
    };
    std::vector<Open> opens;
    std::vector<Message> messages;
    int closes = 0;

    void open(const char *identity, int options, int facility) override;
    void write(int priority, const QByteArray &message) override;
    void close() override;
};

// One health-log record taken apart.
struct ParsedRecord {
    bool isLog = false;
    int position = -1;
    QString guid;
    QByteArray chunk;
};
ParsedRecord parseRecord(const QByteArray &bytes, bool isLog);
