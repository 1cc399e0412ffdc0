// The REST adapter's namespaces, BMC facts and virtual media on a type-7
// BMC over the virtual NIC's HTTPS road (sim/sandbox --bmc-https-ca --pci
// DIR), checked on the emulator's request log: URIs, bodies, what a failed
// read leaves alone, validation before writes, the device walk and its
// cache, the busy virtual media, the facts and the failure advice.
#include "zevadapternsfixture.h"

#include "rest/redfishlib.h"
#include "state/tasksettingsns.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"

#include <QDirIterator>
#include <QFile>

#include <functional>

namespace {

using namespace nstest;

const char kProduct[] = "/redfish/v1/systems/1/vrkiv";
const char kValidProduct[] = R"({"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage/kiv",)"
                             R"("Mode":"ondemand","OperationRequestor":"OS Administrator"})";
const char kValidSettings[] =
    R"({"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Idle",)"
    R"("OperationMode":"Online","RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,)"
    R"("RebootMessage":"Rebooting this server"},"RebootAllowed":false})";
const char kDevices[] = R"({"devices":[{"id":"1","media_types":["Floppy","USBStick"]},)"
                        R"({"id":"2","media_types":["CD","DVD"]}],"max_connections":1})";

HSharedPtr record(const char *json)
{
    return CHIntent::fromJsonText(QString::fromUtf8(json));
}

std::string unquoted(std::string etag)
{
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    return etag;
}

class AdapterNsHttpsTest : public AdapterFixture
{
protected:
    AdapterNsHttpsTest() : AdapterFixture(Road::Https) {}
};

TEST_F(AdapterNsHttpsTest, NamespaceUrisOnTheRequestLog)
{
    const struct {
        const char *name;
        const char *sub;
        const char *uri;
    } cases[] = {
        {"", "", "/redfish/v1/systems/1/vrkiv/"},
        {"Settings", "", "/redfish/v1/systems/1/vrkiv/Settings/"},
        {"tasksettings", "", "/redfish/v1/systems/1/vrkiv/tasksettings/"},
        {"SystemInventory", "", "/redfish/v1/systems/1/vrkiv/SystemInventory/"},
        {"VrServerSettings", "", "/redfish/v1/systems/1/vrserversettings/"},
        {"VrServerSettings", "firmwaredriverbaselinesettings",
         "/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings/"},
        {"VrServerSettings", "QYTaskSettings",
         "/redfish/v1/systems/1/vrserversettings/tasksettings/"},
        {"VrServerSettings", "qytasksettings",
         "/redfish/v1/systems/1/vrserversettings/tasksettings/"},
        {"updatetaskqueue", "", "/redfish/v1/updateService/updatetaskqueue/"},
    };
    CRestAdapter &a = adapter();
    for (const auto &c : cases) {
        put(c.uri, R"({"Id":"x"})");
        const QString name = QLatin1String(c.name), sub = QLatin1String(c.sub);
        size_t from = mark();
        CHIntent read;
        QString etag;
        ASSERT_EQ(a.getNamespace(name, read, etag, sub), 0) << c.uri;
        std::vector<Request> sent = requestsSince(from);
        ASSERT_EQ(sent.size(), 1u) << c.uri;
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_EQ(sent[0].path, c.uri);
        bool ok = false;
        EXPECT_EQ(read.getString(QStringLiteral("Id"), ok), QStringLiteral("x")) << c.uri;
        if (name == QLatin1String("updatetaskqueue"))
            continue; // read only
        from = mark();
        CHIntent body;
        body.setString(QStringLiteral("Name"), QStringLiteral("patched"));
        ASSERT_EQ(a.writeNamespace(body, name, QStringLiteral("rawpatch"), etag, sub), 0) << c.uri;
        sent = requestsSince(from);
        ASSERT_EQ(sent.size(), 2u) << c.uri;
        EXPECT_EQ(sent[0].method, "PATCH");
        EXPECT_EQ(sent[0].path, c.uri);
        EXPECT_EQ(sent[1].method, "GET") << "read back";
        std::string stored;
        EXPECT_EQ(resource(c.uri, &stored)["Name"].asString(), "patched");
        EXPECT_EQ(etag.toStdString(), unquoted(stored)) << "the read-back's ETag";
    }
}

