// The install-set reader, the argument split and the pauses of the
// high-security offline deploy, on files of a temporary directory.
#include "app/deploy/highsecurityofflinedeploycommandexecutor.h"

#include "global.h"
#include "logcapture.h"
#include "steppedtimesource.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Executor = CHighSecurityOfflineDeployCommandExecutor;

// An expected entry written as plain literals, so a case table can hold it without building Qt
// strings. Both describe overloads turn their list into the same text, and the tests compare that
// text.
struct Taken {
    const char *fileName;
    const char *parameters;
    qint32 wait;
};

// Each call replaces the same installset.json. Truncate matters because a shorter text written
// over a longer one would keep the old tail. The file is closed when f goes out of scope at the
// return, so the bytes are on disk before the reader opens the path.
QString writeSet(const QTemporaryDir &dir, const QByteArray &text)
{
    const QString path = dir.filePath(QStringLiteral("installset.json"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    return path;
}

// One entry with the given members put in as raw JSON.
QByteArray entry(const QByteArray &members)
{
    return "{\"Sequence\":[{" + members + "}]}";
}

// The members of an entry that is taken, without braces, so that a case can append one more
// member: kRuntime + ",\"WaitTimeSeconds\":30" is still a valid list of members.
const QByteArray kRuntime = "\"UpdatableBy\":[\"RuntimeAgent\"],\"Command\":\"ApplyUpdate\","
                            "\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"-s\"";

// Renders each entry as [file|parameters|wait], for example [a.rpm|-s|0], with no separator
// between entries. An empty list gives an empty text, which is how the cases that take nothing are
// matched.
std::string describe(const QList<Executor::Entry> &entries)
{
    std::string text;
    for (const Executor::Entry &e : entries)
        text += "[" + e.fileName.toStdString() + "|" + e.executionParameters.toStdString() + "|" +
                std::to_string(e.waitSeconds) + "]";
    return text;
}

// Has to produce exactly the format of the overload above; a change to one alone makes every case
// with an entry fail.
std::string describe(const std::vector<Taken> &entries)
{
    std::string text;
    for (const Taken &e : entries)
        text +=
            std::string("[") + e.fileName + "|" + e.parameters + "|" + std::to_string(e.wait) + "]";
    return text;
}

// nested(2) gives {"Sequence":[[]]}. The brackets always balance, so the text is well-formed and
// only its depth is unusual.
QByteArray nested(int depth)
{
    QByteArray text = "{\"Sequence\":";
    for (int i = 0; i < depth; ++i)
        text += "[";
    for (int i = 0; i < depth; ++i)
        text += "]";
    return text + "}";
}

// The rows fix the rules for taking an entry: UpdatableBy is a list holding just the one updater,
// its value and the command match in any letter case, but the key itself must match exactly.
// Filename and ExecutionParameters must both be present, though the parameters may be empty.
TEST(InstallSetReader, WhichEntriesAreTaken)
{
    struct Case {
        const char *name;
        QByteArray text;
        std::vector<Taken> expected;
    };
    // A wait that is no whole number within 32 bits becomes 0 and the entry is still taken: 2.5,
    // "abc" and 4294967296, which is 2 to the power 32, all give 0. Values that fit pass through
    // untouched, even -1 and 3000000; limiting them is the work of pause, not of the reader.
    const Case cases[] = {
        {"the plain entry", entry(kRuntime), {{"a.rpm", "-s", 0}}},
        {"updater and command in other letter case",
         entry("\"UpdatableBy\":[\"runtimeagent\"],\"Command\":\"applyupdate\","
               "\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"\""),
         {{"a.rpm", "", 0}}},
        {"another updater",
         entry("\"UpdatableBy\":[\"Other\"],\"Command\":\"ApplyUpdate\","
               "\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"\""),
         {}},
        {"two updaters",
         entry("\"UpdatableBy\":[\"RuntimeAgent\",\"x\"],\"Command\":"
               "\"ApplyUpdate\",\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"\""),
         {}},
        {"updater as a plain string",
         entry("\"UpdatableBy\":\"RuntimeAgent\",\"Command\":\"ApplyUpdate\","
               "\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"\""),
         {}},
        {"the key in other letter case",
         entry("\"updatableby\":[\"RuntimeAgent\"],\"Command\":\"ApplyUpdate\","
               "\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"\""),
         {}},
        {"another command",
         entry("\"UpdatableBy\":[\"RuntimeAgent\"],\"Command\":\"Reboot\","
               "\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"\""),
         {}},
        {"no command",
         entry("\"UpdatableBy\":[\"RuntimeAgent\"],"
               "\"Filename\":\"a.rpm\",\"ExecutionParameters\":\"\""),
         {}},
        {"no file name",
         entry("\"UpdatableBy\":[\"RuntimeAgent\"],\"Command\":\"ApplyUpdate\","
               "\"ExecutionParameters\":\"\""),
         {}},
        {"no parameters",
         entry("\"UpdatableBy\":[\"RuntimeAgent\"],\"Command\":\"ApplyUpdate\","
               "\"Filename\":\"a.rpm\""),
         {}},
        {"wait as a number", entry(kRuntime + ",\"WaitTimeSeconds\":30"), {{"a.rpm", "-s", 30}}},
        {"wait as a text", entry(kRuntime + ",\"WaitTimeSeconds\":\"30\""), {{"a.rpm", "-s", 30}}},
        {"wait as a fraction", entry(kRuntime + ",\"WaitTimeSeconds\":2.5"), {{"a.rpm", "-s", 0}}},
        {"wait not a number",
         entry(kRuntime + ",\"WaitTimeSeconds\":\"abc\""),
         {{"a.rpm", "-s", 0}}},
        {"wait negative", entry(kRuntime + ",\"WaitTimeSeconds\":-1"), {{"a.rpm", "-s", -1}}},
        {"wait past 32 bits",
         entry(kRuntime + ",\"WaitTimeSeconds\":4294967296"),
         {{"a.rpm", "-s", 0}}},
        {"wait large",
         entry(kRuntime + ",\"WaitTimeSeconds\":3000000"),
         {{"a.rpm", "-s", 3000000}}},
        {"numbers read as text",
         entry("\"UpdatableBy\":[\"RuntimeAgent\"],\"Command\":\"ApplyUpdate\","
               "\"Filename\":12,\"ExecutionParameters\":true"),
         {{"12", "true", 0}}},
        {"two entries of one file, in order",
         "{\"Sequence\":[{" + kRuntime + "},{\"Other\":1},{" + kRuntime +
             ",\"WaitTimeSeconds\":5}]}",
         {{"a.rpm", "-s", 0}, {"a.rpm", "-s", 5}}},
        {"no Sequence", "{\"Components\":[{" + kRuntime + "}]}", {}},
        {"Sequence not a list", "{\"Sequence\":{" + kRuntime + "}}", {}},
        {"not JSON", "Sequence: a.rpm", {}},
        {"a cut body", "{\"Sequence\":[{" + kRuntime.left(40), {}},
        {"Sequence nested 300 deep", nested(300), {}},
        {"empty file", "", {}},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, because the reader appends to the list it is given and entries of
        // an earlier case would otherwise stay in it.
        QList<Executor::Entry> entries;
        Executor::readInstallSet(writeSet(dir, c.text), entries);
        EXPECT_EQ(describe(entries), describe(c.expected));
    }
}

TEST(InstallSetReader, NamesThatAreNotPlainFileNamesAreDropped)
{
    LogCapture log;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray text = "{\"Sequence\":[";
    // These are JSON texts inside C++ literals, so they are unescaped twice: "a\\\\b" arrives as a
    // name with one backslash, and "a\\nb.rpm" as a name with a line break in it.
    const QList<QByteArray> names = {"*",      "../x.rpm", "a/b.rpm", "x[1].rpm",  "a?.rpm",
                                     "a\\\\b", "",         "..",      "a\\nb.rpm", "good.rpm"};
    for (const QByteArray &name : names)
        text += "{\"UpdatableBy\":[\"RuntimeAgent\"],\"Command\":\"ApplyUpdate\",\"Filename\":\"" +
                name + "\",\"ExecutionParameters\":\"\"},";
    // Drops the comma after the last entry. With it the text would not be valid JSON, and good.rpm
    // would be lost along with the others.
    text.chop(1);
    text += "]}";
    QList<Executor::Entry> entries;
    Executor::readInstallSet(writeSet(dir, text), entries);
    // Ten entries go in and one comes out, so a refused name costs only its own entry and the
    // reading goes on behind it.
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().fileName, QStringLiteral("good.rpm"));
    const QString logText = log.text();
    // The log shows a refused name in brackets, with a line break written as \x0a, so a name from
    // the file cannot start a log line of its own.
    for (const char *shown : {"[*]", "[../x.rpm]", "[a/b.rpm]", "[x[1].rpm]", "[a\\x0ab.rpm]"})
        EXPECT_TRUE(
            logText.contains(QStringLiteral("Ignoring component name %1: not a plain file name")
                                 .arg(QLatin1String(shown))))
            << shown;
}

TEST(InstallSetReader, MissingFileAddsNothing)
{
    QList<Executor::Entry> entries;
    // The list starts with one entry so that the test tells "adds nothing" from "clears the list".
    entries.append({QStringLiteral("kept.rpm"), QString(), 0});
    Executor::readInstallSet(QStringLiteral("/nonexistent/installset.json"), entries);
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().fileName, QStringLiteral("kept.rpm"));
}

