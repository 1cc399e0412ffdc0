// What the engine reported, turned into the caller's system inventory
// record: the components of a dry run, the install details of a deploy run,
// the activation after a restart and the check that the staged component
// files are still there. Nothing here writes outside the record.
#include "vrruxadapter.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "systeminventory.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <climits>

namespace {

// Carries one list, ComponentInventory, through the stages of an update. The dry run creates it
// from the reported components; a deploy run then either merges its results into it by file name
// or rebuilds it from the install details; activation later turns results that waited for a
// restart into Success. The stages meet only in the record, so member names and result texts
// written by one must match what the next one reads. The presence check reads the same list and
// compares it with the engine directory.
const char *const kSource = "src/vrruxadapter";

#define ENGINE_LOG(level, message, auditKind) KIV_LOG_AS(kSource, level, message, auditKind)

const QString kComponentInventory = QStringLiteral("ComponentInventory");
const QString kFileName = QStringLiteral("ComponentFileName");
const QString kDeploymentResult = QStringLiteral("DeploymentResult");
const QString kNotInstalled = QStringLiteral("NotInstalled");
const QString kNoInventory =
    QStringLiteral("Failed to read ComponentInventory from systeminventory");

bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A null record, an unreadable member and an empty text all come back as an empty string, so
// callers cannot tell them apart.
QString text(const HSharedPtr &record, const QString &name)
{
    bool ok = false;
    const QString value = record ? record->getString(name, ok) : QString();
    return ok ? value : QString();
}

// Report values arrive as texts; a text that is not a whole number is
// absent, never 0 (which would read as a successful deploy).
qint64 integer(const HSharedPtr &record, const QString &name, bool &ok)
{
    // Cleared first so that the early returns report failure. Text is trimmed and must be a number
    // as a whole: " 12 " gives 12, while "12 files" gives MISSING_INTEGER with ok false.
    ok = false;
    if (!record)
        return CHIntent::MISSING_INTEGER;
    if (record->memberKind(name) == CHIntent::StringMember) {
        const qint64 value = text(record, name).trimmed().toLongLong(&ok);
        return ok ? value : CHIntent::MISSING_INTEGER;
    }
    if (record->memberKind(name) != CHIntent::LongLongMember)
        return CHIntent::MISSING_INTEGER;
    return record->getLongLong(name, ok);
}

// "true" or "1" (any case); everything else, absent included, is false.
bool flag(const HSharedPtr &record, const QString &name)
{
    if (!record)
        return false;
    if (record->memberKind(name) == CHIntent::BoolMember) {
        bool ok = false;
        return record->getBool(name, ok);
    }
    // Only the text form is trimmed and compared: " TRUE " and "1" are true, while "yes" and "2"
    // are false.
    const QString value = text(record, name).trimmed();
    return sameText(value, QStringLiteral("true")) || value == QLatin1String("1");
}

// An absent version and an empty one both become NotInstalled, so the inventory never shows a
// blank installed version.
QString versionText(const HSharedPtr &record, const QString &name)
{
    const QString value = text(record, name);
    return value.isEmpty() ? kNotInstalled : value;
}

// Unlike integer(), this does not parse texts. It is meant for sums, so an absent value counts as
// 0 instead of adding the MISSING_INTEGER marker to the total.
qint64 count(const HSharedPtr &record, const QString &name)
{
    bool ok = false;
    const qint64 value = record->getLongLong(name, ok);
    return ok && value != CHIntent::MISSING_INTEGER ? value : 0;
}

// Together with isFirmware() this sorts components into the two counters. A type that matches
// neither test is still listed but raises neither counter.
bool isSoftwareOrDriver(const QString &type)
{
    return sameText(type, QStringLiteral("Software")) || sameText(type, QStringLiteral("Driver"));
}

bool isFirmware(const QString &type)
{
    return sameText(type, QStringLiteral("Firmware"));
}

// Accepts both the short code and the full sentence, because DeploymentResult holds whatever text
// the report gave as ComponentReturnCode. A wording not listed here would never be turned into
// Success after a restart.
bool waitsForActivation(const QString &result)
{
    return sameText(result, QStringLiteral("SuccessRebootRequired")) ||
           sameText(result, QStringLiteral("Success, reboot required to activate new version"));
}

void copyInstallTimes(const HSharedPtr &from, const HSharedPtr &to)
{
    // A time or size the report lacks is written as an empty text, replacing what the entry held
    // before.
    for (const char *name : {"ComponentSize", "ComponentInstallTimeInSecs", "ComponentStartTime",
                             "ComponentEndTime"}) {
        const QString member = QString::fromLatin1(name);
        to->setString(member, text(from, member));
    }
}

bool storeFailedList(const HSharedPtr &record, const QStringList &failed)
{
    // With no failures the record is left untouched and this counts as success.
    if (failed.isEmpty())
        return true;
    const QString name = QStringLiteral("FailedComponents");
    const CHIntent::MemberKind kind = record->memberKind(name);
    // A member of another kind under this name is removed before the list is stored. If it cannot
    // be removed, nothing is written and the caller gets false.
    if (kind != CHIntent::NoMember && kind != CHIntent::StringListMember &&
        !record->removeMember(name))
        return false;
    return record->setStringList(name, failed);
}

} // namespace

