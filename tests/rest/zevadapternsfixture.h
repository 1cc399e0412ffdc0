#pragma once

// The fixture of the REST adapter's namespace, facts and cache tests
// against the emulator inside sim/sandbox: the shared emulator set-up of
// one road, one adapter logged in, and the requests that reached the
// emulator's resources.

#include "rest/zevadapter.h"
#include "testsupport.h"
#include "zevadapter_testsupport.h"

#include "global.h"

#include <gtest/gtest.h>

#include <QDir>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace nstest {

const char kUser[] = "nsadmin";
const char kPassword[] = "Ns-Pw-7304-not-in-logs";
const char kBin[] = "/opt/kiv/bin";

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

class AdapterFixture : public resttest::EmulatorTest
{
protected:
    using Road = resttest::Road;

    explicit AdapterFixture(Road road)
        : EmulatorTest({road, kUser, kPassword, 1000, false, false}), m_road(road)
    {
    }

    void SetUp() override
    {
        EmulatorTest::SetUp();
        QDir().mkpath(QLatin1String(kBin));
    }
    void TearDown() override
    {
        m_adapter.reset();
        EmulatorTest::TearDown();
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
    std::unique_ptr<CRestAdapter> m_adapter;
};

} // namespace nstest
