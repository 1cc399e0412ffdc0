#pragma once

#include <QStringList>

// kiv-updatetool's "verify-command" word: the verify command's executor
// as the VERIFY row builds it (the real stop and deregister executors and
// the service manager), over the state interface of the driver's process.
//   verify-command [--force] [--after-deploy]
// Prints "result: N". Returns the result, or -1 for a usage error.
int runVerifyCommand(const QStringList &words);
