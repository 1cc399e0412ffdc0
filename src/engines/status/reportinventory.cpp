// The inventory section: what the last stage or deploy found, from the
// local system-inventory document.
#include "report.h"

#include "rest/kivmetadatainterface.h"

#include "global.h"
#include "logger.h"

#include <charconv>

#define REPORT_LOG(level, message) KIV_LOG_AS(CReport::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kInventory = QStringLiteral("CSystemInventory");

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

// The ok flag is dropped: callers that must tell a missing member from an empty one ask hasMember
// first.
QString text(const CHIntent &record, const QString &name)
{
    bool ok = false;
    return record.getString(name, ok);
}

// A list read from the local document is a copy of the report's own: the
// summary holds its records as they are instead of cloning them again.
void holdList(CHIntent &summary, const QString &name, const HIntentList &records)
{
    // Storing an empty list creates the member, whose value is then overwritten in place; member()
    // is dereferenced unchecked below, so a refused member has to return here.
    if (!summary.setHIntentList(name, HIntentList(), false))
        return;
    HIntentList held;
    held.reserve(records.size());
    for (const HSharedPtr &record : records) {
        if (!record)
            continue;
        record->setParent(&summary);
        held << record;
    }
    *summary.member(name) = QVariant::fromValue(held);
}

// These constants must stay above kLabels, which copies them while the file's globals are
// initialised from top to bottom.
const QString kFileName = QStringLiteral("ComponentFileName");
const QString kName = QStringLiteral("ComponentName");
const QString kType = QStringLiteral("ComponentType");
const QString kResult = QStringLiteral("DeploymentResult");
const QString kInstalled = QStringLiteral("InstalledVersion");
const QString kPrevious = QStringLiteral("PreviousInstalledVersion");
const QString kReboot = QStringLiteral("RebootRequired");
const QString kBaseline = QStringLiteral("VersionInBaseline");

// The members the component blocks read, in the order of kLabels.
enum Member { FileName, Name, Result, Installed, Previous, Baseline, Reboot, Type };

// Indexed by Member, so entries and enumerators must keep the same order: kLabels[Baseline] has to
// be the kBaseline label.
const CReport::FilledLabel kLabels[] = {
    CReport::FilledLabel(kFileName), CReport::FilledLabel(kName),
    CReport::FilledLabel(kResult),   CReport::FilledLabel(kInstalled),
    CReport::FilledLabel(kPrevious), CReport::FilledLabel(kBaseline),
    CReport::FilledLabel(kReboot),   CReport::FilledLabel(kType)};

// Follows the order of kLabels, and with it Member, so that the number passed to the list view's
// text call names the same member there. Built once, on the first call.
const std::vector<std::string> &componentMembers()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const CReport::FilledLabel &label : kLabels)
            all.push_back(label.key);
        return all;
    }();
    return names;
}

} // namespace

// The records a block prints: converted records, or the document's list
// read in place. A member's text comes as the record's getString gives it.
class CReport::Components
{
public:
    // Keeps a pointer, not a copy: the list or view must outlive this object. Exactly one of the
    // two pointers is set, and it decides where size and text read from.
    explicit Components(const HIntentList &records) : mp_records(&records) {}
    explicit Components(const CMetadataListView &view) : mp_view(&view) {}

    int size() const { return mp_records ? mp_records->size() : mp_view->size(); }
    bool isNull(int index) const { return mp_records && !mp_records->at(index); }
    // False when record INDEX lacks the member WHICH (a Member).
    bool text(int index, int which, CMetadataListView::Text &value) const
    {
        if (mp_view)
            return mp_view->text(index, which, value);
        // begin must be null for text to be read, as displayLine tests it first.
        value.begin = value.end = nullptr;
        const HSharedPtr &record = mp_records->at(index);
        const QVariant *member = record ? record->member(kLabels[which].name) : nullptr;
        if (!member)
            return false;
        // A string member is taken without a conversion. One that cannot become text counts as
        // present but empty, so its line is still shown.
        if (member->userType() == QMetaType::QString)
            value.text = *static_cast<const QString *>(member->constData());
        else
            value.text = member->canConvert<QString>() ? member->toString() : QString();
        return true;
    }
    // The text alone, empty when the record lacks the member.
    QString text(int index, int which) const
    {
        CMetadataListView::Text value;
        if (!text(index, which, value))
            return QString();
        return value.begin ? QString::fromUtf8(value.begin, int(value.end - value.begin))
                           : value.text;
    }

private:
    const HIntentList *mp_records = nullptr;
    const CMetadataListView *mp_view = nullptr;
};