TEST_F(AdapterNsHttpsTest, ReadsParseFromTheFirstBraceAndFailuresLeaveTheRecord)
{
    fail("GET", kProduct, 200, R"(Status: fine {"Id":"ns","Count":3})");
    CHIntent read;
    QString etag;
    ASSERT_EQ(adapter().getNamespace(QString(), read, etag), 0);
    bool ok = false;
    EXPECT_EQ(read.getInt(QStringLiteral("Count"), ok), 3);

    std::string deep;
    // Deeper than the record reader's bound.
    for (int i = 0; i < 1100; ++i)
        deep += "{\"a\":";
    deep += "1" + std::string(1100, '}');
    const struct {
        int status;
        std::string body;
        int expected;
    } cases[] = {
        {201, "no object in here", 1}, // a success without "{"
        {200, "{ not json", 1},        {200, deep, 1}, {404, "{}", 72}, {500, "{}", 18},
    };
    for (const auto &c : cases) {
        fail("GET", kProduct, c.status, c.body, 3);
        CHIntent kept;
        kept.setString(QStringLiteral("Keep"), QStringLiteral("me"));
        EXPECT_EQ(adapter().getNamespace(QString(), kept, etag), c.expected)
            << c.body.substr(0, 20);
        EXPECT_EQ(kept.toJson().toStdString(), R"({"Keep":"me"})") << c.body.substr(0, 20);
        HSharedPtr out = record(R"({"Keep":"pointer"})");
        const HSharedPtr before = out;
        fail("GET", "/redfish/v1/Other", c.status, c.body, 3);
        EXPECT_EQ(adapter().getUri(QStringLiteral("/redfish/v1/Other"), out, etag), c.expected);
        EXPECT_EQ(out, before) << "the out pointer is left alone";
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        m_adapter.reset(); // its session went with the reset
    }
}

TEST_F(AdapterNsHttpsTest, ProductNamespaceReadRetriesOnceWithoutContent)
{
    const QString retrying = QStringLiteral("Failed to get data from kiv name space, retrying.");
    const QString failed = QStringLiteral("Failed to get data from kiv name space.\n");
    CRestAdapter &a = adapter();
    put(kProduct, kValidProduct);
    fail("GET", kProduct, 204, "", 2);
    CVRToolsNS read;
    read.setString(QStringLiteral("Keep"), QStringLiteral("me"));
    QString etag;
    size_t from = mark();
    EXPECT_EQ(a.getKivNamespace(read, etag), 20);
    EXPECT_EQ(requestsSince(from, "GET").size(), 2u);
    EXPECT_EQ(loggedCount(retrying), 1);
    EXPECT_EQ(loggedCount(failed), 1);
    EXPECT_EQ(read.toJson().toStdString(), R"({"Keep":"me"})");

    fail("GET", kProduct, 204, "", 1);
    from = mark();
    EXPECT_EQ(a.getKivNamespace(read, etag), 0);
    EXPECT_EQ(requestsSince(from, "GET").size(), 2u);
    EXPECT_EQ(loggedCount(retrying), 2);
    EXPECT_EQ(loggedCount(failed), 1) << "no ERROR line after a good second read";
    bool ok = false;
    EXPECT_EQ(read.getString(QStringLiteral("Mode"), ok), QStringLiteral("ondemand"));
    EXPECT_FALSE(read.hasMember(QStringLiteral("Keep"))) << "cleared, then copied";
}

