// The add-certificate command with a real certificate of a client CA the
// emulator's channel trusts, a save that cannot happen, and a BMC whose
// version cannot be read; inside sim/sandbox --bmc --pci DIR.
#include "stateinterfacefixture.h"

#include "addcertificatecommandexecutor.h"
#include "clearoxacredscommandexecutor.h"
#include "deletecertificatecommandexecutor.h"
#include "zevadapter.h"

#include "global.h"
#include "testsupport.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using namespace nstest;
using namespace statetest;

const char kRecord[] = "/opt/kiv/6_7_0_0/CKIVOxaDetails.json";
const char kCertificate[] = "/opt/kiv/vital/client.pem";
const char kPrivateKey[] = "/opt/kiv/vital/client.key";
const char kKeyPassphrase[] = "Key-Pp-4d2a-never-logged";

mode_t modeOf(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs the call in a child on a pseudo-terminal, typing each answer once
// the output shows its prompt: the exit status (the call's result, -1 on a
// time-out) and everything the terminal showed.
std::pair<int, std::string>
onTerminal(const std::function<int()> &call,
           const std::vector<std::pair<std::string, std::string>> &answers)
{
    // The sandbox's devpts has its own multiplexer; /dev/ptmx may not
    // reach it.
    int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        master = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::unlockpt(master) != 0 || !::ptsname(master))
        return {-1, std::string("no pseudo-terminal")};
    const std::string slave = ::ptsname(master);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0)
            ::_exit(120);
        ::ioctl(fd, TIOCSCTTY, 0);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (fd > 2)
            ::close(fd);
        const int result = call();
        fflush(stdout);
        ::_exit(result);
    }
    std::string output;
    if (pid < 0) {
        ::close(master);
        return {-1, output};
    }
    size_t next = 0;
    size_t searchFrom = 0;
    // One bound for the whole run, not per read.
    const int64_t deadline = QDateTime::currentMSecsSinceEpoch() + 60000;
    for (;;) {
        while (next < answers.size()) {
            const size_t at = output.find(answers[next].first, searchFrom);
            if (at == std::string::npos)
                break;
            // A secret is typed only once the reader has turned echo off.
            struct termios t;
            if (answers[next].first.find("password :") != std::string::npos &&
                (::tcgetattr(master, &t) != 0 || (t.c_lflag & ECHO))) {
                ::usleep(5000);
                break;
            }
            searchFrom = at + answers[next].first.size();
            const std::string line = answers[next].second + "\n";
            if (::write(master, line.data(), line.size()) != ssize_t(line.size()))
                break;
            ++next;
        }
        const int64_t left = deadline - QDateTime::currentMSecsSinceEpoch();
        if (left <= 0)
            break;
        struct pollfd p = {master, POLLIN, 0};
        if (::poll(&p, 1, int(std::min<int64_t>(left, 20))) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // the child is gone
        output.append(buffer, size_t(n));
    }
    ::close(master);
    int status = 0;
    if (QDateTime::currentMSecsSinceEpoch() >= deadline)
        ::kill(pid, SIGKILL);
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return {-1, output};
    return {WEXITSTATUS(status), output};
}

class CredentialCommandsTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        registerAgent();
        put(kAppliancePath, kValidServer);
        restart();
        m_log.forbid(QLatin1String(kKeyPassphrase));
    }

    void requestStatus(const QString &status)
    {
        ASSERT_EQ(state().setString(kSettings, QStringLiteral("RequestStatus"), status), 0);
    }
    // Credentials and a certificate in the record.
    void storeBoth()
    {
        ASSERT_EQ(adapter().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
        ASSERT_EQ(adapter().saveCertificate(QLatin1String(kCertificate), QLatin1String(kPrivateKey),
                                            QLatin1String(kKeyPassphrase)),
                  0);
    }
    static QString stored(const char *member)
    {
        bool ok = false;
        const HSharedPtr record = CHIntent::readMetadataFile(QStringLiteral("CKIVOxaDetails"), ok);
        if (!record)
            return QStringLiteral("<none>");
        return record->getString(QLatin1String(member), ok);
    }
    int logCount(const char *text) const { return m_log.text().count(QLatin1String(text)); }
};

// A client certificate made here with openssl by a CA the emulator is
// told to trust; its key carries the pass phrase.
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
        Json::Value ca;
        ca["cert_file"] = dir + "ca.pem";
        m_bmc.command("security-client-ca", ca);
        // The managers collection, which the connection test reads.
        Json::Value managers;
        managers["path"] = "/redfish/v1/Managers";
        managers["value"]["Members"][0]["@odata.id"] = "/redfish/v1/Managers/1";
        m_bmc.command("resource-put", managers);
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
    static QByteArray recordText()
    {
        QFile f(QString::fromLatin1(kRecord));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(CertificateRowsTest, TrustedCertificateIsTestedAndStored)
{
    const auto run = addCertificate("client");
    EXPECT_EQ(run.first, 0) << run.second;
    EXPECT_NE(run.second.find("Successfully connected to Oxa"), std::string::npos) << run.second;
    EXPECT_EQ(stored("certificatepath"), QStringLiteral("/opt/kiv/vital/certs/client.pem"));
    EXPECT_EQ(stored("privatekeypath"), QStringLiteral("/opt/kiv/vital/certs/client.key"));
    // The pass phrase is kept, encrypted.
    EXPECT_FALSE(stored("privatekeypassword").isEmpty());
    EXPECT_NE(stored("privatekeypassword"), QLatin1String(kKeyPassphrase));
    EXPECT_FALSE(recordText().contains(kKeyPassphrase));
    EXPECT_EQ(modeOf(kRecord), 0600u);
    EXPECT_EQ(run.second.find(kKeyPassphrase), std::string::npos);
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
