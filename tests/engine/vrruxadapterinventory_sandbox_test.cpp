// The engine's results in the system inventory record: combined reports and
// install details written here or by the fake engine, the state interface
// over the HTTPS road to the emulated BMC. Installed in /opt/kiv/bin, so
// the document directory is the agent's own.
#include "enginetestsupport.h"
#include "stateinterfacefixture.h"

#include "core/cryptointerface.h"
#include "engines/engine/vrruxadapter.h"
#include "systeminventory.h"
#include "zevadapter_testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <array>

namespace {

using namespace statetest;
namespace et = enginetest;

// SetUp wipes /var/tmp/kiv as a whole when the engine directory is absent, so the staging, report
// and bundle directories sit below that root. The details path lies outside it and has to be
// removed on its own.
const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
const QString kEngine81 = kStaging + "/rux81";
const QString kReports = QStringLiteral("/var/tmp/kiv/reports");
const QString kBundle = QStringLiteral("/var/tmp/kiv/bundle");
const QString kDetailsPath = QStringLiteral("/var/log/rux/localhost/RUX_InstallDetails.xml");

// One component of a combined report. A null pointer leaves the element out, while an empty string
// writes an empty element; InventoryEdgeValues depends on that difference. The type goes into
// another section of the report than the rest, tied to it by the file name.
struct Part {
    const char *file;
    const char *type;      // null: no type in the report
    const char *reboot;    // null: no reboot_required
    const char *installed; // null: no installedversion
};

// Texts are pasted in without XML escaping, so a file name with an ampersand or an angle bracket
// would break the report. The fixed name and the version 2.0 are what InventoryResultsTable looks
// for as ComponentName and VersionInBaseline.
QByteArray componentXml(const Part &p)
{
    QByteArray xml = QByteArray("<component><filename>") + p.file + "</filename><name>Name of " +
                     p.file + "</name><version>2.0</version>";
    // Tests the pointer, not the text: "" still produces an empty installedversion element.
    if (p.installed)
        xml += QByteArray("<installedversion>") + p.installed + "</installedversion>";
    if (p.reboot)
        xml += QByteArray("<reboot_required>") + p.reboot + "</reboot_required>";
    return xml + "</component>";
}

// A combined report naming PARTS as needing installation; failedDependencies
// sets the flag with one failed component, signatureFailed adds one whose
// signature could not be verified.
QByteArray combinedReport(const QList<Part> &parts, bool failedDependencies = false,
                          bool signatureFailed = false, bool omitted = false)
{
    QByteArray xml = "<?xml version=\"1.0\"?><combinedreport><updatetobeappliedreport><system>";
    xml += "<needs_install>";
    for (const Part &p : parts)
        xml += componentXml(p);
    xml += "</needs_install>";
    // The parentheses are needed because ?: binds more loosely than +. A signature failure sets
    // the flag too, since its component is listed in the same failed dependency section.
    xml += QByteArray("<has_failed_dependencies>") +
           (failedDependencies || signatureFailed ? "true" : "false") +
           "</has_failed_dependencies><has_omitted_components>" + (omitted ? "true" : "false") +
           "</has_omitted_components></system></updatetobeappliedreport><inventoryreport>";
    // Types are written in a second pass into the inventory section, so the adapter has to join
    // them to the needs_install entries by file name. A part without a type gets no element here
    // and is expected with an empty ComponentType.
    for (const Part &p : parts)
        if (p.type)
            xml += QByteArray("<component><filename>") + p.file + "</filename><typeofcomponent>" +
                   p.type + "</typeofcomponent></component>";
    xml += "</inventoryreport><faileddependencyreport><system>";
    if (failedDependencies)
        xml += "<component><filename>raid-1.0.rpm</filename><name>RAID driver</name>"
               "<failed_dependencies_list><failed_dependency>kernel 5.14</failed_dependency>"
               "</failed_dependencies_list></component>";
    // Built like the RAID component above, but the dependency text tells of the signature. With it
    // the table test expects result 80 and an additional list holding gpu-3.0.rpm.
    if (signatureFailed)
        xml += "<component><filename>gpu-3.0.rpm</filename><name>GPU firmware</name>"
               "<failed_dependencies_list><failed_dependency>THE DIGITAL SIGNATURE OF THE "
               "COMPONENT COULD NOT BE VERIFIED. DOWNLOAD THE COMPONENT AGAIN FROM THE "
               "MANUFACTURER'S WEB SITE.</failed_dependency></failed_dependencies_list>"
               "</component>";
    return xml + "</system></faileddependencyreport></combinedreport>";
}

// One component of the install details, with all members written as text. The tests find
// returnCode again as DeploymentResult, and expect an empty previous or installed version as
// NotInstalled.
struct Installed {
    const char *name;
    const char *previous;
    const char *installed;
    const char *success;
    const char *returnCode;
    const char *resultCode;
};

// Size and times are the same for each component, so the merge test can tell by 42 and 08:07 which
// inventory entries received data from the details.
QByteArray installComponentXml(const Installed &c)
{
    // The description differs from the name on purpose: BuildPathReplacesTheList expects the
    // description as ComponentName, whereas a merge leaves the name in the inventory alone.
    return QByteArray("<Component><ComponentName>") + c.name +
           "</ComponentName><ComponentDescription>Description of " + c.name +
           "</ComponentDescription><InstalledVersion>" + c.installed +
           "</InstalledVersion><PreviousVersion>" + c.previous + "</PreviousVersion><ResultCode>" +
           c.resultCode + "</ResultCode><IsComponentSuccess>" + c.success +
           "</IsComponentSuccess><ComponentReturnCode>" + c.returnCode +
           "</ComponentReturnCode><ComponentSize>42</ComponentSize>"
           "<ComponentInstallTimeInSecs>7</ComponentInstallTimeInSecs>"
           "<ComponentStartTime>08:00</ComponentStartTime>"
           "<ComponentEndTime>08:07</ComponentEndTime></Component>";
}

// Install details; HEAD holds the node members as XML, COMPONENTS null
// leaves out the "ComponentResults" element.
QByteArray installDetails(const QByteArray &head, const QList<Installed> *components)
{
    QByteArray xml = "<?xml version=\"1.0\"?><InstallDetails>" + head;
    // A null pointer and an empty list are different inputs: the first omits the element, the
    // second would write an empty ComponentResults.
    if (components) {
        xml += "<ComponentResults>";
        for (const Installed &c : *components)
            xml += installComponentXml(c);
        xml += "</ComponentResults>";
    }
    return xml + "</InstallDetails>";
}

// The count of 9 matches no list in these tests. Where 9 comes out, the value was taken from the
// node; where 2 or 3 comes out, the adapter counted the components itself.
const QByteArray kNodeHead = "<IsInstallerSuccess>true</IsInstallerSuccess>"
                             "<HasOmittedComponents>true</HasOmittedComponents>"
                             "<HasFailedDependencies>true</HasFailedDependencies>"
                             "<NodeReturnCode>0</NodeReturnCode><ComponentCount>9</ComponentCount>";

// True only if the file opened and took the whole text. The file is closed on return, so the
// adapter or another process can read it straight away.
bool writeFile(const QString &path, const QByteArray &text)
{
    // The result of mkpath is not looked at because open fails anyway if the directory is absent.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Makes a JSON string literal, quotes included, by serialising an array of one string and cutting
// off the brackets. The text a"b gives the array ["a\"b"] of 8 characters, of which the middle 6
// are kept. That lets XML with its own quotes sit inside a scenario. The text must be UTF-8.
QByteArray quoted(const QByteArray &text)
{
    QJsonArray a{QString::fromUtf8(text)};
    const QByteArray doc = QJsonDocument(a).toJson(QJsonDocument::Compact);
    return doc.mid(1, doc.size() - 2);
}

// Drops the ok flag, so a missing member cannot be told from one that holds the default. Tests for
// which that matters ask hasMember or memberKind as well.
QString str(const HSharedPtr &r, const char *name)
{
    bool ok = false;
    return r->getString(QString::fromLatin1(name), ok);
}

qint64 num(const HSharedPtr &r, const char *name)
{
    bool ok = false;
    return r->getLongLong(QString::fromLatin1(name), ok);
}

// Like str, this hides whether the member exists: an expected false may mean a stored false or no
// member.
bool flag(const HSharedPtr &r, const char *name)
{
    bool ok = false;
    return r->getBool(QString::fromLatin1(name), ok);
}

// An empty result has two possible causes: an empty list, or a new record whose member is still a
// single default child. Tests that need to know which one check memberKind.
HIntentList entries(const HSharedPtr &r, const char *name = "ComponentInventory")
{
    return CSystemInventory::recordList(*r, QString::fromLatin1(name));
}

// Gives one string per entry in list order, so one comparison covers the number of entries, their
// order and their values. An entry without the member is expected as an empty string.
QStringList column(const HIntentList &list, const char *member)
{
    QStringList out;
    for (const HSharedPtr &e : list)
        out << str(e, member);
    return out;
}

// An inventory record with entries (file name, type, deployment result).
HSharedPtr inventoryWith(const QList<std::array<const char *, 3>> &rows)
{
    // The entries carry no versions, size or times, so such values found later were put there by
    // the adapter.
    HSharedPtr r(new CSystemInventory());
    HIntentList list;
    for (const auto &row : rows) {
        HSharedPtr e(new CHIntent(QStringLiteral("CHIntent")));
        e->setString(QStringLiteral("ComponentFileName"), QString::fromLatin1(row[0]));
        // A marker value: the merge test finds it unchanged, which shows that the description in
        // the install details does not overwrite the name.
        e->setString(QStringLiteral("ComponentName"), QStringLiteral("kept name"));
        e->setString(QStringLiteral("ComponentType"), QString::fromLatin1(row[1]));
        e->setString(QStringLiteral("DeploymentResult"), QString::fromLatin1(row[2]));
        list << e;
    }
    // EXPECT is used because the fatal ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_TRUE(CSystemInventory::setRecordList(*r, QStringLiteral("ComponentInventory"), list));
    return r;
}

// Gives each test a registered agent, cleared fake state, no install details and an empty report
// directory. The engine directory alone is kept from test to test. Most tests hand the adapter a
// record and a prepared file and then compare the record; the last two run the fake engine.
class EngineInventoryTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        registerAgent();
        put(kServerPath, kValidServer);
        // The scale belongs to the process, not to the fixture, so TearDown has to set it back to
        // 1 or later tests in the same program would run with 100.
        CGlobal::setTimeScale(100);
        CCryptoInterface::setWrapKey(QString());
        et::clearFakeState();
        // A details file left by an earlier test would otherwise be read as the result of this
        // one.
        QFile::remove(kDetailsPath);
        // The engine directory is built only when it is absent and then reused. What a test
        // changes in it is still there for the next one, so tests must not count on finding it
        // fresh.
        if (!QFileInfo::exists(kEngine81)) {
            QDir("/var/tmp/kiv").removeRecursively();
            // The system call sets mode 0700 as the directory is created. It also fails if the
            // removal above left the directory in place, and the assertion then stops the setup.
            ASSERT_EQ(mkdir("/var/tmp/kiv", 0700), 0);
            QDir().mkpath(kStaging);
            QDir().mkpath(kBundle);
            QString error;
            // A fatal failure in SetUp makes the framework skip the test body, so no test runs
            // against a half-built engine.
            ASSERT_TRUE(et::makeEngineDir(kEngine81, {}, &error)) << error.toStdString();
        }
        // Emptied for each test because reports have a fixed name here and the staged files of
        // CompareComponents lie below this directory too.
        QDir(kReports).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kReports));
    }
    void TearDown() override
    {
        // The scale goes back before the base fixture is taken down, the reverse of the order in
        // SetUp.
        CGlobal::setTimeScale(1);
        StateInterfaceTest::TearDown();
    }

    // An adapter whose last combined report is REPORT.
    std::unique_ptr<CVRRUXAdapter> afterReport(const QByteArray &report, bool offline = false)
    {
        // The report directory is given where the fake engine tests give the engine directory, so
        // a handwritten report can be parsed without running an engine.
        auto a = std::make_unique<CVRRUXAdapter>(kReports, kBundle, &state(), offline, true);
        // The same file name is used on each call, so in a table loop the new report overwrites
        // that of the case before.
        EXPECT_TRUE(writeFile(kReports + "/RUX_Combined_Report_1.xml", report));
        HIntentList list;
        bool agent = false, nothing = false;
        QString file;
        // The list filled here is thrown away. What counts is what parsing leaves in the adapter,
        // because getInventoryResults is given only the record; the caller must go on with this
        // same adapter.
        EXPECT_EQ(a->parseCombinedReport(list, agent, file, nothing, false), 0);
        return a;
    }
    // An adapter that has parsed nothing: it has no components to install and no pending names.
    // That suffices for deploy results, which come from the details file, and for activation
    // results, which work on the record.
    std::unique_ptr<CVRRUXAdapter> plain(const QString &dir = kReports, bool offline = false)
    {
        return std::make_unique<CVRRUXAdapter>(dir, kBundle, &state(), offline, true);
    }
    // The log gathers lines over a whole test. CompareComponents relies on that when it looks,
    // after its loop, for lines that different cases wrote.
    bool logHolds(const QString &text) const { return m_log.text().contains(text); }
};

