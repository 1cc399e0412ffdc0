// The local document store on a private document directory: defaults on
// the first write, reads that create nothing, the etag and isWriteSynced
// rules, the settings children, schedule codes, and concurrent updates.
#include "documenttestsupport.h"
#include "fixedtimesource.h"
#include "kivdata.h"
#include "kivsettingsdata.h"
#include "logcapture.h"
#include "metadataparses.h"
#include "qydata.h"
#include "state/jsoninterface.h"
#include "systeminventory.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

namespace {

// Each test drives one CJsonInterface on documents in a temporary directory and judges it by three
// things: the return code, the JSON parsed straight from the file, and the text logged since a
// snapshot. In the checks here 0 means the call went through, 1 that it failed or was refused, and
// 127 that a tagged copy met a document whose isWriteSynced flag is false. The order of calls
// inside a test matters, because the store remembers which documents it has already ensured and
// treats unreadable content differently afterwards. Lock waits run on a frozen clock, and a second
// open of the lock file plays the other process.
const QString kData = QStringLiteral("CKIVData");
const QString kSettings = QStringLiteral("CKIVSettingsData");
const QString kInventory = QStringLiteral("CSystemInventory");
const QString kQY = QStringLiteral("CQYData");

// The test framework builds a new fixture for each test, so each one starts with an empty
// directory, its own log capture and a store that has ensured no document yet.
class JsonInterfaceTest : public ::testing::Test
{
protected:
    // The directory is set through a static call, so it reaches the store and the helpers in
    // documenttestsupport.h alike. The store member is constructed before this runs, so no
    // document may be touched earlier than here.
    void SetUp() override
    {
        // An invalid QTemporaryDir has an empty path, and an empty directory selects the real
        // "/opt/kiv/6_7_0_0/", as the sandbox test shows. The assertion ends the set-up before
        // such a path is used, and the test body is then skipped.
        ASSERT_TRUE(m_dir.isValid());
        CHIntent::setMetadataDirectory(m_dir.path());
    }
    // Runs before m_dir is destroyed and its directory deleted, so the static setting does not go
    // on naming a directory that is gone.
    void TearDown() override { CHIntent::setMetadataDirectory(QString()); }

    // A whole record the product namespace validator accepts.
    static HSharedPtr validKIVData()
    {
        // Each call builds a new record, so a test can spoil one member without touching another
        // test's copy. The class name plays no part in acceptance here: a plain CHIntent named
        // "anonymous" passes.
        HSharedPtr r(new CHIntent(QStringLiteral("anonymous")));
        r->setString(QStringLiteral("Mode"), QStringLiteral("autodeploy"));
        r->setLongLong(QStringLiteral("PollingIntervalInMinutes"), 30);
        r->setString(QStringLiteral("StagingDirectory"), QStringLiteral("/data/stage"));
        r->setString(QStringLiteral("OperationRequestor"), QStringLiteral("VRQuarry"));
        r->setString(QStringLiteral("ServiceState"), QStringLiteral("Enabled"));
        return r;
    }

    // What was logged after the snapshot was taken. Only the length of the snapshot is used, which
    // works as long as the log just grows: with 120 characters before, the result starts at
    // character 120.
    QString added(const QString &before) const { return m_log.text().mid(before.size()); }

