// The application object's state initialisation, the installing backup,
// the two automatic modes and the internal runners, in-process from
// "/opt/kiv/bin" inside sim/sandbox against the emulator. The factory's
// substituted rows stand in for every command: they record what each
// decision asks for and answer with the result the case chooses.
#include "stateinterfacefixture.h"

#include "app/framework/commandexecutorfactory.h"
#include "app/vrtoolsapplication.h"
#include "engines/framework/commandexecutor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace {

using namespace nstest;
using namespace statetest;
using Factory = CCommandExecutorFactory;

const QString kSchemas = QStringLiteral("/opt/kiv/schemas/");
// The "bin/.." stays unresolved on purpose of comparison: the import records are checked as exact
// text against this path, so a tidied spelling of the same file would not match.
const QString kBackup = QStringLiteral("/opt/kiv/bin/../config/backup_cfg.dat");
const QString kInstalling = QStringLiteral("/opt/kiv/bin/../config/backup_cfg_installing.dat");
// The two ids differ in their last digit alone. RebootCheckAfterAnInstall writes the later one to
// stand for a restart and this one for every row that stays in the same boot.
const QByteArray kBootId = "2f6a9c3e-8b1d-4e07-9a5c-4d3e2f1a0b01\n";
const QByteArray kLaterBootId = "2f6a9c3e-8b1d-4e07-9a5c-4d3e2f1a0b02\n";

// Takes the place of a real command: execute() does no work and returns the number the test chose,
// so a runner's result can be traced back to the row that gave it.
class ScriptedExecutor : public CCommandExecutor
{
public:
    ScriptedExecutor(CKIVMetaDataInterface *state, int result)
        : CCommandExecutor(true, false, state), m_result(result)
    {
    }
    int execute() override
    {
        ++m_runs;
        return m_result;
    }
    int m_result;
    int m_runs = 0;
};

QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The parent directory is made first because QFile::open does not create one. A failed ASSERT
// leaves this helper alone, not the test that called it, so the caller goes on after a failed
// write.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// Gives an empty string for a null record and drops the ok flag, so a failed read shows up in the
// caller's comparison and not here.
QString member(const HSharedPtr &record, const char *name)
{
    bool ok = false;
    return record ? record->getString(QLatin1String(name), ok) : QString();
}

// "NAME=value" per record; a record without a value gives "NAME".
QStringList describe(const HIntentList &records)
{
    // The order of the records is kept, so comparing with a list checks order as well as content.
    // An import of everything from /tmp/cfg.dat gives {"FILENAME=/tmp/cfg.dat",
    // "importeverything"}.
    QStringList out;
    for (const HSharedPtr &r : records) {
        QString text = member(r, "parameter_name");
        if (r->hasMember(QStringLiteral("parameter_value")))
            text += '=' + member(r, "parameter_value");
        out << text;
    }
    return out;
}

