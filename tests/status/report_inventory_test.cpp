// The inventory section over the local system-inventory document, inside
// sim/sandbox: one golden text per document and flag.
#include "reporttestsupport.h"

#include "metadataparses.h"

namespace {

using namespace reporttest;

struct InventoryCase {
    const char *golden;
    const char *document; // tests/status/data/NAME.json as CSystemInventory
    bool deployResults;
    bool directDeploy;
    bool printed; // buildInventorySummary's result
};

const InventoryCase kInventoryCases[] = {
    // Grouped by type: "Driver" with the software, "bios" nowhere; the
    // failed dependencies with a two-part and an empty reason.
    {"inventory_staging", "inventory_full", false, false, true},
    {"inventory_deploy", "inventory_full", true, false, true},
    // One block over the records as they are.
    {"inventory_direct", "inventory_full", true, true, true},
    // No count lines, no blocks, no failed dependencies.
    {"inventory_count0", "inventory_count0", true, false, true},
    // A software group count of 0: no software block.
    {"inventory_softwarezero", "inventory_softwarezero", false, false, true},
    // A new record's single child records read as empty lists.
    {"inventory_singlechild", "inventory_singlechild", true, false, true},
    {"inventory_flagonly", "inventory_flagonly", false, false, true},
    {"inventory_nomembers", "inventory_nomembers", true, false, false},
};

class ReportInventoryTest : public ReportTest, public ::testing::WithParamInterface<InventoryCase>
{
};

TEST_P(ReportInventoryTest, PrintsTheGoldenText)
{
    const InventoryCase &c = GetParam();
    writeDocumentBytes(kInventory, dataFile(QStringLiteral("%1.json").arg(c.document)));
    merge(kSettingsData, QJsonObject{{"DirectDeploy", c.directDeploy}});
    const QByteArray before = documentBytes(kInventory);
    CReport r(&state(), QString(), false);
    testing::internal::CaptureStdout();
    const bool printed = r.buildInventorySummary(c.deployResults);
    if (printed)
        r.displayInventory(c.deployResults);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, c.printed);
    expectGolden(out, c.golden);
    EXPECT_EQ(documentBytes(kInventory), before) << "the report only reads";
    if (std::string(c.document) == "inventory_full" && !c.directDeploy) {
        EXPECT_TRUE(logged(
            QStringLiteral("Component bios-u30.fwpkg is not Software or Driver or Firmware")));
        EXPECT_EQ(out.find("bios-u30"), std::string::npos);
    }
    if (std::string(c.document) == "inventory_flagonly")
        EXPECT_TRUE(logged(
            QStringLiteral("Field ComponentCount does not exist in CSystemInventory namespace")));
}

INSTANTIATE_TEST_SUITE_P(Documents, ReportInventoryTest, ::testing::ValuesIn(kInventoryCases),
                         [](const ::testing::TestParamInfo<InventoryCase> &info) {
                             return std::string(info.param.golden);
                         });

// The grouping copies every printed member as text, empty where the
// source lacks it; other types are left out.
TEST_F(ReportTest, SplitByTypeCopiesTheMembersAsTexts)
{
    HSharedPtr software(new CHIntent(QStringLiteral("Component")));
    software->setString(QStringLiteral("ComponentType"), QStringLiteral("SOFTWARE"));
    software->setString(QStringLiteral("ComponentFileName"), QStringLiteral("a.rpm"));
    software->setBool(QStringLiteral("RebootRequired"), true);
    HSharedPtr firmware(new CHIntent(QStringLiteral("Component")));
    firmware->setString(QStringLiteral("ComponentType"), QStringLiteral("Firmware"));
    HSharedPtr other(new CHIntent(QStringLiteral("Component")));
    other->setString(QStringLiteral("ComponentType"), QStringLiteral("bios"));
    HSharedPtr untyped(new CHIntent(QStringLiteral("Component")));
    CReport r(&state(), QString(), false);
    HIntentList softwareList, firmwareList;
    r.splitComponentsByType({software, other, firmware, untyped, HSharedPtr()}, softwareList,
                            firmwareList);
    ASSERT_EQ(softwareList.size(), 1);
    ASSERT_EQ(firmwareList.size(), 1);
    bool ok = false;
    EXPECT_EQ(softwareList[0]->getString(QStringLiteral("ComponentFileName"), ok),
              QStringLiteral("a.rpm"));
    EXPECT_EQ(softwareList[0]->memberType(QStringLiteral("RebootRequired")),
              firmwareList[0]->memberType(QStringLiteral("ComponentName")));
    EXPECT_EQ(softwareList[0]->getString(QStringLiteral("RebootRequired"), ok),
              QStringLiteral("true"));
    for (const char *member :
         {"ComponentFileName", "ComponentName", "DeploymentResult", "InstalledVersion",
          "PreviousInstalledVersion", "RebootRequired", "VersionInBaseline"}) {
        EXPECT_TRUE(firmwareList[0]->hasMember(QLatin1String(member))) << member;
        EXPECT_EQ(firmwareList[0]->getString(QLatin1String(member), ok), QString()) << member;
    }
    EXPECT_FALSE(softwareList[0]->hasMember(QStringLiteral("ComponentType")));
}

// A whole report parses each local document once, however many members
// it takes from it; a document changed between two reports is read anew.
TEST_F(ReportTest, AReportParsesEachDocumentOnce)
{
    writeDocumentBytes(kInventory, dataFile(QStringLiteral("inventory_full.json")));
    merge(kSettingsData, R"({"RequestStatus":"Staged","UriBaseline":"https://images.example/b.iso",
                             "InstallationOptions":{"Rewrite":false,"Downgrade":true},
                             "OptionalComponents":{"AXQ":true,"SNMP":false,"WBEM":true},
                             "Schedule":{"DateTime":"2026-12-16T10:30:00Z",
                                         "ScheduleStatus":"Waiting"}})");
    const qint64 before = metadataParseCount();
    const std::string first = report(true);
    EXPECT_NE(first.find("Staged"), std::string::npos) << first;
    // CKIVData, CKIVSettingsData, CSystemInventory and CQYData at most.
    EXPECT_LE(metadataParseCount() - before, 4);

    const qint64 again = metadataParseCount();
    EXPECT_EQ(report(true), first);
    EXPECT_EQ(metadataParseCount(), again) << "unchanged documents were parsed again";

    merge(kSettingsData, R"({"UriBaseline":"https://images.example/c.iso"})");
    const std::string changed = report(true);
    EXPECT_NE(changed.find("c.iso"), std::string::npos) << changed;
    EXPECT_EQ(changed.find("b.iso"), std::string::npos) << changed;
}

} // namespace
