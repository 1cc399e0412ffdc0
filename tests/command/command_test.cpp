// The SET option table and the value checks every caller of SET options
// shares: boundaries, rewrites, messages and the quiet flag.
#include "command/command.h"
#include "logcapture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Runs f with standard output captured.
template <class F> std::string captured(F f)
{
    // Text still buffered from before must go out first, or it would be counted as output of f.
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    // What f printed may still sit in the stdio buffer, so it is flushed before the capture is
    // read and ended.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Each table starts with an entry of its own to show the difference: STALE must vanish because the
// settable table is cleared first, while KEPT must survive because the internal one is only added
// to.
TEST(SetOptionTableTest, KeysAndIndices)
{
    CCommand::OptionTable settable{{QStringLiteral("STALE"), 99}};
    CCommand::OptionTable internal{{QStringLiteral("KEPT"), 98}};
    CCommand::buildSetOptionTable(settable, internal);
    // The two tables share out the indices 1 to 29, each used exactly once. The gaps here, such as
    // 14 to 20, 22, 27 and 29, are the internal options.
    const CCommand::OptionTable expectedSettable = {
        {"POLLINGINTERVALINMINUTES", 1},
        {"MODE", 2},
        {"STAGINGDIRECTORY", 3},
        {"FORCE", 4},
        {"IGNOREWARNINGS", 5},
        {"OPTIONALCOMPONENTS", 6},
        {"ACTION", 7},
        {"REBOOTMESSAGE", 8},
        {"REBOOTDELAY", 9},
        {"BASELINEURI", 10},
        {"SAVELOGS", 11},
        {"STAGERETRYCOUNT", 12},
        {"TPMBYPASSFLAG", 13},
        {"INSTALLSTAGEOCCURREDMODE", 21},
        {"REBOOTALLOWED", 23},
        {"ENABLEOXAQUEUEDUPDATES", 24},
        {"OXAUSERNAME", 25},
        {"OXAPASSWORD", 26},
        {"OXACERTIFICATE", 28},
    };
    EXPECT_EQ(settable, expectedSettable) << "emptied first, then filled";
    CCommand::OptionTable expectedInternal = {
        {"OPERATIONREQUESTOR", 14}, {"ISSELFUPDATE", 15},
        {"SELFUPDATESTATUS", 16},   {"KIVCOMPNAME", 17},
        {"VRRUXPID", 18},           {"REQUESTSTATUS", 19},
        {"BASELINEVERSION", 20},    {"VERIFY", 22},
        {"DIRECTDEPLOY", 27},       {"UPDATESUBOPERATIONALLOWED", 29},
    };
    expectedInternal.insert(QStringLiteral("KEPT"), 98);
    EXPECT_EQ(internal, expectedInternal) << "not emptied";
    // The lookup does not fold case, so a caller has to bring the name to upper case first.
    EXPECT_FALSE(settable.contains(QStringLiteral("mode"))) << "keys match exactly";
}

// One row of the value table. The field after equals value except where the check rewrites what it
// was given.
struct ValueCase {
    int index;
    QString value;
    bool accepted;
    QString after;   // the value afterwards
    QString message; // printed and logged when rejected; empty: nothing
};

// The two placeholders are filled with the limits of the option concerned, so one text serves all
// numeric options.
const QString kRange = QStringLiteral("Invalid options: Value given is out of range (%1-%2)");
const QString kBool = QStringLiteral("Invalid options: Supported values are true or false");
const QString kMode = QStringLiteral(
    "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or AutoDeployReboot");
const QString kUri = QStringLiteral(
    "Invalid options: Baselineuri value must start with http/https and end with .iso");
const QString kForce = QStringLiteral(
    "Invalid options: Supported values are DOWNGRADE, REWRITE, FIRMWARE, SOFTWARE, ALL or None");
const QString kOptional =
    QStringLiteral("Invalid options: Supported values are SNMP, AXQ, WBEM, or None");
const QString kAction = QStringLiteral(
    "Invalid options: Supported values for rebootaction are Always, Never or IfNeeded");
const QString kMessage =
    QStringLiteral("Invalid options: Maximum allowed length for rebootmessage is 256 characters");

// The rows are grouped by option index. For numeric options they sit on both sides of each limit,
// and for lists and keywords they mix upper and lower case.
std::vector<ValueCase> valueCases()
{
    // The limits are inclusive: 2 to 1440 for option 1, 60 to 3600 for option 9 and 0 to 10 for
    // option 12.
    const QString r1 = kRange.arg(2).arg(1440), r9 = kRange.arg(60).arg(3600),
                  r12 = kRange.arg(0).arg(10);
    // Some rows need care. 4294967298 is 2^32 + 2 and would pass as 2 if cut to 32 bits. Text that
    // is no number behaves like 0, so abc fails option 1 but passes option 12, whose range
    // includes 0. In option 4, ALL anywhere replaces the whole list, but only once every item is
    // valid. Option 8 counts characters, not bytes: 256 accented letters pass though UTF-8 needs
    // 512 bytes. Option 23 turns yes and no into True and False. Option 21 rejects without a
    // message.
    return {
        {1, "1", false, "1", r1},
        {1, "2", true, "2", ""},
        {1, "1440", true, "1440", ""},
        {1, "1441", false, "1441", r1},
        {1, "abc", false, "abc", r1},
        {1, "4294967298", false, "4294967298", r1},
        {9, "59", false, "59", r9},
        {9, "60", true, "60", ""},
        {9, "3600", true, "3600", ""},
        {9, "3601", false, "3601", r9},
        {12, "0", true, "0", ""},
        {12, "10", true, "10", ""},
        {12, "11", false, "11", r12},
        {12, "-1", false, "-1", r12},
        {12, "abc", true, "abc", ""},
        {2, "autodeploy", true, "autodeploy", ""},
        {2, "OnDemand", true, "OnDemand", ""},
        {2, "AUTODEPLOYREBOOT", true, "AUTODEPLOYREBOOT", ""},
        {2, "auto", false, "auto", kMode},
        {2, "", false, "", kMode},
        {3, "/var/tmp/kiv/stagingdirectory", true, "/var/tmp/kiv/stagingdirectory", ""},
        {3, "x", true, "x", ""},
        {3, "", false, "", "Invalid options: Staging directory path cannot be empty"},
        {4, "firmware,ALL", true, "ALL", ""},
        {4, "ALL,DOWNGRADE", true, "ALL", ""},
        {4, "downgrade,firmware", true, "downgrade,firmware", ""},
        {4, "none", true, "none", ""},
        {4, "firmware,,software", false, "firmware,,software", kForce},
        {4, "", false, "", kForce},
        {4, "firmware,all,bogus", false, "firmware,all,bogus", kForce},
        {5, "true", true, "true", ""},
        {5, "FALSE", true, "FALSE", ""},
        {5, "yes", false, "yes", kBool},
        {11, "maybe", false, "maybe", kBool},
        {13, "True", true, "True", ""},
        {24, "1", false, "1", kBool},
        {6, "snmp,wbem", true, "snmp,wbem", ""},
        {6, "None,SNMP", true, "None,SNMP", ""},
        {6, "SNMP WBEM", false, "SNMP WBEM", kOptional},
        {6, "AXQ,", false, "AXQ,", kOptional},
        {7, "Yes", true, "Yes", ""},
        {7, "ifneeded", true, "ifneeded", ""},
        {7, "never", true, "never", ""},
        {7, "maybe", false, "maybe", kAction},
        {8, QString(256, 'm'), true, QString(256, 'm'), ""},
        {8, QString(257, 'm'), false, QString(257, 'm'), kMessage},
        {8, QString(256, QChar(0x00e9)), true, QString(256, QChar(0x00e9)), ""},
        {10, "none", true, "none", ""},
        {10, "NONE", true, "NONE", ""},
        {10, "HTTP://HOST/BASE.ISO", true, "HTTP://HOST/BASE.ISO", ""},
        {10, "https://host/a/base.iso", true, "https://host/a/base.iso", ""},
        {10, "ftp://host/base.iso", false, "ftp://host/base.iso", kUri},
        {10, "https://host/base.img", false, "https://host/base.img", kUri},
        {10, "", false, "", kUri},
        {21, "stagedinautomode", true, "stagedinautomode", ""},
        {21, "", true, "", ""},
        {21, "None", true, "None", ""},
        {21, "Staged", false, "Staged", ""},
        {23, "yes", true, "True", ""},
        {23, "No", true, "False", ""},
        {23, "true", true, "true", ""},
        {23, "maybe", false, "maybe", kBool},
    };
}

TEST(SetOptionValueTest, BoundariesRewritesAndMessages)
{
    LogCapture log;
    for (const ValueCase &c : valueCases()) {
        // The check takes its value by reference and may rewrite it, so it works on a copy and the
        // row stays as it was.
        QString value = c.value;
        // The captured log keeps growing over the rows. Its earlier length marks where this row's
        // text begins.
        const QString before = log.text();
        bool result = false;
        const std::string out =
            captured([&] { result = CCommand::validateSetOptionValue(c.index, value, false); });
        // Only the first 20 characters are shown, as some values are over 250 characters long.
        const QString trace =
            QStringLiteral("option %1 value '%2'").arg(c.index).arg(c.value.left(20));
        EXPECT_EQ(result, c.accepted) << trace.toStdString();
        EXPECT_EQ(value, c.after) << trace.toStdString();
        const QString added = log.text().mid(before.size());
        // An empty message covers both the accepted rows and the silent rejection of option 21;
        // neither may print or log anything.
        if (c.message.isEmpty()) {
            EXPECT_EQ(out, "") << trace.toStdString();
            EXPECT_TRUE(added.isEmpty()) << trace.toStdString();
        } else {
            // The console gets the bare message and a line end, while the log entry has its level
            // in front.
            EXPECT_EQ(out, c.message.toStdString() + "\n") << trace.toStdString();
            EXPECT_TRUE(added.startsWith("[INFO]")) << trace.toStdString();
            EXPECT_TRUE(added.contains(c.message)) << trace.toStdString();
        }
    }
}

// An index without a check accepts its value, even one that is in no table, such as 0, 30 or -42.
// An unknown option must therefore be caught before this function, which will not refuse it.
TEST(SetOptionValueTest, UncheckedOptionsAcceptAnything)
{
    for (int index : {0, 14, 15, 16, 17, 18, 19, 20, 22, 25, 26, 27, 28, 29, 30, 1000, -1, -42}) {
        // The values are a null string, plain text and 300 characters, more than option 8 would
        // allow. None may be changed or reported.
        for (const QString &value :
             {QString(), QStringLiteral("anything at all"), QString(300, 'x')}) {
            QString v = value;
            const std::string out = captured(
                [&] { EXPECT_TRUE(CCommand::validateSetOptionValue(index, v, false)) << index; });
            EXPECT_EQ(v, value);
            EXPECT_EQ(out, "");
        }
    }
}

// The last argument silences only standard output. The value is still refused, and the reason must
// still reach the log.
TEST(SetOptionValueTest, QuietStillLogs)
{
    LogCapture log;
    QString value = QStringLiteral("auto");
    const std::string out =
        captured([&] { EXPECT_FALSE(CCommand::validateSetOptionValue(2, value, true)); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.text().contains(kMode));
}

// Two things must hold: the flag is true and the index is 14 to 20 or 22. Indices 27 and 29 stand
// in the internal table but do not count here. The loop runs from -2 to 31 to pass both ends of
// the tables.
TEST(SetOptionValueTest, InternalOptionRule)
{
    for (int index = -2; index <= 31; ++index) {
        const bool named = (index >= 14 && index <= 20) || index == 22;
        EXPECT_EQ(CCommand::isInternalSetOption(index, QStringLiteral("v"), true), named) << index;
        EXPECT_FALSE(CCommand::isInternalSetOption(index, QStringLiteral("v"), false)) << index;
    }
}

// These are the list checks behind options 4 and 6, called without the index. The first takes a
// variable because it may rewrite it; the second only answers yes or no.
TEST(SetOptionValueTest, ListChecksDirectly)
{
    QString force = QStringLiteral("Rewrite,Software");
    EXPECT_TRUE(CCommand::validateInstallationOptions(force));
    EXPECT_EQ(force, "Rewrite,Software");
    // The whole list shrinks to ALL in upper case, however it was typed, so later code has one
    // spelling to compare with.
    force = QStringLiteral("rewrite,all");
    EXPECT_TRUE(CCommand::validateInstallationOptions(force));
    EXPECT_EQ(force, "ALL");
    EXPECT_TRUE(CCommand::validateOptionalComponents(QStringLiteral("axq,SNMP,wbem,none")));
    // An empty list is refused, since choosing nothing has its own word, none. Only a comma
    // separates items, so the semicolon below makes one unknown name.
    EXPECT_FALSE(CCommand::validateOptionalComponents(QString()));
    EXPECT_FALSE(CCommand::validateOptionalComponents(QStringLiteral("SNMP;WBEM")));
}

} // namespace
