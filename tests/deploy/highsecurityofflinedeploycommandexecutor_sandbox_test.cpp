// "kiv -deploy offlinehighsecurity" end to end inside sim/sandbox: the
// bundle is an ISO mounted at /mnt/boot and the install set a FAT floppy
// at /media/usb0, both through the sandbox's mount wrapper; the packages
// come from make-packages and really install into the sandbox's rpm or
// dpkg database.
#include "verifytestsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace verifytest;

namespace {

// Absolute paths of the sandbox: the agent writes its logs under kLogDir, and the rows inspect its
// staging directory and mount points from outside. Everything the tests build themselves goes
// under kWork.
const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const QString kSettings = QStringLiteral("/opt/kiv/vital/kiv.conf");
const QString kLogDir = QStringLiteral("/var/tmp/kiv");
const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
const QString kBoot = QStringLiteral("/mnt/boot");
const QString kUsb = QStringLiteral("/media/usb0");
const QString kWork = QStringLiteral("/tmp/offlinedeploy");
const QString kArgv = QStringLiteral("/tmp/offlinedeploy/entry-argv.log");
// The rpm options the agent accepts with the plain settings. The text appears unchanged in the
// agent's "Deploying component" line, so a row can search the log for it.
const QString kDefaultRpm = QStringLiteral("-Uvh --replacefiles --replacepkgs --oldpackage");

struct KivRun {
    // Stays -1 when the agent did not start, did not finish in time or ended by a signal, so it
    // cannot be mistaken for the exit status 1 that the rows expect.
    int status = -1;
    QString out;
    QString log; // the agent's log lines written by this run, without breaks
};

// A file that cannot be opened reads as empty, so a missing file and an empty one look alike to
// the caller.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole content. The ASSERT leaves only this function: after a failed open the caller
// goes on, with the failure recorded.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// A snapshot of the log files by path, taken before a run so that logsSince() can tell that run's
// lines from older ones.
QMap<QString, qint64> logSizes()
{
    QMap<QString, qint64> sizes;
    for (const QFileInfo &f : QDir(kLogDir).entryInfoList({"kiv_*.log"}, QDir::Files))
        sizes[f.filePath()] = f.size();
    return sizes;
}

// Reads each log from its size in the snapshot on: a file that had 500 bytes and now has 800 gives
// its last 300. A file that the snapshot lacks has the size 0 there and is read whole. Several
// files are joined in directory order, not by time.
QString logsSince(const QMap<QString, qint64> &sizes)
{
    QString added;
    for (const QFileInfo &f : QDir(kLogDir).entryInfoList({"kiv_*.log"}, QDir::Files))
        added += QString::fromUtf8(readAll(f.filePath()).mid(int(sizes.value(f.filePath()))));
    return flat(added);
}

// Runs the agent to its end and collects its exit status, merged output and new log lines. OFFLINE
// decides whether BRAMBLE is set; EXTRA is put into the environment last, so it can replace any
// variable, such as HOME.
KivRun kiv(const QStringList &arguments, bool offline = true,
           const QMap<QString, QString> &extra = {})
{
    const QMap<QString, qint64> before = logSizes();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both variables are dropped first, so that what the test program itself was started with
    // cannot decide whether the agent sees an offline environment.
    env.remove(QStringLiteral("BRAMBLE"));
    env.remove(QStringLiteral("MINISOBRAMBLE"));
    if (offline)
        env.insert(QStringLiteral("BRAMBLE"), QStringLiteral("1"));
    for (auto it = extra.begin(); it != extra.end(); ++it)
        env.insert(it.key(), it.value());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(kKiv, arguments);
    KivRun r;
    // Up to 30 seconds for the start and ten minutes for the run. After the kill, the endless wait
    // collects the process before QProcess is destroyed. ADD_FAILURE is used because the ASSERT
    // macros cannot return from a function that gives a value.
    if (!p.waitForStarted(30000) || !p.waitForFinished(600000)) {
        p.kill();
        p.waitForFinished(-1);
        ADD_FAILURE() << "kiv did not finish";
        return r;
    }
    // exitCode() means something only after a normal exit; a crash is turned into -1.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAll());
    // Read only after the process has ended, when its log lines are written.
    r.log = logsSince(before);
    return r;
}

bool rpmInstalled(const QString &name)
{
    return run(QStringLiteral("rpm"), {QStringLiteral("-q"), name}).exitCode == 0;
}

// The exit status alone is not enough: dpkg-query also succeeds for a package that was removed but
// left its configuration files, so the status text has to say that it is installed.
bool debInstalled(const QString &name)
{
    const ToolRun r = run(QStringLiteral("dpkg-query"),
                          {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), name});
    return r.exitCode == 0 && r.out.contains("install ok installed");
}

