// The status executor over the real state interface against the emulator
// inside sim/sandbox: the plain report, the install-set view over USB
// mounts made through the sandbox's mount wrapper, the appliance view over
// seeded appliance documents, and the factory's choice of executor.
#include "reporttestsupport.h"

#include "app/framework/commandexecutorfactory.h"
#include "app/status/quenvalestatuscommandexecutor.h"
#include "app/status/statuscommandexecutor.h"

#include <QProcess>
#include <QTemporaryDir>

namespace {

using namespace reporttest;

const char kSecurityPath[] = "/redfish/v1/Managers/1/SecurityService";
const char kApplianceTasks[] = "/redfish/v1/systems/1/vrserversettings/tasksettings";
const char kLegacyAppliance[] =
    "/rest/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings";
const QString kUsb = QStringLiteral("/media/usb0");

int runProgram(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(60000))
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class StatusExecutorTest : public ReportTest
{
protected:
    void TearDown() override
    {
        unmountUsb();
        ReportTest::TearDown();
    }

    // A FAT floppy holding the named files, mounted at /media/usb0 through
    // the sandbox's mount wrapper, as a USB medium shows in the mount table.
    void mountUsb(const QStringList &files)
    {
        ASSERT_TRUE(m_images.isValid());
        QStringList arguments{m_images.filePath(QStringLiteral("usb.img"))};
        for (const QString &name : files) {
            const QString path = m_images.filePath(name);
            writeFile(path, "{\"Components\":[]}");
            arguments << path;
        }
        QString output;
        ASSERT_EQ(runProgram(QStringLiteral(MAKE_FLOPPY), arguments, &output), 0)
            << output.toStdString();
        ASSERT_TRUE(QDir().mkpath(kUsb));
        ASSERT_EQ(runProgram(QStringLiteral("mount"),
                             {QStringLiteral("-o"), QStringLiteral("ro,nosuid,nodev"),
                              arguments.first(), kUsb},
                             &output),
                  0)
            << output.toStdString();
        m_mounted = true;
    }
    void unmountUsb()
    {
        if (m_mounted)
            EXPECT_EQ(runProgram(QStringLiteral("umount"), {kUsb}), 0);
        m_mounted = false;
    }

    // The BMC's security state on this type-7 BMC: 3 "SecureStandard",
    // 4 "HighSecurity", 5 "FIPS".
    void securityState(int state)
    {
        facts(QStringLiteral(R"({"security_state":%1})").arg(state).toStdString());
    }

    // One run of the executor; the agent's documents and the BMC must be
    // left as they were.
    Run status(bool serverSettings, bool offline = false)
    {
        const auto before = snapshot(QLatin1String(kDirectory));
        const size_t from = mark();
        CStatusCommandExecutor executor(false, false, &state(), offline, serverSettings);
        EXPECT_TRUE(executor.isCommandAllowed());
        const Run r = run(executor);
        EXPECT_EQ(snapshot(QLatin1String(kDirectory)), before) << "a local document changed";
        for (const Request &request : requestsSince(from))
            EXPECT_EQ(request.method, "GET") << request.path << " " << request.body;
        return r;
    }

    void expectStatusGolden(const std::string &output, const char *name)
    {
        const QByteArray expected = dataFile(QStringLiteral("status/%1.txt").arg(name));
        EXPECT_EQ(output, expected.toStdString())
            << name
            << " actual base64: " << QByteArray::fromStdString(output).toBase64().toStdString();
    }

    // A process of the offline environment: its start-up synchronisation
    // reads the appliance's namespace and task settings.
    void offlineProcess(bool redfish = true)
    {
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        CKIVMetaDataInterface::resetProviderRegistration();
        m_rest = std::make_unique<CRestInterface>(&adapter(redfish), true, false);
        m_json = std::make_unique<CJsonInterface>(false, redfish, &adapter(redfish));
        m_state = std::make_unique<CKIVMetaDataInterface>(m_rest.get(), m_json.get(), false);
        QString etag;
        m_rest->updateOperationRequestor(false, true, false, false, etag);
    }

    QTemporaryDir m_images;
    bool m_mounted = false;
};

TEST_F(StatusExecutorTest, AlignedLinePadsBothFieldsAndCutsNothing)
{
    EXPECT_EQ(
        CStatusCommandExecutor::alignedLine(QStringLiteral("Task Status"), QStringLiteral("x"))
            .toStdString(),
        "Task Status" + std::string(29, '.') + ": x" + std::string(39, ' '));
    const QString label(45, QLatin1Char('L')), value(45, QLatin1Char('v'));
    EXPECT_EQ(CStatusCommandExecutor::alignedLine(label, value), label + ": " + value);
}

// Without "serversettings" the command prints the report and nothing else,
// in the online and the offline environment.
TEST_F(StatusExecutorTest, PlainStatusIsTheReport)
{
    Run r = status(false);
    EXPECT_EQ(r.result, 0);
    expectGolden(r.out, "status_plain");

    put(kTaskSettingsPath, R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"BIOS"},)"
                           R"("TaskResults":{"TaskState":"Pending"}}}]})");
    restart();
    r = status(false, true);
    EXPECT_EQ(r.result, 0);
    EXPECT_NE(r.out.find("Bios:Pending; "), std::string::npos) << r.out;
    EXPECT_EQ(r.out, report(true));
}

