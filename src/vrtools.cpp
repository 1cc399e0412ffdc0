// Program entry of the update agent.
#include "auditlog.h"
#include "cryptointerface.h"
#include "global.h"
#include "healthlogclient.h"
#include "jsoninterface.h"
#include "kivsettings.h"
#include "logger.h"
#include "platformsetup.h"
#include "zevinterface.h"

#include <QString>

#include <cstdlib>
#include <memory>

namespace {
const char *const kSource = "src/vrtools";
} // namespace

int main(int argc, char *argv[])
{
    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    CJsonInterface::setLockWaitMs(settings.number(QStringLiteral("timeouts/document_lock_ms")));
    CCryptoInterface::setWrapKey(settings.text(QStringLiteral("engine/wrap_key")));
    // The logger creates the audit log on its first audit flush or record.
    CLogger::setAuditSinkFactory([]() -> std::unique_ptr<CAuditSink> {
        return std::make_unique<CAuditLog>(CHealthLogClient::processClient());
    });
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    CRestInterface::registerOfflineLogGatherer();

    const QString firstArgument = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    setenv("LANG", "en_US.utf8", 1);

    if (firstArgument.contains(QStringLiteral("/svc"), Qt::CaseInsensitive)) {
        CGlobal::m_isServiceMode = true;
        CGlobal::initLogging(QStringLiteral("kivservice"));
    } else {
        CGlobal::m_isServiceMode = false;
        CGlobal::initLogging(QStringLiteral("kiv"));
    }
    // The settings file was read before the log file existed.
    PlatformSetup::reportSettings(settings);
    // The lock files lie beside the program's directory, wherever we were
    // started from.
    CGlobal::m_lockDir = QDir(CGlobal::applicationDirPath());

    if (qEnvironmentVariableIntValue("BRAMBLE") == 1)
        KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("BRAMBLE flag is enabled"), 7);
    if (qEnvironmentVariableIntValue("MINISOBRAMBLE") == 1)
        KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("MINISOBRAMBLE flag is enabled"), 7);

    KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("Arguments=%1").arg(firstArgument), 0);

    // No command is available yet: every command line is refused.
    const int result = 1;

    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
    CGlobal::closeLogger();
    return result;
}
