// Entries passed over by one cycle and a first cycle on an empty log, whole
// process: each daemon run makes one cycle (a start runs one at once) and is
// stopped, so the state that carries a case from cycle to cycle is only what
// the registry keeps. Every entry is a target; the tests count the lines
// "Description : Entry N" in the alert library's log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/Text.h"

namespace {

using Entry = ScriptedCollector::ImlEntry;

Entry Target(int number, const std::string& created, const std::string& updated) {
    Entry e;
    e.eventNumber = number;
    e.eventClass = 0x13;
    e.eventCode = 0x0120;
    e.severity = "Critical";
    e.created = created;
    e.updated = updated;
    e.message = "Entry " + std::to_string(number);
    return e;
}

class SkippedEntryProcess : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings({{"StallErrorSupport", 0}});
        // Past reports look up the report table of their event ID: with it
        // they would reach the log too.
        const std::string table =
            "SOFTWARE\\VEQ\\QMXNOTIVAR\\REPORTTABLE\\EVENTLOG\\APPLICATION\\QMXCOMMONSERVICE\\C0019320";
        m_sandbox.createKey(table + "\\DESTINATIONSETTING\\ID_LIST\\CORVANEREPORT");
        m_sandbox.setNumber(table + "\\EVENTSETTING", "AliveLevel", 9);
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
    }

    void Script(const std::string& clock, const std::vector<Entry>& entries) {
        m_collector.setAnswers("get_datetime",
                               ScriptedCollector::List({ScriptedCollector::TextAnswer(200, clock)}));
        m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, entries)}));
    }

    // One daemon run: start, the first cycle to its end, SIGTERM.
    void RunOneCycle() {
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        const size_t waits = Count(flowLog(), ",Wait\n");
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") > waits; }, 60000)) << flowLog();
        ASSERT_EQ(daemon.stop(5000), 0);
    }

    // Entry numbers in report order since the last call.
    std::vector<int> NewReports() {
        const std::vector<int> all = ReportedEntryNumbers(m_sandbox.readFile("/opt/veq/halvorn/log/indications.log"));
        std::vector<int> numbers(all.begin() + static_cast<long>(std::min(m_seen, all.size())), all.end());
        m_seen = all.size();
        return numbers;
    }

    bool Absent(const std::string& name) const {
        bool exists = true;
        m_sandbox.value(Sandbox::kParameters, name, &exists);
        return !exists;
    }

    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }

    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
    size_t m_seen = 0;
};

struct SkipCase {
    const char* name;
    const char* checkedTime;  // nullptr: absent
    const char* clock;        // the controller clock stands still
    const char* updated;      // of entry 1
};

const SkipCase kSkipCases[] = {
    {"CheckedTimeRemoved", nullptr, "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
    {"UnsetClock", "1970-01-01 00:00:40", "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
    {"ClockSteppedBack", "2024-06-01 00:00:00", "2024-03-01T10:00:00Z", "2024-04-01T00:00:00Z"},
};

class SkipProcessTable : public SkippedEntryProcess, public ::testing::WithParamInterface<SkipCase> {};

}  // namespace

// Entry 1 lies before the checked entry 2, so it is never new. The first run
// passes it over; the second, whose checked time is the first one's clock, at
// or before the entry's update, reports it; the third does not repeat it.
TEST_P(SkipProcessTable, SkippedEntryIsReportedByTheNextCycleOnce) {
    const SkipCase& c = GetParam();
    m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 1);
    m_sandbox.setNumber(Sandbox::kParameters, "ReadEventNumber", 2);
    m_sandbox.setValue(Sandbox::kParameters, "ReadCreated", "2024-01-01 00:00:00");
    m_sandbox.setValue(Sandbox::kParameters, "ReadUpdated", "2024-01-01 00:00:00");
    m_sandbox.setNumber(Sandbox::kParameters, "ReadEventClass", 0x13);
    m_sandbox.setNumber(Sandbox::kParameters, "ReadEventCode", 0x120);
    m_sandbox.setNumber(Sandbox::kParameters, "ReadRepaired", 0);
    if (c.checkedTime) m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", c.checkedTime);
    Script(c.clock, {Target(1, "2024-01-01T00:00:00Z", c.updated),
                     Target(2, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z")});

    RunOneCycle();
    EXPECT_EQ(NewReports(), std::vector<int>{}) << "passed over";
    RunOneCycle();
    EXPECT_EQ(NewReports(), std::vector<int>{1}) << "checked time now at or before its update";
    RunOneCycle();
    EXPECT_EQ(NewReports(), std::vector<int>{}) << "reported once";
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "2");
}

INSTANTIATE_TEST_SUITE_P(Process, SkipProcessTable, ::testing::ValuesIn(kSkipCases),
                         [](const ::testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

// A first cycle on an empty log (a wrong log service, corrected later by the
// operator), then a restart on a log with two old entries and a current one:
// still a first start, so the old ones are not sent as past reports.
TEST_F(SkippedEntryProcess, EmptyFirstCycleLeavesTheNextStartAFirstStart) {
    m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 0);
    Script("2024-03-01T10:00:00Z", {});
    RunOneCycle();
    for (const char* name :
         {"ReadEventNumber", "ReadCreated", "ReadUpdated", "ReadEventClass", "ReadEventCode", "ReadRepaired"})
        EXPECT_TRUE(Absent(name)) << name << " written by a pass that checked no entry";
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "CheckedTime"), "2024-03-01 10:00:00");

    Script("2024-03-01T10:05:00Z", {Target(1, "2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z"),
                                    Target(2, "2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z"),
                                    Target(3, "2024-03-01T10:05:00Z", "2024-03-01T10:05:00Z")});
    RunOneCycle();
    EXPECT_EQ(NewReports(), std::vector<int>{3});
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "3");
    RunOneCycle();
    EXPECT_EQ(NewReports(), std::vector<int>{}) << "nothing again";
}

