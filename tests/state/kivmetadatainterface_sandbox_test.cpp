// The typed state interface on the real document directory
// "/opt/kiv/6_7_0_0" against the emulator inside sim/sandbox, with the
// agent registered as provider on the HTTPS road: what reaches the BMC
// (the emulator's request log) and what the local documents hold after
// each operation.
#include "documenttestsupport.h"
#include "zevadapternsfixture.h"

#include "jsoninterface.h"
#include "kivmetadatainterface.h"
#include "vrtoolssysteminventoryns.h"
#include "zevinterface.h"

#include "kivconstants.h"
#include "messagekeys.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace {

using namespace nstest;

const char kDirectory[] = "/opt/kiv/6_7_0_0";
const char kProduct[] = "/redfish/v1/systems/1/vrkiv";
const char kSettingsPath[] = "/redfish/v1/systems/1/vrkiv/Settings";
[[maybe_unused]] const char kInventoryPath[] = "/redfish/v1/systems/1/vrkiv/SystemInventory";
const char kTaskSettingsPath[] = "/redfish/v1/systems/1/vrkiv/tasksettings";
const char kServerPath[] = "/redfish/v1/systems/1/vrserversettings";
const char kProviders[] = "/redfish/v1/Providers";
const char kQueuePath[] = "/redfish/v1/UpdateService/UpdateTaskQueue";
const char kValidApplianceTasks[] =
    R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"firmware"},)"
    R"("TaskResults":{"TaskState":"Idle"}}}],"Retries":2})";
const char kValidServer[] = R"({"State":"Idle","InstallState":"Uninitialized",)"
                            R"("OperationRequestor":"VRQuarry","ApplianceUri":""})";
const char kValidTaskSettings[] = R"({"TaskSettings":[{"Name":"first"}],"Retries":4})";

const QString kData = QStringLiteral("CKIVData");
const QString kSettingsData = QStringLiteral("CKIVSettingsData");
const QString kQYData = QStringLiteral("CQYData");
const QString kInventory = QStringLiteral("CSystemInventory");
const QString kVrKiv = QStringLiteral("VRKIV");
const QString kSettings = QStringLiteral("Settings");

// The emulator's entity tag as the agent keeps it, without the quotes.
QString bare(const std::string &etag)
{
    QString text = QString::fromStdString(etag);
    if (text.startsWith(QLatin1String("W/")))
        text = text.mid(2);
    if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"'))
        text = text.mid(1, text.size() - 2);
    return text;
}

std::string thrown(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no exception)";
}

class StateInterfaceTest : public AdapterFixture
{
protected:
    StateInterfaceTest() : AdapterFixture(Road::Https) {}

    void SetUp() override
    {
        AdapterFixture::SetUp();
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        CHIntent::setMetadataDirectory(QString());
        QDir(QLatin1String(kDirectory)).removeRecursively();
        ASSERT_EQ(mkdir(kDirectory, 0700), 0);
        CGlobal::m_isMk10OrLater = true;
        CKIVMetaDataInterface::resetProviderRegistration();
    }
    void TearDown() override
    {
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        AdapterFixture::TearDown();
        QDir(QLatin1String(kDirectory)).removeRecursively();
        CKIVMetaDataInterface::resetProviderRegistration();
    }