// Any state but the standard one, or none at all, shows the install set.
TEST_F(StatusExecutorTest, InstallSetView)
{
    const struct {
        const char *name;
        int securityState;    // 0: the read is refused
        const char *usbFiles; // "-": no USB medium
        const char *golden;
    } cases[] = {
        {"high security, no medium", 4, "-", "installset_uninitialized"},
        {"high security, the install set", 4, "installset.json", "installset_pending"},
        {"a medium without the install set", 4, "readme.txt", "installset_uninitialized"},
        {"FIPS, the install set", 5, "installset.json", "installset_pending"},
        {"a refused read, the install set", 0, "installset.json", "installset_pending"},
        {"a refused read, no medium", 0, "-", "installset_uninitialized"},
    };
    // The refused reads come last: the scripted failure outlasts the row.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.securityState)
            securityState(c.securityState);
        else
            fail("GET", kSecurityPath, 500, "{}", 100);
        if (std::string(c.usbFiles) != "-")
            mountUsb(QString::fromLatin1(c.usbFiles).split(QLatin1Char(',')));
        const int at = logMark();
        const Run r = status(true);
        EXPECT_EQ(r.result, 0);
        expectStatusGolden(r.out, c.golden);
        EXPECT_EQ(logSince(at).contains(QStringLiteral("Unable to fetch Security State from Oxa.. "
                                                       "Proceeding with Non Production mode")),
                  c.securityState == 0);
        EXPECT_FALSE(QFile::exists(QStringLiteral("output.txt")));
        EXPECT_FALSE(QFile::exists(CGlobal::applicationDirPath() + "/output.txt"));
        unmountUsb();
    }
}

// The appliance's offline request on a BMC in its standard state.
struct ApplianceCase {
    const char *name;
    const char *qy;      // members of the local CQYData document
    bool forceOptions;   // the appliance namespace has Downgrade and Rewrite
    const char *options; // InstallationOptions of the settings, "" none
    const char *tasks;   // the appliance's TaskSettings list, "" none
    bool redfish;
    int result;
    const char *golden;  // "" nothing printed
    const char *logLine; // a line the log must hold, "" none
};

const char kIdle[] =
    R"({"InstallState":{"State":"Idle"},"BaselineUri":"https://images.example/b.iso",)"
    R"("ForceInstall":false,"ApplianceUri":"https://appliance.example/rest",)"
    R"("InstallType":"FirmwareAndSoftware"})";
const char kBiosPending[] =
    R"([{"Properties":{"BaselineSettings":{"Type":"BIOS"},"TaskResults":{"TaskState":"Pending"}}}])";
const char kBiosActivated[] =
    R"([{"Properties":{"BaselineSettings":{"Type":"bios"},"TaskResults":{"TaskState":"Activated"}}}])";

