// The stage's applicability decisions from a shell:
//   stage selfdiscovery DB PDIR   prints "result: N" and "list: NAME,..."
//   stage agent NAME DIR          prints "agent: 0|1", "newer: 0|1",
//                                 "version: TEXT" and "name: LOWERED"
//   stage select S AGENT|- NAME...
//                                 the agent package choice over the needed
//                                 names (an "install:" prefix makes an
//                                 install-set record); prints "result: 0|1"
//                                 (1: a newer agent stays), "selfupdate",
//                                 "own", "agent" and "list"; "IsSelfUpdate"
//                                 goes to the BMC as KIV_REST_USER
//   stage delete-inapplicable S NAME...
//                                 prints "result: N"
//   stage copy-engine P S ENGINE8 and stage copy-remaining P S ENGINE8
//                                 the engine's files with the stage's
//                                 lists; prints "result: N"
//   stage precopy P S DIRECT ENGINE8 [NAME...]
//                                 the pre-copy with NAME... as the self
//                                 discovery list; prints "result: N",
//                                 "nothing: 0|1" and "needed: NAME,..."
//   stage packages S P AGENT|- SELFUPDATE NAME...
//                                 the package copy of the needed names;
//                                 prints "result: N", "selfupdate", "own"
//                                 and "list"
//   stage run                     the whole stage as kiv's STAGE row builds
//                                 it (the verification service, the
//                                 clear-staging executor, BRAMBLE=1 for the
//                                 offline environment); prints "result: N"
#include "stagecommands.h"

#include "app/staging/stagecommandexecutor.h"
#include "engines/status/clearstagingdirectorycommandexecutor.h"
#include "engines/verify/securityutilitylinux.h"
#include "kivsettings.h"
#include "main/platformsetup.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "agentrecordclasses.h"
#include "global.h"

#include <cstdio>
#include <memory>

