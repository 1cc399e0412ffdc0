// CRestAdapter: the product's namespaces and other resources by URI, their
// validated reads and whole-record writes, and single-member patches.
#include "zevadapter.h"

#include "global.h"
#include "kivconstants.h"
#include "kivdata.h"
#include "kivrebootoptions.h"
#include "redfishlib.h"
#include "state/tasksettingsns.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"

#include <QDir>

#include <cstring>
#include <utility>

namespace {

// Empty on purpose: namespaceUri answers an empty name with the product namespace's own URI, so
// passing this addresses the root record and not a child of it.
const QString kNoName;

} // namespace

// ---- URIs ------------------------------------------------------------------

QString CRestAdapter::namespaceUri(const QString &name, const QString &subResource) const
{
    // The server settings hang below the appliance URI; the other names handled here do not, and
    // for them subResource is ignored. The name is compared with exact case, unlike the
    // sub-resource and the URI endings below.
    if (name == KIVConst::NS_VRSERVERSETTINGS) {
        const QString &base = m_applianceNamespaceUri;
        if (subResource.isEmpty())
            return base;
        // Callers pass NS_QYTASKSETTINGS to mean the task settings below the server settings, but
        // the URI segment is NS_TASKSETTINGS. Other sub-resources go into the URI unchanged.
        const QString segment =
            subResource.compare(KIVConst::NS_QYTASKSETTINGS, Qt::CaseInsensitive) == 0
                ? QString(KIVConst::NS_TASKSETTINGS)
                : subResource;
        // The base decides the slash style, and the child URI copies it: a base ending in "X/"
        // plus "Y" gives "X/Y/", while "X" plus "Y" gives "X/Y". Mixing the two would yield a
        // doubled or a missing slash.
        if (base.endsWith(KIVConst::PATH_VRSERVERSETTINGS_SLASH, Qt::CaseInsensitive))
            return base + segment + QLatin1Char('/');
        return base + QLatin1Char('/') + segment;
    }
    // This resource has one fixed URI that depends on neither of the two base URIs.
    if (name == KIVConst::NS_UPDATETASKQUEUE)
        return QString::fromLatin1(UPDATE_TASK_QUEUE_URI);
    const QString &base = m_kivNamespaceUri;
    if (name.isEmpty())
        return base;
    if (base.endsWith(KIVConst::PATH_VRKIV_SLASH, Qt::CaseInsensitive))
        return base + name + QLatin1Char('/');
    return base + QLatin1Char('/') + name;
}

// ---- writes by URI -----------------------------------------------------------

int CRestAdapter::writeNamespace(const CHIntent &record, const QString &name,
                                 const QString &operation, QString &etag,
                                 const QString &subResource)
{
    const CHIntent copy(record);
    QString response;
    // The response text is dropped; a caller learns the outcome from the return code, 0 being
    // success, and from etag, which perform receives by reference.
    return perform(operation, namespaceUri(name, subResource), response, etag, copy);
}

// Takes a ready URI and sends the record as it is: the validation done by the named put methods
// does not happen on this path.
int CRestAdapter::putUri(const CHIntent &record, const QString &uri, QString &etag)
{
    QString response;
    return perform(QString(KIVConst::OP_RAWPUT), uri, response, etag, record);
}

// Like putUri, but as a PATCH, so the record needs to hold only the members to be changed.
int CRestAdapter::patchUri(const CHIntent &record, const QString &uri, QString &etag)
{
    QString response;
    return perform(QString(KIVConst::OP_RAWPATCH), uri, response, etag, record);
}

// ---- reads -------------------------------------------------------------------

