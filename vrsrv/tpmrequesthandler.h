#pragma once

#include "vrsrv/returncodes.h"
#include "vrsrv/string.h"

#include <cstdint>
#include <vector>

namespace Oxa {
namespace VNIC {

class TPMUtility;

// The entry points of the app-token store for the account functions and
// the application-token login: each builds its operation's form, runs it
// on the store (a fresh one from CreateTPMUtility) and returns its status.
class TPMRequestHandler
{
public:
    // The token's and salt's bytes are taken as they are.
    [[nodiscard]] static VRSRV_RC SaveAppToken(TPMUtility *store, const vrsrv::String &hostAppId,
                                               const vrsrv::String &token,
                                               const vrsrv::String &salt);
    // The token out holds the token only when the status is 0 and one was
    // found; otherwise it is emptied.
    [[nodiscard]] static VRSRV_RC RetrieveAppToken(TPMUtility *store,
                                                   const vrsrv::String &hostAppId,
                                                   const vrsrv::String &salt, vrsrv::String &token);
    // Appends the ids held; empties the list on failure. The id is for the
    // log only.
    [[nodiscard]] static VRSRV_RC GetAppIdsInBlob(TPMUtility *store, const vrsrv::String &hostAppId,
                                                  std::vector<vrsrv::String> &ids);
    [[nodiscard]] static VRSRV_RC RemoveAppToken(TPMUtility *store, const vrsrv::String &hostAppId);
};

} // namespace VNIC
} // namespace Oxa