// Copies the wanted members of the stored inventory into mp_inventory in the form the display step
// reads: flags as Yes or No, counts as numbers, lists as records or as m_componentView. Returns
// true if a count or at least one flag was stored; false makes generate leave the section out.
bool CReport::buildInventorySummary(bool deployResults)
{
    mp_inventory = HSharedPtr(new CHIntent(QStringLiteral("CReportInventory")));
    m_componentView = CMetadataListView();
    CHIntent &summary = *mp_inventory;
    auto present = [this](const char *member) {
        if (mp_state->hasMember(kInventory, QLatin1String(member)))
            return true;
        REPORT_LOG(CLogger::INFO, QStringLiteral("Field %1 does not exist in %2 namespace")
                                      .arg(QLatin1String(member), kInventory));
        return false;
    };
    auto boolean = [this](const char *member) {
        return yesNo(mp_state->getBool(kInventory, QLatin1String(member)));
    };
    bool anyFlag = false;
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
        // A stored count of 0 still makes the section appear, but the counts by type and the
        // component list are then not read.
        if (count > 0) {
            for (const char *member :
                 {"SoftwareAndDriverComponentCount", "FirmwareComponentCount"}) {
                if (present(member))
                    summary.setInt(QLatin1String(member),
                                   mp_state->getInt(kInventory, QLatin1String(member)));
            }
            if (present("ComponentInventory")) {
                // Printing takes only texts: the list in place where the
                // document allows, records otherwise.
                m_componentView = mp_state->getRecordListView(
                    kInventory, QStringLiteral("ComponentInventory"), componentMembers());
                // Either the view or the summary's list is filled, not both; displayInventory
                // picks the source by the same isNull test.
                if (m_componentView.isNull())
                    holdList(
                        summary, QStringLiteral("ComponentInventory"),
                        mp_state->getHIntentList(kInventory, QStringLiteral("ComponentInventory")));
            }
        }
    }
    // hasMember rather than present: the loop above has already logged a missing flag. The list
    // does not affect the result, because this flag's presence has set anyFlag.
    if (mp_state->hasMember(kInventory, QStringLiteral("HasFailedDependencies")) &&
        mp_state->getBool(kInventory, QStringLiteral("HasFailedDependencies")) &&
        present("FailedDependencyComponents"))
        holdList(
            summary, QStringLiteral("FailedDependencyComponents"),
            mp_state->getHIntentList(kInventory, QStringLiteral("FailedDependencyComponents")));
    return hasCount || anyFlag;
}

