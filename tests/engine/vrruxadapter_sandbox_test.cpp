// The engine adapter on engine directories laid out by make-engine-dir.sh,
// with the real fake engine answering "-v" and reading the input files, and
// the agent's state interface over the emulated type-7 BMC on the HTTPS
// road. Installed in /opt/kiv/bin, so the document directory is the agent's
// own; the settings the input text reads are the real local documents.
#include "zevadapternsfixture.h"

#include "core/cryptointerface.h"
#include "engines/engine/vrruxadapter.h"
#include "enginetestsupport.h"
#include "global.h"
#include "kivsettings.h"
#include "logcapture.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "vrsrv/smbios.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

using namespace enginetest;

// The three engine trees below are laid out once for the whole suite and shared by the tests. A
// test that changes one has to put it back, while the trees a test makes for itself take other
// names under the same staging directory.
const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
const QString kEngine81 = kStaging + "/rux81";
const QString kEngine74 = kStaging + "/rux74";
const QString kEngine75 = kStaging + "/rux75";
const QString kSource = QStringLiteral("/var/tmp/kiv/bundle");
// Distinctive on purpose: the tests search the log and the files on disk for exactly this text, so
// it must not turn up there by chance.
const QString kPassword = QStringLiteral("Pa55-w0rd-of-the-bmc");
// SetUp empties this directory before each test. The local settings and the manifest of engine
// digests both live in it, so neither carries over and every test has to record its engine files
// again.
const char kDocuments[] = "/opt/kiv/6_7_0_0";
// Every wrapped key the tests made, for the last test's search.
QStringList g_wrappedKeys;

// True only when the whole text was accepted. An existing file is cut to nothing first but keeps
// its mode and owner.
bool writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// An unreadable or missing file reads as empty. fakeProcessRunning depends on this, since a
// process may end between the listing of /proc and the read.
QByteArray readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The mode goes to the last directory only; parents made on the way get whatever the umask leaves.
// The explicit chmod matters because the adapter refuses directories that group or others can
// write, so the mode must not depend on the umask.
void makeTree(const QString &path, mode_t mode = 0755)
{
    QDir().mkpath(path);
    chmod(QFile::encodeName(path).constData(), mode);
}

// The logger wraps long lines: compared without any white space.
bool logHolds(const LogCapture &log, const QString &text)
{
    // Both sides lose their white space, so a needle that contains a line feed is also found where
    // the logger broke the line or joined it.
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return log.text().remove(space).contains(QString(text).remove(space));
}

bool fakeProcessRunning()
{
    // The search is for a part of the command line, so it finds vrrux_bin_x64 of the 7.x releases
    // as well as rux_bin_x64.
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        const QByteArray cmd = readText("/proc/" + pid + "/cmdline");
        if (cmd.contains("rux_bin_x64"))
            return true;
    }
    return false;
}

// ENGINE_CHANNEL_ROAD picks the road to the BMC when the tests are compiled, and SetUp prepares
// the matching BMC. The fixture adds a state interface that is built on first use over the base
// fixture's adapter, and helpers that set what the engine adapter reads: credentials, the SMBIOS
// table and the local settings.
class EngineAdapterTest : public nstest::AdapterFixture
{
protected:
#ifdef ENGINE_CHANNEL_ROAD
    // A generation-6 BMC over the channel.
    EngineAdapterTest() : AdapterFixture(Road::Channel) {}
#else
    EngineAdapterTest() : AdapterFixture(Road::Https) {}
#endif

    static void SetUpTestSuite()
    {
        // Both guards stand before the first removal: a failed ASSERT returns at once, so nothing
        // on a real system is deleted when the program is started outside the sandbox.
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD"))
            << "this test writes /opt/kiv, /tmp and /var/log and must run inside sim/sandbox";
        ASSERT_TRUE(CGlobal::applicationDirPath().startsWith("/opt/kiv/bin"))
            << "installed in /opt/kiv/bin by the sandbox";
        QDir("/var/tmp/kiv").removeRecursively();
        // A plain mkdir fails when the directory is still there, so a removal that went only half
        // way shows up here and not later as stale files.
        ASSERT_EQ(mkdir("/var/tmp/kiv", 0700), 0);
        makeTree(kStaging);
        makeTree(kSource);
        QString error;
        ASSERT_TRUE(makeEngineDir(kEngine81, {}, &error)) << error.toStdString();
        // Without --release the script lays out an 8.1 tree, as for kEngine81 above; the older
        // releases have to be named.
        ASSERT_TRUE(makeEngineDir(kEngine74, {"--release", "7.4.0"}, &error))
            << error.toStdString();
        ASSERT_TRUE(makeEngineDir(kEngine75, {"--release", "7.5.0"}, &error))
            << error.toStdString();
    }
    void SetUp() override
    {
        AdapterFixture::SetUp();
        // Real time: the engine's time-outs run against the clock.
        CGlobal::setTimeSource(nullptr);
        // A type-7 BMC in its standard state (or generation 6 in
        // "Production" over the channel), and a TPM.
        if (m_road == Road::Channel) {
            // The generation is cached, so the cache is dropped after the facts change. In the
            // other order a value read before the change could stay in use.
            facts(R"({"generation":6,"security_state":3})");
            vrsrv::ResetGenerationCache();
            QFile lsmod(QStringLiteral("/usr/lib/kiv-sim/lsmod"));
            ASSERT_TRUE(lsmod.open(QIODevice::WriteOnly | QIODevice::Truncate));
            lsmod.write("Module                  Size  Used by\nvroxa                  45056  0\n");
        } else {
            facts(R"({"security_state":3})");
        }
        // smbios uses ASSERT, which leaves only the helper itself; the wrapper is what stops SetUp
        // on a failure. Writing the table anew also undoes a product name or TPM record set by an
        // earlier test.
        ASSERT_NO_FATAL_FAILURE(smbios("--oem224 1"));
        // This has to happen before state() is first called, so that the local store opens on an
        // empty directory.
        QDir(kDocuments).removeRecursively();
        ASSERT_EQ(mkdir(kDocuments, 0700), 0);
        clearFakeState();
        // The time scale and the wrap key belong to the whole process, and a test that failed half
        // way may have left either of them changed.
        CGlobal::setTimeScale(1);
        CCryptoInterface::setWrapKey(QString());
    }
    void TearDown() override
    {
        CGlobal::setTimeScale(1);
        // The order is the reverse of the building: the state interface holds plain pointers to
        // the other two, and those hold the adapter that the base class takes down last.
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        AdapterFixture::TearDown();
    }