// Blanks are not merged: "a  b" gives a, an empty argument and b, and leading or trailing blanks
// give empty arguments too. An empty text yields one empty argument, not an empty list.
TEST(OfflineDeployArguments, SplitAtEverySingleBlank)
{
    const struct {
        QString text;
        QStringList expected;
    } cases[] = {
        {QString(), {QString()}},
        {QStringLiteral("-s"), {QStringLiteral("-s")}},
        {QStringLiteral("a  b"), {QStringLiteral("a"), QString(), QStringLiteral("b")}},
        {QStringLiteral(" a "), {QString(), QStringLiteral("a"), QString()}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Executor::splitParameters(c.text), c.expected) << c.text.toStdString();
}

// Parameters are compared as one whole text, not word by word: "-i --force" is on the list and
// passes, while "-i" alone does not, and a doubled blank is enough to refuse the long -Uvh text.
// The rows whose file name begins with firmware- or vr-firmware- in lower case pass with
// parameters that are refused for plain.rpm.
TEST(OfflineDeployArguments, OnlyAllowedParametersReachThePackageManager)
{
    // Additions to what is admitted anyway: the rows with empty parameters, "-s" and the long -Uvh
    // text pass without being listed here.
    const QStringList allowed{QStringLiteral("--nodeps"), QStringLiteral("-i --force")};
    const struct {
        const char *fileName;
        const char *parameters;
        bool allowed;
    } cases[] = {
        {"plain.rpm", "", true},
        {"plain.rpm", "-s", true},
        {"plain.rpm", "-Uvh --replacefiles --replacepkgs --oldpackage", true},
        {"plain.rpm", "--define=x", false},
        {"plain.rpm", "-Uvh  --replacefiles --replacepkgs --oldpackage", false},
        {"plain.deb", "--force-all", false},
        {"firmware-x.rpm", "--define=x", true},
        {"vr-firmware-x.deb", "a  b", true},
        {"Firmware-x.rpm", "--define=x", false},
        {"plain.rpm", "--nodeps", true},
        {"plain.rpm", "-i --force", true},
        {"plain.rpm", "-i", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Executor::areParametersAllowed(QLatin1String(c.fileName),
                                                 QLatin1String(c.parameters), allowed),
                  c.allowed)
            << c.fileName << " " << c.parameters;
}

// The entry's seconds are the install set's: a wait beyond the settings'
// default of 60 minutes is cut, with a line naming where it came from.
TEST(OfflineDeployPause, SecondsAreSleptWithinTheCap)
{
    // The edge lies between 3600 seconds, slept in full as 3600000 ms, and 3601, cut to the same
    // 3600000 ms. The largest 32-bit value would be over two million million ms, so the product
    // must not be formed in 32 bits. Zero and -1 sleep nothing and log no cut.
    const struct {
        qint32 seconds;
        qint64 slept;
        bool cut;
    } cases[] = {
        {30, 30000, false},     {0, 0, false},         {-1, 0, false},
        {3600, 3600000, false}, {3601, 3600000, true}, {2147483647, 3600000, true},
    };
    for (const auto &c : cases) {
        // Created anew for each case, so a line about a cut in one case cannot satisfy the check
        // of the next.
        LogCapture log;
        SteppedTimeSource clock(-1);
        CGlobal::setTimeSource(&clock);
        Executor::pause(c.seconds);
        // The clock is a local of this loop pass, so CGlobal must let go of it before the pass
        // ends.
        CGlobal::setTimeSource(nullptr);
        qint64 total = 0;
        // The pause is slept in pieces of 1 to 1000 ms, so 30 seconds take at least 30 pieces.
        // Only their sum is compared with the expected time; how it is divided is left open.
        for (qint64 piece : clock.sleeps()) {
            EXPECT_GT(piece, 0);
            EXPECT_LE(piece, 1000) << "a stop request is looked for at least once a second";
            total += piece;
        }
        EXPECT_EQ(total, c.slept) << c.seconds;
        EXPECT_EQ(
            log.text().contains(QStringLiteral("Wait of %1 seconds from an install-set entry's "
                                               "WaitTimeSeconds cut to 60 minutes")
                                    .arg(c.seconds)),
            c.cut)
            << log.text().toStdString();
    }
}

TEST(OfflineDeployGate, RefusedOutsideTheOfflineEnvironment)
{
    LogCapture log;
    // The last argument alone differs between the two executors: true passes the gate, false makes
    // execute return 1 with the refusal in the log. The gate needs no state interface, which is
    // why nullptr will do.
    Executor offline(true, true, nullptr, true);
    EXPECT_TRUE(offline.isCommandAllowed());
    EXPECT_FALSE(log.text().contains(QStringLiteral("supported only in offline mode")));
    Executor online(true, true, nullptr, false);
    EXPECT_EQ(online.execute(), 1);
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("This command is not supported; it is supported only in offline mode")));
    EXPECT_FALSE(log.text().contains(QStringLiteral("floppy")));
}

} // namespace
