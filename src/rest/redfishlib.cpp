/*
 * Carries Redfish requests, component downloads and blob-store commands to an Oxa and keeps up the
 * login they depend on. The constructor detects the Oxa type, takes a road by it (7 goes through
 * the virtual NIC, 5 and 6 through a local channel) and logs in. executeRedfishCall then picks the
 * transaction by operation name, and judgeBody turns the HTTP status left in m_response into the
 * program's own result code. A code that points to a lost session leads to a new login and one
 * repeat of the call. m_response is reused from call to call, so a body has to be taken before the
 * next call clears it.
 */
#include "redfishlib.h"

#include "announcedwait.h"
#include "crashpoint.h"
#include "global.h"
#include "kivconstants.h"
#include "kivsettings.h"
#include "logger.h"

#include "vrsrv/array.h"
#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/config.h"
#include "vrsrv/credentials.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/detectoxa.h"
#include "vrsrv/logvault.h"
#include "vrsrv/oxablob.h"
#include "vrsrv/oxarepository.h"
#include "vrsrv/oxastatus.h"
#include "vrsrv/redfishtransport.h"
#include "vrsrv/smbios.h"
#include "vrsrv/stringarray.h"
#include "vrsrv/vnic.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const SOURCE = "src/redfishlib";
const char *const PROVIDER_HEADER = "X-QRTP-ZEV-PROVIDER-ID";
const char *const HOST_APP_NAME = "Integrated Tidewell Tools";
const char *const EXPIRY_MARKER = "appAccExpiryStatus.log";
const char *const EXPIRY_MESSAGE =
    "App account is expired in Oxa due to inactivity. KIV application requires app account or "
    "Oxa credentials to communicate to Oxa via virtual NIC (VNIC). Use kiv appaccount create -u "
    "<username> -p <password> to reactivate app account or use kiv -set oxausername=<username> "
    "oxapassword=<password> to set the Oxa credentials. If Oxa is in CAC mode, then use kiv "
    "-addcertificate <path_to_certificate_file> to set the certificate details";
const int DETECTION_RETRY_PAUSE_MS = 10000;
// Longest component name taken from the BMC.
const int MAX_COMPONENT_NAME = 255;
// Nesting depth of a logged body beyond which members are not shown.
const int MAX_REDACT_DEPTH = 32;

// Without a logger the entry is dropped, so code that runs before logging is set up may log
// freely. This is a real function behind RL_LOG: the arguments are evaluated even when nothing is
// written, and loginLocalChannel relies on that.
void logAt(int line, int level, const QString &message, int auditKind = 0)
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, level, SOURCE, line, message,
                                       auditKind);
}

// Entries name this file's own source and the caller's line.
#define RL_LOG(...) logAt(__LINE__, __VA_ARGS__)

// The function-local static is filled on first use, so the agent defaults are read when they are
// first needed and not during static initialisation. The reference lets setApplicationIdentity
// overwrite the same string that detection and login read.
QString &identityId()
{
    static QString id =
        CKivSettings::agentDefaults().at(QStringLiteral("app/id")).fallback.toString();
    return id;
}

QString &identitySecret()
{
    static QString secret =
        CKivSettings::agentDefaults().at(QStringLiteral("app/secret")).fallback.toString();
    return secret;
}

QString errorName(int code)
{
    return QString::fromLatin1(redfish::Client::GetErrorText(code));
}

// The length is passed on explicitly, so the text does not have to end at a zero byte. Bytes that
// are not valid UTF-8 become replacement characters; takeBodyBytes exists for callers that need
// the body unchanged.
QString fromLibrary(const vrsrv::String &text)
{
    return QString::fromUtf8(text.data(), int(text.length()));
}

vrsrv::String ownedText(const QByteArray &bytes)
{
    vrsrv::String text;
    text.copyFrom(bytes.constData(), uint32_t(bytes.size()));
    return text;
}

const char *providerValue(bool isRedfish)
{
    return isRedfish ? "KIV-PROVIDER" : "VRKIV-PROVIDER";
}

// Matches by part of the name and without regard to case, so "OldPassword" and "X-Auth-Token" are
// caught, and so is a harmless name such as "KeyboardLayout". Masking too much in a log is
// accepted here in exchange for not listing each exact member name.
bool isSecretName(const QString &name)
{
    static const char *const words[] = {"password", "passphrase", "secret", "token", "key"};
    for (const char *word : words)
        if (name.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

// Rebuilds the value with secrets masked, working on copies so that the caller's value stays as it
// is. The top value has depth 0 and each object or array level adds one; at depth 33 the whole
// value is replaced by the mask, which bounds the recursion and hides what was not looked at.
QJsonValue redactValue(const QJsonValue &value, int depth)
{
    if (depth > MAX_REDACT_DEPTH)
        return QJsonValue(KIVConst::MASKED_CREDENTIALS);
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // A secret name hides its value whatever the type, so an object or array under such a
            // member is replaced as a whole and not searched.
            if (isSecretName(it.key()))
                it.value() = QJsonValue(KIVConst::MASKED_CREDENTIALS);
            else
                it.value() = redactValue(it.value(), depth + 1);
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            array[i] = redactValue(array.at(i), depth + 1);
        return array;
    }
    if (value.isString()) {
        QString text = value.toString();
        // A plain string can still carry a login inside a URI, which the member's name does not
        // reveal. Strings without "://" are left alone.
        if (text.contains(QLatin1String("://")))
            CGlobal::maskUriCredentials(text);
        return text;
    }
    return value;
}

// Writes the whole buffer; a failed write or close removes the partial file.
// Written beside the destination and renamed over it when complete: a
// failure leaves the destination as it was, and a link there is replaced,
// never followed.
bool writeWholeFile(const QString &path, const char *data, size_t length)
{
    const QByteArray target = QFile::encodeName(path);
    // mkostemp demands that the template end in six X characters and writes the chosen name over
    // them, so after the call this buffer holds the real file name that the later unlink and
    // rename need. Lying in the destination's directory keeps both names on one file system,
    // without which rename would fail.
    QByteArray name = target + ".partXXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file for its owner alone. The mode is set on the open descriptor, which
    // also makes it independent of the process's umask.
    if (::fchmod(fd, 0644) != 0) {
        ::close(fd);
        ::unlink(name.constData());
        return false;
    }
    bool ok = true;
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from what is done. An
    // interrupted call is repeated; any other error, or a write of zero bytes, ends the loop as a
    // failure instead of spinning. An empty buffer skips the loop and yields an empty file.
    while (ok && done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    // The data has to reach the disk before the rename does. Otherwise a power loss could leave
    // the destination's name on a file whose contents were not written yet.
    if (ok && ::fsync(fd) != 0)
        ok = false;
    // The descriptor is closed on the failure road too, and an error reported only at close still
    // stops the rename.
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(name.constData(), target.constData()) != 0)
        ok = false;
    if (!ok)
        ::unlink(name.constData());
    return ok;
}

// A download written piece by piece into a new file beside the
// destination (never one that exists, never through a link), renamed over
// it once whole; any failure removes it. A download that lasts says how
// far it is, at most once per progress interval.
class PartFileSink : public vrsrv::BodySink
{
public:
    PartFileSink(const QString &destination, const QString &component)
        : m_target(QFile::encodeName(destination)), m_component(component)
    {
    }
    // Covers each early return of the download: a sink that was not committed removes its partial
    // file here. After commit the descriptor is -1 and the name is empty, so nothing is left to
    // do.
    ~PartFileSink() override { discard(); }
    PartFileSink(const PartFileSink &) = delete;
    PartFileSink &operator=(const PartFileSink &) = delete;

    // Has to succeed before the sink is handed to the transaction, since begin refuses a body
    // while no file is open. On failure no partial file remains.
    bool open()
    {
        m_name = m_target + ".partXXXXXX";
        m_fd = ::mkostemp(m_name.data(), O_CLOEXEC);
        if (m_fd < 0)
            return false;
        if (::fchmod(m_fd, 0644) != 0) {
            discard();
            return false;
        }
        return true;
    }

    // Takes the facts of the transfer before its first byte. A negative declared length means that
    // the sender gave none, and the texts then say so instead of showing a number. The last report
    // starts at the present time, so a download shorter than one interval prints no progress.
    bool begin(int64_t declaredLength, uint32_t wholeTransferMs) override
    {
        m_declared = declaredLength;
        m_wholeMs = wholeTransferMs;
        m_startMs = CGlobal::monotonicMs();
        m_lastReportMs = m_startMs;
        return m_fd >= 0;
    }

    bool write(const char *data, uint32_t length) override
    {
        uint32_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(m_fd, data + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // The flag stays set, so commit refuses the file even if it is called after a
                // failed write.
                m_writeFailed = true;
                return false;
            }
            done += uint32_t(n);
        }
        // Counted once the whole piece is written, so the reported figure does not include bytes
        // of a piece that failed.
        m_received += length;
        report();
        return true;
    }

    void timedOut(bool idle) override
    {
        const vrsrv::Config &config = vrsrv::GetConfig();
        RL_LOG(CLogger::ERROR,
               idle ? QStringLiteral("Download of component %1 stopped: no byte came for %2 ms "
                                     "(%3 bytes received)")
                          .arg(m_component)
                          .arg(config.httpIoTimeoutMs)
                          .arg(m_received)
                    : QStringLiteral("Download of component %1 stopped: the whole transfer "
                                     "bound of %2 ms passed (%3 of %4 bytes received)")
                          .arg(m_component)
                          .arg(m_wholeMs)
                          .arg(m_received)
                          .arg(m_declared < 0 ? QStringLiteral("an undeclared number of")
                                              : QString::number(m_declared)));
    }

    // The whole file in place of the destination.
    bool commit()
    {
        // The conditions stop at the first that fails, so fsync is not called on a closed
        // descriptor or on a file already known to be incomplete. The close below is still done
        // for an open descriptor, and its error also prevents the rename.
        bool ok = m_fd >= 0 && !m_writeFailed && ::fsync(m_fd) == 0;
        if (m_fd >= 0 && ::close(m_fd) != 0)
            ok = false;
        // Marks the descriptor as closed before anything else can use it: a later discard would
        // otherwise close a number that the system may have given to another file.
        m_fd = -1;
        if (ok && ::rename(m_name.constData(), m_target.constData()) != 0)
            ok = false;
        if (!ok)
            ::unlink(m_name.constData());
        // After a successful rename the old name no longer belongs to this sink, and after a
        // failure the file is already gone. Clearing it keeps the destructor from unlinking that
        // name.
        m_name.clear();
        return ok;
    }

    // May be called repeatedly and in any state, as the descriptor and the name are each checked
    // and then reset. open uses it when the mode cannot be set, the destructor in the other cases.
    void discard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (!m_name.isEmpty())
            ::unlink(m_name.constData());
        m_name.clear();
    }

    bool writeFailed() const { return m_writeFailed; }