bool CRestAdapter::isMistyped(const CHIntent &record, const QString &member,
                              CHIntent::MemberKind wanted, const QString &resource)
{
    const CHIntent::MemberKind found = record.memberKind(member);
    // A missing member is not a wrong one: it yields false and no log line. The record itself is
    // never altered here, so acting on a true result is up to the caller.
    if (found == CHIntent::NoMember || found == wanted)
        return false;
    ZEV_LOG(CLogger::WARN,
            QStringLiteral("Member %1 of %2 is %3 where %4 is expected: read as absent")
                .arg(member, resource, CHIntent::memberKindText(found),
                     CHIntent::memberKindText(wanted)),
            0);
    return true;
}

int CRestAdapter::getResource(const QString &uri, HSharedPtr &record, QString &etag)
{
    // Cleared before each read, so that a status seen afterwards belongs to this read. It stays -1
    // when perform fails with a code other than 20 or 23, which separates "no answer to judge"
    // from "an answer that could not be used".
    m_unusableStatus = -1;
    QString response;
    // The body is parsed from the bytes that came: a text copy of a large
    // body would cost twice its size beside them.
    struct KeptBytes {
        // Scope guard for m_keepBodyBytes: set on construction, cleared on every way out, an
        // exception included. Copying is deleted because a second guard on the same flag would
        // clear it too early.
        bool &flag;
        explicit KeptBytes(bool &f) : flag(f) { flag = true; }
        ~KeptBytes() { flag = false; }
        KeptBytes(const KeptBytes &) = delete;
        KeptBytes &operator=(const KeptBytes &) = delete;
    };
    int code;
    {
        // The inner block ends the guard right after the request, so requests made later run
        // without keeping their body bytes.
        const KeptBytes keep(m_keepBodyBytes);
        code = perform(QString(KIVConst::OP_RAWGET), uri, response, etag, CHIntent());
    }
    // An answer without a usable body: no content, or text without an
    // object (23) where a record is needed.
    const auto unusable = [&](int result) {
        // Notes the HTTP status for whoever asks later why the read failed, then hands the given
        // code back unchanged, so the callers below can return it in one step.
        const int status = m_redfishlib ? m_redfishlib->response().statusCode : 0;
        m_unusableStatus = status;
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("BMC answer unusable (HTTP %1) for %2").arg(status).arg(uri), 0);
        return result;
    };
    if (code == 20 || code == 23)
        return unusable(code);
    // Other failures pass through as they came and leave m_unusableStatus at -1.
    if (code != 0)
        return code;
    // Must follow a successful perform, since that call is what left the body in m_redfishlib.
    vrsrv::String bytes = m_redfishlib->takeBodyBytes();
    // The reader spends what it is given (the pages of a long string it
    // took out are dropped): the bytes must be our own.
    bytes.makeOwned();
    // Some answers carry text ahead of the object.
    const char *begin = bytes.data();
    const char *end = begin + bytes.length();
    // Parsing starts at the first brace: for the body 'OK {"a":1}' that is offset 3, and the three
    // characters before it are skipped. A body with no brace, an empty one included, counts as
    // unusable.
    const char *brace = static_cast<const char *>(std::memchr(begin, '{', bytes.length()));
    if (!brace)
        return unusable(1);
    // The callback lets the reader free the buffer through bytes. Since begin, end and brace all
    // point into that buffer, none of them may be used after this call.
    const HSharedPtr parsed =
        CHIntent::fromJsonBytes(brace, end, [&bytes] { bytes = vrsrv::String(); });
    if (!parsed)
        return unusable(1);
    // Assigned only once parsing has succeeded, so on every failure the caller's pointer keeps
    // what it held before.
    record = parsed;
    return 0;
}

int CRestAdapter::getUri(const QString &uri, HSharedPtr &record, QString &etag)
{
    return getResource(uri, record, etag);
}

int CRestAdapter::getNamespace(const QString &name, CHIntent &record, QString &etag,
                               const QString &subResource)
{
    HSharedPtr read;
    const int code = getResource(namespaceUri(name, subResource), read, etag);
    // The record is replaced as a whole or not at all; after a failed read the caller still has
    // its earlier contents. No validation happens here, that is left to the typed getters.
    if (code == 0)
        record = *read;
    return code;
}

