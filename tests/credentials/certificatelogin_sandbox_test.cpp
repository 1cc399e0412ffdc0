// A client certificate given on the command line of the real
// "/opt/kiv/bin/kiv", on the virtual-NIC road inside sim/sandbox
// --bmc-https-ca --pci DIR: the prompts on a pseudo-terminal, the login the
// emulator sees, and no trace of the key's pass phrase anywhere.
#include "bmccontrol.h"
#include "ptyprocess.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <string>
#include <vector>

namespace {

const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const QString kSettings = QStringLiteral("/opt/kiv/vital/kiv.conf");
const char kCertificate[] = "/opt/kiv/vital/client-e2e.pem";
const char kKey[] = "/opt/kiv/vital/client-e2e.key";
// Distinct enough that a grep of the whole tree finds only real leaks.
const char kPassphrase[] = "Key-Pp-e2e-7Qw1";
const char kKeyPrompt[] = "Enter private key path :";
const char kQuestion[] = "Does private key has an associated password(yes/no) :";
const char kPasswordPrompt[] = "Enter private key password :";

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Files of the agent's and the test bed's writable trees holding the text.
QStringList filesHolding(const QByteArray &text)
{
    QStringList found;
    for (const QString &root : {QStringLiteral("/var/tmp"), QStringLiteral("/opt/kiv"),
                                QStringLiteral("/tmp"), QStringLiteral("/run")}) {
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            if (info.isSymLink() || info.size() > 64 * 1024 * 1024)
                continue;
            const QByteArray bytes = readAll(path);
            if (!bytes.startsWith("\x7f"
                                  "ELF") &&
                bytes.contains(text))
                found << path;
        }
    }
    return found;
}

class CertificateLoginE2eTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        ASSERT_TRUE(bmctest::BmcControl::available());
        ASSERT_TRUE(QFileInfo::exists(kKiv));
        ASSERT_TRUE(ptytest::ensurePtyDevices());
        // Quick virtual-NIC probes and the agent's pauses divided by 100.
        QByteArray settings = readAll(kSettings);
        if (!settings.contains("vnic_probe_pause_ms")) {
            settings.replace("scale=1\n", "scale=100\n");
            settings += "[timeouts]\nvnic_probe_pause_ms=100\n";
            QFile f(kSettings);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(settings);
        }
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = "root";
        user["password"] = "Unused-3kq";
        m_bmc.command("https-user", user);
        Json::Value facts;
        facts["generation"] = 7;
        m_bmc.command("facts", facts);
        const std::string command =
            std::string("'") + PCI_TREE_SCRIPT + "' --clean /sys/bus/pci/devices";
        ASSERT_EQ(vrsrvtest::run(command), 0) << command;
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

    bmctest::BmcControl m_bmc;
};

TEST_F(CertificateLoginE2eTest, CertificateOnTheLineLogsIn)
{
    std::vector<std::string> env;
    for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList())
        if (!e.startsWith("BRAMBLE=") && !e.startsWith("MINISOBRAMBLE="))
            env.push_back(e.toStdString());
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
// the advice as before.
TEST_F(CertificateLoginE2eTest, MissingKeyMakesNoLogin)
{
    issue(false);
    std::vector<std::string> env;
    for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList())
        if (!e.startsWith("BRAMBLE=") && !e.startsWith("MINISOBRAMBLE="))
            env.push_back(e.toStdString());
    ptytest::PtyProcess child(kKiv.toStdString(),
                              {"-status", std::string("OXACERTIFICATE=") + kCertificate}, env);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.readUntil(kKeyPrompt, 120000)) << child.output();
    ASSERT_TRUE(child.type("/opt/kiv/vital/absent.key\n"));
    const int status = child.wait(180000);
    const std::string out = child.output();
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(out.find(kQuestion), std::string::npos) << out;
    EXPECT_NE(out.find("high security modes"), std::string::npos) << out;
    EXPECT_EQ(certificateLogins(), 0);
}

} // namespace
