#pragma once

#include <QStringList>

// kiv-updatetool's "configure": the configure command against the BMC
// (the real REST interface and adapter). Returns the result, -1 for a
// usage error.
int runConfigureCommand(const QStringList &words);