// A staging directory that does not exist gives the same empty list as an empty one, so comparing
// with QStringList() covers both.
QStringList staged()
{
    QStringList names = QDir(kStaging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    // This sort is case-sensitive and puts capitals first: "OD-MISSING-1.0.noarch.rpm" comes
    // before the file name of od-one. Expected lists must be written in that order.
    names.sort();
    return names;
}

// One install-set entry for the runtime agent.
QByteArray entry(const QString &fileName, const QString &parameters, const QByteArray &extra = {})
{
    // The texts are pasted in without JSON escaping, so a name or parameter must hold no double
    // quote or backslash. EXTRA follows the last member directly and must bring its own leading
    // comma, as in ,"WaitTimeSeconds":"abc".
    return "{\"UpdatableBy\":[\"RuntimeAgent\"],\"Command\":\"ApplyUpdate\",\"Filename\":\"" +
           fileName.toUtf8() + "\",\"ExecutionParameters\":\"" + parameters.toUtf8() + "\"" +
           extra + "}";
}

QByteArray sequence(const QList<QByteArray> &entries)
{
    QByteArray text = "{\"Sequence\":[";
    for (const QByteArray &e : entries)
        text += e + ",";
    // Takes away the comma after the last entry. With no entries there is none, and the chop would
    // remove the opening bracket instead.
    if (!entries.isEmpty())
        text.chop(1);
    return text + "]}";
}

// The positions of the texts in the log, in order; -1 where one is missing.
bool inOrder(const QString &log, const QStringList &texts)
{
    // Each search starts where the match before it ended. Matches therefore cannot overlap, a text
    // listed twice must occur twice, and a text that occurs only before its predecessor counts as
    // missing.
    int from = 0;
    for (const QString &t : texts) {
        const int at = log.indexOf(t, from);
        if (at < 0)
            return false;
        from = at + t.size();
    }
    return true;
}

// The packages and the main bundle are built once for the suite, because the rows only read them.
// What a row changes, that is settings, staging directory, installed packages and mounts, is put
// back by SetUp and TearDown, so the rows do not depend on their order.
class OfflineDeploy : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Creates kWork along with it, where the images are written later.
        ASSERT_TRUE(QDir().mkpath(kWork + QStringLiteral("/packages")));
        // No BMC answers here: short probes of it. The time scale stays 1, so
        // the package tools keep their real start and finish bounds.
        s_settings = readAll(kSettings) +
                     "\n[timeouts]\nvnic_probe_ms=200\nvnic_probe_pause_ms=10\n"
                     "http_connect_ms=200\nhttp_io_ms=200\n";
        // The extended text is also kept in s_settings: SetUp writes it again for each row, and a
        // row that needs more settings appends to it.
        writeAll(kSettings, s_settings);

        const QString dir = kWork + QStringLiteral("/packages");
        // Builds one package and stores its file name under a short key. The rows use the key
        // through pkg(), so they need not know how the tool composes names from package, version
        // and architecture.
        const auto make = [&](const QString &key, const QStringList &arguments) {
            s_packages[key] = QFileInfo(package(dir, arguments)).fileName();
        };
        for (const char *name : {"od-one", "od-two", "od-three"})
            make(QLatin1String(name), {"--sign", "known1", "rpm", QLatin1String(name), "1.0"});
        // The counterparts to the packages signed with "known1": one without a signature, one
        // signed with "unknown" and one with a forged signature.
        // EveryPackageIsVerifiedBeforeItsInstall expects all three to be refused.
        make(QStringLiteral("unlisted"), {"rpm", "od-unlisted", "1.0"});
        make(QStringLiteral("unknown"), {"--sign", "unknown", "rpm", "od-unknown", "1.0"});
        make(QStringLiteral("forged"), {"--forge-signature", "known1", "rpm", "od-forged", "1.0"});
        // Names rpm would read as others: "{evil,good}.rpm" is a signed
        // package, rpm's brace expansion would open "evil.rpm" (unsigned);
        // rpm's quote removal would turn "it's-1.0.rpm" into "its-1.0.rpm".
        make(QStringLiteral("evil"), {"rpm", "od-evil", "1.0", "--file", "evil.rpm"});
        make(QStringLiteral("braces"),
             {"--sign", "known1", "rpm", "od-good", "1.0", "--file", "{evil,good}.rpm"});
        make(QStringLiteral("quote"),
             {"--sign", "known1", "rpm", "od-quote", "1.0", "--file", "it's-1.0.rpm"});
        make(QStringLiteral("unquoted"), {"rpm", "od-its", "1.0", "--file", "its-1.0.rpm"});
        // Two firmware packages that differ in the number given to their entry point.
        // EntryPointResultsAndArguments expects setup:1 to count as a success and setup:9 to be
        // reported as UpdateFailed.
        make(QStringLiteral("reset"), {"--sign", "known1", "firmware-rpm", "firmware-reset", "1.0",
                                       "--file", "firmware-reset.rpm", "--entry", "setup:1"});
        make(QStringLiteral("fail"), {"--sign", "known1", "firmware-rpm", "firmware-fail", "1.0",
                                      "--file", "firmware-fail.rpm", "--entry", "setup:9"});
        // Its entry point records the arguments it receives in kArgv, one line for each call,
        // which lets a row see how the agent split the parameters.
        make(QStringLiteral("args"),
             {"--sign", "known1", "firmware-rpm", "firmware-args", "1.0", "--file",
              "firmware-args.rpm", "--entry", "setup:0", "--entry-argv", kArgv});
        make(QStringLiteral("unlisted-deb"), {"deb", "od-unlisted-deb", "1.0"});
        // Copied from the test set instead of built here, so its bytes are the same in every run.
        // The rows expect it to be installed, unlike the unsigned packages built above.
        s_packages[QStringLiteral("listed")] =
            QFileInfo(
                copyInto(testset(QStringLiteral("listed/listed-unsigned-1.0.noarch.rpm")), dir))
                .fileName();
        s_packages[QStringLiteral("listed-deb")] =
            QFileInfo(copyInto(testset(QStringLiteral("listed/listed-deb_1.0_all.deb")), dir))
                .fileName();
        QStringList bundle;
        for (const QString &name : s_packages) {
            // make-bundle's "--package" splits at commas.
            if (name.contains(QLatin1Char(',')))
                bundle << QStringLiteral("--file")
                       << QStringLiteral("packages/") + name + QLatin1Char('=') + dir +
                              QLatin1Char('/') + name;
            else
                bundle << QStringLiteral("--package") << dir + QLatin1Char('/') + name;
        }
        makeBundle(QStringLiteral("main.iso"), bundle);
    }

    // Gives the row the plain settings, no staged files, none of the listed test packages and the
    // main bundle mounted. No floppy is mounted: a row that needs an install set brings its own.
    void SetUp() override
    {
        writeAll(kSettings, s_settings);
        QDir(kStaging).removeRecursively();
        // The entry point adds to this file, so lines of an earlier run would spoil the exact
        // comparison of its content.
        QFile::remove(kArgv);
        // A package left by an earlier row would make rpmInstalled() true without any install, and
        // a check that something was refused would fail for no reason. Only installed ones are
        // erased, since a row normally installs just a few of them.
        for (const char *name :
             {"od-one", "od-two", "od-three", "od-unlisted", "od-unknown", "listed-unsigned",
              "od-forged", "od-evil", "od-good", "od-quote", "od-its"})
            if (rpmInstalled(QLatin1String(name)))
                run(QStringLiteral("rpm"), {QStringLiteral("-e"), QLatin1String(name)});
        for (const char *name : {"listed-deb", "od-unlisted-deb"})
            if (debInstalled(QLatin1String(name)))
                run(QStringLiteral("dpkg"), {QStringLiteral("-r"), QLatin1String(name)});
        mountBundle(QStringLiteral("main.iso"));
    }

    // Runs after a failed ASSERT in the row too. A floppy left mounted would give the next row an
    // install set it did not ask for, and WhereTheInstallSetIsLookedFor begins with none.
    void TearDown() override
    {
        unmount(kUsb);
        unmount(kBoot);
    }

    static QString pkg(const char *key) { return s_packages.value(QLatin1String(key)); }

    // The tool takes the image to write as its last argument, after all options.
    static void makeBundle(const QString &image, const QStringList &arguments)
    {
        const ToolRun r = run(QStringLiteral(MAKE_BUNDLE_PATH),
                              arguments + QStringList{kWork + QLatin1Char('/') + image});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }

    // The directory is searched with a space on both sides, as the fields of the mount table are
    // separated. So /mnt/boot does not match an entry for /mnt/boot2, and a directory that is not
    // mounted is left alone without a failure.
    static void unmount(const QString &dir)
    {
        // Only what a row mounted: the mount table names the directory.
        if (QString::fromLocal8Bit(readAll(QStringLiteral("/proc/self/mounts")))
                .contains(QLatin1Char(' ') + dir + QLatin1Char(' ')))
            EXPECT_EQ(run(QStringLiteral("umount"), {dir}).exitCode, 0) << dir.toStdString();
    }

    // Whatever is mounted at DIR goes first, so a row can change the bundle or the floppy midway
    // without stacking one mount on another. The mount is read-only, so a run cannot alter the
    // image.
    static void mountImage(const QString &image, const QString &dir)
    {
        unmount(dir);
        ASSERT_TRUE(QDir().mkpath(dir));
        const ToolRun r =
            run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("ro"), image, dir});
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    }

    static void mountBundle(const QString &image) { mountImage(kWork + '/' + image, kBoot); }

    // A floppy holding the files (name -> content), mounted at /media/usb0.
    static void mountFloppy(const QMap<QString, QByteArray> &files)
    {
        const QString dir = kWork + QStringLiteral("/floppy");
        QDir(dir).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir));
        const QString image = kWork + QStringLiteral("/usb.img");
        // The floppy tool expects the image first and then the files to put on it.
        QStringList arguments{image};
        for (auto it = files.begin(); it != files.end(); ++it) {
            writeAll(dir + QLatin1Char('/') + it.key(), it.value());
            arguments << dir + QLatin1Char('/') + it.key();
        }
        const ToolRun r = run(QStringLiteral(MAKE_FLOPPY_PATH), arguments);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        mountImage(image, kUsb);
    }

    // The usual floppy: nothing but the install set, under the name the agent looks for. The text
    // is taken as it is, so a row can also pass one that is malformed.
    static void installSet(const QByteArray &text)
    {
        mountFloppy({{QStringLiteral("installset.json"), text}});
    }

    static KivRun deploy(bool offline = true, const QMap<QString, QString> &extra = {})
    {
        return kiv({QStringLiteral("-deploy"), QStringLiteral("offlinehighsecurity")}, offline,
                   extra);
    }

    // The settings with the short probe times added, as each row starts with them.
    static QByteArray s_settings;
    // From the short key of a package to its file name in the bundle.
    static QMap<QString, QString> s_packages;
};

