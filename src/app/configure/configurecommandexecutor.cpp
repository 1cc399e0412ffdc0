/*
 * Walks the BMC's list of BIOS and storage configuration tasks, or hands over to media staging
 * when that was asked for. The gate runs first because it also derives the job flags from the
 * parameters. Under the work lock the list is read into m_tasks, tasks that an ended run left
 * "Running" are marked failed, and the requested ones are taken in ascending order until one
 * fails. A position in m_tasks identifies a task throughout, so the list must not be reordered
 * during a walk.
 */
#include "configurecommandexecutor.h"

#include "hintentread.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "hintent.h"
#include "kivconstants.h"
#include "logger.h"

#include <map>
#include <utility>

#define CONFIGURE_LOG(level, message)                                                              \
    KIV_LOG_AS(CConfigureCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

using hintentread::child;
using hintentread::text;

const QString kTaskSettings = QStringLiteral("TaskSettings");
const QString kProperties = QStringLiteral("Properties");
const QString kBaseline = QStringLiteral("BaselineSettings");
const QString kResults = QStringLiteral("TaskResults");

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// The work lock for one walk: taken here unless the process already holds
// it (the command's own), and then released here too.
class WorkLock
{
public:
    // m_taken has to ask before lockWork is called; afterwards the lock would already be held and
    // the destructor would not release it.
    WorkLock() : m_taken(!CGlobal::holdsWorkLock()), m_held(CGlobal::lockWork()) {}
    ~WorkLock()
    {
        if (m_taken && m_held)
            CGlobal::unlockWork();
    }
    WorkLock(const WorkLock &) = delete;
    WorkLock &operator=(const WorkLock &) = delete;
    bool held() const { return m_held; }

private:
    // Members are initialised in the order declared here, so m_taken must stay above m_held.
    const bool m_taken;
    const bool m_held;
};

} // namespace

CConfigureCommandExecutor::CConfigureCommandExecutor(
    bool quietMode, bool secondQuiet, const HIntentList &parameters, CKIVMetaDataInterface *state,
    CRestInterface *restInterface, CRestAdapter *restAdapter, bool offlineEnvironment,
    bool useServerSettings)
    : CCommandExecutor(quietMode, secondQuiet, state), m_restInterface(restInterface),
      m_restAdapter(restAdapter), m_isOfflineEnvironment(offlineEnvironment),
      m_useServerSettings(useServerSettings)
{
    for (const HSharedPtr &p : parameters)
        m_parameters.append(p ? HSharedPtr(new CHIntent(*p)) : HSharedPtr());
}

CConfigureCommandExecutor::~CConfigureCommandExecutor() = default;

QString CConfigureCommandExecutor::taskNamespace() const
{
    return m_useServerSettings ? QString(KIVConst::NS_QYTASKSETTINGS)
                               : QString(KIVConst::NS_TASKSETTINGS);
}

// Beyond answering, this sets the job flags that execute reads, and it only ever turns them on.
// BIOS and storage are looked for in a parameter's value and staging in its name, as substrings in
// any letter case: the value "bios,localstorage" asks for both.
bool CConfigureCommandExecutor::isCommandAllowed()
{
    if (!m_isOfflineEnvironment) {
        displayMessage(
            QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue"),
            true, true, Information, 0);
        return false;
    }
    for (const HSharedPtr &p : m_parameters) {
        const QString value = text(p, "parameter_value");
        const QString name = text(p, "parameter_name");
        if (value.contains(QLatin1String("LOCALSTORAGE"), Qt::CaseInsensitive))
            m_configureLocalStorage = true;
        if (value.contains(QLatin1String("BIOS"), Qt::CaseInsensitive))
            m_configureBios = true;
        if (name.contains(QLatin1String("STAGE"), Qt::CaseInsensitive))
            m_stageMedia = true;
    }
    if (!m_configureBios && !m_configureLocalStorage && !m_stageMedia) {
        CONFIGURE_LOG(
            CLogger::INFO,
            QStringLiteral("None of the flags are set. Configure operation will not do anything."));
        return false;
    }
    return true;
}

int CConfigureCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // Staging takes precedence: when it is asked for together with BIOS or storage, no task is
    // run.
    if (m_stageMedia)
        return runMediaStaging();

    // A configure run is live exactly while it holds the work lock: a
    // task "Running" with the lock free was left by a run that died.
    WorkLock work;
    if (!work.held()) {
        displayMessage(QStringLiteral("Another KIV process is busy with an update or a "
                                      "configuration; the configuration is not run"),
                       true, true, Error, 0);
        return 1;
    }
    m_tasks = readTasks();
    // Must come before a task of this walk is set to "Running", and needs the lock: without it a
    // live run's task would be taken for a dead one's.
    failAbandonedTasks();

    // Order -> (type, position); a later task of the same Order wins.
    std::map<qint64, std::pair<QString, int>> tasksToProcess;
    for (int i = 0; i < m_tasks.size(); ++i) {
        const HSharedPtr baseline = child(child(m_tasks.at(i), kProperties), kBaseline);
        if (!baseline)
            continue;
        bool typeOk = false, orderOk = false;
        const QString type = baseline->getString(QStringLiteral("Type"), typeOk);
        const qint64 order = baseline->getLongLong(QStringLiteral("Order"), orderOk);
        if (!typeOk || !orderOk)
            continue;
        // The map sorts by key: a STORAGE task with Order 2 at position 0 and a BIOS task with
        // Order 1 at position 1 are taken as position 1, then 0.
        tasksToProcess[order] = std::make_pair(type, i);
        CONFIGURE_LOG(CLogger::INFO,
                      QStringLiteral("Inserted into tasksToProcess %1, %2").arg(type).arg(i));
    }

    // Stays 1 when no task could be placed, so an empty or unreadable list is a failed run.
    int result = 1;
    for (const auto &entry : tasksToProcess) {
        const QString &type = entry.second.first;
        const int position = entry.second.second;
        // A task whose kind was not asked for gives 0 and does not stop the walk. For a STORAGE
        // task this test sets 0 and the next one replaces it when storage was requested.
        if (same(type, "BIOS") && m_configureBios)
            result = processTask(position);
        else
            result = 0;
        if (same(type, "STORAGE") && m_configureLocalStorage)
            result = processTask(position);
        // Tasks after a failed one are not touched, so pending ones are still pending for a later
        // run.
        if (result != 0)
            break;
    }
    return result;
}

