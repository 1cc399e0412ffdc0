// The queued-update executor without a BMC: the judgements of item and
// component records, the version comparison, the log tail, the
// configuration decoding and the refusals that come before any download.
#include "logcapture.h"

#include "engines/queue/oxaqueuedupdateexecutor.h"
#include "global.h"
#include "hintent.h"
#include "standins.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Executor = COXAQueuedUpdateExecutor;

// Builds a component record that holds nothing but the update list, so a judgement made on it can
// rest on that list alone.
HSharedPtr record(const QStringList &updatableBy)
{
    HSharedPtr r(new CHIntent());
    r->setStringList(QStringLiteral("updatableby"), updatableBy);
    return r;
}

// The result record is always attached, even for a null messageId. That keeps two inputs apart: a
// result without a MessageId, made here with nullptr, and an item without any result, which the
// test builds by hand.
HSharedPtr itemWithResult(const char *messageId)
{
    HSharedPtr item(new CHIntent());
    HSharedPtr result(new CHIntent());
    if (messageId)
        result->setString(QStringLiteral("MessageId"), QString::fromUtf8(messageId));
    item->setHIntent(QStringLiteral("result"), result);
    return item;
}

// One entry naming the agent is enough for isUpdatableByAgent(), whatever stands beside it, as in
// RUX/KIV with OXA. The two "only" judgements need the list to be that single entry: Uefi together
// with Bmc is neither UEFI-only nor BMC-only. Upper and lower case make no difference, and an
// empty list gives false three times.
TEST(QueuedUpdateJudgementTest, UpdatableByLists)
{
    struct Case {
        QStringList list;
        bool agent, uefiOnly, bmcOnly;
    };
    const Case cases[] = {
        {{"runtimeagent"}, true, false, false},
        {{"RUX/KIV"}, true, false, false},
        {{"rux/kiv", "OXA"}, true, false, false},
        {{"OXA"}, false, false, false},
        {{"Uefi"}, false, true, false},
        {{"uefi"}, false, true, false},
        {{"Uefi", "Bmc"}, false, false, false},
        {{"BMC"}, false, false, true},
        {{}, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list.join(QLatin1Char(',')).toStdString());
        const HSharedPtr r = record(c.list);
        EXPECT_EQ(Executor::isUpdatableByAgent(r), c.agent);
        EXPECT_EQ(Executor::isUefiOnlyComponent(r), c.uefiOnly);
        EXPECT_EQ(Executor::isBmcOnlyComponent(r), c.bmcOnly);
    }
    // A null record is a valid argument and is answered with false, so callers may pass a
    // component that could not be found.
    EXPECT_FALSE(Executor::isUpdatableByAgent(HSharedPtr()));
    EXPECT_FALSE(Executor::isUefiOnlyComponent(HSharedPtr()));
    EXPECT_FALSE(Executor::isBmcOnlyComponent(HSharedPtr()));
    // A record without the list at all.
    EXPECT_FALSE(Executor::isUpdatableByAgent(HSharedPtr(new CHIntent())));
}

// Both judgements read the MessageId of the item's result. SystemResetRequired is recognised
// behind a registry prefix and in any case, while DeviceResetRequired asks for no reboot and is no
// failure either. An empty or absent MessageId counts as a failure, so a result that says nothing
// is not taken for a success.
TEST(QueuedUpdateJudgementTest, ResultMessageIds)
{
    struct Case {
        const char *messageId; // nullptr: a result without MessageId
        bool failure, reboot;
    };
    const Case cases[] = {
        {"Success", false, false},
        {"Base.1.0.SystemResetRequired", false, true},
        {"Update.1.1.systemresetrequired", false, true},
        {"Vendor.2.0.FWFlashTPMOverrideEnabled", false, false},
        {"DeviceResetRequired", false, false},
        {"AlreadyUpToDate", false, false},
        {"UpdateFailed", true, false},
        {"", true, false},
        {nullptr, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.messageId ? c.messageId : "(none)");
        const HSharedPtr item = itemWithResult(c.messageId);
        EXPECT_EQ(Executor::isFailureResult(item), c.failure);
        EXPECT_EQ(Executor::isRebootRequiredResult(item), c.reboot);
    }
    // Without a result object there is no outcome to judge: neither failure nor reboot. This
    // differs from a result that is there but has no MessageId, which the table above expects to
    // be a failure.
    const HSharedPtr noResult(new CHIntent());
    EXPECT_FALSE(Executor::isFailureResult(noResult));
    EXPECT_FALSE(Executor::isRebootRequiredResult(noResult));
    EXPECT_FALSE(Executor::isFailureResult(HSharedPtr()));
}