    // One agent process: the local store and the state interface over
    // the fixture's REST adapter.
    CKIVMetaDataInterface &state()
    {
        // Built on first use, so a test can change the BMC's facts beforehand. m_state is set
        // last, so testing it alone covers all three objects.
        if (!m_state) {
            m_rest = std::make_unique<CRestInterface>(&adapter(), false, false);
            m_json = std::make_unique<CJsonInterface>(false, true, &adapter());
            m_state = std::make_unique<CKIVMetaDataInterface>(m_rest.get(), m_json.get(), false);
        }
        return *m_state;
    }
    CJsonInterface &documents()
    {
        // Called for its side effect: it builds m_json if that has not happened yet.
        state();
        return *m_json;
    }
    // The BMC credentials the agent holds for the engine's input; the
    // emulator's account is put back with restoreCredentials.
    void holdCredentials(const QString &user, const QString &password)
    {
        // These replace the account of the very adapter that talks to the BMC. The tests therefore
        // call getRUXVersion first, since it may read the security state, and hold the credentials
        // only while the input text is made.
        adapter().setCredentials(user, password);
    }
    void restoreCredentials()
    {
        adapter().setCredentials(QLatin1String(nstest::kUser), QLatin1String(nstest::kPassword));
    }
    // Rewrites the sandbox's SMBIOS table and reads the generation anew.
    void smbios(const QString &options)
    {
        // A failed ASSERT returns from this helper only. Callers wrap it in
        // ASSERT_NO_FATAL_FAILURE so that the test does not go on with the old table.
        QString error;
        ASSERT_TRUE(enginetest::rewriteSmbiosTable(options, &error)) << error.toStdString();
    }
    // The local settings the input text reads.
    void settings(const QString &staging, bool directDeploy, bool ignoreWarnings,
                  const HSharedPtr &options)
    {
        // The settings are written through the same store that the engine adapter reads through
        // state(), so they take effect without a reload. Like smbios, this needs
        // ASSERT_NO_FATAL_FAILURE around the call.
        CJsonInterface &d = documents();
        ASSERT_EQ(d.setString("CKIVData", "StagingDirectory", staging, std::nullopt, true), 0);
        ASSERT_EQ(d.setBool("CKIVSettingsData", "DirectDeploy", directDeploy, std::nullopt, true),
                  0);
        ASSERT_EQ(
            d.setBool("CKIVSettingsData", "IgnoreWarnings", ignoreWarnings, std::nullopt, true), 0);
        ASSERT_EQ(
            d.setHIntent("CKIVSettingsData", "InstallationOptions", options, std::nullopt, true),
            0);
    }
    // Counts the GET requests since the mark whose path names the security service, in whatever
    // case; each match adds one.
    size_t securityReads(size_t from)
    {
        size_t n = 0;
        for (const nstest::Request &r : requestsSince(from, "GET"))
            n += QString::fromStdString(r.path).contains("SecurityService", Qt::CaseInsensitive);
        return n;
    }

    // An adapter as the callers build it, with its files recorded.
    std::unique_ptr<CVRRUXAdapter> recorded(const QString &dir, bool offline = false)
    {
        // The release flag comes from the build file in the directory and not from the test, as
        // the callers do it.
        auto adapter = std::make_unique<CVRRUXAdapter>(dir, kSource, &state(), offline,
                                                       CVRRUXAdapter::isRUXVersion8OrLater(dir));
        // Without this step getRUXVersion refuses to run the engine. There is one manifest, and
        // recording another directory replaces it, so only the adapter recorded last can run its
        // engine. EXPECT is used because ASSERT cannot return from a function that returns a
        // value.
        EXPECT_EQ(adapter->recordEngineDigests(), 0);
        return adapter;
    }

    // Declared in the order of their dependence, so that even without TearDown the members are
    // destroyed from the state interface back to the REST interface.
    std::unique_ptr<CRestInterface> m_rest;
    std::unique_ptr<CJsonInterface> m_json;
    std::unique_ptr<CKIVMetaDataInterface> m_state;
    LogCapture &log{m_log};
};

TEST_F(EngineAdapterTest, RequiredFilesOfEachRelease)
{
    // The order counts: the adapter checks the files in this sequence and the loop below works out
    // the number of log lines from the position.
    const QStringList names8{"vroncfg",       "rux_bin_x64", "libvroncfg64.so", "rux_service_x64",
                             "gatherlogs.sh", "oxarest",     "oxarest_blif.so", "redfish.conf"};
    const QStringList names7{"vroncfg", "vrrux_bin_x64", "libvroncfg64.so", "vrrux_service_x64",
                             "gatherlogs.sh"};
    for (const auto &release :
         {std::make_pair(QString("8.1.0"), names8), std::make_pair(QString("7.4.0"), names7)}) {
        const bool is8 = release.first.startsWith('8');
        const QString dir = kStaging + "/files";
        // Lays the tree out anew with the given options and compares it. The result is 0 when
        // every required file was found and 1 when one is missing.
        auto check = [&](const QStringList &options) {
            QDir(dir).removeRecursively();
            EXPECT_TRUE(makeEngineDir(dir, QStringList{"--release", release.first} + options));
            CVRRUXAdapter adapter(dir, kSource, &state(), false, is8);
            return adapter.compareVRRUXFiles();
        };
        SCOPED_TRACE(release.first.toStdString());
        // The list follows from the release flag alone; in the first round the directory does not
        // even exist yet.
        EXPECT_EQ(CVRRUXAdapter(dir, kSource, &state(), false, is8).requiredFiles(),
                  release.second);
        EXPECT_EQ(check({}), 0);
        for (int i = 0; i < release.second.size(); ++i) {
            const QString &name = release.second.at(i);
            SCOPED_TRACE(name.toStdString());
            // The log grows over the whole test, so only the difference says anything. Leaving out
            // the third 8.1 file, libvroncfg64.so, has i = 2 and must add three lines, the last of
            // which names that file.
            const int before = log.text().count("RUX Files : ");
            EXPECT_EQ(check({"--omit", name}), 1);
            const QString lines = log.text();
            EXPECT_EQ(lines.count("RUX Files : ") - before, i + 1) << "the check stops at the gap";
            EXPECT_TRUE(lines.trimmed().endsWith("RUX Files : " + name));
        }
        // File names are matched without regard to case.
        EXPECT_EQ(check({"--rename", "gatherlogs.sh=GATHERLOGS.SH"}), 0);
        EXPECT_EQ(check({"--omit", "x64"}), 1);
    }
    // A required file found only in "rest" counts, whatever its case.
    const QString dir = kStaging + "/files";
    QDir(dir).removeRecursively();
    ASSERT_TRUE(makeEngineDir(dir, {"--omit", "vroncfg"}));
    // The root copy of vroncfg was left out above, so the upper-case one in "rest" is the only one
    // that can satisfy the check.
    ASSERT_TRUE(writeText(dir + "/rest/VRONCFG", "x"));
    EXPECT_EQ(CVRRUXAdapter(dir, kSource, &state(), false, true).compareVRRUXFiles(), 0);
}