// Gives each test a registered agent, stored credentials, empty factory seams and a known boot
// time. The application is built on the first app() call, so a test can first prepare documents,
// emulator answers and substitutes. Decisions are then read from three places: m_calls for the
// rows asked of the factory, the emulator's request record and the part of the log written since
// markLog().
class AutoModeTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        // A stop asked for by an earlier test ends that test's service only.
        CVRTOOLSApplication::TEST_clearStopRequest();
        StateInterfaceTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be asked
        // for here before the rest relies on the emulator.
        if (HasFatalFailure())
            return;
        // The schema and backup paths above are fixed under /opt/kiv, and they match what the
        // application uses only if it runs from that bin directory.
        ASSERT_EQ(CGlobal::applicationDirPath(), QLatin1String(kBin))
            << "install the test binary into /opt/kiv/bin";
        registerAgent();
        ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
        // The seams are static and outlive a test. They are replaced as a whole first and given
        // the recording list afterwards; the other order would wipe the pointer again.
        Factory::testSeams() = Factory::Seams();
        Factory::testSeams().calls = &m_calls;
        // restoreInstallingBackup decides by whether this file exists, so one left by an earlier
        // test would change the result.
        QFile::remove(kInstalling);
        QFile::remove(kBackup);
        // The first number is the seconds since boot, so the boot lies about one hour back. The
        // restart rows later write 10.00 and thereby move it forward.
        writeUptime("3600.25 7000.00\n");
        writeBootId(kBootId);
    }
    void TearDown() override
    {
        // The application is destroyed while the seams and the base fixture's surroundings still
        // stand, since both were there when it was built.
        m_app.reset();
        // The substitutes capture this fixture and the seams point at m_calls, so neither may stay
        // in the static object once the fixture is gone.
        Factory::testSeams() = Factory::Seams();
        // Puts back the saved bytes of each schema a test changed or hid. The files are shared by
        // the tests that follow, which expect the shipped content.
        for (auto it = m_schemas.cbegin(); it != m_schemas.cend(); ++it)
            writeBytes(it.key(), it.value());
        QFile::remove(kInstalling);
        StateInterfaceTest::TearDown();
    }

    // The arguments count only on the call that builds the object; later calls return the existing
    // one whatever they pass. After newApp(true), a plain app() therefore still gives the offline
    // application.
    CVRTOOLSApplication &app(bool offline = false, bool newGeneration = true)
    {
        if (!m_app) {
            m_app = std::make_unique<CVRTOOLSApplication>(m_argc, m_argv, offline, newGeneration,
                                                          false);
            // The stored account, as the agent loads it before a command.
            m_app->metaDataInterface().refreshStoredCredentials();
        }
        return *m_app;
    }
    // The old application is gone before the new one is built, and the static registration reset
    // lies between the two, so that the new one does not inherit the old one's registration state.
    // References taken from app() earlier dangle after this call.
    void newApp(bool offline = false, bool newGeneration = true)
    {
        m_app.reset();
        CKIVMetaDataInterface::resetProviderRegistration();
        app(offline, newGeneration);
    }

    // The index answers with an executor giving result.
    void answer(qint32 index, int result)
    {
        // Inserting for an index replaces what stood there, so the last answer, refuse or throwOn
        // wins. The lambda runs for every request and builds a fresh executor each time.
        Factory::testSeams().substitutes.insert(
            index, [this, result](const Factory::SubstitutedCall &) {
                return CCommandExecutorSharedPtr(new ScriptedExecutor(&state(), result));
            });
    }
    // A null pointer stands for a factory that makes no executor. The request is still recorded in
    // m_calls, so a test can tell "asked and refused" from "not asked".
    void refuse(qint32 index)
    {
        Factory::testSeams().substitutes.insert(
            index, [](const Factory::SubstitutedCall &) { return CCommandExecutorSharedPtr(); });
    }
    // The exception comes out of the factory, before there is an executor to run. The return type
    // has to be written out: a lambda that only throws would be deduced as void and would not fit
    // the substitute's signature.
    void throwOn(qint32 index)
    {
        Factory::testSeams().substitutes.insert(
            index, [](const Factory::SubstitutedCall &) -> CCommandExecutorSharedPtr {
                throw std::runtime_error("scripted");
            });
    }
    QList<qint32> indices() const
    {
        QList<qint32> out;
        for (const Factory::SubstitutedCall &c : m_calls)
            out << c.index;
        return out;
    }
    // One letter per flag in the order quiet, offline, second quiet, queued. "TFTF" thus means
    // quiet in both senses, online and not queued.
    static std::string flags(const Factory::SubstitutedCall &c)
    {
        std::string s;
        for (bool b : {c.quietMode, c.offline, c.secondQuiet, c.queuedUpdate})
            s += b ? 'T' : 'F';
        return s;
    }

    // A shipped file the test changes, restored afterwards.
    void changeSchema(const QString &name, const std::function<void(QJsonObject &)> &change)
    {
        const QString path = kSchemas + name;
        // The bytes are saved on the first touch only. Saving again after a change would make the
        // test's own version the one TearDown restores.
        if (!m_schemas.contains(path))
            m_schemas.insert(path, readBytes(path));
        // Parsing starts from the saved original, not from the file on disk, so a second change to
        // the same schema replaces the first and does not add to it.
        QJsonObject o = QJsonDocument::fromJson(m_schemas.value(path)).object();
        // Text that is no JSON object parses to an empty one. Stopping here leaves such a file as
        // it is instead of overwriting it.
        ASSERT_FALSE(o.isEmpty()) << name.toStdString();
        change(o);
        writeBytes(path, QJsonDocument(o).toJson());
    }
    void hideSchema(const QString &name)
    {
        const QString path = kSchemas + name;
        // Saved before the removal, as these bytes are then the one copy from which the file can
        // be put back.
        if (!m_schemas.contains(path))
            m_schemas.insert(path, readBytes(path));
        ASSERT_TRUE(QFile::remove(path));
    }
    static void removeDocuments()
    {
        // initialiseDatabase leaves existing documents alone, so they must be gone before a test
        // can see the defaults applied. A document that is already missing is no error.
        for (const QString &d : {kData, kSettingsData, kInventory})
            QFile::remove(CHIntent::metadataFilePath(d));
    }
    static void writeUptime(const QByteArray &text)
    {
        writeBytes(QStringLiteral("/run/kiv-sim/uptime"), text);
    }
    static void writeBootId(const QByteArray &text)
    {
        writeBytes(QStringLiteral("/run/kiv-sim/boot_id"), text);
    }

    void local(const QString &document, const QString &key, const QString &value)
    {
        ASSERT_EQ(m_json->setString(document, key, value, std::nullopt, true), 0);
    }
    void productType(const std::string &type)
    {
        std::string etag;
        // The whole resource is read and sent back with one member changed, so the other members
        // keep the values the agent registered.
        Json::Value product = resource(kProduct, &etag);
        product["@odata.type"] = type;
        put(kProduct, compact(product));
    }
    size_t providerDeletes(size_t from)
    {
        size_t n = 0;
        // Counts requests sent, not entries removed: a refused DELETE counts too. The match is a
        // prefix in any case, so the path of a single provider below the collection is included.
        // The comparison binds before the +=, which adds 1 or 0.
        for (const Request &r : requestsSince(from, "DELETE"))
            n += strncasecmp(r.path.c_str(), kProviders, strlen(kProviders)) == 0;
        return n;
    }
    // What the log gained since markLog.
    void markLog() { m_logMark = m_log.text().size(); }
    // Without a markLog() this is the whole text of the test so far. Checks that a line is absent
    // need a fresh mark, or a line from an earlier row would be found.
    QString log() const { return m_log.text().mid(m_logMark); }

    // Writable arrays, because argv is made of char pointers and one test overwrites an argument
    // in place. They are declared before m_app and so outlive it even when the members are
    // destroyed in reverse order.
    char m_name[64] = "/opt/kiv/bin/kiv";
    char m_word[32] = "-set";
    char m_secret[32] = "oxapassword=Sw0rdfish";
    char *m_argv[4] = {m_name, m_word, m_secret, nullptr};
    // Counts the three words; the closing null pointer in m_argv is not part of it.
    int m_argc = 3;
    std::unique_ptr<CVRTOOLSApplication> m_app;
    // Filled by the factory through the pointer set in SetUp. Tests with several rows clear it
    // before each run, as the records would otherwise add up.
    QList<Factory::SubstitutedCall> m_calls;
    QMap<QString, QByteArray> m_schemas;
    int m_logMark = 0;
};

// ---- initialiseDatabase ----

