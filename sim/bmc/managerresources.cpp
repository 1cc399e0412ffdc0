/*
 * Plays the BMC's managers within the resource tree: it seeds the manager and its virtual media
 * under both URI forms, makes up the clock and security resources from the current facts, and
 * carries out the PATCH that inserts or ejects an image. Once attach has run, the tree passes
 * requests to handle, where false leaves the answer to the tree. Device state lives in the tree;
 * this class keeps the device ids and the connection limit, guarded by m_mutex. Until
 * setVirtualMedia has named the devices, a PATCH finds none and is left to the tree. Device writes
 * go to both URI forms to keep them alike.
 */
#include "managerresources.h"

#include "bmcfacts.h"
#include "controlserver.h"
#include "redfishservice.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace bmc {

const char ManagerResources::kBusyMessage[] =
    "Maximum number of connections are already established";

namespace {

// The two URI forms the BMC serves its managers on.
const char *const kRoots[] = {"/redfish/v1", "/rest/v1"};
// The failure text of the vmedia command spells this number out, so the two change together.
constexpr size_t kMaxDevices = 64;

std::string lower(std::string text)
{
    for (char &c : text)
        c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The ETag in generated is a hash of this text, so a change of the format changes those ETags.
// Members come out sorted by name, so equal content gives equal text.
std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// True for a JSON object alone; a valid array, number or text gives false, so callers can look up
// members without a further check.
bool parseObject(const std::string &text, Json::Value &value)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors) &&
           value.isObject();
}

std::string devicePath(const char *root, const std::string &id)
{
    return std::string(root) + "/Managers/1/VirtualMedia/" + id;
}

// An empty etag leaves the ETag header out, as error answers need.
HttpAnswer jsonAnswer(int status, const std::string &body, const std::string &etag)
{
    HttpAnswer a;
    a.status = status;
    a.reason = reasonPhrase(status);
    a.body = body;
    a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"OData-Version", "4.0"}};
    if (!etag.empty())
        a.headers.emplace_back("ETag", etag);
    return a;
}

// Without a messageId the body has just the code and the message; with one, the same message is
// repeated in the extended info, where a client can tell errors apart by their id.
HttpAnswer errorAnswer(int status, const std::string &message, const std::string &messageId = "")
{
    Json::Value body;
    body["error"]["code"] = "Base.1.8.GeneralError";
    body["error"]["message"] = message;
    if (!messageId.empty()) {
        Json::Value info;
        info["MessageId"] = messageId;
        info["Message"] = message;
        body["error"]["@Message.ExtendedInfo"].append(info);
    }
    return jsonAnswer(status, compact(body), "");
}

// Makes W/"5" and "5" compare equal. A text shorter than two characters comes back unchanged.
std::string stripWeak(const std::string &etag)
{
    return etag.compare(0, 2, "W/") == 0 ? etag.substr(2) : etag;
}

// The stored resource answered as the tree answers it.
HttpAnswer storedAnswer(const Json::Value &value, const std::string &etag)
{
    // Works on a copy, so the ETag member appears in the answer without being written to the
    // store.
    Json::Value body = value;
    body["@odata.etag"] = etag;
    return jsonAnswer(200, compact(body), etag);
}

} // namespace

ManagerResources::ManagerResources(ResourceTree &tree, const FactsStore &facts)
    : m_tree(tree), m_facts(facts)
{
}

void ManagerResources::attach()
{
    // The handler keeps this, so the object must stay alive, at the same address, for as long as
    // the tree can call it.
    m_tree.addHandler(
        [this](const HttpRequest &request, HttpAnswer &answer) { return handle(request, answer); });
}

std::string ManagerResources::securityStateText(int state)
{
    switch (state) {
    case 3:
        return "SecureStandard";
    case 4:
        return "HighSecurity";
    case 5:
        return "FIPS";
    case 6:
        return "CNSA";
    default:
        return "Unknown";
    }
}

