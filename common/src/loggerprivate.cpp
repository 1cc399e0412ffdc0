/*
 * Formats log entries, appends them to the open files and gathers audit entries in three buffers.
 * logEntry() writes an entry, adds it to the buffer of its audit kind and passes that buffer to
 * the audit log once it is large enough; flushAuditBuffers() passes on whatever is left. Text the
 * audit log refuses goes back into its buffer. The members have no lock of their own: CLogger
 * locks around the calls, while the static formatting functions touch no member and can run before
 * that.
 */
#include "loggerprivate.h"

#include "timesource.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace {
// Guards the factory, which all loggers share: setAuditSinkFactory() is static and holds no
// logger's lock.
std::mutex g_factoryMutex;
CLogger::AuditSinkFactory &factory()
{
    static CLogger::AuditSinkFactory f;
    return f;
}
// In bytes, header included, and compared with ">": a buffer of exactly 1024 stays, one of 1025 is
// passed on.
constexpr int kAuditThreshold = 1024;
} // namespace

CLoggerPrivate::CLoggerPrivate(int widthFirst, int widthSecond, CLogger::Format format)
    : m_widthFirst(widthFirst), m_widthSecond(widthSecond), m_format(format)
{
    // Widths of 33 and 90 give 122, so the header with its two newlines takes 124 bytes of each
    // buffer in use.
    const int inner = m_widthFirst + m_widthSecond - 1;
    m_auditHeader = (QStringLiteral("%1: %2")
                         .arg(QStringLiteral("KIV Version"), QString::fromUtf8(KIV_VERSION_TEXT))
                         .leftJustified(inner, QLatin1Char(' ')) +
                     QStringLiteral("\n\n"))
                        .toUtf8();
}

CLoggerPrivate::~CLoggerPrivate()
{
    closeAll();
    mp_auditLog.reset();
}

void CLoggerPrivate::setAuditSinkFactory(CLogger::AuditSinkFactory f)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory() = std::move(f);
}

QString CLoggerPrivate::formatTime(const QDateTime &time)
{
    // "MMM-dd-yyyy hh:mm:ss:zzz ap" with English month names whatever the
    // locale; formatted by hand since it runs for every entry.
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate d = time.date();
    const QTime t = time.time();
    if (!d.isValid() || !t.isValid())
        return QString();
    // Midnight and noon leave a remainder of 0 and are shown as 12: 00:05 becomes 12:05 am, 13:05
    // becomes 01:05 pm.
    const int hour12 = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    char buf[48];
    snprintf(buf, sizeof buf, "%s-%02d-%04d %02d:%02d:%02d:%03d %s", months[d.month() - 1], d.day(),
             d.year(), hour12, t.minute(), t.second(), t.msec(), t.hour() < 12 ? "am" : "pm");
    return QString::fromLatin1(buf);
}

QByteArray CLoggerPrivate::currentTimeText()
{
    CTimeSource &source = CTimeSource::current();
    // The cache below follows the system clock; another source must be asked for each entry, or
    // the entry would carry the wrong time.
    if (!source.isSystemClock())
        return formatTime(source.now()).toLatin1();
    // The local-time conversion is most of an entry's cost: it runs once
    // per second and thread; the milliseconds are filled in per entry.
    struct Cache {
        // No current second equals -1, so a thread's first call fills the cache.
        time_t second = -1;
        char prefix[32];
        int prefixLength = 0;
        char suffix[4];
    };
    // One cache per thread, so no lock is needed; CLogger formats entries before it takes its own.
    thread_local Cache cache;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cache.second) {
        static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        struct tm local;
        // The cache is left as it was, so the next call tries the conversion again.
        if (!localtime_r(&ts.tv_sec, &local))
            return formatTime(QDateTime::currentDateTime()).toLatin1();
        const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
        // A leap second arrives as 60 and is shown as 59.
        cache.prefixLength = snprintf(
            cache.prefix, sizeof cache.prefix, "%s-%02d-%04d %02d:%02d:%02d:", months[local.tm_mon],
            local.tm_mday, local.tm_year + 1900, hour12, local.tm_min, qMin(local.tm_sec, 59));
        memcpy(cache.suffix, local.tm_hour < 12 ? " am" : " pm", 4);
        cache.second = ts.tv_sec;
    }
    const int ms = int(ts.tv_nsec / 1000000);
    QByteArray text;
    text.reserve(cache.prefixLength + 6);
    text.append(cache.prefix, cache.prefixLength);
    // Always three digits: 45 ms gives '0', '4', '5'.
    const char digits[3] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
    text.append(digits, 3);
    text.append(cache.suffix, 3);
    return text;
}

