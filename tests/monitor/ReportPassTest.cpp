// New-event search and report pass over prepared records (no collector).
#include <cstdlib>

#include "MonitorFixture.h"
#include "bridge/QmxDateTime.h"
#include "common/SettingExt.h"
#include "monitor/Monitoring.h"
#include "report/Report.h"
#include "report/Setting.h"
#include "support/ImlRecord.h"

namespace {

// Runs SearchNewEventNumber and CheckAndReportIml directly over hand-built records. Use puts the
// records into the list globals that both functions read; each test then sets the other state it
// depends on, such as the checked entry, the checked time or the start index. The table tests
// check the index the search leaves behind. The other tests set that index by hand, so the pass is
// judged apart from the search, by its reports, its log lines and the saved parameters.
IMLINFO Entry(int number, const std::string& created, const std::string& updated = "2024-03-01 08:00:00",
              WORD cls = 0x13, WORD code = 0x120) {
    return ImlRecord(number, created, updated, cls, code);
}

class ReportPassTest : public MonitorTest {
protected:
    // g_tagImlList points into m_records, so the records have to live in the fixture and not in
    // the argument. A second call replaces both the pointer and the count. An empty list gives a
    // null pointer and a count of 0.
    void Use(std::vector<IMLINFO> records) {
        m_records = std::move(records);
        g_tagImlList = m_records.empty() ? nullptr : m_records.data();
        g_dwMaxIndex = static_cast<DWORD>(m_records.size());
    }
    // The globals are cleared before the base teardown and before m_records is destroyed, so no
    // pointer to freed records outlives the test.
    void TearDown() override {
        g_tagImlList = nullptr;
        g_dwMaxIndex = 0;
        MonitorTest::TearDown();
    }
    std::vector<IMLINFO> m_records;
};

// One search: the state before it, then what it must return, the start index and a flow-log text.
// The index is compared only when the result is 1, and an empty flowLine skips the log check.
struct SearchCase {
    const char* name;
    DWORD serviceStart;
    IMLINFO checked;
    const char* checkedTime;
    std::vector<IMLINFO> list;
    int result;
    DWORD index;
    const char* flowLine;
};

const char* const T0 = "2024-03-01 09:00:00";

// Entry number n sits at index n-1 and was created at hour n-1, so number 5 is at index 4 with
// 04:00. The expected indexes in the table follow from this.
std::vector<IMLINFO> Ten() {
    std::vector<IMLINFO> v;
    for (int i = 0; i < 10; ++i) v.push_back(Entry(i + 1, "2024-03-01 0" + std::to_string(i) + ":00:00"));
    return v;
}

// A match with the checked entry starts one past it: number 5 at index 4 gives 5, and the last
// entry gives 10, the list size, meaning nothing is new. Without a match the checked time decides:
// 06:30 leads to the 07:00 entry at index 7, while 06:00 is met exactly at index 6. In the case
// with two entries numbered 5, only the second has the checked creation time; taking it would give
// 2, but the expected 1 comes from the time fallback.
const SearchCase kSearchCases[] = {
    {"FirstStart", 0, Entry(5, "2024-03-01 04:00:00"), T0, Ten(), 1, 0, ""},
    {"NoCheckedEntry", 1, IMLINFO(), T0, Ten(), 1, 0, "[SearchNewEventNumber],Checked Info Not Found"},
    {"FoundAtIndexFour", 1, Entry(5, "2024-03-01 04:00:00"), "", Ten(), 1, 5, ""},
    {"FoundAsLastEntry", 1, Entry(10, "2024-03-01 09:00:00"), "", Ten(), 1, 10, ""},
    {"SameNumberOtherCreatedFallsBack", 1, Entry(5, "2023-01-01 00:00:00"), "2024-03-01 06:30:00", Ten(), 1, 7,
     "[SearchNewEventNumber],Match Event Not Found"},
    {"SameNumberOtherClassFallsBack", 1, Entry(5, "2024-03-01 04:00:00", "", 0x14), "2024-03-01 06:30:00", Ten(),
     1, 7, "Match Event Not Found"},
    {"OnlyFirstEntryWithTheNumberCounts", 1, Entry(5, "2024-03-01 08:00:00"), "2024-03-01 08:00:00",
     {Entry(5, "2024-03-01 01:00:00"), Entry(5, "2024-03-01 08:00:00"), Entry(6, "2024-03-01 09:00:00")}, 1, 1,
     "Match Event Not Found"},
    {"CreatedExactlyAtCheckedTimeIsNew", 1, Entry(99, "x"), "2024-03-01 06:00:00", Ten(), 1, 6, ""},
    {"EmptyCreatedSkipped", 1, Entry(99, "x"), "2024-03-01 00:00:00",
     {Entry(1, ""), Entry(2, "2024-03-01 00:00:00")}, 1, 1, ""},
    {"NoCheckedTime", 1, Entry(99, "x"), "", Ten(), 0, 0, "[SearchNewEventNumber],Checked Time Not Found"},
    {"AllOlderThanCheckedTime", 1, Entry(99, "x"), "2024-03-02 00:00:00", Ten(), 1, 10,
     "[SearchNewEventNumber],New Event Not Found"},
    {"EmptyListWithCheckedTime", 1, Entry(3, "x"), T0, {}, 1, 0, "New Event Not Found"},
    {"EmptyListWithoutCheckedTime", 1, Entry(3, "x"), "", {}, 0, 0, "Checked Time Not Found"},
};

class SearchTable : public ReportPassTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTable, NewEventIndex) {
    const SearchCase& c = GetParam();
    g_dwServiceStart = c.serviceStart;
    g_tagCheckedIml = c.checked;
    g_strCheckedTime = c.checkedTime;
    Use(c.list);
    // A value that no case expects, so a search that succeeds without setting the index fails the
    // comparison.
    g_dwNewEventIndex = 1234;
    EXPECT_EQ(c.result, SearchNewEventNumber());
    if (c.result == 1) {
        EXPECT_EQ(c.index, g_dwNewEventIndex);
    }
    if (*c.flowLine) {
        EXPECT_TRUE(FlowHas(c.flowLine)) << c.flowLine;
    }
}

