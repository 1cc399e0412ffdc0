#pragma once

#include <QStringList>

class CRestAdapter;

// The kiv-rest commands "ns", "vmedia" and "facts" on the driver's adapter:
//   ns get NAME [SUB] | ns read WHAT | ns put WHAT [JSON] |
//   ns patch-member WHAT MEMBER KIND JSON | ns exists
//   vmedia find|inserted|eject TYPE | vmedia insert TYPE URL
//   facts datetime|connection|cloud-console|quarry|security|security-rest|cac|
//         task-queue|diagnose
// Prints "result: N", then "etag:", "record:", "uri:", "inserted:" or
// "value:" where they apply. Returns the result, -1 for a usage error and
// NOT_NAMESPACE_COMMAND for a word that is not one of these.
constexpr int NOT_NAMESPACE_COMMAND = -1000;
bool isNamespaceCommand(const QStringList &words);
int runNamespaceCommand(CRestAdapter &adapter, const QStringList &words);
const char *namespaceUsageText();
