// qmxsmctl list, get, set: the daemon's registry values by the names it uses.
// Reads and writes go straight to the store, once: the daemon's accessors
// would pause 900 ms on every absent value.
#include <cstring>
#include <string>
#include <vector>

#include "RegistryTable.h"
#include "ServiceProcess.h"
#include "ToolCommand.h"
#include "ToolUtil.h"

namespace {

// The null test comes first because a value without a default has no text to look at. Paths pass
// through QmxRootPath so that the default is shown as a path under the same root the tool works
// with. The empty-string case is for strings such as CheckedTime, whose default "" would otherwise
// leave a gap in the output.
std::string DefaultText(const RegValueInfo& info) {
    if (!info.defaultText) return "none";
    if (info.form == RegForm::Path || info.form == RegForm::PathOrOff) return QmxRootPath(info.defaultText);
    if (info.kind != RegKind::Number && info.defaultText[0] == '\0') return "empty";
    return info.defaultText;
}

// One value as `list` and `get` show it.
std::string Describe(const RegValueInfo& info, const RegRead& read, bool quoteStrings) {
    switch (read.status) {
        case RegRead::Present:
            // A number is shown as stored, and what the daemon makes of it follows only when
            // EffectiveNote has something to say: a stored MonitorInterval of 5 gives "5 (used as
            // 10)", while 30 gives just "30".
            if (info.kind == RegKind::Number) {
                std::string text = std::to_string(read.number);
                std::string note = EffectiveNote(info, read.number);
                return note.empty() ? text : text + " (" + note + ")";
            }
            // With quotes, as in `list`, an empty stored string still shows as "". `get` leaves
            // them off and prints the bare text.
            return quoteStrings ? "\"" + Printable(read.text) + "\"" : Printable(read.text);
        case RegRead::Absent:
            // MonitorInterval gives "(absent, default 30)"; ReadEventNumber has a null default and
            // gives "(absent)".
            return info.defaultText ? "(absent, default " + DefaultText(info) + ")" : "(absent)";
        case RegRead::Unreadable:
            return "(unreadable: " + read.detail + (info.defaultText ? "; default " + DefaultText(info) : "") + ")";
        // For both key states ReadRegValue has already put a complete message in detail, so no
        // default is added. Only `list` gets here with them, since RunGet returns before calling
        // Describe.
        case RegRead::KeyMissing:
        case RegRead::KeyError:
            return "(" + read.detail + ")";
    }
    return std::string();
}

void HelpList(FILE* out) {
    std::fprintf(out,
                 "Usage: %s list\n"
                 "\n"
                 "Shows every registry value the daemon reads or writes, key by key, with its\n"
                 "stored value, or \"(absent, default X)\" when the daemon would use its default.\n"
                 "A stored number that the daemon adjusts is followed by what it uses.\n"
                 "Values marked [state] are the daemon's own state.\n"
                 "\n"
                 "Exit status: 0 shown, 1 a key of the registry is missing, 2 usage error.\n",
                 kToolName);
}

int RunList(int argc, char** argv) {
    // The command takes no arguments besides the help option, so the first argument found decides
    // the result and the body never runs twice.
    for (int i = 1; i < argc; ++i) {
        if (IsHelpOption(argv[i])) {
            HelpList(stdout);
            return kExitOk;
        }
        return ToolUsageError("list", std::string("unexpected argument '") + argv[i] + "'");
    }
    int status = kExitOk;
    // The starting group equals that of the first table row, so comparing groups alone would leave
    // out the first heading. This flag forces it and also suppresses the blank line above it.
    bool first = true;
    RegGroup group = RegGroup::Parameters;
    for (const RegValueInfo& info : RegistryTable()) {
        // A heading is printed whenever the group differs from the previous row's, so the rows of
        // one group must stay together in the table or its heading would appear twice.
        if (first || info.group != group) {
            group = info.group;
            std::printf("%s%s: %s\n", first ? "" : "\n", GroupName(group), GroupKey(group));
            first = false;
        }
        RegRead read = ReadRegValue(info);
        // A key that cannot be opened does not stop the listing: its rows show the problem, the
        // other keys are still read, and the exit status becomes 1. Absent or unreadable values
        // leave the status alone.
        if (read.status == RegRead::KeyMissing || read.status == RegRead::KeyError) status = kExitFailure;
        std::printf("  %-20s %s%s\n", DisplayName(info).c_str(), Describe(info, read, true).c_str(), info.state ? "  [state]" : "");
    }
    return status;
}

void HelpGet(FILE* out) {
    std::fprintf(out,
                 "Usage: %s get NAME\n"
                 "\n"
                 "Prints the stored value of one registry value; \"(absent, default X)\" when it\n"
                 "is not stored (or cannot be read) and the daemon uses its default. NAME is the\n"
                 "value's name as the daemon uses it, in any case; FilePath, Generation and\n"
                 "MaxLogSize exist for the flow log and for the trace: write Log.NAME or\n"
                 "Trace.NAME. '%s list' shows them all.\n"
                 "\n"
                 "Exit status: 0 shown, 1 the value's registry key is missing, 2 usage error.\n",
                 kToolName, kToolName);
}

int RunGet(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (IsHelpOption(argv[i])) {
            HelpGet(stdout);
            return kExitOk;
        }
        // A lone "-" is not taken as an option. It goes on as a NAME and fails in the lookup
        // instead.
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return ToolUsageError("get", std::string("unknown option '") + argv[i] + "'");
        args.push_back(argv[i]);
    }
    if (args.size() != 1) return ToolUsageError("get", args.empty() ? "missing NAME" : "too many arguments");
    std::string error;
    const RegValueInfo* info = FindRegValue(args[0], error);
    if (!info) return ToolUsageError("get", error);
    RegRead read = ReadRegValue(*info);
    // Only a problem with the key itself is an error here. An absent or unreadable value is
    // printed as a normal answer with exit status 0, because the daemon has a defined behaviour
    // for it.
    if (read.status == RegRead::KeyMissing || read.status == RegRead::KeyError) {
        ToolError(read.detail);
        return kExitFailure;
    }
    std::printf("%s\n", Describe(*info, read, false).c_str());
    return kExitOk;
}