TEST_F(AutoModeTest, NewDocumentsComeFromTheShippedDefaults)
{
    // Markers tell the four shipped files apart.
    changeSchema(QStringLiteral("KIV_Mk10.json"), [](QJsonObject &o) { o["Mode"] = "autodeploy"; });
    changeSchema(QStringLiteral("KIV.json"), [](QJsonObject &o) { o["Mode"] = "autostage"; });
    changeSchema(QStringLiteral("KIVSettings_Mk10.json"),
                 [](QJsonObject &o) { o["OperationMode"] = "OFFLINE"; });
    changeSchema(QStringLiteral("KIVSettings.json"),
                 [](QJsonObject &o) { o["OperationMode"] = "offline"; });
    struct Case {
        const char *name;
        bool newGeneration;
        const char *mode;
    };
    for (const Case &c : {Case{"Mk10", true, "autodeploy"}, Case{"Mk9", false, "autostage"}}) {
        SCOPED_TRACE(c.name);
        // Removed before the new application is built; with the documents of the previous row in
        // place nothing would be initialised and the second generation would not be tested.
        removeDocuments();
        newApp(false, c.newGeneration);
        markLog();
        app().initialiseDatabase();
        const QJsonObject data = documentObject(kData);
        EXPECT_EQ(data.value("Mode").toString(), c.mode);
        EXPECT_EQ(data.value("StagingDirectory").toString(), "/var/tmp/kiv/stagingdirectory");
        // Both generations expect the upper-case text, which is the marker put in the Mk10
        // settings file. Only the data document is expected to follow the generation: "autodeploy"
        // for Mk10 and "autostage" for Mk9.
        EXPECT_EQ(documentObject(kSettingsData).value("OperationMode").toString(), "OFFLINE");
        EXPECT_TRUE(documentExists(kInventory));
        EXPECT_TRUE(log().contains("The KIV DB has been initialized with default Schema values"));
        EXPECT_TRUE(
            log().contains("The KIV Settings DB has been initialized with default Schema values"));
        EXPECT_TRUE(log().contains("initializing System Inventory Db"));
    }
}

TEST_F(AutoModeTest, ExistingDocumentsAreNeverRewritten)
{
    app().initialiseDatabase();
    QMap<QString, QByteArray> before;
    for (const QString &d : {kData, kSettingsData, kInventory}) {
        before.insert(d, readBytes(CHIntent::metadataFilePath(d)));
        // An unreadable file also gives empty bytes, and two empty results would compare equal
        // below. The check keeps the test from passing on files that are not there.
        ASSERT_FALSE(before.value(d).isEmpty()) << d.toStdString();
    }
    markLog();
    app().initialiseDatabase();
    for (const QString &d : {kData, kSettingsData, kInventory})
        EXPECT_EQ(readBytes(CHIntent::metadataFilePath(d)), before.value(d)) << d.toStdString();
    // Equal bytes alone could come from rewriting the same defaults; the missing log lines show
    // that the initialisation was skipped.
    EXPECT_FALSE(log().contains("initialized with default Schema values"));
    EXPECT_FALSE(log().contains("initializing System Inventory Db"));
}

TEST_F(AutoModeTest, MissingSchemaMakesNoDocumentUntilItIsBack)
{
    // The two Mk10 schemas are hidden because newApp() builds a new-generation application by
    // default, which takes its defaults from them.
    hideSchema(QStringLiteral("KIV_Mk10.json"));
    hideSchema(QStringLiteral("KIVSettings_Mk10.json"));
    removeDocuments();
    newApp();
    markLog();
    app().initialiseDatabase();
    EXPECT_FALSE(QFileInfo::exists(CHIntent::metadataFilePath(kData)));
    EXPECT_FALSE(QFileInfo::exists(CHIntent::metadataFilePath(kSettingsData)));
    EXPECT_TRUE(log().contains("Could not get the HIntent content from schema file"));
    EXPECT_FALSE(log().contains("default Schema values"));

    // Written back in the middle of the test so that the same application object can try again.
    // The failed attempt must leave nothing behind that stops the second one.
    for (auto it = m_schemas.cbegin(); it != m_schemas.cend(); ++it)
        writeBytes(it.key(), it.value());
    app().initialiseDatabase();
    EXPECT_TRUE(documentExists(kData));
    EXPECT_TRUE(documentExists(kSettingsData));
}

// ---- initialiseZEV ----

