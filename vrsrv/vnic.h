#pragma once

// The BMC's virtual NIC: where its Redfish service answers, and the BMC's
// application accounts with their tokens kept in the TPM store. No
// exception leaves these functions; they are called from one thread at a
// time.

#include "vrsrv/httpresponse.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/string.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class SMBIOS;

namespace redfish {
class Client;
}

namespace Oxa {
namespace VNIC {

enum : int { IP_FORMAT_UNKNOWN = 0, IP_FORMAT_IPV4 = 1, IP_FORMAT_IPV6 = 2 };

// Address sources in the order they are tried.
enum : int { SOURCE_SMBIOS = 0, SOURCE_DEFAULT = 1, SOURCE_ENVIRONMENT = 2 };

struct ServiceDetails {
    int ipFormat = IP_FORMAT_UNKNOWN;
    vrsrv::String address;
    // 0 stands for 443.
    int port = 0;
};

struct AppLoginInfo {
    vrsrv::String salt;
    vrsrv::String userName;
    vrsrv::String password;
    // With the application account (id, name, salt) instead of user name
    // and password.
    bool useAppToken = false;
};

// Account Id -> (HostAppId, HostAppName), in byte order of the Id.
using AppAccountMap = std::map<std::string, std::pair<vrsrv::String, vrsrv::String>>;

// What the walk of one type-42 record found.
enum : int {
    HOST_INTERFACE_ACCEPTED = 0,
    HOST_INTERFACE_NOT_NETWORK = 1,
    HOST_INTERFACE_NOT_USB = 2,
    HOST_INTERFACE_NO_IPV4 = 3,
};

// The service fields of the accepted Redfish-over-IP protocol record.
struct HostInterfaceService {
    uint8_t addressFormat = 0;
    uint8_t address[16] = {};
    uint16_t port = 0;
};

// Walks one type-42 record for its first Redfish-over-IPv4 protocol
// record. available: the bytes of the record's formatted area that lie
// inside the table; anything beyond them reads as absent.
int ParseHostInterface(const uint8_t *record, uint32_t available, HostInterfaceService &service);

// Discovery.
[[nodiscard]] bool Exists();
void FormatAddress(int ipFormat, const uint8_t *address, vrsrv::String &out);
int GetIPFormat(const vrsrv::String &address);
void GetServiceDetails(int source, ServiceDetails &details, bool &found);
// One connection probe; nothing is sent.
[[nodiscard]] bool VerifyConnectivity(const ServiceDetails &details);
[[nodiscard]] VRSRV_RC ReadyToUse();
vrsrv::String GetIPAddress();
// 443 also when the verified details hold 0.
[[nodiscard]] int32_t GetServicePort();

// Application accounts.
[[nodiscard]] VRSRV_RC IsValidRedfishResponse(const vrsrv::String &hostAppId,
                                              const vrsrv::HttpResponse &response);
[[nodiscard]] VRSRV_RC RedfishLogin(const vrsrv::String &hostAppId,
                                    const vrsrv::String &hostAppName, const AppLoginInfo &login,
                                    redfish::Client &client);
[[nodiscard]] VRSRV_RC GetAppAccountIdsFromOXA(const vrsrv::String &hostAppId,
                                               const vrsrv::String &hostAppName,
                                               const AppLoginInfo &login, redfish::Client &client,
                                               AppAccountMap &accounts);
[[nodiscard]] VRSRV_RC GetAppIdsFromOXA(const vrsrv::String &hostAppId,
                                        const vrsrv::String &hostAppName, const AppLoginInfo &login,
                                        std::vector<std::pair<vrsrv::String, vrsrv::String>> &ids);
[[nodiscard]] VRSRV_RC AppIdExistsInOXA(const vrsrv::String &hostAppId,
                                        const vrsrv::String &hostAppName, const AppLoginInfo &login,
                                        bool &exists);
[[nodiscard]] VRSRV_RC IsHostAppRegisteredWithTPMAndOxa(const vrsrv::String &hostAppId,
                                                        const vrsrv::String &hostAppName,
                                                        const AppLoginInfo &login,
                                                        bool &registered);
[[nodiscard]] VRSRV_RC RemoveAppTokenOXA(const vrsrv::String &hostAppId,
                                         const vrsrv::String &hostAppName,
                                         const AppLoginInfo &login);
[[nodiscard]] VRSRV_RC RemoveAppToken(const vrsrv::String &hostAppId,
                                      const vrsrv::String &hostAppName, const AppLoginInfo &login);
[[nodiscard]] VRSRV_RC RemoveAppToken(const vrsrv::String &hostAppId,
                                      const vrsrv::String &hostAppName, const vrsrv::String &salt);
[[nodiscard]] VRSRV_RC ReactivateAppToken(const vrsrv::String &hostAppId,
                                          const vrsrv::String &hostAppName,
                                          const vrsrv::String &salt, const vrsrv::String &userName,
                                          const vrsrv::String &password);
[[nodiscard]] VRSRV_RC GenerateAndSaveAppToken(const vrsrv::String &hostAppId,
                                               const vrsrv::String &hostAppName,
                                               const vrsrv::String &salt,
                                               const vrsrv::String &userName,
                                               const vrsrv::String &password);

// The TPM side.
[[nodiscard]] VRSRV_RC SaveAppToken(const vrsrv::String &hostAppId, const vrsrv::String &token,
                                    const vrsrv::String &salt);
[[nodiscard]] VRSRV_RC RemoveAppTokenTPM(const vrsrv::String &hostAppId);
[[nodiscard]] VRSRV_RC GetAppIdsInTPM(const vrsrv::String &hostAppId,
                                      std::vector<vrsrv::String> &ids);
[[nodiscard]] VRSRV_RC AppIdExistsInTPM(const vrsrv::String &hostAppId, bool &exists);

} // namespace VNIC
} // namespace Oxa
