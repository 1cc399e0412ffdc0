// The add-certificate command as a user runs it: the real
// "/opt/kiv/bin/kiv" on a pseudo-terminal inside sim/sandbox --bmc --pci
// DIR, against a generation-5 BMC whose channel checks client certificates
// against its trusted CA and still takes the stored password.
#include "kivendtoendsupport.h"
#include "ptyprocess.h"

#include <QDir>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace credtest;

const char kUser[] = "certadmin";
// The first test searches files for this password and for the pass phrase below, so both are
// strings that would not turn up by chance.
const char kPassword[] = "Cert-Pw-81ac-e2e";
const char kPassphrase[] = "Key-Pp-e2e-c41d";
// The trailing slash matters: file names are appended directly, so kDir plus "client" gives
// /opt/kiv/vital/certs/client.
const char kDir[] = "/opt/kiv/vital/certs/";
const char kFailure[] = "Oxa connection was unsuccessful. Try again or verify Oxa is in CAC mode "
                        "and that this certificate has been imported";
const char kSuccess[] = "Successfully connected to Oxa. Use the command kiv -clearcertificate to "
                        "clear stored Oxa certificate.";

// SetUp prepares the BMC, the certificates and a stored login, then notes where the record lies.
// The tests run the command and judge it by three things: its exit code and output, the record's
// bytes, and the certificate logins the channel logged.
class AddCertificateE2eTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // These checks come first because a failed ASSERT leaves SetUp at once and the test body
        // is skipped, so outside the sandbox nothing under /opt/kiv is written.
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        ASSERT_TRUE(bmctest::BmcControl::available());
        ASSERT_TRUE(QFileInfo::exists(kKiv));
        ASSERT_TRUE(ptytest::ensurePtyDevices());
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        Json::Value facts;
        facts["generation"] = 5;
        facts["security_state"] = 4;
        facts["firmware_major"] = 2;
        facts["firmware_minor"] = 10;
        m_bmc.command("facts", facts);
        Json::Value account;
        account["user"] = kUser;
        account["password"] = kPassword;
        m_bmc.command("security-user", account);
        Json::Value managers;
        managers["path"] = "/redfish/v1/Managers";
        // Indexing a null Json::Value creates the levels on the way, so this builds {"Members":
        // [{"@odata.id": ...}]}.
        managers["value"]["Members"][0]["@odata.id"] = "/redfish/v1/Managers/1";
        m_bmc.command("resource-put", managers);

        // A CA the channel trusts, a client it issued, and a self-signed
        // rogue; both keys carry the pass phrase.
        QDir().mkpath(QLatin1String(kDir));
        const std::string dir = kDir;
        // With -nodes the CA key has no pass phrase, so the signing step below can use it without
        // a prompt.
        ASSERT_EQ(vrsrvtest::run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca "
                                 "-keyout " +
                                 dir + "ca.key -out " + dir + "ca.pem >/dev/null 2>&1"),
                  0);
        // Two steps joined by &&: a request with an encrypted key, then the CA's signature on it.
        // A failure in either one gives a non-zero status and stops SetUp.
        ASSERT_EQ(
            vrsrvtest::run("openssl req -newkey rsa:2048 -subj /CN=client -keyout " + dir +
                           "client.key -out " + dir + "client.csr -passout pass:" + kPassphrase +
                           " >/dev/null 2>&1 && openssl x509 -req -in " + dir + "client.csr -CA " +
                           dir + "ca.pem -CAkey " + dir + "ca.key -CAcreateserial -days 2 -out " +
                           dir + "client.pem >/dev/null 2>&1"),
            0);
        // Self-signed, so the channel can read the subject /CN=rogue but finds no signature by the
        // trusted CA.
        ASSERT_EQ(vrsrvtest::run("openssl req -x509 -newkey rsa:2048 -days 2 -subj /CN=rogue "
                                 "-keyout " +
                                 dir + "rogue.key -out " + dir +
                                 "rogue.pem -passout pass:" + kPassphrase + " >/dev/null 2>&1"),
                  0);
        // The CA is handed over as a path, so ca.pem must have been written by now.
        Json::Value ca;
        ca["cert_file"] = dir + "ca.pem";
        m_bmc.command("security-client-ca", ca);
        // Certificates are checked, passwords still taken, nothing served
        // to a channel that did not log in.
        Json::Value mixed;
        // With passwords still accepted, a refused certificate could be hidden by a login with the
        // stored password; the first test depends on this setting.
        mixed["certificate_only"] = false;
        mixed["anonymous"] = false;
        m_bmc.command("security", mixed);

        // The stored login, as a user sets it.
        const std::pair<int, QString> set =
            kiv({"-set", QStringLiteral("oxausername=%1").arg(kUser),
                 QStringLiteral("oxapassword=%1").arg(kPassword)});
        ASSERT_TRUE(set.second.contains("Successfully saved Oxa credentials"))
            << set.second.toStdString();
        // Searched for only after the -set run has saved the login, as the path is empty while no
        // such file exists.
        m_record = recordPath();
        ASSERT_FALSE(m_record.isEmpty());
    }

    // Runs one command without a terminal and returns its exit code and standard output. A crash
    // yields -1, because exitCode() means nothing unless the process ended normally.
    std::pair<int, QString> kiv(const QStringList &args)
    {
        QProcess p;
        p.setProcessEnvironment(userEnvironment());
        p.start(kKiv, args);
        EXPECT_TRUE(p.waitForStarted(20000));
        // The child sees end of input, so an unexpected prompt cannot wait for an answer.
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(180000)) << args.join(' ').toStdString();
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                QString::fromLocal8Bit(p.readAllStandardOutput())};
    }

    // "kiv -addcertificate DIR/name.pem", answering the prompts as a user.
    std::pair<int, std::string> addCertificate(const char *name)
    {
        const std::string base = std::string(kDir) + name;
        return addCertificateFiles(base + ".pem", base + ".key");
    }
    // The same with the paths as typed, from this process's directory.
    std::pair<int, std::string> addCertificateFiles(const std::string &certificate,
                                                    const std::string &key)
    {
        ptytest::PtyProcess child(kKiv.toStdString(), {"-addcertificate", certificate},
                                  userEnvironmentList());
        if (!child.started())
            return {-1, "not started"};
        // Each answer is typed only after its prompt has appeared. The first step that fails ends
        // the chain and returns -1 with the output so far, which the tests print.
        if (!child.readUntil("Enter private key path :", 120000) || !child.type(key + "\n") ||
            !child.readUntil("associated password(yes/no) :", 60000) || !child.type("yes\n") ||
            !child.readUntil("Enter private key password :", 60000))
            return {-1, child.output()};
        // The pass phrase goes in one character at a time, each once echo is off. Typed earlier,
        // it could be echoed into the output that the first test searches for it.
        for (const char k : std::string(kPassphrase) + "\n")
            if (!child.waitEchoOff(60000) || !child.type(std::string(1, k)))
                return {-1, child.output()};
        const int status = child.wait(180000);
        return {status, child.output()};
    }

    static QString recordPath()
    {
        QDirIterator it(QStringLiteral("/opt/kiv"), {"CKIVOxaDetails.json"}, QDir::Files,
                        QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

    // The channel's certificate logins since the mark: subject and outcome.
    std::vector<std::pair<std::string, bool>> certificateLogins(uint64_t since)
    {
        Json::Value request;
        request["cmd"] = "requests";
        request["since"] = Json::UInt64(since);
        request["type"] = "security";
        std::vector<std::pair<std::string, bool>> out;
        const Json::Value all = m_bmc.call(request);
        m_securityLog = all.toStyledString();
        // A missing "requests" member reads as null on a const value, so the loop then runs zero
        // times and the list comes back empty.
        for (const Json::Value &e : all["requests"])
            if (e["event"] == "login" && e["method"] == "certificate")
                out.emplace_back(e["user"].asString(), e["ok"].asBool());
        return out;
    }

    // Runs what in the directory, as a user who changed to it.
    template <class What> auto from(const char *directory, What what)
    {
        // The working directory belongs to the whole process, so it is put back before the result
        // is returned; otherwise later steps would start from the wrong place.
        const QString previous = QDir::currentPath();
        EXPECT_TRUE(QDir::setCurrent(QLatin1String(directory))) << directory;
        auto result = what();
        QDir::setCurrent(previous);
        return result;
    }

    bmctest::BmcControl m_bmc;
    QString m_record;
    // The raw answer behind the last certificateLogins() call, printed when an expected login is
    // not found.
    std::string m_securityLog;
};

TEST_F(AddCertificateE2eTest, RefusedCertificateIsNotSavedTrustedOneIs)
{
    // The whole file is kept for a byte comparison. The check for "username" proves that the
    // baseline holds a login, since two empty reads would also be equal.
    const QByteArray before = readAll(m_record);
    ASSERT_TRUE(before.contains("username"));

    // Marked just before the run, so that only this run's logins are counted. The local variable
    // hides the fixture's from() helper within this test.
    uint64_t from = m_bmc.requestMark();
    const auto refused = addCertificate("rogue");
    EXPECT_EQ(refused.first, 1) << refused.second;
    EXPECT_NE(refused.second.find(kFailure), std::string::npos) << refused.second;
    EXPECT_EQ(refused.second.find("Successfully connected"), std::string::npos) << refused.second;
    EXPECT_EQ(readAll(m_record), before);
    auto logins = certificateLogins(from);
    // The failure text alone could also come from a run that never presented the certificate; this
    // entry proves it was offered and refused.
    EXPECT_NE(
        std::find(logins.begin(), logins.end(), std::make_pair(std::string("/CN=rogue"), false)),
        logins.end())
        << m_securityLog;
    for (const auto &login : logins)
        EXPECT_FALSE(login.second) << login.first;

    // A fresh mark keeps the rogue's refused login out of the second list.
    from = m_bmc.requestMark();
    const auto trusted = addCertificate("client");
    EXPECT_EQ(trusted.first, 0) << trusted.second;
    EXPECT_NE(trusted.second.find(kSuccess), std::string::npos) << trusted.second;
    logins = certificateLogins(from);
    EXPECT_NE(
        std::find(logins.begin(), logins.end(), std::make_pair(std::string("/CN=client"), true)),
        logins.end())
        << m_securityLog;
    const QByteArray after = readAll(m_record);
    EXPECT_TRUE(after.contains("/opt/kiv/vital/certs/client.pem")) << after.toStdString();
    EXPECT_FALSE(after.contains("rogue")) << after.toStdString();
    // The stored login stays beside the certificate.
    EXPECT_TRUE(after.contains(kUser)) << after.toStdString();

    for (const auto *out : {&refused.second, &trusted.second})
        EXPECT_EQ(out->find(kPassphrase), std::string::npos) << *out;
    EXPECT_EQ(filesHolding(QByteArray(kPassphrase)), QStringList());
    EXPECT_EQ(filesHolding(QByteArray(kPassword)), QStringList());
}

// The service and every later command run from other directories: the
// paths typed relative to the command's own are stored absolute.
TEST_F(AddCertificateE2eTest, RelativePathsAreStoredAbsoluteAndHoldFromAnywhere)
{
    // One bare name and one with "./", so that both spellings have to be resolved against kDir.
    const auto added =
        from(kDir, [&] { return addCertificateFiles("client.pem", "./client.key"); });
    ASSERT_EQ(added.first, 0) << added.second;
    const QByteArray record = readAll(m_record);
    // The quotes are part of the search, so the whole JSON string must match: a stored
    // "certs/./client.key" would fail.
    EXPECT_TRUE(record.contains("\"/opt/kiv/vital/certs/client.pem\"")) << record.toStdString();
    EXPECT_TRUE(record.contains("\"/opt/kiv/vital/certs/client.key\"")) << record.toStdString();

    // From here on only a certificate opens the channel.
    Json::Value strict;
    strict["certificate_only"] = true;
    strict["anonymous"] = false;
    m_bmc.command("security", strict);
    // Passwords no longer count, so success has to come from the stored certificate, and from a
    // directory where the bare name client.pem would not lead to it.
    const auto status = from("/opt/kiv/bin", [&] { return kiv({"-status"}); });
    EXPECT_EQ(status.first, 0) << status.second.toStdString();

    // A certificate that went away is named in the advice.
    ASSERT_EQ(::rename("/opt/kiv/vital/certs/client.pem", "/opt/kiv/vital/certs/moved.pem"), 0);
    // The record still names client.pem after the rename, and with certificate_only on the stored
    // password cannot rescue the run.
    const auto lost = from("/opt/kiv/bin", [&] { return kiv({"-status"}); });
    EXPECT_EQ(lost.first, 1) << lost.second.toStdString();
    EXPECT_TRUE(lost.second.contains(
        "The stored Oxa client certificate file /opt/kiv/vital/certs/client.pem cannot be read"))
        << lost.second.toStdString();
}

} // namespace
