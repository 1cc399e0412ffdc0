#pragma once

#include "engines/framework/commandexecutor.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CSecurityUtilityLinux;

// "DEPLOY" with "offlinehighsecurity": installs, one after the other, the
// components an install set ("installset.json" on the BMC's virtual
// floppy) assigns to this agent, from the bundle at "/mnt/boot". It writes
// no request state; its outcome is the log and the component logs. Every
// path gives 1, which callers of the command rely on.
class CHighSecurityOfflineDeployCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/highsecurityofflinedeploycommandexecutor";
    static constexpr const char *INSTALL_SET_NAME = "installset.json";
    static constexpr const char *BUNDLE_ROOT = "/mnt/boot";
    static constexpr const char *STAGING_DIRECTORY = "/var/tmp/kiv/stagingdirectory";
    static constexpr int COPY_TIMEOUT_MS = 7200000;
    static constexpr int INSTALL_TIMEOUT_MS = 3600000;
    static constexpr int AUDIT_KIND = 7;

    // One entry of the install set, as taken.
    struct Entry {
        QString fileName;
        QString executionParameters;
        qint32 waitSeconds = 0;
    };

    CHighSecurityOfflineDeployCommandExecutor(bool quietMode, bool secondQuiet,
                                              CKIVMetaDataInterface *state,
                                              bool offlineEnvironment);
    ~CHighSecurityOfflineDeployCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

    // Appends the entries taken from the file; a file that cannot be read
    // or parsed appends nothing. An entry whose "Filename" is not a plain
    // file name is dropped with a warning.
    static void readInstallSet(const QString &path, QList<Entry> &entries);
    // Installs one staged component once it passed verification and its
    // parameters are allowed, and logs the outcome.
    void deployComponent(const QString &directory, const QString &fileName,
                         const QStringList &arguments);

    // The parameters split at every single blank, empty parts kept.
    static QStringList splitParameters(const QString &text);
    // Waits the seconds (in 64-bit milliseconds, in pieces an int holds)
    // while processing events; nothing for zero or less.
    static void pause(qint32 seconds);
    // A firmware package runs an entry point with the arguments; any other
    // package hands them to the package manager as options.
    static bool isFirmwarePackage(const QString &fileName);
    // The whole parameter text of a package-manager install must be a
    // default or one of the allowed texts; an entry point's arguments pass
    // as given.
    static bool areParametersAllowed(const QString &fileName, const QString &text,
                                     const QStringList &allowed);
    // The allowed texts of the settings file ("queue/execution_parameters").
    static QStringList allowedParameters();

private:
    bool m_offlineEnvironment;
    QStringList m_allowedParameters;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
};
