#pragma once

#include <QStringList>

class CRestAdapter;

// The kiv-rest commands of the synchronisation with the management
// appliance, on the run's cached interface:
//   appliance validate | appliance requestor [product] [appliance] [queue]
//   [decide] | appliance sync-in [queued] | appliance reset |
//   appliance sync-out [message-only] [whole] | appliance messages ID ARGS
//   [split] (ARGS "-" for none) | appliance clear-messages [appliance] |
//   appliance task-settings INDEX
// Each prints "result: N" and "etag: TEXT" ("exception:" when a typed read
// threw). Returns the result, -1 for a usage error.
bool isApplianceCommand(const QStringList &words);
int runApplianceCommand(CRestAdapter &adapter, const QStringList &words);
const char *applianceUsageText();
