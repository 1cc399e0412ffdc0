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
// buffers. All calls arrive under the logger's mutex.
class CLoggerPrivate : public QObject
{
    Q_OBJECT
public:
    CLoggerPrivate(int widthFirst, int widthSecond, CLogger::Format format);
    ~CLoggerPrivate() override;

    void logMessage(const QString &path, const QString &tag, const QDateTime &time,
                    const QString &location, const QString &message, int auditKind);
    QString writeLineEntry(const QString &tag, const QDateTime &time, const QString &location,
                           const QString &message) const;
    static QStringList wrapText(const QString &message, int width);
    static QString formatTime(const QDateTime &time);
    QString banner(const QString &title, const QDateTime &time) const;
    bool addFile(const QString &path, const QString &title);
    bool hasFile(const QString &path) const { return m_files.contains(path); }
    void appendAudit(const QString &entry, int kind);
    void flushAuditIfFull(int kind);
    void flushAuditBuffers();
    void ensureAuditLog();
    void closeAll();

    bool writeAuditRecord(const QString &text, int result, const QString &componentName,
                          bool isInstallationResult, int destinations);

    void setAuditOff(bool off) { m_auditOff = off; }
    bool isAuditOff() const { return m_auditOff; }
    bool hasAuditLog() const { return bool(mp_auditLog); }

    static void setAuditSinkFactory(CLogger::AuditSinkFactory factory);

private:
    QByteArray *bufferFor(int kind);
    bool passOn(QByteArray &buffer, int kind);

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
};
