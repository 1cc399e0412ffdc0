// The engine progress thread.
#include "ruxgranularupdate.h"

#include "global.h"
#include "logger.h"
#include "rest/kivmetadatainterface.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace {

const char *const kSource = "src/ruxgranularupdate";
const QString kExecutionDetailsDirectory = QStringLiteral("/var/log/rux");
const QString kExecutionDetailsPattern = QStringLiteral("RUX_Execution_Details*.xml");
const int kCycleMs = 10000;

#define PROGRESS_LOG(level, message, auditKind) KIV_LOG_AS(kSource, level, message, auditKind)

// The single child record of that name; a repeated element is a list and
// counts as missing.
HSharedPtr single(const HSharedPtr &record, const QString &name)
{
    // A null record is accepted so that calls can be nested: when the outer element is absent, the
    // inner lookup gives null too.
    if (!record)
        return HSharedPtr();
    bool ok = false;
    const HSharedPtr value = record->getHIntent(name, ok);
    return ok ? value : HSharedPtr();
}

} // namespace

CRuxGranularUpdate::CRuxGranularUpdate(const QStringList &existingFiles,
                                       CKIVMetaDataInterface *metaDataInterface)
    : QThread(nullptr), m_stopRequested(false), m_existingFiles(existingFiles),
      m_metaDataInterface(metaDataInterface)
{
}

CRuxGranularUpdate::~CRuxGranularUpdate()
{
    (void)m_ended.load(std::memory_order_acquire);
}

void CRuxGranularUpdate::stop()
{
    // The flag is looked at between sleeps, so the thread can take a full 10-second cycle and a
    // last reading of the report to end. Wait for it before destroying the object.
    m_stopRequested = true;
    PROGRESS_LOG(CLogger::INFO, QStringLiteral("Stopped File Watcher"), 0);
}

QStringList CRuxGranularUpdate::listExecutionDetailsFiles()
{
    // Gives bare names without the directory, the form in which follow compares a candidate.
    return QDir(kExecutionDetailsDirectory)
        .entryList(QStringList{kExecutionDetailsPattern}, QDir::Files | QDir::Hidden, QDir::Name);
}

void CRuxGranularUpdate::run()
{
    follow();
    // Has to stay the last step: this release and the destructor's acquire put follow's use of the
    // members before their destruction.
    m_ended.store(true, std::memory_order_release);
}

void CRuxGranularUpdate::follow()
{
    QDateTime lastProcessed;
    while (!m_stopRequested) {
        CGlobal::msleep(kCycleMs);
        if (m_executionDetailsFile.isEmpty()) {
            const QString newest = findNewestExecutionDetails();
            // A report left by an earlier run can be the newest until the engine writes its own,
            // so names listed before the start are passed over and the search repeats next cycle.
            // Once a file is chosen, it is followed to the end.
            if (!newest.isEmpty() && !m_existingFiles.contains(QFileInfo(newest).fileName()))
                m_executionDetailsFile = newest;
            continue;
        }
        checkFollowedFile(lastProcessed);
        if (m_stopRequested)
            break;
    }
    // The report may have changed after the loop's last look, so one more follows the stop. If the
    // modification time is the same, it does nothing.
    if (!m_executionDetailsFile.isEmpty())
        checkFollowedFile(lastProcessed);
}

void CRuxGranularUpdate::checkFollowedFile(QDateTime &lastProcessed)
{
    const QFileInfo info(m_executionDetailsFile);
    if (!info.exists())
        return;
    const QDateTime modified = info.lastModified();
    if (lastProcessed.isValid() && modified <= lastProcessed)
        return;
    // Stored before parsing, so a report that could not be read is tried again only once its
    // modification time moves on.
    lastProcessed = modified;
    processExecutionDetails();
}