// Returns 1 for a null record or when a list could not be stored, 80 when components failed
// signature verification, and otherwise 0. A storage failure wins over 80, as it is checked first.
int CVRRUXAdapter::getInventoryResults(const HSharedPtr &record)
{
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("In CVRRUXAdapter::getInventoryResults():%1\n").arg(""), 0);
    if (!record)
        return 1;
    // With nothing to install only ComponentCount is written; the status, the flags and the lists
    // in the record stay as they were.
    if (m_needsInstallComponents.isEmpty()) {
        record->setLongLong(QStringLiteral("ComponentCount"), 0);
        return 0;
    }
    HIntentList entries;
    int softwareAndDriverCount = 0;
    int firmwareCount = 0;
    bool rebootRequired = false;
    const HIntentList components = m_needsInstallComponents;
    if (!buildComponentInventory(components, entries, softwareAndDriverCount, firmwareCount,
                                 rebootRequired))
        return 0;

    record->setBool(QStringLiteral("HasFailedDependencies"), m_hasFailedDependencies);
    record->setBool(QStringLiteral("HasOmittedComponents"), m_hasOmittedComponents);
    record->setString(QStringLiteral("NodeStatus"), QStringLiteral("ReadyToDeploy"));
    record->setBool(QStringLiteral("RebootRequiredAfterDeploy"), rebootRequired);
    // Counts every entry, including types that are neither software, driver nor firmware. Five
    // entries with three Software, one Firmware and one of another type give 5, 3 and 1.
    record->setLongLong(QStringLiteral("ComponentCount"), entries.size());
    record->setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), softwareAndDriverCount);
    record->setLongLong(QStringLiteral("FirmwareComponentCount"), firmwareCount);
    bool stored = CSystemInventory::setRecordList(*record, kComponentInventory, entries);
    if (m_hasFailedDependencies)
        stored =
            CSystemInventory::setRecordList(*record, QStringLiteral("FailedDependencyComponents"),
                                            m_failedDependencyComponents) &&
            stored;
    const bool signatureFailed = !m_signatureFailedComponents.isEmpty();
    if (signatureFailed)
        stored = CSystemInventory::setRecordList(
                     *record, QStringLiteral("FailedDependencyVerificationFailedComponents"),
                     m_signatureFailedComponents) &&
                 stored;
    if (!stored) {
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to store the component lists in the system inventory"),
                   0);
        return 1;
    }
    return signatureFailed ? 80 : 0;
}

