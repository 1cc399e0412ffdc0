#pragma once

class CKivSettings;

// Start-up wiring between the shared code, the BMC access library and the
// settings file; the shared code knows neither the library nor the file.
namespace PlatformSetup {

// Hands the settings to CGlobal (time scale) and to the library's
// configuration (TLS, TPM, addresses, wait bounds), which starts from the
// library's own defaults; routes the library's clock and sleep through
// CGlobal; hands the application identity to the BMC session.
void applySettings(const CKivSettings &settings);
// Lets CGlobal::detectServerGeneration read the SMBIOS product name.
void installProductNameSource();
// Once the log file is open: what the settings refused, on standard error
// and in the log, and a warning when the test-bed time scale is not 1.
void reportSettings(const CKivSettings &settings);

} // namespace PlatformSetup
