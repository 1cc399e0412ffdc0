#include "engineruncommands.h"

#include "jsoninterface.h"
#include "kivmetadatainterface.h"
#include "vrruxadapter.h"
#include "zevadapter.h"
#include "zevinterface.h"

#include <QString>

#include <iostream>
#include <memory>

namespace {

void print(const QString &line)
{
    std::cout << line.toStdString() << '\n';
    std::cout.flush();
}

bool offlineFromEnvironment()
{
    const QByteArray value = qgetenv("BRAMBLE");
    return !value.isEmpty() && value != "0";
}

QString environmentOr(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

// The components by name, or their file names where they have none.
QString componentNames(const HIntentList &components)
{
    QStringList names;
    for (const HSharedPtr &component : components) {
        if (!component)
            continue;
        bool ok = false;
        QString name = component->getString(QStringLiteral("name"), ok);
        if (!ok || name.isEmpty())
            name = component->getString(QStringLiteral("filename"), ok);
        names << name;
    }
    return names.join(QLatin1Char(','));
}

bool parseTimeout(const QString &text, int &timeoutMs)
{
    bool ok = false;
    timeoutMs = text.toInt(&ok);
    return ok && timeoutMs > 0;
}

} // namespace

bool isEngineRunCommand(const QStringList &words)
{
    static const QStringList kRuns{QStringLiteral("stage"), QStringLiteral("deploy"),
                                   QStringLiteral("verify")};
    return words.size() >= 2 && words.at(0) == QLatin1String("engine") &&
           kRuns.contains(words.at(1));
}

const char *engineRunUsageText()
{
    return "engine runs: engine stage TIMEOUT_MS | engine deploy | engine verify\n"
           "  over $KIV_ENGINE_DIR and $KIV_ENGINE_SOURCE; stage records the engine's digests\n";
}

int runEngineRunCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &words)
{
    const QString &run = words.at(1);
    int timeoutMs = 0;
    if (run == QLatin1String("stage")) {
        if (words.size() != 3 || !parseTimeout(words.at(2), timeoutMs))
            return -1;
    } else if (words.size() != 2) {
        return -1;
    }
    const bool offline = offlineFromEnvironment();
    // One agent command: its own store and interface over the run's cache.
    CJsonInterface json(offline, adapter.isRedfish(), &adapter);
    CKIVMetaDataInterface state(&rest, &json, offline);
    const QString directory =
        environmentOr("KIV_ENGINE_DIR", QStringLiteral("/var/tmp/kiv/stagingdirectory/rux"));
    const QString source =
        environmentOr("KIV_ENGINE_SOURCE", QStringLiteral("/var/tmp/kiv/bundle"));
    CVRRUXAdapter engine(directory, source, &state, offline,
                         CVRRUXAdapter::isRUXVersion8OrLater(directory));
    // The release names the engine's options; an unusable engine still
    // runs, as the commands would have refused it before.
    (void)engine.getRUXVersion();

    HIntentList components;
    if (run == QLatin1String("stage")) {
        if (engine.recordEngineDigests() != 0)
            print(QStringLiteral("error: the engine's digests were not recorded"));
        bool agentComponent = false;
        QString agentFile;
        const int status = engine.stage(components, agentComponent, agentFile, timeoutMs);
        print(QStringLiteral("status: %1").arg(status));
        print(QStringLiteral("needs-install: %1").arg(componentNames(components)));
        print(QStringLiteral("agent-component: %1")
                  .arg(agentComponent ? QStringLiteral("yes ") + agentFile : QStringLiteral("no")));
    } else if (run == QLatin1String("verify")) {
        const int status = engine.verify(components);
        print(QStringLiteral("status: %1").arg(status));
        print(QStringLiteral("needs-install: %1").arg(componentNames(components)));
    } else {
        print(QStringLiteral("status: %1").arg(engine.install()));
    }
    return 0;
}
