/*
 * Turns a command index from 1 to 30 and its parameter records into a connected graph of command
 * executors, and hands back the one to run. The work has two stages: the plan functions append
 * nodes to a Plan, each naming a class and its arguments, and instantiate then creates the objects
 * in that order. A node refers to another by index, so whatever it depends on must be added first,
 * and the executor for the caller is normally the last node. Options read from the parameters are
 * collected in a Derived value for the trace. Some plan functions also write the "Verify" field,
 * so building a graph can change the agent's state before anything is executed.
 */
#include "commandexecutorfactory.h"

#include "app/config/importconfigcommandexecutor.h"
#include "app/config/importconfigfromzpkcommandexecutor.h"
#include "app/configure/configurecommandexecutor.h"
#include "app/credentials/addcertificatecommandexecutor.h"
#include "app/credentials/clearoxacredscommandexecutor.h"
#include "app/credentials/createappaccountcommandexecutor.h"
#include "app/credentials/deleteappaccountcommandexecutor.h"
#include "app/credentials/deletecertificatecommandexecutor.h"
#include "app/deploy/highsecurityofflinedeploycommandexecutor.h"
#include "app/deploy/installcommandexecutor.h"
#include "app/deploy/installfinishcommandexecutor.h"
#include "app/schedule/schedulecommandexecutor.h"
#include "app/service/vrtoolslinuxservicemanager.h"
#include "app/set/setcommandexecutor.h"
#include "app/staging/stagecommandexecutor.h"
#include "app/status/deregistercommandexecutor.h"
#include "app/status/quenvalestatuscommandexecutor.h"
#include "app/status/recovercommandexecutor.h"
#include "app/status/registercommandexecutor.h"
#include "app/status/startcommandexecutor.h"
#include "app/status/statuscommandexecutor.h"
#include "app/status/stopcommandexecutor.h"
#include "app/verify/importkeyscommandexecutor.h"
#include "app/verify/verifycommandexecutor.h"
#include "engines/activate/rebootcommandexecutor.h"
#include "engines/queue/oxaqueuedupdateexecutor.h"
#include "engines/status/clearstagingdirectorycommandexecutor.h"
#include "engines/status/helpcommandexecutor.h"
#include "engines/status/isselfupdatecommandexecutor.h"
#include "engines/status/registerprovidercommandexecutor.h"
#include "engines/status/versioncommandexecutor.h"
#include "engines/verify/securityutilitylinux.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>

#include <atomic>
#include <stdexcept>

#define FACTORY_LOG(level, message)                                                                \
    KIV_LOG_AS(CCommandExecutorFactory::LOG_SOURCE, (level), (message), 0)

using Argument = CCommandExecutorFactory::Argument;

// A graph as plain data. Keeping it apart from the objects lets instantiate check every class name
// before it creates the first object, and lets a trace show a graph that could not be built.
class CCommandExecutorFactory::Plan
{
public:
    // The class name is the key into the table of constructors(). The position of an argument
    // matters as much as its kind, because the make functions read arguments by index.
    struct Node {
        QString className;
        QList<Argument> arguments;
    };
    // Returns the new node's index, which callers wrap in ref() to connect later nodes to it: the
    // first add gives 0, the second 1. Indexes stay valid because nodes are only appended.
    int add(const char *className, const QList<Argument> &arguments)
    {
        nodes.append({QLatin1String(className), arguments});
        return nodes.size() - 1;
    }
    QList<Node> nodes;
};

namespace {

// Namespace of the fields read and written here: "OperationRequestor", "Mode" and "Verify".
const QString kVrKiv = QString(KIVConst::NS_VRKIV);
// A parameter record is one name and value pair stored under these two keys; addBackupExporter
// builds such a record itself.
const QString kName = QStringLiteral("parameter_name");
const QString kValue = QStringLiteral("parameter_value");

// These small builders set the kind and the one field that belongs to it. Built reads that field
// without checking the kind, so using the wrong builder for a position gives a default value
// instead of an error.
Argument flag(bool value)
{
    Argument a;
    a.kind = Argument::Flag;
    a.flag = value;
    return a;
}

Argument text(const QString &value)
{
    Argument a;
    a.kind = Argument::Text;
    a.text = value;
    return a;
}

// Takes an index returned by Plan::add on the same plan. An index from another plan would silently
// point to a different object.
Argument ref(int node)
{
    Argument a;
    a.kind = Argument::Object;
    a.node = node;
    return a;
}

// For kinds that carry no value of their own: the kind alone says which of the three borrowed
// services is meant.
Argument of(Argument::Kind kind)
{
    Argument a;
    a.kind = kind;
    return a;
}

// Holds the caller's list as passed, without copying the records one by one as deepCopy does.
Argument records(const HIntentList &list)
{
    Argument a;
    a.kind = Argument::Parameters;
    a.records = list;
    return a;
}

// Placeholders for the three services. They keep the argument positions in step with the make
// functions and show in the trace, while the real pointers come from Context when the objects are
// created.
const Argument kState = of(Argument::StateInterface);
const Argument kAdapter = of(Argument::RestAdapter);
const Argument kIface = of(Argument::RestInterface);

// A null record gives an empty name. The ok flag is dropped, so a record without the field is not
// told apart from one whose name reads as empty.
QString nameOf(const HSharedPtr &record)
{
    if (!record)
        return QString();
    bool ok = false;
    return record->getString(kName, ok);
}

QString valueOf(const HSharedPtr &record)
{
    if (!record)
        return QString();
    bool ok = false;
    return record->getString(kValue, ok);
}

// Names are compared without regard to case, so "Force" and "force" are the same option. A null
// record matches none of the names used here, since its name is empty.
bool named(const HSharedPtr &record, const char *name)
{
    return nameOf(record).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// Finds the option at any position, whereas firstNamed accepts it only as the first record. Which
// of the two a command uses decides whether the order of its parameters matters.
bool anyNamed(const HIntentList &parameters, const char *name)
{
    for (const HSharedPtr &record : parameters)
        if (named(record, name))
            return true;
    return false;
}

// With the records "x" and "force", firstNamed for "force" is false while anyNamed is true. An
// empty list is false too.
bool firstNamed(const HIntentList &parameters, const char *name)
{
    return !parameters.isEmpty() && named(parameters.first(), name);
}

// The running program, without an application object.
QString applicationFilePath()
{
    // On Linux this link names the program of the current process. It is empty only if the link
    // cannot be read, and the fallback then depends on an existing QCoreApplication.
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (!target.isEmpty())
        return target;
    return QCoreApplication::applicationFilePath();
}

// The copy a substituted call keeps: later changes of the caller's
// records do not reach it.
HIntentList deepCopy(const HIntentList &list)
{
    // Null records stay null in the copy, so positions and count match the caller's list.
    HIntentList copy;
    for (const HSharedPtr &record : list)
        copy.append(record ? HSharedPtr(new CHIntent(*record)) : HSharedPtr());
    return copy;
}

// ---- creating the objects of a plan ----

struct Part {
    // One node's result. Each make function fills exactly one of the three pointers and leaves the
    // others null, so asking Built for the wrong kind of object yields a null pointer, not an
    // error.
    CCommandExecutorSharedPtr executor;
    CVRToolsServiceManagerSharedPtr manager;
    QSharedPointer<CSecurityUtility> security;
};

// The services that state(), adapter() and iface() of Built return. They are plain pointers that
// are not owned here, and createBackupExporter leaves two of them null.
struct Context {
    CKIVMetaDataInterface *state;
    CRestAdapter *adapter;
    CRestInterface *iface;
};

// A node's arguments with the objects created before it, for the
// constructors below.
class Built
{
public:
    // Keeps references only, so a Built must not outlive the call it is made for. instantiate
    // creates a fresh one for each node.
    Built(const QList<Argument> &arguments, const QList<Part> &parts, const Context &context)
        : m_arguments(arguments), m_parts(parts), m_context(context)
    {
    }
    // Lets a make function detect optional trailing arguments, as makeReboot and
    // makeDeleteAppAccount do.
    int count() const { return m_arguments.size(); }
    // The index counts every argument of the node, including the service placeholders. In
    // makeExportConfig the state stands at position 3, so the records are read from position 4.
    bool flag(int i) const { return m_arguments.at(i).flag; }
    QString text(int i) const { return m_arguments.at(i).text; }
    HIntentList records(int i) const { return m_arguments.at(i).records; }
    CCommandExecutorSharedPtr executor(int i) const { return part(i).executor; }
    CVRToolsServiceManagerSharedPtr manager(int i) const { return part(i).manager; }
    QSharedPointer<CSecurityUtility> security(int i) const { return part(i).security; }
    // The three service accessors take no index: they ignore the node's arguments and read the
    // context, whichever placeholder the plan put there.
    CKIVMetaDataInterface *state() const { return m_context.state; }
    CRestAdapter *adapter() const { return m_context.adapter; }
    CRestInterface *iface() const { return m_context.iface; }

private:
    // Valid only for an Object argument whose node was created earlier. The node number is used
    // directly as the position in the parts, which works because one part is appended per node, in
    // plan order.
    const Part &part(int i) const { return m_parts.at(m_arguments.at(i).node); }

    const QList<Argument> &m_arguments;
    const QList<Part> &m_parts;
    const Context &m_context;
};

using Constructor = Part (*)(const Built &);

// The executors of a graph receive this one manager through a shared pointer, so it lives as long
// as any of them holds it.
Part makeServiceManager(const Built &b)
{
    Part p;
    p.manager = CVRToolsServiceManagerSharedPtr(new CVRToolsLinuxServiceManager(b.iface()));
    return p;
}

Part makeSecurityUtility(const Built &)
{
    Part p;
    p.security = QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux);
    return p;
}

// (Q1, Q2, backup flag, state, parameter records, internal flag)
Part makeExportConfig(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(new CExportConfigCommandExecutor(
        b.flag(0), b.flag(1), b.flag(2), b.state(), b.records(4), b.flag(5)));
    return p;
}

Part makeClearStaging(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(new CClearStagingDirectoryCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.flag(3), b.flag(4)));
    return p;
}