// ---------------------------------------------------------------- inventory

TEST_F(EngineInventoryTest, InventoryResultsTable)
{
    // One report and the record expected from it. The three counts need not add up: the total also
    // includes components that are neither software, driver nor firmware.
    struct Case {
        const char *what;
        QList<Part> parts;
        bool failedDependencies;
        bool signatureFailed;
        int result;
        qint64 total, softwareAndDriver, firmware;
        bool reboot;
    };
    // In the first case Driver and driver make 2 whatever their letter case, Firmware makes 1, and
    // Application appears only in the total of 4. For the reboot flag one component with Yes or
    // required is enough; No or a missing element does not set it.
    const Case cases[] = {
        {"types counted",
         {{"a.rpm", "Driver", "No", "1.0"},
          {"b.rpm", "driver", "No", "1.0"},
          {"c.bin", "Firmware", "No", "1.0"},
          {"d.rpm", "Application", "No", "1.0"}},
         false,
         false,
         0,
         4,
         2,
         1,
         false},
        {"software counts with drivers",
         {{"s.rpm", "Software", "No", "1"}},
         false,
         false,
         0,
         1,
         1,
         0,
         false},
        {"lower-case required",
         {{"a.rpm", "Driver", "required", "1"}},
         false,
         false,
         0,
         1,
         1,
         0,
         true},
        {"Yes",
         {{"a.rpm", "Driver", "No", "1"}, {"b.rpm", "Driver", "Yes", "1"}},
         false,
         false,
         0,
         2,
         2,
         0,
         true},
        {"last without reboot_required",
         {{"a.rpm", "Firmware", "No", "1"}, {"b.rpm", "Firmware", nullptr, "1"}},
         false,
         false,
         0,
         2,
         0,
         2,
         false},
        {"failed dependencies", {{"a.rpm", "Driver", "No", "1"}}, true, false, 0, 1, 1, 0, false},
        {"signature failed", {{"a.rpm", "Driver", "No", "1"}}, false, true, 80, 1, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new adapter and a new record for each case keep counts and flags from being carried
        // over.
        auto a = afterReport(combinedReport(c.parts, c.failedDependencies, c.signatureFailed));
        HSharedPtr r(new CSystemInventory());
        // The checks below run for result 80 as well: a signature failure changes the return
        // value, but the record is still filled in completely.
        EXPECT_EQ(a->getInventoryResults(r), c.result);
        EXPECT_EQ(num(r, "ComponentCount"), c.total);
        EXPECT_EQ(num(r, "SoftwareAndDriverComponentCount"), c.softwareAndDriver);
        EXPECT_EQ(num(r, "FirmwareComponentCount"), c.firmware);
        EXPECT_EQ(flag(r, "RebootRequiredAfterDeploy"), c.reboot);
        EXPECT_EQ(str(r, "NodeStatus"), "ReadyToDeploy");
        const HIntentList list = entries(r);
        ASSERT_EQ(list.size(), c.parts.size());
        // Entries are compared by position, so the record must keep the order of the report.
        for (int i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]->className(), "CHIntent");
            EXPECT_EQ(str(list[i], "ComponentFileName"), c.parts[i].file);
            EXPECT_EQ(str(list[i], "ComponentName"), QString("Name of ") + c.parts[i].file);
            EXPECT_EQ(str(list[i], "VersionInBaseline"), "2.0");
            // For a null pointer fromLatin1 gives a null string, which compares equal to an empty
            // one. The case without reboot_required therefore expects an empty RebootRequired.
            EXPECT_EQ(str(list[i], "RebootRequired"), QString::fromLatin1(c.parts[i].reboot));
        }
        // Both kinds of failure set the flag in the report, and either puts exactly one component
        // in its failed dependency section.
        const bool anyFailed = c.failedDependencies || c.signatureFailed;
        EXPECT_EQ(flag(r, "HasFailedDependencies"), anyFailed);
        if (anyFailed)
            EXPECT_EQ(entries(r, "FailedDependencyComponents").size(), 1);
        else
            EXPECT_NE(r->memberKind("FailedDependencyComponents"), CHIntent::HIntentListMember)
                << "written without the flag";
        // A component with a failed signature is in both lists: it counts among the failed
        // dependencies and is named once more here.
        EXPECT_EQ(r->hasMember("FailedDependencyVerificationFailedComponents"), c.signatureFailed);
        if (c.signatureFailed)
            EXPECT_EQ(column(entries(r, "FailedDependencyVerificationFailedComponents"),
                             "ComponentFileName"),
                      QStringList{"gpu-3.0.rpm"});
    }
}