private:
    void report()
    {
        const qint64 now = CGlobal::monotonicMs();
        // The interval is scaled like the program's timeouts, so a run with shortened times also
        // reports more often. The rate below converts the elapsed time back by the same ratio.
        const qint64 interval = CGlobal::scaledTimeout(CRedfishLib::DOWNLOAD_PROGRESS_MS);
        if (now - m_lastReportMs < interval)
            return;
        m_lastReportMs = now;
        // The rate in the test bed's own time, as the bounds are.
        const qint64 spent = std::max<qint64>(1, now - m_startMs) *
                             CRedfishLib::DOWNLOAD_PROGRESS_MS / std::max<qint64>(1, interval);
        // Bytes times 1000 over 1024 over milliseconds gives KiB per second. With 10485760 bytes
        // and 5000 ms spent, the product over 1024 is 10240000 and the rate 2048 KiB/s.
        // Multiplying first keeps the precision of integer division, and the lower bound of 1 on
        // the time above rules out a division by zero.
        const qint64 rate = qint64(m_received) * 1000 / 1024 / spent;
        const QString text = QStringLiteral("Downloading component %1: %2 of %3 bytes, %4 KiB/s")
                                 .arg(m_component)
                                 .arg(m_received)
                                 .arg(m_declared < 0 ? QStringLiteral("an undeclared number of")
                                                     : QString::number(m_declared))
                                 .arg(rate);
        CGlobal::print(text, true);
        RL_LOG(CLogger::INFO, text);
    }

    QByteArray m_target;
    QByteArray m_name;
    QString m_component;
    int m_fd = -1;
    bool m_writeFailed = false;
    int64_t m_declared = -1;
    uint32_t m_wholeMs = 0;
    quint64 m_received = 0;
    qint64 m_startMs = 0;
    qint64 m_lastReportMs = 0;
};

// Holds the channel module for the length of one operation.
class ModuleScope
{
public:
    // Pairs the module's start with its end on every way out of a block. A channel object that
    // lives in the same block must be declared after this one, so that it is destroyed while the
    // module is still up.
    ModuleScope() { BlifInitialize(nullptr); }
    ~ModuleScope() { BlifTerminate(); }
    ModuleScope(const ModuleScope &) = delete;
    ModuleScope &operator=(const ModuleScope &) = delete;
};

// lstat looks at the name itself, so a link whose target is missing still counts as existing. Any
// error, a directory that may not be searched included, reads as absent.
bool fileExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

// ---- identity ----------------------------------------------------------

void CRedfishLib::setApplicationIdentity(const QString &appId, const QString &appSecret)
{
    // Takes effect at the next detection, account check or login, which read both values anew. A
    // session that is already open is not touched.
    identityId() = appId;
    identitySecret() = appSecret;
}

QString CRedfishLib::applicationId()
{
    return identityId();
}

QString CRedfishLib::applicationSecret()
{
    return identitySecret();
}

const char *CRedfishLib::hostApplicationName()
{
    return HOST_APP_NAME;
}

QString CRedfishLib::appAccountExpiryMarkerPath()
{
    return QStringLiteral("%1%2%3").arg(CGlobal::m_logDir.path(), QStringLiteral("/"),
                                        QLatin1String(EXPIRY_MARKER));
}

// ---- construction ------------------------------------------------------

CRedfishLib::CRedfishLib(const QString &user, const QString &password, bool isRedfish,
                         const QString &certificate, const QString &key, const QString &keyPassword,
                         bool certificateOnly)
    : redfish::Client(nullptr), m_user(certificateOnly ? QString() : user),
      m_password(certificateOnly ? QString() : password), m_certificate(certificate), m_key(key),
      m_keyPassword(keyPassword), m_isRedfish(isRedfish), mp_channel(nullptr),
      m_appAccountExists(false), m_oxaType(0), m_oxaDetected(false), m_loginFailed(true),
      m_certificateOnly(certificateOnly), m_lastLoginCode(-1)
{
    CGlobal::getLogFilePath(CGlobal::m_logDir.path(), QStringLiteral("libvrsrv.debug"));
    initLibraryDebugLog();

    // These headers go out with POST, PATCH, PUT and DELETE. GET requests are sent without them,
    // and putCompressed builds its own set because its provider value comes from its caller.
    m_extraHeaders.set(PROVIDER_HEADER, providerValue(m_isRedfish), true);

    // Only the code -1 earns a pause and a second try; other errors are accepted at once. If the
    // second try fails too, the object still exists, login gives -1 without contacting the BMC,
    // and later calls look for the Oxa again through isOxaSeven.
    if (detectOxa() == -1) {
        RL_LOG(CLogger::INFO,
               QStringLiteral("Detection of Oxa failed. Will retry again after 10 seconds."));
        {
            const CAnnouncedWait notice(QStringLiteral("the next try to detect Oxa"),
                                        DETECTION_RETRY_PAUSE_MS);
            CGlobal::msleep(DETECTION_RETRY_PAUSE_MS);
        }
        detectOxa();
    }

    // Both steps come before the login: loginVnic takes the app account road only if the check has
    // set m_appAccountExists, and the server name must be set before a connection is made. In
    // certificate-only mode the account would not be used, so it is not looked up.
    if (m_oxaDetected && m_oxaType == 7) {
        if (!m_certificateOnly)
            checkAppAccount(true);
        useVnicServer();
    }

    const int code = login();
    if (code != 0) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Error value from login is : %1 and error name is: %2")
                   .arg(code)
                   .arg(errorName(code)));
        if (m_oxaType == 7)
            m_loginFailed = true;
    }
}

// The order matters: the logout still needs the transport, and the transport needs the channel.
CRedfishLib::~CRedfishLib()
{
    (void)Logout(); // nobody is left to tell
    // The local transport refers to the channel: drop it first.
    delete pTransport;
    // The base class destructor runs after this body and must not meet a pointer to the deleted
    // transport.
    pTransport = nullptr;
    if (mp_channel) {
        (void)mp_channel->Close(); // clean-up; nobody is left to tell
        delete mp_channel;
        mp_channel = nullptr;
    }
}

