/*
 * Checks a task settings record before its use and supplies the class's name and copies. The
 * static validate takes the "TaskSettings" list and passes each item to validateItem, which walks
 * down through Properties to BaselineSettings and TaskResults. The outcome is a single bool; the
 * reason for most rejections goes to the log alone.
 */
#include "qytasksettingsns.h"

#include "global.h"
#include "logger.h"

namespace {

const char *const kSource = "src/qytasksettingsns";

// One item of the task list; the first failing step ends its checks.
bool validateItem(const HSharedPtr &item)
{
    bool ok = false;
    // A null item yields null properties and so leaves by the same exit as an item without the
    // member.
    const HSharedPtr properties =
        item ? item->getHIntent(QStringLiteral("Properties"), ok) : HSharedPtr();
    if (!properties) {
        KIV_LOG_AS(kSource, CLogger::WARN,
                   QStringLiteral(
                       "Unable to read Properties from vrserversettings/tasksettings namespace"),
                   0);
        return false;
    }
    const HSharedPtr baseline = properties->getHIntent(QStringLiteral("BaselineSettings"), ok);
    if (!baseline) {
        KIV_LOG_AS(
            kSource, CLogger::WARN,
            QStringLiteral(
                "Unable to read BaselineSettings from vrserversettings/tasksettings namespace"),
            0);
        return false;
    }
    // A missing Type rejects the item without a log line of its own.
    const QString type = baseline->getString(QStringLiteral("Type"), ok);
    if (!ok)
        return false;
    // Just these two types need a program name and an order. "BIOS" with an empty ProgramName is
    // rejected, while a type such as "other" goes straight on to TaskResults.
    if (type.compare(QLatin1String("bios"), Qt::CaseInsensitive) == 0 ||
        type.compare(QLatin1String("storage"), Qt::CaseInsensitive) == 0) {
        const QString program = baseline->getString(QStringLiteral("ProgramName"), ok);
        if (!ok || program.isEmpty()) {
            KIV_LOG_AS(kSource, CLogger::ERROR,
                       QStringLiteral(
                           "Error in ProgramName value %1 read from vrserversettings/tasksettings "
                           "namespace is invalid")
                           .arg(program),
                       0);
            return false;
        }
        // Any readable number passes, zero and negatives included; the value itself is not
        // checked.
        const qint32 order = baseline->getInt(QStringLiteral("Order"), ok);
        if (!ok) {
            KIV_LOG_AS(
                kSource, CLogger::ERROR,
                QStringLiteral("Error in Order value %1 read from vrserversettings/tasksettings "
                               "namespace is invalid")
                    .arg(order),
                0);
            return false;
        }
    }
    const HSharedPtr results = properties->getHIntent(QStringLiteral("TaskResults"), ok);
    if (!results) {
        KIV_LOG_AS(kSource, CLogger::WARN,
                   QStringLiteral(
                       "Unable to read TaskResults from vrserversettings/tasksettings namespace"),
                   0);
        return false;
    }
    const QString state = results->getString(QStringLiteral("TaskState"), ok);
    if (!ok) {
        KIV_LOG_AS(
            kSource, CLogger::WARN,
            QStringLiteral("Unable to read TaskSate from vrserversettings/tasksettings namespace"),
            0);
        return false;
    }
    // Unlike Type, the state is compared with case: "Running" passes, "running" is logged and
    // rejected.
    for (const char *known : {"Pending", "Running", "Failed", "Activated", "Idle"}) {
        if (state == QLatin1String(known))
            return true;
    }
    KIV_LOG_AS(kSource, CLogger::ERROR,
               QStringLiteral(
                   "TaskSate value %1 read from vrserversettings/tasksettings namespace is invalid")
                   .arg(state),
               0);
    return false;
}

} // namespace

CQYTaskSettingsNS::CQYTaskSettingsNS()
{
    setClassName(QStringLiteral("CQYTaskSettingsNS"));
}

CQYTaskSettingsNS::CQYTaskSettingsNS(const CQYTaskSettingsNS &other) = default;

CQYTaskSettingsNS::~CQYTaskSettingsNS() = default;

CHIntent *CQYTaskSettingsNS::clone() const
{
    return new CQYTaskSettingsNS(*this);
}

CHIntent *CQYTaskSettingsNS::newInstance() const
{
    return new CQYTaskSettingsNS();
}

bool CQYTaskSettingsNS::validate(const HSharedPtr &record)
{
    // A null record counts as invalid, and no log line is written for it.
    return record && validate(*record);
}

bool CQYTaskSettingsNS::validate(const CHIntent &record)
{
    // Testing the kind first tells a missing or differently typed member, which fails, from an
    // empty list, which passes because the loop below never runs.
    if (record.memberKind(QStringLiteral("TaskSettings")) != CHIntent::HIntentListMember) {
        KIV_LOG_AS(kSource, CLogger::WARN,
                   QStringLiteral(
                       "Unable to read TaskSettings from vrserversettings/tasksettings namespace"),
                   0);
        return false;
    }
    bool ok = false;
    const HIntentList items = record.getHIntentList(QStringLiteral("TaskSettings"), ok);
    bool valid = true;
    // validateItem stands left of && so that it runs even after a failure: with items bad, good,
    // bad, all three are checked, both bad ones can log their cause, and the result stays false.
    for (const HSharedPtr &item : items)
        valid = validateItem(item) && valid;
    return valid;
}