// Replaces the whole device list; a repeated call starts again with every listed device ejected.
// Ids must differ even without regard to case, which the vmedia command checks before it calls
// this.
void ManagerResources::setVirtualMedia(const std::vector<VirtualMediaDevice> &devices,
                                       int maxConnections)
{
    // Held over the whole rebuild, so a PATCH sees the old devices or the new ones, not a mixture.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceIds.clear();
    for (const VirtualMediaDevice &d : devices)
        m_deviceIds.push_back(d.id);
    m_maxConnections = maxConnections;
    for (const char *root : kRoots) {
        const std::string managers = std::string(root) + "/Managers";
        const std::string manager = managers + "/1";
        const std::string media = manager + "/VirtualMedia";
        Json::Value value;
        // An existing collection is left as it is, provided its Members is an array.
        if (!m_tree.get(managers, value) || !value["Members"].isArray()) {
            value = Json::Value(Json::objectValue);
            value["Name"] = "Manager Collection";
            value["Members"] = Json::Value(Json::arrayValue);
            value["Members@odata.count"] = 0;
            m_tree.put(managers, value);
        }
        // A manager a test seeded keeps its members.
        if (!m_tree.get(manager, value) || !value.isObject())
            value = Json::Value(Json::objectValue);
        if (!value.isMember("Id"))
            value["Id"] = "1";
        if (!value.isMember("Name"))
            value["Name"] = "Manager";
        // The two links are set even on a seeded manager, since the paths they name are served
        // from here.
        value["VirtualMedia"]["@odata.id"] = media;
        value["DateTime"]["@odata.id"] = manager + "/DateTime";
        m_tree.put(manager, value);

        m_tree.remove(media);
        value = Json::Value(Json::objectValue);
        value["Name"] = "Virtual Media Services";
        value["Members"] = Json::Value(Json::arrayValue);
        value["Members@odata.count"] = 0;
        m_tree.put(media, value);
        for (const VirtualMediaDevice &d : devices) {
            Json::Value device;
            device["Id"] = d.id;
            device["Name"] = "Virtual Removable Media";
            device["MediaTypes"] = Json::Value(Json::arrayValue);
            for (const std::string &type : d.mediaTypes)
                device["MediaTypes"].append(type);
            // Image and Inserted form a pair: null with false, an address with true. Setting or
            // clearing Image in patchDevice changes both together.
            device["Image"] = Json::Value(Json::nullValue);
            device["Inserted"] = false;
            device["WriteProtected"] = true;
            m_tree.put(devicePath(root, d.id), device);
        }
    }
}

// Counts the inserted devices other than exceptId. The first URI form stands for both, as a PATCH
// is mirrored. It reads m_deviceIds without locking, so the caller must hold m_mutex; locking here
// would deadlock under patchDevice.
int ManagerResources::insertedCount(const std::string &exceptId) const
{
    int inserted = 0;
    for (const std::string &id : m_deviceIds) {
        Json::Value device;
        if (lower(id) != lower(exceptId) && m_tree.get(devicePath(kRoots[0], id), device) &&
            device["Inserted"].asBool())
            ++inserted;
    }
    return inserted;
}

HttpAnswer ManagerResources::generated(const std::string &path, const Json::Value &value) const
{
    Json::Value body = value;
    body["@odata.id"] = path;
    // A made-up resource's ETag follows its content.
    const std::string text = compact(body);
    // 32-bit FNV-1a over the text, path included, so the same content at another path gets another
    // ETag. Unsigned overflow wraps, as the hash needs. The ETag member is added afterwards,
    // because it cannot be part of its own hash.
    uint32_t hash = 2166136261u;
    for (unsigned char c : text)
        hash = (hash ^ c) * 16777619u;
    // Two quotes, eight hex digits and the NUL take 11 of the 16 bytes.
    char etag[16];
    snprintf(etag, sizeof etag, "\"%08x\"", hash);
    body["@odata.etag"] = etag;
    return jsonAnswer(200, compact(body), etag);
}

