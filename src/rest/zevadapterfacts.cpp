// CRestAdapter: what the BMC tells about itself (date and time, managing
// party, security state, certificate login, task queue), the advice for a
// BMC that cannot be reached, and its virtual media.
#include "zevadapter.h"

#include "kivconstants.h"
#include "redfishlib.h"
#include "vrsrv/returncodes.h"

#include <QFile>

namespace {

// Asks the BMC for single facts and turns its answers into plain values for the callers, most of
// them through getResource. The virtual media calls first find the device for a media type,
// remember its link and then read or patch it. Questions about the managing party go through
// readServiceRoot, which shares one answer while a hold is active. diagnoseFailure works from what
// earlier calls left behind, such as the HTTP status, the login code and the lock state, picks one
// piece of advice and prints it once per adapter.
const char kBusyText[] = "Maximum number of connections are already established";
const char kQuarryName[] = "VRN Quarry";
const char kMinimumFirmware[] = "2.30";
// A walk reads at most this many resources: a BMC that lists thousands of
// members (each read retried) would hold the caller for hours.
constexpr int kMaxWalkReads = 256;

const char kAdviceCommunication[] =
    "Communication to Oxa failed. If Oxa is configured in any of the higher security modes, then "
    "use kiv -set oxausername=<username> oxapassword=<password> to set the Oxa credentials. If Oxa "
    "is in CAC mode, then use kiv -addcertificate <path_to_certificate_file> to set the "
    "certificate details";
const char kAdviceExpired[] =
    "App account is expired in Oxa due to inactivity. KIV application requires app account or Oxa "
    "credentials to communicate to Oxa via virtual NIC (VNIC). Use kiv appaccount create -u "
    "<username> -p <password> to reactivate app account or use kiv -set oxausername=<username> "
    "oxapassword=<password> to set the Oxa credentials. If Oxa is in CAC mode, then use kiv "
    "-addcertificate <path_to_certificate_file> to set the certificate details";
const char kAdviceVnic[] =
    "Oxa has been configured in one of the high security modes. KIV application uses virtual NIC "
    "(VNIC) to communicate with Oxa. Virtual NIC requires app account or Oxa credentials to "
    "communicate to Oxa. Use kiv appaccount create -u <username> -p <password> to create app "
    "account. Use kiv -set oxausername=<username> oxapassword=<password> to set the Oxa "
    "credentials. If Oxa is in CAC mode, then use kiv -addcertificate "
    "<path_to_certificate_file> to set the certificate details";
// The standard state of a type-7 BMC takes credentials; an app account is
// what the higher states add.
const char kAdviceStandard[] =
    "Oxa is in SecureStandard mode. KIV application uses virtual NIC (VNIC) to communicate with "
    "Oxa, which requires Oxa credentials. Use kiv -set oxausername=<username> "
    "oxapassword=<password> to set the Oxa credentials. If Oxa is in CAC mode, then use kiv "
    "-addcertificate <path_to_certificate_file> to set the certificate details";
const char kAdviceStateUnknown[] =
    "The security state of Oxa could not be read. KIV application uses virtual NIC (VNIC) to "
    "communicate with Oxa. In the standard state (SecureStandard) Oxa requires Oxa credentials: "
    "use kiv -set oxausername=<username> oxapassword=<password> to set them. In a high security "
    "mode (FIPS, CNSA) Oxa requires an app account or Oxa credentials: use kiv appaccount create "
    "-u <username> -p <password> to create an app account. If Oxa is in CAC mode, then use kiv "
    "-addcertificate <path_to_certificate_file> to set the certificate details";
// QString::arg replaces every occurrence of the lowest-numbered marker, so a single arg("2.30")
// fills both places: "less than v2.30" and "to v2.30 or higher".
const char kAdviceFirmware[] =
    "Current Oxa version is less than v%1. Upgrade Oxa firmware to v%1 or higher";
const char kAdviceDriver[] = "Oxa Channel Interface Driver is not installed; KIV cannot function "
                             "with out Oxa Channel Interface Driver";
const char kAdviceVersion[] =
    "Unable to read Oxa version details. Ensure that Oxa version is v%1 or higher";
const char kAdviceHigherMode[] =
    "Oxa is in a higher security mode. KIV needs credentials to communicate with Oxa. Use kiv -set "
    "oxausername=<username> oxapassword=<password> to set the Oxa credentials. If Oxa is in CAC "
    "mode, then use kiv -addcertificate <path_to_certificate_file> to set the certificate details";

// A flag of a BMC answer: a boolean, or the text "true". A JSON null reads
// as the text "null", which the record's own conversion would call true.
bool flagMember(const CHIntent &record, const QString &name)
{
    // A real boolean is taken as it is. Other kinds are read as text, and only "true" in any
    // letter case counts, so "True" gives true, while "null", "1" or a missing member gives false.
    bool ok = false;
    if (record.memberKind(name) == CHIntent::BoolMember)
        return record.getBool(name, ok);
    const QString text = record.getString(name, ok);
    return ok && text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// A null record and a missing member both give an empty text, so chains of optional members need
// no tests in between.
QString textMember(const HSharedPtr &record, const char *name)
{
    bool ok = false;
    const QString text = record ? record->getString(QLatin1String(name), ok) : QString();
    return ok ? text : QString();
}

// The members of a collection as a list, also when the answer held one.
HIntentList membersOf(const HSharedPtr &collection)
{
    bool ok = false;
    // Without "Members" there is nothing to convert; the read below then
    // gives an empty list.
    (void)collection->convertMemberToList(QStringLiteral("Members"));
    // The conversion above has changed the collection itself, so a single object now reads as a
    // list of one. The collection must not be null here.
    return collection->getHIntentList(QStringLiteral("Members"), ok);
}

// The managing parties of the service root: true when an "ExternalManager"
// text holds the name; every matching entry logs the line.
bool managedBy(CRestAdapter &adapter, const QString &name, const QString &line)
{
    // Goes through readServiceRoot, so several such questions asked during a hold cost one
    // request. Any gap on the way, be it a failed read or a missing "Oem", "Vrn" or "Manager",
    // means false.
    HSharedPtr root;
    if (adapter.readServiceRoot(root) != 0 || !root)
        return false;
    bool ok = false;
    const HSharedPtr oem = root->getHIntent(QStringLiteral("Oem"), ok);
    if (!ok || !oem)
        return false;
    const HSharedPtr vrn = oem->getHIntent(QStringLiteral("Vrn"), ok);
    if (!ok || !vrn)
        return false;
    const HIntentList managers = vrn->getHIntentList(QStringLiteral("Manager"), ok);
    if (!ok)
        return false;
    bool matched = false;
    for (const HSharedPtr &entry : managers) {
        // The name may stand anywhere in the text and in any letter case. An entry without the
        // member gives an empty text, which does not match.
        if (textMember(entry, "ExternalManager").contains(name, Qt::CaseInsensitive)) {
            ZEV_LOG(CLogger::INFO, line, 0);
            matched = true;
        }
    }
    return matched;
}

} // namespace

// ---- virtual media -------------------------------------------------------------

int CRestAdapter::findVirtualMediaDevice(QString &uri, const QString &mediaType, QString &etag)
{
    // The cache key is lower case, so "DVD" and "dvd" share one entry, in line with the
    // case-insensitive comparison of the media types below.
    const QString key = mediaType.toLower();
    const auto known = m_virtualMediaDevices.constFind(key);
    // A known device costs no request. etag is then left as the caller passed it, so it cannot be
    // relied on after this call.
    if (known != m_virtualMediaDevices.constEnd()) {
        uri = known.value();
        return 0;
    }
    HSharedPtr managers;
    int code = getResource(m_managersUri, managers, etag);
    if (code != 0)
        return code;
    // Starts at 1 because the managers collection has just been read; it counts towards
    // kMaxWalkReads like the linked resources.
    int reads = 1;
    int last = 0;
    // One read of a linked resource; false when the walk must skip it.
    auto read = [&](const QString &link, HSharedPtr &out) {
        // An empty link or a used-up budget skips the resource without touching last, so neither
        // of them appears as a read error in the result.
        if (link.isEmpty() || reads >= kMaxWalkReads)
            return false;
        ++reads;
        // last holds the code of the most recent read, not of the first failure. A later success
        // sets it back to 0.
        last = getResource(link, out, etag);
        return last == 0;
    };
    // Walks from manager to its virtual media collection to the devices in it. An unreadable
    // resource is skipped and the search goes on, so one broken entry does not hide a device
    // behind it.
    for (const HSharedPtr &entry : membersOf(managers)) {
        HSharedPtr manager;
        if (!read(textMember(entry, "@odata.id"), manager))
            continue;
        bool ok = false;
        const HSharedPtr media = manager->getHIntent(QStringLiteral("VirtualMedia"), ok);
        HSharedPtr collection;
        // Here media may be null even when ok is true; textMember then gives an empty link and
        // read turns it down.
        if (!ok || !read(textMember(media, "@odata.id"), collection))
            continue;
        for (const HSharedPtr &item : membersOf(collection)) {
            const QString link = textMember(item, "@odata.id");
            HSharedPtr device;
            if (!read(link, device))
                continue;
            const QStringList types = device->getStringList(QStringLiteral("MediaTypes"), ok);
            if (ok && types.contains(mediaType, Qt::CaseInsensitive)) {
                // Only a device that was read and matches enters the cache, so a failed search is
                // tried again on the next call.
                m_virtualMediaDevices.insert(key, link);
                uri = link;
                return 0;
            }
        }
    }
    // Nothing matched. If the most recent read failed, its code is returned, otherwise 1. Example:
    // the first manager fails with 7 and the second reads well but has no match; last is 0 again
    // and the result is 1.
    return last != 0 ? last : 1;
}

int CRestAdapter::getVirtualMediaUri(QString &uri, const QString &mediaType)
{
    QString etag;
    return findVirtualMediaDevice(uri, mediaType, etag);
}

// Returns false also when the device was not found or could not be read, so false does not prove
// that the drive is empty. etag comes from the device's own read, as the search keeps its own.
bool CRestAdapter::isVirtualMediaInserted(const QString &mediaType, QString &etag)
{
    QString uri;
    const int found = getVirtualMediaUri(uri, mediaType);
    ZEV_LOG(CLogger::INFO, QStringLiteral("Virtual Media path:%1").arg(uri), 0);
    if (found != 0 || uri.isEmpty()) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Unable to get Virtual Media path"), 0);
        return false;
    }
    HSharedPtr device;
    const int code = getResource(uri, device, etag);
    if (code != 0) {
        ZEV_LOG(CLogger::INFO,
                QStringLiteral("GET REST call error code = %1 for %2").arg(code).arg(uri), 0);
        return false;
    }
    const bool inserted = flagMember(*device, QStringLiteral("Inserted"));
    ZEV_LOG(CLogger::INFO,
            QStringLiteral("Oxa Virtual media is mounted :%1")
                .arg(inserted ? QStringLiteral("YES") : QStringLiteral("NO")),
            0);
    return inserted;
}

