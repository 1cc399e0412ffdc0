#include "zevadapter.h"

#include "announcedwait.h"
#include "core/cryptointerface.h"
#include "kivconstants.h"
#include "redfishlib.h"

#include "vrsrv/config.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QString CRestAdapter::m_lastOxaMessageId;

const char *const CRestAdapter::CERTIFICATE_AUTHENTICATION_URI =
    "/redfish/v1/Managers/1/SecurityService/CertificateAuthentication/";
const char *const CRestAdapter::SECURITY_SERVICE_URI = "/redfish/v1/Managers/1/SecurityService/";
const char *const CRestAdapter::SERVICE_ROOT_URI = "/redfish/v1/";
const char *const CRestAdapter::UPDATE_TASK_QUEUE_URI =
    "/redfish/v1/updateService/updatetaskqueue/";
const char *const CRestAdapter::REPOSITORY_PREFIX = "/fwrepo/";
const char *const CRestAdapter::REGISTER_SEQUENCE_FILE = "../schemas/KIVRegisterSequence.json";

// ---- the lock file -------------------------------------------------------

// How long a take waits for another holder (the setting
// "timeouts/rest_lock_ms").
namespace {
std::atomic<qint64> g_restLockWaitMs{CRestAdapter::DEFAULT_LOCK_WAIT_MS};
// Set once a take timed out in this command or service cycle.
std::atomic<bool> g_lockTimedOut{false};
std::atomic<qint64> g_lockHolder{0};
std::atomic<qint64> g_readDeadlineMs{CRestAdapter::DEFAULT_READ_DEADLINE_MS};
std::atomic<qint64> g_writeDeadlineMs{CRestAdapter::DEFAULT_WRITE_DEADLINE_MS};
// What is left (ms) of the budget that all BMC steps of this process
// share from now on; -1 none. Only the time spent in BMC steps counts,
// not the local waits between them. Lock-free: a stop signal's handler
// sets it.
std::atomic<qint64> g_callBudgetLeft{-1};
static_assert(std::atomic<qint64>::is_always_lock_free, "the budget is set in a signal handler");
// Set while an outermost budgeted operation runs: its lock wait is part
// of it and is not counted twice.
std::atomic<int> g_budgetedOperations{0};

qint64 steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The pid a holder wrote into the lock file; 0 when none is there, it is
// ours, or no such process runs.
qint64 holderNamedIn(int fd)
{
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    const long long pid = std::strtoll(text, &end, 10);
    if (pid <= 0 || pid > INT_MAX || end == text || pid == ::getpid())
        return 0;
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return 0;
    return pid;
}

void spendBudget(qint64 milliseconds)
{
    qint64 left = g_callBudgetLeft.load();
    while (left >= 0 && !g_callBudgetLeft.compare_exchange_weak(
                            left, std::max<qint64>(0, left - std::max<qint64>(0, milliseconds)))) {
    }
}

} // namespace

// One open description of "oxarest.lock" per path in the process. flock
// belongs to the open description, so two descriptors of one process
// would shut each other out; sharing one, and counting nested takes, lets
// a session build inside a held call (or a caller's own lock) go through
// without dropping the outer hold. The mutex keeps a second thread out
// while one thread holds the file lock.
class CRestAdapter::LockFile
{
public:
    LockFile(const QString &path, int fd) : m_path(path), m_fd(fd) {}
    ~LockFile()
    {
        // An adapter destroyed while its thread still held the lock.
        while (m_depth > 0) {
            --m_depth;
            m_mutex.unlock();
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    int fd() const { return m_fd; }

    int take()
    {
        if (m_fd < 0)
            return 1;
        // The wait is bounded as a whole, not per try: a stopped or hung
        // holder, another thread or another process, must not stall every
        // REST call of this one for ever. It waits for other processes'
        // network calls, so it runs on the real clock, whatever time seam
        // or scale a test sets.
        // Once a take of this command or cycle timed out, later takes
        // only try: the holder that stalled it is likely still there.
        qint64 waitMs = g_lockTimedOut.load() ? 0 : g_restLockWaitMs.load();
        const qint64 budget = g_callBudgetLeft.load();
        if (budget >= 0)
            waitMs = std::min(waitMs, budget);
        // A take of its own (not inside an operation) spends its wait.
        struct Spend {
            bool counted;
            qint64 from;
            ~Spend()
            {
                if (counted)
                    spendBudget(steadyNowMs() - from);
            }
        } spend{budget >= 0 && m_depth == 0 && g_budgetedOperations.load() == 0, steadyNowMs()};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        if (!m_mutex.try_lock_until(deadline))
            return timedOut();
        if (m_depth == 0) {
            for (;;) {
                if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
                    break;
                const int error = errno;
                if (error == EINTR)
                    continue;
                const auto now = std::chrono::steady_clock::now();
                if (error != EWOULDBLOCK || now >= deadline) {
                    m_mutex.unlock();
                    if (error != EWOULDBLOCK) {
                        ZEV_LOG(CLogger::ERROR,
                                QStringLiteral("Unable to lock %1: %2")
                                    .arg(m_path, QString::fromLocal8Bit(strerror(error))),
                                0);
                        return 1;
                    }
                    return timedOut();
                }
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    std::chrono::milliseconds(CRestAdapter::LOCK_RETRY_PAUSE_MS), deadline - now));
            }
            m_owner = std::this_thread::get_id();
            // Who holds it, for the message of a process that waits.
            const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
            // A release empties the file, so only a holder that died
            // holding it leaves text to cut: truncating an empty file
            // costs a metadata write for nothing.
            struct stat st = {};
            const bool empty = ::fstat(m_fd, &st) == 0 && st.st_size == 0;
            if ((!empty && ::ftruncate(m_fd, 0) != 0) ||
                ::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0) < 0)
                ZEV_LOG(CLogger::WARN,
                        QStringLiteral("Unable to record the holder in %1").arg(m_path), 0);
        }
        ++m_depth;
        return 0;
    }

    int release()
    {
        if (m_fd < 0)
            return 1;
        // Only the holding thread may release, and only what it took.
        if (m_depth == 0 || m_owner.load() != std::this_thread::get_id())
            return 1;
        int rc = 0;
        if (--m_depth == 0) {
            m_owner = std::thread::id();
            // The holder's pid goes with the hold; one left is cut by the
            // next holder.
            const int truncated = ::ftruncate(m_fd, 0);
            (void)truncated;
            rc = ::flock(m_fd, LOCK_UN) == 0 ? 0 : 1;
        }
        m_mutex.unlock();
        return rc;
    }

    static std::shared_ptr<LockFile> open(const QString &path, int &error)
    {
        error = 0;
        std::lock_guard<std::mutex> guard(registryMutex());
        auto &registry = openFiles();
        auto it = registry.find(path);
        if (it != registry.end()) {
            if (std::shared_ptr<LockFile> held = it->second.lock())
                return held;
            registry.erase(it);
        }
        // No child inherits it (a lock that outlives the agent), and a
        // link planted at the name is not followed.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0700);
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        auto file = std::make_shared<LockFile>(path, fd);
        registry[path] = file;
        return file;
    }

