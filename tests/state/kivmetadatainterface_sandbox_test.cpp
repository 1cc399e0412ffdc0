// The typed state interface on the real document directory
// "/opt/kiv/6_7_0_0" against the emulator inside sim/sandbox, with the
// agent registered as provider on the HTTPS road: what reaches the BMC
// (the emulator's request log) and what the local documents hold after
// each operation.
#include "stateinterfacefixture.h"

#include "main/platformsetup.h"

#include "testsupport.h"

#include <QProcess>

namespace {

using namespace nstest;
using namespace statetest;

// The first-start test overwrites this table with a generated one for each server model. It makes
// the file writable first, and the generation detection then reads the product name from it.
const char kDmi[] = "/sys/firmware/dmi/tables/DMI";

// Seeds the BMC with four resources, then reads every listed name four times and counts the GETs
// in the request log. The count shows which side answered: 0 means no GET went out, 1 means later
// reads reused the first answer, and 4 means each read went out again.
TEST_F(StateInterfaceTest, ReadsAreRoutedByNamespaceName)
{
    registerAgent();
    put(kTaskSettingsPath, kValidTaskSettings);
    put(kAppliancePath, kValidServer);
    put(std::string(kServerPath) + "/qytasksettings", kValidApplianceTasks);
    put(std::string(kQueuePath) + "/1", R"({"State":"Pending"})");
    restart();
    // The reference serves only until the next restart(); after it the code asks state() again and
    // works on the new one.
    CKIVMetaDataInterface &s = state();
    ASSERT_EQ(s.setString(kVrKiv, "Mode", "autostage"), 0);

    struct Row {
        const char *name;
        const char *key;
        size_t gets; // of four reads; the REST layer reads the task queue each time
    };
    const Row rows[] = {
        {"VRKIV", "Mode", 0},
        {"Settings", "RequestStatus", 0},
        {"SystemInventory", "NodeStatus", 0},
        {"VrServerSettings", "State", 0},
        {"Unknown", "Mode", 0},
        {"tasksettings", "Retries", 1},
        // Answered from the record the appliance read fills.
        {"qytasksettings", "Retries", 0},
        {"updatetaskqueue", KIVConst::KEY_MEMBERS_COUNT.data(), 4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The mark is taken per row, so requests from earlier rows and from the setup do not enter
        // this row's count.
        const size_t from = mark();
        for (int i = 0; i < 2; ++i) {
            // getString may throw for a missing or unsuitable member. The exception is dropped
            // because the loop judges only the traffic a read causes, not its value.
            try {
                (void)s.getString(row.name, row.key);
            } catch (const std::runtime_error &) {
            }
            (void)s.getHIntentList(row.name, row.key);
        }
        // With two turns of two reads each, tasksettings must show 1 GET and updatetaskqueue 4. A
        // read that by mistake used the other side would change this number even if its value
        // looked right.
        size_t gets = 0;
        for (const Request &r : requestsSince(from)) {
            // The service root is the adapter's first contact, not a read.
            if (r.path == "/redfish/v1/")
                continue;
            EXPECT_EQ(r.method, "GET") << r.path;
            ++gets;
        }
        EXPECT_EQ(gets, row.gets);
    }
    EXPECT_EQ(s.getString(kVrKiv, "Mode"), "autostage");
    EXPECT_EQ(s.getInt("tasksettings", "Retries"), 4);
    // An absent member is reported in two ways: an integer read from a local document returns this
    // fixed number, while a string read from a BMC namespace throws with the field's name. Callers
    // have to handle both.
    EXPECT_EQ(s.getInt(kVrKiv, "Absent"), -3276890);
    EXPECT_EQ(thrown([&] { s.getString("tasksettings", "Absent"); }),
              "Type mismatch when reading field Absent from Oxa");
    EXPECT_TRUE(s.hasMember(kVrKiv, "Mode"));
    EXPECT_FALSE(s.hasMember("tasksettings", "Retries")) << "hasMember asks the local side only";

    // A failed BMC read answers the empty values.
    restart();
    // Fifty refusals are more than the five reads below can use up, even at three tries each, so
    // no read can succeed on a late retry.
    fail("GET", kTaskSettingsPath, 500, "{}", 50);
    CKIVMetaDataInterface &t = state();
    // A failed read gives 0 here, not the number used for an absent local member, and the string
    // read returns empty text instead of throwing.
    EXPECT_EQ(t.getInt("tasksettings", "Retries"), 0);
    EXPECT_EQ(t.getString("tasksettings", "Name"), "");
    EXPECT_FALSE(t.getBool("tasksettings", "Flag"));
    EXPECT_FALSE(t.getHIntent("tasksettings", "Child"));
    EXPECT_TRUE(t.getHIntentList("tasksettings", "TaskSettings").isEmpty());
}

// Writes one key through the state interface under four BMC behaviours and compares the result
// code, the number of registrations, the local document and the BMC's resource. The rule it pins
// down is that the local value is stored in every row, and only isWriteSynced and etag tell
// whether the BMC has it too.
TEST_F(StateInterfaceTest, KeyWritesByBmcAnswer)
{
    registerAgent();
    struct Row {
        const char *what;
        int status;   // HTTP answer of the PATCH, 0 for none
        // Retries count here: 3 uses up a single call, while 6 also uses up the call repeated
        // after the registration.
        int failures; // how many PATCHes get it
        // A value of -1 stands for any nonzero result; the other values must match exactly.
        int result;
        size_t registrationCount;
        bool synced;
    };
    // In the third row the first three PATCHes get 404, the agent registers once, the next three
    // get 404 as well, and 72 is returned. A 500 does not lead to a registration, so the last row
    // ends after its three tries.
    const Row rows[] = {
        {"taken", 0, 0, 0, 0, true},
        // The call path tries each request three times.
        {"lost, then taken after registering", 404, 3, 0, 1, true},
        {"lost twice", 404, 6, 72, 1, false},
        {"refused", 500, 3, -1, 0, false},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        restart();
        // Each row writes a different text, Message-1 to Message-4, so a value left over from an
        // earlier row cannot satisfy the checks.
        const QString value = QStringLiteral("Message-%1").arg(++n);
        if (row.status)
            fail("PATCH", kSettingsPath, row.status, "{}", row.failures);
        // Kept to show that a failed write leaves the stored etag alone; a changed etag would
        // claim a BMC state that was never reached.
        const QString etagBefore = documentObject(kSettingsData)["etag"].toString();
        const size_t from = mark();
        const int result = state().setString(kSettings, "MessageID", value);
        if (row.result >= 0)
            EXPECT_EQ(result, row.result);
        else
            EXPECT_NE(result, 0);
        EXPECT_EQ(registrations(from), row.registrationCount);
        const QJsonObject local = documentObject(kSettingsData);
        EXPECT_EQ(local["MessageID"].toString(), value) << "stored locally in every case";
        EXPECT_EQ(local["isWriteSynced"].toBool(), row.synced);
        // The tag is fetched together with the resource after the write, so the local etag is
        // compared with what the BMC holds now.
        std::string bmcEtag;
        const Json::Value remote = resource(kSettingsPath, &bmcEtag);
        if (row.synced) {
            EXPECT_EQ(remote["MessageID"].asString(), value.toStdString());
            EXPECT_EQ(local["etag"].toString(), bare(bmcEtag));
        } else {
            EXPECT_NE(remote["MessageID"].asString(), value.toStdString());
            EXPECT_EQ(local["etag"].toString(), etagBefore);
        }
        // Put the document back in step for the next row.
        if (!row.synced)
            ASSERT_EQ(state().setKIVSettingsData(state().getKIVSettingsData()), 0);
    }

    // No local document of that name: the BMC takes it, the local write fails.
    put(kTaskSettingsPath, kValidTaskSettings);
    restart();
    const size_t from = mark();
    EXPECT_EQ(state().setInt("tasksettings", "Retries", 9), 1);
    // The result 1 above does not mean the BMC refused: exactly one PATCH goes out and the new
    // value can be read back there.
    EXPECT_EQ(count(from, "PATCH", kTaskSettingsPath), 1u);
    EXPECT_EQ(resource(kTaskSettingsPath)["Retries"].asInt(), 9);
}

// Calls storeEtag with an empty tag, with the stored tag in other letter case, and with a new tag.
// Only the last may touch the document, and it also sets isWriteSynced, which is cleared
// beforehand so that the change can be seen.
TEST_F(StateInterfaceTest, StoreEtag)
{
    registerAgent();
    CKIVMetaDataInterface &s = state();
    ASSERT_EQ(m_json->setString(kData, "etag", "W/\"abc\"", std::nullopt, false), 0);
    ASSERT_EQ(m_json->setBool(kData, "isWriteSynced", false, std::nullopt, false), 0);
    // The whole file is compared, so a call that kept the tag but rewrote the flag would be
    // noticed as well.
    const QByteArray before = documentBytes(kData);
    s.storeEtag(kData, QString());
    EXPECT_TRUE(logged("The ETAG value is Empty, not updated on DB"));
    // Tags are compared without regard to case: w/"ABC" equals the stored W/"abc", so nothing is
    // written and the document stays unsynced.
    s.storeEtag(kData, "w/\"ABC\"");
    EXPECT_TRUE(logged("The ETAG value has not changed, not updated on DB"));
    EXPECT_EQ(documentBytes(kData), before);
    s.storeEtag(kData, "W/\"def\"");
    EXPECT_EQ(documentObject(kData)["etag"].toString(), "W/\"def\"");
    EXPECT_TRUE(documentObject(kData)["isWriteSynced"].toBool());
}

// Follows whole-record writes through success, a lost namespace and a refusal. The bookkeeping
// members etag and isWriteSynced belong to the local document and must not travel to the BMC,
// while the type must be sent although the local document lacks it.
TEST_F(StateInterfaceTest, WholeDocumentWrites)
{
    registerAgent();
    CKIVMetaDataInterface &s = state();
    HSharedPtr record = s.getKIVData();
    // The record has to carry an etag at this point, otherwise its absence from the request body
    // further down would prove nothing.
    ASSERT_TRUE(record->hasMember("etag"));
    record->setString("Mode", "autodeploy");

    size_t from = mark();
    EXPECT_EQ(s.setKIVData(record), 0);
    // The write may go out as a PUT or as a PATCH. Both lists are joined, and the sum must be
    // exactly one request.
    std::vector<Request> puts = requestsSince(from, "PUT");
    std::vector<Request> patches = requestsSince(from, "PATCH");
    std::vector<Request> writes = puts;
    writes.insert(writes.end(), patches.begin(), patches.end());
    ASSERT_EQ(writes.size(), 1u);
    const Json::Value body = parse(writes.front().body);
    EXPECT_EQ(body["Mode"].asString(), "autodeploy");
    EXPECT_FALSE(body.isMember("etag"));
    EXPECT_FALSE(body.isMember("isWriteSynced"));
    std::string bmcEtag;
    resource(kProduct, &bmcEtag);
    // After the write the local document takes over the tag the BMC gave the new content, so the
    // two sides count as equal.
    EXPECT_EQ(documentObject(kData)["etag"].toString(), bare(bmcEtag));
    EXPECT_TRUE(documentObject(kData)["isWriteSynced"].toBool());
    // The namespace keeps its type though the local document has none,
    // and a later process still finds it.
    EXPECT_FALSE(documentObject(kData).contains("@odata.type"));
    EXPECT_FALSE(body["@odata.type"].asString().empty());
    EXPECT_EQ(resource(kProduct)["@odata.type"], body["@odata.type"]);
    HSharedPtr settingsRecord = s.getKIVSettingsData();
    settingsRecord->setString("RequestStatus", "Idle");
    ASSERT_EQ(s.setKIVSettingsData(settingsRecord), 0);
    EXPECT_FALSE(resource(kSettingsPath)["@odata.type"].asString().empty());
    restart();
    QString type, typeEtag;
    EXPECT_EQ(state().restInterface()->getKivNamespaceType(type, typeEtag), 0);
    EXPECT_FALSE(type.isEmpty());

    // Lost namespace: one registration, one more write.
    restart();
    // Three 404 answers use up the three tries of one request, so the write can only land after
    // the namespace has been registered again.
    fail("PUT", kProduct, 404, "{}", 3);
    record = state().getKIVData();
    record->setString("Mode", "autostage");
    from = mark();
    EXPECT_EQ(state().setKIVData(record), 0);
    EXPECT_EQ(registrations(from), 1u);
    EXPECT_EQ(resource(kProduct)["Mode"].asString(), "autostage");

    // A refused write: the local step came first and the document is unsynced.
    restart();
    // Both methods are made to fail, since the write may use either of them.
    fail("PUT", kSettingsPath, 500, "{}", 5);
    fail("PATCH", kSettingsPath, 500, "{}", 5);
    HSharedPtr settings = state().getKIVSettingsData();
    settings->setString("RequestStatus", "Pending");
    // The local document already holds Pending when the BMC refuses. The cleared isWriteSynced
    // flag is what keeps that change from being taken for one the BMC knows.
    EXPECT_NE(state().setKIVSettingsData(settings), 0);
    EXPECT_EQ(documentObject(kSettingsData)["RequestStatus"].toString(), "Pending");
    EXPECT_FALSE(documentObject(kSettingsData)["isWriteSynced"].toBool());
    EXPECT_TRUE(logged("Unable to set VR Tools Settings in ZEV"));
}

// Changes the local documents behind the state interface's back, as an interrupted write would
// leave them, and then syncs. The unsynced change must win over the BMC's older copy, and only
// then may the BMC's tag be stored.
TEST_F(StateInterfaceTest, SyncPushesAnUnsyncedLocalDocumentOnceThenStoresTheBmcCopy)
{
    registerAgent();
    put(kAppliancePath, kValidServer);
    restart();
    // Writing through m_json reaches the local document only, so the BMC still holds the old Mode
    // when the sync starts.
    ASSERT_EQ(m_json->setString(kData, "Mode", "autodeploy", std::nullopt, false), 0);
    ASSERT_EQ(m_json->setBool(kData, "isWriteSynced", false, std::nullopt, false), 0);
    ASSERT_EQ(m_json->setBool(kQYData, "isWriteSynced", false, std::nullopt, false), 0);
    // Taken before the sync, because the sync rewrites the document; the PUT body is compared with
    // this copy.
    const QJsonObject local = content(kData);

    const size_t from = mark();
    EXPECT_EQ(state().syncFromZEVToDB(true, false), 0);
    EXPECT_EQ(registrations(from), 1u);
    std::vector<Request> productPuts;
    // The product path is matched without regard to case and with or without a trailing slash, so
    // either spelling of the address counts as the same PUT.
    for (const Request &r : requestsSince(from, "PUT"))
        if (strcasecmp(r.path.c_str(), (std::string(kProduct) + "/").c_str()) == 0 ||
            strcasecmp(r.path.c_str(), kProduct) == 0)
            productPuts.push_back(r);
    ASSERT_EQ(productPuts.size(), 1u);
    const QJsonObject body = jsonObject(productPuts.front().body);
    EXPECT_FALSE(body.contains("etag"));
    EXPECT_FALSE(body.contains("isWriteSynced"));
    // The comparison runs from the local members to the body, so the body may carry further
    // members such as the type.
    for (const QString &key : local.keys())
        EXPECT_EQ(body.value(key), local.value(key)) << key.toStdString();

    // kQYData was marked unsynced by hand above, so its flag can be true here only because of the
    // sync.
    for (const QString &document : {kData, kSettingsData, kQYData})
        EXPECT_TRUE(documentObject(document)["isWriteSynced"].toBool()) << document.toStdString();
    std::string etag;
    EXPECT_EQ(resource(kProduct, &etag)["Mode"].asString(), "autodeploy");
    EXPECT_EQ(documentObject(kData)["etag"].toString(), bare(etag));
    EXPECT_EQ(documentObject(kData)["Mode"].toString(), "autodeploy");
    EXPECT_TRUE(logged("In SyncFromZEVToDB(): Sync of VRTOOLS NS is successful"));

    // The registration refused: the local change stays and stays unsynced.
    restart();
    ASSERT_EQ(m_json->setString(kData, "Mode", "autostage", std::nullopt, false), 0);
    ASSERT_EQ(m_json->setBool(kData, "isWriteSynced", false, std::nullopt, false), 0);
    // A hundred refusals outlast the retries, so no registration succeeds during this sync.
    fail("POST", kProviders, 503, "{}", 100);
    (void)state().syncFromZEVToDB(true, false);
    EXPECT_EQ(documentObject(kData)["Mode"].toString(), "autostage");
    EXPECT_FALSE(documentObject(kData)["isWriteSynced"].toBool());
    // The BMC keeps autodeploy while the local side keeps autostage. The flag stays false, so the
    // difference remains visible for a later sync.
    EXPECT_EQ(resource(kProduct)["Mode"].asString(), "autodeploy");
    EXPECT_TRUE(logged("In SyncFromZEVToDB(): Unable to write VRTOOLS NS, DB operation failed"));
}

// Feeds the sync with product namespaces it must not accept as they are, then with an appliance
// answer that has no tag. In each case the local content has to survive; what differs is whether
// one member or the whole read is refused, and whether the document is left marked as unsynced.
TEST_F(StateInterfaceTest, SyncKeepsLocalDocumentsOverInvalidOrUntaggedNamespaces)
{
    registerAgent();
    restart();
    // This good copy is the base of the altered bodies and is put back after every row, so a fault
    // does not leak into the next one.
    Json::Value product = resource(kProduct);
    const QJsonObject before = content(kData);
    // Bad content in three forms: a value out of range, a member of the
    // wrong type, a body that is not JSON, and one of 1 MiB.
    // A bad member costs that member only: the member is named and the
    // document stays; a body that cannot be read keeps the whole document.
    struct Row {
        const char *what;
        // Runs after restart(), just before the sync, so the bad answer meets the sync's own
        // reads.
        std::function<void()> arrange;
        const char *member; // "" the whole body is refused
    };
    // The text is well-formed JSON with 1048576 filler characters, so its size alone can be the
    // reason for refusing it.
    const std::string huge = "{\"Pad\":\"" + std::string(1u << 20, 'x') + "\"}";
    // The first two rows change a copy of the good resource, so exactly one member is bad in each.
    // The other two replace the answer to the GET and leave the stored resource as it is; three
    // such answers cover the three tries of a request.
    const Row rows[] = {
        {"polling interval 1441",
         [&] {
             Json::Value p = product;
             p["PollingIntervalInMinutes"] = 1441;
             put(kProduct, compact(p));
         },
         "PollingIntervalInMinutes"},
        {"mode of the wrong type",
         [&] {
             Json::Value p = product;
             p["Mode"] = 7;
             put(kProduct, compact(p));
         },
         "Mode"},
        {"not JSON", [&] { fail("GET", kProduct, 200, "{ not json", 3); }, ""},
        {"1 MiB", [&] { fail("GET", kProduct, 200, huge, 3); }, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The document must count as synced first. An unsynced one would be pushed to the BMC
        // instead of read from it, and a false flag at the end could not be traced to the refused
        // body.
        ASSERT_EQ(m_json->setBool(kData, "isWriteSynced", true, std::nullopt, false), 0);
        restart();
        row.arrange();
        (void)state().syncFromZEVToDB(true, false);
        // The same check serves all rows: the good members equal the local ones anyway, and the
        // bad member must not replace its local value.
        EXPECT_EQ(content(kData), before);
        if (*row.member) {
            EXPECT_TRUE(logged(QStringLiteral("Member %1 of").arg(QLatin1String(row.member))));
            // The logger cuts the line after the resource's address; the
            // document above, unchanged, is what the member cost.
        } else {
            // An unreadable body clears the flag although the local content did not change,
            // because the two sides can no longer be said to agree.
            EXPECT_FALSE(documentObject(kData)["isWriteSynced"].toBool());
            EXPECT_TRUE(
                logged("In SyncFromZEVToDB(): Unable to read VRTOOLS NS, sync operation failed"));
        }
        put(kProduct, compact(product));
    }

    // An appliance answer without an ETag.
    put(kAppliancePath, kValidServer);
    ASSERT_EQ(m_json->setBool(kQYData, "isWriteSynced", true, std::nullopt, false), 0);
    restart();
    Json::Value form;
    // For the coming answers the emulator leaves out the ETag. The count of 100 is ample for one
    // sync.
    form["form"] = "none";
    form["count"] = 100;
    m_bmc.command("etag-form", form);
    const size_t from = mark();
    (void)state().syncFromZEVToDB(false, true);
    // One GET shows that the answer was not retried. It was received, but without a tag the
    // document cannot be recorded as synced.
    EXPECT_EQ(count(from, "GET", kAppliancePath), 1u) << "an answer, not a failed read";
    // The tag form is set back before the checks, so later requests get tagged answers again.
    form["form"] = "strong";
    form["count"] = 0;
    m_bmc.command("etag-form", form);
    EXPECT_FALSE(documentObject(kQYData)["isWriteSynced"].toBool());
    EXPECT_TRUE(logged("In SyncFromZEVToDB(): Unable to read QY NS, sync operation failed"));
}

// With both flags false the sync must leave the product and settings namespaces unread but still
// fetch the inventory. The second half refuses all four reads and demands a nonzero result with
// every local file unchanged byte for byte.
TEST_F(StateInterfaceTest, SyncWithoutFlagsStillTakesTheInventory)
{
    registerAgent();
    put(kInventoryPath, R"({"ComponentInventory":[{"Name":"nic"}],"NodeStatus":"Idle"})");
    restart();
    size_t from = mark();
    EXPECT_EQ(state().syncFromZEVToDB(false, false), 0);
    EXPECT_EQ(count(from, "GET", kProduct), 0u);
    EXPECT_EQ(count(from, "GET", kSettingsPath), 0u);
    const QJsonArray components = documentObject(kInventory)["ComponentInventory"].toArray();
    ASSERT_EQ(components.size(), 1);
    EXPECT_EQ(components[0].toObject()["Name"].toString(), "nic");

    // Every read refused: nothing local changes.
    const QString documents[] = {kData, kSettingsData, kQYData, kInventory};
    // The bytes are taken after the successful sync and before the refusals, so they include the
    // inventory just stored.
    QByteArray bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = documentBytes(documents[i]);
    for (const char *path : {kProduct, kSettingsPath, kInventoryPath, kAppliancePath})
        fail("GET", path, 503, "{}", 100);
    restart();
    EXPECT_NE(state().syncFromZEVToDB(false, false), 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(documentBytes(documents[i]), bytes[i]) << documents[i].toStdString();
}

// Plays the first start once per server generation. The product name in the SMBIOS table decides
// the generation, and that decides the address, the shipped files and the member that carries the
// type. Each turn starts with an empty document directory and a cleared registration.
TEST_F(StateInterfaceTest, FirstStartRegistersTheShippedInitialValues)
{
    // The generation comes from the SMBIOS product name, read as the agent
    // reads it at start-up.
    struct Row {
        const char *product;
        bool redfish;
        const char *productFile;
        const char *settingsFile;
        const char *productPath;
        const char *typeMember;
    };
    const Row rows[] = {
        {"Hostline Server Mk10", true, "KIV_Mk10.json", "KIVSettings_Mk10.json", kProduct,
         "@odata.type"},
        {"Hostline Server Mk9", false, "KIV.json", "KIVSettings.json", "/rest/v1/systems/1/vrkiv",
         "Type"},
    };
    PlatformSetup::installProductNameSource();
    // A failing ASSERT leaves the test at once. The destructor still puts the name source and the
    // generation flag back, which are shared by all tests of the process.
    struct Restore {
        ~Restore()
        {
            CGlobal::setProductNameSource(nullptr);
            CGlobal::m_isMk10OrLater = true;
        }
    } restore;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.product);
        ::chmod(kDmi, 0600);
        ASSERT_EQ(vrsrvtest::run(vrsrvtest::smbiosGen() + " --out " + kDmi + " --product '" +
                                 row.product + "'"),
                  0);
        // The flag is first set to the wrong generation, so it can only be right below if the
        // detection really read the table and changed it.
        CGlobal::m_isMk10OrLater = !row.redfish;
        CGlobal::detectServerGeneration();
        ASSERT_EQ(CGlobal::m_isMk10OrLater, row.redfish);
        // The objects are dropped, the state interface first, before their directory is deleted,
        // so none of them carries documents of the previous row into the new start.
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        m_adapter.reset();
        QDir(QLatin1String(kDirectory)).removeRecursively();
        ASSERT_EQ(mkdir(kDirectory, 0700), 0);
        // The registration flag belongs to the process, not to the object. If it stayed set,
        // initializeProvider(false) would send nothing on the second turn.
        CKIVMetaDataInterface::resetProviderRegistration();
        const size_t from = mark();
        EXPECT_EQ(state(CGlobal::m_isMk10OrLater).initializeProvider(false), 0);
        EXPECT_EQ(count(from, "POST", row.redfish ? kProviders : "/rest/v1/Providers"), 1u);
        EXPECT_TRUE(logged(
            QStringLiteral("vrkivschemafile: /opt/kiv/bin/../schemas/%1").arg(row.productFile)));
        EXPECT_TRUE(logged(QStringLiteral("vrkivsettingsschemafiles: /opt/kiv/bin/../schemas/%1")
                               .arg(row.settingsFile)));
        std::string etag;
        const Json::Value remote = resource(row.productPath, &etag);
        // Both generations must name the same version, one in @odata.type and the other in Type.
        EXPECT_NE(remote[row.typeMember].asString().find("6_7_0"), std::string::npos)
            << compact(remote);
        EXPECT_EQ(documentObject(kData)["etag"].toString(), bare(etag));
        EXPECT_TRUE(documentObject(kData)["isWriteSynced"].toBool());
        EXPECT_TRUE(documentExists(kSettingsData));
        EXPECT_TRUE(documentExists(kInventory));
        EXPECT_TRUE(CKIVMetaDataInterface::isProviderRegistered());
    }
}

// Covers two failures of a first start: unreadable initial values and an unreachable BMC. Neither
// may leave a local product document behind, since a later start would take it for the state to
// register.
TEST_F(StateInterfaceTest, FirstStartFailures)
{
    // A missing initial-values file: nothing is registered.
    const QString file = QStringLiteral("/opt/kiv/schemas/KIVSettings_Mk10.json");
    ASSERT_TRUE(QFile::rename(file, file + ".away"));
    size_t from = mark();
    EXPECT_EQ(state().initializeProvider(true), 1);
    // The file is moved back before the log and the documents are checked. A wrong result above is
    // only recorded and does not stop the test, so the file returns in that case too.
    ASSERT_TRUE(QFile::rename(file + ".away", file));
    EXPECT_TRUE(logged("Failed to read initial values from /opt/kiv/bin/../schemas/"
                       "KIVSettings_Mk10.json"));
    EXPECT_EQ(registrations(from), 0u);
    EXPECT_FALSE(documentExists(kData));

    // A BMC that cannot be reached: no local product or settings document.
    restart();
    // Registration and both namespace reads are refused, so the agent can neither register nor
    // fetch a copy to store locally.
    fail("POST", kProviders, 503, "{}", 100);
    for (const char *path : {kProduct, kSettingsPath})
        fail("GET", path, 503, "{}", 100);
    EXPECT_NE(state().initializeProvider(true), 0);
    EXPECT_FALSE(documentExists(kData));
    EXPECT_FALSE(documentExists(kSettingsData));
    EXPECT_FALSE(CKIVMetaDataInterface::isProviderRegistered());
}

// Once documents exist, a start registers their content instead of the shipped values. Mode is
// changed only locally beforehand, so autostage in the PUT body proves where the body came from.
TEST_F(StateInterfaceTest, LaterStartsRegisterTheLocalDocuments)
{
    registerAgent();
    restart();
    ASSERT_EQ(m_json->setString(kData, "Mode", "autostage", std::nullopt, false), 0);
    size_t from = mark();
    EXPECT_EQ(state().initializeProvider(false), 0);
    EXPECT_EQ(registrations(from), 1u);
    // Without this flag the loop would also pass when no product PUT was sent at all.
    bool seen = false;
    for (const Request &r : requestsSince(from, "PUT")) {
        if (strcasecmp(r.path.c_str(), (std::string(kProduct) + "/").c_str()) != 0)
            continue;
        seen = true;
        const QJsonObject body = jsonObject(r.body);
        EXPECT_EQ(body["Mode"].toString(), "autostage");
        EXPECT_FALSE(body.contains("etag"));
        EXPECT_FALSE(body.contains("isWriteSynced"));
    }
    EXPECT_TRUE(seen);

    // Registered in this process: force false sends nothing, true again.
    from = mark();
    // The argument is the force switch: false returns success without a single request once the
    // process is registered. The mark is not renewed before the forced call, so the one
    // registration counted belongs to that call.
    EXPECT_EQ(state().initializeProvider(false), 0);
    EXPECT_TRUE(requestsSince(from).empty());
    EXPECT_EQ(state().initializeProvider(true), 0);
    EXPECT_EQ(registrations(from), 1u);
}

// Asks for the provider's type and tag on both generations, then again after the BMC has lost the
// namespace, where the question itself must trigger the registration.
TEST_F(StateInterfaceTest, ProviderTypeAndEtag)
{
    for (const bool redfish : {true, false}) {
        SCOPED_TRACE(redfish ? "Redfish" : "legacy");
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        m_adapter.reset();
        // The generation has to be set before the agent is registered and the interface rebuilt,
        // because it selects the addresses used.
        CGlobal::m_isMk10OrLater = redfish;
        QDir(QLatin1String(kDirectory)).removeRecursively();
        ASSERT_EQ(mkdir(kDirectory, 0700), 0);
        registerAgent(redfish);
        restart();
        QString type, etag;
        EXPECT_EQ(state().getVRKIVProviderType(type, etag), 0);
        // The version may be written with underscores or with dots, and both spellings are
        // accepted.
        EXPECT_TRUE(type.contains("6_7_0") || type.contains("6.7.0")) << type.toStdString();
        std::string bmcEtag;
        resource(redfish ? kProduct : "/rest/v1/systems/1/vrkiv", &bmcEtag);
        EXPECT_EQ(etag, bare(bmcEtag));
    }

    // The BMC lost the namespace: one registration, asked once more.
    dropProvider();
    restart();
    const size_t from = mark();
    QString type, etag;
    EXPECT_EQ(state().getVRKIVProviderType(type, etag), 0);
    // The loop ended on the legacy generation, so the registration is counted at the legacy
    // address.
    EXPECT_EQ(count(from, "POST", "/rest/v1/Providers"), 1u);
    // Put back from the local documents, the namespace still names the version.
    EXPECT_TRUE(type.contains("6_7_0")) << type.toStdString();
    EXPECT_FALSE(etag.isEmpty());
    // This is the code a key write also returns when the namespace stays lost after registering.
    EXPECT_TRUE(logged("RetCode: 72"));
    CGlobal::m_isMk10OrLater = true;
}

// Runs validateStagingDirectory on paths that are badly formed, reserved, behind a symbolic link
// or below another user's directory, and on one good path. A refusal must create nothing, and the
// verdict must reach the message and the validity flag on both the local and the BMC side.
TEST_F(StateInterfaceTest, StagingDirectory)
{
    registerAgent();
    const QString failedKey = getMessageKey(51);
    // An accepted path ends with an empty message, so an empty key would make acceptance and
    // refusal look the same.
    ASSERT_FALSE(failedKey.isEmpty());
    ASSERT_TRUE(QDir().mkpath("/srv/kivtest"));
    ASSERT_TRUE(QDir().mkpath("/srv/kivtest/real"));
    ASSERT_EQ(symlink("/srv/kivtest/real", "/srv/kivtest/link"), 0);
    ASSERT_TRUE(QDir().mkpath("/srv/kivtest/other"));
    // The directory gets a foreign owner, so the path below it must be refused although its form
    // is correct.
    ASSERT_EQ(chown("/srv/kivtest/other", 4321, 4321), 0);

    struct Row {
        const char *path;
        bool accepted;
        const char *absent;  // what must not have been created
        const char *logLine; // a line the refusal logs
    };
    // A trailing slash and a dot component are refused with the same words as a relative path. The
    // last row needs three missing levels, new, a and b, which the agent creates.
    const Row rows[] = {
        {"kivtest/relative", false, "/kivtest", "is not an absolute path"},
        {"/srv/kivtest/trailing/", false, "/srv/kivtest/trailing", "is not an absolute path"},
        {"/srv/kivtest/./dot", false, "/srv/kivtest/dot", "is not an absolute path"},
        {"/etc", false, nullptr, "Staging dir path /etc is not valid"},
        {"/opt/kiv/6_7_0_0", false, nullptr, "Staging dir path /opt/kiv/6_7_0_0 is not valid"},
        {"/srv/kivtest/link/stage", false, "/srv/kivtest/real/stage", "is not valid"},
        {"/srv/kivtest/other/stage", false, "/srv/kivtest/other/stage", "is not valid"},
        {"/srv/kivtest/new/a/b", true, nullptr, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        restart();
        // As a manager may have left it: the BMC's validator refuses some.
        ASSERT_EQ(m_json->setString(kData, "StagingDirectory", row.path, std::nullopt, false), 0);
        // The failure message is set before every row, so the accepted row has to clear it, and a
        // refused row has to end with it in place.
        ASSERT_EQ(state().setString(kSettings, "MessageID", failedKey), 0);
        // The log is searched only from this position; the local lambda hides the fixture's
        // function of the same name, which would also find lines of earlier rows.
        const int logFrom = m_log.text().size();
        auto logged = [&](const char *line) { return m_log.text().mid(logFrom).contains(line); };
        EXPECT_EQ(state().validateStagingDirectory(), row.accepted);
        if (row.absent)
            EXPECT_FALSE(QFileInfo::exists(row.absent));
        if (row.logLine)
            EXPECT_TRUE(logged(row.logLine));
        // A badly formed path is treated as empty from then on, so a second line appears with
        // nothing between the two spaces.
        if (QString(row.logLine) == "is not an absolute path")
            EXPECT_TRUE(logged("Staging dir path  is not valid"));
        const QString message = row.accepted ? QString() : failedKey;
        EXPECT_EQ(documentObject(kSettingsData)["MessageID"].toString(), message);
        EXPECT_EQ(documentObject(kData)["IsStagingPathValid"].toBool(), row.accepted);
        EXPECT_EQ(resource(kSettingsPath)["MessageID"].asString(), message.toStdString());
        EXPECT_EQ(resource(kProduct)["IsStagingPathValid"].asBool(), row.accepted);
        if (row.accepted)
            EXPECT_TRUE(QFileInfo(row.path).isDir());
    }
    // What the agent made for the BMC's value carries its marker; an
    // existing empty directory the BMC names (another program's) does not.
    EXPECT_TRUE(QFileInfo::exists("/srv/kivtest/new/a/b/.kiv-staging"));
    ASSERT_TRUE(QDir().mkpath("/srv/kivtest/emptyapp"));
    restart();
    ASSERT_EQ(
        m_json->setString(kData, "StagingDirectory", "/srv/kivtest/emptyapp", std::nullopt, false),
        0);
    // An existing empty directory is accepted as it is. The missing marker keeps it
    // distinguishable from a directory the agent created.
    EXPECT_TRUE(state().validateStagingDirectory());
    EXPECT_FALSE(QFileInfo::exists("/srv/kivtest/emptyapp/.kiv-staging"));
}

// Checks which schedule codes count as pending, then how often the BMC's clock is asked before
// giving up.
TEST_F(StateInterfaceTest, SchedulesAndTheBmcClock)
{
    registerAgent();
    CKIVMetaDataInterface &s = state();
    for (int code = 0; code <= 9; ++code) {
        (void)m_json->setScheduleStatus(code);
        EXPECT_EQ(s.getScheduleStatusCode(), code);
        // Codes 2 and 4 to 7 still have work ahead. Code 3, CouldNotHonor, and code 8, Completed,
        // are final, and 0, 1 and 9 read as Idle.
        const bool pending = code == 2 || code == 4 || code == 5 || code == 6 || code == 7;
        EXPECT_EQ(s.isSchedulePending(), pending) << code;
    }

    // Earlier waits are forgotten, so only the pauses of the clock query are counted.
    m_time.m_sleeps.clear();
    fail("GET", "/redfish/v1/Managers/1/DateTime", 500, "{}", 1000);
    EXPECT_EQ(s.getOxaDateTime(), QString());
    size_t tenSeconds = 0;
    // Only pauses of exactly ten seconds are counted, so shorter waits made elsewhere in the call
    // do not disturb the total of two.
    for (const timespec &t : m_time.m_sleeps)
        tenSeconds += t.tv_sec == 10 && t.tv_nsec == 0;
    EXPECT_EQ(tenSeconds, 2u);
    EXPECT_TRUE(logged("Unable to query current Oxa time from DB"));
}

// Two processes write different keys of the same settings document at the same time. If one
// rewrote the document from an old read, it would put back an older value of the other's key, and
// the final values would show it.
TEST_F(StateInterfaceTest, TwoProcessesWritingSettingsLoseNoUpdate)
{
    if (m_road == Road::Channel)
        GTEST_SKIP() << "the writers log in over the HTTPS road";
    registerAgent();
    struct Writer {
        const char *key;
        const char *prefix;
        std::unique_ptr<QProcess> process;
    } writers[] = {{"MessageID", "first-", std::make_unique<QProcess>()},
                   {"UriBaselineVersion", "second-", std::make_unique<QProcess>()}};
    const int rounds = 200;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password goes through the environment, so it does not appear among the process
    // arguments.
    environment.insert("KIV_REST_PASSWORD", kPassword);
    for (Writer &w : writers) {
        QByteArray script;
        // Each turn adds one command, the first being: state set Settings MessageID string
        // first-0.
        for (int i = 0; i < rounds; ++i)
            script += QStringLiteral("state set Settings %1 string %2%3\n")
                          .arg(w.key, w.prefix)
                          .arg(i)
                          .toUtf8();
        w.process->setProcessEnvironment(environment);
        w.process->start(KIV_REST_BINARY, {"--user", kUser, "-"});
        ASSERT_TRUE(w.process->waitForStarted());
        w.process->write(script);
        // Closing the channel ends the script's input. The second writer starts without waiting
        // for the first, so the two overlap.
        w.process->closeWriteChannel();
    }
    for (Writer &w : writers) {
        // The limit is 300000 ms, five minutes for each wait.
        ASSERT_TRUE(w.process->waitForFinished(300000));
        const QByteArray out = w.process->readAllStandardOutput();
        EXPECT_EQ(w.process->exitCode(), 0) << out.right(400).toStdString();
        // Each command must report success once, so 200 are expected; the exit code alone would
        // not show how many commands ran.
        EXPECT_EQ(out.count("result: 0\n"), rounds);
    }
    const QJsonObject local = documentObject(kSettingsData);
    const Json::Value remote = resource(kSettingsPath);
    for (const Writer &w : writers) {
        // Counting starts at 0, so the last values are first-199 and second-199, and both sides
        // must hold them.
        const QString last = QStringLiteral("%1%2").arg(w.prefix).arg(rounds - 1);
        EXPECT_EQ(local[w.key].toString(), last) << w.key;
        EXPECT_EQ(remote[w.key].asString(), last.toStdString()) << w.key;
    }
}

// A whole write takes its type from the shipped file, which is read once per process. The file is
// altered between writes to show that the later ones do not read it again.
TEST_F(StateInterfaceTest, WholeWritesTakeTheShippedTypeReadOncePerProcess)
{
    registerAgent();
    const QString file = CGlobal::m_isMk10OrLater ? QStringLiteral("/opt/kiv/schemas/KIV_Mk10.json")
                                                  : QStringLiteral("/opt/kiv/schemas/KIV.json");
    QFile original(file);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray shipped = original.readAll();
    original.close();
    // Writes the original bytes back when the test ends, also after a failed ASSERT, so other
    // tests do not meet the altered file.
    struct Restore {
        QString file;
        QByteArray bytes;
        ~Restore()
        {
            QFile f(file);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.write(bytes);
        }
    } restore{file, shipped};
    // Performs one whole write and returns the type it sent, or empty text if nothing was sent,
    // which then fails the comparison at the caller.
    auto wholeWrite = [&](const char *mode) {
        HSharedPtr record = state().getKIVData();
        record->setString("Mode", mode);
        const size_t from = mark();
        EXPECT_EQ(state().setKIVData(record), 0);
        std::vector<Request> writes = requestsSince(from, "PUT");
        for (const Request &r : requestsSince(from, "PATCH"))
            writes.push_back(r);
        // ASSERT cannot be used here because it returns without a value, and this lambda returns a
        // string.
        EXPECT_EQ(writes.size(), 1u);
        return writes.empty() ? std::string()
                              : parse(writes.front().body)["@odata.type"].asString();
    };

    const std::string type = wholeWrite("autodeploy");
    ASSERT_NE(type.find("6_7_0"), std::string::npos) << type;
    // The file changes under the running process: its later writes, through
    // a new state interface too, keep the type read first.
    QByteArray changed = shipped;
    changed.replace("6_7_0", "9_9_9");
    // If the version text were missing from the file, the replacement would do nothing and the
    // writes below would pass without testing anything.
    ASSERT_NE(changed, shipped);
    {
        // The file object lives in its own block, so it is flushed and closed before the next
        // write could read the file.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(changed), changed.size());
    }
    EXPECT_EQ(wholeWrite("autostage"), type);
    restart();
    EXPECT_EQ(wholeWrite("OnDemand"), type);
    EXPECT_EQ(resource(kProduct)["@odata.type"].asString(), type);
}

} // namespace