bool CRestAdapter::isVirtualMediaInserted(const QString &mediaType)
{
    QString etag;
    return isVirtualMediaInserted(mediaType, etag);
}

// Attaches an image by patching the device's "Image" member. Whatever kept the device from being
// found, the result is 1; the code of the search is not passed on.
int CRestAdapter::insertVirtualMedia(const QString &imageUrl, const QString &mediaType,
                                     QString &etag)
{
    QString uri;
    const int found = getVirtualMediaUri(uri, mediaType);
    ZEV_LOG(CLogger::INFO, QStringLiteral("Virtual Media path:%1").arg(uri), 0);
    if (found != 0 || uri.isEmpty()) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Not able to retreive the virtual media path"), 0);
        return 1;
    }
    CHIntent body;
    body.setString(QStringLiteral("Image"), imageUrl);
    // Only a DVD gets the extra part, which leaves the body as Image plus Oem, holding the member
    // named by m_oemName with BootOnNextServerReset false. Other media types send Image alone.
    if (mediaType.compare(QLatin1String("DVD"), Qt::CaseInsensitive) == 0) {
        CHIntent maker;
        maker.setBool(QStringLiteral("BootOnNextServerReset"), false);
        CHIntent oem;
        oem.setHIntent(m_oemName, &maker, false);
        body.setHIntent(QStringLiteral("Oem"), &oem, false);
    }
    QString response;
    const int code = perform(QString(KIVConst::OP_RAWPATCH), uri, response, etag, body);
    // Code 21 alone is not specific enough, so the text of the answer decides: with the busy
    // message it becomes 29, which lets the caller tell "all connections taken" from other
    // failures.
    if (code == 21 && response.contains(QLatin1String(kBusyText), Qt::CaseInsensitive))
        return 29;
    return code;
}