    QTemporaryDir m_dir;
    LogCapture m_log;
    // Declared last, so it is constructed after the directory and the log capture and destroyed
    // before them. Both outlive every call the store makes.
    CJsonInterface m_store{false, true, nullptr};
};

// ---------------------------------------------------------------- documents

TEST_F(JsonInterfaceTest, FirstWriteCreatesTheDefaults)
{
    ASSERT_FALSE(documentExists(kData));
    EXPECT_EQ(m_store.setString(kData, "Mode", "ondemand", std::nullopt, false), 0);
    // The expectation is a full default record with one member changed. Comparing whole objects
    // also catches a default that is missing, added or altered, which a check of "Mode" alone
    // would not.
    QJsonObject expected = defaultObject(CKIVData());
    expected["Mode"] = "ondemand";
    EXPECT_EQ(documentObject(kData), expected);
    // The write passed false for synced, yet the flag is true: an unsynced write leaves the flag
    // as it stands, and the default is true. In the same way a write without a tag leaves the
    // default empty etag.
    EXPECT_EQ(documentObject(kData)["isWriteSynced"], true);
    EXPECT_EQ(documentObject(kData)["etag"], "");

    // Each document's first write: its own defaults.
    EXPECT_EQ(m_store.setBool(kSettings, "SaveLogs", false, std::nullopt, false), 0);
    QJsonObject settings = defaultObject(CKIVSettingsData());
    settings["SaveLogs"] = false;
    EXPECT_EQ(documentObject(kSettings), settings);
    EXPECT_TRUE(m_log.text().contains("baseline URI: None"));
    EXPECT_EQ(m_store.setString(kQY, "InstallType", "Full", std::nullopt, false), 0);
    EXPECT_EQ(documentObject(kQY)["InstallType"], "Full");
    EXPECT_EQ(documentObject(kQY)["ApplianceUri"], "");
}

TEST_F(JsonInterfaceTest, ReadsCreateNothing)
{
    EXPECT_EQ(m_store.getString(kData, "Mode"), "");
    // With no document the answer is 0. A document that exists but lacks the key gives a different
    // number, checked at the end of this test, so the two cases can be told apart.
    EXPECT_EQ(m_store.getInt(kData, "PollingIntervalInMinutes"), 0);
    EXPECT_FALSE(m_store.getBool(kData, "isWriteSynced"));
    EXPECT_FALSE(m_store.hasMember(kData, "Mode"));
    EXPECT_TRUE(m_store.getHIntent(kSettings, "RebootOptions").isNull());
    EXPECT_TRUE(m_store.getHIntentList(kSettings, "InstallSet").isEmpty());
    EXPECT_FALSE(m_store.isDocumentReadable(kData));
    // The record is filled by the callee, so a failed read must leave it alone. The class name
    // "mine" would change if the store copied anything over it.
    const HSharedPtr record(new CHIntent(QStringLiteral("mine")));
    m_store.getKIVData(record);
    EXPECT_EQ(record->className(), "mine") << "left as it was";
    EXPECT_TRUE(m_log.text().contains("Could not get the VR Tools values from DB"));
    // This fallback holds only while there is no settings document. Once the defaults exist the
    // answer is the empty text of the default schedule, see ScheduleOptionsAndDateTime.
    EXPECT_EQ(m_store.getScheduleOptions(), "StageImmediatelyAndRetryAtDeployTime");
    const QString before = m_log.text();
    EXPECT_FALSE(m_store.getScheduledDateTime().has_value());
    EXPECT_EQ(added(before), "");
    // Unlike the typed setters, this write does not create the settings document; with none there
    // the id is dropped. The loop below would find the file otherwise.
    m_store.setAdditionalMessageIds("KIV.1.0.Id");
    for (const QString &d : {kData, kSettings, kInventory, kQY})
        EXPECT_FALSE(documentExists(d)) << d.toStdString();

    // A name the store has no defaults for is accepted with 0 and creates no file, so a zero from
    // initDocument does not prove that a document exists.
    EXPECT_EQ(m_store.initDocument("updatetaskqueue"), 0);
    EXPECT_FALSE(documentExists("updatetaskqueue"));

    m_store.setString(kData, "Mode", "ondemand", std::nullopt, false);
    // The answer for a missing member is negative, which is why the counters in the concurrency
    // tests clamp before adding: (value < 0 ? 0 : value) + 1 makes the first count 1, where a
    // plain addition would give -3276889.
    EXPECT_EQ(m_store.getInt(kData, "Missing"), -3276890);
    EXPECT_EQ(m_store.getInt(kData, "PollingIntervalInMinutes"), 5);
    EXPECT_TRUE(m_store.isDocumentReadable(kData));
}

TEST_F(JsonInterfaceTest, InitialisersNeverOverwriteAReadableDocument)
{
    // The document lacks nearly all defaults and has a member of its own. It still counts as
    // initialised, because it can be read; completeness is not judged.
    writeDocumentBytes(kData, R"({"Mode":"autostage","Custom":1})");
    m_store.initKIVData();
    // Bytes are compared rather than objects, so even a rewrite with the same content in another
    // layout would be noticed.
    EXPECT_EQ(documentBytes(kData), R"({"Mode":"autostage","Custom":1})");
    EXPECT_TRUE(m_log.text().contains("KIV DB already initialised"));
    const QString before = m_log.text();
    // The flag is set by the first use only: the write's ensuring step
    // runs the initialiser once more, which again finds the document.
    EXPECT_EQ(m_store.setString(kData, "Mode", "ondemand", std::nullopt, false), 0);
    EXPECT_EQ(added(before).count("KIV DB already initialised"), 1);
    // Still two members: a write into a readable document changes its key and adds no defaults,
    // not even etag or isWriteSynced, since neither a tag nor the synced flag was passed.
    EXPECT_EQ(documentObject(kData), (QJsonObject{{"Mode", "ondemand"}, {"Custom", 1}}));
    // The snapshot is the one from before the first write, so a count that stays at 1 covers both
    // writes and shows that this one did not run the initialiser again.
    m_store.setString(kData, "Mode", "autostage", std::nullopt, false);
    EXPECT_EQ(added(before).count("KIV DB already initialised"), 1) << "ensured once per process";
}

TEST_F(JsonInterfaceTest, GarbageAndTruncatedDocuments)
{
    writeDocumentBytes(kData, "\x01\x02 not json at all");
    // This read must not count as the first use. If it marked the document as ensured, the write
    // below would fail instead of putting the defaults in place.
    EXPECT_FALSE(m_store.isDocumentReadable(kData));
    // The first write of the process replaces garbage with the defaults.
    EXPECT_EQ(m_store.setString(kData, "Mode", "ondemand", std::nullopt, false), 0);
    QJsonObject expected = defaultObject(CKIVData());
    expected["Mode"] = "ondemand";
    EXPECT_EQ(documentObject(kData), expected);

    // Once ensured, garbage is not replaced: the write fails and the file stays.
    writeDocumentBytes(kData, "[1,2,3]");
    EXPECT_EQ(m_store.setString(kData, "Mode", "autostage", std::nullopt, false), 1);
    EXPECT_EQ(documentBytes(kData), "[1,2,3]");
    // The record itself is valid, so the 1 comes from the stored document. A whole write copies
    // into what is stored and needs a readable object there, just as a typed write does.
    EXPECT_EQ(m_store.setKIVData(validKIVData(), std::nullopt), 1);
    EXPECT_EQ(documentBytes(kData), "[1,2,3]");

    // A truncated document reads as far as the parser got.
    writeDocumentBytes(kSettings, R"({"RequestStatus":"Staged","MessageID":"KIV.1.0.S","UriBase)");
    // The store's reader is more lenient than documentObject, which parses strictly and would give
    // an empty object for these same bytes. Tests on damaged documents therefore have to ask the
    // store and not the helper.
    EXPECT_TRUE(m_store.isDocumentReadable(kSettings));
    EXPECT_EQ(m_store.getString(kSettings, "RequestStatus"), "Staged");
    EXPECT_EQ(m_store.getString(kSettings, "MessageID"), "KIV.1.0.S");
    // The text breaks off inside a key that has no value yet, so that member is dropped while the
    // two complete ones before it are kept.
    EXPECT_FALSE(m_store.hasMember(kSettings, "UriBaseline"));
    writeDocumentBytes(kSettings, "");
    // An empty file has not even an opening brace to start from, so it is unreadable, unlike the
    // truncated one above.
    EXPECT_FALSE(m_store.isDocumentReadable(kSettings));
}

TEST_F(JsonInterfaceTest, InvalidateAndRecreate)
{
    m_store.setString(kData, "Mode", "ondemand", std::nullopt, false);
    m_store.invalidateDocument(kData);
    EXPECT_FALSE(documentExists(kData));
    EXPECT_EQ(m_store.getString(kData, "Mode"), "") << "reads see no document";
    // Invalidating also makes the store ensure the document again at its next write. The expected
    // object has the default Mode, not "ondemand", so nothing of the removed document comes back.
    EXPECT_EQ(m_store.setInt(kData, "VRRUXPID", 42, std::nullopt, false), 0);
    QJsonObject expected = defaultObject(CKIVData());
    expected["VRRUXPID"] = 42;
    EXPECT_EQ(documentObject(kData), expected) << "created again with the defaults";

    // True although no inventory was ever written: clearing what is not there counts as success.
    EXPECT_TRUE(m_store.clearSystemInventory());
    EXPECT_FALSE(documentExists(kInventory));
    const HSharedPtr inventory(new CHIntent(QStringLiteral("inv")));
    // An exception to reads creating nothing: the inventory read ensures its document first, so
    // the file exists afterwards and the call gives 0 with default values.
    EXPECT_EQ(m_store.getSystemInventory(inventory), 0) << "ensured again, default document";
    EXPECT_TRUE(documentExists(kInventory));
    bool ok = false;
    EXPECT_EQ(inventory->getInt("ComponentCount", ok), 0);
    EXPECT_TRUE(inventory->getHIntentList("ComponentInventory", ok).isEmpty())
        << "a single child reads as the empty list";
    EXPECT_TRUE(inventory->hasMember("HasFailedDependencies"));
}

TEST_F(JsonInterfaceTest, ADocumentRemovedByAnotherHolderIsMadeAgainAtTheNextWrite)
{
    // Written once here, so this store has made both documents already.
    ASSERT_EQ(m_store.setString(kData, "Mode", "ondemand", std::nullopt, false), 0);
    ASSERT_EQ(m_store.setBool(kSettings, "SaveLogs", true, std::nullopt, false), 0);
    // Another process invalidates them.
    CJsonInterface other{false, true, nullptr};
    // A separate store object does the removing, so m_store gets no word of it and still remembers
    // both documents as made. Its next write has to look at the file; going by memory alone it
    // would have nothing to write into.
    other.invalidateDocument(kData);
    other.invalidateDocument(kSettings);
    ASSERT_FALSE(documentExists(kData));
    ASSERT_FALSE(documentExists(kSettings));

    EXPECT_EQ(m_store.setInt(kData, "VRRUXPID", 42, std::nullopt, false), 0);
    QJsonObject expected = defaultObject(CKIVData());
    expected["VRRUXPID"] = 42;
    EXPECT_EQ(documentObject(kData), expected);
    EXPECT_EQ(m_store.setKIVData(validKIVData(), std::nullopt), 0) << "a whole write as well";
    EXPECT_EQ(m_store.getString(kData, "Mode"), "autodeploy");
    EXPECT_EQ(m_store.setBool(kSettings, "SaveLogs", false, std::nullopt, false), 0);
    EXPECT_TRUE(documentExists(kSettings));
}

// ---------------------------------------------------------------- typed writes

TEST_F(JsonInterfaceTest, EtagAndSyncedRulesOfTypedWrites)
{
    // The rows run in order and build on each other, so they cannot be shuffled. Row one stores
    // the tag W/"7" with the flag true; row two passes an empty tag and false and changes neither;
    // row three writes false to the flag by name; only the synced row five sets it again.
    expectTypedWriteRules(m_store);
}

TEST_F(JsonInterfaceTest, SetterOfAnotherTypeLeavesTheMember)
{
    m_store.setString(kData, "Mode", "ondemand", std::nullopt, false);
    // A return of 0 does not prove that the value was stored. The text stays, because a boolean
    // does not replace it, while the tag passed along is written.
    EXPECT_EQ(m_store.setBool(kData, "Mode", true, QString("t"), false), 0);
    EXPECT_EQ(documentObject(kData)["Mode"], "ondemand");
    EXPECT_EQ(documentObject(kData)["etag"], "t") << "the rest of the write goes on";
    HIntentList list;
    HSharedPtr item(new CHIntent(QStringLiteral("Item")));
    item->setString("Name", "BIOS");
    list << item;
    // The first write to the settings, so the defaults are made first and the list then replaces
    // the default InstallSet.
    EXPECT_EQ(m_store.setHIntentList(kSettings, "InstallSet", list, std::nullopt, false), 0);
    // The stored member reads back as a text list ("[]"): replaced.
    const HIntentList back = m_store.getHIntentList(kSettings, "InstallSet");
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(m_store.setHIntentList(kSettings, "InstallSet", HIntentList(), std::nullopt, false),
              0);
    // An empty record list is stored as [], which carries no item type and reads back as a text
    // list. The next write must replace it once more, or a list could never be filled again after
    // being emptied.
    EXPECT_EQ(documentObject(kSettings)["InstallSet"], QJsonArray());
    EXPECT_EQ(m_store.setHIntentList(kSettings, "InstallSet", list, std::nullopt, false), 0);
    EXPECT_EQ(m_store.getHIntentList(kSettings, "InstallSet").size(), 1) << "and again";
    // A non-empty text list (the engine's progress id) gives way to the
    // record list the write reports as stored.
    m_store.setAdditionalMessageIds("KIV.1.0.Id");
    EXPECT_EQ(documentObject(kSettings)["AdditionalMessageIDs"], QJsonArray{"KIV.1.0.Id"});
    EXPECT_EQ(m_store.setHIntentList(kSettings, "AdditionalMessageIDs", list, std::nullopt, false),
              0);
    const QJsonArray messages = documentObject(kSettings)["AdditionalMessageIDs"].toArray();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].toObject()["Name"], "BIOS");
    bool ok = false;
    EXPECT_EQ(back[0]->getString("Name", ok), "BIOS");
    // Typed writes check no range, so -7 is stored as given. A caller must not take every negative
    // answer of getInt for a missing member.
    EXPECT_EQ(m_store.setInt(kData, "PollingIntervalInMinutes", -7, std::nullopt, false), 0);
    EXPECT_EQ(m_store.getInt(kData, "PollingIntervalInMinutes"), -7);
}