    // One agent process: a store, a namespace cache and the interface.
    CKIVMetaDataInterface &state(bool redfish = true)
    {
        if (!m_state) {
            m_rest = std::make_unique<CRestInterface>(&adapter(redfish), false, false);
            m_json = std::make_unique<CJsonInterface>(false, redfish, &adapter(redfish));
            m_state = std::make_unique<CKIVMetaDataInterface>(m_rest.get(), m_json.get(), false);
        }
        return *m_state;
    }
    // A new process over the same BMC and documents: nothing cached (the
    // adapter's session is kept).
    void restart()
    {
        const bool redfish = adapter().isRedfish();
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        CKIVMetaDataInterface::resetProviderRegistration();
        state(redfish);
    }
    // The first start: the shipped initial values in the BMC and locally.
    void registerAgent(bool redfish = true)
    {
        ASSERT_EQ(state(redfish).initializeProvider(true), 0);
        ASSERT_TRUE(documentExists(kData));
        ASSERT_TRUE(documentExists(kSettingsData));
    }
    // The BMC loses the agent's namespaces.
    void dropProvider()
    {
        const Json::Value providers = m_bmc.command("providers")["providers"];
        ASSERT_FALSE(providers.empty());
        std::vector<std::string> doomed;
        const Json::Value paths = m_bmc.command("resources")["paths"];
        for (const Json::Value &p : providers) {
            for (const Json::Value &r : p["document"]["Resources"]) {
                std::string href = lower(r["href"].asString());
                while (href.size() > 1 && href.back() == '/')
                    href.pop_back();
                for (const Json::Value &path : paths) {
                    const std::string l = lower(path.asString());
                    if (l == href || l.rfind(href + "/", 0) == 0)
                        doomed.push_back(path.asString());
                }
            }
            doomed.push_back(p["path"].asString());
        }
        // Deepest first, each once.
        std::sort(doomed.begin(), doomed.end(),
                  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
        for (const std::string &path : doomed) {
            if (!contains(m_bmc.command("resources")["paths"], path))
                continue;
            Json::Value r;
            r["path"] = path;
            m_bmc.command("resource-delete", r);
        }
    }
    static std::string lower(std::string text)
    {
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        return text;
    }
    static bool contains(const Json::Value &list, const std::string &path)
    {
        for (const Json::Value &p : list)
            if (p.asString() == path)
                return true;
        return false;
    }

    size_t count(size_t from, const std::string &method, const std::string &path)
    {
        size_t n = 0;
        for (const Request &r : requestsSince(from, method)) {
            std::string p = r.path;
            while (p.size() > 1 && p.back() == '/')
                p.pop_back();
            n += strcasecmp(p.c_str(), path.c_str()) == 0;
        }
        return n;
    }
    size_t registrations(size_t from) { return count(from, "POST", kProviders); }

    std::unique_ptr<CRestInterface> m_rest;
    std::unique_ptr<CJsonInterface> m_json;
    std::unique_ptr<CKIVMetaDataInterface> m_state;
};

TEST_F(StateInterfaceTest, ReadsAreRoutedByNamespaceName)
{
    registerAgent();
    put(kTaskSettingsPath, kValidTaskSettings);
    put(kServerPath, kValidServer);
    put(std::string(kServerPath) + "/qytasksettings", kValidApplianceTasks);
    put(std::string(kQueuePath) + "/1", R"({"State":"Pending"})");
    restart();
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
        const size_t from = mark();
        for (int i = 0; i < 2; ++i) {
            try {
                (void)s.getString(row.name, row.key);
            } catch (const std::runtime_error &) {
            }
            (void)s.getHIntentList(row.name, row.key);
        }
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
    EXPECT_EQ(s.getInt(kVrKiv, "Absent"), -3276890);
    EXPECT_EQ(thrown([&] { s.getString("tasksettings", "Absent"); }),
              "Type mismatch when reading field Absent from Oxa");
    EXPECT_TRUE(s.hasMember(kVrKiv, "Mode"));
    EXPECT_FALSE(s.hasMember("tasksettings", "Retries")) << "hasMember asks the local side only";

    // A failed BMC read answers the empty values.
    restart();
    fail("GET", kTaskSettingsPath, 500, "{}", 50);
    CKIVMetaDataInterface &t = state();
    EXPECT_EQ(t.getInt("tasksettings", "Retries"), 0);
    EXPECT_EQ(t.getString("tasksettings", "Name"), "");
    EXPECT_FALSE(t.getBool("tasksettings", "Flag"));
    EXPECT_FALSE(t.getHIntent("tasksettings", "Child"));
    EXPECT_TRUE(t.getHIntentList("tasksettings", "TaskSettings").isEmpty());
}

TEST_F(StateInterfaceTest, KeyWritesByBmcAnswer)
{
    registerAgent();
    struct Row {
        const char *what;
        int status;   // HTTP answer of the PATCH, 0 for none
        int failures; // how many PATCHes get it
        int result;
        size_t registrationCount;
        bool synced;
    };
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
        const QString value = QStringLiteral("Message-%1").arg(++n);
        if (row.status)
            fail("PATCH", kSettingsPath, row.status, "{}", row.failures);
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
    EXPECT_EQ(count(from, "PATCH", kTaskSettingsPath), 1u);
    EXPECT_EQ(resource(kTaskSettingsPath)["Retries"].asInt(), 9);
}

TEST_F(StateInterfaceTest, StoreEtag)
{
    registerAgent();
    CKIVMetaDataInterface &s = state();
    ASSERT_EQ(m_json->setString(kData, "etag", "W/\"abc\"", std::nullopt, false), 0);
    ASSERT_EQ(m_json->setBool(kData, "isWriteSynced", false, std::nullopt, false), 0);
    const QByteArray before = documentBytes(kData);
    s.storeEtag(kData, QString());
    EXPECT_TRUE(logged("The ETAG value is Empty, not updated on DB"));
    s.storeEtag(kData, "w/\"ABC\"");
    EXPECT_TRUE(logged("The ETAG value has not changed, not updated on DB"));
    EXPECT_EQ(documentBytes(kData), before);
    s.storeEtag(kData, "W/\"def\"");
    EXPECT_EQ(documentObject(kData)["etag"].toString(), "W/\"def\"");
    EXPECT_TRUE(documentObject(kData)["isWriteSynced"].toBool());
}

TEST_F(StateInterfaceTest, WholeDocumentWrites)
{
    registerAgent();
    CKIVMetaDataInterface &s = state();
    HSharedPtr record = s.getKIVData();
    ASSERT_TRUE(record->hasMember("etag"));
    record->setString("Mode", "autodeploy");

    size_t from = mark();
    EXPECT_EQ(s.setKIVData(record), 0);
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
    EXPECT_EQ(documentObject(kData)["etag"].toString(), bare(bmcEtag));
    EXPECT_TRUE(documentObject(kData)["isWriteSynced"].toBool());

    // Lost namespace: one registration, one more write.
    restart();
    fail("PUT", kProduct, 404, "{}", 3);
    record = state().getKIVData();
    record->setString("Mode", "autostage");
    from = mark();
    EXPECT_EQ(state().setKIVData(record), 0);
    EXPECT_EQ(registrations(from), 1u);
    EXPECT_EQ(resource(kProduct)["Mode"].asString(), "autostage");

    // A refused write: the local step came first and the document is unsynced.
    restart();
    fail("PUT", kSettingsPath, 500, "{}", 5);
    fail("PATCH", kSettingsPath, 500, "{}", 5);
    HSharedPtr settings = state().getKIVSettingsData();
    settings->setString("RequestStatus", "Pending");
    EXPECT_NE(state().setKIVSettingsData(settings), 0);
    EXPECT_EQ(documentObject(kSettingsData)["RequestStatus"].toString(), "Pending");
    EXPECT_FALSE(documentObject(kSettingsData)["isWriteSynced"].toBool());
    EXPECT_TRUE(logged("Unable to set VR Tools Settings in ZEV"));
}

} // namespace