int CRestAdapter::ejectVirtualMedia(const QString &mediaType)
{
    QString uri;
    const int found = getVirtualMediaUri(uri, mediaType);
    ZEV_LOG(CLogger::INFO, QStringLiteral("Virtual Media path:%1").arg(uri), 0);
    if (found != 0 || uri.isEmpty()) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Not able to retreive the virtual media path"), 0);
        return 1;
    }
    // Ejecting means setting Image to a JSON null. The body is parsed from text because setString
    // would send a string instead.
    const HSharedPtr body = CHIntent::fromJsonText(QStringLiteral("{\"Image\":null}"));
    QString response, etag;
    const int code = perform(QString(KIVConst::OP_RAWPATCH), uri, response, etag, body);
    ZEV_LOG(CLogger::INFO, QStringLiteral("ret:%1").arg(code), 0);
    return code;
}

// The flag has no effect; this overload behaves exactly like the one without it.
int CRestAdapter::ejectVirtualMedia(const QString &mediaType, bool)
{
    return ejectVirtualMedia(mediaType);
}

// ---- facts -----------------------------------------------------------------------

QString CRestAdapter::getOxaDateTime(QString &etag)
{
    HSharedPtr resource;
    // The state layer reads up to three times with its own pauses: one
    // attempt each keeps the whole wait within those pauses.
    const bool single = m_singleAttempt;
    m_singleAttempt = true;
    const int code = getResource(m_dateTimeUri, resource, etag);
    // The former value is put back instead of false, so a caller that had already asked for single
    // attempts keeps that setting.
    m_singleAttempt = single;
    if (code != 0 || !resource) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Unable to get OXA Time at this moment."), 0);
        return QString();
    }
    // An answer without "DateTime" gives an empty text, the same as a failed read, so callers need
    // one test only.
    return textMember(resource, "DateTime");
}

