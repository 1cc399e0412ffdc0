#include "kivsettings.h"

#include "global.h"
#include "logger.h"

#include <QFile>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

QString CKivSettings::defaultPath()
{
    return QStringLiteral("/opt/kiv/vital/kiv.conf");
}

const std::map<QString, QVariant> &CKivSettings::defaults()
{
    static const std::map<QString, QVariant> table = {
        // Empty: without SMBIOS data or VRN_VNIC_SERVICE_IP no address is
        // guessed (a probe of a guess could hand credentials to a stranger).
        {QStringLiteral("network/vnic_address"), QString()},
        {QStringLiteral("tls/verify"), true},
        {QStringLiteral("tls/pin_directory"), QStringLiteral("/opt/kiv/vital/")},
        {QStringLiteral("tpm/tcti"), QStringLiteral("device:/dev/tpmrm0")},
        {QStringLiteral("tpm/nv_authorization"), QStringLiteral("QZR_KOLWEX_BRASTYD")},
        // Salt and id of this host application's token in TPMs: never
        // change them, tokens stored earlier must stay readable.
        {QStringLiteral("app/secret"),
         QStringLiteral(
             "Q9mJDRd34cIqyX2scJUHTMxrObTW9EtbypF07Anmx0LUATpVNON8aAXPWI9lzzGwuypXFwGK")},
        {QStringLiteral("app/id"), QStringLiteral("97c8c1c8-ce67-0a32-c9fd-e3af2ce845b9")},
        // Wraps the engine's session key when the master key is empty;
        // missing hex digits read as zero.
        {QStringLiteral("engine/wrap_key"), QString()},
        {QStringLiteral("timeouts/http_connect_ms"), 30000},
        {QStringLiteral("timeouts/http_io_ms"), 300000},
        {QStringLiteral("timeouts/tpm_semaphore_ms"), 60000},
        {QStringLiteral("timeouts/vnic_probe_ms"), 10000},
        {QStringLiteral("timeouts/vnic_probe_pause_ms"), 10000},
        {QStringLiteral("timeouts/channel_default_ms"), 60000},
        {QStringLiteral("timeouts/channel_exchange_ms"), 180000},
        {QStringLiteral("timeouts/channel_read_ms"), 6000},
        // Test beds only: divides every sleep and time-out.
        {QStringLiteral("time/scale"), 1},
    };
    return table;
}

CKivSettings::CKivSettings() : m_values(defaults()) {}

CKivSettings CKivSettings::load(const QString &path)
{
    CKivSettings settings;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (lstat(native.constData(), &st) != 0)
        return settings;
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        KIV_LOG(CLogger::WARN,
                QStringLiteral("Settings file %1 is not a private root-owned file; using the "
                               "built-in settings")
                    .arg(path),
                0);
        return settings;
    }
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        KIV_LOG(CLogger::WARN,
                QStringLiteral("Settings file %1 cannot be read; using the built-in settings")
                    .arg(path),
                0);
        return settings;
    }
    for (auto &entry : settings.m_values) {
        if (!file.contains(entry.first))
            continue;
        const QVariant raw = file.value(entry.first);
        QVariant converted = raw;
        const int type = entry.second.userType();
        if (type != QMetaType::QString && !converted.convert(type)) {
            KIV_LOG(CLogger::WARN,
                    QStringLiteral("Setting %1 has an invalid value; using its default")
                        .arg(entry.first),
                    0);
            continue;
        }
        if (type == QMetaType::QString)
            converted = raw.toString();
        entry.second = converted;
        settings.m_fromFile[entry.first] = true;
    }
    return settings;
}

QString CKivSettings::text(const QString &key) const
{
    const auto it = m_values.find(key);
    return it == m_values.end() ? QString() : it->second.toString();
}

qint64 CKivSettings::number(const QString &key) const
{
    const auto it = m_values.find(key);
    return it == m_values.end() ? 0 : it->second.toLongLong();
}

bool CKivSettings::flag(const QString &key) const
{
    const auto it = m_values.find(key);
    return it != m_values.end() && it->second.toBool();
}

bool CKivSettings::isSet(const QString &key) const
{
    return m_fromFile.count(key) > 0;
}