QByteArray OfflineDeploy::s_settings;
QMap<QString, QString> OfflineDeploy::s_packages;

#if !defined(UBUNTU_IDENTITY)

TEST_F(OfflineDeploy, NothingRunsOutsideTheOfflineEnvironment)
{
    // Without a BMC the runner refuses before the executor; the executor's
    // own refusal is shown by the unit test.
    installSet(sequence({entry(pkg("od-one"), kDefaultRpm)}));
    // The bundle and a good install set are both mounted, so the missing offline variable is the
    // only thing that differs from a run that installs. The absent "Floppy mounted at" line shows
    // that the run ended before the install set was looked for.
    const KivRun r = deploy(false);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.log.contains("Floppy mounted at")) << r.log.toStdString();
    EXPECT_EQ(staged(), QStringList());
    EXPECT_FALSE(rpmInstalled(QStringLiteral("od-one")));
}

TEST_F(OfflineDeploy, WhereTheInstallSetIsLookedFor)
{
    {
        SCOPED_TRACE("no USB mount point");
        // SetUp has mounted only the bundle, so there is no floppy to find yet.
        const KivRun r = deploy();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.log.contains("Unable to detect floppy mount location"))
            << r.log.toStdString();
    }
    {
        SCOPED_TRACE("a USB mount point without the file");
        // The content would be a good install set; only the file name is wrong. The refusal is
        // therefore about the name and not about the text.
        mountFloppy(
            {{QStringLiteral("other.json"), sequence({entry(pkg("od-one"), kDefaultRpm)})}});
        const KivRun r = deploy();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            r.log.contains("Could not find the installset.json file in all available mount paths"))
            << r.log.toStdString();
    }
    EXPECT_EQ(staged(), QStringList());
    EXPECT_FALSE(rpmInstalled(QStringLiteral("od-one")));
}