bool CRestAdapter::testConnection(QString &etag)
{
    HSharedPtr managers;
    // The managers collection serves as the probe: its content is ignored and only the success of
    // the read counts.
    return getResource(m_managersUri, managers, etag) == 0;
}

bool CRestAdapter::testConnection()
{
    QString etag;
    return testConnection(etag);
}

// Holds are counted, so they may nest. Each one needs its own releaseServiceRoot, or the kept
// answer stays in use after it is out of date.
void CRestAdapter::holdServiceRoot()
{
    ++m_serviceRootHolds;
}

void CRestAdapter::releaseServiceRoot()
{
    // A release without a hold is ignored and cannot make the count negative. With two holds the
    // first release goes from 2 to 1 and keeps the answer; the second reaches 0 and drops it.
    if (m_serviceRootHolds > 0 && --m_serviceRootHolds == 0)
        m_heldServiceRoot.reset();
}

int CRestAdapter::readServiceRoot(HSharedPtr &root)
{
    if (m_serviceRootHolds > 0 && m_heldServiceRoot) {
        // The caller gets the kept object itself, not a copy, so a change made to it would be seen
        // by the other readers during the hold.
        root = m_heldServiceRoot;
        return 0;
    }
    QString etag;
    const int code = getResource(QString::fromLatin1(SERVICE_ROOT_URI), root, etag);
    // Only a successful, non-null answer is kept, so a failed read is tried again even within the
    // hold. Without a hold nothing is stored and each call asks the BMC.
    if (code == 0 && root && m_serviceRootHolds > 0)
        m_heldServiceRoot = root;
    return code;
}

