/*
 * Prints the status report and, while a queued update is active, an inventory of the queued
 * components. execute first reads the task queue, which fills m_fileNames (the print order),
 * m_components (one summary per key) and the counters; the repository is read second, because it
 * only adds details to summaries that already exist. From these the user action is chosen and
 * handed to the report before it is generated, and the inventory is printed last. A collection
 * that cannot be read is treated as empty, so the command still prints its report and returns 0.
 */
#include "quenvalestatuscommandexecutor.h"

#include "engines/status/report.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QSet>

#define QSTATUS_LOG(level, message)                                                                \
    KIV_LOG_AS(CQuenvaleStatusCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

// Width of both columns: the key "State" is followed by 35 dots. leftJustified does not cut, so a
// longer key or value is printed whole and shifts the line.
const int kFieldWidth = 40;
const QString kSeparator = QStringLiteral("--------------------");

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// A text member; empty when absent or of another kind.
QString text(const CHIntent &record, const char *name)
{
    // The kind is tested before reading, so a number or a list under this name gives an empty
    // text; ok needs no check afterwards.
    if (record.memberKind(QLatin1String(name)) != CHIntent::StringMember)
        return QString();
    bool ok = false;
    return record.getString(QLatin1String(name), ok);
}

void printPair(const QString &key, const QString &value)
{
    // Both texts go into one arg call, which fills the two places at once; in chained calls a "%2"
    // inside the key would be taken for a place to fill.
    CGlobal::print(QStringLiteral("%1: %2").arg(key.leftJustified(kFieldWidth, QLatin1Char('.')),
                                                value.leftJustified(kFieldWidth, QLatin1Char(' '))),
                   true);
}

// The repository reference of an entry that names its component: a text,
// or a record with "@odata.id"; trailing slashes dropped.
QString componentReference(const CHIntent &entry)
{
    QString reference = text(entry, "Component");
    if (reference.isEmpty() &&
        entry.memberKind(QStringLiteral("Component")) == CHIntent::HIntentMember) {
        bool ok = false;
        const HSharedPtr child = entry.getHIntent(QStringLiteral("Component"), ok);
        if (child)
            reference = text(*child, "@odata.id");
    }
    // The queue and the repository may differ in the final slash, and the reference serves as a
    // key, so "/a/7/" and "/a/7" must become equal. getExpandedComponentInfo trims its side the
    // same way.
    while (reference.endsWith(QLatin1Char('/')))
        reference.chop(1);
    return reference;
}

} // namespace

// state may be null, which execute and readCollection allow for; it is not deleted here and must
// outlive this object.
CQuenvaleStatusCommandExecutor::CQuenvaleStatusCommandExecutor(bool quietMode, bool secondQuiet,
                                                               CKIVMetaDataInterface *state,
                                                               bool offlineEnvironment,
                                                               bool /*useServerSettings*/)
    : CCommandExecutor(quietMode, secondQuiet, state), m_metaData(state),
      m_isOfflineEnvironment(offlineEnvironment)
{
}

CQuenvaleStatusCommandExecutor::~CQuenvaleStatusCommandExecutor() = default;

bool CQuenvaleStatusCommandExecutor::isCommandAllowed()
{
    return true;
}

int CQuenvaleStatusCommandExecutor::execute()
{
    // Null metadata counts as no queued update: the queue is not read and no inventory is printed.
    // Where queued is true, m_metaData can therefore be used without another check.
    const bool queued = m_metaData && m_metaData->isQueuedUpdateActive();
    // The queue is read before the report prints: its user action depends
    // on who is to apply the pending entries.
    if (queued) {
        getExpandedUpdateTask();
        getExpandedComponentInfo();
    }
    CReport report(m_metaData, QString(), false);
    const QStringList failed = queued ? failedAgentEntries() : QStringList();
    if (!failed.isEmpty()) {
        // A failure of the agent's own items outranks what is still pending:
        // the walk stopped there.
        report.setQueuedUserAction(
            QStringLiteral("The queued update ended with failed items: %1; review the task "
                           "queue's results and the component log, then retry with \"kiv "
                           "-deploy\"")
                .arg(failed.join(QStringLiteral(", "))));
    } else if (queued && m_agentPending) {
        // The mode decides who acts: in the two autodeploy modes the user is told to wait for the
        // service, in any other mode, or with none set, to run the deployment. The comparison
        // ignores case, while the message shows the mode as stored.
        const QString mode =
            m_metaData->getString(QStringLiteral("CKIVData"), QStringLiteral("Mode"));
        if (same(mode, "autodeploy") || same(mode, "autodeployreboot"))
            report.setQueuedUserAction(
                QStringLiteral("Queued components of KIV are pending; the KIV service applies them "
                               "in its mode %1, wait for it to complete")
                    .arg(mode));
        else
            report.setQueuedUserAction(
                QStringLiteral("Queued components of KIV are pending; execute \"kiv -deploy\" or "
                               "\"kiv -deployreboot\" to apply them, or set the mode to "
                               "autodeploy or autodeployreboot"));
    }
    // The user action has to be set before this call, which produces the report.
    report.generate(m_isOfflineEnvironment);
    if (queued)
        printInventory();
    return 0;
}