QString CRuxGranularUpdate::findNewestExecutionDetails()
{
    const QFileInfoList files = QDir(kExecutionDetailsDirectory)
                                    .entryInfoList(QStringList{kExecutionDetailsPattern},
                                                   QDir::Files | QDir::Hidden, QDir::Time);
    if (files.isEmpty())
        return QString();
    const QString path = files.first().absoluteFilePath();
    if (QFileInfo::exists(path))
        PROGRESS_LOG(CLogger::INFO,
                     QStringLiteral("RUX_Execution_Details xml %1 exists.\n").arg(path), 0);
    return path;
}

void CRuxGranularUpdate::processExecutionDetails()
{
    const HSharedPtr record = CHIntent::fromXmlFile(m_executionDetailsFile);
    if (!record) {
        PROGRESS_LOG(CLogger::INFO,
                     QStringLiteral("Error in reading the file %1\n").arg(m_executionDetailsFile),
                     0);
        return;
    }
    // The baseline is looked at only when the node has nothing new, so one reading sends at most
    // one message and the node's takes precedence.
    if (!updateNodeStatus(record))
        updateBaselineStatus(record);
}

bool CRuxGranularUpdate::updateNodeStatus(const HSharedPtr &record)
{
    const HSharedPtr node =
        single(single(record, QStringLiteral("noderesults")), QStringLiteral("node"));
    if (!node)
        return false;
    bool ok = false;
    QString code = node->getString(QStringLiteral("status_code"), ok);
    if (!ok)
        return false;
    bool hasArgs = false;
    const QString args = node->getString(QStringLiteral("status_args"), hasArgs);
    // The code alone decides when there are no arguments; otherwise a change in either one counts
    // as news.
    if (code == m_lastNodeStatus && (!hasArgs || args == m_lastNodeArgs))
        return false;

    m_lastNodeStatus = code;
    PROGRESS_LOG(CLogger::INFO,
                 QStringLiteral("RUX Granular status update Node Status Code is  %1\n").arg(code),
                 7);
    if (!hasArgs) {
        if (m_metaDataInterface)
            m_metaDataInterface->setAdditionalMessageIds(code, QString(), false);
        return true;
    }
    if (code.contains(QLatin1String("DeploymentCompleted"))) {
        // A completed code with new arguments is sent as progress: "A.1.DeploymentCompleted"
        // becomes "A.1.ComponentDeploymentInProgress", which also replaces the remembered status.
        // When the report is read again with the same content, its code therefore differs from the
        // remembered one, and this test on the arguments stops a second message.
        if (args == m_lastNodeArgs)
            return true;
        QStringList parts = code.split(QLatin1Char('.'));
        parts.last() = QStringLiteral("ComponentDeploymentInProgress");
        code = parts.join(QLatin1Char('.'));
        m_lastNodeStatus = code;
    }
    m_lastNodeArgs = args;
    if (m_metaDataInterface)
        m_metaDataInterface->setAdditionalMessageIds(code, args, true);
    PROGRESS_LOG(CLogger::INFO,
                 QStringLiteral("RUX Granular status update Node Args are is  %1\n").arg(args), 7);
    return true;
}

bool CRuxGranularUpdate::updateBaselineStatus(const HSharedPtr &record)
{
    const HSharedPtr baseline =
        single(single(record, QStringLiteral("baselineresults")), QStringLiteral("baseline"));
    if (!baseline)
        return false;
    bool ok = false;
    const QString code = baseline->getString(QStringLiteral("status_code"), ok);
    // Arguments are not read for the baseline, so a repeated code is no news whatever else changed
    // in the report.
    if (!ok || code == m_lastBaselineStatus)
        return false;
    m_lastBaselineStatus = code;
    if (m_metaDataInterface)
        m_metaDataInterface->setAdditionalMessageIds(code, QString(), false);
    PROGRESS_LOG(
        CLogger::INFO,
        QStringLiteral("RUX Granular status update Baseline Status Code is  %1\n").arg(code), 7);
    return true;
}