private:
    static std::mutex &registryMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::map<QString, std::weak_ptr<LockFile>> &openFiles()
    {
        static std::map<QString, std::weak_ptr<LockFile>> files;
        return files;
    }

    int timedOut() const
    {
        const bool first = !g_lockTimedOut.exchange(true);
        const qint64 holder = holderNamedIn(m_fd);
        if (holder > 0 || first)
            g_lockHolder = holder;
        if (first)
            ZEV_LOG(CLogger::ERROR,
                    QStringLiteral("Unable to lock %1: held elsewhere for more than %2 ms")
                        .arg(m_path)
                        .arg(g_restLockWaitMs.load()),
                    0);
        else
            ZEV_LOG(CLogger::ERROR,
                    QStringLiteral("Unable to lock %1: still held elsewhere").arg(m_path), 0);
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("The BMC REST lock is held by process %1").arg(holderText()), 0);
        return 1;
    }

public:
    static QString holderText()
    {
        const qint64 pid = g_lockHolder.load();
        return pid > 0 ? QString::number(pid) : QStringLiteral("unknown");
    }

private:
    QString m_path;
    int m_fd;
    std::recursive_timed_mutex m_mutex;
    int m_depth = 0;
    std::atomic<std::thread::id> m_owner{};
};

void CRestAdapter::setLockWaitMs(qint64 milliseconds)
{
    g_restLockWaitMs.store(milliseconds);
}

void CRestAdapter::startLockBudget()
{
    g_lockTimedOut = false;
    g_lockHolder = 0;
}

bool CRestAdapter::lockWaitTimedOut()
{
    return g_lockTimedOut.load();
}

qint64 CRestAdapter::lockHolderPid()
{
    return g_lockHolder.load();
}

void CRestAdapter::startCallBudget(qint64 milliseconds)
{
    const qint64 budget = std::max<qint64>(0, milliseconds);
    qint64 left = g_callBudgetLeft.load();
    // A budget only ever gets shorter.
    while ((left < 0 || budget < left) && !g_callBudgetLeft.compare_exchange_weak(left, budget)) {
    }
}

bool CRestAdapter::callBudgetSpent()
{
    return g_callBudgetLeft.load() == 0;
}

void CRestAdapter::TEST_clearCallBudget()
{
    g_callBudgetLeft = -1;
}

void CRestAdapter::setOperationDeadlines(qint64 readMs, qint64 writeMs)
{
    if (readMs > 0)
        g_readDeadlineMs = readMs;
    if (writeMs > 0)
        g_writeDeadlineMs = writeMs;
}

