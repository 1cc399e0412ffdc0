/*
 * Detects the BMC type and creates, removes and reactivates the host application's account,
 * turning library codes into the class's own results. Each account operation takes the ChainLock
 * and builds an Identity; create and removal then ask whether the TPM holds a token, and that
 * answer picks the path. Removal without a token goes through removeAccountOnlyOnBmc, which needs
 * a user's login. Detection takes no lock. The two flags add detail to a plain failure code and
 * belong to the object that ran the operation.
 */
#include "oxaseven.h"

#include "global.h"
#include "logger.h"
#include "redfishlib.h"
#include "zevadapter.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/detectoxa.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/string.h"
#include "vrsrv/vnic.h"

#include <QByteArray>
#include <QFile>

#include <cstring>
#include <utility>
#include <vector>

namespace VNIC = Oxa::VNIC;

#define OXA_LOG(level, message) KIV_LOG_AS(COxaSeven::LOG_SOURCE, level, message, 0)

namespace {

// The library's code for a virtual NIC that could not be reached.
const int32_t VNIC_NOT_REACHABLE = -50;

// The length is in encoded bytes, not characters: a one-letter name "é" arrives as two UTF-8 bytes
// and passes 2. A null array is fine, since Qt still gives a valid pointer with size 0.
vrsrv::String ownedText(const QByteArray &bytes)
{
    vrsrv::String text;
    text.copyFrom(bytes.constData(), uint32_t(bytes.size()));
    return text;
}

// The fixed identity of the host application, as the session uses it.
struct Identity {
    // Each operation builds one Identity and uses it for all its library calls, so the token check
    // and the change that follows work on the same id.
    Identity()
        : id(ownedText(CRedfishLib::applicationId().toUtf8())),
          name(ownedText(QByteArray(CRedfishLib::hostApplicationName()))),
          secret(ownedText(CRedfishLib::applicationSecret().toUtf8()))
    {
    }
    vrsrv::String id;
    vrsrv::String name;
    vrsrv::String secret;
};

QString errorLine(const char *operation, int code)
{
    return QStringLiteral("Error value from %1 is : %2 and error name is: %3")
        .arg(QLatin1String(operation))
        .arg(code)
        .arg(QString::fromLatin1(redfish::Client::GetErrorText(code)));
}

// The account operations change the token chain: they hold the REST lock
// of the program directory like every login does, shared with any adapter
// of this process.
class ChainLock
{
public:
    // A failed lock does not throw. The object exists all the same, so callers must test held()
    // before they touch an account.
    ChainLock() : m_adapter(CGlobal::applicationDirPath(), false, true)
    {
        m_held = m_adapter.lock() == 0;
        if (!m_held)
            OXA_LOG(CLogger::ERROR, QStringLiteral("Unable to lock oxarest.lock"));
    }
    // Unlocks only what the constructor locked. This body runs before m_adapter is destroyed, so
    // the adapter is still usable here.
    ~ChainLock()
    {
        if (m_held)
            m_adapter.unlock();
    }
    // A copy would unlock the same hold twice.
    ChainLock(const ChainLock &) = delete;
    ChainLock &operator=(const ChainLock &) = delete;
    bool held() const { return m_held; }

private:
    CRestAdapter m_adapter;
    bool m_held;
};

// 0 when a token is stored (exists says which); the failure is logged.
int readyAndTokenState(const Identity &identity, bool &exists)
{
    // exists means something only when 0 is returned: if ReadyToUse fails it is not even written.
    int code = VNIC::ReadyToUse();
    if (code != 0) {
        OXA_LOG(CLogger::ERROR, errorLine("ReadyToUse", code));
        return 1;
    }
    exists = false;
    code = VNIC::AppIdExistsInTPM(identity.id, exists);
    if (code != 0) {
        OXA_LOG(CLogger::ERROR, errorLine("AppIdExistsInTPM", code));
        return 1;
    }
    return 0;
}

// The BMC's own comparison of host-app ids: their last four characters.
bool sameTail(const vrsrv::String &a, const vrsrv::String &b)
{
    // The length tests come first because they keep the pointer arithmetic inside both texts.
    // "host-12AB" and "other-12AB" match; an id of three characters matches nothing, not even
    // itself. The comparison is case-sensitive.
    return a.length() >= 4 && b.length() >= 4 &&
           std::memcmp(a.data() + a.length() - 4, b.data() + b.length() - 4, 4) == 0;
}

// An account the BMC made for this host while its token never reached the
// TPM would block every later create. The create counts any account whose
// id ends like this host's; only one under this host's name is this host's
// to remove. onlyOnBmc tells that the BMC still holds it after a failure.
int removeAccountOnlyOnBmc(const vrsrv::String &id, const vrsrv::String &name,
                           const VNIC::AppLoginInfo &login, bool &onlyOnBmc)
{
    std::vector<std::pair<vrsrv::String, vrsrv::String>> listed;
    int code = VNIC::GetAppIdsFromOXA(id, name, login, listed);
    if (code != 0) {
        OXA_LOG(CLogger::ERROR, errorLine("GetAppIdsFromOXA", code));
        return COxaSeven::FAILURE;
    }
    // The loop does not stop at the first match, since several accounts can share the tail. If the
    // first matching one has another name and a later one has this host's name, ours still ends up
    // true.
    bool sameId = false, ours = false;
    for (const auto &account : listed) {
        if (!sameTail(account.first, id))
            continue;
        sameId = true;
        ours = ours || account.second.equals(name);
    }
    // No account with this tail means there is nothing to remove, which is reported apart from a
    // failure.
    if (!sameId)
        return COxaSeven::ACCOUNT_ABSENT;
    if (!ours) {
        OXA_LOG(CLogger::ERROR,
                QStringLiteral("Oxa holds an app account whose id ends like this host's under "
                               "another name; it is not removed."));
        return COxaSeven::FAILURE;
    }
    OXA_LOG(CLogger::INFO, QStringLiteral("App account exists in Oxa only."));
    code = VNIC::RemoveAppTokenOXA(id, name, login);
    // onlyOnBmc is set here and nowhere else in this function. When the listing fails it keeps the
    // caller's value, because nothing is known about the account then.
    if (code != 0) {
        OXA_LOG(CLogger::ERROR, errorLine("RemoveAppTokenOXA", code));
        onlyOnBmc = true;
        return COxaSeven::ACCOUNT_KEPT_BY_BMC;
    }
    OXA_LOG(CLogger::INFO, QStringLiteral("Removal of app account  successfull"));
    return COxaSeven::SUCCESS;
}

} // namespace