const ApplianceCase kApplianceCases[] = {
    {"bios_pending", kIdle, false, "", kBiosPending, true, 0, "appliance_bios_pending", ""},
    {"bios_activated", kIdle, false, "", kBiosActivated, true, 1, "appliance_bios_activated",
     "Cannot proceed offline update wit Deploy: Idle, LocalStorage: , Bios: Activated"},
    {"installing_redfish", R"({"InstallState":{"State":"Installing"}})", false, "", "", true, 0,
     "appliance_installing_redfish", ""},
    {"staged_redfish", R"({"InstallState":{"State":"staged"}})", false, "", "", true, 0,
     "appliance_installing_redfish", ""},
    {"installing_legacy", R"({"InstallState":{"State":"Installing"}})", false, "", "", false, 1,
     "appliance_installing_legacy",
     "Cannot proceed offline update wit Deploy: Installing, LocalStorage: , Bios:"},
    // The appliance's own force options: the agent's options are shown as
    // they are, and nothing forces the deploy.
    {"options_with_installation_options",
     R"({"InstallState":{"State":"Pending"},"ForceInstall":true})", true,
     R"({"Rewrite":true,"Downgrade":false})", "", true, 0, "appliance_options_rows", ""},
    // The settings document always carries the record (its class gives a
    // default with both options off), so the appliance's flag is dropped.
    {"options_default_installation_options", R"({"InstallState":{"State":"Pending"}})", true, "",
     "", true, 0, "appliance_options_norecord", ""},
    {"options_and_forceinstall_default_installation_options",
     R"({"InstallState":{"State":"Pending"},"ForceInstall":true})", true, "", "", true, 0,
     "appliance_options_norecord", ""},
    // Without them the appliance's flag or either option of the agent forces it.
    {"forceinstall_alone", R"({"InstallState":{"State":"Pending"},"ForceInstall":true})", false, "",
     "", true, 0, "appliance_forced", ""},
    {"downgrade_option", R"({"InstallState":{"State":"Pending"}})", false,
     R"({"Rewrite":false,"Downgrade":true})", "", true, 0, "appliance_forced", ""},
    {"no_force", R"({"InstallState":{"State":"Pending"}})", false,
     R"({"Rewrite":false,"Downgrade":false})", "", true, 0, "appliance_unforced", ""},
    // The later task of a type counts; other types, and a task without a
    // type, change nothing; a task without results has an empty state.
    {"later_task_counts", kIdle, false, "",
     R"([{"Properties":{"BaselineSettings":{"Type":"BIOS"},"TaskResults":{"TaskState":"Pending"}}},)"
     R"({"Properties":{"BaselineSettings":{"Type":"firmware"},"TaskResults":{"TaskState":"Pending"}}},)"
     R"({"Properties":{"BaselineSettings":{},"TaskResults":{"TaskState":"Pending"}}},)"
     R"({"Properties":{"BaselineSettings":{"Type":"STORAGE"},"TaskResults":{"TaskState":"Pending"}}},)"
     R"({"Properties":{"BaselineSettings":{"Type":"BIOS"},"TaskResults":{"TaskState":"Complete"}}},)"
     R"({"Properties":{"BaselineSettings":{"Type":"storage"}}}])",
     true, 1, "appliance_later_task",
     "Cannot proceed offline update wit Deploy: Idle, LocalStorage: , Bios: Complete"},
    {"storage_pending", kIdle, false, "",
     R"([{"Properties":{"BaselineSettings":{"Type":"Storage"},"TaskResults":{"TaskState":"pending"}}}])",
     true, 0, "appliance_storage_pending", ""},
    // Credentials in either address are masked.
    {"credentials",
     R"({"InstallState":{"State":"Pending"},"BaselineUri":"https://fleet:Pa55word@images.example/b.iso",)"
     R"("ApplianceUri":"https://admin:S3cret@appliance.example/rest","InstallType":"SoftwareOnly"})",
     false, "", "", true, 0, "appliance_masked", ""},
    // Without an install state nothing is printed and the command succeeds.
    {"no_install_state", R"({"InstallState":null})", false, "", kBiosActivated, true, 0, "",
     "Unable to read InstallState from vrserversettings namespace"},
    {"install_state_not_a_record", R"({"InstallState":"Uninitialized"})", false, "", kBiosActivated,
     true, 0, "", "Unable to read InstallState from vrserversettings namespace"},
};

class ApplianceViewTest : public StatusExecutorTest,
                          public ::testing::WithParamInterface<ApplianceCase>
{
};

