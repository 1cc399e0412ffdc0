/*
 * Turns the words "ns", "vmedia" and "facts" into single calls on the adapter and prints the
 * outcome as labelled lines. runNamespaceCommand picks the group by the first word, and ns()
 * splits further into nsRead, nsPut and nsPatchMember. No state is kept here between commands, so
 * each one depends on its words and the adapter alone. Wrong words give -1 without a "result:"
 * line, and text that is not a JSON object gives 1 with an error line. Commands that ask a yes or
 * no question return 0 for both answers.
 */
#include "namespacecommands.h"

#include "driveroutput.h"

#include "hintent.h"
#include "rest/zevadapter.h"
#include "state/tasksettingsns.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"
#include "state/vrtoolssysteminventoryns.h"

#include <QString>

#include <iostream>

namespace {

using restdriver::print;
using restdriver::printRecord;
using restdriver::printResult;

QString yesNo(bool flag)
{
    return flag ? QStringLiteral("yes") : QStringLiteral("no");
}

// A JSON object given on the command line; false (with a line) for any
// other text.
bool recordArg(const QString &text, HSharedPtr &record)
{
    // The callers turn a false from here into 1, not -1, so bad JSON can be told from a usage
    // error.
    record = CHIntent::fromJsonText(text);
    if (record)
        return true;
    print(QStringLiteral("error: not a JSON object"));
    return false;
}

// Reads one namespace by its short word. An unknown word returns before anything is printed; after
// that, etag and record are printed even when the read failed, as the call left them.
int nsRead(CRestAdapter &adapter, const QString &what)
{
    QString etag;
    int result = -1;
    CHIntent record;
    if (what == QLatin1String("kiv")) {
        // The typed record lives only inside this branch, so it is assigned to the plain record,
        // which the shared printing below can still reach. The next two branches do the same.
        CVRToolsNS r;
        result = adapter.getKivNamespace(r, etag);
        record = r;
    } else if (what == QLatin1String("settings")) {
        CVRToolsSettingsNS r;
        result = adapter.getSettings(r, etag);
        record = r;
    } else if (what == QLatin1String("tasksettings")) {
        CTaskSettingsNS r;
        result = adapter.getTaskSettings(r, etag);
        record = r;
    } else if (what == QLatin1String("inventory")) {
        result = adapter.getSystemInventory(record, etag);
    } else if (what == QLatin1String("serversettings")) {
        result = adapter.getServerSettings(record, etag);
    } else if (what == QLatin1String("qytasksettings")) {
        result = adapter.getQYTaskSettings(record, etag);
    } else {
        return -1;
    }
    printResult(result);
    print(QStringLiteral("etag: %1").arg(etag));
    printRecord(record);
    return result;
}

// Writes one namespace. All words but "initial-tasksettings" need exactly one JSON argument.
int nsPut(CRestAdapter &adapter, const QString &what, const QStringList &args)
{
    QString etag;
    if (what == QLatin1String("initial-tasksettings")) {
        if (!args.isEmpty())
            return -1;
        // No JSON is taken here: the record starts as a default one and is printed as it stands
        // after the call. There is no "etag:" line, because this call returns none.
        CTaskSettingsNS record;
        const int result = adapter.putInitialTaskSettings(record);
        printResult(result);
        printRecord(record);
        return result;
    }
    if (args.size() != 1)
        return -1;
    HSharedPtr record;
    // The JSON is parsed before the word is looked at, so an unknown word gives 1 with bad JSON
    // and -1 with good JSON.
    if (!recordArg(args.at(0), record))
        return 1;
    int result;
    if (what == QLatin1String("kiv"))
        result = adapter.putKivNamespace(*record, etag);
    else if (what == QLatin1String("seed-kiv"))
        result = adapter.seedKivNamespace(*record, etag);
    else if (what == QLatin1String("settings"))
        result = adapter.putSettings(*record, etag);
    else if (what == QLatin1String("tasksettings"))
        result = adapter.putTaskSettings(*record, etag);
    else if (what == QLatin1String("inventory"))
        result = adapter.putSystemInventory(*record, etag);
    else if (what == QLatin1String("qytasksettings"))
        result = adapter.patchQYTaskSettings(*record, etag);
    else
        return -1;
    printResult(result);
    print(QStringLiteral("etag: %1").arg(etag));
    printRecord(*record);
    return result;
}

// Expects WHAT, MEMBER, KIND and JSON in that order. The checks run count, KIND, JSON, then WHAT,
// and the first that fails decides between -1 and 1.
int nsPatchMember(CRestAdapter &adapter, const QStringList &args)
{
    if (args.size() != 4)
        return -1;
    bool number = false;
    // KIND has to be a decimal integer; its name is not accepted. The number goes to the adapter
    // as given, with no range check here.
    const int kind = args.at(2).toInt(&number);
    if (!number)
        return -1;
    HSharedPtr record;
    if (!recordArg(args.at(3), record))
        return 1;
    const QString &what = args.at(0), &member = args.at(1);
    QString etag;
    int result;
    if (what == QLatin1String("kiv"))
        result = adapter.patchKivNamespaceMember(*record, member, kind, etag);
    else if (what == QLatin1String("settings"))
        result = adapter.patchSettingsMember(*record, member, kind, etag);
    else if (what == QLatin1String("tasksettings"))
        result = adapter.patchTaskSettingsMember(*record, member, kind, etag);
    else if (what == QLatin1String("serversettings"))
        result = adapter.patchServerSettingsMember(*record, member, kind, etag);
    else
        return -1;
    printResult(result);
    print(QStringLiteral("etag: %1").arg(etag));
    return result;
}

// Handles the verbs of "ns". Each branch checks its own argument count before it reads an
// argument.
int ns(CRestAdapter &adapter, const QStringList &words)
{
    if (words.size() < 2)
        return -1;
    const QString &verb = words.at(1);
    // Drops "ns" and the verb: "ns put kiv JSON" leaves "kiv" and the JSON, and nsPut then gets
    // "kiv" and a list of one.
    const QStringList args = words.mid(2);
    if (verb == QLatin1String("get")) {
        if (args.isEmpty() || args.size() > 2)
            return -1;
        CHIntent record;
        QString etag;
        // Without SUB a null string is passed as the last argument.
        const int result = adapter.getNamespace(args.at(0), record, etag,
                                                args.size() > 1 ? args.at(1) : QString());
        printResult(result);
        print(QStringLiteral("etag: %1").arg(etag));
        printRecord(record);
        return result;
    }
    if (verb == QLatin1String("read"))
        return args.size() == 1 ? nsRead(adapter, args.at(0)) : -1;
    if (verb == QLatin1String("put"))
        return args.isEmpty() ? -1 : nsPut(adapter, args.at(0), args.mid(1));
    if (verb == QLatin1String("patch-member"))
        return nsPatchMember(adapter, args);
    if (verb == QLatin1String("exists")) {
        if (!args.isEmpty())
            return -1;
        QString etag;
        // The answer is in the "exists:" line; the result is 0 whether or not the namespace is
        // there, and the etag is not printed.
        const bool exists = adapter.kivNamespaceExists(etag);
        printResult(0);
        print(QStringLiteral("exists: %1").arg(yesNo(exists)));
        return 0;
    }
    return -1;
}

// Every verb needs a TYPE as its third word, and insert a URL after it. That is why insert is
// handled before the check for exactly three words, which holds for all the others.
int vmedia(CRestAdapter &adapter, const QStringList &words)
{
    if (words.size() < 3)
        return -1;
    const QString &verb = words.at(1), &type = words.at(2);
    QString etag;
    if (verb == QLatin1String("insert")) {
        // The URL may carry a user and password: never echoed.
        if (words.size() != 4)
            return -1;
        const int result = adapter.insertVirtualMedia(words.at(3), type, etag);
        printResult(result);
        print(QStringLiteral("etag: %1").arg(etag));
        return result;
    }
    if (words.size() != 3)
        return -1;
    if (verb == QLatin1String("find")) {
        QString uri;
        // The uri is printed whatever the result, so on a failure the line shows what the call
        // left in it, possibly nothing.
        const int result = adapter.findVirtualMediaDevice(uri, type, etag);
        printResult(result);
        print(QStringLiteral("uri: %1").arg(uri));
        return result;
    }
    if (verb == QLatin1String("inserted")) {
        // Both answers return 0, so a caller that wants to know has to read the "inserted:" line.
        const bool inserted = adapter.isVirtualMediaInserted(type, etag);
        printResult(0);
        print(QStringLiteral("inserted: %1").arg(yesNo(inserted)));
        return 0;
    }
    if (verb == QLatin1String("eject")) {
        const int result = adapter.ejectVirtualMedia(type);
        printResult(result);
        return result;
    }
    return -1;
}

// Answers one question about the server per call, most of them in a "value:" line after the
// result.
int facts(CRestAdapter &adapter, const QStringList &words)
{
    if (words.size() != 2)
        return -1;
    const QString &what = words.at(1);
    QString etag;
    // Prints a yes or no answer. A "no" is an answer and not a failure, so "facts connection"
    // returns 0 even when the connection test fails.
    auto flag = [](bool value) {
        printResult(0);
        print(QStringLiteral("value: %1").arg(yesNo(value)));
        return 0;
    };
    if (what == QLatin1String("datetime")) {
        // The call has no code of its own, so an empty text stands for failure and becomes 1, both
        // printed and returned.
        const QString text = adapter.getOxaDateTime(etag);
        printResult(text.isEmpty() ? 1 : 0);
        print(QStringLiteral("value: %1").arg(text));
        return text.isEmpty() ? 1 : 0;
    }
    if (what == QLatin1String("connection"))
        return flag(adapter.testConnection(etag));
    if (what == QLatin1String("cloud-console"))
        return flag(adapter.isManagedByCloudConsole());
    if (what == QLatin1String("quarry"))
        return flag(adapter.isManagedByQuarry());
    if (what == QLatin1String("security") || what == QLatin1String("security-rest")) {
        QString state;
        // The two sources report differently: getSecurityState gives a code that is passed on,
        // while a true from getSecurityStateOverRest becomes 1 and a false 0.
        const int result = what == QLatin1String("security")
                               ? adapter.getSecurityState(state)
                               : (adapter.getSecurityStateOverRest(state) ? 1 : 0);
        printResult(result);
        print(QStringLiteral("value: %1").arg(state));
        return result;
    }
    if (what == QLatin1String("cac")) {
        // Both flags start as false, so they print "no" when the call fails without setting them.
        bool certificate = false, strict = false;
        const int result = adapter.getCacSettings(certificate, strict);
        printResult(result);
        print(QStringLiteral("value: certificate-login %1 strict-cac %2")
                  .arg(yesNo(certificate), yesNo(strict)));
        return result;
    }
    if (what == QLatin1String("task-queue")) {
        // The record is given its type name before the call fills it. It is printed as a "value:"
        // line, not through printRecord as the namespace commands do.
        CHIntent record(QStringLiteral("COXATaskQueueNS"));
        const int result = adapter.getTaskQueue(record, etag);
        printResult(result);
        print(QStringLiteral("etag: %1").arg(etag));
        print(QStringLiteral("value: %1").arg(record.toJson()));
        return result;
    }
    if (what == QLatin1String("diagnose")) {
        // The state before the call is kept so that an earlier diagnosis is not counted: shown
        // before and after gives "not printed", and only a change from not shown to shown gives
        // "printed".
        const bool before = adapter.isDiagnosisShown();
        adapter.diagnoseFailure();
        printResult(0);
        print(QStringLiteral("value: %1")
                  .arg(adapter.isDiagnosisShown() && !before ? QStringLiteral("printed")
                                                             : QStringLiteral("not printed")));
        return 0;
    }
    return -1;
}

} // namespace

