#pragma once

// A child program on a pseudo-terminal, for prompts that read the
// terminal: the test reads what the child wrote (the terminal's echo
// included) and types answers. Every wait has one deadline for the whole
// call. Link with util (forkpty).
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace ptytest {

// Inside a sandbox whose "/dev" holds no usable pseudo-terminal pair, a
// private devpts instance with its own multiplexer (root in a private mount
// namespace only). True when a pair can be opened.
inline bool ensurePtyDevices()
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        close(master);
        close(slave);
        return true;
    }
    if (std::system("mkdir -p /dev/pts && mount -t devpts -o newinstance,ptmxmode=0666,mode=620 "
                    "devpts /dev/pts && touch /dev/ptmx && mount --bind /dev/pts/ptmx /dev/ptmx") !=
        0)
        return false;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return false;
    close(master);
    close(slave);
    return true;
}

class PtyProcess
{
public:
    // environment: "NAME=value" entries; the child gets only those.
    PtyProcess(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &environment)
    {
        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        for (std::string &a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore = environment;
        for (std::string &e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~PtyProcess()
    {
        if (m_pid > 0 && m_status == -1) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            close(m_master);
    }
    PtyProcess(const PtyProcess &) = delete;
    PtyProcess &operator=(const PtyProcess &) = delete;

    bool started() const { return m_pid > 0 && m_master >= 0; }

    // Reads until the output holds needle, the child closed the terminal or
    // timeoutMs passed.
    bool readUntil(const std::string &needle, int timeoutMs)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_output.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !readSome(int(left)))
                break;
        }
        return m_output.find(needle) != std::string::npos;
    }

    // True once the child reads the terminal with its own echo off, so
    // nothing typed is echoed by the terminal driver itself.
    bool waitEchoOff(int timeoutMs)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            struct termios t;
            if (tcgetattr(m_master, &t) == 0 && !(t.c_lflag & ECHO))
                return true;
            readSome(5);
        }
        return false;
    }

    bool type(const std::string &keys)
    {
        return write(m_master, keys.data(), keys.size()) == ssize_t(keys.size());
    }

    // The exit status once the child ended within timeoutMs (its output
    // read to the end), -1 otherwise or after a signal.
    int wait(int timeoutMs)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                while (readSome(50)) {
                }
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
                return m_status < 0 ? -1 : m_status;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            readSome(20);
        }
    }

    const std::string &output() const { return m_output; }

private:
    // False when nothing more can come (the terminal closed or timed out).
    bool readSome(int timeoutMs)
    {
        struct pollfd p = {m_master, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buf[512];
        const ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_output.append(buf, size_t(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_master = -1;
    int m_status = -1;
    std::string m_output;
};

} // namespace ptytest
