#pragma once

#include <QStringList>

// kiv-updatetool's "schedule": the schedule command over the state
// interface of the driver's process, with the scripted stage and deploy
// stand-ins in place of the graph's executors.
//   schedule [--code N] [--runs N]
// --code sets the starting schedule status code; each of the runs (1 by
// default) is a fresh executor over the same state interface, as one
// service cycle builds it, and prints "result: N" and "code: N". Returns
// the last run's result, or -1 for a usage error.
int runScheduleCommand(const QStringList &words);