TEST_F(EngineAdapterTest, VersionFromTheEnginesAnswer)
{
    // A Mk9 product name: the BMC's security state is never asked.
    ASSERT_NO_FATAL_FAILURE(smbios("--product 'Hostline Server Mk9'"));
    ASSERT_FALSE(CGlobal::m_isMk10OrLater);
    // In this state a generation 10 server refuses 7.4 with 108. That 7.4.0 gives 0 below shows
    // the state has no say on this server.
    facts(R"({"security_state":5})");
    const size_t from = mark();
    struct Case {
        QByteArray scenario;
        const QString *dir;
        int result;
        const char *version;
    };
    // The lowest release accepted is 7.4, and 49 refuses a version. Major and minor are kept, so
    // 8.2.1 becomes "8.2". A bare "8" passes and a bare "7" does not, both without a stored
    // version, while "x.y" is stored although refused. Only the first line of the answer counts,
    // the product name matches in either case, and 10.0 must pass although as text it sorts before
    // 7.4.
    const Case cases[] = {
        {R"({"version": "7.3.0"})", &kEngine74, 49, "7.3"},
        {R"({"version": "7.4.0"})", &kEngine74, 0, "7.4"},
        {R"({"version": "8.1.0"})", &kEngine81, 0, "8.1"},
        {R"({"version": "8"})", &kEngine81, 0, ""},
        {R"({"version": "7"})", &kEngine74, 49, ""},
        {R"({"version": "x.y"})", &kEngine81, 49, "x.y"},
        {R"({"version_output": "banner only\nno product here 8.1.0"})", &kEngine81, 49, ""},
        {R"({"version_output": "TIDEWELL MANAGER 8.2.1\nlater line 9.9"})", &kEngine81, 0, "8.2"},
        {R"({"version_output": "tidewell manager   10.0.0  "})", &kEngine81, 0, "10.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario.toStdString());
        ASSERT_TRUE(writeScenario(c.scenario));
        auto adapter = recorded(*c.dir);
        EXPECT_EQ(adapter->getRUXVersion(), c.result);
        EXPECT_EQ(adapter->ruxVersion(), c.version);
        // The record is the fake engine's own account of its run. It proves that the answer came
        // from a version query started in the x64 directory of this very tree.
        EXPECT_EQ(lastRecord()["mode"].toString(), "version");
        EXPECT_EQ(lastRecord()["cwd"].toString(), *c.dir + "/x64");
    }
    EXPECT_EQ(securityReads(from), 0u) << "generation 9 never asks the BMC";
}

TEST_F(EngineAdapterTest, HangingVersionQueryIsKilledAtItsTimeOut)
{
    // 300,000 ms at a scale of 100.
    CGlobal::setTimeScale(100);
    ASSERT_TRUE(writeScenario(R"({"version_hang": true})"));
    // The scaled limit is 3,000 ms for each release. An engine that gives no answer has its own
    // status for each family: 101 for 8.x and 46 for 7.x, the same codes as when the engine files
    // fail their check.
    for (const auto &c : {std::make_pair(kEngine81, 101), std::make_pair(kEngine74, 46)}) {
        auto adapter = recorded(c.first);
        EXPECT_EQ(adapter->getRUXVersion(), c.second);
        EXPECT_EQ(adapter->ruxVersion(), "");
        // The first check shows that the engine really reached its hang, the second that the
        // adapter did not just stop waiting but ended the process too.
        EXPECT_TRUE(lastRecord()["end"].toObject()["hang"].toBool());
        EXPECT_FALSE(fakeProcessRunning());
    }
}

#ifdef ENGINE_CHANNEL_ROAD
// The security state as a generation-6 BMC reports it over the channel.
TEST_F(EngineAdapterTest, SecurityStateOverTheChannel)
{
    // The table written by SetUp must count as generation 10 or later, otherwise the state would
    // not be asked and every row would pass unchecked.
    ASSERT_TRUE(CGlobal::m_isMk10OrLater);
    const struct {
        int fact;
        const char *version;
        int result;
    } cases[] = {{3, "7.4.0", 0}, {4, "7.4.0", 108}, {4, "8.1.0", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.fact) + " " + c.version);
        facts("{\"generation\":6,\"security_state\":" + std::to_string(c.fact) + "}");
        // The cached generation is dropped in every round because the facts were just rewritten.
        vrsrv::ResetGenerationCache();
        const bool is8 = c.version[0] == '8';
        ASSERT_TRUE(writeScenario(QByteArray("{\"version\": \"") + c.version + "\"}"));
        auto adapter = recorded(is8 ? kEngine81 : kEngine74);
        // State 3 accepts 7.4. State 4 refuses it with 108 but accepts 8.1, so the refusal depends
        // on the pair of state and release and not on the state alone.
        EXPECT_EQ(adapter->getRUXVersion(), c.result);
    }
    EXPECT_TRUE(logged(QStringLiteral("Oxa is in Production mode")));
    EXPECT_TRUE(logged(QStringLiteral("Oxa is in High Security mode")));
}
#else
// The security state as the type-7 BMC reports it over the HTTPS road.
TEST_F(EngineAdapterTest, SecurityStateOnGeneration10)
{
    ASSERT_TRUE(CGlobal::m_isMk10OrLater);
    const std::string service = "/redfish/v1/Managers/1/SecurityService";
    // A row gives either a state for the emulator or, when "seeded" is set, the text of the
    // service's resource; in the second case the number is not used.
    struct Case {
        const char *name;
        int fact;           // the emulator's security state
        const char *seeded; // or the service's resource as stored
        const QString *dir;
        const char *version;
        int result;
    };
    // 7.4 passes only in the standard state, 8.1 also under FIPS, and 8.0 is refused outside the
    // standard state. The last two rows show that the state's name is compared without regard to
    // case and that a resource without a state counts as standard.
    const Case cases[] = {
        {"SecureStandard 7.4", 3, nullptr, &kEngine74, "7.4.0", 0},
        {"FIPS 7.4", 5, nullptr, &kEngine74, "7.4.0", 108},
        {"FIPS 8.1", 5, nullptr, &kEngine81, "8.1.0", 0},
        {"HighSecurity 7.4", 4, nullptr, &kEngine74, "7.4.0", 108},
        {"CNSA 8.0", 6, nullptr, &kEngine81, "8.0.0", 108},
        {"securestandard stored", 0, R"({"SecurityState":"securestandard"})", &kEngine74, "7.4.0",
         0},
        {"no state given", 0, R"({"Other":1})", &kEngine74, "7.4.0", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.seeded)
            put(service, c.seeded);
        else
            facts("{\"security_state\":" + std::to_string(c.fact) + "}");
        ASSERT_TRUE(writeScenario(QByteArray("{\"version\": \"") + c.version + "\"}"));
        auto adapter = recorded(*c.dir);
        // The mark is set after the adapter is built and recorded, so the single read counted
        // below belongs to getRUXVersion.
        const size_t from = mark();
        EXPECT_EQ(adapter->getRUXVersion(), c.result);
        EXPECT_EQ(securityReads(from), 1u);
    }
    // A bare "8" stores no version: outside the standard state it is not
    // taken for 8.1 later.
    put(service, R"({"SecurityState":"SecureStandard"})");
    ASSERT_TRUE(writeScenario(R"({"version": "8"})"));
    auto adapter = recorded(kEngine81);
    EXPECT_EQ(adapter->getRUXVersion(), 0);
    EXPECT_EQ(adapter->ruxVersion(), "");
    put(service, R"({"SecurityState":"FIPS"})");
    // The state is evaluated again on this call: the same adapter passed a moment ago in the
    // standard state. With no stored version there is nothing to show that the engine is 8.1, so
    // the answer is no.
    EXPECT_FALSE(adapter->isSecurityStateSupported());
}
#endif

TEST_F(EngineAdapterTest, ReleaseFromTheBuildFile)
{
    EXPECT_TRUE(CVRRUXAdapter::isRUXVersion8OrLater(kEngine81));
    EXPECT_FALSE(CVRRUXAdapter::isRUXVersion8OrLater(kEngine74));
    const QString dir = kStaging + "/nobuild";
    QDir(dir).removeRecursively();
    // The tree is a complete 8.1 tree except for its build file. The release is read from that
    // file's presence, so without it the tree counts as an older one.
    ASSERT_TRUE(makeEngineDir(dir, {"--omit", "rux810_b1.txt"}));
    EXPECT_FALSE(CVRRUXAdapter::isRUXVersion8OrLater(dir));
    QString db;
    EXPECT_TRUE(CVRRUXAdapter::getRUXDatabaseDirectory(db));
    // The path ends in a slash, so removeDatabaseJournalFiles is tried below both with and without
    // one.
    EXPECT_EQ(db, "/tmp/VRRUX/");
}

