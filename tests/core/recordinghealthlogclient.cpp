/*
 * Calls from the code under test end in public vectors and counters, and the answers come from
 * values the test set beforehand. Some answers are taken from a queue first, one per call, through
 * take(); the others are a single fixed value. parseRecord() then splits a stored record back into
 * its parts for comparison.
 */
#include "recordinghealthlogclient.h"

int RecordingHealthLogClient::take(std::deque<int> &queue, int plain)
{
    if (queue.empty())
        return plain;
    const int value = queue.front();
    queue.pop_front();
    return value;
}

int RecordingHealthLogClient::InitLogvaultLibrary()
{
    ++inits;
    return take(initQueue, initResult);
}

void RecordingHealthLogClient::TerminateLogvaultLibrary()
{
    ++terminates;
}

int RecordingHealthLogClient::AllocateLogvaultClass(const char *name)
{
    allocations.push_back(QByteArray(name ? name : ""));
    return take(classQueue, classNumber);
}

int RecordingHealthLogClient::RegisterLogvaultFeeder(const char *name, int logClass, quint32 flags,
                                                     int recordSize, quint32 *handle)
{
    registrations.push_back({QByteArray(name ? name : ""), logClass, flags, recordSize});
    // A refused registration is still recorded, but uses up no handle and leaves m_current and
    // *handle alone. Successful ones get 0x1000, 0x1001 and so on.
    if (registerResult != 0)
        return registerResult;
    m_current = nextHandle++;
    if (handle)
        *handle = m_current;
    return 0;
}

int RecordingHealthLogClient::UnregisterLogvaultFeeder(quint32 handle)
{
    unregistered.push_back(handle);
    return unregisterResult;
}

int RecordingHealthLogClient::SetLogvaultFeederCode(quint32 handle, int code, int logClass)
{
    feederCodes.push_back({handle, code, logClass});
    return setCodeResult;
}

int RecordingHealthLogClient::DescribeLogvaultCode(quint32 handle, int size,
                                                   const unsigned char *descriptors)
{
    codes.push_back({handle, QByteArray(reinterpret_cast<const char *>(descriptors), size)});
    return describeCodeResult;
}

int RecordingHealthLogClient::DescribeLogvaultField(quint32 handle, int size,
                                                    const unsigned char *descriptors)
{
    fields.push_back({handle, QByteArray(reinterpret_cast<const char *>(descriptors), size)});
    return take(describeFieldQueue, describeFieldResult);
}

int RecordingHealthLogClient::LogLogvaultData(quint32 handle, const unsigned char *data, int size)
{
    // An oversized record is neither stored nor allowed to use up a scripted answer.
    if (size > 976)
        return -1;
    records.push_back({handle, QByteArray(reinterpret_cast<const char *>(data), size)});
    // Runs after the record is stored and before the answer is taken, so the hook can see this
    // record and still change its result.
    if (duringLog)
        duringLog();
    return take(logQueue, logResult);
}

void RecordingSyslog::open(const char *identity, int options, int facility)
{
    opens.push_back({QByteArray(identity), options, facility});
}

void RecordingSyslog::write(int priority, const QByteArray &message)
{
    messages.push_back({priority, message});
}

void RecordingSyslog::close()
{
    ++closes;
}

// Malformed bytes give a partly filled result: position stays -1 without the log prefix, and chunk
// stays empty unless its terminator is the last byte. With isLog, the bytes 0, 3, "ab", 0, "xy", 0
// give position 3, guid "ab" and chunk "xy".
ParsedRecord parseRecord(const QByteArray &bytes, bool isLog)
{
    ParsedRecord parsed;
    parsed.isLog = isLog;
    int at = 0;
    if (isLog) {
        if (bytes.size() < 2 || bytes[0] != '\0')
            return parsed;
        parsed.position = uchar(bytes[1]);
        at = 2;
    }
    const int guidEnd = bytes.indexOf('\0', at);
    if (guidEnd < 0)
        return parsed;
    parsed.guid = QString::fromUtf8(bytes.mid(at, guidEnd - at));
    const int chunkEnd = bytes.indexOf('\0', guidEnd + 1);
    if (chunkEnd < 0 || chunkEnd != bytes.size() - 1)
        return parsed;
    parsed.chunk = bytes.mid(guidEnd + 1, chunkEnd - guidEnd - 1);
    return parsed;
}