// Appends one entry for each non-null component. Both counters are reset here, but rebootRequired
// is only ever raised, so the caller has to pass it in as false.
bool CVRRUXAdapter::buildComponentInventory(const HIntentList &components, HIntentList &entries,
                                            int &softwareAndDriverCount, int &firmwareCount,
                                            bool &rebootRequired)
{
    softwareAndDriverCount = 0;
    firmwareCount = 0;
    for (const HSharedPtr &component : components) {
        if (!component)
            continue;
        HSharedPtr entry(new CHIntent(QStringLiteral("CHIntent")));
        entry->setString(kFileName, text(component, QStringLiteral("filename")));
        entry->setString(QStringLiteral("ComponentName"), text(component, QStringLiteral("name")));
        const QString type = text(component, QStringLiteral("typeofcomponent"));
        if (isSoftwareOrDriver(type))
            ++softwareAndDriverCount;
        else if (isFirmware(type))
            ++firmwareCount;
        entry->setString(QStringLiteral("ComponentType"), type);
        entry->setString(QStringLiteral("VersionInBaseline"),
                         text(component, QStringLiteral("version")));
        entry->setString(QStringLiteral("InstalledVersion"),
                         versionText(component, QStringLiteral("installedversion")));
        // The reported text is stored as it came; only "Yes" and "Required", in any case, raise
        // the flag for the whole node. One such component is enough.
        const QString reboot = text(component, QStringLiteral("reboot_required"));
        if (!rebootRequired && (sameText(reboot, QStringLiteral("Yes")) ||
                                sameText(reboot, QStringLiteral("Required"))))
            rebootRequired = true;
        entry->setString(QStringLiteral("RebootRequired"), reboot);
        entries.append(entry);
    }
    return true;
}

// Returns 1 before changing the record if the details file is missing or cannot be parsed. After
// that the return value comes from the node's return code, whatever the component section holds.
int CVRRUXAdapter::updateDeployResults(const HSharedPtr &record)
{
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("In CVRRUXAdapter::updateDeployResults():%1\n").arg(""), 0);
    if (!record)
        return 1;
    const QString path = getInstallDetailsFilePath(m_isRUX8OrLater);
    const QFileInfo info(path);
    if (!info.exists()) {
        ENGINE_LOG(CLogger::INFO, QStringLiteral("The %1 file does not exists.\n").arg(path), 0);
        return 1;
    }
    ENGINE_LOG(CLogger::INFO, QStringLiteral("Reading the report xml file %1\n").arg(path), 0);
    // The path may exist as a directory, so only a regular file is parsed; anything else takes the
    // same error path as unreadable XML.
    const HSharedPtr details = info.isFile() ? CHIntent::fromXmlFile(path) : HSharedPtr();
    if (!details) {
        ENGINE_LOG(CLogger::INFO, QStringLiteral("Error in reading the file %1\n").arg(path), 0);
        return 1;
    }

    record->setBool(QStringLiteral("IsInstallerSuccess"),
                    flag(details, QStringLiteral("IsInstallerSuccess")));
    record->setBool(QStringLiteral("HasOmittedComponents"),
                    flag(details, QStringLiteral("HasOmittedComponents")));
    bool ok = false;
    const qint64 nodeCode = integer(details, QStringLiteral("NodeReturnCode"), ok);
    // A code outside int's range matches no known code.
    const int code = ok && nodeCode >= INT_MIN && nodeCode <= INT_MAX
                         ? int(nodeCode)
                         : int(CHIntent::MISSING_INTEGER);
    record->setString(QStringLiteral("NodeStatus"), convertToZEVNodeStatus(code));
    const int result = validateCommandResponse(code);
    // A validated result of 3 is what marks the node as needing a restart, so this test depends on
    // the values validateCommandResponse returns.
    record->setBool(QStringLiteral("RebootRequiredAfterDeploy"), result == 3);
    // This count lasts only if the report has no ComponentResults member. Otherwise it is replaced
    // further down by a count taken from the record.
    const qint64 componentCount = integer(details, QStringLiteral("ComponentCount"), ok);
    if (ok)
        record->setLongLong(QStringLiteral("ComponentCount"), componentCount);

    bool present = false;
    HSharedPtr results = details->getHIntent(QStringLiteral("ComponentResults"), present);
    if (!details->hasMember(QStringLiteral("ComponentResults"))) {
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("ComponentResults section is empty in file %1").arg(path), 0);
        return result;
    }
    // One Component reads as a child record, several as a list.
    HIntentList installComponents;
    const QString component = QStringLiteral("Component");
    // A lone child is turned into a list so that the code below handles one form only. If the
    // conversion fails, results is dropped and the report is treated as having no components.
    if (present && results && results->memberKind(component) == CHIntent::HIntentMember &&
        !results->convertMemberToList(component))
        results.reset();
    if (present && results && results->memberKind(component) == CHIntent::HIntentListMember)
        installComponents = results->getHIntentList(component, present);
    if (installComponents.isEmpty()) {
        ENGINE_LOG(CLogger::INFO, QStringLiteral("No components found in %1\n").arg(path), 0);
    } else if (settingBool(KIVConst::NS_SETTINGS, QStringLiteral("DirectDeploy")) ||
               sameText(settingString(KIVConst::NS_VRKIV, QStringLiteral("OperationRequestor")),
                        QStringLiteral("Oxa Relay Pack"))) {
        // In this branch the inventory is rebuilt from the report alone, without looking at a list
        // stored earlier.
        buildDeployResults(installComponents, record);
        record->setBool(QStringLiteral("HasFailedDependencies"),
                        flag(details, QStringLiteral("HasFailedDependencies")));
        // The rebuilt entries have an empty ComponentType, so they cannot be divided into firmware
        // and software; both counts are set to 0 and only the total is kept.
        record->setLongLong(QStringLiteral("FirmwareComponentCount"), 0);
        record->setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), 0);
        // Read back from the record, so null components that were skipped while building are not
        // counted.
        record->setLongLong(QStringLiteral("ComponentCount"),
                            CSystemInventory::recordList(*record, kComponentInventory).size());
        return result;
    } else {
        (void)mergeDeployResults(installComponents, record);
    }
    // The total is the sum of the two typed counts, for example 2 firmware and 5 software or
    // driver components give 7. If no merge took place, the counts already in the record are used,
    // with absent ones as 0.
    record->setLongLong(QStringLiteral("ComponentCount"),
                        count(record, QStringLiteral("FirmwareComponentCount")) +
                            count(record, QStringLiteral("SoftwareAndDriverComponentCount")));
    return result;
}