QStringList CQuenvaleStatusCommandExecutor::failedAgentEntries() const
{
    QStringList failed;
    // Walks the names rather than the map, so that failures are listed in queue order.
    for (const QString &fileName : m_fileNames) {
        const HSharedPtr summary = m_components.value(fileName);
        if (!summary)
            continue;
        bool ok = false;
        const QString by = summary->getString(QStringLiteral("UpdatableBy"), ok);
        // UpdatableBy is the comma-joined text stored by getExpandedUpdateTask, so this is a
        // substring search: "Bmc,RuntimeAgent" matches. A file queued twice appears twice in
        // m_fileNames, and the last test keeps it from being listed twice.
        if (same(summary->getString(QStringLiteral("State"), ok), "Exception") &&
            (by.contains(QStringLiteral("RuntimeAgent"), Qt::CaseInsensitive) ||
             by.contains(QStringLiteral("RUX/KIV"), Qt::CaseInsensitive)) &&
            !failed.contains(fileName))
            failed << fileName;
    }
    return failed;
}

HIntentList CQuenvaleStatusCommandExecutor::readCollection(const char *uri, const char *countLine)
{
    // Each link of this chain may be null; a missing one ends in an empty list.
    CRestInterface *iface = m_metaData ? m_metaData->restInterface() : nullptr;
    CRestAdapter *adapter = iface ? iface->adapter() : nullptr;
    if (!adapter)
        return HIntentList();
    HSharedPtr collection;
    QString etag;
    // A call that succeeds without delivering a record is treated like a failed one.
    if (adapter->getUri(QString::fromLatin1(uri), collection, etag) != 0 || !collection)
        return HIntentList();
    // Only a whole number above 0 counts; a text, a fraction or a
    // negative count reads as an empty collection.
    const QString countKey = QString(KIVConst::KEY_MEMBERS_COUNT);
    if (collection->memberKind(countKey) != CHIntent::LongLongMember)
        return HIntentList();
    bool ok = false;
    const qint64 count = collection->getLongLong(countKey, ok);
    if (!ok || count <= 0)
        return HIntentList();
    // countLine must contain "%1" for the count. The count only opens the way and is logged; the
    // entries returned are whatever "Members" holds.
    QSTATUS_LOG(CLogger::INFO, QString::fromLatin1(countLine).arg(count));
    return collection->getHIntentList(QStringLiteral("Members"), ok);
}

void CQuenvaleStatusCommandExecutor::getExpandedUpdateTask()
{
    QSTATUS_LOG(CLogger::INFO,
                QStringLiteral("In CQuenvaleStatusCommandExecutor::getExpandedUpdateTask()"));
    const HIntentList entries =
        readCollection(TASK_QUEUE_URI, "Number of entries in the task queue is %1");
    for (const HSharedPtr &entry : entries) {
        // Other commands in the queue are neither counted nor listed.
        if (!entry || !same(text(*entry, "Command"), "ApplyUpdate"))
            continue;
        // An entry names its file, or its component in the repository (the
        // form the walk reads); the latter is keyed by that reference until
        // the repository gives its file name.
        QString fileName = text(*entry, "Filename");
        if (fileName.isEmpty())
            fileName = componentReference(*entry);
        ++m_queuedCount;
        HSharedPtr summary(new CHIntent);
        // The same string goes into m_fileNames and is the key in m_components; later lookups by
        // name rely on the two staying equal.
        m_fileNames.append(fileName);
        QSTATUS_LOG(CLogger::INFO, QStringLiteral("Component name is %1").arg(fileName));
        summary->setString(QStringLiteral("State"), text(*entry, "State"));
        bool ok = false;
        // A missing list, or a member of another kind, gives an empty list: the entry is still
        // counted as queued, but under no updater.
        const QStringList updatableBy =
            entry->memberKind(QStringLiteral("UpdatableBy")) == CHIntent::StringListMember
                ? entry->getStringList(QStringLiteral("UpdatableBy"), ok)
                : QStringList();
        summary->setString(QStringLiteral("UpdatableBy"), updatableBy.join(QLatin1Char(',')));
        // The updater counts are independent: an entry with "RuntimeAgent" and "Bmc" raises both,
        // so together they can exceed m_queuedCount. On a list, contains compares whole elements,
        // not parts of them.
        if (updatableBy.contains(QStringLiteral("RuntimeAgent")))
            ++m_agentCount;
        if (same(text(*entry, "State"), "Pending") &&
            (updatableBy.contains(QStringLiteral("RuntimeAgent"), Qt::CaseInsensitive) ||
             updatableBy.contains(QStringLiteral("RUX/KIV"), Qt::CaseInsensitive)))
            m_agentPending = true;
        if (updatableBy.contains(QStringLiteral("Uefi")))
            ++m_uefiCount;
        if (updatableBy.contains(QStringLiteral("Bmc")))
            ++m_bmcCount;
        summary->setString(QStringLiteral("Name"), text(*entry, "Name"));
        m_components.insert(fileName, summary);
    }
}

