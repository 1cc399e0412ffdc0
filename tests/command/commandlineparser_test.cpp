// The command line from text to command record: the word table, the
// parameter checks of every command, reuse of one parser, and the masking
// of passwords in everything the parser and the checks log.
#include "command/command.h"
#include "command/commandlineparser.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

template <class F> std::string captured(F f)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

struct Param {
    QString name;
    QString value;
    int index;
};

// The exact toJson() text of a command record.
QString record(const QString &word, int index, const std::vector<Param> &params = {})
{
    QString list;
    for (const Param &p : params) {
        if (!list.isEmpty())
            list += QLatin1Char(',');
        list +=
            QStringLiteral(R"({"parameter_name":"%1","parameter_value":"%2","parameter_index":%3})")
                .arg(p.name, p.value)
                .arg(p.index);
    }
    const QString children =
        params.empty() ? QStringLiteral("{}") : QStringLiteral(R"({"parameter":[%1]})").arg(list);
    return QStringLiteral(R"({"command_name":"%1","command_index":%2,"parameters":%3})")
        .arg(word)
        .arg(index)
        .arg(children);
}

struct ParseCase {
    QString line; // %DIR% stands for a scratch directory
    bool passes;
    QString json;    // empty: getCommand() gives null
    QString logged;  // a text the log must hold, if any
    std::string out; // standard output
};

class CommandLineParserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QFile present(path("present.dat"));
        ASSERT_TRUE(present.open(QIODevice::WriteOnly));
        present.write("x");
        present.close();
        m_log.reset(new LogCapture);
        CGlobal::mp_logger->setDebugEnabled(true);
    }
    void TearDown() override { m_log.reset(); }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString expand(QString text) const { return text.replace("%DIR%", m_dir.path()); }

    QTemporaryDir m_dir;
    std::unique_ptr<LogCapture> m_log;
};