// (Q1, Q2, state, interactive, skip state writes[, deregister executor])
Part makeReboot(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CRebootCommandExecutor(b.flag(0), b.flag(1), b.state(), b.flag(3), b.flag(4),
                                   b.count() > 5 ? b.executor(5) : CCommandExecutorSharedPtr()));
    // With five arguments the deregister executor is null. planActivate adds the sixth only in
    // minimal-ISO mode.
    return p;
}

Part makeHelp(const Built &b)
{
    Part p;
    p.executor =
        CCommandExecutorSharedPtr(new CHelpCommandExecutor(b.flag(0), b.flag(1), b.state()));
    return p;
}

// The fourth argument is the short-form flag, taken from a first parameter named "short".
Part makeVersion(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CVersionCommandExecutor(b.flag(0), b.flag(1), b.state(), b.flag(3)));
    return p;
}

Part makeIsSelfUpdate(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CIsSelfUpdateCommandExecutor(b.flag(0), b.flag(1), b.state()));
    return p;
}

Part makeRegisterProvider(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CRegisterProviderCommandExecutor(b.flag(0), b.flag(1), b.state()));
    return p;
}

// (Q1, Q2, state, deregister executor, service manager, after deploy, force)
Part makeVerify(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(new CVerifyCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.executor(3), b.manager(4), b.flag(5), b.flag(6)));
    return p;
}

// (Q1, Q2, state)
Part makeClearOxaCreds(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CClearOXACredsCommandExecutor(b.flag(0), b.flag(1), b.state()));
    return p;
}

// (Q1, Q2, state, adapter, parameter records)
Part makeAddCertificate(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(new CAddCertificateCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.adapter(), b.records(4)));
    return p;
}

// (Q1, Q2, state, adapter)
Part makeDeleteCertificate(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CDeleteCertificateCommandExecutor(b.flag(0), b.flag(1), b.state(), b.adapter()));
    return p;
}

// (Q1, Q2, state[, user, password])
Part makeDeleteAppAccount(const Built &b)
{
    Part p;
    // A plan passes either three arguments or five. With three, user and password are handed on as
    // null strings, so positions 3 and 4 must not be read.
    const bool login = b.count() > 4;
    p.executor = CCommandExecutorSharedPtr(new CDeleteAppAccountCommandExecutor(
        b.flag(0), b.flag(1), b.state(), login ? b.text(3) : QString(),
        login ? b.text(4) : QString()));
    return p;
}

// (Q1, Q2, state, user, password)
Part makeCreateAppAccount(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(new CCreateAppAccountCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.text(3), b.text(4)));
    return p;
}

// (Q1, Q2, parameter records, state, REST interface, adapter, offline,
// serversettings)
Part makeConfigure(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CConfigureCommandExecutor(b.flag(0), b.flag(1), b.records(2), b.state(), b.iface(),
                                      b.adapter(), b.flag(6), b.flag(7)));
    return p;
}

// (Q1, Q2, state, offline environment, serversettings)
Part makeStatus(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CStatusCommandExecutor(b.flag(0), b.flag(1), b.state(), b.flag(3), b.flag(4)));
    return p;
}

// (Q1, Q2, state, offline environment, serversettings)
Part makeQuenvaleStatus(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CQuenvaleStatusCommandExecutor(b.flag(0), b.flag(1), b.state(), b.flag(3), b.flag(4)));
    return p;
}

// (Q1, Q2, state, adapter, clear staging, reboot, security, reboot
// allowed, offline environment, return code text)
Part makeQueuedUpdate(const Built &b)
{
    Part p;
    // The clear-staging and reboot executors stand next to each other and have the same pointer
    // type, so the compiler would accept them swapped. The order must match the plans.
    p.executor = CCommandExecutorSharedPtr(new COXAQueuedUpdateExecutor(
        b.flag(0), b.flag(1), b.state(), b.adapter(), b.executor(4), b.executor(5), b.security(6),
        b.flag(7), b.flag(8), b.text(9)));
    return p;
}

// (Q1, Q2, adapter, state, clear-staging executor, security utility,
// offline, queued-update mode)
Part makeStage(const Built &b)
{
    Part p;
    // The adapter comes before the state here, the reverse of most other executors.
    p.executor = CCommandExecutorSharedPtr(
        new CStageCommandExecutor(b.flag(0), b.flag(1), b.adapter(), b.state(), b.executor(4),
                                  b.security(5), b.flag(6), b.flag(7)));
    return p;
}

// (Q1, Q2, service manager, state, adapter, queued update)
Part makeStart(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(new CStartCommandExecutor(
        b.flag(0), b.flag(1), b.manager(2), b.state(), b.adapter(), b.flag(5)));
    return p;
}

// (Q1, Q2, service manager, adapter, state)
Part makeStop(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CStopCommandExecutor(b.flag(0), b.flag(1), b.manager(2), b.adapter(), b.state()));
    return p;
}

// (Q1, Q2, service manager, start executor, program path, state,
// regardless of mode, install only)
Part makeRegister(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CRegisterCommandExecutor(b.flag(0), b.flag(1), b.manager(2), b.executor(3), b.text(4),
                                     b.state(), b.flag(6), b.flag(7)));
    return p;
}

