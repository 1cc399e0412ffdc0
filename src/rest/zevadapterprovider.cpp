/*
 * Registers the agent as a provider with the OXA and creates the pages that depend on that
 * registration. ensureProviderRegistered posts the provider document, writes the product,
 * settings, inventory and task settings pages in that order, then uploads registries and schemas.
 * When a required page fails, the agent's provider entries are deleted again, and if that fails
 * too the failed step goes into a recovery file. recoverRegistration looks for that file, repeats
 * the uploads and removes it. Uploads go through uploadCompressed, which holds the adapter's lock
 * for the session check, the login and the transfer.
 */
#include "zevadapter.h"

#include "kivconstants.h"
#include "redfishlib.h"
#include "state/tasksettingsns.h"

#include <QDir>

#include <cstdlib>

namespace {

// Step values of the recovery file: where the registration failed.
const int STEP_PRODUCT = 5;
const int STEP_SETTINGS = 4;
// The inventory page has no step, since its failure does not stop a registration. The replay
// compares only with STEP_REGISTRIES_DONE, so 5, 4 and 2 all lead to the same full upload.
const int STEP_TASK_SETTINGS = 2;
// On replay: the registries were uploaded already.
const int STEP_REGISTRIES_DONE = 1;

// Writer and replay share this key; a record without it counts as one whose registries still have
// to be uploaded.
const char *const REGISTER_SEQUENCE = "RegisterSequence";

// Holds the adapter's lock for a scope when it can be had.
class HeldLock
{
public:
    // A lock() result of 0 means the lock was obtained. Any other result is neither retried nor
    // thrown, so the user of this class has to ask held() before touching the session.
    explicit HeldLock(CRestAdapter &adapter) : m_adapter(adapter), m_held(adapter.lock() == 0) {}
    ~HeldLock()
    {
        // Without this test a failed lock() would be followed by an unlock() that has no hold of
        // its own to give back.
        if (m_held)
            m_adapter.unlock();
    }
    // A copy would call unlock() a second time for a single lock().
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    bool held() const { return m_held; }

private:
    // Only a reference is kept, so the adapter has to outlive the scope.
    CRestAdapter &m_adapter;
    bool m_held;
};

// The first record of a list member's text, or empty.
QString textOf(const HSharedPtr &record, const QString &member)
{
    if (!record)
        return QString();
    bool ok = false;
    const QString text = record->getString(member, ok);
    // A text that cannot be read and a text that is empty look the same to callers, which test
    // isEmpty().
    return ok ? text : QString();
}

} // namespace

// The flag has no name and no effect; this overload gives the same result as the one without it.
int CRestAdapter::ensureProviderRegistered(const CHIntent &product, const CHIntent &settings,
                                           const CHIntent &inventory, bool)
{
    return ensureProviderRegistered(product, settings, inventory);
}

