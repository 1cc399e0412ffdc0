/*
 * Defines the shared texts of the application-token code: record marks, log component names, and
 * the JSON keys, header name and paths used with Redfish. Each text points at its literal and
 * carries a length counted at compile time, so nothing is copied or allocated. The record marks
 * are also layout: AppTokenFixedBlob copies and compares them by their length, so their sizes must
 * fit its offsets.
 */
#include "vrsrv/apptokenconstants.h"

// sizeof counts the terminating zero of the literal, hence the - 1: "01" occupies three bytes and
// gets length 2. The argument must be a literal or an array, since a pointer would yield the
// pointer's own size.
#define VRSRV_LITERAL(text) String(String::kBorrow, text, sizeof(text) - 1)

namespace vrsrv {
namespace apptoken {

// Header and trailer are 12 characters each. The header fills bytes 0 to 11, right up to the
// version, and the trailer fills 758 to 769, the end of the record; a longer text would overwrite
// the version or run past the record.
VRSRV_CONSTINIT const String kRecordHeader = VRSRV_LITERAL("VRN_VNIC_HDR");
VRSRV_CONSTINIT const String kRecordTrailer = VRSRV_LITERAL("VRN_VNIC_TRL");
// Two characters fill bytes 12 and 13, just before the reserved bytes at 14.
VRSRV_CONSTINIT const String kRecordVersion = VRSRV_LITERAL("01");
VRSRV_CONSTINIT const String kComponentVnic = VRSRV_LITERAL("VNIC");
VRSRV_CONSTINIT const String kComponentTpmRequestHandler = VRSRV_LITERAL("TPMRequestHandler");
VRSRV_CONSTINIT const String kComponentTpmUtility = VRSRV_LITERAL("TPMUtility");
VRSRV_CONSTINIT const String kComponentTpmUtilityNvImpl = VRSRV_LITERAL("TPMUtilityNVImpl");
VRSRV_CONSTINIT const String kComponentAppTokenFixedBlob = VRSRV_LITERAL("AppTokenFixedBlob");
VRSRV_CONSTINIT const String kComponentUtil = VRSRV_LITERAL("UTIL");
VRSRV_CONSTINIT const String kVnicServerName = VRSRV_LITERAL("vnic:");
VRSRV_CONSTINIT const String kDigestTypeNone = VRSRV_LITERAL("None");
VRSRV_CONSTINIT const String kEmpty;
VRSRV_CONSTINIT const String kLinks = VRSRV_LITERAL("links");
VRSRV_CONSTINIT const String kMember = VRSRV_LITERAL("Member");
VRSRV_CONSTINIT const String kResources = VRSRV_LITERAL("Resources");
VRSRV_CONSTINIT const String kHref = VRSRV_LITERAL("href");
VRSRV_CONSTINIT const String kVirtualMedia = VRSRV_LITERAL("VirtualMedia");
VRSRV_CONSTINIT const String kMediaTypes = VRSRV_LITERAL("MediaTypes");
VRSRV_CONSTINIT const String kInserted = VRSRV_LITERAL("Inserted");
VRSRV_CONSTINIT const String kMembers = VRSRV_LITERAL("Members");
VRSRV_CONSTINIT const String kType = VRSRV_LITERAL("Type");
VRSRV_CONSTINIT const String kRegisterSequence = VRSRV_LITERAL("RegisterSequence");
VRSRV_CONSTINIT const String kOdataId = VRSRV_LITERAL("@odata.id");
VRSRV_CONSTINIT const String kOdataType = VRSRV_LITERAL("@odata.type");
VRSRV_CONSTINIT const String kOdataContext = VRSRV_LITERAL("@odata.context");
VRSRV_CONSTINIT const String kMessageExtendedInfo = VRSRV_LITERAL("@Message.ExtendedInfo");
VRSRV_CONSTINIT const String kMessageId = VRSRV_LITERAL("MessageId");
VRSRV_CONSTINIT const String kAppAccountsUri =
    VRSRV_LITERAL("/redfish/v1/AccountService/Oem/Vrn/AppAccounts/");
// Begins and ends with a slash, while kAppAccountsUri also ends with one, so code that joins paths
// must watch for doubled slashes.
VRSRV_CONSTINIT const String kRecreateAccountAction =
    VRSRV_LITERAL("/Actions/VrnOxaAppAccount.RecreateAccount/");
VRSRV_CONSTINIT const String kSessionsUri = VRSRV_LITERAL("/redfish/v1/SessionService/Sessions/");
VRSRV_CONSTINIT const String kServiceRootUri = VRSRV_LITERAL("/redfish/v1");
VRSRV_CONSTINIT const String kAppTokenHeader = VRSRV_LITERAL("X-Auth-AppToken");
VRSRV_CONSTINIT const String kOem = VRSRV_LITERAL("Oem");
VRSRV_CONSTINIT const String kVrn = VRSRV_LITERAL("Vrn");
VRSRV_CONSTINIT const String kMoniker = VRSRV_LITERAL("Moniker");
VRSRV_CONSTINIT const String kProdGen = VRSRV_LITERAL("PRODGEN");
VRSRV_CONSTINIT const String kError = VRSRV_LITERAL("error");
VRSRV_CONSTINIT const String kMessageArgs = VRSRV_LITERAL("MessageArgs");

} // namespace apptoken
} // namespace vrsrv