// (Q1, Q2, service manager, stop executor, adapter, state, remove provider,
// delete locks)
Part makeDeregister(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CDeregisterCommandExecutor(b.flag(0), b.flag(1), b.manager(2), b.executor(3),
                                       b.adapter(), b.state(), b.flag(6), b.flag(7)));
    return p;
}

// (Q1, Q2, state, parameter records, registration, removal, backup, path, import)
Part makeSet(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CSetCommandExecutor(b.flag(0), b.flag(1), b.state(), b.records(3), b.executor(4),
                                b.executor(5), b.executor(6), b.text(7), b.flag(8)));
    return p;
}

// (Q1, Q2, state, stage executor, deploy executor, offline)
Part makeSchedule(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(new CScheduleCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.executor(3), b.executor(4), b.flag(5)));
    return p;
}

// (Q1, Q2, state, adapter, REST interface, reboot, register, verify,
// register provider, deploy, return code, initialise after install,
// reboot after deploy, offline environment)
Part makeInstallFinish(const Built &b)
{
    Part p;
    // Positions 5 to 9 are five executors of one pointer type: reboot, register, verify, register
    // provider, deploy. Only their order tells them apart, so plan and call must be changed
    // together.
    p.executor = CCommandExecutorSharedPtr(new CInstallFinishCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.adapter(), b.iface(), b.executor(5), b.executor(6),
        b.executor(7), b.executor(8), b.executor(9), b.text(10), b.flag(11), b.flag(12),
        b.flag(13)));
    return p;
}

// (Q1, Q2, state, offline environment)
Part makeHighSecurityOfflineDeploy(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CHighSecurityOfflineDeployCommandExecutor(b.flag(0), b.flag(1), b.state(), b.flag(3)));
    return p;
}

// (Q1, Q2, state, REST interface, security utility, parameter records)
Part makeImportKeys(const Built &b)
{
    Part p;
    // The executor wants the Linux class, while Part holds the base type. The cast would give null
    // for another subclass; the table creates no other.
    p.executor = CCommandExecutorSharedPtr(new CImportKeysCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.iface(),
        qSharedPointerDynamicCast<CSecurityUtilityLinux>(b.security(4)), b.records(5)));
    return p;
}

// (Q1, Q2, state, parameter records, set executor, import everything,
// offline environment)
Part makeImportConfig(const Built &b)
{
    Part p;
    // The cast to the set executor is not checked at run time. It relies on the plan putting the
    // node returned by planSettingsGraph at position 4.
    p.executor = CCommandExecutorSharedPtr(new CImportConfigCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.records(3),
        b.executor(4).staticCast<CSetCommandExecutor>(), b.flag(5), b.flag(6)));
    return p;
}

// (Q1, Q2, state, adapter, REST interface, parameter records, set executor)
Part makeImportConfigFromZPK(const Built &b)
{
    Part p;
    // Like makeImportConfig, this relies on the plan: position 6 must be the set executor of
    // planSettingsGraph, since the static cast checks nothing.
    p.executor = CCommandExecutorSharedPtr(new CImportConfigFromZPKCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.adapter(), b.iface(), b.records(5),
        b.executor(6).staticCast<CSetCommandExecutor>()));
    return p;
}

// (Q1, Q2, state, adapter, REST interface, stage, reboot, register,
// verify, security utility, reboot after deploy, offline environment)
Part makeInstall(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(new CInstallCommandExecutor(
        b.flag(0), b.flag(1), b.state(), b.adapter(), b.iface(), b.executor(5), b.executor(6),
        b.executor(7), b.executor(8), b.security(9), b.flag(10), b.flag(11)));
    return p;
}

// (Q1, Q2, state, adapter, deploy-finish executor)
Part makeRecover(const Built &b)
{
    Part p;
    p.executor = CCommandExecutorSharedPtr(
        new CRecoverCommandExecutor(b.flag(0), b.flag(1), b.state(), b.adapter(), b.executor(4)));
    return p;
}

// Every class the factory can create in this build, by name. An executor
// joins the table when its class lands; until then each graph that needs
// it is refused as unsupported.
const QHash<QString, Constructor> &constructors()
{
    // Filled once, on first use. A key must equal the name given to Plan::add letter for letter,
    // because the lookup respects case; a name that differs makes the graph count as unsupported
    // when it is requested, not when it is compiled.
    static const QHash<QString, Constructor> table = {
        {QStringLiteral("CVRToolsLinuxServiceManager"), &makeServiceManager},
        {QStringLiteral("CSecurityUtilityLinux"), &makeSecurityUtility},
        {QStringLiteral("CExportConfigCommandExecutor"), &makeExportConfig},
        {QStringLiteral("CClearStagingDirectoryCommandExecutor"), &makeClearStaging},
        {QStringLiteral("CRebootCommandExecutor"), &makeReboot},
        {QStringLiteral("CHelpCommandExecutor"), &makeHelp},
        {QStringLiteral("CVersionCommandExecutor"), &makeVersion},
        {QStringLiteral("CIsSelfUpdateCommandExecutor"), &makeIsSelfUpdate},
        {QStringLiteral("CRegisterProviderCommandExecutor"), &makeRegisterProvider},
        {QStringLiteral("CVerifyCommandExecutor"), &makeVerify},
        {QStringLiteral("CClearOXACredsCommandExecutor"), &makeClearOxaCreds},
        {QStringLiteral("CAddCertificateCommandExecutor"), &makeAddCertificate},
        {QStringLiteral("CDeleteCertificateCommandExecutor"), &makeDeleteCertificate},
        {QStringLiteral("CDeleteAppAccountCommandExecutor"), &makeDeleteAppAccount},
        {QStringLiteral("CCreateAppAccountCommandExecutor"), &makeCreateAppAccount},
        {QStringLiteral("CConfigureCommandExecutor"), &makeConfigure},
        {QStringLiteral("CStatusCommandExecutor"), &makeStatus},
        {QStringLiteral("CQuenvaleStatusCommandExecutor"), &makeQuenvaleStatus},
        {QStringLiteral("COXAQueuedUpdateExecutor"), &makeQueuedUpdate},
        {QStringLiteral("CStageCommandExecutor"), &makeStage},
        {QStringLiteral("CStartCommandExecutor"), &makeStart},
        {QStringLiteral("CStopCommandExecutor"), &makeStop},
        {QStringLiteral("CRegisterCommandExecutor"), &makeRegister},
        {QStringLiteral("CDeregisterCommandExecutor"), &makeDeregister},
        {QStringLiteral("CSetCommandExecutor"), &makeSet},
        {QStringLiteral("CScheduleCommandExecutor"), &makeSchedule},
        {QStringLiteral("CInstallFinishCommandExecutor"), &makeInstallFinish},
        {QStringLiteral("CHighSecurityOfflineDeployCommandExecutor"),
         &makeHighSecurityOfflineDeploy},
        {QStringLiteral("CImportKeysCommandExecutor"), &makeImportKeys},
        {QStringLiteral("CImportConfigCommandExecutor"), &makeImportConfig},
        {QStringLiteral("CImportConfigFromZPKCommandExecutor"), &makeImportConfigFromZPK},
        {QStringLiteral("CInstallCommandExecutor"), &makeInstall},
        {QStringLiteral("CRecoverCommandExecutor"), &makeRecover},
    };
    return table;
}

// Numbers the created objects across the whole process. The first object gets 1, which leaves 0
// free for nodes that were only planned. Being atomic, it hands out no number twice when several
// threads build graphs.
std::atomic<quint64> s_nextObject{0};