TEST_F(JsonInterfaceTest, ARefusedStagingValueBlocksNoOtherKey)
{
    m_store.setString(kData, "StagingDirectory", "/etc", std::nullopt, false);
    // No tag is given but synced is true. The refused path is still in the document at this point,
    // and the write goes through because a typed write looks at its own key only.
    EXPECT_EQ(m_store.setString(kData, "Mode", "autodeploy", std::nullopt, true), 0);
    EXPECT_EQ(m_store.setInt(kData, "PollingIntervalInMinutes", 60, std::nullopt, true), 0);
    EXPECT_EQ(documentObject(kData)["Mode"], "autodeploy");
    EXPECT_EQ(documentObject(kData)["StagingDirectory"], "/etc") << "typed writes judge nothing";
    // A whole record carrying it is refused; a corrected one goes through.
    HSharedPtr whole = validKIVData();
    whole->setString("StagingDirectory", "/etc");
    // The validator judges the record it is given and not the stored document. That is why the
    // corrected record passes two lines on, while "/etc" is still what the file holds.
    EXPECT_EQ(m_store.setKIVData(whole, std::nullopt), 1);
    whole->setString("StagingDirectory", "/data/stage");
    EXPECT_EQ(m_store.setKIVData(whole, std::nullopt), 0);
    EXPECT_EQ(documentObject(kData)["StagingDirectory"], "/data/stage");
}

// ---------------------------------------------------------------- settings children

