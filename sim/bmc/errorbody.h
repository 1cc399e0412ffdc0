#pragma once

#include <json/json.h>

#include <string>

namespace bmc {

// The Base registry message a BMC names in the error body of a status.
inline const char *messageIdForStatus(int status)
{
    switch (status) {
    case 400:
        return "Base.1.8.MalformedJSON";
    case 401:
        return "Base.1.8.NoValidSession";
    case 403:
        return "Base.1.8.InsufficientPrivilege";
    case 404:
        return "Base.1.8.ResourceMissingAtURI";
    case 405:
        return "Base.1.8.ActionNotSupported";
    case 409:
        return "Base.1.8.ResourceAlreadyExists";
    case 412:
        return "Base.1.8.PreconditionFailed";
    default:
        return status >= 500 ? "Base.1.8.InternalError" : "Base.1.8.GeneralError";
    }
}

// An error answer's body as a BMC writes it: "error" with the code, the
// message and one extended-information entry naming the message id.
inline Json::Value errorBody(int status, const std::string &message)
{
    Json::Value body;
    body["error"]["code"] = "Base.1.8.GeneralError";
    body["error"]["message"] = message;
    Json::Value info;
    info["MessageId"] = messageIdForStatus(status);
    info["Message"] = message;
    body["error"]["@Message.ExtendedInfo"].append(info);
    return body;
}

} // namespace bmc