// The command text is matched whole and without regard to case, so a trailing blank already makes
// ApplyUpdate unknown. Unknown and empty texts both give 6. For the state text, 96 gives
// Exception, while 1 still gives Complete, so a non-zero result alone does not mark an item as
// failed.
TEST(QueuedUpdateJudgementTest, CommandsAndStates)
{
    const std::pair<const char *, int> commands[] = {
        {"applyupdate", 0},  {"ApplyUpdate", 0}, {"RESETSERVER", 1},
        {"HostPoweroff", 2}, {"ResetBmc", 3},    {"HardPowerCycle", 4},
        {"wait", 5},         {"Reboot", 6},      {"", 6},
        {"ApplyUpdate ", 6},
    };
    for (const auto &c : commands)
        EXPECT_EQ(Executor::commandFromText(QString::fromUtf8(c.first)), c.second) << c.first;
    EXPECT_EQ(Executor::stateTextForResult(96), QStringLiteral("Exception"));
    EXPECT_EQ(Executor::stateTextForResult(0), QStringLiteral("Complete"));
    EXPECT_EQ(Executor::stateTextForResult(1), QStringLiteral("Complete"));
}

TEST(QueuedUpdateVersionTest, ComparesThreeParts)
{
    struct Case {
        const char *available, *installed;
        bool newer, sameLine;
    };
    const Case cases[] = {
        {"2.1.0.10", "2.1.0.9", false, true},
        {"2.1.1", "2.1.0.99", true, false},
        {"2.0.9", "2.1.0", false, false},
        {"2.1", "2.1.0", false, true},
        {"3", "2.9.9", true, false},
        {"2.x.1", "2.0.0", true, false},
        {"", "", false, true},
        {"10.0.0", "9.99.99", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.available) + " vs " + c.installed);
        // A capture of its own for each row: the message expected for one pair must not be found
        // in the text logged for another.
        LogCapture log;
        EXPECT_EQ(Executor::isNewerVersion(QString::fromUtf8(c.available),
                                           QString::fromUtf8(c.installed)),
                  c.newer);
        // The message belongs to equal versions only. An older one such as 2.0.9 against 2.1.0 is
        // also not newer, but must not be explained by the build number.
        EXPECT_EQ(log.text().contains(QStringLiteral("Upgrade is not allowed if Component versions "
                                                     "are same and only build no is different")),
                  c.sameLine);
    }
}

// The alphabet repeats every 26 characters and 2,048 is no multiple of 26, so a tail taken from
// the wrong end or shifted by a few characters would not equal log.right(2048).
TEST(QueuedUpdateLogTailTest, KeepsLastBytesInLatin1UpToNul)
{
    QString log;
    for (int i = 0; i < 5000; ++i)
        log.append(QChar('a' + i % 26));
    const QString tail = Executor::tailOfLog(log);
    EXPECT_EQ(tail.size(), 2048);
    EXPECT_EQ(tail, log.right(2048));

    // The e with acute exists in Latin-1 and stays; the euro sign does not and becomes a question
    // mark.
    EXPECT_EQ(Executor::tailOfLog(QStringLiteral("caf\u00e9 \u20ac")),
              QStringLiteral("caf\u00e9 ?"));
    EXPECT_EQ(Executor::tailOfLog(QString()), QString());

    // A NUL in the kept part ends the text; one before it does not.
    QString withNul = QString(3000, QChar('x'));
    // The index is 2500. Of 3,000 characters the last 2,048 are kept, so the kept part starts at
    // 952 and this NUL lies 1,548 characters into it.
    withNul[4000 - 3000 + 1500] = QChar(0); // inside the last 2,048
    withNul[100] = QChar(0);                // cut away with the head
    const QString cut = Executor::tailOfLog(withNul);
    // The expected length is 2500 - 952 = 1548: what stands between the start of the kept part and
    // the NUL. The NUL at 100 lies before 952 and has no effect.
    EXPECT_EQ(cut, QString(2500 - (3000 - 2048), QChar('x')));
}

