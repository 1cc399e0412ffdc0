/*
 * Runs the "queue" words that put a COXAQueuedUpdateExecutor to work from the command line,
 * printing the outcome as "name: value" lines. A caller asks isQueuedUpdateCommand first and then
 * calls runQueuedUpdateCommand, which turns a std::runtime_error into result 1. Below it, run
 * serves the static checks and the deployment itself and hands the one-item and restart commands
 * to runItemCommand. Both build their executor from g_options, so setQueuedUpdateOptions has to
 * come before the first command. Executor, store and state interface are locals of one command and
 * do not live on to the next.
 */
#include "queuedupdatecommands.h"

#include "driveroutput.h"

#include "engines/queue/oxaqueuedupdateexecutor.h"
#include "rest/kivmetadatainterface.h"
#include "rest/oxaupdatetask.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "standins.h"
#include "state/jsoninterface.h"

#include <QDateTime>

#include <iostream>
#include <memory>
#include <stdexcept>

namespace {

using restdriver::print;

// Read by build each time it is called, so a change reaches only the executors built afterwards.
QueuedUpdateOptions g_options;

QString yesNo(bool flag)
{
    return flag ? QStringLiteral("yes") : QStringLiteral("no");
}

// The executor gets the plain addresses of state and adapter and owns neither. Callers therefore
// declare the store first, then the state interface, then the executor, so that the reverse order
// of destruction releases the executor before what it points to.
std::unique_ptr<COXAQueuedUpdateExecutor> build(CRestAdapter &adapter, CKIVMetaDataInterface &state)
{
    return std::make_unique<COXAQueuedUpdateExecutor>(
        g_options.quiet, false, &state, &adapter,
        CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::ClearStaging, &state)),
        CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Reboot, &state)),
        QSharedPointer<CSecurityUtility>(new CStandinSecurityUtility()), g_options.rebootAllowed,
        g_options.offlineEnvironment, g_options.returnCodeText);
}

// Returns 0 only together with a non-null item. A read that reports 0 but hands out no item counts
// as 1. On failure the "result:" line is already printed here, so callers just return the code.
int readItem(CRestAdapter &adapter, const QString &uri, HSharedPtr &item)
{
    COXAUpdateTask task(&adapter);
    const int code = task.getTaskQueueItem(uri, item);
    if (code != 0 || !item) {
        print(QStringLiteral("result: %1").arg(code != 0 ? code : 1));
        return code != 0 ? code : 1;
    }
    return 0;
}

int run(CRestAdapter &adapter, CRestInterface &rest, const QStringList &w);

// Each name needs its own branch in runItemCommand. There, "take" is the final else, so a name
// added here alone would be carried out as a take.
bool isItemCommand(const QString &command)
{
    static const char *const names[] = {"schedule", "expire", "take",           "finish",
                                        "wait",     "reset",  "rebooted-since", "activation",
                                        "allowed",  "walk"};
    for (const char *name : names)
        if (command == QLatin1String(name))
            return true;
    return false;
}

// simplified() folds line breaks and runs of blanks into one blank, which keeps the JSON on a
// single output line. It does so inside string values too: "a  b" is shown as "a b".
void printFlags(COXAQueuedUpdateExecutor &executor)
{
    print(QStringLiteral("update: %1").arg(executor.itemUpdate()->toJson().simplified()));
    print(QStringLiteral("failure-seen: %1").arg(yesNo(executor.isFailureSeen())));
    print(QStringLiteral("reboot-needed: %1").arg(yesNo(executor.isRebootNeeded())));
}