namespace {

// Holds the REST lock for a scope when it can be had.
class ScopedRestLock
{
public:
    explicit ScopedRestLock(CRestAdapter &adapter) : m_adapter(adapter), m_held(adapter.lock() == 0)
    {
    }
    ~ScopedRestLock()
    {
        if (m_held)
            m_adapter.unlock();
    }
    ScopedRestLock(const ScopedRestLock &) = delete;
    ScopedRestLock &operator=(const ScopedRestLock &) = delete;
    bool held() const { return m_held; }

private:
    CRestAdapter &m_adapter;
    bool m_held;
};

QString scrambled(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    char *out = CGlobal::scrambleText(bytes.constData());
    if (!out)
        return QString();
    const QString result = QString::fromLatin1(out);
    std::free(out);
    return result;
}

QString unscrambled(const QString &text)
{
    if (text.isEmpty())
        return QString();
    const QByteArray bytes = text.toLatin1();
    char *out = CGlobal::unscrambleText(bytes.constData());
    if (!out)
        return QString();
    const QString result = QString::fromUtf8(out);
    std::memset(out, 0, std::strlen(out));
    std::free(out);
    return result;
}

bool isWord(const QString &operation, QLatin1String word)
{
    return operation.compare(word, Qt::CaseInsensitive) == 0;
}

bool isWrite(const QString &operation)
{
    return isWord(operation, KIVConst::OP_RAWPATCH) || isWord(operation, KIVConst::OP_RAWPUT) ||
           isWord(operation, KIVConst::OP_RAWPOST);
}

// The resource calls; downloads and blob commands keep the library's own
// bounds (a component may take long to arrive).
bool isResourceCall(const QString &operation)
{
    return isWrite(operation) || isWord(operation, KIVConst::OP_RAWGET) ||
           isWord(operation, KIVConst::OP_RAWDELETE);
}

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sets the adapter's operation deadline unless an outer scope set one.
class OperationDeadline
{
public:
    OperationDeadline(qint64 &deadlineAt, const QString &operation) : m_deadlineAt(deadlineAt)
    {
        if (m_deadlineAt != 0 || !isResourceCall(operation))
            return;
        m_startedAt = steadyMs();
        qint64 bound = isWrite(operation) ? g_writeDeadlineMs.load() : g_readDeadlineMs.load();
        const qint64 budget = g_callBudgetLeft.load();
        m_budgeted = budget >= 0;
        if (m_budgeted) {
            bound = std::min(bound, budget);
            ++g_budgetedOperations;
        }
        m_deadlineAt = m_startedAt + bound;
        m_owner = true;
    }
    ~OperationDeadline()
    {
        if (!m_owner)
            return;
        m_deadlineAt = 0;
        if (m_budgeted) {
            spendBudget(steadyMs() - m_startedAt);
            --g_budgetedOperations;
        }
    }
    OperationDeadline(const OperationDeadline &) = delete;
    OperationDeadline &operator=(const OperationDeadline &) = delete;

private:
    qint64 &m_deadlineAt;
    bool m_owner = false;
    bool m_budgeted = false;
    qint64 m_startedAt = 0;
};

// The library's waits of one attempt cut to what is left of the
// operation's deadline, and its answer body to the layer's bound.
class ScopedIoBound
{
public:
    explicit ScopedIoBound(qint64 remainingMs) : m_saved(vrsrv::GetConfig())
    {
        vrsrv::Config bounded = m_saved;
        const auto cut = [remainingMs](uint32_t &bound) {
            if (remainingMs > 0 && qint64(bound) > remainingMs)
                bound = uint32_t(remainingMs);
        };
        cut(bounded.httpConnectTimeoutMs);
        cut(bounded.httpIoTimeoutMs);
        cut(bounded.channelDefaultTimeoutMs);
        cut(bounded.channelExchangeTimeoutMs);
        bounded.httpMaxBodyBytes =
            std::min<uint64_t>(bounded.httpMaxBodyBytes, uint64_t(CRestAdapter::MAX_BODY_BYTES));
        vrsrv::SetConfig(bounded);
    }
    ~ScopedIoBound() { vrsrv::SetConfig(m_saved); }
    ScopedIoBound(const ScopedIoBound &) = delete;
    ScopedIoBound &operator=(const ScopedIoBound &) = delete;

private:
    const vrsrv::Config m_saved;
};

// A MessageId worth keeping: short, one line of printable text.
bool isKeptMessageId(const QString &id)
{
    if (id.size() > CRestAdapter::MAX_MESSAGE_ID)
        return false;
    for (const QChar c : id)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || !c.isPrint())
            return false;
    return true;
}

} // namespace

// ---- construction ----------------------------------------------------------

CRestAdapter::CRestAdapter(const QString &baseDir, bool bramble, bool isRedfish)
    : m_baseDir(baseDir), m_downloadRetryWait(false), m_isRedfish(isRedfish), m_bramble(bramble),
      m_libraryReady(false), m_diagnosisShown(false), m_sessionValid(true), m_lockFd(-1)
{
    m_keyFilePath = m_baseDir + QStringLiteral("//kiv_aes");
    openLockFile();
    fillTables();
}

CRestAdapter::~CRestAdapter() = default;
CRestAdapter::CRestAdapter(const CRestAdapter &other) = default;
CRestAdapter &CRestAdapter::operator=(const CRestAdapter &other) = default;

void CRestAdapter::openLockFile()
{
    m_lock.reset();
    m_lockFd = -1;
    const QString path = CGlobal::restLockFilePath(m_baseDir);
    if (path.isEmpty())
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to get temp path"), 0);
    int error = ENOENT;
    std::shared_ptr<LockFile> file = path.isEmpty() ? nullptr : LockFile::open(path, error);
    if (!file) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to create %1 file").arg(path), 0);
        // Without a descriptor every lock is refused.
        m_lock = std::make_shared<LockFile>(QString(), -1);
        return;
    }
    m_lock = file;
    m_lockFd = file->fd();
}

void CRestAdapter::closeLockFile()
{
    if (m_lockFd == -1)
        return;
    // The description closes with its last user (copies and other
    // adapters of the same directory share it).
    m_lock = std::make_shared<LockFile>(QString(), -1);
    m_lockFd = -1;
}

