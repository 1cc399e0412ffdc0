#pragma once

#include <QStringList>

class CRestAdapter;

// The kiv-rest commands of the queued-update decision and the schedule
// status, on the run's cached interface:
//   decide | decision | queue-state | reboot-needed |
//   schedule-set CODE | schedule-from-appliance
// Prints "result: N", then "decision:", "state:" and "entries:",
// "answer:", or "code:", "text:" and "record:" lines ("exception:" when a
// typed read threw). Returns the result, -1 for a usage error.
bool isQueueCommand(const QStringList &words);
int runQueueCommand(CRestAdapter &adapter, const QStringList &words);
const char *queueUsageText();