// Updates the stored entries with the report's results, matching the report's ComponentName to the
// entry's ComponentFileName without regard to case. The stored list decides what is kept: a
// reported component without a stored entry is not added.
int CVRRUXAdapter::mergeDeployResults(const HIntentList &installComponents,
                                      const HSharedPtr &record)
{
    QHash<QString, HSharedPtr> byName;
    byName.reserve(installComponents.size());
    // If two reported components differ only in case or share a name, the later one replaces the
    // earlier in the hash.
    for (const HSharedPtr &component : installComponents)
        if (component)
            byName.insert(text(component, QStringLiteral("ComponentName")).toCaseFolded(),
                          component);

    const HIntentList stored = CSystemInventory::recordList(*record, kComponentInventory);
    if (stored.isEmpty()) {
        ENGINE_LOG(CLogger::ERROR, kNoInventory, 0);
        return 1;
    }
    const QString ownComponent = settingString(KIVConst::NS_VRKIV, QStringLiteral("KIVCompName"));
    HIntentList entries;
    entries.reserve(stored.size());
    QStringList failed;
    int softwareAndDriverCount = 0;
    int firmwareCount = 0;
    for (const HSharedPtr &original : stored) {
        if (!original)
            continue;
        // Changes are made on a clone and the finished list is stored in one go after the loop.
        const HSharedPtr entry(original->clone());
        const QString fileName = text(entry, kFileName);
        const QString type = text(entry, QStringLiteral("ComponentType"));
        // Counted before the lookup, so the totals cover all non-null stored entries, including
        // those the deploy run did not report.
        if (isSoftwareOrDriver(type))
            ++softwareAndDriverCount;
        else if (isFirmware(type))
            ++firmwareCount;
        const auto found = byName.constFind(fileName.toCaseFolded());
        if (found == byName.constEnd()) {
            // A stored component missing from the report is marked as not selected. The exception
            // is the one named by KIVCompName, whose entry keeps its earlier DeploymentResult.
            if (ownComponent.isEmpty() || !sameText(fileName, ownComponent))
                entry->setString(kDeploymentResult,
                                 QStringLiteral("ComponentNotSelectedForDeploy"));
            entries.append(entry);
            continue;
        }
        const HSharedPtr &component = found.value();
        entry->setString(QStringLiteral("PreviousInstalledVersion"),
                         versionText(component, QStringLiteral("PreviousVersion")));
        entry->setString(QStringLiteral("InstalledVersion"),
                         versionText(component, QStringLiteral("InstalledVersion")));
        const bool success = flag(component, QStringLiteral("IsComponentSuccess"));
        if (!success)
            failed << fileName;
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("Component %1 IsComponentSuccess flag is %2")
                       .arg(fileName)
                       .arg(success ? 1 : 0),
                   0);
        // updateActivationResults later compares this text with the waiting-for-restart wordings,
        // so it must be stored unchanged.
        entry->setString(kDeploymentResult, text(component, QStringLiteral("ComponentReturnCode")));
        copyInstallTimes(component, entry);
        entries.append(entry);
    }
    if (!CSystemInventory::setRecordList(*record, kComponentInventory, entries) ||
        !storeFailedList(record, failed))
        return 1;
    // The typed counts are written only once both lists are stored; the caller then adds them up
    // for ComponentCount.
    record->setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), softwareAndDriverCount);
    record->setLongLong(QStringLiteral("FirmwareComponentCount"), firmwareCount);
    return 0;
}