void CRestAdapter::keepLocalForRefusedMembers(CHIntent &record, const QString &resource)
{
    // One member a manager wrote wrong costs that member only: the host's
    // own value (else the default) stands in for it, so every command
    // still runs and a -set can put a good value back.
    bool localOk = false;
    // localOk and the pointer are both checked before use: a host without a readable copy is a
    // normal case and leads to the defaults.
    const HSharedPtr local = CHIntent::readMetadataFile(QStringLiteral("CKIVData"), localOk);
    CKIVData defaults;
    // The staging directory lies below the log directory, which is known only at run time, so it
    // is filled in here before defaults can serve as a source.
    defaults.setString(QStringLiteral("StagingDirectory"),
                       CGlobal::m_logDir.filePath(KIVConst::STAGING_DIR_NAME));
    for (const QString &member : CVRToolsNS::members()) {
        if (CVRToolsNS::memberUsable(record, member))
            continue;
        // The kind and the refused value are taken before the removal below, because the log line
        // at the end of the loop still reports them.
        const CHIntent::MemberKind kind = record.memberKind(member);
        QString value;
        bool ok = false;
        // Text is cut to 256 characters so that an oversized value cannot swell the log line.
        // Kinds other than text and whole number are reported by kind alone.
        if (kind == CHIntent::StringMember)
            value = QStringLiteral(" \"%1\"").arg(record.getString(member, ok).left(256));
        else if (kind == CHIntent::LongLongMember)
            value = QStringLiteral(" %1").arg(record.getLongLong(member, ok));
        (void)record.removeMember(member);
        // The host's own value stands as it stood when the whole record was
        // refused: of the member's type, whatever its value.
        const CHIntent::MemberKind expected = member == QLatin1String("PollingIntervalInMinutes")
                                                  ? CHIntent::LongLongMember
                                                  : CHIntent::StringMember;
        const bool fromLocal = localOk && local && local->memberKind(member) == expected;
        const CHIntent &source = fromLocal ? *local : static_cast<const CHIntent &>(defaults);
        // The setter follows the type found in the source, not the refused one. If the polling
        // interval came as the text "15" and was refused, and the host's copy holds the number 30,
        // the record ends up with the number 30.
        if (source.memberKind(member) == CHIntent::LongLongMember)
            record.setLongLong(member, source.getLongLong(member, ok));
        else
            record.setString(member, source.getString(member, ok));
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("Member %1 of %2 is %3%4, which the agent refuses: read as absent, "
                               "the %5 value kept")
                    .arg(member, resource, CHIntent::memberKindText(kind), value,
                         fromLocal ? QStringLiteral("host's") : QStringLiteral("default")),
                0);
    }
}