TEST_F(EngineAdapterTest, JournalFilesOfTheEngineDatabase)
{
    const QString db = QStringLiteral("/tmp/VRRUX");
    CVRRUXAdapter adapter(kEngine81, kSource, &state(), false, true);
    auto reset = [&]() {
        QDir(db).removeRecursively();
        makeTree(db);
    };
    // Makes the parent directories as well, so a row can name a file at any depth.
    auto make = [&](const QString &rel) {
        makeTree(QFileInfo(db + "/" + rel).path());
        return writeText(db + "/" + rel, "j");
    };
    // Paths are given relative to the database directory and sorted, because the iterator promises
    // no order.
    auto remaining = [&]() {
        QStringList out;
        QDirIterator it(db, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next().mid(db.size() + 1);
        out.sort();
        return out;
    };

    // Two levels down, all removed; the last directory visited had one.
    reset();
    // Files ending in -wal and -shm go at every level, while the database file itself has to stay.
    for (const char *f : {"rux.pdb-wal", "rux.pdb", "a/x.pdb-shm", "a/b/y.pdb-wal", "c/z.pdb-shm"})
        ASSERT_TRUE(make(f));
    EXPECT_TRUE(adapter.removeDatabaseJournalFiles("/tmp/VRRUX/"));
    EXPECT_EQ(remaining(), QStringList{"rux.pdb"});

    // The answer is the last directory's, though every file went.
    reset();
    ASSERT_TRUE(make("a/x.pdb-wal"));
    // The empty directory "d" is visited after "a" and finds nothing, which makes the overall
    // answer false. A caller cannot take false to mean that nothing was removed.
    makeTree(db + "/d");
    EXPECT_FALSE(adapter.removeDatabaseJournalFiles(db));
    EXPECT_TRUE(remaining().isEmpty());

    // The walk has a bound: 32 levels below the database directory.
    reset();
    // 33 times "d/" puts y.pdb-wal one level past the bound, so it stays. Cutting the last two
    // characters leaves 32 levels, where z.pdb-wal is still removed.
    QString deep;
    for (int i = 0; i < 33; ++i)
        deep += "d/";
    ASSERT_TRUE(make("d/x.pdb-wal"));
    ASSERT_TRUE(make(deep + "y.pdb-wal"));
    ASSERT_TRUE(make(deep.left(deep.size() - 2) + "z.pdb-wal"));
    adapter.removeDatabaseJournalFiles(db);
    EXPECT_EQ(remaining(), QStringList{deep + "y.pdb-wal"});

    // Nothing to remove.
    reset();
    EXPECT_FALSE(adapter.removeDatabaseJournalFiles(db));

    // A link to a directory outside is not entered.
    reset();
    const QString outside = QStringLiteral("/var/tmp/outside");
    makeTree(outside);
    ASSERT_TRUE(writeText(outside + "/x.pdb-wal", "keep"));
    ASSERT_EQ(symlink(QFile::encodeName(outside).constData(), "/tmp/VRRUX/link"), 0);
    // Here the journal name itself is a link to a file outside. The test demands only that the
    // target survives and says nothing about the link.
    ASSERT_EQ(symlink("/var/tmp/outside/x.pdb-wal", "/tmp/VRRUX/y.pdb-shm"), 0);
    // An ordinary journal beside the links shows that the walk did run, and that the outside file
    // was not spared merely because nothing was done.
    ASSERT_TRUE(make("z.pdb-wal"));
    adapter.removeDatabaseJournalFiles(db);
    EXPECT_TRUE(QFile::exists(outside + "/x.pdb-wal"));
    EXPECT_FALSE(QFile::exists(db + "/z.pdb-wal"));

    // A database directory others could change is left alone.
    for (const auto &c :
         {std::make_pair(uid_t(1000), mode_t(0755)), std::make_pair(uid_t(0), mode_t(01777)),
          std::make_pair(uid_t(0), mode_t(0775))}) {
        // One condition is enough for refusal: another owner with a harmless mode, root with a
        // world-writable directory even with the sticky bit, or root with a group-writable one.
        // The file must still be there afterwards.
        reset();
        ASSERT_TRUE(make("a/x.pdb-wal"));
        ASSERT_EQ(chown("/tmp/VRRUX", c.first, 0), 0);
        ASSERT_EQ(chmod("/tmp/VRRUX", c.second), 0);
        EXPECT_FALSE(adapter.removeDatabaseJournalFiles(db));
        EXPECT_EQ(remaining(), QStringList{"a/x.pdb-wal"});
    }
    // Nor is a link in its place.
    QDir(db).removeRecursively();
    makeTree("/var/tmp/elsewhere");
    ASSERT_TRUE(writeText("/var/tmp/elsewhere/x.pdb-wal", "keep"));
    // symlink fails on an existing path, hence the removal of the real directory before it.
    ASSERT_EQ(symlink("/var/tmp/elsewhere", "/tmp/VRRUX"), 0);
    EXPECT_FALSE(adapter.removeDatabaseJournalFiles(db));
    EXPECT_TRUE(QFile::exists("/var/tmp/elsewhere/x.pdb-wal"));
    // Later tests must find no link at this path.
    unlink("/tmp/VRRUX");
}

TEST_F(EngineAdapterTest, InstallDetailsReport)
{
    // The release flag picks both the directory and the file name, so the two families never share
    // a report.
    for (bool is8 : {true, false}) {
        const QString dir = is8 ? "/var/log/rux/localhost" : "/var/vr/log/localhost";
        const QString path = dir + (is8 ? "/RUX_InstallDetails.xml" : "/VRRUX_InstallDetails.xml");
        EXPECT_EQ(CVRRUXAdapter::getInstallDetailsDirectory(is8), dir);
        EXPECT_EQ(CVRRUXAdapter::getInstallDetailsFilePath(is8), path);
        makeTree(dir);
        ASSERT_TRUE(writeText(path, "<x/>"));
        // The answer reports failure: false means that no report is left, whether it was deleted
        // now or never existed.
        EXPECT_FALSE(CVRRUXAdapter::removeInstallDetailsFile(is8)) << "removed";
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_FALSE(CVRRUXAdapter::removeInstallDetailsFile(is8)) << "not there counts as removed";
    }
}

TEST_F(EngineAdapterTest, BundleDescription)
{
    const QString iso = QStringLiteral("/var/tmp/iso");
    CVRRUXAdapter adapter(kEngine81, kSource, &state(), false, true);
    auto reset = [&]() {
        QDir(iso).removeRecursively();
        makeTree(iso);
    };
    // "failed" is the return value expected of getZPKVersion, which answers true when it could not
    // get a version. A null logLine means that the log is not checked for that row.
    struct Case {
        const char *name;
        std::map<QString, QByteArray> files;
        bool failed;
        const char *version;
        const char *logLine;
    };
    // 300 nested elements are well-formed XML, so this row can fail only on the reader's limit of
    // depth.
    const QByteArray deep = QByteArray("<a>").repeated(300) + QByteArray("</a>").repeated(300);
    // The text reaches the BMC, the inventory and an audited line.
    const QByteArray huge =
        R"(<b><version value=")" + QByteArray(2 * 1024 * 1024, '9') + R"("/></b>)";
    // 62 digits, one blank and the revision "B" make exactly 64 characters, the longest version
    // accepted; the text below has one digit more and comes to 65.
    const QByteArray at64 =
        R"(<b><version value=")" + QByteArray(62, '1') + R"(" revision="B"/></b>)";
    const QByteArray past64 =
        R"(<b><version value=")" + QByteArray(63, '1') + R"(" revision="B"/></b>)";
    // The first row keeps a pointer into this string, so it has to live as long as the table.
    const std::string v64 = std::string(62, '1') + " B";
    // The limit applies to value and revision joined by a blank; without a revision no blank is
    // added. The line break is written as a character reference because an XML reader turns a
    // plain one in an attribute into a blank. Of several bundle files the first by name wins
    // without regard to case, so bpa.xml comes before bpB.xml, although by character code "B"
    // sorts before "a".
    const Case cases[] = {
        {"64 characters", {{"bp1.xml", at64}}, false, v64.c_str(), nullptr},
        {"65 characters",
         {{"bp1.xml", past64}},
         true,
         "",
         "is not at most 64 printable characters"},
        {"2 MB", {{"bp1.xml", huge}}, true, "", "is not at most 64 printable characters"},
        {"a line break",
         {{"bp1.xml", "<b><version value=\"1.0&#10;x\"/></b>"}},
         true,
         "",
         "is not at most 64 printable characters"},
        {"value and revision",
         {{"bp001.xml", R"(<bundle><version value="2024.03.0" revision="B"/></bundle>)"}},
         false,
         "2024.03.0 B",
         "ZPK version is : 2024.03.0 B"},
        {"no revision, no trailing blank",
         {{"bp001.xml", R"(<bundle><version value="2024.03.0"/></bundle>)"}},
         false,
         "2024.03.0",
         nullptr},
        {"first name ignoring case",
         {{"bpB.xml", R"(<b><version value="B"/></b>)"},
          {"bpa.xml", R"(<b><version value="A"/></b>)"}},
         false,
         "A",
         nullptr},
        {"not XML",
         {{"bp1.xml", "this is not xml <"}},
         true,
         "",
         "Failed to read the contents of file"},
        {"no version element",
         {{"bp1.xml", "<bundle><name>x</name></bundle>"}},
         true,
         "",
         "version field is empty in xml file"},
        {"300 levels deep", {{"bp1.xml", deep}}, true, "", "Failed to read the contents of file"},
        {"no bundle description",
         {{"other.xml", "<x/>"}},
         true,
         "",
         "Bundle XML file is not found in this ISO; ISO is not a valid ZPK"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        for (const auto &f : c.files)
            ASSERT_TRUE(writeText(iso + "/" + f.first, f.second));
        QString version;
        EXPECT_EQ(CVRRUXAdapter::getZPKVersion(iso, version), c.failed);
        EXPECT_EQ(version, c.version);
        if (c.logLine)
            EXPECT_TRUE(logHolds(log, c.logLine));
        const bool hasBundle = c.files.begin()->first.startsWith("bp");
        // validateZPKIso also answers true for failure, and it looks only for the bundle file, not
        // into it: the "not XML" row still passes here.
        EXPECT_EQ(adapter.validateZPKIso(iso), !hasBundle);
    }
    reset();
    ASSERT_TRUE(writeText(iso + "/bpB.xml", "<b/>"));
    ASSERT_TRUE(writeText(iso + "/bpa.xml", "<b/>"));
    QString path;
    // Unlike the two calls above, this one answers true for success.
    ASSERT_TRUE(CVRRUXAdapter::findBundleXmlFile(iso, path));
    EXPECT_EQ(path, iso + "/bpa.xml");
}

TEST_F(EngineAdapterTest, EngineFilesAsRecorded)
{
    ASSERT_TRUE(writeScenario(R"({"version": "8.1.0"})"));
    const QString dir = kStaging + "/checked";
    const QString copy = kStaging + "/copy";
    // A sound tree with a fresh manifest for each round. The unlink comes first because one case
    // leaves a link at this path; on a real directory it fails without harm and the recursive
    // removal does the work.
    auto fresh = [&]() {
        unlink(QFile::encodeName(dir).constData());
        QDir(dir).removeRecursively();
        QDir(copy).removeRecursively();
        EXPECT_TRUE(makeEngineDir(dir, {}));
        auto adapter = std::make_unique<CVRRUXAdapter>(dir, kSource, &state(), false, true);
        EXPECT_EQ(adapter->recordEngineDigests(), 0);
        return adapter;
    };

    // The manifest: private, in sha256sum's form, naming this directory.
    auto adapter = fresh();
    const QString manifest = CVRRUXAdapter::engineDigestsFilePath();
    EXPECT_EQ(manifest, "/opt/kiv/6_7_0_0/RUXEngineFiles.sha256");
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(manifest).constData(), &st), 0);
    // The mask takes in the set-id and sticky bits too, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const QByteArray text = readText(manifest);
    // The first line names the directory the digests were made for. Below it come lines of digest,
    // two blanks and full path, a form that sha256sum can check while skipping the "#" line.
    EXPECT_TRUE(text.startsWith("# " + dir.toLatin1() + "\n"));
    for (const char *name : {"/x64/rux_bin_x64", "/x64/rux_service_x64", "/gatherlogs.sh",
                             "/rest/redfish.conf", "/x64/libvroncfg64.so"})
        EXPECT_TRUE(text.contains("  " + dir.toLatin1() + name + "\n")) << name;
    EXPECT_EQ(text.count("/x64/rux_bin_x64\n"), 1) << "the executable is listed once";
    QProcess sha;
    // An independent tool confirms the digests, so a mistake shared by the adapter's writing and
    // checking code would not go unnoticed.
    sha.start("sha256sum", {"--quiet", "-c", manifest});
    ASSERT_TRUE(sha.waitForFinished(60000));
    EXPECT_EQ(sha.exitCode(), 0) << sha.readAllStandardError().toStdString();

    EXPECT_EQ(adapter->getRUXVersion(), 0) << "an untouched tree runs";
    // A baseline: an accepted tree does leave a record. The last check on it keeps the "engine is
    // not run" comparisons below from passing just because nothing is ever recorded.
    const int runs = records().size();

    struct Case {
        const char *name;
        std::function<void()> change;
    };
    // Each row makes a single change after the files were recorded. Together they cover contents,
    // modes, owners, links and the manifest itself, and each alone must stop the engine.
    const Case cases[] = {
        {"one byte of the executable",
         [&] {
             QFile f(dir + "/x64/rux_bin_x64");
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.seek(100);
             char c;
             f.getChar(&c);
             // Reading moved the position on by one, so it is set back to overwrite the same byte.
             // One flipped bit leaves the size as it was, so the digest has to catch it.
             f.seek(100);
             f.putChar(char(c ^ 1));
         }},
        {"x64 group-writable", [&] { chmod(QFile::encodeName(dir + "/x64").constData(), 0775); }},
        {"a file writable by others",
         [&] { chmod(QFile::encodeName(dir + "/rest/redfish.conf").constData(), 0646); }},
        {"a file owned by another user",
         [&] { chown(QFile::encodeName(dir + "/x64/vroncfg").constData(), 1000, 0); }},
        {"a file replaced by a link",
         [&] {
             // The link leads to the very same contents, so the digest would still match; being a
             // link is what must be refused.
             QFile::rename(dir + "/gatherlogs.sh", copy + ".sh");
             symlink(QFile::encodeName(copy + ".sh").constData(),
                     QFile::encodeName(dir + "/gatherlogs.sh").constData());
         }},
        {"the directory replaced by a link to a copy",
         [&] {
             // cp -a keeps owners, modes and contents, so the copy behind the link differs from
             // the recorded tree in nothing but its place.
             QProcess::execute("cp", {"-a", dir, copy});
             QDir(dir).removeRecursively();
             symlink(QFile::encodeName(copy).constData(), QFile::encodeName(dir).constData());
         }},
        {"a parent owned by another user",
         [&] { chown(QFile::encodeName(kStaging).constData(), 1000, 0); }},
        {"the manifest removed", [&] { QFile::remove(manifest); }},
        {"the manifest recorded for another directory",
         [&] {
             // Recording another directory replaces the one manifest, which leaves this directory
             // without an entry.
             CVRRUXAdapter other(kEngine74, kSource, &state(), false, false);
             EXPECT_EQ(other.recordEngineDigests(), 0);
         }},
        {"the manifest cut short",
         [&] {
             const QByteArray m = readText(manifest);
             // Cutting 12 bytes leaves the last entry with an incomplete path.
             writeText(manifest, m.left(m.size() - 12));
         }},
        {"a manifest line without its digest",
         [&] {
             QByteArray m = readText(manifest);
             writeText(manifest, m + "  " + dir.toLatin1() + "/x64/vroncfg\n");
         }},
        {"the manifest rewritten for a copy",
         [&] {
             // Only the heading is changed. The entries below it still name the checked directory,
             // so heading and entries no longer agree.
             QByteArray m = readText(manifest);
             m.replace("# " + dir.toLatin1(), "# " + kEngine81.toLatin1());
             writeText(manifest, m);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto a = fresh();
        c.change();
        // Counted after the change and just before the query, so an unchanged number proves that
        // the engine was refused before it was started.
        const int before = records().size();
        EXPECT_EQ(a->getRUXVersion(), 101);
        EXPECT_EQ(records().size(), before) << "the engine is not run";
        EXPECT_TRUE(logHolds(log, "Engine files in " + dir +
                                      " do not match the verified ones; the engine is not run"));
        QString problem;
        EXPECT_FALSE(a->checkEngineFiles(problem));
        EXPECT_FALSE(problem.isEmpty());
        // Undoes the row that gave the staging directory to another user. Without this, the rows
        // after it would be refused for that reason and not for their own.
        chown(QFile::encodeName(kStaging).constData(), 0, 0);
    }
    EXPECT_GT(runs, 0);

    // A moved staging directory: an exact copy is vouched for beside the
    // original; a copy with one byte changed is not.
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "an exact copy" : "a changed copy");
        auto a = fresh();
        ASSERT_EQ(QProcess::execute("cp", {"-a", dir, copy}), 0);
        if (!exact)
            ASSERT_TRUE(writeText(copy + "/rest/redfish.conf", "changed"));
        // 0 means that the copy matched and was added to the manifest, 1 that it did not match and
        // nothing was added.
        EXPECT_EQ(CVRRUXAdapter::extendEngineDigests(dir, copy), exact ? 0 : 1);
        CVRRUXAdapter moved(copy, kSource, &state(), false, true);
        QString problem;
        EXPECT_EQ(moved.checkEngineFiles(problem), exact) << problem.toStdString();
        // The original stays vouched for in both rounds: a copy is added beside it, and a refused
        // copy does no damage to its entries.
        EXPECT_TRUE(a->checkEngineFiles(problem)) << problem.toStdString();
        // Asking again gives the same answer and, as the count below shows, no second section for
        // the copy.
        EXPECT_EQ(CVRRUXAdapter::extendEngineDigests(dir, copy), exact ? 0 : 1) << "once is enough";
        EXPECT_EQ(readText(manifest).count("# " + copy.toLatin1() + "\n"), exact ? 1 : 0);
    }

    // A 7.4 tree refuses with its own status.
    auto old = recorded(kEngine74);
    chmod(QFile::encodeName(kEngine74 + "/x64").constData(), 0775);
    EXPECT_EQ(old->getRUXVersion(), 46);
    // kEngine74 is shared by the whole suite, so its mode is put back for the tests that follow.
    chmod(QFile::encodeName(kEngine74 + "/x64").constData(), 0755);

    // Nothing is recorded for a tree that is already wrong.
    QDir(dir).removeRecursively();
    unlink(QFile::encodeName(dir).constData());
    ASSERT_TRUE(makeEngineDir(dir, {}));
    // With the earlier manifest out of the way, a file found below could come only from the
    // refused recording.
    QFile::remove(manifest);
    ASSERT_EQ(symlink("/etc/hostname", QFile::encodeName(dir + "/x64/extra").constData()), 0);
    EXPECT_EQ(CVRRUXAdapter(dir, kSource, &state(), false, true).recordEngineDigests(), 1);
    EXPECT_FALSE(QFile::exists(manifest));
    // Nor for a tree nested deeper than any engine's.
    unlink(QFile::encodeName(dir + "/x64/extra").constData());
    // 17 directories below "rest" take the file past the depth that recording accepts. The whole
    // tree is then refused, not just that branch.
    QString nested = dir + "/rest";
    for (int i = 0; i < 17; ++i)
        makeTree(nested += "/n");
    ASSERT_TRUE(writeText(nested + "/deep.so", "x"));
    EXPECT_EQ(CVRRUXAdapter(dir, kSource, &state(), false, true).recordEngineDigests(), 1);
    EXPECT_FALSE(QFile::exists(manifest));
    QDir(dir + "/rest/n").removeRecursively();
    // The same tree records once the nested part is gone, which shows that the depth alone caused
    // the refusal.
    EXPECT_EQ(CVRRUXAdapter(dir, kSource, &state(), false, true).recordEngineDigests(), 0);
}

