// qmxsmctl: operator tool of the daemon. It links the daemon's units, so the
// files it writes are read back by the very code the daemon runs.
#include <cstdio>
#include <cstring>
#include <string>

#include "ToolCommand.h"
#include "ToolUtil.h"

namespace {

// Both the help listing and the dispatch in main walk this table, so a new command needs only an
// entry here, and the order here is the order shown in the help.
const ToolCommand* const kCommands[] = {
    &g_commandStatus,      &g_commandList,       &g_commandGet,         &g_commandSet,
    &g_commandCheckConfig, &g_commandTestReport, &g_commandCredentials, &g_commandKey,
    &g_commandController,  &g_commandCycle,
};

void Help(FILE* out) {
    std::fprintf(out,
                 "Usage: %s COMMAND [ARGS...]\n"
                 "       %s COMMAND --help\n"
                 "\n"
                 "Commands:\n",
                 kToolName, kToolName);
    // Names are padded to 12 columns; a longer one is not cut but pushes its summary out of line.
    for (const ToolCommand* command : kCommands) std::fprintf(out, "  %-12s %s\n", command->name, command->summary);
    std::fprintf(out,
                 "\n"
                 "Files are taken below $QMXSMSRV_ROOT when it is set; the installation\n"
                 "directory is $QmxDir when set, else /opt/veq/halvorn.\n"
                 "\n"
                 "Exit status: 0 success, 1 failure, 2 usage error ('status', 'cycle': 3 not running).\n");
}

}  // namespace

int main(int argc, char** argv) {
    // This must come before argv[1] is used, since with argc 1 that pointer is null.
    if (argc < 2) {
        Help(stderr);
        return kExitUsage;
    }
    if (IsHelpOption(argv[1])) {
        Help(stdout);
        return kExitOk;
    }
    // Names must match exactly, case included. The command sees its own name as argv[0]: with NAME
    // and one argument, argc 3 becomes 2.
    for (const ToolCommand* command : kCommands)
        if (std::strcmp(argv[1], command->name) == 0) return command->run(argc - 1, argv + 1);
    return ToolUsageError("", std::string("unknown command '") + argv[1] + "'");
}
