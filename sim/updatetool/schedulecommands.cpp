// The BMC account is KIV_REST_USER with KIV_REST_PASSWORD; without a user
// the stored credentials, as the agent starts.
#include "schedulecommands.h"

#include "app/schedule/schedulecommandexecutor.h"
#include "rest/kivmetadatainterface.h"
#include "standins.h"
#include "updatetoolagent.h"

#include <cstdio>

namespace {

// A whole number in [low, high] from the word, or false.
bool number(const QString &word, int low, int high, int &value)
{
    // value is overwritten even on failure: "abc" leaves 0 and "9" leaves 9 against a limit of 8.
    // The caller then returns -1, so such a value is not used.
    bool ok = false;
    value = word.toInt(&ok);
    return ok && value >= low && value <= high;
}

} // namespace

int runScheduleCommand(const QStringList &words)
{
    int code = 0, runs = 1;
    bool codeGiven = false, runsGiven = false;
    for (int i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        // The bounds test must precede at(i + 1). A missing, repeated or out-of-range value fails
        // the condition and ends in the usage error; "--code 9" and "--runs 0" both return -1.
        if (word == QLatin1String("--code") && !codeGiven && i + 1 < words.size() &&
            number(words.at(i + 1), 1, 8, code)) {
            codeGiven = true;
            ++i;
        } else if (word == QLatin1String("--runs") && !runsGiven && i + 1 < words.size() &&
                   number(words.at(i + 1), 1, 1000, runs)) {
            runsGiven = true;
            ++i;
        } else {
            return -1;
        }
    }

    return UpdateToolAgent::run(
        [&](UpdateToolAgent &agent) {
            CKIVMetaDataInterface &state = agent.state();
            // Overwritten in practice, because runs is at least 1 and the loop executes at least
            // once.
            int result = 1;
            // Without --code the status already in the state is the starting point.
            if (codeGiven)
                (void)state.setScheduleStatus(code);
            for (int run = 0; run < runs; ++run) {
                CScheduleCommandExecutor executor(true, false, &state,
                                                  CCommandExecutorSharedPtr(new CStandinExecutor(
                                                      CStandinExecutor::Stage, &state)),
                                                  CCommandExecutorSharedPtr(new CStandinExecutor(
                                                      CStandinExecutor::Deploy, &state)),
                                                  false);
                result = executor.execute();
                // The code is read after execute(), so it shows the status this run left behind.
                std::printf("result: %d\ncode: %d\n", result, state.getScheduleStatusCode());
                // Flushed per run, so a reader on a pipe sees each result before the next run
                // starts.
                std::fflush(stdout);
            }
            return result;
        },
        false, false);
}
