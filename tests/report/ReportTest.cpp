// Report delivery, past-report and Corvane decisions, message composition.
#include "ReportTestSupport.h"
#include "common/SettingExt.h"
#include "service/qmxsmsrv.h"

// ---- ReportEventlog -----------------------------------------------------------------

using ReportEventlogTest = ReportUnitTest;

// The event type follows the top two bits of the ID: 0x8... gives 2, 0xC... gives 1, and both
// 0x4... and 0x0... give 4. The six fixed past-report IDs announce five strings and carry the
// message in slot 1; other IDs announce two and carry it in slot 0. 0x40000582 lies right beside
// that fixed set and must still be treated as an ordinary ID.
TEST_F(ReportEventlogTest, RecordByEventId) {
    // commonService picks the source name: 0 selects the system management service, and a non-zero
    // value such as 7 counts the same as 1.
    struct Case {
        DWORD id;
        int commonService;
        DWORD type;
        DWORD numStrings;
        int messageIndex;
        const char* source;
    };
    const Case cases[] = {
        {0x800023A3, 1, 2, 2, 0, "QMXCommonService"},
        {0x400023A4, 1, 4, 2, 0, "QMXCommonService"},
        {0xC00023A0, 1, 1, 2, 0, "QMXCommonService"},
        {0xC000238D, 0, 1, 2, 0, "QMXSystemManagementService"},
        {0x00001234, 7, 4, 2, 0, "QMXCommonService"},
        {0x40008702, 1, 4, 2, 0, "QMXCommonService"},
        {0x40000582, 1, 4, 2, 0, "QMXCommonService"},
        {0x40000581, 1, 4, 5, 1, "QMXCommonService"},
        {0x40000585, 1, 4, 5, 1, "QMXCommonService"},
        {0x80000579, 1, 2, 5, 1, "QMXCommonService"},
        {0x80000580, 1, 2, 5, 1, "QMXCommonService"},
        {0xC0000578, 0, 1, 5, 1, "QMXSystemManagementService"},
        {0xC000057F, 1, 1, 5, 1, "QMXCommonService"},
    };
    // Multi-line EUC-JP text passes unchanged.
    const std::string message = "\xC6\xFC\xBB\xFE : 2021-03-05 00:00:00\nEvent Class : 0x13";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        // The fixture is set up once for the whole table, so the recorder is emptied by hand;
        // otherwise the size check below would count earlier rows.
        g_captured.clear();
        EXPECT_EQ(1, ReportEventlog(c.id, message, "07,0,Critical,13,120", c.commonService));
        ASSERT_EQ(1u, g_captured.size());
        const CapturedIndication& got = g_captured[0];
        EXPECT_EQ(0u, got.dwHeaderZero);
        EXPECT_EQ(2u, got.dwHeaderTwo);
        EXPECT_EQ(c.source, got.strSource);
        EXPECT_EQ(c.id, got.dwEventID);
        EXPECT_EQ(c.type, got.dwEventType);
        EXPECT_EQ(c.numStrings, got.dwNumStrings);
        EXPECT_EQ(0u, got.dwPadding);
        // The recorder flags a null array or a null slot. Unused slots must therefore be empty
        // strings, even when dwNumStrings announces just two of the five.
        ASSERT_FALSE(got.bNullString);
        ASSERT_EQ(5u, got.strings.size());
        for (int i = 0; i < 5; ++i) EXPECT_EQ(i == c.messageIndex ? message : "", got.strings[i]) << i;
        // IsPastEventID has to agree with the string count, because both rest on the same set of
        // fixed IDs.
        EXPECT_EQ(c.numStrings == 5 ? 1 : 0, IsPastEventID(c.id));
    }
    EXPECT_TRUE(HasFlowLine("[ReportEventlog],Debug,End"));
}