TEST_F(CommandLineParserTest, LinesToRecords)
{
    const QString range = QStringLiteral("Invalid options: Value given is out of range (2-1440)");
    const std::vector<ParseCase> cases = {
        // Words, markers and case.
        {"-status", true, record("STATUS", 2), "", ""},
        {"/STATUS", true, record("STATUS", 2), "", ""},
        {"-Status", true, record("STATUS", 2), "", ""},
        {"-?", true, record("?", 1), "", ""},
        {"/help", true, record("HELP", 1), "", ""},
        {"-help x", false, "", "at the end of the parseSingleCommand status is false", ""},
        {"", false, "", "No command provided", ""},
        {"-bogus", false, "", "Command BOGUS is invalid", ""},
        {"- status", false, "", "Command  is invalid", ""},
        {" -status", false, "", "Command  -status is invalid", ""},
        {"status", false, "", "Command status is invalid", ""},
        {"-recover", false, "", "Command RECOVER is invalid", ""},
        {"-queuedupdate kivreturncode=3", false, "", "", ""},
        // The application-account forms.
        {"appaccount create -u admin -p pw", true,
         record("CREATE", 30, {{"-U", "admin", -1}, {"-P", "pw", -1}}), "", ""},
        {"APPACCOUNT Delete", true, record("DELETE", 29), "", ""},
        {"appaccount delete -u admin -p pw", true,
         record("DELETE", 29, {{"-U", "admin", -1}, {"-P", "pw", -1}}), "", ""},
        {"appaccount delete -u admin", false, "", "", ""},
        {"appaccount delete force", false, "", "", ""},
        {"appaccountXYZ delete", true, record("DELETE", 29), "", ""},
        {"appaccountXYZ create", false, "", "", ""},
        {"appaccountXYZ create -u a -p b", true,
         record("CREATE", 30, {{"-U", "a", -1}, {"-P", "b", -1}}), "", ""},
        {"appaccount", false, "", "Command  is invalid", ""},
        {"appaccount create", false, "", "", ""},
        {"appaccount create -u admin", false, "", "", ""},
        {"appaccount create -U a -P b", false, "", "", ""},
        {"-create -u a -p b", true, record("CREATE", 30, {{"-U", "a", -1}, {"-P", "b", -1}}), "",
         ""},
        {"/delete", true, record("DELETE", 29), "", ""},
        // Named parameters.
        {"-status serversettings", true, record("STATUS", 2, {{"SERVERSETTINGS", "", -1}}),
         "Inside the validate parameter check for status", ""},
        {"-stage simulate force", false, "", "", ""},
        {"-deploy noautoverify simulate", true,
         record("DEPLOY", 4, {{"NOAUTOVERIFY", "simulate", -1}, {"SIMULATE", "", -1}}), "", ""},
        {"-clearstaging oxausername=u oxapassword=p", true,
         record("CLEARSTAGING", 11, {{"OXAUSERNAME", "u", -1}, {"OXAPASSWORD", "p", -1}}), "", ""},
        {"-clearstaging oxacertificate=c", false, "", "", ""},
        {"-activate force", true, record("ACTIVATE", 12, {{"FORCE", "", -1}}), "", ""},
        {"-deregister force", false, "", "", ""},
        // SET through the option table and the value checks.
        {"-set   mode=autostage", true, record("SET", 6, {{"MODE", "autostage", 2}}), "", ""},
        {"-set mode=autostage  force=all", false, "", "", ""},
        {"-set", false, "", "", ""},
        {"-set mode", false, "", "", ""},
        {"-set mode=autostage foo=1", false, "", "", ""},
        {"-set pollingintervalinminutes=1", false, "", range, range.toStdString() + "\n"},
        {"-set force=all,firmware", true, record("SET", 6, {{"FORCE", "ALL", 4}}), "", ""},
        {"-set rebootallowed=yes", true, record("SET", 6, {{"REBOOTALLOWED", "True", 23}}), "", ""},
        {"-set rebootallowed=1", true, record("SET", 6, {{"REBOOTALLOWED", "True", 23}}), "", ""},
        {"-set oxausername=u oxapassword=p=q", true,
         record("SET", 6, {{"OXAUSERNAME", "u", 25}, {"OXAPASSWORD", "p", 26}}), "", ""},
        // CONFIGURE.
        {"-configure", false, "", "", ""},
        {"-configure options=bios", true, record("CONFIGURE", 20, {{"OPTIONS", "bios", -1}}), "",
         ""},
        {"-configure options=raid", false, "", "", ""},
        {"-configure options", false, "", "", ""},
        {"-configure stage=yes", true, record("CONFIGURE", 20, {{"STAGE", "", -1}}), "", ""},
        {"-configure options=LocalStorage serversettings", true,
         record("CONFIGURE", 20, {{"OPTIONS", "LocalStorage", -1}, {"SERVERSETTINGS", "", -1}}), "",
         ""},
        // Files and directories.
        {"-exportconfig", true, record("EXPORTCONFIG", 8, {{"FILENAME", "", -1}}), "", ""},
        {"-exportconfig %DIR%/present.dat", true,
         record("EXPORTCONFIG", 8, {{"FILENAME", "%DIR%/present.dat", -1}}), "", ""},
        {"-importconfig %DIR%/missing.dat", false, "", "", ""},
        {"-importconfig", false, "", "", ""},
        {"-importconfig %DIR%/present.dat", true,
         record("IMPORTCONFIG", 7, {{"FILENAME", "%DIR%/present.dat", -1}}), "", ""},
        {"-addcertificate %DIR%/present.dat", true,
         record("ADDCERTIFICATE", 27, {{"FILENAME", "%DIR%/present.dat", -1}}), "", ""},
        {"-importkeys dir=%DIR%", true, record("IMPORTKEYS", 22, {{"IMPORTKEYS", "%DIR%", -1}}), "",
         ""},
        {"-importkeys DIR=%DIR%/present.dat", true,
         record("IMPORTKEYS", 22, {{"IMPORTKEYS", "%DIR%/present.dat", -1}}), "", ""},
        {"-importkeys", false, "", "", ""},
        {"-importkeys dir=%DIR%/missing", false, "", "", ""},
        {"-importkeys keys=%DIR%", false, "", "", ""},
        // VERSION keeps the name as typed.
        {"-version", true, record("VERSION", 15), "", ""},
        {"-version SHORT", true, record("VERSION", 15, {{"SHORT", "", -1}}), "", ""},
        {"-version Short", true, record("VERSION", 15, {{"Short", "", -1}}), "", ""},
        {"-version long", false, "", "", ""},
        // DEPLOYFINISH: the last token decides.
        {"-deployfinish kivreturncode=3", true,
         record("DEPLOYFINISH", 16, {{"KIVRETURNCODE", "3", -1}}), "Parameter value 3", ""},
        {"-deployfinish foo kivreturncode=3", true,
         record("DEPLOYFINISH", 16, {{"KIVRETURNCODE", "3", -1}}), "Parameter name FOO", ""},
        {"-deployfinish kivreturncode=3 foo", false, "", "", ""},
        {"-deployfinish kivreturncode", false, "", "", ""},
        {"-deployfinish", true, record("DEPLOYFINISH", 16), "", ""},
    };
    for (const ParseCase &c : cases) {
        const QString line = expand(c.line);
        const QString before = m_log->text();
        CCommandLineParser parser(nullptr);
        bool result = false;
        const std::string out = captured([&] { result = parser.parse(line); });
        const std::string trace = line.toStdString();
        EXPECT_EQ(result, c.passes) << trace;
        const HSharedPtr command = parser.getCommand();
        if (c.json.isEmpty()) {
            EXPECT_TRUE(command.isNull()) << trace;
        } else if (command) {
            EXPECT_EQ(command->toJson(), expand(c.json)) << trace;
            EXPECT_EQ(command->className(), "command") << trace;
        } else {
            ADD_FAILURE() << "no record for " << trace;
        }
        EXPECT_EQ(out, c.out) << trace;
        const QString added = m_log->text().mid(before.size());
        if (!c.logged.isEmpty())
            EXPECT_TRUE(added.contains(c.logged)) << trace << "\n" << added.toStdString();
    }
}

