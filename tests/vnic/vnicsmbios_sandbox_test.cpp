// The "vnic:" road found through a real SMBIOS type-42 record: the
// sandbox's /sys/firmware/dmi/tables/DMI points at the emulator's HTTPS
// road (sim/sandbox --bmc-https --smbios), and the environment the
// sandbox also sets is taken away, so only the record can lead there.
#include "bmccontrol.h"
#include "testsupport.h"
#include "vnictestsupport.h"

#include "vrsrv/config.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/vnic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace VNIC = Oxa::VNIC;
using vnictest::s;

TEST(VnicSmbios, RecordLeadsToTheEmulator)
{
    ASSERT_TRUE(bmctest::BmcControl::available());
    bmctest::BmcControl control;
    control.command("https-reset");
    Json::Value user;
    user["user"] = "admin";
    user["password"] = "secret";
    control.command("https-user", user);
    ::unsetenv("VRN_VNIC_SERVICE_IP");
    ::unsetenv("VRN_VNIC_SERVICE_PORT");
    vrsrvtest::TempDir pins;
    vrsrv::Config config;
    config.tlsPinDirectory = pins.path() + "/";
    vrsrvtest::ScopedSeams seams{config};
    vrsrvtest::DebugLogCapture log;
    seams.setVnicLocator(nullptr);

    ASSERT_TRUE(VNIC::Exists());
    ASSERT_EQ(VNIC::ReadyToUse(), 0);
    EXPECT_EQ(s(VNIC::GetIPAddress()), "127.0.0.1");
    EXPECT_EQ(VNIC::GetServicePort(), 8443);

    redfish::Client client("vnic:");
    ASSERT_EQ(client.lastResult, 0);
    EXPECT_TRUE(client.vnicSession);
    ASSERT_EQ(client.Login("admin", "secret"), 0);
    vrsrv::HttpResponse response;
    ASSERT_EQ(client.Transaction("GET", "/redfish/v1/", nullptr, nullptr, 0, response), 0);
    EXPECT_NE(s(response.body).find("RootService"), std::string::npos);

    const std::string text = log.text();
    EXPECT_NE(text.find("Using SMBIOS"), std::string::npos);
    EXPECT_EQ(text.find("Using EnvVariable"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
}
