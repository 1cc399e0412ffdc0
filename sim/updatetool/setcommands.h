#pragma once

#include <QStringList>

// kiv-updatetool's "set": the set command with the real state interface
// and backup exporter, and the stand-ins for the service registration and
// removal. Returns the result, -1 for a usage error.
int runSetCommand(const QStringList &words);