TEST_F(AutoModeTest, SynchronisesOnlyWhenTheEtagsDiffer)
{
    struct Case {
        const char *name;
        bool offlineEnvironment;
        const char *operationMode;
        bool sameEtag; // the BMC's, in upper case
        bool synced;
        // Registrations expected after the application is built. Only Offline mode outside the
        // offline environment asks for one, and that row does not synchronise.
        size_t registrations;
    };
    const Case cases[] = {
        {"online, etags differ", false, "Online", false, true, 0},
        {"online, same etag in another case", false, "Online", true, false, 0},
        {"Offline mode outside the offline environment", false, "OFFLINE", false, false, 1},
        {"Offline mode in the offline environment", true, "offline", false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(state().setString(kSettings, "OperationMode", c.operationMode), 0);
        std::string etag;
        resource(kProduct, &etag);
        // In the same-etag row the BMC's own value is stored in upper case, so a case-sensitive
        // comparison would wrongly synchronise. "stale-etag" matches no real value and makes the
        // other rows differ.
        const QString local = c.sameEtag ? bare(etag).toUpper() : QStringLiteral("stale-etag");
        ASSERT_EQ(m_json->setString(kData, "etag", local, std::nullopt, true), 0);
        newApp(c.offlineEnvironment);
        // Taken after newApp(), so requests made while the application is built are not counted.
        const size_t from = mark();
        // 1 is the answer when no migration took place, whether or not the documents were
        // synchronised. A migration gives the import's result instead.
        EXPECT_EQ(app().initialiseZEV(false), 1);
        const QString after = documentObject(kData).value("etag").toString();
        if (c.synced) {
            // The synchronisation's own write-back moves the BMC's etag on.
            resource(kProduct, &etag);
            EXPECT_EQ(after.toLower(), bare(etag).toLower());
        } else {
            // Compared with case: an etag still in upper case shows that the local document was
            // not written again.
            EXPECT_EQ(after, local);
        }
        EXPECT_EQ(registrations(from), c.registrations);
        EXPECT_EQ(providerDeletes(from), 0u);
        EXPECT_TRUE(m_calls.isEmpty());
        restart();
    }
}

TEST_F(AutoModeTest, CurrentProviderTypes)
{
    // All three count as the current version: the full type name, dots in place of underscores,
    // and a bare version behind another prefix. The log must show the type as the BMC gave it, not
    // a normalised form.
    for (const char *type : {"#VrKiv.v6_7_0.VrKiv", "VrKiv 6.7.0", "x6_7_0"}) {
        SCOPED_TRACE(type);
        productType(type);
        newApp();
        markLog();
        const size_t from = mark();
        EXPECT_EQ(app().initialiseZEV(false), 1);
        EXPECT_EQ(providerDeletes(from), 0u);
        EXPECT_TRUE(log().contains(
            QStringLiteral("The provider type from ZEV is %1 and the vrkivversion is 6_7_0")
                .arg(QLatin1String(type))));
        EXPECT_TRUE(m_calls.isEmpty());
    }
}

TEST_F(AutoModeTest, EmptyProviderTypeExplainsInTheService)
{
    // The argument of initialiseZEV is the one difference between the rows. With true, as in the
    // service, the log also explains the virtual NIC; a command gets the short line alone.
    struct Case {
        const char *name;
        bool quiet;
        bool vnicAdvice;
    };
    for (const Case &c : {Case{"command", false, false}, Case{"service", true, true}}) {
        SCOPED_TRACE(c.name);
        // The product namespace cannot be read.
        fail("GET", kProduct, 503, "{}", 50);
        newApp();
        markLog();
        const size_t from = mark();
        EXPECT_EQ(app().initialiseZEV(c.quiet), 1);
        EXPECT_TRUE(log().contains("Could not read provider type from OXA"));
        EXPECT_EQ(log().contains("KIV application uses virtual NIC (VNIC) to communicate with Oxa"),
                  c.vnicAdvice);
        EXPECT_FALSE(log().contains("Oxa is in a higher security mode"));
        EXPECT_FALSE(log().contains("The provider type from ZEV is"));
        // A type that cannot be read is no sign of an older provider, so the registration must
        // stay untouched.
        EXPECT_EQ(providerDeletes(from), 0u);
    }
}

#ifdef STATE_CHANNEL_ROAD
// Generation 6 over the channel: the security state decides the advice.
TEST_F(AutoModeTest, EmptyProviderTypeGivesTheSecurityAdvice)
{
    struct Case {
        const char *name;
        int securityState;
        bool advice;
    };
    // The advice is expected from state 4 upwards; state 3 gives the plain message without it.
    const Case cases[] = {
        {"Production", 3, false},
        {"High Security", 4, true},
        {"FIPS", 5, true},
        {"CNSA", 6, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        facts(R"({"generation":6,"security_state":)" + std::to_string(c.securityState) + "}");
        // The generation is cached, so the cache is dropped after the facts change and before the
        // new application asks for it.
        vrsrv::ResetGenerationCache();
        fail("GET", kProduct, 503, "{}", 50);
        newApp();
        markLog();
        EXPECT_EQ(app().initialiseZEV(true), 1);
        EXPECT_TRUE(log().contains("Could not read provider type from OXA"));
        // Called with true as in the service row above, yet over the channel the virtual NIC text
        // must not appear.
        EXPECT_FALSE(log().contains("KIV application uses virtual NIC"));
        EXPECT_EQ(log().contains("Oxa is in a higher security mode"), c.advice);
    }
}
#endif

TEST_F(AutoModeTest, OlderProviderIsMigrated)
{
    // Two results, to show that initialiseZEV hands on what the import gave: 0 for success and 6
    // unchanged for a failure. The deregistration, the new registration and the documents are
    // expected in both.
    for (int importResult : {0, 6}) {
        SCOPED_TRACE(importResult);
        registerAgent();
        // The version in this type is 6_7_1, which is not the 6_7_0 the application looks for. The
        // entry is migrated because it does not match, although its number is the higher one.
        productType("#VrKiv.v6_7_1.VrKiv");
        // The import is answered by the substitute, so no backup file has to hold real settings
        // here.
        answer(7, importResult);
        m_calls.clear();
        newApp();
        markLog();
        const size_t from = mark();
        EXPECT_EQ(app().initialiseZEV(true), importResult);
        // The older entry goes, with any other entry of the agent's the
        // earlier registrations left beside it: one entry stands after.
        EXPECT_GE(providerDeletes(from), 1u);
        EXPECT_EQ(m_bmc.command("providers")["providers"].size(), 1u);
        // Registered again, with this version's type.
        EXPECT_GE(registrations(from), 1u);
        EXPECT_NE(resource(kProduct)["@odata.type"].asString().find("6_7_0"), std::string::npos);
        EXPECT_TRUE(documentExists(kData));
        EXPECT_TRUE(documentExists(kSettingsData));
        ASSERT_EQ(m_calls.size(), 1);
        EXPECT_EQ(m_calls[0].index, 7);
        // A plain FILENAME record: unlike the restore of an installing backup, this import does
        // not ask for "importeverything".
        EXPECT_EQ(describe(m_calls[0].parameters), QStringList{"FILENAME=" + kBackup});
        EXPECT_EQ(flags(m_calls[0]), "TFTF");
        EXPECT_TRUE(log().contains("Successfully removed KIV external Provider"));
        EXPECT_TRUE(log().contains("Importing settings from backup"));
    }
}

TEST_F(AutoModeTest, RefusedDeregistrationStopsTheMigration)
{
    productType("#VrKiv.v6_7_1.VrKiv");
    const Json::Value providers = m_bmc.command("providers")["providers"];
    // The path of the first entry is used next, so an empty list has to end the test here.
    ASSERT_FALSE(providers.empty());
    fail("DELETE", providers[0]["path"].asString(), 500, "{}", 20);
    // Armed although no import is expected. Were the migration to go on, the request would be
    // recorded and the check on m_calls would fail without a real import being run.
    answer(7, 0);
    newApp();
    markLog();
    const size_t from = mark();
    const int result = app().initialiseZEV(false);
    // Neither 0, which would mean a finished migration, nor 1, which means that none was needed.
    // The caller can thus tell the refusal from both.
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 1);
    EXPECT_TRUE(log().contains("Failed to remove the KIV external Provider"));
    // With the old entry still in place, registering again would put a second one beside it.
    EXPECT_EQ(registrations(from), 0u);
    EXPECT_TRUE(m_calls.isEmpty());
    EXPECT_TRUE(documentExists(kData));
    EXPECT_FALSE(log().contains("Successfully removed KIV external Provider"));
}

// ---- restoreInstallingBackup ----

TEST_F(AutoModeTest, InstallingBackup)
{
    enum Answer { Result0, Result9, Throws, Unsupported };
    struct Case {
        const char *name;
        bool file;
        bool namespacePresent;
        Answer answer;
        int result; // -1: the exception reaches the caller
        bool importAsked;
        // The file goes only when the import gave 0. After a failure or an exception it stays, so
        // the settings are not lost and a later run can try again.
        bool fileKept;
    };
    const Case cases[] = {
        {"no file", false, false, Result0, 1, false, false},
        {"namespace still there", true, true, Result0, 1, false, false},
        {"imported", true, false, Result0, 0, true, false},
        {"import failed", true, false, Result9, 9, true, true},
        {"import threw", true, false, Throws, -1, true, true},
        // No substitute: the real import rejects the file and it stays.
        {"the import rejects the file", true, false, Unsupported, 1, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        registerAgent();
        // The agent is registered first in every row and its namespace dropped where the row asks
        // for it, so no row depends on what the previous one left.
        if (!c.namespacePresent)
            dropProvider();
        QFile::remove(kInstalling);
        if (c.file)
            writeBytes(kInstalling, "backup");
        // Without this the answer of an earlier row would still serve index 7, and the last row
        // would not reach the real import.
        Factory::testSeams().substitutes.clear();
        if (c.answer == Result0)
            answer(7, 0);
        else if (c.answer == Result9)
            answer(7, 9);
        else if (c.answer == Throws)
            throwOn(7);
        m_calls.clear();
        newApp();
        // A lambda, so that the same call can run either inside EXPECT_ANY_THROW or inside the
        // comparison of the result.
        auto run = [&] {
            return CVRTOOLSApplication::restoreInstallingBackup(false, &app().metaDataInterface(),
                                                                &app().restAdapter(),
                                                                &app().restInterface(), false);
        };
        if (c.result < 0) {
            EXPECT_ANY_THROW(run());
        } else {
            EXPECT_EQ(run(), c.result);
        }
        EXPECT_EQ(QFileInfo::exists(kInstalling), c.fileKept);
        // m_calls holds substituted requests only. In the last row the real import runs without
        // leaving a record, which is why importAsked is false there although an import was tried.
        if (c.importAsked) {
            ASSERT_EQ(m_calls.size(), 1);
            EXPECT_EQ(m_calls[0].index, 7);
            EXPECT_EQ(describe(m_calls[0].parameters),
                      (QStringList{"FILENAME=" + kInstalling, "importeverything"}));
        } else {
            EXPECT_TRUE(m_calls.isEmpty());
        }
    }
}

// ---- the baseline automatic mode ----

TEST_F(AutoModeTest, BaselineAutoModeTable)
{
    struct Case {
        const char *name;
        // What row 18 answers. In this table 28, 57 and 58 let the pass go on, while 1 and also 0
        // end it as failed: zero does not mean success here.
        int recovery;
        const char *request;
        const char *mode;
        // Index 18 is left out because the comparison skips the first record. Here 3 stages, 4
        // deploys and 5 deploys with a reboot.
        QList<qint32> asked; // after the recovery
        const char *line;
    };
    // Mode and request status are matched in any case, hence spellings such as "PENDING" with
    // "AutoStage". Staging needs a pending request: with "Staged" the autostage mode has nothing
    // left to do, while autodeploy goes on to deploy.
    const Case cases[] = {
        {"recovery failed", 1, "Pending", "autostage", {}, "KIV Recovery failed"},
        {"recovery some other value", 0, "Pending", "autostage", {}, "KIV Recovery failed"},
        {"stage after a closed stage", 57, "PENDING", "AutoStage", {3}, "Performing staging"},
        {"stage", 28, "pending", "autostage", {3}, "Performing staging"},
        {"staged in autostage", 28, "Staged", "autostage", {}, "requestStatus=Staged"},
        {"deploy", 58, "staged", "AUTODEPLOY", {4}, "Performing deployment"},
        {"deploy scheduled", 28, "SCHEDULED", "autodeploy", {4}, "Performing deployment"},
        {"deploy with reboot",
         28,
         "Pending",
         "AutoDeployReboot",
         {5},
         "Performing deployment followed by reboot if needed"},
        {"idle", 28, "Idle", "autodeploy", {}, "requestStatus=Idle"},
        {"on demand", 28, "Pending", "ondemand", {}, "Mode is set to ondemand; nothing to do"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(state().setString(kVrKiv, "Mode", c.mode), 0);
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", c.request), 0);
        Factory::testSeams().substitutes.clear();
        answer(18, c.recovery);
        // All rows a pass could choose are answered, not just the expected one. A wrong choice is
        // then recorded and fails the comparison instead of starting a real command.
        for (qint32 i : {3, 4, 5, 12, 17, 21})
            answer(i, 0);
        m_calls.clear();
        newApp();
        markLog();
        app().runBaselineAutoMode();
        // The first record is read next, so an empty list must end the test.
        ASSERT_FALSE(m_calls.isEmpty());
        EXPECT_EQ(m_calls[0].index, 18);
        EXPECT_EQ(flags(m_calls[0]), "TFFF");
        EXPECT_EQ(indices().mid(1), c.asked);
        for (const Factory::SubstitutedCall &call : m_calls.mid(1)) {
            EXPECT_EQ(flags(call), "TFFF");
            EXPECT_TRUE(call.parameters.isEmpty());
        }
        EXPECT_TRUE(log().contains(QLatin1String(c.line)));
    }
}

// The service's stop request is looked at inside a pass too: a pass that
// finds it dispatches nothing, so a pending stage is not started on the
// way out (systemd would end the service halfway through it).
TEST_F(AutoModeTest, StopRequestEndsThePassBeforeItsDispatch)
{
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "autostage"), 0);
    ASSERT_EQ(state().setString(kSettings, "RequestStatus", "Pending"), 0);
    answer(18, 28);
    answer(3, 0);
    // A server without the BMC's task queue: the pass takes the baseline road.
    newApp(false, false);
    app().runAutoMode();
    // Shows first that this state does lead to a stage. Without it, an empty list after the signal
    // could also come from a setup that would not dispatch anything.
    ASSERT_EQ(indices(), (QList<qint32>{18, 3})) << "without a stop request the pass stages";

    // The request stays for the life of the process: a child of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary anew and runs this test up to here in the child,
    // so m_calls already holds two records there and is cleared. The handler has run by the time
    // raise() returns, so the pass starts with the request set. The exit code is 0 for no dispatch
    // and otherwise 10 plus the count, so 12 would mean two. _Exit skips destructors and TearDown,
    // leaving the cleanup to the parent.
    EXPECT_EXIT(
        {
            m_calls.clear();
            (void)CVRTOOLSApplication::installSignalHandlers();
            raise(SIGUSR1);
            app().runAutoMode();
            std::_Exit(m_calls.isEmpty() ? 0 : 10 + int(m_calls.size()));
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AutoModeTest, PendingScheduleRunsOnlyTheSchedule)
{
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "autostage"), 0);
    ASSERT_EQ(state().setString(kSettings, "RequestStatus", "Pending"), 0);
    answer(18, 28);
    answer(21, 0);
    answer(3, 0);
    newApp();
    // Set on the application's own interface, so it has to come after newApp().
    app().jsonInterface().setScheduleStatus(2);
    app().runBaselineAutoMode();
    // Mode and request status alone would lead to 3, as in the "stage" row of the table above. The
    // schedule (21) takes its place, and the stage is not started in the same pass.
    EXPECT_EQ(indices(), (QList<qint32>{18, 21}));
    EXPECT_EQ(flags(m_calls[1]), "TFFF");
}

TEST_F(AutoModeTest, RebootCheckAfterAnInstall)
{
    // The boot time as the agent reads it now.
    QDateTime boot;
    // Read while the uptime file still holds SetUp's 3600.25, so the rows get a record that agrees
    // with the boot the "Same" rows see.
    ASSERT_TRUE(CGlobal::getLastBootTime(boot));
    // The record holds local time, as the agent writes it.
    boot = boot.toLocalTime();
    // Whole seconds in 24-hour form. The fraction of the uptime is lost here, which the tolerance
    // of a few seconds absorbs.
    const QString format = QStringLiteral("yyyyMMddhhmmss");
    struct Case {
        const char *name;
        const char *request;
        const char *mode;
        QString lastBoot;
        // The uptime file moves the boot an hour later: with a new boot id a
        // restart, with the same one a step of the wall clock.
        enum { Same, ClockStep, Restart } since;
        QList<qint32> asked;
    };
    // A boot that has not changed leaves autodeploy waiting and makes autodeployreboot activate
    // (12). A restart leads to the verify (17) in whatever automatic mode, and so does a record
    // that cannot be read as a time.
    const Case cases[] = {
        {"same boot, autodeploy",
         "InstalledPendingReboot",
         "autodeploy",
         boot.toString(format),
         Case::Same,
         {}},
        {"same boot, autodeployreboot activates",
         "installedpendingreboot",
         "AUTODEPLOYREBOOT",
         boot.toString(format),
         Case::Same,
         {12}},
        {"within 5 s is the same boot",
         "Activating",
         "autodeployreboot",
         boot.addSecs(-4).toString(format),
         Case::Same,
         {12}},
        {"rebooted since",
         "InstalledPendingReboot",
         "autodeploy",
         boot.toString(format),
         Case::Restart,
         {17}},
        {"rebooted, autostage verifies too",
         "activating",
         "autostage",
         boot.toString(format),
         Case::Restart,
         {17}},
        {"a clock step is no restart",
         "InstalledPendingReboot",
         "autodeploy",
         boot.toString(format),
         Case::ClockStep,
         {}},
        {"a clock step, autodeployreboot activates",
         "InstalledPendingReboot",
         "autodeployreboot",
         boot.toString(format),
         Case::ClockStep,
         {12}},
        {"an unparsable record verifies",
         "InstalledPendingReboot",
         "autodeployreboot",
         QStringLiteral("None"),
         Case::Same,
         {17}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // ClockStep and Restart write the same uptime: 3600.25 less 10.00 moves the boot by about
        // 3590 s, far beyond the 5 s tolerance. The boot id alone tells the two apart.
        writeUptime(c.since == Case::Same ? "3600.25 7000.00\n" : "10.00 20.00\n");
        writeBootId(c.since == Case::Restart ? kLaterBootId : kBootId);
        ASSERT_EQ(state().setString(kVrKiv, "Mode", c.mode), 0);
        ASSERT_EQ(state().setString(kVrKiv, "LastBootUptime", c.lastBoot), 0);
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", c.request), 0);
        Factory::testSeams().substitutes.clear();
        answer(18, 28);
        for (qint32 i : {3, 4, 5, 12, 17, 21})
            answer(i, 0);
        m_calls.clear();
        newApp();
        markLog();
        app().runBaselineAutoMode();
        EXPECT_EQ(indices().mid(1), c.asked);
        EXPECT_TRUE(log().contains("calling verify or reboot if needed"));
        // The restart line must go together with the verify and with nothing else. The unparsable
        // record is included: it is treated as a restart though the boot is the same.
        EXPECT_EQ(log().contains("Reboot detected"), c.asked == QList<qint32>{17});
    }
}

TEST_F(AutoModeTest, RefusedOrThrowingRowLeadsToNothingMore)
{
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "autostage"), 0);
    ASSERT_EQ(state().setString(kSettings, "RequestStatus", "Pending"), 0);
    answer(18, 28);
    refuse(3);
    newApp();
    markLog();
    app().runBaselineAutoMode();
    EXPECT_EQ(indices(), (QList<qint32>{18, 3}));
    // The line is written once there is an executor to run, so a refused row must not leave a log
    // that claims a stage.
    EXPECT_FALSE(log().contains("Performing staging"));

    // Replaces the refusal on the same application. The exception has to pass through
    // runBaselineAutoMode to its caller and not be swallowed there.
    throwOn(3);
    m_calls.clear();
    markLog();
    EXPECT_ANY_THROW(app().runBaselineAutoMode());
    EXPECT_EQ(indices(), (QList<qint32>{18, 3}));
    EXPECT_FALSE(log().contains("Performing staging"));
}

