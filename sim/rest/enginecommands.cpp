/*
 * Drives the engine adapter from command words and prints what it answers. One static Process
 * holds the options and a chain of objects: the engine adapter stands on the state interface,
 * which stands on the JSON interface and the caller's CRestInterface. stateFor and engineFor build
 * this chain on demand and keep it across commands, so what one command leaves in the engine
 * adapter is there for the next. setEngineOptions makes the following command build a new engine
 * adapter. releaseEngineCommands has to run before the REST objects go away.
 */
#include "enginecommands.h"

#include "driveroutput.h"

#include "engines/deploy/stagedfiles.h"
#include "engines/engine/ruxgranularupdate.h"
#include "engines/engine/vrruxadapter.h"
#include "global.h"
#include "hintent.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include <QString>

#include <iostream>
#include <memory>
#include <stdexcept>

namespace {

using restdriver::print;
using restdriver::printResult;

// Serves both as the prefix that marks the password line and as the text printed in front of the
// mask, so the two cannot drift apart.
const QString kPasswordLine = QStringLiteral("OXA_PASSWORD=");

QString yesNo(bool flag)
{
    return flag ? QStringLiteral("yes") : QStringLiteral("no");
}

// Unset, empty and "0" mean off, and any other text means on.
bool flagFromEnvironment(const char *name)
{
    const QByteArray value = qgetenv(name);
    return !value.isEmpty() && value != "0";
}

// The order of the members matters. They are destroyed from the last to the first, so the engine
// goes before the state it points to, and the state before the JSON interface it points to.
struct Process {
    EngineOptions options;
    // Not owned. It records which interface the state was built on, so that stateFor can notice a
    // change.
    CRestInterface *rest = nullptr;
    std::unique_ptr<CJsonInterface> json;
    std::unique_ptr<CKIVMetaDataInterface> state;
    std::unique_ptr<CVRRUXAdapter> engine;
};
Process process;

bool offline()
{
    // An option that was set wins in both directions: offlineSet with offline false means online
    // even when BRAMBLE is 1.
    return process.options.offlineSet ? process.options.offline : flagFromEnvironment("BRAMBLE");
}

CKIVMetaDataInterface &stateFor(CRestAdapter &adapter, CRestInterface &rest)
{
    // A changed interface makes the whole chain stale. The engine and the state are dropped first
    // because each holds a pointer to the next object down, and replacing the JSON interface under
    // a living state would leave that pointer dangling. If a constructor throws, the state is
    // still null and the next call builds again.
    if (!process.state || process.rest != &rest) {
        process.engine.reset();
        process.state.reset();
        process.json = std::make_unique<CJsonInterface>(offline(), adapter.isRedfish(), &adapter);
        process.state =
            std::make_unique<CKIVMetaDataInterface>(&rest, process.json.get(), offline());
        process.rest = &rest;
    }
    return *process.state;
}

// One adapter for the run, as a command builds its own.
CVRRUXAdapter &engineFor(CRestAdapter &adapter, CRestInterface &rest)
{
    // Has to come before the engine test, since stateFor drops the engine when the interface has
    // changed.
    CKIVMetaDataInterface &state = stateFor(adapter, rest);
    if (!process.engine) {
        const QString &dir = process.options.engineDirectory;
        const QString source =
            process.options.sourcePath.isEmpty() ? dir : process.options.sourcePath;
        // The directory, source, offline flag and release test are fixed at this moment, which is
        // why new options need a new engine adapter.
        process.engine = std::make_unique<CVRRUXAdapter>(dir, source, &state, offline(),
                                                         CVRRUXAdapter::isRUXVersion8OrLater(dir));
    }
    return *process.engine;
}

// A null record, an absent member and an unreadable one all give an empty string, so callers need
// a single test.
QString text(const HSharedPtr &record, const char *name)
{
    if (!record)
        return QString();
    bool ok = false;
    const QString value = record->getString(QLatin1String(name), ok);
    return ok ? value : QString();
}

// Settings the deploy run's TPM condition reads; an unreadable value is
// an absent one.
QString stateString(CKIVMetaDataInterface &state, const QString &ns, const QString &key)
{
    try {
        return state.getString(ns, key);
    } catch (const std::runtime_error &) {
        return QString();
    }
}

// An unreadable flag counts as false. Only runtime_error is absorbed, and other exceptions pass
// on.
bool stateBool(CKIVMetaDataInterface &state, const QString &ns, const QString &key)
{
    try {
        return state.getBool(ns, key);
    } catch (const std::runtime_error &) {
        return false;
    }
}

// The calling order of the engine runs: TPM option, input text, encrypted
// file, arguments. The password is masked and the wrapped key never shown.
int input(CVRRUXAdapter &engine, CKIVMetaDataInterface &state, const QString &operation)
{
    // The names are case-sensitive, so "deploy" is a usage error.
    if (operation != QLatin1String("Stage") && operation != QLatin1String("Deploy") &&
        operation != QLatin1String("Verify"))
        return -1;
    // The commands have asked the engine for its release before any run.
    if (engine.ruxVersion().isEmpty())
        (void)engine.getRUXVersion();
    QStringList arguments;
    QString inputText;
    // Stage and Verify always take the TPM option. Deploy takes it only if the flag is set or the
    // requestor is VRQuarry in any letter case: flag false with "vrquarry" still adds it, flag
    // false with an unreadable requestor does not.
    bool tpmOption = true;
    if (operation == QLatin1String("Deploy")) {
        const QString requestor =
            stateString(state, QStringLiteral("VRKIV"), QStringLiteral("OperationRequestor"));
        tpmOption = stateBool(state, QStringLiteral("Settings"), QStringLiteral("TpmByPassFlag")) ||
                    requestor.compare(QLatin1String("VRQuarry"), Qt::CaseInsensitive) == 0;
    }
    if (tpmOption)
        engine.addTpmBypassOption(arguments, inputText);
    // Appended, not assigned, so that text the TPM option put into the input stays in front.
    inputText += engine.prepareInputFileContents(operation);
    // The operation is lowered for the file name, so Deploy uses deployinputfile.txt in the engine
    // directory.
    const QString file =
        engine.engineDirectory() + QLatin1Char('/') + operation.toLower() + "inputfile.txt";
    QString wrappedKey;
    const int fileResult = engine.createEncryptedInputFile(inputText, file, wrappedKey);
    // Adds to the same list the TPM option was given. It runs whatever the file result was, so the
    // lines and arguments are still printed after a failure and the failure is reported last.
    engine.buildArguments(arguments, file, operation);
    // split keeps empty parts, so a trailing newline shows up as one last blank "line: ". Only a
    // line that begins with the password prefix is masked.
    for (const QString &line : inputText.split(QLatin1Char('\n'))) {
        if (line.startsWith(kPasswordLine))
            print(QStringLiteral("line: ") + kPasswordLine + QStringLiteral("<********>"));
        else
            print(QStringLiteral("line: ") + line);
    }
    print(QStringLiteral("args: ") + arguments.join(QLatin1Char(' ')));
    print(QStringLiteral("file-result: %1").arg(fileResult));
    return fileResult;
}

// Parses the combined report and prints a summary of it. Part of the summary comes back through
// the arguments, and the counts, the omitted flag and the pending names are asked of the engine
// afterwards.
int report(CVRRUXAdapter &engine, bool verify)
{
    HIntentList needsInstall;
    bool agentComponent = false;
    QString agentFileName;
    bool nothingToInstall = false;
    const int result = engine.parseCombinedReport(needsInstall, agentComponent, agentFileName,
                                                  nothingToInstall, verify);
    printResult(result);
    QStringList names, types;
    for (const HSharedPtr &component : needsInstall) {
        const QString name = text(component, "filename");
        names << name;
        const QString type = text(component, "typeofcomponent");
        // The types line holds only components that have a type, so it can be shorter than the
        // names line. With a.rpm of type X and b.rpm of none, the output is "a.rpm,b.rpm" and
        // "a.rpm=X".
        if (!type.isEmpty())
            types << name + QLatin1Char('=') + type;
    }
    print(QStringLiteral("needs-install: ") + names.join(QLatin1Char(',')));
    print(QStringLiteral("types: ") + types.join(QLatin1Char(',')));
    print(QStringLiteral("nothing-to-install: ") + yesNo(nothingToInstall));
    print(QStringLiteral("agent-component: ") +
          (agentComponent ? agentFileName : QStringLiteral("none")));
    print(QStringLiteral("failed-dependencies: %1")
              .arg(engine.getFailedDependencyComponents().size()));
    print(QStringLiteral("signature-failed: %1").arg(engine.getSignatureFailedComponents().size()));
    print(QStringLiteral("has-omitted: ") + yesNo(engine.hasOmittedComponents()));
    print(QStringLiteral("pending: ") + engine.pendingComponentNames().join(QLatin1Char(',')));
    return result;
}

// The first word is the prefix, even if it reads like an option, and the rest are switches in any
// order. An unknown switch gives -1 before anything is collected. The result line says yes or no
// here, while the return value is 0 or 1.
int gatherlogs(CVRRUXAdapter &engine, const QStringList &a)
{
    if (a.isEmpty())
        return -1;
    bool preferEngine = false, store = false, kivLogs = false, debugDir = false;
    for (int i = 1; i < a.size(); ++i) {
        if (a[i] == QLatin1String("engine"))
            preferEngine = true;
        else if (a[i] == QLatin1String("store"))
            store = true;
        else if (a[i] == QLatin1String("kivlogs"))
            kivLogs = true;
        else if (a[i] == QLatin1String("debugdir"))
            debugDir = true;
        else
            return -1;
    }
    QString archive;
    const bool ok = CVRRUXAdapter::gatherlogs(a[0], preferEngine, store, engine.engineDirectory(),
                                              archive, kivLogs, debugDir);
    print(QStringLiteral("result: ") + yesNo(ok));
    print(QStringLiteral("archive: ") + archive);
    return ok ? 0 : 1;
}

// The progress thread over the files present now, for SECONDS of agent
// time; "started: yes" tells a script which files count as earlier ones.
int progress(CKIVMetaDataInterface &state, const QString &seconds)
{
    bool ok = false;
    const int s = seconds.toInt(&ok);
    // Zero is allowed and stops the thread without a running time. The upper bound is one day,
    // 86400 seconds.
    if (!ok || s < 0 || s > 86400)
        return -1;
    // The file list is taken before "started: yes" is printed, so a file created after that line
    // cannot be in it.
    CRuxGranularUpdate thread(CRuxGranularUpdate::listExecutionDetailsFiles(), &state);
    thread.start();
    print(QStringLiteral("started: yes"));
    CGlobal::msleep(qint64(s) * 1000);
    thread.stop();
    // Comes on top of the requested time, so SECONDS of 5 sleeps 5000 and then 30000 milliseconds.
    // The thread object is local, and wait stands before the return that destroys it.
    CGlobal::msleep(30000);
    thread.wait();
    return printResult(0);
}

} // namespace

