#pragma once

#include "vrsrv/headerlist.h"
#include "vrsrv/httpresponse.h"
#include "vrsrv/redfishclient.h"

#include <QString>

#include <atomic>

namespace BLIF {
class Channel;
}

// The agent's one session with the BMC's Redfish service: over the local
// channel for BMC types 5 and 6, over HTTPS to the virtual NIC for type 7.
// Maps library codes and HTTP statuses to the REST layer's result codes,
// captures ETags and logs in again once when the session expired.
class CRedfishLib : public redfish::Client
{
public:
    CRedfishLib(const QString &user, const QString &password, bool isRedfish,
                const QString &certificate = QString(), const QString &key = QString(),
                const QString &keyPassword = QString(), bool certificateOnly = false);
    ~CRedfishLib();
    CRedfishLib(const CRedfishLib &) = delete;
    CRedfishLib &operator=(const CRedfishLib &) = delete;

    // The host application's identity in the BMC and the TPM store; set
    // once at start-up from the settings file, never logged.
    static void setApplicationIdentity(const QString &appId, const QString &appSecret);
    static QString applicationId();
    static QString applicationSecret();
    static const char *hostApplicationName();

    int executeRedfishCall(const QString &operation, const QString &link, const QString &body,
                           QString &out, QString &etag, bool retry = false);
    int putCompressed(const QString &link, const char *bytes, int length, bool isRedfish);

    // A component download that lasts says its progress at most this often.
    static constexpr qint64 DOWNLOAD_PROGRESS_MS = 10000;

    // Longest answer body of a resource call taken from the BMC.
    static constexpr qint64 MAX_BODY_BYTES = qint64(64) << 20;

    static int validateOutput(const QString &operation, int httpStatus, const QString &text);
    static int validateAnswer(const QString &operation, int httpStatus, bool bodyHasObject);
    // While set, a GET that succeeds leaves its body as the bytes that
    // came (out stays empty) for takeBodyBytes(); a failed one hands out
    // its text as always. takeBodyBytes() is empty for any other call.
    void setKeepBodyBytes(bool keep) { m_keepBodyBytes = keep; }
    vrsrv::String takeBodyBytes();
    static int mapChannelError(int code);
    static int mapVnicError(int code);
    // The ETag of a header list as the REST layer hands it out: the
    // value of the first header named exactly "ETag" (any case), the part
    // between its first two double quotes when it holds one.
    static QString extractETag(const vrsrv::HeaderList &headers);
    // A request body as it may be logged: secret members redacted and
    // URIs with credentials masked.
    static QString redactBodyForLog(const QString &body);
    // A component name safe to put in a path or URL.
    static bool isPlainFileName(const QString &name);

    int transactionGet(const QString &link);
    int transactionWithBody(const char *method, const QString &link, const QString &body);
    int transactionDelete(const QString &link);

    int downloadFromRepository(const QString &component, const QString &destination);
    int downloadFromRepositoryVnic(const QString &component, const QString &destination);

    bool getSecurityState(QString &state);
    bool getFirmwareVersion(int &generation, float &version);
    static bool getFirmwareVersionNoSession(int &generation, float &version);
    static bool isTpmAbsent();
    void initLibraryDebugLog();

    void setCredentials(const QString &user, const QString &password);
    void setOxaCertificate(const QString &certificate, const QString &key,
                           const QString &keyPassword);
    void setAppAccountPresent(bool present);
    void setAppAccountRemoved(bool removed);

    int detectOxa();
    bool isOxaDetected();
    bool isOxaSeven();
    int login();
    int loginLocalChannel();
    int loginVnic();
    bool checkAppAccount(bool recheck);
    bool recheckAppAccount();
    void setLogvaultAuthToken();

    int executeBlobCommand(const QString &commandLine, QString &out);
    static bool parseBlobCommand(const QString &commandLine, QString &nameSpace, QString &key,
                                 QString &file);
    int blobList(BLIF::Channel *channel, const QString &commandLine, QString &out);
    int blobDelete(BLIF::Channel *channel, const QString &commandLine);
    int blobRead(BLIF::Channel *channel, const QString &commandLine);
    int blobWrite(BLIF::Channel *channel, const QString &commandLine);
    // The agent's own callers: values already parsed, so a path holding
    // blanks or option texts stays one value.
    int blobDelete(BLIF::Channel *channel, const QString &nameSpace, const QString &key);
    int blobRead(BLIF::Channel *channel, const QString &nameSpace, const QString &key,
                 const QString &file);
    int blobWrite(BLIF::Channel *channel, const QString &nameSpace, const QString &key,
                  const QString &file);

    int oxaType() const { return m_oxaType; }
    bool oxaDetected() const { return m_oxaDetected; }
    // The security state the detection reported (0: none), read without a
    // session: 3 is the standard state.
    int detectedSecurityState() const { return m_detectedSecurityState; }
    bool loginFailed() const { return m_loginFailed; }
    bool appAccountExists() const { return m_appAccountExists; }
    bool isSessionValid() const { return !m_loginFailed; }
    // The code of the last login (-1 before any).
    int lastLoginCode() const { return m_lastLoginCode; }
    const vrsrv::HttpResponse &response() const { return m_response; }
    // Path of the marker of an application account the BMC found inactive.
    static QString appAccountExpiryMarkerPath();

private:
    int loginOnce();
    int mapLibraryError(int code) const;
    // The answer body as text; the library's copy is released.
    QString takeBody();
    // Judges the answer of a resource call and hands out its body.
    int judgeBody(const QString &operation, QString &out);
    void logHttpStatus();
    int relogin();
    // Points the client at the virtual NIC and logs the outcome.
    void useVnicServer();

    vrsrv::HttpResponse m_response;
    bool m_keepBodyBytes = false;
    // The body of the last call was judged and left for takeBodyBytes().
    bool m_bodyBytesKept = false;
    vrsrv::HeaderList m_extraHeaders;
    QString m_user;
    QString m_password;
    QString m_certificate;
    QString m_key;
    QString m_keyPassword;
    bool m_isRedfish;
    BLIF::Channel *mp_channel;
    bool m_appAccountExists;
    // Read without the REST lock once detected (a detection made stays made).
    std::atomic<int> m_oxaType;
    std::atomic<bool> m_oxaDetected;
    std::atomic<int> m_detectedSecurityState{0};
    bool m_loginFailed;
    // Logins use the certificate and nothing else: no application token,
    // no user name and password.
    bool m_certificateOnly;
    int m_lastLoginCode;
};