TEST_F(AutoModeTest, OnDemandAfterAnInstallStartsADetachedVerify)
{
    // This test starts the installed program as a real child process, which no substitute can
    // stand in for.
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral("/opt/kiv/bin/kiv")));
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "OnDemand"), 0);
    ASSERT_EQ(state().setString(kSettings, "RequestStatus", "InstalledPendingReboot"), 0);
    answer(18, 28);
    newApp();
    markLog();
    const QStringList before = QDir(QStringLiteral("/var/tmp/kiv")).entryList({"kiv_*.log"});
    app().runBaselineAutoMode();
    // The verify does not go through the factory as 17 here; apart from the recovery nothing may
    // be asked in this process.
    EXPECT_EQ(indices(), QList<qint32>{18});
    EXPECT_TRUE(log().contains("In verify; programName=/opt/kiv/bin/kiv"));
    EXPECT_TRUE(log().contains("detached verify process is performed successfully"));

    // The child writes its own log; wait for its line, bounded.
    bool found = false;
    // At most 600 rounds of 100 ms, so about one minute of waiting. The directory is listed anew
    // in each round because the child creates its log only after it has started.
    for (int i = 0; i < 600 && !found; ++i) {
        for (const QFileInfo &f :
             QDir(QStringLiteral("/var/tmp/kiv")).entryInfoList({"kiv_*.log"}, QDir::Files))
            found = found || readBytes(f.filePath()).contains("Arguments=-verify");
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(found);
}

