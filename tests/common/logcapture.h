#pragma once

#include "global.h"
#include "logger.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Points the process-wide logger at a private file for one test and can
// tell which of a list of secrets reached it.
class LogCapture
{
public:
    LogCapture()
    {
        m_path = m_dir.filePath(QStringLiteral("kiv_1.log"));
        CGlobal::closeLogger();
        CGlobal::mp_logger = new CLogger(QStringLiteral("Global"), true, CLogger::LineFormat);
        if (!CGlobal::mp_logger->init() ||
            !CGlobal::mp_logger->addLog(m_path, QStringLiteral("KIV Log")))
            ADD_FAILURE() << "the captured log could not be opened";
        m_previousPath = CGlobal::m_logFilePath;
        CGlobal::m_logFilePath = m_path;
    }
    ~LogCapture()
    {
        CGlobal::closeLogger();
        CGlobal::m_logFilePath = m_previousPath;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QString text() const
    {
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(f.readAll());
    }
    QString path() const { return m_path; }

    // Remembers a secret; leaked() names those the log holds, in any
    // letter case.
    void forbid(const QString &secret)
    {
        if (!secret.isEmpty())
            m_secrets << secret;
    }
    QStringList leaked() const
    {
        const QString log = text();
        QStringList found;
        for (const QString &s : m_secrets) {
            if (log.contains(s, Qt::CaseInsensitive))
                found << s;
        }
        return found;
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    QString m_previousPath;
    QStringList m_secrets;
};
