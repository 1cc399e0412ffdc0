#include "install.h"

// Until the package installer is built, every installation fails: nothing
// is installed and nothing reports success.
int CInstall::installComponent(const QString &, const QString &, const QStringList &, bool,
                               QString &logText, QString &messageId, qint64 &processId, int)
{
    logText = QStringLiteral("No component installer is available.");
    messageId = QStringLiteral("UpdateFailed");
    processId = 0;
    return 96;
}