std::string RangeText(const RegValueInfo& info) {
    if (info.kind == RegKind::Number) {
        // Switches are picked out before the open-ended test. The results are "0 or 1" for
        // JapaneseMessage, "1 or more" for StallErrorCount and "10 to 4294967" for
        // MonitorInterval.
        if (info.min == 0 && info.max == 1) return "0 or 1";
        if (info.max == 0xFFFFFFFFu) return std::to_string(info.min) + " or more";
        return std::to_string(info.min) + " to " + std::to_string(info.max);
    }
    if (info.form == RegForm::TimeText) return "YYYY-MM-DD hh:mm:ss or empty";
    if (info.form == RegForm::Path) return "absolute path, at most " + std::to_string(info.maxLength) + " bytes";
    if (info.form == RegForm::PathOrOff)
        return "absolute path of at most " + std::to_string(info.maxLength) + " bytes, or empty (off)";
    return "at most " + std::to_string(info.maxLength) + " bytes";
}

void HelpSet(FILE* out) {
    std::fprintf(out,
                 "Usage: %s set [--force] NAME VALUE\n"
                 "\n"
                 "Stores one registry value after checking it the way the daemon reads it: a\n"
                 "value that the daemon would replace or misread is refused, with the reason.\n"
                 "The daemon reads its settings when it starts and at a reload (systemctl\n"
                 "reload QMXsmsrv, or the init script's reload): reload it to apply.\n"
                 "Numbers are decimal or 0x-hexadecimal. The tool never creates a registry\n"
                 "key: the installation does.\n"
                 "\n"
                 "Options:\n"
                 "  --force   also change a value of the daemon's own state ([state] below);\n"
                 "            refused while the service runs, since it rewrites them\n"
                 "\n"
                 "Values (accepted range, default when absent):\n",
                 kToolName);
    // The value list is produced from the table, so a changed range, default or meaning shows up
    // in the help without an edit here.
    for (const RegValueInfo& info : RegistryTable())
        std::fprintf(out, "  %-22s %s; default %s%s\n      %s\n", DisplayName(info).c_str(), RangeText(info).c_str(),
                     DefaultText(info).c_str(), info.state ? " [state]" : "", info.meaning);
    std::fprintf(out,
                 "\n"
                 "Exit status: 0 stored, 1 refused or not written, 2 usage error.\n");
}