// ---- input text and file ----

struct InputRow {
    const char *name;
    // Also the source of the file's name: "Stage" in lower case gives stageinputfile.txt.
    const char *operation;
    // A pointer to one of the constants above; its address is the key under which the test finds
    // the release to simulate.
    const QString *dir;
    bool tpm;
    QString user, password;
    QString staging;
    bool directDeploy, ignoreWarnings;
    bool softwareOnly, firmwareOnly, rewrite, downgrade;
    // The text expected after addTpmBypassOption and prepareInputFileContents have both added
    // their part.
    QString text;
    QStringList args;
};

TEST_F(EngineAdapterTest, InputTextAndArguments)
{
    const QString S = kSource;
    // This block appears only for the 8.x trees, and only when user name and password are both
    // set: the rows with one of them empty expect no block, nor do the 7.x rows with both.
    const QString T = QStringLiteral("\n\n[TARGETS]\nHOST=localhost\nUSECURRENTCREDENTIAL=YES\n"
                                     "OXA_USERNAME=admin\nOXA_PASSWORD=") +
                      kPassword + "\n[END]";
    // Stage and Verify are dry runs with a report in the engine's own directory, Deploy is not.
    // Deploy has the ONFAILEDDEPENDENCY line only in the row with DirectDeploy.
    const QString dry8 = "\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\n"
                         "REPORTDIR=" +
                         kEngine81;
    const QString dry74 = "\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\n"
                          "REPORTDIR=" +
                          kEngine74;
    const QString dry75 = "\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\n"
                          "REPORTDIR=" +
                          kEngine75;
    // For 8.x the debug directory lies under the staging directory, or is the engine's own
    // directory when staging is empty. The 7.x rows have no such line.
    const QString dbg = "DEBUGLOGDIR=/var/tmp/stage/ruxdebuglogdir\n";
    const QString stage8 = kEngine81 + "/stageinputfile.txt";
    // A TPM gives a text line for 8.1, -tpmbypass for 7.4 and -ignore_tpm for 7.5. Software and
    // firmware chosen together give neither SOFTWAREONLY nor ROMONLY. Verify leaves out rewrite
    // and downgrade even when they are set. Stage adds -overridedb, and -ignore_warnings appears
    // in the Deploy row that asks for it.
    const InputRow rows[] = {
        {"stage 8.1, TPM, credentials",
         "Stage",
         &kEngine81,
         true,
         "admin",
         kPassword,
         "/var/tmp/stage",
         false,
         false,
         false,
         false,
         false,
         false,
         "TPMBYPASS=YES\n" + dbg + "SILENT=YES\nSOURCEPATH=" + S + dry8 + T,
         {"-overridedb", "-inputfileenc", stage8}},
        {"stage 8.1, both options",
         "Stage",
         &kEngine81,
         false,
         "admin",
         "",
         "/var/tmp/stage",
         false,
         false,
         true,
         true,
         true,
         true,
         dbg + "SILENT=YES\nSOURCEPATH=" + S + dry8 + "\nFORCEALL=YES\nREWRITE=YES\nDOWNGRADE=YES",
         {"-overridedb", "-inputfileenc", stage8}},
        {"stage 7.4, TPM as argument",
         "Stage",
         &kEngine74,
         true,
         "admin",
         kPassword,
         "/var/tmp/s",
         false,
         false,
         false,
         true,
         false,
         false,
         "SILENT=YES\nSOURCEPATH=" + S + dry74 + "\nROMONLY=YES",
         {"-tpmbypass", "-overridedb", "-inputfileenc", kEngine74 + "/stageinputfile.txt"}},
        {"verify 7.5, both options and rewrite",
         "Verify",
         &kEngine75,
         true,
         "admin",
         kPassword,
         "",
         false,
         false,
         true,
         true,
         true,
         false,
         "SILENT=YES\nSOURCEPATH=" + S + dry75,
         {"-ignore_tpm", "-inputfileenc", kEngine75 + "/verifyinputfile.txt"}},
        {"verify 8.1, firmware only, empty staging",
         "Verify",
         &kEngine81,
         false,
         "admin",
         kPassword,
         "",
         false,
         false,
         false,
         true,
         true,
         true,
         "DEBUGLOGDIR=" + kEngine81 + "\nSILENT=YES\nSOURCEPATH=" + S + dry8 + "\nROMONLY=YES" + T,
         {"-inputfileenc", kEngine81 + "/verifyinputfile.txt"}},
        {"verify 8.1, software only",
         "Verify",
         &kEngine81,
         false,
         "",
         kPassword,
         "/var/tmp/stage",
         false,
         false,
         true,
         false,
         false,
         false,
         dbg + "SILENT=YES\nSOURCEPATH=" + S + dry8 + "\nSOFTWAREONLY=YES",
         {"-inputfileenc", kEngine81 + "/verifyinputfile.txt"}},
        {"deploy 8.1 without DirectDeploy",
         "Deploy",
         &kEngine81,
         true,
         "admin",
         kPassword,
         "/var/tmp/stage",
         false,
         true,
         true,
         false,
         false,
         true,
         "TPMBYPASS=YES\n" + dbg + "SILENT=YES\nSOURCEPATH=" + S +
             "\nSOFTWAREONLY=YES\nDOWNGRADE=YES" + T,
         {"-ignore_warnings", "-inputfileenc", kEngine81 + "/deployinputfile.txt"}},
        {"deploy 7.4 with DirectDeploy",
         "Deploy",
         &kEngine74,
         false,
         "admin",
         kPassword,
         "/x",
         true,
         false,
         false,
         false,
         true,
         false,
         "SILENT=YES\nSOURCEPATH=" + S + "\nONFAILEDDEPENDENCY=OMITCOMPONENT\nREWRITE=YES",
         {"-inputfileenc", kEngine74 + "/deployinputfile.txt"}},
    };
    // at() throws for a tree that is not listed, so a new engine directory in the rows needs its
    // release here as well.
    const std::map<const QString *, const char *> versions{
        {&kEngine81, "8.1.0"}, {&kEngine74, "7.4.0"}, {&kEngine75, "7.5.0"}};
    for (const InputRow &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(writeScenario(QByteArray("{\"version\": \"") + versions.at(row.dir) + "\"}"));
        // The record in the SMBIOS table is what makes the TPM present or absent for the row.
        ASSERT_NO_FATAL_FAILURE(smbios(row.tpm ? "--oem224 1" : "--oem224 0"));
        HSharedPtr options(new CHIntent);
        options->setBool("SoftwareOnly", row.softwareOnly);
        options->setBool("FirmwareOnly", row.firmwareOnly);
        options->setBool("Rewrite", row.rewrite);
        options->setBool("Downgrade", row.downgrade);
        ASSERT_NO_FATAL_FAILURE(
            settings(row.staging, row.directDeploy, row.ignoreWarnings, options));
        log.forbid(row.password);
        auto adapter = recorded(*row.dir);
        // The version is asked before the input is built, and before the row's credentials replace
        // the emulator's account, because the query may need that account to read the security
        // state.
        ASSERT_EQ(adapter->getRUXVersion(), 0);
        holdCredentials(row.user, row.password);
        QStringList args;
        QString text;
        EXPECT_EQ(adapter->addTpmBypassOption(args, text), 0);
        // The TPM step may already have put a line into the text, and that line has to come first,
        // so the rest is appended and does not replace it.
        text += adapter->prepareInputFileContents(row.operation);
        const QString file = *row.dir + "/" + QString(row.operation).toLower() + "inputfile.txt";
        adapter->buildArguments(args, file, row.operation);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(args, row.args);
        // The contents are logged, but without the block that carries the credentials.
        EXPECT_FALSE(log.text().contains("[TARGETS]"));
        EXPECT_TRUE(logHolds(log, "RUX input file content is "));

        // What the engine reads of it.
        QString wrapped;
        // The wrapped session key comes back through the last parameter. It is not part of the
        // file, so it is handed to the engine separately.
        ASSERT_EQ(adapter->createEncryptedInputFile(text, file, wrapped), 0);
        log.forbid(wrapped);
        g_wrappedKeys << wrapped;
        const FakeRun run = runEngine(adapter->executablePath(), args, wrapped.toLatin1() + "\n",
                                      *row.dir + "/x64");
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        // The engine got the file, the arguments and the key, and read back the same text. This
        // covers encryption, wrapping and argument order in one step.
        EXPECT_EQ(lastRecord()["input"].toString(), text);
        EXPECT_EQ(lastRecord()["operation"].toString(), QString(row.operation).toLower());
        restoreCredentials();
    }
    // No state at all reads as empty settings.
    CVRRUXAdapter bare(kEngine81, kSource, nullptr, false, true);
    QStringList args;
    QString text;
    bare.addTpmBypassOption(args, text);
    text += bare.prepareInputFileContents("Deploy");
    EXPECT_EQ(text, "DEBUGLOGDIR=" + kEngine81 + "\nSILENT=YES\nSOURCEPATH=" + S);
    EXPECT_TRUE(log.leaked().isEmpty()) << log.leaked().join(",").toStdString();
    EXPECT_FALSE(logHolds(log, kPassword));
    for (const QString &key : qAsConst(g_wrappedKeys))
        EXPECT_FALSE(logHolds(log, key));
}

