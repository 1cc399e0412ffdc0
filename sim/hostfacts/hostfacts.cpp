// Prints the host facts the agent detects, through the agent's own code.
// The demo runs it inside the sandbox beside the real agent.
#include "global.h"
#include "kivsettings.h"
#include "main/platformsetup.h"

#include <cstdio>

namespace {
void show(const char *what, const QString &value)
{
    // The byte array from toUtf8() is a temporary that lives until the end of this statement, so
    // the pointer is valid for the printf call but must not be kept.
    printf("  %-28s %s\n", what, value.toUtf8().constData());
}
} // namespace

int main()
{
    PlatformSetup::applySettings(CKivSettings::load());
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();

    QByteArray issue;
    // The && runs the command first, so issue is filled before it is searched; a failed command
    // gives false whatever issue holds.
    CGlobal::m_isUbuntu =
        CGlobal::executeCommand("cat /etc/issue", issue) && issue.contains("Ubuntu");

    QString name, version;
    const bool known = CGlobal::getOsInfo(name, version);
    show("operating system:", known ? name + " " + version : QStringLiteral("not recognised"));
    show("server generation:", CGlobal::m_isMk10OrLater
                                   ? QStringLiteral("Mk10 or later (or unknown)")
                                   : QStringLiteral("Mk9 or older"));
    show("BMC channel driver loaded:", CGlobal::isOxaDriverLoaded() ? "yes" : "no");
    show("rpm 4.12 or later:", CGlobal::isRpmAtLeast412() ? "yes" : "no");
    QDateTime boot;
    // The condition is evaluated before either branch, so boot is already filled when toString()
    // reads it.
    show("last boot:", CGlobal::getLastBootTime(boot) ? boot.toString(Qt::ISODate) : "unknown");
    QStringList drives;
    CGlobal::getCdromDevices(drives);
    show("CD-ROM drives:", drives.isEmpty() ? QStringLiteral("none") : drives.join(' '));
    // Each drive is a copy, so the check cannot alter the list, and qAsConst keeps the loop from
    // detaching it. A return of 0 counts as a match.
    for (QString drive : qAsConst(drives)) {
        if (CGlobal::checkOxaVirtualMediaDevice(drive) == 0)
            show("BMC virtual DVD-ROM:", drive);
    }
    quint64 bytes = 0;
    show("free space in /var/tmp:",
         CGlobal::getFreeDiskSpace("/var/tmp", bytes) ? QString::number(bytes) + " bytes" : "?");
    return 0;
}