// Covers components without a usable installed version or type, and an adapter that has nothing to
// install.
TEST_F(EngineInventoryTest, InventoryEdgeValues)
{
    // An empty installed version, the omitted flag and the types as read.
    auto a = afterReport(combinedReport(
        {{"a.rpm", "DRIVER", "No", ""}, {"b.rpm", nullptr, "No", nullptr}}, false, false, true));
    HSharedPtr r(new CSystemInventory());
    EXPECT_EQ(a->getInventoryResults(r), 0);
    const HIntentList list = entries(r);
    ASSERT_EQ(list.size(), 2);
    // The first part has an empty installedversion element and the second has none; both must read
    // NotInstalled.
    EXPECT_EQ(column(list, "InstalledVersion"), (QStringList{"NotInstalled", "NotInstalled"}));
    // The type is stored in the letter case of the report, although counting ignores case. A
    // missing type becomes an empty string.
    EXPECT_EQ(column(list, "ComponentType"), (QStringList{"DRIVER", ""}));
    EXPECT_TRUE(flag(r, "HasOmittedComponents"));
    EXPECT_TRUE(logHolds("In CVRRUXAdapter::getInventoryResults():"));

    // Nothing to install: only the count is written.
    auto empty = plain();
    // The status Idle and the count 5 are values the adapter would replace if it wrote a full
    // result.
    HSharedPtr before(new CSystemInventory());
    before->setString(QStringLiteral("NodeStatus"), QStringLiteral("Idle"));
    before->setLongLong(QStringLiteral("ComponentCount"), 5);
    HSharedPtr after(before->clone());
    EXPECT_EQ(empty->getInventoryResults(after), 0);
    EXPECT_EQ(num(after, "ComponentCount"), 0);
    // Putting the count back to 5 removes the one permitted change. If the documents are then
    // equal, no other member was touched, and Idle in particular has not become ReadyToDeploy.
    after->setLongLong(QStringLiteral("ComponentCount"), 5);
    EXPECT_EQ(after->toJson(), before->toJson());
}

