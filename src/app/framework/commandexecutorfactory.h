#pragma once

#include "app/config/exportconfigcommandexecutor.h"
#include "engines/framework/commandexecutor.h"
#include "hintent.h"

#include <QList>
#include <QMap>
#include <QString>

#include <functional>

class CKIVMetaDataInterface;
class CRestAdapter;
class CRestInterface;

// Builds one command's executor graph: the top executor with every
// sub-executor and service object it needs, created and wired. Nothing
// runs during the call. A graph is first laid out as a plan (class names
// and constructor arguments, objects referring to earlier ones) and then
// created object by object in plan order; a class that is not in the
// build yet refuses the whole plan before anything is created.
class CCommandExecutorFactory
{
public:
    static constexpr const char *LOG_SOURCE = "src/commandexecutorfactory";
    static constexpr const char *UNSUPPORTED =
        "Failed to initialize command execution object; unsupported command";

    CCommandExecutorFactory(CKIVMetaDataInterface *state, CRestAdapter *adapter,
                            CRestInterface *restInterface, bool quietMode, bool offline,
                            bool secondQuiet, bool queuedUpdate);
    ~CCommandExecutorFactory();
    CCommandExecutorFactory(const CCommandExecutorFactory &) = delete;
    CCommandExecutorFactory &operator=(const CCommandExecutorFactory &) = delete;

    // The graph of the index into executor. False (executor untouched)
    // for CREATE without a "-p" record and for 25 without queued mode;
    // throws std::runtime_error UNSUPPORTED for an index without a graph.
    bool createExecutor(qint32 index, const HIntentList &parameters,
                        CCommandExecutorSharedPtr &executor, bool installer);

    // The two chains of DEPLOY.
    CCommandExecutorSharedPtr buildQueuedDeployChain();
    CCommandExecutorSharedPtr buildInstallChain();

    // The configuration backup exporter for a file under the application
    // directory; it never writes to the console. Runs nothing.
    static CExportConfigCommandExecutorSharedPtr createBackupExporter(bool quietMode, bool backup,
                                                                      const QString &relativePath,
                                                                      CKIVMetaDataInterface *state,
                                                                      bool fullExport);

    // ---- test seams; production never sets them ----

    // One constructor argument as handed over.
    struct Argument {
        enum Kind { Flag, Text, Object, StateInterface, RestAdapter, RestInterface, Parameters };
        Kind kind = Flag;
        bool flag = false;
        QString text;
        int node = -1;       // Object: the plan position of the object
        quint64 object = 0;  // Object: the created object's identity
        HIntentList records; // Parameters
    };
    struct Creation {
        QString className;
        quint64 object = 0;
        QList<Argument> arguments;
    };
    // What one createExecutor call derived from its flags and records.
    struct Derived {
        qint32 index = 0;
        bool serverSettings = false;
        bool installer = false;
        bool confirmation = false;
        bool shortForm = false;
        bool force = false;
        bool importEverything = false;
        bool noAutoVerify = false;
        bool offlineHighSecurity = false;
        QString returnCode;
        QString user;
        bool passwordFound = false;
        // ACTIVATE asks a queued-update executor whether it may proceed.
        bool activationCheck = false;
    };
    struct Trace {
        QList<Derived> derived;
        // The objects created, in order.
        QList<Creation> created;
        // The layout of the last graph refused for a class not in the
        // build (object identities 0; Argument::node gives the position).
        QList<Creation> planned;
    };
    struct SubstitutedCall {
        qint32 index = 0;
        HIntentList parameters;
        bool quietMode = false;
        bool secondQuiet = false;
        bool offline = false;
        bool queuedUpdate = false;
        bool installer = false;
    };
    // Gives the executor for a substituted index (null: createExecutor
    // returns false) or throws.
    using Substitute = std::function<CCommandExecutorSharedPtr(const SubstitutedCall &)>;
    struct Seams {
        Trace *trace = nullptr;
        QMap<qint32, Substitute> substitutes;
        QList<SubstitutedCall> *calls = nullptr;
    };
    static Seams &testSeams();
    // Whether the class can be created by the factory in this build.
    static bool isClassBuilt(const QString &className);

    // A graph laid out before any of it is created.
    class Plan;

private:
    // False: nothing is to be built and createExecutor returns false.
    bool planIndex(qint32 index, const HIntentList &parameters, bool installer, Plan &plan,
                   Derived &derived, int &queuedCheck);
    void planActivate(const HIntentList &parameters, Plan &plan, Derived &derived,
                      int &queuedCheck);
    void planDeploy(const HIntentList &parameters, Plan &plan, Derived &derived);
    void planDeployReboot(const HIntentList &parameters, Plan &plan);
    void planDeployFinish(const HIntentList &parameters, Plan &plan, Derived &derived);
    void planRecover(Plan &plan);
    void planSchedule(const HIntentList &parameters, Plan &plan);
    void planQueuedDeployChain(Plan &plan);
    void planInstallChain(Plan &plan);
    int planSettingsGraph(Plan &plan, const HIntentList &parameters, bool import, bool secondQuiet);
    int planManager(Plan &plan);
    int planSecurity(Plan &plan);
    int planStart(Plan &plan, int manager, bool secondQuiet);
    int planStop(Plan &plan, int manager, bool secondQuiet);
    CCommandExecutorSharedPtr buildChain(bool queued);
    void writeAutoVerify(bool throughRestInterface, const QString &value, const QString &logText);

    // False when no "-p" record exists.
    static bool readAppAccountCredentials(const HIntentList &parameters, QString &user,
                                          QString &password);
    static void readDeployOptions(const HIntentList &parameters, bool &noAutoVerify,
                                  bool &offlineHighSecurity);

    CRestAdapter *mp_restAdapter;
    CRestInterface *mp_restInterface;
    CKIVMetaDataInterface *mp_kivMetaDataInterface;
    bool m_quietMode;
    bool m_offline;
    bool m_secondQuiet;
    bool m_queuedUpdate;
};