// The operations on one item and the restart checks, each on the executor
// the options build.
int runItemCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &w)
{
    // Needs at least two words, which isQueuedUpdateCommand has checked before this is reached.
    const QString &command = w.at(1);
    // Unset, empty and "0" mean off. Any other text means on, so "no" or "false" switch it on as
    // well.
    const bool bramble = !qgetenv("BRAMBLE").isEmpty() && qgetenv("BRAMBLE") != "0";
    CJsonInterface json(bramble, adapter.isRedfish(), &adapter);
    CKIVMetaDataInterface state(&rest, &json, bramble);
    // The local copies of the BMC's namespaces, as the agent's start-up
    // brings them in line.
    state.syncFromZEV(true, false, false, false);
    std::unique_ptr<COXAQueuedUpdateExecutor> executor = build(adapter, state);

    if (command == QLatin1String("allowed")) {
        if (w.size() != 2)
            return -1;
        const bool allowed = executor->isCommandAllowed();
        // A yes/no question that could be asked has result 0 even when the answer is no. Scripts
        // have to read the "answer:" line, not the exit status.
        print(QStringLiteral("result: 0"));
        print(QStringLiteral("answer: %1").arg(yesNo(allowed)));
        return 0;
    }
    if (command == QLatin1String("walk")) {
        if (w.size() != 2)
            return -1;
        const int result = executor->execute();
        print(QStringLiteral("result: %1").arg(result));
        print(QStringLiteral("status: %1").arg(executor->statusId()));
        return result;
    }
    if (command == QLatin1String("activation")) {
        if (w.size() != 2)
            return -1;
        const bool allowed = executor->isActivationAllowed();
        print(QStringLiteral("result: 0"));
        print(QStringLiteral("answer: %1").arg(yesNo(allowed)));
        return 0;
    }
    if (command == QLatin1String("rebooted-since")) {
        if (w.size() != 3)
            return -1;
        // The word "-" leaves this as a null QDateTime, which is passed on as it is. Other text
        // must parse as an ISO date and time, or the command is a usage error.
        QDateTime since;
        if (w.at(2) != QLatin1String("-")) {
            since = QDateTime::fromString(w.at(2), Qt::ISODate);
            if (!since.isValid())
                return -1;
        }
        const bool performed = executor->isRebootPerformedSince(since);
        print(QStringLiteral("result: 0"));
        print(QStringLiteral("answer: %1").arg(yesNo(performed)));
        return 0;
    }
    if (command == QLatin1String("reset")) {
        if (w.size() != 3 ||
            (w.at(2) != QLatin1String("queue") && w.at(2) != QLatin1String("walk")))
            return -1;
        // The check above admits just "queue" and "walk", so one comparison is enough: "queue"
        // passes true, "walk" passes false.
        const int result = executor->resetServer(w.at(2) == QLatin1String("queue"));
        print(QStringLiteral("result: %1").arg(result));
        return result;
    }

    // The commands left from here on (schedule, expire, take, finish, wait) name one item. It is
    // read before each of them, even for "wait", which then works with the URI alone, so an
    // unreadable item ends the command early.
    if (w.size() != 3)
        return -1;
    const QString uri = w.at(2);
    HSharedPtr item;
    if (const int code = readItem(adapter, uri, item))
        return code;
    if (command == QLatin1String("schedule")) {
        // The schedule code is data and not a failure. It goes out on its own line while the
        // result stays 0.
        const int code = executor->checkSchedule(item);
        print(QStringLiteral("result: 0"));
        print(QStringLiteral("code: %1").arg(code));
        return 0;
    }
    if (command == QLatin1String("wait")) {
        // Printed whatever the result is, so a 0 here can also mean that waitForItem did not set
        // it.
        int finalState = 0;
        const int result = executor->waitForItem(uri, finalState);
        print(QStringLiteral("result: %1").arg(result));
        print(QStringLiteral("state: %1").arg(finalState));
        print(QStringLiteral("failure-seen: %1").arg(yesNo(executor->isFailureSeen())));
        print(QStringLiteral("reboot-needed: %1").arg(yesNo(executor->isRebootNeeded())));
        return result;
    }
    int result = 0;
    if (command == QLatin1String("expire")) {
        result = executor->expireItem(uri, item);
    } else if (command == QLatin1String("finish")) {
        result = executor->finishInterruptedItem(uri, item);
    } else {
        // Comes from the local copy that the sync at the top of this function has just been asked
        // to refresh, so there is no second read from the BMC as in "deploy". The executor is
        // given the directory before takeItem starts.
        QString staging =
            state.getString(QStringLiteral("VRKIV"), QStringLiteral("StagingDirectory"));
        executor->setStagingDirectory(staging);
        // When takeItem reports a written record, the update is sent again through a fresh task,
        // using the executor's state after the command. A failure of that second write adds a
        // "write: failed" line but leaves the result as takeItem returned it.
        bool written = false;
        bool selfUpdate = false;
        result = executor->takeItem(uri, item, written, selfUpdate);
        // The walk writes the record once more after the command.
        if (written && COXAUpdateTask(&adapter).updateTaskQueueItem(uri, *executor->itemUpdate()))
            print(QStringLiteral("write: failed"));
        print(QStringLiteral("taken: %1").arg(yesNo(written)));
        print(QStringLiteral("self-update: %1").arg(yesNo(selfUpdate)));
    }
    // For "take" this line follows others, so output should be looked up by name and not by
    // position.
    print(QStringLiteral("result: %1").arg(result));
    printFlags(*executor);
    return result;
}