TEST_F(OfflineDeploy, GoodInstallSetInstallsInItsOrderAndStillGivesOne)
{
    // The order three, one, two is neither alphabetical nor the order in which the packages were
    // built, so only following the install set can produce it. The wait time that is no number and
    // the missing package must not keep the entries after them from being installed.
    installSet(sequence({entry(pkg("od-three"), kDefaultRpm),
                         entry(pkg("od-one"), kDefaultRpm, ",\"WaitTimeSeconds\":\"abc\""),
                         entry(QStringLiteral("od-missing-1.0.noarch.rpm"), kDefaultRpm),
                         entry(pkg("od-two"), kDefaultRpm)}));
    const KivRun r = deploy();
    // This command ends with 1 even after successful installs, so the status cannot tell success
    // from failure. The rows therefore look at the log and the package database.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.log.contains("Floppy mounted at /media/usb0")) << r.log.toStdString();
    // The packages are checked and installed from private copies only.
    EXPECT_EQ(staged(), QStringList());
    for (const char *name : {"od-one", "od-two", "od-three"})
        EXPECT_TRUE(rpmInstalled(QLatin1String(name))) << name;
    EXPECT_TRUE(inOrder(r.log, {"Successfully deployed component " + pkg("od-three"),
                                "Successfully deployed component " + pkg("od-one"),
                                "Component od-missing-1.0.noarch.rpm do not exist in "
                                "/mnt/boot/packages",
                                "Successfully deployed component " + pkg("od-two")}))
        << r.log.toStdString();
    EXPECT_TRUE(r.log.contains("Deploying component (" + pkg("od-one") + ") with parameters (" +
                               kDefaultRpm + ")"));
    // The component logs of the installs.
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/var/kzq/Component.log")));

    // A second run over a staging directory that a stage filled: a file
    // under the missing entry's name, another under an entry's name with
    // other bytes. The bundle's packages are installed, the staged files
    // stay exactly as they were, and neither is installed.
    ASSERT_EQ(run(QStringLiteral("rpm"), {QStringLiteral("-e"), QStringLiteral("od-one")}).exitCode,
              0);
    ASSERT_TRUE(QDir().mkpath(kStaging));
    // The name differs from the missing entry's only in its capitals, so a lookup that ignores
    // case would find it too. The content is a package that would install if it were taken.
    const QString stale = kStaging + QStringLiteral("/OD-MISSING-1.0.noarch.rpm");
    ASSERT_TRUE(QFile::copy(kWork + QStringLiteral("/packages/") + pkg("od-one"), stale));
    const QString other = kStaging + QLatin1Char('/') + pkg("od-one");
    // The bytes of an unsigned package under the name of a good one. If the staged file were used,
    // either od-unlisted would turn up in the database or od-one would be missing from it.
    ASSERT_TRUE(QFile::copy(kWork + QStringLiteral("/packages/") + pkg("unlisted"), other));
    const QByteArray staleBytes = readAll(stale);
    const QByteArray otherBytes = readAll(other);
    const KivRun again = deploy();
    EXPECT_TRUE(rpmInstalled(QStringLiteral("od-one")));
    EXPECT_FALSE(rpmInstalled(QStringLiteral("od-unlisted")));
    EXPECT_TRUE(again.log.contains(
        "Component od-missing-1.0.noarch.rpm do not exist in /mnt/boot/packages"))
        << again.log.toStdString();
    EXPECT_EQ(staged(), (QStringList{QStringLiteral("OD-MISSING-1.0.noarch.rpm"), pkg("od-one")}));
    EXPECT_EQ(readAll(stale), staleBytes);
    EXPECT_EQ(readAll(other), otherBytes);
}