// Replaces the inventory with entries made from the report. Null components are skipped, and
// components that did not succeed are also gathered by name for FailedComponents.
void CVRRUXAdapter::buildDeployResults(const HIntentList &installComponents,
                                       const HSharedPtr &record)
{
    HIntentList entries;
    entries.reserve(installComponents.size());
    QStringList failed;
    for (const HSharedPtr &component : installComponents) {
        if (!component)
            continue;
        HSharedPtr entry(new CHIntent(QStringLiteral("CHIntent")));
        const QString name = text(component, QStringLiteral("ComponentName"));
        entry->setString(kFileName, name);
        // The names shift by one place: the report's ComponentName is the file name here, and its
        // ComponentDescription becomes the entry's ComponentName.
        entry->setString(QStringLiteral("ComponentName"),
                         text(component, QStringLiteral("ComponentDescription")));
        entry->setString(QStringLiteral("InstalledVersion"),
                         versionText(component, QStringLiteral("InstalledVersion")));
        entry->setString(QStringLiteral("PreviousInstalledVersion"),
                         versionText(component, QStringLiteral("PreviousVersion")));
        bool ok = false;
        const qint64 resultCode = integer(component, QStringLiteral("ResultCode"), ok);
        // Only a readable ResultCode of exactly 1 gives "Yes"; an absent code, a non-numeric text
        // or another number gives "No".
        entry->setString(QStringLiteral("RebootRequired"),
                         ok && resultCode == 1 ? QStringLiteral("Yes") : QStringLiteral("No"));
        const bool success = flag(component, QStringLiteral("IsComponentSuccess"));
        if (!success)
            failed << name;
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("Component %1 IsComponentSuccess flag is %2")
                       .arg(name)
                       .arg(success ? 1 : 0),
                   0);
        entry->setString(kDeploymentResult, text(component, QStringLiteral("ComponentReturnCode")));
        entry->setString(QStringLiteral("ComponentType"), QString());
        entry->setString(QStringLiteral("VersionInBaseline"), QString());
        entries.append(entry);
    }
    // There is no return value, so a failure to store shows up only in the log.
    if (!CSystemInventory::setRecordList(*record, kComponentInventory, entries) ||
        !storeFailedList(record, failed))
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to store the component lists in the system inventory"),
                   0);
}