TEST_F(AdapterNsHttpsTest, ValidatedReadsMapTheirCodes)
{
    CRestAdapter &a = adapter();
    QString etag;
    CVRToolsNS product;
    CVRToolsSettingsNS settings;
    CTaskSettingsNS tasks;
    EXPECT_EQ(a.getKivNamespace(product, etag), 72);
    EXPECT_EQ(a.getSettings(settings, etag), 1);
    EXPECT_TRUE(logged(QStringLiteral("Failed to get data from kiv settings name space")));
    EXPECT_EQ(a.getTaskSettings(tasks, etag), 1);
    EXPECT_TRUE(logged(QStringLiteral("Failed to get data from kiv tasksettings name space")));
    EXPECT_FALSE(a.kivNamespaceExists());

    // A refused value costs that member only: the default stands in, the
    // rest is read as the BMC has it.
    put(kProduct, R"({"PollingIntervalInMinutes":1441,"StagingDirectory":"/srv/stage/kiv",)"
                  R"("Mode":"ondemand","OperationRequestor":"OS Administrator"})");
    EXPECT_EQ(a.getKivNamespace(product, etag), 0);
    bool ok = false;
    EXPECT_EQ(product.getLongLong(QStringLiteral("PollingIntervalInMinutes"), ok), 5);
    EXPECT_EQ(product.getString(QStringLiteral("StagingDirectory"), ok), "/srv/stage/kiv");
    EXPECT_TRUE(logged(QStringLiteral("Member PollingIntervalInMinutes of")));
    EXPECT_TRUE(a.kivNamespaceExists(etag));

    put(std::string(kProduct) + "/Settings", kValidSettings);
    ASSERT_EQ(a.getSettings(settings, etag), 0);
    EXPECT_EQ(settings.getString(QStringLiteral("RequestStatus"), ok), QStringLiteral("Idle"));
    put(std::string(kProduct) + "/Settings", R"({"RequestStatus":"Sleeping"})");
    EXPECT_EQ(a.getSettings(settings, etag), 1);
    EXPECT_EQ(settings.getString(QStringLiteral("RequestStatus"), ok), QStringLiteral("Idle"));

    // The straight reads take anything.
    put(std::string(kProduct) + "/SystemInventory", R"({"NodeStatus":"odd"})");
    CHIntent inventory;
    EXPECT_EQ(a.getSystemInventory(inventory, etag), 0);
    EXPECT_TRUE(logged(QStringLiteral("Reading from SystemInventory ZEV")));
    EXPECT_EQ(inventory.getString(QStringLiteral("NodeStatus"), ok), QStringLiteral("odd"));
    CHIntent server;
    EXPECT_EQ(a.getServerSettings(server, etag), 72);
    put("/redfish/v1/systems/1/vrserversettings/tasksettings", R"({"TaskSettings":"x"})");
    EXPECT_EQ(a.getQYTaskSettings(server, etag), 0);
}

TEST_F(AdapterNsHttpsTest, WholeRecordWritesValidateFirstAndHandOutTheReadBackETag)
{
    CRestAdapter &a = adapter();
    for (const char *path : {"/Settings", "/tasksettings", "/SystemInventory", ""})
        put(std::string(kProduct) + path, R"({"Id":"seeded"})");
    QString etag;
    size_t from = mark();
    EXPECT_EQ(a.putKivNamespace(*record(R"({"Mode":"sometimes"})"), etag), 1);
    EXPECT_TRUE(logged(QStringLiteral("Failed to put into vrkiv name space")));
    EXPECT_EQ(a.putSettings(*record(R"({"RequestStatus":"Idle"})"), etag), 1);
    EXPECT_TRUE(logged(QStringLiteral("Failed to put into kiv settings name space")));
    EXPECT_TRUE(requestsSince(from).empty()) << "nothing sent for an invalid record";

    const struct {
        std::function<int(const CHIntent &, QString &)> write;
        const char *json;
        std::string uri;
        const char *method;
    } cases[] = {
        {[&](const CHIntent &r, QString &e) { return a.putKivNamespace(r, e); }, kValidProduct,
         std::string(kProduct) + "/", "PUT"},
        {[&](const CHIntent &r, QString &e) { return a.putSettings(r, e); }, kValidSettings,
         std::string(kProduct) + "/Settings/", "PUT"},
        {[&](const CHIntent &r, QString &e) { return a.putTaskSettings(r, e); },
         R"({"TaskSettings":[{"Type":"bios"}]})", std::string(kProduct) + "/tasksettings/", "PUT"},
        // The inventory is not validated.
        {[&](const CHIntent &r, QString &e) { return a.putSystemInventory(r, e); },
         R"({"Anything":1})", std::string(kProduct) + "/SystemInventory/", "PUT"},
        {[&](const CHIntent &r, QString &e) { return a.patchQYTaskSettings(r, e); },
         R"({"TaskSettings":[]})", "/redfish/v1/systems/1/vrserversettings/tasksettings/", "PATCH"},
    };
    put("/redfish/v1/systems/1/vrserversettings/tasksettings", R"({"Id":"qy"})");
    for (const auto &c : cases) {
        from = mark();
        etag.clear();
        ASSERT_EQ(c.write(*record(c.json), etag), 0) << c.uri;
        const std::vector<Request> sent = requestsSince(from);
        ASSERT_EQ(sent.size(), 2u) << c.uri;
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_EQ(sent[0].path, c.uri);
        EXPECT_EQ(compact(parse(sent[0].body)), compact(parse(c.json))) << c.uri;
        EXPECT_EQ(sent[1].method, "GET");
        std::string stored;
        resource(c.uri, &stored);
        EXPECT_EQ(etag.toStdString(), unquoted(stored)) << c.uri;
    }
}

