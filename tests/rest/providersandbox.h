#pragma once

// The fixture of the provider registration tests against the emulator
// inside sim/sandbox: the adapter in-process on one road and URI form, the
// shipped files of "/opt/kiv/schemas/", the emulator's request and upload
// logs, and the recovery file beside them.

#include "zevadapternsfixture.h"

#include <QCryptographicHash>
#include <QFile>

#include <string>
#include <utility>
#include <vector>

namespace providertest {

using namespace nstest;

const char kSchemaDir[] = "/opt/kiv/schemas/";
const char kRecoveryFile[] = "/opt/kiv/schemas/KIVRegisterSequence.json";

// The URIs and files of one URI form.
struct Form {
    bool redfish;
    std::string providers;
    std::string product;
    std::string settings;
    std::string inventory;
    std::string taskSettings;
    // The uploads of a full registration in their order: URI and file.
    std::vector<std::pair<std::string, std::string>> uploads;
    std::string productFile;
    std::string settingsFile;
    std::string registryEnUri;
    std::string registryJpFile;
    std::string schemaEnUri;
};

inline Form redfishForm()
{
    Form f;
    f.redfish = true;
    f.providers = "/redfish/v1/Providers/";
    f.product = "/redfish/v1/systems/1/vrkiv/";
    f.settings = f.product + "Settings/";
    f.inventory = f.product + "SystemInventory/";
    f.taskSettings = f.product + "tasksettings/";
    const std::string reg = "/redfish/v1/registrystore/registries/",
                      sch = "/redfish/v1/schemastore/";
    f.registryEnUri = reg + "en/kivreg.v6_7_0.kivreg/";
    f.schemaEnUri = sch + "en/KIV.v6_7_0.json/";
    f.uploads = {{f.registryEnUri, "KIVRegistryEN_Redfish_zipped.json.gz"},
                 {reg + "jp/kivreg.v6_7_0.kivreg/", "KIVRegistryJP_Redfish_zipped.json.gz"}};
    for (const auto &s : std::vector<std::pair<std::string, std::string>>{
             {"KIV", "KIVSchema"},
             {"KIVSettings", "KIVSettingsSchema"},
             {"KIVTaskSettings", "KIVTasksettings"},
             {"KIVSystemInventory", "KIVSystemInventorySchema"}})
        for (const char *lang : {"jp/", "en/"})
            f.uploads.push_back(
                {sch + lang + s.first + ".v6_7_0.json/", s.second + "_Redfish_zipped.json.gz"});
    f.productFile = "KIV_Mk10.json";
    f.settingsFile = "KIVSettings_Mk10.json";
    f.registryJpFile = "KIVRegistryJP_Redfish_zipped.json.gz";
    return f;
}

inline Form legacyForm()
{
    Form f;
    f.redfish = false;
    f.providers = "/rest/v1/Providers";
    f.product = "/rest/v1/systems/1/vrkiv";
    f.settings = f.product + "/Settings";
    f.inventory = f.product + "/SystemInventory";
    f.taskSettings = f.product + "/tasksettings";
    const std::string reg = "/rest/v1/registrystore/registries/", sch = "/rest/v1/schemastore/";
    f.registryEnUri = reg + "en/kivreg.6.7.0";
    f.schemaEnUri = sch + "en/kiv.6.7.0";
    f.uploads = {{f.registryEnUri, "KIVRegistryEN_Legacy_zipped.json.gz"},
                 {reg + "jp/kivreg.6.7.0", "KIVRegistryJP_Legacy_zipped.json.gz"}};
    // The task-settings schema keeps its Redfish URIs on the legacy service.
    const std::pair<std::string, std::string> schemas[] = {
        {sch + "%s/kiv.6.7.0", "KIVSchema"},
        {sch + "%s/kivsettings.6.7.0", "KIVSettingsSchema"},
        {"/redfish/v1/schemastore/%s/KIVTaskSettings.6.7.0", "KIVTasksettings"},
        {sch + "%s/kivsysteminventory.6.7.0", "KIVSystemInventorySchema"}};
    for (const auto &s : schemas)
        for (const char *lang : {"jp", "en"}) {
            std::string uri = s.first;
            uri.replace(uri.find("%s"), 2, lang);
            f.uploads.push_back({uri, s.second + "_Legacy_zipped.json.gz"});
        }
    f.productFile = "KIV.json";
    f.settingsFile = "KIVSettings.json";
    f.registryJpFile = "KIVRegistryJP_Legacy_zipped.json.gz";
    return f;
}

inline QByteArray fileBytes(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline std::string sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

class ProviderFixture : public AdapterFixture
{
protected:
    ProviderFixture(Road road, Form form) : AdapterFixture(road), m_form(std::move(form)) {}

    void SetUp() override
    {
        AdapterFixture::SetUp();
        if (HasFatalFailure())
            return;
        QFile::remove(QLatin1String(kRecoveryFile));
        m_bmc.command("uploads-reset");
    }
    void TearDown() override
    {
        // The BMC password never reaches the log.
        EXPECT_TRUE(m_log.leaked().isEmpty());
        QFile::remove(QLatin1String(kRecoveryFile));
        AdapterFixture::TearDown();
    }

    CRestAdapter &formAdapter() { return adapter(m_form.redfish); }

    // The shipped initial values of the form as records.
    void initialRecords(CHIntent &product, CHIntent &settings)
    {
        ASSERT_FALSE(CRestAdapter::getHIntentFromJSONFile(
            QLatin1String(kSchemaDir) + QString::fromStdString(m_form.productFile), product));
        ASSERT_FALSE(CRestAdapter::getHIntentFromJSONFile(
            QLatin1String(kSchemaDir) + QString::fromStdString(m_form.settingsFile), settings));
    }
    int registerAgent()
    {
        CHIntent product, settings, inventory;
        initialRecords(product, settings);
        return formAdapter().ensureProviderRegistered(product, settings, inventory);
    }

    // The upload URIs the adapter uses, read from the request log of a full
    // registration: everything after the task-settings read-back.
    static std::vector<std::string> pathsOf(const std::vector<Request> &requests)
    {
        std::vector<std::string> out;
        for (const Request &r : requests)
            out.push_back(r.method + " " + r.path);
        return out;
    }

    // The namespace writes of a full registration, each with its read-back.
    std::vector<std::string> namespaceWrites() const
    {
        std::vector<std::string> out{"POST " + m_form.providers, "GET " + m_form.providers};
        for (const std::string *p :
             {&m_form.product, &m_form.settings, &m_form.inventory, &m_form.taskSettings}) {
            out.push_back("PUT " + *p);
            out.push_back("GET " + *p);
        }
        return out;
    }

    Json::Value uploads() { return m_bmc.command("uploads")["uploads"]; }
    Json::Value providers() { return m_bmc.command("providers")["providers"]; }

    // Status of a GET of the path straight at the emulator's tree: 0 when
    // absent there.
    bool stored(const std::string &path)
    {
        Json::Value r;
        r["path"] = path;
        return m_bmc.command("resource-get", r).isMember("value");
    }

    void writeRecovery(const std::string &text)
    {
        QFile f{QString(QLatin1String(kRecoveryFile))};
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.data(), qint64(text.size()));
    }
    bool recoveryPresent() const { return QFile::exists(QLatin1String(kRecoveryFile)); }

    const Form m_form;
};

} // namespace providertest
