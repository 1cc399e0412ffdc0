#pragma once

#include <QStringList>

// kiv-updatetool's "complog" and "inspect" groups: the installer's
// component log and package inspection. Returns the result, -1 for a
// usage error.
int runComplogCommand(const QStringList &words);
int runInspectCommand(const QStringList &words);
// kiv-updatetool's "install" group: CInstall::installComponent. Returns
// the installer's status, -1 for a usage error.
int runInstallCommand(const QStringList &words);
