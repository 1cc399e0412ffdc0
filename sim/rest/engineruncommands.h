#pragma once

#include <QStringList>

class CRestAdapter;
class CRestInterface;

// The kiv-rest commands of the engine runs, over the engine directory
// $KIV_ENGINE_DIR (default "/var/tmp/kiv/stagingdirectory/rux") and the
// source path $KIV_ENGINE_SOURCE (default "/var/tmp/kiv/bundle"); offline
// with $BRAMBLE set:
//   engine stage TIMEOUT_MS   records the engine's digests (as the stage
//                             command does), then runs the stage
//   engine deploy | engine verify
// Prints "status: N", then "needs-install:" (stage, verify) and
// "agent-component:" (stage).
//   engine inventory | engine deploy-results | engine activation-results [all]
//                             the local inventory through the operation,
//                             stored locally and in the BMC as the agent's
//                             commands store it; prints "result: N" and
//                             "record: JSON"
//   engine compare [NAME,...] prints "missing: yes|no"
// All engine commands of one run share one adapter. Returns 0, or -1 for a
// usage error.
bool isEngineRunCommand(const QStringList &words);
int runEngineRunCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &words);
const char *engineRunUsageText();
