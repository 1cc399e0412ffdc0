#pragma once

#include <QStringList>

// kiv-updatetool's "report" group: the status and inventory report over
// the state interface of the driver's process, against the BMC.
//   report [--offline] [--file PATH]
// The console mode prints the report alone; the file mode prints nothing.
// Returns 0, or -1 for a usage error.
int runReportCommand(const QStringList &words);
