// The add-certificate command with a real certificate of a client CA the
// emulator's channel trusts, a save that cannot happen, and a BMC whose
// version cannot be read; inside sim/sandbox --bmc --pci DIR.
#include "credentialcommandsfixture.h"

#include "app/credentials/addcertificatecommandexecutor.h"
#include "rest/zevadapter.h"

#include "testsupport.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace credtest;

// A client certificate made here with openssl by a CA the emulator is
// told to trust, and a self-signed one it is not; both keys carry the pass
// phrase. The emulator serves certificate logins only, so the connection
// test has to log in with the certificate it is given.
class CertificateRowsTest : public CredentialCommandsTest
{
protected:
    void SetUp() override
    {
        CredentialCommandsTest::SetUp();
        facts(R"({"security_state":4,"generation":5,"firmware_major":2,"firmware_minor":10})");
        restart();
        QDir().mkpath(QStringLiteral("/opt/kiv/vital/certs"));
        const std::string dir = "/opt/kiv/vital/certs/";
        ASSERT_EQ(vrsrvtest::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca "
                                 "-keyout " +
                                 dir + "ca.key -out " + dir + "ca.pem >/dev/null 2>&1"),
                  0);
        const std::string client = dir + "client";
        ASSERT_EQ(vrsrvtest::run("openssl req -newkey rsa:2048 -subj /CN=client -keyout " + client +
                                 ".key -out " + client + ".csr -passout pass:" + kKeyPassphrase +
                                 " >/dev/null 2>&1 && openssl x509 -req -in " + client +
                                 ".csr -CA " + dir + "ca.pem -CAkey " + dir +
                                 "ca.key -CAcreateserial -days 2 -out " + client +
                                 ".pem >/dev/null 2>&1"),
                  0);
        const std::string rogue = dir + "rogue";
        ASSERT_EQ(vrsrvtest::run("openssl req -x509 -newkey rsa:2048 -days 2 -subj /CN=rogue "
                                 "-keyout " +
                                 rogue + ".key -out " + rogue +
                                 ".pem -passout pass:" + kKeyPassphrase + " >/dev/null 2>&1"),
                  0);
        Json::Value ca;
        ca["cert_file"] = dir + "ca.pem";
        m_bmc.command("security-client-ca", ca);
        // The managers collection, which the connection test reads.
        Json::Value managers;
        managers["path"] = "/redfish/v1/Managers";
        managers["value"]["Members"][0]["@odata.id"] = "/redfish/v1/Managers/1";
        m_bmc.command("resource-put", managers);
        Json::Value only;
        only["certificate_only"] = true;
        m_bmc.command("security", only);
    }

    std::pair<int, std::string> addCertificate(const char *name)
    {
        const QString base = QStringLiteral("/opt/kiv/vital/certs/") + QLatin1String(name);
        HSharedPtr record(new CHIntent);
        record->setString(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
        record->setString(QStringLiteral("parameter_value"), base + QStringLiteral(".pem"));
        CAddCertificateCommandExecutor e(false, false, &state(), &adapter(), {record});
        return onTerminal(
            [&e] { return e.execute(); },
            {{"Enter private key path :", (base + QStringLiteral(".key")).toStdString()},
             {"associated password(yes/no) :", "yes"},
             {"Enter private key password :", kKeyPassphrase}});
    }
    // The emulator's certificate logins since the mark: subject and outcome.
    std::vector<std::pair<std::string, bool>> certificateLogins(uint64_t since)
    {
        Json::Value request;
        request["cmd"] = "requests";
        request["since"] = Json::UInt64(since);
        request["type"] = "security";
        std::vector<std::pair<std::string, bool>> out;
        const Json::Value all = m_bmc.call(request);
        m_securityLog = all.toStyledString();
        for (const Json::Value &e : all["requests"])
            if (e["event"] == "login" && e["method"] == "certificate")
                out.emplace_back(e["user"].asString(), e["ok"].asBool());
        return out;
    }
    std::string m_securityLog; // what the last look at the logins saw
};

TEST_F(CertificateRowsTest, TrustedCertificateIsTestedAndStored)
{
    const uint64_t from = m_bmc.requestMark();
    const auto run = addCertificate("client");
    EXPECT_EQ(run.first, 0) << run.second;
    EXPECT_NE(run.second.find("Successfully connected to Oxa"), std::string::npos) << run.second;
    // The test logged in with the new certificate.
    const auto logins = certificateLogins(from);
    EXPECT_NE(
        std::find(logins.begin(), logins.end(), std::make_pair(std::string("/CN=client"), true)),
        logins.end())
        << m_securityLog;
    EXPECT_EQ(stored("certificatepath"), QStringLiteral("/opt/kiv/vital/certs/client.pem"));
    EXPECT_EQ(stored("privatekeypath"), QStringLiteral("/opt/kiv/vital/certs/client.key"));
    // The pass phrase is kept, encrypted.
    EXPECT_FALSE(stored("privatekeypassword").isEmpty());
    EXPECT_NE(stored("privatekeypassword"), QLatin1String(kKeyPassphrase));
    EXPECT_FALSE(recordText().contains(kKeyPassphrase));
    EXPECT_EQ(modeOf(kRecord), 0600u);
    EXPECT_EQ(run.second.find(kKeyPassphrase), std::string::npos);
}