bool CRestAdapter::isManagedByCloudConsole()
{
    return managedBy(*this, QString(KIVConst::CLOUD_CONSOLE_NAME),
                     QStringLiteral("Server Managed by SKC"));
}

bool CRestAdapter::isManagedByQuarry()
{
    return managedBy(*this, QLatin1String(kQuarryName), QStringLiteral("Server Managed by Quarry"));
}

// state is assigned only on success; on the error returns it keeps the caller's value. Seven uses
// REST, the others use the library's own query, and both helpers return true for failure.
int CRestAdapter::getSecurityState(QString &state)
{
    if (!isOxaDetected()) {
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral(
                    "Oxa version could not be detected. Failed to determine security state."),
                0);
        return 1;
    }
    QString found;
    if (!isOxaSeven()) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Fetching the security state for Oxa 5/6.."), 0);
        // Comes before the test of m_redfishlib, because the query below goes through that object
        // and needs it in place.
        ensureSession();
        bool none = true;
        if (!m_redfishlib) {
            ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to initialize m_redfishlib object"), 0);
        } else if (lock() != 0) {
            // The status command is a channel exchange like any other.
            ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to lock oxarest.lock"), 0);
        } else {
            // none starts as true, so a missing library object or a failed lock ends in the common
            // error branch. unlock stands in the only branch where lock succeeded.
            none = m_redfishlib->getSecurityState(found);
            unlock();
        }
        if (none) {
            ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to fetch security state for Oxa 5/6."),
                    0);
            ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to determine oxa security state."), 0);
            return 1;
        }
    } else if (getSecurityStateOverRest(found)) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to determine oxa security state."), 0);
        return 1;
    }
    state = found;
    ZEV_LOG(CLogger::INFO, QStringLiteral("security state is %1").arg(state), 7);
    return 0;
}

bool CRestAdapter::getSecurityStateOverRest(QString &state)
{
    HSharedPtr resource;
    QString etag;
    // The return value is reversed compared with most checks here: true means that the state could
    // not be read.
    if (getResource(QString::fromLatin1(SECURITY_SERVICE_URI), resource, etag) != 0)
        return true;
    bool ok = false;
    const QString text = resource->getString(KIVConst::KEY_SECURITY_STATE, ok);
    if (!ok)
        return true;
    static const char *const kStates[] = {"SecureStandard", "FIPS", "CNSA"};
    // The names are looked for inside the answer, so extra text around them or other letter case
    // does not matter. state receives the spelling from the table, which the callers compare
    // against.
    for (const char *name : kStates) {
        if (text.contains(QLatin1String(name), Qt::CaseInsensitive)) {
            state = QLatin1String(name);
            ZEV_LOG(CLogger::INFO, QStringLiteral("Oxa is in %1 mode").arg(state), 0);
            return false;
        }
    }
    ZEV_LOG(CLogger::INFO,
            QStringLiteral("Oxa type could not be detected. Security State in Oxa is unknown"), 0);
    // An answer with an unknown state is still a successful read: the result is false and the
    // state "None". diagnoseFailure treats that like a state that could not be read.
    state = QStringLiteral("None");
    return false;
}

