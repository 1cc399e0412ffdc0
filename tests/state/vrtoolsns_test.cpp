// The product namespace validator: boundaries, letter case, the staging
// directory rules, and every check made even after one failed.
#include "logcapture.h"
#include "state/vrtoolsns.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

HSharedPtr validRecord()
{
    HSharedPtr r(new CVRToolsNS());
    r->setInt(QStringLiteral("PollingIntervalInMinutes"), 5);
    r->setString(QStringLiteral("StagingDirectory"),
                 QStringLiteral("/var/tmp/kiv/stagingdirectory"));
    r->setString(QStringLiteral("Mode"), QStringLiteral("ondemand"));
    r->setString(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
    return r;
}

struct Verdict {
    bool valid;
    QString log;
    std::string out;
};

Verdict judge(LogCapture &log, const HSharedPtr &record)
{
    const QString before = log.text();
    fflush(stdout);
    testing::internal::CaptureStdout();
    const bool valid = CVRToolsNS::validate(record);
    fflush(stdout);
    return {valid, log.text().mid(before.size()), testing::internal::GetCapturedStdout()};
}

TEST(VRToolsNSTest, MemberTable)
{
    LogCapture log;
    struct Case {
        const char *member;
        QVariant value; // invalid QVariant: member removed
        bool valid;
        const char *message;
    };
    const Case cases[] = {
        {"PollingIntervalInMinutes", 1, false, "PollingIntervalInMinutes value 1 is invalid"},
        {"PollingIntervalInMinutes", 2, true, nullptr},
        {"PollingIntervalInMinutes", 1440, true, nullptr},
        {"PollingIntervalInMinutes", 1441, false, "PollingIntervalInMinutes value 1441 is invalid"},
        {"PollingIntervalInMinutes", qlonglong(4294967301LL), false,
         "PollingIntervalInMinutes value 4294967301 is invalid"},
        {"PollingIntervalInMinutes", QVariant(), false,
         "Unable to find polling interval in kiv settings namespace"},
        {"Mode", "AUTODEPLOYREBOOT", true, nullptr},
        {"Mode", "autodeployreboot", true, nullptr},
        {"Mode", "OnDemand", true, nullptr},
        {"Mode", "auto", false, "Mode value auto is invalid"},
        {"Mode", QVariant(), false, "Unable to find mode in kiv namespace"},
        {"OperationRequestor", "os administrator", true, nullptr},
        {"OperationRequestor", "VRQUARRY", true, nullptr},
        {"OperationRequestor", "oxa relay pack", true, nullptr},
        {"OperationRequestor", "someone", false, "OperationRequestor value someone is invalid"},
        {"OperationRequestor", QVariant(), false,
         "Unable to find OperationRequestor in vrkiv namespace"},
        {"StagingDirectory", "/data/stage", true, nullptr},
        {"StagingDirectory", "", false, "Staging directory value  is invalid"},
        {"StagingDirectory", QVariant(), false,
         "Unable to find Staging directory in kiv settings namespace"},
    };
    for (const Case &c : cases) {
        HSharedPtr r = validRecord();
        const QString name = QString::fromLatin1(c.member);
        if (!c.value.isValid())
            EXPECT_TRUE(r->removeMember(name));
        else if (c.value.userType() == QMetaType::QString)
            r->setString(name, c.value.toString());
        else
            r->setLongLong(name, c.value.toLongLong());
        const Verdict v = judge(log, r);
        EXPECT_EQ(v.valid, c.valid) << c.member << " " << c.value.toString().toStdString();
        if (c.message)
            EXPECT_TRUE(v.log.contains(QString::fromLatin1(c.message))) << c.message;
        else
            EXPECT_TRUE(v.log.isEmpty()) << v.log.toStdString();
    }
    // The requestor's findings are errors, the others information.
    HSharedPtr r = validRecord();
    EXPECT_TRUE(r->removeMember(QStringLiteral("OperationRequestor")));
    EXPECT_TRUE(judge(log, r).log.startsWith("[ERROR]"));
    r = validRecord();
    r->setString(QStringLiteral("Mode"), QStringLiteral("auto"));
    const Verdict mode = judge(log, r);
    EXPECT_TRUE(mode.log.startsWith("[INFO]"));
    EXPECT_EQ(mode.out, "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or "
                        "AutoDeployReboot\n");
    EXPECT_TRUE(mode.log.contains("[vrtoolsns:")) << "logged under its own source name";
}

TEST(VRToolsNSTest, StagingDirectoryRefusals)
{
    LogCapture log;
    for (const char *path : {"/", "/etc", "/etc/ssh", "/var/tmp", "/tmp", "relative/stage",
                             "/data/../etc", "/opt/kiv/6_7_0_0", "/opt/kiv", "/usr/local/kiv"}) {
        HSharedPtr r = validRecord();
        r->setString(QStringLiteral("StagingDirectory"), QString::fromLatin1(path));
        const Verdict v = judge(log, r);
        EXPECT_FALSE(v.valid) << path;
        EXPECT_TRUE(
            v.log.contains(QStringLiteral("Staging directory value %1 is invalid").arg(path)))
            << path;
        // Only the staging value is reported: the other members still pass.
        EXPECT_EQ(v.log.count(QStringLiteral(" is invalid")), 1) << path;
        EXPECT_EQ(v.out, "") << "a non-empty path passes the option check";
    }
}

TEST(VRToolsNSTest, EveryCheckIsMadeAfterAFailure)
{
    LogCapture log;
    HSharedPtr r(new CVRToolsNS());
    r->setInt(QStringLiteral("PollingIntervalInMinutes"), 0);
    r->setString(QStringLiteral("Mode"), QStringLiteral("never"));
    const Verdict v = judge(log, r);
    EXPECT_FALSE(v.valid);
    for (const char *m :
         {"PollingIntervalInMinutes value 0 is invalid",
          "Unable to find Staging directory in kiv settings namespace",
          "Mode value never is invalid", "Unable to find OperationRequestor in vrkiv namespace"})
        EXPECT_TRUE(v.log.contains(QString::fromLatin1(m))) << m;
    EXPECT_FALSE(CVRToolsNS::validate(HSharedPtr()));
}

} // namespace