// The clock stepped back behind the checked time: entry 1, updated in the
// second of the first fetch, is passed over, and SIGTERM ends that pass
// early. The next run continues it at a later clock, past the entry's
// update: it must still report entry 1, once, and every new entry once.
TEST_F(SkippedEntryProcess, EntryPassedOverByAPassEndedBySigtermIsReportedOnce) {
    const int kNew = 5000;
    m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 1);
    m_sandbox.setNumber(Sandbox::kParameters, "ReadEventNumber", 2);
    m_sandbox.setValue(Sandbox::kParameters, "ReadCreated", "2024-01-01 00:00:00");
    m_sandbox.setValue(Sandbox::kParameters, "ReadUpdated", "2024-01-01 00:00:00");
    m_sandbox.setNumber(Sandbox::kParameters, "ReadEventClass", 0x13);
    m_sandbox.setNumber(Sandbox::kParameters, "ReadEventCode", 0x120);
    m_sandbox.setNumber(Sandbox::kParameters, "ReadRepaired", 0);
    m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", "2024-06-01 00:00:00");
    auto script = [&](const std::string& clock) {
        m_collector.setAnswers("get_datetime", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, clock)}));
        m_collector.setAnswers(
            "get_iml",
            ScriptedCollector::List({ScriptedCollector::Answer(
                200, ScriptedCollector::Py(
                         "[entry(1, Class=0x13, Code=0x120, Severity='Critical', Created='2024-01-01T00:00:00Z', "
                         "Updated='2024-03-01T10:00:00Z'), entry(2, Class=0x13, Code=0x120, Severity='Critical', "
                         "Created='2024-01-01T00:00:00Z', Updated='2024-01-01T00:00:00Z')] + [entry(i, Class=0x13, "
                         "Code=0x120, Severity='Critical', Created='2024-03-01T09:00:00Z', "
                         "Updated='2024-03-01T09:00:00Z') for i in range(3, " +
                         std::to_string(kNew + 3) + ")]"))}));
    };
    script("2024-03-01T10:00:00Z");
    {
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return Count(m_sandbox.readFile("/opt/veq/halvorn/log/indications.log"),
                                                 "Description : Entry ") >= 100; },
                              20000));
        ASSERT_EQ(daemon.stop(5000), 0);
    }
    std::vector<int> first = NewReports();
    ASSERT_LT(first.size(), static_cast<size_t>(kNew)) << "the pass must have been cut short";
    EXPECT_EQ(std::count(first.begin(), first.end(), 1), 0) << "entry 1 passed over";

    script("2024-03-01T10:00:30Z");
    RunOneCycle();
    RunOneCycle();
    std::vector<int> all = first;
    for (int n : NewReports()) all.push_back(n);
    std::map<int, int> tally;
    for (int n : all) ++tally[n];
    EXPECT_EQ(tally[1], 1) << "entry 1";
    EXPECT_EQ(tally.count(2), 0u) << "the checked entry";
    int wrong = 0;
    for (int n = 3; n < kNew + 3; ++n) wrong += tally[n] != 1 ? 1 : 0;
    EXPECT_EQ(wrong, 0) << "new entries not reported exactly once";
    EXPECT_EQ(tally.size(), static_cast<size_t>(kNew + 1));
    std::printf("[          ] first run stopped after %zu reports\n", first.size());
}
