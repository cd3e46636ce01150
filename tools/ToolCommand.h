// Command table of qmxsmctl. A command group is one source file that defines
// a ToolCommand; add it to kCommands in qmxsmctl.cpp.
#pragma once

#include <cstdio>

struct ToolCommand {
    const char* name;
    const char* summary;  // one line for the overview
    // argv[0] is the command name; returns the process exit status.
    int (*run)(int argc, char** argv);
    void (*help)(FILE* out);
};

// Exit statuses shared by all commands.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the operation failed
constexpr int kExitUsage = 2;    // bad command line

extern const ToolCommand g_commandStatus;
extern const ToolCommand g_commandList;
extern const ToolCommand g_commandGet;
extern const ToolCommand g_commandSet;
extern const ToolCommand g_commandCheckConfig;
extern const ToolCommand g_commandTestReport;
extern const ToolCommand g_commandCredentials;
extern const ToolCommand g_commandKey;
extern const ToolCommand g_commandController;
extern const ToolCommand g_commandCycle;
