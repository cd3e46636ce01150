// get_iml's status 202 (the controller's log is still being read): cycles
// that end with it report nothing and keep the checked time, so the cycle
// that finally gets the whole list reports what cycles with the list all
// along would have; they are neither stalls nor login errors, and the status
// file, the metrics and the flow log say what is going on.
#include <Python.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "MonitorFixture.h"
#include "bridge/QmxDateTime.h"
#include "common/Metrics.h"
#include "common/SettingExt.h"
#include "health/CycleStatus.h"
#include "health/FailureNotice.h"
#include "health/QmxStallMonitoring.h"
#include "health/SettingExt.h"
#include "monitor/Monitoring.h"
#include "service/qmxsmsrv.h"

namespace {

// Controller times of three cycles, and entry times around them.
const char* const kT1 = "'2024-03-01T10:00:00Z'";
const char* const kT2 = "'2024-03-01T10:00:30Z'";
const char* const kT3 = "'2024-03-01T10:01:00Z'";

// What a run leaves behind, in a form two runs can be compared by.
struct Outcome {
    std::vector<std::string> reports;  // event ID and texts, sorted
    std::vector<std::string> detected;  // detection-log lines, sorted
    std::map<std::string, std::string> saved;

    bool operator==(const Outcome& other) const {
        return reports == other.reports && detected == other.detected && saved == other.saved;
    }
};

void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "\n reports:";
    for (const auto& r : o.reports) *out << "\n  " << r;
    *out << "\n detected:";
    for (const auto& d : o.detected) *out << "\n  " << d;
    *out << "\n saved:";
    for (const auto& s : o.saved) *out << " " << s.first << "=" << s.second;
}

struct ListCase {
    const char* name;
    bool firstStart;
    // The log once the whole of it is known (a Python list of entry(number,
    // created, updated, ...)); times #1 #2 #3 are the three cycles' times,
    // #0 the saved checked time, #4 between it and the first cycle.
    const char* list;
};

const ListCase kListCases[] = {
    {"FirstStartEntriesBeforeAndBetween", true,
     "[entry(1,#0,#0), entry(2,#1,#1), entry(3,#2,#2), entry(4,#3,#3,cls=0x7F,code=0xFFFF)]"},
    {"ResumedNewAndUpdatedEntriesBetween", false,
     "[entry(1,#0,#2,repaired=1), entry(2,#0,#4), entry(3,#2,#2), entry(4,#3,#3)]"},
    {"ResumedNothingNew", false, "[entry(1,#0,#0)]"},
};

std::string WithTimes(const std::string& pattern) {
    const char* times[] = {"'2024-03-01T09:00:00Z'", kT1, kT2, kT3, "'2024-03-01T09:30:00Z'"};
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '#' && i + 1 < pattern.size() && pattern[i + 1] >= '0' && pattern[i + 1] <= '4') {
            out += times[pattern[i + 1] - '0'];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

class ReadInProgress : public MonitorTest {
protected:
    // Starts a run from the same saved state each time: a first start, or
    // entry 1 checked at 09:00.
    void Prepare(bool firstStart) {
        TearDown();
        RemoveTree(m_sandbox.keyDir(Sandbox::kParameters));
        m_sandbox.createKey(Sandbox::kParameters);
        for (const char* log : {"qmxsmflw.log", "qmxsmsel.log", "QMXsmsrv.status"})
            ::unlink((m_sandbox.qmxDir() + "/log/" + log).c_str());
        SetUp();
        if (firstStart) {
            g_dwServiceStart = 0;
        } else {
            SaveCheckedEntry(1, "2024-03-01 09:00:00", "2024-03-01 09:00:00", 0x13, 0x120);
            m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 1);
            m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", "2024-03-01 09:00:00");
        }
        ResetMetrics();
        NoteServiceStarted();
    }

    Outcome Collect() const {
        Outcome o;
        for (const auto& r : g_capturedReports) {
            std::string text = std::to_string(r.eventId);
            for (const auto& s : r.strings) text += "|" + s;
            o.reports.push_back(text);
        }
        o.detected = DetectionLog();
        std::sort(o.reports.begin(), o.reports.end());
        std::sort(o.detected.begin(), o.detected.end());
        for (const char* name : {"ReadEventNumber", "ReadCreated", "ReadUpdated", "ReadRepaired", "CheckedTime",
                                 "ServiceStart"})
            o.saved[name] = Param(name);
        return o;
    }

    // Three cycles, status 202 until the last, which gets `list`; or, for
    // reference, one cycle at the last one's time that gets it, in a run
    // that started at the first one's time.
    Outcome Run(const ListCase& c, bool readInProgress) {
        Prepare(c.firstStart);
        PlanTime(std::string("(200, ") + kT1 + "), (200, " + kT2 + "), (200, " + kT3 + ")");
        PlanIml("(202, []), (202, []), (200, " + WithTimes(c.list) + ")");
        EXPECT_EQ(1, InitMonitoring());
        if (readInProgress) {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(1, RunMonitoringCycle());
            EXPECT_EQ(3, Calls("get_iml"));
        } else {
            Py("qmxsmsrv.plan['get_datetime'].pop(0)\nqmxsmsrv.plan['get_datetime'].pop(0)\n"
               "qmxsmsrv.plan['get_iml'].pop(0)\nqmxsmsrv.plan['get_iml'].pop(0)");
            g_strServiceStartTime = "2024-03-01 10:00:00";
            EXPECT_EQ(1, RunMonitoringCycle());
        }
        EXPECT_EQ(200, g_iPreviousErrorCode);
        return Collect();
    }
};