void CRedfishLib::initLibraryDebugLog()
{
    // The library keeps the pointers (and may use the old ones while it
    // closes the old file): the texts outlive the call.
    static QByteArray path;
    static QByteArray title;
    QByteArray newPath =
        QFile::encodeName(CGlobal::m_logDir.filePath(CGlobal::m_libraryDebugLogPath));
    QByteArray newTitle = CGlobal::m_libraryDebugLogPath.toUtf8();
    DebugLogConfigure("KIV", newPath.constData(), newTitle.constData());
    // swap exchanges the buffers and not their bytes, so the pointers just given to the library
    // stay valid inside the statics. The previous buffers move into the locals and are freed at
    // return, when the library has already switched over. Assigning the statics before the call
    // would free the old texts too early.
    path.swap(newPath);
    title.swap(newTitle);
}

// ---- the call path -----------------------------------------------------

int CRedfishLib::executeRedfishCall(const QString &operation, const QString &link,
                                    const QString &body, QString &out, QString &etag, bool retry)
{
    RL_LOG(CLogger::INFO,
           QStringLiteral("In executeRedfishCall(), the operation is %1 the link is %2")
               .arg(operation, link),
           7);

    // No answer of an earlier call may be judged or handed out again.
    m_response.clear();
    // Cleared together with the response: takeBodyBytes would otherwise hand out this call's body
    // under the permission given for an earlier one.
    m_bodyBytesKept = false;

    // For a download, link holds the component name and body the local destination path; for a
    // blob command, link holds the whole command line. Neither is a Redfish path in those cases.
    const bool isDownload = operation.compare(KIVConst::OP_DOWNLOADCOMP, Qt::CaseInsensitive) == 0;
    const bool isBlob = operation.compare(KIVConst::OP_VRGOOEY, Qt::CaseInsensitive) == 0;
    int result = 1;
    if (operation.compare(KIVConst::OP_RAWGET, Qt::CaseInsensitive) == 0) {
        result = transactionGet(link);
    } else if (operation.compare(KIVConst::OP_RAWPOST, Qt::CaseInsensitive) == 0) {
        result = transactionWithBody("POST", link, body);
    } else if (operation.compare(KIVConst::OP_RAWPATCH, Qt::CaseInsensitive) == 0) {
        result = transactionWithBody("PATCH", link, body);
    } else if (operation.compare(KIVConst::OP_RAWPUT, Qt::CaseInsensitive) == 0) {
        result = transactionWithBody("PUT", link, body);
    } else if (isDownload) {
        // isOxaSeven repeats the detection while no Oxa is known, so it must be asked before the
        // type is compared with 5 and 6. Both would otherwise be tested against the type 0 of a
        // failed detection.
        if (isOxaSeven())
            result = downloadFromRepositoryVnic(link, body);
        else if (m_oxaDetected && (m_oxaType == 5 || m_oxaType == 6))
            result = downloadFromRepository(link, body);
        else
            result = 1;
    } else if (operation.compare(KIVConst::OP_RAWDELETE, Qt::CaseInsensitive) == 0) {
        result = transactionDelete(link);
    } else if (isBlob) {
        result = executeBlobCommand(link, out);
    } else {
        RL_LOG(CLogger::ERROR,
               QStringLiteral(
                   "The provided operation does not correspond to any of the existing calls"));
        // An unknown operation ends here, before any session handling: nothing was sent, so there
        // is no answer to judge and no reason to log in again.
        etag.clear();
        return 1;
    }

    // Downloads and blob commands deliver their data themselves and return 0 or 1. Their result is
    // not replaced by a judgement of the HTTP status, and as it cannot be 22, 124, 125 or 128 they
    // do not cause a new login either.
    const bool passThrough = isDownload || isBlob;
    // A body past the bound (refused by the library on its way in, or
    // taken whole by a caller with a larger bound) is no answer: neither
    // its bytes nor its headers are handed out, and the status judges the
    // call as it would an empty body.
    if (!passThrough &&
        (lastResult == VRSRV_RC_InvalidSize || qint64(m_response.body.length()) > MAX_BODY_BYTES)) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("BMC answer on %1 refused: its body is longer than %2 bytes")
                   .arg(link)
                   .arg(std::min<qint64>(qint64(vrsrv::GetConfig().httpMaxBodyBytes),
                                         MAX_BODY_BYTES)));
        // Replacing the string also lets go of the large buffer. With no '{' left, a GET that came
        // with status 200 is then judged 23, while a POST with status 200 still counts as done.
        m_response.body = vrsrv::String();
        m_response.headers.clear();
        out.clear();
    }
    etag = extractETag(m_response.headers);

    if (isOxaSeven()) {
        if (!passThrough) {
            // 131 comes from the transport and not from an HTTP status, so it is kept. Other codes
            // are replaced by the judgement: a call that mapVnicError turned into 1 but that was
            // answered with 401 becomes 22 and reaches the login below.
            if (result == 131)
                return result;
            result = judgeBody(operation, out);
        }
        // A new login is tried only if an earlier one succeeded. Without that condition a user
        // with refused credentials would cause another login attempt with every call.
        if (result == 22 && !m_loginFailed) {
            // The stale token would make the library refuse the login.
            (void)Logout(); // the stale session is dropped whatever the BMC says
            sessionAuthToken.clear();
            sessionLocation.clear();
            const int code = login();
            if (code != 0) {
                RL_LOG(CLogger::ERROR,
                       QStringLiteral("Error value from re-login is : %1 and error name is: %2")
                           .arg(code)
                           .arg(errorName(code)));
                if (!m_user.isEmpty() && !m_password.isEmpty())
                    RL_LOG(CLogger::ERROR, QStringLiteral("Invalid Credentials."));
                // The caller gets the code for the refused session and not the login's own code,
                // which stays readable in m_lastLoginCode.
                return 22;
            }
            // The flag limits the recursion to one level. If the repeat is refused as well, the
            // login above is still done, which gives the next call a new session, but this call
            // ends with 22.
            if (!retry) {
                out.clear();
                return executeRedfishCall(operation, link, body, out, etag, true);
            }
        }
        return result;
    }

    if (m_oxaDetected && (m_oxaType == 5 || m_oxaType == 6)) {
        // 124, 125 and 128 are failures of the channel itself, so there is no HTTP answer behind
        // them. Judging the status would replace them with a code that hides the reason for the
        // new login below.
        if (!passThrough && result != 124 && result != 125 && result != 128) {
            result = judgeBody(operation, out);
        }
        // 22 and 124 bring a new login in any case. 125 does so only when there is something to
        // offer, a full user and password pair or a certificate; otherwise the same login would be
        // repeated with nothing new.
        bool relog = result == 22 || result == 124 ||
                     (result == 125 &&
                      ((!m_user.isEmpty() && !m_password.isEmpty()) || !m_certificate.isEmpty()));
        // The security state only matters to an I/O error: asking it after
        // every call would double the channel's traffic.
        if (!relog && result == 128) {
            // The text starts empty and getSecurityState leaves it so for an unknown state. An
            // unknown state therefore differs from "Production" and leads to a new login.
            QString state;
            getSecurityState(state);
            relog = state != QLatin1String("Production");
        }
        if (!relog)
            return result;
        Reset();
        if (login() != 0) {
            RL_LOG(CLogger::ERROR, QStringLiteral("Unable to login to Oxa"));
            // The result of the call itself is returned, so the caller sees why it failed and not
            // why the login after it did.
            return result;
        }
        if (!retry) {
            out.clear();
            return executeRedfishCall(operation, link, body, out, etag, true);
        }
        return result;
    }

    RL_LOG(CLogger::ERROR, QStringLiteral("Invalid Oxa type detected."));
    return result;
}

QString CRedfishLib::takeBody()
{
    // The caller holds the text: the raw bytes are not kept beside it.
    const QString text = fromLibrary(m_response.body);
    // A second call gives an empty text, since the response no longer has the body. The status
    // code and headers stay available for the judgement that follows.
    m_response.body = vrsrv::String();
    return text;
}

// Has two ways to deliver the body. Normally it becomes text in out; with m_keepBodyBytes set, a
// successful GET leaves the bytes in m_response for takeBodyBytes, which spares a second, wider
// copy of a large answer. Both ways end in validateAnswer, so the result code does not depend on
// the choice.
int CRedfishLib::judgeBody(const QString &operation, QString &out)
{
    if (!m_keepBodyBytes || operation.compare(KIVConst::OP_RAWGET, Qt::CaseInsensitive) != 0) {
        out = takeBody();
        return validateOutput(operation, m_response.statusCode, out);
    }
    const vrsrv::String &body = m_response.body;
    // Searching the raw bytes gives the same answer as searching the converted text: in UTF-8 the
    // byte of '{' does not occur inside a longer character.
    const bool hasObject = std::memchr(body.data(), '{', body.length()) != nullptr;
    const int result = validateAnswer(operation, m_response.statusCode, hasObject);
    // A text of an earlier attempt must not pass for this answer.
    out.clear();
    // A failed answer is still handed out as text, because it may hold the BMC's own error
    // message. On success out stays empty and the flag allows one call of takeBodyBytes.
    if (result != 0)
        out = takeBody();
    else
        m_bodyBytesKept = true;
    return result;
}