// The Start line is written before the arguments are checked and the End line only after a report
// is formed, so Start without End marks a refused call. Nothing reaches the alert library in that
// case.
TEST_F(ReportEventlogTest, RefusesIdZeroAndEmptyMessage) {
    EXPECT_EQ(0, ReportEventlog(0, "message", "", 1));
    EXPECT_EQ(0, ReportEventlog(0xC000238D, "", "", 0));
    EXPECT_TRUE(g_captured.empty());
    EXPECT_TRUE(HasFlowLine("[ReportEventlog],Debug,Start"));
    EXPECT_FALSE(HasFlowLine("[ReportEventlog],Debug,End"));
}

// A null send pointer skips delivery but is no failure: the result is still 1 and the End line is
// still logged.
TEST_F(ReportEventlogTest, UnboundLibraryStillFormsTheReport) {
    g_SendIndication = nullptr;
    EXPECT_EQ(1, ReportEventlog(0xC000238D, "message", "", 0));
    EXPECT_TRUE(HasFlowLine("[ReportEventlog],Debug,End"));
}

// ---- IsPastReport -------------------------------------------------------------------------

using PastReportTest = ReportUnitTest;

// A report is past only while g_bCurrentReport is 0 and its update time is strictly earlier than
// the service start: 23:59:59 the day before counts, the same second does not. An empty update
// time counts as past, but an unknown start time makes nothing past.
TEST_F(PastReportTest, OnlyTheFirstPassHasPastReports) {
    struct Case {
        const char* name;
        int32_t currentReport;
        std::string serviceStart;
        std::string updated;
        int expected;
    };
    const std::vector<Case> cases = {
        {"updated at service start", 0, "2021-03-05 00:00:00", "2021-03-05 00:00:00", 0},
        {"one second earlier", 0, "2021-03-05 00:00:00", "2021-03-04 23:59:59", 1},
        {"later", 0, "2021-03-05 00:00:00", "2021-03-05 00:00:01", 0},
        {"no update time", 0, "2021-03-05 00:00:00", "", 1},
        {"start time not yet known", 0, "", "2021-03-04 23:59:59", 0},
        {"second pass, earlier", 1, "2021-03-05 00:00:00", "2021-03-04 23:59:59", 0},
        {"second pass, no update time", 1, "2021-03-05 00:00:00", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Running the fixture by hand deletes the flow log between rows. Without that, the Start
        // line of a first-pass row would still be found in the second-pass rows, which expect
        // none.
        ReportUnitTest::TearDown();
        ReportUnitTest::SetUp();
        g_bCurrentReport = c.currentReport;
        g_strServiceStartTime = c.serviceStart;
        EXPECT_EQ(c.expected, IsPastReport(c.updated));
        // After the first pass the decision leaves no flow-log trail.
        EXPECT_EQ(c.currentReport == 0, HasFlowLine("[IsPastReport],Debug,Start"));
        EXPECT_FALSE(HasFlowLine("[IsPastReport],Debug,End"));
    }
}

// ---- Corvane check ------------------------------------------------------------------------

using CorvaneTest = ReportUnitTest;

// The answer is 1 only if the destination key exists and AliveLevel is a number below 4, so level
// 3 passes and level 4 does not. The registry key ends in the event ID as eight hex digits, here
// C0019320 for 0xC0019320.
TEST_F(CorvaneTest, AliveLevelAndDestinationDecide) {
    const std::string key =
        "SOFTWARE\\VEQ\\QMXNOTIVAR\\REPORTTABLE\\EVENTLOG\\APPLICATION\\QMXCOMMONSERVICE\\C0019320";
    const std::string destination = key + "\\DESTINATIONSETTING\\ID_LIST\\CORVANEREPORT";
    const std::string setting = key + "\\EVENTSETTING";
    // Answer and logged result differ on errors: the log shows the 32-bit pattern of a negative
    // code, so FFFFFFFE is -2 for an unusable level and FFFFFFFF is -1 for a missing event key,
    // while the caller gets 0.
    struct Case {
        const char* name;
        bool eventKey;
        bool destinationKey;
        const char* aliveLevel;  // nullptr: absent
        int answer;
        const char* result;      // as logged
    };
    const Case cases[] = {
        {"level 4", true, true, "4", 0, "00"},
        {"level 3", true, true, "3", 1, "01"},
        {"level 0", true, true, "0", 1, "01"},
        {"level not a number", true, true, "high", 0, "FFFFFFFE"},
        {"level absent", true, true, nullptr, 0, "FFFFFFFE"},
        {"no destination", true, false, "0", 0, "00"},
        {"no event key", false, false, nullptr, 0, "FFFFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportUnitTest::TearDown();
        ReportUnitTest::SetUp();
        // SetUp does not renew the sandbox, so keys of the previous row would survive. The "no
        // destination" row, for example, would find the destination key of the rows before it.
        RemoveTree(m_sandbox.keyDir(key));
        if (c.eventKey) m_sandbox.createKey(setting);
        if (c.destinationKey) m_sandbox.createKey(destination);
        if (c.aliveLevel) m_sandbox.setValue(setting, "AliveLevel", c.aliveLevel);

        // A plain no and a failed lookup both return 0; the log line is what tells them apart.
        EXPECT_EQ(c.answer, IsQmxCorvaneEvent(0xC0019320));
        EXPECT_TRUE(HasFlowLine(std::string("[IsCorvaneEvent],Debug,ID = 0xC0019320 Res = 0x") + c.result))
            << FlowText();
    }
}

// ---- Message composition --------------------------------------------------------------------

namespace {

// Base entry for the message tests. The recommended action is left unset, so a test that expects
// an action line has to supply one.
IMLINFO FanEntry() {
    IMLINFO iml;
    iml.iEventNumber = 7;
    iml.strCreated = "2021-03-04 05:06:07";
    iml.strUpdated = "2021-03-05 00:00:00";
    iml.wEventClass = 0x13;
    iml.wEventCode = 0x0120;
    iml.bRepaired = 0;
    iml.strSeverity = "Critical";
    iml.strMessage = "Fan failure";
    return iml;
}

// The labels are spelled as byte escapes, so the comparison does not depend on the encoding of the
// source. They take the place of the English Date, Status, Description and Recommended Action
// labels; Event Class and Event Code stay English in both layouts.
const std::string kJaDate = "\xC6\xFC\xBB\xFE\x20\x3A\x20";
const std::string kJaStatus = "\xBE\xF5\xC2\xD6\x20\x3A\x20";
const std::string kJaDescription = "\xBE\xDC\xBA\xD9\x20\x3A\x20";
const std::string kJaAction = "\xC2\xD0\xBD\xE8\x20\x3A\x20";

}  // namespace

using ReportMessageTest = ReportUnitTest;

TEST_F(ReportMessageTest, EnglishExample) {
    EXPECT_EQ(
        "Date : 2021-03-05 00:00:00\n"
        "Event Class : 0x13\n"
        "Event Code : 0x120\n"
        "Status : Critical\n"
        "Description : Fan failure\n",
        CreateReportEventMessage(FanEntry(), "declared text is English-ignored"));
}

// Only the Japanese layout uses the declared text, which goes on a line of its own ahead of the
// date. If it is empty, no blank line is left in its place. The action line comes last and has no
// line feed.
TEST_F(ReportMessageTest, JapaneseLayout) {
    g_bJapaneseMessage = 1;
    g_dwShowRecommendedAction = 1;
    IMLINFO iml = FanEntry();
    iml.strMessage = "\xA5\xD5\xA5\xA1\xA5\xF3";  // EUC-JP bytes pass unchanged
    iml.strRecommendedAction = "Replace the fan";
    const std::string declared = "\xC0\xDF\xC4\xEA";
    const std::string body = kJaDate + "2021-03-05 00:00:00\n" + "Event Class : 0x13\n" + "Event Code : 0x120\n" +
                             kJaStatus + "Critical\n" + kJaDescription + "\xA5\xD5\xA5\xA1\xA5\xF3\n";
    EXPECT_EQ(declared + "\n" + body + kJaAction + "Replace the fan", CreateReportEventMessage(iml, declared));
    EXPECT_EQ(body + kJaAction + "Replace the fan", CreateReportEventMessage(iml, ""));
}

// The action line needs a setting of exactly 1, a non-empty action and an entry that is not
// repaired. Japanese likewise needs exactly 1, so 2 gives English. Class and code are padded to at
// least two hex digits: 0x02 stays 0x02, while 0x120 and 0xFFFF grow as needed.
TEST_F(ReportMessageTest, LineRules) {
    struct Case {
        const char* name;
        DWORD japanese;
        DWORD showAction;
        std::string updated;
        int32_t repaired;
        std::string action;
        WORD cls;
        WORD code;
        std::string expected;
        // True when the raw update time must be logged. That happens for the 1970 time, which the
        // message replaces with (NOT SET); an empty time gives the same message text but no log
        // line.
        bool imlTimeLine;
    };
    const std::string tail = "Description : Fan failure\n";
    const std::vector<Case> cases = {
        {"action shown", 0, 1, "2021-03-05 00:00:00", 0, "Replace the fan", 0x13, 0x120,
         "Date : 2021-03-05 00:00:00\nEvent Class : 0x13\nEvent Code : 0x120\nStatus : Critical\n" + tail +
             "Recommended Action : Replace the fan",
         false},
        {"action setting 2", 0, 2, "2021-03-05 00:00:00", 0, "Replace the fan", 0x13, 0x120,
         "Date : 2021-03-05 00:00:00\nEvent Class : 0x13\nEvent Code : 0x120\nStatus : Critical\n" + tail, false},
        {"empty action", 0, 1, "2021-03-05 00:00:00", 0, "", 0x13, 0x120,
         "Date : 2021-03-05 00:00:00\nEvent Class : 0x13\nEvent Code : 0x120\nStatus : Critical\n" + tail, false},
        {"repaired", 0, 1, "2021-03-05 00:00:00", 1, "Replace the fan", 0x13, 0x120,
         "Date : 2021-03-05 00:00:00\nEvent Class : 0x13\nEvent Code : 0x120\nStatus : Repaired\n" + tail, false},
        {"clock unset", 0, 0, "1970-01-01 00:00:00", 0, "", 0x05, 0x02,
         "Date : (NOT SET)\nEvent Class : 0x05\nEvent Code : 0x02\nStatus : Critical\n" + tail, true},
        {"no update time", 0, 0, "", 0, "", 0x7F, 0xFFFF,
         "Date : (NOT SET)\nEvent Class : 0x7F\nEvent Code : 0xFFFF\nStatus : Critical\n" + tail, false},
        {"Japanese setting 2 is English", 2, 0, "2021-03-05 00:00:00", 0, "", 0x13, 0x120,
         "Date : 2021-03-05 00:00:00\nEvent Class : 0x13\nEvent Code : 0x120\nStatus : Critical\n" + tail, false},
        {"Japanese repaired, clock unset", 1, 1, "1970-01-01 00:00:00", 1, "Replace the fan", 0x13, 0x120,
         kJaDate + "(NOT SET)\nEvent Class : 0x13\nEvent Code : 0x120\n" + kJaStatus + "Repaired\n" +
             kJaDescription + "Fan failure\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log per row matters for the negative check on the IMLTime line, which an earlier
        // row could otherwise satisfy.
        ReportUnitTest::TearDown();
        ReportUnitTest::SetUp();
        g_bJapaneseMessage = c.japanese;
        g_dwShowRecommendedAction = c.showAction;
        IMLINFO iml = FanEntry();
        iml.strUpdated = c.updated;
        iml.bRepaired = c.repaired;
        iml.strRecommendedAction = c.action;
        iml.wEventClass = c.cls;
        iml.wEventCode = c.code;
        EXPECT_EQ(c.expected, CreateReportEventMessage(iml, ""));
        EXPECT_EQ(c.imlTimeLine, HasFlowLine("[CreateReportEventMessage],Debug,IMLTime=" + c.updated)) << FlowText();
        EXPECT_TRUE(HasFlowLine("[CreateReportEventMessage],Debug,End"));
    }
}
