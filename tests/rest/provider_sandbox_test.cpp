// Provider registration, its rollback and recovery file, and the provider
// search, in-process against the emulator inside sim/sandbox. Built twice:
// the Redfish form on the virtual NIC's HTTPS road (where the emulator can
// refuse single requests, so the rollback rows run there, on both URI
// forms), and the legacy form on the channel road (PROVIDER_CHANNEL), where
// steps are made to fail from the agent's side: a record the validators
// refuse, a shipped file that is missing.
#include "providersandbox.h"

#include <QDir>

#include <functional>
#include <set>

namespace {

using namespace providertest;

const bool kChannel = PROVIDER_CHANNEL;

// A shipped file moved away for one scope.
class HiddenFile
{
public:
    explicit HiddenFile(const std::string &name)
        : m_path(QLatin1String(kSchemaDir) + QString::fromStdString(name)),
          m_aside(m_path + QStringLiteral(".aside"))
    {
        m_moved = QFile::rename(m_path, m_aside);
    }
    ~HiddenFile()
    {
        if (m_moved)
            QFile::rename(m_aside, m_path);
    }
    HiddenFile(const HiddenFile &) = delete;
    HiddenFile &operator=(const HiddenFile &) = delete;
    bool moved() const { return m_moved; }

private:
    QString m_path;
    QString m_aside;
    bool m_moved = false;
};

// The parameter: the Redfish URI form (else the legacy one).
class ProviderTest : public ProviderFixture, public ::testing::WithParamInterface<bool>
{
protected:
    ProviderTest()
        : ProviderFixture(kChannel ? Road::Channel : Road::Https,
                          GetParam() ? redfishForm() : legacyForm())
    {
    }

    // Where the log lines that follow begin.
    int logMark() const { return m_log.text().size(); }
    bool loggedSince(int mark, const QString &line) const
    {
        return m_log.text().mid(mark).contains(line);
    }

    // The uploads since the reset, as "PATH" in order, each checked to be
    // gzip and byte-equal to its shipped file.
    std::vector<std::string> checkedUploads()
    {
        std::vector<std::string> out;
        std::map<std::string, std::string> files(m_form.uploads.begin(), m_form.uploads.end());
        for (const Json::Value &u : uploads()) {
            const std::string path = u["path"].asString();
            out.push_back(path);
            EXPECT_EQ(u["method"].asString(), "PUT") << path;
            EXPECT_EQ(u["encoding"].asString(), "gzip") << path;
            EXPECT_EQ(u["status"].asInt() / 100, 2) << path;
            const auto file = files.find(path);
            if (file == files.end()) {
                ADD_FAILURE() << "unexpected upload " << path;
                continue;
            }
            const QByteArray shipped = fileBytes(kSchemaDir + file->second);
            EXPECT_FALSE(shipped.isEmpty()) << file->second;
            EXPECT_EQ(u["compressedSize"].asUInt64(), uint64_t(shipped.size())) << path;
            EXPECT_EQ(u["compressedSha256"].asString(), sha256(shipped)) << path;
        }
        return out;
    }
    std::vector<std::string> uploadPaths(size_t from = 0) const
    {
        std::vector<std::string> out;
        for (size_t i = from; i < m_form.uploads.size(); ++i)
            out.push_back(m_form.uploads[i].first);
        return out;
    }
    // The provider entries the emulator holds, by path.
    std::vector<std::string> entries()
    {
        std::vector<std::string> out;
        for (const Json::Value &p : providers())
            out.push_back(p["path"].asString());
        return out;
    }
    void seedEntry(const std::string &path, const std::string &document) { put(path, document); }
};

TEST_P(ProviderTest, FullRegistrationRequestsAndUploads)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m_bmc.command("uploads-reset");
        const size_t from = mark();
        ASSERT_EQ(registerAgent(), 0);
        std::vector<std::string> expected = namespaceWrites();
        for (const std::string &p : uploadPaths())
            expected.push_back("PUT " + p);
        EXPECT_EQ(pathsOf(requestsSince(from)), expected);
        EXPECT_EQ(checkedUploads(), uploadPaths());
        EXPECT_TRUE(logged(QStringLiteral("OXA registration successful")));
    }
    // Each call registered anew: the second POST made a second entry.
    EXPECT_EQ(entries().size(), 2u);
    CRestAdapter &a = formAdapter();
    EXPECT_TRUE(a.kivNamespaceExists());
    for (const std::string *p : {&m_form.product, &m_form.settings, &m_form.taskSettings})
        EXPECT_TRUE(stored(*p)) << *p;
    EXPECT_FALSE(recoveryPresent());
    // A deregistration takes both entries: one left would hold the
    // namespaces' place, and the next deregistration could never end well.
    QString etag;
    const size_t from = mark();
    EXPECT_EQ(a.deregisterProvider(etag), 0);
    EXPECT_EQ(requestsSince(from, "DELETE").size(), 2u);
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(a.kivNamespaceExists());
    EXPECT_EQ(a.deregisterProvider(etag), 0) << "nothing left of ours: nothing to do";
}

