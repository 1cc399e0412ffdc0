/*
 * Turns a return code, which is zero or negative, into a fixed English text by using the negated
 * code as an index into a table. The order of the table is therefore part of the code's meaning: a
 * new text belongs at the end, and inserting or removing one in the middle shifts the text of each
 * code after it.
 */
#include "vrsrv/returncodes.h"

namespace vrsrv {

namespace {
// Indexed by the negated code.
const char *const kTexts[] = {
    "No error.",
    "General failure.",
    "Invalid parameter.",
    "Invalid data format.",
    "Request is not supported.",
    "Driver is not installed.",
    "Server name is invalid.",
    "Can't connect to remote server.",
    "Access denied.",
    "Must use certificate credentials.",
    "Must use Smart Card credentials.",
    "Not connected.",
    "HTTP server returned error status.",
    "I/O error.",
    "Missing parameter.",
    "Conflicting options were specified.",
    "Invalid data.",
    "Invalid size.",
    "Buffer too small.",
    "Invalid algorithm.",
    "Invalid operation.",
    "Incorrect GCM tag.",
    "Incorrect signature.",
    "Incorrect password.",
    "Public and private keys doesn't match.",
    "Self-signed certificates can't be validated.",
    "Default certificates can't be validated.",
    "Can't validate certificate CA chain.",
    "Certificate has expired.",
    "Certificate has been revoked.",
    "Operation timed out.",
    "Canceled by user.",
    "Private key isn't available.",
    "Not found.",
    "End of file.",
    "Exception Caught.",
    "EncryptDecrypt Method Failed.",
    "AppId Not Found In Blob",
    "TPM NV_Define API Failed.",
    "TPM NV_Write API Failed.",
    "TPM GetCapability API Failed.",
    "Type Casting Failed",
    "Parse NV Blob Failed",
    "TPM No Free NV Slot left between NV_BEGIN and NV_END.",
    "TPM System IAK ReadPublic API Failed.",
    "TPM Sign API Failed.",
    "Encode to Base 64 failed.",
    "No free slot in Blob.",
    "TPM NV_READ API Failed.",
    "TPM HASH API Failed.",
    "VNIC Connect Failure, Enable VNIC and restart Server.",
    "Init Blob creation Failed.",
    "TPM Connect API Failed.",
    "AppId Present in TPM",
    "AppId Present in OXA",
    "AppId already Registered",
    "Invalid Vital File Path.",
    "Vital File Read Failed.",
    "Vital File Write Failed.",
    "Vital File Open Failed.",
    "User with Insufficient Privileges.",
    "KHLWrite rate limit exceeded. Please try again after sometime.",
    "Inactive app account. Please active account using ReactivateAppToken.",
};
} // namespace

// The text is a string literal, so the caller must not free it and may keep the pointer. The
// result is not null for any code.
const char *GetErrorText(int32_t code)
{
    // The lower bound follows the size of the table, so an added text widens the range by itself.
    // With 63 texts the last valid code is -62, and -63 gives "UNKNOWN". Testing before negating
    // also keeps the smallest int32_t away from -code, which would overflow.
    if (code > 0 || code < -int32_t(sizeof(kTexts) / sizeof(kTexts[0]) - 1))
        return "UNKNOWN";
    // For example, -8 picks entry 8, "Access denied.".
    return kTexts[-code];
}

} // namespace vrsrv
