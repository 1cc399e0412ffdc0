// "/opt/kiv/bin/kiv /svc" end to end inside sim/sandbox: the service's
// start, its first cycle, the refusal of a second service, the stop by
// SIGUSR1 and the end by SIGTERM. The test binary lies in "/opt/kiv/bin"
// so that it can register the agent and store the BMC credentials the
// service then reads; a time scale makes the service's sleeps short.
#include "stateinterfacefixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <signal.h>

#include <functional>

namespace {

using namespace nstest;
using namespace statetest;

const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const QString kConf = QStringLiteral("/opt/kiv/vital/kiv.conf");
const QString kPidFile = QStringLiteral("/var/run/kivd.pid");
const QString kServiceLog = QStringLiteral("/var/tmp/kiv/kivservice_1.log");

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

// Polls until the condition holds, within one deadline of real time.
bool waitFor(const std::function<bool()> &condition, int deadlineMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > deadlineMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

class ServiceTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(CGlobal::applicationDirPath(), QLatin1String(kBin))
            << "install the test binary into /opt/kiv/bin";
#ifdef STATE_CHANNEL_ROAD
        facts(R"({"generation":6,"security_state":3,"firmware_major":7,"firmware_minor":10})");
#endif
        registerAgent();
        ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
        m_settings = readAll(kConf);
        // Short sleeps, but time-outs long enough for the child processes
        // the agent starts (a scale divides both).
        QByteArray scaled = m_settings;
        scaled.replace("scale=1\n", "scale=20\n");
        ASSERT_TRUE(scaled.contains("scale=20\n"));
        // The network bounds stay 30 s and 300 s after the scale.
        scaled += "\n[timeouts]\nhttp_connect_ms=600000\nhttp_io_ms=6000000\n";
        ASSERT_TRUE(writeAll(kConf, scaled));
        QDir(QStringLiteral("/var/tmp/kiv")).removeRecursively();
        QFile::remove(kPidFile);
    }
    void TearDown() override
    {
        for (QProcess *p : {&m_service, &m_second}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(30000);
            }
        }
        if (!m_settings.isEmpty())
            (void)writeAll(kConf, m_settings);
        StateInterfaceTest::TearDown();
    }

    void startService()
    {
        m_service.setProcessChannelMode(QProcess::MergedChannels);
        m_service.start(kKiv, {QStringLiteral("/svc")});
        ASSERT_TRUE(m_service.waitForStarted(20000));
        // The first pass is over once its mode line is written.
        ASSERT_TRUE(waitFor([] {
            return readAll(kServiceLog).contains("Mode of update is detected as") &&
                   QFileInfo::exists(kPidFile);
        })) << readAll(kServiceLog).right(3000).toStdString();
    }
    static QString serviceLog()
    {
        return QString::fromUtf8(readAll(kServiceLog));
    }
    static QString localServiceState()
    {
        return documentObject(kData).value(QStringLiteral("ServiceState")).toString();
    }
    static bool isRead()
    {
        bool ok = false;
        const HSharedPtr details = CHIntent::readMetadataFile(QStringLiteral("CKIVOxaDetails"), ok);
        return details && details->getBool(QStringLiteral("isread"), ok);
    }

    QByteArray m_settings;
    QProcess m_service;
    QProcess m_second;
};

