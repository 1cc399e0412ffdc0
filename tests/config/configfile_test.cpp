// The configuration file in process: the reader over small hand-made
// files, the composer over agent documents written by the test into a
// private document directory, and the round trip between the two.
#include "app/config/configfile.h"

#include "rest/kivmetadatainterface.h"
#include "state/jsoninterface.h"

#include "hintent.h"
#include "logcapture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Handed to the reader as its log source, so that linesOf can tell the reader's messages from
// others in the same log by "[reader:".
const char kSource[] = "tests/config/reader";

// A parameter record reduced to three plain values, so that whole lists can be compared with ==
// and written down as literals in the tables below.
struct Entry {
    std::string name;
    qint64 index;
    std::string value;
    bool operator==(const Entry &o) const
    {
        return name == o.name && index == o.index && value == o.value;
    }
};

// Lets gtest print a failed comparison in words, such as MODE/2/autostage, instead of as raw
// bytes.
std::ostream &operator<<(std::ostream &out, const Entry &e)
{
    return out << e.name << "/" << e.index << "/" << e.value;
}

std::vector<Entry> entries(const HIntentList &records)
{
    std::vector<Entry> out;
    for (const HSharedPtr &r : records) {
        bool ok = false;
        out.push_back({r->getString("parameter_name", ok).toStdString(),
                       r->getLongLong("parameter_index", ok),
                       r->getString("parameter_value", ok).toStdString()});
    }
    return out;
}

// The messages one source logged, each as its level tag and the message
// with all white space removed (the logger wraps long messages).
std::vector<std::string> linesOf(const QString &log, const char *source)
{
    std::vector<std::string> out;
    // The log names the source by its last component.
    const QString location = QStringLiteral(":: [") +
                             QString::fromLatin1(source).section(QLatin1Char('/'), -1) +
                             QLatin1Char(':');
    // A blank line parts the entries, so a message wrapped over several lines stays in one piece
    // here.
    for (const QString &entry : log.split(QStringLiteral("\n\n"))) {
        if (!entry.contains(location))
            continue;
        // The first entry follows the file's banner.
        const int start = entry.lastIndexOf(QLatin1Char('\n'), entry.indexOf(location)) + 1;
        // The tag is the first word of the line that names the source. With no line feed before
        // it, lastIndexOf gives -1 and start becomes 0.
        const QString tag = entry.mid(start).section(QLatin1Char(' '), 0, 0);
        // The search begins at the source, so a "] :: " further left cannot be taken for the
        // separator. The 5 added below is that separator's length.
        const int at = entry.indexOf(QLatin1String("] :: "), entry.indexOf(location));
        QString message = entry.mid(at + 5);
        message.remove(QRegularExpression(QStringLiteral("\\s")));
        out.push_back(tag.toStdString() + " " + message.toStdString());
    }
    return out;
}

// An expected log line in the form linesOf gives.
std::string logged(const char *tag, const std::string &message)
{
    // Only the message loses its white space; the blank after the tag stays. "major = 6 minor=7"
    // under "[INFO]" becomes "[INFO] major=6minor=7".
    QString m = QString::fromStdString(message);
    m.remove(QRegularExpression(QStringLiteral("\\s")));
    return std::string(tag) + " " + m.toStdString();
}

// Fills a console label up to its 50 columns: "Mode" has 4 characters and needs dots(46).
std::string dots(int n)
{
    return std::string(size_t(n), '.');
}

// Fills a console value up to its 50 columns: "AutoStage" has 9 characters and needs blanks(41).
std::string blanks(int n)
{
    return std::string(size_t(n), ' ');
}

// An empty name gives the directory itself, which one row of the reader test uses as a path that
// is no regular file.
QString fixture(const char *name)
{
    return QStringLiteral(CONFIG_FILES_DIR "/") + QLatin1String(name);
}

