// Entries that a cycle passes over without handling them, and a first pass
// that handles nothing: neither may cost a later report. Driven cycle by
// cycle through the scripted collector; a restart keeps only the registry.
#include <algorithm>
#include <cstdlib>

#include "MonitorFixture.h"
#include "bridge/QmxDateTime.h"
#include "common/Reg.h"
#include "common/SettingExt.h"
#include "monitor/Monitoring.h"
#include "report/Report.h"
#include "report/Setting.h"
#include "support/NewProcess.h"
#include "service/qmxsmsrv.h"

namespace {

class SkippedEntryTest : public MonitorTest {
protected:
    // Entry numbers in the reports since the last call.
    std::vector<int> Reports() {
        std::vector<int> numbers;
        for (const auto& r : g_capturedReports) {
            const std::string& text = r.strings[0].empty() ? r.strings[1] : r.strings[0];
            size_t at = text.find("Description : Entry ");
            numbers.push_back(at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 20));
        }
        g_capturedReports.clear();
        return numbers;
    }
    void Restart() {
        ASSERT_EQ(1, StartAsNewProcess());
    }
    void Cycle(const std::string& clock) {
        PlanTime("(200, '" + CollectorTime(clock) + "')");
        ASSERT_EQ(1, RunMonitoringCycle());
    }
};

const char* const kSix[] = {"ReadEventNumber", "ReadCreated",   "ReadUpdated",
                            "ReadEventClass",  "ReadEventCode", "ReadRepaired"};

// Entry 1 lies before the checked entry 2 and was created long before, so it
// is never new; its update time is at or after the controller clock of both
// cycles. The first cycle
// passes it over (the checked time says nothing about it), the second, whose
// checked time is the first one's clock, must handle it, and only once.
struct SkipCase {
    const char* name;
    const char* checkedTime;  // nullptr: absent
    const char* clock1;
    const char* clock2;
    const char* updated;  // of entry 1
    bool checkedListed = true;
};

const SkipCase kSkipCases[] = {
    // An operator removed the checked time; the clock stands still.
    {"CheckedTimeRemoved", nullptr, "2024-03-01 10:00:00", "2024-03-01 10:00:00", "2024-03-01 10:00:00"},
    // ...and the checked entry is gone too: the first cycle makes no pass.
    {"CheckedTimeAndEntryGone", nullptr, "2024-03-01 10:00:00", "2024-03-01 10:00:00", "2024-03-01 10:00:00",
     false},
    // The checked time came from an unset controller clock.
    {"UnsetClock", "1970-01-01 00:00:40", "2024-03-01 10:00:00", "2024-03-01 10:00:00", "2024-03-01 10:00:00"},
    // The clock stepped back behind the entry's update time, then goes on...
    {"ClockSteppedBack", "2024-06-01 00:00:00", "2024-03-01 10:00:00", "2024-03-01 10:00:10",
     "2024-04-01 00:00:00"},
    // ...or stands still.
    {"ClockSteppedBackAndStands", "2024-06-01 00:00:00", "2024-03-01 10:00:00", "2024-03-01 10:00:00",
     "2024-04-01 00:00:00"},
};

class SkipTable : public SkippedEntryTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipTable, SkippedEntryIsHandledInTheNextCycleOnce) {
    const SkipCase& c = GetParam();
    m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 1);
    SaveCheckedEntry(2, "2024-01-01 00:00:00", "2024-01-01 00:00:00", 0x13, 0x120);
    if (c.checkedTime) m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", c.checkedTime);
    PlanIml("(200, [entry(1, '2024-01-01T00:00:00Z', '" + CollectorTime(c.updated) + "', message=u'Entry 1')" +
            (c.checkedListed ? ", entry(2, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', message=u'Entry 2')" : "") +
            "])");
    ASSERT_EQ(1, InitMonitoring());

    Cycle(c.clock1);
    EXPECT_EQ(std::vector<int>{}, Reports()) << "passed over in the first cycle";
    Cycle(c.clock2);
    EXPECT_EQ(std::vector<int>{1}, Reports()) << "checked time " << g_strCheckedTime << " is before its update";
    Cycle(c.clock2);
    EXPECT_EQ(std::vector<int>{}, Reports()) << "handled once";
    Restart();
    Cycle(c.clock2);
    EXPECT_EQ(std::vector<int>{}, Reports()) << "handled once, also after a restart";
    EXPECT_EQ(c.checkedListed ? "2" : "1", Param("ReadEventNumber"));
}

