// The inventory section: what the last stage or deploy found, from the
// local system-inventory document.
#include "report.h"

#include "kivmetadatainterface.h"

#include "global.h"
#include "logger.h"

#define REPORT_LOG(level, message) KIV_LOG_AS(CReport::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kInventory = QStringLiteral("CSystemInventory");

// The summary keeps flags as these words, so displayInventory reads them back as text and not as
// booleans.
QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

// Drops the ok flag, so a caller cannot tell a missing member from an empty one; memberText keeps
// that difference.
QString text(const CHIntent &record, const QString &name)
{
    bool ok = false;
    return record.getString(name, ok);
}

// Whether the record has the member and, when it has, its text (as
// getString reads it) in one look-up.
bool memberText(const CHIntent &record, const QString &name, QString &value)
{
    // When the member is missing, value is left as it was, so callers must test the result before
    // using it. A member that cannot be converted to text still counts as present and gives an
    // empty string.
    const QVariant *member = record.member(name);
    if (!member)
        return false;
    value = member->canConvert<QString>() ? member->toString() : QString();
    return true;
}

// A list read from the local document is a copy of the report's own: the
// summary holds its records as they are instead of cloning them again.
void holdList(CHIntent &summary, const QString &name, const HIntentList &records)
{
    // Storing an empty list first creates the member, so that the look-up at the end has an entry
    // whose value can be replaced by the real records. If the member cannot be created, nothing is
    // held and no record gets a new parent.
    if (!summary.setHIntentList(name, HIntentList(), false))
        return;
    HIntentList held;
    held.reserve(records.size());
    for (const HSharedPtr &record : records) {
        // Null records are dropped here, so the held list can be shorter than the one read.
        if (!record)
            continue;
        // The held list shares its objects with the list passed in, so the new parent shows
        // through both.
        record->setParent(&summary);
        held << record;
    }
    *summary.member(name) = QVariant::fromValue(held);
}

// displayComponents uses these names both for the look-up and as the printed label, so changing
// one alters the report's text as well as the member that is read.
const QString kFileName = QStringLiteral("ComponentFileName");
const QString kName = QStringLiteral("ComponentName");
const QString kType = QStringLiteral("ComponentType");
const QString kResult = QStringLiteral("DeploymentResult");
const QString kInstalled = QStringLiteral("InstalledVersion");
const QString kPrevious = QStringLiteral("PreviousInstalledVersion");
const QString kReboot = QStringLiteral("RebootRequired");
const QString kBaseline = QStringLiteral("VersionInBaseline");

} // namespace

// Fills a fresh mp_inventory from mp_state and must run before displayInventory, which
// dereferences it. The result is true when ComponentCount or at least one of the flags was stored,
// even if the count is 0 or the flag is false; it is false when there is nothing to report.
bool CReport::buildInventorySummary(bool deployResults)
{
    mp_inventory = HSharedPtr(new CHIntent(QStringLiteral("CReportInventory")));
    CHIntent &summary = *mp_inventory;
    auto present = [this](const char *member) {
        if (mp_state->hasMember(kInventory, QLatin1String(member)))
            return true;
        REPORT_LOG(CLogger::INFO, QStringLiteral("Field %1 does not exist in %2 namespace")
                                      .arg(QLatin1String(member), kInventory));
        return false;
    };
    // Called only after present() has confirmed the member, because the "Yes" or "No" it returns
    // cannot show that the flag was missing.
    auto boolean = [this](const char *member) {
        return yesNo(mp_state->getBool(kInventory, QLatin1String(member)));
    };
    bool anyFlag = false;
    // For a stage these two members stay out of the summary even when they are stored.
    if (deployResults) {
        if (present("IsInstallerSuccess")) {
            summary.setString(QStringLiteral("IsInstallerSuccess"), boolean("IsInstallerSuccess"));
            anyFlag = true;
        }
        if (present("NodeStatus")) {
            summary.setString(QStringLiteral("NodeStatus"),
                              mp_state->getString(kInventory, QStringLiteral("NodeStatus")));
            anyFlag = true;
        }
    }
    for (const char *member :
         {"HasFailedDependencies", "HasOmittedComponents", "RebootRequiredAfterDeploy"}) {
        if (present(member)) {
            summary.setString(QLatin1String(member), boolean(member));
            anyFlag = true;
        }
    }
    const bool hasCount = present("ComponentCount");
    if (hasCount) {
        const qint32 count = mp_state->getInt(kInventory, QStringLiteral("ComponentCount"));
        summary.setInt(QStringLiteral("ComponentCount"), count);
        // With a count of 0 the summary gets the count itself but neither the counts by type nor
        // the component list.
        if (count > 0) {
            for (const char *member :
                 {"SoftwareAndDriverComponentCount", "FirmwareComponentCount"}) {
                if (present(member))
                    summary.setInt(QLatin1String(member),
                                   mp_state->getInt(kInventory, QLatin1String(member)));
            }
            if (present("ComponentInventory"))
                holdList(
                    summary, QStringLiteral("ComponentInventory"),
                    mp_state->getHIntentList(kInventory, QStringLiteral("ComponentInventory")));
        }
    }
    // The flag is tested with hasMember and not present(), since the loop above has already logged
    // it if it is missing. The list is held only when the flag is true, so a list stored beside a
    // false flag stays out of the report.
    if (mp_state->hasMember(kInventory, QStringLiteral("HasFailedDependencies")) &&
        mp_state->getBool(kInventory, QStringLiteral("HasFailedDependencies")) &&
        present("FailedDependencyComponents"))
        holdList(
            summary, QStringLiteral("FailedDependencyComponents"),
            mp_state->getHIntentList(kInventory, QStringLiteral("FailedDependencyComponents")));
    return hasCount || anyFlag;
}