// Creates the objects of a plan in node order and returns one part per node. All class names are
// checked first, so an unsupported plan throws before any object exists and none of the
// constructors' side effects can be left half done.
QList<Part> instantiate(const CCommandExecutorFactory::Plan &plan, const Context &context)
{
    const QHash<QString, Constructor> &table = constructors();
    CCommandExecutorFactory::Trace *trace = CCommandExecutorFactory::testSeams().trace;
    for (const auto &node : plan.nodes) {
        if (table.contains(node.className))
            continue;
        // A refused plan is recorded whole, with object number 0 for each node because nothing was
        // created. Clearing first means that planned shows only the latest refusal.
        if (trace) {
            trace->planned.clear();
            for (const auto &n : plan.nodes)
                trace->planned.append({n.className, 0, n.arguments});
        }
        throw std::runtime_error(CCommandExecutorFactory::UNSUPPORTED);
    }

    QList<Part> parts;
    QList<quint64> identities;
    for (const auto &node : plan.nodes) {
        // Only earlier nodes are in parts at this point. A node that referred to itself or to a
        // later one would read past the end of the list.
        parts.append(table.value(node.className)(Built(node.arguments, parts, context)));
        identities.append(++s_nextObject);
        if (trace) {
            CCommandExecutorFactory::Creation creation;
            creation.className = node.className;
            creation.object = identities.last();
            creation.arguments = node.arguments;
            // The trace gets object numbers besides node indexes, so sharing can be seen: two
            // executors given the same manager show the same number. Only the copy in the trace is
            // changed, not the plan.
            for (Argument &a : creation.arguments)
                if (a.kind == Argument::Object)
                    a.object = identities.at(a.node);
            trace->created.append(creation);
        }
    }
    return parts;
}

// Used both inside planSettingsGraph and alone by createBackupExporter. The second quiet flag is
// fixed to true, whatever the caller's own setting is.
int addBackupExporter(CCommandExecutorFactory::Plan &plan, bool quietMode, bool backup,
                      const QString &relativePath, bool fullExport)
{
    // Joined as given: the ".." of the relative path stays in the text.
    HSharedPtr record(new CHIntent);
    // The path travels as an ordinary "FILENAME" parameter record. With the program in /a/bin and
    // the relative path "../config/backup_cfg.dat", the value is
    // "/a/bin/../config/backup_cfg.dat".
    record->setString(kName, QStringLiteral("FILENAME"));
    record->setString(kValue, CGlobal::applicationDirPath() + QLatin1Char('/') + relativePath);
    return plan.add("CExportConfigCommandExecutor", {flag(quietMode), flag(true), flag(backup),
                                                     kState, records({record}), flag(fullExport)});
}

} // namespace

// Only stores its arguments. The services are first used when an executor is requested, so they
// must still exist then, and the executors receive the same pointers.
CCommandExecutorFactory::CCommandExecutorFactory(CKIVMetaDataInterface *state,
                                                 CRestAdapter *adapter,
                                                 CRestInterface *restInterface, bool quietMode,
                                                 bool offline, bool secondQuiet, bool queuedUpdate)
    : mp_restAdapter(adapter), mp_restInterface(restInterface), mp_kivMetaDataInterface(state),
      m_quietMode(quietMode), m_offline(offline), m_secondQuiet(secondQuiet),
      m_queuedUpdate(queuedUpdate)
{
}

CCommandExecutorFactory::~CCommandExecutorFactory() = default;

// One set of seams for the whole process, shared by all factories. What a test puts here stays in
// force until it is taken out again, and access is not locked.
CCommandExecutorFactory::Seams &CCommandExecutorFactory::testSeams()
{
    static Seams seams;
    return seams;
}

// Looks in the same table as instantiate, so a class reported as missing here is one whose graphs
// are refused. It says nothing about the other classes a graph needs.
bool CCommandExecutorFactory::isClassBuilt(const QString &className)
{
    return constructors().contains(className);
}

// Returns true with executor set, or false with executor left as it was when the command does not
// apply, such as index 30 without a password. An index or graph that cannot be served throws
// std::runtime_error instead, so callers must handle both outcomes.
bool CCommandExecutorFactory::createExecutor(qint32 index, const HIntentList &parameters,
                                             CCommandExecutorSharedPtr &executor, bool installer)
{
    Seams &seams = testSeams();
    // Substitutes are consulted before the index is checked and before anything is planned, so a
    // substituted command neither writes "Verify" nor adds to the trace, and even an index outside
    // the range can be substituted.
    if (seams.substitutes.contains(index)) {
        SubstitutedCall call;
        call.index = index;
        call.parameters = deepCopy(parameters);
        call.quietMode = m_quietMode;
        call.secondQuiet = m_secondQuiet;
        call.offline = m_offline;
        call.queuedUpdate = m_queuedUpdate;
        call.installer = installer;
        if (seams.calls)
            seams.calls->append(call);
        // The call is recorded before the substitute runs, so it appears in the list also when the
        // substitute returns null and the result is false.
        const CCommandExecutorSharedPtr substitute = seams.substitutes.value(index)(call);
        if (!substitute)
            return false;
        executor = substitute;
        return true;
    }

    // Filled step by step, here and in the plan functions, with what was read from the parameters.
    // Apart from the trace, the plan functions themselves use several of these values.
    Derived derived;
    derived.index = index;
    derived.installer = installer;
    derived.serverSettings = anyNamed(parameters, "serversettings");
    // 24 is a gap in the numbering. This test stands before the report object, so a refused index
    // adds nothing to the derived trace.
    if (index < 1 || index > 30 || index == 24)
        throw std::runtime_error(UNSUPPORTED);

    // The derived values reach the trace however the call ends.
    struct Report {
        // Holds a reference, so the destructor sees the values as they are at the end of the call,
        // not as they were here. It must therefore be declared after derived, which then outlives
        // it.
        const Derived &derived;
        ~Report()
        {
            if (Trace *trace = testSeams().trace)
                trace->derived.append(derived);
        }
    } report{derived};

    Plan plan;
    // Stays at -1 unless planActivate adds the queued activation check and stores its node index
    // here.
    int queuedCheck = -1;
    // By now planning may already have written "Verify"; a false result or a later exception does
    // not undo that.
    if (!planIndex(index, parameters, installer, plan, derived, queuedCheck))
        return false;

    const QList<Part> parts =
        instantiate(plan, {mp_kivMetaDataInterface, mp_restAdapter, mp_restInterface});
    // Index 12 cannot take the last part, because the activation check is added after the reboot
    // executor it refers to. Without minimal-ISO mode the nodes are reboot 0, clear staging 1,
    // security 2 and check 3, and the result must be node 0.
    if (index == 12) {
        // Only the reboot executor stays; the check's objects go with parts.
        int reboot = 0;
        // The position is searched because it varies: in minimal-ISO mode the manager, stop and
        // deregister nodes come first and the reboot executor is node 3. planActivate always adds
        // one, so the search ends on it.
        while (reboot < plan.nodes.size() &&
               plan.nodes.at(reboot).className != QLatin1String("CRebootCommandExecutor"))
            ++reboot;
        // The check is only asked for its answer and is not executed. Its answer is passed on now,
        // at building time, because the check object does not outlive this call.
        if (queuedCheck >= 0)
            parts.at(reboot).executor->setActivationAllowed(
                parts.at(queuedCheck).executor->isActivationAllowed());
        executor = parts.at(reboot).executor;
    } else {
        executor = parts.last().executor;
    }
    return true;
}

