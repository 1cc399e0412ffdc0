// The component reader's default execution parameters on the sandbox's
// OS identities (sim/sandbox --os rhel8 | --os ubuntu2004, with the
// emulator's HTTPS road): the host is told apart the way the agent does,
// from "/etc/issue", and each row holds what either identity must give.
#include "zevadapternsfixture.h"

#include "rest/oxaupdatetask.h"

#include <QFile>

namespace {

using namespace nstest;

// Each row is written to the emulator as a repository component, read back with
// getComponentDetails, and its "executionparameters" compared with the column for the running
// identity. CGlobal::m_isUbuntu is process-wide state, so it is set before the first read and put
// back in teardown.
const char kComponent[] = "/redfish/v1/UpdateService/ComponentRepository/c1";
const char kRpmDefault[] = "-Uvh --replacefiles --replacepkgs --oldpackage";

class ExecutionParametersTest : public AdapterFixture
{
protected:
    ExecutionParametersTest() : AdapterFixture(Road::Https) {}
    void TearDown() override
    {
        CGlobal::m_isUbuntu = m_wasUbuntu;
        AdapterFixture::TearDown();
    }

    // Initialised while the fixture is constructed, before the test body changes the flag, so it
    // holds the value to restore.
    const bool m_wasUbuntu = CGlobal::m_isUbuntu;
};

QString fileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The ID of "/etc/os-release", without quotes.
QString osId()
{
    const QStringList lines = fileText(QStringLiteral("/etc/os-release")).split(QLatin1Char('\n'));
    // The prefix must start the line, so "VERSION_ID=" and "ID_LIKE=" do not match; ID="rhel"
    // gives rhel. A file that cannot be opened gives an empty ID, which the test's first assertion
    // rejects.
    for (const QString &line : lines)
        if (line.startsWith(QLatin1String("ID=")))
            return line.mid(3).remove(QLatin1Char('"'));
    return QString();
}

TEST_F(ExecutionParametersTest, DefaultsByIdentity)
{
    const QString id = osId();
    ASSERT_TRUE(id == QLatin1String("rhel") || id == QLatin1String("ubuntu"))
        << "run inside sim/sandbox --os rhel8 or --os ubuntu2004, not " << qPrintable(id);
    const bool ubuntu = id == QLatin1String("ubuntu");
    CGlobal::m_isUbuntu = fileText(QStringLiteral("/etc/issue")).contains(QLatin1String("Ubuntu"));
    ASSERT_EQ(CGlobal::m_isUbuntu, ubuntu);

    // "-s" needs lower-case "firmware-" in the name and an rpm ending in either letter case:
    // "Firmware-nic.rpm" falls back to kRpmDefault. Empty parameters count as not given. A nullptr
    // column means the key must be absent, not empty.
    const struct {
        const char *component;
        const char *onRhel, *onUbuntu;
    } cases[] = {
        {R"({"Filename":"firmware-nic.RPM"})", "-s", nullptr},
        {R"({"Filename":"vr-firmware-raid.rpm","ExecutionParameters":""})", "-s", nullptr},
        {R"({"Filename":"Firmware-nic.rpm"})", kRpmDefault, nullptr},
        {R"({"Filename":"firmware-nic.deb"})", kRpmDefault, nullptr},
        {R"({"Filename":"driver-nic.rpm"})", kRpmDefault, nullptr},
        {R"({"Filename":5})", kRpmDefault, nullptr},
        {R"({"Name":"no file"})", kRpmDefault, nullptr},
        {R"({"Filename":"firmware-nic.rpm","ExecutionParameters":"--nodeps"})", "--nodeps",
         "--nodeps"},
    };
    for (const auto &c : cases) {
        put(kComponent, c.component);
        COXAUpdateTask task(&adapter());
        CHIntent out;
        ASSERT_EQ(task.getComponentDetails(QLatin1String(kComponent), out), 0) << c.component;
        const char *expected = ubuntu ? c.onUbuntu : c.onRhel;
        bool ok = false;
        if (expected)
            EXPECT_EQ(out.getString(QStringLiteral("executionparameters"), ok).toStdString(),
                      expected)
                << c.component;
        else
            EXPECT_FALSE(out.hasMember(QStringLiteral("executionparameters"))) << c.component;
    }
}

} // namespace
