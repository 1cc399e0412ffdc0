#pragma once

#include <QStringList>

class CRestAdapter;
class CRestInterface;

// The kiv-rest commands of the namespace cache and the task-queue records,
// on one CRestInterface kept for the whole run:
//   read NS MEMBER long|string|bool|object|list
//   write NS MEMBER string|long|bool|object|list VALUE
//   refresh NS [force] | invalidate NS | copy NS
//   put-whole kiv|settings|inventory|tasksettings JSON | clear-inventory
//   date-time | stamp | operation-mode | kiv-type
//   task-item PATH | task-component PATH | task-update PATH JSON |
//   task-download NAME DEST
// Prints "result: N", then "value:", "record:" or "exception:". Returns the
// result, -1 for a usage error.
bool isCacheCommand(const QStringList &words);
int runCacheCommand(CRestAdapter &adapter, const QStringList &words);
const char *cacheUsageText();
// The run's interface, shared with the other command sets.
CRestInterface &cacheInterface(CRestAdapter &adapter);
// Drops the run's interface; called before its adapter goes.
void releaseCacheInterface();
