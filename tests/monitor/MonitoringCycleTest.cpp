// Monitoring cycles driven through the scripted collector: what reaches the
// reports, the detection log, the registry and the flow log; the dispatch on
// the cycle result; stop requests; the start-up checks.
#include <Python.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "MonitorFixture.h"
#include "bridge/QmxDateTime.h"
#include "bridge/QmxiloInfo.h"
#include "common/SettingExt.h"
#include "health/FailureNotice.h"
#include "health/QmxStallMonitoring.h"
#include "health/SettingExt.h"
#include "monitor/Monitoring.h"
#include "report/Report.h"
#include "service/qmxsmsrv.h"

namespace {

const char* const kNow = "2024-03-01 10:00:00";  // the scripted controller time
const char* const kChecked = "2024-03-01 09:00:00";

struct CycleCase {
    const char* name;
    bool firstStart;          // no saved entry and no service-start flag
    int savedNumber;          // saved entry (ignored on first start)
    const char* savedCreated;
    const char* checkedTime;  // "" = no checked time stored
    const char* list;         // Python list of entry(number, created, updated, ...)
    std::vector<int> detected;        // entry numbers in the detection log
    std::vector<unsigned> reported;   // event IDs handed on, in order
    int savedAfter;                   // ReadEventNumber after the cycle
    const char* flowLine;             // fragment of a flow-log line the cycle writes
};

// Collector times: A before the checked time, B the checked time, C between
// the checked time and the controller time, D the controller time (= the
// service start time of the run, so entries updated before it are past
// reports in this first pass).
const char* const A = "'2024-03-01T08:00:00Z'";
const char* const B = "'2024-03-01T09:00:00Z'";
const char* const C = "'2024-03-01T09:30:00Z'";
const char* const D = "'2024-03-01T10:00:00Z'";

std::string Fmt(const char* pattern) {
    // Replaces the letters #A #B #C #D by the time literals.
    std::string out;
    // The pattern's closing null stops the look ahead at p[1], so a lone # at the end is copied as
    // it is. #A becomes the quoted literal '2024-03-01T08:00:00Z', ready to stand as a Python
    // argument.
    for (const char* p = pattern; *p; ++p) {
        if (*p == '#' && p[1] >= 'A' && p[1] <= 'D') {
            out += (p[1] == 'A' ? A : p[1] == 'B' ? B : p[1] == 'C' ? C : D);
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// In CheckedEntryInTheMiddle the saved entry 2 matches, so 3 and 4 are new; 3 was updated at
// 09:30, before the start at 10:00, and goes out as the past report 0xC000057F. In the renumbered
// case entry 2 has another creation time than the saved one, so creation times are compared with
// the checked time 09:00 instead: 1 at 08:00 is old, 2 at 09:00 counts as new, since equal is
// enough. Without a checked time there is nothing to compare with and no entry is reported.
const CycleCase kCycleCases[] = {
    {"FirstStartEveryEntryNewPastReportsDropped", true, 0, "", "",
     "[entry(1,#A,#A), entry(2,#C,#C,severity='Warning'), entry(3,#D,#D), entry(4,#D,#D,cls=5,code=2)]",
     {1, 2, 3, 4}, {0xC0019320}, 4, "[CheckAndReportIml],03,0,Critical,13,120"},
    {"CheckedEntryInTheMiddle", false, 2, "2024-03-01 09:00:00", kChecked,
     "[entry(1,#A,#A), entry(2,#B,#B), entry(3,#C,#C), entry(4,#D,#D,cls=0x7F,code=0xFFFF,severity='OK')]",
     {3, 4}, {0xC000057F, 0x40FFFFFF}, 4, "[CheckAndReportIml],04,0,OK,7F,FFFF"},
    {"ImlClearedAndRenumberedFallsBackToCreationTime", false, 2, "2024-02-01 00:00:00", kChecked,
     "[entry(1,#A,#A), entry(2,#B,#B), entry(3,#D,#D)]", {2, 3}, {0xC000057F, 0xC0019320}, 3,
     "[SearchNewEventNumber],Match Event Not Found"},
    {"NoCheckedTimeNoReportPass", false, 9, "2024-02-01 00:00:00", "", "[entry(1,#C,#C), entry(2,#D,#D)]", {}, {}, 9,
     "[SearchNewEventNumber],Checked Time Not Found"},
    {"NothingNewButOlderEntryUpdated", false, 3, "2024-03-01 09:00:00", kChecked,
     "[entry(1,#A,#A), entry(2,#A,#C), entry(3,#B,#B)]", {2}, {0xC000057F}, 3,
     "[CheckAndReportIml],02,0,Critical,13,120"},
    {"AllCreatedBeforeCheckedTime", false, 7, "2024-02-01 00:00:00", kChecked, "[entry(1,#A,#A)]", {}, {}, 7,
     "[SearchNewEventNumber],New Event Not Found"},
    {"EmptyList", false, 3, "2024-03-01 09:00:00", kChecked, "[]", {}, {}, 3, "[PyList_Size],Error,Size=00"},
};

class CycleTable : public MonitorTest, public ::testing::WithParamInterface<CycleCase> {};

// In the first-start case all four entries go to the detection log, but one report is sent: 1 and
// 2 were updated before the service start and are dropped, 4 is no target event. In
// NothingNewButOlderEntryUpdated entry 2 is old by number but was updated at 09:30, after the
// checked time, so it is reported while the saved number stays 3.
TEST_P(CycleTable, ReportsDetectionLogAndSavedState) {
    const CycleCase& c = GetParam();
    if (c.firstStart) {
        g_dwServiceStart = 0;
    } else {
        SaveCheckedEntry(c.savedNumber, c.savedCreated, c.savedCreated, 0x13, 0x120);
        m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 1);
    }
    if (*c.checkedTime) m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", c.checkedTime);
    PlanIml("(200, " + Fmt(c.list) + ")");

    ASSERT_EQ(1, InitMonitoring());
    ASSERT_EQ(1, RunMonitoringCycle());

    std::vector<int> detected;
    // Each line starts with the entry number, as in 02,0,Critical, and atoi() stops at the comma
    // and gives 2.
    for (const auto& line : DetectionLog()) detected.push_back(std::atoi(line.c_str()));
    EXPECT_EQ(c.detected, detected);
    std::vector<unsigned> reported;
    for (const auto& r : g_capturedReports) reported.push_back(r.eventId);
    EXPECT_EQ(c.reported, reported);

    bool exists = false;
    std::string saved = Param("ReadEventNumber", &exists);
    if (c.savedAfter == 0)
        EXPECT_FALSE(exists);
    else
        EXPECT_EQ(c.savedAfter, std::atoi(saved.c_str()));
    // The controller time of a successful cycle is saved, pass or not.
    EXPECT_EQ(kNow, Param("CheckedTime"));
    EXPECT_EQ(kNow, g_strCheckedTime);
    EXPECT_EQ("1", Param("ServiceStart"));
    EXPECT_EQ(200, g_iPreviousErrorCode);
    EXPECT_TRUE(FlowHas(c.flowLine)) << c.flowLine;
    EXPECT_TRUE(FlowHas(",Check")) << "cycle start";
    EXPECT_TRUE(FlowHas(",Wait")) << "cycle end";
    EXPECT_EQ(nullptr, g_tagImlList) << "the cycle's list is freed";
}

INSTANTIATE_TEST_SUITE_P(Monitor, CycleTable, ::testing::ValuesIn(kCycleCases),
                         [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, ReportRecordAndDetectionRecordOfCurrentAndPastEntries) {
    // Entry 1 of the list matches this saved entry, so 2 and 3 are new. They differ in their times
    // alone, 09:30 and 10:00, which makes one a past entry and the other a current one.
    SaveCheckedEntry(1, "2024-03-01 08:00:00", "2024-03-01 08:00:00", 0x13, 0x120);
    m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", kChecked);
    PlanIml(Fmt("(200, [entry(1,#A,#A), entry(2,#C,#C,message=u'Fan failure',action=u'Replace the fan'), "
                "entry(3,#D,#D,message=u'Fan failure',action=u'Replace the fan')])"));
    ASSERT_EQ(1, InitMonitoring());
    ASSERT_EQ(1, RunMonitoringCycle());

    const std::string message =
        "Date : 2024-03-01 10:00:00\nEvent Class : 0x13\nEvent Code : 0x120\nStatus : Critical\n"
        "Description : Fan failure\n";
    ASSERT_EQ(2u, g_capturedReports.size());
    const CapturedReport& past = g_capturedReports[0];
    // A past report counts five strings and has its text in the second, while a current one counts
    // two and has it in the first. Reading the wrong slot would give an empty text, not an error.
    EXPECT_EQ(0xC000057Fu, past.eventId);
    EXPECT_EQ(1u, past.eventType);
    EXPECT_EQ(5u, past.numStrings);
    EXPECT_EQ("QMXCommonService", past.source);
    EXPECT_EQ("", past.strings[0]);
    EXPECT_EQ(0u, past.strings[1].find("Date : 2024-03-01 09:30:00\n")) << past.strings[1];
    const CapturedReport& current = g_capturedReports[1];
    EXPECT_EQ(0xC0019320u, current.eventId);
    EXPECT_EQ(1u, current.eventType);
    EXPECT_EQ(2u, current.numStrings);
    EXPECT_EQ(message, current.strings[0]);
    EXPECT_EQ("", current.strings[1]);

    // Class and code are written in hexadecimal without 0x, entry numbers below 10 get a leading
    // zero, and the line ends in a comma even after the last field.
    const std::vector<std::string> expected = {
        "02,0,Critical,13,120,2024-03-01 09:30:00,2024-03-01 09:30:00,Fan failure,Replace the fan,",
        "03,0,Critical,13,120,2024-03-01 10:00:00,2024-03-01 10:00:00,Fan failure,Replace the fan,",
    };
    EXPECT_EQ(expected, DetectionLog());
    EXPECT_EQ("3", Param("ReadEventNumber"));
    EXPECT_EQ("2024-03-01 10:00:00", Param("ReadUpdated"));
    EXPECT_EQ("2024-03-01 10:00:00", Param("ReadCreated"));
    EXPECT_EQ(1, g_bCurrentReport);
}

TEST_F(MonitorTest, SecondPassReportsEveryNewEntryAsCurrent) {
    SaveCheckedEntry(1, "2024-03-01 08:00:00", "2024-03-01 08:00:00", 0x13, 0x120);
    m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", kChecked);
    // One answer for each of the two cycles. The first pass finds nothing new, yet it still ends
    // the period of past reports, so entry 2 in the second pass is current.
    PlanIml(Fmt("(200, [entry(1,#A,#A)]), (200, [entry(1,#A,#A), entry(2,#A,#A)])"));
    ASSERT_EQ(1, InitMonitoring());
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_TRUE(g_capturedReports.empty());
    ASSERT_EQ(1, RunMonitoringCycle());
    // Updated long before the service start, but the first pass is over.
    ASSERT_EQ(1u, g_capturedReports.size());
    EXPECT_EQ(0xC0019320u, g_capturedReports[0].eventId);
}

// ---- Dispatch on the cycle result ---------------------------------------------

struct DispatchCase {
    const char* name;
    const char* timeAnswers;  // get_datetime answers, one per cycle
    const char* imlAnswers;   // get_iml answers
    int cycles;
    unsigned loginBefore, stallBefore;
    unsigned loginAfter, stallAfter;
    int restarts;
    int previous;
};

// A login status raises the login count and clears the stall count, and a stall does the reverse.
// For 10001 the previous result decides: the first one counts as a stall, a second directly after
// it asks for a restart and leaves the stall count at 1. The previous result stays 10001 after a
// restart, so the third cycle restarts again, which makes 2 restarts in 3 cycles. After a -1 the
// same status is a stall again, so the count goes to 2.
const DispatchCase kDispatchCases[] = {
    {"Status401IsALoginError", "(401, '')", "(200, [])", 1, 0, 3, 1, 0, 0, 401},
    {"Status10010IsALoginError", "(10010, '')", "(200, [])", 1, 2, 3, 3, 0, 0, 10010},
    {"Status10011IsALoginError", "(10011, '')", "(200, [])", 1, 0, 0, 1, 0, 0, 10011},
    {"Status10012IsALoginError", "(10012, '')", "(200, [])", 1, 0, 0, 1, 0, 0, 10012},
    {"Single10001IsAStall", "(10001, '')", "(200, [])", 1, 2, 0, 0, 1, 0, 10001},
    {"Two10001InARowRestart", "(10001, '')", "(200, [])", 2, 0, 0, 0, 1, 1, 10001},
    {"Three10001RestartTwice", "(10001, '')", "(200, [])", 3, 0, 0, 0, 1, 2, 10001},
    {"10001AfterFailureIsAStall", "fail, (10001, '')", "(200, [])", 2, 0, 0, 0, 2, 0, 10001},
    {"10001FromTheImlCallRestarts", "(200, '2024-03-01T10:00:00Z')", "(10001, [])", 2, 0, 0, 0, 1, 1, 10001},
    {"OtherStatusIsAStall", "(503, '')", "(200, [])", 1, 4, 0, 0, 1, 0, 503},
    {"CollectorExceptionIsAStall", "fail", "(200, [])", 1, 0, 0, 0, 1, 0, -1},
    {"SuccessClearsBothCounts", "(200, '2024-03-01T10:00:00Z')", "(200, [])", 1, 0, 5, 0, 0, 0, 200},
};

class DispatchTable : public MonitorTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTable, CountsAndRestart) {
    const DispatchCase& c = GetParam();
    // The restart finds this script and the unit file below in the sandbox, so the command runs
    // there and not on the real system.
    m_sandbox.writeFile("/usr/bin/systemctl", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls.log\"\n", 0755);
    m_sandbox.writeFile("/usr/lib/systemd/system/QMXsmsrv.service", "[Unit]\n");
    ASSERT_EQ(1, InitMonitoring());
    PlanTime(c.timeAnswers);
    PlanIml(c.imlAnswers);
    g_dwLoginErrorCount = c.loginBefore;
    g_dwStallErrorCount = c.stallBefore;
    for (int i = 0; i < c.cycles; ++i) ASSERT_EQ(1, RunMonitoringCycle());

    EXPECT_EQ(c.loginAfter, g_dwLoginErrorCount);
    EXPECT_EQ(c.stallAfter, g_dwStallErrorCount);
    EXPECT_EQ(c.previous, g_iPreviousErrorCode);
    int restartLines = 0;
    for (const auto& line : FlowLog())
        if (line.find(",ServiceRestart") != std::string::npos) ++restartLines;
    EXPECT_EQ(c.restarts, restartLines);
}

INSTANTIATE_TEST_SUITE_P(Monitor, DispatchTable, ::testing::ValuesIn(kDispatchCases),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MonitorTest, GateHoldingTheCycleBackRecordsMinusOne) {
    ASSERT_EQ(1, InitMonitoring());
    PlanTime("(10001, '')");
    // 10001 as the previous result and a full stall count prepare the gate. If the held-back cycle
    // left this 10001 in place, the 10001 of the next cycle would look like the second in a row
    // and restart the service; the -1 breaks the row.
    g_iPreviousErrorCode = 10001;
    g_dwStallErrorCount = g_dwStallMonitoringCount;
    g_StartTime = time(nullptr);  // stall wait running: CheckStallInfo answers 0
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(-1, g_iPreviousErrorCode);
    EXPECT_EQ(0, Calls("get_datetime"));
    EXPECT_EQ(g_dwStallMonitoringCount, g_dwStallErrorCount) << "a skipped cycle counts nothing";

    // The next 10001 follows a -1: a stall, not a restart.
    g_dwStallErrorCount = 0;
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(1, Calls("get_datetime"));
    EXPECT_EQ(1u, g_dwStallErrorCount);
    EXPECT_FALSE(FlowHas(",ServiceRestart"));
}

// ---- Restart command -----------------------------------------------------------

// Waits (bounded) until the file holds `count` lines.
std::vector<std::string> WaitForLines(const std::string& path, size_t count) {
    std::vector<std::string> lines;
    // At most 1000 rounds of 10 ms, so about 10 seconds of waiting. On a timeout the lines found
    // so far are returned, and the caller's check of the size fails the test.
    for (int i = 0; i < 1000; ++i) {
        lines.clear();
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        if (lines.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
}

// Zombie children of this process.
int ZombieChildren() {
    int zombies = 0;
    DIR* dir = opendir("/proc");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // The command name stands in parentheses and may itself hold blanks or a closing one, so
        // the fields are counted from the last ')'. What follows is the state and then the
        // parent's ID, such as Z 1234.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
            ++zombies;
    }
    closedir(dir);
    return zombies;
}

// $$ is the shell's own process ID, so readlink shows where its standard input points. The
// calls.log lies beside the script, which tells the tests which of the two commands ran.
const char* const kRecorder =
    "#!/bin/sh\necho \"$* stdin=$(readlink /proc/$$/fd/0)\" >> \"$(dirname \"$0\")/calls.log\"\n";

TEST_F(MonitorTest, RestartRunsSystemctlDetachedAndLeavesNoZombie) {
    m_sandbox.writeFile("/usr/bin/systemctl", kRecorder, 0755);
    m_sandbox.writeFile("/usr/lib/systemd/system/QMXsmsrv.service", "[Unit]\n");
    // Both ways to restart exist here; with the unit file in place systemctl has to win, so the
    // init script's calls.log must stay absent.
    m_sandbox.writeFile("/etc/init.d/QMXsmsrv", kRecorder, 0755);
    ASSERT_EQ(1, InitMonitoring());
    PlanTime("(10001, '')");
    ASSERT_EQ(1, RunMonitoringCycle());
    ASSERT_EQ(1, RunMonitoringCycle());

    auto calls = WaitForLines(m_sandbox.path("/usr/bin/calls.log"), 1);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("restart QMXsmsrv.service stdin=/dev/null", calls[0]);
    EXPECT_FALSE(m_sandbox.exists("/etc/init.d/calls.log"));
    // A child that has ended but was not waited for would show up here in state Z with this
    // process as its parent.
    EXPECT_EQ(0, ZombieChildren());
}

TEST_F(MonitorTest, RestartUsesInitScriptWithoutUnitFile) {
    // systemctl is there but the unit file is not: it is the unit file that decides between the
    // two.
    m_sandbox.writeFile("/usr/bin/systemctl", kRecorder, 0755);
    m_sandbox.writeFile("/etc/init.d/QMXsmsrv", kRecorder, 0755);
    ASSERT_EQ(1, InitMonitoring());
    PlanTime("(10001, '')");
    ASSERT_EQ(1, RunMonitoringCycle());
    ASSERT_EQ(1, RunMonitoringCycle());

    auto calls = WaitForLines(m_sandbox.path("/etc/init.d/calls.log"), 1);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("restart stdin=/dev/null", calls[0]);
    EXPECT_FALSE(m_sandbox.exists("/usr/bin/calls.log"));
}

TEST_F(MonitorTest, RootWithShellCharactersChangesNeitherCommandNorPath) {
    // If this path reached a shell unquoted, the blank would split it and touch pwned would run
    // and leave a file in the current directory, which the test looks for at the end.
    const std::string parent = "/tmp/qmx root 'x';touch pwned;$(id)";
    MakeDirs(parent);
    const char* oldTmp = getenv("TMPDIR");
    std::string savedTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", parent.c_str(), 1);
    {
        // Lives in its own block so that it is gone before TMPDIR is put back and the parent
        // directory is removed.
        Sandbox odd;
        odd.writeFile("/opt/veq/halvorn/bin/qmxsmsrv.py", m_sandbox.readFile("/opt/veq/halvorn/bin/qmxsmsrv.py"));
        odd.writeFile("/usr/bin/systemctl", kRecorder, 0755);
        odd.writeFile("/usr/lib/systemd/system/QMXsmsrv.service", "[Unit]\n");
        ASSERT_EQ(1, InitMonitoring());
        PySet("_qmx_dir", odd.qmxDir() + "/bin");
        EXPECT_EQ(1, PyInt("sys.path.count(_qmx_dir)"));
        PlanTime("(10001, '')");
        ASSERT_EQ(1, RunMonitoringCycle());
        ASSERT_EQ(1, RunMonitoringCycle());
        auto calls = WaitForLines(odd.path("/usr/bin/calls.log"), 1);
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ("restart QMXsmsrv.service stdin=/dev/null", calls[0]);
        EXPECT_NE(0, access("pwned", F_OK));
    }
    if (oldTmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    RemoveTree(parent);
}

// ---- Stop requests -------------------------------------------------------------

TEST_F(MonitorTest, StopDuringCollectorRunSkipsReportPassAndCheckedTime) {
    SaveCheckedEntry(1, "2024-03-01 08:00:00", "2024-03-01 08:00:00", 0x13, 0x120);
    m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", kChecked);
    PlanIml(Fmt("(200, [entry(1,#A,#A), entry(2,#D,#D)])"));
    ASSERT_EQ(1, InitMonitoring());
    // Requested while the collector ran: seen at the mid-cycle test.
    SetEvent(g_hServerStopEvent);
    // The result 0 reports the stop. Nothing is saved, so entry 2 is still newer than the saved
    // entry 1 and a later run of the service can find it.
    EXPECT_EQ(0, RunMonitoringCycle());
    EXPECT_TRUE(g_capturedReports.empty());
    EXPECT_TRUE(DetectionLog().empty());
    EXPECT_EQ(kChecked, Param("CheckedTime"));
    EXPECT_EQ(kChecked, g_strCheckedTime);
    EXPECT_EQ("1", Param("ReadEventNumber"));
    // The closing Wait line is missing because the cycle was left at the mid-cycle test; the list
    // is freed on this way out too.
    EXPECT_FALSE(FlowHas(",Wait"));
    EXPECT_EQ(nullptr, g_tagImlList);
}

TEST_F(MonitorTest, StopBeforeFirstCycleRunsNoCycle) {
    SetEvent(g_hServerStopEvent);
    EXPECT_EQ(1, RunMonitoring());
    EXPECT_EQ(0, Calls("get_datetime"));
    EXPECT_FALSE(FlowHas(",Check"));
    CloseMonitoringThread();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_hExitThreadEvent, 0));
    EXPECT_TRUE(FlowHas("[QmxMonitoringThread],End"));
}

TEST_F(MonitorTest, StopDuringReportPassEndsLoopAfterTheCycle) {
    m_sandbox.setNumber(Sandbox::kParameters, "StallErrorCount", 1);
    g_dwMonitoringCycle = 0;
    // As this is a first start, entry 1 is new, and its update at 10:00 is not before the start
    // time, so it is reported and the hook sets the stop event within the cycle.
    g_dwServiceStart = 0;
    PlanIml(Fmt("(200, [entry(1,#D,#D)])"));
    // A report sets the stop event; a broken loop would run a second cycle,
    // which fails and whose stall report sets it too.
    PlanTime("(200, '2024-03-01T10:00:00Z'), fail");
    g_onReport = [](const CapturedReport&) { SetEvent(g_hServerStopEvent); };
    // Ends a broken loop (cycles back to back) so that the test fails
    // instead of hanging.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers the case that finished is set before this thread begins to wait,
        // and wake-ups without cause; the wait gives false when 20 seconds pass without it.
        if (!done.wait_for(lock, std::chrono::seconds(20), [&] { return finished; })) SetEvent(g_hServerStopEvent);
    });
    EXPECT_EQ(1, RunMonitoring());
    {
        // finished is written under the mutex, so the watchdog cannot miss it between testing it
        // and going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
    // The thread uses mutex, done and finished by reference, so it has to end before they go out
    // of scope.
    watchdog.join();
    EXPECT_EQ(1, Calls("get_datetime"));
    EXPECT_EQ(kNow, Param("CheckedTime")) << "the cycle itself completes";
    ASSERT_EQ(1u, g_capturedReports.size());
}

TEST_F(MonitorTest, SuccessWithoutControllerTimeKeepsCheckedState) {
    SaveCheckedEntry(1, "2024-03-01 08:00:00", "2024-03-01 08:00:00", 0x13, 0x120);
    m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", kChecked);
    // Starts at 0 and must still be 0 afterwards: without a controller time the first pass has not
    // taken place, so it is not marked as done.
    g_dwServiceStart = 0;
    PlanTime("(200, '2024-03-01')");  // too short to be a time
    ASSERT_EQ(1, InitMonitoring());
    g_dwStallErrorCount = 3;
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(200, g_iPreviousErrorCode);
    EXPECT_EQ(0u, g_dwStallErrorCount);
    EXPECT_EQ(0, Calls("get_iml"));
    EXPECT_EQ(kChecked, Param("CheckedTime"));
    EXPECT_EQ(kChecked, g_strCheckedTime);
    EXPECT_EQ(0u, g_dwServiceStart);
    EXPECT_EQ(0, g_bCurrentReport);
    EXPECT_TRUE(g_strServiceStartTime.empty());
}

TEST_F(MonitorTest, StallRecoveredReportFollowsSuccessfulCycle) {
    // Marks a stall that was reported earlier. The default empty list brings no entry report, so
    // the one report captured is the recovery, and the flag returns to 0.
    m_sandbox.setNumber(Sandbox::kParameters, "StallErrorReport", 1);
    m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", kChecked);
    ASSERT_EQ(1, InitMonitoring());
    ASSERT_EQ(1, RunMonitoringCycle());
    ASSERT_EQ(1u, g_capturedReports.size());
    EXPECT_EQ(0x400023A4u, g_capturedReports[0].eventId);
    // The recovered report names the time of the cycle that ended the stall.
    EXPECT_EQ(std::string("(Last Time:") + kNow + ")", g_capturedReports[0].strings[0]);
    EXPECT_EQ("0", Param("StallErrorReport"));
}

// ---- Start-up --------------------------------------------------------------------

struct InitCase {
    const char* name;
    const char* prodgen;
    bool credentialFiles;
    int result;
    unsigned reported;  // 0 = none
    bool stop = false;  // a stop request during the generation check
};

// Generation 7 passes when the two credential files exist and ends with 0xC00023A2 when they do
// not, while 3 and 5 pass without them. For an unknown generation the files do not help. The last
// two rows differ in the stop request alone: the result is 0 in both, but a stop sends no report.
const InitCase kInitCases[] = {
    {"Generation5", "(200, 'iLO 5')", false, 1, 0},
    {"Generation3NeedsNoCredentials", "(200, 'iLO 3')", false, 1, 0},
    {"Generation7WithCredentials", "(200, 'iLO 7')", true, 1, 0},
    {"Generation7WithoutCredentials", "(200, 'iLO 7')", false, 0, 0xC00023A2},
    {"GenerationUnknown", "(200, 'no controller')", true, 0, 0xC00023A1},
    {"StopDuringTheGenerationCheckIsNoFailure", "(200, 'no controller')", true, 0, 0, true},
};

class InitTable : public MonitorTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitTable, GenerationAndCredentialChecks) {
    const InitCase& c = GetParam();
    m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", kChecked);
    if (c.credentialFiles) {
        m_sandbox.writeFile("/etc/.VEQiLO0", "x");
        m_sandbox.writeFile("/etc/.VEQiLO1", "y");
    }
    PlanProdGen(c.prodgen);
    // The delayed retries of an unknown generation wait for nothing here, or
    // end at once on the stop request.
    const uint32_t savedWait = g_dwProdGenRetryWait;
    // Changed for this test and put back below, since the fixture does not reset it; a failing
    // EXPECT does not leave the function, so it is put back in that case too.
    g_dwProdGenRetryWait = 0;
    if (c.stop) SetEvent(g_hServerStopEvent);
    std::vector<std::string> notices;
    SetNoticeSink([&](int, const std::string& text) { notices.push_back(text); });
    EXPECT_EQ(c.result, InitMonitoring());
    // The sink refers to the local notices, so it is taken out before that vector goes.
    SetNoticeSink(nullptr);
    g_dwProdGenRetryWait = savedWait;
    bool ends = false;
    for (const std::string& text : notices) ends = ends || text.find("; the service ends.") != std::string::npos;
    EXPECT_EQ(ends, c.reported != 0) << "a failure notice exactly when the service ends by a failure";
    if (c.reported == 0) {
        EXPECT_TRUE(g_capturedReports.empty());
    } else {
        ASSERT_EQ(1u, g_capturedReports.size());
        EXPECT_EQ(c.reported, g_capturedReports[0].eventId);
        EXPECT_EQ("QMXCommonService", g_capturedReports[0].source);
        EXPECT_EQ(std::string("(Last Time:") + kChecked + ")", g_capturedReports[0].strings[0]);
    }
    EXPECT_EQ(kChecked, g_strCheckedTime);
}

INSTANTIATE_TEST_SUITE_P(Monitor, InitTable, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST_F(MonitorTest, CollectorDirectoryIsOnThePathOnce) {
    ASSERT_EQ(1, InitMonitoring());
    // The second call must find the directory already on the path. The fixture removed its own
    // entry after the import, so the count of 1 is InitMonitoring()'s work.
    ASSERT_EQ(1, InitMonitoring());
    PySet("_qmx_dir", m_sandbox.qmxDir() + "/bin");
    EXPECT_EQ(1, PyInt("sys.path.count(_qmx_dir)"));
}

}  // namespace
