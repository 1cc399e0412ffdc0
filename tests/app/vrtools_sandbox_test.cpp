// The real "/opt/kiv/bin/kiv" inside sim/sandbox --bmc-https-ca --swtpm
// --pci DIR: the installer markers with their exit statuses, the start-up
// gates and instance locks, what reaches the audit log, and that no
// password stays in the logs or in the process's command line.
#include "bmccontrol.h"
#include "secretsearch.h"
#include "testsupport.h"
#include "tpmtestsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace {

const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const QString kSettings = QStringLiteral("/opt/kiv/vital/kiv.conf");
const QString kInstallerLock = QStringLiteral("/tmp/installer.lock");
const QString kLogDir = QStringLiteral("/var/tmp/kiv");
const char kUser[] = "root";
const char kPassword[] = "calvin";

const QString kInstalling =
    QStringLiteral("KIV installation is in progress, please retry the command later.\n");
const QString kAnotherCommand = QStringLiteral(
    "Another Instance of KIV ondemand instance is running already / update through KIV is "
    "happening in background. Please retry the command later\n");
const QString kAnotherService =
    QStringLiteral("Another Instance of KIV service is running already.\n");
// The first words of each refusal: what an audit record holds of it.
const char kInstallingWords[] = "KIV installation is in progress";
const char kAnotherCommandWords[] = "Another Instance of KIV ondemand instance";
const char kAnotherServiceWords[] = "Another Instance of KIV service";

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

struct KivRun {
    int status = -1;
    QString out;
    // What the run added to the agent's log files.
    QString log;
};

// A holder of an instance lock of "/opt/kiv": the service's or, with
// onDemand, a command instance's.
class Locker
{
public:
    explicit Locker(bool onDemand)
    {
        QStringList args{QStringLiteral("/opt/kiv/bin")};
        if (onDemand)
            args << QStringLiteral("--ondemand");
        else
            args << QStringLiteral("/svc");
        m_process.start(QStringLiteral(TEST_LOCKER_PATH), args);
        EXPECT_TRUE(m_process.waitForReadyRead(20000));
        EXPECT_EQ(m_process.readLine(), QByteArray("ready\n"));
    }
    ~Locker() { stop(); }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(20000);
    }

private:
    QProcess m_process;
};

class KivTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        ASSERT_TRUE(bmctest::BmcControl::available());
        ASSERT_TRUE(QFileInfo::exists(kKiv));
        // Short pauses between the virtual NIC's probes: nothing listens at
        // the default port, so the emulator's address is tried after them.
        if (s_settings.isEmpty())
            s_settings = readAll(kSettings) + "[timeouts]\nvnic_probe_pause_ms=100\n";
        writeAll(kSettings, s_settings);
        ::unlink(kInstallerLock.toLocal8Bit().constData());
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        facts(7);
        tree("");
    }
    void TearDown() override
    {
        ::unlink(kInstallerLock.toLocal8Bit().constData());
        writeAll(kSettings, s_settings);
    }

    void facts(int generation)
    {
        Json::Value f;
        f["generation"] = generation;
        m_bmc.command("facts", f);
    }
    // The sandbox's PCI tree with this function only (none for "").
    void tree(const std::string &function)
    {
        const std::string command = std::string("'") + PCI_TREE_SCRIPT +
                                    "' --clean /sys/bus/pci/devices" +
                                    (function.empty() ? "" : " 0000:00:1f.0=" + function);
        ASSERT_EQ(vrsrvtest::run(command), 0) << command;
    }
    void timeScale(int scale)
    {
        QByteArray text = s_settings;
        text.replace("scale=1\n", "scale=" + QByteArray::number(scale) + "\n");
        ASSERT_TRUE(text.contains("scale=" + QByteArray::number(scale)));
        // The network bounds stay 30 s and 300 s after the scale, as far as
        // the longest bound a setting takes (one day) allows.
        auto bound = [scale](qint64 ms) {
            return QByteArray::number(std::min<qint64>(ms * scale, 24LL * 60 * 60 * 1000));
        };
        text += "\n[timeouts]\nhttp_connect_ms=" + bound(30000) + "\nhttp_io_ms=" + bound(300000) +
                "\n";
        writeAll(kSettings, text);
    }
    static QFileInfoList logFiles()
    {
        return QDir(kLogDir).entryInfoList(
            {QStringLiteral("kiv_*.log"), QStringLiteral("kivservice_*.log")}, QDir::Files,
            QDir::Name);
    }
    static QString logs()
    {
        QString all;
        for (const QFileInfo &f : logFiles())
            all += QString::fromUtf8(readAll(f.filePath()));
        return all;
    }
    // What the log files gained since the sizes were taken.
    static QString logsSince(const QMap<QString, qint64> &sizes)
    {
        QString added;
        for (const QFileInfo &f : logFiles())
            added += QString::fromUtf8(readAll(f.filePath()).mid(int(sizes.value(f.filePath()))));
        return added;
    }
    static QMap<QString, qint64> logSizes()
    {
        QMap<QString, qint64> sizes;
        for (const QFileInfo &f : logFiles())
            sizes[f.filePath()] = f.size();
        return sizes;
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove(QStringLiteral("BRAMBLE"));
        e.remove(QStringLiteral("MINISOBRAMBLE"));
        return e;
    }
    KivRun kiv(const QStringList &args, QProcessEnvironment env = QProcessEnvironment())
    {
        if (env.isEmpty())
            env = environment();
        const QMap<QString, qint64> before = logSizes();
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(kKiv, args);
        EXPECT_TRUE(p.waitForStarted(20000));
        EXPECT_TRUE(p.waitForFinished(180000)) << args.join(' ').toStdString();
        KivRun r;
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        r.log = logsSince(before);
        return r;
    }
    static void makeInstallerLock(uid_t owner = 0)
    {
        writeAll(kInstallerLock, "");
        ASSERT_EQ(::chown(kInstallerLock.toLocal8Bit().constData(), owner, owner), 0);
    }
    Json::Value accounts() { return m_bmc.command("https-app-accounts")["accounts"]; }
    // How many of the emulator's health-log records hold the text: the
    // buffered audit text reached the BMC before the process ended.
    int healthRecords(const char *text)
    {
        int count = 0;
        const Json::Value log = m_bmc.command("healthlog");
        for (const Json::Value &record : log["records"])
            for (const Json::Value &t : record["texts"])
                if (t.asString().find(text) != std::string::npos) {
                    ++count;
                    break;
                }
        return count;
    }

    bmctest::BmcControl m_bmc;
    static QByteArray s_settings;
};

QByteArray KivTest::s_settings;

