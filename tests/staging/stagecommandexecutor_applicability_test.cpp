// The stage's applicability decisions inside sim/sandbox: the bundle
// database (made by make-bundle, or by sqlite3 for the malformed ones)
// against a package directory, the agent's own package against the rpm
// database of a Red Hat 8 identity, and the clean-up of the staging
// directory, with the emulator behind the state interface.
#include "app/staging/stagecommandexecutor.h"
#include "stateinterfacefixture.h"

#include "dbconnectionpool.h"
#include "global.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <unistd.h>

namespace {

using namespace nstest;
using namespace statetest;

// The two queries as they must reach SQLite, tabs and all.
const char kExpectedSelfDiscovery[] =
    "select DISTINCT [CComponent].component_file_name_h_STRING FROM CComponent,CSWKey where "
    "[CComponent].h_id_h_LONGLONG=[CSWKey].attachable_id_h_LONGLONG AND "
    "([CComponent].component_file_name_h_STRING like '%.rpm' OR "
    "[CComponent].component_file_name_h_STRING like '%.nqexe') AND "
    "([CSWKey].sw_key_expected_path_h_STRING like '%:sd:%' OR "
    "([CSWKey].sw_key_expected_path_h_STRING like '%firmware%'\t\t\tAND ("
    "[CSWKey].sw_key_expected_path_h_STRING like '%:QLOGIC%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:EMULEX%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:BROCADE%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:NIC%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:INTEL_NIC%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:NETXEN_NIC%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:TAPE%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:SEP%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:BPM%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:broadcom%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:sashba%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:lom%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:legacy%'"
    "\t\t\t\tOR [CSWKey].sw_key_expected_path_h_STRING like '%:sactrl%'"
    "\t\t\t\t)\t\t\t)\t\t)";
// This query has no join to CSWKey, so it also returns packages whose key selects nothing. Such a
// package counts as known and is therefore not taken for a new file of the directory.
const char kExpectedKnown[] =
    "select DISTINCT component_file_name_h_STRING FROM CComponent where "
    "component_file_name_h_STRING like '%.rpm' OR component_file_name_h_STRING like '%.nqexe'";

// The closing newline is part of the text that loggedCount() matches. levelOf() looks at single
// lines, so its caller trims the newline first.
const char kNotFound[] =
    "Unable to find the higher version of kiv component in the staging directory\n";

// Returns the exit code, or -1 when the program does not start, crashes or is still running after
// 120 seconds. A nonzero exit code also records a test failure with the program's standard error,
// unless mayFail is set; the code is returned either way.
int run(const QString &program, const QStringList &args, QByteArray *out = nullptr,
        bool mayFail = false)
{
    QProcess p;
    // The error stream stays apart, so a warning cannot end up in *out, which callers parse.
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return -1;
    if (out)
        *out = p.readAllStandardOutput();
    if (p.exitCode() != 0 && !mayFail)
        ADD_FAILURE() << program.toStdString() << ": " << p.readAllStandardError().toStdString();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The ASSERT needs a void function and leaves only this helper when it fails; the calling test
// runs on with the failure recorded.
void writeFile(const QString &path, const QByteArray &bytes = "x")
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// lstat() does not follow links, so a link counts as existing even when its target is gone.
bool exists(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The staging directory's names, sorted.
QStringList names(const QString &dir)
{
    // Hidden and System bring in dot files and dangling links, so a leftover of either kind shows
    // up in a comparison. The sort is by character code, which puts "Tool_conf" before
    // "abc-1.0.rpm"; expected lists go through sorted() to get the same order.
    QStringList list = QDir(dir).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    list.sort();
    return list;
}

// The list is taken by value because the callers pass members of const case tables.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Builds one record of a needed list. The file name goes under "filename" by default, or under
// "InstallComponent" to imitate a record that came from an install set; neededFileName() has to
// read both.
HSharedPtr needed(const QString &fileName, const char *member = "filename")
{
    HSharedPtr r(new CHIntent);
    r->setString(QLatin1String(member), fileName);
    r->setString(QStringLiteral("name"), QStringLiteral("component ") + fileName);
    return r;
}

// Reads the names through the executor's own neededFileName(), so records of both kinds compare as
// plain strings in list order.
QStringList fileNames(const HIntentList &list)
{
    QStringList out;
    for (const HSharedPtr &r : list)
        out << CStageCommandExecutor::neededFileName(r);
    return out;
}

// Adds to the state fixture a temporary directory for databases, packages and staging directories,
// and one executor that is built on first use.
class ApplicabilityTest : public StateInterfaceTest
{
protected:
    // The base comes first, since it provides the emulator that registerAgent() talks to. The
    // self-update check lives in CGlobal and outlasts a test, so it is reset on both sides.
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        ASSERT_TRUE(m_tmp.isValid());
        registerAgent();
        CGlobal::resetSelfUpdateCheck();
    }
    // The connection pool is a singleton that outlives the test. It is reset here because m_tmp,
    // which holds the database files, is destroyed only after TearDown().
    void TearDown() override
    {
        CGlobal::resetSelfUpdateCheck();
        CDBConnectionPool::getInstance()->reset();
        StateInterfaceTest::TearDown();
    }

    // Call this only after SetUp(), because adapter() and state() are bound at the first call.
    // Later calls in the same test return the same executor; the command executor and the security
    // utility are null, so these tests cover only paths that work without them.
    CStageCommandExecutor &executor()
    {
        if (!m_executor)
            m_executor = std::make_unique<CStageCommandExecutor>(
                true, true, &adapter(), &state(), CCommandExecutorSharedPtr(),
                QSharedPointer<CSecurityUtility>(), false, false);
        return *m_executor;
    }

    QString path(const QString &relative) const { return m_tmp.path() + '/' + relative; }
    QString freshDir(const QString &relative)
    {
        // Whatever was there goes first, so a reused name still gives an empty directory.
        const QString dir = path(relative);
        QDir(dir).removeRecursively();
        EXPECT_TRUE(QDir().mkpath(dir));
        return dir;
    }

    // A bundle database by make-bundle: each entry FILE[=KEYPATH,...].
    QString bundleDatabase(const QString &name, const QStringList &components)
    {
        // make-bundle writes a whole ISO image and xorriso takes the database out of it, so the
        // tests read a database from the same tool that makes bundles. An entry "here.rpm=:sd:3"
        // gives a component here.rpm with the key path ":sd:3". The checks are EXPECTs because an
        // ASSERT cannot be used in a function that returns a value.
        const QString iso = path(name + ".iso");
        QStringList args;
        for (const QString &c : components)
            args << QStringLiteral("--component") << c;
        args << iso;
        EXPECT_EQ(run(QStringLiteral(MAKE_BUNDLE), args), 0);
        const QString db = path(name + ".pdb");
        QFile::remove(db);
        EXPECT_EQ(run(QStringLiteral("xorriso"), {"-osirrox", "on", "-indev", iso, "-extract",
                                                  "/packages/db/BaselineDB.pdb", db}),
                  0);
        // sql() changes some of these databases afterwards, so the owner needs write permission
        // whatever mode the extraction left.
        EXPECT_TRUE(QFile::setPermissions(db, QFile::ReadOwner | QFile::WriteOwner));
        return db;
    }
    // The text may hold several statements separated by semicolons; sqlite3 runs them in turn.
    void sql(const QString &db, const QString &text)
    {
        EXPECT_EQ(run(QStringLiteral("sqlite3"), {db, text}), 0);
    }

    // kiv-6.7.0-12 recorded in the sandbox's rpm database.
    void installAgent12()
    {
        // The first query may fail, because a new sandbox has no kiv recorded, hence mayFail. The
        // release is compared as well, so that another recorded version does not pass for the one
        // the tests compare against.
        QByteArray q;
        // Once a sandbox: the tests share its rpm database.
        if (run(QStringLiteral("rpm"), {"-q", "kiv"}, &q, true) == 0 &&
            q.startsWith("kiv-6.7.0-12"))
            return;
        QByteArray out;
        ASSERT_EQ(run(QStringLiteral(MAKE_PACKAGES),
                      {"--out", path("rpms"), "agent", "kiv", "6.7.0-12"}, &out),
                  0);
        // The package's path is the last line that make-packages prints; anything before it is
        // ignored.
        const QString rpm = QString::fromLocal8Bit(out).trimmed().split('\n').last();
        // With --justdb only the database entry is made and no file of the package is installed;
        // --nodeps spares the sandbox its requirements.
        ASSERT_EQ(run(QStringLiteral("rpm"), {"-i", "--justdb", "--nodeps", rpm}), 0);
        ASSERT_EQ(run(QStringLiteral("rpm"), {"-q", "kiv"}, &q), 0);
        ASSERT_TRUE(q.startsWith("kiv-6.7.0-12")) << q.toStdString();
    }

    // Returns the tag of the first log line that holds both the text and one of the three tags, or
    // an empty string. A line with the text but no tag is passed over, and the text must lie
    // within one line.
    QString levelOf(const QString &text) const
    {
        for (const QString &line : m_log.text().split('\n'))
            if (line.contains(text))
                for (const char *tag : {"[INFO]", "[WARN]", "[ERROR]"})
                    if (line.contains(QLatin1String(tag)))
                        return QLatin1String(tag);
        return QString();
    }

    // Destroyed last of the two members, so the files are still there while the executor is torn
    // down.
    QTemporaryDir m_tmp;
    // Released after TearDown() but before the base's members, to which it holds pointers.
    std::unique_ptr<CStageCommandExecutor> m_executor;
};

// The comparison is on the exact text, so even a change of white space that SQLite would ignore
// fails here.
TEST_F(ApplicabilityTest, QueryTextsAreTheFixedOnes)
{
    EXPECT_EQ(CStageCommandExecutor::selfDiscoveryQuery().toStdString(), kExpectedSelfDiscovery);
    EXPECT_EQ(CStageCommandExecutor::knownComponentsQuery().toStdString(), kExpectedKnown);
}

// On success the list is replaced: first the selected names that exist in the directory, then the
// sorted package files the database does not know. On failure the caller's list stays as it was.
TEST_F(ApplicabilityTest, SelfDiscoveryList)
{
    // Target of the link placed in every package directory below. If links counted as files,
    // linked.rpm would be appended as an unknown package and each successful case would fail.
    const QString outside = path("outside.rpm");
    writeFile(outside);
    struct Case {
        const char *name;
        QStringList components; // make-bundle --component entries
        QStringList files;      // in the package directory
        QString extraSql;       // run on the database afterwards
        int result;
        QStringList list;
        // The first query has no ORDER BY, so the order of several selected rows is not fixed.
        bool databaseOrderFree = false; // several rows of the first query
    };
    // In the device key case nic.rpm matches "%firmware%" and "%:NIC%", and tool.nqexe matches
    // "%firmware%" and "%:sactrl%". fwonly.rpm has no device part and pci.rpm neither part; both
    // are known to the database, so they are not appended either. In the letter case one, Abc.rpm
    // is absent from the directory and abc.rpm counts as unknown. The added columns matter because
    // SQLite reads a double-quoted "%.rpm" as a column when one of that name exists; the single
    // quotes of the queries keep it a literal.
    const Case cases[] = {
        {"no package names in the database",
         {"readme.txt=:sd:1", "firmware.bin=/firmware/x:NIC:0"},
         {"b.rpm", "A.nqexe", "notes.txt"},
         {},
         0,
         {"A.nqexe", "b.rpm"}},
        {"two names absent from the directory",
         {"gone1.rpm=:sd:1", "gone2.rpm=:sd:2", "here.rpm=:sd:3"},
         {"here.rpm"},
         {},
         0,
         {"here.rpm"}},
        {"unknown files follow the database's names",
         {"known.rpm=:sd:1"},
         {"zz-new.nqexe", "known.rpm", "aa-new.rpm"},
         {},
         0,
         {"known.rpm", "aa-new.rpm", "zz-new.nqexe"}},
        {"letter case is respected", {"Abc.rpm=:sd:1"}, {"abc.rpm"}, {}, 0, {"abc.rpm"}},
        {"only storage and firmware device keys select",
         {"nic.rpm=/firmware/slot:NIC:1", "fwonly.rpm=/firmware/other", "pci.rpm=pci:0000",
          "tool.nqexe=/x/firmware/y:sactrl"},
         {"nic.rpm", "fwonly.rpm", "pci.rpm", "tool.nqexe"},
         {},
         0,
         {"nic.rpm", "tool.nqexe"},
         true},
        {"a column named like a literal changes nothing",
         {"known.rpm=:sd:1"},
         {"known.rpm", "aa-new.rpm"},
         R"(ALTER TABLE CComponent ADD COLUMN "%.rpm" TEXT; UPDATE CComponent SET "%.rpm"='zz';
            ALTER TABLE CSWKey ADD COLUMN "%:sd:%" TEXT; UPDATE CSWKey SET "%:sd:%"='zz';)",
         0,
         {"known.rpm", "aa-new.rpm"}},
        {"no key table", {"known.rpm=:sd:1"}, {"known.rpm"}, "DROP TABLE CSWKey;", 1, {}},
    };
    // The number gives each case its own database and package directory, so no case sees the files
    // of another.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString db = bundleDatabase(QStringLiteral("db%1").arg(++n), c.components);
        if (!c.extraSql.isEmpty())
            sql(db, c.extraSql);
        const QString packages = freshDir(QStringLiteral("packages%1").arg(n));
        for (const QString &f : c.files)
            writeFile(packages + '/' + f);
        // A link is no package of the directory.
        ASSERT_EQ(symlink(QFile::encodeName(outside).constData(),
                          QFile::encodeName(packages + "/linked.rpm").constData()),
                  0);
        // The log grows over the cases, so only the difference counts.
        const int before = loggedCount(QStringLiteral("Unable to create query statement."));
        // The list starts with an entry so that both outcomes are visible: replaced after a
        // success, kept after a failure.
        QStringList list{QStringLiteral("earlier.rpm")};
        EXPECT_EQ(executor().readSelfDiscoveryComponents(list, db, packages), c.result);
        QStringList expected = c.list;
        if (c.result != 0)
            expected.prepend(QStringLiteral("earlier.rpm")); // kept as it was
        if (c.databaseOrderFree) {
            list.sort();
            expected.sort();
        }
        EXPECT_EQ(list.join(',').toStdString(), expected.join(',').toStdString());
        // The expected result serves as the expected count too: 0 means no message, 1 means
        // exactly one.
        EXPECT_EQ(loggedCount(QStringLiteral("Unable to create query statement.")) - before,
                  c.result);
    }
    EXPECT_EQ(levelOf(QStringLiteral("Unable to create query statement.")), "[ERROR]");
}

