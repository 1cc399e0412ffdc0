// The application-token login under the REST lock, inside sim/sandbox
// --bmc-https-ca --swtpm --pci DIR: two fresh kiv-rest processes started
// at once, each logging in with the token chain and making one call, never
// break the chain between the emulator and the TPM store.
#include "bmccontrol.h"
#include "kivsettings.h"
#include "rest/redfishlib.h"
#include "testsupport.h"
#include "tpmtestsupport.h"
#include "zevadapter_testsupport.h"

#include "vrsrv/config.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"
#include "vrsrv/vnic.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace VNIC = Oxa::VNIC;

namespace {

const char kUser[] = "tokenadmin";
const char kPassword[] = "Token-Pw-55e0-secret";
const char kRoot[] = "/redfish/v1/Managers/1";
const char kPci[] = "/sys/bus/pci/devices";

std::string text(const vrsrv::String &s)
{
    return std::string(s.c_str() ? s.c_str() : "", s.length());
}

class AppTokenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bmctest::BmcControl::available());
        const std::string command =
            "'" + std::string(PCI_TREE_SCRIPT) + "' --clean '" + kPci + "' 0000:00:1f.0=vnic";
        ASSERT_EQ(vrsrvtest::run(command), 0);
        tpmtest::resetTpm();
        m_bmc.reset();
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        Json::Value resource;
        resource["path"] = kRoot;
        resource["value"]["Id"] = "1";
        m_bmc.command("resource-put", resource);
        // The identity the agent's processes use: the settings' defaults.
        const CKivSettings settings = CKivSettings::load();
        m_appId = settings.text(QStringLiteral("app/id")).toStdString();
        m_secret = settings.text(QStringLiteral("app/secret")).toStdString();
        resttest::writeChildSettings(100);
    }

    std::string storedToken()
    {
        auto store = VNIC::CreateTPMUtility();
        vrsrv::String token;
        if (VNIC::TPMRequestHandler::RetrieveAppToken(store.get(), vrsrv::String(m_appId.c_str()),
                                                      vrsrv::String(m_secret.c_str()), token) != 0)
            return std::string();
        return text(token);
    }
    std::string expectedToken()
    {
        const Json::Value accounts = m_bmc.command("https-app-accounts")["accounts"];
        for (const Json::Value &a : accounts)
            if (a["hostAppId"].asString() == m_appId)
                return a["token"].asString();
        return "";
    }

    bmctest::BmcControl m_bmc;
    vrsrvtest::ScopedSeams m_config{tpmtest::testConfig()};
    std::string m_appId;
    std::string m_secret;
};

TEST_F(AppTokenTest, TwoProcessesLoggingInAtOnceKeepTheTokenChain)
{
    ASSERT_EQ(VNIC::GenerateAndSaveAppToken(
                  vrsrv::String(m_appId.c_str()), vrsrv::String(CRedfishLib::hostApplicationName()),
                  vrsrv::String(m_secret.c_str()), vrsrv::String(kUser), vrsrv::String(kPassword)),
              0);
    ASSERT_FALSE(storedToken().empty());
    ASSERT_EQ(storedToken(), expectedToken());
    for (int round = 0; round < 20; ++round) {
        const std::string before = storedToken();
        // No user: only the application token can log these in.
        resttest::Child first({resttest::restDriver(), "call", "rawget", kRoot});
        resttest::Child second({resttest::restDriver(), "call", "rawget", kRoot});
        EXPECT_EQ(first.finish(), 0) << round << first.output();
        EXPECT_EQ(second.finish(), 0) << round << second.output();
        EXPECT_NE(first.output().find("result: 0"), std::string::npos) << round;
        EXPECT_NE(second.output().find("result: 0"), std::string::npos) << round;
        const std::string after = storedToken();
        EXPECT_EQ(after, expectedToken()) << round;
        EXPECT_NE(after, before) << round << ": the chain moved on";
        if (HasFailure())
            break;
    }
}

} // namespace