void CRestAdapter::keepLocalForMistypedSettings(CHIntent &record, const QString &resource)
{
    // A number read as text would pass as the value itself ("7" as the
    // baseline) and go into the local copy, from which the namespaces are
    // put back: it counts as absent, the host's own value or the default
    // stands in for it.
    static const std::pair<const char *, const char *> members[] = {{"UriBaseline", "None"},
                                                                    {"AdditionalBaseline", "None"},
                                                                    {"RequestStatus", "Idle"},
                                                                    {"OperationMode", "Online"}};
    // The host's copy, read once and only when a member needs it.
    bool localOk = false;
    HSharedPtr local;
    const auto localMember = [&](const QString &member, CHIntent::MemberKind wanted) {
        // The test is on the pointer, so once a record has been read, later calls reuse it. With
        // every member well typed the file is not touched at all.
        if (!local)
            local = CHIntent::readMetadataFile(QStringLiteral("CKIVSettingsData"), localOk);
        return localOk && local && local->memberKind(member) == wanted;
    };
    const auto reportKept = [&](const QString &member, CHIntent::MemberKind kind,
                                const char *expected, bool fromLocal) {
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("Member %1 of %2 is %3 where %4 is expected: read as absent, "
                               "the %5 value kept")
                    .arg(member, resource, CHIntent::memberKindText(kind), QLatin1String(expected),
                         fromLocal ? QStringLiteral("host's") : QStringLiteral("default")),
                0);
    };
    for (const auto &entry : members) {
        const QString member = QLatin1String(entry.first);
        const CHIntent::MemberKind kind = record.memberKind(member);
        // An absent member stays absent: only a wrong type is replaced, nothing is filled in. The
        // content of a text member is not judged here either.
        if (kind == CHIntent::NoMember || kind == CHIntent::StringMember)
            continue;
        const bool fromLocal = localMember(member, CHIntent::StringMember);
        bool ok = false;
        // If OperationMode arrives as the number 3 and the host's copy has no text for it, the
        // record gets "Online"; had the host's copy held text, that text would win.
        const QString value =
            fromLocal ? local->getString(member, ok) : QLatin1String(entry.second);
        (void)record.removeMember(member);
        // Works only because the mistyped member was removed just before.
        record.setString(member, value);
        reportKept(member, kind, "text", fromLocal);
    }
    // The reboot options: an object, else the host's or the shipped one.
    const QString reboot = QStringLiteral("RebootOptions");
    const CHIntent::MemberKind kind = record.memberKind(reboot);
    if (kind == CHIntent::NoMember || kind == CHIntent::HIntentMember)
        return;
    bool ok = false;
    // The host's copy counts only if its member is an object too; otherwise the pointer stays
    // empty and the default below takes over.
    HSharedPtr options =
        localMember(reboot, CHIntent::HIntentMember) ? local->getHIntent(reboot, ok) : HSharedPtr();
    // Judged by the pointer and not by the type check, so the log names the default if the host's
    // copy yields no object. It must be read before the default fills the pointer.
    const bool fromLocal = options != nullptr;
    if (!options)
        options.reset(new CKIVRebootOptions);
    (void)record.removeMember(reboot);
    record.setHIntent(reboot, options);
    reportKept(reboot, kind, "object", fromLocal);
}

int CRestAdapter::getKivNamespace(CHIntent &record, QString &etag)
{
    // -1: read, but not a valid product namespace.
    auto readValid = [&](int &code) {
        // Each attempt reads into its own object, so neither a failed read nor a refused record
        // reaches the caller's record. The etag, in contrast, is handed straight to the read.
        CVRToolsNS fresh;
        code = getNamespace(kNoName, fresh, etag);
        if (code != 0)
            return false;
        // Validation runs twice: the first pass decides whether members need replacing, the second
        // whether that was enough. It may not be, as the host's values are checked for type only.
        if (!CVRToolsNS::validate(fresh))
            keepLocalForRefusedMembers(fresh, namespaceUri(kNoName));
        if (!CVRToolsNS::validate(fresh)) {
            // Read, but not a namespace the agent can work with: not a
            // matter of credentials or of the channel.
            m_unusableStatus = m_redfishlib ? m_redfishlib->response().statusCode : 0;
            code = -1;
            return false;
        }
        record = fresh;
        return true;
    };
    int code;
    if (readValid(code))
        return 0;
    // Only an answer without content is worth a second try, and there is just one. Any other
    // failure, an invalid record included, goes straight to the return below.
    if (code == 20) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to get data from kiv name space, retrying."),
                0);
        if (readValid(code))
            return 0;
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to get data from kiv name space."), 0);
    }
    // Callers can tell 20 and 72 apart from the rest; everything else, the internal -1 too,
    // becomes 1. After a retry it is the second attempt's code that counts.
    return code == 20 || code == 72 ? code : 1;
}