bool ManagerResources::patchDevice(const HttpRequest &request, const std::string &id,
                                   HttpAnswer &answer)
{
    // Held until the answer is ready, so the count against the limit and the store that follows
    // are one step; two inserts at once cannot both take the last connection.
    std::lock_guard<std::mutex> lock(m_mutex);
    // id arrives in lower case from handle. The spelling given to setVirtualMedia is looked up
    // here and used for every path from now on.
    std::string canonicalId;
    for (const std::string &known : m_deviceIds)
        if (lower(known) == id)
            canonicalId = known;
    const std::string path = ResourceTree::normalise(request.path);
    // "/rest/v1/" has 9 characters. The answer, its ETag and the If-Match check come from the URI
    // form the request used.
    const char *road = lower(path).compare(0, 9, "/rest/v1/") == 0 ? kRoots[1] : kRoots[0];
    Json::Value current;
    std::string etag;
    if (canonicalId.empty() || !m_tree.get(devicePath(road, canonicalId), current, &etag))
        return false; // the tree answers as for any other resource
    Json::Value body;
    if (!parseObject(request.body, body)) {
        answer = errorAnswer(400, "The request body is not a JSON object.");
        return true;
    }
    // No If-Match, or "*", lets the PATCH through unconditionally; otherwise the ETags must agree,
    // apart from the weak mark.
    const std::string ifMatch = request.header("If-Match");
    if (!ifMatch.empty() && ifMatch != "*" && stripWeak(ifMatch) != stripWeak(etag)) {
        answer = errorAnswer(412, "The ETag does not match.");
        return true;
    }
    // Changes gather in a copy, so a request refused further down leaves the store untouched.
    Json::Value merged = current;
    for (const std::string &key : body.getMemberNames()) {
        if (key == "Image" || key == "Oem")
            continue;
        // Null removes a member and any other value replaces it whole; nested objects are not
        // merged.
        if (body[key].isNull())
            merged.removeMember(key);
        else
            merged[key] = body[key];
    }
    // Comes after the loop, so it overrides an Inserted sent in the same body: an image text with
    // Inserted false still ends up inserted.
    if (body.isMember("Image")) {
        const Json::Value &image = body["Image"];
        if (image.isString() && !image.asString().empty()) {
            // Changing the image of an inserted device takes no new connection, so the limit is
            // skipped. A limit of 0 means none. With a limit of 1 and device 2 inserted, an insert
            // into device 1 counts 1 >= 1 and is refused.
            if (!current["Inserted"].asBool() && m_maxConnections > 0 &&
                insertedCount(canonicalId) >= m_maxConnections) {
                answer =
                    errorAnswer(400, kBusyMessage, "Vrn.1.4.MaxVirtualMediaConnectionEstablished");
                return true;
            }
            merged["Image"] = image;
            // An empty text ejects just as null does.
            merged["Inserted"] = true;
        } else if (image.isNull() || image.isString()) {
            merged["Image"] = Json::Value(Json::nullValue);
            merged["Inserted"] = false;
        } else {
            answer = errorAnswer(400, "Image must be a text or null.");
            return true;
        }
    }
    if (body.isMember("Oem")) {
        if (body["Oem"].isNull())
            merged.removeMember("Oem");
        else
            merged["Oem"] = body["Oem"];
    }
    // One device behind both URI forms.
    for (const char *root : kRoots) {
        // mirror merely tells whether the device exists under this form; a copy that has been
        // removed is not brought back.
        Json::Value mirror;
        if (m_tree.get(devicePath(root, canonicalId), mirror))
            m_tree.put(devicePath(root, canonicalId), merged);
    }
    // Read back after the store, so the answer carries the ETag the tree now holds.
    Json::Value stored;
    m_tree.get(devicePath(road, canonicalId), stored, &etag);
    // Runs whenever the body names Image, even if nothing changed. m_mutex is still held, so a
    // listener that called setVirtualMedia or sent another device PATCH on this thread would
    // deadlock.
    if (m_mediaListener && body.isMember("Image")) {
        std::vector<std::string> types;
        for (const Json::Value &t : stored["MediaTypes"])
            types.push_back(t.asString());
        const std::string url = stored["Image"].isString() ? stored["Image"].asString() : "";
        m_mediaListener(canonicalId, types, stored["Inserted"].asBool() ? &url : nullptr);
    }
    answer = storedAnswer(stored, etag);
    return true;
}

