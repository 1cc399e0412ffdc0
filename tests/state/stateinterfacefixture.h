#pragma once

// The state interface's fixture against the emulator inside sim/sandbox:
// the agent's document directory "/opt/kiv/6_7_0_0" emptied, one process's
// store, namespace cache and interface over the HTTPS road, the requests
// that reached the BMC and the provider registrations among them.
#include "documenttestsupport.h"
#include "zevadapternsfixture.h"

#include "rest/kivmetadatainterface.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"
#include "state/vrtoolssysteminventoryns.h"

#include "kivconstants.h"
#include "messagekeys.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace statetest {

using namespace nstest;

inline constexpr char kDirectory[] = "/opt/kiv/6_7_0_0";
inline constexpr char kProduct[] = "/redfish/v1/systems/1/vrkiv";
inline constexpr char kSettingsPath[] = "/redfish/v1/systems/1/vrkiv/Settings";
inline constexpr char kInventoryPath[] = "/redfish/v1/systems/1/vrkiv/SystemInventory";
inline constexpr char kTaskSettingsPath[] = "/redfish/v1/systems/1/vrkiv/tasksettings";
inline constexpr char kServerPath[] = "/redfish/v1/systems/1/vrserversettings";
// The appliance namespace "VrServerSettings" itself.
inline constexpr char kAppliancePath[] =
    "/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings";
inline constexpr char kProviders[] = "/redfish/v1/Providers";
inline constexpr char kQueuePath[] = "/redfish/v1/UpdateService/UpdateTaskQueue";
inline constexpr char kValidApplianceTasks[] =
    R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"firmware"},)"
    R"("TaskResults":{"TaskState":"Idle"}}}],"Retries":2})";
inline constexpr char kValidServer[] = R"({"State":"Idle","InstallState":"Uninitialized",)"
                                       R"("OperationRequestor":"VRQuarry","ApplianceUri":""})";
inline constexpr char kValidTaskSettings[] = R"({"TaskSettings":[{"Name":"first"}],"Retries":4})";

inline const QString kData = QStringLiteral("CKIVData");
inline const QString kSettingsData = QStringLiteral("CKIVSettingsData");
inline const QString kQYData = QStringLiteral("CQYData");
inline const QString kInventory = QStringLiteral("CSystemInventory");
inline const QString kVrKiv = QStringLiteral("VRKIV");
inline const QString kSettings = QStringLiteral("Settings");

// The emulator's entity tag as the agent keeps it, without the quotes.
inline QString bare(const std::string &etag)
{
    QString text = QString::fromStdString(etag);
    if (text.startsWith(QLatin1String("W/")))
        text = text.mid(2);
    if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"'))
        text = text.mid(1, text.size() - 2);
    return text;
}

inline std::string thrown(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no exception)";
}

class StateInterfaceTest : public AdapterFixture
{
protected:
#ifdef STATE_CHANNEL_ROAD
    // A generation-6 BMC in "Production" over the channel.
    StateInterfaceTest() : AdapterFixture(Road::Channel) {}
#else
    StateInterfaceTest() : AdapterFixture(Road::Https) {}
#endif

    void SetUp() override
    {
        AdapterFixture::SetUp();
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        CHIntent::setMetadataDirectory(QString());
        QDir(QLatin1String(kDirectory)).removeRecursively();
        ASSERT_EQ(mkdir(kDirectory, 0700), 0);
        CGlobal::m_isMk10OrLater = true;
        CKIVMetaDataInterface::resetProviderRegistration();
        if (m_road == Road::Channel) {
            facts(R"({"generation":6,"security_state":3})");
            vrsrv::ResetGenerationCache();
            QFile lsmod(QStringLiteral("/usr/lib/kiv-sim/lsmod"));
            ASSERT_TRUE(lsmod.open(QIODevice::WriteOnly | QIODevice::Truncate));
            lsmod.write("Module                  Size  Used by\nvroxa                  45056  0\n");
        }
    }
    void TearDown() override
    {
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        AdapterFixture::TearDown();
        QDir(QLatin1String(kDirectory)).removeRecursively();
        CKIVMetaDataInterface::resetProviderRegistration();
    }

    // One agent process: a store, a namespace cache and the interface.
    CKIVMetaDataInterface &state(bool redfish = true)
    {
        if (!m_state) {
            m_rest = std::make_unique<CRestInterface>(&adapter(redfish), false, false);
            m_json = std::make_unique<CJsonInterface>(false, redfish, &adapter(redfish));
            m_state = std::make_unique<CKIVMetaDataInterface>(m_rest.get(), m_json.get(), false);
        }
        return *m_state;
    }
    // A new process over the same BMC and documents: nothing cached (the
    // adapter's session is kept).
    void restart()
    {
        const bool redfish = adapter().isRedfish();
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        CKIVMetaDataInterface::resetProviderRegistration();
        state(redfish);
    }
    // The first start: the shipped initial values in the BMC and locally.
    void registerAgent(bool redfish = true)
    {
        ASSERT_EQ(state(redfish).initializeProvider(true), 0);
        ASSERT_TRUE(documentExists(kData));
        ASSERT_TRUE(documentExists(kSettingsData));
    }
    // The BMC loses the agent's namespaces.
    void dropProvider()
    {
        const Json::Value providers = m_bmc.command("providers")["providers"];
        ASSERT_FALSE(providers.empty());
        std::vector<std::string> doomed;
        const Json::Value paths = m_bmc.command("resources")["paths"];
        for (const Json::Value &p : providers) {
            for (const Json::Value &r : p["document"]["Resources"]) {
                std::string href = lower(r["href"].asString());
                while (href.size() > 1 && href.back() == '/')
                    href.pop_back();
                for (const Json::Value &path : paths) {
                    const std::string l = lower(path.asString());
                    if (l == href || l.rfind(href + "/", 0) == 0)
                        doomed.push_back(path.asString());
                }
            }
            doomed.push_back(p["path"].asString());
        }
        // Deepest first, each once.
        std::sort(doomed.begin(), doomed.end(),
                  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
        for (const std::string &path : doomed) {
            if (!contains(m_bmc.command("resources")["paths"], path))
                continue;
            Json::Value r;
            r["path"] = path;
            m_bmc.command("resource-delete", r);
        }
    }
    static std::string lower(std::string text)
    {
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        return text;
    }
    static bool contains(const Json::Value &list, const std::string &path)
    {
        for (const Json::Value &p : list)
            if (p.asString() == path)
                return true;
        return false;
    }

    size_t count(size_t from, const std::string &method, const std::string &path)
    {
        size_t n = 0;
        for (const Request &r : requestsSince(from, method)) {
            std::string p = r.path;
            while (p.size() > 1 && p.back() == '/')
                p.pop_back();
            n += strcasecmp(p.c_str(), path.c_str()) == 0;
        }
        return n;
    }
    size_t registrations(size_t from)
    {
        return count(from, "POST", kProviders);
    }

    std::unique_ptr<CRestInterface> m_rest;
    std::unique_ptr<CJsonInterface> m_json;
    std::unique_ptr<CKIVMetaDataInterface> m_state;
};

// The local document without the store's bookkeeping.
inline QJsonObject content(const QString &document)
{
    QJsonObject o = documentObject(document);
    o.remove("etag");
    o.remove("isWriteSynced");
    return o;
}

inline QJsonObject jsonObject(const std::string &text)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

} // namespace statetest