int CRestAdapter::getSettings(CHIntent &record, QString &etag)
{
    CVRToolsSettingsNS fresh;
    const int code = getNamespace(QString(KIVConst::NS_SETTINGS), fresh, etag);
    // Has to run before validate, so that one mistyped member is replaced rather than costing the
    // whole record.
    if (code == 0)
        keepLocalForMistypedSettings(fresh, namespaceUri(QString(KIVConst::NS_SETTINGS)));
    // What the BMC holds is read as stored; only its shape is judged here.
    if (code == 0 && CVRToolsSettingsNS::validate(fresh, fresh)) {
        // Kept as the reference that putSettings validates against. It is taken after the
        // replacements above, so it can hold a host's or default value where the BMC's member had
        // the wrong type.
        m_settingsAsStored = fresh;
        m_settingsStoredKnown = true;
        record = fresh;
        return 0;
    }
    if (code == 0) {
        const QString uri = namespaceUri(QString(KIVConst::NS_SETTINGS));
        for (const char *member :
             {"UriBaseline", "AdditionalBaseline", "RequestStatus", "OperationMode"})
            (void)isMistyped(fresh, QLatin1String(member), CHIntent::StringMember, uri);
        (void)isMistyped(fresh, QStringLiteral("RebootOptions"), CHIntent::HIntentMember, uri);
        m_unusableStatus = m_redfishlib ? m_redfishlib->response().statusCode : 0;
    }
    ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to get data from kiv settings name space"), 0);
    // Narrower than getKivNamespace: of the failure codes only 20 survives, and a record that
    // fails validation is reported as 1.
    return code == 20 ? 20 : 1;
}

int CRestAdapter::getTaskSettings(CHIntent &record, QString &etag)
{
    CTaskSettingsNS fresh;
    const int code = getNamespace(QString(KIVConst::NS_TASKSETTINGS), fresh, etag);
    // No member is replaced here: a task settings record is taken whole or refused whole, and a
    // refusal leaves the caller's record as it was.
    if (code == 0 && CTaskSettingsNS::validate(fresh)) {
        record = fresh;
        return 0;
    }
    ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to get data from kiv tasksettings name space"),
            7);
    return code == 20 ? 20 : 1;
}

int CRestAdapter::getSystemInventory(CHIntent &record, QString &etag)
{
    ZEV_LOG(CLogger::INFO, QStringLiteral("Reading from SystemInventory ZEV"), 0);
    // The record is passed on as read, without validation, and the code from the read reaches the
    // caller unmapped.
    return getNamespace(QString(KIVConst::NS_SYSTEM_INVENTORY), record, etag);
}

int CRestAdapter::getServerSettings(CHIntent &record, QString &etag)
{
    // Resolves to the baseline settings below the appliance URI, not to a child of the product
    // namespace.
    return getNamespace(QString(KIVConst::NS_VRSERVERSETTINGS), record, etag,
                        QString(KIVConst::NS_BASELINE_SETTINGS));
}

int CRestAdapter::getQYTaskSettings(CHIntent &record, QString &etag)
{
    // namespaceUri turns this sub-resource name into the task settings segment below the appliance
    // URI, which keeps it distinct from what getTaskSettings reads.
    return getNamespace(QString(KIVConst::NS_VRSERVERSETTINGS), record, etag,
                        QString(KIVConst::NS_QYTASKSETTINGS));
}

bool CRestAdapter::kivNamespaceExists(QString &etag)
{
    CVRToolsNS scratch;
    // A full read whose result is thrown away. True means that an object came back, not that it is
    // valid; false covers every failure, so it does not prove that the namespace is absent.
    return getNamespace(kNoName, scratch, etag) == 0;
}

bool CRestAdapter::kivNamespaceExists()
{
    QString etag;
    return kivNamespaceExists(etag);
}

// ---- whole-record writes -------------------------------------------------------