TEST_F(AdapterNsHttpsTest, MemberPatchesSendExactlyThatMember)
{
    CRestAdapter &a = adapter();
    const HSharedPtr source =
        record(R"({"Flag":true,"Count":-7,"Ratio":2.5,"Mode":"ondemand","Big":6000000000,)"
               R"("RebootOptions":{"Action":"IfNeeded"},"AdditionalMessageIDs":[{"MessageID":"a"},)"
               R"({"MessageID":"b"}]})");
    const struct {
        const char *member;
        int kind;
        const char *body;
    } kinds[] = {
        {"Flag", 0, R"({"Flag":true})"},
        {"Count", 1, R"({"Count":-7})"},
        {"Ratio", 2, R"({"Ratio":2.5})"},
        {"Mode", 3, R"({"Mode":"ondemand"})"},
        {"Big", 4, R"({"Big":6000000000})"},
        {"RebootOptions", 5, R"({"RebootOptions":{"Action":"IfNeeded"}})"},
        {"AdditionalMessageIDs", 6,
         R"({"AdditionalMessageIDs":[{"MessageID":"a"},{"MessageID":"b"}]})"},
    };
    using Patch = int (CRestAdapter::*)(const CHIntent &, const QString &, int, QString &);
    const struct {
        Patch patch;
        std::string uri;
    } targets[] = {
        {&CRestAdapter::patchKivNamespaceMember, std::string(kProduct) + "/"},
        {&CRestAdapter::patchSettingsMember, std::string(kProduct) + "/Settings/"},
        {&CRestAdapter::patchTaskSettingsMember, std::string(kProduct) + "/tasksettings/"},
        {&CRestAdapter::patchServerSettingsMember,
         "/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings/"},
    };
    for (const auto &t : targets) {
        put(t.uri, R"({"Id":"seeded"})");
        for (const auto &k : kinds) {
            const size_t from = mark();
            QString etag;
            ASSERT_EQ((a.*t.patch)(*source, QLatin1String(k.member), k.kind, etag), 0)
                << t.uri << " " << k.member;
            const std::vector<Request> patches = requestsSince(from, "PATCH");
            ASSERT_EQ(patches.size(), 1u);
            EXPECT_EQ(patches[0].path, t.uri);
            EXPECT_EQ(compact(parse(patches[0].body)), compact(parse(k.body))) << k.member;
            EXPECT_FALSE(etag.isEmpty());
        }
        // Absent, or held with a type the kind does not take: nothing sent.
        for (const auto &bad : {std::make_pair("Missing", 3), std::make_pair("RebootOptions", 0),
                                std::make_pair("Mode", 5), std::make_pair("RebootOptions", 6),
                                std::make_pair("Mode", 7)}) {
            const size_t from = mark();
            QString etag;
            EXPECT_EQ((a.*t.patch)(*source, QLatin1String(bad.first), bad.second, etag), 1)
                << bad.first << " " << bad.second;
            EXPECT_TRUE(requestsSince(from).empty());
        }
    }
}