// Wrong word counts and unusable values return -1 before anything is printed, so the caller can
// report a usage error without half an answer in front of it.
int run(CRestAdapter &adapter, CRestInterface &rest, const QStringList &w)
{
    const QString &command = w.at(1);
    if (command == QLatin1String("newer")) {
        if (w.size() != 4)
            return -1;
        const bool newer = COXAQueuedUpdateExecutor::isNewerVersion(w.at(2), w.at(3));
        print(QStringLiteral("result: 0"));
        print(QStringLiteral("answer: %1").arg(yesNo(newer)));
        return 0;
    }
    if (command == QLatin1String("judge")) {
        if (w.size() != 3)
            return -1;
        HSharedPtr item;
        if (const int code = readItem(adapter, w.at(2), item))
            return code;
        // The kind is tested first so that getHIntent is asked just for a member that really is an
        // object. Otherwise component stays null and is judged as null.
        bool ok = false;
        HSharedPtr component;
        if (item->memberKind(QStringLiteral("component")) == CHIntent::HIntentMember)
            component = item->getHIntent(QStringLiteral("component"), ok);
        print(QStringLiteral("result: 0"));
        // Two answers on one line, first for the item itself and then for its component: "agent:
        // yes no" means that the item passes and the component does not.
        print(QStringLiteral("agent: %1 %2")
                  .arg(yesNo(COXAQueuedUpdateExecutor::isUpdatableByAgent(item)),
                       yesNo(COXAQueuedUpdateExecutor::isUpdatableByAgent(component))));
        print(QStringLiteral("uefi-only: %1")
                  .arg(yesNo(COXAQueuedUpdateExecutor::isUefiOnlyComponent(item))));
        print(QStringLiteral("bmc-only: %1")
                  .arg(yesNo(COXAQueuedUpdateExecutor::isBmcOnlyComponent(item))));
        print(QStringLiteral("failure: %1")
                  .arg(yesNo(COXAQueuedUpdateExecutor::isFailureResult(item))));
        print(QStringLiteral("reboot-required: %1")
                  .arg(yesNo(COXAQueuedUpdateExecutor::isRebootRequiredResult(item))));
        print(QStringLiteral("command: %1")
                  .arg(COXAQueuedUpdateExecutor::commandFromText(
                      item->getString(QStringLiteral("command"), ok))));
        return 0;
    }
    if (command == QLatin1String("deploy")) {
        if (w.size() != 3 && w.size() != 4)
            return -1;
        // One hour unless a fourth word says otherwise. That word is in milliseconds, so 90000
        // waits a minute and a half, while "90s", 0 and negative numbers are usage errors.
        int timeoutMs = 3600000;
        if (w.size() == 4) {
            bool ok = false;
            timeoutMs = w.at(3).toInt(&ok);
            if (!ok || timeoutMs <= 0)
                return -1;
        }
        // One store for this command, released before the adapter goes.
        const bool bramble = !qgetenv("BRAMBLE").isEmpty() && qgetenv("BRAMBLE") != "0";
        CJsonInterface json(bramble, adapter.isRedfish(), &adapter);
        CKIVMetaDataInterface state(&rest, &json, bramble);
        HSharedPtr item;
        if (const int code = readItem(adapter, w.at(2), item))
            return code;
        std::unique_ptr<COXAQueuedUpdateExecutor> executor = build(adapter, state);
        // No sync runs in this branch, so the local value may still be empty and the read below
        // can fill it. If that read yields nothing either, the executor is given an empty
        // directory.
        QString staging =
            state.getString(QStringLiteral("VRKIV"), QStringLiteral("StagingDirectory"));
        if (staging.isEmpty()) {
            // No local copy yet: the BMC's product namespace, which the
            // agent's start-up sync would have copied.
            HSharedPtr product;
            QString etag;
            bool ok = false;
            if (adapter.getUri(QStringLiteral("/redfish/v1/systems/1/vrkiv"), product, etag) == 0 &&
                product)
                staging = product->getString(QStringLiteral("StagingDirectory"), ok);
        }
        executor->setStagingDirectory(staging);
        bool selfUpdate = false;
        // The lines below are printed for a failed deployment too, so the update record and both
        // flags can be examined next to the error code.
        const int result = executor->deployComponent(item, selfUpdate, timeoutMs);
        print(QStringLiteral("result: %1").arg(result));
        print(QStringLiteral("self-update: %1").arg(yesNo(selfUpdate)));
        print(QStringLiteral("update: %1").arg(executor->itemUpdate()->toJson().simplified()));
        print(QStringLiteral("failure-seen: %1").arg(yesNo(executor->isFailureSeen())));
        print(QStringLiteral("reboot-needed: %1").arg(yesNo(executor->isRebootNeeded())));
        return result;
    }
    if (isItemCommand(command))
        return runItemCommand(adapter, rest, w);
    return -1;
}

} // namespace