// Needs buildInventorySummary to have run with the same deployResults, since it reads mp_inventory
// unchecked. A member the summary lacks prints no line.
void CReport::displayInventory(bool deployResults)
{
    const CHIntent &summary = *mp_inventory;
    // The header names the results it shows: every stored inventory holds
    // "IsInstallerSuccess", so its presence cannot tell a stage from a deploy.
    const QString rule =
        deployResults ? QString(20, QLatin1Char('-')) : QString(71, QLatin1Char('-'));
    // The rule is as long as the title below it, 20 or 71 characters. The newlines at both ends
    // leave a blank line before and after the header.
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
    // No stored count leaves count at 0, so both cases end here, before the component blocks and
    // the failed dependencies.
    if (count <= 0)
        return;

    const bool direct =
        mp_state->getBool(QStringLiteral("CKIVSettingsData"), QStringLiteral("DirectDeploy"));
    qint32 softwareCount = 0, firmwareCount = 0;
    if (!direct) {
        for (const char *member : {"SoftwareAndDriverComponentCount", "FirmwareComponentCount"}) {
            if (!summary.hasMember(QLatin1String(member)))
                continue;
            // Kept in softwareCount or firmwareCount by the first letter of the name, S or F; the
            // two decide below which blocks are printed.
            const qint32 n = summary.getInt(QLatin1String(member), ok);
            displayLine(QLatin1String(member), QString::number(n), false);
            (member[0] == 'S' ? softwareCount : firmwareCount) = n;
        }
    }
    if (!m_componentView.isNull() || summary.hasMember(QStringLiteral("ComponentInventory"))) {
        // Named rather than passed on directly, because Components keeps a pointer to it. It goes
        // unused when the view is the source.
        const HIntentList records =
            summary.getHIntentList(QStringLiteral("ComponentInventory"), ok);
        const Components components =
            m_componentView.isNull() ? Components(records) : Components(m_componentView);
        if (mp_state->getBool(QStringLiteral("CKIVSettingsData"), QStringLiteral("DirectDeploy"))) {
            printComponents(QStringLiteral("Components"), components, nullptr, deployResults,
                            false);
        } else {
            // Records are grouped by their ComponentType, but whether a block appears depends on
            // the stored count: with FirmwareComponentCount missing or 0 the firmware title and
            // records are left out.
            std::vector<int> software, firmware;
            groupComponents(components, software, firmware);
            if (softwareCount > 0)
                printComponents(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS"), components,
                                &software, deployResults, true);
            if (firmwareCount > 0)
                printComponents(QStringLiteral("FIRMWARE COMPONENTS"), components, &firmware,
                                deployResults, true);
        }
    }
    const HIntentList failed =
        summary.getHIntentList(QStringLiteral("FailedDependencyComponents"), ok);
    if (!ok || failed.isEmpty())
        return;
    printLine(QStringLiteral("\n%1\n").arg(QStringLiteral("FAILED DEPENDENCY COMPONENTS")));
    int number = 0;
    for (const HSharedPtr &record : failed) {
        // The number is used up before the null check, so a null record leaves a bare heading.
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
            // The reason is a comma-separated list, shown one part per line: "libA,libB" gives two
            // lines whose label is 30 spaces, which displayLine fills with 10 dots to the width of
            // 40. Parts are not trimmed, so a blank after a comma stays.
            const QStringList parts =
                text(*record, QStringLiteral("ReasonForFailedDependency")).split(QLatin1Char(','));
            for (const QString &part : parts)
                displayLine(QString(30, QLatin1Char(' ')), part, false);
        }
    }
}

void CReport::displayComponents(const QString &title, const HIntentList &components,
                                bool deployResults, bool everyLine)
{
    printComponents(title, Components(components), nullptr, deployResults, everyLine);
}

// Prints a title and one numbered block per record, in the sequence of order when it is given.
// Numbers restart at 1 for each title: with order {2, 5}, "Component 1)" shows record 2 and
// "Component 2)" record 5.
void CReport::printComponents(const QString &title, const Components &components,
                              const std::vector<int> *order, bool deployResults, bool everyLine)
{
    printLine(QStringLiteral("\n%1").arg(title));
    const int count = order ? int(order->size()) : components.size();
    CMetadataListView::Text value;
    const CMetadataListView::Text empty;
    for (int number = 1; number <= count; ++number) {
        const int index = order ? (*order)[size_t(number - 1)] : number - 1;
        if (m_writeToFile) {
            if (m_fd >= 0) {
                // "\nComponent N)\n" and its newline.
                char line[32] = "\nComponent ";
                // The prefix takes 11 characters and 3 are held back at the end, leaving 18 for
                // the digits; an int needs at most 10 here, so ")" and the newline fit.
                char *end = std::to_chars(line + 11, line + sizeof line - 3, number).ptr;
                *end++ = ')';
                *end++ = '\n';
                m_pending.append(line, size_t(end - line));
                // Adds the second newline, giving the blank line that the console text gets from
                // printLine.
                endFileLine();
            }
        } else {
            printLine(QStringLiteral("\nComponent ") + QString::number(number) +
                      QStringLiteral(")\n"));
        }
        if (components.isNull(index))
            continue;
        auto line = [&](int which) {
            if (components.text(index, which, value))
                displayLine(kLabels[which], value);
            else if (everyLine)
                displayLine(kLabels[which], empty);
        };
        line(FileName);
        line(Name);
        if (deployResults)
            line(Result);
        line(Installed);
        if (deployResults)
            line(Previous);
        // The baseline version is left out when empty, even with everyLine. Both forms of value
        // need their own test: equal begin and end for bytes, isEmpty for text.
        if (components.text(index, Baseline, value) &&
            (value.begin ? value.begin != value.end : !value.text.isEmpty()))
            displayLine(kLabels[Baseline], value);
        line(Reboot);
    }
}