COxaSeven::COxaSeven()
{
    // Static because the library goes on using these bytes after this short-lived object is gone.
    static QByteArray path;
    static QByteArray title;
    CGlobal::getLogFilePath(CGlobal::m_logDir.path(), QStringLiteral("libvrsrv.debug"));
    // The library keeps the pointers, and may still use the old ones
    // while it closes the old file.
    QByteArray newPath =
        QFile::encodeName(CGlobal::m_logDir.filePath(CGlobal::m_libraryDebugLogPath));
    QByteArray newTitle = CGlobal::m_libraryDebugLogPath.toUtf8();
    DebugLogConfigure("KIV", newPath.constData(), newTitle.constData());
    // Swapping exchanges the buffers without moving their bytes, so the pointers just given to the
    // library stay valid inside the statics. The previous buffers now belong to the locals and are
    // freed when the constructor ends, after the library has switched over.
    path.swap(newPath);
    title.swap(newTitle);
}

COxaSeven::~COxaSeven() = default;

int COxaSeven::detectOxaType(uint32_t &oxaType)
{
    const Identity identity;
    int32_t type = 0;
    uint32_t securityState = 0;
    const int32_t code = UTIL::DetectOXA(identity.id, type, securityState);
    // Tested before the general failure so that the caller's type survives: with oxaType at 7,
    // code -50 leaves 7, while any other non-zero code sets it to 0.
    if (code == VNIC_NOT_REACHABLE) {
        OXA_LOG(CLogger::ERROR,
                QStringLiteral("Error value from DetectOXA is : %1 and error name is: %2")
                    .arg(code)
                    .arg(QString::fromLatin1(redfish::Client::GetErrorText(code))));
        return VNIC_UNREACHABLE;
    }
    if (code != 0) {
        oxaType = 0;
        OXA_LOG(CLogger::ERROR,
                QStringLiteral("Error value from DetectOXA is : %1 and error name is: %2")
                    .arg(code)
                    .arg(QString::fromLatin1(redfish::Client::GetErrorText(code))));
        return FAILURE;
    }
    OXA_LOG(CLogger::INFO, QStringLiteral("OxaType is %1").arg(type));
    oxaType = uint32_t(type);
    return SUCCESS;
}

