#include "kivsettings.h"

#include <QFile>
#include <QSettings>

#include <limits>

#include <sys/stat.h>
#include <unistd.h>

QString CKivSettings::defaultPath()
{
    return QStringLiteral("/opt/kiv/vital/kiv.conf");
}

const std::map<QString, CKivSettings::AgentKey> &CKivSettings::agentDefaults()
{
    static const std::map<QString, AgentKey> table = {
        // Salt and id of this host application's token in TPMs: never
        // change them, tokens stored earlier must stay readable.
        {QStringLiteral("app/secret"),
         {QStringLiteral(
             "Q9mJDRd34cIqyX2scJUHTMxrObTW9EtbypF07Anmx0LUATpVNON8aAXPWI9lzzGwuypXFwGK")}},
        {QStringLiteral("app/id"), {QStringLiteral("97c8c1c8-ce67-0a32-c9fd-e3af2ce845b9")}},
        // Wraps the engine's session key when the master key is empty;
        // missing hex digits read as zero.
        {QStringLiteral("engine/wrap_key"), {QString()}},
        // How long a document write waits for another writer's lock.
        {QStringLiteral("timeouts/document_lock_ms"), {60000, 1, 3600000}},
        // How long a BMC REST call waits for another holder of its lock.
        {QStringLiteral("timeouts/rest_lock_ms"), {3600000, 1, 86400000}},
        // One deadline over the attempts and read-back of a BMC read or write.
        {QStringLiteral("timeouts/rest_read_ms"), {120000, 1, 86400000}},
        {QStringLiteral("timeouts/rest_write_ms"), {240000, 1, 86400000}},
        // One budget over the health-log exchanges of an audit flush.
        {QStringLiteral("timeouts/audit_flush_ms"), {30000, 1, 86400000}},
        // The longest wait whose length comes from outside (a "Wait" item,
        // the BMC's or an install set's "WaitTime..." values), in minutes.
        {QStringLiteral("queue/max_wait_minutes"), {60, 0, 525600}},
        // Test beds only: divides every sleep and time-out.
        {QStringLiteral("time/scale"), {1, 1, 1000000}},
    };
    return table;
}

CKivSettings::CKivSettings() = default;

CKivSettings CKivSettings::load(const QString &path)
{
    CKivSettings settings;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (lstat(native.constData(), &st) != 0)
        return settings;
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IRWXG | S_IRWXO))) {
        settings.m_warnings << QStringLiteral("Settings file %1 is not a private root-owned file "
                                              "(mode 0600); using the built-in settings")
                                   .arg(path);
        return settings;
    }
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        settings.m_warnings << QStringLiteral(
                                   "Settings file %1 cannot be read; using the built-in settings")
                                   .arg(path);
        return settings;
    }
    for (const QString &key : file.allKeys())
        settings.m_values[key] = file.value(key).toString();
    return settings;
}

QString CKivSettings::text(const QString &key) const
{
    const auto it = agentDefaults().find(key);
    return text(key, it == agentDefaults().end() ? QString() : it->second.fallback.toString());
}

qint64 CKivSettings::number(const QString &key) const
{
    const auto it = agentDefaults().find(key);
    if (it == agentDefaults().end())
        return number(key, 0, std::numeric_limits<qint64>::min(),
                      std::numeric_limits<qint64>::max());
    return number(key, it->second.fallback.toLongLong(), it->second.min, it->second.max);
}

bool CKivSettings::flag(const QString &key) const
{
    const auto it = agentDefaults().find(key);
    return flag(key, it != agentDefaults().end() && it->second.fallback.toBool());
}

QString CKivSettings::text(const QString &key, const QString &fallback) const
{
    const auto it = m_values.find(key);
    return it == m_values.end() ? fallback : it->second;
}

qint64 CKivSettings::number(const QString &key, qint64 fallback, qint64 min, qint64 max) const
{
    const auto it = m_values.find(key);
    if (it == m_values.end())
        return fallback;
    bool ok = false;
    const qint64 value = it->second.trimmed().toLongLong(&ok);
    if (!ok) {
        m_warnings << QStringLiteral("Setting %1 has an invalid value; using its default %2")
                          .arg(key)
                          .arg(fallback);
        return fallback;
    }
    if (value < min || value > max) {
        m_warnings << QStringLiteral("Setting %1 is outside %2 to %3; using its default %4")
                          .arg(key)
                          .arg(min)
                          .arg(max)
                          .arg(fallback);
        return fallback;
    }
    return value;
}

bool CKivSettings::flag(const QString &key, bool fallback) const
{
    const auto it = m_values.find(key);
    if (it == m_values.end())
        return fallback;
    const QString value = it->second.trimmed().toLower();
    if (value == QLatin1String("true") || value == QLatin1String("1") ||
        value == QLatin1String("yes") || value == QLatin1String("on"))
        return true;
    if (value == QLatin1String("false") || value == QLatin1String("0") ||
        value == QLatin1String("no") || value == QLatin1String("off"))
        return false;
    m_warnings << QStringLiteral("Setting %1 has an invalid value; using its default %2")
                      .arg(key, fallback ? QStringLiteral("true") : QStringLiteral("false"));
    return fallback;
}

bool CKivSettings::isSet(const QString &key) const
{
    return m_values.count(key) > 0;
}
