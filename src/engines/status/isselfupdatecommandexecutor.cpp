/*
 * Answers a yes-or-no question from the agent's state: execute reads one flag, prints the matching
 * word and returns, changing no state itself.
 */
#include "isselfupdatecommandexecutor.h"

#include "rest/kivmetadatainterface.h"

#include "kivconstants.h"

CIsSelfUpdateCommandExecutor::CIsSelfUpdateCommandExecutor(bool quietMode, bool secondQuiet,
                                                           CKIVMetaDataInterface *state)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_state(state)
{
}

CIsSelfUpdateCommandExecutor::~CIsSelfUpdateCommandExecutor() = default;

bool CIsSelfUpdateCommandExecutor::isCommandAllowed()
{
    // No state is consulted, so the question can also be asked while an update is under way.
    return true;
}

int CIsSelfUpdateCommandExecutor::execute()
{
    const bool selfUpdate =
        mp_state->getBool(QString(KIVConst::NS_VRKIV), QStringLiteral("IsSelfUpdate"));
    displayMessage(selfUpdate ? QStringLiteral("yes") : QStringLiteral("no"), true, true,
                   Information, 0);
    return 1;
}