TEST_F(JsonInterfaceTest, SettingsChildrenTravelAsFlatRecords)
{
    m_store.initDocument(kSettings);
    // Read before "Extra" is put into the file, so this record never knows of it. The write
    // further down therefore shows whether the child is merged or replaced.
    const HSharedPtr reboot = m_store.getHIntent(kSettings, "RebootOptions");
    ASSERT_TRUE(reboot);
    EXPECT_EQ(reboot->className(), "RebootOptions");
    EXPECT_EQ(reboot->memberNames(), (QStringList{"Action", "DelaySeconds", "RebootMessage"}));
    bool ok = false;
    EXPECT_EQ(reboot->getString("Action", ok), "IfNeeded");
    EXPECT_EQ(reboot->getInt("DelaySeconds", ok), 60);
    EXPECT_EQ(reboot->getString("RebootMessage", ok), "Rebooting this server");

    // The settings document answers an unknown child with an empty record named after the request.
    // Other documents give null, as the end of this test shows, so callers must handle both.
    const HSharedPtr unknown = m_store.getHIntent(kSettings, "NoSuchChild");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->className(), "NoSuchChild");
    EXPECT_TRUE(unknown->memberNames().isEmpty());

    // Only "Action" changes, members outside the set stay.
    QJsonObject doc = documentObject(kSettings);
    QJsonObject stored = doc["RebootOptions"].toObject();
    stored["Extra"] = "kept";
    doc["RebootOptions"] = stored;
    // Written around the store, which is the way to get a member into the child that its flat
    // record does not carry.
    writeDocumentBytes(kSettings, QJsonDocument(doc).toJson(QJsonDocument::Compact));
    reboot->setString("Action", "No");
    EXPECT_EQ(m_store.setHIntent(kSettings, "RebootOptions", reboot, std::nullopt, false), 0);
    // The local copy is changed in the same way as the store should change the file. It then
    // serves as the expectation and as the base for the next two cases, so each step depends on
    // the one before.
    stored["Action"] = "No";
    doc["RebootOptions"] = stored;
    EXPECT_EQ(documentObject(kSettings), doc);

    // A child that lacks its first member reads as an empty record.
    doc["Schedule"] = QJsonObject{{"ScheduleType", "Once"}};
    writeDocumentBytes(kSettings, QJsonDocument(doc).toJson(QJsonDocument::Compact));
    // "ScheduleType" is in the file, yet the record has no members at all: a child without its
    // first member is not read in part.
    EXPECT_TRUE(m_store.getHIntent(kSettings, "Schedule")->memberNames().isEmpty());

    // A missing child is created on write, with its line.
    doc.remove("OptionalComponents");
    writeDocumentBytes(kSettings, QJsonDocument(doc).toJson(QJsonDocument::Compact));
    HSharedPtr optional(new CHIntent(QStringLiteral("OptionalComponents")));
    optional->setBool("SNMP", true);
    // Not one of the child's known members, so it is left out of the created child. The same
    // filter keeps stray members of a given record from reaching the file.
    optional->setBool("Unrelated", true);
    EXPECT_EQ(m_store.setHIntent(kSettings, "OptionalComponents", optional, std::nullopt, false),
              0);
    EXPECT_TRUE(m_log.text().contains("optionalPtr is null"));
    EXPECT_EQ(documentObject(kSettings)["OptionalComponents"].toObject(),
              (QJsonObject{{"SNMP", true}}));

    // Other documents give the stored child itself.
    m_store.initDocument(kQY);
    const HSharedPtr state = m_store.getHIntent(kQY, "InstallState");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->getString("State", ok), "Uninitialized");
    EXPECT_TRUE(state->hasMember("InstalledStateTimestamp"));
    EXPECT_TRUE(m_store.getHIntent(kQY, "NoSuchChild").isNull());
}

// ---------------------------------------------------------------- whole documents

TEST_F(JsonInterfaceTest, WholeDocumentRefusalAndEtagRules)
{
    m_store.initDocument(kData);
    // One call does two things: it writes false to the flag by name and stores the tag. With
    // synced false, nothing sets the flag back to true, which gives the state the loop below
    // needs.
    m_store.setBool(kData, "isWriteSynced", false, QString("W/\"1\""), false);
    const QByteArray unsynced = documentBytes(kData);
    // The presence of a tag makes the write a copy from the BMC, not its content: the empty tag is
    // refused like the full one, and only std::nullopt stands for a local write.
    for (const CJsonInterface::Etag &tag :
         {CJsonInterface::Etag(QString("W/\"2\"")), CJsonInterface::Etag(QString(""))}) {
        const QString before = m_log.text();
        // 127 is kept apart from 1, so a caller can tell a copy that came too early from one that
        // was invalid or could not be written.
        EXPECT_EQ(m_store.setKIVData(validKIVData(), tag), 127);
        EXPECT_EQ(documentBytes(kData), unsynced);
        EXPECT_TRUE(added(before).contains("[ERROR]"));
        // The entry is wrapped at 100 characters.
        EXPECT_TRUE(
            added(before).contains("The ETAG and isWriteSynced flags are not matching, "
                                   "invalidate the current write operation and wait f\nor sync"));
    }
    // A local write (no tag) always goes through and keeps the stored tag.
    EXPECT_EQ(m_store.setKIVData(validKIVData(), std::nullopt), 0);
    // The local whole write set the flag although it carried no tag. A typed unsynced write would
    // have left it false, so the two kinds of write differ here.
    EXPECT_EQ(documentObject(kData)["isWriteSynced"], true);
    EXPECT_EQ(documentObject(kData)["etag"], "W/\"1\"");
    EXPECT_EQ(documentObject(kData)["Mode"], "autodeploy");
    // Now in step: a copy from the BMC stores its tag.
    EXPECT_EQ(m_store.setKIVData(validKIVData(), QString("W/\"3\"")), 0);
    EXPECT_EQ(documentObject(kData)["etag"], "W/\"3\"");
}

TEST_F(JsonInterfaceTest, WholeDocumentCopiesItsListOnly)
{
    m_store.initDocument(kData);
    m_store.setInt(kData, "VRRUXPID", 4321, std::nullopt, false);
    // Puts a member into the document that is not on the list of copied members. The given record
    // carries the same name with another value, and the stored one must win.
    m_store.setString(kData, "Outside", "kept", std::nullopt, false);
    const HSharedPtr given = validKIVData();
    given->setString("Outside", "ignored");
    // The tag and the flag inside a given record are ignored. Both are decided by the call's own
    // argument, so a record read from elsewhere cannot smuggle in a sync state.
    given->setString("etag", "ignored");
    given->setBool("isWriteSynced", false);
    given->setStringList("Capabilities", {"A", "B"});
    // A record with gaps is not a partial update. Integers it lacks are kept, but listed texts and
    // booleans it lacks are overwritten with "" and false, so a caller has to fill in the ones it
    // wants to keep.
    ASSERT_EQ(m_store.setKIVData(given, std::nullopt), 0);
    const QJsonObject doc = documentObject(kData);
    EXPECT_EQ(doc["Outside"], "kept");
    EXPECT_EQ(doc["etag"], "");
    EXPECT_EQ(doc["isWriteSynced"], true);
    EXPECT_EQ(doc["PollingIntervalInMinutes"], 30);
    EXPECT_EQ(doc["Capabilities"], (QJsonArray{"A", "B"}));
    // An integer the given record lacks keeps the stored value...
    EXPECT_EQ(doc["VRRUXPID"], 4321);
    // ... other listed members are written as the getter's missing value.
    EXPECT_EQ(doc["Verify"], "");
    EXPECT_EQ(doc["IsFirewallLoaded"], false);
}