void setEngineOptions(const EngineOptions &options)
{
    // The standing engine was built from the old options, and engineFor only builds when there is
    // none.
    process.engine.reset();
    process.options = options;
}

bool isEngineCommand(const QStringList &words)
{
    return !words.isEmpty() && words.at(0) == QLatin1String("engine");
}

// Each branch tests the number of arguments along with the name, so a known command with a wrong
// count falls through to the final -1.
int runEngineCommand(CRestAdapter &adapter, CRestInterface &rest, const QStringList &words)
{
    if (words.size() < 2)
        return -1;
    const QString &command = words.at(1);
    const QStringList a = words.mid(2);
    // Runs ahead of the matching, so the engine adapter and state interface are built even for
    // commands that use only static functions.
    CVRRUXAdapter &engine = engineFor(adapter, rest);

    if (command == QLatin1String("files") && a.isEmpty())
        return printResult(engine.compareVRRUXFiles());
    if (command == QLatin1String("version") && a.isEmpty()) {
        const int result = printResult(engine.getRUXVersion());
        print(QStringLiteral("version: ") + engine.ruxVersion());
        return result;
    }
    // This command and the next two report an answer, not a verdict: they return 0 for "no" as
    // well as for "yes".
    if (command == QLatin1String("security") && a.isEmpty()) {
        print(QStringLiteral("supported: ") + yesNo(engine.isSecurityStateSupported()));
        return 0;
    }
    if (command == QLatin1String("release") && a.size() == 1) {
        print(QStringLiteral("answer: ") + yesNo(CVRRUXAdapter::isRUXVersion8OrLater(a[0])));
        return 0;
    }
    if (command == QLatin1String("journals") && a.size() == 1) {
        print(QStringLiteral("answer: ") + yesNo(engine.removeDatabaseJournalFiles(a[0])));
        return 0;
    }
    if (command == QLatin1String("install-details") && (a.size() == 1 || a.size() == 2)) {
        if (a[0] != QLatin1String("new") && a[0] != QLatin1String("old"))
            return -1;
        if (a.size() == 2 && a[1] != QLatin1String("remove"))
            return -1;
        const bool isNew = a[0] == QLatin1String("new");
        print(QStringLiteral("path: ") + CVRRUXAdapter::getInstallDetailsFilePath(isNew));
        if (a.size() == 2) {
            // True from the removal means the file is still present, hence the inverted output and
            // the result 1.
            const bool stillThere = CVRRUXAdapter::removeInstallDetailsFile(isNew);
            print(QStringLiteral("removed: ") + yesNo(!stillThere));
            return stillThere ? 1 : 0;
        }
        return 0;
    }
    if (command == QLatin1String("bundle") && a.size() == 1) {
        QString path, version;
        const bool found = CVRRUXAdapter::findBundleXmlFile(a[0], path);
        print(QStringLiteral("xml: ") + (found ? path : QStringLiteral("none")));
        // The three calls differ in sense: true means found for the XML file, but failure for the
        // validation and the version. The result depends on the last two, and a missing XML file
        // is only printed.
        const bool valid = !engine.validateZPKIso(a[0]);
        print(QStringLiteral("valid: ") + yesNo(valid));
        const bool failed = CVRRUXAdapter::getZPKVersion(a[0], version);
        print(QStringLiteral("version: ") + (failed ? QStringLiteral("none") : version));
        return valid && !failed ? 0 : 1;
    }
    if (command == QLatin1String("record") && a.isEmpty())
        return printResult(engine.recordEngineDigests());
    // What a stage records of the files it verified and kept: for a test
    // that puts files into the staging directory itself.
    if (command == QLatin1String("staged-record") && a.size() == 1)
        return printResult(CStagedFiles::record(a[0]));
    if (command == QLatin1String("check") && a.isEmpty()) {
        QString problem;
        const int result = printResult(engine.checkEngineFiles(problem) ? 0 : 1);
        print(QStringLiteral("problem: ") + problem);
        return result;
    }
    if (command == QLatin1String("input") && a.size() == 1)
        return input(engine, stateFor(adapter, rest), a[0]);
    if (command == QLatin1String("report") && a.size() == 1) {
        if (a[0] != QLatin1String("stage") && a[0] != QLatin1String("verify"))
            return -1;
        return report(engine, a[0] == QLatin1String("verify"));
    }
    if (command == QLatin1String("error-code") && a.isEmpty()) {
        print(QStringLiteral("code: ") + CVRRUXAdapter::getExecutionErrorCode());
        return 0;
    }
    if (command == QLatin1String("remove-execution-details") && a.isEmpty())
        return printResult(CVRRUXAdapter::removeExecutionDetailsFiles());
    // No count is tested here because gatherlogs checks its own words.
    if (command == QLatin1String("gatherlogs"))
        return gatherlogs(engine, a);
    if (command == QLatin1String("progress") && a.size() == 1)
        return progress(stateFor(adapter, rest), a[0]);
    return -1;
}

const char *engineUsageText()
{
    return "engine: [--engine DIR] [--source DIR] [--offline] before the command\n"
           "        engine files | version | security | record | check | staged-record DIR\n"
           "        engine release DIR | journals DIR | bundle DIR\n"
           "        engine install-details new|old [remove]\n"
           "        engine input Stage|Deploy|Verify\n"
           "        engine report stage|verify | error-code | remove-execution-details\n"
           "        engine gatherlogs PREFIX [engine] [store] [kivlogs] [debugdir]\n"
           "        engine progress SECONDS\n";
}

void releaseEngineCommands()
{
    // Taken down from the top of the chain, each object before the one it points to. The options
    // stay, so a later command would build with the same ones.
    process.engine.reset();
    process.state.reset();
    process.json.reset();
    process.rest = nullptr;
}
