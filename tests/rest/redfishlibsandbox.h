#pragma once

// The shared set-up of the session's sandbox tests against the emulator
// process (sim/sandbox --bmc or --bmc-https-ca, with --pci DIR): the PCI
// tree rewritten for the road under test, the emulator reset, the
// library's seams for one test, the agent's log and clock captured.
#include "bmccontrol.h"
#include "fixedtimesource.h"
#include "logcapture.h"
#include "rest/redfishlib.h"
#include "testsupport.h"

#include "global.h"

#include "vrsrv/config.h"
#include "vrsrv/platform.h"
#include "vrsrv/testseams.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace sessiontest {

// Library pauses cut to at most 20 ms of real time: the emulator in the
// other process still gets to run, and the virtual NIC's probe pauses
// cost nothing.
class QuickPlatform : public vrsrv::Platform
{
public:
    void SleepMs(uint32_t ms) override { ::usleep(std::min<uint32_t>(ms, 20) * 1000); }
};

inline std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

inline vrsrv::Config quickConfig()
{
    vrsrv::Config config;
    config.vnicProbeTimeoutMs = 1000;
    config.vnicProbeRetryPauseMs = 10;
    config.channelDefaultTimeoutMs = 3000;
    config.channelExchangeTimeoutMs = 3000;
    config.channelDeviceReadTimeoutMs = 1000;
    return config;
}

class SessionSandboxTest : public ::testing::Test
{
protected:
    // The PCI function of the road under test: "channel" or "vnic".
    explicit SessionSandboxTest(const char *function) : m_function(function) {}

    void SetUp() override
    {
        ASSERT_TRUE(bmctest::BmcControl::available()) << "run inside sim/sandbox with the BMC";
        tree(std::string("0000:00:1f.0=") + m_function);
        m_bmc.reset();
        // The HTTPS road's users, sessions and accounts (absent with --bmc).
        Json::Value httpsReset;
        httpsReset["cmd"] = "https-reset";
        m_bmc.call(httpsReset);
        ASSERT_TRUE(m_bmc.waitIdle());
        vrsrv::ResetGenerationCache();
        vrsrv::ResetChannelSecurityState();
        QDir().mkpath(QStringLiteral("/var/tmp/kiv"));
        CGlobal::m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
    }
    void TearDown() override
    {
        m_bmc.waitIdle();
        vrsrv::ResetGenerationCache();
        vrsrv::ResetChannelSecurityState();
    }

    // The sandbox's PCI tree with this function only (none for "").
    void tree(const std::string &function)
    {
        const std::string command = quoted(PCI_TREE_SCRIPT) + " --clean " +
                                    quoted("/sys/bus/pci/devices") +
                                    (function.empty() ? "" : " " + quoted(function));
        ASSERT_EQ(vrsrvtest::run(command), 0) << command;
    }
    void facts(int generation, int securityState)
    {
        Json::Value f;
        f["generation"] = generation;
        f["security_state"] = securityState;
        m_bmc.command("facts", f);
    }
    // The next answers of the Redfish service to this method and path
    // (either road).
    void fail(const std::string &method, const std::string &path, int status,
              const std::string &body = "{}", int count = 1)
    {
        Json::Value f;
        f["method"] = method;
        f["path"] = path;
        f["status"] = status;
        f["body"] = body;
        f["count"] = count;
        m_bmc.command("https-fail", f);
    }
    void resource(const std::string &path)
    {
        Json::Value r;
        r["path"] = path;
        r["value"]["Id"] = "1";
        m_bmc.command("resource-put", r);
    }
    int call(CRedfishLib &s, const char *op, const QString &link, const QString &body = QString())
    {
        m_out.clear();
        m_etag.clear();
        return s.executeRedfishCall(QLatin1String(op), link, body, m_out, m_etag);
    }
    // The agent's sleeps of this many milliseconds so far.
    int agentSleeps(long ms) const
    {
        return int(std::count_if(m_time.m_sleeps.begin(), m_time.m_sleeps.end(),
                                 [ms](const struct timespec &t) {
                                     return t.tv_sec * 1000 + t.tv_nsec / 1000000 == ms;
                                 }));
    }
    // Waits bounded by the library's clock then cost a real poll of 20 ms
    // a second, as the channel tests of the library run.
    void useSteppingClock()
    {
        m_seams.config().channelDeviceReadTimeoutMs = 20;
        m_seams.apply();
        m_seams.setClock(&m_steppingClock);
    }
    void useQuickClock()
    {
        m_seams.setConfig(quickConfig());
        m_seams.setClock(&m_platform);
    }
    // The agent's log lines holding this text.
    int logCount(const char *text) const { return m_log.text().count(QLatin1String(text)); }
    // Which of the secrets a file of the log directory holds (the agent's
    // logs and the library's debug log lie there); links are not read.
    static QStringList secretsInLogDirectory(const QList<QByteArray> &secrets)
    {
        QStringList found;
        const QDir logs(QStringLiteral("/var/tmp/kiv"));
        for (const QFileInfo &info : logs.entryInfoList(QDir::Files | QDir::NoSymLinks)) {
            QFile f(info.filePath());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = f.readAll();
            for (int i = 0; i < secrets.size(); ++i)
                if (!secrets[i].isEmpty() && text.contains(secrets[i]))
                    found << QStringLiteral("secret %1 in %2").arg(i).arg(info.fileName());
        }
        return found;
    }
    static QByteArray token(const CRedfishLib &s)
    {
        return QByteArray(s.sessionAuthToken.data(), int(s.sessionAuthToken.length()));
    }
    static bool hasHeader(const Json::Value &request, const std::string &name)
    {
        for (const Json::Value &h : request["headers"])
            if (strcasecmp(h[0].asCString(), name.c_str()) == 0)
                return true;
        return false;
    }

    const char *const m_function;
    bmctest::BmcControl m_bmc;
    QuickPlatform m_platform;
    // For silent replies, which end by the library's own time-outs (60 s
    // for a Redfish request): each clock read moves a second on. Install
    // with useSteppingClock().
    vrsrvtest::TestClock m_steppingClock{1000, vrsrvtest::TestClock::RealHundredth};
    vrsrvtest::ScopedSeams m_seams{m_platform, quickConfig()};
    LogCapture m_log;
    FixedTimeSource m_time{QDateTime::currentDateTimeUtc()};
    ScopedTimeSource m_timeScope{&m_time};
    QString m_out;
    QString m_etag;
};

} // namespace sessiontest
