/*
 * Shows the notice line, then prints the help text read from a file in the application's
 * directory, returning 1 if that file cannot be read.
 */
#include "helpcommandexecutor.h"

#include "global.h"
#include "kivconstants.h"

CHelpCommandExecutor::CHelpCommandExecutor(bool quietMode, bool secondQuiet,
                                           CKIVMetaDataInterface *state)
    : CCommandExecutor(quietMode, secondQuiet, state)
{
}

CHelpCommandExecutor::~CHelpCommandExecutor() = default;

bool CHelpCommandExecutor::isCommandAllowed()
{
    return true;
}

int CHelpCommandExecutor::execute()
{
    displayMessage(QString(KIVConst::NOTICE_LINE), true, true, Information, 0);
    const QString helpFile = QString(KIVConst::HELP_FILE);
    QString text;
    if (!CGlobal::readFile(text, CGlobal::applicationDirPath() + QLatin1Char('/') + helpFile)) {
        displayMessage(QStringLiteral("Failed to read the %1 content").arg(helpFile), true, true,
                       Information, 0);
        return 1;
    }
    // Console only and unchanged: the text would only fill the log.
    if (!m_quietMode && !m_secondQuiet)
        CGlobal::print(text, true);
    // Quiet runs also end here: the file was read but not printed, so 0 means the help was
    // readable, not that it was shown.
    return 0;
}
