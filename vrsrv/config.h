#pragma once

#include <cstdint>
#include <string>

namespace vrsrv {

// Every setting the library reads and every bound on a kernel wait, with
// its built-in default. The agent fills it from its settings file at
// start-up; tests fill it directly. Secrets held here are never logged.
struct Config {
    // Settings.
    std::string tpmNvAuthorization = "QZR_KOLWEX_BRASTYD";
    std::string tpmTcti = "device:/dev/tpmrm0";
    // Empty: no guessed address is probed.
    std::string vnicDefaultAddress;
    bool tlsVerifyPeer = true;
    std::string tlsPinDirectory = "/opt/kiv/vital/";

    // Wait bounds, in milliseconds.
    uint32_t httpConnectTimeoutMs = 30000;
    uint32_t httpIoTimeoutMs = 300000;
    // Largest HTTP response body taken, declared or received (2 GiB).
    uint64_t httpMaxBodyBytes = uint64_t(1) << 31;
    // A body taken piece by piece (a download) may last as long as its
    // declared length takes at this rate, and at least httpIoTimeoutMs;
    // each of its reads still ends after httpIoTimeoutMs without a byte.
    uint32_t httpMinTransferBytesPerSecond = 32 * 1024;
    uint32_t tpmSemaphoreWaitMs = 60000;
    uint32_t vnicProbeTimeoutMs = 10000;
    uint32_t vnicProbeRetryPauseMs = 10000;
    uint32_t channelDefaultTimeoutMs = 60000;
    uint32_t channelExchangeTimeoutMs = 180000;
    uint32_t channelDeviceReadTimeoutMs = 6000;
};

// The configuration in force; defaults until SetConfig is called.
const Config &GetConfig();
// Replaces the configuration; called at start-up, before other threads run.
void SetConfig(const Config &config);
// Back to the built-in defaults.
void ResetConfig();

} // namespace vrsrv