int CRestAdapter::putKivNamespace(const CHIntent &record, QString &etag)
{
    // An invalid record is stopped before any request is made, so a 1 from this branch means the
    // BMC's data was not touched.
    if (!CVRToolsNS::validate(record)) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to put into vrkiv name space"), 0);
        return 1;
    }
    return writeNamespace(record, kNoName, QString(KIVConst::OP_RAWPUT), etag);
}

int CRestAdapter::seedKivNamespace(CHIntent &record, QString &etag)
{
    bool ok = false;
    // Only the ok flag matters here. A host without a readable copy gets the staging directory
    // below its log directory; otherwise the record keeps the one it came with.
    CHIntent::readMetadataFile(QStringLiteral("CKIVData"), ok);
    if (!ok)
        record.setString(QStringLiteral("StagingDirectory"),
                         CGlobal::m_logDir.filePath(KIVConst::STAGING_DIR_NAME));
    // Set on every seeding, whatever the record held before. Both changes are made in the caller's
    // record and remain there even if the put fails.
    record.setString(QStringLiteral("ServiceVersion"), KIVConst::VERSION);
    return putKivNamespace(record, etag);
}

int CRestAdapter::putSettings(const CHIntent &record, QString &etag)
{
    // Once the stored settings are known from an earlier read or put, the new record is judged in
    // relation to them; before that it has to pass on its own.
    if (!(m_settingsStoredKnown ? CVRToolsSettingsNS::validate(record, m_settingsAsStored)
                                : CVRToolsSettingsNS::validate(record))) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to put into kiv settings name space"), 0);
        return 1;
    }
    const int code =
        writeNamespace(record, QString(KIVConst::NS_SETTINGS), QString(KIVConst::OP_RAWPUT), etag);
    // The reference moves only after a successful write. After a failure the next put is still
    // compared with the last settings known to be stored.
    if (code == 0) {
        m_settingsAsStored = record;
        m_settingsStoredKnown = true;
    }
    return code;
}

int CRestAdapter::putTaskSettings(const CHIntent &record, QString &etag)
{
    if (!CTaskSettingsNS::validate(record)) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to put into kiv tasksettings name space"), 7);
        return 1;
    }
    return writeNamespace(record, QString(KIVConst::NS_TASKSETTINGS), QString(KIVConst::OP_RAWPUT),
                          etag);
}

int CRestAdapter::putInitialTaskSettings(CHIntent &record)
{
    const QString path =
        QDir::cleanPath(QDir(m_baseDir).filePath(QString(KIVConst::SCHEMA_TASKSETTINGS)));
    // A nonzero result means the file could not be read into the record, and then nothing is sent.
    if (getHIntentFromJSONFile(path, record)) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to read initial values from %1").arg(path),
                0);
        return 1;
    }
    // A first write has no earlier etag to offer, so it starts from an empty one, and the
    // resulting one is not passed back.
    QString etag;
    return putTaskSettings(record, etag);
}

int CRestAdapter::putSystemInventory(const CHIntent &record, QString &etag)
{
    // Inventory goes out without a validation step, unlike the product, settings and task settings
    // records.
    return writeNamespace(record, QString(KIVConst::NS_SYSTEM_INVENTORY),
                          QString(KIVConst::OP_RAWPUT), etag);
}

int CRestAdapter::patchQYTaskSettings(const CHIntent &record, QString &etag)
{
    // Sent as a PATCH, so the record may be partial; it is not validated here. The URI is the same
    // one getQYTaskSettings reads.
    return writeNamespace(record, QString(KIVConst::NS_VRSERVERSETTINGS),
                          QString(KIVConst::OP_RAWPATCH), etag,
                          QString(KIVConst::NS_QYTASKSETTINGS));
}

// ---- member patches ------------------------------------------------------------

