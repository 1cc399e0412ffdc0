/*
 * Turns a status id into a dotted message id: KIV on Mk10 or later, else VRKIV, then version and
 * key.
 */
#include "global.h"
#include "kivconstants.h"
#include "messagekeys.h"

void CGlobal::getMessageId(int statusId, QString &messageId)
{
    const QString key = getMessageKey(statusId);
    const QString prefix =
        (m_isMk10OrLater ? QStringLiteral("kiv") : QStringLiteral("vrkiv")).toUpper();
    messageId = prefix + QLatin1Char('.') + KIVConst::REGISTRY_VERSION + QLatin1Char('.') + key;
}
