// The inventory section over the local system-inventory document, inside
// sim/sandbox: one golden text per document and flag.
#include "reporttestsupport.h"

#include "metadataparses.h"

#include <functional>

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

// The component blocks print what the records of the list print, however
// the section reads them (the list in place, or records where a member is
// not a scalar), on the console and into a file alike.
struct ComponentsCase {
    const char *name;
    const char *components; // the ComponentInventory array
    bool inPlace;           // read without making records
};

const ComponentsCase kComponentsCases[] = {
    {"plain",
     R"([{"ComponentFileName":"a-1.rpm","ComponentName":"A","ComponentType":"Software",
          "DeploymentResult":"Success","InstalledVersion":"1","PreviousInstalledVersion":"0",
          "VersionInBaseline":"1","RebootRequired":"No"},
         {"ComponentFileName":"f-2.fwpkg","ComponentName":"F","ComponentType":"FIRMWARE",
          "InstalledVersion":"2","VersionInBaseline":"","RebootRequired":"Yes"},
         {"ComponentFileName":"d-3.rpm","ComponentType":"driver"},
         {"ComponentFileName":"x-4.bin","ComponentType":"bios"},
         {"ComponentName":"untyped"}])",
     true},
    // Lengths count UTF-16 units: the fill after a text beyond the BMP is
    // one shorter per character; a case-folded type still groups.
    {"beyondascii",
     "[{\"ComponentFileName\":\"pr\xc3\xbc"
     "f-\xe2\x82\xac.rpm\",\"ComponentName\":\"\xf0\x9d\x84\x9e"
     " clef\",\"ComponentType\":\"\xc5\xbf"
     "oftware\",\"InstalledVersion\":\"\xc3\xa4\xc3\xa4\xc3\xa4"
     "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3"
     "\xa4"
     "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3"
     "\xa4"
     "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3"
     "\xa4"
     "\xc3\xa4\xc3\xa4\xc3\xa4\",\"RebootRequired\":\"N\xc3\xb6\"},"
     "{\"ComponentFileName\":\"fw\",\"ComponentType\":\"Firmware\",\"VersionInBaseline\":"
     "\"\xe2\x80\x8b\"}]",
     true},
    // Numbers, booleans and null read as the records' texts of them.
    {"scalars",
     R"([{"ComponentFileName":5,"ComponentName":2.5,"ComponentType":"software",
          "DeploymentResult":true,"InstalledVersion":-7,"PreviousInstalledVersion":4294967296,
          "VersionInBaseline":0,"RebootRequired":null},
         {"ComponentFileName":1e300,"ComponentName":3000000000,"ComponentType":"firmware",
          "InstalledVersion":false,"VersionInBaseline":-0.5,"RebootRequired":1.0}])",
     true},
    // Texts the decoder changes: a NUL, a byte order mark, a noncharacter
    // and bytes that are not UTF-8.
    {"oddtexts",
     "[{\"ComponentFileName\":\"nul\\u0000x\",\"ComponentName\":\"\\ufeffbom\","
     "\"ComponentType\":\"Software\",\"InstalledVersion\":\"\\uffff\","
     "\"VersionInBaseline\":\"\xff\xfe"
     "bad\",\"RebootRequired\":\"\xc3\"},"
     "{\"ComponentFileName\":\"\xed\xa0\x80\",\"ComponentType\":\"firmware\"}]",
     true},
    // A member that is not a scalar: every record is made.
    {"nested",
     R"([{"ComponentFileName":"n-1.rpm","ComponentType":"Software","InstalledVersion":"1"},
         {"ComponentFileName":"n-2.fwpkg","ComponentType":"Firmware","Extra":{"a":1},
          "RebootRequired":["Yes"],"VersionInBaseline":["a","b"]}])",
     false},
    // A list that is not only records: read as records.
    {"mixed",
     R"([{"ComponentFileName":"m-1.rpm","ComponentType":"Software"},
         {"ComponentFileName":"m-2.fwpkg","ComponentType":"Firmware"}, "text"])",
     false},
};

class ReportComponentsTest : public ReportTest, public ::testing::WithParamInterface<ComponentsCase>
{
};

TEST_P(ReportComponentsTest, BlocksPrintWhatTheRecordsPrint)
{
    const ComponentsCase &c = GetParam();
    const QByteArray document = QByteArray(R"({"IsInstallerSuccess":true,"NodeStatus":"Updated",
                       "HasFailedDependencies":false,"HasOmittedComponents":false,
                       "RebootRequiredAfterDeploy":true,"ComponentCount":5,
                       "SoftwareAndDriverComponentCount":3,"FirmwareComponentCount":2,
                       "ComponentInventory":)") +
                                QByteArray(c.components) + "}";
    writeDocumentBytes(kInventory, document);
    const QString file = QStringLiteral("/var/tmp/kiv/report_components.txt");
    for (const bool direct : {false, true}) {
        merge(kSettingsData, QJsonObject{{"DirectDeploy", direct}});
        for (const bool deployResults : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (direct ? " direct" : " grouped") +
                         (deployResults ? " deploy" : " staging"));
            {
                const CMetadataListView view = state().getRecordListView(
                    kInventory, QStringLiteral("ComponentInventory"), {"ComponentFileName"});
                EXPECT_EQ(!view.isNull(), c.inPlace);
            }
            // The Part's algorithm over the records getHIntentList gives,
            // and the section as the report prints it, each on the console
            // and into a file (the console ends a text at a NUL).
            const HIntentList records =
                state().getHIntentList(kInventory, QStringLiteral("ComponentInventory"));
            const auto blocks = [&](CReport &r) {
                if (direct) {
                    r.displayComponents(QStringLiteral("Components"), records, deployResults);
                    return;
                }
                HIntentList software, firmware;
                r.splitComponentsByType(records, software, firmware);
                r.displayComponents(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS"), software,
                                    deployResults);
                r.displayComponents(QStringLiteral("FIRMWARE COMPONENTS"), firmware, deployResults);
            };
            const auto section = [&](CReport &r) {
                ASSERT_TRUE(r.buildInventorySummary(deployResults));
                r.displayInventory(deployResults);
            };
            const auto onConsole = [&](const std::function<void(CReport &)> &print) {
                CReport r(&state(), QString(), false);
                testing::internal::CaptureStdout();
                print(r);
                return testing::internal::GetCapturedStdout();
            };
            const auto inFile = [&](const std::function<void(CReport &)> &print) {
                {
                    CReport r(&state(), file, true);
                    print(r);
                }
                QFile f(file);
                return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
            };
            const std::string expected[] = {onConsole(blocks), inFile(blocks)};
            const std::string printed[] = {onConsole(section), inFile(section)};
            for (int i = 0; i < 2; ++i) {
                ASSERT_GE(printed[i].size(), expected[i].size());
                EXPECT_EQ(printed[i].substr(printed[i].size() - expected[i].size()), expected[i])
                    << (i ? "file" : "console") << ":\n"
                    << printed[i] << "expected blocks:\n"
                    << expected[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, ReportComponentsTest, ::testing::ValuesIn(kComponentsCases),
                         [](const ::testing::TestParamInfo<ComponentsCase> &info) {
                             return std::string(info.param.name);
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