int CRestAdapter::getCacSettings(bool &certificateLogin, bool &strictCac)
{
    HSharedPtr resource;
    QString etag;
    const int code =
        getResource(QString::fromLatin1(CERTIFICATE_AUTHENTICATION_URI), resource, etag);
    // On failure neither flag is assigned, so the caller must not use them unless the result is 0.
    if (code != 0)
        return code;
    // flagMember makes a missing or null member count as switched off.
    certificateLogin = flagMember(*resource, QStringLiteral("CertificateLoginEnabled"));
    strictCac = flagMember(*resource, QStringLiteral("StrictCACModeEnabled"));
    ZEV_LOG(CLogger::INFO,
            QStringLiteral("isCertificateLoginEnabled is - %1 and isStrictCACModeEnabled is - %2")
                .arg(certificateLogin ? 1 : 0)
                .arg(strictCac ? 1 : 0),
            0);
    return 0;
}

int CRestAdapter::getTaskQueue(CHIntent &record, QString &etag)
{
    // Skipping counts as success: the result is 0 and record is unchanged, so 0 alone does not
    // prove that a queue was read.
    if (!m_isRedfish) {
        ZEV_LOG(CLogger::INFO,
                QStringLiteral("Skip reading Oxa Task Queue as system is not a Mk10 system"), 0);
        return 0;
    }
    // The answer goes into a local object first, so a failed or partial read does not alter the
    // caller's record.
    CHIntent queue(QStringLiteral("COXATaskQueueNS"));
    const int code = getNamespace(QString(KIVConst::NS_UPDATETASKQUEUE), queue, etag);
    if (code == 0)
        record = queue;
    else
        ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to get data from oxa task queue name space"),
                0);
    return code;
}

// ---- advice ----------------------------------------------------------------------

namespace {

// A stored client certificate or key that cannot be read explains a failed
// login better than any guess about the channel; "" when both read.
QString unreadableCertificateAdvice(const QString &certificate, const QString &key)
{
    // With no certificate stored there is nothing to test, whatever the key path holds.
    if (certificate.isEmpty())
        return QString();
    for (const QString &path : {certificate, key}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("The stored Oxa client certificate file %1 cannot be read (%2). "
                                  "Store the certificate again with kiv -addcertificate.")
                .arg(path, file.errorString());
    }
    return QString();
}

} // namespace

int CRestAdapter::lastHttpStatus() const
{
    // Without a library object the status is 0, the same value diagnoseFailure takes to mean that
    // no HTTP answer arrived.
    return m_redfishlib ? int(m_redfishlib->response().statusCode) : 0;
}