TEST_F(AdapterNsHttpsTest, SeedingTheProductNamespace)
{
    CRestAdapter &a = adapter();
    put(kProduct, R"({"Id":"seeded"})");
    QFile::remove(QStringLiteral("/opt/kiv/6_7_0_0/CKIVData.json"));
    HSharedPtr product = record(kValidProduct);
    QString etag;
    size_t from = mark();
    ASSERT_EQ(a.seedKivNamespace(*product, etag), 0);
    std::vector<Request> puts = requestsSince(from, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    Json::Value sent = parse(puts[0].body);
    EXPECT_EQ(sent["StagingDirectory"].asString(), "/var/tmp/kiv/stagingdirectory");
    EXPECT_EQ(sent["ServiceVersion"].asString(), "6.7.0.0");
    bool ok = false;
    EXPECT_EQ(product->getString(QStringLiteral("StagingDirectory"), ok),
              QStringLiteral("/var/tmp/kiv/stagingdirectory"));
    EXPECT_EQ(product->getString(QStringLiteral("ServiceVersion"), ok), QStringLiteral("6.7.0.0"));

    // With the local product document, the record's staging directory stays.
    QDir().mkpath(QStringLiteral("/opt/kiv/6_7_0_0"));
    CHIntent::writeMetadataFile(record(kValidProduct), QStringLiteral("CKIVData"), ok);
    ASSERT_TRUE(ok);
    product = record(kValidProduct);
    from = mark();
    ASSERT_EQ(a.seedKivNamespace(*product, etag), 0);
    puts = requestsSince(from, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    sent = parse(puts[0].body);
    EXPECT_EQ(sent["StagingDirectory"].asString(), "/srv/stage/kiv");
    EXPECT_EQ(sent["ServiceVersion"].asString(), "6.7.0.0");
    QFile::remove(QStringLiteral("/opt/kiv/6_7_0_0/CKIVData.json"));

    // A record the seed cannot make valid is not sent.
    product = record(R"({"PollingIntervalInMinutes":0})");
    from = mark();
    EXPECT_EQ(a.seedKivNamespace(*product, etag), 1);
    EXPECT_TRUE(requestsSince(from).empty());
}

TEST_F(AdapterNsHttpsTest, InitialTaskSettingsFromTheSchemasFolder)
{
    const QString file = QStringLiteral("/opt/kiv/schemas/KIVTasksettings.json");
    ASSERT_TRUE(QFile::exists(file)) << "installed by the sandbox";
    CRestAdapter &a = adapter();
    put(std::string(kProduct) + "/tasksettings", R"({"Id":"seeded"})");
    CTaskSettingsNS tasks;
    size_t from = mark();
    ASSERT_EQ(a.putInitialTaskSettings(tasks), 0);
    std::vector<Request> puts = requestsSince(from, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].path, std::string(kProduct) + "/tasksettings/");
    QFile shipped(file);
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    EXPECT_EQ(compact(parse(puts[0].body)), compact(parse(shipped.readAll().toStdString())));

    ASSERT_TRUE(QFile::rename(file, file + ".away"));
    from = mark();
    EXPECT_EQ(a.putInitialTaskSettings(tasks), 1);
    EXPECT_TRUE(logged(QStringLiteral("Failed to read initial values from %1").arg(file)));
    EXPECT_TRUE(requestsSince(from).empty());
    ASSERT_TRUE(QFile::rename(file + ".away", file));
}

TEST_F(AdapterNsHttpsTest, VirtualMediaWalkCacheInsertAndEject)
{
    m_bmc.command("vmedia", parse(kDevices));
    CRestAdapter &a = adapter();
    const QString dvd = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/2");
    const QString floppy = QStringLiteral("/redfish/v1/Managers/1/VirtualMedia/1");
    const struct {
        const char *type;
        int result;
        const QString uri;
        bool walks;
    } lookups[] = {
        {"DVD", 0, dvd, true},
        {"dvd", 0, dvd, false},
        {"DVD", 0, dvd, false},
        {"FLOPPY", 0, floppy, true},
        {"Floppy", 0, floppy, false},
        {"Tape", 1, QString(), true}, // every read succeeds, no device offers it
        {"Tape", 1, QString(), true}, // a failed lookup is not remembered
    };
    for (const auto &l : lookups) {
        const size_t from = mark();
        QString uri, etag;
        EXPECT_EQ(a.findVirtualMediaDevice(uri, QLatin1String(l.type), etag), l.result) << l.type;
        EXPECT_EQ(uri, l.uri) << l.type;
        const std::vector<Request> sent = requestsSince(from);
        EXPECT_EQ(!sent.empty(), l.walks) << l.type;
        if (l.walks)
            EXPECT_EQ(sent[0].path, "/redfish/v1/Managers/");
    }

    const QString image = QStringLiteral("http://depot/bundle.iso");
    const struct {
        const char *type;
        const char *body;
    } inserts[] = {
        {"DVD",
         R"({"Image":"http://depot/bundle.iso","Oem":{"Vrn":{"BootOnNextServerReset":false}}})"},
        {"dvd",
         R"({"Image":"http://depot/bundle.iso","Oem":{"Vrn":{"BootOnNextServerReset":false}}})"},
    };
    for (const auto &i : inserts) {
        const size_t from = mark();
        QString etag;
        ASSERT_EQ(a.insertVirtualMedia(image, QLatin1String(i.type), etag), 0);
        const std::vector<Request> patches = requestsSince(from, "PATCH");
        ASSERT_EQ(patches.size(), 1u);
        EXPECT_EQ(patches[0].path, dvd.toStdString());
        EXPECT_EQ(compact(parse(patches[0].body)), compact(parse(i.body)));
    }
    QString etag;
    EXPECT_TRUE(a.isVirtualMediaInserted(QStringLiteral("DVD"), etag));
    EXPECT_TRUE(logged(QStringLiteral("Oxa Virtual media is mounted :YES")));

    // The DVD holds the one connection: the floppy is refused as busy.
    size_t from = mark();
    EXPECT_EQ(a.insertVirtualMedia(image, QStringLiteral("Floppy"), etag), 29);
    std::vector<Request> patches = requestsSince(from, "PATCH");
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches[0].path, floppy.toStdString());
    EXPECT_EQ(compact(parse(patches[0].body)), R"({"Image":"http://depot/bundle.iso"})")
        << "no Oem for a floppy";
    EXPECT_FALSE(a.isVirtualMediaInserted(QStringLiteral("Floppy"), etag));
    EXPECT_TRUE(logged(QStringLiteral("Oxa Virtual media is mounted :NO")));

    // The busy text in any case is 29; another refusal keeps its code.
    const struct {
        int status;
        const char *body;
        int result;
    } refusals[] = {
        {400,
         R"({"error":{"@Message.ExtendedInfo":[{"MessageId":"Vrn.1.0.Busy","Message":)"
         R"("maximum NUMBER of connections are already established"}]}})",
         29},
        {400,
         R"({"error":{"@Message.ExtendedInfo":[{"MessageId":"Base.1.0.PropertyValueFormatError"}]}})",
         21},
        {500, R"({"error":{"message":"Maximum number of connections are already established"}})",
         18},
    };
    for (const auto &r : refusals) {
        fail("PATCH", floppy.toStdString(), r.status, r.body, 3);
        EXPECT_EQ(a.insertVirtualMedia(image, QStringLiteral("Floppy"), etag), r.result) << r.body;
    }

    from = mark();
    EXPECT_EQ(a.ejectVirtualMedia(QStringLiteral("DVD")), 0);
    patches = requestsSince(from, "PATCH");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].body, R"({"Image":null})");
    EXPECT_TRUE(logged(QStringLiteral("ret:0")));
    EXPECT_FALSE(a.isVirtualMediaInserted(QStringLiteral("DVD")));
    EXPECT_EQ(a.insertVirtualMedia(image, QStringLiteral("Floppy"), etag), 0) << "freed";

    // Without a device nothing is sent.
    from = mark();
    EXPECT_EQ(a.insertVirtualMedia(image, QStringLiteral("Tape"), etag), 1);
    EXPECT_EQ(a.ejectVirtualMedia(QStringLiteral("Tape")), 1);
    EXPECT_FALSE(a.isVirtualMediaInserted(QStringLiteral("Tape")));
    EXPECT_TRUE(requestsSince(from, "PATCH").empty());
    EXPECT_TRUE(logged(QStringLiteral("Not able to retreive the virtual media path")));
    EXPECT_TRUE(logged(QStringLiteral("Unable to get Virtual Media path")));
}

TEST_F(AdapterNsHttpsTest, FailedInsertLogsTheImageMasked)
{
    m_bmc.command("vmedia", parse(kDevices));
    m_log.forbid(QStringLiteral("secret"));
    CRestAdapter &a = adapter();
    fail("PATCH", "/redfish/v1/Managers/1/VirtualMedia/2", 500, "{}", 3);
    QString etag;
    EXPECT_EQ(a.insertVirtualMedia(QStringLiteral("https://user:secret@host/b.iso"),
                                   QStringLiteral("DVD"), etag),
              18);
    const std::vector<Request> patches = requestsSince(0, "PATCH");
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(parse(patches[0].body)["Image"].asString(), "https://user:secret@host/b.iso")
        << "sent unchanged";
    EXPECT_TRUE(logged(QStringLiteral("https://<********>host/b.iso")))
        << m_log.text().toStdString();
    EXPECT_TRUE(m_log.leaked().isEmpty()) << m_log.leaked().join(',').toStdString();
    QDirIterator files(QStringLiteral("/var/tmp/kiv"), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains("secret")) << f.fileName().toStdString();
    }
}

