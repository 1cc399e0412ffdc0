// Program entry of the update agent.
#include "global.h"
#include "kivsettings.h"
#include "logger.h"
#include "platformsetup.h"

#include <QString>

#include <cstdlib>

namespace {
const char *const kSource = "src/vrtools";

void logInfo(const QString &message, int auditKind = 0)
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, CLogger::INFO, kSource, __LINE__,
                                       message, auditKind);
}
} // namespace

int main(int argc, char *argv[])
{
    PlatformSetup::applySettings(CKivSettings::load());
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();

    const QString firstArgument = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    setenv("LANG", "en_US.utf8", 1);

    if (firstArgument.contains(QStringLiteral("/svc"), Qt::CaseInsensitive)) {
        CGlobal::m_isServiceMode = true;
        CGlobal::initLogging(QStringLiteral("kivservice"));
    } else {
        CGlobal::m_isServiceMode = false;
        CGlobal::initLogging(QStringLiteral("kiv"));
    }

    if (qEnvironmentVariableIntValue("BRAMBLE") == 1)
        logInfo(QStringLiteral("BRAMBLE flag is enabled"), 7);
    if (qEnvironmentVariableIntValue("MINISOBRAMBLE") == 1)
        logInfo(QStringLiteral("MINISOBRAMBLE flag is enabled"), 7);

    logInfo(QStringLiteral("Arguments=%1").arg(firstArgument));

    // No command is available yet: every command line is refused.
    const int result = 1;

    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
    CGlobal::closeLogger();
    return result;
}
