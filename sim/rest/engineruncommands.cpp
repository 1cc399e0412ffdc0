/*
 * Runs the words of an "engine" command on an engine adapter and prints what came of it.
 * isEngineRunCommand has to accept the words first, because runEngineRunCommand reads the second
 * word without a check of its own. Stage, deploy and verify check their words before they ask for
 * the session; the result commands go through runResultCommand, which loads the system inventory
 * record, lets the engine work on it and may store it. They all use the session that session()
 * keeps in a static, so a later command meets the adapter as an earlier one left it.
 */
#include "engineruncommands.h"

#include "driveroutput.h"

#include "engines/engine/vrruxadapter.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"
#include "systeminventory.h"

#include <QString>

#include <iostream>
#include <memory>

namespace {

using restdriver::print;

// Unset, empty and exactly "0" mean online. Any other text means offline, so "1" does, but so does
// "false".
bool offlineFromEnvironment()
{
    const QByteArray value = qgetenv("BRAMBLE");
    return !value.isEmpty() && value != "0";
}

// A variable that is set but empty counts as unset and gives the fallback.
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
        // The list may hold null pointers, which are skipped before the lookups below dereference
        // them.
        if (!component)
            continue;
        bool ok = false;
        QString name = component->getString(QStringLiteral("name"), ok);
        // A name that is present but empty is treated like a missing one. Whatever the file name
        // lookup returns is then appended, so each non-null component keeps its place between the
        // commas.
        if (!ok || name.isEmpty())
            name = component->getString(QStringLiteral("filename"), ok);
        names << name;
    }
    return names.join(QLatin1Char(','));
}

// Accepts a whole decimal number above zero: "5000" passes, while "0", "-5", "10s" and a number
// too large for int fail. timeoutMs is written on failure too, so it may be used only after true.
bool parseTimeout(const QString &text, int &timeoutMs)
{
    bool ok = false;
    timeoutMs = text.toInt(&ok);
    return ok && timeoutMs > 0;
}

} // namespace

// The size test comes first so that the two at() calls stay in range. Just these seven words pass,
// which is why runEngineRunCommand can hand everything but stage, deploy and verify to
// runResultCommand.
bool isEngineRunCommand(const QStringList &words)
{
    static const QStringList kRuns{
        QStringLiteral("stage"),          QStringLiteral("deploy"),
        QStringLiteral("verify"),         QStringLiteral("inventory"),
        QStringLiteral("deploy-results"), QStringLiteral("activation-results"),
        QStringLiteral("compare")};
    return words.size() >= 2 && words.at(0) == QLatin1String("engine") &&
           kRuns.contains(words.at(1));
}

const char *engineRunUsageText()
{
    return "engine runs: engine stage TIMEOUT_MS | engine deploy | engine verify\n"
           "  over $KIV_ENGINE_DIR and $KIV_ENGINE_SOURCE; stage records the engine's digests\n"
           "engine results: engine inventory | engine deploy-results |\n"
           "  engine activation-results [all] | engine compare [NAME,...]\n"
           "  on the adapter of the run's earlier engine commands\n";
}

