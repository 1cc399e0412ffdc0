// The help, version, self-update query and provider-registration
// executors, in-process against the emulator inside sim/sandbox.
#include "statustestsupport.h"

#include "app/framework/commandexecutorfactory.h"
#include "engines/status/helpcommandexecutor.h"
#include "engines/status/registerprovidercommandexecutor.h"
#include "frameworktestsupport.h"

#include "kivconstants.h"

namespace {

using namespace statustest;
using frameworktest::levelOf;

// The tests replace or rename this installed file and put it back straight after the run, before
// the results are compared.
const QString kHelpFile = QStringLiteral("/opt/kiv/doc/OnDemandHelp.txt");
const std::string kNotice = std::string(KIVConst::NOTICE_LINE.data()) + "\n";

class SmallCommandsTest : public StatusCommandTest
{
protected:
    // The base fixture goes first. The directory matters because the executor names its file as
    // ../doc/OnDemandHelp.txt, and from /opt/kiv/bin that is the kHelpFile path.
    void SetUp() override
    {
        StatusCommandTest::SetUp();
        ASSERT_EQ(CGlobal::applicationDirPath(), QLatin1String("/opt/kiv/bin"))
            << "installed in /opt/kiv/bin by the sandbox";
    }

    // The executor the factory builds for a command row.
    CCommandExecutorSharedPtr build(int index, const HIntentList &parameters = {})
    {
        // Goes through the factory, so the row number is tested along with the executor. The check
        // is an EXPECT because a fatal assertion cannot be used in a function that returns a
        // value; callers therefore assert the pointer before they run it.
        CCommandExecutorFactory factory(&state(), &adapter(), m_rest.get(), false, false, false,
                                        false);
        CCommandExecutorSharedPtr executor;
        EXPECT_TRUE(factory.createExecutor(index, parameters, executor, false));
        return executor;
    }
    // An option without a value: the name is set and the value is an empty string, as for "short"
    // on the version command.
    static HSharedPtr parameter(const char *name)
    {
        HSharedPtr record(new CHIntent);
        record->setString(QStringLiteral("parameter_name"), QLatin1String(name));
        record->setString(QStringLiteral("parameter_value"), QString());
        return record;
    }
};

TEST_F(SmallCommandsTest, HelpShowsTheFileVerbatimAndKeepsItOutOfTheLog)
{
    // Blank lines, indentation, a tab and no newline at the end.
    const QByteArray text = "Usage: kiv -<command>\n\n  -status\n\t-help    shows this\n\n\nend";
    // A file that cannot be opened gives an empty array, so the one assertion below catches both a
    // missing and an empty help file before it is overwritten.
    const QByteArray installed = [] {
        QFile f(kHelpFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_FALSE(installed.isEmpty()) << "the sandbox installs the help file";
    writeFile(kHelpFile, text);
    CCommandExecutorSharedPtr help = build(1);
    ASSERT_TRUE(help);
    const Run r = run(*help);
    writeFile(kHelpFile, installed);

    EXPECT_EQ(r.result, 0);
    // The text ends in "end" without a newline, so the last "\n" is the one the executor adds;
    // everything before it must match byte for byte.
    EXPECT_EQ(r.out, kNotice + text.toStdString() + "\n");
    const QString log = logText();
    // The notice line is logged while the help text is not; the two probes below come from
    // different lines of the text.
    EXPECT_EQ(levelOf(log, QString(KIVConst::NOTICE_LINE)), "[INFO]");
    EXPECT_FALSE(log.contains("shows this"));
    EXPECT_FALSE(log.contains("Usage: kiv"));
}

TEST_F(SmallCommandsTest, HelpWithoutTheFileFails)
{
    // Renamed instead of removed, so that the same file can be moved back right after the run.
    ASSERT_TRUE(QFile::rename(kHelpFile, kHelpFile + ".away"));
    CHelpCommandExecutor help(false, false, &state());
    const Run r = run(help);
    ASSERT_TRUE(QFile::rename(kHelpFile + ".away", kHelpFile));
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, kNotice + "Failed to read the ../doc/OnDemandHelp.txt content\n");
    EXPECT_TRUE(logText().contains("Failed to read the ../doc/OnDemandHelp.txt content"));
}

TEST_F(SmallCommandsTest, HelpInQuietModeReachesOnlyTheLog)
{
    // The first constructor argument is the quiet switch: the result is still 0, but even the
    // notice line stays off the console.
    CHelpCommandExecutor help(true, false, &state());
    const Run r = run(help);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(logText().contains("Usage: kiv"));
}

TEST_F(SmallCommandsTest, VersionLongAndShort)
{
    const std::string longForm = kNotice + "Integrated Tidewell Tools version 6.7.0.0 \"10\"\n";
    const struct {
        const char *name;
        HIntentList parameters;
        std::string out;
    } cases[] = {
        {"no option", {}, longForm},
        {"short", {parameter("short")}, "6.7.0.0 \"10\"\n"},
        {"SHORT", {parameter("SHORT")}, "6.7.0.0 \"10\"\n"},
        {"x short: only the first counts", {parameter("x"), parameter("short")}, longForm},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CCommandExecutorSharedPtr version = build(15, c.parameters);
        ASSERT_TRUE(version);
        const Run r = run(*version);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_TRUE(logText().contains("Integrated Tidewell Tools version 6.7.0.0 \"10\""));
}

TEST_F(SmallCommandsTest, SelfUpdateQueryAnswersInWordsWithResultOne)
{
    // The result is 1 for yes and for no alike, so a caller can tell the answer only from the
    // printed word.
    const struct {
        const char *name;
        QJsonValue value;
        const char *out;
    } cases[] = {
        {"false", false, "no\n"},
        {"absent", QJsonValue(QJsonValue::Undefined), "no\n"},
        {"true", true, "yes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seed(kData, "IsSelfUpdate", c.value);
        // An Undefined value has to leave the member out of the document. This confirms it, so the
        // "absent" row does not quietly repeat the "false" one.
        ASSERT_EQ(documentObject(kData).contains("IsSelfUpdate"), !c.value.isUndefined());
        CCommandExecutorSharedPtr query = build(19);
        ASSERT_TRUE(query);
        const Run r = run(*query);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(SmallCommandsTest, ProviderRegistrationRegistersAgainWhenTheBmcLostTheEntry)
{
    // This process registered already; then the BMC loses the namespaces.
    ASSERT_EQ(state().initializeProvider(false), 0);
    dropProvider();
    ASSERT_TRUE(m_bmc.command("providers")["providers"].empty());
    // Registrations are counted from a mark. It is taken again before the executor runs, so the
    // count of 1 below belongs to the executor alone.
    size_t from = mark();
    ASSERT_EQ(state().initializeProvider(false), 0);
    ASSERT_EQ(registrations(from), 0u) << "without force the flag keeps it from registering";

    // The same state object has just declined to register, so the single new registration shows
    // that the executor forces it.
    CRegisterProviderCommandExecutor provider(false, false, &state());
    from = mark();
    const Run r = run(provider);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(registrations(from), 1u);
    EXPECT_FALSE(m_bmc.command("providers")["providers"].empty());
    EXPECT_EQ(levelOf(logText(), "Performing provider registration"), "[INFO]");
}

TEST_F(SmallCommandsTest, ProviderRegistrationFailureIsItsResult)
{
    fail("POST", kProviders, 500, "{}", 50);
    CRegisterProviderCommandExecutor provider(false, false, &state());
    const size_t from = mark();
    const Run r = run(provider);
    EXPECT_NE(r.result, 0);
    // At least one attempt must reach the BMC; the exact number is left open so that retries do
    // not break the test.
    EXPECT_GE(registrations(from), 1u);
}

} // namespace