void CRestAdapter::fillTables()
{
    if (m_isRedfish) {
        m_providersUri = QStringLiteral("/redfish/v1/Providers/");
        m_managersUri = QStringLiteral("/redfish/v1/Managers/");
        m_registryEnUri =
            QStringLiteral("/redfish/v1/registrystore/registries/en/kivreg.v6_7_0.kivreg/");
        m_registryJpUri =
            QStringLiteral("/redfish/v1/registrystore/registries/jp/kivreg.v6_7_0.kivreg/");
        m_schemaEnUri = QStringLiteral("/redfish/v1/schemastore/en/KIV.v6_7_0.json/");
        m_settingsSchemaEnUri =
            QStringLiteral("/redfish/v1/schemastore/en/KIVSettings.v6_7_0.json/");
        m_taskSettingsSchemaEnUri =
            QStringLiteral("/redfish/v1/schemastore/en/KIVTaskSettings.v6_7_0.json/");
        m_systemInventorySchemaEnUri =
            QStringLiteral("/redfish/v1/schemastore/en/KIVSystemInventory.v6_7_0.json/");
        m_schemaJpUri = QStringLiteral("/redfish/v1/schemastore/jp/KIV.v6_7_0.json/");
        m_settingsSchemaJpUri =
            QStringLiteral("/redfish/v1/schemastore/jp/KIVSettings.v6_7_0.json/");
        m_taskSettingsSchemaJpUri =
            QStringLiteral("/redfish/v1/schemastore/jp/KIVTaskSettings.v6_7_0.json/");
        m_systemInventorySchemaJpUri =
            QStringLiteral("/redfish/v1/schemastore/jp/KIVSystemInventory.v6_7_0.json/");
        m_dateTimeUri = QStringLiteral("/redfish/v1/Managers/1/DateTime/");
        m_providerFile = QStringLiteral("../schemas/KIVProvider_Mk10.json");
        m_registryEnFile = QStringLiteral("../schemas/KIVRegistryEN_Redfish_zipped.json.gz");
        m_registryJpFile = QStringLiteral("../schemas/KIVRegistryJP_Redfish_zipped.json.gz");
        m_schemaFile = QStringLiteral("../schemas/KIVSchema_Redfish_zipped.json.gz");
        m_settingsSchemaFile =
            QStringLiteral("../schemas/KIVSettingsSchema_Redfish_zipped.json.gz");
        m_taskSettingsSchemaFile =
            QStringLiteral("../schemas/KIVTasksettings_Redfish_zipped.json.gz");
        m_systemInventorySchemaFile =
            QStringLiteral("../schemas/KIVSystemInventorySchema_Redfish_zipped.json.gz");
        m_kivNamespaceUri = QStringLiteral("/redfish/v1/systems/1/vrkiv/");
        m_applianceNamespaceUri = QStringLiteral("/redfish/v1/systems/1/vrserversettings/");
        m_oemName = QStringLiteral("Vrn");
        return;
    }
    m_providersUri = QStringLiteral("/rest/v1/Providers");
    m_managersUri = QStringLiteral("/rest/v1/Managers");
    m_registryEnUri = QStringLiteral("/rest/v1/registrystore/registries/en/kivreg.6.7.0");
    m_registryJpUri = QStringLiteral("/rest/v1/registrystore/registries/jp/kivreg.6.7.0");
    m_schemaEnUri = QStringLiteral("/rest/v1/schemastore/en/kiv.6.7.0");
    m_settingsSchemaEnUri = QStringLiteral("/rest/v1/schemastore/en/kivsettings.6.7.0");
    // The BMC's legacy service keeps these two in the Redfish form.
    m_taskSettingsSchemaEnUri = QStringLiteral("/redfish/v1/schemastore/en/KIVTaskSettings.6.7.0");
    m_systemInventorySchemaEnUri =
        QStringLiteral("/rest/v1/schemastore/en/kivsysteminventory.6.7.0");
    m_schemaJpUri = QStringLiteral("/rest/v1/schemastore/jp/kiv.6.7.0");
    m_settingsSchemaJpUri = QStringLiteral("/rest/v1/schemastore/jp/kivsettings.6.7.0");
    m_taskSettingsSchemaJpUri = QStringLiteral("/redfish/v1/schemastore/jp/KIVTaskSettings.6.7.0");
    m_systemInventorySchemaJpUri =
        QStringLiteral("/rest/v1/schemastore/jp/kivsysteminventory.6.7.0");
    m_dateTimeUri = QStringLiteral("/rest/v1/Managers/1/DateTime");
    m_providerFile = QStringLiteral("../schemas/KIVProvider.json");
    m_registryEnFile = QStringLiteral("../schemas/KIVRegistryEN_Legacy_zipped.json.gz");
    m_registryJpFile = QStringLiteral("../schemas/KIVRegistryJP_Legacy_zipped.json.gz");
    m_schemaFile = QStringLiteral("../schemas/KIVSchema_Legacy_zipped.json.gz");
    m_settingsSchemaFile = QStringLiteral("../schemas/KIVSettingsSchema_Legacy_zipped.json.gz");
    m_taskSettingsSchemaFile = QStringLiteral("../schemas/KIVTasksettings_Legacy_zipped.json.gz");
    m_systemInventorySchemaFile =
        QStringLiteral("../schemas/KIVSystemInventorySchema_Legacy_zipped.json.gz");
    m_kivNamespaceUri = QStringLiteral("/rest/v1/systems/1/vrkiv");
    m_applianceNamespaceUri = QStringLiteral("/rest/v1/systems/1/vrserversettings");
    m_oemName = QStringLiteral("Vr");
}