TEST_F(CommandLineParserTest, RecordTextIsExact)
{
    CCommandLineParser parser(nullptr);
    ASSERT_TRUE(parser.parse("-set mode=AutoStage"));
    EXPECT_EQ(parser.getCommand()->toJson(),
              R"({"command_name":"SET","command_index":6,"parameters":{"parameter":[)"
              R"({"parameter_name":"MODE","parameter_value":"AutoStage","parameter_index":2}]}})");
    ASSERT_TRUE(parser.parse("-help"));
    EXPECT_EQ(parser.getCommand()->toJson(),
              R"({"command_name":"HELP","command_index":1,"parameters":{}})");
}

TEST_F(CommandLineParserTest, ExportParseCreatesNothing)
{
    // The parse runs before any gate: a missing directory is the export's
    // to make, and a path below a file is the export's failure.
    for (const QString &target : {path("x1/y2/z3/out.dat"), path("present.dat/sub/out.dat")}) {
        CCommandLineParser parser(nullptr);
        ASSERT_TRUE(parser.parse("-exportconfig " + target));
        EXPECT_EQ(parser.getCommand()->toJson(),
                  record("EXPORTCONFIG", 8, {{"FILENAME", target, -1}}));
    }
    EXPECT_FALSE(QFileInfo::exists(path("x1")));
    EXPECT_FALSE(m_log->text().contains("location provided"));
    EXPECT_EQ(QFileInfo(path("present.dat")).size(), 1) << "the file is untouched";
}

