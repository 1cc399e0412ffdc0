#include "platformsetup.h"

#include "announcedwait.h"
#include "global.h"
#include "kivsettings.h"
#include "logger.h"
#include "rest/redfishlib.h"

#include "vrsrv/config.h"
#include "vrsrv/platform.h"
#include "vrsrv/smbios.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace PlatformSetup {

namespace {

// The longest wait bound a setting may ask for: one day.
constexpr qint64 kMaxWaitMs = 24LL * 60 * 60 * 1000;

// The library's pauses and elapsed times go through CGlobal's clock, so
// the test-bed time scale and a test's clock reach them too.
class CAgentPlatform : public vrsrv::Platform
{
public:
    uint64_t MonotonicMs() override { return uint64_t(CGlobal::monotonicMs()); }
    void SleepMs(uint32_t milliseconds) override
    {
        CGlobal::msleep(int(std::min<uint32_t>(milliseconds, INT_MAX)));
    }
    // The library's bounds are scaled already: a wait is told by what it
    // really takes, so a test bed's shortened pauses say nothing.
    void AnnounceWait(const char *what, uint64_t boundMs) override
    {
        const qint64 bound = qint64(std::min<uint64_t>(boundMs, uint64_t(kMaxWaitMs)));
        const CAnnouncedWait notice(QString::fromUtf8(what), bound);
    }
};

} // namespace

void applySettings(const CKivSettings &settings)
{
    CGlobal::setTimeScale(int(settings.number(QStringLiteral("time/scale"))));

    // Every default is the library's own.
    const vrsrv::Config defaults{};
    vrsrv::Config config = defaults;
    auto text = [&](const char *key, const std::string &fallback) {
        return settings.text(QString::fromLatin1(key), QString::fromStdString(fallback))
            .toStdString();
    };
    config.tpmNvAuthorization = text("tpm/nv_authorization", defaults.tpmNvAuthorization);
    config.tpmTcti = text("tpm/tcti", defaults.tpmTcti);
    config.vnicDefaultAddress = text("network/vnic_address", defaults.vnicDefaultAddress);
    config.tlsVerifyPeer = settings.flag(QStringLiteral("tls/verify"), defaults.tlsVerifyPeer);
    config.tlsPinDirectory = text("tls/pin_directory", defaults.tlsPinDirectory);
    // The library's waits follow the same test-bed time scale; a bound
    // never scales down to 0, which could mean "do not wait" or "for ever".
    auto bound = [&](const char *key, uint32_t fallback) {
        const qint64 ms = settings.number(QString::fromLatin1(key), fallback, 1, kMaxWaitMs);
        return uint32_t(std::max<qint64>(1, CGlobal::scaledTimeout(ms)));
    };
    config.httpConnectTimeoutMs = bound("timeouts/http_connect_ms", defaults.httpConnectTimeoutMs);
    config.httpIoTimeoutMs = bound("timeouts/http_io_ms", defaults.httpIoTimeoutMs);
    // A download's whole-transfer bound shrinks with the same scale.
    config.httpMinTransferBytesPerSecond = uint32_t(std::min<qint64>(
        qint64(defaults.httpMinTransferBytesPerSecond) * std::max(1, CGlobal::timeScale()),
        0x7fffffff));
    config.tpmSemaphoreWaitMs = bound("timeouts/tpm_semaphore_ms", defaults.tpmSemaphoreWaitMs);
    config.vnicProbeTimeoutMs = bound("timeouts/vnic_probe_ms", defaults.vnicProbeTimeoutMs);
    config.vnicProbeRetryPauseMs =
        bound("timeouts/vnic_probe_pause_ms", defaults.vnicProbeRetryPauseMs);
    config.channelDefaultTimeoutMs =
        bound("timeouts/channel_default_ms", defaults.channelDefaultTimeoutMs);
    config.channelExchangeTimeoutMs =
        bound("timeouts/channel_exchange_ms", defaults.channelExchangeTimeoutMs);
    config.channelDeviceReadTimeoutMs =
        bound("timeouts/channel_read_ms", defaults.channelDeviceReadTimeoutMs);
    vrsrv::SetConfig(config);

    static CAgentPlatform platform;
    vrsrv::SetPlatform(&platform);

    // The host application's identity in the BMC and the TPM store.
    CRedfishLib::setApplicationIdentity(settings.text(QStringLiteral("app/id")),
                                        settings.text(QStringLiteral("app/secret")));
}

void installProductNameSource()
{
    CGlobal::setProductNameSource([] {
        // A fresh reader per call, loaded at once; a missing table gives
        // an empty name.
        SMBIOS reader(true);
        return QString::fromUtf8(reader.GetProductName());
    });
}

void reportSettings(const CKivSettings &settings)
{
    for (const QString &warning : settings.warnings()) {
        fprintf(stderr, "%s\n", warning.toLocal8Bit().constData());
        KIV_LOG(CLogger::WARN, warning, 0);
    }
    const int scale = CGlobal::timeScale();
    if (scale != 1)
        KIV_LOG(CLogger::WARN,
                QStringLiteral("Setting time/scale is %1: every sleep and time-out is divided by "
                               "it. It is meant for test beds only")
                    .arg(scale),
                0);
}

} // namespace PlatformSetup
