// qmxsmctl status: the service process, the persisted state and the last
// reports of the delivery log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace {

// The tests lay out the files that status reads, namely pid files, registry values, the status
// file and the delivery log, and then check the printed text. The exit status reports the service
// itself: 3 when it is not running, 0 when it is, 2 for a bad command line.
class StatusCommand : public ::testing::Test {
protected:
    ToolSandbox box;
};

// A pid that is certainly not in use: a child that has ended and was reaped.
int EndedPid() {
    pid_t pid = ::fork();
    // _exit ends the child without running exit handlers or flushing stdio buffers that it has
    // inherited from the test process, which could otherwise print pending output twice.
    if (pid == 0) ::_exit(0);
    // The wait that follows is needed: until the child is reaped it remains as a zombie, and its
    // pid still counts as an existing process.
    int status;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST_F(StatusCommand, NotRunningUnlessThePidFileNamesALiveQMXsmsrv) {
    struct Case {
        const char* name;
        // Null means that no pid file is written; both places are then empty.
        const char* file;
        std::string content;
        const char* message;
    };
    // The cases fail at different stages: no file, a pid without a process, a live process with
    // another name, here the test itself, and text that is no number. "12ab" must not be read as
    // pid 12.
    const std::vector<Case> cases = {
        {"no pid file", nullptr, "", "not running (no pid file)"},
        {"ended process", "/run/QMXsmsrv.pid", std::to_string(EndedPid()), "no process"},
        {"pid of another program", "/var/run/QMXsmsrv.pid", std::to_string(::getpid()) + "\n", ", not QMXsmsrv"},
        {"garbage", "/run/QMXsmsrv.pid", "12ab", "holds no pid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(box.path("/run/QMXsmsrv.pid").c_str());
        ::unlink(box.path("/var/run/QMXsmsrv.pid").c_str());
        // Both places were cleared just before, since a file left by the previous case in the
        // other directory could otherwise be the one that is found.
        if (c.file) box.writeFile(c.file, c.content);
        // A count of 0 asks for no delivery reports, which have no part in these cases.
        ToolResult r = RunTool({"status", "--count", "0"});
        // The cases share the same exit status, so the message is what tells the reasons apart.
        EXPECT_EQ(3, r.status) << r.err;
        EXPECT_TRUE(r.has(c.message)) << r.out;
    }
}

// The start refuses to run without the core service: status says whether it
// would find it, by the start's own test.
TEST_F(StatusCommand, CoreServiceAsTheStartFindsIt) {
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        std::string shown;
    };
    // The live case uses the pid of the test process and is accepted, although that process is not
    // named VAVuverazud. This differs from the QMXsmsrv pid file above, where the same pid is
    // rejected because of the program behind it.
    const std::vector<Case> cases = {
        {"no pid file", nullptr, "",
         "Core service:       VAVuverazud not active (no live process named in " + box.path("/run/VAVuverazud.pid") +
             " or " + box.path("/var/run/VAVuverazud.pid") + "): the daemon refuses to start\n"},
        {"ended process", "/run/VAVuverazud.pid", std::to_string(EndedPid()), "VAVuverazud not active ("},
        {"live process", "/var/run/VAVuverazud.pid", std::to_string(::getpid()),
         "Core service:       VAVuverazud active (pid " + std::to_string(::getpid()) + ", " +
             box.path("/var/run/VAVuverazud.pid") + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(box.path("/run/VAVuverazud.pid").c_str());
        ::unlink(box.path("/var/run/VAVuverazud.pid").c_str());
        if (c.file) box.writeFile(c.file, c.content);
        // The exit status is not checked because it depends on QMXsmsrv, which is not running
        // here; the core service line has to appear regardless.
        ToolResult r = RunTool({"status", "--count", "0"});
        EXPECT_TRUE(r.has(c.shown)) << r.out;
    }
}

TEST_F(StatusCommand, RunningServiceAndItsState) {
    FakeDaemon daemon(box);
    box.setNumber(Sandbox::kParameters, "ReadEventNumber", 7);
    box.setValue(Sandbox::kParameters, "ReadCreated", "2021-03-04 05:06:07");
    box.setValue(Sandbox::kParameters, "ReadUpdated", "2021-03-05 00:00:00");
    // Stored as a number and shown in hex: 0x13 is 19 and the code 0x120 on the next line is 288.
    // The expected text below has the hex forms.
    box.setNumber(Sandbox::kParameters, "ReadEventClass", 0x13);
    box.setNumber(Sandbox::kParameters, "ReadEventCode", 0x120);
    box.setNumber(Sandbox::kParameters, "ReadRepaired", 0);
    box.setValue(Sandbox::kParameters, "CheckedTime", "2021-03-05 00:10:00");
    box.setNumber(Sandbox::kParameters, "ServiceStart", 1);
    // Only the stall report is stored. The login-error report stays absent, so one run shows both
    // the outstanding and the empty form.
    box.setNumber(Sandbox::kParameters, "StallErrorReport", 1);

    ToolResult r = RunTool({"status"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.has("running (pid " + std::to_string(daemon.pid()) + ", " + box.path("/run/QMXsmsrv.pid") + ")"))
        << r.out;
    EXPECT_TRUE(r.has("number 7, class 0x13, code 0x120, repaired 0")) << r.out;
    EXPECT_TRUE(r.has("created 2021-03-04 05:06:07, updated 2021-03-05 00:00:00")) << r.out;
    EXPECT_TRUE(r.has("Checked time:       2021-03-05 00:10:00")) << r.out;
    EXPECT_TRUE(r.has("Service start flag: set")) << r.out;
    EXPECT_TRUE(r.has("Stall report:       outstanding (1)")) << r.out;
    EXPECT_TRUE(r.has("Login-error report: none (absent)")) << r.out;
    // A missing delivery log is reported with its path and does not change the exit status, which
    // was 0 above.
    EXPECT_TRUE(r.has("Last reports:       none (" + box.indicationsLog() + " does not exist)")) << r.out;
}

TEST_F(StatusCommand, FirstStartWhenNoEntryIsStored) {
    // Neither a service nor a state value exists here. The absent entry has to be explained as a
    // first start, not shown as an error or as number 0.
    ToolResult r = RunTool({"status"});
    EXPECT_TRUE(r.has("Checked IML entry:  none (absent): the next start counts as a first start")) << r.out;
    EXPECT_TRUE(r.has("Checked time:       (absent)")) << r.out;
}

TEST_F(StatusCommand, LastReportsAreShownReadably) {
    // Holds seven lines in the end: four old reports, a past report, a line that is not JSON, and
    // a report with escapes. The last one has no line break and carries a nested object that the
    // reader has to step over.
    std::string log;
    for (int i = 1; i <= 4; ++i)
        log += "{\"time\":\"2026-12-16T06:40:0" + std::to_string(i) +
               "Z\",\"source\":\"QMXCommonService\",\"event_id\":\"0xC0019320\",\"event_type\":1,\"num_strings\":2,"
               "\"strings\":[\"old report " +
               std::to_string(i) + "\",\"\",\"\",\"\",\"\"]}\n";
    // A past report: the message is the second string; its first line counts.
    log += "{\"time\":\"2026-12-16T06:41:00Z\",\"source\":\"QMXCommonService\",\"event_id\":\"0x40000581\","
           "\"event_type\":4,\"num_strings\":5,\"strings\":[\"\",\"\\n  \\nrepaired fan\\nsecond line\",\"\",\"\",\"\"]}\n";
    // Counts as one of the lines asked for. It has to be shown as unreadable and must not stop the
    // output of the line after it.
    log += "not json at all\n";
    // Escapes of control characters reach the terminal as blanks.
    log += "{\"time\":\"2026-12-16T06:42:00Z\",\"source\":\"QMXSystemManagementService\",\"event_id\":\"0x800023A3\","
           "\"event_type\":2,\"extra\":{\"a\":[1,2]},\"strings\":[\"stall \\u001b[31mred\\u00e9\",\"\",\"\",\"\",\"\"]}";
    box.writeFile("/opt/veq/halvorn/log/indications.log", log);

    // The last three of the seven lines are the past report, the unreadable line and the stall
    // report, so "old report 4" lies just outside.
    ToolResult r = RunTool({"status", "--count", "3"});
    EXPECT_EQ(3, r.status) << r.err;
    // The first string is empty and the second begins with blank lines, so "repaired fan" is the
    // first line with any text; what follows it is left out.
    EXPECT_TRUE(r.has("2026-12-16T06:41:00Z  0x40000581  information  QMXCommonService  repaired fan\n")) << r.out;
    EXPECT_TRUE(r.has("(unreadable line: not json at all)")) << r.out;
    // The escape character becomes a blank, which together with the blank before it gives two
    // blanks in front of "[31m". The accented letter is not a control character and comes out as
    // its two UTF-8 bytes.
    EXPECT_TRUE(r.has("2026-12-16T06:42:00Z  0x800023A3  warning  QMXSystemManagementService  stall  [31mred\xC3\xA9"))
        << r.out;
    EXPECT_FALSE(r.has("\x1b")) << "a control character reached the terminal";
    EXPECT_FALSE(r.has("old report 4")) << r.out;
    EXPECT_FALSE(r.has("second line")) << r.out;

    r = RunTool({"status"});
    // Without --count the last five lines are shown: of seven lines the first two drop out, so
    // report 3 appears and report 2 does not.
    EXPECT_TRUE(r.has("0xC0019320  error  QMXCommonService  old report 3")) << r.out;
    EXPECT_FALSE(r.has("old report 2")) << r.out;

    // A count that is no number and a missing count are both bad command lines, so the status is 2
    // and not the 3 of a service that is not running.
    EXPECT_EQ(2, RunTool({"status", "--count", "many"}).status);
    EXPECT_EQ(2, RunTool({"status", "--count"}).status);
}

// Formats a time in the time zone of the test process, so that the expected texts hold in any
// zone. The result has 19 characters, well within the buffer.
std::string Local(time_t when) {
    struct tm local;
    char text[32];
    localtime_r(&when, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

TEST_F(StatusCommand, LastCycleComesFromTheDaemonsStatusFile) {
    FakeDaemon daemon(box);
    const std::string file = "/opt/veq/halvorn/log/QMXsmsrv.status";
    // A fixed moment from which the times in the table are derived, so no case depends on the
    // current clock.
    const time_t t0 = 1765886400;
    // The start of a status file written by the running service. With its interval of 30, a last
    // cycle at t0 + 60 gives a next cycle at t0 + 90. The retry case has next_try at t0 + 60, and
    // that time must be shown instead of one worked out from the interval.
    const std::string self = "pid=" + std::to_string(daemon.pid()) + "\nstate=running\ninterval=30\nstarted=" +
                             std::to_string(t0) + "\n";
    struct Case {
        const char* name;
        std::string content;  // empty: no file
        std::vector<std::string> shown;
        // Texts that must stay away. They catch a line printed without a basis, such as a next
        // cycle when no cycle has been completed.
        std::vector<std::string> notShown;
    } cases[] = {
        {"no status file", "", {"Last cycle:         unknown (no " + box.path(file) + ")"}, {"Next cycle"}},
        {"garbled", "pid=12\nstate=running\nresult=abc\n", {"Last cycle:         unknown (", "is unreadable)"},
         {"Next cycle"}},
        {"healthy",
         self + "last_cycle=" + std::to_string(t0 + 60) + "\ncalled=1\nresult=200\nerror=\nfailing=none\n",
         {"Last cycle:         " + Local(t0 + 60) + ", ok\n", "Next cycle:         about " + Local(t0 + 90) + " (every 30 s)"},
         {"Failing since", "Earlier run"}},
        {"collector failing",
         self + "last_cycle=" + std::to_string(t0 + 90) +
             "\ncalled=1\nresult=10005\nerror=status 10005: cannot connect to 192.0.2.1:443: Connection refused\n"
             "failing=collector\nfailing_since=" + std::to_string(t0 + 30) + "\nfailed_cycles=3\n",
         {"Last cycle:         " + Local(t0 + 90) + ", failed, status 10005: cannot connect to 192.0.2.1:443",
          "Failing since:      " + Local(t0 + 30) + " (collector, 3 failed cycles)"},
         {}},
        {"still starting", self, {"Last cycle:         none yet (starting"}, {"Next cycle"}},
        {"start's generation retries: the next try, not the interval",
         self + "called=1\nresult=10005\nerror=status 10005: Connection refused\nfailing=collector\nfailing_since=" +
             std::to_string(t0) + "\nfailed_cycles=1\nnext_try=" + std::to_string(t0 + 60) +
             "\ntries_left=3\nretry_wait=60\n",
         {"Last cycle:         none yet (starting: the controller generation check failed, status 10005: Connection "
          "refused)",
          "Next try:           about " + Local(t0 + 60) +
              " (the start's generation check: 3 tries left, 60 s apart; then the service ends)"},
         {"Next cycle", "every 30 s"}},
        {"held back keeps the last error",
         self + "last_cycle=" + std::to_string(t0 + 90) +
             "\ncalled=0\nresult=10005\nerror=status 10005: Connection refused\nfailing=collector\n",
         {"Last cycle:         " + Local(t0 + 90) + ", held back (", "; last error: status 10005: Connection refused"},
         {}},
        {"metrics file not written: said while it fails",
         self + "last_cycle=" + std::to_string(t0 + 60) +
             "\ncalled=1\nresult=200\nerror=\nfailing=none\nmetrics_error=/srv/m/qmxsmsrv.prom.tmp.*: Read-only "
             "file system\n",
         {"Metrics file:       not written: /srv/m/qmxsmsrv.prom.tmp.*: Read-only file system\n"},
         {}},
        {"metrics file written", self + "last_cycle=" + std::to_string(t0 + 60) + "\ncalled=1\nresult=200\n",
         {"Next cycle"}, {"Metrics file"}},
        {"earlier run that a failure ended",
         "pid=999999\nstate=stopped\nstarted=" + std::to_string(t0) +
             "\nstopped_by=The target-event definition file x is invalid (report 0xC000238D); the service ends.\n",
         {"Earlier run:        pid 999999, started " + Local(t0) + ", stopped",
          "Ended by:           The target-event definition file x is invalid"},
         {"Next cycle"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(box.path(file).c_str());
        // The file of the previous case was removed just before, so an empty content leaves the
        // place without a file and not with an empty one.
        if (!c.content.empty()) box.writeFile(file, c.content);
        ToolResult r = RunTool({"status", "--count", "0"});
        // Holds for the unreadable file and for the one of an earlier run too: the live process
        // decides the exit status, not what the status file says.
        EXPECT_EQ(0, r.status) << r.err;
        for (const std::string& part : c.shown) EXPECT_TRUE(r.has(part)) << part << "\n" << r.out;
        for (const std::string& part : c.notShown) EXPECT_FALSE(r.has(part)) << part << "\n" << r.out;
    }
}

TEST_F(StatusCommand, TargetEventReportsShowTheirDescription) {
    // The first line of this message is the date, so taking the first line with text, as for other
    // reports, would say little. The expected output has the text behind the description label
    // instead.
    box.writeFile("/opt/veq/halvorn/log/indications.log",
                  "{\"time\":\"2026-12-16T06:40:00Z\",\"source\":\"QMXCommonService\",\"event_id\":\"0xC0019320\","
                  "\"event_type\":1,\"num_strings\":2,\"strings\":[\"Date : 2021-03-05 00:00:00\\nEvent Class : 0x13\\n"
                  "Event Code : 0x120\\nStatus : Critical\\nDescription : Fan failure\\n\",\"\",\"\",\"\",\"\"]}\n");
    // Japanese layout: declared text first, labels as libsorrel decoded them.
    box.writeFile("/opt/veq/halvorn/log/indications.log",
                  box.readFile("/opt/veq/halvorn/log/indications.log") +
                      "{\"time\":\"2026-12-16T06:41:00Z\",\"source\":\"QMXCommonService\",\"event_id\":\"0xC0019320\","
                      "\"event_type\":1,\"num_strings\":2,\"strings\":[\"\u30d5\u30a1\u30f3\\n\u65e5\u6642 : 2021\\n"
                      "\u8a73\u7d30 : Fan 2 failure\\n\",\"\",\"\",\"\",\"\"]}\n");
    ToolResult r = RunTool({"status"});
    EXPECT_TRUE(r.has("0xC0019320  error  QMXCommonService  Fan failure\n")) << r.out;
    // Here the declared text comes first and the labels are Japanese. The description behind its
    // label still has to win over that first line.
    EXPECT_TRUE(r.has("0xC0019320  error  QMXCommonService  Fan 2 failure\n")) << r.out;
    EXPECT_FALSE(r.has("Date : ")) << r.out;
}

TEST_F(StatusCommand, TailOfALargeLogReadsWholeLines) {
    // Lines longer than the tool's read block, so the tail spans blocks.
    std::string log;
    // Forty lines of more than 5000 bytes make a log of over 200,000 bytes, while the five lines
    // asked for are about an eighth of it.
    for (int i = 0; i < 40; ++i)
        log += "{\"time\":\"t" + std::to_string(i) + "\",\"source\":\"S\",\"event_id\":\"0x400023A4\",\"event_type\":4,"
               "\"strings\":[\"line " + std::to_string(i) + " " + std::string(5000, 'x') + "\"]}\n";
    box.writeFile("/opt/veq/halvorn/log/indications.log", log);
    ToolResult r = RunTool({"status", "--count", "5"});
    // A line joined wrongly or cut at a block border would no longer parse and would be shown as
    // unreadable. The output is shortened for the failure text because a full line is thousands of
    // characters long.
    EXPECT_FALSE(r.has("unreadable line")) << r.out.substr(0, 2000);
    // Five lines from the end of 0 to 39 are 35 to 39. The blank after the number keeps a shorter
    // number from matching the start of a longer one.
    for (int i = 35; i < 40; ++i) EXPECT_TRUE(r.has("  line " + std::to_string(i) + " ")) << i;
    // The line just before the five, which shows that the tail does not reach one line too far
    // back.
    EXPECT_FALSE(r.has("  line 34 "));
}

}  // namespace