// ---- the lock ----------------------------------------------------------------

int CRestAdapter::lock()
{
    return m_lock ? m_lock->take() : 1;
}

int CRestAdapter::unlock()
{
    return m_lock ? m_lock->release() : 1;
}

// ---- the session object ------------------------------------------------------

std::shared_ptr<CRedfishLib>
CRestAdapter::buildSession(const QString &user, const QString &password, bool certificateOnly)
{
    // Detection and every login (the application-token chain included)
    // run under the lock, so two processes never race on the token.
    ScopedRestLock held(*this);
    if (!held.held()) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to lock oxarest.lock"), 0);
        return nullptr;
    }
    return std::make_shared<CRedfishLib>(user, password, m_isRedfish, m_certificatePath,
                                         m_privateKeyPath, m_privateKeyPassword, certificateOnly);
}

void CRestAdapter::dropSession()
{
    if (m_redfishlib) {
        // The destructor ends the BMC session: also under the lock.
        ScopedRestLock held(*this);
        m_redfishlib.reset();
    }
    m_libraryReady = false;
    m_loginBeforeCall = false;
}

void CRestAdapter::ensureSession()
{
    if (m_libraryReady && m_redfishlib)
        return;
    QString user, password;
    getCredentials(user, password);
    m_redfishlib = buildSession(user, password);
    m_libraryReady = bool(m_redfishlib);
}

void CRestAdapter::loginIfDue()
{
    if (!m_loginBeforeCall)
        return;
    m_loginBeforeCall = false;
    if (m_redfishlib && m_redfishlib->loginFailed())
        (void)m_redfishlib->login();
}

bool CRestAdapter::resetSession(const QString &user, const QString &password)
{
    ScopedRestLock held(*this);
    dropSession();
    m_redfishlib = buildSession(user, password);
    m_libraryReady = bool(m_redfishlib);
    return m_redfishlib && m_redfishlib->isSessionValid();
}

// ---- credentials in memory -------------------------------------------------

void CRestAdapter::setCredentials(const QString &user, const QString &password)
{
    m_scrambledUser = scrambled(user);
    m_scrambledPassword = scrambled(password);
    if (m_redfishlib) {
        m_redfishlib->setCredentials(user, password);
        // A virtual-NIC session object made before any credentials were
        // held has no session: its first call logs in with the pair first,
        // instead of going out only to be refused and answered by a session
        // reset. A command that makes no call logs in to nothing.
        m_loginBeforeCall = !user.isEmpty() && !password.isEmpty() && m_redfishlib->oxaDetected() &&
                            m_redfishlib->oxaType() == 7 && m_redfishlib->loginFailed();
    } else {
        m_redfishlib = buildSession(user, password);
    }
    m_libraryReady = bool(m_redfishlib);
}

void CRestAdapter::setCertificate(const QString &certificate, const QString &privateKey,
                                  const QString &privateKeyPassword)
{
    m_certificatePath = certificate;
    m_privateKeyPath = privateKey;
    m_privateKeyPassword = privateKeyPassword;
    if (m_redfishlib) {
        m_redfishlib->setOxaCertificate(certificate, privateKey, privateKeyPassword);
    } else {
        QString user, password;
        getCredentials(user, password);
        m_redfishlib = buildSession(user, password);
    }
    m_libraryReady = bool(m_redfishlib);
}

bool CRestAdapter::testCertificate(const QString &certificate, const QString &privateKey,
                                   const QString &privateKeyPassword)
{
    const QString heldCertificate = m_certificatePath;
    const QString heldKey = m_privateKeyPath;
    const QString heldPassword = m_privateKeyPassword;
    // The open session (maybe logged in with the password) must not answer
    // for the certificate: the test has one of its own.
    dropSession();
    m_certificatePath = certificate;
    m_privateKeyPath = privateKey;
    m_privateKeyPassword = privateKeyPassword;
    m_redfishlib = buildSession(QString(), QString(), true);
    m_libraryReady = bool(m_redfishlib);
    bool ok = false;
    if (m_redfishlib && m_redfishlib->lastLoginCode() == 0) {
        m_certificateTest = true;
        ok = testConnection();
        m_certificateTest = false;
    }
    // The next call builds a session from what is held, as usual.
    dropSession();
    if (!ok) {
        m_certificatePath = heldCertificate;
        m_privateKeyPath = heldKey;
        m_privateKeyPassword = heldPassword;
    }
    return ok;
}

void CRestAdapter::getCredentials(QString &user, QString &password) const
{
    user = unscrambled(m_scrambledUser);
    password = unscrambled(m_scrambledPassword);
}

// ---- the call path -----------------------------------------------------------

int CRestAdapter::perform(const QString &operation, const QString &uri, QString &response,
                          QString &etag, const HSharedPtr &body)
{
    if (body)
        return perform(operation, uri, response, etag, *body);
    return perform(operation, uri, response, etag, CHIntent());
}

