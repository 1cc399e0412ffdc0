// The library's configuration: wait bounds that would remove a wait or
// stretch it past a day keep their defaults.
#include "testsupport.h"

#include "vrsrv/config.h"

#include <gtest/gtest.h>

TEST(Config, WaitBoundsOfZeroOrBeyondADayKeepTheirDefaults)
{
    const vrsrv::Config defaults;
    const uint32_t day = 24u * 60 * 60 * 1000;
    const struct {
        uint32_t vrsrv::Config::*field;
        uint32_t value;
        bool kept; // the given value stays
    } cases[] = {
        {&vrsrv::Config::httpIoTimeoutMs, 0, false},
        {&vrsrv::Config::httpIoTimeoutMs, 1, true},
        {&vrsrv::Config::httpIoTimeoutMs, day, true},
        {&vrsrv::Config::httpIoTimeoutMs, day + 1, false},
        {&vrsrv::Config::httpConnectTimeoutMs, 0, false},
        {&vrsrv::Config::tpmSemaphoreWaitMs, 0, false},
        {&vrsrv::Config::tpmSemaphoreWaitMs, 0xFFFFFFFFu, false},
        {&vrsrv::Config::vnicProbeTimeoutMs, 0, false},
        {&vrsrv::Config::channelDefaultTimeoutMs, 0, false},
        {&vrsrv::Config::channelExchangeTimeoutMs, day + 1, false},
        // A pause of 0 and a read that only looks are no missing bound.
        {&vrsrv::Config::vnicProbeRetryPauseMs, 0, true},
        {&vrsrv::Config::channelDeviceReadTimeoutMs, 0, true},
        {&vrsrv::Config::channelDeviceReadTimeoutMs, day + 1, false},
    };
    for (const auto &c : cases) {
        vrsrvtest::ScopedSeams seams;
        vrsrv::Config config;
        config.*c.field = c.value;
        config.httpMaxBodyBytes = 77; // other fields pass as they are
        seams.setConfig(config);
        EXPECT_EQ(vrsrv::GetConfig().*c.field, c.kept ? c.value : defaults.*c.field) << c.value;
        EXPECT_EQ(vrsrv::GetConfig().httpMaxBodyBytes, 77u);
    }
}