void setQueuedUpdateOptions(const QueuedUpdateOptions &options)
{
    g_options = options;
}

// The size test comes first because at(1) needs a second word. Just the second words handled here
// are claimed; for other "queue" words the answer is false.
bool isQueuedUpdateCommand(const QStringList &words)
{
    return words.size() >= 2 && words.at(0) == QLatin1String("queue") &&
           (words.at(1) == QLatin1String("judge") || words.at(1) == QLatin1String("newer") ||
            words.at(1) == QLatin1String("deploy") || isItemCommand(words.at(1)));
}

// An exception may arrive after some lines are out, in which case "result: 1" and "exception:"
// follow them. Exceptions not derived from std::runtime_error pass through to the caller.
int runQueuedUpdateCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &words)
{
    try {
        return run(adapter, rest, words);
    } catch (const std::runtime_error &e) {
        print(QStringLiteral("result: 1"));
        print(QStringLiteral("exception: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
}

// Kept in step by hand with isItemCommand and the branches of run; a new command has to be added
// here as well.
const char *queuedUpdateUsageText()
{
    return "queue judge ITEM_URI | queue newer A B | queue deploy ITEM_URI [TIMEOUT_MS]\n"
           "queue schedule|expire|take|finish|wait ITEM_URI | queue reset queue|walk\n"
           "queue rebooted-since TIME|- | queue activation | queue allowed | queue walk\n"
           "  (options --reboot-allowed --offline-environment --return-code TEXT --quiet)\n";
}