int CRestAdapter::perform(const QString &operation, const QString &uri, QString &response,
                          QString &etag, const CHIntent &body)
{
    ZEV_LOG(CLogger::INFO, QStringLiteral("Performing %1 onto %2").arg(operation, uri), 0);
    m_unusableStatus = -1;
    // Cleared only by a call that succeeds: the advice reads the BMC's
    // answer only after a call that failed.
    m_lastCallFailed = true;
    if (m_libraryReady && !isOxaDetected()) {
        ZEV_LOG(CLogger::INFO,
                QStringLiteral("Oxa type detection failed. Operation %1 onto %2 skipped.")
                    .arg(operation, uri),
                0);
        return 1;
    }
    if (!m_sessionValid && isOxaSeven()) {
        ZEV_LOG(
            CLogger::INFO,
            QStringLiteral("Invalid session. Operation %1 onto %2 skipped.").arg(operation, uri),
            0);
        return 1;
    }
    // The session reset's repeat below belongs to the same operation.
    const OperationDeadline deadline(m_deadlineAt, operation);
    const QString bodyText = body.toJson();
    const int code = callWithRetry(operation, uri, response, bodyText, etag);
    if (code == 0) {
        m_lastCallFailed = false;
        return 0;
    }
    // The appliance's namespace is often absent: its failed read is not
    // worth an error body.
    if (operation == KIVConst::OP_RAWGET &&
        uri.contains(QLatin1String("VrServerSettings"), Qt::CaseInsensitive))
        return code;
    if (!examineErrorBody(response))
        return code;
    if (!isOxaSeven() || m_certificateTest)
        return code;

    QString user, password;
    getCredentials(user, password);
    const bool appAccount = checkAppAccount(true);
    // A client certificate counts as a credential as much as the pair.
    if (!appAccount && (user.isEmpty() || password.isEmpty()) && m_certificatePath.isEmpty()) {
        m_sessionValid = false;
        return code;
    }
    ZEV_LOG(CLogger::INFO, QStringLiteral("Reset session..."), 0);
    // The new session's login is part of the operation: its waits are cut
    // to what is left of the deadline.
    const bool bounded = m_deadlineAt != 0;
    const auto timeUp = [&]() {
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("Operation %1 onto %2 stopped at its session reset: its time is up")
                    .arg(operation, uri),
                0);
        return DEADLINE_CODE;
    };
    if (bounded && m_deadlineAt - steadyMs() <= 0)
        return timeUp();
    bool reset;
    {
        const ScopedIoBound cut(bounded ? m_deadlineAt - steadyMs() : qint64(-1));
        reset = resetSession(user, password);
    }
    if (!reset) {
        m_sessionValid = false;
        return bounded && m_deadlineAt - steadyMs() <= 0 ? timeUp() : code;
    }
    m_sessionValid = true;
    const int repeated = callWithRetry(operation, uri, response, bodyText, etag);
    m_lastCallFailed = repeated != 0;
    return repeated;
}

bool CRestAdapter::examineErrorBody(const QString &response)
{
    const int brace = response.indexOf(QLatin1Char('{'));
    if (brace < 0)
        return false;
    const HSharedPtr parsed = CHIntent::fromJsonText(response.mid(brace));
    if (!parsed)
        return false;
    bool ok = false;
    const HSharedPtr error = parsed->getHIntent(QStringLiteral("error"), ok);
    if (!ok || !error)
        return false;
    const HIntentList details = error->getHIntentList(QStringLiteral("@Message.ExtendedInfo"), ok);
    if (details.isEmpty() || !details.first()) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("No error details in response"), 0);
        return false;
    }
    QString id = details.first()->getString(QStringLiteral("MessageId"), ok);
    // The id travels on into every command's AdditionalMessageIDs: a long
    // or multi-line text from the BMC is not taken.
    if (ok && !isKeptMessageId(id)) {
        ZEV_LOG(CLogger::WARN,
                QStringLiteral("Oxa Error Msg ID of %1 characters ignored: not a short line of "
                               "printable text")
                    .arg(id.size()),
                0);
        ok = false;
        id.clear();
    }
    if (ok)
        m_lastOxaMessageId = id;
    ZEV_LOG(CLogger::INFO, QStringLiteral("Oxa Error Msg ID is %1").arg(ok ? id : QString()), 0);
    return ok && id.contains(QLatin1String("NoValidSession"), Qt::CaseInsensitive);
}

