#pragma once

#include "vrsrv/channel.h"
#include "vrsrv/redfishtransport.h"
#include "vrsrv/string.h"

#include <cstdint>

namespace redfish {

// Redfish over the BMC's local channel: each request goes as HTTP/1.1
// text through the blob store's Redfish operation, and the answer text
// comes back the same way. The channel-security session token, when the
// channel has one, is the Redfish session.
class LocalTransport : public Transport
{
public:
    // Over a channel of its own, opened on the first login or exchange.
    explicit LocalTransport(Client *client);
    // Over the caller's channel, which stays the caller's.
    LocalTransport(Client *client, BLIF::Channel *channel);
    ~LocalTransport() override;

    [[nodiscard]] VRSRV_RC UseCredentials(const VRSRV_CREDENTIALS *credentials) override;
    [[nodiscard]] VRSRV_RC Login() override;
    [[nodiscard]] VRSRV_RC Logout() override;
    [[nodiscard]] bool IsConnected() override;
    [[nodiscard]] VRSRV_RC Exchange(vrsrv::HttpRequest &request,
                                    vrsrv::HttpResponse &response) override;

    [[nodiscard]] bool CreateChannel();
    void UseChannelToken();

    static vrsrv::String CreateHttpRequest(const vrsrv::HttpRequest &request);
    // Fills the response; its result is 0 or -3 (malformed answer).
    static void ParseHttpResponse(const uint8_t *bytes, uint32_t length,
                                  vrsrv::HttpResponse &response);
    static vrsrv::String ExtractStringFromResponse(const uint8_t *bytes, uint32_t length,
                                                   uint32_t &position, uint32_t count);
    // One line without its terminator (CR LF, a lone CR or LF, or the end).
    static vrsrv::String ExtractLineFromResponse(const uint8_t *bytes, uint32_t length,
                                                 uint32_t &position);
    [[nodiscard]] static VRSRV_RC BlifErrorToRedfishError(int32_t channelError);

    BLIF::Channel ownChannel;
    BLIF::Channel *pChannel;
    bool channelTokenUsed;
};

} // namespace redfish
