// The inventory section: what the last stage or deploy found, from the
// local system-inventory document.
#include "report.h"

#include "kivmetadatainterface.h"

#include "global.h"
#include "logger.h"

#define REPORT_LOG(level, message) KIV_LOG_AS(CReport::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kInventory = QStringLiteral("CSystemInventory");

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

QString text(const CHIntent &record, const QString &name)
{
    bool ok = false;
    return record.getString(name, ok);
}

} // namespace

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
        if (count > 0) {
            for (const char *member :
                 {"SoftwareAndDriverComponentCount", "FirmwareComponentCount"}) {
                if (present(member))
                    summary.setInt(QLatin1String(member),
                                   mp_state->getInt(kInventory, QLatin1String(member)));
            }
            if (present("ComponentInventory"))
                summary.setHIntentList(
                    QStringLiteral("ComponentInventory"),
                    mp_state->getHIntentList(kInventory, QStringLiteral("ComponentInventory")),
                    false);
        }
    }
    if (mp_state->hasMember(kInventory, QStringLiteral("HasFailedDependencies")) &&
        mp_state->getBool(kInventory, QStringLiteral("HasFailedDependencies")) &&
        present("FailedDependencyComponents"))
        summary.setHIntentList(
            QStringLiteral("FailedDependencyComponents"),
            mp_state->getHIntentList(kInventory, QStringLiteral("FailedDependencyComponents")),
            false);
    return hasCount || anyFlag;
}

void CReport::displayInventory(bool deployResults)
{
    const CHIntent &summary = *mp_inventory;
    // The header names the results it shows: every stored inventory holds
    // "IsInstallerSuccess", so its presence cannot tell a stage from a deploy.
    const QString rule =
        deployResults ? QString(20, QLatin1Char('-')) : QString(71, QLatin1Char('-'));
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
    if (count <= 0)
        return;

    const bool direct =
        mp_state->getBool(QStringLiteral("CKIVSettingsData"), QStringLiteral("DirectDeploy"));
    qint32 softwareCount = 0, firmwareCount = 0;
    if (!direct) {
        for (const char *member : {"SoftwareAndDriverComponentCount", "FirmwareComponentCount"}) {
            if (!summary.hasMember(QLatin1String(member)))
                continue;
            const qint32 n = summary.getInt(QLatin1String(member), ok);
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
            splitComponentsByType(components, software, firmware);
            if (softwareCount > 0)
                displayComponents(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS"), software,
                                  deployResults);
            if (firmwareCount > 0)
                displayComponents(QStringLiteral("FIRMWARE COMPONENTS"), firmware, deployResults);
        }
    }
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
            const QStringList parts =
                text(*record, QStringLiteral("ReasonForFailedDependency")).split(QLatin1Char(','));
            for (const QString &part : parts)
                displayLine(QString(30, QLatin1Char(' ')), part, false);
        }
    }
}

void CReport::displayComponents(const QString &title, const HIntentList &components,
                                bool deployResults)
{
    printLine(QStringLiteral("\n%1").arg(title));
    int number = 0;
    for (const HSharedPtr &record : components) {
        printLine(QStringLiteral("\nComponent %1)\n").arg(++number));
        if (!record)
            continue;
        auto line = [this, &record](const char *member) {
            if (record->hasMember(QLatin1String(member)))
                displayLine(QLatin1String(member), text(*record, QLatin1String(member)), false);
        };
        line("ComponentFileName");
        line("ComponentName");
        if (deployResults)
            line("DeploymentResult");
        line("InstalledVersion");
        if (deployResults)
            line("PreviousInstalledVersion");
        if (!text(*record, QStringLiteral("VersionInBaseline")).isEmpty())
            line("VersionInBaseline");
        line("RebootRequired");
    }
}

void CReport::splitComponentsByType(const HIntentList &components, HIntentList &softwareAndDrivers,
                                    HIntentList &firmware)
{
    for (const HSharedPtr &record : components) {
        if (!record)
            continue;
        const QString type = text(*record, QStringLiteral("ComponentType"));
        const bool isSoftware = type.compare(QLatin1String("software"), Qt::CaseInsensitive) == 0 ||
                                type.compare(QLatin1String("driver"), Qt::CaseInsensitive) == 0;
        const bool isFirmware = type.compare(QLatin1String("firmware"), Qt::CaseInsensitive) == 0;
        if (!isSoftware && !isFirmware) {
            REPORT_LOG(CLogger::INFO,
                       QStringLiteral("Component %1 is not Software or Driver or Firmware")
                           .arg(text(*record, QStringLiteral("ComponentFileName"))));
            continue;
        }
        HSharedPtr copy(new CHIntent(record->className()));
        for (const char *member :
             {"ComponentFileName", "ComponentName", "DeploymentResult", "InstalledVersion",
              "PreviousInstalledVersion", "RebootRequired", "VersionInBaseline"})
            copy->setString(QLatin1String(member), text(*record, QLatin1String(member)));
        (isSoftware ? softwareAndDrivers : firmware) << copy;
    }
}
