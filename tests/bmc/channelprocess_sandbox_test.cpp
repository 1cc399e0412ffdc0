// Channels held by separate processes (sim/sandbox --bmc): each gets its
// own node, and a process killed while holding one frees it.
#include "bmccontrol.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn takes the environment as an argument, and this hands the test's own on to the
// holder.
extern char **environ;

using bmctest::BmcControl;

namespace {

// A child running the channel holder, talking over pipes.
class Holder
{
public:
    Holder()
    {
        int in[2], out[2];
        // Close-on-exec keeps one holder's pipe ends out of a holder spawned later; the copies
        // that dup2 puts on 0 and 1 lose the flag and outlive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char *argv[] = {const_cast<char *>(CHANNEL_HOLDER_PATH), nullptr};
        if (posix_spawn(&m_pid, CHANNEL_HOLDER_PATH, &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // A write end left open here would keep fgets in line() waiting after the child has died.
        close(out[1]);
        m_to = fdopen(in[1], "w");
        m_from = fdopen(out[0], "r");
    }
    ~Holder()
    {
        kill();
        if (m_to)
            fclose(m_to);
        if (m_from)
            fclose(m_from);
    }
    // Blocks until the child has written a line. End of file or a failed start gives an empty
    // string.
    std::string line()
    {
        char buffer[128] = {};
        if (!m_from || !fgets(buffer, sizeof buffer, m_from))
            return std::string();
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    void say(const char *text)
    {
        fprintf(m_to, "%s\n", text);
        // A stream on a pipe is fully buffered, so without the flush the text would stay here
        // while the next line() waits for an answer.
        fflush(m_to);
    }
    void kill()
    {
        // The guard matters because ::kill with -1 signals every process the test may reach. Once
        // m_pid is -1 again, the destructor's call does nothing.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    FILE *m_to = nullptr;
    FILE *m_from = nullptr;
};

// "node 3" gives 3; a line of another form, the empty one included, gives -1, which the tests
// reject.
int nodeOf(const std::string &line)
{
    int node = -1;
    return sscanf(line.c_str(), "node %d", &node) == 1 ? node : -1;
}

class ChannelProcesses : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BmcControl::available()) << "run inside sim/sandbox --bmc";
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
    }
    void TearDown() override { EXPECT_TRUE(m_bmc.waitIdle()); }

    BmcControl m_bmc;
};

TEST_F(ChannelProcesses, TwoProcessesEachOpenTheirOwnChannelAtOnce)
{
    Holder first, second;
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(second.pid(), 0);
    const int a = nodeOf(first.line());
    const int b = nodeOf(second.line());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    // Both keep working side by side.
    first.say("ping");
    second.say("ping");
    EXPECT_EQ(first.line(), "ping 0");
    EXPECT_EQ(second.line(), "ping 0");
    for (const Json::Value &open : m_bmc.events(0, "open")) {
        // A failed open held no node, so it says nothing about who owns one.
        if (open["errno"].asInt() != 0)
            continue;
        const int node = open["node"].asInt();
        EXPECT_EQ(open["pid"].asInt(), node == a ? first.pid() : second.pid());
    }
}

TEST_F(ChannelProcesses, AKilledProcessFreesItsNode)
{
    m_bmc.setNodeList({0});
    Holder holder;
    const int node = nodeOf(holder.line());
    ASSERT_EQ(node, 0);
    EXPECT_LT(open(bmctest::nodePath(0).c_str(), O_RDWR | O_CLOEXEC), 0) << "held";
    // Taken before the kill, so that a release logged before the wait begins still counts.
    const uint64_t mark = m_bmc.eventMark();
    holder.kill();
    ASSERT_TRUE(m_bmc.waitEvent("release", 0, mark, 5000));
    // The next process gets the node.
    Holder next;
    EXPECT_EQ(nodeOf(next.line()), 0);
}

} // namespace