INSTANTIATE_TEST_SUITE_P(Monitor, SkipTable, ::testing::ValuesIn(kSkipCases),
                         [](const ::testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

// A frozen clock with entries skipped and handled side by side: the handled
// ones stay refused, the skipped one is handled once.
TEST_F(SkippedEntryTest, FrozenClockRefusesOnlyHandledStates) {
    m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 1);
    SaveCheckedEntry(3, "2024-01-01 00:00:00", "2024-01-01 00:00:00", 0x13, 0x120);
    PlanIml("(200, [entry(i, '2024-01-01T00:00:00Z', '2024-03-01T10:00:00Z', message=u'Entry %d' % i) "
            "for i in (1, 2)] + [entry(3, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', message=u'Entry 3')] + "
            "[entry(i, '2024-03-01T10:00:00Z', '2024-03-01T10:00:00Z', message=u'Entry %d' % i) for i in (4, 5)])");
    ASSERT_EQ(1, InitMonitoring());
    Cycle("2024-03-01 10:00:00");
    EXPECT_EQ((std::vector<int>{4, 5}), Reports()) << "new ones only: no checked time";
    Cycle("2024-03-01 10:00:00");
    EXPECT_EQ((std::vector<int>{1, 2}), Reports()) << "the passed-over ones, not the handled ones";
    for (int i = 0; i < 2; ++i) {
        Cycle("2024-03-01 10:00:00");
        EXPECT_EQ(std::vector<int>{}, Reports());
    }
    Restart();
    Cycle("2024-03-01 10:00:00");
    EXPECT_EQ(std::vector<int>{}, Reports());
}

// A pass passes entry 1 over and is stopped after five of the new entries
// 3 to 22; the next start continues it. Entry 1 must be reported once, by
// the continued pass or a later cycle, and no entry twice, whether the
// continued pass's clock lies after the entry's update or not.
struct InterruptedCase {
    const char* name;
    const char* checkedTime;  // nullptr: absent
    const char* updated;      // of entry 1
    const char* newUpdated;   // of entries 3 to 22
    const char* clocks[3];    // interrupted pass, continued pass, later cycles
};

const InterruptedCase kInterruptedCases[] = {
    // The clock stepped back behind the checked time; entry 1 was updated in
    // the second of the interrupted fetch, which the next clock is past.
    {"ClockSteppedBack", "2024-06-01 00:00:00", "2024-03-01 10:00:00", "2024-03-01 09:00:00",
     {"2024-03-01 10:00:00", "2024-03-01 10:00:10", "2024-03-01 10:00:20"}},
    // Entry 1 updated ahead of every clock.
    {"UpdateAheadOfTheClock", "2024-06-01 00:00:00", "2024-04-01 00:00:00", "2024-03-01 09:00:00",
     {"2024-03-01 10:00:00", "2024-03-01 10:00:10", "2024-03-01 10:00:20"}},
    // No checked time and a clock that stands still: the new entries are at
    // the clock too, and the continued pass cannot tell them from entry 1.
    {"CheckedTimeRemovedClockStands", nullptr, "2024-03-01 10:00:00", "2024-03-01 10:00:00",
     {"2024-03-01 10:00:00", "2024-03-01 10:00:00", "2024-03-01 10:00:00"}},
};

class InterruptedTable : public SkippedEntryTest, public ::testing::WithParamInterface<InterruptedCase> {};

TEST_P(InterruptedTable, EntryPassedOverByAnInterruptedPassIsReportedOnce) {
    const InterruptedCase& c = GetParam();
    m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 1);
    if (c.checkedTime) m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", c.checkedTime);
    SaveCheckedEntry(2, "2024-01-01 00:00:00", "2024-01-01 00:00:00", 0x13, 0x120);
    PlanIml("(200, [entry(1, '2024-01-01T00:00:00Z', '" + CollectorTime(c.updated) +
            "', message=u'Entry 1'), entry(2, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', message=u'Entry 2')]"
            " + [entry(i, '" + CollectorTime(c.newUpdated) + "', '" + CollectorTime(c.newUpdated) +
            "', message=u'Entry %d' % i) for i in range(3, 23)])");
    ASSERT_EQ(1, InitMonitoring());
    static int s_seen;
    s_seen = 0;
    g_onReport = [](const CapturedReport&) {
        if (++s_seen == 5) SetEvent(g_hServerStopEvent);
    };
    PlanTime("(200, '" + CollectorTime(c.clocks[0]) + "')");
    EXPECT_EQ(0, RunMonitoringCycle());
    g_onReport = nullptr;
    EXPECT_EQ((std::vector<int>{3, 4, 5, 6, 7}), Reports());

    Restart();
    EXPECT_EQ(1, g_bResumePass);
    Cycle(c.clocks[1]);
    std::vector<int> all{3, 4, 5, 6, 7};
    for (int n : Reports()) all.push_back(n);
    for (int i = 0; i < 2; ++i) {
        Cycle(c.clocks[2]);
        for (int n : Reports()) all.push_back(n);
    }
    Restart();
    Cycle(c.clocks[2]);
    for (int n : Reports()) all.push_back(n);
    std::sort(all.begin(), all.end());
    std::vector<int> once{1};
    for (int i = 3; i <= 22; ++i) once.push_back(i);
    EXPECT_EQ(once, all) << "every entry but the checked one, each once";
}