TEST_F(KivTest, DetectionExitStatuses)
{
    struct Case {
        const char *name;
        std::string pci;
        int generation;
        bool noVnicAddress;
        bool refuseRoot;
        int status;
        const char *line;
    };
    const Case cases[] = {
        {"virtual NIC, generation 7", "", 7, false, false, 0, "Oxa 7 detected."},
        {"channel, generation 5", "channel", 5, false, false, 1, "Oxa 5/6 detected."},
        {"channel, generation 6", "channel", 6, false, false, 1, "Oxa 5/6 detected."},
        {"a generation the table does not list", "", 9, false, false, 3,
         "detectOxa returned SUCCESS. Oxa version "},
        {"no virtual NIC reachable", "", 7, true, false, 4,
         "Error while detecting oxa: detection result 134 (no virtual NIC reachable)"},
        {"another failure", "", 7, false, true, 2, "Error while detecting oxa\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tree(c.pci);
        facts(c.generation);
        QProcessEnvironment env = environment();
        if (c.noVnicAddress) {
            QByteArray text = s_settings;
            text.replace("vnic_address=127.0.0.1", "vnic_address=");
            writeAll(kSettings, text);
            env.remove(QStringLiteral("VRN_VNIC_SERVICE_IP"));
        }
        if (c.refuseRoot) {
            Json::Value f;
            f["method"] = "GET";
            f["path"] = "/redfish/v1/";
            f["status"] = 500;
            f["body"] = "{}";
            f["count"] = 50;
            m_bmc.command("https-fail", f);
        }
        const int audited = healthRecords(c.line);
        const KivRun r = kiv({QStringLiteral("-detectoxa")}, env);
        EXPECT_EQ(r.status, c.status) << r.log.toStdString();
        EXPECT_TRUE(r.log.contains(QLatin1String(c.line))) << r.log.toStdString();
        EXPECT_EQ(r.out, QString()) << "nothing is printed on the marker paths";
        if (c.status == 2 || c.status == 4)
            EXPECT_GT(healthRecords(c.line), audited)
                << "the detection's ERROR line is flushed to the audit log";
        writeAll(kSettings, s_settings);
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
    }
}

TEST_F(KivTest, MarkersAreSubstringsOfTheFirstArgumentInAnyCase)
{
    for (const char *word : {"-DetectOxa", "x-detectoxay", "-DETECTOXA"}) {
        SCOPED_TRACE(word);
        const KivRun r = kiv({QLatin1String(word)});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.log.contains("Oxa 7 detected."));
    }
    // Only the first argument counts: a status command, not detection or
    // the service.
    const KivRun second = kiv({QStringLiteral("-status"), QStringLiteral("-detectoxa")});
    EXPECT_EQ(second.status, 1);
    EXPECT_FALSE(second.log.contains("detected."));

    // "-STATUS /svc" is a command line: the command log and the command
    // lock, refused by a command instance and not by a service.
    const QString before = logs();
    {
        Locker service(false);
        const KivRun r = kiv({QStringLiteral("-STATUS"), QStringLiteral("/svc")});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.out.contains("Another Instance")) << "the command runs";
        EXPECT_TRUE(r.log.contains("Arguments=-STATUS"));
    }
    {
        Locker command(true);
        const KivRun r = kiv({QStringLiteral("-STATUS"), QStringLiteral("/svc")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kAnotherCommand);
    }
    EXPECT_TRUE(QDir(kLogDir).entryList({QStringLiteral("kivservice_*.log")}).isEmpty());
    EXPECT_FALSE(QDir(kLogDir).entryList({QStringLiteral("kiv_*.log")}).isEmpty());
}