void CQuenvaleStatusCommandExecutor::getExpandedComponentInfo()
{
    QSTATUS_LOG(CLogger::INFO,
                QStringLiteral("In CQuenvaleStatusCommandExecutor::getExpandedComponentInfo()"));
    const HIntentList members =
        readCollection(REPOSITORY_URI, "Number of entries in the component repository is %1");
    // Leaves before the check at the end, so an unreadable or empty repository does not log every
    // queued component as missing.
    if (members.isEmpty())
        return;
    QSet<QString> matched;
    for (const HSharedPtr &member : members) {
        if (!member)
            continue;
        const QString fileName = text(*member, "Filename");
        QSTATUS_LOG(CLogger::INFO, QStringLiteral("Component name is %1").arg(fileName));
        QString key = fileName;
        QString reference = text(*member, "@odata.id");
        while (reference.endsWith(QLatin1Char('/')))
            reference.chop(1);
        // The reference is used only where the file name finds nothing. Take an entry queued as
        // "/a/7" and a member with file name "x.bin" and reference "/a/7/": the slash is dropped,
        // the reference matches, and name and summary move to "x.bin". A member without a file
        // name keeps the reference as its key.
        if (!reference.isEmpty() && m_components.contains(reference) &&
            (key.isEmpty() || !m_components.contains(key))) {
            key = reference;
            if (!fileName.isEmpty()) {
                // The listing shows the file name the repository gives.
                for (QString &name : m_fileNames) {
                    if (name == reference)
                        name = fileName;
                }
                // Moves the summary instead of copying it, so the old reference does not remain as
                // a key that the final check would report as unmatched.
                m_components.insert(fileName, m_components.take(reference));
                key = fileName;
            }
        }
        const HSharedPtr summary = key.isEmpty() ? HSharedPtr() : m_components.value(key);
        // Repository members that are not in the queue end here, without a summary to fill.
        if (!summary)
            continue;
        // Records the key after a possible renaming, since the final check compares with the keys
        // as they are then.
        matched.insert(key);
        summary->setString(QStringLiteral("Version"), text(*member, "Version"));
        summary->setString(QStringLiteral("Criticality"), text(*member, "Criticality"));
        // Stored turned round, as the answer to whether a reboot is needed: "Immediately" gives
        // "no", and anything else, a missing member included, gives "yes".
        const bool immediately = same(text(*member, "Activates"), "Immediately");
        summary->setString(QStringLiteral("Activates"),
                           immediately ? QStringLiteral("no") : QStringLiteral("yes"));
        // One matched component that does not activate immediately is enough; later ones do not
        // set the flag back.
        if (m_rebootFlag == 0 && !immediately)
            m_rebootFlag = 1;
    }
    for (auto it = m_components.constBegin(); it != m_components.constEnd(); ++it)
        if (!matched.contains(it.key()))
            QSTATUS_LOG(CLogger::ERROR,
                        QStringLiteral("The component mentioned in the update queue is not "
                                       "present in the component repository"));
}

void CQuenvaleStatusCommandExecutor::printInventory()
{
    CGlobal::print(QStringLiteral("\n%1").arg(kSeparator), true);
    CGlobal::print(QStringLiteral("[ INVENTORY REPORT ]"), true);
    CGlobal::print(QStringLiteral("%1\n").arg(kSeparator), true);
    printPair(QStringLiteral("ComponentCountInOxaTaskQueue"), QString::number(m_queuedCount));
    printPair(QStringLiteral("KIVUpdateableComponents"), QString::number(m_agentCount));
    printPair(QStringLiteral("UEFIUpdateableComponents"), QString::number(m_uefiCount));
    printPair(QStringLiteral("OxaUpdateableComponents"), QString::number(m_bmcCount));
    // Covers only components found in the repository, as the flag is set nowhere else in these
    // steps.
    printPair(QStringLiteral("RebootRequiredAfterDeploy"),
              m_rebootFlag == 1 ? QStringLiteral("yes") : QStringLiteral("no"));
    int number = 0;
    for (const QString &fileName : m_fileNames) {
        const HSharedPtr summary = m_components.value(fileName);
        // A name without a summary gives empty values, so its block is still printed with all its
        // lines.
        const auto value = [&](const char *name) {
            bool ok = false;
            return summary ? summary->getString(QLatin1String(name), ok) : QString();
        };
        CGlobal::print(QStringLiteral("\nComponent %1)\n").arg(++number), true);
        printPair(QStringLiteral("ComponentFileName"), fileName);
        printPair(QStringLiteral("ComponentName"), value("Name"));
        // "Activates" already holds "yes" or "no" here, not the repository's own word.
        printPair(QStringLiteral("RebootRequired"), value("Activates"));
        // This value is filled from the matching repository member, so it has no content for a
        // component that was not found there.
        printPair(QStringLiteral("VersionInOxaTaskQueue"), value("Version"));
        printPair(QStringLiteral("State"), value("State"));
        printPair(QStringLiteral("Criticality"), value("Criticality"));
        printPair(QStringLiteral("UpdatableBy"), value("UpdatableBy"));
    }
}
