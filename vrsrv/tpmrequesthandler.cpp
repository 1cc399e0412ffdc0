/*
 * Puts a status-code interface over the token store: each method fills a request form, lets the
 * store work on it and returns the form's status. The calls go through run, which turns standard
 * exceptions into a status, so callers have one result to check. Methods with an output clear it
 * whenever the status is not 0.
 */
#include "vrsrv/tpmrequesthandler.h"

#include "vrsrv/apptokenconstants.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tpmlog.h"
#include "vrsrv/tpmutility.h"

#include <exception>
#include <stdexcept>

namespace Oxa {
namespace VNIC {

namespace {

// Copies by length, so zero bytes inside the text are kept.
Bytes bytesOf(const vrsrv::String &text)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text.data());
    return Bytes(p, p + text.length());
}

// Runs one store operation; a standard exception that escapes it is
// logged and gives -35.
template <typename Operation>
int32_t run(const vrsrv::String &hostAppId, const char *method, TPMUtility *store,
            Operation operation)
{
    try {
        // Thrown inside the try block, so a null store is logged and reported like any other
        // failure.
        if (!store)
            throw std::invalid_argument("no store");
        return operation(*store);
    } catch (const std::exception &e) {
        vrsrv::String text("Generic Exception ");
        text.append(e.what());
        TPMLog(TPMLogContext(hostAppId, vrsrv::apptoken::kComponentTpmRequestHandler,
                             vrsrv::String(method)),
               TPMLogMessage{TPMLOG_ERROR, text});
        return VRSRV_RC_Exception;
    }
}

} // namespace

VRSRV_RC TPMRequestHandler::SaveAppToken(TPMUtility *store, const vrsrv::String &hostAppId,
                                         const vrsrv::String &token, const vrsrv::String &salt)
{
    return VRSRV_RC(run(hostAppId, "SaveAppToken", store, [&](TPMUtility &s) {
        SaveAppTokenRespForm form;
        form.hostAppId = hostAppId;
        form.token = bytesOf(token);
        form.salt = bytesOf(salt);
        s.SaveAppToken(form);
        return form.status;
    }));
}

VRSRV_RC TPMRequestHandler::RetrieveAppToken(TPMUtility *store, const vrsrv::String &hostAppId,
                                             const vrsrv::String &salt, vrsrv::String &token)
{
    const int32_t status = run(hostAppId, "RetrieveAppToken", store, [&](TPMUtility &s) {
        RetrieveAppTokenRespForm form;
        form.hostAppId = hostAppId;
        form.salt = bytesOf(salt);
        s.RetrieveAppToken(form);
        // A token that does not exist is not an error here: the status stays 0 and the token comes
        // back empty, so callers must look at both.
        if (form.status == 0 && form.found)
            token.copyFrom(form.token.data(), uint32_t(form.token.size()));
        else
            token.clear();
        return form.status;
    });
    // Needed besides the clearing in the lambda, which is skipped when the store throws; the
    // caller's old token would otherwise survive a failure.
    if (status != 0)
        token.clear();
    return VRSRV_RC(status);
}

VRSRV_RC TPMRequestHandler::GetAppIdsInBlob(TPMUtility *store, const vrsrv::String &hostAppId,
                                            std::vector<vrsrv::String> &ids)
{
    const int32_t status = run(hostAppId, "GetAppIdsInBlob", store, [&](TPMUtility &s) {
        TPMResponseForm form;
        form.hostAppId = hostAppId;
        s.GetAppIdsInBlob(form, ids);
        return form.status;
    });
    // The store fills ids directly, so a failure part-way could leave some entries in it.
    if (status != 0)
        ids.clear();
    return VRSRV_RC(status);
}

VRSRV_RC TPMRequestHandler::RemoveAppToken(TPMUtility *store, const vrsrv::String &hostAppId)
{
    return VRSRV_RC(run(hostAppId, "RemoveAppToken", store, [&](TPMUtility &s) {
        RemoveAppTokenRespForm form;
        form.hostAppId = hostAppId;
        s.RemoveAppToken(form);
        return form.status;
    }));
}

} // namespace VNIC
} // namespace Oxa