// A new record's default children give way to the lists, and the lists
// survive the local document and a load into another new record.
TEST_F(EngineInventoryTest, ListsInANewRecordReachTheDocumentAndBack)
{
    // The third part has an unknown type and no file suffix; it must get through the round trip
    // like the others.
    auto a = afterReport(combinedReport(
        {{"a.rpm", "Driver", "No", "1"}, {"b.rpm", "Firmware", "No", "1"}, {"c", "x", "No", "1"}},
        true));
    HSharedPtr r(new CSystemInventory());
    // A new record holds a single child under this name, not a list. The adapter has to change the
    // kind of the member, and the check after the call proves that it did.
    ASSERT_EQ(r->memberKind("ComponentInventory"), CHIntent::HIntentMember);
    EXPECT_TRUE(entries(r).isEmpty()) << "a default child reads as the empty list";
    ASSERT_EQ(a->getInventoryResults(r), 0);
    ASSERT_EQ(r->memberKind("ComponentInventory"), CHIntent::HIntentListMember);
    EXPECT_EQ(entries(r).size(), 3);

    ASSERT_EQ(state().setSystemInventory(r), 0);
    const QJsonObject local = content(kInventory);
    EXPECT_EQ(local.value("ComponentInventory").toArray().size(), 3);
    EXPECT_EQ(local.value("FailedDependencyComponents").toArray().size(), 1);

    // Loading starts from a new record on purpose, so its default child has to give way to the
    // stored list a second time.
    HSharedPtr loaded(new CSystemInventory());
    ASSERT_EQ(state().loadSystemInventory(loaded), 0);
    EXPECT_EQ(column(entries(loaded), "ComponentFileName"), (QStringList{"a.rpm", "b.rpm", "c"}));
    EXPECT_EQ(entries(loaded, "FailedDependencyComponents").size(), 1);
    EXPECT_EQ(num(loaded, "ComponentCount"), 3);
}

// With no inventory stored, a load must not turn the default child into an empty list. The result
// of the load is ignored, as only the form of the record matters here.
TEST_F(EngineInventoryTest, NeverWrittenDocumentKeepsItsForm)
{
    HSharedPtr loaded(new CSystemInventory());
    (void)state().loadSystemInventory(loaded);
    EXPECT_TRUE(entries(loaded).isEmpty());
    EXPECT_EQ(loaded->memberKind("ComponentInventory"), CHIntent::HIntentMember);
}

// ---------------------------------------------------------------- deploy

TEST_F(EngineInventoryTest, DeployResultsNodeTable)
{
    const QList<Installed> one = {{"a.rpm", "1.0", "2.0", "true", "Success", "0"}};
    // Return value, status and reboot flag all follow from NodeReturnCode.
    struct Case {
        const char *what;
        QByteArray details;
        int result;
        const char *status;
        bool reboot;
        qint64 count; // -1: the stored 5 kept
    };
    // Code 0 gives result 2 and Success, 1 gives 3 and SuccessRebootRequired, 3 gives 4 and
    // UptoDate. A missing code or one that is not a number gives 1 and Unknown. The count is
    // handled apart from the code: it is stored even when the code is missing.
    const Case cases[] = {
        {"success", installDetails(kNodeHead, nullptr), 2, "Success", false, 9},
        {"reboot",
         installDetails("<NodeReturnCode>1</NodeReturnCode><ComponentCount>2</ComponentCount>",
                        nullptr),
         3, "SuccessRebootRequired", true, 2},
        {"missing code", installDetails("<ComponentCount>2</ComponentCount>", nullptr), 1,
         "Unknown", false, 2},
        {"code not a number", installDetails("<NodeReturnCode>zero</NodeReturnCode>", nullptr), 1,
         "Unknown", false, -1},
        {"missing count", installDetails("<NodeReturnCode>3</NodeReturnCode>", nullptr), 4,
         "UptoDate", false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeFile(kDetailsPath, c.details));
        HSharedPtr r = inventoryWith({{"a.rpm", "Driver", ""}});
        // A value that none of the details contain, so that a kept count can be told from one that
        // was written.
        r->setLongLong(QStringLiteral("ComponentCount"), 5);
        // A snapshot of the whole entry, because without ComponentResults not one of its members
        // may change.
        const QString listBefore = entries(r).first()->toJson();
        EXPECT_EQ(plain()->updateDeployResults(r), c.result);
        EXPECT_EQ(str(r, "NodeStatus"), c.status);
        EXPECT_EQ(flag(r, "RebootRequiredAfterDeploy"), c.reboot);
        EXPECT_EQ(num(r, "ComponentCount"), c.count < 0 ? 5 : c.count);
        ASSERT_EQ(entries(r).size(), 1) << "the list is kept without ComponentResults";
        EXPECT_EQ(entries(r).first()->toJson(), listBefore);
        EXPECT_TRUE(logHolds("ComponentResults section is empty in file " + kDetailsPath));
    }
    // The node flags are copied even if the inventory has no entries.
    ASSERT_TRUE(writeFile(kDetailsPath, installDetails(kNodeHead, nullptr)));
    HSharedPtr r = inventoryWith({});
    EXPECT_EQ(plain()->updateDeployResults(r), 2);
    EXPECT_TRUE(flag(r, "IsInstallerSuccess"));
    EXPECT_TRUE(flag(r, "HasOmittedComponents"));
}

