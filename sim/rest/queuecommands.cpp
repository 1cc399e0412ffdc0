/*
 * Runs the commands about the task queue and the update schedule on the interface that
 * cacheInterface gives for the adapter. runQueueCommand wraps run() so that a runtime error
 * becomes printed lines and the code 1. isQueueCommand checks the first word alone; the word
 * counts are checked in run(), which reads that word without testing for an empty list.
 */
#include "queuecommands.h"

#include "driveroutput.h"

#include "cachecommands.h"
#include "hintent.h"
#include "kivconstants.h"
#include "rest/zevinterface.h"

#include <QString>

#include <iostream>
#include <stdexcept>

namespace {

using restdriver::print;
using restdriver::printResult;

// Called after a schedule command, so that the lines show the schedule as the interface holds it
// by then.
void printSchedule(const CRestInterface &rest)
{
    print(QStringLiteral("code: %1").arg(rest.getScheduleStatus()));
    print(QStringLiteral("text: %1").arg(rest.scheduleStatusText()));
}

// Refreshes the server settings, takes the install state from the copied record, syncs the
// schedule from both and prints the outcome.
int scheduleFromAppliance(CRestInterface &rest)
{
    const QString appliance(KIVConst::NS_VRSERVERSETTINGS);
    QString etag;
    // A failed refresh does not stop the command: the sync still runs on the record the interface
    // holds, and the code is printed and returned at the end.
    const int code = rest.refreshNamespace(appliance, etag, true);
    const CHIntent record = rest.copyNamespaceRecord(appliance);
    QString state;
    bool ok = false;
    // The kinds are checked before the reads, so a missing or differently typed member leaves
    // state empty. {"InstallState":{"State":"X"}} gives "X", while {"InstallState":"X"} gives
    // nothing, and the sync runs in both cases.
    if (record.memberKind(QStringLiteral("InstallState")) == CHIntent::HIntentMember) {
        const HSharedPtr installState = record.getHIntent(QStringLiteral("InstallState"), ok);
        if (installState &&
            installState->memberKind(QStringLiteral("State")) == CHIntent::StringMember)
            state = installState->getString(QStringLiteral("State"), ok);
    }
    const HSharedPtr schedule(new CHIntent);
    rest.syncScheduleFromQuarry(state, record, schedule, etag);
    printResult(code);
    printSchedule(rest);
    print(QStringLiteral("record: %1").arg(schedule->toJson()));
    return code;
}

// The word count is part of each condition, so a known command with extra words, such as "decide
// now", matches no branch and ends as -1.
int run(CRestInterface &rest, const QStringList &words)
{
    const QString &command = words.at(0);
    if (command == QLatin1String("decide") && words.size() == 1) {
        // The call comes before the first print, so that an exception from it does not leave a
        // "result: 0" ahead of the "result: 1" printed by the handler. queue-state and
        // reboot-needed keep the same order for their first call.
        const qint32 decision = rest.decideQueuedUpdate();
        printResult(0);
        print(QStringLiteral("decision: %1").arg(decision));
        return 0;
    }
    if (command == QLatin1String("decision") && words.size() == 1) {
        printResult(0);
        print(QStringLiteral("decision: %1").arg(rest.getQueuedUpdateDecision()));
        return 0;
    }
    if (command == QLatin1String("queue-state") && words.size() == 1) {
        const qint32 state = rest.getTaskQueueState();
        printResult(0);
        print(QStringLiteral("state: %1").arg(state));
        print(QStringLiteral("entries: %1").arg(rest.taskQueueCount()));
        return 0;
    }
    if (command == QLatin1String("reboot-needed") && words.size() == 1) {
        const bool needed = rest.isTaskQueueRebootNeeded();
        printResult(0);
        print(QStringLiteral("answer: %1").arg(needed ? "yes" : "no"));
        return 0;
    }
    if (command == QLatin1String("schedule-set") && words.size() == 2) {
        bool ok = false;
        const int code = words.at(1).toInt(&ok);
        if (!ok)
            return -1;
        QString etag;
        // printResult passes the code through, so the command returns what it printed. The
        // schedule is shown even when setting it failed.
        const int result = printResult(rest.setScheduleStatus(code, etag));
        printSchedule(rest);
        return result;
    }
    if (command == QLatin1String("schedule-from-appliance") && words.size() == 1)
        return scheduleFromAppliance(rest);
    return -1;
}

} // namespace

bool isQueueCommand(const QStringList &words)
{
    static const char *const commands[] = {"decide",       "decision",
                                           "queue-state",  "reboot-needed",
                                           "schedule-set", "schedule-from-appliance"};
    if (words.isEmpty())
        return false;
    for (const char *command : commands)
        if (words.at(0) == QLatin1String(command))
            return true;
    return false;
}

int runQueueCommand(CRestAdapter &adapter, const QStringList &words)
{
    // The interface is fetched inside the try, so a runtime error from that is reported in the
    // same way. Exceptions of other types pass on to the caller.
    try {
        return run(cacheInterface(adapter), words);
    } catch (const std::runtime_error &e) {
        printResult(1);
        print(QStringLiteral("exception: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
}

const char *queueUsageText()
{
    return "queue: decide | decision | queue-state | reboot-needed | schedule-set CODE\n"
           "       schedule-from-appliance\n";
}