// Marks components as done after a restart. With markAll or in offline mode every waiting entry is
// changed; otherwise those named in m_pendingComponentNames keep their result.
int CVRRUXAdapter::updateActivationResults(const HSharedPtr &record, bool markAll)
{
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("In CVRRUXAdapter::updateActivationResults():%1\n").arg(""), 0);
    if (!record)
        return 1;
    // Written before the inventory is read, so the node status does not depend on what the entries
    // hold.
    record->setString(QStringLiteral("NodeStatus"), QStringLiteral("Success"));
    const HIntentList stored = CSystemInventory::recordList(*record, kComponentInventory);
    if (stored.isEmpty()) {
        ENGINE_LOG(CLogger::INFO, kNoInventory, 0);
        return 1;
    }
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("Component Inventory is getting updated after activation\n"), 0);
    const bool all = markAll || m_isOffline;
    // This lookup is case-sensitive, unlike the folded name lookups in the merge and in
    // compareComponents, so pending names must be spelled exactly like ComponentFileName.
    const QSet<QString> pending(m_pendingComponentNames.cbegin(), m_pendingComponentNames.cend());
    HIntentList entries;
    entries.reserve(stored.size());
    int changed = 0;
    for (const HSharedPtr &original : stored) {
        if (!original)
            continue;
        const HSharedPtr entry(original->clone());
        // An entry with "SuccessRebootRequired" whose file name is not pending becomes "Success".
        // Entries with another result, such as a failure, are carried over unchanged.
        if (waitsForActivation(text(entry, kDeploymentResult)) &&
            (all || !pending.contains(text(entry, kFileName)))) {
            entry->setString(kDeploymentResult, QStringLiteral("Success"));
            ++changed;
        }
        entries.append(entry);
    }
    // When all entries were to be marked, finding none that waited is reported as 1 and nothing is
    // stored. In the selective case no change is acceptable, and the list is stored with 0 as the
    // result.
    if (all && changed == 0)
        return 1;
    if (!CSystemInventory::setRecordList(*record, kComponentInventory, entries))
        return 1;
    return 0;
}

// The result is true when something is missing, not when everything matches. A null record or an
// empty inventory also gives true, because there is nothing to confirm.
bool CVRRUXAdapter::compareComponents(const HSharedPtr &record, const QStringList &exclusions)
{
    ENGINE_LOG(CLogger::INFO, QStringLiteral("In CVRRUXAdapter::compareComponents():%1\n").arg(""),
               0);
    const HIntentList entries =
        record ? CSystemInventory::recordList(*record, kComponentInventory) : HIntentList();
    if (entries.isEmpty()) {
        ENGINE_LOG(CLogger::INFO, kNoInventory, 0);
        return true;
    }
    ENGINE_LOG(CLogger::INFO, QStringLiteral("Getting component names from the system inventory"),
               0);
    // Holds the names directly inside the engine directory, hidden ones and subdirectories
    // included, but does not descend into them. If the directory cannot be listed the set is
    // empty, and the first entry not excluded counts as missing.
    QSet<QString> present;
    for (const QString &name :
         QDir(m_engineDirectory)
             .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        present.insert(name.toCaseFolded());
    QSet<QString> excluded;
    for (const QString &name : exclusions)
        excluded.insert(name.toCaseFolded());
    for (const HSharedPtr &entry : entries) {
        const QString fileName = text(entry, kFileName);
        ENGINE_LOG(CLogger::INFO, QStringLiteral("component names :%1\n").arg(fileName), 0);
        // Exclusions are tested before presence, so an excluded component may be absent from the
        // directory without affecting the result.
        if (excluded.contains(fileName.toCaseFolded())) {
            ENGINE_LOG(CLogger::INFO,
                       QStringLiteral("Skipping component since it is present in exclusion list\n"),
                       0);
            continue;
        }
        // An entry without a file name cannot be looked up and counts as missing. The first
        // missing component ends the search, so later ones are not logged.
        if (fileName.isEmpty() || !present.contains(fileName.toCaseFolded())) {
            ENGINE_LOG(CLogger::INFO,
                       QStringLiteral("one or more components are missing in staging directory\n"),
                       0);
            return true;
        }
    }
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("all the components are present in staging directory\n"), 0);
    return false;
}
