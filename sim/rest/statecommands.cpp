/*
 * Carries out the "state" words by calling a CKIVMetaDataInterface and printing what it returns.
 * runStateCommand gets the interface from stateFor, which keeps one for the whole process, then
 * tries the value commands, the sync and status commands of syncForwards, and last the provider
 * and staging checks. Successive commands thus work on the same store. That store holds pointers
 * to the adapter and the REST interface, so releaseStateInterface is to be called before those go
 * away. A return of -1 means a usage error.
 */
#include "statecommands.h"

#include "driveroutput.h"

#include "hintent.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include <QString>
#include <QVector>

#include <iostream>
#include <memory>
#include <stdexcept>

namespace {

using restdriver::print;
using restdriver::printResult;

// Unset, empty and "0" are off; other values are on, including "false".
bool flagFromEnvironment(const char *name)
{
    const QByteArray value = qgetenv(name);
    return !value.isEmpty() && value != "0";
}

// The member order matters: state points to the object in json and is declared after it, so it is
// destroyed first. The rest pointer is not owned and serves to recognise the interface that the
// other two were built for.
struct Process {
    CRestInterface *rest = nullptr;
    std::unique_ptr<CJsonInterface> json;
    std::unique_ptr<CKIVMetaDataInterface> state;
};
Process process;

// The kept objects are reused as long as the address of rest is the same. The adapter is not
// compared, so a given rest must always come with the same adapter.
CKIVMetaDataInterface &stateFor(CRestAdapter &adapter, CRestInterface &rest)
{
    if (!process.state || process.rest != &rest) {
        // The old state goes first because it still points to the old store, which the next line
        // destroys. Should one of the constructors throw, state is left null and the next call
        // builds both again.
        process.state.reset();
        process.json = std::make_unique<CJsonInterface>(flagFromEnvironment("BRAMBLE"),
                                                        adapter.isRedfish(), &adapter);
        process.state = std::make_unique<CKIVMetaDataInterface>(&rest, process.json.get(),
                                                                flagFromEnvironment("BRAMBLE"));
        process.rest = &rest;
    }
    return *process.state;
}

// A null entry is written as null and not skipped, so positions in the output match those in the
// list: a record followed by a null gives [{...},null], and an empty list gives [].
QString listJson(const HIntentList &list)
{
    QStringList items;
    for (const HSharedPtr &r : list)
        items << (r ? r->toJson() : QStringLiteral("null"));
    return QStringLiteral("[%1]").arg(items.join(QLatin1Char(',')));
}

// A list value is given as {"v":[...]}, the form the record reader takes.
bool parseList(const QString &text, HIntentList &list)
{
    // The text [{"a":1}] becomes {"v":[{"a":1}]} and is read back as member "v". Text that does
    // not parse inside the wrapper is refused.
    const HSharedPtr wrapper = CHIntent::fromJsonText(QStringLiteral("{\"v\":%1}").arg(text));
    if (!wrapper)
        return false;
    bool ok = false;
    list = wrapper->getHIntentList(QStringLiteral("v"), ok);
    // An empty array is accepted by its text, whatever the list reader reports for it, so a list
    // can be set to empty.
    return ok || text.trimmed() == QLatin1String("[]");
}

// The typed reads may throw, for instance when a value has another type; this becomes result 1
// with an "exception:" line. An unknown type word returns -1 before anything is printed.
int get(CKIVMetaDataInterface &s, const QStringList &a)
{
    if (a.size() != 3)
        return -1;
    const QString &ns = a[0], &key = a[1], &type = a[2];
    QString value;
    try {
        if (type == QLatin1String("int"))
            value = QString::number(s.getInt(ns, key));
        else if (type == QLatin1String("string"))
            value = s.getString(ns, key);
        else if (type == QLatin1String("bool"))
            value = s.getBool(ns, key) ? QStringLiteral("true") : QStringLiteral("false");
        else if (type == QLatin1String("object")) {
            // A null record is a valid answer here and is shown as null with result 0.
            const HSharedPtr r = s.getHIntent(ns, key);
            value = r ? r->toJson() : QStringLiteral("null");
        } else if (type == QLatin1String("list"))
            value = listJson(s.getHIntentList(ns, key));
        else
            return -1;
    } catch (const std::runtime_error &e) {
        printResult(1);
        print(QStringLiteral("exception: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
    printResult(0);
    print(QStringLiteral("value: %1").arg(value));
    return 0;
}

// The value is checked against its type before a setter is called, so a usage error leaves the
// stored data as it was.
int set(CKIVMetaDataInterface &s, const QStringList &a)
{
    if (a.size() != 4)
        return -1;
    const QString &ns = a[0], &key = a[1], &type = a[2], &text = a[3];
    int result = 0;
    if (type == QLatin1String("int")) {
        bool ok = false;
        // Decimal and within the range of int: "12" is taken, while "0x10", "1.5" and numbers too
        // large for an int are usage errors.
        const int value = text.toInt(&ok);
        if (!ok)
            return -1;
        result = s.setInt(ns, key, value);
    } else if (type == QLatin1String("string")) {
        result = s.setString(ns, key, text);
    } else if (type == QLatin1String("bool")) {
        // Just these two spellings count. Without the check, "True" or "1" would be stored as
        // false by the comparison below.
        if (text != QLatin1String("true") && text != QLatin1String("false"))
            return -1;
        result = s.setBool(ns, key, text == QLatin1String("true"));
    } else if (type == QLatin1String("object")) {
        const HSharedPtr value = CHIntent::fromJsonText(text);
        if (!value)
            return -1;
        result = s.setHIntent(ns, key, value);
    } else if (type == QLatin1String("list")) {
        HIntentList list;
        if (!parseList(text, list))
            return -1;
        result = s.setHIntentList(ns, key, list);
    } else {
        return -1;
    }
    return printResult(result);
}

// Both the JSON text and the document name must be good before a setter is called; otherwise
// nothing is written and the result is a usage error.
int setDocument(CKIVMetaDataInterface &s, const QStringList &a)
{
    if (a.size() != 2)
        return -1;
    const HSharedPtr record = CHIntent::fromJsonText(a[1]);
    if (!record)
        return -1;
    if (a[0] == QLatin1String("kiv"))
        return printResult(s.setKIVData(record));
    if (a[0] == QLatin1String("settings"))
        return printResult(s.setKIVSettingsData(record));
    if (a[0] == QLatin1String("inventory"))
        return printResult(s.setSystemInventory(record));
    return -1;
}

// The words may come in any order and may be repeated, unlike those checked by flagsOf. With no
// words the sync is still called, with both flags false.
int syncDb(CKIVMetaDataInterface &s, const QStringList &a)
{
    bool productAndSettings = false, appliance = false;
    for (const QString &w : a) {
        if (w == QLatin1String("product-settings"))
            productAndSettings = true;
        else if (w == QLatin1String("appliance"))
            appliance = true;
        else
            return -1;
    }
    return printResult(s.syncFromZEVToDB(productAndSettings, appliance));
}

// The words are a subset of the known flags, each given once at most;
// false for any other word.
bool flagsOf(const QStringList &words, const QStringList &known, QVector<bool> &set)
{
    // Entry i of the result belongs to entry i of known. With the four words of "sync", giving
    // just "queue" yields false, false, true, false.
    set = QVector<bool>(known.size(), false);
    for (const QString &w : words) {
        const int i = known.indexOf(w);
        // The index is tested first, because set[i] must not be read with the -1 that indexOf
        // returns for an unknown word.
        if (i < 0 || set[i])
            return false;
        set[i] = true;
    }
    return true;
}

// Returns -2 for a command it does not know, apart from the -1 of a usage error, so that
// runStateCommand can tell "not mine" from "wrong arguments" and go on looking.
int syncForwards(CKIVMetaDataInterface &s, const QString &command, const QStringList &a)
{
    // The place of a word in each list below is the place of its flag in the call, so the list and
    // the arguments f[0], f[1] and so on have to be changed together.
    QVector<bool> f;
    if (command == QLatin1String("sync")) {
        if (!flagsOf(a,
                     {QStringLiteral("product-settings"), QStringLiteral("appliance"),
                      QStringLiteral("queue"), QStringLiteral("requestor")},
                     f))
            return -1;
        return printResult(s.syncFromZEV(f[0], f[1], f[2], f[3]));
    }
    if (command == QLatin1String("to-appliance")) {
        if (!flagsOf(a, {QStringLiteral("message-only"), QStringLiteral("whole")}, f))
            return -1;
        return printResult(s.syncToQYNamespace(f[0], f[1]));
    }
    if (command == QLatin1String("from-appliance")) {
        if (!flagsOf(a, {QStringLiteral("queued")}, f))
            return -1;
        return printResult(s.syncFromQYNamespace(f[0]));
    }
    if (command == QLatin1String("reset"))
        return a.isEmpty() ? printResult(s.resetRequestStatus()) : -1;
    // ID and ARGS are single words; "-" stands for empty arguments.
    if (command == QLatin1String("messages")) {
        // A third word other than "split" is refused here, so the size alone can stand for the
        // split flag in the call.
        if (a.size() != 2 && !(a.size() == 3 && a[2] == QLatin1String("split")))
            return -1;
        const QString arguments = a[1] == QLatin1String("-") ? QString() : a[1];
        return printResult(s.setAdditionalMessageIds(a[0], arguments, a.size() == 3));
    }
    if (command == QLatin1String("schedule")) {
        // Stays false when the number of words is not one, so a single test covers a missing code,
        // extra words and text that is not a number.
        bool ok = false;
        const int code = a.size() == 1 ? a[0].toInt(&ok) : 0;
        if (!ok)
            return -1;
        // The status text is read after the new code has been set, so the line printed shows the
        // state that the command left behind.
        const int result = printResult(s.setScheduleStatus(code));
        print(QStringLiteral("status: %1").arg(s.getScheduleStatusText()));
        return result;
    }
    if (command == QLatin1String("decide")) {
        if (!a.isEmpty())
            return -1;
        // Just a decision of 1 makes the command fail; a decision of 0 or 2 has result 0. The
        // "decision:" line carries the real number, and the active flag is read after the decision
        // was made.
        const int decision = s.decideQueuedUpdate();
        printResult(decision == 1 ? 1 : 0);
        print(QStringLiteral("decision: %1").arg(decision));
        print(QStringLiteral("active: %1")
                  .arg(s.isQueuedUpdateActive() ? QStringLiteral("yes") : QStringLiteral("no")));
        return decision == 1 ? 1 : 0;
    }
    return -2;
}

} // namespace

// Claims a command by its first word alone. An unknown second word is then refused by
// runStateCommand.
bool isStateCommand(const QStringList &words)
{
    return !words.isEmpty() && words.at(0) == QLatin1String("state");
}

// A bare "state" is refused before stateFor is called, so it does not build the store.
int runStateCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &words)
{
    if (words.size() < 2)
        return -1;
    CKIVMetaDataInterface &s = stateFor(adapter, rest);
    const QString &command = words.at(1);
    // Empty when there is no third word, so the handlers count their arguments from zero.
    const QStringList args = words.mid(2);
    if (command == QLatin1String("get"))
        return get(s, args);
    if (command == QLatin1String("set"))
        return set(s, args);
    if (command == QLatin1String("set-document"))
        return setDocument(s, args);
    if (command == QLatin1String("sync-db"))
        return syncDb(s, args);
    // Any value except -2 is final, the -1 of a usage error included.
    const int forwarded = syncForwards(s, command, args);
    if (forwarded != -2)
        return forwarded;
    if (command == QLatin1String("provider")) {
        if (args.size() > 1 || (args.size() == 1 && args[0] != QLatin1String("force")))
            return -1;
        return printResult(s.initializeProvider(args.size() == 1));
    }
    if (command == QLatin1String("provider-type")) {
        if (!args.isEmpty())
            return -1;
        QString type, etag;
        // Type and etag are printed for a failed call as well and may then be empty.
        const int result = printResult(s.getVRKIVProviderType(type, etag));
        print(QStringLiteral("type: %1").arg(type));
        print(QStringLiteral("etag: %1").arg(etag));
        return result;
    }
    if (command == QLatin1String("staging")) {
        if (!args.isEmpty())
            return -1;
        // The answer is turned round for the result: a valid directory gives 0 and an invalid one
        // gives 1, so the exit status can be tested directly.
        const bool valid = s.validateStagingDirectory();
        printResult(valid ? 0 : 1);
        print(
            QStringLiteral("valid: %1").arg(valid ? QStringLiteral("yes") : QStringLiteral("no")));
        return valid ? 0 : 1;
    }
    return -1;
}

const char *stateUsageText()
{
    return "state: get NS KEY int|string|bool|object|list\n"
           "       set NS KEY int|string|bool|object|list VALUE\n"
           "       set-document kiv|settings|inventory JSON\n"
           "       sync-db [product-settings] [appliance]\n"
           "       provider [force] | provider-type | staging\n"
           "       sync [product-settings] [appliance] [queue] [requestor]\n"
           "       to-appliance [message-only] [whole] | from-appliance [queued] | reset\n"
           "       messages ID ARGS|- [split] | schedule CODE | decide\n";
}

// Drops the state before the store it points to. Calling it when nothing was built does no harm,
// and a later command simply builds both anew.
void releaseStateInterface()
{
    process.state.reset();
    process.json.reset();
    process.rest = nullptr;
}