bool ManagerResources::handle(const HttpRequest &request, HttpAnswer &answer)
{
    // Comparisons use the lower-case key, while answers repeat the path in the spelling of the
    // request.
    const std::string path = ResourceTree::normalise(request.path);
    const std::string key = lower(path);
    const bool read = request.method == "GET" || request.method == "HEAD";
    for (const char *root : kRoots) {
        const std::string base = lower(std::string(root) + "/Managers/1");
        if (key == base + "/datetime") {
            if (!read) {
                answer = errorAnswer(405, "Method " + request.method + " is not allowed.");
                return true;
            }
            Json::Value body;
            body["Id"] = "DateTime";
            body["Name"] = "Date Time";
            body["DateTime"] = m_facts.get().dateTime;
            answer = generated(path, body);
            // Cleared after the answer is built, so HEAD carries the same ETag header as GET.
            if (request.method == "HEAD")
                answer.body.clear();
            return true;
        }
        const std::string media = base + "/virtualmedia/";
        // Takes exactly one segment after the collection: ".../virtualmedia/1" matches,
        // ".../virtualmedia/1/x" does not. Reads of a device fall through to the tree, which holds
        // it.
        if (request.method == "PATCH" && key.compare(0, media.size(), media) == 0 &&
            key.find('/', media.size()) == std::string::npos)
            return patchDevice(request, key.substr(media.size()), answer);
    }
    if (!read)
        return false;
    const std::string security = "/redfish/v1/managers/1/securityservice";
    Json::Value seeded;
    // A resource that a test has put in the tree goes before the made-up one; seeded serves just
    // for that look-up.
    if (key == security && !m_tree.get(path, seeded)) {
        Json::Value body;
        body["Id"] = "SecurityService";
        body["Name"] = "Security Service";
        body["SecurityState"] = securityStateText(m_facts.get().securityState);
        answer = generated(path, body);
        return true;
    }
    if (key == security + "/certificateauthentication" && !m_tree.get(path, seeded)) {
        Json::Value body;
        body["Id"] = "CertificateAuthentication";
        body["Name"] = "Certificate Authentication";
        body["CertificateLoginEnabled"] = false;
        body["StrictCACModeEnabled"] = false;
        answer = generated(path, body);
        return true;
    }
    return false;
}

void ManagerResources::registerCommands(ControlServer &server, RedfishService &service)
{
    server.addCommand("vmedia", [this](const Json::Value &r) {
        const Json::Value &list = r["devices"];
        if (!list.isArray() || list.size() > kMaxDevices)
            return ControlServer::failure("vmedia needs \"devices\" (at most 64)");
        // Entries gather in a local list, so one bad device fails the command before any resource
        // changes.
        std::vector<VirtualMediaDevice> devices;
        for (const Json::Value &d : list) {
            VirtualMediaDevice device;
            // The id becomes one path segment, and these characters would split the path or start
            // a query or fragment.
            if (!d.isObject() || !d["id"].isString() || d["id"].asString().empty() ||
                d["id"].asString().find_first_of("/?#") != std::string::npos ||
                !d["media_types"].isArray())
                return ControlServer::failure("a device needs \"id\" and \"media_types\"");
            device.id = d["id"].asString();
            // "CD" and "cd" count as the same device, because patchDevice finds devices without
            // regard to case.
            for (const VirtualMediaDevice &other : devices)
                if (lower(other.id) == lower(device.id))
                    return ControlServer::failure("device " + device.id + " twice");
            for (const Json::Value &t : d["media_types"]) {
                if (!t.isString())
                    return ControlServer::failure("bad \"media_types\"");
                device.mediaTypes.push_back(t.asString());
            }
            devices.push_back(device);
        }
        const int max = int(controlInt(r, "max_connections", 0, 0, 64));
        setVirtualMedia(devices, max);
        Json::Value v;
        v["devices"] = Json::Value(Json::arrayValue);
        // Each device is reported under both forms, so two devices give four paths.
        for (const VirtualMediaDevice &d : devices)
            for (const char *root : kRoots)
                v["devices"].append(devicePath(root, d.id));
        return v;
    });
    // Null or a missing member differs from an empty list: both give no names, but the flag passed
    // on is false for null and true for [].
    server.addCommand("managers", [&service](const Json::Value &r) {
        const Json::Value &list = r["external"];
        std::vector<std::string> names;
        if (!list.isNull() && !list.isArray())
            return ControlServer::failure("bad \"external\": a list of texts or null");
        for (const Json::Value &n : list) {
            if (!n.isString())
                return ControlServer::failure("bad \"external\": a list of texts or null");
            names.push_back(n.asString());
        }
        service.setExternalManagers(names, list.isArray());
        return Json::Value(Json::objectValue);
    });
}

} // namespace bmc