// A certificate no CA of the emulator vouches for: the login with it is
// refused, the stored password cannot stand in for it, and the record keeps
// what it held.
TEST_F(CertificateRowsTest, RefusedCertificateLeavesTheRecord)
{
    storeBoth();
    restart();
    const QByteArray before = recordText();
    ASSERT_FALSE(before.isEmpty());
    const uint64_t from = m_bmc.requestMark();
    const auto run = addCertificate("rogue");
    EXPECT_EQ(run.first, 1) << run.second;
    EXPECT_NE(run.second.find("Oxa connection was unsuccessful. Try again or verify Oxa is in CAC "
                              "mode and that this certificate has been imported"),
              std::string::npos)
        << run.second;
    EXPECT_EQ(run.second.find("Successfully connected"), std::string::npos) << run.second;
    EXPECT_EQ(recordText(), before);
    EXPECT_EQ(stored("certificatepath"), QLatin1String(kCertificate));
    const auto logins = certificateLogins(from);
    EXPECT_NE(
        std::find(logins.begin(), logins.end(), std::make_pair(std::string("/CN=rogue"), false)),
        logins.end())
        << m_securityLog;
    for (const auto &login : logins)
        EXPECT_FALSE(login.second) << login.first;
    EXPECT_EQ(run.second.find(kKeyPassphrase), std::string::npos);
}

// A BMC that checks certificates against its trusted CA and still takes the
// stored password: a refused certificate must not pass on the password's
// session, and the session of the next calls still falls back to it.
class PasswordAlsoTakenTest : public CertificateRowsTest
{
protected:
    void SetUp() override
    {
        CertificateRowsTest::SetUp();
        Json::Value mixed;
        mixed["certificate_only"] = false;
        mixed["anonymous"] = false;
        m_bmc.command("security", mixed);
        storeBoth();
        restart();
        ASSERT_TRUE(adapter().testConnection());
    }
};

TEST_F(PasswordAlsoTakenTest, OnlyTheNewCertificateCanPassTheTest)
{
    struct Case {
        const char *name;
        int result;
        const char *text;
        const char *subject;
    };
    const Case cases[] = {
        {"rogue", 1,
         "Oxa connection was unsuccessful. Try again or verify Oxa is in CAC mode and that this "
         "certificate has been imported",
         "/CN=rogue"},
        {"client", 0, "Successfully connected to Oxa", "/CN=client"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray before = recordText();
        const uint64_t from = m_bmc.requestMark();
        const auto run = addCertificate(c.name);
        EXPECT_EQ(run.first, c.result) << run.second;
        EXPECT_NE(run.second.find(c.text), std::string::npos) << run.second;
        const auto logins = certificateLogins(from);
        EXPECT_NE(std::find(logins.begin(), logins.end(),
                            std::make_pair(std::string(c.subject), c.result == 0)),
                  logins.end())
            << m_securityLog;
        const QString expected = c.result == 0 ? QStringLiteral("/opt/kiv/vital/certs/client.pem")
                                               : QString::fromLatin1(kCertificate);
        EXPECT_EQ(stored("certificatepath"), expected);
        if (c.result != 0) {
            EXPECT_EQ(recordText(), before);
            // The adapter holds the stored certificate again, not the rogue.
            EXPECT_EQ(adapter().m_certificatePath, expected);
        }
        // Other calls still get through, with the password where needed.
        EXPECT_TRUE(adapter().testConnection());
        EXPECT_EQ(run.second.find(kKeyPassphrase), std::string::npos);
    }
}

TEST_F(CertificateRowsTest, FailedSaveStoresNothing)
{
    ASSERT_EQ(adapter().saveCertificate(QLatin1String(kCertificate), QLatin1String(kPrivateKey),
                                        QLatin1String(kKeyPassphrase)),
              0);
    const QByteArray before = recordText();
    ASSERT_FALSE(before.isEmpty());
    // The lock beside the record cannot be taken: no save may happen.
    const QString lock = QString::fromLatin1(kRecord) + QStringLiteral(".lock");
    QFile::remove(lock);
    ASSERT_TRUE(QDir().mkpath(lock));
    const auto run = addCertificate("client");
    QDir(lock).removeRecursively();
    EXPECT_EQ(run.first, 1) << run.second;
    EXPECT_NE(run.second.find("Error while saving certificate to database."), std::string::npos)
        << run.second;
    EXPECT_EQ(run.second.find("Successfully connected"), std::string::npos) << run.second;
    EXPECT_EQ(recordText(), before);
    EXPECT_EQ(run.second.find(kKeyPassphrase), std::string::npos);
}

TEST_F(CredentialCommandsTest, FailedVersionReadRefusesAddCertificate)
{
    facts(R"({"security_state":3,"generation":6,"firmware_major":1,"firmware_minor":0})");
    restart();
    HIntentList none;
    CAddCertificateCommandExecutor e(false, false, &state(), &adapter(), none);
    // The status command that carries the version never gets through.
    Json::Value f;
    f["type"] = "write-error";
    f["command"] = 0x0002;
    f["errno"] = EIO;
    f["count"] = -1;
    m_bmc.fault(f);
    const size_t from = mark();
    const int errors = logCount("Failed to get Oxa version");
    EXPECT_EQ(e.execute(), 15);
    m_bmc.command("clear-faults");
    EXPECT_EQ(logCount("Failed to get Oxa version"), errors + 1);
    EXPECT_TRUE(m_log.text().contains(
        QRegularExpression(QStringLiteral("\\[ERROR\\][^\n]*Failed to get Oxa version"))))
        << qPrintable(m_log.text().right(800));
    EXPECT_EQ(logCount("Adding certificates is supported only"), 0);
    // Nothing reached the Managers collection.
    for (const Request &r : requestsSince(from))
        EXPECT_EQ(r.path.find("anagers"), std::string::npos) << r.path;
}

} // namespace
