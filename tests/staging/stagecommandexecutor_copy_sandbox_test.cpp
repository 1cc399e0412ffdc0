// The stage's copies from a bundle tree into a staging directory on a
// tmpfs of fixed size, with the emulator behind the state interface:
// what lands in the staging directory, with which modes, and which
// outcome reaches the BMC's "Settings".
#include "app/staging/stagecommandexecutor.h"
#include "engines/verify/securityutilitylinux.h"
#include "stateinterfacefixture.h"

#include "global.h"
#include "messagekeys.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using namespace nstest;
using namespace statetest;

// 7,200,000 ms are two hours, the time a stage may take before its copies count as failed.
constexpr qint64 kBudgetMs = 7200000;

// Gives the identifier under which additional messages are listed. The main "MessageID" of
// "Settings" is compared with getMessageKey() instead.
QString registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id;
}

// Creates missing parent directories too, so a name like "a_conf/x.dat" builds its tree. The mode
// is set by chmod() after writing, because the umask would narrow a mode given at creation.
void writeFile(const QString &path, qint64 size = 4, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(QByteArray(int(size), 'x'));
    f.close();
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
}

// lstat() sees the link itself, so a copied link would be noticed even if it pointed nowhere.
bool exists(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Returns -1 for a missing file, so one comparison can check either a mode or an absence. The mask
// keeps the setuid bit: 04755 and 0755 are different results.
int modeOf(const QString &path)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// The display name is left out unless given, since a record may carry only its file name.
HSharedPtr needed(const QString &fileName, const QString &name = QString())
{
    HSharedPtr r(new CHIntent);
    r->setString(QStringLiteral("filename"), fileName);
    if (!name.isEmpty())
        r->setString(QStringLiteral("name"), name);
    return r;
}

// Directories are left out, and names are sorted with upper case first: BP1.xml comes before
// a.rpm.
QStringList filesIn(const QString &directory)
{
    return QDir(directory).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
}

// Gives each test a bundle directory as the source and a small tmpfs as the staging directory, so
// that free space is a known bound. Mounting needs the privileges of the sandbox.
class StageCopyTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // A static member that would carry the last message of one test into the next.
        CRestAdapter::m_lastOxaMessageId.clear();
        registerAgent();
        put(kAppliancePath, kValidServer);
        restart();
        ASSERT_TRUE(m_bundle.isValid() && m_root.isValid());
        m_p = m_bundle.path();
        m_s = m_root.path() + QStringLiteral("/staging");
        ASSERT_TRUE(QDir().mkpath(m_s));
        // One megabyte is small enough for a test to fill with ordinary files. The mount has its
        // own free space, which nothing else on the machine changes.
        ASSERT_EQ(
            ::mount("staging", QFile::encodeName(m_s).constData(), "tmpfs", 0, "size=1m,mode=0755"),
            0);
        // TearDown() also runs when SetUp() stops at a failed assertion; the flag keeps it from
        // unmounting what was never mounted.
        m_mounted = true;
        // The budget is measured from here; pastBudget() moves the clock relative to this start.
        CGlobal::m_stageTimer.start();
    }
    // The unmount has to precede the destruction of m_root, which deletes the tree around the
    // mount point. MNT_DETACH lets it succeed even while a file there is still open.
    void TearDown() override
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_s).constData(), MNT_DETACH);
        CRestAdapter::m_lastOxaMessageId.clear();
        StateInterfaceTest::TearDown();
    }

    // Unlike a shared member, each call builds a new executor, so no state passes between cases.
    // The security utility is null unless a test needs digest lists. The first two arguments are
    // true here; the console test passes false for both.
    std::unique_ptr<CStageCommandExecutor>
    executor(const QSharedPointer<CSecurityUtility> &security = {})
    {
        return std::make_unique<CStageCommandExecutor>(
            true, true, &adapter(), &state(), CCommandExecutorSharedPtr(), security, false, false);
    }
    // A bundle file the embedded test list names with its digest.
    void listedArchive()
    {
        // The file has to be the one from the build, because its content must match the listed
        // digest; bytes made by writeFile() would not.
        const QString source =
            qEnvironmentVariable("KIV_BUILD_DIR") + "/testset/listed/listed-archive.zip";
        ASSERT_TRUE(QFile::copy(source, m_p + "/listed-archive.zip")) << source.toStdString();
    }

    // The engine tree of a bundle: the top-level files and "x64".
    void engineTree(bool engine8)
    {
        // Writes each engine file twice, at the top and in "x64". The rest and blifdriver trees
        // are written for the older engine too, so that a test can show it leaves them out.
        const QStringList names = CStageCommandExecutor::engineFileNames(engine8);
        for (QString name : names) {
            // One entry of the list is a pattern and not a name. vrrux_b123.txt matches it: "vr"
            // for the first star, nothing for the second and "123" for the third.
            name.replace(QLatin1String("*rux*_b*.txt"), QLatin1String("vrrux_b123.txt"));
            writeFile(m_p + '/' + name);
            writeFile(m_p + "/x64/" + name);
        }
        for (const QString &name : CStageCommandExecutor::remainingEngineFileNames())
            writeFile(m_p + '/' + name);
        for (const QString &name : CStageCommandExecutor::restToolFileNames(true))
            writeFile(m_p + "/x64/rest/" + name);
        writeFile(m_p + "/x64/rest/lib/oxarest_blif.so");
        writeFile(m_p + "/x64/blifdriver/blif.ko");
    }

    std::string requestStatus() { return resource(kSettingsPath)["RequestStatus"].asString(); }
    std::string messageId() { return resource(kSettingsPath)["MessageID"].asString(); }
    // The additional entries as (id, arguments joined by "|").
    std::vector<std::pair<std::string, std::string>> additional()
    {
        // Entries without an identifier are skipped as unused. Two arguments "dir" and "5" come
        // out as "dir|5", so a test can compare one string.
        std::vector<std::pair<std::string, std::string>> list;
        const Json::Value settings = resource(kSettingsPath);
        for (const Json::Value &e : settings["AdditionalMessageIDs"]) {
            if (e["MessageID"].asString().empty())
                continue;
            std::string args;
            for (const Json::Value &a : e["MessageArgs"])
                args += (args.empty() ? "" : "|") + a.asString();
            list.emplace_back(e["MessageID"].asString(), args);
        }
        return list;
    }
    // The install set in the emulator's "Settings".
    void installSet(const std::vector<std::string> &names)
    {
        // The whole resource is read, changed and put back, so the other members of "Settings"
        // stay as they are.
        Json::Value settings = resource(kSettingsPath);
        Json::Value set(Json::arrayValue);
        for (const std::string &n : names) {
            Json::Value r;
            r["InstallComponent"] = n;
            set.append(r);
        }
        settings["InstallSet"] = set;
        put(kSettingsPath, Json::writeString(Json::StreamWriterBuilder(), settings));
    }
    // The request back at "Staging" in the emulator.
    void staging()
    {
        // A finished case leaves "Activated" or "StageFailed" behind; the next one has to begin
        // from "Staging" for its own outcome to show.
        Json::Value settings = resource(kSettingsPath);
        settings["RequestStatus"] = "Staging";
        put(kSettingsPath, Json::writeString(Json::StreamWriterBuilder(), settings));
    }
    // Moves the fixture's clock to one millisecond beyond the budget, without waiting. Start
    // m_stageTimer before calling this, or the time will not count as elapsed.
    void pastBudget() { m_time.m_monotonic += kBudgetMs + 1; }

    // Holds the bundle tree.
    QTemporaryDir m_bundle;
    // Holds the mount point, and beside it files that a name with "../" would reach from the
    // staging directory.
    QTemporaryDir m_root;
    // The bundle directory, from which the stage copies.
    QString m_p;
    // The staging directory: the mounted tmpfs, to be emptied between cases but not removed.
    QString m_s;
    bool m_mounted = false;
};

