// What the namespace operations of the REST adapter decide without a BMC:
// the URI of every namespace name and sub-resource in both URI forms, the
// single-member copy by kind, the shipped task-settings initial values,
// and the record read from a body's bytes as from its text.
#include "hintent.h"
#include "logcapture.h"
#include "rest/zevadapter.h"
#include "state/tasksettingsns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <string>

namespace {

class AdapterNsTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    LogCapture log;
};

TEST_F(AdapterNsTest, NamespaceUrisInBothForms)
{
    const struct {
        const char *name;
        const char *sub;
        const char *redfish;
        const char *legacy;
    } cases[] = {
        {"", "", "/redfish/v1/systems/1/vrkiv/", "/rest/v1/systems/1/vrkiv"},
        {"Settings", "", "/redfish/v1/systems/1/vrkiv/Settings/",
         "/rest/v1/systems/1/vrkiv/Settings"},
        {"tasksettings", "", "/redfish/v1/systems/1/vrkiv/tasksettings/",
         "/rest/v1/systems/1/vrkiv/tasksettings"},
        {"SystemInventory", "", "/redfish/v1/systems/1/vrkiv/SystemInventory/",
         "/rest/v1/systems/1/vrkiv/SystemInventory"},
        // The sub-resource only counts for the appliance's namespace.
        {"Settings", "qytasksettings", "/redfish/v1/systems/1/vrkiv/Settings/",
         "/rest/v1/systems/1/vrkiv/Settings"},
        {"VrServerSettings", "", "/redfish/v1/systems/1/vrserversettings/",
         "/rest/v1/systems/1/vrserversettings"},
        {"VrServerSettings", "firmwaredriverbaselinesettings",
         "/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings/",
         "/rest/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings"},
        {"VrServerSettings", "qytasksettings",
         "/redfish/v1/systems/1/vrserversettings/tasksettings/",
         "/rest/v1/systems/1/vrserversettings/tasksettings"},
        {"VrServerSettings", "QYTaskSettings",
         "/redfish/v1/systems/1/vrserversettings/tasksettings/",
         "/rest/v1/systems/1/vrserversettings/tasksettings"},
        {"VrServerSettings", "Other", "/redfish/v1/systems/1/vrserversettings/Other/",
         "/rest/v1/systems/1/vrserversettings/Other"},
        {"updatetaskqueue", "", "/redfish/v1/updateService/updatetaskqueue/",
         "/redfish/v1/updateService/updatetaskqueue/"},
        // Names compare exactly: these are members of the product namespace.
        {"vrserversettings", "qytasksettings", "/redfish/v1/systems/1/vrkiv/vrserversettings/",
         "/rest/v1/systems/1/vrkiv/vrserversettings"},
        {"UpdateTaskQueue", "", "/redfish/v1/systems/1/vrkiv/UpdateTaskQueue/",
         "/rest/v1/systems/1/vrkiv/UpdateTaskQueue"},
    };
    CRestAdapter redfish(dir.path(), false, true);
    CRestAdapter legacy(dir.path(), false, false);
    for (const auto &c : cases) {
        const QString name = QLatin1String(c.name), sub = QLatin1String(c.sub);
        EXPECT_EQ(redfish.namespaceUri(name, sub).toStdString(), c.redfish)
            << c.name << " " << c.sub;
        EXPECT_EQ(legacy.namespaceUri(name, sub).toStdString(), c.legacy) << c.name << " " << c.sub;
    }
}

// A source record with one member of every kind, and the JSON body each
// kind makes of it.
CHIntent sourceRecord()
{
    CHIntent source;
    source.setBool(QStringLiteral("Flag"), true);
    source.setInt(QStringLiteral("Count"), -7);
    source.setDouble(QStringLiteral("Ratio"), 2.5);
    source.setString(QStringLiteral("Mode"), QStringLiteral("ondemand"));
    source.setLongLong(QStringLiteral("Big"), 6000000000LL);
    CHIntent child;
    child.setString(QStringLiteral("Id"), QStringLiteral("c1"));
    source.setHIntent(QStringLiteral("Child"), &child, false);
    HIntentList list;
    for (const char *id : {"a", "b"}) {
        HSharedPtr item(new CHIntent());
        item->setString(QStringLiteral("MessageID"), QLatin1String(id));
        list.append(item);
    }
    source.setHIntentList(QStringLiteral("Messages"), list, false);
    source.setStringList(QStringLiteral("Names"), {QStringLiteral("x")});
    return source;
}

