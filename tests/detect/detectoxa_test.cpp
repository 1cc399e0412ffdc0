// The PCI scan of the BMC detection over trees made by the fixture builder
// in a private directory (the scan's directory seam); the whole detection
// against the emulator runs in detectoxa_sandbox_test.
#include "detectlog.h"
#include "testsupport.h"

#include "vrsrv/detectoxa.h"
#include "vrsrv/httpresponse.h"
#include "vrsrv/tpmlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using detecttest::hasLine;
using detecttest::joined;
using detecttest::utilLines;

// Tests two steps of the detection by themselves: UTIL::DetectOXAUsingPCID over trees in a
// temporary directory, and UTIL::TypeFromServiceRoot over responses filled in by hand, with no BMC
// involved. For the scan, makeTree() builds the functions and scan() runs the step under a log
// capture, returning code, type and log lines together. The response tests set status, headers and
// body directly, so each row can vary one of them. In both steps the type is an in-out argument,
// and the tests watch whether it was written.
const char kHostAppId[] = "0f5e2d8c-3b7a-4c19-a6e4-9d21b0c7f358";

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

// Runs the fixture builder; false when it fails. Options go before the
// directory, functions after it.
bool makeTree(const std::string &dir, const std::vector<std::string> &options,
              const std::vector<std::string> &functions)
{
    // A clean tree is asked for each time because the table test builds all its rows in one
    // directory, where functions of an earlier row would otherwise still be found.
    std::string command = quoted(PCI_TREE_SCRIPT) + " --clean";
    for (const std::string &a : options)
        command += " " + quoted(a);
    command += " " + quoted(dir);
    for (const std::string &f : functions)
        command += " " + quoted(f);
    return vrsrvtest::run(command) == 0;
}

struct Scan {
    int32_t rc;
    int32_t type;
    std::vector<std::string> lines;
};

// Runs the scan on the given directory instead of the system's. The name in the context becomes
// the start of the log lines, which is why they read "DetectOXA I ..." although a helper step is
// called directly.
Scan scan(const std::string &dir, int32_t typeBefore = 0)
{
    vrsrvtest::DebugLogCapture capture("I");
    const TPMLogContext context(vrsrv::String(kHostAppId), vrsrv::String("UTIL"),
                                vrsrv::String("DetectOXA"));
    // The start value is placed in the result itself, so a scan that does not touch the type
    // returns it unchanged.
    Scan s{0, typeBefore, {}};
    s.rc = UTIL::DetectOXAUsingPCID(context, s.type, dir.c_str());
    s.lines = utilLines(capture.text());
    return s;
}