// ---- the queued automatic mode ----

TEST_F(AutoModeTest, QueuedAutoModeTable)
{
    struct Case {
        const char *name;
        const char *mode;
        const char *requestor;
        const char *request;
        // 0 and 1 are the method's own answers: 0 for nothing to do and 1 for a refusal. 7 can
        // come only from the substituted executor.
        int result;
        // The complete list, as the queued mode asks for no recovery first, unlike the baseline
        // mode.
        QList<qint32> asked;
        const char *line;
    };
    // The administrator's request deploys even from "Pending", where the manager's is refused. For
    // the manager, "InstalledPendingReboot" is enough with autodeployreboot but not with
    // autodeploy. Names and states are matched in any case, while the log repeats them as stored.
    const Case cases[] = {
        {"not automatic",
         "ondemand",
         "OS Administrator",
         "Staged",
         1,
         {},
         "Mode is not auto mode, exiting"},
        {"autostage",
         "AUTOSTAGE",
         "OS Administrator",
         "Staged",
         0,
         {},
         "auto mode is AUTOSTAGE : nothing to be done"},
        {"administrator deploys in any state",
         "autodeploy",
         "os administrator",
         "Pending",
         7,
         {4},
         "Performing deployment"},
        {"manager pending refused",
         "autodeploy",
         "Fleet Manager",
         "pending",
         1,
         {},
         "Operation Requestor is Fleet Manager and Request state is pending, not starting "
         "deployment"},
        {"manager installing",
         "AutoDeploy",
         "Fleet Manager",
         "INSTALLING",
         7,
         {4},
         "Performing deployment"},
        {"autodeploy after install refused",
         "autodeploy",
         "Fleet Manager",
         "InstalledPendingReboot",
         1,
         {},
         "and Request state is InstalledPendingReboot"},
        {"autodeployreboot after install",
         "autodeployreboot",
         "Fleet Manager",
         "installedpendingreboot",
         7,
         {5},
         "Performing deployment"},
        {"unknown automatic mode",
         "autoupdate",
         "OS Administrator",
         "Staged",
         1,
         {},
         "Unknown Auto mode : autoupdate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(state().setString(kVrKiv, "Mode", c.mode), 0);
        ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", c.requestor), 0);
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", c.request), 0);
        answer(4, 7);
        answer(5, 7);
        m_calls.clear();
        newApp();
        markLog();
        // The flags checked below end in T, which marks the request as a queued update; the
        // baseline mode asks for the same rows with "TFFF".
        EXPECT_EQ(app().runQueuedAutoMode(), c.result);
        EXPECT_EQ(indices(), c.asked);
        for (const Factory::SubstitutedCall &call : m_calls)
            EXPECT_EQ(flags(call), "TFFT");
        EXPECT_TRUE(log().contains(QLatin1String(c.line)));
    }

    // A refused deployment gives 1.
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "autodeploy"), 0);
    // The last row left "OS Administrator" as the requestor, so with autodeploy set the method
    // gets as far as the factory and the 1 comes from the missing executor, not from an earlier
    // refusal.
    refuse(4);
    newApp();
    EXPECT_EQ(app().runQueuedAutoMode(), 1);
}

