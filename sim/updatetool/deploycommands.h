#pragma once

#include <QStringList>

// kiv-updatetool's "deploy" group: the end of a deploy run over the state
// interface of the driver's process, against the BMC, on the staging
// directory that "StagingDirectory" names.
//   deploy complete [--offline] [--reboot]   the next-state decision
//   deploy timeout                           the engine did not finish
//   deploy finish [kivreturncode=N]          the deploy-finish command
//   deploy run [--reboot]                    the whole deploy as DEPLOY (or
//                                            DEPLOYREBOOT) runs it on demand
// Prints "result: N". Returns the result, or -1 for a usage error.
int runDeployCommand(const QStringList &words);
