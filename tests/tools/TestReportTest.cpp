// qmxsmctl test-report: one report through the real libsorrel.so, checked in
// the delivery log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own sandbox
// and the line counts below start from an empty delivery log.
class TestReport : public ::testing::Test {
protected:
    std::vector<std::string> logLines() const { return box.lines("/opt/veq/halvorn/log/indications.log"); }
    ToolSandbox box;
};

// Without options the tool has to pick ID, source and text itself. The line count is an ASSERT
// because lines[0] would be out of range on an empty log.
TEST_F(TestReport, DefaultReportReachesTheDeliveryLog) {
    ToolResult r = RunTool({"test-report"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(Contains(lines[0], "\"source\":\"QMXCommonService\",\"event_id\":\"0x400023FF\",\"event_type\":4,"
                                   "\"num_strings\":2,\"strings\":[\"QMXsmsrv test report from qmxsmctl\",\"\""))
        << lines[0];
    EXPECT_TRUE(r.has("Sent 0x400023FF (information) from QMXCommonService through " + box.qmxDir() +
                      "/lib/libsorrel.so")) << r.out;
    EXPECT_TRUE(r.has("Delivered: a line was appended to " + box.indicationsLog())) << r.out;
    EXPECT_FALSE(box.exists("/opt/veq/halvorn/log/qmxsmflw.log")) << "the flow log was written";
}

// Unlike the default 0x400023FF, logged as type 4 (information), 0xC0000578 has to come out as
// type 1 (error). The quotes in the message check that the log line escapes them.
TEST_F(TestReport, OptionsChooseIDSourceAndMessage) {
    // A past-report ID carries the message as its second string.
    ToolResult r = RunTool({"test-report", "--event-id", "0xC0000578", "--source=service", "--message", "hello \"x\""});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::vector<std::string> lines = logLines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(Contains(lines[0], "\"source\":\"QMXSystemManagementService\",\"event_id\":\"0xC0000578\","
                                   "\"event_type\":1,\"num_strings\":5,\"strings\":[\"\",\"hello \\\"x\\\"\""))
        << lines[0];
    EXPECT_TRUE(r.has("Sent 0xC0000578 (error)")) << r.out;
}

// Status 2 stands for refused arguments, status 1 for a report that was tried and failed. The
// steps build on each other: the log has to be read as empty before its directory is replaced by a
// file.
TEST_F(TestReport, FailuresAndUsageErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // 0x100000000 is 0xFFFFFFFF + 1, the first value that no longer fits in 32 bits.
    const std::vector<Case> cases = {
        {"event ID 0", {"test-report", "--event-id", "0"}, 2, "nonzero 32-bit number"},
        {"event ID too large", {"test-report", "--event-id=0x100000000"}, 2, "nonzero 32-bit number"},
        {"unknown source", {"test-report", "--source", "agent"}, 2, "'common' or 'service'"},
        {"empty message", {"test-report", "--message", ""}, 2, "--message takes a text"},
        {"option without value", {"test-report", "--message"}, 2, "needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = RunTool(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_TRUE(r.has(c.message)) << r.err;
    }
    EXPECT_TRUE(logLines().empty()) << "a refused command sent a report";

    // The library cannot write its line: the log directory is a file.
    RemoveTree(box.qmxDir() + "/log");
    box.writeFile("/opt/veq/halvorn/log", "not a directory");
    ToolResult r = RunTool({"test-report"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.has("no line of this report appeared in " + box.indicationsLog())) << r.err;

    ::unlink((box.qmxDir() + "/lib/libsorrel.so").c_str());
    // The log directory is still a file here, so status 1 alone would not tell the two failures
    // apart; the message does.
    r = RunTool({"test-report"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.has("cannot load " + box.qmxDir() + "/lib/libsorrel.so")) << r.err;
}

// The second installation holds just a log directory and a copy of the library. The report has to
// land there, and the sandbox's own log has to stay empty.
TEST_F(TestReport, QmxDirChoosesTheInstallation) {
    const std::string other = box.path("/other");
    MakeDirs(other + "/log");
    WriteWholeFile(other + "/lib/libsorrel.so", ReadWholeFile(box.qmxDir() + "/lib/libsorrel.so"), 0755);
    ::setenv("QmxDir", other.c_str(), 1);
    ToolResult r = RunTool({"test-report"});
    ::unsetenv("QmxDir");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Contains(ReadWholeFile(other + "/log/indications.log"), "\"event_id\":\"0x400023FF\""));
    EXPECT_TRUE(logLines().empty());
}

}  // namespace