// rpm reads macros from $HOME/.rpmmacros: a caller's HOME must neither run
// a macro's shell as root nor move the package database.
TEST_F(OfflineDeploy, TheCallersHomeDoesNotConfigureRpm)
{
    const QString home = QStringLiteral("/tmp/hostile-home");
    const QString ran = QStringLiteral("/tmp/hostile-home-ran-as");
    const QString otherDb = QStringLiteral("/tmp/hostile-home-db");
    // The first case prints the usual database path after writing its file, so rpm would work as
    // normal and only the file would betray that the shell ran. The second runs nothing, and shows
    // itself by the directory it would create.
    const struct {
        const char *name;
        QByteArray macros;
    } cases[] = {
        {"a shell in a macro", "%_dbpath %(id -u > " + ran.toUtf8() + "; echo /var/lib/rpm)\n"},
        {"another database", "%_dbpath " + otherDb.toUtf8() + "\n"},
    };
    installSet(sequence({entry(pkg("od-one"), kDefaultRpm)}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(home).removeRecursively();
        QDir(otherDb).removeRecursively();
        QFile::remove(ran);
        // The case before has installed the package. Without the removal, the last check of this
        // case would hold even if its own run had installed nothing.
        if (rpmInstalled(QStringLiteral("od-one")))
            run(QStringLiteral("rpm"), {QStringLiteral("-e"), QStringLiteral("od-one")});
        ASSERT_TRUE(QDir().mkpath(home));
        writeAll(home + QStringLiteral("/.rpmmacros"), c.macros);
        // Owned by an unprivileged user, as a user's own HOME is.
        ASSERT_EQ(
            run(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("nobody"), home})
                .exitCode,
            0);
        const KivRun r = deploy(true, {{QStringLiteral("HOME"), home}});
        EXPECT_TRUE(r.log.contains("Successfully deployed component " + pkg("od-one")))
            << r.log.toStdString();
        EXPECT_FALSE(QFileInfo::exists(ran)) << "the macro's shell ran";
        EXPECT_FALSE(QFileInfo::exists(otherDb)) << "rpm used another database";
        // The system's database holds the package.
        EXPECT_TRUE(rpmInstalled(QStringLiteral("od-one")));
    }
    QDir(home).removeRecursively();
}