// Returns 0 once the product, settings and task settings pages are written, even if the inventory,
// registries or schemas failed. Otherwise the result is 1 for an undetected OXA type, the code of
// the failed POST, the code of the failed page after a successful deregistration, or the code of
// the failed deregistration.
int CRestAdapter::ensureProviderRegistered(const CHIntent &product, const CHIntent &settings,
                                           const CHIntent &inventory)
{
    ZEV_LOG(CLogger::INFO,
            QStringLiteral("KIV is not registered in OXA. Registering as a provider"), 7);
    QString etag;
    const int posted = postProvider(etag);
    // Tested before the POST's own code, so an undetected type gives 1 whatever the POST returned,
    // and skips both the diagnosis and the replay.
    if (m_libraryReady && !isOxaDetected()) {
        ZEV_LOG(CLogger::INFO,
                QStringLiteral("oxa type could not be detected. Provider registration skipped."),
                0);
        return 1;
    }
    if (posted != 0) {
        diagnoseFailure();
        ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to register KIV as external provider"), 7);
        // A recovery file left by an earlier run is replayed even though this POST failed; the
        // caller still gets the POST's code.
        recoverRegistration();
        return posted;
    }
    ZEV_LOG(CLogger::INFO, QStringLiteral("OXA registration successful"), 7);

    // Zero means no required page has failed. Each later stage tests it, so the first failure
    // skips the rest and keeps its own step and code.
    int failedStep = 0;
    int failedCode = 0;
    // The caller's record is const, so seedKivNamespace works on this copy.
    CHIntent productCopy(product);
    int code = seedKivNamespace(productCopy, etag);
    if (code != 0) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to PUT values to KIV.json page"), 0);
        failedStep = STEP_PRODUCT;
        failedCode = code;
    }
    if (failedStep == 0) {
        code = putSettings(settings, etag);
        if (code != 0) {
            ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to PUT values to Kiv Settings page"), 0);
            failedStep = STEP_SETTINGS;
            failedCode = code;
        }
    }
    if (failedStep == 0) {
        // A failure here leaves failedStep at 0, so the task settings page is still written.
        if (putSystemInventory(inventory, etag) != 0)
            ZEV_LOG(
                CLogger::INFO,
                QStringLiteral("Unable to PUT default value in vrkiv/systeminventory namespace"),
                0);
        // The task settings start from a default-built record; the caller supplies none.
        CTaskSettingsNS taskSettings;
        code = putInitialTaskSettings(taskSettings);
        if (code != 0) {
            ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to PUT values to Kiv tasksettings page"),
                    0);
            failedStep = STEP_TASK_SETTINGS;
            failedCode = code;
        }
    }
    if (failedStep == 0) {
        // The required pages exist by now, so a failed upload is only a warning and the
        // registration still ends with 0.
        if (registerRegistries() != 0)
            ZEV_LOG(CLogger::WARN,
                    QStringLiteral("Failed to PUT values to %1 registries").arg(m_registryEnUri),
                    0);
        if (registerSchemas() != 0)
            ZEV_LOG(CLogger::WARN,
                    QStringLiteral("Failed to PUT values to %1 schemas").arg(m_schemaEnUri), 0);
        ZEV_LOG(CLogger::INFO, QStringLiteral("Namespace path=%1\n").arg(m_kivNamespaceUri), 0);
        // Replays and removes a recovery file that an earlier failed registration left behind.
        recoverRegistration();
        return 0;
    }

    // Example: putSettings returns 20, so failedStep is 4 and failedCode 20, and the later stages
    // are skipped. If deregistering returns 0 the caller gets 20; if it returns 7 the file records
    // step 4 and the caller gets 7.
    ZEV_LOG(CLogger::INFO,
            QStringLiteral("Failed to create one of the KIV pages, trying to deregister KIV "
                           "provider"),
            7);
    QString deleteEtag;
    const int deregistered = deregisterProvider(deleteEtag);
    if (deregistered == 0) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("KIV provider deregistered successfully"), 7);
        ZEV_LOG(CLogger::INFO, QStringLiteral("Namespace path=%1\n").arg(m_kivNamespaceUri), 0);
        recoverRegistration();
        // The namespaces are not there: the failed step's code, not 0.
        return failedCode;
    }
    ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to deregister the external provider KIV"), 0);
    // recoverRegistration builds the same path from the base directory; the two have to agree or
    // the file is not found again.
    const QString path = QDir::cleanPath(QDir(m_baseDir).filePath(REGISTER_SEQUENCE_FILE));
    CHIntent sequence;
    sequence.setInt(QLatin1String(REGISTER_SEQUENCE), failedStep);
    // writeFile reports success as true, unlike the int calls around it, where 0 is success.
    if (CGlobal::writeFile(sequence.toJson(), path))
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Recovery file %1 is created").arg(path), 0);
    else
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Recovery file %1 creation failed").arg(path), 0);
    ZEV_LOG(CLogger::INFO,
            QStringLiteral("Internal error occurred while KIV provider registration, but not able "
                           "to deregister KIV provider"),
            7);
    // The replay is tried at once. If the registries go up now, the file just written is removed
    // again; otherwise it waits for the next registration.
    recoverRegistration();
    return deregistered;
}