// Nothing is written until the arguments, the name, the value and the rules for state values have
// all passed, so every refusal leaves the store as it was.
int RunSet(int argc, char** argv) {
    bool force = false;
    bool optionsDone = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsDone && IsHelpOption(argv[i])) {
            HelpSet(stdout);
            return kExitOk;
        }
        if (!optionsDone && arg == "--force") {
            force = true;
        } else if (!optionsDone && arg == "--") {
            optionsDone = true;
        } else if (!optionsDone && arg.size() > 1 && arg[0] == '-' && args.size() < 1) {
            // A leading dash is refused only while no NAME has been collected. After that, text
            // such as "-5" is kept as the VALUE and judged by ValidateRegValue; "--" before the
            // NAME turns option handling off altogether.
            return ToolUsageError("set", "unknown option '" + arg + "'");
        } else {
            args.push_back(arg);
        }
    }
    if (args.size() != 2)
        return ToolUsageError("set", args.size() < 2 ? "expected NAME and VALUE" : "too many arguments");
    std::string error;
    const RegValueInfo* info = FindRegValue(args[0], error);
    if (!info) return ToolUsageError("set", error);
    const std::string name = DisplayName(*info);

    DWORD number = 0;
    // For a string value number stays 0 and is not used. A bad value is reported here even when
    // --force is missing as well.
    if (!ValidateRegValue(*info, args[1], number, error)) {
        ToolError(error);
        return kExitFailure;
    }
    // Looked up for every value, not just state ones, because the reload hint at the end needs it
    // too.
    ServiceProcess service = FindServiceProcess();
    if (info->state) {
        if (!force) {
            ToolError(name + " is the daemon's own state (" + info->meaning + "); give --force to change it");
            return kExitFailure;
        }
        // --force does not override this: a running daemon would write its own value over the one
        // stored here.
        if (service.running) {
            ToolError("QMXsmsrv is running (pid " + std::to_string(service.pid) + ") and rewrites " + name +
                      "; stop the service first");
            return kExitFailure;
        }
    }
    if (!WriteRegValue(*info, args[1], number, error)) {
        ToolError(error);
        return kExitFailure;
    }
    // The parsed number is printed, not the typed text, so `set MonitorInterval 0x1E` answers
    // "MonitorInterval = 30". The temporary strings behind both c_str() calls live until printf
    // returns.
    std::printf("%s = %s\n", name.c_str(),
                info->kind == RegKind::Number ? std::to_string(number).c_str() : ("\"" + Printable(args[1]) + "\"").c_str());
    // A reload reads every setting again (the flow log's, the detection
    // log's and the trace's included); the state values are the daemon's.
    if (service.running && !info->state)
        std::printf("QMXsmsrv is running (pid %ld); %s applies at its next reload (systemctl reload QMXsmsrv, or "
                    "the init script's reload).\n",
                    service.pid, name.c_str());
    return kExitOk;
}

}  // namespace

// The handlers are local to this file and are reached from outside through the pointers in these
// objects. A const object at namespace scope has external linkage only if an extern declaration of
// it is in view.
const ToolCommand g_commandList = {"list", "show every registry value of the daemon", RunList, HelpList};
const ToolCommand g_commandGet = {"get", "show one registry value", RunGet, HelpGet};
const ToolCommand g_commandSet = {"set", "change one registry value, checked as the daemon reads it", RunSet,
                                  HelpSet};
