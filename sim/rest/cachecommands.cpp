/*
 * Runs the namespace cache and task queue commands and owns the one CRestInterface that the run's
 * commands share. runCacheCommand sends the task- commands to a short-lived COXAUpdateTask on the
 * adapter and the others to the shared interface, which interfaceFor builds on first use. Values
 * arrive as command words, are checked or parsed as JSON, and results go out as printed lines.
 * Callers test the words with isCacheCommand first, because the last branches here assume a known
 * command. releaseCacheInterface must run while the adapter still exists, since the interface
 * keeps a pointer to it.
 */
#include "cachecommands.h"

#include "driveroutput.h"

#include "hintent.h"
#include "rest/oxaupdatetask.h"
#include "rest/zevinterface.h"

#include <QString>

#include <iostream>
#include <memory>
#include <stdexcept>

namespace {

using restdriver::print;
using restdriver::printRecord;
using restdriver::printResult;

// An unset or empty variable and the exact text "0" count as off. Anything else is on, even
// "false" or "00".
bool flagFromEnvironment(const char *name)
{
    const QByteArray value = qgetenv(name);
    return !value.isEmpty() && value != "0";
}

// One interface for the run, so that its cache lives across commands;
// released with the adapter it stands on.
std::unique_ptr<CRestInterface> shared;

CRestInterface &interfaceFor(CRestAdapter &adapter)
{
    // The adapter is recognised by its address. A different one replaces the interface, which
    // drops the cache and leaves references handed out earlier dangling. The two environment flags
    // are read only at this point, so changing them later has no effect on a standing interface.
    if (!shared || shared->adapter() != &adapter)
        shared = std::make_unique<CRestInterface>(&adapter, flagFromEnvironment("BRAMBLE"),
                                                  flagFromEnvironment("MINISOBRAMBLE"));
    return *shared;
}

// A JSON value text as a record: objects directly, lists as the "v"
// member of a wrapper.
HSharedPtr parseValue(const QString &text)
{
    return CHIntent::fromJsonText(text);
}

// Reads one member as the named type. A wrong word count or an unknown type gives -1 without
// output, and a runtime_error from the read gives result 1 with its text. The etag is needed for
// the calls but is not printed.
int readMember(CRestInterface &rest, const QStringList &args)
{
    if (args.size() != 3)
        return -1;
    const QString &ns = args.at(0), &member = args.at(1), &type = args.at(2);
    QString etag;
    try {
        if (type == QLatin1String("long")) {
            // Each branch reads before it prints, so a read that throws leaves "result: 1" as the
            // only result line and never a "result: 0" ahead of it.
            const qint32 value = rest.readLongLong(ns, member, etag);
            printResult(0);
            print(QStringLiteral("value: %1").arg(value));
        } else if (type == QLatin1String("string")) {
            const QString value = rest.readString(ns, member, etag);
            printResult(0);
            print(QStringLiteral("value: %1").arg(value));
        } else if (type == QLatin1String("bool")) {
            const bool value = rest.readBool(ns, member, etag);
            printResult(0);
            print(QStringLiteral("value: %1").arg(value ? "true" : "false"));
        } else if (type == QLatin1String("object")) {
            const HSharedPtr value = rest.readObject(ns, member, etag);
            printResult(0);
            print(
                QStringLiteral("value: %1").arg(value ? value->toJson() : QStringLiteral("null")));
        } else if (type == QLatin1String("list")) {
            const HIntentList value = rest.readList(ns, member, etag);
            // A bare list has no JSON text of its own here, so it is printed as the "list" member
            // of an object, the same shape writeMember builds for parsing.
            CHIntent wrapper;
            wrapper.setHIntentList(QStringLiteral("list"), value, false);
            printResult(0);
            print(QStringLiteral("value: %1").arg(wrapper.toJson()));
        } else {
            return -1;
        }
    } catch (const std::runtime_error &e) {
        printResult(1);
        print(QStringLiteral("exception: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
    return 0;
}

// Checks and converts VALUE completely before the write call, so bad input never reaches the
// interface. Text that is no number or bool is a usage error, -1, while unusable JSON prints an
// error line and gives 1. Exceptions are not caught here and go to the caller.
int writeMember(CRestInterface &rest, const QStringList &args)
{
    if (args.size() != 4)
        return -1;
    const QString &ns = args.at(0), &member = args.at(1), &type = args.at(2), &value = args.at(3);
    QString etag;
    int result;
    if (type == QLatin1String("string")) {
        result = rest.writeString(ns, member, value, etag);
    } else if (type == QLatin1String("long")) {
        bool number = false;
        // The accepted range is that of a 32-bit int: 2147483647 passes and 2147483648 is refused.
        const qint32 n = value.toInt(&number);
        if (!number)
            return -1;
        result = rest.writeLongLong(ns, member, n, etag);
    } else if (type == QLatin1String("bool")) {
        // Only the two lower-case words are accepted. Without this test "TRUE" or "1" would be
        // written as false.
        if (value != QLatin1String("true") && value != QLatin1String("false"))
            return -1;
        result = rest.writeBool(ns, member, value == QLatin1String("true"), etag);
    } else if (type == QLatin1String("object")) {
        const HSharedPtr record = parseValue(value);
        if (!record) {
            print(QStringLiteral("error: not a JSON object"));
            return 1;
        }
        result = rest.writeObject(ns, member, record, etag);
    } else if (type == QLatin1String("list")) {
        // The list travels as the "list" member of an object.
        const HSharedPtr wrapper = parseValue(QStringLiteral("{\"list\":%1}").arg(value));
        bool ok = false;
        // Valid JSON is not enough, as the member must also be a list of objects. The value 42
        // becomes {"list":42}, which parses, and is turned away by its kind. The null test has to
        // come first because memberKind is called through the pointer.
        if (!wrapper ||
            wrapper->memberKind(QStringLiteral("list")) != CHIntent::HIntentListMember) {
            print(QStringLiteral("error: not a JSON list of objects"));
            return 1;
        }
        result =
            rest.writeList(ns, member, wrapper->getHIntentList(QStringLiteral("list"), ok), etag);
    } else {
        return -1;
    }
    printResult(result);
    print(QStringLiteral("etag: %1").arg(etag));
    return result;
}

// Replaces a whole record in one call, chosen by the first word. The JSON is parsed before that
// word is looked at, so bad JSON with an unknown target gives 1 and an error line instead of -1.
int putWhole(CRestInterface &rest, const QStringList &args)
{
    if (args.size() != 2)
        return -1;
    const HSharedPtr record = parseValue(args.at(1));
    if (!record) {
        print(QStringLiteral("error: not a JSON object"));
        return 1;
    }
    const QString &what = args.at(0);
    QString etag;
    int result;
    if (what == QLatin1String("kiv"))
        result = rest.writeKivNamespace(*record, etag);
    else if (what == QLatin1String("settings"))
        result = rest.writeSettings(*record, etag);
    else if (what == QLatin1String("inventory"))
        result = rest.writeSystemInventory(*record, etag);
    else if (what == QLatin1String("tasksettings"))
        result = rest.writeTaskSettings(*record, etag);
    else
        return -1;
    return printResult(result);
}

// Uses a task object of its own for each command and leaves the shared interface and its cache
// alone.
int taskCommand(CRestAdapter &adapter, const QString &command, const QStringList &args)
{
    COXAUpdateTask task(&adapter);
    if (command == QLatin1String("task-item")) {
        if (args.size() != 1)
            return -1;
        HSharedPtr item;
        const int result = task.getTaskQueueItem(args.at(0), item);
        printResult(result);
        printRecord(*item);
        return result;
    }
    if (command == QLatin1String("task-component")) {
        if (args.size() != 1)
            return -1;
        CHIntent component;
        const int result = task.getComponentDetails(args.at(0), component);
        printResult(result);
        printRecord(component);
        return result;
    }
    if (command == QLatin1String("task-update")) {
        if (args.size() != 2)
            return -1;
        const HSharedPtr record = parseValue(args.at(1));
        if (!record) {
            print(QStringLiteral("error: not a JSON object"));
            return 1;
        }
        return printResult(task.updateTaskQueueItem(args.at(0), *record));
    }
    // What remains is task-download, with a name and a destination. It is not compared by name, so
    // a new task- command needs its branch above this point.
    if (args.size() != 2)
        return -1;
    return printResult(task.downloadComponent(args.at(0), args.at(1)));
}

} // namespace

// Gives the other command sets the same object the commands here use. The reference holds until
// releaseCacheInterface or a call with another adapter.
CRestInterface &cacheInterface(CRestAdapter &adapter)
{
    return interfaceFor(adapter);
}

void releaseCacheInterface()
{
    // Engine objects built over this interface keep its address, so releaseEngineCommands belongs
    // before this call. A later cacheInterface call starts again with a new interface.
    shared.reset();
}

const char *cacheUsageText()
{
    return "cache: read NS MEMBER long|string|bool|object|list |\n"
           "       write NS MEMBER string|long|bool|object|list VALUE |\n"
           "       refresh NS [force] | invalidate NS | copy NS | clear-inventory |\n"
           "       put-whole kiv|settings|inventory|tasksettings JSON |\n"
           "       date-time | stamp | operation-mode | kiv-type\n"
           "tasks: task-item PATH | task-component PATH | task-update PATH JSON |\n"
           "       task-download NAME DEST\n";
}

bool isCacheCommand(const QStringList &words)
{
    // This list and the branches of runCacheCommand must change together. A name added only here
    // would be run as kiv-type, or as task-download if it starts with "task-".
    static const char *const commands[] = {
        "read",      "write",           "refresh",        "invalidate",  "copy",
        "put-whole", "clear-inventory", "date-time",      "stamp",       "operation-mode",
        "kiv-type",  "task-item",       "task-component", "task-update", "task-download",
    };
    if (words.isEmpty())
        return false;
    for (const char *command : commands)
        if (words.at(0) == QLatin1String(command))
            return true;
    return false;
}

// The words must not be empty, as the first one is taken without a test; isCacheCommand returns
// false for an empty list.
int runCacheCommand(CRestAdapter &adapter, const QStringList &words)
{
    const QString &command = words.at(0);
    const QStringList args = words.mid(1);
    if (command.startsWith(QLatin1String("task-")))
        return taskCommand(adapter, command, args);
    CRestInterface &rest = interfaceFor(adapter);
    if (command == QLatin1String("read"))
        return readMember(rest, args);
    if (command == QLatin1String("write"))
        return writeMember(rest, args);
    if (command == QLatin1String("put-whole"))
        return putWhole(rest, args);
    if (command == QLatin1String("refresh")) {
        // A second word is allowed only if it is "force", so below a count of two is the same as a
        // forced refresh.
        if (args.isEmpty() || args.size() > 2 ||
            (args.size() == 2 && args.at(1) != QLatin1String("force")))
            return -1;
        QString etag;
        const int result = printResult(rest.refreshNamespace(args.at(0), etag, args.size() == 2));
        print(QStringLiteral("etag: %1").arg(etag));
        return result;
    }
    if (command == QLatin1String("invalidate")) {
        if (args.size() != 1)
            return -1;
        rest.invalidateNamespace(args.at(0));
        return printResult(0);
    }
    if (command == QLatin1String("copy")) {
        if (args.size() != 1)
            return -1;
        printResult(0);
        printRecord(rest.copyNamespaceRecord(args.at(0)));
        return 0;
    }
    // The commands from here on take no arguments, so one test covers them all.
    if (!args.isEmpty())
        return -1;
    QString etag;
    if (command == QLatin1String("clear-inventory"))
        return printResult(rest.clearSystemInventory());
    if (command == QLatin1String("date-time")) {
        const QString now = rest.getOxaDateTime(etag);
        // An empty text is the sign of failure, as the call returns no number.
        printResult(now.isEmpty() ? 1 : 0);
        print(QStringLiteral("value: %1").arg(now));
        return now.isEmpty() ? 1 : 0;
    }
    if (command == QLatin1String("stamp")) {
        // Both times are set before anything is printed, and the result is that of the operation
        // time.
        const int result = rest.setLastOperationTime(etag);
        rest.setLastUpdatedOxaTimeStamp(etag);
        return printResult(result);
    }
    if (command == QLatin1String("operation-mode")) {
        QString mode;
        const int result = printResult(rest.getOperationMode(mode));
        print(QStringLiteral("value: %1").arg(mode));
        return result;
    }
    // Only kiv-type is left, given the names isCacheCommand lets through.
    QString type;
    const int result = printResult(rest.getKivNamespaceType(type, etag));
    print(QStringLiteral("value: %1").arg(type));
    return result;
}