TEST_F(KivTest, InstanceGates)
{
    {
        Locker command(true);
        const int audited = healthRecords(kAnotherCommandWords);
        const KivRun r = kiv({QStringLiteral("-status")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kAnotherCommand);
        EXPECT_FALSE(r.log.contains("Arguments=")) << "refused before the run";
        EXPECT_EQ(healthRecords(kAnotherCommandWords), audited + 1)
            << "the refusal reached the audit log";

        // A service beside a command instance: it runs until SIGUSR1.
        const QMap<QString, qint64> before = logSizes();
        QProcess service;
        service.setProcessEnvironment(environment());
        service.start(kKiv, {QStringLiteral("/svc")});
        ASSERT_TRUE(service.waitForStarted(20000));
        QElapsedTimer waited;
        waited.start();
        while (!logsSince(before).contains("Starting polling loop") && waited.elapsed() < 120000)
            QThread::msleep(50);
        EXPECT_TRUE(
            logsSince(before).contains("Locked the service file lock=/opt/kiv/service.lock"));
        // An ended child has no pid, and kill(0) would signal this test.
        if (service.processId() > 0)
            ::kill(pid_t(service.processId()), SIGUSR1);
        EXPECT_TRUE(service.waitForFinished(180000));
        EXPECT_EQ(service.exitCode(), 0);
        EXPECT_EQ(service.readAllStandardOutput(), QByteArray());
    }
    {
        Locker service(false);
        const int audited = healthRecords(kAnotherServiceWords);
        const KivRun r = kiv({QStringLiteral("/svc")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kAnotherService);
        EXPECT_EQ(healthRecords(kAnotherServiceWords), audited + 1)
            << "the refusal reached the audit log";

        // A command beside a service.
        const KivRun c = kiv({QStringLiteral("-status")});
        EXPECT_EQ(c.status, 1);
        EXPECT_FALSE(c.out.contains("Another Instance")) << "the command runs";
        EXPECT_TRUE(c.log.contains("Arguments=-status"));
        EXPECT_TRUE(c.log.contains("Locked the on demand file lock=/opt/kiv/ondemand.lock"));
    }
    // No argument at all passes the gates and fails as a command.
    const KivRun none = kiv({});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.log.contains("Arguments="));
}

// Without root nothing the agent needs can be opened: one line says so,
// and nothing is created, locked or logged.
TEST_F(KivTest, WithoutRootOneLineAndNothingTouched)
{
    const QMap<QString, qint64> before = logSizes();
    const QFileInfo lock(QStringLiteral("/opt/kiv/ondemand.lock"));
    const bool lockBefore = lock.exists();
    for (const char *argument : {"-status", "/svc", "-register"}) {
        SCOPED_TRACE(argument);
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                 QStringLiteral("--clear-groups"), kKiv, QLatin1String(argument)});
        ASSERT_TRUE(p.waitForStarted(20000));
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_EQ(p.readAllStandardOutput(), QByteArray());
        EXPECT_EQ(p.readAllStandardError(), QByteArray("kiv must be run as root\n"));
    }
    EXPECT_EQ(logsSince(before), QString());
    EXPECT_EQ(QFileInfo::exists(QStringLiteral("/opt/kiv/ondemand.lock")), lockBefore);
}

TEST_F(KivTest, InstallerLock)
{
    struct Case {
        const char *name;
        QStringList args;
        bool admitted;
    };
    const Case cases[] = {
        {"status", {"-status"}, false},
        {"the marker as the second argument", {"-status", "-installer"}, false},
        {"installer", {"-installer"}, true},
        {"delete the app account", {"-delapptoken"}, false},
        {"migration", {"-migratedb"}, true},
        {"detection", {"-detectoxa"}, true},
    };
    makeInstallerLock();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int audited = healthRecords(kInstallingWords);
        const KivRun r = kiv(c.args);
        EXPECT_EQ(r.status, c.admitted && c.args.first() == "-detectoxa" ? 0 : 1);
        if (c.admitted)
            EXPECT_FALSE(r.out.contains(kInstalling));
        else
            EXPECT_EQ(r.out, kInstalling);
        EXPECT_EQ(r.log.contains("Arguments="), c.admitted);
        EXPECT_EQ(healthRecords(kInstallingWords), audited + (c.admitted ? 0 : 1))
            << "the refusal is flushed to the audit log";
    }

    // Not the installer's: another user's file, a link to a root-owned
    // file, a directory. Each is ignored with a warning.
    struct Other {
        const char *name;
        std::function<void()> make;
        const char *found;
    };
    const Other others[] = {
        {"another user's file", [] { makeInstallerLock(4321); }, "owned by uid 4321"},
        {"a symbolic link",
         [] {
             writeAll(QStringLiteral("/tmp/root-owned"), "");
             ASSERT_EQ(::symlink("/tmp/root-owned", kInstallerLock.toLocal8Bit().constData()), 0);
         },
         "a symbolic link"},
        {"a directory",
         [] { ASSERT_EQ(::mkdir(kInstallerLock.toLocal8Bit().constData(), 0700), 0); },
         "not a regular file"},
    };
    for (const Other &o : others) {
        SCOPED_TRACE(o.name);
        ::unlink(kInstallerLock.toLocal8Bit().constData());
        ::rmdir(kInstallerLock.toLocal8Bit().constData());
        o.make();
        const KivRun r = kiv({QStringLiteral("-status")});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.out.contains(kInstalling)) << "the command runs";
        EXPECT_TRUE(r.log.contains("Arguments=-status"));
        EXPECT_TRUE(r.log.contains(QStringLiteral("Ignoring /tmp/installer.lock: found ")))
            << r.log.toStdString();
        EXPECT_TRUE(r.log.contains(QLatin1String(o.found)));
    }
    ::rmdir(kInstallerLock.toLocal8Bit().constData());
}