// Holds the graph of each command index. Returns false when the command does not apply, and the
// plan is then not used. Cases 4, 5 and 21 can also write "Verify" on the way.
bool CCommandExecutorFactory::planIndex(qint32 index, const HIntentList &parameters, bool installer,
                                        Plan &plan, Derived &derived, int &queuedCheck)
{
    const Argument q1 = flag(m_quietMode), q2 = flag(m_secondQuiet), off = flag(m_offline),
                   qu = flag(m_queuedUpdate), params = records(parameters),
                   path = text(applicationFilePath());
    // Named s for the "serversettings" option; the state interface is kState.
    const Argument s = flag(derived.serverSettings);
    switch (index) {
    case 1:
        plan.add("CHelpCommandExecutor", {q1, q2, kState});
        break;
    case 2:
        // The choice is made once, while planning. Without a REST interface the ordinary status
        // executor is used.
        plan.add(mp_restInterface && mp_restInterface->isQueuedUpdateActive()
                     ? "CQuenvaleStatusCommandExecutor"
                     : "CStatusCommandExecutor",
                 {q1, q2, kState, off, s});
        break;
    // The security utility is node 0, clear staging node 1 and the stage executor node 2, which is
    // what the caller gets.
    case 3: {
        const int sec = planSecurity(plan);
        const int cs =
            plan.add("CClearStagingDirectoryCommandExecutor", {q1, q2, kState, flag(true), qu});
        plan.add("CStageCommandExecutor", {q1, q2, kAdapter, kState, ref(cs), ref(sec), off, qu});
        break;
    }
    case 4:
        planDeploy(parameters, plan, derived);
        break;
    case 5:
        planDeployReboot(parameters, plan);
        break;
    // The settings graph already ends in the set executor, so nothing needs to be added after it.
    case 6:
        planSettingsGraph(plan, parameters, false, m_secondQuiet);
        break;
    // Both the inner set executor and the import executor receive the same parameter records. The
    // set executor is told through its import flag that it serves an import.
    case 7: {
        derived.importEverything = anyNamed(parameters, "importeverything");
        const int set = planSettingsGraph(plan, parameters, true, m_secondQuiet);
        plan.add("CImportConfigCommandExecutor",
                 {q1, q2, kState, params, ref(set), flag(derived.importEverything), off});
        break;
    }
    case 8:
        plan.add("CExportConfigCommandExecutor",
                 {q1, q2, flag(false), kState, params, flag(false)});
        break;
    case 9: {
        const int m = planManager(plan);
        const int start = planStart(plan, m, m_secondQuiet);
        plan.add("CRegisterCommandExecutor",
                 {q1, q2, ref(m), ref(start), path, kState, flag(false), flag(false)});
        break;
    }
    // Deregistering by command also removes the provider, unlike the deregister nodes inside the
    // settings, verify and deploy graphs. The locks are deleted only when the caller passes
    // installer as true.
    case 10: {
        const int m = planManager(plan);
        const int stop = planStop(plan, m, m_secondQuiet);
        plan.add("CDeregisterCommandExecutor",
                 {q1, q2, ref(m), ref(stop), kAdapter, kState, flag(true), flag(installer)});
        break;
    }
    // The only graph in which both trailing flags of the clear-staging executor are false; where
    // it serves another executor, the first of them is true.
    case 11:
        plan.add("CClearStagingDirectoryCommandExecutor",
                 {q1, q2, kState, flag(false), flag(false)});
        break;
    case 12:
        planActivate(parameters, plan, derived, queuedCheck);
        break;
    // planStop serves here as the whole graph: the manager is node 0 and the stop executor, being
    // last, is the result.
    case 13:
        planStop(plan, planManager(plan), m_secondQuiet);
        break;
    case 14:
        planStart(plan, planManager(plan), m_secondQuiet);
        break;
    case 15:
        derived.shortForm = firstNamed(parameters, "short");
        plan.add("CVersionCommandExecutor", {q1, q2, kState, flag(derived.shortForm)});
        break;
    case 16:
        planDeployFinish(parameters, plan, derived);
        break;
    // "force" counts at any position here, while for index 12 it must be the first parameter. The
    // after-deploy flag is false, in contrast to the verify nodes of the deploy graphs.
    case 17: {
        derived.force = anyNamed(parameters, "force");
        const int m = planManager(plan);
        const int stop = planStop(plan, m, m_secondQuiet);
        const int d = plan.add("CDeregisterCommandExecutor", {q1, q2, ref(m), ref(stop), kAdapter,
                                                              kState, flag(false), flag(false)});
        plan.add("CVerifyCommandExecutor",
                 {q1, q2, kState, ref(d), ref(m), flag(false), flag(derived.force)});
        break;
    }
    case 18:
        // For the trace only; planRecover puts the same text into its own node, so the two have to
        // be changed together.
        derived.returnCode = QStringLiteral("x");
        planRecover(plan);
        break;
    case 19:
        plan.add("CIsSelfUpdateCommandExecutor", {q1, q2, kState});
        break;
    case 20:
        plan.add("CConfigureCommandExecutor", {q1, q2, params, kState, kIface, kAdapter, off, s});
        break;
    case 21:
        // Depends on the parameters only for whether "Verify" is written; the records are not
        // passed to the schedule executor.
        planSchedule(parameters, plan);
        break;
    case 22: {
        const int sec = planSecurity(plan);
        plan.add("CImportKeysCommandExecutor", {q1, q2, kState, kIface, ref(sec), params});
        break;
    }
    case 23: {
        // The whole graph runs with the second quiet flag set.
        const int set = planSettingsGraph(plan, parameters, true, true);
        plan.add("CImportConfigFromZPKCommandExecutor",
                 {q1, flag(true), kState, kAdapter, kIface, params, ref(set)});
        break;
    }
    case 25: {
        // Set before the queued-update test, so the trace shows the return code even when the
        // command is turned down. A missing code becomes an empty text here, while
        // planDeployFinish uses "1".
        derived.returnCode =
            firstNamed(parameters, "kivreturncode") ? valueOf(parameters.first()) : QString();
        if (!m_queuedUpdate)
            return false;
        const int cs =
            plan.add("CClearStagingDirectoryCommandExecutor", {q1, q2, kState, flag(true), qu});
        // In queued-update mode, which is certain at this point, qu makes the reboot executor skip
        // its state writes.
        const int rb = plan.add("CRebootCommandExecutor", {q1, q2, kState, flag(false), qu});
        const int sec = planSecurity(plan);
        plan.add("COXAQueuedUpdateExecutor", {q1, q2, kState, kAdapter, ref(cs), ref(rb), ref(sec),
                                              flag(false), flag(false), text(derived.returnCode)});
        break;
    }
    case 26:
        plan.add("CClearOXACredsCommandExecutor", {q1, q2, kState});
        break;
    case 27:
        plan.add("CAddCertificateCommandExecutor", {q1, q2, kState, kAdapter, params});
        break;
    case 28:
        plan.add("CDeleteCertificateCommandExecutor", {q1, q2, kState, kAdapter});
        break;
    case 29: {
        // A user and password reach an account that only the BMC holds.
        QString user, password;
        // The password alone decides. Given only "-u", the account is deleted without any login
        // and the user name is ignored, in the plan as well as in the trace.
        if (readAppAccountCredentials(parameters, user, password)) {
            derived.passwordFound = true;
            derived.user = user;
            plan.add("CDeleteAppAccountCommandExecutor",
                     {q1, q2, kState, text(user), text(password)});
        } else {
            plan.add("CDeleteAppAccountCommandExecutor", {q1, q2, kState});
        }
        break;
    }
    case 30: {
        QString user, password;
        // Stored before the refusal, so the trace still shows the user when no "-p" was given. An
        // empty value after "-p" counts as found.
        derived.passwordFound = readAppAccountCredentials(parameters, user, password);
        derived.user = user;
        if (!derived.passwordFound)
            return false;
        plan.add("CCreateAppAccountCommandExecutor", {q1, q2, kState, text(user), text(password)});
        break;
    }
    default:
        throw std::runtime_error(UNSUPPORTED);
    }
    return true;
}

