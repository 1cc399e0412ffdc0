/*
 * Copies values from the loaded settings into CGlobal and the library's configuration, and
 * registers a callback that reads the SMBIOS product name, which main does before calling
 * detectServerGeneration.
 */
#include "platformsetup.h"

#include "global.h"
#include "kivsettings.h"

#include "vrsrv/config.h"
#include "vrsrv/smbios.h"

namespace PlatformSetup {

void applySettings(const CKivSettings &settings)
{
    // The scale has to be set first: bound() below passes each library wait through scaledTimeout,
    // and a later call would leave those waits computed with the earlier scale.
    CGlobal::setTimeScale(int(settings.number(QStringLiteral("time/scale"))));

    vrsrv::Config config;
    config.tpmNvAuthorization = settings.text(QStringLiteral("tpm/nv_authorization")).toStdString();
    config.tpmTcti = settings.text(QStringLiteral("tpm/tcti")).toStdString();
    config.vnicDefaultAddress = settings.text(QStringLiteral("network/vnic_address")).toStdString();
    config.tlsVerifyPeer = settings.flag(QStringLiteral("tls/verify"));
    config.tlsPinDirectory = settings.text(QStringLiteral("tls/pin_directory")).toStdString();
    // The library's waits follow the same test-bed time scale.
    auto bound = [&](const char *key) {
        return uint32_t(CGlobal::scaledTimeout(settings.number(QString::fromLatin1(key))));
    };
    config.httpConnectTimeoutMs = bound("timeouts/http_connect_ms");
    config.httpIoTimeoutMs = bound("timeouts/http_io_ms");
    config.tpmSemaphoreWaitMs = bound("timeouts/tpm_semaphore_ms");
    config.vnicProbeTimeoutMs = bound("timeouts/vnic_probe_ms");
    config.vnicProbeRetryPauseMs = bound("timeouts/vnic_probe_pause_ms");
    config.channelDefaultTimeoutMs = bound("timeouts/channel_default_ms");
    config.channelExchangeTimeoutMs = bound("timeouts/channel_exchange_ms");
    config.channelDeviceReadTimeoutMs = bound("timeouts/channel_read_ms");
    // Handed over in one call once the fields are filled; members not assigned above keep the
    // values a new Config starts with.
    vrsrv::SetConfig(config);
}

void installProductNameSource()
{
    CGlobal::setProductNameSource([] {
        // A fresh reader per call, loaded at once; a missing table gives
        // an empty name.
        SMBIOS reader(true);
        // fromUtf8 copies the bytes into the QString, so the name outlives the reader, which is
        // destroyed on return.
        return QString::fromUtf8(reader.GetProductName());
    });
}

} // namespace PlatformSetup
