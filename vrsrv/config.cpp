#include "vrsrv/config.h"

#include "vrsrv/debuglog.h"

namespace vrsrv {

namespace {
Config &current()
{
    static Config config;
    return config;
}
} // namespace

const Config &GetConfig()
{
    return current();
}

namespace {

// No wait of the library is meant to last a day.
constexpr uint32_t kMaxWaitMs = 24u * 60 * 60 * 1000;

// A bound of 0 (where 0 would end every wait at once or, to the kernel,
// never) or beyond the maximum keeps the built-in default.
void checkBound(uint32_t &value, uint32_t fallback, bool zeroAllowed, const char *name)
{
    if ((value == 0 && !zeroAllowed) || value > kMaxWaitMs) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "SetConfig: %s of %u ms refused; %u ms kept\n", name, value,
                    fallback);
        value = fallback;
    }
}

} // namespace

void SetConfig(const Config &config)
{
    const Config defaults;
    Config checked = config;
    checkBound(checked.httpConnectTimeoutMs, defaults.httpConnectTimeoutMs, false,
               "httpConnectTimeoutMs");
    checkBound(checked.httpIoTimeoutMs, defaults.httpIoTimeoutMs, false, "httpIoTimeoutMs");
    checkBound(checked.tpmSemaphoreWaitMs, defaults.tpmSemaphoreWaitMs, false,
               "tpmSemaphoreWaitMs");
    checkBound(checked.vnicProbeTimeoutMs, defaults.vnicProbeTimeoutMs, false,
               "vnicProbeTimeoutMs");
    checkBound(checked.vnicProbeRetryPauseMs, defaults.vnicProbeRetryPauseMs, true,
               "vnicProbeRetryPauseMs");
    checkBound(checked.channelDefaultTimeoutMs, defaults.channelDefaultTimeoutMs, false,
               "channelDefaultTimeoutMs");
    checkBound(checked.channelExchangeTimeoutMs, defaults.channelExchangeTimeoutMs, false,
               "channelExchangeTimeoutMs");
    // 0: each device read only looks, the exchange's own bound still ends it.
    checkBound(checked.channelDeviceReadTimeoutMs, defaults.channelDeviceReadTimeoutMs, true,
               "channelDeviceReadTimeoutMs");
    current() = checked;
}

void ResetConfig()
{
    current() = Config();
}

} // namespace vrsrv
