#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class CRestAdapter;

// The kiv-rest commands of provider registration and the application
// account:
//   register [PRODUCT SETTINGS INVENTORY] | deregister | find-provider |
//   recover | oxa-type | app-account create [switch]|remove|reactivate
// Prints "result: N", then "provider: URL" or "type: N|unset" where they
// apply. Returns the result, -1 for a usage error.
bool isProviderCommand(const QStringList &words);
// adapter is only asked for by the commands that use one.
int runProviderCommand(const std::function<CRestAdapter &()> &adapter, const QString &user,
                       const QStringList &words, const std::function<void(const QString &)> &print);
const char *providerUsageText();
