#pragma once

#include <QStringList>

// kiv-updatetool's "stage" group: the stage's applicability decisions on
// files of the shell's choosing. Returns the exit status, -1 for a usage
// error.
int runStageCommand(const QStringList &words);