TEST(DetectOXAUsingPCID, TypeByTheFourIdsOfOneFunction)
{
    // A function counts when all four of its ids are in the same list: the first list gives 7, the
    // second 100, and anything else leaves 0. With VendorA, DeviceA, SubsystemChannelA and
    // SubsystemVnic each id is known, yet neither list holds all four, so the row expects 0.
    const struct {
        const char *what;
        std::vector<std::string> options;
        std::vector<std::string> functions;
        int32_t type;
    } cases[] = {
        {"empty tree", {}, {}, 0},
        {"foreign functions only", {"--foreign", "6"}, {}, 0},
        {"first list among foreign functions", {"--foreign", "6"}, {"0000:00:1f.0=vnic"}, 7},
        {"second list", {"--foreign", "2"}, {"0000:00:1f.0=channel"}, 100},
        {"second list, the other vendor and subsystem", {}, {"0000:3b:00.0=channel2"}, 100},
        // The kernel writes lower case; other letter case still matches.
        {"upper-case texts", {}, {"0000:00:1f.0=0x1F7A:0x2C10:0x1F7B:0x07A7"}, 7},
        // Each text is looked up by itself: the lists do not pair ids.
        {"vendor and device ids swapped",
         {},
         {"0000:00:1f.0=DeviceA:VendorA:VendorA:SubsystemVnic"},
         7},
        {"a foreign subsystem device",
         {},
         {"0000:00:1f.0=VendorA:DeviceA:VendorB:ForeignDevice"},
         0},
        {"a foreign vendor", {}, {"0000:00:1f.0=ForeignVendor:DeviceA:VendorA:SubsystemVnic"}, 0},
        // Every id is in one list or the other, but not all four in one.
        {"ids of both lists",
         {},
         {"0000:00:1f.0=VendorA:DeviceA:SubsystemChannelA:SubsystemVnic"},
         0},
        {"not the kernel's form", {}, {"0000:00:1f.0=0x01f7a:0x2c10:0x1f7b:0x07a7"}, 0},
        {"a missing file", {"--foreign", "2"}, {"0000:00:1f.0=VendorA:DeviceA:VendorB:-"}, 0},
        {"a file that cannot be opened", {}, {"0000:00:1f.0=!:DeviceA:VendorB:SubsystemVnic"}, 0},
        // A broken function is skipped, not the end of the scan.
        {"broken first-list function, whole second-list one",
         {"--foreign", "3"},
         {"0000:00:1f.0=VendorA:DeviceA:-:SubsystemVnic",
          "0000:00:1f.1=VendorA:!:VendorB:SubsystemVnic", "0000:3b:00.0=channel"},
         100},
    };
    vrsrvtest::TempDir dir;
    const std::string tree = dir.file("devices");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Fatal on purpose: after a failed build the scan would judge a tree that does not belong
        // to the row.
        ASSERT_TRUE(makeTree(tree, c.options, c.functions));
        const Scan s = scan(tree);
        // The code is 0 in all rows, also for those with missing or unreadable id files: finding
        // nothing is an answer, not an error.
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.type, c.type);
        if (c.type == 0)
            EXPECT_TRUE(
                hasLine(s.lines, "DetectOXA W Error obtaining PCID device information on Linux."))
                << joined(s.lines);
    }
}

TEST(DetectOXAUsingPCID, NamesTheFunctionFound)
{
    vrsrvtest::TempDir dir;
    const std::string tree = dir.file("devices");
    ASSERT_TRUE(makeTree(tree, {"--foreign", "3"}, {"0000:00:1f.0=vnic"}));
    const Scan s = scan(tree);
    EXPECT_EQ(s.type, 7);
    // The whole log is compared, so the three foreign functions must be passed over without a line
    // of their own.
    EXPECT_EQ(joined(s.lines), "DetectOXA I PCI Device 0000:00:1f.0, Detected Oxa type is 7\n");
}

