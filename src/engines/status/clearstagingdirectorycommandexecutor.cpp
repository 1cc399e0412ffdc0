/*
 * Empties the staging directory whose path is kept in the metadata store, and reports the outcome
 * through messages and a 0 or 1 result. execute() first asks isCommandAllowed(), which weighs the
 * stored request status against the two flags given at construction. It then replaces an old path
 * if needed, and checks the path before anything is removed. Those checks must stay ahead of the
 * recreate step, which cannot be undone here.
 */
#include "clearstagingdirectorycommandexecutor.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#define CLEAR_LOG(level, message)                                                                  \
    KIV_LOG_AS(CClearStagingDirectoryCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

// The metadata key; kStagingName below is the folder name on disk. They differ only in letter
// case, so take care not to swap them.
const QString kStagingDirectory = QStringLiteral("StagingDirectory");
const QString kStagingName = QStringLiteral("stagingdirectory");

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// What lstat sees: a link is not followed.
bool isRealDirectory(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A dangling link counts as existing, so execute() passes it on to the ownership check instead of
// reporting that there is nothing to clear.
bool existsAsEntry(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

// state must not be null: it is dereferenced here to initialise the member, while the base class
// receives the pointer itself.
CClearStagingDirectoryCommandExecutor::CClearStagingDirectoryCommandExecutor(
    bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state, bool subExecutor,
    bool queuedUpdate)
    : CCommandExecutor(quietMode, secondQuiet, state), m_kivMetaDataInterface(*state),
      m_subExecutor(subExecutor), m_queuedUpdate(queuedUpdate)
{
}

CClearStagingDirectoryCommandExecutor::~CClearStagingDirectoryCommandExecutor() = default;

bool CClearStagingDirectoryCommandExecutor::isCommandAllowed()
{
    const QString status = m_kivMetaDataInterface.getString(QString(KIVConst::NS_SETTINGS),
                                                            QStringLiteral("RequestStatus"));
    // A status not named below, an empty one included, leaves the command allowed. With only
    // m_subExecutor set, "Staged" passes but "Installing" is refused.
    bool allowed = true;
    if (same(status, "Staging") || same(status, "Installing") ||
        same(status, "InstalledPendingReboot"))
        allowed = m_queuedUpdate;
    else if (same(status, "Staged"))
        allowed = m_subExecutor || m_queuedUpdate;
    if (!allowed)
        displayMessage(
            QStringLiteral(
                "Current deploy status is %1. Staging directory cannot be cleared in this state")
                .arg(status),
            true, true, Information, 0);
    return allowed;
}

int CClearStagingDirectoryCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;

    const QString vrkiv = QString(KIVConst::NS_VRKIV);
    QString directory = m_kivMetaDataInterface.getString(vrkiv, kStagingDirectory);
    CLEAR_LOG(CLogger::INFO, QStringLiteral("Clearing staging directory %1").arg(directory));

    // Only an exact match with the old location, letter case aside, is replaced; a custom path
    // stays as stored. If saving fails, this run still uses the new path, and the next one finds
    // the old value and tries again.
    if (directory.compare(CGlobal::m_installDir.filePath(kStagingName), Qt::CaseInsensitive) == 0) {
        CLEAR_LOG(CLogger::INFO,
                  QStringLiteral("Updating branded staging directory to debranded one"));
        directory = CGlobal::m_workingDir.filePath(kStagingName);
        CLEAR_LOG(CLogger::INFO, QStringLiteral("The new staging directory is: %1").arg(directory));
        if (m_kivMetaDataInterface.setString(vrkiv, kStagingDirectory, directory) != 0)
            CLEAR_LOG(CLogger::INFO,
                      QStringLiteral("Failed to update the new staging directory in ZEV"));
    }

    // The value may come from the BMC: a system directory, the agent's own
    // tree or a path another user can redirect is never emptied.
    QString problem;
    // Runs after the replacement above, so it judges the path that will really be emptied. The
    // detail in problem goes to the log, while the user sees a general message.
    if (!CGlobal::checkStagingDirectoryTree(directory, problem)) {
        CLEAR_LOG(CLogger::ERROR, problem);
        displayMessage(QStringLiteral("Failed to clear staging directory"), true, true, Error, 0);
        return 1;
    }

    if (!existsAsEntry(directory)) {
        displayMessage(
            QStringLiteral("Clear staging: Staging directory %1 does not exist").arg(directory),
            true, true, Error, 0);
        // Not a fault: on a first stage nothing was ever staged.
        displayMessage(QStringLiteral("Nothing to clear: the stage creates the staging directory"),
                       true, true, Information, 0);
        return 0;
    }
    // Only a directory the agent made: a manager's "/var/lib" is not emptied.
    if (!CGlobal::isOwnStagingDirectory(directory, problem)) {
        CLEAR_LOG(CLogger::ERROR, problem);
        displayMessage(QStringLiteral("Failed to clear staging directory"), true, true, Error, 0);
        return 1;
    }
    // Success only when the directory stands again, root's alone, and
    // nothing is left in it, hidden entries included (the removal's
    // fallback skips them).
    if (CGlobal::recreateDirectory(directory) && isRealDirectory(directory) &&
        QDir(directory)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            .isEmpty() &&
        ::chmod(QFile::encodeName(directory).constData(), 0700) == 0 &&
        CGlobal::markStagingDirectory(directory)) {
        displayMessage(QStringLiteral("Cleared Staging directory"), true, true, Information, 0);
        return 0;
    }
    // Any failed step ends the chain. One leftover hidden file, for example, makes the listing
    // non-empty, so chmod and the marking are skipped and 1 is returned, though other content may
    // already be gone.
    displayMessage(QStringLiteral("Failed to clear staging directory"), true, true, Error, 0);
    return 1;
}
