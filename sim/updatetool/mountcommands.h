#pragma once

#include <QStringList>

// kiv-updatetool's "mount" group: the bundle image mounter against the BMC
// (the real REST adapter). Returns the result, -1 for a usage error.
int runMountCommand(const QStringList &words);