TEST_F(AdapterNsHttpsTest, DateTimeConnectionAndTaskQueue)
{
    facts(R"({"datetime":"2026-12-15T16:21:15+00:00","clock":"frozen"})");
    CRestAdapter &a = adapter();
    QString etag;
    EXPECT_EQ(a.getOxaDateTime(etag), QStringLiteral("2026-12-15T16:21:15+00:00"));
    EXPECT_FALSE(etag.isEmpty());
    fail("GET", "/redfish/v1/Managers/1/DateTime", 500, "{}", 3);
    EXPECT_EQ(a.getOxaDateTime(etag), QString());
    EXPECT_TRUE(logged(QStringLiteral("Unable to get OXA Time at this moment.")));

    put("/redfish/v1/Managers", R"({"Members":[]})");
    EXPECT_TRUE(a.testConnection(etag));
    fail("GET", "/redfish/v1/Managers", 500, "{}", 3);
    EXPECT_FALSE(a.testConnection());

    CHIntent queue;
    queue.setString(QStringLiteral("Keep"), QStringLiteral("me"));
    EXPECT_EQ(a.getTaskQueue(queue, etag), 72);
    EXPECT_TRUE(logged(QStringLiteral("Failed to get data from oxa task queue name space")));
    EXPECT_EQ(queue.toJson().toStdString(), R"({"Keep":"me"})");
    put("/redfish/v1/updateService/updatetaskqueue", R"({"Members":[{"Name":"bios"}]})");
    EXPECT_EQ(a.getTaskQueue(queue, etag), 0);
    EXPECT_FALSE(queue.hasMember(QStringLiteral("Keep")));
    EXPECT_TRUE(queue.hasMember(QStringLiteral("Members")));
}