int COxaSeven::createAppAccount(const QString &user, const QString &password, bool switchToVnic)
{
    // Taken before the token check, so that no other holder of this lock can create or remove the
    // account between the check and the change.
    ChainLock lock;
    if (!lock.held())
        return FAILURE;
    const Identity identity;
    bool exists = false;
    if (readyAndTokenState(identity, exists) != 0)
        return FAILURE;
    // This answer comes before the credentials are looked at, so a call with a null user still
    // gets ACCOUNT_EXISTS when a token is stored.
    if (exists) {
        OXA_LOG(CLogger::INFO, QStringLiteral("App account already exists."));
        return ACCOUNT_EXISTS;
    }
    OXA_LOG(CLogger::INFO, QStringLiteral("App account does not exist."));
    if (user.isNull() || password.isNull()) {
        OXA_LOG(CLogger::ERROR,
                QStringLiteral("User name or password is null. App account not created."));
        return FAILURE;
    }
    m_accountOnlyOnBmc = false;
    const int code =
        VNIC::GenerateAndSaveAppToken(identity.id, identity.name, identity.secret,
                                      ownedText(user.toUtf8()), ownedText(password.toUtf8()));
    if (code != 0) {
        OXA_LOG(CLogger::ERROR, errorLine("GenerateAndSaveAppToken", code));
        // Only this code shows that the BMC already has such an account. removeAppAccount with a
        // user and password is the call that can then reach it.
        m_accountOnlyOnBmc = code == VRSRV_RC_AppIdPresentInOxa;
        return FAILURE;
    }
    OXA_LOG(CLogger::INFO, QStringLiteral("Appaccount creation successful."));
    if (switchToVnic) {
        redfish::Client client;
        // The account and token exist by now, so a failed selection is logged and the call still
        // returns SUCCESS.
        const int selected = client.SetServerName("vnic:");
        if (selected != 0)
            OXA_LOG(CLogger::ERROR, errorLine("SetServerName", selected));
    }
    return SUCCESS;
}

int COxaSeven::removeAppAccount(const QString &user, const QString &password)
{
    // Cleared before the lock is tried, so an early failure does not show flags left by an earlier
    // call.
    m_accountOnlyOnBmc = m_tokenOnlyInTpm = false;
    ChainLock lock;
    if (!lock.held())
        return FAILURE;
    const Identity identity;
    bool exists = false;
    if (readyAndTokenState(identity, exists) != 0)
        return FAILURE;
    // Both parts are needed: a user without a password counts as no login at all.
    const bool withLogin = !user.isEmpty() && !password.isEmpty();
    VNIC::AppLoginInfo login;
    if (withLogin) {
        login.userName = ownedText(user.toUtf8());
        login.password = ownedText(password.toUtf8());
        login.useAppToken = false;
    }
    if (!exists) {
        OXA_LOG(CLogger::INFO, QStringLiteral("App account does not exist."));
        if (!withLogin)
            return ACCOUNT_ABSENT;
        return removeAccountOnlyOnBmc(identity.id, identity.name, login, m_accountOnlyOnBmc);
    }
    OXA_LOG(CLogger::INFO, QStringLiteral("App account exists."));
    int code = VNIC::RemoveAppToken(identity.id, identity.name, identity.secret);
    // The retry overwrites code, so the checks below judge the last attempt. Without a login the
    // first result stands and is logged further down.
    if (code != 0 && withLogin) {
        OXA_LOG(CLogger::ERROR, errorLine("RemoveAppToken", code));
        // The token's own login failed (an inactive account, say): the
        // user's login can still reach the account.
        code = VNIC::RemoveAppToken(identity.id, identity.name, login);
    }
    // Must come before the general check: this code is non-zero as well and would otherwise be
    // returned without the flag that explains it.
    if (code == VRSRV_RC_AppIdPresentInTpm) {
        OXA_LOG(CLogger::ERROR, QStringLiteral("The app account was removed from Oxa, but its "
                                               "token could not be removed from the TPM."));
        m_tokenOnlyInTpm = true;
        return FAILURE;
    }
    if (code != 0) {
        OXA_LOG(CLogger::ERROR, errorLine("RemoveAppToken", code));
        // Asks the TPM again instead of reusing exists, since the attempts above may have changed
        // it. A token still present gives ACCOUNT_KEPT_BY_BMC; a missing token or a failed lookup
        // gives plain FAILURE.
        bool kept = false;
        if (VNIC::AppIdExistsInTPM(identity.id, kept) == 0 && kept)
            return ACCOUNT_KEPT_BY_BMC;
        return FAILURE;
    }
    OXA_LOG(CLogger::INFO, QStringLiteral("Removal of app account  successfull"));
    return SUCCESS;
}

int COxaSeven::reactivateAppAccount(const QString &user, const QString &password)
{
    // The null test comes before the lock, so a useless call does not wait for it. This method
    // does not check for a stored token and leaves both flags as an earlier create or removal set
    // them.
    if (user.isNull() || password.isNull()) {
        OXA_LOG(CLogger::ERROR,
                QStringLiteral("User name or password is null. App account not created."));
        return FAILURE;
    }
    ChainLock lock;
    if (!lock.held())
        return FAILURE;
    const Identity identity;
    const int code =
        VNIC::ReactivateAppToken(identity.id, identity.name, identity.secret,
                                 ownedText(user.toUtf8()), ownedText(password.toUtf8()));
    if (code != 0) {
        OXA_LOG(CLogger::ERROR,
                QStringLiteral("Error value from ReactivateAppToken with Appid error : %1 and "
                               "error name is: %2")
                    .arg(code)
                    .arg(QString::fromLatin1(redfish::Client::GetErrorText(code))));
        return FAILURE;
    }
    OXA_LOG(CLogger::INFO, QStringLiteral("Appaccount creation successfull."));
    return SUCCESS;
}