// Sorts positions, not records, so no record is copied and the list's order is kept inside each
// group. Null records and those of another type go into neither, so the two groups can hold fewer
// entries than the list.
void CReport::groupComponents(const Components &components, std::vector<int> &softwareAndDrivers,
                              std::vector<int> &firmware)
{
    CMetadataListView::Text value;
    softwareAndDrivers.reserve(size_t(components.size()));
    firmware.reserve(size_t(components.size()));
    for (int index = 0; index < components.size(); ++index) {
        if (components.isNull(index))
            continue;
        // The comparison ignores case, so "Driver" and "DRIVER" both count as software.
        const auto is = [&value](const char *type) {
            const QLatin1String wanted(type);
            // ASCII bytes compare as the text they are; anything else as
            // the text it decodes to.
            if (value.begin && value.length == int(value.end - value.begin))
                return value.length == wanted.size() &&
                       QLatin1String(value.begin, value.length)
                               .compare(wanted, Qt::CaseInsensitive) == 0;
            const QString text = value.begin
                                     ? QString::fromUtf8(value.begin, int(value.end - value.begin))
                                     : value.text;
            return text.compare(wanted, Qt::CaseInsensitive) == 0;
        };
        // value outlives the loop turn, so without this reset a record lacking a type could be
        // grouped by the type of the one before it.
        if (!components.text(index, Type, value)) {
            value.begin = value.end = nullptr;
            value.text.clear();
        }
        const bool isSoftware = is("software") || is("driver");
        const bool isFirmware = is("firmware");
        if (!isSoftware && !isFirmware) {
            REPORT_LOG(CLogger::INFO,
                       QStringLiteral("Component %1 is not Software or Driver or Firmware")
                           .arg(components.text(index, FileName)));
            continue;
        }
        (isSoftware ? softwareAndDrivers : firmware).push_back(index);
    }
}

// Uses the same grouping as the printed report but gives back new records. Results are appended:
// lists that already have entries keep them.
void CReport::splitComponentsByType(const HIntentList &components, HIntentList &softwareAndDrivers,
                                    HIntentList &firmware)
{
    std::vector<int> software, other;
    groupComponents(Components(components), software, other);
    // A copy holds every line's member as text, a missing one empty.
    const auto copies = [&components](const std::vector<int> &indexes, HIntentList &into) {
        for (const int index : indexes) {
            // groupComponents skips null records, so the record can be dereferenced unchecked.
            const HSharedPtr &record = components.at(index);
            HSharedPtr copy(new CHIntent(record->className()));
            // ComponentType is not among the seven members copied, so a copy given to
            // groupComponents would land in neither group.
            for (const QString *member :
                 {&kFileName, &kName, &kResult, &kInstalled, &kPrevious, &kReboot, &kBaseline})
                copy->setString(*member, text(*record, *member));
            into << copy;
        }
    };
    copies(software, softwareAndDrivers);
    copies(other, firmware);
}
