// The settings namespace validator: URIs (masked in the log), request
// states, operation mode and the reboot options.
#include "logcapture.h"
#include "state/vrtoolssettingsns.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

HSharedPtr validRecord()
{
    HSharedPtr r(new CVRToolsSettingsNS());
    r->setString(QStringLiteral("UriBaseline"), QStringLiteral("None"));
    r->setString(QStringLiteral("AdditionalBaseline"), QStringLiteral("None"));
    r->setString(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    r->setString(QStringLiteral("OperationMode"), QStringLiteral("Online"));
    CHIntent reboot(QStringLiteral("RebootOptions"));
    reboot.setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    reboot.setLongLong(QStringLiteral("DelaySeconds"), 60);
    reboot.setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    r->setHIntent(QStringLiteral("RebootOptions"), &reboot, true);
    r->setBool(QStringLiteral("RebootAllowed"), false);
    return r;
}

HSharedPtr rebootOf(const HSharedPtr &r)
{
    bool ok = false;
    return r->getHIntent(QStringLiteral("RebootOptions"), ok);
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
    const bool valid = CVRToolsSettingsNS::validate(record);
    fflush(stdout);
    return {valid, log.text().mid(before.size()), testing::internal::GetCapturedStdout()};
}

TEST(VRToolsSettingsNSTest, MemberTable)
{
    LogCapture log;
    struct Case {
        const char *name;
        std::function<void(const HSharedPtr &)> change;
        bool valid;
        const char *message;
    };
    auto set = [](const char *member, const QString &value) {
        return [=](const HSharedPtr &r) { r->setString(QString::fromLatin1(member), value); };
    };
    auto setReboot = [](const char *member, const QVariant &value) {
        return [=](const HSharedPtr &r) {
            HSharedPtr reboot = rebootOf(r);
            if (value.userType() == QMetaType::QString)
                reboot->setString(QString::fromLatin1(member), value.toString());
            else
                reboot->setLongLong(QString::fromLatin1(member), value.toLongLong());
            r->setHIntent(QStringLiteral("RebootOptions"), reboot, true);
        };
    };
    auto drop = [](const char *member) {
        return
            [=](const HSharedPtr &r) { EXPECT_TRUE(r->removeMember(QString::fromLatin1(member))); };
    };
    auto dropReboot = [](const char *member) {
        return [=](const HSharedPtr &r) {
            HSharedPtr reboot = rebootOf(r);
            EXPECT_TRUE(reboot->removeMember(QString::fromLatin1(member)));
            r->setHIntent(QStringLiteral("RebootOptions"), reboot, true);
        };
    };
    const Case cases[] = {
        {"valid", [](const HSharedPtr &) {}, true, nullptr},
        {"NONE", set("UriBaseline", "NONE"), true, nullptr},
        {"upper-case URI", set("UriBaseline", "HTTPS://host/zpk/BASE.ISO"), true, nullptr},
        {"ftp URI", set("UriBaseline", "ftp://host/base.iso"), false,
         "Baseline uri value ftp://host/base.iso is invalid"},
        {"other ending", set("AdditionalBaseline", "https://host/base.zip"), false,
         "Additional Baseline uri value https://host/base.zip is invalid"},
        {"no baseline", drop("UriBaseline"), false,
         "Unable to find Baseline uri in kiv settings namespace"},
        {"no additional", drop("AdditionalBaseline"), false,
         "Unable to find Additional Baseline uri in kiv settings namespace"},
        {"lower-case state", set("RequestStatus", "installedpendingreboot"), true, nullptr},
        {"scheduled", set("RequestStatus", "Scheduled"), true, nullptr},
        {"deployed", set("RequestStatus", "Deployed"), false,
         "Request Status value Deployed is invalid"},
        {"no status", drop("RequestStatus"), false,
         "Unable to find request status in kiv settings namespace"},
        {"offline", set("OperationMode", "OFFLINE"), true, nullptr},
        {"bad operation mode", set("OperationMode", "Sometimes"), false,
         "Operation Mode value Sometimes is invalid"},
        {"no operation mode", drop("OperationMode"), false,
         "Unable to find Operation Mode in kiv settings namespace"},
        {"delay 59", setReboot("DelaySeconds", 59), false, "Reboot delay value 59 is invalid"},
        {"delay 60", setReboot("DelaySeconds", 60), true, nullptr},
        {"delay 3600", setReboot("DelaySeconds", 3600), true, nullptr},
        {"delay 3601", setReboot("DelaySeconds", 3601), false,
         "Reboot delay value 3601 is invalid"},
        {"delay wrapping", setReboot("DelaySeconds", qlonglong(4294967356LL)), false,
         "Reboot delay value 4294967356 is invalid"},
        {"no delay", dropReboot("DelaySeconds"), false,
         "Unable to find reboot delay in kiv settings namespace"},
        {"message 256", setReboot("RebootMessage", QString(256, 'r')), true, nullptr},
        {"message 257", setReboot("RebootMessage", QString(257, 'r')), false,
         "Reboot message value rrr"},
        {"no message", dropReboot("RebootMessage"), false,
         "Unable to find reboot message in kiv settings namespace"},
        {"action never", setReboot("Action", "never"), true, nullptr},
        {"action YES", setReboot("Action", "YES"), true, nullptr},
        {"action maybe", setReboot("Action", "maybe"), false,
         "Reboot action value maybe is invalid"},
        {"no action", dropReboot("Action"), false,
         "Unable to find reboot action in kiv settings namespace"},
        {"no reboot allowed", drop("RebootAllowed"), false,
         "Unable to find reboot allowed flag in kiv settings namespace"},
    };
    for (const Case &c : cases) {
        HSharedPtr r = validRecord();
        c.change(r);
        const Verdict v = judge(log, r);
        EXPECT_EQ(v.valid, c.valid) << c.name;
        if (c.message)
            EXPECT_TRUE(v.log.contains(QString::fromLatin1(c.message)))
                << c.name << ": " << v.log.toStdString();
        else
            EXPECT_TRUE(v.log.isEmpty()) << c.name << ": " << v.log.toStdString();
    }
}

TEST(VRToolsSettingsNSTest, RejectedUriIsMaskedInTheLog)
{
    LogCapture log;
    log.forbid(QStringLiteral("Sup3rSecret"));
    HSharedPtr r = validRecord();
    r->setString(QStringLiteral("UriBaseline"),
                 QStringLiteral("https://admin:Sup3rSecret@host/base.img"));
    r->setString(QStringLiteral("AdditionalBaseline"),
                 QStringLiteral("http://admin:Sup3rSecret@h/x.bin"));
    const Verdict v = judge(log, r);
    EXPECT_FALSE(v.valid);
    EXPECT_TRUE(v.log.contains("Baseline uri value https://<********>host/base.img is invalid"));
    EXPECT_TRUE(
        v.log.contains("Additional Baseline uri value http://<********>h/x.bin is invalid"));
    EXPECT_TRUE(log.leaked().isEmpty());
    bool ok = false;
    EXPECT_EQ(r->getString(QStringLiteral("UriBaseline"), ok),
              "https://admin:Sup3rSecret@host/base.img")
        << "the record is not changed";
    const std::string printed =
        "Invalid options: Baselineuri value must start with http/https and end with .iso\n";
    EXPECT_EQ(v.out, printed + printed) << "one line per rejected URI, without the URI";
}

TEST(VRToolsSettingsNSTest, MissingRebootOptionsGivesOneMessage)
{
    LogCapture log;
    HSharedPtr r = validRecord();
    EXPECT_TRUE(r->removeMember(QStringLiteral("RebootOptions")));
    EXPECT_TRUE(r->removeMember(QStringLiteral("RebootAllowed")));
    const Verdict v = judge(log, r);
    EXPECT_FALSE(v.valid);
    EXPECT_EQ(v.log.count("reboot options"), 1);
    EXPECT_FALSE(v.log.contains("reboot delay"));
    EXPECT_TRUE(v.log.contains("Unable to find reboot allowed flag in kiv settings namespace"))
        << "still checked";
    EXPECT_TRUE(v.log.contains("[vrtoolssettingsns:"));
}

// Judged against the stored copy: a value the BMC already holds stays as
// stored, whatever else changes; a value being written now is judged.
TEST(VRToolsSettingsNSTest, ValuesAsStoredAreNotJudgedAgain)
{
    LogCapture log;
    auto withUri = [](const char *uri) {
        return [=](const HSharedPtr &r) {
            r->setString(QStringLiteral("UriBaseline"), QLatin1String(uri));
        };
    };
    auto withDelay = [](qint64 delay) {
        return [=](const HSharedPtr &r) {
            HSharedPtr reboot(new CHIntent(*rebootOf(r)));
            reboot->setLongLong(QStringLiteral("DelaySeconds"), delay);
            r->setHIntent(QStringLiteral("RebootOptions"), reboot, true);
        };
    };
    auto withAction = [](const char *action) {
        return [=](const HSharedPtr &r) {
            HSharedPtr reboot(new CHIntent(*rebootOf(r)));
            reboot->setString(QStringLiteral("Action"), QLatin1String(action));
            r->setHIntent(QStringLiteral("RebootOptions"), reboot, true);
        };
    };
    auto withStatus = [](const char *status) {
        return [=](const HSharedPtr &r) {
            r->setString(QStringLiteral("RequestStatus"), QLatin1String(status));
        };
    };
    auto none = [](const HSharedPtr &) {};
    using Change = std::function<void(const HSharedPtr &)>;
    struct Case {
        const char *name;
        Change stored;  // applied to the stored copy
        Change written; // applied to the record being written, after stored
        bool valid;
        const char *message;
        bool plainValid;
    };
    const Case cases[] = {
        {"bad URI kept, status changed", withUri("ftp://h/b.iso"), withStatus("StageFailed"), true,
         nullptr, false},
        {"bad URI replaced by another bad one", withUri("ftp://h/b.iso"),
         withUri("https://h/b.img"), false, "Baseline uri value https://h/b.img is invalid", false},
        {"bad URI replaced by a good one", withUri("ftp://h/b.iso"), withUri("https://h/b.iso"),
         true, nullptr, true},
        {"good URI replaced by a bad one", none, withUri("ftp://h/b.iso"), false,
         "Baseline uri value ftp://h/b.iso is invalid", false},
        {"delay 7 kept, status changed", withDelay(7), withStatus("Staged"), true, nullptr, false},
        {"delay 7 changed to 8", withDelay(7), withDelay(8), false,
         "Reboot delay value 8 is invalid", false},
        {"delay 7 changed to 60", withDelay(7), withDelay(60), true, nullptr, true},
        {"odd action kept", withAction("maybe"), withStatus("Staged"), true, nullptr, false},
        {"odd action changed", withAction("maybe"), withAction("perhaps"), false,
         "Reboot action value perhaps is invalid", false},
        // The request states are judged every time.
        {"bad state kept", withStatus("Deployed"), none, false,
         "Request Status value Deployed is invalid", false},
        // A member missing is missing, whatever the stored copy lacks.
        {"URI missing in both",
         [](const HSharedPtr &r) { (void)r->removeMember(QStringLiteral("UriBaseline")); }, none,
         false, "Unable to find Baseline uri in kiv settings namespace", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HSharedPtr stored = validRecord();
        c.stored(stored);
        HSharedPtr written(
            new CVRToolsSettingsNS(*static_cast<CVRToolsSettingsNS *>(stored.data())));
        c.written(written);
        const QString before = log.text();
        EXPECT_EQ(CVRToolsSettingsNS::validate(*written, *stored), c.valid);
        const QString said = log.text().mid(before.size());
        if (c.message)
            EXPECT_TRUE(said.contains(QLatin1String(c.message))) << said.toStdString();
        else
            EXPECT_TRUE(said.isEmpty()) << said.toStdString();
        // The plain check still refuses what it refused.
        EXPECT_EQ(CVRToolsSettingsNS::validate(*written), c.plainValid);
    }
}

} // namespace