// Each bad database gives result 1 and an untouched list, but the message tells where it failed.
// SQLite opens a file without reading it, so text and foreign tables are noticed only when the
// statement is created, while a link is refused at the connection.
TEST_F(ApplicabilityTest, SelfDiscoveryFailsOnBadDatabases)
{
    const QString packages = freshDir(QStringLiteral("packages"));
    writeFile(packages + "/a.rpm");
    const QString text = path("text.pdb");
    // 23 bytes repeated 200 times make 4600, well beyond SQLite's 100-byte header, so the file is
    // refused for its content and not for being short.
    writeFile(text, QByteArray("this is not a database\n").repeated(200));
    const QString empty = path("empty.pdb");
    sql(empty, QStringLiteral("CREATE TABLE other (x);"));
    const QString link = path("link.pdb");
    // The target is a good database with a matching package, so the refusal can only come from the
    // link.
    ASSERT_EQ(symlink(QFile::encodeName(bundleDatabase("real", {"a.rpm=:sd:1"})).constData(),
                      QFile::encodeName(link).constData()),
              0);
    struct Case {
        const char *name;
        QString db;
        const char *message;
    };
    const Case cases[] = {
        {"not SQLite", text, "Unable to create query statement."},
        {"no tables of a bundle", empty, "Unable to create query statement."},
        {"a link to a database", link, "Unable to connect to Database."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = loggedCount(QLatin1String(c.message));
        QStringList list;
        EXPECT_EQ(executor().readSelfDiscoveryComponents(list, c.db, packages), 1);
        EXPECT_TRUE(list.isEmpty());
        EXPECT_GT(loggedCount(QLatin1String(c.message)), before);
    }
}

// The bundle's database is only read: its bytes stay as they were (no
// switch to another journal mode), and a query that never ends is stopped
// at its bound.
TEST_F(ApplicabilityTest, SelfDiscoveryReadsTheDatabaseOnlyAndBoundsItsQueries)
{
    // One package is enough for both halves: the good database must yield it, and the endless one
    // must fail with the directory unchanged.
    const QString packages = freshDir(QStringLiteral("packages"));
    writeFile(packages + "/a.rpm");
    const QString db = bundleDatabase("readonly", {"a.rpm=:sd:1"});
    const auto bytes = [](const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray before = bytes(db);
    QStringList list;
    EXPECT_EQ(executor().readSelfDiscoveryComponents(list, db, packages), 0);
    EXPECT_EQ(list, QStringList{"a.rpm"});
    EXPECT_EQ(bytes(db), before);

    const QString endless = bundleDatabase("endless", {"a.rpm=:sd:1"});
    // The view replaces the table with a recursion that has no end condition and yields x1.rpm,
    // x2.rpm and so on. Its columns carry the names the query expects, so the statement is created
    // and only running it fails.
    sql(endless,
        QStringLiteral("DROP TABLE CComponent; CREATE VIEW CComponent AS WITH RECURSIVE r(n) AS "
                       "(SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n AS h_id_h_LONGLONG, "
                       "'x' || n || '.rpm' AS component_file_name_h_STRING FROM r;"));
    // The scale is global, so it is set back to 1 directly after the call, before any check can
    // fail; the result is held in a variable for that reason.
    CGlobal::setTimeScale(100);
    list = QStringList{QStringLiteral("earlier.rpm")};
    const int result = executor().readSelfDiscoveryComponents(list, endless, packages);
    CGlobal::setTimeScale(1);
    // A statement that fails while running gives 2, which sets it apart from the 1 of a statement
    // that cannot be created.
    EXPECT_EQ(result, 2);
    EXPECT_EQ(list.first(), QStringLiteral("earlier.rpm"));
    EXPECT_GT(loggedCount(QStringLiteral("Unable to execute the statement")), 0);
}

// Compares package names with the recorded agent 6.7.0-12, first one at a time through
// isNewerAgentPackage(), then as lists through findAgentPackage().
TEST_F(ApplicabilityTest, AgentPackage)
{
    installAgent12();
    struct Case {
        const char *name;
        bool agent;
        bool newer;
        const char *version;
    };
    // The release is compared as a number: 3 is older than 12, although as text "3" would sort
    // after "12". The version outranks the release, so 6.6.9-99 is older. kivtool.rpm counts as an
    // agent package by the start of its name, but has no version and so is not newer.
    const Case cases[] = {
        {"KIV-6.7.0-3.linux.x86_64.rpm", true, false, "6.7.0-3"},
        {"kiv-6.8.0-1.linux.x86_64.rpm", true, true, "6.8.0-1"},
        {"kiv-7.0.0-1.linux.x86_64.rpm", true, true, "7.0.0-1"},
        {"kiv-6.7.0-13.linux.x86_64.rpm", true, true, "6.7.0-13"},
        {"kiv-6.7.0-12.linux.x86_64.rpm", true, false, "6.7.0-12"},
        {"kiv-6.7.0-11.linux.x86_64.rpm", true, false, "6.7.0-11"},
        {"kiv-6.6.9-99.linux.x86_64.rpm", true, false, "6.6.9-99"},
        {"kivtool.rpm", true, false, ""},
        {"abc-1.0.rpm", false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The check's state would otherwise carry over from the package before.
        CGlobal::resetSelfUpdateCheck();
        QString name = QLatin1String(c.name);
        bool agent = false;
        // The staging directory passed here is not created in this test, so the decision rests on
        // the file name and the rpm database. The name is changed in place to lower case, and
        // later steps use that form.
        EXPECT_EQ(executor().isNewerAgentPackage(path("staging"), name, agent), c.newer);
        EXPECT_EQ(agent, c.agent);
        EXPECT_EQ(name, QString::fromLatin1(c.name).toLower());
        EXPECT_EQ(CStageCommandExecutor::agentVersionText(name).toStdString(), c.version);
        EXPECT_TRUE(logged(QStringLiteral("product version is %1").arg(c.version)));
        EXPECT_EQ(logged(QStringLiteral("Available KIV component is %1").arg(name)), c.newer);
    }
    // The flag is never cleared.
    QString other = QStringLiteral("abc.rpm");
    bool agent = true;
    EXPECT_FALSE(executor().isNewerAgentPackage(path("staging"), other, agent));
    EXPECT_TRUE(agent);

    // The first agent package of the list decides; records without a
    // usable name are passed over.
    struct Find {
        const char *name;
        HIntentList list;
        bool result;
        const char *agentFile;
    };
    // A record with neither "filename" nor "InstallComponent" must be skipped without ending the
    // search.
    HSharedPtr nameless(new CHIntent);
    nameless->setString(QStringLiteral("name"), QStringLiteral("no file"));
    // In the second case 6.6.0-1 comes first and is older, so the result is false although 6.8.0-1
    // follows. The name is handed back in its own letter case, unlike the one
    // isNewerAgentPackage() changes. A name with a path part is not considered at all, even with a
    // newer version.
    const Find finds[] = {
        {"none", {needed("abc-1.0.rpm"), nameless}, false, ""},
        {"first agent only",
         {needed("abc-1.0.rpm"), needed("KIV-6.6.0-1.linux.x86_64.rpm"),
          needed("kiv-6.8.0-1.linux.x86_64.rpm")},
         false,
         "KIV-6.6.0-1.linux.x86_64.rpm"},
        {"install set",
         {needed("kiv-6.8.0-1.linux.x86_64.rpm", "InstallComponent")},
         true,
         "kiv-6.8.0-1.linux.x86_64.rpm"},
        {"not a plain name", {needed("../kiv-6.8.0-1.linux.x86_64.rpm")}, false, ""},
    };
    for (const Find &f : finds) {
        SCOPED_TRACE(f.name);
        QString agentFile;
        EXPECT_EQ(executor().findAgentPackage(f.list, path("staging"), agentFile), f.result);
        EXPECT_EQ(agentFile.toStdString(), f.agentFile);
    }
    EXPECT_EQ(levelOf(QStringLiteral("Ignoring component name [../kiv-6.8.0-1")), "[WARN]");
}

// Covers the whole decision: find the agent package, keep it if it is newer, otherwise withdraw
// its record and its file, and store the answer as "IsSelfUpdate".
TEST_F(ApplicabilityTest, SelectAgentPackage)
{
    installAgent12();
    // "../x/kiv-1.rpm" seen from a staging directory leads to this directory. The files really
    // exist, so a deletion through the path would be noticed at the end of the test.
    const QString outsideDir = freshDir(QStringLiteral("x"));
    writeFile(outsideDir + "/kiv-1.rpm");
    writeFile(outsideDir + "/kiv-6.8.0-1.rpm");
    writeFile(path("target.rpm"));

    struct Case {
        const char *name;
        // Empty means that the agent package has to be found in the list.
        QString agentFile;
        HIntentList list;
        QStringList files; // in the staging directory
        bool result;
        // Expected false only when no name was given and no newer agent was found; these are also
        // the cases that log kNotFound.
        bool ownKept;
        QStringList listAfter;
        QStringList filesAfter;
        bool refused; // the name or file is not a package file
    };
    // Older and newer than the 6.7.0-12 recorded by installAgent12().
    const QString older = QStringLiteral("kiv-6.6.0-1.linux.x86_64.rpm");
    const QString newer = QStringLiteral("kiv-6.8.0-1.linux.x86_64.rpm");
    // In the first case the older kiv file is in the directory but not in the list, so it stays:
    // the list is searched, not the directory. A refused path leaves list and files alone even
    // when its version, 6.8.0-1, would be newer. For a link the record leaves the list, but the
    // link itself stays in the directory.
    const Case cases[] = {
        {"no agent package",
         "",
         {needed("abc-1.0.rpm")},
         {"abc-1.0.rpm", "kiv-6.6.0-1.rpm"},
         false,
         false,
         {"abc-1.0.rpm"},
         {"abc-1.0.rpm", "kiv-6.6.0-1.rpm"},
         false},
        {"older agent withdrawn",
         "",
         {needed("abc-1.0.rpm"), needed(older)},
         {"abc-1.0.rpm", older},
         false,
         false,
         {"abc-1.0.rpm"},
         {"abc-1.0.rpm"},
         false},
        {"named older agent withdrawn without regard to case",
         older.toUpper(),
         {needed(older), needed("abc-1.0.rpm")},
         {older.toUpper(), "abc-1.0.rpm"},
         false,
         true,
         {"abc-1.0.rpm"},
         {"abc-1.0.rpm"},
         false},
        {"newer agent stays", "", {needed(newer)}, {newer}, true, true, {newer}, {newer}, false},
        {"install set",
         "",
         {needed(newer, "InstallComponent")},
         {newer},
         true,
         true,
         {newer},
         {newer},
         false},
        {"a name outside the staging directory",
         "../x/kiv-1.rpm",
         {needed("abc-1.0.rpm")},
         {"abc-1.0.rpm"},
         false,
         true,
         {"abc-1.0.rpm"},
         {"abc-1.0.rpm"},
         true},
        {"a newer agent named outside the staging directory",
         "../x/kiv-6.8.0-1.rpm",
         {needed("abc-1.0.rpm")},
         {"abc-1.0.rpm"},
         false,
         true,
         {"abc-1.0.rpm"},
         {"abc-1.0.rpm"},
         true},
        {"a link in the staging directory",
         "",
         {needed("kiv-6.7.0-1.rpm")},
         {},
         false,
         false,
         {},
         {"kiv-6.7.0-1.rpm"},
         true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CGlobal::resetSelfUpdateCheck();
        const QString staging = freshDir(QStringLiteral("staging%1").arg(++n));
        for (const QString &f : c.files)
            writeFile(staging + '/' + f);
        // The files of a case are regular ones, so the link has to be made separately.
        if (QLatin1String(c.name) == QLatin1String("a link in the staging directory"))
            ASSERT_EQ(symlink(QFile::encodeName(path("target.rpm")).constData(),
                              QFile::encodeName(staging + "/kiv-6.7.0-1.rpm").constData()),
                      0);
        // Set to true beforehand, so that a false afterwards proves the call wrote it through to
        // the emulator.
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", true), 0);
        const int notFound = loggedCount(QLatin1String(kNotFound));
        const int refusals = loggedCount(QStringLiteral("is not a package file in the staging"));

        // Both flags start as true, so a false result must come from the call.
        bool selfUpdate = true, ownKept = true;
        QString agentFile = c.agentFile;
        HIntentList list = c.list;
        EXPECT_EQ(executor().selectAgentPackage(selfUpdate, agentFile, list, staging, ownKept),
                  c.result);
        EXPECT_EQ(selfUpdate, c.result);
        EXPECT_EQ(ownKept, c.ownKept);
        EXPECT_EQ(resource(kProduct)["IsSelfUpdate"].asBool(), c.result);
        EXPECT_EQ(fileNames(list), c.listAfter);
        EXPECT_EQ(names(staging), sorted(c.filesAfter));
        EXPECT_EQ(loggedCount(QLatin1String(kNotFound)) - notFound,
                  (!c.result && c.agentFile.isEmpty()) ? 1 : 0);
        EXPECT_EQ(loggedCount(QStringLiteral("is not a package file in the staging")) - refusals,
                  c.refused ? 1 : 0);
    }
    // Neither the path outside the directory nor the link led to a deletion of what it points at.
    EXPECT_TRUE(exists(outsideDir + "/kiv-1.rpm"));
    EXPECT_TRUE(exists(outsideDir + "/kiv-6.8.0-1.rpm"));
    EXPECT_TRUE(exists(path("target.rpm")));
    EXPECT_EQ(levelOf(QLatin1String(kNotFound).trimmed()), "[INFO]");
    EXPECT_EQ(levelOf(QStringLiteral("Agent component name [../x/kiv-1.rpm] is not a package file "
                                     "in the staging directory")),
              "[ERROR]");
}

// A needed package keeps its file, its signatures and its "_conf" directory. Other packages lose
// theirs, and files of no such kind are left alone.
TEST_F(ApplicabilityTest, DeleteInapplicableComponents)
{
    const QString outsideDir = freshDir(QStringLiteral("outside"));
    writeFile(outsideDir + "/keep.txt");
    writeFile(path("target.rpm"));
    struct Case {
        const char *name;
        HIntentList list;
        QStringList files;
        QStringList dirs;
        QStringList after;
    };
    // abc-1.0.rpm has the stem "abc-1.0", which keeps abc-1.0.x86_64.compsig and abc-1.0_conf;
    // everything of xyz goes, while notes.txt and logs are of no package kind. Letter case does
    // not matter: TOOL.NQEXE keeps Tool_conf, and other_CONF is deleted. A needed "*" is not used
    // as a pattern, or it would have kept xyz.nqexe. With an empty list nothing is known to be
    // unneeded, so nothing goes.
    const Case cases[] = {
        {"a needed package keeps its files",
         {needed("abc-1.0.rpm")},
         {"abc-1.0.rpm", "abc-1.0.x86_64.compsig", "xyz.nqexe", "notes.txt", "xyz.x86_64.compsig"},
         {"abc-1.0_conf", "xyz_conf", "logs"},
         {"abc-1.0.rpm", "abc-1.0.x86_64.compsig", "abc-1.0_conf", "logs", "notes.txt"}},
        {"letter case and nqexe stems",
         {needed("TOOL.NQEXE"), needed("Abc-1.0.RPM", "InstallComponent")},
         {"tool.nqexe", "tool.x.compsig", "abc-1.0.rpm", "other.RPM"},
         {"Tool_conf", "other_CONF"},
         {"Tool_conf", "abc-1.0.rpm", "tool.nqexe", "tool.x.compsig"}},
        {"an empty list deletes nothing",
         {},
         {"xyz.nqexe", "a.rpm"},
         {"xyz_conf"},
         {"a.rpm", "xyz.nqexe", "xyz_conf"}},
        {"a name that is not plain is passed over",
         {needed("*"), needed("abc-1.0.rpm")},
         {"abc-1.0.rpm", "xyz.nqexe"},
         {},
         {"abc-1.0.rpm"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString staging = freshDir(QStringLiteral("staging%1").arg(++n));
        for (const QString &f : c.files)
            writeFile(staging + '/' + f);
        for (const QString &d : c.dirs) {
            // A nested directory with a file in it, so that only a recursive removal succeeds.
            ASSERT_TRUE(QDir().mkpath(staging + '/' + d + "/sub"));
            writeFile(staging + '/' + d + "/sub/file");
        }
        const int failures = loggedCount(QStringLiteral("Unable to delete"));
        EXPECT_EQ(executor().deleteInapplicableComponents(staging, c.list), 0);
        EXPECT_EQ(names(staging), sorted(c.after));
        EXPECT_EQ(loggedCount(QStringLiteral("Unable to delete")), failures);
    }

    // Links go as links; what they point at stays.
    const QString staging = freshDir(QStringLiteral("links"));
    writeFile(staging + "/abc-1.0.rpm");
    // One link to a file and one to a directory. A recursive removal that followed old_conf would
    // delete keep.txt.
    ASSERT_EQ(symlink(QFile::encodeName(path("target.rpm")).constData(),
                      QFile::encodeName(staging + "/old.rpm").constData()),
              0);
    ASSERT_EQ(symlink(QFile::encodeName(outsideDir).constData(),
                      QFile::encodeName(staging + "/old_conf").constData()),
              0);
    EXPECT_EQ(executor().deleteInapplicableComponents(staging, {needed("abc-1.0.rpm")}), 0);
    EXPECT_EQ(names(staging), QStringList{"abc-1.0.rpm"});
    EXPECT_TRUE(exists(path("target.rpm")));
    EXPECT_TRUE(exists(outsideDir + "/keep.txt"));
}

// A read-only mount makes the deletions fail, which permission bits would not do for a privileged
// user.
TEST_F(ApplicabilityTest, FailedRemovalsAreReported)
{
    const QString staging = freshDir(QStringLiteral("readonly"));
    writeFile(staging + "/abc-1.0.rpm");
    writeFile(staging + "/xyz.nqexe");
    ASSERT_TRUE(QDir().mkpath(staging + "/xyz_conf/sub"));
    writeFile(staging + "/xyz_conf/sub/file");
    const QByteArray native = QFile::encodeName(staging);
    // Two calls are needed: Linux ignores the read-only flag when a bind mount is made and applies
    // it only on the remount.
    ASSERT_EQ(mount(native.constData(), native.constData(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(
        mount(nullptr, native.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    // The result is kept and the mount released before the checks, so that a failing check cannot
    // leave the directory read-only for the clean-up.
    const int result = executor().deleteInapplicableComponents(staging, {needed("abc-1.0.rpm")});
    EXPECT_EQ(umount(native.constData()), 0);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(logged(QStringLiteral("Unable to delete component %1/xyz.nqexe").arg(staging)));
    EXPECT_TRUE(logged(QStringLiteral("Unable to delete folder %1/xyz_conf").arg(staging)));
    EXPECT_EQ(levelOf(QStringLiteral("Unable to delete component")), "[INFO]");
    // Both removals were tried and logged: a failure on the package does not stop the work on the
    // folder.
    EXPECT_EQ(names(staging), (QStringList{"abc-1.0.rpm", "xyz.nqexe", "xyz_conf"}));

    // Writable again: the same call removes them and succeeds.
    EXPECT_EQ(executor().deleteInapplicableComponents(staging, {needed("abc-1.0.rpm")}), 0);
    EXPECT_EQ(names(staging), QStringList{"abc-1.0.rpm"});
}

} // namespace
