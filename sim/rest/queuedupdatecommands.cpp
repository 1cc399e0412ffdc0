#include "queuedupdatecommands.h"

#include "driveroutput.h"

#include "jsoninterface.h"
#include "kivmetadatainterface.h"
#include "oxaqueuedupdateexecutor.h"
#include "oxaupdatetask.h"
#include "standins.h"
#include "zevadapter.h"
#include "zevinterface.h"

#include <iostream>
#include <memory>
#include <stdexcept>

namespace {

using restdriver::print;

QueuedUpdateOptions g_options;

QString yesNo(bool flag)
{
    return flag ? QStringLiteral("yes") : QStringLiteral("no");
}

std::unique_ptr<COXAQueuedUpdateExecutor> build(CRestAdapter &adapter, CKIVMetaDataInterface &state)
{
    return std::make_unique<COXAQueuedUpdateExecutor>(
        g_options.quiet, false, &state, &adapter,
        CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::ClearStaging, &state)),
        CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Reboot, &state)),
        QSharedPointer<CSecurityUtility>(new CStandinSecurityUtility()), g_options.rebootAllowed,
        g_options.offlineEnvironment, g_options.returnCodeText);
}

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
        bool ok = false;
        HSharedPtr component;
        if (item->memberKind(QStringLiteral("component")) == CHIntent::HIntentMember)
            component = item->getHIntent(QStringLiteral("component"), ok);
        print(QStringLiteral("result: 0"));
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
        const int result = executor->deployComponent(item, selfUpdate, timeoutMs);
        print(QStringLiteral("result: %1").arg(result));
        print(QStringLiteral("self-update: %1").arg(yesNo(selfUpdate)));
        print(QStringLiteral("update: %1").arg(executor->itemUpdate()->toJson().simplified()));
        print(QStringLiteral("failure-seen: %1").arg(yesNo(executor->isFailureSeen())));
        print(QStringLiteral("reboot-needed: %1").arg(yesNo(executor->isRebootNeeded())));
        return result;
    }
    return -1;
}

} // namespace

void setQueuedUpdateOptions(const QueuedUpdateOptions &options)
{
    g_options = options;
}

bool isQueuedUpdateCommand(const QStringList &words)
{
    return words.size() >= 2 && words.at(0) == QLatin1String("queue") &&
           (words.at(1) == QLatin1String("judge") || words.at(1) == QLatin1String("newer") ||
            words.at(1) == QLatin1String("deploy"));
}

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

const char *queuedUpdateUsageText()
{
    return "queue judge ITEM_URI | queue newer A B | queue deploy ITEM_URI [TIMEOUT_MS]\n"
           "  (options --reboot-allowed --offline-environment --return-code TEXT --quiet)\n";
}