TEST_F(AdapterNsTest, CopyMemberByKindTakesExactlyThatMember)
{
    const CHIntent source = sourceRecord();
    const struct {
        const char *member;
        int kind;
        const char *json;
    } cases[] = {
        {"Flag", 0, R"({"Flag":true})"},
        {"Count", 1, R"({"Count":-7})"},
        {"Ratio", 2, R"({"Ratio":2.5})"},
        {"Mode", 3, R"({"Mode":"ondemand"})"},
        {"Big", 4, R"({"Big":6000000000})"},
        {"Child", 5, R"({"Child":{"Id":"c1"}})"},
        {"Messages", 6, R"({"Messages":[{"MessageID":"a"},{"MessageID":"b"}]})"},
        // The 32-bit getter truncates as the record's own does.
        {"Big", 1, R"({"Big":1705032704})"},
    };
    for (const auto &c : cases) {
        CHIntent target;
        EXPECT_TRUE(CRestAdapter::copyMemberByKind(source, target, QLatin1String(c.member), c.kind))
            << c.member << " " << c.kind;
        EXPECT_EQ(target.toJson().toStdString(), c.json) << c.member << " " << c.kind;
    }
}

TEST_F(AdapterNsTest, CopyMemberByKindRefusesAndLeavesTheTargetAlone)
{
    const CHIntent source = sourceRecord();
    const struct {
        const char *member;
        int kind;
    } cases[] = {
        {"Missing", 0},
        {"Missing", 3},
        {"Missing", 6},
        {"", 3},
        // Held with a type the kind's getter does not take.
        {"Child", 0},
        {"Child", 1},
        {"Messages", 3},
        {"Mode", 5},
        {"Messages", 5},
        {"Child", 6},
        {"Names", 6},
        {"Flag", 5},
        // No such kind.
        {"Mode", 7},
        {"Mode", -1},
    };
    for (const auto &c : cases) {
        CHIntent target;
        target.setString(QStringLiteral("Kept"), QStringLiteral("yes"));
        EXPECT_FALSE(
            CRestAdapter::copyMemberByKind(source, target, QLatin1String(c.member), c.kind))
            << c.member << " " << c.kind;
        EXPECT_EQ(target.toJson().toStdString(), R"({"Kept":"yes"})") << c.member << " " << c.kind;
    }
    // A target that holds the name with another type takes no copy.
    CHIntent target;
    target.setString(QStringLiteral("Flag"), QStringLiteral("text"));
    EXPECT_FALSE(CRestAdapter::copyMemberByKind(source, target, QStringLiteral("Flag"), 0));
    EXPECT_EQ(target.toJson().toStdString(), R"({"Flag":"text"})");
}

// The member patches send nothing for a member they cannot take: no
// session is ever built, so no BMC is looked for.
TEST_F(AdapterNsTest, MemberPatchesOfAMissingMemberSendNothing)
{
    CRestAdapter adapter(dir.path(), false, true);
    const CHIntent source = sourceRecord();
    QString etag = QStringLiteral("kept");
    EXPECT_EQ(adapter.patchKivNamespaceMember(source, QStringLiteral("Missing"), 3, etag), 1);
    EXPECT_EQ(adapter.patchSettingsMember(source, QStringLiteral("Child"), 0, etag), 1);
    EXPECT_EQ(adapter.patchTaskSettingsMember(source, QStringLiteral("Mode"), 9, etag), 1);
    EXPECT_EQ(adapter.patchServerSettingsMember(source, QStringLiteral("Mode"), 6, etag), 1);
    EXPECT_EQ(etag, QStringLiteral("kept"));
    EXPECT_FALSE(adapter.isLibraryReady());
    EXPECT_FALSE(log.text().contains(QLatin1String("Performing")));
    // Nothing records a session location: nothing to delete.
    EXPECT_EQ(adapter.deleteSession(), 1);
    EXPECT_FALSE(adapter.isLibraryReady());
}