TEST_F(JsonInterfaceTest, WholeDocumentValidation)
{
    // The write is held as a function and run inside the loop, after the documents exist and their
    // bytes have been taken.
    struct Case {
        const char *name;
        std::function<int()> write;
        const char *message;
    };
    const Case cases[] = {
        {"product",
         [&] {
             HSharedPtr r = validKIVData();
             // 1441 is one more than the minutes of a day, 24 * 60 = 1440. The 30 that
             // validKIVData sets is accepted, so this member alone makes the record invalid.
             r->setLongLong("PollingIntervalInMinutes", 1441);
             return m_store.setKIVData(r, std::nullopt);
         },
         "Setting data to KIV failed as data is not valid"},
        {"product staging",
         [&] {
             HSharedPtr r = validKIVData();
             r->setString("StagingDirectory", "/etc");
             return m_store.setKIVData(r, std::nullopt);
         },
         "Setting data to KIV failed as data is not valid"},
        {"settings",
         [&] {
             HSharedPtr r(new CKIVSettingsData());
             r->setString("RequestStatus", "Deployed");
             return m_store.setKIVSettingsData(r, std::nullopt);
         },
         "Setting data to KIV settings failed as data is not valid"},
        {"appliance",
         [&] { return m_store.setQYData(HSharedPtr(new CHIntent("x")), std::nullopt); },
         "Setting data to QY failed as data is not valid"},
        {"no record", [&] { return m_store.setKIVData(HSharedPtr(), std::nullopt); },
         "Setting data to KIV failed as data is not valid"},
    };
    for (const Case &c : cases) {
        // All three documents must exist before the bytes are taken, or the comparison would set
        // one empty array against another. In later rounds these calls find readable documents and
        // leave them alone.
        m_store.initDocument(kData);
        m_store.initDocument(kSettings);
        m_store.initDocument(kQY);
        const QByteArray before[] = {documentBytes(kData), documentBytes(kSettings),
                                     documentBytes(kQY)};
        const QString logBefore = m_log.text();
        EXPECT_EQ(c.write(), 1) << c.name;
        EXPECT_TRUE(added(logBefore).contains(c.message)) << c.name;
        // Each case checks all three documents, so a refused write that touched a neighbouring
        // document would be caught as well.
        EXPECT_EQ(documentBytes(kData), before[0]) << c.name;
        EXPECT_EQ(documentBytes(kSettings), before[1]) << c.name;
        EXPECT_EQ(documentBytes(kQY), before[2]) << c.name;
    }
}

TEST_F(JsonInterfaceTest, SettingsAndApplianceCopies)
{
    m_store.initDocument(kSettings);
    HSharedPtr given(new CKIVSettingsData());
    given->setString("RequestStatus", "Staged");
    given->setString("UriBaseline", "https://host/base.iso");
    bool ok = false;
    HSharedPtr reboot = given->getHIntent("RebootOptions", ok);
    reboot->setString("Action", "Never");
    given->setHIntent("RebootOptions", reboot, true);
    // With the child gone from the record, the stored Schedule has to stay. A missing child is
    // skipped, not blanked as a missing text is.
    EXPECT_TRUE(given->removeMember("Schedule"));
    given->setLongLong("StageRetryCount", 5);
    ASSERT_EQ(m_store.setKIVSettingsData(given, std::nullopt), 0);
    const QJsonObject doc = documentObject(kSettings);
    EXPECT_EQ(doc["RequestStatus"], "Staged");
    EXPECT_EQ(doc["UriBaseline"], "https://host/base.iso");
    EXPECT_EQ(doc["RebootOptions"].toObject()["Action"], "Never");
    EXPECT_EQ(doc["Schedule"], defaultObject(CKIVSettingsData())["Schedule"]) << "skipped, kept";
    EXPECT_EQ(doc["StageRetryCount"], 5);

    // The whole read is a deep copy of the document.
    const HSharedPtr read(new CHIntent("x"));
    m_store.getKIVSettingsData(read);
    EXPECT_EQ(read->getString("RequestStatus", ok), "Staged");

    m_store.initDocument(kQY);
    HSharedPtr qy(new CHIntent("anonymous"));
    qy->setString("BaselineUri", "https://host/b.iso");
    qy->setString("ApplianceUri", "https://appliance");
    qy->setBool("ForceInstall", true);
    CHIntent schedule("InstallSchedule");
    schedule.setString("Start", "now");
    qy->setHIntent("InstallSchedule", &schedule, true);
    ASSERT_EQ(m_store.setQYData(qy, QString("W/\"q\"")), 0);
    const QJsonObject qyDoc = documentObject(kQY);
    EXPECT_EQ(qyDoc["BaselineUri"], "https://host/b.iso");
    EXPECT_EQ(qyDoc["ApplianceUri"], "https://appliance");
    EXPECT_EQ(qyDoc["ForceInstall"], true);
    // The stored child is exactly the given one with its single member. In this document a child
    // is replaced whole, where the settings children are merged member by member.
    EXPECT_EQ(qyDoc["InstallSchedule"], (QJsonObject{{"Start", "now"}}));
    EXPECT_EQ(qyDoc["InstallState"], defaultObject(CQYData())["InstallState"]);
    // The tag is accepted because the default document starts with isWriteSynced true. After a
    // write that cleared the flag, the same call would be refused.
    EXPECT_EQ(qyDoc["etag"], "W/\"q\"");
}