bool CRestAdapter::copyMemberByKind(const CHIntent &source, CHIntent &target, const QString &member,
                                    int kind)
{
    // Each getter reports through ok whether the member was there in the asked type. As ok is
    // tested first, a failed read never reaches the setter and the target stays unchanged.
    bool ok = false;
    // A setter that refuses (the target holds the name with another type)
    // is no copy either.
    switch (kind) {
    case 0: {
        const bool v = source.getBool(member, ok);
        return ok && target.setBool(member, v);
    }
    case 1: {
        const qint32 v = source.getInt(member, ok);
        return ok && target.setInt(member, v);
    }
    case 2: {
        const double v = source.getDouble(member, ok);
        return ok && target.setDouble(member, v);
    }
    case 3: {
        const QString v = source.getString(member, ok);
        return ok && target.setString(member, v);
    }
    case 4: {
        // Kind 4 is the 64-bit whole number and kind 1 the 32-bit one; the caller has to choose
        // the kind that matches how the source holds the member.
        const qint64 v = source.getLongLong(member, ok);
        return ok && target.setLongLong(member, v);
    }
    case 5: {
        const HSharedPtr v = source.getHIntent(member, ok);
        return ok && target.setHIntent(member, v, true);
    }
    case 6: {
        const HIntentList v = source.getHIntentList(member, ok);
        return ok && target.setHIntentList(member, v, true);
    }
    default:
        // An unknown kind copies nothing, which patchOneMember turns into a 1 without sending a
        // request.
        return false;
    }
}

namespace {

int patchOneMember(CRestAdapter &adapter, const CHIntent &record, const QString &member, int kind,
                   QString &etag, const QString &name, const QString &subResource = QString())
{
    // The body starts empty and receives just the one member, so a PATCH built from a full record
    // cannot carry along its other, possibly outdated, members.
    CHIntent body;
    if (!CRestAdapter::copyMemberByKind(record, body, member, kind))
        return 1;
    return adapter.writeNamespace(body, name, QString(KIVConst::OP_RAWPATCH), etag, subResource);
}

} // namespace

int CRestAdapter::patchKivNamespaceMember(const CHIntent &record, const QString &member, int kind,
                                          QString &etag)
{
    // The empty name directs the patch at the product namespace itself. As in the three methods
    // below, a 1 can mean that the member was missing or of another kind, in which case nothing
    // was sent.
    return patchOneMember(*this, record, member, kind, etag, kNoName);
}

int CRestAdapter::patchSettingsMember(const CHIntent &record, const QString &member, int kind,
                                      QString &etag)
{
    return patchOneMember(*this, record, member, kind, etag, QString(KIVConst::NS_SETTINGS));
}

int CRestAdapter::patchTaskSettingsMember(const CHIntent &record, const QString &member, int kind,
                                          QString &etag)
{
    return patchOneMember(*this, record, member, kind, etag, QString(KIVConst::NS_TASKSETTINGS));
}

int CRestAdapter::patchServerSettingsMember(const CHIntent &record, const QString &member, int kind,
                                            QString &etag)
{
    // The only one of the four member patches that needs a sub-resource, because the baseline
    // settings sit one level below the server settings.
    return patchOneMember(*this, record, member, kind, etag, QString(KIVConst::NS_VRSERVERSETTINGS),
                          QString(KIVConst::NS_BASELINE_SETTINGS));
}

// ---- the session ---------------------------------------------------------------

int CRestAdapter::deleteSession(QString &etag)
{
    // Nothing fills the location: the health-log client keeps using the
    // session's token until the process ends, so the run's end must not
    // delete the session.
    if (m_sessionLocation.isEmpty())
        return 1;
    QString location = m_sessionLocation;
    location.remove(QStringLiteral("https://"));
    QString response;
    const int code = perform(QString(KIVConst::OP_RAWDELETE), location, response, etag, CHIntent());
    ZEV_LOG(CLogger::INFO, QStringLiteral("Session deleted succesfully"), 7);
    return code;
}

int CRestAdapter::deleteSession()
{
    // For callers with no use for the etag; it is dropped when the call returns.
    QString etag;
    return deleteSession(etag);
}