TEST_F(KivTest, ApplicationAccount)
{
    tpmtest::resetTpm();
    const std::vector<uint32_t> before = tpmtest::nvIndicesInStoreRange();

    const KivRun made = kiv({QStringLiteral("-getapptoken"), kUser, kPassword});
    EXPECT_EQ(made.status, 0) << made.log.toStdString();
    EXPECT_EQ(made.out, QString());
    EXPECT_TRUE(made.log.contains("App account successfully created in Oxa and stored in TPM."));
    EXPECT_EQ(accounts().size(), 1u);
    EXPECT_EQ(tpmtest::nvIndicesInStoreRange().size(), before.size() + 1);

    const KivRun again = kiv({QStringLiteral("-getapptoken"), kUser, kPassword});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.log.contains("App account already exists"));

    // Deletion is refused while the installer's lock exists.
    makeInstallerLock();
    const KivRun refused = kiv({QStringLiteral("-delapptoken")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, kInstalling);
    EXPECT_EQ(accounts().size(), 1u);
    ::unlink(kInstallerLock.toLocal8Bit().constData());

    const KivRun removed = kiv({QStringLiteral("-delapptoken")});
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, QString());
    EXPECT_TRUE(removed.log.contains("App account has been deleted Successfully"));
    EXPECT_EQ(accounts().size(), 0u);
    // The NV index is a record shared with other host applications: it
    // stays, without this application's entry.
    EXPECT_EQ(tpmtest::nvIndicesInStoreRange().size(), before.size() + 1);

    const KivRun absent = kiv({QStringLiteral("-delapptoken")});
    EXPECT_EQ(absent.status, 1);
    EXPECT_TRUE(absent.log.contains("App account does not exist"));

    // A password the BMC refuses, and one further argument only.
    const KivRun wrong = kiv({QStringLiteral("-getapptoken"), kUser, QStringLiteral("wrong-pw")});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(wrong.log.contains("Error While generating app token"));
    const KivRun partial = kiv({QStringLiteral("-getapptoken"), kUser});
    EXPECT_EQ(partial.status, 2);
    EXPECT_TRUE(partial.log.contains("User name or password is null. App account not created."));
    EXPECT_EQ(accounts().size(), 0u);
}

