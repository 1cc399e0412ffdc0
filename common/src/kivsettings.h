#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>

// The agent's settings file: one root-only (0600) INI file read once at
// start-up. A missing file or key takes the default; values are never
// logged (several are secrets). The defaults of the BMC access library's
// settings are the library's own: its callers pass them in. What was
// refused (the file, a value) is kept in warnings() for the caller to log
// once the log file is open: the file is read before the logger exists.
class CKivSettings
{
public:
    static QString defaultPath();

    // Nothing from a file: every lookup gives its default.
    CKivSettings();
    // Reads the file; a file that is not a regular file owned by root (or
    // by us) with no permission for group or others is ignored.
    static CKivSettings load(const QString &path = defaultPath());

    // The agent's own keys, with the defaults of agentDefaults().
    QString text(const QString &key) const;
    qint64 number(const QString &key) const;
    bool flag(const QString &key) const;

    // Any key with the caller's default. A number outside [min, max] or a
    // value that is no number or flag gives the default and a warning.
    QString text(const QString &key, const QString &fallback) const;
    qint64 number(const QString &key, qint64 fallback, qint64 min, qint64 max) const;
    bool flag(const QString &key, bool fallback) const;

    // True when the value came from the file.
    bool isSet(const QString &key) const;
    // Refusals so far, one line each, in order.
    QStringList warnings() const { return m_warnings; }

    struct AgentKey {
        QVariant fallback;
        qint64 min = 0;
        qint64 max = 0;
    };
    // The keys only the agent reads, with their defaults and ranges.
    static const std::map<QString, AgentKey> &agentDefaults();

private:
    std::map<QString, QString> m_values;
    mutable QStringList m_warnings;
};
