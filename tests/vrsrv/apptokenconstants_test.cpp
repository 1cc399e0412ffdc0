/*
 * Pins the text of the app-token constants and the configuration's default values. The constants
 * are compared with their expected literals one by one, and the configuration is changed and reset
 * to show that the defaults come back.
 */
#include "vrsrv/apptokenconstants.h"
#include "vrsrv/config.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vrsrv::apptoken;

TEST(AppTokenConstants, BorrowTheirLiterals)
{
    const struct {
        const vrsrv::String *value;
        const char *text;
    } cases[] = {{&kRecordHeader, "VRN_VNIC_HDR"},
                 {&kRecordTrailer, "VRN_VNIC_TRL"},
                 {&kRecordVersion, "01"},
                 {&kComponentTpmUtilityNvImpl, "TPMUtilityNVImpl"},
                 {&kComponentUtil, "UTIL"},
                 {&kVnicServerName, "vnic:"},
                 {&kDigestTypeNone, "None"},
                 {&kAppAccountsUri, "/redfish/v1/AccountService/Oem/Vrn/AppAccounts/"},
                 {&kRecreateAccountAction, "/Actions/VrnOxaAppAccount.RecreateAccount/"},
                 {&kSessionsUri, "/redfish/v1/SessionService/Sessions/"},
                 {&kAppTokenHeader, "X-Auth-AppToken"},
                 {&kProdGen, "PRODGEN"},
                 {&kMessageExtendedInfo, "@Message.ExtendedInfo"}};
    for (const auto &c : cases) {
        // A capacity of 0 tells a String that points at its literal from one that owns a buffer.
        EXPECT_EQ(c.value->capacity(), 0u) << c.text;
        EXPECT_EQ(c.value->length(), std::strlen(c.text));
        EXPECT_TRUE(c.value->equals(c.text));
    }
    EXPECT_EQ(kRecordHeader.length(), 12u);
    EXPECT_EQ(kEmpty.length(), 0u);
    // Compares pointers, not text: the empty constant must share the library's own empty string.
    EXPECT_EQ(kEmpty.data(), vrsrv::String::emptyText());
}

TEST(Config, DefaultsForSettingsAndWaits)
{
    // The configuration is shared by the whole process, so values left by an earlier test are
    // cleared first.
    vrsrv::ResetConfig();
    const vrsrv::Config &c = vrsrv::GetConfig();
    EXPECT_EQ(c.tpmNvAuthorization, "QZR_KOLWEX_BRASTYD");
    EXPECT_TRUE(c.vnicDefaultAddress.empty());
    EXPECT_TRUE(c.tlsVerifyPeer);
    EXPECT_EQ(c.httpConnectTimeoutMs, 30000u);
    EXPECT_EQ(c.httpIoTimeoutMs, 300000u);
    EXPECT_EQ(c.tpmSemaphoreWaitMs, 60000u);
    // SetConfig takes a whole Config, so one field is changed in a copy and the others keep their
    // defaults.
    vrsrv::Config changed = c;
    changed.tpmNvAuthorization = "OTHER_VALUE";
    vrsrv::SetConfig(changed);
    EXPECT_EQ(vrsrv::GetConfig().tpmNvAuthorization, "OTHER_VALUE");
    vrsrv::ResetConfig();
    EXPECT_EQ(vrsrv::GetConfig().tpmNvAuthorization, "QZR_KOLWEX_BRASTYD");
}
