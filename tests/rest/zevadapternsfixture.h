#pragma once

// The fixture of the REST adapter's namespace and facts tests against the
// emulator inside sim/sandbox: one road (the virtual NIC's HTTPS, or the
// channel with the PCI tree rewritten to the channel function), quick
// library waits, a frozen agent clock that records the adapter's pauses,
// and the requests that reached the emulator's resources.

#include "bmccontrol.h"
#include "fixedtimesource.h"
#include "logcapture.h"
#include "testsupport.h"
#include "zevadapter.h"

#include "global.h"

#include "vrsrv/channelsecurity.h"
#include "vrsrv/config.h"
#include "vrsrv/oxastatus.h"
#include "vrsrv/platform.h"

#include <gtest/gtest.h>

#include <QDir>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace nstest {

const char kUser[] = "nsadmin";
const char kPassword[] = "Ns-Pw-7304-not-in-logs";
const char kBin[] = "/opt/kiv/bin";

class QuickPlatform : public vrsrv::Platform
{
public:
    void SleepMs(uint32_t ms) override { ::usleep(std::min<uint32_t>(ms, 20) * 1000); }
};

struct Request {
    std::string method;
    std::string path;
    std::string body;
};

inline Json::Value parse(const std::string &text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

inline std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

class AdapterFixture : public ::testing::Test
{
protected:
    enum class Road { Https, Channel };

    explicit AdapterFixture(Road road) : m_road(road) {}

    void SetUp() override
    {
        ASSERT_TRUE(bmctest::BmcControl::available()) << "run inside sim/sandbox";
        pciTree(m_road == Road::Https ? "0000:00:1f.0=vnic" : "0000:00:1f.0=channel");
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        m_bmc.command("https-reset");
        vrsrv::ResetGenerationCache();
        vrsrv::ResetChannelSecurityState();
        vrsrv::Config config;
        config.vnicProbeTimeoutMs = 1000;
        config.vnicProbeRetryPauseMs = 10;
        config.channelDefaultTimeoutMs = 3000;
        config.channelExchangeTimeoutMs = 3000;
        config.channelDeviceReadTimeoutMs = 1000;
        vrsrv::SetConfig(config);
        vrsrv::SetPlatform(&m_platform);
        vrsrv::SetVnicLocator(nullptr);
        QDir().mkpath(QStringLiteral("/var/tmp/kiv"));
        QDir().mkpath(QLatin1String(kBin));
        CGlobal::m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command(m_road == Road::Https ? "https-user" : "security-user", user);
        m_log.forbid(QLatin1String(kPassword));
    }
    void TearDown() override
    {
        m_adapter.reset();
        m_bmc.waitIdle();
        vrsrv::SetPlatform(nullptr);
        vrsrv::ResetConfig();
        vrsrv::ResetGenerationCache();
        vrsrv::ResetChannelSecurityState();
    }

    void pciTree(const std::string &function)
    {
        const std::string command = "'" + std::string(PCI_TREE_SCRIPT) +
                                    "' --clean /sys/bus/pci/devices" +
                                    (function.empty() ? "" : " '" + function + "'");
        ASSERT_EQ(vrsrvtest::run(command), 0) << command;
    }

    // The adapter of the test, logged in; redfish false: the legacy URIs.
    CRestAdapter &adapter(bool redfish = true)
    {
        if (!m_adapter) {
            m_adapter = std::make_unique<CRestAdapter>(QLatin1String(kBin), false, redfish);
            m_adapter->setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        }
        return *m_adapter;
    }

    void put(const std::string &path, const std::string &json)
    {
        Json::Value r;
        r["path"] = path;
        r["value"] = parse(json);
        m_bmc.command("resource-put", r);
    }
    Json::Value resource(const std::string &path, std::string *etag = nullptr)
    {
        Json::Value r;
        r["path"] = path;
        const Json::Value answer = m_bmc.command("resource-get", r);
        if (etag)
            *etag = answer["etag"].asString();
        return answer["value"];
    }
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
    void facts(const std::string &json) { m_bmc.command("facts", parse(json)); }

    // Where the requests that follow begin.
    size_t mark()
    {
        if (m_road == Road::Https)
            return m_bmc.command("https-requests")["requests"].size();
        return size_t(m_bmc.requestMark());
    }
    // The requests for resources since the mark (logins left out).
    std::vector<Request> requestsSince(size_t mark)
    {
        std::vector<Request> out;
        if (m_road == Road::Https) {
            const Json::Value all = m_bmc.command("https-requests")["requests"];
            for (Json::ArrayIndex i = Json::ArrayIndex(mark); i < all.size(); ++i)
                out.push_back({all[i]["method"].asString(), all[i]["target"].asString(),
                               all[i]["body"].asString()});
        } else {
            for (const Json::Value &r : m_bmc.requests(mark))
                if (r.isMember("method") && r.isMember("path"))
                    out.push_back(
                        {r["method"].asString(), r["path"].asString(), r["body"].asString()});
        }
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [](const Request &r) {
                                     std::string p = r.path;
                                     std::transform(p.begin(), p.end(), p.begin(), ::tolower);
                                     return p.find("/sessionservice/sessions") != std::string::npos;
                                 }),
                  out.end());
        return out;
    }
    // The requests with this method since the mark.
    std::vector<Request> requestsSince(size_t mark, const std::string &method)
    {
        std::vector<Request> all = requestsSince(mark), out;
        for (const Request &r : all)
            if (r.method == method)
                out.push_back(r);
        return out;
    }
    bool logged(const QString &line) const { return m_log.text().contains(line); }
    int loggedCount(const QString &line) const { return m_log.text().count(line); }

    const Road m_road;
    bmctest::BmcControl m_bmc;
    QuickPlatform m_platform;
    LogCapture m_log;
    FixedTimeSource m_time{QDateTime::currentDateTimeUtc()};
    ScopedTimeSource m_timeScope{&m_time};
    std::unique_ptr<CRestAdapter> m_adapter;
};

} // namespace nstest