// Runs the two engine copies in sequence over a tree with a link and a setuid file in it, and
// checks which parts land for each engine and with which modes.
TEST_F(StageCopyTest, EngineFiles)
{
    struct Case {
        const char *name;
        bool engine8;
        bool signatures;
        bool withRest;
        bool topLevelMissing;
        bool overBudget;
        int result;
        const char *state; // empty: "Settings" untouched by the copy
    };
    // Only engine 8 requires x64/rest: without it the copy gives 45 and writes "StageFailed"
    // itself. The other failures give 1 and leave "Settings" to the caller. A copy that succeeds
    // too late counts as a failure as well.
    const Case cases[] = {
        {"older engine ignores rest and blifdriver", false, false, true, false, false, 0, ""},
        {"engine 8 with its signatures", true, true, true, false, false, 0, ""},
        {"engine 8 without x64/rest", true, false, false, false, false, 45, "StageFailed"},
        {"a failed top-level copy", false, false, true, true, false, 1, ""},
        {"success past the budget counts as failed", false, false, true, false, true, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_p).removeRecursively();
        QDir().mkpath(m_p);
        // The staging directory is a mount point, so its entries are removed one by one. The casts
        // give both branches of the conditional the same type.
        for (const QString &f : QDir(m_s).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            QFileInfo(m_s + '/' + f).isDir() ? (void)QDir(m_s + '/' + f).removeRecursively()
                                             : (void)QFile::remove(m_s + '/' + f);
        engineTree(c.engine8);
        // Hostile entries: a link to a system directory and a setuid file.
        ASSERT_EQ(symlink("/etc", QFile::encodeName(m_p + "/x64/evil").constData()), 0);
        writeFile(m_p + "/x64/vroncfg", 4, 04755);
        if (!c.withRest)
            QDir(m_p + "/x64/rest").removeRecursively();
        if (c.signatures) {
            // Modes unlike those of the engine files, so the checks below can show that signatures
            // keep theirs.
            writeFile(m_p + "/assets/signature/rux_linux64.hash", 4, 0640);
            writeFile(m_p + "/assets/signature/rux_linux64.compsig", 4, 0600);
            writeFile(m_p + "/assets/signature/rux_aggr_linux64.hash", 4, 0640);
            writeFile(m_p + "/assets/signature/rux_aggr_linux64.compsig", 4, 0600);
        }
        const QStringList engineFiles = CStageCommandExecutor::engineFileNames(c.engine8);
        // Restarted for each case, since an earlier one may have moved the clock past the budget.
        CGlobal::m_stageTimer.start();
        const QString before = m_log.text();
        auto e = executor();
        int result = 0;
        if (c.topLevelMissing) {
            // The copier fails when its source directory is missing.
            result = e->copyEngineFiles(m_p + "/absent", m_s, c.engine8, engineFiles,
                                        CStageCommandExecutor::restToolFileNames(c.engine8));
        } else {
            if (c.overBudget)
                pastBudget();
            result = e->copyEngineFiles(m_p, m_s, c.engine8, engineFiles,
                                        CStageCommandExecutor::restToolFileNames(c.engine8));
            // The second copy runs only after the first succeeded.
            if (result == 0)
                result = e->copyRemainingEngineFiles(
                    m_p, m_s, c.engine8, CStageCommandExecutor::remainingEngineFileNames());
        }
        EXPECT_EQ(result, c.result);
        const QString log = m_log.text().mid(before.size());
        if (*c.state) {
            EXPECT_EQ(requestStatus(), c.state);
            EXPECT_EQ(messageId(), getMessageKey(45).toStdString());
        }
        // These cases end early, so the tree is not examined. When the top level fails, "x64" must
        // not exist: the top level is copied first and its failure ends the work.
        if (c.topLevelMissing || c.overBudget) {
            EXPECT_FALSE(log.contains("Elapsed time")) << log.toStdString();
            if (c.topLevelMissing)
                EXPECT_FALSE(exists(m_s + "/x64"));
            continue;
        }
        // The engine files in S and in S/x64: owner-executable, no setuid.
        for (const QString &dir : {m_s, m_s + "/x64"}) {
            EXPECT_TRUE(exists(dir + "/vroncfg"));
            EXPECT_EQ(modeOf(dir + "/gatherlogs.sh"), 0744);
        }
        EXPECT_EQ(modeOf(m_s + "/x64/vroncfg"), 0755);
        EXPECT_FALSE(exists(m_s + "/x64/evil"));
        EXPECT_TRUE(exists(m_s + "/vrrux_b123.txt"));
        EXPECT_EQ(exists(m_s + "/x64/rest/oxarest"), c.engine8 && c.withRest);
        EXPECT_EQ(modeOf(m_s + "/x64/rest/lib/oxarest_blif.so"),
                  c.engine8 && c.withRest ? 0744 : -1);
        EXPECT_EQ(exists(m_s + "/x64/blifdriver/blif.ko"), c.engine8 && c.withRest);
        // This file comes with copyRemainingEngineFiles(), which is skipped after the 45 of the
        // case without x64/rest. That is why withRest decides here for both engines.
        EXPECT_EQ(exists(m_s + "/nupa_en.qm"), c.withRest);
        // Signatures are taken out of assets/signature and placed directly in the staging
        // directory with their modes unchanged; no "assets" directory is made.
        EXPECT_EQ(modeOf(m_s + "/rux_linux64.hash"), c.signatures ? 0640 : -1);
        EXPECT_EQ(modeOf(m_s + "/rux_aggr_linux64.compsig"), c.signatures ? 0600 : -1);
        EXPECT_FALSE(exists(m_s + "/assets"));
    }
}

// Of seven entries two packages are copied. A.RPM repeats a.rpm in another letter case, and "*",
// "../x.rpm", "a/b.rpm" and the empty name are not plain file names. c.rpm stays behind, which
// shows that "*" is not expanded.
TEST_F(StageCopyTest, PreCopyInstallSetTakesPlainNamesOnce)
{
    writeFile(m_p + "/a.rpm");
    writeFile(m_p + "/b.nqexe");
    writeFile(m_p + "/c.rpm");
    writeFile(m_p + "/bp0001.xml");
    // Both path names lead to real files, so their absence from the staging directory comes from
    // the refusal and not from a failed copy.
    writeFile(m_p + "/a/b.rpm");
    writeFile(m_root.path() + "/x.rpm");
    installSet({"a.rpm", "A.RPM", "b.nqexe", "*", "../x.rpm", "a/b.rpm", ""});
    HIntentList neededList;
    bool nothing = false;
    EXPECT_EQ(executor()->preCopyPackages(m_p, m_s, neededList, {}, true, false, nothing), 34);
    EXPECT_FALSE(nothing);
    EXPECT_EQ(filesIn(m_s), QStringList({"a.rpm", "b.nqexe", "bp0001.xml"}));
    EXPECT_FALSE(exists(m_s + "/x.rpm"));
    const QString log = m_log.text();
    for (const char *bad : {"[*]", "[../x.rpm]", "[a/b.rpm]", "[]"})
        EXPECT_TRUE(log.contains(QStringLiteral("Ignoring component name %1: not a plain file name")
                                     .arg(QLatin1String(bad))))
            << bad;
    EXPECT_TRUE(log.contains("There are 7 components in the install set."));
    // The needed list keeps every record of the install set in its order, including the refused
    // and repeated ones, so b.nqexe is still third.
    ASSERT_EQ(neededList.size(), 7);
    bool ok = false;
    EXPECT_EQ(neededList.at(2)->getString("InstallComponent", ok), "b.nqexe");
}

// If the install set cannot be read, the stage must fail and not take the set for empty, which
// would look like nothing to do.
TEST_F(StageCopyTest, PreCopyRefusedSettingsReadFailsTheStage)
{
    writeFile(m_p + "/a.rpm");
    writeFile(m_p + "/bp0001.xml");
    // Every try of the read is refused; the state write after it goes through.
    fail("GET", kSettingsPath, 500, "{}", CRestAdapter::MAX_ATTEMPTS);
    HIntentList neededList;
    bool nothing = false;
    const int result = executor()->preCopyPackages(m_p, m_s, neededList, {}, true, true, nothing);
    // A count of 0 ends the refusals before the checks read "Settings".
    fail("GET", kSettingsPath, 500, "{}", 0);
    EXPECT_EQ(result, 45);
    EXPECT_FALSE(nothing);
    EXPECT_EQ(requestStatus(), "StageFailed");
    EXPECT_EQ(messageId(), getMessageKey(45).toStdString());
    // Not even the bundle description is there: the install set is read before anything is copied.
    EXPECT_TRUE(filesIn(m_s).isEmpty());
}

// Without a direct install set the names come from the self-discovery list or, when that is empty,
// from the bundle by the engine's own rule.
TEST_F(StageCopyTest, PreCopyNameSources)
{
    struct Case {
        const char *name;
        QStringList present;
        QStringList selfDiscovery;
        bool engine8;
        // The return value is 34 both with and without something to stage, so a caller has to look
        // at the "nothing" flag to tell them apart.
        QStringList staged; // empty: nothing to stage, "Activated"
        QStringList refused = {};
    };
    // From a self-discovery list only the names present in the bundle are taken: gone.rpm is
    // dropped and a.rpm still goes. With an empty list engine 8 takes the rpm packages but not
    // one.nqexe. The bundle description is in every case's bundle, yet it is copied only together
    // with at least one package.
    const Case cases[] = {
        {"self discovery names partly absent",
         {"a.rpm", "b.rpm"},
         {"a.rpm", "gone.rpm"},
         true,
         {"a.rpm", "bp1.xml"}},
        {"self discovery names all absent", {"a.rpm"}, {"gone.rpm"}, true, {}},
        {"older engine, neither rpm nor default names", {"other.nqexe", "x.txt"}, {}, false, {}},
        {"engine 8 with only nqexe packages", {"one.nqexe"}, {}, true, {}},
        {"default set takes rpm packages", {"a.rpm", "one.nqexe"}, {}, true, {"a.rpm", "bp1.xml"}},
        // Names rpm would read as its own syntax are refused from a
        // pattern or the bundle's list as from an install set.
        {"default set refuses names rpm reinterprets",
         {"a.rpm", "{x,good}.rpm", "-dash.rpm", "b lank.rpm", "q'uote.rpm", "t~ilde.rpm"},
         {},
         true,
         {"a.rpm", "bp1.xml"},
         {"{x,good}.rpm", "-dash.rpm", "b lank.rpm", "q'uote.rpm", "t~ilde.rpm"}},
        {"self discovery list refuses them too",
         {"a.rpm", "-dash.rpm", "{x,good}.rpm"},
         {"a.rpm", "-dash.rpm", "{x,good}.rpm"},
         false,
         {"a.rpm", "bp1.xml"},
         {"-dash.rpm", "{x,good}.rpm"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_p).removeRecursively();
        QDir().mkpath(m_p);
        // A copy does not replace an existing file, so what the last case staged has to go first.
        for (const QString &f : filesIn(m_s))
            QFile::remove(m_s + '/' + f);
        // The case before may have ended in "Activated", which would hide whether this one writes
        // it.
        staging();
        for (const QString &f : c.present)
            writeFile(m_p + '/' + f);
        writeFile(m_p + "/bp1.xml");
        HIntentList neededList;
        bool nothing = false;
        EXPECT_EQ(executor()->preCopyPackages(m_p, m_s, neededList, c.selfDiscovery, false,
                                              c.engine8, nothing),
                  34);
        EXPECT_EQ(nothing, c.staged.isEmpty());
        if (c.staged.isEmpty()) {
            EXPECT_EQ(requestStatus(), "Activated");
            EXPECT_EQ(messageId(), getMessageKey(34).toStdString());
            EXPECT_TRUE(filesIn(m_s).isEmpty());
        } else {
            EXPECT_EQ(filesIn(m_s), c.staged);
        }
        for (const QString &name : c.refused)
            EXPECT_TRUE(m_log.text().contains(
                QStringLiteral("Ignoring component name [%1]: not a plain file name").arg(name)))
                << name.toStdString();
    }
}

// With an empty self-discovery list the older engine goes by a list of names built into the
// program. The first of them is enough here; a package outside the list must stay behind.
TEST_F(StageCopyTest, PreCopyOlderEngineTakesTheDefaultNamesPresent)
{
    // The list is optional in a build, so the test is skipped and not failed without it.
    QFile resource(QStringLiteral(":/defaultpackages.txt"));
    if (!resource.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "the build embeds no default package names";
    const QString first = QString::fromUtf8(resource.readLine()).trimmed();
    ASSERT_FALSE(first.isEmpty());
    writeFile(m_p + '/' + first);
    writeFile(m_p + "/unlisted.nqexe");
    writeFile(m_p + "/bp1.xml");
    HIntentList neededList;
    bool nothing = false;
    EXPECT_EQ(executor()->preCopyPackages(m_p, m_s, neededList, {}, false, false, nothing), 34);
    EXPECT_FALSE(nothing);
    EXPECT_TRUE(exists(m_s + '/' + first));
    EXPECT_FALSE(exists(m_s + "/unlisted.nqexe"));
}

// The requirement is twice the size of the files. At extra 0 they add up to half the free space,
// freeBytes / 2 - 100 + 100, so the requirement equals the free space and passes. At extra 1 it is
// freeBytes + 2 and fails.
TEST_F(StageCopyTest, PreCopyDiskSpaceAtItsBound)
{
    quint64 freeBytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(m_s, freeBytes));
    // Keeps the size computed for big.rpm above zero.
    ASSERT_GT(freeBytes, 4096u);
    for (const quint64 extra : {quint64(0), quint64(1)}) {
        SCOPED_TRACE(extra);
        staging();
        writeFile(m_p + "/big.rpm", qint64(freeBytes / 2 - 100 + extra));
        writeFile(m_p + "/small.rpm", 100);
        // An empty description, so that it does not add to the sum.
        writeFile(m_p + "/bp1.xml", 0);
        HIntentList neededList;
        bool nothing = false;
        const int result = executor()->preCopyPackages(
            m_p, m_s, neededList, {"big.rpm", "small.rpm"}, false, true, nothing);
        if (extra == 0) {
            EXPECT_EQ(result, 34);
            EXPECT_EQ(filesIn(m_s), QStringList({"big.rpm", "bp1.xml", "small.rpm"}));
            // Gives the space back, so that freeBytes is still right for the second round.
            for (const QString &f : filesIn(m_s))
                QFile::remove(m_s + '/' + f);
        } else {
            EXPECT_EQ(result, 38);
            EXPECT_EQ(requestStatus(), "StageFailed");
            const auto entries = additional();
            ASSERT_FALSE(entries.empty());
            // The newest entry is the last one. It names the staging directory and the bytes
            // required, not the bytes free.
            EXPECT_EQ(entries.back().first, registryId(39).toStdString());
            EXPECT_EQ(entries.back().second,
                      (m_s + '|' + QString::number(freeBytes + 2)).toStdString());
            EXPECT_TRUE(filesIn(m_s).isEmpty());
        }
    }
}

// Configuration trees are copied whole, whether or not a package of that stem exists. Signature
// files follow only in the round with an install set and engine 8.
TEST_F(StageCopyTest, PreCopyConfigurationAndSignatures)
{
    writeFile(m_p + "/abc-1.0.rpm");
    writeFile(m_p + "/abc-1.0.x86.compsig");
    writeFile(m_p + "/bp1.xml");
    writeFile(m_p + "/abc-1.0_conf/kiv_cfg.dat");
    // There is no package named orphan, and the file lies two levels deep.
    writeFile(m_p + "/orphan_conf/deep/file.dat");
    for (const bool directEngine8 : {false, true}) {
        SCOPED_TRACE(directEngine8);
        QDir(m_s).removeRecursively();
        for (const QString &f : QDir(m_s).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            QFileInfo(m_s + '/' + f).isDir() ? (void)QDir(m_s + '/' + f).removeRecursively()
                                             : (void)QFile::remove(m_s + '/' + f);
        if (directEngine8)
            installSet({"abc-1.0.rpm"});
        HIntentList neededList;
        bool nothing = false;
        EXPECT_EQ(executor()->preCopyPackages(m_p, m_s, neededList, {"abc-1.0.rpm"}, directEngine8,
                                              directEngine8, nothing),
                  34);
        EXPECT_TRUE(exists(m_s + "/abc-1.0_conf/kiv_cfg.dat"));
        EXPECT_TRUE(exists(m_s + "/orphan_conf/deep/file.dat"));
        EXPECT_EQ(exists(m_s + "/abc-1.0.x86.compsig"), directEngine8);
    }
}

// The same failed copy is reported in two ways: 45 within the budget, 55 once the time is used up.
TEST_F(StageCopyTest, PreCopyFailedPastTheBudgetTimesOut)
{
    writeFile(m_p + "/a.rpm");
    writeFile(m_p + "/bp1.xml");
    // A copy never lands over an existing file: the pre-copy fails.
    writeFile(m_s + "/a.rpm");
    struct Case {
        bool overBudget;
        int result;
        const char *message;
    } const cases[] = {
        {false, 45,
         "Components could not be copied to staging directory/swpackages; Staging Failed"},
        {true, 55, "Components could not be copied in the alloted time for staging"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        // The timer is restarted before the clock is moved, so the elapsed time is counted from
        // this case alone.
        CGlobal::m_stageTimer.start();
        if (c.overBudget)
            pastBudget();
        HIntentList neededList;
        bool nothing = false;
        EXPECT_EQ(
            executor()->preCopyPackages(m_p, m_s, neededList, {"a.rpm"}, false, true, nothing),
            c.result);
        EXPECT_EQ(requestStatus(), "StageFailed");
        EXPECT_EQ(messageId(), getMessageKey(c.result).toStdString());
        EXPECT_TRUE(m_log.text().contains("Copying failed"));
        // The description was copied in spite of the failure. Left in place, it would be a second
        // existing file in the way of the next round.
        QFile::remove(m_s + "/bp1.xml");
    }
}

// a.rpm is copied with its signature and its configuration, b.rpm is missing and ends the loop,
// and c.rpm is never reached. The description is still copied after the failure; its name matches
// in any letter case, and of the two present only BP1.xml is taken.
TEST_F(StageCopyTest, StagePackagesStopsAtAMissingPackage)
{
    writeFile(m_p + "/a.rpm");
    writeFile(m_p + "/a.sig.compsig");
    writeFile(m_p + "/a_conf/x.dat");
    writeFile(m_p + "/c.rpm");
    writeFile(m_p + "/c.compsig");
    writeFile(m_p + "/bp2.xml");
    writeFile(m_p + "/BP1.xml");
    HIntentList list{needed("a.rpm", "Alpha"), needed("b.rpm"), needed("c.rpm")};
    bool selfUpdate = false;
    bool kept = true;
    // Drops pauses recorded during the set-up, so that the 10 seconds found below belong to this
    // call.
    m_time.m_sleeps.clear();
    EXPECT_EQ(executor()->stagePackages(list, m_s, m_p, QString(), selfUpdate, kept), 1);
    EXPECT_EQ(filesIn(m_s), QStringList({"BP1.xml", "a.rpm", "a.sig.compsig"}));
    EXPECT_TRUE(exists(m_s + "/a_conf/x.dat"));
    // A failed copy does not take records out of the list.
    EXPECT_EQ(list.size(), 3);
    const auto entries = additional();
    ASSERT_FALSE(entries.empty());
    // Message 121 names what was staged up to the failure, which is a.rpm alone.
    EXPECT_EQ(entries.front(), std::make_pair(registryId(121).toStdString(), std::string("a.rpm")));
    // The copier's three tries of the missing package do not pause
    // (the file is not there); the 10 s wait is recorded.
    const std::vector<long> sleeps = sleepsMs();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 10000L), sleeps.end());
}

// Looks at the result, the files and message 121, which lists the staged packages joined by
// commas.
TEST_F(StageCopyTest, StagePackagesOutcomes)
{
    struct Case {
        const char *name;
        QStringList present;
        QStringList neededNames;
        QStringList alreadyInS;
        int result;
        // Empty means that message 121 must not appear at all.
        const char *granular;
        QStringList staged;
    };
    // The agent's file is copied, but without self-update its signature and configuration stay
    // behind and message 121 leaves it out. A package already in the staging directory fails with
    // 1. Without a bundle description the result is 45, although a.rpm was staged and is reported.
    const Case cases[] = {
        {"two packages joined",
         {"a.rpm", "b.rpm", "bp1.xml"},
         {"a.rpm", "b.rpm"},
         {},
         0,
         "a.rpm,b.rpm",
         {"a.rpm", "b.rpm", "bp1.xml"}},
        {"agent package without self-update: copied, not staged",
         {"kiv-6.7.1-1.x86_64.rpm", "kiv-6.7.1-1.x86_64.compsig", "kiv-6.7.1-1.x86_64_conf/c",
          "a.rpm", "bp1.xml"},
         {"kiv-6.7.1-1.x86_64.rpm", "a.rpm"},
         {},
         0,
         "a.rpm",
         {"a.rpm", "bp1.xml", "kiv-6.7.1-1.x86_64.rpm"}},
        {"a package already in S", {"a.rpm", "bp1.xml"}, {"a.rpm"}, {"a.rpm"}, 1, "", {}},
        {"no bundle description", {"a.rpm"}, {"a.rpm"}, {}, 45, "a.rpm", {"a.rpm"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_p).removeRecursively();
        QDir().mkpath(m_p);
        for (const QString &f : QDir(m_s).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            QFileInfo(m_s + '/' + f).isDir() ? (void)QDir(m_s + '/' + f).removeRecursively()
                                             : (void)QFile::remove(m_s + '/' + f);
        // The entries add up over the cases, and the check below reads the first one.
        ASSERT_EQ(state().restInterface()->clearAdditionalMessageIds(false), 0);
        for (const QString &f : c.present)
            writeFile(m_p + '/' + f);
        for (const QString &f : c.alreadyInS)
            writeFile(m_s + '/' + f);
        HIntentList list;
        for (const QString &n : c.neededNames)
            list << needed(n);
        // Self-update is off in every case, so a package that matches the agent file name given to
        // the call gets the reduced treatment.
        bool selfUpdate = false;
        bool kept = true;
        EXPECT_EQ(executor()->stagePackages(
                      list, m_s, m_p, QStringLiteral("kiv-6.7.1-1.x86_64.rpm"), selfUpdate, kept),
                  c.result);
        if (!c.staged.isEmpty())
            EXPECT_EQ(filesIn(m_s), c.staged);
        EXPECT_FALSE(exists(m_s + "/kiv-6.7.1-1.x86_64.compsig"));
        EXPECT_FALSE(exists(m_s + "/kiv-6.7.1-1.x86_64_conf"));
        const auto entries = additional();
        if (*c.granular) {
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries.front(),
                      std::make_pair(registryId(121).toStdString(), std::string(c.granular)));
        } else {
            for (const auto &e : entries)
                EXPECT_NE(e.first, registryId(121).toStdString());
        }
    }
}

// The copies an operator waits for are announced on the console with what
// they copy; a copy refused for room announces nothing.
TEST_F(StageCopyTest, ConsoleAnnouncesTheCopiesAndThePause)
{
    // huge.rpm gets this size. Since twice the size is required, it does not fit even into the
    // empty directory.
    quint64 freeBytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(m_s, freeBytes));
    const std::string pause = "Waiting 10 seconds before copying the bundle description...\n";
    struct Case {
        const char *name;
        QStringList present;
        QStringList neededNames; // empty: the pre-copy of the install set
        std::string shown;
    };
    const Case cases[] = {
        {"one package",
         {"a.rpm", "bp1.xml"},
         {"a.rpm"},
         "Copying 1 component to the staging directory...\nStaging a.rpm\n" + pause},
        {"two packages",
         {"a.rpm", "b.nqexe", "bp1.xml"},
         {"a.rpm", "b.nqexe"},
         "Copying 2 components to the staging directory...\nStaging a.rpm\nStaging b.nqexe\n" +
             pause},
        {"no room", {"huge.rpm", "bp1.xml"}, {"huge.rpm"}, ""},
        {"pre-copy",
         {"a.rpm", "b.nqexe", "c.rpm", "bp1.xml"},
         {},
         "Copying 2 components to the staging directory...\n"},
        {"pre-copy without room", {"huge.rpm", "bp1.xml"}, {}, ""},
    };
    // One set serves both pre-copy cases, and only names present in the bundle are counted: a.rpm
    // and b.nqexe give 2, with huge.rpm absent. c.rpm is in the bundle but not in the set.
    installSet({"a.rpm", "b.nqexe", "huge.rpm"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_p).removeRecursively();
        for (const QString &f : filesIn(m_s))
            QFile::remove(m_s + '/' + f);
        for (const QString &f : c.present)
            writeFile(m_p + '/' + f, f == "huge.rpm" ? qint64(freeBytes) : 4);
        // Built here and not by executor(), whose first two arguments are true.
        CStageCommandExecutor e(false, false, &adapter(), &state(), CCommandExecutorSharedPtr(),
                                QSharedPointer<CSecurityUtility>(), false, false);
        testing::internal::CaptureStdout();
        if (c.neededNames.isEmpty()) {
            HIntentList list;
            bool nothing = false;
            (void)e.preCopyPackages(m_p, m_s, list, {}, true, true, nothing);
        } else {
            HIntentList list;
            for (const QString &n : c.neededNames)
                list << needed(n);
            bool selfUpdate = false;
            bool kept = true;
            (void)e.stagePackages(list, m_s, m_p, QString(), selfUpdate, kept);
        }
        // Pushes out what is still buffered, so that the captured text is complete.
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.shown.empty()) {
            EXPECT_EQ(out.find("Copying"), std::string::npos) << out;
            EXPECT_EQ(out.find("Waiting"), std::string::npos) << out;
        } else {
            // The expected text is searched as one piece, so the order of the lines and the
            // absence of others between them are checked too.
            EXPECT_NE(out.find(c.shown), std::string::npos) << out;
        }
    }
}

// A needed component of no signed kind stays only when a digest list names
// it; the rest are removed and leave the needed list.
TEST_F(StageCopyTest, OtherKindsStayOnlyWhenAListNamesThem)
{
    listedArchive();
    writeFile(m_p + "/unlisted.zip");
    writeFile(m_p + "/tool.bin");
    writeFile(m_p + "/a.rpm");
    writeFile(m_p + "/bp1.xml");
    // A real utility is needed, because the digest lists are consulted through it.
    const QSharedPointer<CSecurityUtility> security(new CSecurityUtilityLinux);
    {
        SCOPED_TRACE("stage copy");
        HIntentList list{needed("listed-archive.zip"), needed("unlisted.zip"), needed("tool.bin"),
                         needed("a.rpm")};
        bool selfUpdate = false;
        bool kept = true;
        // The call succeeds although two components are dropped: one that no list names is left
        // out, it does not fail the stage.
        EXPECT_EQ(executor(security)->stagePackages(list, m_s, m_p, QString(), selfUpdate, kept),
                  0);
        EXPECT_EQ(filesIn(m_s), QStringList({"a.rpm", "bp1.xml", "listed-archive.zip"}));
        // The list is shortened in place, so later steps see only what was staged.
        ASSERT_EQ(list.size(), 2);
        bool ok = false;
        EXPECT_EQ(list.at(0)->getString("filename", ok), "listed-archive.zip");
        for (const char *name : {"unlisted.zip", "tool.bin"})
            EXPECT_TRUE(m_log.text().contains(
                QStringLiteral("Component %1 is named by no digest list; it is not staged")
                    .arg(QLatin1String(name))))
                << name;
    }
    // The second half copies the same names and would fail on existing files.
    for (const QString &f : filesIn(m_s))
        QFile::remove(m_s + '/' + f);
    {
        SCOPED_TRACE("pre-copy of an install set");
        installSet({"listed-archive.zip", "unlisted.zip", "a.rpm"});
        HIntentList neededList;
        bool nothing = false;
        EXPECT_EQ(
            executor(security)->preCopyPackages(m_p, m_s, neededList, {}, true, false, nothing),
            34);
        EXPECT_EQ(filesIn(m_s), QStringList({"a.rpm", "bp1.xml", "listed-archive.zip"}));
        EXPECT_EQ(neededList.size(), 2);
    }
}

// Nothing staged can be changed by anyone but its owner, whatever modes
// the bundle gave it.
TEST_F(StageCopyTest, StagedFilesLoseGroupAndOtherWrite)
{
    writeFile(m_p + "/a.rpm", 4, 0666);
    writeFile(m_p + "/a_conf/kiv_cfg.dat", 4, 0666);
    // The directory was made under the umask, so it needs its wide mode set explicitly.
    ASSERT_EQ(chmod(QFile::encodeName(m_p + "/a_conf").constData(), 0777), 0);
    writeFile(m_p + "/bp1.xml", 4, 0666);
    HIntentList list{needed("a.rpm")};
    bool selfUpdate = false;
    bool kept = true;
    // Without a umask to narrow them, the copies' own modes show.
    const mode_t before = ::umask(0);
    EXPECT_EQ(executor()->stagePackages(list, m_s, m_p, QString(), selfUpdate, kept), 0);
    ::umask(before);
    // 0666 without the write bits of group and others is 0644, and 0777 becomes 0755 in the same
    // way; the read and execute bits stay.
    for (const char *name : {"/a.rpm", "/a_conf/kiv_cfg.dat", "/bp1.xml"})
        EXPECT_EQ(modeOf(m_s + name), 0644) << name;
    EXPECT_EQ(modeOf(m_s + "/a_conf"), 0755);
}

// The disk check counts the configuration tree a component takes along: a
// tree that would not fit fails before anything is copied.
TEST_F(StageCopyTest, ConfigurationTreesCountInTheDiskCheck)
{
    quint64 freeBytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(m_s, freeBytes));
    writeFile(m_p + "/a.rpm", 100);
    // Three files of two fifths each make six fifths of the free space, too much even before
    // doubling. Each would fit by itself, as would a.rpm with its 100 bytes, so only a check that
    // adds up the tree refuses.
    for (const char *name : {"/a_conf/one.dat", "/a_conf/two.dat", "/a_conf/three.dat"})
        writeFile(m_p + name, qint64(freeBytes * 2 / 5));
    writeFile(m_p + "/bp1.xml");
    HIntentList list{needed("a.rpm")};
    bool selfUpdate = false;
    bool kept = true;
    EXPECT_EQ(executor()->stagePackages(list, m_s, m_p, QString(), selfUpdate, kept), 1);
    EXPECT_FALSE(exists(m_s + "/a_conf"));
    EXPECT_FALSE(exists(m_s + "/a.rpm"));

    // The pre-copy counts every configuration tree it takes.
    installSet({"a.rpm"});
    HIntentList neededList;
    bool nothing = false;
    // The same shortage gives 38 here, where stagePackages() gives 1.
    EXPECT_EQ(executor()->preCopyPackages(m_p, m_s, neededList, {}, true, false, nothing), 38);
    EXPECT_FALSE(exists(m_s + "/a_conf"));
}