// Moves the bytes out, so they can be had once per call of executeRedfishCall. Without a kept
// body, after a failure or a second time, the result is an empty string and not a leftover of the
// response.
vrsrv::String CRedfishLib::takeBodyBytes()
{
    vrsrv::String bytes;
    if (m_bodyBytesKept)
        bytes.moveFrom(m_response.body);
    m_bodyBytesKept = false;
    return bytes;
}

// Takes the first ETag header and gives the text between its first two quotes: W/"5A3F" and "5A3F"
// both become 5A3F, which also drops the weak marker. A value without quotes is returned whole,
// and without such a header the result is empty.
QString CRedfishLib::extractETag(const vrsrv::HeaderList &headers)
{
    for (uint32_t i = 0; i < headers.count(); ++i) {
        const vrsrv::HeaderList::Entry &entry = headers.at(i);
        if (entry.name.length() != 4 || entry.name.compareNoCase("ETag") != 0)
            continue;
        const QString value = fromLibrary(entry.value);
        const int first = value.indexOf(QLatin1Char('"'));
        if (first < 0)
            return value;
        const int second = value.indexOf(QLatin1Char('"'), first + 1);
        // An unterminated quote runs to the end of the value.
        return second < 0 ? value.mid(first + 1) : value.mid(first + 1, second - first - 1);
    }
    return QString();
}

int CRedfishLib::validateOutput(const QString &operation, int httpStatus, const QString &text)
{
    return validateAnswer(operation, httpStatus, text.contains(QLatin1Char('{')));
}

// Turns an HTTP status into the program's result code. 200 and 201 give 0, but a 200 on a GET
// without any '{' gives 23, as no JSON object can be in it. 204 has its own code 20, so a caller
// that accepts an empty answer must test for it beside 0. A status not listed, such as 202 or 403,
// gives 32.
int CRedfishLib::validateAnswer(const QString &operation, int httpStatus, bool bodyHasObject)
{
    RL_LOG(CLogger::INFO, QStringLiteral("In validateOutput(),operation=%1 httpreturncode = %2")
                              .arg(operation)
                              .arg(httpStatus));
    int result;
    if (operation.compare(KIVConst::OP_VRGOOEY, Qt::CaseInsensitive) == 0 ||
        operation.compare(KIVConst::OP_DOWNLOADCOMP, Qt::CaseInsensitive) == 0) {
        result = 0;
    } else {
        switch (httpStatus) {
        case 200:
            result = (operation == KIVConst::OP_RAWGET && !bodyHasObject) ? 23 : 0;
            break;
        case 201:
            result = 0;
            break;
        case 412:
            result = 17;
            break;
        case 500:
            result = 18;
            break;
        case 204:
            result = 20;
            break;
        case 400:
            result = 21;
            break;
        case 401:
            result = 22;
            break;
        case 404:
            result = 72;
            break;
        case 415:
            result = 99;
            break;
        default:
            result = 32;
            break;
        }
    }
    RL_LOG(CLogger::INFO, QStringLiteral("Return value from validateOutput() is %1").arg(result));
    return result;
}

// Keeps apart just those channel errors on which executeRedfishCall decides about a new login; the
// others share the code 1. The numbers must stay in step with its tests for 124, 125 and 128.
int CRedfishLib::mapChannelError(int code)
{
    switch (code) {
    case 0:
        return 0;
    case -13:
        return 128;
    case -8:
        return 125;
    case -5:
        return 124;
    default:
        return 1;
    }
}

int CRedfishLib::mapVnicError(int code)
{
    switch (code) {
    case 0:
        return 0;
    case -11:
        return 131;
    default:
        return 1;
    }
}

// The same library error means different things on the two roads, so the Oxa type picks the table.
// While nothing is detected the virtual NIC's table serves. For example, -8 becomes 125 on type 5
// but 1 on type 7.
int CRedfishLib::mapLibraryError(int code) const
{
    if (!m_oxaDetected || m_oxaType == 7)
        return mapVnicError(code);
    return mapChannelError(code);
}

// The status is logged only for the library result -12; after other errors the response's status
// would tell nothing about the failure.
void CRedfishLib::logHttpStatus()
{
    if (lastResult != -12)
        return;
    RL_LOG(CLogger::ERROR, QStringLiteral("HTTP status: %1").arg(m_response.statusCode));
    RL_LOG(CLogger::INFO,
           QStringLiteral("HTTP status output is: %1").arg(fromLibrary(m_response.statusText)), 7);
}

// Text that cannot be parsed is shown by its length alone, since a secret in it could not be
// found. From {"UserName":"a","Password":"b"} the user name stays readable and the password is
// masked. The result is written compactly to keep the entry on one line.
QString CRedfishLib::redactBodyForLog(const QString &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        // Text that is not JSON cannot be redacted member by member.
        return QStringLiteral("<%1 characters, not JSON>").arg(body.size());
    // A parsed document holds either an object or an array at its top, so these two cases are
    // enough, here and when the document is built again below.
    QJsonValue value =
        document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    value = redactValue(value, 0);
    const QJsonDocument redacted =
        value.isObject() ? QJsonDocument(value.toObject()) : QJsonDocument(value.toArray());
    return QString::fromUtf8(redacted.toJson(QJsonDocument::Compact));
}

// Returns 0 when the transaction itself went through; whether the answer is any good is decided
// later from the status. Callers inside this class therefore have to follow it with judgeBody.
int CRedfishLib::transactionGet(const QString &link)
{
    m_response.clear();
    const QByteArray path = link.toUtf8();
    const int code = Transaction("GET", path.constData(), nullptr, nullptr, 0, m_response);
    if (code == 0)
        return 0;
    RL_LOG(
        CLogger::ERROR,
        QStringLiteral("Error value from Transaction is : %1 and error name is: %2 on thr link: %3")
            .arg(code)
            .arg(errorName(code), link));
    logHttpStatus();
    return mapLibraryError(code);
}

namespace {

// The crash seam's points of a BMC write: before it goes out, after its
// answer, and the state the request or a queue item enters by it.
void crossWrite(const char *kind, const char *method, const QString &link)
{
    CrashPoint::cross(kind, QString::fromLatin1(method) + QLatin1Char(' ') + link);
}

void crossStates(const QByteArray &body)
{
    // Left early because parsing the body again would be wasted work in a normal run. A body that
    // is not a JSON object gives an empty object here, and no state is reported.
    if (!CrashPoint::active())
        return;
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    for (const char *key : {"RequestStatus", "State"}) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString())
            CrashPoint::cross("state", value.toString());
    }
}

} // namespace

int CRedfishLib::transactionWithBody(const char *method, const QString &link, const QString &body)
{
    // The UTF-8 copies have names so that they outlive the transaction, which works on their raw
    // pointers.
    const QByteArray path = link.toUtf8();
    const QByteArray bytes = body.toUtf8();
    crossWrite("bmc-before-send", method, link);
    const int code = Transaction(method, path.constData(), &m_extraHeaders, bytes.constData(),
                                 size_t(bytes.size()), m_response);
    // Crossed whether or not the transaction succeeded. A stop here stands for the moment when the
    // BMC may already have acted but the caller has recorded nothing about it yet.
    crossWrite("bmc-after-answer", method, link);
    if (code == 0) {
        // States are reported only for a transaction that succeeded, as the request or item has
        // not entered them otherwise.
        crossStates(bytes);
        return 0;
    }
    RL_LOG(CLogger::ERROR,
           QStringLiteral(
               "Error value from Transaction is : %1 and error name is is: %2 on the link: %3")
               .arg(code)
               .arg(errorName(code), link));
    RL_LOG(
        CLogger::INFO,
        QStringLiteral("Content provided for the Transaction is : %1").arg(redactBodyForLog(body)));
    logHttpStatus();
    return mapLibraryError(code);
}

int CRedfishLib::transactionDelete(const QString &link)
{
    const QByteArray path = link.toUtf8();
    crossWrite("bmc-before-send", "DELETE", link);
    const int code =
        Transaction("DELETE", path.constData(), &m_extraHeaders, nullptr, 0, m_response);
    crossWrite("bmc-after-answer", "DELETE", link);
    if (code == 0)
        return 0;
    RL_LOG(CLogger::ERROR,
           QStringLiteral(
               "Error value from Transaction is : %1 and error name is is: %2 on the link: %3 ")
               .arg(code)
               .arg(errorName(code), link));
    logHttpStatus();
    return mapLibraryError(code);
}