// Prints the summary left in mp_inventory by buildInventorySummary, which should have been called
// with the same deployResults; only the DirectDeploy setting is still read from mp_state. It
// prints the header, the flags, the counts, the components and last the failed dependencies.
void CReport::displayInventory(bool deployResults)
{
    const CHIntent &summary = *mp_inventory;
    // The header names the results it shows: every stored inventory holds
    // "IsInstallerSuccess", so its presence cannot tell a stage from a deploy.
    const QString rule =
        deployResults ? QString(20, QLatin1Char('-')) : QString(71, QLatin1Char('-'));
    // The rule is as wide as the title it frames: 20 dashes for the 20 characters of "[ INVENTORY
    // REPORT ]", 71 for the longer staging title. A change to either title needs its width changed
    // too.
    printLine(QLatin1Char('\n') + rule);
    printLine(deployResults
                  ? QStringLiteral("[ INVENTORY REPORT ]")
                  : QStringLiteral(
                        "[ INVENTORY REPORT ] <The report is based on the staging results alone>"));
    printLine(rule + QLatin1Char('\n'));

    bool ok = false;
    qint32 count = 0;
    if (summary.hasMember(QStringLiteral("ComponentCount"))) {
        count = summary.getInt(QStringLiteral("ComponentCount"), ok);
        displayLine(QStringLiteral("ComponentCount"), QString::number(count), false);
    }
    // A member missing from the summary prints no line at all, not an empty one.
    auto line = [this, &summary](const char *member) {
        if (summary.hasMember(QLatin1String(member)))
            displayLine(QLatin1String(member), text(summary, QLatin1String(member)), false);
    };
    line("HasFailedDependencies");
    line("HasOmittedComponents");
    if (deployResults) {
        line("IsInstallerSuccess");
        line("NodeStatus");
    }
    line("RebootRequiredAfterDeploy");
    // count is still 0 when ComponentCount is missing, so a missing count ends the report here
    // just as a stored 0 does.
    if (count <= 0)
        return;

    const bool direct =
        mp_state->getBool(QStringLiteral("CKIVSettingsData"), QStringLiteral("DirectDeploy"));
    qint32 softwareCount = 0, firmwareCount = 0;
    // A direct deploy lists its components in one group, so the counts by type are neither printed
    // nor needed.
    if (!direct) {
        for (const char *member : {"SoftwareAndDriverComponentCount", "FirmwareComponentCount"}) {
            if (!summary.hasMember(QLatin1String(member)))
                continue;
            const qint32 n = summary.getInt(QLatin1String(member), ok);
            // The first letter tells the two names apart: "SoftwareAndDriverComponentCount" sets
            // softwareCount, "FirmwareComponentCount" sets firmwareCount. Another name added to
            // the loop would need a different test.
            displayLine(QLatin1String(member), QString::number(n), false);
            (member[0] == 'S' ? softwareCount : firmwareCount) = n;
        }
    }
    if (summary.hasMember(QStringLiteral("ComponentInventory"))) {
        const HIntentList components =
            summary.getHIntentList(QStringLiteral("ComponentInventory"), ok);
        if (mp_state->getBool(QStringLiteral("CKIVSettingsData"), QStringLiteral("DirectDeploy"))) {
            displayComponents(QStringLiteral("Components"), components, deployResults);
        } else {
            HIntentList software, firmware;
            groupComponents(components, software, firmware);
            // The stored counts, not the sizes of the groups, decide which sections appear: with
            // counts of 3 and 0 only the software section is printed. A count missing from the
            // summary stays 0 and hides its section.
            if (softwareCount > 0)
                displayComponents(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS"), software,
                                  deployResults, true);
            if (firmwareCount > 0)
                displayComponents(QStringLiteral("FIRMWARE COMPONENTS"), firmware, deployResults,
                                  true);
        }
    }
    // The summary has this list only if HasFailedDependencies was true and the list was stored;
    // otherwise the report ends here.
    const HIntentList failed =
        summary.getHIntentList(QStringLiteral("FailedDependencyComponents"), ok);
    if (!ok || failed.isEmpty())
        return;
    printLine(QStringLiteral("\n%1\n").arg(QStringLiteral("FAILED DEPENDENCY COMPONENTS")));
    int number = 0;
    for (const HSharedPtr &record : failed) {
        printLine(QStringLiteral("Component %1)\n").arg(++number));
        if (!record)
            continue;
        for (const char *member : {"ComponentFileName", "ComponentName", "VersionInBaseline"}) {
            if (record->hasMember(QLatin1String(member)))
                displayLine(QLatin1String(member), text(*record, QLatin1String(member)), false);
        }
        if (record->hasMember(QStringLiteral("ReasonForFailedDependency"))) {
            displayLine(
                QStringLiteral("ReasonForFailedDependency"),
                QStringLiteral("Following components or libraries are not installed on the system"),
                false);
            // Each part between commas gets its own line under a label of 30 blanks, so "a,b"
            // gives two lines below the introductory one. Blanks around a comma are kept, and an
            // empty reason still gives one line with no text.
            const QStringList parts =
                text(*record, QStringLiteral("ReasonForFailedDependency")).split(QLatin1Char(','));
            for (const QString &part : parts)
                displayLine(QString(30, QLatin1Char(' ')), part, false);
        }
    }
}