TEST_F(KivTest, MigrationAlwaysEndsWithOne)
{
    const auto clearTree = [] {
        for (const QString &entry :
             QDir(QStringLiteral("/opt/kiv")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (entry.at(0).isDigit())
                QDir(QStringLiteral("/opt/kiv/") + entry).removeRecursively();
    };
    clearTree();
    QDir().mkpath(QStringLiteral("/opt/kiv/2_10_0_0"));
    ASSERT_EQ(vrsrvtest::run(std::string("'") + RECORD_DB_SCRIPT +
                             "' /opt/kiv/2_10_0_0/kiv.pdb emptyoxa"),
              0);
    writeAll(QStringLiteral("/opt/kiv/2_10_0_0/CKIVOxaDetails.json"),
             R"({"oxaname":"localoxa","username":"u-27","passphrase":"","password":"",)"
             R"("certificatepath":"","privatekeypath":"","privatekeypassword":"",)"
             R"("providertype":4,"kivversionDB":"2.10.0.0","isread":true})");
    const KivRun moved = kiv({QStringLiteral("-migratedb")});
    EXPECT_EQ(moved.status, 1);
    EXPECT_EQ(moved.out, QString());
    EXPECT_TRUE(readAll(QStringLiteral("/opt/kiv/6_7_0_0/CKIVOxaDetails.json")).contains("u-27"))
        << moved.log.toStdString();

    // An earlier version whose database is not one.
    clearTree();
    QDir().mkpath(QStringLiteral("/opt/kiv/2_6_0_0"));
    writeAll(QStringLiteral("/opt/kiv/2_6_0_0/kiv.pdb"), "not a database at all");
    const KivRun failed = kiv({QStringLiteral("-migratedb")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.log.contains("Arguments=-migratedb"));
    clearTree();
}

TEST_F(KivTest, WaitForUpgrade)
{
    // No command instance: at once, without a lock of its own.
    {
        Locker service(false);
        const KivRun r = kiv({QStringLiteral("/waitforupgrade")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, QString());
        EXPECT_EQ(r.log.count("Checking for existence of OnDemand instance"), 1);
        EXPECT_FALSE(r.log.contains("Locking the"));
    }

    // Waits while a command instance runs and ends soon after it does:
    // sleeps of 10 s / 100.
    timeScale(100);
    {
        auto command = std::make_unique<Locker>(true);
        QProcess waiter;
        waiter.setProcessEnvironment(environment());
        waiter.start(kKiv, {QStringLiteral("/waitforupgrade")});
        ASSERT_TRUE(waiter.waitForStarted(20000));
        EXPECT_FALSE(waiter.waitForFinished(1500)) << "it waits for the command instance";
        command.reset();
        QElapsedTimer after;
        after.start();
        ASSERT_TRUE(waiter.waitForFinished(60000));
        EXPECT_EQ(waiter.exitCode(), 1);
        // One sleep is 100 ms; the rest is the start-up of a loaded machine.
        EXPECT_LT(after.elapsed(), 10000);
        // Only the wait's own notice: what it waits for and how long at most.
        const QString out = QString::fromLocal8Bit(waiter.readAllStandardOutput());
        for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            EXPECT_TRUE(line.startsWith(QLatin1String("Waiting at most ")) ||
                        line.startsWith(QLatin1String("Still waiting for ")))
                << out.toStdString();
    }

    // Gives up after the bound: 1,199,999 ms / 1000.
    timeScale(1000);
    {
        Locker command(true);
        const KivRun r = kiv({QStringLiteral("/waitforupgrade")});
        EXPECT_EQ(r.status, 1);
        const int probes = r.log.count("Checking for existence of OnDemand instance");
        // 1.2 s in sleeps of 10 ms.
        EXPECT_GE(probes, 60);
        EXPECT_LE(probes, 122);
    }
}

TEST_F(KivTest, PasswordsLeaveTheLogsAndTheCommandLine)
{
    const QString secret = QStringLiteral("Sup3r-secret-pw");
    const KivRun token = kiv({QStringLiteral("-getapptoken"), QStringLiteral("u"), secret});
    EXPECT_TRUE(token.log.contains("Arguments=-getapptoken"));
    EXPECT_FALSE(holdsSecret(token.log, secret));
    const KivRun quoted = kiv({QStringLiteral("-set oxapassword=") + secret});
    EXPECT_TRUE(quoted.log.contains("Arguments=-set oxapassword=********"))
        << quoted.log.toStdString();
    EXPECT_FALSE(holdsSecret(quoted.log, secret));

    // A password with a blank goes whole, in every log line that shows
    // the command: a command word without its marker ("Command ... is
    // invalid"), and behind "-installer", whose log line is long enough to
    // be wrapped.
    const QString blank = QStringLiteral("Abc2 Tail8Secret");
    for (const QStringList &args :
         {QStringList{QStringLiteral("status"), QStringLiteral("oxausername=u"),
                      QStringLiteral("oxapassword=") + blank},
          QStringList{QStringLiteral("-status"), QStringLiteral("-installer"),
                      QStringLiteral("serversettings"), QStringLiteral("oxausername=someone"),
                      QStringLiteral("oxapassword=") + blank +
                          QStringLiteral(" padding-words-x")}}) {
        const KivRun r = kiv(args);
        EXPECT_TRUE(withoutBlanks(r.log.toUtf8()).contains("oxapassword=********"))
            << r.log.toStdString();
        EXPECT_FALSE(holdsSecret(r.log, QStringLiteral("Tail8Secret"))) << r.log.toStdString();
    }

    // While the road is silent the account creation waits, and the
    // command line no longer shows the password.
    Json::Value user;
    user["user"] = kUser;
    user["password"] = secret.toStdString();
    m_bmc.command("https-user", user);
    tpmtest::resetTpm();
    Json::Value silent;
    silent["silent"] = true;
    m_bmc.command("https-framing", silent);
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(kKiv, {QStringLiteral("-getapptoken"), kUser, secret});
    ASSERT_TRUE(p.waitForStarted(20000));
    const QString cmdline = QStringLiteral("/proc/%1/cmdline").arg(p.processId());
    QByteArray seen;
    QElapsedTimer waited;
    waited.start();
    // The bytes are overwritten once the application object holds its copy.
    while (waited.elapsed() < 30000 && p.state() == QProcess::Running) {
        seen = readAll(cmdline);
        if (!seen.isEmpty() && !seen.contains(secret.toUtf8()) && seen.contains("-getapptoken"))
            break;
        QThread::msleep(20);
    }
    EXPECT_EQ(p.state(), QProcess::Running) << "still waiting on the silent road";
    EXPECT_FALSE(seen.contains(secret.toUtf8()));
    EXPECT_TRUE(seen.contains("-getapptoken"));
    silent["silent"] = false;
    m_bmc.command("https-framing", silent);
    ASSERT_TRUE(p.waitForFinished(180000));
    // The password reached the BMC all the same: the account exists.
    EXPECT_EQ(accounts().size(), 1u);
    EXPECT_EQ(p.exitCode(), 0) << logs().right(2000).toStdString();
    EXPECT_FALSE(holdsSecret(logs(), secret));
}

TEST_F(KivTest, PasswordWordsLeaveTheCommandLineOfAnyRun)
{
    // A waiting run, so that its command line can be read while it lives.
    timeScale(100);
    Locker command(true);
    const QStringList args{QStringLiteral("/waitforupgrade"),
                           QStringLiteral("-p"),
                           QStringLiteral("first-secret"),
                           QStringLiteral("-set oxapassword=second-secret mode=ondemand"),
                           QStringLiteral("OXAPASSWORD"),
                           QStringLiteral("third-secret"),
                           QStringLiteral("baselineuri=HTTPS://usr:fourth-secret@h/x.iso"),
                           QStringLiteral("-set baselineuri=https://fifth-secret@h/x.iso")};
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(kKiv, args);
    ASSERT_TRUE(p.waitForStarted(20000));
    const QString cmdline = QStringLiteral("/proc/%1/cmdline").arg(p.processId());
    QByteArray seen;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000 && p.state() == QProcess::Running) {
        seen = readAll(cmdline);
        if (!seen.isEmpty() && !seen.contains("secret"))
            break;
        QThread::msleep(20);
    }
    EXPECT_EQ(p.state(), QProcess::Running);
    seen.replace('\0', ' ');
    EXPECT_FALSE(seen.contains("secret")) << seen.toStdString();
    // A password ends with its argument, blanks and all; the other
    // arguments keep their words and places.
    EXPECT_TRUE(seen.contains(" -p ************ -set oxapassword=*************************** "
                              "OXAPASSWORD ************"))
        << seen.toStdString();
    // A URI keeps its scheme, host and path; its user information goes.
    EXPECT_TRUE(seen.contains(" baselineuri=HTTPS://*****************@h/x.iso "
                              "-set baselineuri=https://************@h/x.iso"))
        << seen.toStdString();
    command.stop();
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
}

} // namespace
