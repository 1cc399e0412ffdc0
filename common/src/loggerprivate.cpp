#include "loggerprivate.h"

#include <cstdio>

#include "global.h"

#include <mutex>

namespace {
std::mutex g_factoryMutex;
CLogger::AuditSinkFactory &factory()
{
    static CLogger::AuditSinkFactory f;
    return f;
}
constexpr int kAuditThreshold = 1024;
} // namespace

CLoggerPrivate::CLoggerPrivate(int widthFirst, int widthSecond, CLogger::Format format)
    : m_widthFirst(widthFirst), m_widthSecond(widthSecond), m_format(format)
{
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
    const int hour12 = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    char buf[48];
    snprintf(buf, sizeof buf, "%s-%02d-%04d %02d:%02d:%02d:%03d %s", months[d.month() - 1], d.day(),
             d.year(), hour12, t.minute(), t.second(), t.msec(), t.hour() < 12 ? "am" : "pm");
    return QString::fromLatin1(buf);
}

QStringList CLoggerPrivate::wrapText(const QString &message, int width)
{
    QStringList pieces;
    const QStringList parts = message.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &part : parts) {
        if (width <= 0) {
            pieces << part.trimmed();
            continue;
        }
        QString rest = part;
        do {
            pieces << rest.left(width).trimmed();
            rest = rest.mid(width);
        } while (!rest.isEmpty());
    }
    return pieces;
}

QString CLoggerPrivate::writeLineEntry(const QString &tag, const QDateTime &time,
                                       const QString &location, const QString &message) const
{
    QString entry = tag;
    entry += QStringLiteral(" :: ");
    entry += formatTime(time);
    if (!location.isEmpty()) {
        entry += QStringLiteral(" :: [");
        entry += location;
        entry += QLatin1Char(']');
    }
    entry += QStringLiteral(" :: ");
    const QStringList pieces = wrapText(message, 100);
    for (const QString &piece : pieces) {
        entry += piece;
        entry += QLatin1Char('\n');
    }
    entry += QLatin1Char('\n');
    return entry;
}

void CLoggerPrivate::logMessage(const QString &path, const QString &tag, const QDateTime &time,
                                const QString &location, const QString &message, int auditKind)
{
    QFile *file = m_files.value(path, nullptr);
    if (!file)
        return;
    const QString entry = writeLineEntry(tag, time, location, message);
    file->write(entry.toUtf8());
    file->flush();
    if (auditKind > 0 && !m_auditOff) {
        appendAudit(entry, auditKind);
        flushAuditIfFull(auditKind);
    }
}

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

bool CLoggerPrivate::addFile(const QString &path, const QString &title)
{
    auto *file = new QFile(path);
    if (!file->open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        delete file;
        return false;
    }
    file->write(banner(title, CGlobal::currentDateTime()).toUtf8());
    file->flush();
    m_files.insert(path, file);
    return true;
}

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

void CLoggerPrivate::appendAudit(const QString &entry, int kind)
{
    QByteArray *buffer = bufferFor(kind);
    if (!buffer)
        return;
    if (buffer->isEmpty())
        buffer->append(m_auditHeader);
    buffer->append(entry.toUtf8());
}

bool CLoggerPrivate::passOn(QByteArray &buffer, int kind)
{
    // The audit log logs through us while it works; a nested pass would
    // hand the same text twice or lose it.
    if (m_passing)
        return false;
    m_passing = true;
    const QByteArray detached = buffer;
    buffer.clear();
    const bool accepted = mp_auditLog->writeLog(QString::fromUtf8(detached.constData()), kind);
    if (!accepted) {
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
    if (!mp_auditLog || !mp_auditLog->isReady())
        return;
    // Kind 6 shares buffer B but never triggers the size check.
    QByteArray *buffer = kind == 6 ? nullptr : bufferFor(kind);
    if (buffer && buffer->size() > kAuditThreshold)
        passOn(*buffer, kind);
}

void CLoggerPrivate::flushAuditBuffers()
{
    if (!mp_auditLog || !mp_auditLog->isReady())
        return;
    const struct {
        QByteArray *buffer;
        int kind;
    } order[] = {{&m_auditA, 1}, {&m_auditB, 7}, {&m_auditC, 8}};
    for (const auto &item : order) {
        if (!item.buffer->isEmpty() && mp_auditLog)
            passOn(*item.buffer, item.kind);
    }
}

void CLoggerPrivate::ensureAuditLog()
{
    if (mp_auditLog)
        return;
    CLogger::AuditSinkFactory make;
    {
        std::lock_guard<std::mutex> lock(g_factoryMutex);
        make = factory();
    }
    if (make)
        mp_auditLog = make();
}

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
    m_files.clear();
}