TEST_F(CommandLineParserTest, OneParserUsedTwice)
{
    HSharedPtr first;
    QString firstText;
    {
        CCommandLineParser parser(nullptr);
        ASSERT_TRUE(parser.parse("-status serversettings"));
        first = parser.getCommand();
        ASSERT_TRUE(first);
        firstText = first->toJson();

        // A failed check, an unknown word and an empty line each leave no
        // record behind, and never touch the one taken before.
        for (const char *bad : {"-stage force", "-bogus", "", "nothing"}) {
            ASSERT_TRUE(parser.parse("-status"));
            EXPECT_FALSE(parser.parse(bad)) << bad;
            EXPECT_TRUE(parser.getCommand().isNull()) << bad;
        }
        EXPECT_EQ(first->toJson(), firstText);

        ASSERT_TRUE(parser.parse("-set mode=ondemand"));
        EXPECT_EQ(parser.getCommand()->toJson(), record("SET", 6, {{"MODE", "ondemand", 2}}));
        EXPECT_NE(parser.getCommand(), first);
    }
    // The parser and its command object are gone; the record is not.
    EXPECT_EQ(first->toJson(), firstText);
    EXPECT_EQ(firstText, record("STATUS", 2, {{"SERVERSETTINGS", "", -1}}));
}

TEST_F(CommandLineParserTest, InternalCreators)
{
    for (int index : {0, 18, 21, 24, 31, -1}) {
        CCommand command(index, "X", "", nullptr);
        EXPECT_FALSE(command.validateParameters()) << index;
        EXPECT_FALSE(command.getCommandRecord()->hasMember("command_name")) << index;
    }
    CCommand queued(25, "OXAQUEUEDUPDATE", "kivreturncode=3", nullptr);
    ASSERT_TRUE(queued.validateParameters());
    EXPECT_EQ(queued.getCommandRecord()->toJson(),
              record("OXAQUEUEDUPDATE", 25, {{"KIVRETURNCODE", "3", -1}}));
    EXPECT_TRUE(m_log->text().contains(
        "Inside validateParametersOxaQueuedUpdateCommand rest of the command kivreturncode=3"));

    // Re-initialised for SET: fresh records and the option table.
    const HSharedPtr before = queued.getCommandRecord();
    queued.initialise(6, "SET", "mode=autostage");
    ASSERT_TRUE(queued.validateParameters());
    EXPECT_EQ(queued.getCommandRecord()->toJson(), record("SET", 6, {{"MODE", "autostage", 2}}));
    EXPECT_EQ(before->toJson(), record("OXAQUEUEDUPDATE", 25, {{"KIVRETURNCODE", "3", -1}}));
    queued.initialise(2, "STATUS", "mode=autostage");
    EXPECT_FALSE(queued.validateParameters()) << "the SET table goes with index 6";
}