// Picks the first explanation that fits and prints it. The order of the branches is the logic:
// findings already at hand come first, and questions that need the BMC again come late.
void CRestAdapter::diagnoseFailure()
{
    // One piece of advice per adapter is enough; later failures mostly repeat the cause of the
    // first and return here.
    if (m_diagnosisShown)
        return;
    QString advice;
    // Credentials help only when the BMC refused them: a REST service that
    // failed (5xx, an answer the agent cannot use, or none after a good
    // login) says so with its code.
    const int http = lastHttpStatus();
    // Needs both a good login code and a session that is still valid. Only then can a missing
    // answer be blamed on the REST service and not on the credentials.
    const bool loggedIn =
        m_redfishlib && m_redfishlib->lastLoginCode() == 0 && m_redfishlib->isSessionValid();
    // A login or call that timed out, or whose connection ended without an
    // answer, says nothing about the credentials.
    const auto silent = [](int code) {
        return code == VRSRV_RC_Timeout || code == VRSRV_RC_IOError || code == VRSRV_RC_EndOfFile;
    };
    // Counts only without an HTTP status. The login's own code is tested always, the code of the
    // last response only if the last call failed, since otherwise it says nothing about this
    // failure.
    const bool noAnswer = http == 0 && m_redfishlib &&
                          (silent(m_redfishlib->lastLoginCode()) ||
                           (m_lastCallFailed && silent(m_redfishlib->response().resultCode)));
    // Examples for a failed call: 503 is the service's fault, and so is 200, where an answer came
    // but was of no use. 401 is not, so the advice about credentials further down can apply.
    // Status 0 counts only after a good login or with one of the silent codes.
    const bool restFailed =
        noAnswer || (m_lastCallFailed &&
                     (http >= 500 || (http >= 200 && http < 300) || (http == 0 && loggedIn)));
    if (lockWaitTimedOut()) {
        // Every question below would wait for the same holder again.
        const qint64 holder = lockHolderPid();
        // A holder that cannot be determined is shown as "unknown"; only a positive process number
        // is printed.
        advice = QStringLiteral("The BMC REST lock is held by process %1")
                     .arg(holder > 0 ? QString::number(holder) : QStringLiteral("unknown"));
    } else if (m_unusableStatus >= 0) {
        // The BMC answered: neither credentials nor the channel are at fault.
        advice = QStringLiteral("BMC answer unusable (HTTP %1)").arg(m_unusableStatus);
    } else if (!(advice = unreadableCertificateAdvice(m_certificatePath, m_privateKeyPath))
                    .isEmpty()) {
        ZEV_LOG(CLogger::ERROR, advice, 0);
    } else if (m_libraryReady && !isOxaDetected()) {
        // m_libraryReady is tested first, so a BMC that was not detected is blamed on
        // communication only when the library itself was ready.
        advice = QLatin1String(kAdviceCommunication);
    } else if (restFailed) {
        advice = http == 0
                     ? QStringLiteral("The BMC's REST service did not answer (no answer)")
                     : QStringLiteral("The BMC's REST service did not answer (HTTP %1)").arg(http);
        ZEV_LOG(CLogger::ERROR, advice, 0);
    } else if (isOxaSeven()) {
        // Which case applies is the security state's: the standard state
        // takes credentials, the high ones an app account too. Without a
        // session (the usual reason for this advice) it cannot be read, and
        // the advice says so instead of naming a mode.
        const auto state = [this] {
            // A state the library has already detected is used without a request: 3 means
            // SecureStandard, and other positive values become "High". Only 0 or less leads to the
            // REST query, whose failure gives an empty text.
            const int detected = m_redfishlib ? m_redfishlib->detectedSecurityState() : 0;
            if (detected > 0)
                return QString(detected == 3 ? QStringLiteral("SecureStandard")
                                             : QStringLiteral("High"));
            QString text;
            return getSecurityStateOverRest(text) ? QString() : text;
        };
        QString current;
        // The marker file is tested before state() is called, so an expired app account is
        // reported without asking the BMC.
        if (QFile::exists(CRedfishLib::appAccountExpiryMarkerPath()))
            advice = QLatin1String(kAdviceExpired);
        else if ((current = state())
                     .compare(QLatin1String("SecureStandard"), Qt::CaseInsensitive) == 0)
            advice = QLatin1String(kAdviceStandard);
        else if (current.isEmpty() || current == QLatin1String("None"))
            advice = QLatin1String(kAdviceStateUnknown);
        else
            advice = QLatin1String(kAdviceVnic);
    } else if (checkMinimumFirmware() == 25) {
        // From here on the BMC is not of the seventh kind. The firmware, the driver and an unread
        // version are ruled out before the security state is asked for.
        advice = QString::fromLatin1(kAdviceFirmware).arg(QLatin1String(kMinimumFirmware));
    } else if (!CGlobal::isOxaDriverLoaded()) {
        advice = QLatin1String(kAdviceDriver);
    } else if (!m_isRedfish) {
        advice = QString::fromLatin1(kAdviceVersion).arg(QLatin1String(kMinimumFirmware));
    } else {
        QString state;
        // Any state other than "Production" calls for credentials. If the state cannot be read, or
        // is "Production", the general communication advice is all that can be said.
        if (getSecurityState(state) == 0 &&
            state.compare(QLatin1String("Production"), Qt::CaseInsensitive) != 0) {
            advice = QLatin1String(kAdviceHigherMode);
            ZEV_LOG(CLogger::INFO, advice, 7);
        } else {
            advice = QLatin1String(kAdviceCommunication);
        }
    }
    // Set just before printing, after the branches have run, so each way through the chain counts
    // as the one diagnosis of this adapter.
    m_diagnosisShown = true;
    CGlobal::print(advice, true);
}