// Decoding hands back a record only for Base64 text that holds a JSON object. An array, a cut-off
// object, bytes that are not UTF-8, text over the size limit and extreme nesting each give a null
// record together with a reason.
TEST(QueuedUpdateConfigurationTest, DecodesOnlyBoundedBase64JsonObjects)
{
    struct Case {
        QString text;
        bool decoded;
    };
    const QByteArray json = R"({"Type":"file","FileName":"/etc/x.conf","Content":"a=1"})";
    // The length is passed for the garbage bytes because a QByteArray built from the literal alone
    // would end at its leading NUL. The text e30= is valid Base64 for an empty object, so in that
    // row only the character after it can cause the refusal.
    const Case cases[] = {
        {QString::fromLatin1(json.toBase64()), true},
        // Bytes after a NUL are not part of the text.
        {QString::fromLatin1((json + QByteArray("\0garbage", 8)).toBase64()), true},
        {QStringLiteral("not base64 at all!"), false},
        {QString::fromLatin1(QByteArray("[1,2,3]").toBase64()), false},
        {QString::fromLatin1(QByteArray("{\"Type\":").toBase64()), false},
        {QString::fromLatin1(QByteArray("\xff\xfe{}").toBase64()), false},
        {QStringLiteral("e30=\u00e9"), false},
        {QString(Executor::MAX_CONFIGURATION_CHARS + 4, QChar('A')), false},
        // Nesting far past any configuration's is refused, never recursed into.
        {QString::fromLatin1(QByteArray("{\"a\":").repeated(20000).toBase64()), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.left(40).toStdString());
        // Declared inside the loop so that it starts empty: an accepted text must leave it empty,
        // and a reason left by an earlier row would spoil that check.
        QString problem;
        const HSharedPtr r = Executor::decodeConfiguration(c.text, problem);
        EXPECT_EQ(bool(r), c.decoded) << problem.toStdString();
        EXPECT_EQ(problem.isEmpty(), c.decoded);
    }
    QString problem;
    const HSharedPtr r =
        Executor::decodeConfiguration(QString::fromLatin1(json.toBase64()), problem);
    ASSERT_TRUE(r);
    bool ok = false;
    EXPECT_EQ(r->getString(QStringLiteral("Content"), ok), QStringLiteral("a=1"));
}

// The refusals that come before any download need no BMC.
class QueuedUpdateRefusalTest : public ::testing::Test
{
protected:
    // The state interface, adapter and sub-executors are null, which works only as long as each
    // tested path ends before it needs one of them. A case added here must be refused before the
    // download.
    QueuedUpdateRefusalTest()
        : executor(true, true, nullptr, nullptr, CCommandExecutorSharedPtr(),
                   CCommandExecutorSharedPtr(),
                   QSharedPointer<CSecurityUtility>(new CStandinSecurityUtility()), false, false,
                   QString())
    {
        // The directory is named but not created. An item that passes the checks on parameters and
        // file name therefore still fails, at the staging directory, and never reaches a download.
        executor.setStagingDirectory(dir.path() + QStringLiteral("/missing"));
    }

    // Puts the component record straight into the item, so no component has to be fetched by its
    // address. The default list names the agent, which lets a case get past the check on who may
    // update.
    HSharedPtr item(const QString &fileName, const QString &parameters,
                    const QStringList &updatableBy = {QStringLiteral("RUX/KIV")})
    {
        HSharedPtr component = record(updatableBy);
        component->setString(QStringLiteral("filename"), fileName);
        component->setString(QStringLiteral("executionparameters"), parameters);
        HSharedPtr i(new CHIntent());
        i->setHIntent(QStringLiteral("component"), component);
        return i;
    }

    // Reads the outcome from itemUpdate(), the record the executor keeps for the item, since no
    // BMC is there to receive it. It is empty if no Result was set.
    QString messageId() const
    {
        bool ok = false;
        const HSharedPtr result = executor.itemUpdate()->getHIntent(QStringLiteral("Result"), ok);
        return result ? result->getString(QStringLiteral("MessageId"), ok) : QString();
    }
    QString state() const
    {
        bool ok = false;
        return executor.itemUpdate()->getString(QStringLiteral("State"), ok);
    }