// Holds the two agent documents as JSON in memory. A test changes m_agent or m_settings, calls
// compose(), which writes both to disk and fills m_file and m_console, then checks those texts or
// sends m_file through the reader with readBack().
class ConfigFileTest : public ::testing::Test
{
public:
    // Some tests call this again inside their loops to get the default documents back after a row
    // has changed them, so it has to stand being run repeatedly in one fixture.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Has to come before the first write(), which asks CHIntent for the path of each document.
        CHIntent::setMetadataDirectory(m_dir.filePath("docs"));
        // mkpath also succeeds when the directory is there already, as it is on a repeated
        // SetUp().
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath("docs")));
        // These defaults give a full export in which the reader accepts each entry. The
        // whole-export and round-trip tests spell the values out, so a change here needs the same
        // change there. ServiceVersion is not exported itself; it decides whether
        // UPDATESUBOPERATIONALLOWED is written.
        m_agent = QJsonDocument::fromJson(R"({
            "IsSelfUpdate": true, "KIVCompName": "kiv-6.7.0-1", "SelfUpdateStatus": "Installing",
            "OperationRequestor": "OS Administrator", "VRRUXPID": 4242, "Verify": "autoVerify",
            "ServiceVersion": "6.7.0", "StagingDirectory": "/var/tmp/kiv/stagingdirectory",
            "PollingIntervalInMinutes": 30, "Mode": "AutoStage"})")
                      .object();
        // One force option and one component are true, which gives the single words DOWNGRADE and
        // SNMP in the export.
        m_settings = QJsonDocument::fromJson(R"({
            "RequestStatus": "Staged", "UriBaselineVersion": "2026.12.0",
            "UriBaseline": "https://host/b.iso", "InstallOrStageOccurredViaMode": "StagedInAutoMode",
            "UpdateSubOperationAllowed": "Deploy", "DirectDeploy": true,
            "InstallationOptions": {"Downgrade": true, "FirmwareOnly": false, "Rewrite": false,
                                    "SoftwareOnly": false},
            "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 120,
                              "RebootMessage": "Rebooting for updates"},
            "SaveLogs": true, "TpmByPassFlag": false, "IgnoreWarnings": true,
            "OptionalComponents": {"AXQ": false, "SNMP": true, "WBEM": false},
            "StageRetryCount": 3, "EnableOxaQueuedUpdates": false, "RebootAllowed": true})")
                         .object();
    }
    // The directory is a static setting that outlives the fixture, while m_dir is deleted with it;
    // the next test must not inherit a path that is gone.
    void TearDown() override { CHIntent::setMetadataDirectory(QString()); }

    void writeDocuments()
    {
        write("CKIVData", m_agent);
        write("CKIVSettingsData", m_settings);
    }
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this function alone,
    // not the test that called it. Truncate matters when a shorter document replaces a longer one.
    static void write(const char *stem, const QJsonObject &o)
    {
        QFile f(CHIntent::metadataFilePath(QLatin1String(stem)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(o).toJson());
    }
    // Writes the documents first, so changes made in memory since the last call are seen. With
    // internal set, the file starts with the block of agent state ahead of the user's settings.
    void compose(bool internal)
    {
        writeDocuments();
        CConfigFile::compose(m_state, m_path, internal, m_file, m_console);
    }
    // toObject() returns a copy, so the changed child has to be put back into m_settings. A child
    // that is missing starts as an empty object and is created.
    void setChild(const char *child, const char *member, const QJsonValue &value)
    {
        QJsonObject o = m_settings[child].toObject();
        o[member] = value;
        m_settings[child] = o;
    }
    // The composed file written out and read back.
    bool readBack(HIntentList &out)
    {
        QFile f(m_path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(m_file.toUtf8());
        // Closing flushes the buffered text; the reader opens the same path next and would
        // otherwise find it incomplete.
        f.close();
        return CConfigFile().readConfigFile(m_path, kSource, true, out);
    }
    std::string file() const { return m_file.toStdString(); }
    std::string console() const { return m_console.toStdString(); }

    // The order of these members counts, as they are initialised from top to bottom: m_path is
    // built from m_dir, and m_state is given the address of m_store.
    QTemporaryDir m_dir;
    LogCapture m_log;
    CJsonInterface m_store{false, true, nullptr};
    CKIVMetaDataInterface m_state{nullptr, &m_store, false};
    QJsonObject m_agent, m_settings;
    QString m_path = m_dir.filePath("export.dat");
    QString m_file, m_console;
};

// Runs the reader once per small file and checks four things: the result, the records left in the
// list, silence on stdout and the log line.
TEST_F(ConfigFileTest, ReaderRulesAndMessages)
{
    struct Row {
        const char *file;
        bool result;
        // What the list holds afterwards, even when the result is false: records read before the
        // faulty line stay in it, as two_values.dat shows with MODE.
        std::vector<Entry> records;
        const char *message; // the one INFO line, "" for none
    };
    // Kept in a variable of its own because a row stores just the pointer from c_str(), which has
    // to stay valid until the loop ends.
    const std::string masked =
        "Masked baseline URI in " + fixture("masked_uri.dat").toStdString() + " not imported";
    const Row rows[] = {
        {"key_with_blanks.dat", true, {{"MODE", 2, "autostage"}}, ""},
        {"comments_between.dat", true, {{"MODE", 2, "autodeploy"}}, ""},
        {"value_first.dat", false, {}, "Parameter followed by multiple values"},
        {"two_values.dat",
         false,
         {{"MODE", 2, "autostage"}},
         "Parameter followed by multiple values"},
        {"empty_key.dat",
         false,
         {{"MODE", 2, "autostage"}},
         "Parameter name is an empty string; config file incorrect"},
        {"unknown_key.dat",
         false,
         {{"MODE", 2, "autostage"}},
         "Parameter name POLLINGINTERVAL is invalid"},
        {"polling_1.dat",
         false,
         {},
         "Parameter value 1 for parameter POLLINGINTERVALINMINUTES is invalid"},
        {"polling_1440.dat", true, {{"POLLINGINTERVALINMINUTES", 1, "1440"}}, ""},
        {"comments_only.dat", true, {}, ""},
        {"two_keys.dat", true, {{"SAVELOGS", 11, "true"}}, ""},
        {"bracket_as_value.dat", true, {{"REBOOTMESSAGE", 8, "[<x>]y"}}, ""},
        {"bracket_as_second_value.dat",
         false,
         {{"REBOOTMESSAGE", 8, "Rebooting now"}},
         "Parameter followed by multiple values"},
        // An exported URI with masked credentials never replaces the stored one.
        {"masked_uri.dat", true, {{"MODE", 2, "autostage"}}, masked.c_str()},
        {"plain_uri.dat", true, {{"BASELINEURI", 10, "https://host/b.iso"}}, ""},
        // A hand-written file may carry the credential keys and CRLF ends.
        {"crlf.dat", true, {{"MODE", 2, "autostage"}, {"OXAUSERNAME", 25, "admin"}}, ""},
        {"no_such_file.dat", false, {}, "File read operation failed"},
        {"", false, {}, "File read operation failed"}, // the directory itself
        {"fifo", false, {}, "File read operation failed"},
    };
    // Opening a FIFO for reading normally blocks until a writer comes, and here none does. A
    // reader that simply opened it would hang the test instead of reporting the failed read.
    ASSERT_EQ(mkfifo(QFile::encodeName(m_dir.filePath("fifo")).constData(), 0600), 0);
    const CConfigFile reader;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        // All rows share one log, so its length before the call marks where this row's messages
        // begin.
        const QString before = m_log.text();
        HIntentList out{HSharedPtr(new CHIntent)}; // cleared by the reader
        // The reader is called quietly, so even the range message for polling_1.dat must not reach
        // stdout.
        testing::internal::CaptureStdout();
        const QString path =
            QString(row.file) == "fifo" ? m_dir.filePath("fifo") : fixture(row.file);
        EXPECT_EQ(reader.readConfigFile(path, kSource, true, out), row.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // A file that cannot be opened leaves the list alone.
        if (std::string(row.message) != "File read operation failed")
            EXPECT_EQ(entries(out), row.records);
        const std::vector<std::string> lines = linesOf(m_log.text().mid(before.size()), kSource);
        // Comparing with a list of one also fails when a second message appears. In the other
        // branch lines.front() is evaluated only after the check has failed, so not on an empty
        // list.
        if (*row.message)
            EXPECT_EQ(lines, std::vector<std::string>{logged("[INFO]", row.message)});
        else
            EXPECT_TRUE(lines.empty()) << lines.front();
    }
}

// Checks the JSON of a record itself, which entries() would hide by converting the fields.
TEST_F(ConfigFileTest, ReaderRecordsHaveTheParameterShape)
{
    HIntentList out;
    ASSERT_TRUE(CConfigFile().readConfigFile(fixture("key_with_blanks.dat"), kSource, true, out));
    ASSERT_EQ(out.size(), 1);
    const QJsonObject o = QJsonDocument::fromJson(out[0]->toJson().toUtf8()).object();
    // QJsonObject returns its keys sorted, so this list is alphabetical and says nothing about the
    // order of insertion.
    EXPECT_EQ(o.keys(), (QStringList{"parameter_index", "parameter_name", "parameter_value"}));
    // The index has to be a JSON number; the text "2" would fail here.
    EXPECT_TRUE(o["parameter_index"].isDouble());
}

// Quiet changes only what is printed: the value 1 lies below the range 2 to 1440 and is refused
// both times.
TEST_F(ConfigFileTest, ValueCheckPrintsUnlessQuiet)
{
    const CConfigFile reader;
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        HIntentList out;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(reader.readConfigFile(fixture("polling_1.dat"), kSource, quiet, out));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  quiet ? "" : "Invalid options: Value given is out of range (2-1440)\n");
    }
    qint32 index = 0;
    // The lookup ignores case and gives the number that records carry as parameter_index; 23 and
    // 27 appear again in the round trip.
    EXPECT_TRUE(reader.lookupOption("rebootallowed", index));
    EXPECT_EQ(index, 23);
    EXPECT_TRUE(reader.lookupOption("DirectDeploy", index));
    EXPECT_EQ(index, 27);
    EXPECT_FALSE(reader.lookupOption("FILENAME", index));
    // No option has the index -1, so the check must refuse it rather than look it up.
    EXPECT_FALSE(CConfigFile::checkOptionValue(-1, "anything", true));
}

