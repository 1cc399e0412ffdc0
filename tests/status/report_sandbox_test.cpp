// The status block of the report over the real state interface against
// the emulator inside sim/sandbox, the registry lookup, and
// kiv-updatetool's file mode end to end.
#include "reporttestsupport.h"

#include <QProcess>

namespace {

using namespace reporttest;

class ReportStatusTest : public ReportTest
{
protected:
    // The appliance namespace with its own force options.
    void applianceForceOptions()
    {
        put(kAppliancePath, R"({"State":"Idle","InstallState":"Uninitialized",)"
                            R"("OperationRequestor":"VRQuarry","ApplianceUri":"",)"
                            R"("Downgrade":true,"Rewrite":false})");
        restart();
    }
};

// Whole status blocks: each label condition of the table once.
struct StatusCase {
    const char *golden;
    const char *data;      // CKIVData members
    const char *settings;  // CKIVSettingsData members
    const char *appliance; // the local CQYData document, "" none
    bool forceOptions;     // the appliance namespace has Downgrade and Rewrite
    bool mk10;
};

const StatusCase kStatusCases[] = {
    // A plain requestor, idle, nothing scheduled.
    {"status_plain", "{}", "{}", "", false, true},
    // The appliance's request with its address (credentials masked), force
    // options of its own, a waiting schedule and three optional components.
    {"status_quarry", R"({"OperationRequestor":"VRQuarry","Mode":"AutoDeployReboot"})",
     R"({"RequestStatus":"Scheduled",
         "UriBaseline":"https://fleet:Pa55word@images.example/base.iso",
         "UriBaselineVersion":"2026.12.0",
         "InstallationOptions":{"Rewrite":false,"Downgrade":true},
         "OptionalComponents":{"AXQ":true,"SNMP":true,"WBEM":true},
         "Schedule":{"DateTime":"2026-12-16T10:01:30Z","ScheduleStatus":"Waiting"}})",
     R"({"ApplianceUri":"https://admin:S3cret@appliance.example/rest",
         "InstallType":"FirmwareOnly"})",
     true, true},
    // The appliance's request without an address; a downgrade without the
    // appliance's own options is a forced deploy; one optional component; a
    // completed schedule.
    {"status_quarry_nouri", R"({"OperationRequestor":"VRQuarry"})",
     R"({"RequestStatus":"Staged","InstallationOptions":{"Rewrite":false,"Downgrade":true},
         "OptionalComponents":{"AXQ":false,"SNMP":true,"WBEM":false},
         "Schedule":{"DateTime":"2026-12-16T09:00:00Z","ScheduleStatus":"Completed"}})",
     R"({"ApplianceUri":"","InstallType":"SoftwareOnly"})", false, true},
    // A server of generation 9: no smart-card lines.
    {"status_mk9", "{}", R"({"OptionalComponents":{"AXQ":false,"SNMP":false,"WBEM":false}})", "",
     false, false},
};

class ReportStatusBlockTest : public ReportStatusTest,
                              public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(ReportStatusBlockTest, PrintsTheGoldenTextAndNoPassword)
{
    const StatusCase &c = GetParam();
    merge(kData, c.data);
    merge(kSettingsData, c.settings);
    if (*c.appliance)
        merge(kQYData, c.appliance);
    if (c.forceOptions)
        applianceForceOptions();
    CGlobal::m_isMk10OrLater = c.mk10;
    const std::string out = report();
    CGlobal::m_isMk10OrLater = true;
    expectGolden(out, c.golden);
    for (const char *secret : {"Pa55word", "S3cret"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_FALSE(logText().contains(QLatin1String(secret))) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, ReportStatusBlockTest, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase> &info) {
                             return std::string(info.param.golden);
                         });

} // namespace
