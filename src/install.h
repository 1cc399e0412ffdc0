#pragma once

#include <QString>
#include <QStringList>

// The component installer. It has no state: every operation is static, and
// the one instance its owner creates only stands for the installer's
// lifetime. The operations live in the library kivinstall.
class CInstall
{
public:
    CInstall() = default;
    virtual ~CInstall() = default;

    // Installs one ".rpm" or ".deb" package from the directory, or the
    // agent's own package through a detached script whose process id is
    // handed out. 96 when the installation failed; messageId is "Success",
    // "SystemResetRequired", "AlreadyUpToDate" or "UpdateFailed".
    static int installComponent(const QString &directory, const QString &fileName,
                                const QStringList &arguments, bool selfUpdate, QString &logText,
                                QString &messageId, qint64 &processId, int timeoutMs);
    // The component's own log with the installation-log banner in front,
    // or an error line when the component wrote none.
    static QString readComponentLog(int returnCode, bool addReturnCodeLine);
    // The text into "<log directory>/localhost/<base name>.log"; true on
    // failure.
    static bool writeComponentLog(const QString &fileName, const QString &text);
};