// Adds a new manager at each call. A graph calls it once and passes the index to every node that
// needs it, so start, stop, register, deregister and verify work through one object.
int CCommandExecutorFactory::planManager(Plan &plan)
{
    return plan.add("CVRToolsLinuxServiceManager", {kIface});
}

int CCommandExecutorFactory::planSecurity(Plan &plan)
{
    return plan.add("CSecurityUtilityLinux", {});
}

// The second quiet flag is a parameter because the graph of index 23 forces it to true; the other
// flags come from the factory. The manager must already be in the plan.
int CCommandExecutorFactory::planStart(Plan &plan, int manager, bool secondQuiet)
{
    return plan.add("CStartCommandExecutor", {flag(m_quietMode), flag(secondQuiet), ref(manager),
                                              kState, kAdapter, flag(m_queuedUpdate)});
}

// Takes the second quiet flag from the caller for the same reason as planStart. Here the adapter
// precedes the state, whereas the start executor takes them the other way round.
int CCommandExecutorFactory::planStop(Plan &plan, int manager, bool secondQuiet)
{
    return plan.add("CStopCommandExecutor",
                    {flag(m_quietMode), flag(secondQuiet), ref(manager), kAdapter, kState});
}

// Adds seven nodes and returns the index of the set executor. In an empty plan these are manager
// 0, start 1, stop 2, register 3, deregister 4, backup 5 and set 6, so an import executor added
// next becomes node 7.
int CCommandExecutorFactory::planSettingsGraph(Plan &plan, const HIntentList &parameters,
                                               bool import, bool secondQuiet)
{
    const Argument q1 = flag(m_quietMode), q2 = flag(secondQuiet),
                   path = text(applicationFilePath());
    const int m = planManager(plan);
    const int start = planStart(plan, m, secondQuiet);
    const int stop = planStop(plan, m, secondQuiet);
    const int r = plan.add("CRegisterCommandExecutor",
                           {q1, q2, ref(m), ref(start), path, kState, flag(false), flag(false)});
    const int d = plan.add("CDeregisterCommandExecutor",
                           {q1, q2, ref(m), ref(stop), kAdapter, kState, flag(false), flag(false)});
    // The backup exporter writes to a path relative to the program's directory and always runs
    // with the second quiet flag set, also when secondQuiet is false.
    const int b = addBackupExporter(plan, m_quietMode, true,
                                    QStringLiteral("../config/backup_cfg.dat"), false);
    // The register and deregister executors have the same pointer type and differ only by
    // position: registration comes first, then removal, then backup.
    return plan.add("CSetCommandExecutor", {q1, q2, kState, records(parameters), ref(r), ref(d),
                                            ref(b), path, flag(import)});
}

// Plans the reboot executor and, in queued-update mode for an OS administrator, a check added
// after it. queuedCheck is set only in the second case, which is how createExecutor knows that
// there is an answer to fetch.
void CCommandExecutorFactory::planActivate(const HIntentList &parameters, Plan &plan,
                                           Derived &derived, int &queuedCheck)
{
    // A first parameter "force" turns the confirmation off. The flag becomes the interactive
    // argument of the reboot executor.
    derived.confirmation = !firstNamed(parameters, "force");
    QString requestor;
    try {
        requestor =
            mp_kivMetaDataInterface->getString(kVrKiv, QStringLiteral("OperationRequestor"));
    } catch (const std::exception &) {
        // A failed read skips the queued activation check.
        requestor.clear();
    }
    const Argument q1 = flag(m_quietMode), q2 = flag(m_secondQuiet), qu = flag(m_queuedUpdate);
    // Kept as a list because a sixth argument may follow; makeReboot recognises the deregister
    // executor by the count alone.
    QList<Argument> reboot = {q1, q2, kState, flag(derived.confirmation), qu};
    if (CGlobal::m_isMiniIsoMode) {
        // The minimal-ISO environment deregisters in the process before
        // the restart.
        const int m = planManager(plan);
        const int stop = planStop(plan, m, m_secondQuiet);
        // This node must be added before the reboot node that refers to it, which is why the
        // reboot node is added only after this block.
        reboot << ref(plan.add("CDeregisterCommandExecutor", {q1, q2, ref(m), ref(stop), kAdapter,
                                                              kState, flag(true), flag(false)}));
    }
    const int rb = plan.add("CRebootCommandExecutor", reboot);
    // Both conditions are needed for the check. Without them the reboot executor is the last node
    // and its activation setting is left untouched.
    if (!m_queuedUpdate ||
        requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) != 0)
        return;
    const int cs =
        plan.add("CClearStagingDirectoryCommandExecutor", {q1, q2, kState, flag(true), qu});
    const int sec = planSecurity(plan);
    derived.activationCheck = true;
    // The check refers to the reboot node, so it can only follow it. Its reboot-allowed flag is
    // true, in contrast to the queued-update nodes of indexes 4, 16 and 25.
    queuedCheck =
        plan.add("COXAQueuedUpdateExecutor", {q1, q2, kState, kAdapter, ref(cs), ref(rb), ref(sec),
                                              flag(true), flag(false), text(QString())});
}

// Writes the same "Verify" field in one of two ways: index 4 goes through the REST interface,
// indexes 5 and 21 through the state interface. The chosen service must not be null, and an
// exception from it is not caught here.
void CCommandExecutorFactory::writeAutoVerify(bool throughRestInterface, const QString &value,
                                              const QString &logText)
{
    int code;
    if (throughRestInterface) {
        // Required by writeString as a reference argument; its content is not used afterwards.
        QString etag;
        code = mp_restInterface->writeString(kVrKiv, QStringLiteral("Verify"), value, etag);
    } else {
        code = mp_kivMetaDataInterface->setString(kVrKiv, QStringLiteral("Verify"), value);
    }
    // A refused write is not reported and building goes on.
    if (code == 0)
        FACTORY_LOG(CLogger::INFO, logText);
}

// Chooses between three graphs: the high-security offline deploy, the queued update and the local
// install chain. The first test wins, so "offlinehighsecurity" takes effect whatever the
// queued-update flag says.
void CCommandExecutorFactory::planDeploy(const HIntentList &parameters, Plan &plan,
                                         Derived &derived)
{
    readDeployOptions(parameters, derived.noAutoVerify, derived.offlineHighSecurity);
    // Leaves before the "Verify" write, so on this path "noautoverify" is recorded in derived but
    // has no other effect.
    if (derived.offlineHighSecurity) {
        plan.add("CHighSecurityOfflineDeployCommandExecutor",
                 {flag(m_quietMode), flag(m_secondQuiet), kState, flag(m_offline)});
        return;
    }
    // Unlike index 5, this command writes one of the two values on every call that gets here, so a
    // "noAutoVerify" left by an earlier run is replaced unless the option is given again.
    const QString value =
        derived.noAutoVerify ? QStringLiteral("noAutoVerify") : QStringLiteral("autoVerify");
    writeAutoVerify(true, value,
                    QStringLiteral("successfully set verify field to %1\n").arg(value));
    if (m_queuedUpdate)
        planQueuedDeployChain(plan);
    else
        planInstallChain(plan);
}

// Also reached through buildQueuedDeployChain, without a look at m_queuedUpdate. The reboot
// executor is therefore told directly to skip state writes, while the clear-staging executor still
// gets the factory's own flag.
void CCommandExecutorFactory::planQueuedDeployChain(Plan &plan)
{
    const Argument q1 = flag(m_quietMode), q2 = flag(m_secondQuiet);
    const int sec = planSecurity(plan);
    const int cs = plan.add("CClearStagingDirectoryCommandExecutor",
                            {q1, q2, kState, flag(true), flag(m_queuedUpdate)});
    const int rb = plan.add("CRebootCommandExecutor", {q1, q2, kState, flag(false), flag(true)});
    plan.add("COXAQueuedUpdateExecutor", {q1, q2, kState, kAdapter, ref(cs), ref(rb), ref(sec),
                                          flag(false), flag(m_offline), text(QString())});
}