int CRestAdapter::postProvider(QString &etag)
{
    CHIntent document;
    const QString path = QDir::cleanPath(QDir(m_baseDir).filePath(m_providerFile));
    // An unreadable document still sends the POST, with an empty object.
    (void)getHIntentFromJSONFile(path, document);
    QString response;
    // The answer's text is dropped; the caller gets the code, and the etag through its argument.
    return perform(KIVConst::OP_RAWPOST, m_providersUri, response, etag, document);
}

// Returns 0 when at least one entry was deleted or when the listing held none. Example: with two
// entries, two rounds delete one each, the third finds nothing and the result is 0.
int CRestAdapter::deregisterProvider(QString &etag)
{
    // Every entry of the agent's: a registration made again (the local
    // copy put back) leaves the earlier entry beside the new one, and one
    // left behind would hold the namespaces' place after the deregister.
    constexpr int kMostEntries = 8;
    // Each round lists again because findProviderEntry reports one URL per call. The limit ends
    // the loop even if the listing keeps showing an entry.
    for (int removed = 0; removed < kMostEntries; ++removed) {
        QString url;
        const int found = findProviderEntry(url);
        // A URL recorded before a failed read is still deleted.
        if (url.isEmpty()) {
            if (removed > 0 && found != 0)
                ZEV_LOG(CLogger::ERROR,
                        QStringLiteral("The provider entries could not be listed again (%1): an "
                                       "earlier entry of the agent's may remain")
                            .arg(found),
                        0);
            // Before the first delete this is the search's own code, which is 0 for a readable
            // collection without an entry of the agent's.
            return removed > 0 ? 0 : found;
        }
        QString response;
        // A refused delete ends the loop with its code even if earlier rounds succeeded, and the
        // registration then writes its recovery file.
        const int code = perform(KIVConst::OP_RAWDELETE, url, response, etag, CHIntent());
        if (code != 0)
            return code;
    }
    ZEV_LOG(CLogger::ERROR,
            QStringLiteral("%1 provider entries of the agent's were removed; more may remain")
                .arg(kMostEntries),
            0);
    return 0;
}

namespace {

// One entry's resources: which suffixes it matched. The product match
// needs a "Type" text.
void matchEntry(const HSharedPtr &entry, bool redfish, bool &product, bool &appliance)
{
    product = false;
    appliance = false;
    bool ok = false;
    const HIntentList resources = entry->getHIntentList(QStringLiteral("Resources"), ok);
    if (!ok)
        return;
    // The two URI forms differ in the closing slash: a link ending in "/vrkiv" does not end with
    // "/vrkiv/", so the form has to be chosen before comparing.
    const QLatin1String productSuffix =
        redfish ? QLatin1String("/vrkiv/") : QLatin1String("/vrkiv");
    const QLatin1String applianceSuffix =
        redfish ? QLatin1String("/vrserversettings/") : QLatin1String("/vrserversettings");
    // The first resource with either suffix decides the entry and the rest are not looked at, so
    // product and appliance are not both set by one entry.
    for (const HSharedPtr &resource : resources) {
        const QString href = textOf(resource, QStringLiteral("href"));
        // A null resource gives an empty href, which matches no suffix, so the body only
        // dereferences real records.
        if (href.endsWith(productSuffix, Qt::CaseInsensitive)) {
            bool typed = false;
            (void)resource->getString(QStringLiteral("Type"), typed);
            product = typed;
            return;
        }
        if (href.endsWith(applianceSuffix, Qt::CaseInsensitive)) {
            appliance = true;
            return;
        }
    }
}

// Where a URI form keeps the members of the providers collection and an
// entry's own link; a member's link and the entry's own have one name.
struct ProviderForm {
    const char *membersParent; // null: the list is the collection's own
    const char *members;
    const char *selfPath[2]; // the record holding the own link, null steps skipped
    const char *link;
};

// The list sits on the collection and the link on the entry itself, so the parent and both steps
// are null.
const ProviderForm kRedfishProviders{nullptr, "Members", {nullptr, nullptr}, "@odata.id"};
// The list is found under links, Member and an entry's own address under links, self, href.
const ProviderForm kLegacyProviders{"links", "Member", {"links", "self"}, "href"};

// A null member name means a step to leave out and returns the record itself, so one expression
// serves both forms. A null record or an unreadable child gives null, which passes through further
// steps.
HSharedPtr childOf(const HSharedPtr &record, const char *member)
{
    if (!record || !member)
        return record;
    bool ok = false;
    const HSharedPtr child = record->getHIntent(QLatin1String(member), ok);
    return ok ? child : HSharedPtr();
}

} // namespace