INSTANTIATE_TEST_SUITE_P(Monitor, SearchTable, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

TEST_F(ReportPassTest, DetectionRecordsKeepAllFieldsAndHexForms) {
    IMLINFO blank;
    IMLINFO wide = Entry(7, "2024-03-01 08:00:00", "2024-03-01 08:00:01", 0x7F, 0xFFFF);
    wide.bRepaired = 1;
    wide.strMessage = "Fan, failure";
    wide.strRecommendedAction = "Replace";
    IMLINFO small = Entry(123, "2024-03-01 08:00:00", "2024-03-01 08:00:01", 0x3, 0x1A);
    small.strSeverity = "Warning";
    blank.iEventNumber = 1;  // differs from the empty checked entry
    Use({blank, wide, small});
    // Start index 0 makes all three records new.
    g_dwNewEventIndex = 0;
    g_tagCheckedIml = IMLINFO();
    CheckAndReportIml();

    // Number, class and code are padded to at least two digits but never cut: 1 becomes 01, 0x3
    // becomes 03, and 123 and FFFF stay whole. The update time comes before the creation time, and
    // a comma inside the message is written as it is.
    const std::vector<std::string> expected = {
        "01,0,,00,00,,,,,",
        "07,1,Critical,7F,FFFF,2024-03-01 08:00:01,2024-03-01 08:00:00,Fan, failure,Replace,",
        "123,0,Warning,03,1A,2024-03-01 08:00:01,2024-03-01 08:00:00,,,",
    };
    EXPECT_EQ(expected, DetectionLog());
    EXPECT_EQ(1, g_bCurrentReport);
    EXPECT_EQ("123", Param("ReadEventNumber"));
}

TEST_F(ReportPassTest, UpdatedOlderEntryIsReportedButSavedOnlyWhenLast) {
    g_dwServiceStart = 1;
    g_bCurrentReport = 1;
    g_strCheckedTime = T0;
    g_tagCheckedIml = Entry(3, "2024-03-01 07:00:00", "2024-03-01 07:00:00");
    SaveCheckedEntry(3, "2024-03-01 07:00:00", "2024-03-01 07:00:00", 0x13, 0x120);
    Use({Entry(1, "2024-03-01 05:00:00", "2024-03-01 09:30:00"), Entry(2, "2024-03-01 06:00:00"),
         Entry(3, "2024-03-01 07:00:00", "2024-03-01 07:00:00")});
    // The index equals the list size, so no entry counts as new. Entry 1 is reported only because
    // its update at 09:30 is later than the checked time 09:00; entry 2, updated at 08:00, is not.
    g_dwNewEventIndex = 3;
    CheckAndReportIml();
    ASSERT_EQ(1u, g_capturedReports.size());
    EXPECT_EQ(0xC0019320u, g_capturedReports[0].eventId);
    EXPECT_EQ("3", Param("ReadEventNumber")) << "an updated older entry that is not last is not saved";

    // The same update on the last entry is saved.
    g_capturedReports.clear();
    // Entry 1 now stands last, and position decides, not the number: 1 replaces the saved 3,
    // together with its update time.
    Use({Entry(2, "2024-03-01 06:00:00"), Entry(1, "2024-03-01 05:00:00", "2024-03-01 09:30:00")});
    g_dwNewEventIndex = 2;
    CheckAndReportIml();
    ASSERT_EQ(1u, g_capturedReports.size());
    EXPECT_EQ("1", Param("ReadEventNumber"));
    EXPECT_EQ("2024-03-01 09:30:00", Param("ReadUpdated"));
}

TEST_F(ReportPassTest, NonTargetEntryIsLoggedNotReported) {
    g_dwServiceStart = 1;
    g_bCurrentReport = 1;
    // Class 5 with code 2 is not a report target, whereas the second entry has a target pair and
    // fails only for lack of an event ID. Both still reach the detection log, and the saved entry
    // still moves on to 2.
    Use({Entry(1, "2024-03-01 05:00:00", "2024-03-01 05:00:00", 5, 2),
         Entry(2, "2024-03-01 05:00:00", "2024-03-01 05:00:00", 0x13, 0x120)});
    g_tagImlList[1].strSeverity = "Unknown";  // target, but no event ID
    g_dwNewEventIndex = 0;
    CheckAndReportIml();
    EXPECT_TRUE(g_capturedReports.empty());
    EXPECT_EQ(2u, DetectionLog().size());
    EXPECT_TRUE(FlowHas("[CheckAndReportIml],01,0,Critical,05,02"));
    EXPECT_EQ("2", Param("ReadEventNumber"));
}

TEST_F(ReportPassTest, EmptyPassEndsTheFirstPass) {
    Use({});
    g_dwNewEventIndex = 0;
    CheckAndReportIml();
    // The flag is set even though no record was handled.
    EXPECT_EQ(1, g_bCurrentReport);
    EXPECT_TRUE(DetectionLog().empty());
    // Starts as true so that only Param itself, finding no value, can turn it false.
    bool exists = true;
    Param("ReadEventNumber", &exists);
    EXPECT_FALSE(exists);
}

}  // namespace