// A manager's member of another JSON type in a copy from the BMC counts as
// absent: the host's value stays (text is no boolean, a number no text).
TEST_F(JsonInterfaceTest, AMistypedMemberOfACopyKeepsTheHostsValue)
{
    // Gives the host values to be kept later: false, "Stage" and 2. Each case then tries to
    // displace one of them with a value of the wrong type.
    m_store.initDocument(kSettings);
    HSharedPtr given(new CKIVSettingsData());
    given->setBool("DirectDeploy", false);
    given->setString("UpdateSubOperationAllowed", "Stage");
    given->setLongLong("StageRetryCount", 2);
    ASSERT_EQ(m_store.setKIVSettingsData(given, std::nullopt), 0);

    const struct {
        const char *member;
        std::function<void(CHIntent &)> retype;
        QJsonValue kept;
    } cases[] = {
        {"DirectDeploy", [](CHIntent &r) { r.setString("DirectDeploy", "abc"); }, false},
        {"DirectDeploy", [](CHIntent &r) { r.setLongLong("DirectDeploy", 7); }, false},
        {"UpdateSubOperationAllowed",
         [](CHIntent &r) { r.setLongLong("UpdateSubOperationAllowed", 7); }, "Stage"},
        {"StageRetryCount", [](CHIntent &r) { r.setString("StageRetryCount", "12"); }, 2},
        {"StageRetryCount", [](CHIntent &r) { r.setBool("StageRetryCount", true); }, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        // The clone leaves the base record intact, so a case changes one member and does not
        // inherit the wrong type of the case before.
        HSharedPtr copy(given->clone());
        // Taken out first, so that the retyping setter adds a new member and does not meet an
        // existing one of another type.
        ASSERT_TRUE(copy->removeMember(c.member));
        c.retype(*copy);
        copy->setString("MessageID", "Staged");
        // A wrong type does not make the whole copy invalid: the call gives 0, the member is
        // passed over with a log line, and the rest is written.
        ASSERT_EQ(m_store.setKIVSettingsData(copy, std::nullopt), 0);
        const QJsonObject doc = documentObject(kSettings);
        EXPECT_EQ(doc[c.member], c.kept);
        EXPECT_EQ(doc["MessageID"], "Staged") << "the other members are copied";
        EXPECT_TRUE(m_log.text().contains(QStringLiteral("Member %1 of ").arg(c.member)));
    }
}

TEST_F(JsonInterfaceTest, SystemInventoryIsReplacedWhole)
{
    HSharedPtr inventory(new CHIntent("inv"));
    HIntentList components;
    for (int i = 0; i < 3; ++i) {
        HSharedPtr c(new CHIntent("ComponentInventory"));
        c->setString("Name", QStringLiteral("component %1").arg(i));
        components << c;
    }
    inventory->setHIntentList("ComponentInventory", components, true);
    inventory->setLongLong("ComponentCount", 3);
    inventory->setBool("HasFailedDependencies", true);
    EXPECT_EQ(m_store.setSystemInventory(inventory), 0);
    // QJsonObject gives its keys in sorted order, so the list can be compared directly. Three keys
    // mean that no default member and no etag or isWriteSynced was added to what was given.
    EXPECT_EQ(documentObject(kInventory).keys(),
              (QStringList{"ComponentCount", "ComponentInventory", "HasFailedDependencies"}));
    const HSharedPtr back(new CHIntent("back"));
    ASSERT_EQ(m_store.getSystemInventory(back), 0);
    bool ok = false;
    EXPECT_EQ(back->getHIntentList("ComponentInventory", ok).size(), 3);
    EXPECT_EQ(back->getInt("ComponentCount", ok), 3);
    EXPECT_TRUE(back->getBool("HasFailedDependencies", ok));
    EXPECT_FALSE(back->hasMember("FirmwareComponentCount")) << "absent counts are not invented";

    writeDocumentBytes(kInventory, R"({"NodeStatus":"x"})");
    // The document is readable JSON, but the read depends on the component list being there. The
    // default document passes that test with a list that reads as empty.
    EXPECT_EQ(m_store.getSystemInventory(back), 1) << "no ComponentInventory";
}

// ---------------------------------------------------------------- status

TEST_F(JsonInterfaceTest, ScheduleStatusCodeTable)
{
    EXPECT_EQ(m_store.getScheduleStatusCode(), 1);
    // Codes 2, 4, 5 and 6 share the text "Waiting", and together with 7 they are the pending ones.
    // Whatever lies outside 2 to 8 reads as "Idle", including negative and large values.
    const struct {
        int code;
        const char *text;
        bool pending;
    } cases[] = {{0, "Idle", false},   {1, "Idle", false},       {2, "Waiting", true},
                 {3, "Missed", false}, {4, "Waiting", true},     {5, "Waiting", true},
                 {6, "Waiting", true}, {7, "In Progress", true}, {8, "Completed", false},
                 {9, "Idle", false},   {-1, "Idle", false},      {1000, "Idle", false}};
    m_store.initDocument(kSettings);
    for (const auto &c : cases) {
        const QString before = m_log.text();
        EXPECT_EQ(m_store.setScheduleStatus(c.code), 0);
        // The number comes back unchanged, even -1 and 1000. It cannot be derived from the
        // document, which holds only the text: "Waiting" could be any of four codes.
        EXPECT_EQ(m_store.getScheduleStatusCode(), c.code);
        EXPECT_EQ(m_store.getScheduleStatusText(), c.text) << c.code;
        EXPECT_EQ(m_store.isSchedulePending(), c.pending) << c.code;
        EXPECT_EQ(documentObject(kSettings)["Schedule"].toObject()["ScheduleStatus"], c.text)
            << c.code;
        EXPECT_TRUE(added(before).contains(
            QStringLiteral("Schedule status set = %1. retCode=0").arg(c.text)));
    }
    // Without a settings document the code is still kept.
    m_store.invalidateDocument(kSettings);
    // Gives 0 although nothing reached a file. The code lives in the store itself, and the missing
    // document costs only a log line; it is not created for this.
    EXPECT_EQ(m_store.setScheduleStatus(6), 0);
    EXPECT_EQ(m_store.getScheduleStatusText(), "Waiting");
    EXPECT_TRUE(
        m_log.text().contains("Schedule is null in KIV settings unable to set status = Waiting."));
    EXPECT_FALSE(documentExists(kSettings));
}

TEST_F(JsonInterfaceTest, ScheduleOptionsAndDateTime)
{
    m_store.initDocument(kSettings);
    EXPECT_EQ(m_store.getScheduleOptions(), "") << "the default schedule has empty options";
    HSharedPtr schedule = m_store.getHIntent(kSettings, "Schedule");
    schedule->setString("ScheduleOptions", "StageAtDeployTime");
    schedule->setString("DateTime", "2026-03-05T14:00:00Z");
    m_store.setHIntent(kSettings, "Schedule", schedule, std::nullopt, false);
    EXPECT_EQ(m_store.getScheduleOptions(), "StageAtDeployTime");
    EXPECT_EQ(m_store.getScheduledDateTime(), QString("2026-03-05T14:00:00Z"));
    EXPECT_TRUE(m_log.text().contains("Schedule time read from DB = 2026-03-05T14:00:00Z."));

    QJsonObject doc = documentObject(kSettings);
    doc["Schedule"] = QJsonObject{{"DateTime", "d"}};
    writeDocumentBytes(kSettings, QJsonDocument(doc).toJson(QJsonDocument::Compact));
    // The schedule exists but has no such member, which gives the empty text and not the fallback
    // that a missing document gives.
    EXPECT_EQ(m_store.getScheduleOptions(), "") << "a schedule without options";
}

TEST_F(JsonInterfaceTest, ResetRequestStatusAndMessageIds)
{
    m_store.initDocument(kSettings);
    m_store.setString(kSettings, "RequestStatus", "Staged", std::nullopt, true);
    m_store.setAdditionalMessageIds("KIV.1.0.StageSuccess,KIV.1.0.Other");
    EXPECT_EQ(documentObject(kSettings)["AdditionalMessageIDs"],
              (QJsonArray{"KIV.1.0.StageSuccess,KIV.1.0.Other"}))
        << "one item, commas not split";
    EXPECT_EQ(m_store.resetRequestStatus(), 0);
    const QJsonObject doc = documentObject(kSettings);
    EXPECT_EQ(doc["RequestStatus"], "Idle");
    EXPECT_EQ(doc["MessageID"], "");
    EXPECT_EQ(doc["AdditionalMessageIDs"], QJsonArray());
    EXPECT_EQ(doc["UriBaseline"], "None");
    EXPECT_EQ(doc["UriBaselineVersion"], "");
    EXPECT_EQ(doc["isWriteSynced"], true) << "unsynced writes keep the flag";

    // A record list from the BMC is left as it is.
    QJsonObject withRecords = doc;
    // The setter takes over a list of texts only, so it leaves these records alone. The reset
    // below has no such limit and empties the list whatever it holds.
    withRecords["AdditionalMessageIDs"] = QJsonArray{QJsonObject{{"MessageID", "X"}}};
    writeDocumentBytes(kSettings, QJsonDocument(withRecords).toJson(QJsonDocument::Compact));
    m_store.setAdditionalMessageIds("Y");
    EXPECT_EQ(documentObject(kSettings), withRecords);
    EXPECT_EQ(m_store.resetRequestStatus(), 0);
    EXPECT_EQ(documentObject(kSettings)["AdditionalMessageIDs"], QJsonArray());
}

// ---------------------------------------------------------------- the document lock

// A frozen clock whose sleeps can run a hook.
class HookedClock : public FixedTimeSource
{
public:
    HookedClock() : FixedTimeSource(QDateTime(QDate(2024, 3, 7), QTime(14, 5, 9))) {}
    void sleep(const struct timespec &interval) override
    {
        // The base class goes first, so the hook already sees the current sleep counted. During
        // the third sleep m_sleeps holds three entries, which the lock test relies on.
        FixedTimeSource::sleep(interval);
        // Calling an empty std::function throws, and most of a test may run with no hook set.
        if (m_onSleep)
            m_onSleep();
    }
    std::function<void()> m_onSleep;
};

// Another process's hold on a document lock: a second open file
// description of the lock file conflicts with the store's like one of
// another process would.
class ForeignLock
{
public:
    explicit ForeignLock(const QString &document)
    {
        const QByteArray path = QFile::encodeName(CHIntent::metadataFilePath(document) + ".lock");
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Without LOCK_NB this waits until the lock is free. That does not hang here, because the
        // store holds the lock only during a call of its own and the tests run on one thread.
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX) == 0;
    }
    ~ForeignLock() { release(); }
    // The constructor cannot report a failure, so a test has to assert this before it relies on
    // the lock being taken.
    bool held() const { return m_held; }
    void release()
    {
        // Closing the only descriptor of this open file gives up the lock. Setting it to -1 makes
        // a second call harmless, so the destructor may follow an explicit release.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_held = false;
    }

private:
    int m_fd = -1;
    bool m_held = false;
};