HIntentList CConfigureCommandExecutor::readTasks()
{
    QString etag;
    if (!m_useServerSettings)
        return m_restInterface ? m_restInterface->readList(taskNamespace(), kTaskSettings, etag)
                               : HIntentList();
    // The namespace cache keeps no copy of the appliance's task list: it
    // is read from the BMC itself.
    CHIntent record;
    // The member's kind is tested before the list is fetched, so a record without a task list
    // counts as an empty list.
    if (!m_restAdapter || m_restAdapter->getQYTaskSettings(record, etag) != 0 ||
        record.memberKind(kTaskSettings) != CHIntent::HIntentListMember)
        return HIntentList();
    bool ok = false;
    return record.getHIntentList(kTaskSettings, ok);
}

int CConfigureCommandExecutor::processTask(int position)
{
    const HSharedPtr properties = child(m_tasks.value(position), kProperties);
    if (!properties) {
        CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Unable to read Properties from TaskSettings"));
        return 1;
    }
    const HSharedPtr results = child(properties, kResults);
    const HSharedPtr baseline = child(properties, kBaseline);
    if (!results || !baseline) {
        CONFIGURE_LOG(
            CLogger::INFO,
            QStringLiteral("Unable to read TaskResults and BaselineSettings from TaskSettings"));
        return 1;
    }
    const QString type = text(baseline, "Type");
    // The order of the tests below matters: failAbandonedTasks has already turned its tasks into
    // "Failed", so the position set is consulted first to avoid telling the user twice.
    const QString state = text(results, "TaskState");
    // Failed at the start of this walk and told then; never a success.
    if (m_abandoned.contains(position))
        return 1;
    // A task that failed earlier and was not asked for again is no success.
    if (same(state, "Failed")) {
        displayMessage(QStringLiteral("The configuration for %1 failed in an earlier run (%2) and "
                                      "was not requested again; skipping configuration for %1")
                           .arg(type, text(results, "MessageID")),
                       true, true, Error, 0);
        return 1;
    }
    // "Activated" lands here as well, so a finished task is not run again and counts as no error.
    if (!same(state, "Pending")) {
        displayMessage(QStringLiteral("No configuration requested for %1; skipping configuration "
                                      "for %1")
                           .arg(type),
                       true, true, Information, 0);
        return 0;
    }
    CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Updating Task State to Running for %1").arg(type));
    // Written before the program starts, so that a run which dies leaves the "Running" mark
    // failAbandonedTasks looks for. The empty id clears what an earlier run recorded.
    updateTaskState(position, QString(), 1);
    return runConfiguration(properties, position);
}

void CConfigureCommandExecutor::failAbandonedTasks()
{
    for (int i = 0; i < m_tasks.size(); ++i) {
        const HSharedPtr properties = child(m_tasks.at(i), kProperties);
        if (!same(text(child(properties, kResults), "TaskState"), "Running"))
            continue;
        const QString type = text(child(properties, kBaseline), "Type");
        CONFIGURE_LOG(CLogger::ERROR,
                      QStringLiteral("The configuration for %1 was left Running by a run that "
                                     "ended before its program did; it is marked Failed")
                          .arg(type));
        displayMessage(QStringLiteral("The configuration for %1 did not finish in an earlier run; "
                                      "it is marked Failed")
                           .arg(type),
                       true, true, Error, 0);
        updateTaskState(i, QStringLiteral("UnableToRunScript"), 2);
        // Remembered because the state alone no longer tells these from tasks that an earlier run
        // marked as failed.
        m_abandoned.insert(i);
    }
}

// Code 0 stands for "Activated", 1 for "Running" and the rest for "Failed". The write sends the
// full list, not the one task. A failed write is logged and does not reach the caller, so the walk
// goes on.
void CConfigureCommandExecutor::updateTaskState(int position, const QString &messageId,
                                                int taskStateCode)
{
    const HSharedPtr results = child(child(m_tasks.value(position), kProperties), kResults);
    if (results) {
        const char *state =
            taskStateCode == 0 ? "Activated" : (taskStateCode == 1 ? "Running" : "Failed");
        results->setString(QStringLiteral("MessageID"), messageId);
        results->setString(QStringLiteral("TaskState"), QLatin1String(state));
    }
    if (!m_restInterface)
        return;
    const QString name = taskNamespace();
    QString etag;
    if (m_restInterface->writeList(name, kTaskSettings, m_tasks, etag) != 0)
        CONFIGURE_LOG(CLogger::ERROR,
                      QStringLiteral("Failed to write TaskSettings to %1").arg(name));
    if (!m_useServerSettings)
        (void)m_restInterface->syncTaskSettings(position); // the sync logs its own failures
}
