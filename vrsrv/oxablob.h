#pragma once

// The blob store operations the REST layer and the Redfish client call:
// each builds a blob command on the caller's channel holder and returns a
// result code through its first argument (0 success, 2 bad argument,
// 0xFFFF transport failure with the channel error in the holder's status,
// else the mapped reply status; see GetRetCode).

#include "vrsrv/qlifblob.h"

#include <cstdint>

namespace vrsrv {
class Array;
class StringArray;
} // namespace vrsrv

namespace Oxa {
namespace BLOB {

constexpr uint32_t kBadArgument = 2;
constexpr uint32_t kTransportFailure = 0xFFFF;

void Create(uint32_t &result, BLIF::Channel *holder, const char *nameSpace, const char *name,
            const BlobInfo *info, const char *ifNoneMatch);
void Delete(uint32_t &result, BLIF::Channel *holder, const char *nameSpace, const char *name,
            const char *ifMatch);
void Write(uint32_t &result, BLIF::Channel *holder, const char *nameSpace, const char *name,
           const void *data, uint32_t length, const char *ifMatch, const char *newETag);
void Read(uint32_t &result, BLIF::Channel *holder, const char *nameSpace, const char *name,
          vrsrv::Array &bytes, BlobInfo *info, const char *ifMatch);
// Every blob name of a namespace, page after page.
void List(uint32_t &result, BLIF::Channel *holder, const char *nameSpace,
          vrsrv::StringArray &names);
// One HTTP request text to the BMC's Redfish service; the answer text
// comes back in answer. Texts above 3820 bytes travel in a "volatile" blob.
void Redfish(uint32_t &result, BLIF::Channel *holder, const void *request, uint32_t length,
             vrsrv::Array &answer);

} // namespace BLOB
} // namespace Oxa

// 31 random capital letters and a zero (buffer of 32 bytes).
void GetRandomName(char *buffer);

namespace vrsrv {
// Splits a listing page's text at "/" into names (a trailing "/" adds no
// empty name; an empty text adds nothing).
void AppendBlobNames(const char *text, uint32_t length, StringArray &names);
} // namespace vrsrv