// Splits at newlines first, then cuts each part to the width: at width 100 a line of 250
// characters gives pieces of 100, 100 and 50. A width of 0 or less turns the cutting off.
QStringList CLoggerPrivate::wrapText(const QString &message, int width)
{
    QStringList pieces;
    const QStringList parts = message.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        if (width <= 0) {
            pieces << part.trimmed();
            continue;
        }
        // Width counts characters (code points): a cut never splits a
        // surrogate pair, which would be written as "??".
        int at = 0;
        // Runs at least once, so an empty part still gives a piece and blank lines in the message
        // survive.
        do {
            int end = at;
            for (int n = 0; n < width && end < part.size(); ++n)
                end += (part.at(end).isHighSurrogate() && end + 1 < part.size() &&
                        part.at(end + 1).isLowSurrogate())
                           ? 2
                           : 1;
            pieces << part.mid(at, end - at).trimmed();
            at = end;
        } while (at < part.size());
    }
    return pieces;
}

QByteArray CLoggerPrivate::formatEntry(const char *tag, const QByteArray &timeText,
                                       const QByteArray &location, const QString &message)
{
    QByteArray entry;
    // A UTF-16 unit needs at most three bytes in UTF-8. The 16 covers the separators, brackets and
    // two closing newlines of a one-piece entry; more pieces just make the array grow.
    entry.reserve(int(strlen(tag)) + timeText.size() + location.size() + message.size() * 3 + 16);
    entry.append(tag);
    entry.append(" :: ");
    entry.append(timeText);
    if (!location.isEmpty()) {
        entry.append(" :: [");
        entry.append(location);
        entry.append(']');
    }
    entry.append(" :: ");
    // The limit must equal the width given to wrapText() below. size() counts UTF-16 units, never
    // fewer than the characters, so what passes here would not be cut there.
    if (message.size() <= 100 && !message.contains(QLatin1Char('\n'))) {
        // One piece: no cut can fall inside it. Most messages are ASCII:
        // those are copied straight in, without a UTF-8 conversion.
        const QChar *begin = message.constData();
        const QChar *end = begin + message.size();
        while (begin < end && begin->isSpace())
            ++begin;
        while (end > begin && (end - 1)->isSpace())
            --end;
        bool ascii = true;
        for (const QChar *c = begin; c < end && ascii; ++c)
            ascii = c->unicode() < 0x80;
        if (ascii) {
            const int at = entry.size();
            entry.resize(at + int(end - begin));
            char *out = entry.data() + at;
            for (const QChar *c = begin; c < end; ++c)
                *out++ = char(c->unicode());
        } else {
            entry.append(message.trimmed().toUtf8());
        }
        entry.append('\n');
    } else {
        const QStringList pieces = wrapText(message, 100);
        for (const QString &piece : pieces) {
            entry.append(piece.toUtf8());
            entry.append('\n');
        }
    }
    // The blank line that sets this entry apart from the next.
    entry.append('\n');
    return entry;
}

QString CLoggerPrivate::writeLineEntry(const QString &tag, const QDateTime &time,
                                       const QString &location, const QString &message) const
{
    return QString::fromUtf8(formatEntry(tag.toUtf8().constData(), formatTime(time).toLatin1(),
                                         location.toUtf8(), message));
}

// Only reads m_files, which is why CLogger can call it under the shared lock. An entry for a path
// that was not added is dropped.
void CLoggerPrivate::writeEntry(const QString &path, const QByteArray &entry) const
{
    QFile *file = m_files.value(path, nullptr);
    if (!file)
        return;
    // One write per entry, straight to the descriptor (the file is
    // unbuffered): the entry has reached the kernel when this returns.
    const int fd = file->handle();
    const char *data = entry.constData();
    qint64 left = entry.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a failed write never fails the caller
        data += n;
        left -= n;
    }
}

void CLoggerPrivate::logEntry(const QString &path, const QByteArray &entry, int auditKind)
{
    // Without an open file the entry does not reach the audit buffers either.
    if (!m_files.contains(path))
        return;
    writeEntry(path, entry);
    if (auditKind > 0 && !m_auditOff) {
        appendAudit(entry, auditKind);
        flushAuditIfFull(auditKind);
    }
}

void CLoggerPrivate::logMessage(const QString &path, const QString &tag, const QDateTime &time,
                                const QString &location, const QString &message, int auditKind)
{
    logEntry(path, writeLineEntry(tag, time, location, message).toUtf8(), auditKind);
}

// Widths of 33 and 90 make a row of 123 characters. leftJustified() pads but does not cut, so a
// long title pushes the closing star out.
QString CLoggerPrivate::banner(const QString &title, const QDateTime &time) const
{
    const int width = m_widthFirst + m_widthSecond;
    const QString stars = QString(width, QLatin1Char('*')) + QLatin1Char('\n');
    auto line = [width](const QString &text) {
        return (QStringLiteral("*          ") + text).leftJustified(width - 1, QLatin1Char(' ')) +
               QStringLiteral("*\n");
    };
    return stars + line(title) + line(formatTime(time)) +
           line(QStringLiteral("KIV Version: ") + QString::fromUtf8(KIV_VERSION_TEXT)) + stars;
}

