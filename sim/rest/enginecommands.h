#pragma once

#include <QString>
#include <QStringList>

class CRestAdapter;
class CRestInterface;

// The kiv-rest commands of the engine adapter, on one adapter for the run
// built as the agent's commands build theirs (the engine-8 flag from the
// engine directory's build file), over the run's state interface:
//   engine files | version | security | record | check
//   engine release DIR | journals DIR | bundle DIR
//   engine install-details new|old [remove]
//   engine input Stage|Deploy|Verify
//   engine report stage|verify | error-code | remove-execution-details
//   engine gatherlogs PREFIX [engine] [store] [kivlogs] [debugdir]
//   engine progress SECONDS
// Returns the command's result, -1 for a usage error.
struct EngineOptions {
    QString engineDirectory = QStringLiteral("/var/tmp/kiv/stagingdirectory");
    // Empty: the engine directory.
    QString sourcePath;
    bool offline = false;
    bool offlineSet = false;
};

void setEngineOptions(const EngineOptions &options);
bool isEngineCommand(const QStringList &words);
// The adapter is asked for only by the commands that need the BMC or the
// state interface.
int runEngineCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &words);
const char *engineUsageText();
// Drops the run's engine adapter and state interface; called before the
// REST adapter goes.
void releaseEngineCommands();