// Looks at the first word alone. "ns" with a wrong verb is still accepted here and ends as -1 in
// ns().
bool isNamespaceCommand(const QStringList &words)
{
    return !words.isEmpty() &&
           (words.at(0) == QLatin1String("ns") || words.at(0) == QLatin1String("vmedia") ||
            words.at(0) == QLatin1String("facts"));
}

const char *namespaceUsageText()
{
    return "namespaces: ns get NAME [SUB] | ns read kiv|settings|tasksettings|inventory|\n"
           "            serversettings|qytasksettings | ns put "
           "kiv|seed-kiv|settings|tasksettings|\n"
           "            initial-tasksettings|inventory|qytasksettings JSON |\n"
           "            ns patch-member kiv|settings|tasksettings|serversettings MEMBER KIND JSON "
           "|\n"
           "            ns exists\n"
           "vmedia: vmedia find|inserted|eject TYPE | vmedia insert TYPE URL\n"
           "facts: facts datetime|connection|cloud-console|quarry|security|security-rest|cac|\n"
           "       task-queue|diagnose\n";
}

int runNamespaceCommand(CRestAdapter &adapter, const QStringList &words)
{
    // Refusing other words with a code of its own lets a caller tell "not mine" from the usage
    // error -1. The test also covers an empty list, which at(0) below could not take.
    if (!isNamespaceCommand(words))
        return NOT_NAMESPACE_COMMAND;
    const QString &command = words.at(0);
    if (command == QLatin1String("ns"))
        return ns(adapter, words);
    if (command == QLatin1String("vmedia"))
        return vmedia(adapter, words);
    if (command == QLatin1String("facts"))
        return facts(adapter, words);
    return NOT_NAMESPACE_COMMAND;
}
