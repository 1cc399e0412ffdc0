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

    static constexpr const char *LOG_SOURCE = "src/install";

    // Installs one ".rpm" or ".deb" package from the directory, or the
    // agent's own package through a detached script whose process id is
    // handed out. 96 when the installation failed; messageId is "Success",
    // "SystemResetRequired", "AlreadyUpToDate" or "UpdateFailed".
    static int installComponent(const QString &directory, const QString &fileName,
                                const QStringList &arguments, bool selfUpdate, QString &logText,
                                QString &messageId, qint64 &processId, int timeoutMs);

    // ---- the component log ----
    // Opens a new entry of the shared component log before a run: 0, or 1
    // when its directory or the file could not be made or opened.
    static int prepareComponentLog(const QString &fileName);
    // The component log's newest entry with the installation-log banner in
    // front and control characters removed, or an error line when the
    // component wrote none.
    static QString readComponentLog(int returnCode, bool addReturnCodeLine);
    // The text into "<log directory>/localhost/<base name>.log"; true on
    // failure.
    static bool writeComponentLog(const QString &fileName, const QString &text);

    // ---- package inspection ----
    // The setup program a firmware package lists: 0 with both outputs
    // set, 1 (outputs untouched) when there is none or the listing failed.
    static int findRpmEntryPoint(const QString &packagePath, QString &entryPointName,
                                 QString &entryPointLocation);
    static int findDebEntryPoint(const QString &packagePath, QString &entryPointName,
                                 QString &entryPointLocation);
    // True when the component description the package installed asks for a
    // reboot; false also when that cannot be told.
    static bool isRpmRebootRequired(const QString &packagePath);
    static bool isDebRebootRequired(const QString &packagePath);
    // The reboot value of "component.xml" in the directory, when it holds a
    // non-empty one; the value is left as it was otherwise.
    static void readRebootRequiredValue(const QString &directory, QString &value);
};