    // The order matters: members are destroyed in reverse, so the executor goes first while the
    // log capture and the temporary directory still exist.
    QTemporaryDir dir;
    LogCapture log;
    Executor executor;
};

TEST_F(QueuedUpdateRefusalTest, RefusesBeforeDownload)
{
    struct Case {
        const char *name;
        HSharedPtr item;
        const char *messageId;
        const char *line;
    };
    const QString rpmDefault = QStringLiteral("-Uvh --replacefiles --replacepkgs --oldpackage");
    // Each row is acceptable up to the check it is meant for, which shows the order of the checks:
    // component present, updatable by the agent, parameters, file name, staging directory. The
    // last row has empty parameters and still reaches the staging directory, so empty parameters
    // are accepted.
    const Case cases[] = {
        {"no component", HSharedPtr(new CHIntent()), "UpdateBadParameter",
         "component entry is NULL"},
        {"bmc only", item("fw.rpm", rpmDefault, {QStringLiteral("OXA")}), "UpdateBadParameter",
         "Component not to be updated by Agent"},
        {"bad parameters", item("fw.rpm", QStringLiteral("--nosignature")), "UpdateBadParameter",
         "Execution parameters of component fw.rpm are not allowed"},
        {"parameters one blank off", item("fw.rpm", QStringLiteral("-Uvh  --replacefiles")),
         "UpdateBadParameter", "are not allowed"},
        {"parent name", item("../x.rpm", rpmDefault), "UpdateRepositoryUnavailable",
         "Downloading component ../x.rpm to staging directory failed"},
        {"sub path", item("a/b.rpm", QStringLiteral("-s")), "UpdateRepositoryUnavailable",
         "is not a plain file name"},
        // Names rpm's own pattern, brace and quote handling would read as others.
        {"pattern", item("fw*.rpm", rpmDefault), "UpdateRepositoryUnavailable",
         "Component file name [fw*.rpm] is not a plain file name"},
        {"braces", item("{a,b}.rpm", rpmDefault), "UpdateRepositoryUnavailable",
         "Component file name [{a,b}.rpm] is not a plain file name"},
        {"quote", item("it's.rpm", rpmDefault), "UpdateRepositoryUnavailable",
         "Component file name [it's.rpm] is not a plain file name"},
        {"leading dash", item("-i.rpm", rpmDefault), "UpdateRepositoryUnavailable",
         "Component file name [-i.rpm] is not a plain file name"},
        {"missing staging", item("fw.rpm", QString()), "UpdateRepositoryUnavailable",
         "could not be downloaded as staging directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true so that the check below proves deployComponent() resets it even when it
        // refuses the item.
        bool selfUpdate = true;
        EXPECT_EQ(executor.deployComponent(c.item, selfUpdate, 1000), 96);
        EXPECT_FALSE(selfUpdate);
        EXPECT_EQ(state(), QStringLiteral("Exception"));
        EXPECT_EQ(messageId(), QString::fromUtf8(c.messageId));
        EXPECT_TRUE(executor.isFailureSeen());
        EXPECT_TRUE(log.text().contains(QString::fromUtf8(c.line))) << log.text().toStdString();
    }
    // Nothing was written next to the staging directory.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(QueuedUpdateRefusalTest, ListedParametersPassTheCheck)
{
    // The entry has two blanks between its options, and the item below repeats them exactly. A
    // single extra blank was enough for a refusal in the test above, so the listed text has to
    // match as it stands.
    executor.setAllowedExecutionParameters({QStringLiteral("-a  -b")});
    bool selfUpdate = false;
    // Past the check, the missing staging directory is what fails.
    EXPECT_EQ(executor.deployComponent(item("fw.rpm", QStringLiteral("-a  -b")), selfUpdate, 1000),
              96);
    EXPECT_EQ(messageId(), QStringLiteral("UpdateRepositoryUnavailable"));
    EXPECT_FALSE(log.text().contains(QStringLiteral("are not allowed")));
}

} // namespace
