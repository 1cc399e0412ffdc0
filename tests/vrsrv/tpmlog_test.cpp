/*
 * Checks the text that TPMLog writes by sending messages to a captured debug log and comparing the
 * lines that come out. A helper cuts away the banner and the time stamps, which leaves text that
 * is the same on each run. The tests cover the line format, filtering by level, logging with no
 * log set up, and the context's hold on its strings.
 */
#include "testsupport.h"
#include "vrsrv/tpmlog.h"

#include <gtest/gtest.h>

#include <string>

namespace {
// The text of the log after the banner's last line and the time stamp.
std::string lines(const std::string &log)
{
    std::string out;
    // The search runs from the end, so it finds the last ruler of 79 dashes, the one that closes
    // the banner. The + 2 below steps over its newline and one more character.
    size_t pos = log.rfind(std::string(79, '-'));
    pos = log.find('\n', pos) + 2;
    while (pos < log.size()) {
        const size_t end = log.find('\n', pos);
        // The first 24 characters of each line are the stamp and are dropped. This relies on each
        // line being at least that long and ending in a newline.
        out += log.substr(pos + 24, end - pos - 24) + "\n";
        pos = end + 1;
    }
    return out;
}
} // namespace

TEST(TPMLog, LineFormat)
{
    const struct {
        // Only the last four characters of the id are logged, after a fixed "XX": "12345" gives
        // "XX2345". Shorter ids appear whole, and an empty one leaves just "XX".
        const char *id;
        // A kind outside the known ones, such as 5 in the last row, is logged as an InfoMessage.
        int32_t kind;
        const char *expected;
    } cases[] = {
        {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", TPMLOG_INFO,
         "TPMLOG TPMUtility::ReadRecord : hostAppId:\"XX3301\", InfoMessage:\"msg\""},
        {"ABCD", TPMLOG_WARN,
         "TPMLOG TPMUtility::ReadRecord : hostAppId:\"XXABCD\", WarnMessage:\"msg\""},
        {"AB", TPMLOG_ERROR,
         "TPMLOG TPMUtility::ReadRecord : hostAppId:\"XXAB\", ErrorMessage:\"msg\""},
        {"", TPMLOG_INFO, "TPMLOG TPMUtility::ReadRecord : hostAppId:\"XX\", InfoMessage:\"msg\""},
        {"12345", 5, "TPMLOG TPMUtility::ReadRecord : hostAppId:\"XX2345\", InfoMessage:\"msg\""},
    };
    vrsrvtest::DebugLogCapture capture;
    std::string expected;
    for (const auto &c : cases) {
        TPMLogContext context(vrsrv::String(c.id), vrsrv::String("TPMUtility"),
                              vrsrv::String("ReadRecord"));
        TPMLog(context, TPMLogMessage{c.kind, vrsrv::String("msg")});
        expected += std::string(c.expected) + "\n";
    }
    EXPECT_EQ(lines(capture.text()), expected);
}

TEST(TPMLog, LevelsFilterAndOffIsSilent)
{
    {
        // Level "W" lets warnings and errors through and drops the info line. The inner block ends
        // the capture, so the calls after it run without a configured log.
        vrsrvtest::DebugLogCapture capture("W");
        TPMLogContext context(vrsrv::String("id-0001"), vrsrv::String("VNIC"),
                              vrsrv::String("Exists"));
        TPMLog(context, TPMLOG_INFO, "info");
        TPMLog(context, TPMLOG_WARN, "warn");
        TPMLog(context, TPMLOG_ERROR, "error");
        EXPECT_EQ(lines(capture.text()),
                  "TPMLOG VNIC::Exists : hostAppId:\"XX0001\", WarnMessage:\"warn\"\n"
                  "TPMLOG VNIC::Exists : hostAppId:\"XX0001\", ErrorMessage:\"error\"\n");
    }
    // Unconfigured: nothing is written and nothing fails.
    TPMLogContext context(vrsrv::String("x"), vrsrv::String("UTIL"), vrsrv::String("Detect"));
    TPMLog(context, TPMLOG_ERROR, "nowhere");
    // A null message has to be accepted as well.
    TPMLog(context, TPMLOG_ERROR, nullptr);
}

TEST(TPMLog, ContextOwnsItsCopies)
{
    vrsrvtest::DebugLogCapture capture;
    char id[] = "AAAA-1234";
    TPMLogContext context(vrsrv::String(id), vrsrv::String("AppTokenFixedBlob"),
                          vrsrv::String("Parse"));
    // This turns "AAAA-1234" into "AAAA-X234". A context that still pointed at the caller's buffer
    // would log "XXX234" instead of "XX1234".
    id[5] = 'X'; // the caller's buffer changes afterwards
    TPMLog(context, TPMLOG_INFO, "ok");
    EXPECT_NE(capture.text().find("hostAppId:\"XX1234\""), std::string::npos);
}
