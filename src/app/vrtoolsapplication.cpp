#include "vrtoolsapplication.h"

#include "global.h"
#include "hintent.h"
#include "kivconstants.h"
#include "logger.h"

#include <QEventLoop>

#include <signal.h>

#include <exception>

#define APP_LOG(level, message, kind)                                                              \
    KIV_LOG_AS(CVRTOOLSApplication::LOG_SOURCE, level, message, kind)

// The handler may only touch a flag that needs no lock.
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must be lock-free");

std::atomic<bool> CVRTOOLSApplication::s_stopRequested{false};
std::atomic<bool> CVRTOOLSApplication::s_stopLogged{false};

namespace {

QStringList copyArguments(int argc, char **argv)
{
    QStringList copy;
    for (int i = 0; i < argc && argv && argv[i]; ++i)
        copy << QString::fromLocal8Bit(argv[i]);
    return copy;
}

} // namespace

CVRTOOLSApplication::CVRTOOLSApplication(int &argc, char **argv, bool offline, bool newGeneration,
                                         bool miniIso)
    : QCoreApplication(argc, argv),
      m_restAdapter(CGlobal::applicationDirPath(), offline, newGeneration),
      m_metaDataInterface(&m_restInterface, &m_jsonInterface, offline),
      m_restInterface(&m_restAdapter, offline, miniIso),
      m_jsonInterface(offline, newGeneration, &m_restAdapter), m_offline(offline),
      m_newGeneration(newGeneration), m_miniIso(miniIso), m_argumentCount(argc), mp_argv(argv),
      m_arguments(copyArguments(argc, argv))
{
    // The instance lock files lie in the parent of this directory.
    CGlobal::m_lockDir = QDir(CGlobal::applicationDirPath());
}

// Members go in reverse order: JSON interface, REST interface, state
// interface, REST adapter.
CVRTOOLSApplication::~CVRTOOLSApplication() = default;

bool CVRTOOLSApplication::installSignalHandlers()
{
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGUSR1);
    sigaddset(&unblock, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);

    // No SA_RESTART: a sleep of the main thread ends when the signal comes.
    struct sigaction action = {};
    action.sa_handler = &CVRTOOLSApplication::killSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    const bool usr1 = sigaction(SIGUSR1, &action, nullptr) == 0;
    const bool term = sigaction(SIGTERM, &action, nullptr) == 0;
    return usr1 && term;
}

void CVRTOOLSApplication::killSignalHandler(int)
{
    s_stopRequested.store(true);
    // The shared code's waits end on it too.
    CGlobal::requestStop();
    // Only atomics: safe here. Real time, as the BMC's answers take.
    CRestAdapter::startCallBudget(SERVICE_CONTROL_BMC_BUDGET_MS);
}

bool CVRTOOLSApplication::isStopRequested()
{
    return s_stopRequested.load();
}

void CVRTOOLSApplication::TEST_clearStopRequest()
{
    s_stopRequested.store(false);
    s_stopLogged.store(false);
    CRestAdapter::TEST_clearCallBudget();
}

bool CVRTOOLSApplication::takeStopRequest()
{
    if (!s_stopRequested.load())
        return false;
    if (!s_stopLogged.exchange(true))
        APP_LOG(CLogger::INFO, QStringLiteral("In killSignalHandler(); received kill signal\n"), 0);
    return true;
}

void CVRTOOLSApplication::sleepProcessingEvents(int milliseconds)
{
    const int ms = milliseconds > 0 ? milliseconds : 0;
    // The bound as it applies under the test time scale, so a scaled
    // sleep does not leave the loop going round for the unscaled time.
    const qint64 bound = CGlobal::scaledTimeout(ms);
    const qint64 start = CGlobal::monotonicMs();
    do {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
        if (ms > 0)
            CGlobal::msleep(ms);
    } while (ms > 0 && CGlobal::monotonicMs() - start < bound);
}

int CVRTOOLSApplication::setServiceState(const QString &state)
{
    m_metaDataInterface.refreshStoredCredentials();
    int result = 0;
    const QString stored =
        m_metaDataInterface.getString(QStringLiteral("VRKIV"), QStringLiteral("ServiceState"));
    if (stored.compare(state, Qt::CaseInsensitive) != 0)
        result = m_metaDataInterface.setString(QStringLiteral("VRKIV"),
                                               QStringLiteral("ServiceState"), state);

    if (state == QLatin1String("Stopped")) {
        // Held across the read and the write, so a credential store of
        // another process between them is not overwritten.
        CRestAdapter::OxaDetailsLock held;
        if (!held.ok()) {
            APP_LOG(CLogger::ERROR,
                    QStringLiteral("Unable to lock the BMC connection record; isread unchanged"),
                    0);
            return result;
        }
        bool ok = false;
        const HSharedPtr details = CHIntent::readMetadataFile(QStringLiteral("CKIVOxaDetails"), ok);
        if (details) {
            details->setBool(QStringLiteral("isread"), false);
            bool written = false;
            CHIntent::writeMetadataFile(details, QStringLiteral("CKIVOxaDetails"), written);
            if (written)
                APP_LOG(CLogger::INFO, QStringLiteral("Successfully set the isread flag to false"),
                        0);
        }
    }
    return result;
}

bool CVRTOOLSApplication::isSelfUpdateInProgress()
{
    const QString vrkiv = QStringLiteral("VRKIV");
    const QString status = m_metaDataInterface.getString(vrkiv, QStringLiteral("SelfUpdateStatus"));
    if (status.compare(QLatin1String("None"), Qt::CaseInsensitive) != 0)
        return status.compare(QLatin1String("InProgress"), Qt::CaseInsensitive) == 0;

    if (!m_metaDataInterface.getBool(vrkiv, QStringLiteral("IsSelfUpdate")))
        return false;

    const QString requestor =
        m_metaDataInterface.getString(vrkiv, QStringLiteral("OperationRequestor"));
    bool checkEngine = false;
    if (m_restAdapter.isRedfish() &&
        requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0) {
        qint32 queued = 0;
        try {
            queued = m_metaDataInterface.getInt(QStringLiteral("updatetaskqueue"),
                                                KIVConst::KEY_MEMBERS_COUNT);
        } catch (const std::exception &e) {
            // An unreadable queue counts as an empty one.
            APP_LOG(CLogger::WARN,
                    QStringLiteral("Unable to read the update task queue: %1").arg(e.what()), 0);
            queued = 0;
        }
        checkEngine = queued >= 1;
    }
    if (!checkEngine) {
        const QString request = m_metaDataInterface.getString(QStringLiteral("Settings"),
                                                              QStringLiteral("RequestStatus"));
        if (request.compare(QLatin1String("Installing"), Qt::CaseInsensitive) != 0)
            return false;
    }

    const qint32 pid = m_metaDataInterface.getInt(vrkiv, QStringLiteral("VRRUXPID"));
    if (pid < 1)
        return false;
    // A pid of an earlier boot may name any later process.
    return CGlobal::isRecordedEngineRunning(pid);
}

int CVRTOOLSApplication::readSchemaFile(const QString &path, CHIntent &record)
{
    QString text;
    if (!CGlobal::readFile(text, path))
        return 1;
    const HSharedPtr parsed = CHIntent::fromJsonText(text);
    if (!parsed)
        return 1;
    record = *parsed;
    return 0;
}
