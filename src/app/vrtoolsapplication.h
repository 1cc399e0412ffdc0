#pragma once

#include "metadataparses.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

class CHIntent;

// The program's one Qt application object. It owns the four services
// through which every command and the service reach the agent's state and
// the BMC; the parser, the factory and the executors borrow them and are
// all gone before it is.
class CVRTOOLSApplication : public QCoreApplication
{
public:
    static constexpr const char *LOG_SOURCE = "src/vrtoolsapplication";

    // Also points CGlobal::m_lockDir at the program's own directory.
    CVRTOOLSApplication(int &argc, char **argv, bool offline, bool newGeneration, bool miniIso);
    ~CVRTOOLSApplication() override;
    CVRTOOLSApplication(const CVRTOOLSApplication &) = delete;
    CVRTOOLSApplication &operator=(const CVRTOOLSApplication &) = delete;

    // ---- stop request ----
    // SIGUSR1 and SIGTERM set the stop flag: an init system's, a shutdown's
    // and an operator's kill all get the service's own stop steps.
    // From the stop request on, the BMC steps left to the service (the
    // step it is in, the final "ServiceState") share one budget, so a
    // silent BMC cannot hold the stop up; the same budget bounds all BMC
    // steps of -stop, -start, -register and -deregister.
    static constexpr qint64 SERVICE_CONTROL_BMC_BUDGET_MS = 60000;
    static bool installSignalHandlers();
    static void killSignalHandler(int signalNumber);
    static bool isStopRequested();
    // Tests only: one process runs many services, each with its own stop.
    static void TEST_clearStopRequest();
    // For the loop that notices the flag: true when a stop was asked for;
    // the first such call writes the handler's log line, which the handler
    // itself must not.
    static bool takeStopRequest();

    // Lets the event loop run, then sleeps ms through the time seam; 0 (or
    // less) makes one pass and does not sleep.
    static void sleepProcessingEvents(int milliseconds);

    // "ServiceState" of the product namespace; 0 when written or already
    // so, else the write's result. "Stopped" also clears "isread" of the
    // BMC connection record, so the next reader loads the credentials.
    int setServiceState(const QString &state);
    bool isSelfUpdateInProgress();
    // 0 when the file was read into the record, 1 otherwise.
    int readSchemaFile(const QString &path, CHIntent &record);

    // The command line as it was at start, password included: main
    // overwrites the process's own copy once this one is taken.
    QStringList argumentList() const { return m_arguments; }
    void argumentList(QStringList &arguments) const;
    int argumentCount() const { return m_argumentCount; }
    // The process's own argv, as main was given it (not owned).
    char **argumentVector() const { return mp_argv; }

    // ---- state initialisation ----
    // Creates each missing local document from the shipped defaults; an
    // existing one is never rewritten.
    void initialiseDatabase();
    // 1, except after a provider migration: the failed deregistration's
    // result, else the settings import's.
    int initialiseZEV(bool quiet);
    // Re-imports the deploy-time backup when the BMC lost the product
    // namespace; the file goes only once no import is needed or one
    // succeeded. The import's result, else 1.
    static int restoreInstallingBackup(bool quiet, CKIVMetaDataInterface *state,
                                       CRestAdapter *adapter, CRestInterface *restInterface,
                                       bool offline);

    // ---- automatic modes and internal runners ----
    void runBaselineAutoMode();
    int runQueuedAutoMode();
    int runRecovery(bool quiet);
    int recoverInitialisation();
    void runSchedule();
    // 0 when "kiv -verify" was started on its own.
    int runVerifyDetached(qint64 &processId);
    static void setModeAutoStage(CKIVMetaDataInterface *state, CRestAdapter *adapter,
                                 CRestInterface *restInterface, bool offline, bool queuedUpdate);
    static int importSettingsFromBackup(bool quiet, CKIVMetaDataInterface *state,
                                        CRestAdapter *adapter, CRestInterface *restInterface,
                                        bool offline, const QString &path, bool importEverything);
    static int runOXAQueuedUpdate(bool queuedUpdate, CKIVMetaDataInterface *state,
                                  CRestAdapter *adapter, CRestInterface *restInterface,
                                  bool offline, const QString &returnCode);

    // ---- details block ----
    // Logs the OS and BMC details framed block (audit kind 7); nothing when
    // neither can be read.
    void printOSAndOxaDetails();

    // ---- background service ----
    // One service cycle: the credentials reload, the local documents, the
    // self-update gate and, on the first cycle and whenever the polling
    // interval has passed, the automatic-mode pass.
    void runServiceCycle();
    // The wait after each cycle: "PollingIntervalInMinutes" x 60 ms, at
    // least one sleep.
    void waitBetweenCycles();
    // Sleeps of 5 s, each after letting events run, until the bound or a
    // stop request.
    void waitInterruptible(int milliseconds);
    void runAutoMode();
    // True (and logged) when a stop request came: the pass goes no further.
    bool stopBeforeNextStep();

    // ---- on-demand command ----
    // One command line (from argumentList) parsed, its credentials applied,
    // the state brought up to date and the command's graph run: the
    // executor's result, 1 for a failure before it, 28 when nothing is to
    // be done, or the recovery's result.
    int runOnDemandCommand();
    void deleteRestSession();
    // Takes "OXAUSERNAME", "OXAPASSWORD" and an "OXACERTIFICATE" with a
    // value out of parameters and hands them to the REST layer for this
    // run; SET also tests and stores them. Always 0.
    int handleOXACredentials(qint32 index, const HSharedPtr &command, HIntentList &parameters);

    bool isOffline() const { return m_offline; }
    bool isNewGeneration() const { return m_newGeneration; }
    bool isMiniIso() const { return m_miniIso; }

    CRestAdapter &restAdapter() { return m_restAdapter; }
    CKIVMetaDataInterface &metaDataInterface() { return m_metaDataInterface; }
    CRestInterface &restInterface() { return m_restInterface; }
    CJsonInterface &jsonInterface() { return m_jsonInterface; }

private:
    // Members in construction order; the state interface only stores the
    // addresses of the two after it.
    CRestAdapter m_restAdapter;
    CKIVMetaDataInterface m_metaDataInterface;
    CRestInterface m_restInterface;
    CJsonInterface m_jsonInterface;
    bool m_offline;
    bool m_newGeneration;
    bool m_miniIso;
    int m_argumentCount;
    char **mp_argv;
    QStringList m_arguments;

    // ---- background service ----
    // A monotonic millisecond timer; one not started shows 0.
    class ServiceTimer
    {
    public:
        void start();
        qint64 elapsed() const;

    private:
        qint64 m_start = 0;
        bool m_started = false;
    };
    // A negative (or absent) interval counts as 5; a failed read throws.
    qint64 readPollingInterval();
    void reloadCredentialsWhenAsked();
    // The steps after a completed BMC queued update.
    void finishQueuedUpdate();
    bool m_selfUpdateBusy = false;
    // The interval the cycle read when nothing after the read could have
    // changed it (no pass, no synchronisation): the wait that follows
    // takes it instead of reading the document again.
    std::optional<qint64> m_cycleInterval;
    // Made by the first cycle: an idle cycle's reads take the document
    // directory's events instead of checking each document.
    std::optional<CMetadataWatch> m_documentWatch;
    // The automatic-run timer's elapsed time + 1 at the end of each cycle;
    // 0 before the first cycle ended.
    qint64 m_lastElapsed = 0;
    ServiceTimer m_autoRunTimer;
    ServiceTimer m_selfUpdateTimer;

    static std::atomic<bool> s_stopRequested;
    static std::atomic<bool> s_stopLogged;
};