int CRestAdapter::callWithRetry(const QString &operation, const QString &uri, QString &response,
                                const QString &body, QString &etag)
{
    if (!m_sessionValid && isOxaSeven()) {
        ZEV_LOG(
            CLogger::INFO,
            QStringLiteral("Invalid session. Operation %1 onto %2 skipped.").arg(operation, uri),
            0);
        return 1;
    }
    const OperationDeadline deadline(m_deadlineAt, operation);
    const bool bounded = isResourceCall(operation) && m_deadlineAt != 0;
    const auto remaining = [&]() { return bounded ? m_deadlineAt - steadyMs() : qint64(-1); };
    const auto deadlinePassed = [&](const QString &when) {
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("Operation %1 onto %2 stopped %3: its time is up")
                    .arg(operation, uri, when),
                0);
        return DEADLINE_CODE;
    };
    int code = 1;
    // Set when the call stopped on a failure (retries out, a stop rule, or
    // no lock): a write then keeps its own code after the read-back.
    bool failed = false;
    // The operation's time ran out: nothing more is sent, no read-back.
    bool timedOut = false;
    const int attempts = m_singleAttempt ? 1 : MAX_ATTEMPTS;
    if (bounded && remaining() <= 0) {
        code = deadlinePassed(QStringLiteral("before it was sent"));
        failed = timedOut = true;
    } else if (lock() != 0) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to lock oxarest.lock"), 0);
        failed = true;
    } else {
        {
            const ScopedIoBound cut(remaining());
            ensureSession();
            loginIfDue();
        }
        const bool download = isWord(operation, KIVConst::OP_DOWNLOADCOMP);
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            if (!m_redfishlib) {
                code = 1;
                failed = true;
                break;
            }
            if (bounded && remaining() <= 0) {
                code = deadlinePassed(QStringLiteral("after %1 attempts").arg(attempt - 1));
                failed = timedOut = true;
                break;
            }
            {
                // Only the read that asked for it gets its body as bytes.
                struct KeptBytes {
                    CRedfishLib &lib;
                    KeptBytes(CRedfishLib &l, bool keep) : lib(l) { lib.setKeepBodyBytes(keep); }
                    ~KeptBytes() { lib.setKeepBodyBytes(false); }
                    KeptBytes(const KeptBytes &) = delete;
                    KeptBytes &operator=(const KeptBytes &) = delete;
                } keep(*m_redfishlib, m_keepBodyBytes);
                if (bounded) {
                    const ScopedIoBound cut(remaining());
                    code = m_redfishlib->executeRedfishCall(operation, uri, body, response, etag,
                                                            false);
                } else {
                    code = m_redfishlib->executeRedfishCall(operation, uri, body, response, etag,
                                                            false);
                }
            }
            if (code == 0)
                break;
            if (download && m_downloadRetryWait) {
                // On a virtual-NIC BMC whose login failed the wait would
                // buy nothing: keep it for a later try.
                if (m_redfishlib->isSessionValid() || !isOxaSeven()) {
                    ZEV_LOG(CLogger::INFO,
                            QStringLiteral("Waiting for 2 and 1/2 mins before retrying download\n"),
                            0);
                    {
                        const CAnnouncedWait notice(QStringLiteral("the next download attempt"),
                                                    DOWNLOAD_RETRY_WAIT_MS);
                        CGlobal::msleep(DOWNLOAD_RETRY_WAIT_MS);
                    }
                    m_downloadRetryWait = false;
                }
            }
            // 20 (no content) is an answer; 22 and 131 stop the tries
            // but are the call's failure, also after the session's own
            // re-login and repeat.
            if (code == 20)
                break;
            if (code == 22) {
                failed = true;
                break;
            }
            if (m_libraryReady && !isOxaDetected()) {
                failed = true;
                break;
            }
            if (code == 131) {
                failed = true;
                break;
            }
            if (m_redfishlib->oxaDetected() && m_redfishlib->oxaType() != 7 &&
                (code == 124 || code == 125)) {
                failed = true;
                break;
            }
            if (attempts == 1) {
                // The caller makes its own tries and pauses.
                failed = true;
                break;
            }
            if (bounded && remaining() <= RETRY_PAUSE_MS) {
                code = deadlinePassed(QStringLiteral("after %1 attempts").arg(attempt));
                failed = timedOut = true;
                break;
            }
            ZEV_LOG(CLogger::ERROR,
                    QStringLiteral("REST call failed, wait 2 seconds before retrying %1 time\n")
                        .arg(attempt),
                    0);
            CGlobal::msleep(RETRY_PAUSE_MS);
            if (attempt == attempts)
                failed = true;
        }
        unlock();
        if (failed && code == 72)
            return 72;
    }
    if (!isWrite(operation) || timedOut)
        return code;
    if (!failed) {
        // A 2xx answer that reports a property it did not take.
        const bool propertyRefused = response.contains(QLatin1String("@Message.ExtendedInfo")) &&
                                     response.contains(QLatin1String(".Property"));
        const int readBack = callWithRetry(QString(KIVConst::OP_RAWGET), uri, response, body, etag);
        if (readBack == 0 && propertyRefused && isWord(operation, KIVConst::OP_RAWPATCH) &&
            !readBackHolds(uri, body, response))
            return 21;
        return readBack;
    }
    // The failed write's answer stays for the caller (its error body);
    // the read-back only refreshes the resource's ETag.
    QString current, currentEtag;
    if (callWithRetry(QString(KIVConst::OP_RAWGET), uri, current, body, currentEtag) == 0)
        etag = currentEtag;
    return code;
}

bool CRestAdapter::readBackHolds(const QString &uri, const QString &sent, const QString &readBack)
{
    // A BMC may answer 200 to a change it did not make (a property it holds
    // read-only): what it holds afterwards is the write's outcome.
    const QJsonDocument wrote = QJsonDocument::fromJson(sent.toUtf8());
    if (!wrote.isObject())
        return true;
    const int brace = readBack.indexOf(QLatin1Char('{'));
    const QJsonDocument holds =
        brace < 0 ? QJsonDocument() : QJsonDocument::fromJson(readBack.mid(brace).toUtf8());
    const QJsonObject sentObject = wrote.object();
    const QJsonObject heldObject = holds.object();
    for (auto it = sentObject.begin(); it != sentObject.end(); ++it) {
        const QJsonValue value = it.value();
        // No BMC hands a secret back.
        if ((!value.isString() && !value.isBool() && !value.isDouble()) ||
            it.key().contains(QLatin1String("password"), Qt::CaseInsensitive))
            continue;
        const QJsonValue held = heldObject.value(it.key());
        if (held == value)
            continue;
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("The BMC answered the write of %1 of %2 but does not hold it: a "
                               "refused write")
                    .arg(it.key(), uri),
                0);
        return false;
    }
    return true;
}

