/*
 * Turns the words after "appliance" into calls on the run's shared CRestInterface and prints the
 * outcome as text lines. runApplianceCommand fetches that interface through cacheInterface, so
 * namespaces cached by earlier commands stay in use here. run matches the subcommand together with
 * its flags, makes the call and hands the number to the local printResult. A word list that
 * matches no form gives -1 with nothing printed, while a runtime_error becomes result 1.
 */
#include "appliancecommands.h"

#include "driveroutput.h"

#include "cachecommands.h"
#include "kivconstants.h"
#include "rest/zevinterface.h"

#include <QString>

#include <iostream>
#include <stdexcept>

namespace {

using restdriver::print;

// The etag is taken by reference and read only in here, after the call that produced the result
// argument has finished, so callers may fill it in the same expression.
int printResult(int result, const QString &etag)
{
    print(QStringLiteral("result: %1").arg(result));
    print(QStringLiteral("etag: %1").arg(etag));
    return result;
}

int run(CRestInterface &rest, const QStringList &words)
{
    if (words.size() < 2)
        return -1;
    const QString &command = words.at(1);
    const QStringList flags = words.mid(2);
    QString etag;
    // The reported number is that of the parse. The true argument is the force flag that "refresh
    // NS force" also sets.
    if (command == QLatin1String("validate") && flags.isEmpty()) {
        rest.refreshNamespace(QString(KIVConst::NS_VRSERVERSETTINGS), etag, true);
        return printResult(rest.parseServerSettings(), etag);
    }
    if (command == QLatin1String("requestor")) {
        static const char *const known[] = {"product", "appliance", "queue", "decide"};
        // Every flag is checked before the interface is called, so one unknown word changes
        // nothing. Order and repeats do not matter: "queue decide queue" passes false, false,
        // true, true.
        for (const QString &flag : flags) {
            bool ok = false;
            for (const char *word : known)
                ok = ok || flag == QLatin1String(word);
            if (!ok)
                return -1;
        }
        return printResult(
            rest.updateOperationRequestor(flags.contains(QStringLiteral("product")),
                                          flags.contains(QStringLiteral("appliance")),
                                          flags.contains(QStringLiteral("queue")),
                                          flags.contains(QStringLiteral("decide")), etag),
            etag);
    }
    // The whole flag list is compared, so "queued queued" does not match and ends at the final -1.
    if (command == QLatin1String("sync-in") &&
        (flags.isEmpty() || flags == QStringList{QStringLiteral("queued")})) {
        rest.refreshNamespace(QString(KIVConst::NS_VRSERVERSETTINGS), etag, false);
        return printResult(rest.syncFromQuarryNamespace(etag, !flags.isEmpty()), etag);
    }
    if (command == QLatin1String("reset") && flags.isEmpty())
        return printResult(rest.resetSettings(etag), etag);
    if (command == QLatin1String("sync-out")) {
        for (const QString &flag : flags)
            if (flag != QLatin1String("message-only") && flag != QLatin1String("whole"))
                return -1;
        return printResult(rest.syncStateToQuarry(etag,
                                                  flags.contains(QStringLiteral("message-only")),
                                                  flags.contains(QStringLiteral("whole"))),
                           etag);
    }
    // ID and ARGS are single words; "-" stands for empty arguments.
    if (command == QLatin1String("messages") &&
        (flags.size() == 2 || (flags.size() == 3 && flags.at(2) == QLatin1String("split")))) {
        const QString arguments = flags.at(1) == QLatin1String("-") ? QString() : flags.at(1);
        // The etag is not handed to this call, so the etag line comes out empty. The size test is
        // enough here because a third word has already been matched as "split".
        return printResult(rest.syncMessagesToQuarry(flags.at(0), arguments, flags.size() == 3),
                           etag);
    }
    if (command == QLatin1String("clear-messages") &&
        (flags.isEmpty() || flags == QStringList{QStringLiteral("appliance")}))
        return printResult(rest.clearAdditionalMessageIds(!flags.isEmpty()), etag);
    if (command == QLatin1String("task-settings") && flags.size() == 1) {
        bool ok = false;
        const int index = flags.at(0).toInt(&ok);
        // toInt clears ok for text such as "2x" and for numbers outside the int range.
        if (!ok)
            return -1;
        return printResult(rest.syncTaskSettings(index), etag);
    }
    return -1;
}

} // namespace

bool isApplianceCommand(const QStringList &words)
{
    return !words.isEmpty() && words.at(0) == QLatin1String("appliance");
}

int runApplianceCommand(CRestAdapter &adapter, const QStringList &words)
{
    try {
        return run(cacheInterface(adapter), words);
    } catch (const std::runtime_error &e) {
        print(QStringLiteral("result: 1"));
        print(QStringLiteral("exception: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
}

const char *applianceUsageText()
{
    return "appliance: appliance validate | appliance requestor [product] [appliance] [queue]\n"
           "           [decide] | appliance sync-in [queued] | appliance reset\n"
           "           | appliance sync-out [message-only] [whole]\n"
           "           | appliance messages ID ARGS|- [split]\n"
           "           | appliance clear-messages [appliance] | appliance task-settings INDEX\n";
}