// Fixes the exact text of both outputs. A key that is added, renamed or moved in the composer has
// to be changed here and in the round-trip test.
TEST_F(ConfigFileTest, WholeExportInFileAndConsoleOrder)
{
    compose(true);
    // The first 12 entries, down to DirectDeploy, are the internal block; the 14 from FORCE on are
    // the user block. DirectDeploy keeps its mixed case in the file.
    EXPECT_EQ(file(), "[<ISSELFUPDATE>]\ntrue\n"
                      "[<KIVCOMPNAME>]\nkiv-6.7.0-1\n"
                      "[<SELFUPDATESTATUS>]\nInstalling\n"
                      "[<OPERATIONREQUESTOR>]\nOS Administrator\n"
                      "[<VRRUXPID>]\n4242\n"
                      "[<REQUESTSTATUS>]\nStaged\n"
                      "[<BASELINEVERSION>]\n2026.12.0\n"
                      "[<BASELINEURI>]\nhttps://host/b.iso\n"
                      "[<INSTALLSTAGEOCCURREDMODE>]\nStagedInAutoMode\n"
                      "[<VERIFY>]\nautoVerify\n"
                      "[<UPDATESUBOPERATIONALLOWED>]\nDeploy\n"
                      "[<DirectDeploy>]\ntrue\n"
                      "[<FORCE>]\nDOWNGRADE\n"
                      "[<ACTION>]\nIfNeeded\n"
                      "[<REBOOTMESSAGE>]\nRebooting for updates\n"
                      "[<REBOOTDELAY>]\n120\n"
                      "[<STAGINGDIRECTORY>]\n/var/tmp/kiv/stagingdirectory\n"
                      "[<SAVELOGS>]\ntrue\n"
                      "[<TPMBYPASSFLAG>]\nfalse\n"
                      "[<POLLINGINTERVALINMINUTES>]\n30\n"
                      "[<IGNOREWARNINGS>]\ntrue\n"
                      "[<OPTIONALCOMPONENTS>]\nSNMP\n"
                      "[<MODE>]\nAutoStage\n"
                      "[<STAGERETRYCOUNT>]\n3\n"
                      "[<ENABLEOXAQUEUEDUPDATES>]\nfalse\n"
                      "[<REBOOTALLOWED>]\ntrue\n");
    // The console text holds just the 14 user entries, although the internal block was asked for.
    const QStringList lines = m_console.split('\n');
    ASSERT_EQ(lines.size(), 16); // the header, 14 entries, the empty text after the last "\n"
    EXPECT_EQ(lines[0].toStdString(), "Exporting configuration setting to " + m_path.toStdString());
    // The label takes 12 + 38 = 50 columns and the value 9 + 41 = 50.
    EXPECT_EQ(lines[1].toStdString(), "ForceOptions" + dots(38) + ":  DOWNGRADE" + blanks(41));
    EXPECT_EQ(lines[11].toStdString(), "Mode" + dots(46) + ":  AutoStage" + blanks(41));
    EXPECT_EQ(lines[14].toStdString(), "RebootAllowed" + dots(37) + ":  true" + blanks(46));
    EXPECT_EQ(lines[15], "");
    // Console labels are not the file's keys: FORCE is shown as ForceOptions and ACTION as
    // RebootAction.
    const char *labels[] = {
        "ForceOptions",           "RebootAction",       "RebootMessage", "RebootDelay",
        "StagingDirectory",       "SaveLogs",           "TpmByPassFlag", "PollingIntervalInMinutes",
        "IgnoreWarnings",         "OptionalComponents", "Mode",          "StageRetryCount",
        "EnableOxaQueuedUpdates", "RebootAllowed"};
    for (int i = 0; i < 14; ++i) {
        EXPECT_TRUE(lines[i + 1].startsWith(labels[i])) << lines[i + 1].toStdString();
        // 50 columns of label, 3 of ":  " and 50 of value make 103.
        EXPECT_EQ(lines[i + 1].size(), 103) << lines[i + 1].toStdString();
    }
    // The composer logs the service version it parsed when it writes the internal block; nothing
    // else may be logged under its source.
    EXPECT_EQ(linesOf(m_log.text(), CConfigFile::WRITER_LOG_SOURCE),
              std::vector<std::string>{logged("[INFO]", "major = 6 minor=7 submajor=0")});

    // Without the internal block the file starts with the user block.
    compose(false);
    // Both lines with their line feeds are 10 + 10 = 20 characters long.
    EXPECT_EQ(file().substr(0, 20), "[<FORCE>]\nDOWNGRADE\n");
    EXPECT_EQ(m_file.count("[<"), 14);
}

