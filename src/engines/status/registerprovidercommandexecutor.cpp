/*
 * Carries out the provider registration as one command: execute logs the attempt first, then hands
 * initializeProvider's result back unchanged, so whatever that call reports becomes the command's
 * own result.
 */
#include "registerprovidercommandexecutor.h"

#include "rest/kivmetadatainterface.h"

#include "global.h"
#include "logger.h"

CRegisterProviderCommandExecutor::CRegisterProviderCommandExecutor(bool quietMode, bool secondQuiet,
                                                                   CKIVMetaDataInterface *state)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_state(state)
{
}

CRegisterProviderCommandExecutor::~CRegisterProviderCommandExecutor() = default;

bool CRegisterProviderCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRegisterProviderCommandExecutor::execute()
{
    KIV_LOG_AS(LOG_SOURCE, CLogger::INFO, QStringLiteral("Performing provider registration"), 0);
    return mp_state->initializeProvider(true);
}