TEST_F(EngineAdapterTest, EncryptedInputFile)
{
    ASSERT_TRUE(writeScenario(R"({"version": "8.1.0"})"));
    auto adapter = recorded(kEngine81);
    ASSERT_EQ(adapter->getRUXVersion(), 0);
    holdCredentials("admin", kPassword);
    const QString text = adapter->prepareInputFileContents("Stage");
    const QString path = kEngine81 + "/stageinputfile.txt";
    // The file must be created here, so that the mode checked below is the one the adapter gives
    // it.
    QFile::remove(path);
    QString wrapped, wrapped2;
    ASSERT_EQ(adapter->createEncryptedInputFile(text, path, wrapped), 0);
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const QByteArray hex = readText(path);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]+$").match(QString::fromLatin1(hex)).hasMatch());
    // The size is counted in UTF-8 bytes and not in characters. Padding fills up to a multiple of
    // 16 and is absent when the text already fits. A text of 100 bytes gets 12, which gives 2 *
    // (16 + 100 + 12) = 256 hex digits; one of 96 bytes gets none, which gives 224.
    const int n = text.toUtf8().size();
    const int p = n % 16 ? 16 - n % 16 : 0;
    EXPECT_EQ(hex.size(), 2 * (16 + n + p));

    // A fresh session key each time.
    const QString path2 = kEngine81 + "/verifyinputfile.txt";
    ASSERT_EQ(adapter->createEncryptedInputFile(text, path2, wrapped2), 0);
    g_wrappedKeys << wrapped << wrapped2;
    // The same text gives different contents and a different wrapped key, so neither repeats from
    // one run to the next.
    EXPECT_NE(readText(path2), hex);
    EXPECT_NE(wrapped, wrapped2);

    // The wrap key of the settings file; the engine must hold the same.
    const QByteArray key = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
    ASSERT_TRUE(writeText("/opt/kiv/vital/kiv.conf", "[engine]\nwrap_key=" + key + "\n"));
    chmod("/opt/kiv/vital/kiv.conf", 0600);
    // Only the agent's side changes here. The engine learns of the key from the scenario further
    // down, so the first run below has to fail.
    CCryptoInterface::setWrapKey(CKivSettings::load().text("engine/wrap_key"));
    ASSERT_EQ(adapter->createEncryptedInputFile(text, path, wrapped), 0);
    QStringList args;
    adapter->buildArguments(args, path, "Stage");
    FakeRun run = runEngine(adapter->executablePath(), args, wrapped.toLatin1() + "\n");
    EXPECT_EQ(run.exitCode, 254);
    EXPECT_EQ(lastRecord()["end"].toObject()["refused"].toString(), "key does not unwrap");
    ASSERT_TRUE(writeScenario("{\"wrap_key\": \"" + key + "\"}"));
    // File, arguments and wrapped key are those of the refused run. Only the engine's key differs,
    // so the mismatch was the sole reason for the 254.
    run = runEngine(adapter->executablePath(), args, wrapped.toLatin1() + "\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(lastRecord()["input"].toString(), text);
    CCryptoInterface::setWrapKey(QString());
}