// Sends bytes that the caller has already compressed and labels them as gzip JSON. It does not
// pass through executeRedfishCall, so a lost session gives 22 or a channel code here with no new
// login and no repeat. The caller has to deal with that.
int CRedfishLib::putCompressed(const QString &link, const char *bytes, int length, bool isRedfish)
{
    m_response.clear();
    vrsrv::HeaderList headers;
    headers.set(PROVIDER_HEADER, providerValue(isRedfish), true);
    headers.set("Content-Encoding", "gzip", true);
    headers.set("Content-Type", "application/json", true);
    const QByteArray path = link.toUtf8();
    crossWrite("bmc-before-send", "PUT", link);
    const int code = Transaction("PUT", path.constData(), &headers, bytes,
                                 length < 0 ? 0 : size_t(length), m_response);
    crossWrite("bmc-after-answer", "PUT", link);
    // The judgement looks for '{' only on a GET, so for this PUT the status alone decides: 200 and
    // 201 give 0.
    if (code == 0)
        return validateOutput(KIVConst::OP_RAWPUT, m_response.statusCode,
                              fromLibrary(m_response.body));
    RL_LOG(CLogger::ERROR,
           QStringLiteral("Error value from Transaction is : %1 and error name is is %2")
               .arg(code)
               .arg(errorName(code)));
    const int result = mapLibraryError(code);
    logHttpStatus();
    return result;
}

// ---- downloads ---------------------------------------------------------

bool CRedfishLib::isPlainFileName(const QString &name)
{
    // The name comes from the BMC and ends up in a request path, so it must not be able to leave
    // the repository's directory. ".." is refused anywhere, which also turns away a name like
    // "a..b.exe". A zero character would cut the name short once it becomes a C string, and the
    // length is counted in UTF-16 units.
    return !name.isEmpty() && name.size() <= MAX_COMPONENT_NAME &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1String("..")) &&
           !name.contains(QChar(0)) && name != QLatin1String(".");
}

int CRedfishLib::downloadFromRepository(const QString &component, const QString &destination)
{
    RL_LOG(CLogger::INFO, QStringLiteral("Component to be downloaded is %1 and destLocation is %2")
                              .arg(component, destination));
    if (!isPlainFileName(component)) {
        RL_LOG(
            CLogger::ERROR,
            QStringLiteral("Error while downloading component %1 from repository").arg(component));
        return 1;
    }
    const QByteArray name = component.toLocal8Bit();
    const QByteArray path = QFile::encodeName(destination);
    // The library writes the destination itself on this road, so there is no partial file of ours
    // to remove. Its codes are all folded into 1.
    if (Oxa::GetFileFromRepo(nullptr, name.constData(), path.constData()) != 0) {
        RL_LOG(
            CLogger::ERROR,
            QStringLiteral("Error while downloading component %1 from repository").arg(component));
        return 1;
    }
    return 0;
}

int CRedfishLib::downloadFromRepositoryVnic(const QString &component, const QString &destination)
{
    m_response.clear();
    RL_LOG(CLogger::INFO, QStringLiteral("Component to be downloaded is %1 and destLocation is %2")
                              .arg(component, destination));
    if (!isPlainFileName(component)) {
        RL_LOG(
            CLogger::ERROR,
            QStringLiteral("Error while downloading component %1 from repository").arg(component));
        return 1;
    }
    // Encoding keeps a special character from changing the request: "a b#1.exe" becomes
    // "a%20b%231.exe", where a bare '#' or '?' would end the path. The encoded form is pure ASCII,
    // so reading it as Latin-1 loses nothing.
    const QString link =
        QStringLiteral("/fwrepo/") + QString::fromLatin1(QUrl::toPercentEncoding(component));
    const QByteArray path = link.toUtf8();
    // The component goes to its file as it arrives: the memory it takes
    // does not grow with its size.
    PartFileSink sink(destination, component);
    if (!sink.open()) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Cannot create the download file beside %1").arg(destination));
        RL_LOG(
            CLogger::ERROR,
            QStringLiteral("Error while downloading component %1 from repository").arg(component));
        return 1;
    }
    // Ties the sink to the response for just this function. m_response outlives the sink on the
    // stack, so the pointer must be reset on every return; as this object is declared after the
    // sink it is destroyed first, and the response does not hold a dead pointer at any moment.
    struct Receiver {
        vrsrv::HttpResponse &response;
        Receiver(vrsrv::HttpResponse &r, vrsrv::BodySink *sink) : response(r)
        {
            response.bodySink = sink;
        }
        ~Receiver() { response.bodySink = nullptr; }
        Receiver(const Receiver &) = delete;
        Receiver &operator=(const Receiver &) = delete;
    } receiver(m_response, &sink);
    const int code = Transaction("GET", path.constData(), nullptr, nullptr, 0, m_response);
    if (code != 0) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral(
                   "Error value from Transaction is : %1 and error name is: %2 on the link: %3")
                   .arg(code)
                   .arg(errorName(code), link));
        logHttpStatus();
        RL_LOG(
            CLogger::ERROR,
            QStringLiteral("Error while downloading component %1 from repository").arg(component));
        // The sink's destructor removes what has arrived so far, and a file already at the
        // destination stays as it was.
        return 1;
    }
    // The bytes count as a download only after the rename, so a full disk or a failed close still
    // ends in 1.
    if (!sink.commit()) {
        RL_LOG(
            CLogger::ERROR,
            QStringLiteral("Error while downloading component %1 from repository").arg(component));
        return 1;
    }
    return 0;
}

// ---- BMC facts ---------------------------------------------------------

bool CRedfishLib::getSecurityState(QString &state)
{
    switch (Oxa::GetSecurityState(mp_channel)) {
    case 3:
        state = QStringLiteral("Production");
        RL_LOG(CLogger::INFO, QStringLiteral("Oxa is in Production mode"));
        break;
    case 4:
        state = QStringLiteral("High Security");
        RL_LOG(CLogger::INFO, QStringLiteral("Oxa is in High Security mode"));
        break;
    case 5:
        state = QStringLiteral("FIPS");
        RL_LOG(CLogger::INFO, QStringLiteral("Oxa is in FIPS mode"));
        break;
    case 6:
        state = QStringLiteral("CNSA");
        RL_LOG(CLogger::INFO, QStringLiteral("Oxa is in CNSA mode"));
        break;
    default:
        RL_LOG(CLogger::INFO, QStringLiteral("Security State in Oxa is unknown"));
        break;
    }
    return state.isEmpty();
}

// Returns true on failure, for an empty text as well as for one that does not match, and then
// leaves both outputs as they were. The callers pass this reversed meaning on, so they must test
// for false before using the numbers.
static bool parseFirmwareVersion(const vrsrv::String &text, int &generation, float &version)
{
    if (text.isEmpty())
        return true;
    static const QRegularExpression pattern(KIVConst::OXA_FIRMWARE_REGEX);
    const QRegularExpressionMatch match = pattern.match(fromLibrary(text));
    if (!match.hasMatch()) {
        RL_LOG(CLogger::WARN, QStringLiteral("Unable to get firmwareversion"));
        return true;
    }
    generation = match.captured(1).toInt();
    version = match.captured(2).toFloat();
    return false;
}

bool CRedfishLib::getFirmwareVersion(int &generation, float &version)
{
    return parseFirmwareVersion(Oxa::GetFirmwareVersionString(mp_channel), generation, version);
}

bool CRedfishLib::getFirmwareVersionNoSession(int &generation, float &version)
{
    return parseFirmwareVersion(Oxa::GetFirmwareVersionString(nullptr), generation, version);
}

bool CRedfishLib::isTpmAbsent()
{
    return GetOemType224Flag() == 0;
}

// ---- credentials and account flags ----------------------------------------

void CRedfishLib::setCredentials(const QString &user, const QString &password)
{
    // The pair is replaced as a whole or not at all, which keeps a new user from being combined
    // with an old password. Nothing is sent here; the next login uses the values.
    if (user.isEmpty() || password.isEmpty())
        return;
    m_user = user;
    m_password = password;
}

void CRedfishLib::setOxaCertificate(const QString &certificate, const QString &key,
                                    const QString &keyPassword)
{
    RL_LOG(CLogger::INFO, QStringLiteral("In setOxaCertificate of redfishlib"));
    m_certificate = certificate;
    m_key = key;
    // An empty passphrase keeps the earlier one, while the certificate and key are replaced even
    // by empty texts. An empty certificate thus switches the certificate road off for the next
    // login.
    if (!keyPassword.isEmpty())
        m_keyPassword = keyPassword;
}

