#pragma once

// What the credential-command tests on the channel road share: the record
// and certificate paths, a pseudo-terminal runner that answers the
// prompts, and a fixture over the real state interface and adapter.

#include "stateinterfacefixture.h"

#include "global.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace credtest {

using namespace nstest;
using namespace statetest;

inline constexpr char kRecord[] = "/opt/kiv/6_7_0_0/CKIVOxaDetails.json";
inline constexpr char kCertificate[] = "/opt/kiv/vital/client.pem";
inline constexpr char kPrivateKey[] = "/opt/kiv/vital/client.key";
inline constexpr char kKeyPassphrase[] = "Key-Pp-4d2a-never-logged";

inline mode_t modeOf(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs the call in a child on a pseudo-terminal, typing each answer once
// the output shows its prompt: the exit status (the call's result, -1 on a
// time-out) and everything the terminal showed.
inline std::pair<int, std::string>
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

inline void writeFile(const char *path, const char *text)
{
    QDir().mkpath(QFileInfo(QString::fromLatin1(path)).path());
    QFile file{QString::fromLatin1(path)};
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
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
    static QByteArray recordText()
    {
        QFile f(QString::fromLatin1(kRecord));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    int logCount(const char *text) const { return m_log.text().count(QLatin1String(text)); }
};

} // namespace credtest
