// The executor base without a BMC: the console and log output of
// displayMessage and the default slots.
#include "frameworktestsupport.h"
#include "logcapture.h"

#include "global.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using frameworktest::levelOf;
using frameworktest::ProbeExecutor;

// One row of the table: constructor flags and call arguments first, then the two results they must
// give. Either quiet flag alone is enough to empty printed, while level follows the severity
// whatever the quiet flags say.
struct DisplayCase {
    int severity;
    bool quiet;
    bool secondQuiet;
    bool simplify;
    bool newline;
    const char *printed; // standard output
    const char *level;   // "" when nothing is logged
};

TEST(CommandExecutorTest, DisplayMessagePrintsUnlessQuietAndLogsBySeverity)
{
    const char *text = "  Staging   the\tbaseline \n";
    // Severities 3 and -1 still print but expect no log line. With simplify the inner runs of
    // blanks shrink to one space and the ends are trimmed; without it the text keeps its own
    // newline, so newline adds a second one, as in the last row.
    const DisplayCase cases[] = {
        {0, false, false, false, false, "  Staging   the\tbaseline \n", "[INFO]"},
        {0, false, false, true, false, "Staging the baseline", "[INFO]"},
        {0, false, false, true, true, "Staging the baseline\n", "[INFO]"},
        {1, false, false, true, true, "Staging the baseline\n", "[ERROR]"},
        {2, false, false, true, false, "Staging the baseline", "[WARN]"},
        {1, true, false, true, true, "", "[ERROR]"},
        {2, false, true, true, true, "", "[WARN]"},
        {0, true, true, false, true, "", "[INFO]"},
        {3, false, false, true, true, "Staging the baseline\n", ""},
        {3, true, false, true, true, "", ""},
        {-1, false, false, false, true, "  Staging   the\tbaseline \n\n", ""},
    };
    for (const DisplayCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "severity " << c.severity << " quiet " << c.quiet << c.secondQuiet
                     << " simplify " << c.simplify << " newline " << c.newline);
        LogCapture log;
        ProbeExecutor executor(c.quiet, c.secondQuiet, nullptr);
        testing::internal::CaptureStdout();
        executor.displayMessage(QString::fromUtf8(text), c.simplify, c.newline, c.severity, 0);
        // Flushed while the capture is active, so text still buffered by stdio is in the captured
        // output.
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        // The unsimplified text is looked up by the part in front of its tab.
        const QString logged =
            c.simplify ? QStringLiteral("Staging the baseline") : QStringLiteral("Staging   the");
        EXPECT_EQ(levelOf(log.text(), logged), QLatin1String(c.level));
    }
}

// The quiet flag keeps both texts off the console; the log levels must follow the severity
// although the last argument is the same.
TEST(CommandExecutorTest, DisplayMessageAuditKindOnlyForInformation)
{
    LogCapture log;
    ProbeExecutor executor(true, false, nullptr);
    executor.displayMessage(QStringLiteral("informed"), false, true, 0, 7);
    executor.displayMessage(QStringLiteral("failed"), false, true, 1, 7);
    const QString text = log.text();
    EXPECT_EQ(levelOf(text, QStringLiteral("informed")), "[INFO]");
    EXPECT_EQ(levelOf(text, QStringLiteral("failed")), "[ERROR]");
}

// Severity 1 with newline set would log and print for a real text, so a null string must stop
// both.
TEST(CommandExecutorTest, EmptyTextDoesNothing)
{
    LogCapture log;
    const QString before = log.text();
    ProbeExecutor executor(false, false, nullptr);
    testing::internal::CaptureStdout();
    executor.displayMessage(QString(), true, true, 1, 7);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.text(), before);
}

TEST(CommandExecutorTest, DefaultSlots)
{
    ProbeExecutor executor(false, false, nullptr);
    CCommandExecutor &base = executor;
    EXPECT_EQ(base.performHostPowerOff(), 1);
    EXPECT_FALSE(base.isActivationAllowed());
    base.setActivationAllowed(true);
    EXPECT_FALSE(base.isActivationAllowed());
    base.setResetServerTask(true);
    base.setParameterList(HIntentList());
    // A normal return would skip the handler and pass unnoticed, hence the explicit failure after
    // the call.
    try {
        base.isCommandAllowed();
        ADD_FAILURE() << "isCommandAllowed did not throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "isCommandAllowed() is not implemented");
    }
}

} // namespace