TEST_F(JsonInterfaceTest, AHeldLockFailsTheWriteAfterTheBound)
{
    m_store.setString(kData, "Mode", "ondemand", std::nullopt, false);
    HookedClock clock;
    // Declared after the clock it points to, so it is destroyed first and the clock is still alive
    // when the scope ends.
    ScopedTimeSource scoped(&clock);
    ForeignLock other(kData);
    ASSERT_TRUE(other.held());
    const QString before = m_log.text();
    EXPECT_EQ(m_store.setString(kData, "Mode", "autodeploy", std::nullopt, false), 1);
    EXPECT_EQ(m_store.setKIVData(validKIVData(), std::nullopt), 1);
    EXPECT_EQ(documentObject(kData)["Mode"], "ondemand");
    // Two writes failed, and each waited out the full bound on the frozen clock, so the sum is at
    // least twice the bound. The extra 1000 leaves room for the last sleep of each and would
    // expose a third wait.
    EXPECT_GE(clock.m_monotonic, 2 * CJsonInterface::DEFAULT_LOCK_WAIT_MS);
    EXPECT_LT(clock.m_monotonic, 2 * CJsonInterface::DEFAULT_LOCK_WAIT_MS + 1000);
    EXPECT_EQ(added(before).count("another process holds it for more than"), 2)
        << added(before).toStdString();

    // Let go while the store waits: the write goes through.
    clock.m_monotonic = 0;
    clock.m_sleeps.clear();
    clock.m_onSleep = [&] {
        if (clock.m_sleeps.size() == 3)
            other.release();
    };
    EXPECT_EQ(m_store.setString(kData, "Mode", "autodeploy", std::nullopt, false), 0);
    EXPECT_EQ(documentObject(kData)["Mode"], "autodeploy");
    // The lock was released during the third sleep, and the write ended within a second of clock
    // time. The store therefore tries again at short intervals and does not sleep the whole bound
    // at once.
    EXPECT_LT(clock.m_monotonic, 1000);
}

TEST_F(JsonInterfaceTest, ALockFileThatCannotBeOpenedFailsTheWrite)
{
    m_store.setString(kData, "Mode", "ondemand", std::nullopt, false);
    const QString lock = CHIntent::metadataFilePath(kData) + ".lock";
    ASSERT_TRUE(QFile::remove(lock));
    // The lock path becomes a symbolic link to a file that does not exist. An open that followed
    // it with O_CREAT would create "elsewhere", so its absence at the end shows that the link was
    // refused.
    ASSERT_TRUE(QFile::link(m_dir.filePath("elsewhere"), lock));
    const QString before = m_log.text();
    EXPECT_EQ(m_store.setString(kData, "Mode", "autodeploy", std::nullopt, false), 1);
    EXPECT_EQ(m_store.resetRequestStatus(), 0) << "another document's lock is its own";
    EXPECT_EQ(documentObject(kData)["Mode"], "ondemand");
    EXPECT_TRUE(added(before).contains("Unable to open the lock file " + lock))
        << added(before).toStdString();
    EXPECT_FALSE(QFile::exists(m_dir.filePath("elsewhere"))) << "the link is not followed";
}

