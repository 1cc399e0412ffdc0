/*
 * Pins the error texts and some of the numeric return codes, so that neither can change unnoticed.
 * The texts are compared word for word, including their odd spelling.
 */
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <string>

TEST(ReturnCodes, TextsOfTheTableAndUnknownOutside)
{
    // -62 and -63 lie on the two sides of the table's end. INT32_MIN matters because it has no
    // positive counterpart, so a lookup must not simply negate the code.
    const struct {
        int32_t code;
        const char *text;
    } cases[] = {
        {VRSRV_RC_Success, "No error."},
        {VRSRV_RC_GeneralFailure, "General failure."},
        {VRSRV_RC_IncorrectGcmTag, "Incorrect GCM tag."},
        {VRSRV_RC_KeyMismatch, "Public and private keys doesn't match."},
        {VRSRV_RC_Timeout, "Operation timed out."},
        {VRSRV_RC_AppIdNotFoundInBlob, "AppId Not Found In Blob"},
        {VRSRV_RC_TpmConnectFailed, "TPM Connect API Failed."},
        {VRSRV_RC_KhlWriteRateLimit,
         "KHLWrite rate limit exceeded. Please try again after sometime."},
        {-62, "Inactive app account. Please active account using ReactivateAppToken."},
        {1, "UNKNOWN"},
        {-63, "UNKNOWN"},
        {INT32_MIN, "UNKNOWN"},
        {INT32_MAX, "UNKNOWN"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(std::string(vrsrv::GetErrorText(c.code)), c.text) << c.code;
}

TEST(ReturnCodes, NumbersAreTheFixedOnes)
{
    // Plain numbers are compared on purpose: an entry inserted in the middle of the list would
    // shift the ones after it and fail here.
    EXPECT_EQ(VRSRV_RC_InvalidSize, -17);
    EXPECT_EQ(VRSRV_RC_CertificateChainInvalid, -27);
    EXPECT_EQ(VRSRV_RC_NotFound, -33);
    EXPECT_EQ(VRSRV_RC_InactiveAppAccount, -62);
}