TEST_F(OfflineDeploy, PackagesDirectoryWinsOverTheOtherRoot)
{
    const QString dir = kWork + QStringLiteral("/packages/");
    // od-one goes into packages and od-two only into vr/swpackages, so each package shows which of
    // the two directories was read. The second image has vr/swpackages alone.
    makeBundle(QStringLiteral("both.iso"),
               {"--package", dir + pkg("od-one"), "--file",
                "vr/swpackages/" + pkg("od-two") + "=" + dir + pkg("od-two")});
    makeBundle(QStringLiteral("vr.iso"), {"--root", "vr", "--package", dir + pkg("od-two")});
    installSet(sequence({entry(pkg("od-one"), kDefaultRpm), entry(pkg("od-two"), kDefaultRpm)}));
    {
        SCOPED_TRACE("both roots");
        mountBundle(QStringLiteral("both.iso"));
        const KivRun r = deploy();
        EXPECT_EQ(staged(), QStringList());
        EXPECT_TRUE(rpmInstalled(QStringLiteral("od-one")));
        // Once packages exists, the other directory is not a fallback for single entries: od-two
        // is reported missing although the bundle holds it.
        EXPECT_FALSE(rpmInstalled(QStringLiteral("od-two")));
        EXPECT_TRUE(
            r.log.contains("Component " + pkg("od-two") + " do not exist in /mnt/boot/packages"))
            << r.log.toStdString();
    }
    {
        SCOPED_TRACE("only vr/swpackages");
        mountBundle(QStringLiteral("vr.iso"));
        deploy();
        // The first block left od-two uninstalled, so only this run can have installed it. The
        // entry for od-one has no package in this bundle, which does not stop od-two.
        EXPECT_TRUE(rpmInstalled(QStringLiteral("od-two")));
    }
}

TEST_F(OfflineDeploy, NamesThatAreNotPlainFileNamesAreNeverCopied)
{
    // Files the bad names could reach if they were taken as patterns or paths.
    const QString outside = kWork + QStringLiteral("/x.rpm");
    QFile::remove(outside);
    ASSERT_TRUE(QFile::copy(kWork + QStringLiteral("/packages/") + pkg("od-two"), outside));
    // The plain name comes last, so its install shows that a refused name is skipped and does not
    // end the run.
    installSet(sequence(
        {entry(QStringLiteral("*"), kDefaultRpm), entry(QStringLiteral("../x.rpm"), kDefaultRpm),
         entry(QStringLiteral("a/b.rpm"), kDefaultRpm),
         entry(QStringLiteral("x[1].rpm"), kDefaultRpm), entry(pkg("od-one"), kDefaultRpm)}));
    const KivRun r = deploy();
    EXPECT_EQ(r.status, 1);
    for (const char *name : {"*", "../x.rpm", "a/b.rpm", "x[1].rpm"})
        EXPECT_TRUE(r.log.contains(
            QStringLiteral("Ignoring component name [%1]: not a plain file name").arg(name)))
            << name << r.log.toStdString();
    EXPECT_EQ(staged(), QStringList());
    EXPECT_TRUE(rpmInstalled(QStringLiteral("od-one")));
    // The bundle holds od-two but the install set does not name it. It would be installed if "*"
    // were expanded over the packages, or if the copy made above were reached.
    EXPECT_FALSE(rpmInstalled(QStringLiteral("od-two")));

    // Only such names: nothing is taken and nothing copied.
    QDir(kStaging).removeRecursively();
    // With every name refused, the list of entries is empty, and the agent reports that just as it
    // reports a file it cannot parse, with the file's whole content in the message.
    const QByteArray onlyBad = sequence({entry(QStringLiteral("*"), kDefaultRpm)});
    installSet(onlyBad);
    const KivRun none = deploy();
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.log.contains("No component found in installset.json or error while parsing "
                                  "file; file content: " +
                                  QString::fromUtf8(onlyBad)))
        << none.log.toStdString();
    EXPECT_EQ(staged(), QStringList());
}