TEST_P(ProviderTest, ProviderDocumentMakesTheProductNamespace)
{
    CRestAdapter &a = formAdapter();
    EXPECT_FALSE(a.kivNamespaceExists());
    QString etag;
    ASSERT_EQ(a.postProvider(etag), 0);
    const Json::Value list = providers();
    ASSERT_EQ(list.size(), 1u);
    bool typedProduct = false;
    for (const Json::Value &r : list[0]["document"]["Resources"])
        if (r["href"].asString() == m_form.product && r["Type"].isString())
            typedProduct = true;
    EXPECT_TRUE(typedProduct);
    // Provided but never written: there, empty (20), not absent.
    CHIntent read;
    EXPECT_EQ(a.getNamespace(QString(), read, etag), 20);
    // Deregistering takes every namespace away again.
    const size_t from = mark();
    ASSERT_EQ(a.deregisterProvider(etag), 0);
    EXPECT_EQ(requestsSince(from, "DELETE").size(), 1u);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(a.getNamespace(QString(), read, etag), 72);
}

#if PROVIDER_CHANNEL
// On the HTTPS build the library's probes of a missing virtual NIC wait
// minutes in all; the channel build shows the row.
TEST_P(ProviderTest, UndetectableBmcGivesOneAndKeepsTheRecoveryFile)
{
    // Neither road answers: no BMC function, the channel device unopenable.
    pciTree("");
    Json::Value fault;
    fault["type"] = "open-error";
    fault["errno"] = 2;
    fault["count"] = -1;
    m_bmc.command("fault", fault);
    writeRecovery(R"({"RegisterSequence":4})");
    EXPECT_EQ(registerAgent(), 1);
    EXPECT_TRUE(logged(QStringLiteral("oxa type could not be detected. Provider registration "
                                      "skipped.")));
    EXPECT_EQ(fileBytes(kRecoveryFile), QByteArray(R"({"RegisterSequence":4})"));
    EXPECT_EQ(uploads().size(), 0u);
    m_bmc.command("clear-faults");
}
#endif

TEST_P(ProviderTest, MissingJapaneseRegistryStillRegisters)
{
    HiddenFile hidden(m_form.registryJpFile);
    ASSERT_TRUE(hidden.moved());
    ASSERT_EQ(registerAgent(), 0);
    std::vector<std::string> expected{m_form.registryEnUri};
    for (const std::string &p : uploadPaths(2))
        expected.push_back(p);
    EXPECT_EQ(checkedUploads(), expected);
    EXPECT_TRUE(logged(QStringLiteral("Failed to PUT values to %1 registries")
                           .arg(QString::fromStdString(m_form.registryEnUri))));
}

