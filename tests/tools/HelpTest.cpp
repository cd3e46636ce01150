// Every command answers --help on standard output with status 0; a bad
// command line gives status 2 and a pointer to the help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace {

TEST(ToolCommandLine, HelpOnEveryCommand) {
    ToolSandbox box;
    const std::vector<std::vector<std::string>> helps = {
        {"--help"},          {"status", "--help"},      {"list", "--help"},      {"get", "--help"},
        {"set", "--help"},   {"check-config", "--help"}, {"test-report", "-h"},  {"credentials", "--help"},
        {"key", "--help"},   {"key", "generate", "--help"},
    };
    for (const std::vector<std::string>& args : helps) {
        SCOPED_TRACE(args[0]);
        ToolResult r = RunTool(args);
        EXPECT_EQ(0, r.status);
        const std::string usage = "Usage: qmxsmctl" + (args.size() > 1 ? " " + args[0] : std::string());
        EXPECT_TRUE(Contains(r.out, usage)) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    ToolResult top = RunTool({"--help"});
    for (const char* command : {"status", "list", "get", "set", "check-config", "test-report", "credentials", "key"})
        EXPECT_TRUE(Contains(top.out, std::string("\n  ") + command + " ")) << command;
    // check-config checks the collector settings too, not only the definition file.
    EXPECT_TRUE(Contains(top.out, "check the target-event definition file and the collector settings")) << top.out;
    // set --help documents every value with its range.
    ToolResult set = RunTool({"set", "--help"});
    EXPECT_TRUE(Contains(set.out, "MonitorInterval        10 to 4294967; default 30")) << set.out;
    EXPECT_TRUE(Contains(set.out, "Trace.FilePath")) << set.out;
}

TEST(ToolCommandLine, BadCommandLinesExitWithTwo) {
    ToolSandbox box;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"status", "extra"}, {"list", "--all"}, {"get", "--x", "LogLevel"}}) {
        ToolResult r = RunTool(args);
        EXPECT_EQ(2, r.status) << (args.empty() ? "(none)" : args[0]);
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_TRUE(RunTool({"frobnicate"}).has("Try 'qmxsmctl --help'."));
}

}  // namespace