// With everyLine a member missing from a record is printed with an empty value, so the records of
// a section show the same lines; without it, as in the direct list, the line is left out. The
// deployment result and the previous version appear only for a deploy.
void CReport::displayComponents(const QString &title, const HIntentList &components,
                                bool deployResults, bool everyLine)
{
    printLine(QStringLiteral("\n%1").arg(title));
    int number = 0;
    QString value;
    for (const HSharedPtr &record : components) {
        // The number is printed before the null check, so a null record still takes its number and
        // shows a heading with no lines.
        printLine(QStringLiteral("\nComponent ") + QString::number(++number) +
                  QStringLiteral(")\n"));
        if (!record)
            continue;
        // value is one buffer reused for all members and records, and memberText does not clear it
        // when a member is missing. The empty line therefore passes a new QString; passing value
        // would repeat the text of an earlier member.
        auto line = [this, &record, &value, everyLine](const QString &member) {
            if (memberText(*record, member, value))
                displayLine(member, value, false);
            else if (everyLine)
                displayLine(member, QString(), false);
        };
        line(kFileName);
        line(kName);
        if (deployResults)
            line(kResult);
        line(kInstalled);
        if (deployResults)
            line(kPrevious);
        // The baseline version is printed only when it has text, even when everyLine is set.
        if (memberText(*record, kBaseline, value) && !value.isEmpty())
            displayLine(kBaseline, value, false);
        line(kReboot);
    }
}

// Sorts the records by ComponentType, ignoring case and keeping their order: "Driver" and
// "software" go to the first list, "FIRMWARE" to the second. The lists are appended to, not
// cleared, and share the record objects with the input. A null record is skipped silently; one
// with another type or none is logged and goes to neither list.
void CReport::groupComponents(const HIntentList &components, HIntentList &softwareAndDrivers,
                              HIntentList &firmware)
{
    for (const HSharedPtr &record : components) {
        if (!record)
            continue;
        const QString type = text(*record, kType);
        const bool isSoftware = type.compare(QLatin1String("software"), Qt::CaseInsensitive) == 0 ||
                                type.compare(QLatin1String("driver"), Qt::CaseInsensitive) == 0;
        const bool isFirmware = type.compare(QLatin1String("firmware"), Qt::CaseInsensitive) == 0;
        if (!isSoftware && !isFirmware) {
            REPORT_LOG(CLogger::INFO,
                       QStringLiteral("Component %1 is not Software or Driver or Firmware")
                           .arg(text(*record, kFileName)));
            continue;
        }
        (isSoftware ? softwareAndDrivers : firmware) << record;
    }
}

// Groups as groupComponents does but hands out new records, so a caller can change them without
// touching the originals. The copies are appended to whatever the two lists already hold.
void CReport::splitComponentsByType(const HIntentList &components, HIntentList &softwareAndDrivers,
                                    HIntentList &firmware)
{
    HIntentList software, other;
    groupComponents(components, software, other);
    // A copy holds every line's member as text, a missing one empty.
    const auto copies = [](const HIntentList &records, HIntentList &into) {
        for (const HSharedPtr &record : records) {
            // The copy keeps the class name but not ComponentType; the list it lands in tells the
            // type.
            HSharedPtr copy(new CHIntent(record->className()));
            for (const QString *member :
                 {&kFileName, &kName, &kResult, &kInstalled, &kPrevious, &kReboot, &kBaseline})
                copy->setString(*member, text(*record, *member));
            into << copy;
        }
    };
    copies(software, softwareAndDrivers);
    copies(other, firmware);
}