class ReadInProgressLists : public ReadInProgress, public ::testing::WithParamInterface<ListCase> {};

}  // namespace

TEST_P(ReadInProgressLists, WholeListAfterwardsReportsWhatItWouldHaveAtOnce) {
    const ListCase& c = GetParam();
    const Outcome direct = Run(c, false);
    const Outcome delayed = Run(c, true);
    EXPECT_EQ(direct, delayed);
    EXPECT_EQ("2024-03-01 10:01:00", delayed.saved.at("CheckedTime"));
    if (std::string(c.name) != "ResumedNothingNew") {
        EXPECT_FALSE(delayed.reports.empty()) << "the case reports";
    }
}

INSTANTIATE_TEST_SUITE_P(Monitor, ReadInProgressLists, ::testing::ValuesIn(kListCases),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(ReadInProgress, CyclesWithoutTheListReportNothingAndKeepTheCheckedState) {
    Prepare(false);
    PlanTime(std::string("(200, ") + kT1 + ")");
    PlanIml("(202, [])");
    ASSERT_EQ(1, InitMonitoring());
    const Outcome before = Collect();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_TRUE(g_capturedReports.empty());
    EXPECT_TRUE(DetectionLog().empty());
    EXPECT_EQ(before.saved, Collect().saved) << "checked time and entry stay";
    EXPECT_EQ("2024-03-01 09:00:00", g_strCheckedTime);
    EXPECT_EQ(202, g_iPreviousErrorCode);

    int progressLines = 0;
    for (const auto& line : FlowLog()) {
        EXPECT_EQ(std::string::npos, line.find(",Error,")) << "no error line: " << line;
        if (line.find("[GetImlList],Status=202 Read of the controller's log in progress") != std::string::npos)
            ++progressLines;
    }
    EXPECT_EQ(3, progressLines);

    // What qmxsmctl status and the metrics read.
    CycleStatus status;
    ASSERT_TRUE(ParseCycleStatus(m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"), status));
    EXPECT_EQ(202, status.result);
    EXPECT_TRUE(status.called);
    EXPECT_EQ("", status.error);
    EXPECT_EQ("none", status.failing);
    EXPECT_EQ(0u, status.failedCycles);
    const MetricsState metrics = MetricsSnapshot();
    EXPECT_EQ(202, metrics.lastResult);
    EXPECT_EQ("none", metrics.failing);
    EXPECT_EQ(0u, metrics.failedCycles);
    EXPECT_EQ(0, metrics.lastSuccess);
}

// A read in progress means the login worked: the login-error count and its
// outstanding report end as after a successful cycle.
TEST_F(ReadInProgress, ARunOfThemIsNoStallAndEndsTheLoginErrorState) {
    Prepare(false);
    std::vector<std::string> notices;
    SetNoticeSink([&](int, const std::string& text) { notices.push_back(text); });
    PlanTime(std::string("(200, ") + kT1 + ")");
    // One failure counts towards a stall; the reads in progress that follow
    // end it and never raise one, however many there are.
    PlanIml("(503, []), (202, [])");
    ASSERT_EQ(1, InitMonitoring());
    g_dwStallErrorSupport = 1;
    g_dwStallMonitoringCount = 2;
    g_dwLoginErrorSupport = 1;
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(1u, g_dwStallErrorCount);
    g_dwLoginErrorCount = 2;
    m_sandbox.setNumber(Sandbox::kParameters, "LoginErrorReport", 1);
    NoteMetricsOutstanding(false, true);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(1, RunMonitoringCycle());
        EXPECT_EQ(0u, g_dwStallErrorCount) << "cycle " << i + 2;
    }
    SetNoticeSink(nullptr);
    for (const auto& r : g_capturedReports) ADD_FAILURE() << "report 0x" << std::hex << r.eventId;
    EXPECT_EQ(0u, g_dwStallErrorReported);
    EXPECT_EQ(0u, g_dwLoginErrorCount) << "the login worked";
    EXPECT_EQ("0", Param("LoginErrorReport")) << "no login-error report outstanding";
    EXPECT_FALSE(MetricsSnapshot().loginReported);
    // The failure's notice, then the one that says collection works again.
    ASSERT_EQ(2u, notices.size());
    EXPECT_NE(std::string::npos, notices[0].find("status 503"));
    EXPECT_NE(std::string::npos, notices[1].find("works again"));
}

TEST_F(ReadInProgress, OutstandingStallEndsWithTheFirstOne) {
    Prepare(false);
    m_sandbox.setNumber(Sandbox::kParameters, "StallErrorReport", 1);
    PlanTime(std::string("(200, ") + kT1 + ")");
    PlanIml("(202, [])");
    ASSERT_EQ(1, InitMonitoring());
    g_dwStallErrorSupport = 1;
    ASSERT_EQ(1, RunMonitoringCycle());
    ASSERT_EQ(1u, g_capturedReports.size());
    EXPECT_EQ(0x400023A4u, g_capturedReports[0].eventId);
    EXPECT_EQ("0", Param("StallErrorReport"));
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(1u, g_capturedReports.size()) << "recovered once";
}
