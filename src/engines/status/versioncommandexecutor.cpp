/*
 * Answers the version command: execute prints through the base class's displayMessage, and the
 * flag stored by the constructor selects the short or the long form.
 */
#include "versioncommandexecutor.h"

#include "kivconstants.h"

CVersionCommandExecutor::CVersionCommandExecutor(bool quietMode, bool secondQuiet,
                                                 CKIVMetaDataInterface *state, bool shortForm)
    : CCommandExecutor(quietMode, secondQuiet, state), m_shortForm(shortForm)
{
}

CVersionCommandExecutor::~CVersionCommandExecutor() = default;

bool CVersionCommandExecutor::isCommandAllowed()
{
    // Printing the version depends on no state, so no mode or running operation blocks it.
    return true;
}

int CVersionCommandExecutor::execute()
{
    const QString version = QString(KIVConst::VERSION_TEXT);
    // Returns early so that the notice line stays out of the short form.
    if (m_shortForm) {
        displayMessage(version, true, true, Information, 0);
        return 0;
    }
    displayMessage(QString(KIVConst::NOTICE_LINE), true, true, Information, 0);
    displayMessage(QStringLiteral("%1 version %2").arg(QString(KIVConst::PRODUCT_NAME), version),
                   true, true, Information, 0);
    return 0;
}