TEST_F(EngineAdapterTest, ValuesThatBreakTheirLineAreRefused)
{
    ASSERT_TRUE(writeScenario(R"({"version": "8.1.0"})"));
    struct Case {
        const char *name;
        QString staging, user, password;
        // The part of the bad value that must not reach the log in any message about the refusal.
        QString secret;
    };
    // The input holds one setting to a line, so a line break inside a value would start a setting
    // of its own, such as DOWNGRADE=YES. A carriage return alone counts as a break too.
    const Case cases[] = {
        {"line feed in the staging directory", "/var/tmp/st\nDOWNGRADE=YES", "admin", kPassword,
         "DOWNGRADE=YES"},
        {"carriage return in the password", "/var/tmp/stage", "admin", "pw\rFORCEALL=YES",
         "FORCEALL=YES"},
        {"line feed in the user name", "/var/tmp/stage", "adm\n[END]", kPassword, "adm\n[END]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(settings(c.staging, false, false, HSharedPtr(new CHIntent)));
        auto adapter = recorded(kEngine81);
        ASSERT_EQ(adapter->getRUXVersion(), 0);
        holdCredentials(c.user, c.password);
        const QString path = kEngine81 + "/deployinputfile.txt";
        // An older file lies in place, so that the test can tell a refused write from one that
        // leaves stale input for the next run.
        ASSERT_TRUE(writeText(path, "old"));
        const int errorsBefore = log.text().count("Failed to create the encrypted RUX input file");
        // Preparing the text reports no error; the refusal comes from createEncryptedInputFile,
        // which returns 1, hands back no key and logs one error.
        QString text = adapter->prepareInputFileContents("Deploy");
        QString wrapped;
        EXPECT_EQ(adapter->createEncryptedInputFile(text, path, wrapped), 1);
        EXPECT_FALSE(QFile::exists(path)) << "the old file goes too";
        EXPECT_TRUE(wrapped.isEmpty());
        const QString lines = log.text();
        EXPECT_EQ(lines.count("Failed to create the encrypted RUX input file"), errorsBefore + 1);
        EXPECT_FALSE(logHolds(log, c.secret));
        EXPECT_FALSE(logHolds(log, kPassword));
        // Put back in every round, because the getRUXVersion of the next one may have to reach the
        // BMC again.
        restoreCredentials();
    }
    // The same adapter writes again once the values are sound.
    ASSERT_NO_FATAL_FAILURE(settings("/var/tmp/stage", false, false, HSharedPtr(new CHIntent)));
    auto adapter = recorded(kEngine81);
    ASSERT_EQ(adapter->getRUXVersion(), 0);
    holdCredentials("admin", kPassword);
    QString wrapped;
    EXPECT_EQ(adapter->createEncryptedInputFile(adapter->prepareInputFileContents("Deploy"),
                                                kEngine81 + "/deployinputfile.txt", wrapped),
              0);
}

// Last: nothing the tests handed the engine is left in the agent's tree.
TEST_F(EngineAdapterTest, NoSecretUnderTheLogDirectory)
{
    // The walk covers the staging directory with the shared engine trees, and so the encrypted
    // input files written there. Hidden files are included because the filter would otherwise skip
    // them.
    QDirIterator it("/var/tmp/kiv", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QByteArray content = readText(path);
        // On a failure only the path is shown, not the contents.
        EXPECT_FALSE(content.contains(kPassword.toLatin1())) << path.toStdString();
        for (const QString &key : qAsConst(g_wrappedKeys))
            EXPECT_FALSE(content.contains(key.toLatin1())) << path.toStdString();
    }
    // The keys are gathered by the earlier tests, which run first in the order of their
    // definition. With an empty list the search above would pass without looking for anything, so
    // this test fails when it is run alone.
    EXPECT_FALSE(g_wrappedKeys.isEmpty());
    EXPECT_FALSE(log.text().contains(kPassword));
}

} // namespace