int CRestAdapter::downloadComponent(const QString &component, const QString &destination)
{
    ZEV_LOG(CLogger::INFO,
            QStringLiteral("Performing component download from %1 to path %2")
                .arg(component, destination),
            0);
    QString response, etag;
    return callWithRetry(QString(KIVConst::OP_DOWNLOADCOMP), component, response, destination,
                         etag);
}

bool CRestAdapter::getHIntentFromJSONFile(const QString &path, CHIntent &record)
{
    ZEV_LOG(CLogger::INFO, QStringLiteral("inside getHIntentFromJSONFile"), 0);
    QString text;
    if (!CGlobal::readFile(text, path))
        return true;
    const HSharedPtr parsed = CHIntent::fromJsonText(text);
    if (!parsed)
        return true;
    record = *parsed;
    return false;
}

// ---- facts and application account -----------------------------------------

bool CRestAdapter::isTpmAbsent()
{
    if (lock() != 0) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to lock oxarest.lock"), 0);
        return true;
    }
    const bool absent = CRedfishLib::isTpmAbsent();
    unlock();
    return absent;
}

void CRestAdapter::initLibraryDebugLog()
{
    ensureSession();
    if (m_redfishlib)
        m_redfishlib->initLibraryDebugLog();
}

bool CRestAdapter::isOxaSeven()
{
    ensureSession();
    if (!m_redfishlib)
        return false;
    // A made detection is never undone: its answer needs no lock, which
    // every call would otherwise take and record twice over.
    if (m_redfishlib->oxaDetected())
        return m_redfishlib->oxaType() == 7;
    ScopedRestLock held(*this);
    return m_redfishlib->isOxaSeven();
}

bool CRestAdapter::isOxaDetected()
{
    ensureSession();
    if (!m_redfishlib)
        return false;
    if (m_redfishlib->oxaDetected())
        return true;
    // A detection that runs again talks to the BMC.
    ScopedRestLock held(*this);
    return m_redfishlib->isOxaDetected();
}

int CRestAdapter::getFirmwareVersion(int &type, float &version, bool direct,
                                     const QString & /*ignored*/)
{
    return getFirmwareVersion(type, version, direct);
}

int CRestAdapter::getFirmwareVersion(int &type, float &version, bool direct)
{
    if ((m_libraryReady && !isOxaDetected()) || isOxaSeven()) {
        ZEV_LOG(CLogger::INFO,
                QStringLiteral("Oxa firmware Version not detected as oxa type is 7 or oxa type "
                               "could not be detected."),
                0);
        return 1;
    }
    if (lock() != 0) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to lock oxarest.lock"), 0);
        return 1;
    }
    bool failed = true;
    if (direct) {
        failed = CRedfishLib::getFirmwareVersionNoSession(type, version);
    } else {
        ensureSession();
        if (m_redfishlib)
            failed = m_redfishlib->getFirmwareVersion(type, version);
    }
    unlock();
    return failed ? 1 : 0;
}

int CRestAdapter::minimumFirmwareResult(int type, float version)
{
    if (type > 4)
        return 0;
    if (type < 4)
        return 25;
    return version < 2.30f ? 25 : 0;
}

int CRestAdapter::checkMinimumFirmware()
{
    // The newest generation has no version to read and passes, so the
    // service commands' gates apply there too.
    if (isOxaSeven())
        return 0;
    int type = 0;
    float version = 0;
    const int result = getFirmwareVersion(type, version, false);
    if (result != 0)
        return result;
    return minimumFirmwareResult(type, version);
}

bool CRestAdapter::checkAppAccount(bool recheck)
{
    const bool built = !m_libraryReady;
    ensureSession();
    if (!m_redfishlib)
        return false;
    ScopedRestLock held(*this);
    return m_redfishlib->checkAppAccount(recheck || built);
}

void CRestAdapter::setAppAccountPresent(bool present)
{
    ensureSession();
    if (m_redfishlib)
        m_redfishlib->setAppAccountPresent(present);
}

void CRestAdapter::setAppAccountRemoved(bool removed)
{
    ensureSession();
    if (m_redfishlib)
        m_redfishlib->setAppAccountRemoved(removed);
}

bool CRestAdapter::recheckAppAccount()
{
    ensureSession();
    if (!m_redfishlib)
        return false;
    ScopedRestLock held(*this);
    return m_redfishlib->recheckAppAccount();
}

void CRestAdapter::setLogvaultAuthToken()
{
    ensureSession();
    if (m_redfishlib)
        m_redfishlib->setLogvaultAuthToken();
}

void CRestAdapter::setSessionValid()
{
    m_sessionValid = true;
}

void CRestAdapter::setDownloadRetryWait(bool armed)
{
    m_downloadRetryWait = armed;
}