// The link in the bundle has a valid package name and points to a readable file outside it. The
// copy has to fail and not bring over that file's content; only the description arrives.
TEST_F(StageCopyTest, StagePackagesNeverCopiesThroughALink)
{
    writeFile(m_root.path() + "/secret.rpm");
    ASSERT_EQ(symlink(QFile::encodeName(m_root.path() + "/secret.rpm").constData(),
                      QFile::encodeName(m_p + "/a.rpm").constData()),
              0);
    writeFile(m_p + "/bp1.xml");
    HIntentList list{needed("a.rpm"), needed("../secret.rpm")};
    bool selfUpdate = false;
    bool kept = true;
    EXPECT_EQ(executor()->stagePackages(list, m_s, m_p, QString(), selfUpdate, kept), 1);
    EXPECT_EQ(filesIn(m_s), QStringList({"bp1.xml"}));
}

// A signature belongs to a package when it begins with the package's stem and ends in ".compsig".
// abc-1.0.rpm takes two files but not abc-2.0.compsig, and xyz.nqexe takes XYZ-a.compsig in spite
// of the letter case. xyz.rpm.sig has another ending and stays.
TEST_F(StageCopyTest, CompsigPatterns)
{
    writeFile(m_p + "/abc-1.0.x86.compsig");
    writeFile(m_p + "/abc-1.0.compsig");
    writeFile(m_p + "/abc-2.0.compsig");
    writeFile(m_p + "/XYZ-a.compsig");
    writeFile(m_p + "/xyz.rpm.sig");
    auto e = executor();
    EXPECT_TRUE(e->copyCompsigFiles(m_p, m_s, {"abc-1.0.rpm", "xyz.nqexe"}));
    EXPECT_EQ(filesIn(m_s),
              QStringList({"XYZ-a.compsig", "abc-1.0.compsig", "abc-1.0.x86.compsig"}));
    EXPECT_EQ(CStageCommandExecutor::componentStem("abc-1.0.RPM"), "abc-1.0");
    EXPECT_EQ(CStageCommandExecutor::componentStem("xyz.nqexe"), "xyz");
    // Only the endings .rpm and .nqexe are cut off, in any letter case; another name is its own
    // stem.
    EXPECT_EQ(CStageCommandExecutor::componentStem("plain.bin"), "plain.bin");
    const QString before = m_log.text();
    // Having no signature is no failure, so the call returns true and only logs it.
    EXPECT_TRUE(e->copyCompsigFiles(m_p, m_s, {"none.rpm"}));
    EXPECT_TRUE(m_log.text().mid(before.size()).contains("No components have compsig files"));
}

