#pragma once

#include <QDateTime>
#include <QDir>
#include <QString>

#include <ctime>

class CLogger;
class CTimeSource;

// Process-wide system functions and state shared by every module.
// Definitions are split by concern over global*.cpp.
class CGlobal
{
public:
    // ---- process-wide state ----
    static CLogger *mp_logger;
    static QString m_logFilePath;
    static QDir m_logDir;
    static QDir m_workingDir;
    static QDir m_installDir;
    static QDir m_lockDir;
    static QString m_libraryDebugLogPath;
    static bool m_libraryDebugLogRotated;
    static bool m_isServiceMode;
    static bool m_isMk10OrLater;
    static bool m_isUbuntu;

    // ---- logging set-up ----
    static bool createLogDirectory();
    static bool initInstallDirectory();
    static bool setWorkingDirectory(const QString &ignored = QString());
    static bool isServiceMode();
    static void initLogging(const QString &applicationName);
    static void initGlobalLogger(const QString &applicationName);
    static QString getLogFilePath(const QString &directory, const QString &baseName);
    static void deleteGlobalLogger();
    static void closeLogger();

    // ---- console ----
    static void print(const QString &text, bool newline = false);
    static QString readConsoleLine(const QString &prompt, bool echo);
    static QString promptPassword(const QString &prompt = QString());

    // ---- time seam ----
    static void msleep(int milliseconds);
    // The interval msleep hands to nanosleep (after the time scale).
    static struct timespec sleepInterval(int milliseconds);
    static QDateTime currentDateTime();
    static qint64 monotonicMs();
    // A time-out in milliseconds as it applies under the time scale.
    static qint64 scaledTimeout(qint64 milliseconds);
    // Test seams: replace the clock, and divide every sleep and time-out.
    static void setTimeSource(CTimeSource *source);
    static void setTimeScale(int divisor);
    static int timeScale();

    // ---- status messages ----
    static void getMessageId(int statusId, QString &messageId);

private:
    static CTimeSource *timeSource();
};

// Reads one character from standard input with canonical mode and echo off.
int readRawChar();