// Result 1 is also what a missing return code gives, but there the status becomes Unknown. Here
// the details cannot be read at all, and the record must stay exactly as it was.
TEST_F(EngineInventoryTest, UnreadableInstallDetailsLeaveTheRecord)
{
    struct Case {
        const char *what;
        const char *content; // null: no file
        const char *line;
    };
    // The cut-short text already contains a complete-looking return code of 0. The record must not
    // change even so, which means nothing may be taken over before the whole file has parsed.
    const Case cases[] = {
        {"missing", nullptr, "The %1 file does not exists.\n"},
        {"not XML", "this is not <xml", "Error in reading the file %1\n"},
        {"cut short", "<?xml version=\"1.0\"?><InstallDetails><NodeReturnCode>0</Node",
         "Error in reading the file %1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removed first, so that a case without content really runs without a file and not with
        // the one of the case before.
        QFile::remove(kDetailsPath);
        if (c.content)
            ASSERT_TRUE(writeFile(kDetailsPath, c.content));
        HSharedPtr r = inventoryWith({{"a.rpm", "Driver", "Success"}});
        const QString before = r->toJson();
        EXPECT_EQ(plain()->updateDeployResults(r), 1);
        EXPECT_EQ(r->toJson(), before);
        EXPECT_TRUE(logHolds(QString::fromLatin1(c.line).arg(kDetailsPath)));
    }
}

TEST_F(EngineInventoryTest, MergeFillsTheInventoryEntries)
{
    // Names the agent's own component. The entry KIV-6.8.0.RPM matches it apart from letter case
    // and must come through the merge untouched.
    ASSERT_EQ(state().setString(KIVConst::NS_VRKIV, "KIVCompName", "kiv-6.8.0.rpm"), 0);
    // B.BIN has to find the entry b.bin. The two a.rpm rows differ in every value that is checked,
    // so the result shows which of them was used.
    const QList<Installed> installed = {
        {"a.rpm", "", "2.0", "true", "SuccessRebootRequired", "1"},
        {"B.BIN", "1.0", "", "false", "Failed", "0"},
        {"a.rpm", "0.9", "2.1", "true", "Success", "0"}, // the later one wins
    };
    ASSERT_TRUE(writeFile(kDetailsPath, installDetails(kNodeHead, &installed)));
    HSharedPtr r = inventoryWith({{"a.rpm", "Driver", ""},
                                  {"b.bin", "Firmware", ""},
                                  {"other.rpm", "Software", "Old"},
                                  {"KIV-6.8.0.RPM", "Application", "Kept"}});
    // A stale count: the expected 1 shows that counting starts anew and does not add to the stored
    // value.
    r->setLongLong(QStringLiteral("FirmwareComponentCount"), 7);
    EXPECT_EQ(plain()->updateDeployResults(r), 2);
    const HIntentList list = entries(r);
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(column(list, "ComponentFileName"),
              (QStringList{"a.rpm", "b.bin", "other.rpm", "KIV-6.8.0.RPM"}));
    // The later a.rpm row gives Success and B.BIN gives Failed. The entry other.rpm is not in the
    // details and is marked as not selected, its Old being overwritten, while the agent's own
    // entry stays at Kept.
    EXPECT_EQ(column(list, "DeploymentResult"),
              (QStringList{"Success", "Failed", "ComponentNotSelectedForDeploy", "Kept"}));
    EXPECT_EQ(column(list, "PreviousInstalledVersion"), (QStringList{"0.9", "1.0", "", ""}));
    // The empty installed version of B.BIN becomes NotInstalled. The last two entries got no data
    // from the details, so theirs stay empty.
    EXPECT_EQ(column(list, "InstalledVersion"), (QStringList{"2.1", "NotInstalled", "", ""}));
    EXPECT_EQ(column(list, "ComponentName"),
              (QStringList{"kept name", "kept name", "kept name", "kept name"}));
    EXPECT_EQ(column(list, "ComponentSize"), (QStringList{"42", "42", "", ""}));
    EXPECT_EQ(column(list, "ComponentEndTime"), (QStringList{"08:07", "08:07", "", ""}));
    bool ok = false;
    // The failed component is listed in the spelling of the inventory, not in that of the details.
    EXPECT_EQ(r->getStringList("FailedComponents", ok), QStringList{"b.bin"});
    // The driver a.rpm and the software other.rpm make 2, and b.bin makes 1. The total of 3 leaves
    // out the agent's own component and ignores the 9 of the node.
    EXPECT_EQ(num(r, "SoftwareAndDriverComponentCount"), 2);
    EXPECT_EQ(num(r, "FirmwareComponentCount"), 1);
    EXPECT_EQ(num(r, "ComponentCount"), 3);
    EXPECT_TRUE(logHolds("Component b.bin IsComponentSuccess flag is 0"));
    EXPECT_TRUE(logHolds("Component a.rpm IsComponentSuccess flag is 1"));

    // An empty previous version.
    const QList<Installed> fresh = {{"a.rpm", "", "2.0", "true", "Success", "0"}};
    // Needed as a separate run, because above the second a.rpm row hid the empty previous version
    // of the first.
    ASSERT_TRUE(writeFile(kDetailsPath, installDetails(kNodeHead, &fresh)));
    r = inventoryWith({{"a.rpm", "Driver", ""}});
    EXPECT_EQ(plain()->updateDeployResults(r), 2);
    EXPECT_EQ(str(entries(r).first(), "PreviousInstalledVersion"), "NotInstalled");
    // Without a failure the member is not created, not even as an empty list.
    EXPECT_FALSE(r->hasMember("FailedComponents"));
}

// A lone Component element must be read as a list of one, and a record without an inventory list
// must not make the update fail.
TEST_F(EngineInventoryTest, MergeOfASingleComponentAndOfAnEmptyInventory)
{
    const QList<Installed> single = {{"a.rpm", "1", "2", "true", "Success", "0"}};
    ASSERT_TRUE(writeFile(kDetailsPath, installDetails(kNodeHead, &single)));
    HSharedPtr r = inventoryWith({{"a.rpm", "Driver", ""}, {"b.rpm", "Driver", ""}});
    EXPECT_EQ(plain()->updateDeployResults(r), 2);
    EXPECT_EQ(column(entries(r), "DeploymentResult"),
              (QStringList{"Success", "ComponentNotSelectedForDeploy"}));

    // This record has only the default child. The adapter logs that it cannot read the list, yet
    // still returns 2 from the node code, and the count ends at 0 instead of the node's 9.
    HSharedPtr fresh(new CSystemInventory());
    EXPECT_EQ(plain()->updateDeployResults(fresh), 2);
    EXPECT_TRUE(logHolds("Failed to read ComponentInventory from systeminventory"));
    EXPECT_TRUE(entries(fresh).isEmpty());
    EXPECT_EQ(num(fresh, "ComponentCount"), 0);
}

// For a direct deploy or a certain requestor the inventory list is not merged but built anew from
// the install details.
TEST_F(EngineInventoryTest, BuildPathReplacesTheList)
{
    const QList<Installed> installed = {
        {"x.rpm", "", "2.0", "true", "SuccessRebootRequired", "1"},
        {"y.rpm", "1.0", "", "false", "Failed", "0"},
    };
    ASSERT_TRUE(writeFile(kDetailsPath, installDetails(kNodeHead, &installed)));
    struct Case {
        const char *what;
        bool directDeploy;
        const char *requestor;
    };
    // Each case meets just one of the two conditions, which shows that either is enough. The
    // requestor is matched without regard to letter case.
    for (const Case &c : {Case{"direct deploy", true, "VRQuarry"},
                          Case{"relay pack in lower case", false, "oxa relay pack"}}) {
        SCOPED_TRACE(c.what);
        // Both settings are written in each pass; otherwise DirectDeploy would still be true from
        // the first and would hide whether the requestor has any effect.
        ASSERT_EQ(state().setBool(KIVConst::NS_SETTINGS, "DirectDeploy", c.directDeploy), 0);
        ASSERT_EQ(state().setString(KIVConst::NS_VRKIV, "OperationRequestor", c.requestor), 0);
        // The entry old.rpm is not in the details. A merge would keep it as not selected, whereas
        // here it has to disappear.
        HSharedPtr r = inventoryWith({{"old.rpm", "Driver", ""}});
        // The details hold no component types, so neither kind can be counted: both stale values
        // must drop to 0 while the total becomes 2.
        r->setLongLong(QStringLiteral("FirmwareComponentCount"), 3);
        r->setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), 4);
        EXPECT_EQ(plain()->updateDeployResults(r), 2);
        const HIntentList list = entries(r);
        ASSERT_EQ(list.size(), 2);
        EXPECT_EQ(column(list, "ComponentFileName"), (QStringList{"x.rpm", "y.rpm"}));
        EXPECT_EQ(column(list, "ComponentName"),
                  (QStringList{"Description of x.rpm", "Description of y.rpm"}));
        EXPECT_EQ(column(list, "PreviousInstalledVersion"), (QStringList{"NotInstalled", "1.0"}));
        EXPECT_EQ(column(list, "InstalledVersion"), (QStringList{"2.0", "NotInstalled"}));
        EXPECT_EQ(column(list, "RebootRequired"), (QStringList{"Yes", "No"}));
        EXPECT_EQ(column(list, "DeploymentResult"),
                  (QStringList{"SuccessRebootRequired", "Failed"}));
        EXPECT_EQ(column(list, "ComponentType"), (QStringList{"", ""}));
        bool ok = false;
        EXPECT_EQ(r->getStringList("FailedComponents", ok), QStringList{"y.rpm"});
        EXPECT_TRUE(flag(r, "HasFailedDependencies"));
        EXPECT_EQ(num(r, "FirmwareComponentCount"), 0);
        EXPECT_EQ(num(r, "SoftwareAndDriverComponentCount"), 0);
        EXPECT_EQ(num(r, "ComponentCount"), 2);
    }
}