TEST_F(AdapterNsHttpsTest, ManagingParty)
{
    const struct {
        const char *external; // "" no list at all
        bool cloud, quarry;
    } cases[] = {
        {R"(["Managed by the SKYHOLD console of the fleet"])", true, false},
        {R"(["VRN Quarry 3.1"])", false, true},
        {R"(["Other Manager"])", false, false},
        {R"([])", false, false},
        {"", false, false},
        {R"(["VRN Quarry 3.1","Skyhold Console"])", true, true},
    };
    CRestAdapter &a = adapter();
    for (const auto &c : cases) {
        Json::Value args(Json::objectValue);
        if (*c.external)
            args["external"] = parse(c.external);
        m_bmc.command("managers", args);
        const int skc = loggedCount(QStringLiteral("Server Managed by SKC"));
        const int quarry = loggedCount(QStringLiteral("Server Managed by Quarry"));
        EXPECT_EQ(a.isManagedByCloudConsole(), c.cloud) << c.external;
        EXPECT_EQ(a.isManagedByQuarry(), c.quarry) << c.external;
        EXPECT_EQ(loggedCount(QStringLiteral("Server Managed by SKC")) - skc, c.cloud ? 1 : 0);
        EXPECT_EQ(loggedCount(QStringLiteral("Server Managed by Quarry")) - quarry,
                  c.quarry ? 1 : 0);
    }
    fail("GET", "/redfish/v1", 500, "{}", 3);
    EXPECT_FALSE(a.isManagedByQuarry());
}