// Builds eleven nodes with the install executor last, at index 10. The security utility is shared
// by the stage and install executors, and the verify executor can deregister through the same
// manager that registers.
void CCommandExecutorFactory::planInstallChain(Plan &plan)
{
    const Argument q1 = flag(m_quietMode), q2 = flag(m_secondQuiet), off = flag(m_offline),
                   qu = flag(m_queuedUpdate), path = text(applicationFilePath());
    const int sec = planSecurity(plan);
    const int cs =
        plan.add("CClearStagingDirectoryCommandExecutor", {q1, q2, kState, flag(true), qu});
    // The queued-update mode of the stage executor is fixed to false, because this chain installs
    // locally; index 3 passes the factory's flag instead.
    const int st = plan.add("CStageCommandExecutor",
                            {q1, q2, kAdapter, kState, ref(cs), ref(sec), off, flag(false)});
    const int rb = plan.add("CRebootCommandExecutor", {q1, q2, kState, flag(true), qu});
    const int m = planManager(plan);
    const int start = planStart(plan, m, m_secondQuiet);
    const int stop = planStop(plan, m, m_secondQuiet);
    // The two flags at the end, regardless of mode and install only, are true here and false in
    // the graph of the register command itself.
    const int r = plan.add("CRegisterCommandExecutor",
                           {q1, q2, ref(m), ref(start), path, kState, flag(true), flag(true)});
    const int d = plan.add("CDeregisterCommandExecutor",
                           {q1, q2, ref(m), ref(stop), kAdapter, kState, flag(false), flag(false)});
    const int v = plan.add("CVerifyCommandExecutor",
                           {q1, q2, kState, ref(d), ref(m), flag(true), flag(false)});
    // The reboot-after-deploy flag is false; this is the main difference from planDeployReboot,
    // where it is true.
    plan.add("CInstallCommandExecutor", {q1, q2, kState, kAdapter, kIface, ref(st), ref(rb), ref(r),
                                         ref(v), ref(sec), flag(false), off});
}

// Plans a deploy that is followed by a reboot, as a queued update or as a local install chain.
// Both variants set their reboot flag to true and make the reboot executor not interactive.
void CCommandExecutorFactory::planDeployReboot(const HIntentList &parameters, Plan &plan)
{
    const QString end = m_queuedUpdate ? QStringLiteral("\n") : QString();
    // Three outcomes: no parameters write "autoVerify", a first parameter "noautoverify" writes
    // "noAutoVerify", and any other first parameter leaves the field as it is. The end text only
    // adds a line break to the log message in queued-update mode.
    if (parameters.isEmpty())
        writeAutoVerify(false, QStringLiteral("autoVerify"),
                        QStringLiteral("successfully set verify field to autoverify") + end);
    else if (firstNamed(parameters, "noautoverify"))
        writeAutoVerify(false, QStringLiteral("noAutoVerify"),
                        QStringLiteral("successfully set verify field to noautoverify") + end);

    // Both graphs hand a clear offline flag on, whatever the factory holds.
    const Argument q1 = flag(m_quietMode), q2 = flag(m_secondQuiet), qu = flag(m_queuedUpdate),
                   no = flag(false), yes = flag(true), path = text(applicationFilePath());
    const int sec = planSecurity(plan);
    const int cs = plan.add("CClearStagingDirectoryCommandExecutor", {q1, q2, kState, yes, qu});
    if (m_queuedUpdate) {
        const int rb = plan.add("CRebootCommandExecutor", {q1, q2, kState, no, qu});
        // The yes allows the reboot; planQueuedDeployChain passes false in the same place.
        plan.add("COXAQueuedUpdateExecutor",
                 {q1, q2, kState, kAdapter, ref(cs), ref(rb), ref(sec), yes, no, text(QString())});
        return;
    }
    const int st =
        plan.add("CStageCommandExecutor", {q1, q2, kAdapter, kState, ref(cs), ref(sec), no, no});
    // The second no has the same value as qu here, since the queued-update case has already
    // returned.
    const int rb = plan.add("CRebootCommandExecutor", {q1, q2, kState, no, no});
    const int m = planManager(plan);
    const int start = planStart(plan, m, m_secondQuiet);
    const int stop = planStop(plan, m, m_secondQuiet);
    const int r =
        plan.add("CRegisterCommandExecutor", {q1, q2, ref(m), ref(start), path, kState, yes, yes});
    const int d = plan.add("CDeregisterCommandExecutor",
                           {q1, q2, ref(m), ref(stop), kAdapter, kState, no, no});
    const int v = plan.add("CVerifyCommandExecutor", {q1, q2, kState, ref(d), ref(m), yes, no});
    plan.add("CInstallCommandExecutor", {q1, q2, kState, kAdapter, kIface, ref(st), ref(rb), ref(r),
                                         ref(v), ref(sec), yes, no});
}

// Plans the completion of an earlier deploy. In queued-update mode the queued-update executor
// receives the return code itself; otherwise a complete install chain is built as well, because
// the finishing executor needs an executor with which to deploy.
void CCommandExecutorFactory::planDeployFinish(const HIntentList &parameters, Plan &plan,
                                               Derived &derived)
{
    // The code is taken only from a first parameter "kivreturncode", as text and without checking
    // that it is a number. Without that parameter it is "1".
    derived.returnCode =
        firstNamed(parameters, "kivreturncode") ? valueOf(parameters.first()) : QStringLiteral("1");
    const Argument q1 = flag(m_quietMode), q2 = flag(m_secondQuiet), qu = flag(m_queuedUpdate),
                   no = flag(false), yes = flag(true), path = text(applicationFilePath()),
                   code = text(derived.returnCode);
    if (m_queuedUpdate) {
        const int cs = plan.add("CClearStagingDirectoryCommandExecutor", {q1, q2, kState, yes, qu});
        const int rb = plan.add("CRebootCommandExecutor", {q1, q2, kState, no, qu});
        const int sec = planSecurity(plan);
        plan.add("COXAQueuedUpdateExecutor",
                 {q1, q2, kState, kAdapter, ref(cs), ref(rb), ref(sec), no, no, code});
        return;
    }
    // This one reboot executor serves both the install and the finishing executor, so a setting
    // changed on it through one of them is seen by the other.
    const int rb = plan.add("CRebootCommandExecutor", {q1, q2, kState, no, qu});
    const int m = planManager(plan);
    const int start = planStart(plan, m, m_secondQuiet);
    const int stop = planStop(plan, m, m_secondQuiet);
    const int r =
        plan.add("CRegisterCommandExecutor", {q1, q2, ref(m), ref(start), path, kState, yes, yes});
    const int p = plan.add("CRegisterProviderCommandExecutor", {q1, q2, kState});
    const int d = plan.add("CDeregisterCommandExecutor",
                           {q1, q2, ref(m), ref(stop), kAdapter, kState, no, no});
    const int v = plan.add("CVerifyCommandExecutor", {q1, q2, kState, ref(d), ref(m), yes, no});
    const int sec = planSecurity(plan);
    const int cs = plan.add("CClearStagingDirectoryCommandExecutor", {q1, q2, kState, yes, qu});
    const int st =
        plan.add("CStageCommandExecutor", {q1, q2, kAdapter, kState, ref(cs), ref(sec), no, no});
    const int i = plan.add("CInstallCommandExecutor", {q1, q2, kState, kAdapter, kIface, ref(st),
                                                       ref(rb), ref(r), ref(v), ref(sec), yes, no});
    // The last node, at index 12, and so the result. The arguments run reboot, register, verify,
    // register provider, install, although the provider was planned before the verify executor.
    // The first flag after the code turns on the initialisation after an install.
    plan.add("CInstallFinishCommandExecutor", {q1, q2, kState, kAdapter, kIface, ref(rb), ref(r),
                                               ref(v), ref(p), ref(i), code, yes, no, no});
}

