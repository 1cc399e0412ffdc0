/*
 * Reads update tasks and their components through the REST adapter and translates their members
 * into the keys and numbers used by this program. getTaskQueueItem fetches a task, lets fillItem
 * convert it and, if the task names a component, fetches that with retries and nests it in the
 * item. The reading helpers accept a member only if it has the expected kind, so a missing or
 * mistyped one usually leaves its target key unset. Changes to a task and component downloads go
 * directly to the adapter.
 */
#include "oxaupdatetask.h"

#include "announcedwait.h"
#include "global.h"
#include "logger.h"
#include "zevadapter.h"

#include <QStringList>

#include <optional>

namespace {

#define TASK_LOG(level, message) KIV_LOG_AS(COXAUpdateTask::LOG_SOURCE, level, message, 0)

// A member read as text: only a non-empty text member counts.
bool textOf(const CHIntent &record, const char *name, QString &value)
{
    const QString key = QLatin1String(name);
    // On a wrong kind value is left alone, but an empty text member does overwrite it before false
    // is returned. Callers should use value only after true, or start with an empty one.
    if (record.memberKind(key) != CHIntent::StringMember)
        return false;
    bool ok = false;
    value = record.getString(key, ok);
    return ok && !value.isEmpty();
}

void copyText(const CHIntent &source, const char *from, CHIntent &target, const char *to)
{
    QString value;
    // An empty or missing source leaves the target as it is, so it cannot blank a value set
    // earlier.
    if (textOf(source, from, value))
        target.setString(QLatin1String(to), value);
}

// A list of texts; entries of any other type are left out.
QStringList textsOf(const CHIntent &record, const char *name)
{
    const QString key = QLatin1String(name);
    bool ok = false;
    if (record.memberKind(key) == CHIntent::StringListMember)
        return record.getStringList(key, ok);
    return QStringList();
}

bool integerOf(const CHIntent &record, const char *name, qint64 &value)
{
    const QString key = QLatin1String(name);
    // A number sent as text, such as "30", is not converted and counts as missing.
    if (record.memberKind(key) != CHIntent::LongLongMember)
        return false;
    bool ok = false;
    value = record.getLongLong(key, ok);
    return ok;
}

// Returns the one-based position of the name, ignoring case, which leaves 0 free for unknown text.
// "critical" in Optional, Recommended, Critical gives 3. The order of each list therefore defines
// the stored numbers, and a name inserted in the middle would shift those after it.
int lookup(const QString &text, const std::initializer_list<const char *> &names)
{
    int number = 1;
    for (const char *name : names) {
        if (text.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return number;
        ++number;
    }
    return 0;
}

// The order fixes the state numbers in both directions. A new entry also has to be added to
// taskStateFromString and to the range test in taskStateToString.
const char *const kStates[] = {"Pending", "InProgress", "Complete", "Expired", "Exception"};

} // namespace

// The adapter stays the caller's: with m_ownsRestAdapter false the destructor leaves it alone, so
// it must outlive this object.
COXAUpdateTask::COXAUpdateTask(CRestAdapter *restAdapter)
    : m_restAdapter(restAdapter), m_ownsRestAdapter(false)
{
}

COXAUpdateTask::~COXAUpdateTask()
{
    if (m_ownsRestAdapter)
        delete m_restAdapter;
}

int COXAUpdateTask::taskStateFromString(const QString &text)
{
    return lookup(text, {kStates[0], kStates[1], kStates[2], kStates[3], kStates[4]});
}

QString COXAUpdateTask::taskStateToString(int state)
{
    // The range test also guards the array index: 2 reads kStates[1], "InProgress", while 0 and 6
    // give "Unknown".
    if (state >= 1 && state <= 5)
        return QLatin1String(kStates[state - 1]);
    return QStringLiteral("Unknown");
}

int COXAUpdateTask::activatesFromString(const QString &text)
{
    return lookup(text, {"Immediately", "AfterReboot", "AfterDeviceReset", "AfterHardPowerCycle"});
}

int COXAUpdateTask::criticalityFromString(const QString &text)
{
    return lookup(text, {"Optional", "Recommended", "Critical"});
}

void COXAUpdateTask::fillItem(const CHIntent &source, CHIntent &item)
{
    QString path;
    const bool hasPath = textOf(source, "@odata.id", path);
    // The prefix keeps task ids apart from component ids, which start with C. The bare path is
    // stored further down as uri, the form a request can use.
    if (hasPath)
        item.setString(QStringLiteral("id"), QLatin1Char('T') + path);
    copyText(source, "Name", item, "name");
    copyText(source, "Filename", item, "Filename");
    qint64 timeout = 0;
    // Missing, mistyped and non-positive values all become 0, and the key is written every time:
    // 30 stays 30, -5 turns into 0.
    if (!integerOf(source, "ExecutionTimeoutMinutes", timeout) || timeout < 1)
        timeout = 0;
    item.setLongLong(QStringLiteral("executiontimeoutminutes"), timeout);
    QString text;
    // Unknown state text is stored as 0, whereas a missing state leaves the key out, so readers
    // can tell the two apart.
    if (textOf(source, "State", text))
        item.setLongLong(QStringLiteral("state"), taskStateFromString(text));
    const QStringList updatableBy = textsOf(source, "UpdatableBy");
    if (!updatableBy.isEmpty())
        item.setStringList(QStringLiteral("updatableby"), updatableBy);
    copyText(source, "Command", item, "command");
    if (hasPath)
        item.setString(QStringLiteral("uri"), path);
    copyText(source, "Created", item, "date");
    copyText(source, "Modified", item, "modified");
    // StartAfter is written under two keys, here and again under its own name below; a change to
    // one has to be matched in the other.
    copyText(source, "StartAfter", item, "scheduledatetime");
    copyText(source, "ResultLog", item, "resultlog");
    if (source.memberKind(QStringLiteral("Result")) == CHIntent::HIntentMember) {
        bool ok = false;
        const HSharedPtr result = source.getHIntent(QStringLiteral("Result"), ok);
        if (ok && result)
            item.setHIntent(QStringLiteral("result"), result, false);
    }
    copyText(source, "CurrentTime", item, "CurrentTime");
    copyText(source, "StartAfter", item, "StartAfter");
    copyText(source, "Expire", item, "Expire");
    qint64 wait = 0;
    // Stored as text, unlike the timeout above, and without a lower limit: 90 becomes "90" and 0
    // becomes "0".
    if (integerOf(source, "WaitTimeSeconds", wait))
        item.setString(QStringLiteral("waittimeseconds"), QString::number(wait));
}

void COXAUpdateTask::fillComponent(const CHIntent &source, CHIntent &component)
{
    QString text;
    if (textOf(source, "@odata.id", text))
        component.setString(QStringLiteral("id"), QLatin1Char('C') + text);
    copyText(source, "Name", component, "name");
    copyText(source, "Filename", component, "filename");
    copyText(source, "Version", component, "version");
    if (source.memberKind(QStringLiteral("Locked")) == CHIntent::BoolMember) {
        bool ok = false;
        const bool locked = source.getBool(QStringLiteral("Locked"), ok);
        if (ok)
            component.setBool(QStringLiteral("locked"), locked);
    }
    copyText(source, "ComponentType", component, "componenttype");
    copyText(source, "ComponentUri", component, "componenturi");
    if (textOf(source, "Activates", text))
        component.setLongLong(QStringLiteral("activates"), activatesFromString(text));
    QStringList updatableBy = textsOf(source, "UpdatableBy");
    // Only these two names are translated, in whatever case they arrive; other entries pass
    // through unchanged and the order is kept.
    for (QString &entry : updatableBy) {
        if (entry.compare(QLatin1String("Bmc"), Qt::CaseInsensitive) == 0)
            entry = QStringLiteral("OXA");
        else if (entry.compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) == 0)
            entry = QStringLiteral("RUX/KIV");
    }
    if (!updatableBy.isEmpty())
        component.setStringList(QStringLiteral("updatableby"), updatableBy);
    if (textOf(source, "Criticality", text))
        component.setLongLong(QStringLiteral("citicality"), criticalityFromString(text));
    qint64 size = 0;
    if (integerOf(source, "SizeBytes", size))
        component.setInt(QStringLiteral("sizebytes"), static_cast<qint32>(size));
    copyText(source, "DeviceClass", component, "deviceguid");
    const QStringList targets = textsOf(source, "Targets");
    if (!targets.isEmpty())
        component.setStringList(QStringLiteral("targetguids"), targets);
    // Parameters sent with the component win over the defaults below. On Ubuntu there is no
    // default and the key stays unset, since the default options are meant for rpm packages.
    if (textOf(source, "ExecutionParameters", text)) {
        component.setString(QStringLiteral("executionparameters"), text);
    } else if (!CGlobal::m_isUbuntu) {
        QString file;
        textOf(source, "Filename", file);
        // The prefixes are case-sensitive, the extension is not: "firmware-x.RPM" gets "-s", while
        // "Firmware-x.rpm" and "tools.rpm" get the long option list. A missing file name leaves
        // file empty and also ends up with the long list.
        const bool firmware = (file.startsWith(QLatin1String("vr-firmware")) ||
                               file.startsWith(QLatin1String("firmware"))) &&
                              file.endsWith(QLatin1String(".rpm"), Qt::CaseInsensitive);
        component.setString(QStringLiteral("executionparameters"),
                            firmware
                                ? QStringLiteral("-s")
                                : QStringLiteral("-Uvh --replacefiles --replacepkgs --oldpackage"));
    }
    copyText(source, "Configuration", component, "configuration");
}