// The replay of a recovery file, one fresh adapter per row.
TEST_P(ProviderTest, RecoveryReplayTable)
{
    struct Row {
        const char *name;
        const char *file;
        // Which upload step is made to fail: "" none, "registry", "schema".
        const char *failing;
        bool registries; // the registries are uploaded
        bool schemas;    // the schemas are uploaded
        bool kept;
        const char *line;
    };
    const Row rows[] = {
        {"registries done", R"({"RegisterSequence":1})", "", false, true, false,
         "KIV Message Catalog or schema registration is success during recovery attempt"},
        {"settings step", R"({"RegisterSequence":4})", "", true, true, false,
         "KIV Message Catalog or schema registration is success during recovery attempt"},
        {"no step", R"({"Note":"x"})", "", true, true, false,
         "KIV Message Catalog or schema registration is success during recovery attempt"},
        {"other step", R"({"RegisterSequence":7})", "", true, true, false,
         "KIV Message Catalog or schema registration is success during recovery attempt"},
        {"registry fails", R"({"RegisterSequence":2})", "registry", true, false, true,
         "KIV Message Catalog registration failed"},
        {"schema fails", R"({"RegisterSequence":5})", "schema", true, false, false,
         "Failed to PUT values to"},
        {"unreadable", "not a record {", "", false, false, true, "Failed to read from file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m_adapter.reset();
        const int log = logMark();
        m_bmc.command("uploads-reset");
        writeRecovery(row.file);
        std::unique_ptr<HiddenFile> hidden;
        const std::string failing = row.failing;
#if PROVIDER_CHANNEL
        // The agent's side: the file of the step is not there.
        if (failing == "registry")
            hidden = std::make_unique<HiddenFile>(m_form.uploads[0].second);
        else if (failing == "schema")
            hidden = std::make_unique<HiddenFile>(m_form.uploads[2].second);
#else
        if (failing == "registry")
            fail("PUT", m_form.uploads[0].first, 500);
        else if (failing == "schema")
            fail("PUT", m_form.uploads[2].first, 500);
#endif
        formAdapter().recoverRegistration();
        hidden.reset();
        std::vector<std::string> expected;
        if (row.registries && failing != "registry")
            expected = uploadPaths(0);
        else if (!row.registries && row.schemas)
            expected = uploadPaths(2);
        if (failing == "schema")
            expected.resize(2);
        std::vector<std::string> got;
        for (const Json::Value &u : uploads())
            if (u["status"].asInt() / 100 == 2)
                got.push_back(u["path"].asString());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(recoveryPresent(), row.kept);
        EXPECT_TRUE(loggedSince(log, QLatin1String(row.line)));
        QFile::remove(QLatin1String(kRecoveryFile));
    }
}

// The search over seeded entries: what it returns and what a
// deregistration then deletes.
TEST_P(ProviderTest, ProviderSearchTable)
{
    const std::string coll = m_form.redfish ? "/redfish/v1/Providers/" : "/rest/v1/Providers/";
    const std::string ours = R"({"Resources":[{"href":")" + m_form.product + R"(","Type":"K"}]})";
    const std::string untyped = R"({"Resources":[{"href":")" + m_form.product + R"("}]})";
    const std::string appliance =
        R"({"Resources":[{"href":")" +
        std::string(m_form.redfish ? "/redfish/v1/systems/1/vrserversettings/"
                                   : "/rest/v1/systems/1/vrserversettings") +
        R"(","Type":"A"}]})";
    const std::string other = R"({"Resources":[{"href":"/redfish/v1/systems/1/other/"}]})";
    struct Row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> entries; // id, document
        std::string failingEntry;                                 // id whose read fails
        int code;
        std::string found; // id, or empty
        int reads;         // entry reads
    };
    const std::vector<Row> rows = {
        {"ours alone", {{"11", ours}}, "", 0, "11", 1},
        {"untyped is not ours", {{"11", untyped}, {"12", other}}, "", 0, "", 2},
        {"failed read ends it", {{"11", other}, {"12", ours}, {"13", other}}, "12", -1, "", 2},
        {"found before the failure", {{"11", ours}, {"12", other}}, "12", -1, "11", 2},
        {"stops once both seen", {{"11", appliance}, {"12", ours}, {"13", other}}, "", 0, "12", 2},
        {"later match replaces", {{"11", ours}, {"12", ours}}, "", 0, "12", 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string &e : entries()) {
            Json::Value r;
            r["path"] = e;
            m_bmc.command("resource-delete", r);
        }
        for (const auto &e : row.entries)
            seedEntry(coll + e.first, e.second);
        m_adapter.reset();
        CRestAdapter &a = formAdapter();
        int failedCode = 0;
        if (!row.failingEntry.empty()) {
            // The channel cannot refuse one read: these rows run on HTTPS.
            if (m_road == Road::Channel)
                continue;
            fail("GET", coll + row.failingEntry, 500, "{}", 5);
            failedCode = 18;
        }
        const size_t from = mark();
        QString url;
        const int code = a.findProviderEntry(url);
        EXPECT_EQ(code, row.code < 0 ? failedCode : row.code);
        EXPECT_EQ(url.toStdString(), row.found.empty() ? "" : coll + row.found);
        std::set<std::string> read;
        for (const Request &r : requestsSince(from, "GET"))
            if (r.path != m_form.providers)
                read.insert(r.path);
        EXPECT_EQ(int(read.size()), row.reads);
        if (row.found.empty() && row.code == 0) {
            // Nothing of ours: a deregistration sends nothing.
            const size_t before = mark();
            QString etag;
            EXPECT_EQ(a.deregisterProvider(etag), 0);
            EXPECT_TRUE(requestsSince(before, "DELETE").empty());
        }
        if (m_road == Road::Https) {
            // Drops the scripted failures left over; the login stays.
            m_bmc.command("https-reset");
            Json::Value user;
            user["user"] = kUser;
            user["password"] = kPassword;
            m_bmc.command("https-user", user);
        }
    }
}