// Sets what the next login will try and does not log in itself. With an account present the server
// name is switched as well, because the app account road goes over the virtual NIC.
void CRedfishLib::setAppAccountPresent(bool present)
{
    m_appAccountExists = present;
    if (!present) {
        RL_LOG(CLogger::INFO, QStringLiteral("App account does not exist"));
        return;
    }
    useVnicServer();
}

void CRedfishLib::useVnicServer()
{
    const int code = SetServerName("vnic:");
    if (code == 0)
        RL_LOG(CLogger::INFO, QStringLiteral("set server name success"));
    else
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Error value from SetServerName is : %1 and error name is: %2")
                   .arg(code)
                   .arg(errorName(code)));
}

void CRedfishLib::setAppAccountRemoved(bool removed)
{
    m_appAccountExists = false;
    RL_LOG(CLogger::INFO, removed ? QStringLiteral("App account removed")
                                  : QStringLiteral("App account not removed"));
}

// ---- detection and logins ----------------------------------------------

int CRedfishLib::detectOxa()
{
    const vrsrv::String appId = ownedText(identityId().toLatin1());
    int32_t type = 0;
    uint32_t securityState = 0;
    const int code = UTIL::DetectOXA(appId, type, securityState);
    if (code != 0) {
        // The type goes back to 0 along with the flag, so that comparisons with 5, 6 or 7 fail by
        // themselves even where the flag is not asked first.
        m_oxaDetected = false;
        m_oxaType = 0;
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Error value from DetectOXA is : %1 and error name is: %2")
                   .arg(code)
                   .arg(errorName(code)));
        return code;
    }
    m_oxaType = type;
    m_detectedSecurityState = int(securityState);
    RL_LOG(CLogger::INFO, QStringLiteral("OxaType is %1").arg(m_oxaType.load()));
    m_oxaDetected = true;
    return code;
}

// A positive answer is remembered, a negative one is not: each call runs the detection again until
// it succeeds. That lets an Oxa that was not ready at construction be found later.
bool CRedfishLib::isOxaDetected()
{
    if (m_oxaDetected)
        return true;
    RL_LOG(CLogger::INFO, QStringLiteral("Rechecking detection of oxa type.."));
    detectOxa();
    return m_oxaDetected;
}

bool CRedfishLib::isOxaSeven()
{
    if (!m_oxaDetected && !isOxaDetected())
        return false;
    return m_oxaType == 7;
}

int CRedfishLib::login()
{
    m_lastLoginCode = loginOnce();
    return m_lastLoginCode;
}

// Gives -1 when no login was attempted: nothing detected, certificate-only mode without a
// certificate, or a type other than 5, 6 and 7. Certificate-only mode must not fall back to other
// credentials, and the constructor has already blanked the user and password for it.
int CRedfishLib::loginOnce()
{
    if (!m_oxaDetected) {
        RL_LOG(CLogger::INFO, QStringLiteral(" Invalid oxa type detected. Login not performed"));
        return -1;
    }
    RL_LOG(CLogger::INFO, QStringLiteral(" Performing login.."));
    if (m_certificateOnly && m_certificate.isEmpty())
        return -1;
    if (m_oxaType == 7) {
        const int code = loginVnic();
        // Also after a failed login: the audit trail is on only while a
        // token of a live session is in the health-log client.
        setLogvaultAuthToken();
        return code;
    }
    if (m_oxaType == 5 || m_oxaType == 6)
        return loginLocalChannel();
    return -1;
}

// Opens a new channel and chooses between three roads. A certificate goes first and falls back to
// the user if it is refused; without one the user road is taken; with neither, the local
// connection is used without named credentials. The security state is asked before any of them
// because it decides both the channel's security setting and which credentials are passed.
int CRedfishLib::loginLocalChannel()
{
    ModuleScope module;
    // The old channel is closed and deleted before a new one takes its place, so a repeated login
    // does not pile up channels.
    if (mp_channel) {
        RL_LOG(CLogger::INFO, QStringLiteral("Channel is not NULL"));
        (void)mp_channel->Close(); // clean-up before a new channel
        delete mp_channel;
        mp_channel = nullptr;
    } else {
        RL_LOG(CLogger::INFO, QStringLiteral("Channel is  NULL"));
    }
    mp_channel = new BLIF::Channel(0u);
    RL_LOG(CLogger::INFO, QString::asprintf("Channel handle value after channel creation is %p",
                                            static_cast<void *>(mp_channel->hChannel)));

    QString state;
    getSecurityState(state);
    const bool production = state == QLatin1String("Production");

    // Stays -1 if a user is set but the password is empty: the user road is then chosen but not
    // walked, and no login is sent.
    int code = -1;
    bool userRoad = false;
    // Kept alive until the login below has used them.
    const QByteArray certificate = QFile::encodeName(m_certificate);
    const QByteArray key = QFile::encodeName(m_key);
    const QByteArray keyPassword = m_keyPassword.toLocal8Bit();
    if (!m_certificate.isEmpty()) {
        RL_LOG(CLogger::INFO, QStringLiteral("Passing available Oxa certificate to login"));
        VRSRV_CREDENTIALS credentials;
        std::memset(&credentials, 0, sizeof credentials);
        credentials.CredentialType = BLIF_CredentialType_Certificate;
        credentials.pszCertificateFile = certificate.constData();
        credentials.pszPrivateKeyFile = key.constData();
        // No passphrase is expressed by a null pointer and not by an empty string. The structure
        // was zeroed first, so the fields that are not set here are null as well.
        credentials.pszKeyPassword = m_keyPassword.isEmpty() ? nullptr : keyPassword.constData();
        if (production)
            BlifDisableSecurity();
        else
            BlifEnableSecurity();
        (void)UseLocalServer(mp_channel); // a kept transport serves; none at all fails the login
        // The channel opened above negotiated without the certificate: the
        // login opens it again with the certificate handed over, or the
        // BMC never sees it.
        (void)mp_channel->Close();
        code = Login(&credentials);
        // Only a refused certificate with a user at hand leads on to the user road. If the
        // password is missing there, the certificate's error code remains the result.
        userRoad = code != 0 && !m_user.isEmpty();
    } else if (!m_user.isEmpty()) {
        userRoad = true;
    } else if (!production) {
        BlifEnableSecurity();
        // Outside production mode there is no Login call without credentials: attaching to the
        // local server is the whole step, and its code is the result.
        code = UseLocalServer(mp_channel);
    } else {
        BlifDisableSecurity();
        RL_LOG(CLogger::INFO, QStringLiteral("Performing login in production mode"));
        (void)UseLocalServer(mp_channel); // a kept transport serves; none at all fails the login
        code = Login("", "");
    }

    if (userRoad && !m_password.isEmpty()) {
        // In production mode the configured user and password are not sent; the login goes out
        // with an empty pair. They only decided that this road was taken.
        if (production) {
            RL_LOG(CLogger::INFO,
                   QStringLiteral("Oxa is in production mode, passing default credentials"));
            BlifDisableSecurity();
            (void)UseLocalServer(
                mp_channel); // a kept transport serves; none at all fails the login
            code = Login("", "");
        } else {
            const QByteArray user = m_user.toLocal8Bit();
            const QByteArray password = m_password.toLocal8Bit();
            // A transport left by the certificate road holds the old channel,
            // and the module would open the new one with the refused
            // certificate again.
            if (pTransport)
                Reset();
            // Needed only after a certificate was tried: the module is given the user's
            // credentials in place of the certificate before the channel is opened again below.
            if (!m_certificate.isEmpty()) {
                VRSRV_CREDENTIALS credentials;
                std::memset(&credentials, 0, sizeof credentials);
                credentials.CredentialType = BLIF_CredentialType_UserAndPassword;
                credentials.pszUserName = user.constData();
                credentials.pszPassword = password.constData();
                RL_LOG(CLogger::INFO, QStringLiteral("Channel credentials return code is %1")
                                          .arg(BlifUseCredentials(&credentials)));
            }
            // The close and the create happen inside the arguments of the log calls. They run
            // because logAt is a function whose arguments are evaluated with or without a logger;
            // a macro that skipped them when logging is off would leave the old channel open. Both
            // act on the same object, so mp_channel stays valid for UseLocalServer.
            RL_LOG(CLogger::INFO,
                   QStringLiteral("Channel close return code is %1").arg(mp_channel->Close()));
            RL_LOG(CLogger::INFO,
                   QStringLiteral("Channel create return code is %1").arg(mp_channel->Create(0)));
            BlifEnableSecurity();
            RL_LOG(CLogger::INFO, QStringLiteral("Passing available Oxa credentials to login"));
            (void)UseLocalServer(
                mp_channel); // a kept transport serves; none at all fails the login
            code = Login(user.constData(), password.constData());
        }
    }

    if (!m_isRedfish)
        omitODataVersion = true;
    RL_LOG(CLogger::INFO, QStringLiteral("In CRedfishLib(), retCode of login is %1").arg(code));
    return code;
}