// The result tells whether reading worked, not whether an entry was found: on 0 the caller has to
// test providerUrl, which stays as it was passed in when nothing matched.
int CRestAdapter::findProviderEntry(QString &providerUrl)
{
    const ProviderForm &form = m_isRedfish ? kRedfishProviders : kLegacyProviders;
    HSharedPtr collection;
    QString etag;
    int code = getResource(m_providersUri, collection, etag);
    // A read that succeeds but brings no collection becomes 1, so it is not mistaken for an empty
    // list.
    if (code != 0 || !collection)
        return code != 0 ? code : 1;
    const HSharedPtr holder = childOf(collection, form.membersParent);
    if (!holder)
        return code;
    bool ok = false;
    const HIntentList members = holder->getHIntentList(QLatin1String(form.members), ok);
    bool sawProduct = false;
    bool sawAppliance = false;
    for (const HSharedPtr &member : members) {
        const QString url = textOf(member, QLatin1String(form.link));
        if (url.isEmpty())
            continue;
        HSharedPtr entry;
        code = getResource(url, entry, etag);
        if (code != 0)
            return code;
        if (!entry)
            continue;
        bool product = false;
        bool appliance = false;
        matchEntry(entry, m_isRedfish, product, appliance);
        if (product) {
            const QString own = textOf(childOf(childOf(entry, form.selfPath[0]), form.selfPath[1]),
                                       QLatin1String(form.link));
            // The entry's own link is preferred; the link from the list is the fallback.
            providerUrl = own.isEmpty() ? url : own;
            sawProduct = true;
        }
        if (appliance)
            ZEV_LOG(CLogger::INFO, QStringLiteral("Appliance provider entry %1").arg(url), 0);
        sawAppliance = sawAppliance || appliance;
        // Both kinds end the search early. Without an appliance entry every member is read and a
        // later product entry replaces the URL: with products A and B the result is B, and A turns
        // up in the next search after B is deleted.
        if (sawProduct && sawAppliance)
            break;
    }
    return code;
}

// The presence of the file is what asks for a replay. The outcome is not returned; it shows in the
// log and in whether the file is still there.
void CRestAdapter::recoverRegistration()
{
    const QString path = QDir::cleanPath(QDir(m_baseDir).filePath(REGISTER_SEQUENCE_FILE));
    if (!QFile::exists(path))
        return;
    ZEV_LOG(CLogger::INFO,
            QStringLiteral("KIV recovery file %1 exists attempting to recover message catalogue "
                           "and schema files")
                .arg(path),
            0);
    CHIntent record;
    // A nonzero result is a failed read, and the file is left in place.
    if (getHIntentFromJSONFile(path, record)) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to read from file %1").arg(path), 0);
        return;
    }
    bool ok = false;
    const int sequence = record.getInt(QLatin1String(REGISTER_SEQUENCE), ok);
    if (!ok || sequence != STEP_REGISTRIES_DONE) {
        // Only this upload decides whether the file stays: on failure it is kept for the next
        // call.
        if (registerRegistries() != 0) {
            ZEV_LOG(CLogger::ERROR, QStringLiteral("KIV Message Catalog registration failed"), 0);
            return;
        }
    }
    if (registerSchemas() != 0)
        ZEV_LOG(CLogger::WARN,
                QStringLiteral("Failed to PUT values to %1 schemas").arg(m_schemaEnUri), 0);
    ZEV_LOG(CLogger::INFO,
            QStringLiteral("KIV Message Catalog or schema registration is success during recovery "
                           "attempt"),
            0);
    if (!CGlobal::removeFile(path))
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to delete file %1").arg(path), 0);
}