#if PROVIDER_CHANNEL

// A step refused on the agent's side rolls the registration back.
TEST_P(ProviderTest, RollbackOfARefusedStep)
{
    struct Row {
        const char *name;
        std::function<void(CHIntent &, CHIntent &)> spoil;
        const char *hide;
        const char *line;
    };
    const Row rows[] = {
        {"product",
         [](CHIntent &p, CHIntent &) { p.setInt(QStringLiteral("PollingIntervalInMinutes"), 0); },
         nullptr, "Failed to PUT values to KIV.json page"},
        {"settings",
         [](CHIntent &, CHIntent &s) { s.setString(QStringLiteral("OperationMode"), "x"); },
         nullptr, "Failed to PUT values to Kiv Settings page"},
        {"task settings", [](CHIntent &, CHIntent &) {}, "KIVTasksettings.json",
         "Failed to PUT values to Kiv tasksettings page"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int log = logMark();
        m_bmc.command("uploads-reset");
        std::unique_ptr<HiddenFile> hidden;
        if (row.hide)
            hidden = std::make_unique<HiddenFile>(row.hide);
        CHIntent product, settings, inventory;
        initialRecords(product, settings);
        row.spoil(product, settings);
        const size_t from = mark();
        EXPECT_EQ(formAdapter().ensureProviderRegistered(product, settings, inventory), 1);
        EXPECT_TRUE(loggedSince(log, QLatin1String(row.line)));
        EXPECT_TRUE(loggedSince(log, QStringLiteral("KIV provider deregistered successfully")));
        EXPECT_EQ(requestsSince(from, "DELETE").size(), 1u);
        EXPECT_TRUE(entries().empty());
        EXPECT_FALSE(formAdapter().kivNamespaceExists());
        EXPECT_EQ(uploads().size(), 0u);
        EXPECT_FALSE(recoveryPresent());
    }
}

#else

// A namespace write the BMC refuses rolls the registration back; when the
// DELETE is refused too, the recovery file is written and replayed at once.
TEST_P(ProviderTest, RollbackOfARefusedStep)
{
    struct Row {
        const std::string *path;
        int step;
        const char *line;
    };
    const Row rows[] = {
        {&m_form.settings, 4, "Failed to PUT values to Kiv Settings page"},
        {&m_form.product, 5, "Failed to PUT values to KIV.json page"},
        {&m_form.taskSettings, 2, "Failed to PUT values to Kiv tasksettings page"},
    };
    // The entry a POST creates next: learnt from a registration undone.
    QString etag;
    ASSERT_EQ(formAdapter().postProvider(etag), 0);
    std::string last = entries().at(0);
    ASSERT_EQ(formAdapter().deregisterProvider(etag), 0);
    auto nextEntry = [&last]() {
        const size_t cut = last.rfind('/') + 1;
        last = last.substr(0, cut) + std::to_string(std::stoi(last.substr(cut)) + 1);
        return last;
    };
    for (const Row &row : rows) {
        for (int deleteRefused = 0; deleteRefused < 3; ++deleteRefused) {
            // 0: the DELETE goes through; 1: refused, the replay goes through;
            // 2: refused, the replay's registry upload refused (file kept).
            SCOPED_TRACE(std::string(row.line) + " / " + std::to_string(deleteRefused));
            const int log = logMark();
            m_bmc.command("uploads-reset");
            const std::string entry = nextEntry();
            fail("PUT", *row.path, 500, "{}", 3);
            if (deleteRefused)
                fail("DELETE", entry, 500, "{}", 3);
            if (deleteRefused == 2)
                fail("PUT", m_form.uploads[0].first, 500);
            const size_t from = mark();
            const int code = registerAgent();
            EXPECT_EQ(code, 18);
            EXPECT_TRUE(loggedSince(log, QLatin1String(row.line)));
            const std::vector<Request> deletes = requestsSince(from, "DELETE");
            ASSERT_FALSE(deletes.empty());
            EXPECT_EQ(deletes[0].path, entry);
            std::vector<std::string> got;
            for (const Json::Value &u : uploads())
                if (u["status"].asInt() / 100 == 2)
                    got.push_back(u["path"].asString());
            if (!deleteRefused) {
                EXPECT_TRUE(entries().empty());
                EXPECT_FALSE(formAdapter().kivNamespaceExists());
                EXPECT_TRUE(got.empty());
                EXPECT_FALSE(recoveryPresent());
                continue;
            }
            EXPECT_TRUE(loggedSince(
                log,
                QStringLiteral("Recovery file %1 is created").arg(QLatin1String(kRecoveryFile))));
            if (deleteRefused == 1) {
                EXPECT_EQ(got, uploadPaths());
                EXPECT_FALSE(recoveryPresent());
            } else {
                EXPECT_TRUE(got.empty());
                EXPECT_EQ(parse(fileBytes(kRecoveryFile).toStdString())["RegisterSequence"],
                          Json::Value(row.step));
                QFile::remove(QLatin1String(kRecoveryFile));
            }
            // Leave no entry for the next row's search to find.
            for (const std::string &e : entries()) {
                Json::Value r;
                r["path"] = e;
                m_bmc.command("resource-delete", r);
            }
        }
    }
}

#endif

std::string formName(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "Redfish" : "Legacy";
}

#if PROVIDER_CHANNEL
INSTANTIATE_TEST_SUITE_P(Forms, ProviderTest, ::testing::Values(false), formName);
#else
INSTANTIATE_TEST_SUITE_P(Forms, ProviderTest, ::testing::Bool(), formName);
#endif

} // namespace