TEST_F(OfflineDeploy, EveryPackageIsVerifiedBeforeItsInstall)
{
    // The three packages to be refused come before the two good ones, so the installs at the end
    // prove that a failed check stops only its own entry.
    installSet(sequence({entry(pkg("unlisted"), kDefaultRpm), entry(pkg("unknown"), kDefaultRpm),
                         entry(pkg("forged"), kDefaultRpm), entry(pkg("listed"), kDefaultRpm),
                         entry(pkg("od-one"), kDefaultRpm)}));
    const KivRun r = deploy();
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(rpmInstalled(QStringLiteral("od-forged")));
    for (const char *key : {"unlisted", "unknown", "forged"}) {
        EXPECT_TRUE(r.log.contains("Component " + pkg(key) + " failed security validation"))
            << key << r.log.toStdString();
        EXPECT_FALSE(r.log.contains("Successfully deployed component " + pkg(key)));
    }
    EXPECT_FALSE(rpmInstalled(QStringLiteral("od-unlisted")));
    EXPECT_FALSE(rpmInstalled(QStringLiteral("od-unknown")));
    EXPECT_TRUE(rpmInstalled(QStringLiteral("listed-unsigned")));
    EXPECT_TRUE(rpmInstalled(QStringLiteral("od-one")));
    EXPECT_TRUE(inOrder(r.log, {"Component " + pkg("unknown") + " failed security validation",
                                "Successfully deployed component " + pkg("listed"),
                                "Successfully deployed component " + pkg("od-one")}));
}

// rpm expands braces and removes quotes in its file arguments: such names
// are refused, and what is installed is a private copy of the file checked.
TEST_F(OfflineDeploy, NamesRpmWouldReadAsOthersAreRefused)
{
    // evil.rpm has a plain name and fails only at the signature check, while the other two are
    // signed and must be refused for their names alone. The two different messages keep these
    // reasons apart.
    installSet(sequence({entry(pkg("evil"), kDefaultRpm), entry(pkg("braces"), kDefaultRpm),
                         entry(pkg("quote"), kDefaultRpm), entry(pkg("od-one"), kDefaultRpm)}));
    const KivRun r = deploy();
    EXPECT_TRUE(r.log.contains("Component " + pkg("evil") + " failed security validation"))
        << r.log.toStdString();
    for (const char *key : {"braces", "quote"}) {
        EXPECT_TRUE(r.log.contains(
            QStringLiteral("Ignoring component name [%1]: not a plain file name").arg(pkg(key))))
            << key << r.log.toStdString();
        EXPECT_FALSE(r.log.contains("Successfully deployed component " + pkg(key))) << key;
    }
    // od-its is not in the install set at all: it could only be installed if the quote were
    // removed from "it's-1.0.rpm" and its-1.0.rpm opened instead. In the same way, od-evil could
    // come from the expanded braces.
    for (const char *name : {"od-evil", "od-good", "od-quote", "od-its"})
        EXPECT_FALSE(rpmInstalled(QLatin1String(name))) << name;
    EXPECT_TRUE(rpmInstalled(QStringLiteral("od-one")));
    EXPECT_TRUE(r.log.contains("Successfully deployed component " + pkg("od-one")));
    // No private copy outlives its install.
    EXPECT_TRUE(QDir(kLogDir).entryList({QStringLiteral("pkgcopy.*")}, QDir::Dirs).isEmpty());
}

TEST_F(OfflineDeploy, PackageManagerOptionsOnlyFromTheAllowList)
{
    const QString refused =
        QStringLiteral("Execution parameters [--define=x] of %1 are not allowed")
            .arg(pkg("od-one"));
    installSet(sequence(
        {entry(pkg("od-one"), QStringLiteral("--define=x")), entry(pkg("od-two"), kDefaultRpm)}));
    {
        SCOPED_TRACE("not listed");
        const KivRun r = deploy();
        EXPECT_TRUE(inOrder(r.log, {refused, "Error while deploying component " + pkg("od-one"),
                                    "Successfully deployed component " + pkg("od-two")}))
            << r.log.toStdString();
        // The agent logs the path of the private copy after the parameters. The slash in this text
        // is where that path would begin, so its absence shows that the refused option never got
        // as far as a package manager call.
        EXPECT_FALSE(r.log.contains("Deploying component (" + pkg("od-one") +
                                    ") with parameters (--define=x /"));
        EXPECT_FALSE(rpmInstalled(QStringLiteral("od-one")));
    }
    {
        SCOPED_TRACE("listed in the settings");
        // Appended to the plain settings for this block only; the next SetUp writes them back. The
        // mounted install set is the same as in the first block, so the setting is the only
        // difference.
        writeAll(kSettings, s_settings + "\n[queue]\nexecution_parameters=--define=x\n");
        // Whether rpm accepts the option does not matter here, so the install itself is not
        // checked, only that the text was passed on.
        const KivRun r = deploy();
        EXPECT_FALSE(r.log.contains(refused)) << r.log.toStdString();
        // The text reached rpm as given, before the private copy.
        EXPECT_TRUE(r.log.contains("Deploying component (" + pkg("od-one") +
                                   ") with parameters (--define=x " + kLogDir + "/pkgcopy."))
            << r.log.toStdString();
    }
}