namespace {

void line(const char *name, const QString &value)
{
    // The converted text is a temporary that lives until the end of the whole printf call, so the
    // pointer from constData stays valid while it is printed.
    std::printf("%s: %s\n", name, value.toLocal8Bit().constData());
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// Makes one record per name, in the order given, keeping duplicates. The prefix is 8 characters
// long, so "install:abc" sets InstallComponent to "abc", while "abc.rpm" has no prefix and sets
// filename to "abc.rpm". No names give an empty list.
HIntentList neededRecords(const QStringList &names)
{
    HIntentList list;
    for (const QString &name : names) {
        // Each pass needs its own record: the list holds shared pointers, so one reused record
        // would leave every entry showing the last name.
        HSharedPtr record(new CHIntent);
        if (name.startsWith(QLatin1String("install:")))
            record->setString(QStringLiteral("InstallComponent"), name.mid(8));
        else
            record->setString(QStringLiteral("filename"), name);
        list << record;
    }
    return list;
}

std::unique_ptr<CRestAdapter> makeAdapter(bool offline = false)
{
    // Only the presence of KIV_REST_LEGACY counts, so setting it to "0" or to nothing still turns
    // Redfish off.
    auto adapter = std::make_unique<CRestAdapter>(QStringLiteral("/opt/kiv/bin"), offline,
                                                  !qEnvironmentVariableIsSet("KIV_REST_LEGACY"));
    const QString user = qEnvironmentVariable("KIV_REST_USER");
    // An unset user and an empty one look the same here, and both fall back to the stored
    // credentials; KIV_REST_PASSWORD is then not read.
    if (user.isEmpty())
        adapter->refreshStoredCredentials();
    else
        adapter->setCredentials(user, qEnvironmentVariable("KIV_REST_PASSWORD"));
    return adapter;
}

// Expects at least three words, "select", S and the agent, which runStageCommand has checked;
// words.at would assert or read out of range otherwise. Names may be missing, and the needed list
// is then empty.
int select(const QStringList &words)
{
    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    // The objects below hold bare pointers to the ones before them, and the adapter stays owned
    // here. Locals are destroyed in reverse order, so the executor goes first and the adapter
    // last; keep the declarations in this order.
    const std::unique_ptr<CRestAdapter> adapter = makeAdapter();
    CRestInterface rest(adapter.get(), false, false);
    CJsonInterface json(false, adapter->isRedfish(), adapter.get());
    CKIVMetaDataInterface state(&rest, &json, false);
    CStageCommandExecutor executor(true, true, adapter.get(), &state, CCommandExecutorSharedPtr(),
                                   QSharedPointer<CSecurityUtility>(), false, false);
    bool selfUpdate = true, own = true;
    // A shell word of "-" stands for no agent package and becomes an empty string.
    QString agent = words.at(2) == QLatin1String("-") ? QString() : words.at(2);
    HIntentList list = neededRecords(words.mid(3));
    // The flags, the agent name and the list are passed as variables and printed afterwards, so
    // the output shows what the call left in them and not what the shell gave.
    const bool kept = executor.selectAgentPackage(selfUpdate, agent, list, words.at(1), own);
    QStringList left;
    for (const HSharedPtr &record : list)
        left << CStageCommandExecutor::neededFileName(record);
    line("result", flag(kept));
    line("selfupdate", flag(selfUpdate));
    line("own", flag(own));
    line("agent", agent);
    line("list", left.join(QLatin1Char(',')));
    // The choice is reported only in the printed "result" line; the exit status is 0 for either
    // answer.
    return 0;
}

// Only the exact word "1" is true. Anything else, such as "true" or "01", counts as 0 without a
// usage error.
bool isOne(const QString &word)
{
    return word == QLatin1String("1");
}

// The copies write stage outcomes: they run with the state interface.
int copies(const QStringList &words)
{
    // The same set-up order as in select: settings are loaded and applied before the adapter is
    // made, and the adapter exists before the interfaces that point to it.
    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    const std::unique_ptr<CRestAdapter> adapter = makeAdapter();
    CRestInterface rest(adapter.get(), false, false);
    CJsonInterface json(false, adapter->isRedfish(), adapter.get());
    CKIVMetaDataInterface state(&rest, &json, false);
    CStageCommandExecutor executor(true, true, adapter.get(), &state, CCommandExecutorSharedPtr(),
                                   QSharedPointer<CSecurityUtility>(), false, false);
    // The steps below are called one by one and not through execute(), so the stage timer is
    // started here before the first of them.
    CGlobal::m_stageTimer.start();
    const QString what = words.at(0);
    if (what == QLatin1String("copy-engine") || what == QLatin1String("copy-remaining")) {
        // Word 3 picks the engine variant. The same flag goes both to the copy and to the
        // functions that make its file lists, so the lists always match the variant being copied.
        const bool engine8 = isOne(words.at(3));
        const int result =
            what == QLatin1String("copy-engine")
                ? executor.copyEngineFiles(words.at(1), words.at(2), engine8,
                                           CStageCommandExecutor::engineFileNames(engine8),
                                           CStageCommandExecutor::restToolFileNames(engine8))
                : executor.copyRemainingEngineFiles(
                      words.at(1), words.at(2), engine8,
                      CStageCommandExecutor::remainingEngineFileNames());
        line("result", QString::number(result));
        return result == 0 ? 0 : 1;
    }
    if (what == QLatin1String("precopy")) {
        HIntentList list;
        bool nothing = false;
        // The words are P, S, DIRECT and ENGINE8 at 1 to 4, and the self discovery names start at
        // 5. With just five words, mid(5) is an empty list.
        const int result =
            executor.preCopyPackages(words.at(1), words.at(2), list, words.mid(5),
                                     isOne(words.at(3)), isOne(words.at(4)), nothing);
        QStringList needed;
        for (const HSharedPtr &record : list)
            needed << CStageCommandExecutor::neededFileName(record);
        line("result", QString::number(result));
        line("nothing", flag(nothing));
        line("needed", needed.join(QLatin1Char(',')));
        // Here 34 is the result that gives exit status 0, unlike the other copies, which want 0;
        // any other value gives 1.
        return result == 34 ? 0 : 1;
    }
    // Whatever was not matched above is handled as "packages", so a new copy word needs its own
    // branch before this point. Its directories come in the order S, P, the reverse of the other
    // copies. For "packages S P - 1 a.rpm" the agent is empty, selfUpdate is true and the list
    // holds one record.
    bool selfUpdate = isOne(words.at(4));
    bool own = true;
    const QString agent = words.at(3) == QLatin1String("-") ? QString() : words.at(3);
    HIntentList list = neededRecords(words.mid(5));
    const int result =
        executor.stagePackages(list, words.at(1), words.at(2), agent, selfUpdate, own);
    // Read after the call, so the printed names are those still in the list once the packages were
    // staged.
    QStringList left;
    for (const HSharedPtr &record : list)
        left << CStageCommandExecutor::neededFileName(record);
    line("result", QString::number(result));
    line("selfupdate", flag(selfUpdate));
    line("own", flag(own));
    line("list", left.join(QLatin1Char(',')));
    return result == 0 ? 0 : 1;
}

// The whole stage, built as the STAGE row builds it.
int stageRun()
{
    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    registerAgentRecordClasses();
    CRestInterface::registerOfflineLogGatherer();
    bool ok = false;
    // Text that is not a number converts to 0, so just a value of 1, with or without spaces around
    // it, selects offline. The flag must reach the adapter, both interfaces and the executor
    // alike.
    const bool offline = qEnvironmentVariable("BRAMBLE").trimmed().toInt(&ok, 10) == 1 && ok;
    const std::unique_ptr<CRestAdapter> adapter = makeAdapter(offline);
    CRestInterface rest(adapter.get(), offline, false);
    CJsonInterface json(offline, adapter->isRedfish(), adapter.get());
    CKIVMetaDataInterface state(&rest, &json, offline);
    // The clear-staging executor keeps a plain pointer to state, so it is declared after state and
    // released before it.
    const CCommandExecutorSharedPtr clear(
        new CClearStagingDirectoryCommandExecutor(true, true, &state, true, false));
    CStageCommandExecutor executor(true, true, adapter.get(), &state, clear,
                                   QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux),
                                   offline, false);
    const int result = executor.execute();
    line("result", QString::number(result));
    // Both 0 and 34 count as success for the exit status; the printed line keeps the two apart.
    return result == 0 || result == 34 ? 0 : 1;
}

} // namespace