// Tries the app account, then the certificate, then user and password, and stops at the first that
// succeeds. Each success clears m_loginFailed, which allows executeRedfishCall to log in again
// later and setLogvaultAuthToken to switch the audit on. A road without its credentials is
// skipped, and if none remains the result is -1.
int CRedfishLib::loginVnic()
{
    const QString marker = appAccountExpiryMarkerPath();
    if (m_appAccountExists && !m_certificateOnly) {
        const vrsrv::String appId = ownedText(identityId().toLatin1());
        const vrsrv::String appName(HOST_APP_NAME);
        const vrsrv::String secret = ownedText(identitySecret().toLatin1());
        const int code = Login(appId, appName, secret);
        if (code == 0) {
            RL_LOG(CLogger::INFO, QStringLiteral("login with Appid returned success"));
            m_loginFailed = false;
            logoutOnDestroy = false;
            return 0;
        }
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Error value from login with Appid is : %1 and error name is: %2")
                   .arg(code)
                   .arg(errorName(code)));
        m_loginFailed = true;
        // This code is treated as an expired account. The marker file keeps that fact beyond the
        // process; its presence is the message, so it stays empty. Any other failure code removes
        // the marker, since the account's trouble is then a different one.
        if (code == -62) {
            RL_LOG(CLogger::ERROR, QLatin1String(EXPIRY_MESSAGE));
            if (!fileExists(marker)) {
                // O_EXCL and O_NOFOLLOW make the call create a new file or fail. If something
                // takes the name between the check above and this line, it is neither opened nor
                // followed.
                const int fd = ::open(QFile::encodeName(marker).constData(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd < 0)
                    RL_LOG(CLogger::ERROR,
                           QStringLiteral("App account expiry file creation failed"));
                else
                    ::close(fd);
            }
        } else if (fileExists(marker)) {
            ::unlink(QFile::encodeName(marker).constData());
        }
    }
    RL_LOG(CLogger::INFO,
           QStringLiteral("AppId does not exist or login with appid failed. Performing "
                          "login with credentials."));
    // A client certificate (given on the command line or stored) is a
    // credential on this road too: the HTTPS connection presents it.
    if (!m_certificate.isEmpty()) {
        // The structure below holds bare pointers into these arrays, so they have to live until
        // Login has returned.
        const QByteArray certificate = QFile::encodeName(m_certificate);
        const QByteArray key = QFile::encodeName(m_key);
        const QByteArray keyPassword = m_keyPassword.toLocal8Bit();
        VRSRV_CREDENTIALS credentials;
        std::memset(&credentials, 0, sizeof credentials);
        credentials.CredentialType = BLIF_CredentialType_Certificate;
        credentials.pszCertificateFile = certificate.constData();
        credentials.pszPrivateKeyFile = key.constData();
        credentials.pszKeyPassword = m_keyPassword.isEmpty() ? nullptr : keyPassword.constData();
        RL_LOG(CLogger::INFO, QStringLiteral("Passing available Oxa certificate to login"));
        const int code = Login(&credentials);
        if (code == 0) {
            RL_LOG(CLogger::INFO, QStringLiteral("Login with certificate successful."));
            m_loginFailed = false;
            logoutOnDestroy = false;
            return 0;
        }
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Error value from login with certificate is : %1 and error name "
                              "is: %2")
                   .arg(code)
                   .arg(errorName(code)));
        // Without a complete user and password pair there is nothing left to try, and the
        // certificate's code tells more than the -1 that the check below would give.
        if (m_user.isEmpty() || m_password.isEmpty()) {
            logoutOnDestroy = false;
            return code;
        }
    }
    if (m_user.isEmpty() || m_password.isEmpty()) {
        RL_LOG(CLogger::INFO, QStringLiteral("Invalid credentials. Login not performed. "));
        return -1;
    }
    const QByteArray user = m_user.toLocal8Bit();
    const QByteArray password = m_password.toLocal8Bit();
    const int code = Login(user.constData(), password.constData());
    if (code != 0) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Error value from loginwithAppid(with credentials) is : "
                              "%1 and error message %2")
                   .arg(code)
                   .arg(errorName(code)));
    } else {
        RL_LOG(CLogger::INFO, QStringLiteral("Login with credentials successful."));
        m_loginFailed = false;
    }
    logoutOnDestroy = false;
    return code;
}

// Without recheck it answers from memory. With it, the virtual NIC must first be ready, and then
// the identity is looked up in the TPM; an error in either step counts as no account. The answer
// is stored, and the next loginVnic acts on it.
bool CRedfishLib::checkAppAccount(bool recheck)
{
    if (!recheck)
        return m_appAccountExists;
    int code = Oxa::VNIC::ReadyToUse();
    if (code != 0) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Error value from ReadyToUse is : %1 and error name is: %2")
                   .arg(code)
                   .arg(errorName(code)));
        m_appAccountExists = false;
        return false;
    }
    bool exists = false;
    code = Oxa::VNIC::AppIdExistsInTPM(ownedText(identityId().toLatin1()), exists);
    if (code != 0) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Error value from AppIdExistsInTPM is : %1 and error name is: %2")
                   .arg(code)
                   .arg(errorName(code)));
        m_appAccountExists = false;
        return false;
    }
    if (exists)
        RL_LOG(CLogger::INFO, QStringLiteral("Appaccount exists."));
    m_appAccountExists = exists;
    return exists;
}

// While a login stands the account is not asked about again and the answer is true, whichever
// credentials were used. Only after a failed login is the TPM consulted.
bool CRedfishLib::recheckAppAccount()
{
    if (!m_loginFailed)
        return true;
    RL_LOG(CLogger::INFO, QStringLiteral("Rechecking App account existence.."));
    return checkAppAccount(true);
}

// Switches the audit trail on or off to match the session. A failed login, an empty token and a
// refused token each turn it off, so that it does not go on with the token of an earlier session.
// The checks run from the cheapest to the call into the library.
void CRedfishLib::setLogvaultAuthToken()
{
    if (m_loginFailed) {
        RL_LOG(CLogger::INFO, QStringLiteral("Auth token not set."));
        if (CGlobal::mp_logger)
            CGlobal::mp_logger->disableAudit();
        return;
    }
    if (sessionAuthToken.isEmpty()) {
        RL_LOG(CLogger::INFO, QStringLiteral("Auth token is empty"));
        RL_LOG(CLogger::INFO, QStringLiteral("Setting Auth token for Logvault lib failed"));
        if (CGlobal::mp_logger)
            CGlobal::mp_logger->disableAudit();
        return;
    }
    vrsrv::String token;
    token.copyFrom(sessionAuthToken.data(), sessionAuthToken.length());
    if (!::SetLogvaultAuthToken(token.c_str())) {
        RL_LOG(CLogger::INFO, QStringLiteral("Setting Auth token for Logvault lib failed"));
        if (CGlobal::mp_logger)
            CGlobal::mp_logger->disableAudit();
        return;
    }
    RL_LOG(CLogger::INFO, QStringLiteral("Setting Auth token for Logvault lib succeeded"));
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->enableAudit();
}

// ---- the blob-store route ----------------------------------------------

int CRedfishLib::executeBlobCommand(const QString &commandLine, QString &out)
{
    // Blob commands use a channel of their own and leave mp_channel and its session alone. The
    // module scope is declared first, so the channel is destroyed before the module is shut down.
    ModuleScope module;
    BLIF::Channel channel(0u);
    if (channel.status != 0 || !channel.hChannel) {
        RL_LOG(CLogger::ERROR, QStringLiteral("Can't create channel for."));
        return 1;
    }
    // The ping finds a BMC that does not answer before a command is parsed and sent, which gives a
    // clear log entry in place of a blob-store error code.
    if (BlifPing(channel.hChannel) != 0) {
        RL_LOG(CLogger::ERROR, QStringLiteral("Can't communicate with Oxa."));
        (void)channel.Close(); // clean-up; the failed ping is the answer
        return 1;
    }
    int result;
    // The command is recognised by its first options in exactly this order and with single spaces,
    // in any letter case. "--read --key K --namespace N -f F" is found, while "--read --namespace
    // N --key K" is refused as not valid.
    if (commandLine.contains(QLatin1String("--list --namespace "), Qt::CaseInsensitive))
        result = blobList(&channel, commandLine, out);
    else if (commandLine.contains(QLatin1String("--delete --key "), Qt::CaseInsensitive))
        result = blobDelete(&channel, commandLine);
    else if (commandLine.contains(QLatin1String("--read --key "), Qt::CaseInsensitive))
        result = blobRead(&channel, commandLine);
    else if (commandLine.contains(QLatin1String("--write --key "), Qt::CaseInsensitive))
        result = blobWrite(&channel, commandLine);
    else {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("%1 is not a valid Blob operation, could not perform.")
                   .arg(commandLine));
        result = 1;
    }
    (void)channel.Close(); // clean-up; the result is decided
    return result;
}