TEST_F(StageCopyTest, DiskChecksWhenFreeSpaceCannotBeMeasured)
{
    quint64 freeBytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(m_s, freeBytes));
    writeFile(m_p + "/huge.rpm", qint64(freeBytes));
    auto e = executor();
    // An arbitrary start value: it must be overwritten by a real measurement and left alone when
    // there is none.
    quint64 required = 7;
    EXPECT_FALSE(e->hasDiskSpaceForFiles(m_p, {"huge.rpm"}, m_s, required));
    EXPECT_EQ(required, freeBytes * 2);
    EXPECT_FALSE(e->hasDiskSpaceForComponents(m_p, {needed("huge.rpm")}, m_s));

    // A "df" that fails: the checks pass and leave the requirement alone.
    QTemporaryDir bin;
    // Made executable while still empty; opening it again to write the script keeps the mode.
    writeFile(bin.path() + "/df", 0, 0755);
    QFile stub(bin.path() + "/df");
    ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
    stub.write("#!/bin/sh\nexit 1\n");
    stub.close();
    const QByteArray path = qgetenv("PATH");
    // The directory is put in front and does not replace the path, so the stub is found first and
    // other programs are still found.
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);
    required = 7;
    // Both results are kept and checked after the old path is back, so a failing check cannot
    // leave the stub in place for later tests.
    const bool files = e->hasDiskSpaceForFiles(m_p, {"huge.rpm"}, m_s, required);
    const bool components = e->hasDiskSpaceForComponents(m_p, {needed("huge.rpm")}, m_s);
    qputenv("PATH", path);
    EXPECT_TRUE(files);
    EXPECT_TRUE(components);
    EXPECT_EQ(required, 7u);
}

} // namespace