TEST_F(AdapterNsTest, ShippedTaskSettingsAreOneValidObject)
{
    const char *build = std::getenv("KIV_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "KIV_BUILD_DIR names the build tree";
    const QString path =
        QDir(QString::fromLocal8Bit(build)).filePath("schemas/KIVTasksettings.json");
    CTaskSettingsNS record;
    ASSERT_FALSE(CRestAdapter::getHIntentFromJSONFile(path, record)) << path.toStdString();
    EXPECT_TRUE(CTaskSettingsNS::validate(record));
    EXPECT_FALSE(record.memberNames().isEmpty());
    // A missing file is refused before anything is sent.
    CRestAdapter adapter(dir.path() + QStringLiteral("/bin"), false, true);
    CTaskSettingsNS initial;
    EXPECT_EQ(adapter.putInitialTaskSettings(initial), 1);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Failed to read initial values from %1")
                                        .arg(dir.path() + "/schemas/KIVTasksettings.json")))
        << log.text().toStdString();
    EXPECT_FALSE(log.text().contains(QLatin1String("Performing")));
}

// A body read from its bytes gives the record its decoded text gives,
// whatever the bytes hold; the bytes are released before the record exists.
TEST(RecordFromBytes, SameRecordAsFromTheDecodedText)
{
    using namespace std::string_literals;
    const std::string cases[] = {
        R"({"Id":"1","N":[1,2],"O":{"é":true}})",
        "\xef\xbb\xbf{\"Id\":\"bom\"}",          // a byte order mark ahead
        " \r\n\t{\"Id\":\"space\"} \n",          // blanks around
        "{\"Id\":\"a\xff\"}",                    // a byte never in UTF-8
        "{\"Id\xc3\":1,\"Id\xc4\":2}",           // names decoded alike
        "{\"Id\":\"\xc3\"}",                     // a sequence cut short
        "{\"Id\":\"\xe0\x80\xaf\"}",             // an overlong form
        "{\"Id\":\"\xed\xa0\x80\"}",             // a surrogate
        "{\"Id\":\"\xef\xbf\xbf\xef\xb7\x90\"}", // noncharacters
        "{\"Id\":\"\xf4\x90\x80\x80\"}",         // past U+10FFFF
        "{\"Id\":\"ok\"}\0{\"More\":1}"s,        // a NUL ends the text
        "{\"Id\":\"x\"}\0\xff"s,                 // invalid after the NUL
        "\0{\"Id\":1}"s,                         // nothing before the NUL
        "\xff{\"Id\":1}",                        // invalid ahead of the object
        "{\"Id\":1} \xff",                       // invalid after it
        "{\"Id\":\"\\u00e9\\ud800\"}",           // escapes
        "{ not json",
        "{}",
        "[1]",
        "",
        "\"text\"",
    };
    for (const std::string &bytes : cases) {
        const HSharedPtr expected =
            CHIntent::fromJsonText(QString::fromUtf8(bytes.data(), int(bytes.size())));
        std::string held = bytes;
        int released = 0;
        const HSharedPtr got = CHIntent::fromJsonBytes(held.data(), held.data() + held.size(), [&] {
            ++released;
            held.assign(held.size(), '\x01'); // a late read sees other bytes
        });
        EXPECT_EQ(released, 1) << bytes;
        ASSERT_EQ(bool(got), bool(expected)) << bytes;
        if (got)
            EXPECT_EQ(got->toJson().toStdString(), expected->toJson().toStdString()) << bytes;
    }
}

} // namespace