// Splits at single spaces and gives each option the piece after it. For "--read --key K
// --namespace N -f F" piece 1 sets the key to K, piece 3 the namespace to N and piece 5 the file
// to F. As there is no quoting, a value cannot contain a space. False means that a value is
// missing or misplaced.
bool CRedfishLib::parseBlobCommand(const QString &commandLine, QString &nameSpace, QString &key,
                                   QString &file)
{
    nameSpace.clear();
    key.clear();
    file.clear();
    const QStringList pieces = commandLine.split(QLatin1Char(' '));
    const int count = pieces.size();
    int i = 0;
    while (i < count) {
        int p = i;
        // p moves on to the value just taken, and the tests below look at that piece. In "--delete
        // --key --namespace N" the key becomes "--namespace" and the namespace N; the check after
        // the loop then refuses the key. An option at the very end has no value and is ignored.
        if (pieces[p].contains(QLatin1String("-key"), Qt::CaseInsensitive) && p + 1 < count) {
            key = pieces[p + 1];
            ++p;
        }
        if (pieces[p].contains(QLatin1String("-namespace"), Qt::CaseInsensitive) && p + 1 < count) {
            nameSpace = pieces[p + 1];
            ++p;
        }
        if (pieces[p].contains(QLatin1String("-f"), Qt::CaseInsensitive) && p + 1 < count) {
            file = pieces[p + 1];
            i = p + 2;
        } else {
            i = p + 1;
        }
    }
    // A value that holds an option text was taken from the wrong place.
    for (const QString *value : {&nameSpace, &key, &file}) {
        // The option text counts anywhere in a value, so a name such as "my-file" is refused too
        // because it contains "-f".
        for (const char *option : {"-key", "-namespace", "-f"})
            if (value->contains(QLatin1String(option), Qt::CaseInsensitive))
                return false;
    }
    if (nameSpace.isEmpty())
        return false;
    // Each command needs a different set: the list only a namespace, the delete a namespace and a
    // key, and reading or writing also a file. The more modest commands are therefore let through
    // before the full check.
    if (commandLine.contains(QLatin1String("--list --namespace "), Qt::CaseInsensitive))
        return true;
    if (!key.isEmpty() &&
        commandLine.contains(QLatin1String("--delete --key "), Qt::CaseInsensitive))
        return true;
    return !key.isEmpty() && !file.isEmpty();
}

static void logBlobFailure(uint32_t status, const QString &nameSpace)
{
    if (status == Oxa::BLOB::kBadArgument) {
        RL_LOG(CLogger::ERROR, QStringLiteral("Invalid namespace: %1").arg(nameSpace));
    } else if (status == Oxa::BLOB::kTransportFailure) {
        RL_LOG(CLogger::ERROR, QStringLiteral("QLIF error during BLOB operation"));
    } else {
        RL_LOG(CLogger::ERROR, QStringLiteral("Can't list namespace: %1").arg(nameSpace));
        RL_LOG(CLogger::ERROR, QStringLiteral("BLOB Store error code = %1").arg(status));
    }
}

int CRedfishLib::blobList(BLIF::Channel *channel, const QString &commandLine, QString &out)
{
    QString nameSpace, key, file;
    if (!parseBlobCommand(commandLine, nameSpace, key, file))
        return 1;
    uint32_t status = 0;
    vrsrv::StringArray names;
    const QByteArray ns = nameSpace.toUtf8();
    Oxa::BLOB::List(status, channel, ns.constData(), names);
    if (status != 0) {
        logBlobFailure(status, nameSpace);
        return 1;
    }
    // Names are appended, each with its own line end: "a" and "b" add "a\nb\n". Text already in
    // out stays in front of them, and an empty namespace adds nothing.
    for (uint32_t i = 0; i < names.count(); ++i)
        out += fromLibrary(names.at(i)) + QLatin1Char('\n');
    return 0;
}

int CRedfishLib::blobDelete(BLIF::Channel *channel, const QString &commandLine)
{
    QString nameSpace, key, file;
    if (!parseBlobCommand(commandLine, nameSpace, key, file))
        return 1;
    return blobDelete(channel, nameSpace, key);
}

// Checks both names itself, because callers can reach this overload without the parser. An empty
// one ends in 1 before anything is sent.
int CRedfishLib::blobDelete(BLIF::Channel *channel, const QString &nameSpace, const QString &key)
{
    if (nameSpace.isEmpty() || key.isEmpty())
        return 1;
    uint32_t status = 0;
    const QByteArray ns = nameSpace.toUtf8();
    const QByteArray name = key.toUtf8();
    Oxa::BLOB::Delete(status, channel, ns.constData(), name.constData(), nullptr);
    if (status != 0) {
        logBlobFailure(status, nameSpace);
        return 1;
    }
    RL_LOG(CLogger::INFO, QStringLiteral("Name %1 deleted from %2").arg(key, nameSpace));
    return 0;
}

int CRedfishLib::blobRead(BLIF::Channel *channel, const QString &commandLine)
{
    QString nameSpace, key, file;
    if (!parseBlobCommand(commandLine, nameSpace, key, file)) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Cannot read from the blob, one of the argument value is empty"));
        return 1;
    }
    return blobRead(channel, nameSpace, key, file);
}

int CRedfishLib::blobRead(BLIF::Channel *channel, const QString &nameSpace, const QString &key,
                          const QString &file)
{
    if (nameSpace.isEmpty() || key.isEmpty() || file.isEmpty()) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("Cannot read from the blob, one of the argument value is empty"));
        return 1;
    }
    uint32_t status = 0;
    vrsrv::Array bytes;
    const QByteArray ns = nameSpace.toUtf8();
    const QByteArray name = key.toUtf8();
    Oxa::BLOB::Read(status, channel, ns.constData(), name.constData(), bytes, nullptr, nullptr);
    if (status != 0) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("BLOB Read failed for %1, error code = %2").arg(key).arg(status));
        return 1;
    }
    // The file is touched only after the blob has been read in full, so a failed read leaves an
    // existing file as it was.
    if (!writeWholeFile(file, reinterpret_cast<const char *>(bytes.data()),
                        size_t(bytes.count()))) {
        RL_LOG(CLogger::ERROR, QStringLiteral("Unable to write to file"));
        return 1;
    }
    return 0;
}

int CRedfishLib::blobWrite(BLIF::Channel *channel, const QString &commandLine)
{
    QString nameSpace, key, file;
    if (!parseBlobCommand(commandLine, nameSpace, key, file))
        return 1;
    return blobWrite(channel, nameSpace, key, file);
}

int CRedfishLib::blobWrite(BLIF::Channel *channel, const QString &nameSpace, const QString &key,
                           const QString &file)
{
    if (nameSpace.isEmpty() || key.isEmpty() || file.isEmpty())
        return 1;
    // Read first: a file that cannot be read must not replace the blob
    // with an empty one.
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) {
        RL_LOG(CLogger::ERROR, QStringLiteral("Unable to read file %1").arg(file));
        return 1;
    }
    const QByteArray content = source.readAll();
    // readAll returns what it got before an error, so the bytes alone do not show that something
    // is missing. Without this test a truncated file would be stored as if it were whole.
    if (source.error() != QFileDevice::NoError) {
        RL_LOG(CLogger::ERROR, QStringLiteral("Unable to read file %1").arg(file));
        return 1;
    }
    source.close();

    uint32_t status = 0;
    const QByteArray ns = nameSpace.toUtf8();
    const QByteArray name = key.toUtf8();
    // The entry has to exist before Write can fill it. If it cannot be created the function stops,
    // and no content is sent.
    Oxa::BLOB::Create(status, channel, ns.constData(), name.constData(), nullptr, nullptr);
    if (status != 0) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("BLOB Create failed for %1, error code = %2").arg(key).arg(status));
        return 1;
    }
    Oxa::BLOB::Write(status, channel, ns.constData(), name.constData(), content.constData(),
                     uint32_t(content.size()), nullptr, nullptr);
    if (status != 0) {
        RL_LOG(CLogger::ERROR,
               QStringLiteral("BLOB Write failed for %1, error code = %2").arg(key).arg(status));
        return 1;
    }
    return 0;
}
