#pragma once

class CKivSettings;

// Start-up wiring between the shared code, the BMC access library and the
// settings file; the shared code knows neither the library nor the file.
namespace PlatformSetup {

// Hands the settings to CGlobal (time scale) and to the library's
// configuration (TLS, TPM, addresses, wait bounds).
void applySettings(const CKivSettings &settings);
// Lets CGlobal::detectServerGeneration read the SMBIOS product name.
void installProductNameSource();

} // namespace PlatformSetup
