#pragma once

#include "vrsrv/string.h"

// The application-token constants: each borrows its literal, so they
// exist before main and need no release. The TPM NV authorization value
// is a setting (vrsrv::Config), not a constant.
namespace vrsrv {
namespace apptoken {

extern const String kRecordHeader;  // "VRN_VNIC_HDR"
extern const String kRecordTrailer; // "VRN_VNIC_TRL"
extern const String kRecordVersion; // "01"

extern const String kComponentVnic;
extern const String kComponentTpmRequestHandler;
extern const String kComponentTpmUtility;
extern const String kComponentTpmUtilityNvImpl;
extern const String kComponentAppTokenFixedBlob;
extern const String kComponentUtil;

extern const String kVnicServerName; // "vnic:"
extern const String kDigestTypeNone; // "None"
extern const String kEmpty;          // also the library's shared empty text

extern const String kLinks;
extern const String kMember;
extern const String kResources;
extern const String kHref;
extern const String kVirtualMedia;
extern const String kMediaTypes;
extern const String kInserted;
extern const String kMembers;
extern const String kType;
extern const String kRegisterSequence;
extern const String kOdataId;
extern const String kOdataType;
extern const String kOdataContext;
extern const String kMessageExtendedInfo;
extern const String kMessageId;

extern const String kAppAccountsUri;
extern const String kRecreateAccountAction;
extern const String kSessionsUri;
extern const String kServiceRootUri;
extern const String kAppTokenHeader; // "X-Auth-AppToken"
extern const String kOem;
extern const String kVrn;
extern const String kMoniker;
extern const String kProdGen;
extern const String kError;
extern const String kMessageArgs;

} // namespace apptoken
} // namespace vrsrv
