#pragma once

#include <QStringList>

class CRestAdapter;

// The kiv-rest commands of the offline log upload:
//   upload-logs DIR LABEL   the whole upload on the run's interface
//   chunk-upload ARCHIVE DIR  the chunk writes alone, with the chunk count
//                           of the archive's size and the keys listed in "tmp"
//   exit-logs               the exit-time gathering as the agent registers
//                           it, with the offline flag from BRAMBLE
// Each prints "result: N". Returns the result, -1 for a usage error.
bool isLogCommand(const QStringList &words);
int runLogCommand(CRestAdapter &adapter, bool redfish, const QStringList &words);
const char *logUsageText();