int COXAUpdateTask::getComponentDetails(const QString &path, CHIntent &component)
{
    HSharedPtr read;
    QString etag;
    const int code = m_restAdapter->getUri(path, read, etag);
    if (code != 0 || !read)
        return code;
    fillComponent(*read, component);
    return 0;
}

int COXAUpdateTask::getTaskQueueItem(const QString &path, HSharedPtr &item)
{
    // Replaced before the read, so the caller holds an empty item after a failure, not null or an
    // older task.
    item = HSharedPtr(new CHIntent());
    HSharedPtr read;
    QString etag;
    const int code = m_restAdapter->getUri(path, read, etag);
    if (code != 0 || !read)
        return code;
    TASK_LOG(CLogger::DEBUG, QStringLiteral("Content of : %1").arg(path));
    TASK_LOG(CLogger::DEBUG, QStringLiteral("%1").arg(read->toJson()));
    fillItem(*read, *item);

    QString componentPath;
    // A task without a component is complete at this point and counts as success.
    if (!textOf(*read, "Component", componentPath))
        return 0;
    int result = 0;
    // Filled at the first retry, so a component that can be read at once announces no wait.
    std::optional<CAnnouncedWait> notice;
    for (int attempt = 1; attempt <= COMPONENT_TRIES; ++attempt) {
        // A fresh object for each attempt, so nothing from a failed try reaches the item.
        CHIntent component;
        result = getComponentDetails(componentPath, component);
        if (result == 0) {
            item->setHIntent(QStringLiteral("component"), &component, false);
            break;
        }
        // Leaves before the sleep, since no try would follow it. Three tries thus mean two waits,
        // which is why the announced total uses COMPONENT_TRIES - 1.
        if (attempt == COMPONENT_TRIES)
            break;
        if (!notice)
            notice.emplace(QStringLiteral("the component %1").arg(componentPath),
                           qint64(COMPONENT_TRIES - 1) * COMPONENT_RETRY_MS);
        notice->progress();
        CGlobal::msleep(COMPONENT_RETRY_MS);
        // Logged after the sleep, so the total includes the wait just finished: with a delay of
        // 5000 ms, attempt 2 reports 10 seconds.
        TASK_LOG(CLogger::ERROR,
                 QStringLiteral("Component URI [%1] is unavailable, retry count %2, total waited "
                                "time=%3\n")
                     .arg(componentPath)
                     .arg(attempt)
                     .arg(attempt * COMPONENT_RETRY_MS / 1000));
    }
    // When all tries fail this is the last read's code, and the item still carries the task's own
    // fields, only without a component.
    return result;
}

int COXAUpdateTask::updateTaskQueueItem(const QString &path, const CHIntent &changes)
{
    // The new etag ends here; callers get just the result code and must read the task again if
    // they need it.
    QString etag;
    return m_restAdapter->patchUri(changes, path, etag);
}

int COXAUpdateTask::downloadComponent(const QString &fileName, const QString &localPath)
{
    // Refused before any request is sent, with 1 as the failure code.
    if (fileName.isEmpty() || localPath.isEmpty())
        return 1;
    return m_restAdapter->downloadComponent(fileName, localPath);
}
