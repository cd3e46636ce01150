// qmxsmctl list, get and set against the registry store of a sandbox root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace {

// Gives a test its own sandbox and with it its own registry store. The tests put values in through
// the box, run a command, and then look at its output or read the store back, so both directions
// are checked without trusting the tool's own report.
class RegistryCommands : public ::testing::Test {
protected:
    ToolSandbox box;
};

// The line of `name` in the output of list.
std::string ListLine(const std::string& out, const std::string& name) {
    // The line break, the two blanks and the blank after the name make this match a whole name at
    // the start of an entry. "FilePath" does not match the entry of "Log.FilePath".
    size_t at = out.find("\n  " + name + " ");
    // An absent entry gives an empty string, which the callers see as a failed Contains or as a
    // missing name.
    if (at == std::string::npos) return std::string();
    // The search starts behind the line break that was just matched, otherwise it would find that
    // one again.
    size_t end = out.find('\n', at + 1);
    // Leaves out both line breaks: with at = 10 and end = 40 it takes 29 characters, positions 11
    // to 39. On a last line without a break, substr stops at the end of the text.
    return out.substr(at + 1, end - at - 1);
}

// The stored values stand for the ways in which a value and its use can differ: raised to a
// minimum, lowered to a maximum, replaced by the default, not readable as a number, or too long.
// List has to show them and still end with status 0.
TEST_F(RegistryCommands, ListShowsStoredAbsentAdjustedAndUnreadableValues) {
    box.setNumber(Sandbox::kParameters, "MonitorInterval", 5);
    // Zero is not raised to a minimum as the interval of 5 is: the output says that the default of
    // 100 is used instead.
    box.setNumber(Sandbox::kParameters, "StallErrorCount", 0);
    box.setValue(Sandbox::kParameters, "LoginWaitTime", "ten minutes");
    box.setValue(Sandbox::kParameters, "CheckedTime", "2021-03-05 00:00:00");
    box.setNumber(Sandbox::kLogKey, "LogLevel", 9);
    // One byte more than the 127 named in the expected message, so this is the shortest text that
    // is too long.
    box.setValue(Sandbox::kParameters, "ReadCreated", std::string(128, 'x'));

    ToolResult r = RunTool({"list"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Contains(ListLine(r.out, "MonitorInterval"), "5 (used as 10)")) << r.out;
    EXPECT_TRUE(Contains(ListLine(r.out, "StallErrorCount"), "0 (used as the default 100)")) << r.out;
    EXPECT_TRUE(Contains(ListLine(r.out, "LoginWaitTime"), "(unreadable: not a number that fits 32 bits; default 600)"))
        << r.out;
    EXPECT_TRUE(Contains(ListLine(r.out, "CheckedTime"), "\"2021-03-05 00:00:00\"  [state]")) << r.out;
    EXPECT_TRUE(Contains(ListLine(r.out, "ReadCreated"), "longer than the 127 bytes")) << r.out;
    EXPECT_TRUE(Contains(ListLine(r.out, "LogLevel"), "9 (used as 5)")) << r.out;
    // From here on the values were not stored above, so the entries have to name the default that
    // applies in their place.
    EXPECT_TRUE(Contains(ListLine(r.out, "JapaneseMessage"), "(absent, default 0)")) << r.out;
    EXPECT_TRUE(Contains(ListLine(r.out, "Log.FilePath"),
                         "(absent, default " + box.qmxDir() + "/log/qmxsmflw.log)"))
        << r.out;
    EXPECT_TRUE(Contains(ListLine(r.out, "Detail"), "(absent, default 0)")) << r.out;
    // The default directory is expected below the sandbox root, so the tool has to apply the root
    // to defaults as well as to stored paths.
    EXPECT_TRUE(Contains(ListLine(r.out, "MetricsDirectory"),
                         "(absent, default " + box.root() + "/var/lib/prometheus/node-exporter)"))
        << r.out;
    // Every value of the three keys is listed.
    for (const char* name : {"RecommendedAction", "ServiceStart", "ReadEventNumber", "ReadUpdated", "ReadEventClass",
                             "ReadEventCode", "ReadRepaired", "NumberOfBackup", "MaxDatSize", "StallErrorReport",
                             "StallErrorSupport", "StallWaitTime", "LoginErrorCount", "LoginErrorReport",
                             "LoginErrorSupport", "Log.Generation", "Log.MaxLogSize", "Trace.FilePath",
                             "Trace.MaxLogSize", "Trace.Generation"})
        EXPECT_FALSE(ListLine(r.out, name).empty()) << name << " missing from:\n" << r.out;
}

TEST_F(RegistryCommands, GetTakesTheDaemonsNamesInAnyCase) {
    // The stored text ends with a line break of its own. The output is still expected to have
    // exactly one, so get must not add a second.
    box.setValue(Sandbox::kParameters, "MonitorInterval", "60\n");
    box.setValue(Sandbox::kInternalKey, "FilePath", "/var/log/qmx.trace");

    ToolResult r = RunTool({"get", "monitorINTERVAL"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("60\n", r.out);
    r = RunTool({"get", "trace.filepath"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("/var/log/qmx.trace\n", r.out);
    // An absent value is an answer, not an error: the status is 0 and the default is shown.
    r = RunTool({"get", "LoginErrorSupport"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("(absent, default 0)\n", r.out);

    // Only the trace path is stored here, yet the short name is refused. Ambiguity is decided by
    // the known names, not by what the store happens to hold.
    r = RunTool({"get", "FilePath"});
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(r.has("ambiguous: use Log.FilePath or Trace.FilePath")) << r.err;
    r = RunTool({"get", "PollInterval"});
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(r.has("unknown registry value 'PollInterval'")) << r.err;
    EXPECT_EQ(2, RunTool({"get"}).status);
}

// One run of set and its effect on one value of the store. A refused case names the value that
// must stay as it was.
struct SetCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Key and value name are those of the store and can differ from the name on the command line:
    // "Log.MaxLogSize" is the value "MaxLogSize" under kLogKey.
    const char* key;
    const char* value;   // value name in the store
    const char* stored;  // content afterwards; null: unchanged
    const char* message;
};

// Set refuses a number that would be adjusted when read, such as an interval of 9, with status 1
// instead of storing it. A command line that cannot be understood, such as an ambiguous name or a
// missing value, gives status 2.
TEST_F(RegistryCommands, SetStoresWhatTheDaemonTakesAndRefusesTheRest) {
    // A slash and 501 letters make 502 bytes, the longest path accepted; the case with "q" added
    // has 503. The string is a named variable because the table keeps a pointer to its characters,
    // which has to stay valid through the loop.
    const std::string longPath = "/" + std::string(501, 'p');
    // The cases share one store, so their order matters for what is there beforehand. Hex input is
    // stored in decimal, 0x3c as 60, and 4294968 is one more than the largest interval that the
    // help of set names.
    const std::vector<SetCase> cases = {
        {"interval", {"set", "MonitorInterval", "60"}, 0, Sandbox::kParameters, "MonitorInterval", "60", "= 60"},
        {"interval in hex", {"set", "MonitorInterval", "0x3c"}, 0, Sandbox::kParameters, "MonitorInterval", "60", ""},
        {"interval clamped by the daemon", {"set", "MonitorInterval", "9"}, 1, Sandbox::kParameters,
         "MonitorInterval", nullptr, "reads a value below 10 as 10"},
        {"interval overflowing the cycle", {"set", "MonitorInterval", "4294968"}, 1, Sandbox::kParameters,
         "MonitorInterval", nullptr, "would not fit 32 bits"},
        {"number beyond 32 bits", {"set", "StallWaitTime", "4294967296"}, 1, Sandbox::kParameters, "StallWaitTime",
         nullptr, "takes a number from 0 to 4294967295"},
        {"negative number", {"set", "StallWaitTime", "-1"}, 1, Sandbox::kParameters, "StallWaitTime", nullptr,
         "takes a number"},
        {"number with a blank", {"set", "StallWaitTime", "60 "}, 1, Sandbox::kParameters, "StallWaitTime", nullptr,
         "takes a number"},
        {"Japanese flag 2", {"set", "JapaneseMessage", "2"}, 1, Sandbox::kParameters, "JapaneseMessage", nullptr,
         "any value other than 1 as 0"},
        {"Japanese flag 1", {"set", "japanesemessage", "1"}, 0, Sandbox::kParameters, "JapaneseMessage", "1", ""},
        {"log level 6", {"set", "LogLevel", "6"}, 1, Sandbox::kLogKey, "LogLevel", nullptr, "above 5 as 5"},
        {"flow-log size below 1024", {"set", "Log.MaxLogSize", "1023"}, 1, Sandbox::kLogKey, "MaxLogSize", nullptr,
         "below 1024 as 1024"},
        {"flow-log size 1024", {"set", "Log.MaxLogSize", "1024"}, 0, Sandbox::kLogKey, "MaxLogSize", "1024", ""},
        {"detection-log size below 1024", {"set", "MaxDatSize", "100"}, 1, Sandbox::kParameters, "MaxDatSize",
         nullptr, "below 1024"},
        {"stall count 0", {"set", "StallErrorCount", "0"}, 1, Sandbox::kParameters, "StallErrorCount", nullptr,
         "reads 0 as the default 100"},
        {"login count 0", {"set", "LoginErrorCount", "0"}, 1, Sandbox::kParameters, "LoginErrorCount", nullptr,
         "reads 0 as the default 100"},
        {"trace generations above 99", {"set", "Trace.Generation", "100"}, 1, Sandbox::kInternalKey, "Generation",
         nullptr, "above 99 as 99"},
        {"ambiguous name", {"set", "Generation", "3"}, 2, Sandbox::kLogKey, "Generation", nullptr, "ambiguous"},
        {"state without --force", {"set", "CheckedTime", "2021-01-01 00:00:00"}, 1, Sandbox::kParameters,
         "CheckedTime", nullptr, "give --force"},
        {"state with --force", {"set", "--force", "CheckedTime", "2021-01-01 00:00:00"}, 0, Sandbox::kParameters,
         "CheckedTime", "2021-01-01 00:00:00", ""},
        {"time text of the wrong form", {"set", "CheckedTime", "2021-01-01T00:00:00", "--force"}, 1,
         Sandbox::kParameters, "CheckedTime", nullptr, "YYYY-MM-DD hh:mm:ss"},
        {"class beyond 16 bits", {"set", "--force", "ReadEventClass", "65536"}, 1, Sandbox::kParameters,
         "ReadEventClass", nullptr, "keeps only 16 bits"},
        {"relative flow-log path", {"set", "Log.FilePath", "log/flow.log"}, 1, Sandbox::kLogKey, "FilePath", nullptr,
         "must be absolute"},
        {"expandable flow-log path", {"set", "Log.FilePath", "%QmxDir%/log/flow.log"}, 0, Sandbox::kLogKey,
         "FilePath", "%QmxDir%/log/flow.log", ""},
        {"trace path of 502 bytes", {"set", "Trace.FilePath", longPath}, 0, Sandbox::kInternalKey, "FilePath",
         longPath.c_str(), ""},
        {"trace path of 503 bytes", {"set", "Trace.FilePath", longPath + "q"}, 1, Sandbox::kInternalKey, "FilePath",
         nullptr, "at most 502"},
        {"metrics off", {"set", "MetricsDirectory", ""}, 0, Sandbox::kParameters, "MetricsDirectory", "", ""},
        {"metrics directory", {"set", "MetricsDirectory", "/srv/metrics"}, 0, Sandbox::kParameters,
         "MetricsDirectory", "/srv/metrics", ""},
        {"relative metrics directory", {"set", "MetricsDirectory", "metrics"}, 1, Sandbox::kParameters,
         "MetricsDirectory", nullptr, "must be absolute"},
        {"missing value", {"set", "MonitorInterval"}, 2, Sandbox::kParameters, "MonitorInterval", nullptr,
         "expected NAME and VALUE"},
        {"unknown option", {"set", "--hard", "MonitorInterval", "60"}, 2, Sandbox::kParameters, "MonitorInterval",
         nullptr, "unknown option"},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool existed = false;
        // Read before the run because earlier cases may have stored something: when the interval 9
        // is refused, the value is still the 60 of the cases before it and not absent.
        const std::string before = box.value(c.key, c.value, &existed);
        ToolResult r = RunTool(c.args);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_TRUE(r.has(c.message)) << r.out << r.err;
        bool exists = false;
        const std::string after = box.value(c.key, c.value, &exists);
        if (c.stored) {
            EXPECT_EQ(c.stored, after);
        } else {
            // Existence is compared besides the content, so a refused value that was absent must
            // not turn up in the store, not even empty.
            EXPECT_EQ(existed, exists);
            EXPECT_EQ(before, after);
        }
    }
}

TEST_F(RegistryCommands, AMissingKeyIsNamedAndNeverCreated) {
    const std::string dir = box.keyDir(Sandbox::kParameters);
    // A key is a directory of the store, so removing the tree takes away the key with all its
    // values, unlike a key that merely lacks the value asked for.
    RemoveTree(dir);
    box.setNumber(Sandbox::kLogKey, "LogLevel", 5);

    // 60 is an acceptable interval, as the table of set cases shows, so the missing key is the one
    // reason left for the refusal.
    ToolResult r = RunTool({"set", "MonitorInterval", "60"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.has("does not exist; the installation creates it")) << r.err;
    EXPECT_TRUE(r.has(dir)) << r.err;
    // exists() takes a path inside the sandbox, so the root is cut off the front: with root "/r"
    // and key directory "/r/k" it is asked for "/k".
    EXPECT_FALSE(box.exists(dir.substr(box.root().size())));

    // Here get fails with status 1, whereas an absent value in an existing key gives status 0.
    EXPECT_EQ(1, RunTool({"get", "MonitorInterval"}).status);
    r = RunTool({"list"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(ListLine(r.out, "LogLevel"), "5")) << "other keys are still listed:\n" << r.out;
    EXPECT_EQ(1, RunTool({"status"}).status);
}

TEST_F(RegistryCommands, StateIsNotChangedUnderARunningService) {
    FakeDaemon daemon(box);
    // With --force given, the protection of state values is out of the way, so the refusal has to
    // come from the running service.
    ToolResult r = RunTool({"set", "--force", "ServiceStart", "1"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.has("QMXsmsrv is running (pid " + std::to_string(daemon.pid()) + ")")) << r.err;
    // Starts as true, so the check below can pass only if the lookup itself reports the value as
    // absent.
    bool exists = true;
    box.value(Sandbox::kParameters, "ServiceStart", &exists);
    EXPECT_FALSE(exists);

    // The running service blocks changes to state values alone; an ordinary setting is still
    // stored.
    r = RunTool({"set", "MonitorInterval", "20"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("20", box.value(Sandbox::kParameters, "MonitorInterval"));
}

// A reload reads every setting again, the logs' and the trace's included
// (the process tests show the daemon doing so): `set` says so, never
// "restart".
TEST_F(RegistryCommands, SetUnderARunningServiceSaysTheNextReloadApplies) {
    // Has to live until the end of the loop, since its pid is part of the message expected from
    // the runs below.
    FakeDaemon daemon(box);
    // The values come from all three keys, the general parameters, the log and the trace, so a
    // hint given for one key alone would not pass.
    const struct {
        const char* name;
        const char* value;
        // The name as the message has to show it. For log and trace values it keeps the prefix,
        // without which a name such as "Generation" would be ambiguous.
        const char* shown;
    } cases[] = {
        {"MonitorInterval", "20", "MonitorInterval"}, {"MetricsDirectory", "/srv/metrics", "MetricsDirectory"},
        {"NumberOfBackup", "3", "NumberOfBackup"},   {"LogLevel", "5", "LogLevel"},
        {"Log.FilePath", "/var/log/flow.log", "Log.FilePath"}, {"Detail", "1", "Detail"},
        {"Trace.Generation", "3", "Trace.Generation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = RunTool({"set", c.name, c.value});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(r.has("QMXsmsrv is running (pid " + std::to_string(daemon.pid()) + "); " + c.shown +
                          " applies at its next reload (systemctl reload QMXsmsrv"))
            << r.out;
        EXPECT_FALSE(r.has("restart")) << r.out;
    }
}

}  // namespace