// The caller must rule out a path already open, as CLogger::addLog() does: a second insert would
// replace the pointer without closing the first file.
bool CLoggerPrivate::addFile(const QString &path, const QString &title)
{
    auto *file = new QFile(path);
    // Unbuffered because writeEntry() bypasses QFile: a banner held back here could land after the
    // first entries.
    if (!file->open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        delete file;
        return false;
    }
    file->write(banner(title, CTimeSource::current().now()).toUtf8());
    file->flush();
    m_files.insert(path, file);
    return true;
}

// Kinds 6 and 7 share a buffer; a kind with no buffer is written to the file only.
QByteArray *CLoggerPrivate::bufferFor(int kind)
{
    switch (kind) {
    case 1:
        return &m_auditA;
    case 6:
    case 7:
        return &m_auditB;
    case 8:
        return &m_auditC;
    default:
        return nullptr;
    }
}

void CLoggerPrivate::appendAudit(const QByteArray &entry, int kind)
{
    QByteArray *buffer = bufferFor(kind);
    if (!buffer)
        return;
    if (buffer->isEmpty())
        buffer->append(m_auditHeader);
    buffer->append(entry);
}

bool CLoggerPrivate::auditReady()
{
    if (!mp_auditLog)
        return false;
    if (mp_auditLog->isReady())
        return true;
    // A start that failed (the BMC not there yet) is tried again, at most
    // once a minute; meanwhile the buffers keep everything.
    const qint64 now = CTimeSource::current().monotonicMs();
    if (now - m_lastAuditStartMs < AUDIT_RETRY_MS)
        return false;
    // Set before the attempt: entries logged during restart() come back through here and must not
    // start another one.
    m_lastAuditStartMs = now;
    return mp_auditLog->restart();
}

bool CLoggerPrivate::passOn(QByteArray &buffer, int kind)
{
    // The audit log logs through us while it works; a nested pass would
    // hand the same text twice or lose it.
    if (m_passing)
        return false;
    m_passing = true;
    // Emptied before the call, so that entries logged during writeLog() collect in a fresh buffer
    // instead of changing the text being passed on.
    const QByteArray detached = buffer;
    buffer.clear();
    const bool accepted = mp_auditLog->writeLog(QString::fromUtf8(detached.constData()), kind);
    if (!accepted) {
        // The refused text goes back in front to keep the order, and the newer text loses its own
        // header: 1100 bytes refused and 324 arrived, 124 of them header, give 1300.
        QByteArray arrived = buffer;
        if (arrived.startsWith(m_auditHeader))
            arrived.remove(0, m_auditHeader.size());
        buffer = detached + arrived;
    }
    m_passing = false;
    return accepted;
}

void CLoggerPrivate::flushAuditIfFull(int kind)
{
    if (!auditReady())
        return;
    // Kind 6 shares buffer B but never triggers the size check.
    QByteArray *buffer = kind == 6 ? nullptr : bufferFor(kind);
    if (buffer && buffer->size() > kAuditThreshold)
        passOn(*buffer, kind);
}

void CLoggerPrivate::flushAuditBuffers()
{
    if (!auditReady())
        return;
    const struct {
        QByteArray *buffer;
        int kind;
    } order[] = {{&m_auditA, 1}, {&m_auditB, 7}, {&m_auditC, 8}};
    if (mp_auditLog)
        mp_auditLog->beginFlush();
    // A refused buffer does not stop the others. Kind 6 entries leave under kind 7, whose buffer
    // they share.
    for (const auto &item : order) {
        if (!item.buffer->isEmpty() && mp_auditLog)
            passOn(*item.buffer, item.kind);
    }
    if (mp_auditLog)
        mp_auditLog->endFlush();
}

void CLoggerPrivate::ensureAuditLog()
{
    if (mp_auditLog)
        return;
    // Copied under the lock but called after its release: a factory that registers another one
    // would otherwise deadlock on this mutex.
    CLogger::AuditSinkFactory make;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        make = factory();
    }
    if (make) {
        mp_auditLog = make();
        // Making the audit log counts as its first start, so auditReady() waits the full interval
        // before a restart.
        m_lastAuditStartMs = CTimeSource::current().monotonicMs();
    }
}

// Goes straight to the audit log, past the buffers and whatever m_auditOff says; false when no
// factory supplies one.
bool CLoggerPrivate::writeAuditRecord(const QString &text, int result, const QString &componentName,
                                      bool isInstallationResult, int destinations)
{
    ensureAuditLog();
    if (!mp_auditLog)
        return false;
    return mp_auditLog->writeRecord(text, result, componentName, isInstallationResult,
                                    destinations);
}

void CLoggerPrivate::closeAll()
{
    for (QFile *file : qAsConst(m_files)) {
        file->close();
        delete file;
    }
    // Drops the deleted pointers, so a second call finds nothing and later entries are ignored.
    m_files.clear();
}
