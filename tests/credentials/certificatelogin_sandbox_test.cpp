// A client certificate given on the command line of the real
// "/opt/kiv/bin/kiv", on the virtual-NIC road inside sim/sandbox
// --bmc-https-ca --pci DIR: the prompts on a pseudo-terminal, the login the
// emulator sees, and no trace of the key's pass phrase anywhere.
#include "kivendtoendsupport.h"
#include "ptyprocess.h"

#include <string>
#include <vector>

namespace {

using namespace credtest;

const char kCertificate[] = "/opt/kiv/vital/client-e2e.pem";
const char kKey[] = "/opt/kiv/vital/client-e2e.key";
// Distinct enough that a grep of the whole tree finds only real leaks.
const char kPassphrase[] = "Key-Pp-e2e-7Qw1";
const char kKeyPrompt[] = "Enter private key path :";
const char kQuestion[] = "Does private key has an associated password(yes/no) :";
const char kPasswordPrompt[] = "Enter private key password :";

class CertificateLoginE2eTest : public KivNewestBmcTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ptytest::ensurePtyDevices());
        startEmulator("root", "Unused-3kq");
    }

    void issue(bool withPassphrase)
    {
        Json::Value args;
        args["certificate"] = kCertificate;
        args["key"] = kKey;
        if (withPassphrase)
            args["passphrase"] = kPassphrase;
        const Json::Value answer = m_bmc.command("https-issue-client", args);
        ASSERT_TRUE(answer["ok"].asBool()) << answer.toStyledString();
        ASSERT_TRUE(QFileInfo::exists(QLatin1String(kKey)));
    }

    // The emulator's logins with a verified client certificate.
    int certificateLogins()
    {
        int n = 0;
        const Json::Value answer = m_bmc.command("https-requests");
        for (const Json::Value &r : answer["requests"])
            if (r["target"].asString() == "/html/login_cert.html" &&
                r["clientCertificate"].asBool())
                ++n;
        return n;
    }
    // The certificate session's DELETE at the end of the run, on the
    // location's last segment in lower case.
    int certificateSessionsDeleted()
    {
        int n = 0;
        const Json::Value answer = m_bmc.command("https-requests");
        for (const Json::Value &r : answer["requests"])
            if (r["method"].asString() == "DELETE" &&
                r["target"].asString().find("/SessionService/Sessions/cert") != std::string::npos)
                ++n;
        return n;
    }
};

TEST_F(CertificateLoginE2eTest, CertificateOnTheLineLogsIn)
{
    const std::vector<std::string> env = userEnvironmentList();
    struct Case {
        const char *name;
        bool encrypted;
        const char *answer;
        bool asksPassword;
    };
    const Case cases[] = {
        {"yes among other words, any case", true, "Well, YES it has", true},
        {"a lone y asks nothing", false, "y", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_bmc.command("https-reset");
        issue(c.encrypted);
        ptytest::PtyProcess child(kKiv.toStdString(),
                                  {"-status", std::string("OXACERTIFICATE=") + kCertificate}, env);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.readUntil(kKeyPrompt, 120000)) << child.output();
        ASSERT_TRUE(child.type(std::string(kKey) + "\n"));
        ASSERT_TRUE(child.readUntil(kQuestion, 60000)) << child.output();
        ASSERT_TRUE(child.type(std::string(c.answer) + "\n"));
        if (c.asksPassword) {
            ASSERT_TRUE(child.readUntil(kPasswordPrompt, 60000)) << child.output();
            // One key at a time, each while the agent reads with echo off.
            for (const char k : std::string(kPassphrase) + "\n") {
                ASSERT_TRUE(child.waitEchoOff(60000));
                ASSERT_TRUE(child.type(std::string(1, k)));
            }
        }
        const int status = child.wait(180000);
        const std::string out = child.output();
        EXPECT_EQ(status, 0) << out;
        // The key path is echoed, the pass phrase never.
        EXPECT_NE(out.find(kKey, out.find(kKeyPrompt)), std::string::npos) << out;
        EXPECT_EQ(out.find(kPasswordPrompt) != std::string::npos, c.asksPassword) << out;
        EXPECT_EQ(out.find(kPassphrase), std::string::npos) << out;
        EXPECT_EQ(out.find("high security modes"), std::string::npos) << out;
        EXPECT_GE(certificateLogins(), 1);
        EXPECT_EQ(certificateSessionsDeleted(), 1);
        EXPECT_EQ(filesHolding(QByteArray(kPassphrase)), QStringList());
    }
}

// A key that is not there: no certificate login, and the run ends with
// the advice naming the key it could not read.
TEST_F(CertificateLoginE2eTest, MissingKeyMakesNoLogin)
{
    issue(false);
    const std::vector<std::string> env = userEnvironmentList();
    ptytest::PtyProcess child(kKiv.toStdString(),
                              {"-status", std::string("OXACERTIFICATE=") + kCertificate}, env);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.readUntil(kKeyPrompt, 120000)) << child.output();
    ASSERT_TRUE(child.type("/opt/kiv/vital/absent.key\n"));
    const int status = child.wait(180000);
    const std::string out = child.output();
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out.find(kQuestion), std::string::npos) << out;
    EXPECT_NE(out.find("The stored Oxa client certificate file /opt/kiv/vital/absent.key cannot "
                       "be read"),
              std::string::npos)
        << out;
    EXPECT_EQ(certificateLogins(), 0);
}

} // namespace