// The words come out in a fixed order, whatever order the members are set in, and "None" stands
// for no member being true.
TEST_F(ConfigFileTest, ForceAndComponentWords)
{
    struct Row {
        std::vector<const char *> force; // true members of InstallationOptions
        const char *forceWords;
        std::vector<const char *> components;
        const char *componentWords;
    };
    // The second row sets WBEM before AXQ and still expects "AXQ,WBEM"; the third does the same
    // with all members.
    const Row rows[] = {
        {{}, "None", {}, "None"},
        {{"Rewrite", "SoftwareOnly"}, "REWRITE,SOFTWARE", {"WBEM", "AXQ"}, "AXQ,WBEM"},
        {{"SoftwareOnly", "FirmwareOnly", "Downgrade", "Rewrite"},
         "REWRITE,DOWNGRADE,FIRMWARE,SOFTWARE",
         {"SNMP", "WBEM", "AXQ"},
         "AXQ,SNMP,WBEM"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.forceWords);
        // All flags are cleared first, since the defaults set Downgrade and SNMP and the row
        // before leaves its own set.
        for (const char *m : {"Downgrade", "FirmwareOnly", "Rewrite", "SoftwareOnly"})
            setChild("InstallationOptions", m, false);
        for (const char *m : row.force)
            setChild("InstallationOptions", m, true);
        for (const char *m : {"AXQ", "SNMP", "WBEM"})
            setChild("OptionalComponents", m, false);
        for (const char *m : row.components)
            setChild("OptionalComponents", m, true);
        compose(false);
        // The closing line feed is part of the search, so a value with further words after the
        // expected ones does not match.
        EXPECT_NE(file().find(std::string("[<FORCE>]\n") + row.forceWords + "\n"),
                  std::string::npos)
            << file();
        EXPECT_NE(file().find(std::string("[<OPTIONALCOMPONENTS>]\n") + row.componentWords + "\n"),
                  std::string::npos)
            << file();
        HIntentList out;
        // The reader has to accept these word lists too, "None" included.
        EXPECT_TRUE(readBack(out));
    }
}