// Plans the same finishing graph as planDeployFinish, wrapped in a recover executor, but with
// register and verify flags set to false and without the initialisation. It has no variant for
// queued updates; the flag only reaches single nodes.
void CCommandExecutorFactory::planRecover(Plan &plan)
{
    const Argument q1 = flag(m_quietMode), q2 = flag(m_secondQuiet), qu = flag(m_queuedUpdate),
                   no = flag(false), yes = flag(true), path = text(applicationFilePath());
    const int rb = plan.add("CRebootCommandExecutor", {q1, q2, kState, no, qu});
    const int m = planManager(plan);
    const int start = planStart(plan, m, m_secondQuiet);
    const int stop = planStop(plan, m, m_secondQuiet);
    const int r =
        plan.add("CRegisterCommandExecutor", {q1, q2, ref(m), ref(start), path, kState, no, no});
    const int d = plan.add("CDeregisterCommandExecutor",
                           {q1, q2, ref(m), ref(stop), kAdapter, kState, no, no});
    const int p = plan.add("CRegisterProviderCommandExecutor", {q1, q2, kState});
    const int v = plan.add("CVerifyCommandExecutor", {q1, q2, kState, ref(d), ref(m), no, no});
    const int sec = planSecurity(plan);
    const int cs = plan.add("CClearStagingDirectoryCommandExecutor", {q1, q2, kState, yes, qu});
    const int st =
        plan.add("CStageCommandExecutor", {q1, q2, kAdapter, kState, ref(cs), ref(sec), no, no});
    // Although the verify node is planned as not following a deploy, the install executor keeps
    // its reboot-after-deploy flag, as in planDeployFinish.
    const int i = plan.add("CInstallCommandExecutor", {q1, q2, kState, kAdapter, kIface, ref(st),
                                                       ref(rb), ref(r), ref(v), ref(sec), yes, no});
    // A return code that reads as no number: no self-update was completed.
    const int f = plan.add("CInstallFinishCommandExecutor",
                           {q1, q2, kState, kAdapter, kIface, ref(rb), ref(r), ref(v), ref(p),
                            ref(i), text(QStringLiteral("x")), no, no, no});
    // The finishing executor is node 12 and the recover executor, node 13, is the result.
    plan.add("CRecoverCommandExecutor", {q1, q2, kState, kAdapter, ref(f)});
}

// Plans a local install chain and puts a schedule executor on top that holds both its stage and
// its install executor. Any parameter, whatever its name, leaves "Verify" unchanged.
void CCommandExecutorFactory::planSchedule(const HIntentList &parameters, Plan &plan)
{
    if (parameters.isEmpty())
        writeAutoVerify(false, QStringLiteral("autoVerify"),
                        QStringLiteral("successfully set verify field to autoverify\n"));
    const Argument q1 = flag(m_quietMode), q2 = flag(m_secondQuiet), qu = flag(m_queuedUpdate),
                   off = flag(m_offline), no = flag(false), yes = flag(true),
                   path = text(applicationFilePath());
    const int sec = planSecurity(plan);
    const int cs = plan.add("CClearStagingDirectoryCommandExecutor", {q1, q2, kState, yes, qu});
    const int st =
        plan.add("CStageCommandExecutor", {q1, q2, kAdapter, kState, ref(cs), ref(sec), off, no});
    const int rb = plan.add("CRebootCommandExecutor", {q1, q2, kState, yes, qu});
    const int m = planManager(plan);
    const int start = planStart(plan, m, m_secondQuiet);
    const int stop = planStop(plan, m, m_secondQuiet);
    const int r =
        plan.add("CRegisterCommandExecutor", {q1, q2, ref(m), ref(start), path, kState, yes, yes});
    const int d = plan.add("CDeregisterCommandExecutor",
                           {q1, q2, ref(m), ref(stop), kAdapter, kState, no, no});
    const int v = plan.add("CVerifyCommandExecutor", {q1, q2, kState, ref(d), ref(m), yes, no});
    // "Mode" is read while the graph is built, without regard to case. Changing the field later
    // does not alter the reboot flag of an executor that already exists.
    const bool reboot = mp_kivMetaDataInterface->getString(kVrKiv, QStringLiteral("Mode"))
                            .compare(QLatin1String("autodeployreboot"), Qt::CaseInsensitive) == 0;
    const int i =
        plan.add("CInstallCommandExecutor", {q1, q2, kState, kAdapter, kIface, ref(st), ref(rb),
                                             ref(r), ref(v), ref(sec), flag(reboot), off});
    // The stage executor is shared: the schedule executor gets it directly and also through the
    // install executor, so both work with one object.
    plan.add("CScheduleCommandExecutor", {q1, q2, kState, ref(st), ref(i), off});
}

// Builds one of the two deploy chains without the steps of createExecutor: "Verify" is not
// written, no substitute is used and no derived values are recorded. Created objects still appear
// in the trace.
CCommandExecutorSharedPtr CCommandExecutorFactory::buildChain(bool queued)
{
    Plan plan;
    if (queued)
        planQueuedDeployChain(plan);
    else
        planInstallChain(plan);
    return instantiate(plan, {mp_kivMetaDataInterface, mp_restAdapter, mp_restInterface})
        .last()
        .executor;
}

CCommandExecutorSharedPtr CCommandExecutorFactory::buildQueuedDeployChain()
{
    return buildChain(true);
}

CCommandExecutorSharedPtr CCommandExecutorFactory::buildInstallChain()
{
    return buildChain(false);
}

// Creates an exporter for callers that need only that, from the state interface alone. The adapter
// and the REST interface may be null because the plan's single node does not use them. The static
// cast holds since that node is an export executor.
CExportConfigCommandExecutorSharedPtr
CCommandExecutorFactory::createBackupExporter(bool quietMode, bool backup,
                                              const QString &relativePath,
                                              CKIVMetaDataInterface *state, bool fullExport)
{
    Plan plan;
    addBackupExporter(plan, quietMode, backup, relativePath, fullExport);
    return instantiate(plan, {state, nullptr, nullptr})
        .last()
        .executor.staticCast<CExportConfigCommandExecutor>();
}

// The result tells only whether "-p" was present. If a name is repeated the last value wins: "-u"
// a, "-p" b, "-p" c gives a and c. User and password are left as they were when their option is
// missing, so callers start with empty strings.
bool CCommandExecutorFactory::readAppAccountCredentials(const HIntentList &parameters,
                                                        QString &user, QString &password)
{
    bool found = false;
    for (const HSharedPtr &record : parameters) {
        if (named(record, "-u")) {
            user = valueOf(record);
        } else if (named(record, "-p")) {
            password = valueOf(record);
            found = true;
        }
    }
    return found;
}

// Only sets flags to true and never clears them, so the caller has to supply the starting values.
// Both options count at any position and can be set together; planDeploy decides which one wins.
void CCommandExecutorFactory::readDeployOptions(const HIntentList &parameters, bool &noAutoVerify,
                                                bool &offlineHighSecurity)
{
    for (const HSharedPtr &record : parameters) {
        if (named(record, "noautoverify"))
            noAutoVerify = true;
        else if (named(record, "offlinehighsecurity"))
            offlineHighSecurity = true;
    }
}