TEST_F(JsonInterfaceTest, StaleTemporariesGoAndOtherNamesGetNoLockFile)
{
    // A leftover has the form of a dot, the document's file name, another dot and six characters.
    // Each belongs to a different document, so both have to be ensured before both are gone.
    const QStringList stale{".CKIVData.json.a1B2c3", ".CKIVSettingsData.json.XyZ987"};
    // Near misses that must survive: "lock" has four characters and "toolong7" eight, so neither
    // fits the six, and the last name belongs to no document.
    const QStringList kept{".CKIVData.json.lock", ".CKIVData.json.toolong7", "notes.txt"};
    for (const QString &name : stale + kept) {
        QFile f(m_dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    m_store.initDocument(kData);
    m_store.initDocument(kSettings);
    for (const QString &name : stale)
        EXPECT_FALSE(QFile::exists(m_dir.filePath(name))) << name.toStdString();
    for (const QString &name : kept)
        EXPECT_TRUE(QFile::exists(m_dir.filePath(name))) << name.toStdString();

    // A document outside the set that the store locks. Invalidating it still removes the file, but
    // leaves no lock file behind.
    writeDocumentBytes("CKIVOxaDetails", "{}");
    m_store.invalidateDocument("CKIVOxaDetails");
    EXPECT_FALSE(documentExists("CKIVOxaDetails"));
    EXPECT_FALSE(QFile::exists(CHIntent::metadataFilePath("CKIVOxaDetails") + ".lock"));
}

TEST_F(JsonInterfaceTest, EngineMessageIdOverARecordListIsWarnedAbout)
{
    m_store.initDocument(kSettings);
    QJsonObject doc = documentObject(kSettings);
    doc["AdditionalMessageIDs"] = QJsonArray{QJsonObject{{"MessageID", "X"}}};
    writeDocumentBytes(kSettings, QJsonDocument(doc).toJson(QJsonDocument::Compact));
    const QString before = m_log.text();
    m_store.setAdditionalMessageIds("RUX.1.0.Progress");
    EXPECT_EQ(documentObject(kSettings), doc);
    // The id that was dropped leaves no trace in the document, so the warning is what tells a
    // reader of the log about it.
    EXPECT_TRUE(added(before).contains("WARN")) << added(before).toStdString();
    EXPECT_TRUE(added(before).contains("RUX.1.0.Progress is not stored"));
}

// A write the file system refuses (here: the file size limit, which only
// the first, longer document exceeds) fails the reset; the later keys are
// reset all the same.
TEST_F(JsonInterfaceTest, ResetRequestStatusTriesEveryWriteAndGivesTheFirstFailure)
{
    m_store.initDocument(kSettings);
    m_store.setString(kSettings, "RequestStatus", "Staged", std::nullopt, false);
    // 65536 characters, so this one member makes up nearly the whole document. Resetting it
    // shrinks the file far below the limit, and the later writes can succeed.
    m_store.setString(kSettings, "MessageID", QString(64 * 1024, 'm'), std::nullopt, false);
    m_store.setString(kSettings, "UriBaseline", "https://host/b.iso", std::nullopt, false);
    const qint64 size = documentBytes(kSettings).size();

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the store can report.
    const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved;
    // Going from "Staged" to "Idle" saves only two characters, so the first rewrite is still about
    // 1022 bytes over the limit and fails. The rewrite without the long MessageID fits easily.
    limit.rlim_cur = rlim_t(size - 1024);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the result is kept here. The checks wait until the limit and the signal handler are
    // restored, because the limit applies to every file this process writes.
    const int rc = m_store.resetRequestStatus();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(rc, 1);
    const QJsonObject after = documentObject(kSettings);
    EXPECT_EQ(after["RequestStatus"], "Staged") << "the refused write";
    EXPECT_EQ(after["MessageID"], "");
    EXPECT_EQ(after["UriBaseline"], "None");
    EXPECT_EQ(after["UriBaselineVersion"], "");
    // The failed reset left nothing behind that blocks a second one: with the limit lifted, the
    // request status goes to "Idle" as well.
    EXPECT_EQ(m_store.resetRequestStatus(), 0);
    EXPECT_EQ(documentObject(kSettings)["RequestStatus"], "Idle");
}

} // namespace

// In a read scope the typed reads take each document as first found, but
// a write reads the file under its lock: another process's change in the
// meantime is kept, and the reads after the write see the file again.
TEST_F(JsonInterfaceTest, AWriteInAReadScopeKeepsAnotherProcesssChange)
{
    ASSERT_EQ(m_store.setString(kData, "Mode", "ondemand", std::nullopt, false), 0);
    ASSERT_EQ(m_store.setBool(kData, "isWriteSynced", true, std::nullopt, false), 0);
    // Stays in force until the end of the test, so all typed reads below fall inside the scope.
    const CMetadataReadScope reads;
    // Not just a check: this first read is what fixes the document for the scope, so it has to
    // come before the file is changed.
    EXPECT_EQ(m_store.getString(kData, "Mode"), "ondemand");
    QJsonObject other = documentObject(kData);
    other["Mode"] = "autostage";
    other["isWriteSynced"] = false;
    // Goes around the store and its lock, so the scope does not learn of the change, just as with
    // a write by another process.
    writeDocumentBytes(kData, QJsonDocument(other).toJson());
    EXPECT_EQ(m_store.getString(kData, "Mode"), "ondemand") << "read once in the scope";

    // A copy from the BMC is judged by the flag as the file holds it.
    EXPECT_EQ(m_store.setKIVData(validKIVData(), QStringLiteral("tag")), 127);
    EXPECT_EQ(documentObject(kData)["Mode"], "autostage");
    EXPECT_EQ(m_store.setString(kData, "ServiceState", "Running", std::nullopt, false), 0);
    // The write changed one key in the document as the file holds it. Built on the scope's copy,
    // it would have put "ondemand" back and undone the other change.
    EXPECT_EQ(documentObject(kData)["Mode"], "autostage");
    EXPECT_EQ(documentObject(kData)["ServiceState"], "Running");
    // The same read gave "ondemand" before the writes, although the scope has not ended. A write
    // thus makes the scope give up its copy of that document.
    EXPECT_EQ(m_store.getString(kData, "Mode"), "autostage");
}