TEST_F(AdapterNsHttpsTest, SecurityStateOverRestAndCertificateLogin)
{
    const std::string service = "/redfish/v1/Managers/1/SecurityService";
    CRestAdapter &a = adapter();
    // Made up by the emulator from the facts.
    facts(R"({"security_state":5})");
    QString state = QStringLiteral("None");
    EXPECT_EQ(a.getSecurityState(state), 0);
    EXPECT_EQ(state, QStringLiteral("FIPS"));
    EXPECT_TRUE(logged(QStringLiteral("security state is FIPS")));

    const struct {
        const char *seeded;
        int result;
        const char *state;
    } cases[] = {
        {R"({"SecurityState":"SecureStandard"})", 0, "SecureStandard"},
        {R"({"SecurityState":"CNSA and FIPS"})", 0, "FIPS"}, // FIPS is tested first
        {R"({"SecurityState":"cnsa"})", 0, "CNSA"},
        {R"({"SecurityState":"Production"})", 0, "None"},
        {R"({"Other":1})", 1, "unchanged"},
    };
    for (const auto &c : cases) {
        put(service, c.seeded);
        state = QStringLiteral("unchanged");
        EXPECT_EQ(a.getSecurityState(state), c.result) << c.seeded;
        EXPECT_EQ(state.toStdString(), c.state) << c.seeded;
    }
    EXPECT_TRUE(
        logged(QStringLiteral("Oxa type could not be detected. Security State in Oxa is unknown")));
    fail("GET", service, 500, "{}", 3);
    state = QStringLiteral("None");
    EXPECT_EQ(a.getSecurityState(state), 1);
    EXPECT_EQ(state, QStringLiteral("None"));
    EXPECT_TRUE(logged(QStringLiteral("Failed to determine oxa security state.")));
    // A starting text is no state obtained.
    fail("GET", service, 500, "{}", 3);
    state = QStringLiteral("None");
    EXPECT_TRUE(a.getSecurityStateOverRest(state));

    bool certificate = true, strict = true;
    EXPECT_EQ(a.getCacSettings(certificate, strict), 0);
    EXPECT_FALSE(certificate);
    EXPECT_FALSE(strict);
    EXPECT_TRUE(logged(
        QStringLiteral("isCertificateLoginEnabled is - 0 and isStrictCACModeEnabled is - 0")));
    put(service + "/CertificateAuthentication",
        R"({"CertificateLoginEnabled":true,"StrictCACModeEnabled":true})");
    EXPECT_EQ(a.getCacSettings(certificate, strict), 0);
    EXPECT_TRUE(certificate);
    EXPECT_TRUE(strict);
    put(service + "/CertificateAuthentication", R"({"CertificateLoginEnabled":null})");
    EXPECT_EQ(a.getCacSettings(certificate, strict), 0);
    EXPECT_FALSE(certificate) << "null is no flag";
    fail("GET", service + "/CertificateAuthentication", 404, "{}", 3);
    EXPECT_EQ(a.getCacSettings(certificate, strict), 72);
}

TEST_F(AdapterNsHttpsTest, AdviceOnTheVirtualNicOncePerAdapter)
{
    const QString marker = CRedfishLib::appAccountExpiryMarkerPath();
    QFile::remove(marker);
    // The advice names the case: the standard state takes credentials, a
    // higher one an app account too, a state that cannot be read both
    // cases, an expired account its renewal whatever the state.
    const std::string service = "/redfish/v1/Managers/1/SecurityService";
    const struct {
        bool marker;
        int state;          // the BMC's facts
        bool readableState; // false: the resource holds no "SecurityState"
        const char *begins;
    } cases[] = {
        {false, 3, true,
         "Oxa is in SecureStandard mode. KIV application uses virtual NIC (VNIC) to communicate "
         "with Oxa, which requires Oxa credentials. Use kiv -set oxausername="},
        {false, 5, true,
         "Oxa has been configured in one of the high security modes. KIV application uses "
         "virtual NIC (VNIC)"},
        {false, 6, true, "Oxa has been configured in one of the high security modes."},
        {false, 3, false,
         "The security state of Oxa could not be read. KIV application uses virtual NIC (VNIC) "
         "to communicate with Oxa. In the standard state (SecureStandard) Oxa requires Oxa "
         "credentials"},
        {true, 3, true, "App account is expired in Oxa due to inactivity."},
    };
    for (const auto &c : cases) {
        facts("{\"security_state\":" + std::to_string(c.state) + "}");
        // Seeded once it matters; the rows after it do not read the state.
        if (!c.readableState)
            put(service, R"({"Id":"SecurityService"})");
        if (c.marker) {
            QFile f(marker);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        m_adapter.reset();
        CRestAdapter &a = adapter();
        testing::internal::CaptureStdout();
        a.diagnoseFailure();
        a.diagnoseFailure();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind(c.begins, 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "printed once: " << out;
        EXPECT_NE(out.find("If Oxa is in CAC mode, then use kiv -addcertificate "
                           "<path_to_certificate_file> to set the certificate details\n"),
                  std::string::npos);
        EXPECT_TRUE(a.isDiagnosisShown());
    }
    QFile::remove(marker);
}

} // namespace