// ---------------------------------------------------------------- activation

TEST_F(EngineInventoryTest, ActivationResults)
{
    // Two texts mean that a component waits for a reboot, the short code and the long sentence.
    // Activation has to recognise both.
    const char *const reboot = "SuccessRebootRequired";
    const char *const rebootText = "Success, reboot required to activate new version";
    struct Case {
        const char *what;
        bool markAll;
        bool offline;
        QList<std::array<const char *, 3>> rows;
        int result;
        QStringList after;
    };
    // The result is 0 if at least one waiting entry was marked and 1 if none waited. Failed
    // entries are left alone. An offline adapter behaves as if markAll were set, and one without
    // pending names marks the waiting entries even without it.
    const Case cases[] = {
        {"all waiting marked",
         true,
         false,
         {{"a", "", reboot}, {"b", "", rebootText}, {"c", "", "Failed"}},
         0,
         {"Success", "Success", "Failed"}},
        {"nothing waits",
         true,
         false,
         {{"a", "", "Success"}, {"c", "", "Failed"}},
         1,
         {"Success", "Failed"}},
        {"offline as markAll", false, true, {{"a", "", "Success"}}, 1, {"Success"}},
        {"offline marks", false, true, {{"a", "", reboot}}, 0, {"Success"}},
        {"no pending names",
         false,
         false,
         {{"a", "", reboot}, {"b", "", "Failed"}},
         0,
         {"Success", "Failed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HSharedPtr r = inventoryWith(c.rows);
        EXPECT_EQ(plain(kReports, c.offline)->updateActivationResults(r, c.markAll), c.result);
        EXPECT_EQ(column(entries(r), "DeploymentResult"), c.after);
        // The node status becomes Success in either case, also when the result is 1 or an entry
        // still says Failed.
        EXPECT_EQ(str(r, "NodeStatus"), "Success");
    }
    HSharedPtr empty(new CSystemInventory());
    EXPECT_EQ(plain()->updateActivationResults(empty, false), 1);
    EXPECT_EQ(str(empty, "NodeStatus"), "Success");
    EXPECT_TRUE(logHolds("Failed to read ComponentInventory from systeminventory"));
}

// Without markAll, components that the verify report still names stay waiting, and only the rest
// become Success.
TEST_F(EngineInventoryTest, ActivationKeepsPendingComponents)
{
    // A verify report whose remaining components are named pending.
    const QByteArray report =
        "<?xml version=\"1.0\"?><combinedreport><updatetobeappliedreport><system><needs_install>"
        "<component><filename>pending.rpm</filename><name>Pending</name></component>"
        "<component><filename>tw-sata-ahci-rhel8-x86_64.rpm</filename><name>SATA</name>"
        "</component>"
        "</needs_install></system></updatetobeappliedreport></combinedreport>";
    auto a = plain();
    ASSERT_TRUE(writeFile(kReports + "/RUX_Combined_Report_1.xml", report));
    HIntentList list;
    bool agent = false, nothing = false;
    QString file;
    // The last argument is true here and false in afterReport. The SATA component is also in
    // needs_install but does not appear among the pending names, so it would not hold back an
    // entry.
    ASSERT_EQ(a->parseCombinedReport(list, agent, file, nothing, true), 0);
    ASSERT_EQ(a->pendingComponentNames(), QStringList{"pending.rpm"});
    // Only the first row equals the pending name letter for letter and keeps its state.
    // PENDING.RPM and done.rpm are marked, and so the result is 0 although one component still
    // waits.
    HSharedPtr r = inventoryWith({{"pending.rpm", "", "SuccessRebootRequired"},
                                  {"PENDING.RPM", "", "SuccessRebootRequired"},
                                  {"done.rpm", "", "SuccessRebootRequired"}});
    EXPECT_EQ(a->updateActivationResults(r, false), 0);
    EXPECT_EQ(column(entries(r), "DeploymentResult"),
              (QStringList{"SuccessRebootRequired", "Success", "Success"}))
        << "pending names are compared exactly";
}

// ---------------------------------------------------------------- staged files

TEST_F(EngineInventoryTest, CompareComponents)
{
    // Lies below the report directory, so the next SetUp clears it away.
    const QString dir = kReports + "/staged";
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(writeFile(dir + "/NIC-5.1.rpm", "x"));
    ASSERT_TRUE(writeFile(dir + "/bios.bin", "x"));
    struct Case {
        const char *what;
        QList<std::array<const char *, 3>> rows;
        QStringList exclusions;
        bool missing;
    };
    // File names and exclusions are both compared without regard to letter case. An excluded
    // component counts as present although its file is absent. An entry without a file name counts
    // as missing, and so does an inventory without entries.
    const Case cases[] = {
        {"other letter case", {{"nic-5.1.rpm", "", ""}, {"BIOS.BIN", "", ""}}, {}, false},
        {"one missing", {{"nic-5.1.rpm", "", ""}, {"gone.rpm", "", ""}}, {}, true},
        {"missing but excluded",
         {{"kiv-6.8.rpm", "", ""}, {"bios.bin", "", ""}},
         {"KIV-6.8.RPM"},
         false},
        {"empty file name", {{"", "", ""}}, {}, true},
        {"no entries", {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The return value is true when something is missing, not when everything is there.
        EXPECT_EQ(plain(dir)->compareComponents(inventoryWith(c.rows), c.exclusions), c.missing);
    }
    EXPECT_TRUE(logHolds("Skipping component since it is present in exclusion list\n"));
    EXPECT_TRUE(logHolds("one or more components are missing in staging directory\n"));
    EXPECT_TRUE(logHolds("all the components are present in staging directory\n"));
}

// ---------------------------------------------------------------- the fake engine

// Stage, deploy and activation through the fake engine, each stored as the
// callers will store it; the BMC's inventory namespace shows each.
TEST_F(EngineInventoryTest, StageDeployActivateReachTheBmc)
{
    // Three components are staged but only two of them appear in the install details below. The
    // tool therefore has to end as not selected.
    const QByteArray report = combinedReport({{"nic-5.1.rpm", "Driver", "Yes", "5.0"},
                                              {"bios-2.0.bin", "Firmware", "No", ""},
                                              {"tool-1.0.rpm", "Software", "No", "0.9"}});
    const QList<Installed> installed = {
        {"nic-5.1.rpm", "5.0", "5.1", "true", "SuccessRebootRequired", "1"},
        {"bios-2.0.bin", "", "2.0", "true", "Success", "0"},
    };
    // The scenario tells the fake engine its exit code and the file contents for each phase. Both
    // XML texts go through quoted because they are embedded as JSON strings.
    const QByteArray json = "{\"stage\":{\"exit\":0,\"report\":" + quoted(report) +
                            "},\"deploy\":{\"exit\":1,\"install_details\":" +
                            quoted(installDetails("<IsInstallerSuccess>true</IsInstallerSuccess>"
                                                  "<NodeReturnCode>1</NodeReturnCode>",
                                                  &installed)) +
                            "}}";
    ASSERT_TRUE(et::writeScenario(json));
    // A single adapter serves all three phases, this time on the real engine directory rather than
    // on the report directory.
    auto a = std::make_unique<CVRRUXAdapter>(kEngine81, kBundle, &state(), false, true);
    a->getRUXVersion();
    ASSERT_EQ(a->recordEngineDigests(), 0);
    // The engine directory outlives a test, so reports may be left from earlier runs. With them
    // gone, the report that is parsed comes from the stage call below.
    for (const QString &name : QDir(kEngine81).entryList({"*Combined_Report*"}))
        QFile::remove(kEngine81 + "/" + name);

    HIntentList list;
    bool agent = false;
    QString file;
    // The engine's exit code 0 comes back as 2, and the deploy's exit code 1 as 3 further down.
    // These are the numbers updateDeployResults uses for the same node codes.
    ASSERT_EQ(a->stage(list, agent, file, 3600000), 2);
    // Loaded before it is filled, so the results are added to what is stored. The return value is
    // not checked because there may be no inventory yet.
    HSharedPtr r(new CSystemInventory());
    (void)state().loadSystemInventory(r);
    ASSERT_EQ(a->getInventoryResults(r), 0);
    ASSERT_EQ(state().setSystemInventory(r), 0);
    // This is a copy of what the BMC holds now, so it has to be fetched again after each
    // setSystemInventory.
    Json::Value bmc = resource(kInventoryPath);
    ASSERT_EQ(bmc["ComponentInventory"].size(), 3u);
    EXPECT_EQ(bmc["NodeStatus"].asString(), "ReadyToDeploy");
    EXPECT_EQ(bmc["ComponentCount"].asInt(), 3);
    EXPECT_EQ(bmc["SoftwareAndDriverComponentCount"].asInt(), 2);
    EXPECT_EQ(bmc["FirmwareComponentCount"].asInt(), 1);
    EXPECT_TRUE(bmc["RebootRequiredAfterDeploy"].asBool());

    ASSERT_EQ(a->install(), 3);
    // The deploy results go into a record loaded afresh, not into the one from staging. The merge
    // thereby also depends on the list having been stored and read back properly.
    HSharedPtr d(new CSystemInventory());
    ASSERT_EQ(state().loadSystemInventory(d), 0);
    ASSERT_EQ(a->updateDeployResults(d), 3);
    ASSERT_EQ(state().setSystemInventory(d), 0);
    bmc = resource(kInventoryPath);
    ASSERT_EQ(bmc["ComponentInventory"].size(), 3u);
    EXPECT_EQ(bmc["NodeStatus"].asString(), "SuccessRebootRequired");
    EXPECT_EQ(bmc["ComponentInventory"][0]["DeploymentResult"].asString(), "SuccessRebootRequired");
    EXPECT_EQ(bmc["ComponentInventory"][0]["InstalledVersion"].asString(), "5.1");
    EXPECT_EQ(bmc["ComponentInventory"][1]["DeploymentResult"].asString(), "Success");
    EXPECT_EQ(bmc["ComponentInventory"][1]["PreviousInstalledVersion"].asString(), "NotInstalled");
    EXPECT_EQ(bmc["ComponentInventory"][2]["DeploymentResult"].asString(),
              "ComponentNotSelectedForDeploy");
    // The details in this scenario carry no ComponentCount, so 3 is the adapter's own count and
    // includes the component that was not selected.
    EXPECT_EQ(bmc["ComponentCount"].asInt(), 3);

    HSharedPtr v(new CSystemInventory());
    ASSERT_EQ(state().loadSystemInventory(v), 0);
    // With markAll the waiting network component becomes Success. The entry that was not selected
    // is not waiting for a reboot and keeps its result.
    ASSERT_EQ(a->updateActivationResults(v, true), 0);
    ASSERT_EQ(state().setSystemInventory(v), 0);
    bmc = resource(kInventoryPath);
    EXPECT_EQ(bmc["NodeStatus"].asString(), "Success");
    EXPECT_EQ(bmc["ComponentInventory"][0]["DeploymentResult"].asString(), "Success");
    EXPECT_EQ(bmc["ComponentInventory"][2]["DeploymentResult"].asString(),
              "ComponentNotSelectedForDeploy");
}

// The test-bed driver: one run stages, reads the inventory, deploys, reads
// the deploy results and activates, storing each as the commands will.
TEST_F(EngineInventoryTest, DriverStoresEachResultInTheBmc)
{
    // Here the firmware waits for the reboot, not the driver as in the test before, so at the end
    // it is the second entry that activation has to change.
    const QByteArray report = combinedReport({{"nic-5.1.rpm", "Driver", "No", "5.0"},
                                              {"bios-2.0.bin", "Firmware", "Yes", "1.0"},
                                              {"tool-1.0.rpm", "Software", "No", "0.9"}});
    const QList<Installed> installed = {
        {"nic-5.1.rpm", "5.0", "5.1", "true", "Success", "0"},
        {"bios-2.0.bin", "1.0", "2.0", "true", "SuccessRebootRequired", "1"},
    };
    const QByteArray json =
        "{\"stage\":{\"exit\":0,\"report\":" + quoted(report) +
        "},\"deploy\":{\"exit\":1,\"install_details\":" +
        quoted(installDetails("<NodeReturnCode>1</NodeReturnCode>", &installed)) + "}}";
    ASSERT_TRUE(et::writeScenario(json));
    // The driver is a process of its own and does not see the time scale set in SetUp, so the same
    // 100 is passed on through its settings.
    resttest::writeChildSettings(100);
    // The password and both engine paths go in through the environment; only the user name is on
    // the command line.
    resttest::Child driver({"/opt/kiv/bin/kiv-rest", "--user", kUser, "-"},
                           {{"KIV_REST_PASSWORD", kPassword},
                            {"KIV_ENGINE_DIR", kEngine81.toStdString()},
                            {"KIV_ENGINE_SOURCE", kBundle.toStdString()}});
    // Both commands are sent without waiting in between. The record line belongs to the second, so
    // once it appears the stage run is over and the BMC can be read.
    driver.send("engine stage 7200000");
    driver.send("engine inventory");
    ASSERT_TRUE(driver.waitFor("record: ", 120000)) << driver.output();
    Json::Value bmc = resource(kInventoryPath);
    ASSERT_EQ(bmc["ComponentInventory"].size(), 3u) << compact(bmc);
    EXPECT_EQ(bmc["NodeStatus"].asString(), "ReadyToDeploy");
    EXPECT_EQ(bmc["ComponentCount"].asInt(), 3);
    EXPECT_EQ(bmc["SoftwareAndDriverComponentCount"].asInt(), 2);
    EXPECT_EQ(bmc["FirmwareComponentCount"].asInt(), 1);

    driver.send("engine deploy");
    driver.send("engine deploy-results");
    // The longer text is needed because the inventory command has already printed a record line.
    // The 3 is the result for node code 1.
    ASSERT_TRUE(driver.waitFor("result: 3\nrecord: ", 120000)) << driver.output();
    bmc = resource(kInventoryPath);
    ASSERT_EQ(bmc["ComponentInventory"].size(), 3u) << compact(bmc);
    EXPECT_EQ(bmc["NodeStatus"].asString(), "SuccessRebootRequired");
    EXPECT_EQ(bmc["ComponentInventory"][0]["DeploymentResult"].asString(), "Success");
    EXPECT_EQ(bmc["ComponentInventory"][1]["DeploymentResult"].asString(), "SuccessRebootRequired");
    EXPECT_EQ(bmc["ComponentInventory"][2]["DeploymentResult"].asString(),
              "ComponentNotSelectedForDeploy");

    driver.send("engine activation-results all");
    driver.send("engine compare");
    // The compare command comes last, so its output also shows that the activation results before
    // it have been dealt with.
    ASSERT_TRUE(driver.waitFor("missing: ", 120000)) << driver.output();
    // Waits for the driver to end with exit code 0 before the BMC is read for the last time.
    EXPECT_EQ(driver.finish(60000), 0) << driver.output();
    bmc = resource(kInventoryPath);
    EXPECT_EQ(bmc["NodeStatus"].asString(), "Success");
    EXPECT_EQ(bmc["ComponentInventory"][1]["DeploymentResult"].asString(), "Success");
    EXPECT_NE(driver.output().find("missing: yes\n"), std::string::npos)
        << "the fake's components are not staged";
}

} // namespace
