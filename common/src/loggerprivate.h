#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "auditsink.h"
#include "logger.h"

// The logger's worker: the open files, the entry layout and the audit
// buffers. All calls except the formatting ones arrive under the logger's
// mutex; the worker reads the clock through CTimeSource, never CGlobal.
class CLoggerPrivate : public QObject
{
    Q_OBJECT
public:
    CLoggerPrivate(int widthFirst, int widthSecond, CLogger::Format format);
    ~CLoggerPrivate() override;

    // Writes a formatted entry (UTF-8) in one append write; safe from
    // several threads at once while no file is opened or closed.
    void writeEntry(const QString &path, const QByteArray &entry) const;
    // Writes a formatted entry (UTF-8) and buffers it for the audit log.
    void logEntry(const QString &path, const QByteArray &entry, int auditKind);
    void logMessage(const QString &path, const QString &tag, const QDateTime &time,
                    const QString &location, const QString &message, int auditKind);
    QString writeLineEntry(const QString &tag, const QDateTime &time, const QString &location,
                           const QString &message) const;
    // The entry layout as UTF-8; timeText is the formatted time stamp.
    static QByteArray formatEntry(const char *tag, const QByteArray &timeText,
                                  const QByteArray &location, const QString &message);
    static QStringList wrapText(const QString &message, int width);
    static QString formatTime(const QDateTime &time);
    // The current time stamp from the installed time source; on the system
    // clock from a per-thread cache of the local time of the current second.
    static QByteArray currentTimeText();
    QString banner(const QString &title, const QDateTime &time) const;
    bool addFile(const QString &path, const QString &title);
    bool hasFile(const QString &path) const { return m_files.contains(path); }
    void appendAudit(const QByteArray &entry, int kind);
    void flushAuditIfFull(int kind);
    void flushAuditBuffers();
    void ensureAuditLog();
    void closeAll();
    // Hands the audit log out, so its clean-up (which talks to the BMC)
    // can run without the logger's lock.
    std::unique_ptr<CAuditSink> takeAuditLog() { return std::move(mp_auditLog); }

    bool writeAuditRecord(const QString &text, int result, const QString &componentName,
                          bool isInstallationResult, int destinations);

    void setAuditOff(bool off) { m_auditOff = off; }
    bool isAuditOff() const { return m_auditOff; }
    bool hasAuditLog() const { return bool(mp_auditLog); }

    static void setAuditSinkFactory(CLogger::AuditSinkFactory factory);

    // How often a start of the audit log that failed is tried again.
    static constexpr qint64 AUDIT_RETRY_MS = 60000;

private:
    QByteArray *bufferFor(int kind);
    bool passOn(QByteArray &buffer, int kind);
    // True when the audit log exists and is ready, after retrying its start
    // when the last try is at least AUDIT_RETRY_MS old.
    bool auditReady();

    std::unique_ptr<CAuditSink> mp_auditLog;
    QMap<QString, QFile *> m_files;
    int m_widthFirst;
    int m_widthSecond;
    CLogger::Format m_format;
    QByteArray m_auditHeader;
    QByteArray m_auditA;
    QByteArray m_auditB;
    QByteArray m_auditC;
    bool m_auditOff = false;
    bool m_passing = false;
    qint64 m_lastAuditStartMs = 0;
};