TEST_P(ApplianceViewTest, PrintsTheGoldenTextAndResult)
{
    const ApplianceCase &c = GetParam();
    QJsonObject qy = parseObject(c.qy);
    if (qy.value(QStringLiteral("InstallState")).isNull()) {
        qy.remove(QStringLiteral("InstallState"));
        remove(kQYData, {QStringLiteral("InstallState")});
    }
    merge(kQYData, qy);
    if (*c.options)
        merge(kSettingsData, QJsonObject{{"InstallationOptions", parseObject(c.options)}});
    const std::string appliance = c.forceOptions
                                      ? R"({"State":"Idle","Downgrade":true,"Rewrite":false})"
                                      : R"({"State":"Idle"})";
    put(kAppliancePath, appliance);
    put(kLegacyAppliance, appliance);
    if (*c.tasks) {
        put(kApplianceTasks, std::string(R"({"TaskSettings":)") + c.tasks + "}");
        put("/rest/v1/systems/1/vrserversettings/tasksettings",
            std::string(R"({"TaskSettings":)") + c.tasks + "}");
    }
    securityState(3);
    if (!c.redfish)
        m_adapter.reset();
    offlineProcess(c.redfish);
    const int at = logMark();
    const Run r = status(true);
    EXPECT_EQ(r.result, c.result);
    if (*c.golden)
        expectStatusGolden(r.out, c.golden);
    else
        EXPECT_EQ(r.out, "");
    if (*c.logLine)
        EXPECT_TRUE(logSince(at).contains(QLatin1String(c.logLine))) << logSince(at).toStdString();
    EXPECT_EQ(logSince(at).contains(QStringLiteral("Cannot proceed offline update")),
              c.result == 1);
    for (const char *secret : {"Pa55word", "S3cret"}) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
        EXPECT_FALSE(logText().contains(QLatin1String(secret))) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ApplianceViewTest, ::testing::ValuesIn(kApplianceCases),
                         [](const ::testing::TestParamInfo<ApplianceCase> &info) {
                             return std::string(info.param.name);
                         });

// The BMC's standard state under its type-7 name leads to the appliance
// view, whatever its case.
TEST_F(StatusExecutorTest, StandardStateInAnyCaseShowsTheApplianceView)
{
    merge(kQYData, kIdle);
    put(kAppliancePath, R"({"State":"Idle"})");
    put(kApplianceTasks, std::string(R"({"TaskSettings":)") + kBiosPending + "}");
    for (const char *text : {"SecureStandard", "securestandard"}) {
        SCOPED_TRACE(text);
        put(kSecurityPath, std::string(R"({"SecurityState":")") + text + "\"}");
        offlineProcess();
        const Run r = status(true);
        EXPECT_EQ(r.result, 0);
        expectStatusGolden(r.out, "appliance_bios_pending");
    }
    // A text the agent does not know is no production state.
    put(kSecurityPath, R"({"SecurityState":"Production"})");
    restart();
    const Run r = status(true);
    EXPECT_EQ(r.result, 0);
    expectStatusGolden(r.out, "installset_uninitialized");
}

// Row 2 of the factory: the REST interface's last decision, not the
// factory's queued-update flag, chooses; "serversettings" in any case and
// at any position turns the views on.
TEST_F(StatusExecutorTest, TheFactoryChoosesByTheQueuedUpdateDecision)
{
    const auto parameter = [](const char *name) {
        HSharedPtr record(new CHIntent);
        record->setString(QStringLiteral("parameter_name"), QLatin1String(name));
        record->setString(QStringLiteral("parameter_value"), QString());
        return record;
    };
    const struct {
        int decision;
        bool queuedFlag;
        bool managed;
    } decisions[] = {{84, false, false}, {85, true, false}, {86, false, true},
                     {88, false, true},  {89, true, true},  {90, true, false}};
    for (const auto &d : decisions) {
        SCOPED_TRACE(d.decision);
        m_rest->setQueuedUpdateDecision(d.decision);
        CCommandExecutorFactory factory(&state(), &adapter(), m_rest.get(), false, false, false,
                                        d.queuedFlag);
        CCommandExecutorSharedPtr executor;
        ASSERT_TRUE(factory.createExecutor(2, {}, executor, false));
        ASSERT_TRUE(executor);
        EXPECT_EQ(dynamic_cast<CQuenvaleStatusCommandExecutor *>(executor.data()) != nullptr,
                  d.managed);
        EXPECT_EQ(dynamic_cast<CStatusCommandExecutor *>(executor.data()) != nullptr, !d.managed);
    }

    m_rest->setQueuedUpdateDecision(85);
    securityState(4);
    const struct {
        HIntentList parameters;
        bool views;
    } parameterCases[] = {
        {{}, false},
        {{parameter("serversettings")}, true},
        {{parameter("ServerSettings")}, true},
        {{parameter("other"), parameter("SERVERSETTINGS")}, true},
        {{parameter("serversetting")}, false},
    };
    for (const auto &p : parameterCases) {
        CCommandExecutorFactory factory(&state(), &adapter(), m_rest.get(), false, false, false,
                                        false);
        CCommandExecutorSharedPtr executor;
        ASSERT_TRUE(factory.createExecutor(2, p.parameters, executor, false));
        const Run r = run(*executor);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out.find("Bios:NA; LocalStorage:NA; Deploy:") != std::string::npos, p.views)
            << r.out;
        EXPECT_EQ(r.out.find("System Update Manager") != std::string::npos, !p.views) << r.out;
    }
}

} // namespace
