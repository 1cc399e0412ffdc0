#pragma once

#include <QString>
#include <QStringList>

class CRestAdapter;
class CRestInterface;

// The kiv-rest commands of the queued-update executor, built as a factory
// row would build it, with the stand-in collaborators:
//   queue judge ITEM_URI | queue newer A B | queue deploy ITEM_URI [TIMEOUT_MS]
//   queue schedule|expire|take|finish|wait ITEM_URI | queue reset queue|walk
//   queue rebooted-since TIME|- | queue activation
// Prints "result: N" and the command's lines. Returns the result, -1 for
// a usage error.
struct QueuedUpdateOptions {
    bool rebootAllowed = false;
    bool offlineEnvironment = false;
    QString returnCodeText;
    bool quiet = false;
};
void setQueuedUpdateOptions(const QueuedUpdateOptions &options);
bool isQueuedUpdateCommand(const QStringList &words);
int runQueuedUpdateCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &words);
const char *queuedUpdateUsageText();
