#pragma once

#include <QStringList>

// kiv-updatetool's "complog" and "inspect" groups: the installer's
// component log and package inspection. Returns the result, -1 for a
// usage error.
int runComplogCommand(const QStringList &words);
int runInspectCommand(const QStringList &words);