namespace {

// Reads the file whole and uploads it; 1 for an unreadable file.
int uploadFile(CRestAdapter &adapter, const QString &file, const QString &uri)
{
    void *buffer = nullptr;
    int length = 0;
    const QString path = QDir::cleanPath(QDir(adapter.m_baseDir).filePath(file));
    if (CGlobal::readFileContents(path, buffer, length))
        return 1;
    // The upload has to return before the buffer is released, since it works on the buffer itself.
    const int code = adapter.uploadCompressed(QString(KIVConst::OP_RAWPUT), uri,
                                              static_cast<char *>(buffer), length);
    // The buffer filled by readFileContents belongs to this function and is released here whether
    // or not the upload succeeded.
    std::free(buffer);
    if (code != 0)
        ZEV_LOG(CLogger::INFO, QStringLiteral("Failed to register schema for %1").arg(uri), 0);
    return code;
}

} // namespace

// The second file is tried only if the first went up, so a nonzero result means at least one
// registry was not uploaded.
int CRestAdapter::registerRegistries()
{
    int code = uploadFile(*this, m_registryEnFile, m_registryEnUri);
    if (code == 0)
        code = uploadFile(*this, m_registryJpFile, m_registryJpUri);
    return code;
}

int CRestAdapter::registerSchemas()
{
    // Each row pairs one schema file with two target URIs, which both receive the same content.
    // The pointers refer to the adapter's own strings, so nothing is copied.
    const std::pair<const QString *, std::pair<const QString *, const QString *>> schemas[] = {
        {&m_schemaFile, {&m_schemaJpUri, &m_schemaEnUri}},
        {&m_settingsSchemaFile, {&m_settingsSchemaJpUri, &m_settingsSchemaEnUri}},
        {&m_taskSettingsSchemaFile, {&m_taskSettingsSchemaJpUri, &m_taskSettingsSchemaEnUri}},
        {&m_systemInventorySchemaFile,
         {&m_systemInventorySchemaJpUri, &m_systemInventorySchemaEnUri}},
    };
    for (const auto &schema : schemas) {
        // The first failure ends the whole run. Example: if the second upload of the second row
        // fails, three uploads are done and the last two rows are not tried.
        int code = uploadFile(*this, *schema.first, *schema.second.first);
        if (code == 0)
            code = uploadFile(*this, *schema.first, *schema.second.second);
        if (code != 0)
            return code;
    }
    return 0;
}

// The operation text is used for the log alone; the transfer is made by putCompressed. Returns 1
// without a lock or a library object, otherwise the library's code.
int CRestAdapter::uploadCompressed(const QString &operation, const QString &uri, const char *data,
                                   int length)
{
    ZEV_LOG(CLogger::INFO, QStringLiteral("Performing %1 onto %2").arg(operation, uri), 0);
    // Lives until the function returns, so the session check, the login and the transfer run under
    // one hold of the lock.
    HeldLock held(*this);
    if (!held.held()) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to lock oxarest.lock"), 0);
        return 1;
    }
    ensureSession();
    loginIfDue();
    // Tested after the session and login steps, so it sees the library object as they left it.
    if (!m_redfishlib)
        return 1;
    return m_redfishlib->putCompressed(uri, data, length, m_isRedfish);
}