TEST_F(ServiceTest, StartsRunsAndStopsOnSigusr1)
{
    startService();
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(readAll(kPidFile).trimmed(), QByteArray::number(m_service.processId()));
    EXPECT_EQ(resource(kProduct)["ServiceState"].asString(), "Running");
    EXPECT_EQ(localServiceState(), QStringLiteral("Running"));

    const QString log = serviceLog();
    const int started = log.indexOf(QStringLiteral("Service started"));
    const int loop = log.indexOf(QStringLiteral("Starting polling loop"));
    const int first = log.indexOf(QStringLiteral("Running automode on service start"));
    const int details = log.indexOf(QStringLiteral("OS and Oxa details:"));
    const int mode = log.indexOf(QStringLiteral("Mode of update is detected as"));
    ASSERT_GE(started, 0);
    EXPECT_GT(loop, started);
    EXPECT_GT(first, loop);
    ASSERT_GT(details, first);
    EXPECT_GT(mode, details);
    QStringList rows;
    for (const QString &line : log.mid(details, mode - details).split('\n'))
        if (line.startsWith('|'))
            rows << line;
    for (const QString &row : rows) {
        EXPECT_EQ(row.size(), 100) << row.toStdString();
        EXPECT_TRUE(row.endsWith('|')) << row.toStdString();
    }
    const QString joined = rows.join('\n');
#ifdef STATE_CHANNEL_ROAD
    EXPECT_TRUE(joined.contains(QStringLiteral("|          OXA Type: Oxa6 ")))
        << joined.toStdString();
    EXPECT_TRUE(joined.contains(QStringLiteral("|          Firmware Version: 7.10 ")))
        << joined.toStdString();
#else
    EXPECT_FALSE(joined.contains(QStringLiteral("OXA Type"))) << "not on type 7";
#endif
    EXPECT_TRUE(joined.contains(QStringLiteral("|          OS Name: "))) << joined.toStdString();
    EXPECT_TRUE(joined.contains(QStringLiteral("|          OS Version: "))) << joined.toStdString();

    // A second service is refused by the gate.
    m_second.start(kKiv, {QStringLiteral("/svc")});
    ASSERT_TRUE(m_second.waitForFinished(60000));
    EXPECT_EQ(m_second.exitCode(), 1);
    EXPECT_EQ(m_second.readAllStandardOutput(),
              QByteArray("Another Instance of KIV service is running already.\n"));
    EXPECT_EQ(m_service.state(), QProcess::Running);

    // An ended child has no pid, and kill(0) would signal this test.
    ASSERT_GT(m_service.processId(), 0);
    ASSERT_EQ(::kill(pid_t(m_service.processId()), SIGUSR1), 0);
    // Within one (scaled) sleep and the stop steps.
    ASSERT_TRUE(m_service.waitForFinished(30000));
    EXPECT_EQ(m_service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_service.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(kPidFile));
    EXPECT_EQ(resource(kProduct)["ServiceState"].asString(), "Stopped");
    EXPECT_EQ(localServiceState(), QStringLiteral("Stopped"));
    EXPECT_FALSE(isRead());
    const QString after = serviceLog();
    EXPECT_EQ(after.count(QStringLiteral("In killSignalHandler(); received kill signal")), 1);
    EXPECT_GT(after.indexOf(QStringLiteral("Service stopped")),
              after.indexOf(QStringLiteral("received kill signal")));
}

// SIGTERM (systemctl kill, an operator's kill, the last signal of a
// shutdown) is a stop request: the stop steps run and the end is a clean one.
TEST_F(ServiceTest, SigtermIsAStopRequest)
{
    startService();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(m_service.processId(), 0);
    ASSERT_EQ(::kill(pid_t(m_service.processId()), SIGTERM), 0);
    ASSERT_TRUE(m_service.waitForFinished(30000));
    EXPECT_EQ(m_service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_service.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(kPidFile));
    EXPECT_TRUE(serviceLog().contains(QStringLiteral("Service stopped")));
    EXPECT_EQ(resource(kProduct)["ServiceState"].asString(), "Stopped");
    EXPECT_EQ(localServiceState(), QStringLiteral("Stopped"));
    EXPECT_FALSE(isRead());
}

// An end nobody asked for exits with neither 0 (a clean stop, which
// Restart=on-failure leaves alone) nor 1 (another instance holds the lock).
TEST_F(ServiceTest, APidFileThatCannotBeWrittenIsAFailure)
{
    ASSERT_TRUE(QDir().mkpath(kPidFile));
    m_service.start(kKiv, {QStringLiteral("/svc")});
    ASSERT_TRUE(m_service.waitForStarted(20000));
    const bool ended = m_service.waitForFinished(60000);
    QDir().rmdir(kPidFile);
    ASSERT_TRUE(ended);
    EXPECT_EQ(m_service.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(m_service.exitCode(), 0);
    EXPECT_NE(m_service.exitCode(), 1);
    EXPECT_TRUE(serviceLog().contains(
        QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file")));
    EXPECT_FALSE(serviceLog().contains(QStringLiteral("Starting polling loop")));
}

} // namespace