TEST_F(AutoModeTest, QueuedAutoModeStandsBackForACommandInstance)
{
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "autodeploy"), 0);
    ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", "OS Administrator"), 0);
    answer(4, 7);
    // A process of its own plays the other instance, so the application meets it as it would meet
    // a second running command.
    QProcess locker;
    locker.start(QStringLiteral(TEST_LOCKER_PATH),
                 {QLatin1String(kBin), QStringLiteral("--ondemand")});
    // The line "ready" is awaited because a started process need not have taken its place yet;
    // asking earlier would be a race.
    ASSERT_TRUE(locker.waitForReadyRead(20000));
    ASSERT_EQ(locker.readLine(), QByteArray("ready\n"));
    newApp();
    // Standing back is no error, so 0 and not 1. Nothing may be asked of the factory.
    EXPECT_EQ(app().runQueuedAutoMode(), 0);
    EXPECT_TRUE(m_calls.isEmpty());
    locker.kill();
    // Waits until the process has really ended. The same call then gives 7, which shows that the
    // locker was the reason for standing back.
    locker.waitForFinished(20000);
    EXPECT_EQ(app().runQueuedAutoMode(), 7);
}

// ---- the runners ----

TEST_F(AutoModeTest, InternalRunners)
{
    answer(18, 28);
    answer(16, 3);
    answer(21, 0);
    // Built offline, which is where the T in second place of all four flag strings comes from.
    newApp(true);
    EXPECT_EQ(app().runRecovery(false), 28);
    // The argument becomes the quiet flag: "FTFF" for the first call and "TTFF" for this one. The
    // result 28 is handed on unchanged in both.
    EXPECT_EQ(app().runRecovery(true), 28);
    markLog();
    EXPECT_EQ(app().recoverInitialisation(), 3);
    EXPECT_TRUE(log().contains("In CVRTOOLSApplication::recoverInitialisation()"));
    EXPECT_TRUE(log().contains("Performing recovery of initialisation"));
    app().runSchedule();
    // Fatal, since the four records are read by position below.
    ASSERT_EQ(indices(), (QList<qint32>{18, 18, 16, 21}));
    EXPECT_EQ(flags(m_calls[0]), "FTFF");
    EXPECT_EQ(flags(m_calls[1]), "TTFF");
    EXPECT_EQ(flags(m_calls[2]), "TTFF");
    EXPECT_EQ(flags(m_calls[3]), "TTFF");
    for (const Factory::SubstitutedCall &call : m_calls)
        EXPECT_TRUE(call.parameters.isEmpty());

    // Without an executor.
    refuse(18);
    refuse(16);
    markLog();
    // Both runners turn a missing executor into 1, and the "Performing" line is not written when
    // there is nothing to perform.
    EXPECT_EQ(app().runRecovery(true), 1);
    EXPECT_EQ(app().recoverInitialisation(), 1);
    EXPECT_FALSE(log().contains("Performing recovery of initialisation"));
}