INSTANTIATE_TEST_SUITE_P(Monitor, InterruptedTable, ::testing::ValuesIn(kInterruptedCases),
                         [](const ::testing::TestParamInfo<InterruptedCase>& info) {
                             return std::string(info.param.name);
                         });

// The other side: what an interrupted first start handled before its stop
// stays handled under a frozen clock, though its checked time was empty.
TEST_F(SkippedEntryTest, InterruptedFirstStartUnderAFrozenClockRepeatsNothing) {
    g_dwServiceStart = 0;
    PlanIml("(200, [entry(i, '2024-03-01T10:00:00Z', '2024-03-01T10:00:00Z', message=u'Entry %d' % i) "
            "for i in range(1, 21)])");
    ASSERT_EQ(1, InitMonitoring());
    static int s_seen;
    s_seen = 0;
    g_onReport = [](const CapturedReport&) {
        if (++s_seen == 5) SetEvent(g_hServerStopEvent);
    };
    PlanTime("(200, '2024-03-01T10:00:00Z')");
    EXPECT_EQ(0, RunMonitoringCycle());
    g_onReport = nullptr;
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), Reports());

    Restart();
    Cycle("2024-03-01 10:00:00");
    EXPECT_EQ(15u, Reports().size());
    for (int i = 0; i < 2; ++i) {
        Cycle("2024-03-01 10:00:00");
        EXPECT_EQ(std::vector<int>{}, Reports()) << "cycle " << i;
    }
}

// A first pass over an empty log (a wrong log service, later corrected)
// checks no entry: the six values stay absent and the next start is still a
// first start, which drops past reports.
TEST_F(SkippedEntryTest, EmptyFirstPassKeepsTheNextStartAFirstStart) {
    g_dwServiceStart = 0;
    PlanIml("(200, [])");
    ASSERT_EQ(1, InitMonitoring());
    Cycle("2024-03-01 10:00:00");
    for (const char* name : kSix) {
        bool exists = true;
        Param(name, &exists);
        EXPECT_FALSE(exists) << name;
    }
    EXPECT_EQ("2024-03-01 10:00:00", Param("CheckedTime"));

    // Entries 1 and 2 were updated before this run's start: past reports,
    // which a first start drops. Entry 3 is current.
    PlanIml("(200, [entry(i, '2024-02-01T00:00:00Z', '2024-02-01T00:00:00Z', message=u'Entry %d' % i) for i in (1, 2)]"
            " + [entry(3, '2024-03-01T10:05:00Z', '2024-03-01T10:05:00Z', message=u'Entry 3')])");
    Restart();
    EXPECT_EQ(0u, g_dwServiceStart) << "no checked entry: still a first start";
    Cycle("2024-03-01 10:05:00");
    EXPECT_EQ(std::vector<int>{3}, Reports());
    EXPECT_EQ("3", Param("ReadEventNumber"));
    Cycle("2024-03-01 10:05:00");
    EXPECT_EQ(std::vector<int>{}, Reports());
}

// A crash between the record and its copies of an empty first pass: the
// load repairs the copies from the record, and still writes no zero entry.
TEST_F(SkippedEntryTest, EmptyFirstPassRecordRestoresNoZeroEntry) {
    m_sandbox.setValue(Sandbox::kParameters, "ReadRecord",
                       SealRecordText("R1|D|0|0|||0|0|0|2024-03-01 10:00:00|0|0|0||||||||", 1));
    g_dwServiceStart = 1;
    ASSERT_EQ(1, InitMonitoring());
    EXPECT_EQ(0u, g_dwServiceStart);
    for (const char* name : kSix) {
        bool exists = true;
        Param(name, &exists);
        EXPECT_FALSE(exists) << name;
    }
    EXPECT_EQ("2024-03-01 10:00:00", Param("CheckedTime"));
}

}  // namespace