TEST(DetectOXAUsingPCID, EntriesThatAreNoFunctionsAreSkipped)
{
    vrsrvtest::TempDir dir;
    const std::string tree = dir.file("devices");
    ASSERT_TRUE(makeTree(tree, {}, {"0000:3b:00.0=channel"}));
    // A plain file, an empty directory, and id "files" that are directories.
    vrsrvtest::writeFile(tree + "/0000:00:00.0", "0x1f7a\n");
    ASSERT_EQ(::mkdir((tree + "/0000:00:01.0").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/0000:00:02.0").c_str(), 0755), 0);
    // On Linux a directory can be opened for reading and fails only at the read, so this reaches a
    // different error path than a missing file does.
    for (const char *name : {"vendor", "device", "subsystem_vendor", "subsystem_device"})
        ASSERT_EQ(::mkdir((tree + "/0000:00:02.0/" + name).c_str(), 0755), 0);
    const Scan s = scan(tree);
    EXPECT_EQ(s.rc, 0);
    // The one real function must be found whatever order the directory lists its entries in,
    // before or after the three odd ones.
    EXPECT_EQ(s.type, 100);
}

TEST(DetectOXAUsingPCID, UnreadableDirectoryLeavesTheType)
{
    vrsrvtest::TempDir dir;
    for (const std::string &path : {dir.file("absent"), dir.file("a-file")}) {
        SCOPED_TRACE(path);
        // Only the second path is created, as a plain file; the first has to stay absent. Neither
        // can be opened as a directory.
        if (path == dir.file("a-file"))
            vrsrvtest::writeFile(path, "x");
        // The start value 5 must come back both in the type and in the log message, which reports
        // the type as it stood.
        const Scan s = scan(path, 5);
        EXPECT_EQ(s.rc, -1);
        EXPECT_EQ(s.type, 5);
        EXPECT_EQ(joined(s.lines), "DetectOXA E PCI Device directory " + path +
                                       " cannot be opened, return Oxa type is 5\n");
    }
}

// The service root's media type decides before its status and body.
TEST(TypeFromServiceRoot, MediaTypeComesFirst)
{
    // Status 204 shows the order of the checks: with text/plain the result is -3 for the media
    // type, with application/json it is -12 for the status. Letter case and a charset parameter
    // make no difference.
    const struct {
        const char *contentType; // null: no header
        int status;
        int32_t rc;
        int32_t type;
    } cases[] = {
        {"application/json", 200, 0, 7}, {"Application/JSON; charset=utf-8", 200, 0, 7},
        {"text/html", 200, -3, 0},       {nullptr, 200, -3, 0},
        {"text/plain", 204, -3, 0},      {"application/json", 204, -12, 0},
    };
    for (const auto &c : cases) {
        // A null pointer must not be streamed into the trace, so the row without a header gets a
        // word instead.
        SCOPED_TRACE(c.contentType ? c.contentType : "none");
        vrsrv::HttpResponse response;
        response.statusCode = c.status;
        if (c.contentType)
            response.headers.set("Content-Type", c.contentType, true);
        // The body is valid in every row, so a failure can come only from the header or the
        // status.
        response.body.assignCString(R"({"Oem":{"Vrn":{"Moniker":{"PRODGEN":"Oxa7"}}}})");
        vrsrvtest::DebugLogCapture capture("I");
        const TPMLogContext context(vrsrv::String(kHostAppId), vrsrv::String("UTIL"),
                                    vrsrv::String("DetectOXAUsingVNIC"));
        int32_t type = 0;
        EXPECT_EQ(UTIL::TypeFromServiceRoot(context, response, type), c.rc);
        EXPECT_EQ(type, c.type);
        // Code -3 also stands for a body that does not parse, so the message is checked to tell
        // the two apart.
        if (c.rc == -3)
            EXPECT_EQ(joined(utilLines(capture.text())),
                      "DetectOXAUsingVNIC E Response is not JSON Format\n");
    }
}

// A body that is not one bounded JSON value is "Invalid JSON" (-3).
TEST(TypeFromServiceRoot, BodiesThatAreNotJson)
{
    const std::string root = R"({"Oem":{"Vrn":{"Moniker":{"PRODGEN":"Oxa7"}}}})";
    // The strings with a NUL are built with an explicit length, since a plain literal would end at
    // it. A lone 7 is valid JSON without the "Oem" member and so gives -16, not -3. The rows
    // nested 100,000 deep must be refused with an ordinary error instead of exhausting the stack.
    const struct {
        const char *name;
        std::string body;
        int32_t rc;
    } cases[] = {
        {"number then NUL", std::string("7\0", 2), -3},
        {"root then NUL", root + std::string("\0{}", 3), -3},
        {"cut byte-order mark", "\xEF" + root, -3},
        {"whole byte-order mark", "\xEF\xBB\xBF" + root, 0},
        {"nested 100,000 deep", std::string(100000, '[') + std::string(100000, ']'), -3},
        {"nested inside the vendor section",
         R"({"Oem":{"Vrn":{"Moniker":)" + std::string(100000, '{') + "}}}", -3},
        {"a number", "7", -16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vrsrv::HttpResponse response;
        response.statusCode = 200;
        response.headers.set("Content-Type", "application/json", true);
        // Copied by length, so that a NUL and what follows it reach the parser.
        response.body.copyFrom(c.body.data(), uint32_t(c.body.size()));
        vrsrvtest::DebugLogCapture capture("I");
        const TPMLogContext context(vrsrv::String(kHostAppId), vrsrv::String("UTIL"),
                                    vrsrv::String("DetectOXAUsingVNIC"));
        int32_t type = 0;
        EXPECT_EQ(UTIL::TypeFromServiceRoot(context, response, type), c.rc);
        if (c.rc == -3)
            EXPECT_EQ(joined(utilLines(capture.text())),
                      "DetectOXAUsingVNIC E GetJSON failed, Invalid JSON\n");
    }
}

} // namespace