TEST_F(AutoModeTest, StaticRunners)
{
    // These pointers belong to the current application, so newApp() must not be called while they
    // are in use.
    CKIVMetaDataInterface *s = &app().metaDataInterface();
    CRestAdapter *a = &app().restAdapter();
    CRestInterface *r = &app().restInterface();

    answer(6, 0);
    // The offline flag follows the argument: the application was built online, yet both records
    // carry T in second place. The queued argument decides the last letter alone.
    for (bool queued : {false, true}) {
        m_calls.clear();
        CVRTOOLSApplication::setModeAutoStage(s, a, r, true, queued);
        ASSERT_EQ(indices(), QList<qint32>{6});
        EXPECT_EQ(flags(m_calls[0]), queued ? "FTFT" : "FTFF");
        ASSERT_EQ(m_calls[0].parameters.size(), 1);
        const HSharedPtr p = m_calls[0].parameters[0];
        EXPECT_EQ(member(p, "parameter_name").toUpper(), "MODE");
        EXPECT_EQ(member(p, "parameter_value"), "autostage");
        bool ok = false;
        EXPECT_EQ(p->getInt(QStringLiteral("parameter_index"), ok), 2);
    }

    struct Import {
        bool everything;
        int answered; // -1: refused
        int result;
        QStringList records;
        const char *line;
    };
    const QString file = QStringLiteral("/tmp/cfg.dat");
    const Import imports[] = {
        {false, 0, 0, {"FILENAME=" + file}, "Imported settings from backup successfully"},
        {true,
         4,
         4,
         {"FILENAME=" + file, "importeverything"},
         "Unable to import settings from backup"},
        {false, -1, 1, {"FILENAME=" + file}, "Unable to create import command executor object"},
    };
    for (const Import &c : imports) {
        SCOPED_TRACE(c.line);
        // A negative number in the table means a refusal. The request is still expected in m_calls
        // with its records, as they are put together before the factory is asked.
        if (c.answered < 0)
            refuse(7);
        else
            answer(7, c.answered);
        m_calls.clear();
        markLog();
        // The executor's 4 comes back as it is, while a missing executor gives 1. Each of the
        // three outcomes has a log line of its own.
        EXPECT_EQ(
            CVRTOOLSApplication::importSettingsFromBackup(true, s, a, r, false, file, c.everything),
            c.result);
        ASSERT_EQ(m_calls.size(), 1);
        EXPECT_EQ(describe(m_calls[0].parameters), c.records);
        EXPECT_EQ(flags(m_calls[0]), "TFTF");
        EXPECT_TRUE(log().contains(QLatin1String(c.line)));
    }

    answer(25, 5);
    m_calls.clear();
    EXPECT_EQ(CVRTOOLSApplication::runOXAQueuedUpdate(true, s, a, r, false, "x"), 5);
    ASSERT_EQ(m_calls.size(), 1);
    EXPECT_EQ(m_calls[0].index, 25);
    EXPECT_EQ(describe(m_calls[0].parameters), QStringList{"kivreturncode=x"});
    // The first argument is true, as in the import above, yet here the row is asked for with the
    // quiet flag off and only the queued flag set.
    EXPECT_EQ(flags(m_calls[0]), "FFFT");
    refuse(25);
    markLog();
    EXPECT_EQ(CVRTOOLSApplication::runOXAQueuedUpdate(true, s, a, r, false, "x"), 1);
    EXPECT_TRUE(log().contains("oxaqueuedupdate command executor object creation failed"));
}

TEST_F(AutoModeTest, ArgumentListKeepsTheCommandLineAsStarted)
{
    // The application has to exist before the argument is overwritten, since it takes its copy of
    // the command line when it is built.
    app();
    // Overwrites the very array m_argv points to, so reading argv again would give asterisks. The
    // list must still hold the word as started.
    std::memset(m_secret, '*', std::strlen(m_secret));
    // The entry put in beforehand must be gone afterwards: argumentList replaces the content of
    // the list and does not append to it.
    QStringList list{QStringLiteral("left over")};
    app().argumentList(list);
    EXPECT_EQ(list, (QStringList{"/opt/kiv/bin/kiv", "-set", "oxapassword=Sw0rdfish"}));
}

} // namespace