TEST_F(OfflineDeploy, EntryPointResultsAndArguments)
{
    // The parameters are split at each single space: "a  b" with two spaces gives a, an empty
    // argument and b, and an empty text gives one empty argument. The args package is listed twice
    // to show both.
    installSet(sequence({entry(pkg("reset"), QStringLiteral("-s")),
                         entry(pkg("fail"), QStringLiteral("-s")), entry(pkg("args"), QString()),
                         entry(pkg("args"), QStringLiteral("a  b"))}));
    const KivRun r = deploy();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.log.contains("Successfully deployed component " + pkg("reset")))
        << r.log.toStdString();
    EXPECT_TRUE(r.log.contains("Error while deploying component " + pkg("fail") + ": UpdateFailed"))
        << r.log.toStdString();
    EXPECT_FALSE(r.log.contains("Successfully deployed component " + pkg("fail")));
    // Installed twice, in order: one empty argument, then three with an
    // empty one in the middle.
    EXPECT_EQ(QString::fromUtf8(readAll(kArgv)), QStringLiteral("1 []\n3 [a] [] [b]\n"));
    // The same package named twice is installed twice; the second entry is not dropped as a
    // duplicate.
    EXPECT_EQ(r.log.count("Successfully deployed component " + pkg("args")), 2);
}

TEST_F(OfflineDeploy, InstallSetsThatGiveNoEntry)
{
    // 300 opening and 300 closing brackets: they balance, so the text is not simply cut off, yet
    // it must give no entry and must not bring the agent down.
    QByteArray deep = "{\"Sequence\":";
    for (int i = 0; i < 300; ++i)
        deep += "[";
    for (int i = 0; i < 300; ++i)
        deep += "]";
    deep += "}";
    // The last case has two entries, one for another updater and one that names RuntimeAgent
    // together with a second updater. Neither may be taken, so being one of several updaters is
    // not enough; the entry() helper names RuntimeAgent alone.
    const struct {
        const char *name;
        QByteArray text;
    } cases[] = {
        {"not JSON", "Sequence = " + pkg("od-one").toUtf8()},
        {"no Sequence", "{\"Components\":[" + entry(pkg("od-one"), kDefaultRpm) + "]}"},
        {"nested 300 deep", deep},
        {"only other updaters",
         "{\"Sequence\":[{\"UpdatableBy\":[\"Other\"],\"Command\":\"ApplyUpdate\",\"Filename\":\"" +
             pkg("od-one").toUtf8() +
             "\",\"ExecutionParameters\":\"\"},{\"UpdatableBy\":[\"RuntimeAgent\",\"x\"],"
             "\"Command\":\"ApplyUpdate\",\"Filename\":\"" +
             pkg("od-one").toUtf8() + "\",\"ExecutionParameters\":\"\"}]}"},
    };
    // The message has to repeat the content of this very case, so a run that read the floppy of
    // the case before would fail here.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        installSet(c.text);
        const KivRun r = deploy();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.log.contains("No component found in installset.json or error while parsing "
                                   "file; file content: " +
                                   QString::fromUtf8(c.text)))
            << r.log.toStdString();
        EXPECT_EQ(staged(), QStringList());
    }
    // One check after the loop is enough: no case removes packages, so an install by any of them
    // would still show.
    EXPECT_FALSE(rpmInstalled(QStringLiteral("od-one")));
}

#else

// The dpkg counterpart of the verification row. Neither package is given a signature here, so what
// separates them is the list. The refused one comes first, to show that the accepted one is still
// installed after it.
TEST_F(OfflineDeploy, DebPackagesAreVerifiedByTheUnsignedList)
{
    installSet(
        sequence({entry(pkg("unlisted-deb"), QString()), entry(pkg("listed-deb"), QString())}));
    const KivRun r = deploy();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.log.contains("Component " + pkg("unlisted-deb") + " failed security validation"))
        << r.log.toStdString();
    EXPECT_FALSE(debInstalled(QStringLiteral("od-unlisted-deb")));
    EXPECT_TRUE(r.log.contains("Successfully deployed component " + pkg("listed-deb")))
        << r.log.toStdString();
    EXPECT_TRUE(debInstalled(QStringLiteral("listed-deb")));
    EXPECT_TRUE(inOrder(r.log, {"Component " + pkg("unlisted-deb") + " failed security validation",
                                "Successfully deployed component " + pkg("listed-deb")}));
    EXPECT_EQ(staged(), QStringList());
}

#endif

} // namespace
