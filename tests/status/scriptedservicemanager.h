#pragma once

#include "app/service/vrtoolsservicemanager.h"

#include <QList>
#include <QString>
#include <QStringList>

// A service manager that answers a script: the statuses in order (the last
// one repeats), and fixed results for the four requests. Each call is
// recorded with its result, so a test sees what was asked and in which
// order among the statuses.
class ScriptedServiceManager : public CVRToolsServiceManager
{
public:
    explicit ScriptedServiceManager(QList<int> statuses) : m_statuses(std::move(statuses)) {}

    int getServiceStatus() override
    {
        const int status = m_statuses.isEmpty()         ? Stopped
                           : m_next < m_statuses.size() ? m_statuses.at(m_next)
                                                        : m_statuses.last();
        ++m_next;
        m_calls << QStringLiteral("status=%1").arg(status);
        return status;
    }
    int startService() override { return record("start", startResult); }
    int stopService() override { return record("stop", stopResult); }
    int installService() override { return record("install", installResult); }
    int uninstallService() override { return record("uninstall", uninstallResult); }
    // Alive for the next aliveFor questions, then ended.
    bool isServiceAlive() override { return aliveFor > 0 && aliveFor-- > 0; }
    int killService() override { return record("kill", killResult); }

    // The calls other than the status queries.
    QStringList requests() const
    {
        QStringList out;
        for (const QString &c : m_calls)
            if (!c.startsWith(QLatin1String("status=")))
                out << c;
        return out;
    }
    int statusQueries() const { return m_next; }
    const QStringList &calls() const { return m_calls; }

    int startResult = 0;
    int stopResult = 0;
    int installResult = 0;
    int uninstallResult = 0;
    int killResult = 1;
    int aliveFor = 0;

private:
    int record(const char *name, int result)
    {
        m_calls << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(result);
        return result;
    }

    QList<int> m_statuses;
    int m_next = 0;
    QStringList m_calls;
};
