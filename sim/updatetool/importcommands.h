#pragma once

#include <QStringList>

// kiv-updatetool's "import" and "import-zpk": the configuration imports
// with the real state interface, set executor and backup exporter, and the
// stand-ins for the service registration and removal. Returns the
// command's result, -1 for a usage error.
//   import FILE [importeverything]
//   import-zpk                 (the baseline image through the BMC's virtual media)
// Prints "result: N". The BMC account is KIV_REST_USER with
// KIV_REST_PASSWORD; without a user the stored credentials.
int runImportCommand(const QStringList &words);
int runImportFromBundleCommand(const QStringList &words);