TEST(CommandLineMaskTest, Forms)
{
    const struct {
        const char *line;
        const char *masked;
    } cases[] = {
        {"appaccount create -u admin -p pw", "appaccount create -u admin -p ********"},
        {"-create -u admin -P pw", "-create -u admin -P ********"},
        {"appaccount delete -u admin -p pw", "appaccount delete -u admin -p ********"},
        // Argument bounds are lost in a joined line: the whole rest goes.
        {"-set oxapassword=a=b mode=x", "-set oxapassword=********"},
        {"-set OxaPassword=", "-set OxaPassword=********"},
        {"-status OXAPASSWORD x y", "-status OXAPASSWORD ********"},
        {"-status oxapassword  x", "-status oxapassword  ********"},
        {"-status oxausername=u oxapassword=Abc2 Tail8Secret",
         "-status oxausername=u oxapassword=********"},
        {"-p  x", "-p  ********"},
        {"-p -p x", "-p ********"},
        {"-oxapassword=x", "-oxapassword=********"},
        {"/OXAPASSWORD x", "/OXAPASSWORD ********"},
        {"OXAPASSWORD=x", "OXAPASSWORD=********"},
        {"-p", "-p"},
        {"", ""},
        {"-u admin", "-u admin"},
        {"x-p y", "x-p y"},
        {"-set oxapasswordx=1 oxausername=u", "-set oxapasswordx=1 oxausername=u"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CCommandLineParser::maskCommandLine(c.line), c.masked) << c.line;
}

TEST(CommandLineMaskTest, ArgumentsEndAPassword)
{
    const struct {
        QStringList arguments;
        const char *masked;
    } cases[] = {
        {{"status", "oxausername=u", "oxapassword=Abc2 Tail8Secret"},
         "status oxausername=u oxapassword=********"},
        {{"-set", "oxapassword=Abc2 Tail8Secret", "mode=ondemand"},
         "-set oxapassword=******** mode=ondemand"},
        {{"-status", "OXAPASSWORD", "Abc2 Tail8Secret", "serversettings"},
         "-status OXAPASSWORD ******** serversettings"},
        {{"-create", "-u", "admin", "-p", "", "two words"}, "-create -u admin -p  ********"},
        {{"-set oxapassword=in one argument mode=x", "savelogs=true"},
         "-set oxapassword=******** savelogs=true"},
        {{"-p"}, "-p"},
        {{"-u", "admin"}, "-u admin"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CCommandLineParser::maskArguments(c.arguments), c.masked)
            << c.arguments.join('|').toStdString();
}

TEST_F(CommandLineParserTest, PasswordsNeverReachTheLog)
{
    const struct {
        const char *line;
        const char *secret;
        bool passes;
    } cases[] = {
        {"appaccount create -u admin -p S3cretA", "S3cretA", true},
        {"-create -u admin -p S3cretB", "S3cretB", true},
        {"-set oxausername=admin oxapassword=S3cretC", "S3cretC", true},
        {"-status OXAPASSWORD S3cretD", "S3cretD", false},
        {"set Oxapassword=S3cretE", "S3cretE", false},
        {"-deployfinish oxapassword=S3cretF", "S3cretF", false},
        {"-oxapassword=S3cretG", "S3cretG", false},
        {"appaccount create -u admin -p  S3cretH", "S3cretH", true},
        {"-deployfinish -p S3cretI kivreturncode=3", "S3cretI", true},
        {"/Oxapassword S3cretJ", "S3cretJ", false},
    };
    for (const auto &c : cases) {
        m_log->forbid(c.secret);
        CCommandLineParser parser(nullptr);
        EXPECT_EQ(parser.parse(c.line), c.passes) << c.line;
    }
    const QString log = m_log->text();
    EXPECT_TRUE(m_log->leaked().isEmpty()) << m_log->leaked().join(",").toStdString();
    EXPECT_TRUE(log.contains("[DEBUG]"));
    EXPECT_TRUE(log.contains("Command without EXE name: appaccount create -u admin -p ********"));
    EXPECT_TRUE(
        log.contains("Command without EXE name: -set oxausername=admin oxapassword=********"));
    EXPECT_TRUE(log.contains("Command set Oxapassword=******** is invalid"));
    EXPECT_TRUE(log.contains("Command OXAPASSWORD=******** is invalid"));
    EXPECT_TRUE(log.contains("rest of the command oxapassword=********"));

    // The record itself keeps the password as typed.
    CCommandLineParser parser(nullptr);
    ASSERT_TRUE(parser.parse("appaccount create -u admin -p S3cretA"));
    EXPECT_EQ(parser.getCommand()->toJson(),
              record("CREATE", 30, {{"-U", "admin", -1}, {"-P", "S3cretA", -1}}));
    ASSERT_TRUE(parser.parse("-set oxapassword=S3cretC"));
    EXPECT_EQ(parser.getCommand()->toJson(), record("SET", 6, {{"OXAPASSWORD", "S3cretC", 26}}));
}

} // namespace
