#pragma once

// Helpers of the REST adapter's sandbox tests: child processes with
// pipes (kiv-rest, flock), the settings file of those children, and the
// emulator's request log.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace resttest {

// A child program with its standard input and output on pipes.
class Child
{
public:
    Child(const std::vector<std::string> &argv,
          const std::map<std::string, std::string> &environment = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return m_pid; }
    void send(const std::string &line);
    void closeInput();
    // Reads until the output holds the text; false after the time-out.
    bool waitFor(const std::string &text, int timeoutMs);
    const std::string &output() const { return m_output; }
    // Waits for the end (closing the input first); the exit status, -1
    // when killed or still running after the time-out (then killed).
    int finish(int timeoutMs = 60000);
    void kill(int signal);

private:
    bool readSome(int timeoutMs);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_output;
    bool m_reaped = false;
    int m_status = -1;
};

// The kiv-rest program of the build.
std::string restDriver();
// Runs kiv-rest with the arguments to its end; its exit status and output.
int runDriver(const std::vector<std::string> &args, std::string &output,
              const std::map<std::string, std::string> &environment = {});

// Whether another process can take an flock on the file right now.
bool otherProcessCanLock(const std::string &path);

// The sandbox's settings file, with the time scale of the children's
// waits set (their 2,000 ms pauses and the library's probe waits).
void writeChildSettings(int timeScale);

} // namespace resttest