// Checks the words first, so a usage error returns -1 before any log is opened, then sends the
// command to one of three set-ups: the whole stage, the calls with a state interface, or the
// file-only decisions.
int runStageCommand(const QStringList &words)
{
    // value(0) gives an empty string when there are no words, which matches no command and ends as
    // a usage error.
    const QString what = words.value(0);
    // The counts include the command word itself: "agent NAME DIR" is 3 words.
    if ((what == QLatin1String("selfdiscovery") && words.size() != 3) ||
        (what == QLatin1String("agent") && words.size() != 3) ||
        (what == QLatin1String("select") && words.size() < 3) ||
        (what == QLatin1String("delete-inapplicable") && words.size() < 2))
        return -1;
    // A copy word with the wrong count leaves this false and is then refused below like an unknown
    // word. "precopy P S 1 0" has 5 words and passes without names; "packages" needs at least one
    // name.
    const bool copy =
        ((what == QLatin1String("copy-engine") || what == QLatin1String("copy-remaining")) &&
         words.size() == 4) ||
        (what == QLatin1String("precopy") && words.size() >= 5) ||
        (what == QLatin1String("packages") && words.size() >= 6);
    const bool run = what == QLatin1String("run") && words.size() == 1;
    if (what != QLatin1String("selfdiscovery") && what != QLatin1String("agent") &&
        what != QLatin1String("select") && what != QLatin1String("delete-inapplicable") && !copy &&
        !run)
        return -1;

    CGlobal::m_isServiceMode = false;
    CGlobal::initLogging(QStringLiteral("kiv-updatetool"));
    int status = 0;
    if (run) {
        status = stageRun();
    } else if (copy) {
        status = copies(words);
    } else if (what == QLatin1String("select")) {
        status = select(words);
    } else {
        // These decisions get no adapter and no state interface, so a step that needs either must
        // not be called on this executor.
        CStageCommandExecutor executor(true, true, nullptr, nullptr, CCommandExecutorSharedPtr(),
                                       QSharedPointer<CSecurityUtility>(), false, false);
        if (what == QLatin1String("selfdiscovery")) {
            QStringList list;
            status = executor.readSelfDiscoveryComponents(list, words.at(1), words.at(2));
            line("result", QString::number(status));
            line("list", list.join(QLatin1Char(',')));
        } else if (what == QLatin1String("agent")) {
            QString name = words.at(1);
            bool agent = false;
            // The name is handed over as a variable and used again below, so the version text is
            // taken from the name as this call leaves it.
            const bool newer = executor.isNewerAgentPackage(words.at(2), name, agent);
            line("agent", flag(agent));
            line("newer", flag(newer));
            line("version", CStageCommandExecutor::agentVersionText(name));
            line("name", name);
        } else {
            status =
                executor.deleteInapplicableComponents(words.at(1), neededRecords(words.mid(2)));
            line("result", QString::number(status));
        }
    }
    // The path is printed while the log is still open, and left out when there is no log file.
    if (!CGlobal::m_logFilePath.isEmpty())
        line("log", CGlobal::m_logFilePath);
    CGlobal::closeLogger();
    return status;
}