// Removes one child object at a time from the settings and checks what is left of its entries in
// the file, on the console and after reading back.
TEST_F(ConfigFileTest, MissingChildRecords)
{
    struct Row {
        const char *child;
        const char *error;
        std::vector<const char *> gone;  // keys left out of the file
        std::vector<const char *> empty; // keys written with an empty value
        // Entry lines on the console, without the header.
        int consoleLines;
    };
    // Without its object, FORCE or OPTIONALCOMPONENTS stays as a key with an empty value, not
    // "None". Without RebootOptions its three entries vanish from both outputs, which leaves 14 -
    // 3 = 11 console lines.
    const Row rows[] = {
        {"InstallationOptions", "Unable to read InstallationOptions", {}, {"FORCE"}, 14},
        {"OptionalComponents", "Unable to read OptionalComponents", {}, {"OPTIONALCOMPONENTS"}, 14},
        {"RebootOptions",
         "Unable to read RebootOptions",
         {"ACTION", "REBOOTMESSAGE", "REBOOTDELAY"},
         {},
         11},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.child);
        // Brings back the child that the row before removed.
        SetUp();
        m_settings.remove(row.child);
        const QString before = m_log.text();
        compose(false);
        const std::vector<std::string> lines =
            linesOf(m_log.text().mid(before.size()), CConfigFile::WRITER_LOG_SOURCE);
        // The user block alone logs no version line, so the error must be the sole message.
        EXPECT_EQ(lines, std::vector<std::string>{logged("[ERROR]", row.error)});
        for (const char *key : row.gone)
            EXPECT_EQ(file().find(std::string("[<") + key + ">]"), std::string::npos) << key;
        // Two line feeds in a row mean that the value's line is there but empty.
        for (const char *key : row.empty)
            EXPECT_NE(file().find(std::string("[<") + key + ">]\n\n"), std::string::npos) << key;
        // One more for the header line.
        EXPECT_EQ(m_console.count('\n'), row.consoleLines + 1);
        // The empty value drops the key when the file is read back.
        HIntentList out;
        EXPECT_TRUE(readBack(out));
        for (const Entry &e : entries(out))
            for (const char *key : row.empty)
                EXPECT_NE(e.name, key);
    }
}

