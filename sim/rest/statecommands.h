#pragma once

#include <QStringList>

class CRestAdapter;
class CRestInterface;

// The kiv-rest commands of the typed state interface, on one local store
// and one interface over the run's CRestInterface, as in one agent process:
//   state get NS KEY int|string|bool|object|list
//   state set NS KEY int|string|bool|object|list VALUE
//   state set-document kiv|settings|inventory JSON
//   state sync-db [product-settings] [appliance]
//   state provider [force] | state provider-type | state staging
//   state sync [product-settings] [appliance] [queue] [requestor]
//   state to-appliance [message-only] [whole] | state from-appliance [queued]
//   state reset | state messages ID ARGS [split] (ARGS "-" for none)
//   state schedule CODE | state decide
// Prints "result: N", then the command's values ("status:" of schedule,
// "decision:" and "active:" of decide). Returns the result, -1 for a
// usage error.
bool isStateCommand(const QStringList &words);
int runStateCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &words);
const char *stateUsageText();
// Drops the run's interface and store; called before the adapter goes.
void releaseStateInterface();