namespace {

// One adapter for all engine commands of a run, as one agent command
// holds one from its stage run to its results.
struct EngineSession {
    EngineSession(CRestAdapter &adapter, CRestInterface &rest, bool offline,
                  const QString &directory, const QString &source)
        : json(offline, adapter.isRedfish(), &adapter), state(&rest, &json, offline),
          engine(directory, source, &state, offline, CVRRUXAdapter::isRUXVersion8OrLater(directory))
    {
    }
    // The order of these members matters: state is built with a pointer to json, and engine with a
    // pointer to state. Members are built in this order and destroyed in reverse, so each one
    // outlives the one that was given its address.
    CJsonInterface json;
    CKIVMetaDataInterface state;
    CVRRUXAdapter engine;
};

// Builds the session on the first call and again when another interface object is passed. The
// environment is read only at that moment, so a later change to the directory, source or offline
// variable does not reach a session already built. Just the address of rest is compared; the
// adapter is not.
EngineSession &session(CRestAdapter &adapter, CRestInterface &rest)
{
    static std::unique_ptr<EngineSession> current;
    static const CRestInterface *currentRest = nullptr;
    if (!current || currentRest != &rest) {
        currentRest = &rest;
        const QString directory =
            environmentOr("KIV_ENGINE_DIR", QStringLiteral("/var/tmp/kiv/stagingdirectory/rux"));
        const QString source =
            environmentOr("KIV_ENGINE_SOURCE", QStringLiteral("/var/tmp/kiv/bundle"));
        current = std::make_unique<EngineSession>(adapter, rest, offlineFromEnvironment(),
                                                  directory, source);
        // The release names the engine's options; an unusable engine still
        // runs, as the commands would have refused it before.
        (void)current->engine.getRUXVersion();
    }
    return *current;
}

// Runs one result command on the inventory record. Apart from usage errors it returns 0 whatever
// the engine answered; the engine's own code appears in the "result:" line alone.
int runResultCommand(EngineSession &s, const QStringList &words)
{
    const QString &command = words.at(1);
    // The return value of the load is dropped, so after a failed load the command goes on with the
    // record as it then stands.
    HSharedPtr record(new CSystemInventory());
    (void)s.state.loadSystemInventory(record);
    if (command == QLatin1String("compare")) {
        if (words.size() > 3)
            return -1;
        // Empty names are dropped: "a,,b" excludes a and b, and without a third word nothing is
        // excluded.
        const QStringList exclusions = words.size() == 3
                                           ? words.at(2).split(QLatin1Char(','), Qt::SkipEmptyParts)
                                           : QStringList();
        print(QStringLiteral("missing: %1")
                  .arg(s.engine.compareComponents(record, exclusions) ? QStringLiteral("yes")
                                                                      : QStringLiteral("no")));
        return 0;
    }
    int result = 0;
    bool store = false;
    if (command == QLatin1String("inventory")) {
        if (words.size() != 2)
            return -1;
        result = s.engine.getInventoryResults(record);
        // An inventory is stored whatever its result, unlike the two commands below.
        store = true;
    } else if (command == QLatin1String("deploy-results")) {
        if (words.size() != 2)
            return -1;
        result = s.engine.updateDeployResults(record);
        // Here 1 is the one result that keeps the record from being stored; 0 or 2, say, would
        // store it.
        store = result != 1;
    } else {
        // The optional third word may only be "all"; its presence becomes the flag passed to
        // updateActivationResults.
        if (words.size() > 3 || (words.size() == 3 && words.at(2) != QLatin1String("all")))
            return -1;
        result = s.engine.updateActivationResults(record, words.size() == 3);
        // Stricter than deploy-results: anything but 0 leaves the stored inventory as it was.
        store = result == 0;
    }
    // A failed store adds this line but changes neither the result nor the return value. The
    // record printed below is the one in memory, stored or not.
    if (store && s.state.setSystemInventory(record) != 0)
        print(QStringLiteral("error: the system inventory was not stored"));
    print(QStringLiteral("result: %1").arg(result));
    print(QStringLiteral("record: %1").arg(record->toJson()));
    return 0;
}

} // namespace

// Returns -1 for wrong words and otherwise 0, even when the engine reports a failure, so a caller
// has to read the "status:" line.
int runEngineRunCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &words)
{
    const QString &run = words.at(1);
    int timeoutMs = 0;
    if (run == QLatin1String("stage")) {
        // The count is tested first, so at(2) is never read out of range, and a bad timeout is
        // refused before a session exists.
        if (words.size() != 3 || !parseTimeout(words.at(2), timeoutMs))
            return -1;
    } else if (run == QLatin1String("deploy") || run == QLatin1String("verify")) {
        if (words.size() != 2)
            return -1;
    } else {
        // These commands check their words inside runResultCommand, after the session is built and
        // the record loaded, so even a usage error has gone that far.
        return runResultCommand(session(adapter, rest), words);
    }
    CVRRUXAdapter &engine = session(adapter, rest).engine;

    HIntentList components;
    if (run == QLatin1String("stage")) {
        // The digests are recorded before the stage runs. A failure is reported and the stage
        // still goes ahead.
        if (engine.recordEngineDigests() != 0)
            print(QStringLiteral("error: the engine's digests were not recorded"));
        bool agentComponent = false;
        QString agentFile;
        // The call gets components, agentComponent and agentFile to fill in; the three lines below
        // print them whatever the status is.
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