// UPDATESUBOPERATIONALLOWED is exported from service version 2.6 on.
TEST_F(ConfigFileTest, UpdateSubOperationFollowsTheServiceVersion)
{
    struct Row {
        const char *version;
        bool written;
        const char *logged;
    };
    // The parts compare as numbers: in 2.10.4 the minor 10 is above 6, though as text it would
    // sort below. A higher major wins even with minor 0, as in 3.0.0. The suffix "-beta2" is
    // ignored, and an empty version counts as 0.0.0.
    const Row rows[] = {
        {"2.5.0", false, "major = 2 minor=5 submajor=0"},
        {"2.6.0", true, "major = 2 minor=6 submajor=0"},
        {"3.0.0", true, "major = 3 minor=0 submajor=0"},
        {"1.9.9", false, "major = 1 minor=9 submajor=9"},
        {"2.10.4-beta2", true, "major = 2 minor=10 submajor=4"},
        {"", false, "major = 0 minor=0 submajor=0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.version);
        m_agent["ServiceVersion"] = row.version;
        const QString before = m_log.text();
        compose(true);
        // The entry belongs to the internal block, so compose(true) is needed, and it has to stand
        // right before DirectDeploy.
        EXPECT_EQ(m_file.contains("[<UPDATESUBOPERATIONALLOWED>]\nDeploy\n[<DirectDeploy>]"),
                  row.written);
        // Makes sure that the key is absent altogether for old versions, not merely written
        // elsewhere or with another value.
        EXPECT_EQ(m_file.contains("UPDATESUBOPERATIONALLOWED"), row.written);
        EXPECT_EQ(linesOf(m_log.text().mid(before.size()), CConfigFile::WRITER_LOG_SOURCE),
                  std::vector<std::string>{logged("[INFO]", row.logged)});
    }
}

// 50 is a least width, not a limit.
TEST_F(ConfigFileTest, ConsoleFieldsAreFiftyWideAndNeverCut)
{
    // 50 characters fill the label field exactly and get no dots; 51 overflow it, and the rest of
    // the line moves right by one.
    const QString fifty(50, 'L'), fiftyOne(51, 'L');
    EXPECT_EQ(CConfigFile::consoleLine(fifty, "v").toStdString(),
              std::string(50, 'L') + ":  v" + blanks(49) + "\n");
    EXPECT_EQ(CConfigFile::consoleLine(fiftyOne, "v").toStdString(),
              std::string(51, 'L') + ":  v" + blanks(49) + "\n");
    // A value longer than its field is printed whole, with no blanks after it.
    EXPECT_EQ(CConfigFile::consoleLine("Mode", QString(51, 'x')).toStdString(),
              "Mode" + dots(46) + ":  " + std::string(51, 'x') + "\n");
    EXPECT_EQ(CConfigFile::consoleLine("", "").toStdString(), dots(50) + ":  " + blanks(50) + "\n");
}

// The composer leaves an entry out of the file, with a warning, when the reader would refuse or
// misread it; the console still shows the value.
TEST_F(ConfigFileTest, EntriesThatWouldNotReadBackAreLeftOut)
{
    struct Row {
        const char *what;
        // The fixture's members are public for these functions: the test is a derived class and
        // could not reach protected members through a ConfigFileTest reference.
        std::function<void(ConfigFileTest &)> change;
        const char *key;
        const char *consoleValue; // the console line keeps the value read
    };
    // A missing number is read as -3276890, which the console shows and the reader's check would
    // refuse. The text "one\n[<MODE>]" would come back as the message "one" followed by a MODE
    // key. Rows with nullptr skip the console check.
    const Row rows[] = {
        {"polling interval missing",
         [](ConfigFileTest &t) { t.m_agent.remove("PollingIntervalInMinutes"); },
         "POLLINGINTERVALINMINUTES", "-3276890"},
        {"reboot delay 0",
         [](ConfigFileTest &t) { t.setChild("RebootOptions", "DelaySeconds", 0); }, "REBOOTDELAY",
         "0"},
        {"reboot delay missing",
         [](ConfigFileTest &t) {
             // The child is copied, changed and put back, because toObject() gives no access to
             // the stored object.
             QJsonObject o = t.m_settings["RebootOptions"].toObject();
             o.remove("DelaySeconds");
             t.m_settings["RebootOptions"] = o;
         },
         "REBOOTDELAY", "-3276890"},
        {"a line feed in the message",
         [](ConfigFileTest &t) { t.setChild("RebootOptions", "RebootMessage", "one\n[<MODE>]"); },
         "REBOOTMESSAGE", nullptr},
        {"a message that reads as a comment",
         [](ConfigFileTest &t) { t.setChild("RebootOptions", "RebootMessage", "  # back soon"); },
         "REBOOTMESSAGE", "  # back soon"},
        {"a message that reads as a key line",
         [](ConfigFileTest &t) { t.setChild("RebootOptions", "RebootMessage", "[<MODE>]"); },
         "REBOOTMESSAGE", "[<MODE>]"},
        {"a mode the check refuses", [](ConfigFileTest &t) { t.m_agent["Mode"] = "sometimes"; },
         "MODE", "sometimes"},
        {"a carriage return inside the internal block",
         [](ConfigFileTest &t) { t.m_agent["KIVCompName"] = "kiv\r6.7"; }, "KIVCOMPNAME", nullptr},
        {"the process id missing", [](ConfigFileTest &t) { t.m_agent.remove("VRRUXPID"); },
         "VRRUXPID", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Undoes the change made by the row before, so that one entry at a time is at fault.
        SetUp();
        row.change(*this);
        const QString before = m_log.text();
        // The internal block is included because KIVCOMPNAME and VRRUXPID are part of it.
        compose(true);
        EXPECT_EQ(file().find(std::string("[<") + row.key + ">]"), std::string::npos) << file();
        const std::vector<std::string> lines =
            linesOf(m_log.text().mid(before.size()), CConfigFile::WRITER_LOG_SOURCE);
        const std::string warn =
            logged("[WARN]", std::string("Configuration entry ") + row.key +
                                 " not exported: its value cannot be read back");
        // Counts the warning instead of comparing the whole list, as the version line is logged as
        // well.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warn), 1);
        if (row.consoleValue)
            EXPECT_NE(console().find(":  " + std::string(row.consoleValue)), std::string::npos)
                << console();
        HIntentList out;
        EXPECT_TRUE(readBack(out));
        // Each key still in the file has to give one record, so the omission took away the faulty
        // entry and the reader dropped nothing else.
        EXPECT_EQ(out.size(), m_file.count("[<"));
    }
}

// An empty value is no fault: the key is written with an empty line, no warning is logged, and the
// reader passes over the entry.
TEST_F(ConfigFileTest, EmptyValuesAreWrittenAndDropped)
{
    setChild("RebootOptions", "RebootMessage", "");
    compose(false);
    EXPECT_NE(file().find("[<REBOOTMESSAGE>]\n\n[<REBOOTDELAY>]"), std::string::npos);
    EXPECT_TRUE(linesOf(m_log.text(), CConfigFile::WRITER_LOG_SOURCE).empty());
    HIntentList out;
    ASSERT_TRUE(readBack(out));
    // 14 user entries less REBOOTMESSAGE.
    EXPECT_EQ(out.size(), 13);
}

// User name and password are replaced before the URI is written, and the masked form is not taken
// in again.
TEST_F(ConfigFileTest, BaselineUriCredentialsNeverReachTheFile)
{
    m_settings["UriBaseline"] = "https://u:p4ss@h/b.iso";
    compose(true);
    EXPECT_NE(file().find("[<BASELINEURI>]\nhttps://<********>h/b.iso\n"), std::string::npos);
    EXPECT_EQ(file().find("p4ss"), std::string::npos);
    m_log.forbid("p4ss");
    EXPECT_TRUE(m_log.leaked().isEmpty());
    HIntentList out;
    ASSERT_TRUE(readBack(out));
    // readBack() succeeded above, so the masked URI is skipped without failing the rest of the
    // file.
    for (const Entry &e : entries(out))
        EXPECT_NE(e.name, "BASELINEURI");
}

TEST_F(ConfigFileTest, RoundTripGivesEveryEntryBackInOrder)
{
    compose(true);
    HIntentList out;
    ASSERT_TRUE(readBack(out));
    // The list follows the order of the file, not the index numbers. The reader gives names in
    // capitals, so DirectDeploy comes back as DIRECTDEPLOY, while values keep their case. Numbers
    // and booleans come back as text.
    const std::vector<Entry> expected = {
        {"ISSELFUPDATE", 15, "true"},
        {"KIVCOMPNAME", 17, "kiv-6.7.0-1"},
        {"SELFUPDATESTATUS", 16, "Installing"},
        {"OPERATIONREQUESTOR", 14, "OS Administrator"},
        {"VRRUXPID", 18, "4242"},
        {"REQUESTSTATUS", 19, "Staged"},
        {"BASELINEVERSION", 20, "2026.12.0"},
        {"BASELINEURI", 10, "https://host/b.iso"},
        {"INSTALLSTAGEOCCURREDMODE", 21, "StagedInAutoMode"},
        {"VERIFY", 22, "autoVerify"},
        {"UPDATESUBOPERATIONALLOWED", 29, "Deploy"},
        {"DIRECTDEPLOY", 27, "true"},
        {"FORCE", 4, "DOWNGRADE"},
        {"ACTION", 7, "IfNeeded"},
        {"REBOOTMESSAGE", 8, "Rebooting for updates"},
        {"REBOOTDELAY", 9, "120"},
        {"STAGINGDIRECTORY", 3, "/var/tmp/kiv/stagingdirectory"},
        {"SAVELOGS", 11, "true"},
        {"TPMBYPASSFLAG", 13, "false"},
        {"POLLINGINTERVALINMINUTES", 1, "30"},
        {"IGNOREWARNINGS", 5, "true"},
        {"OPTIONALCOMPONENTS", 6, "SNMP"},
        {"MODE", 2, "AutoStage"},
        {"STAGERETRYCOUNT", 12, "3"},
        {"ENABLEOXAQUEUEDUPDATES", 24, "false"},
        {"REBOOTALLOWED", 23, "true"},
    };
    EXPECT_EQ(entries(out), expected);
}

// Calls the composer directly, because the fixture's compose() would write the documents first.
TEST_F(ConfigFileTest, UnreadableDocumentsStillComposeAReadableFile)
{
    // No documents at all: every read gives its missing value.
    CConfigFile::compose(m_state, m_path, true, m_file, m_console);
    HIntentList out;
    EXPECT_TRUE(readBack(out));
    // A boolean that cannot be read is exported as false, so the first key is there even without
    // documents.
    EXPECT_TRUE(m_file.startsWith("[<ISSELFUPDATE>]\nfalse\n"));
}

} // namespace

namespace {

// Tests each bound from both sides: a line may have 4096 bytes and a file 1 MiB, and one byte more
// is refused. Control bytes are refused in keys and in values.
TEST_F(ConfigFileTest, ReaderBoundsLinesFilesAndControlBytes)
{
    // One byte over the line bound. It is made of "=" so that the characters quoted in the log can
    // be counted below.
    const std::string longLine(4097, '=');
    const std::string big(1024 * 1024 + 1, '#');
    // The NUL row gives its length, 17 + 1 + 5 + 1 = 24, since a plain literal would end at the
    // NUL. The accepted line is "#" and 4095 more bytes, exactly 4096. The accepted file has 1 MiB
    // - 19 line feeds, and "[<MODE>]\nautostage\n" adds the other 19 bytes.
    const struct {
        const char *name;
        std::string text;
        bool result;
        const char *message; // the start of the one INFO line
    } rows[] = {
        {"long line", "[<MODE>]\n" + longLine + "\n", false, "Line 2 of "},
        {"NUL in a value", std::string("[<REBOOTMESSAGE>]\nab\0cd\n", 24), false, "Line 2 of "},
        {"tab in a value", "[<REBOOTMESSAGE>]\nab\tcd\n", false, "Line 2 of "},
        {"escape in a key", "[<MO\x1b[2JDE>]\nx\n", false, "Line 1 of "},
        {"a file over 1 MiB", big, false, "File read operation failed"},
        {"a line of 4096 bytes", "#" + std::string(4095, '=') + "\n[<MODE>]\nautostage\n", true,
         ""},
        {"a file of 1 MiB", std::string(1024 * 1024 - 19, '\n') + "[<MODE>]\nautostage\n", true,
         ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QFile f(m_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Written with its size, because the overload that takes just a pointer would stop at the
        // NUL.
        f.write(row.text.data(), qint64(row.text.size()));
        f.close();
        const QString before = m_log.text();
        HIntentList out;
        EXPECT_EQ(CConfigFile().readConfigFile(m_path, kSource, true, out), row.result);
        const QString log = m_log.text().mid(before.size());
        if (*row.message) {
            EXPECT_TRUE(log.contains(QLatin1String(row.message))) << log.toStdString();
            // At most 80 characters of the line reach the log.
            EXPECT_LE(log.count('='), 80) << log.toStdString();
            // The refused line is quoted in the message, yet a raw NUL or escape byte from it must
            // not reach the log.
            EXPECT_FALSE(log.contains(QChar(0)));
            EXPECT_FALSE(log.contains(QChar(0x1b)));
        } else {
            // Rows at the bound still have to yield the MODE entry that follows the long comment
            // or the line feeds.
            EXPECT_EQ(entries(out), (std::vector<Entry>{{"MODE", 2, "autostage"}}));
        }
    }
    // The message names the line, its length and the bound.
    EXPECT_TRUE(QString(m_log.text())
                    .remove(QRegularExpression("\\s"))
                    .contains("is4097byteslong,morethan4096:"));
}

} // namespace
