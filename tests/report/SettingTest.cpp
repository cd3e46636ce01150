// Checked-event store, definition file, target lookup and event IDs.
#include <sys/stat.h>

#include <cstdio>

#include "ReportTestSupport.h"
#include "bridge/QmxDateTime.h"
#include "common/SettingExt.h"
#include "platform/testing.h"
#include "support/ImlRecord.h"

namespace {

// Message and action are fixed, so the tests vary just the identity fields and the severity.
IMLINFO MakeIml(int32_t number, const std::string& created, const std::string& updated, WORD cls, WORD code,
                int32_t repaired, const std::string& severity = "Critical") {
    return ImlRecord(number, created, updated, cls, code, repaired, severity, "Fan failure", "Replace the fan");
}

// Compares the six fields that the registry store keeps. Severity and texts are left out because a
// save drops them, and a loaded entry could not match on them.
void ExpectIdentity(const IMLINFO& expected, const IMLINFO& actual) {
    EXPECT_EQ(expected.iEventNumber, actual.iEventNumber);
    EXPECT_EQ(expected.strCreated, actual.strCreated);
    EXPECT_EQ(expected.strUpdated, actual.strUpdated);
    EXPECT_EQ(expected.wEventClass, actual.wEventClass);
    EXPECT_EQ(expected.wEventCode, actual.wEventCode);
    EXPECT_EQ(expected.bRepaired, actual.bRepaired);
}

// The two times differ so that a mix-up of created and updated shows. The update time is midnight,
// which puts one second earlier on the previous day and makes the comparison cross the date part.
const char* const kCreated = "2021-03-04 05:06:07";
const char* const kUpdated = "2021-03-05 00:00:00";

}  // namespace

// ---- Checked-event store ------------------------------------------------------

using CheckedStoreTest = ReportUnitTest;

// Saves an entry, checks each stored value, then wipes the copy in memory and loads it back.
// Numbers are stored as decimal text, so class 0x13 is "19" and code 0x120 is "288", while the
// flow log shows the same two in hex.
TEST_F(CheckedStoreTest, SaveAndLoadRoundTripThroughTheRegistry) {
    const IMLINFO saved = MakeIml(7, kCreated, kUpdated, 0x13, 0x120, 0);
    ASSERT_EQ(1, SetCheckedImlInfo(saved));
    const char* key = Sandbox::kParameters;
    EXPECT_EQ("7", m_sandbox.value(key, "ReadEventNumber"));
    EXPECT_EQ(kCreated, m_sandbox.value(key, "ReadCreated"));
    EXPECT_EQ(kUpdated, m_sandbox.value(key, "ReadUpdated"));
    EXPECT_EQ("19", m_sandbox.value(key, "ReadEventClass"));
    EXPECT_EQ("288", m_sandbox.value(key, "ReadEventCode"));
    EXPECT_EQ("0", m_sandbox.value(key, "ReadRepaired"));
    // The store keeps the identity only.
    EXPECT_TRUE(g_tagCheckedIml.strSeverity.empty());
    EXPECT_TRUE(g_tagCheckedIml.strMessage.empty());

    // With the copy in memory wiped, the comparison below can only succeed on values read from the
    // registry.
    g_tagCheckedIml = IMLINFO();
    g_dwServiceStart = 1;
    ASSERT_EQ(1, GetCheckedImlInfo());
    ExpectIdentity(saved, g_tagCheckedIml);
    // A complete load leaves the service-start flag as it was; only a missing event number clears
    // it.
    EXPECT_EQ(1u, g_dwServiceStart);

    // Save and load list the two time texts in opposite order.
    EXPECT_TRUE(HasFlowLine("[SetCheckedImlInfo],07,0,13,120,2021-03-05 00:00:00,2021-03-04 05:06:07"));
    EXPECT_TRUE(HasFlowLine("[GetCheckedImlInfo],07,0,13,120,2021-03-04 05:06:07,2021-03-05 00:00:00"));
    EXPECT_TRUE(HasFlowLine("[SetCheckedImlInfo],Debug,End"));
    EXPECT_TRUE(HasFlowLine("[GetCheckedImlInfo],Debug,End"));
}

TEST_F(CheckedStoreTest, ExtremeIdentityRoundTrips) {
    // A negative number travels as its 32-bit pattern; a repaired flag of 5 is stored as 1.
    IMLINFO saved = MakeIml(-5, "", "2021-03-05 00:00:00", 0x7F, 0xFFFF, 5);
    // The empty creation time must be stored as a present but empty value. If it were skipped, the
    // load would stop there and return 0.
    ASSERT_EQ(1, SetCheckedImlInfo(saved));
    EXPECT_EQ("1", m_sandbox.value(Sandbox::kParameters, "ReadRepaired"));
    g_tagCheckedIml = IMLINFO();
    ASSERT_EQ(1, GetCheckedImlInfo());
    // The expectation is adjusted to the stored form, since the flag comes back as 1 and not as
    // the 5 that was passed in.
    saved.bRepaired = 1;
    ExpectIdentity(saved, g_tagCheckedIml);
    // The empty creation time shows as two adjacent commas, so the number of fields in the line
    // stays the same.
    EXPECT_TRUE(HasFlowLine("[GetCheckedImlInfo],-5,1,7F,FFFF,,2021-03-05 00:00:00"));
}

// A missing event number means nothing was saved yet, and it alone sets g_dwServiceStart to 0. A
// gap further on also returns 0 but leaves the flag at 1 and keeps the fields read so far. The
// last row shows the narrowing on load: 65555 is 0x10013, of which the low 16 bits give class
// 0x13, and a repaired value of 5 becomes 1.
TEST_F(CheckedStoreTest, LoadStopsAtTheFirstMissingValue) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> stored;
        int result;
        DWORD serviceStart;
        IMLINFO expected;
    };
    const std::vector<Case> cases = {
        {"empty registry", {}, 0, 0, IMLINFO()},
        {"number only", {{"ReadEventNumber", "9"}}, 0, 1, MakeIml(9, "", "", 0, 0, 0)},
        {"repaired missing",
         {{"ReadEventNumber", "9"},
          {"ReadCreated", kCreated},
          {"ReadUpdated", kUpdated},
          {"ReadEventClass", "19"},
          {"ReadEventCode", "288"}},
         0,
         1,
         MakeIml(9, kCreated, kUpdated, 0x13, 0x120, 0)},
        {"wide class and repaired 5",
         {{"ReadEventNumber", "9"},
          {"ReadCreated", kCreated},
          {"ReadUpdated", kUpdated},
          {"ReadEventClass", "65555"},  // 0x10013
          {"ReadEventCode", "288"},
          {"ReadRepaired", "5"}},
         1,
         1,
         MakeIml(9, kCreated, kUpdated, 0x13, 0x120, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is not reset in this loop, so the values of the previous row are removed one
        // by one.
        for (const char* name : {"ReadEventNumber", "ReadCreated", "ReadUpdated", "ReadEventClass", "ReadEventCode",
                                 "ReadRepaired"})
            m_sandbox.removeValue(Sandbox::kParameters, name);
        for (const auto& value : c.stored) m_sandbox.setValue(Sandbox::kParameters, value.first, value.second);
        // The stale entry shows that a load clears the whole record first: fields behind the gap
        // must come back empty or 0, not as "stale" or 1.
        g_tagCheckedIml = MakeIml(1, "stale", "stale", 1, 1, 1);
        g_dwServiceStart = 1;

        EXPECT_EQ(c.result, GetCheckedImlInfo());
        ExpectIdentity(c.expected, g_tagCheckedIml);
        EXPECT_EQ(c.serviceStart, g_dwServiceStart);
    }
}

// The save writes number, class and code before the creation time and stops at the first failure
// without undoing earlier writes. After a failed class write the registry holds number 8 beside
// the old code, times and repaired flag. The copy in memory is replaced regardless, so after a
// failure the two disagree until a later save succeeds.
TEST_F(CheckedStoreTest, FailedWriteStopsTheSaveButMemoryHoldsTheNewIdentity) {
    struct Case {
        const char* name;
        const char* blockedValue;  // made unwritable, or nullptr
        bool injectAccessDenied;   // every write attempt of the first value fails
        std::string created;
        // Values expected to hold new data; the others must still show their old content.
        std::vector<const char*> written;
    };
    const std::vector<Case> cases = {
        {"number write denied", nullptr, true, kCreated, {}},
        {"class write fails", "ReadEventClass", false, kCreated, {"ReadEventNumber"}},
        {"created too long", nullptr, false, std::string(128, '2'),
         {"ReadEventNumber", "ReadEventClass", "ReadEventCode"}},
    };
    // Old and new values are listed in the same order, because the check below pairs them by
    // index. Each old value differs from its new one, so a write can be told from no write.
    const std::vector<std::pair<const char*, std::string>> oldValues = {
        {"ReadEventNumber", "3"},          {"ReadEventClass", "1"}, {"ReadEventCode", "2"},
        {"ReadCreated", "2020-01-01 00:00:00"}, {"ReadUpdated", "2020-01-02 00:00:00"}, {"ReadRepaired", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportUnitTest::TearDown();
        ReportUnitTest::SetUp();
        for (const auto& v : oldValues) m_sandbox.setValue(Sandbox::kParameters, v.first, v.second);
        std::string blockedDir;
        if (c.blockedValue) {
            // A directory in place of the value file makes every write to it fail.
            m_sandbox.removeValue(Sandbox::kParameters, c.blockedValue);
            // A value is kept in a file named V_ plus the upper-cased value name, here
            // V_READEVENTCLASS. The cast to unsigned char is needed because toupper is undefined
            // for negative values.
            blockedDir = m_sandbox.keyDir(Sandbox::kParameters) + "/V_" + [&] {
                std::string upper = c.blockedValue;
                for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                return upper;
            }();
            ASSERT_EQ(0, ::mkdir(blockedDir.c_str(), 0755));
        }
        const IMLINFO fresh = MakeIml(8, c.created, kUpdated, 0x13, 0x120, 0);
        const std::vector<std::pair<const char*, std::string>> newValues = {
            {"ReadEventNumber", "8"},   {"ReadEventClass", "19"}, {"ReadEventCode", "288"},
            {"ReadCreated", c.created}, {"ReadUpdated", kUpdated}, {"ReadRepaired", "0"}};

        // Three failures are queued so that the retries of the first value fail as well, not just
        // its first attempt.
        if (c.injectAccessDenied) QmxRegFailNext(QmxRegOp::Set, 3, ERROR_ACCESS_DENIED);
        EXPECT_EQ(0, SetCheckedImlInfo(fresh));
        ExpectIdentity(fresh, g_tagCheckedIml);
        for (size_t i = 0; i < newValues.size(); ++i) {
            const char* name = newValues[i].first;
            // The blocked value was removed to make room for the directory, so it holds neither
            // the old nor the new data.
            if (c.blockedValue && std::string(name) == c.blockedValue) continue;
            bool written = std::find_if(c.written.begin(), c.written.end(), [&](const char* w) {
                               return std::string(w) == name;
                           }) != c.written.end();
            EXPECT_EQ(written ? newValues[i].second : oldValues[i].second,
                      m_sandbox.value(Sandbox::kParameters, name))
                << name;
        }
        bool errorLine = false;
        // Only the start of the line is matched, since the error code depends on how the write
        // failed. The exact code is checked for the injected denial alone, where
        // ERROR_ACCESS_DENIED is logged as 0x05.
        for (const std::string& line : FlowLines())
            if (line.rfind("[SetCheckedImlInfo],Error,0x", 0) == 0) errorLine = true;
        EXPECT_TRUE(errorLine) << FlowText();
        if (c.injectAccessDenied) {
            EXPECT_TRUE(HasFlowLine("[SetCheckedImlInfo],Error,0x05")) << FlowText();
        }
        EXPECT_FALSE(HasFlowLine("[SetCheckedImlInfo],Debug,End"));
        // The sandbox outlives the row. A directory left behind would also block the next row,
        // which first stores an old ReadEventClass.
        if (!blockedDir.empty()) ::rmdir(blockedDir.c_str());
    }
}

// ---- IsUpdatedEvent ---------------------------------------------------------------

using UpdatedEventTest = ReportUnitTest;

// An entry with the identity of the checked one is not updated, whether new or old. A differing
// new entry is updated without a look at the checked time. A differing old entry needs a usable
// checked time and must have been updated at or after it; an equal time counts, so an event from
// that very second is not lost.
TEST_F(UpdatedEventTest, DecisionTable) {
    const IMLINFO checked = MakeIml(7, kCreated, kUpdated, 0x13, 0x120, 0);
    // Differs from the checked entry in severity and message only, which must not make it count as
    // another event.
    IMLINFO sameOtherTexts = checked;
    sameOtherTexts.strSeverity = "OK";
    sameOtherTexts.strMessage = "other text";
    const IMLINFO other = MakeIml(6, kCreated, kUpdated, 0x13, 0x120, 0);
    const IMLINFO repairedNow = MakeIml(7, kCreated, kUpdated, 0x13, 0x120, 1);
    // The last byte is 0xFF against '9' (0x39) in the checked time. Compared unsigned it is the
    // later one and gives 1; as a signed char it would be -1 and give 0.
    const IMLINFO highByte = MakeIml(6, kCreated, std::string("2021-03-05 00:00:0\xFF"), 0x13, 0x120, 0);
    // An empty update time sorts before a real checked time, so an old entry without one is not
    // reported.
    const IMLINFO noUpdate = MakeIml(6, kCreated, "", 0x13, 0x120, 0);

    struct Case {
        const char* name;
        IMLINFO iml;
        int bNew;
        std::string checkedTime;
        // Only an absent checked time and the 1970 time leave a line; the other decisions must log
        // nothing at all.
        int expected;
        const char* flowLine;  // expected flow-log line or nullptr
    };
    const std::vector<Case> cases = {
        {"same identity, new", sameOtherTexts, 1, kUpdated, 0, nullptr},
        {"same identity, old", checked, 0, "2000-01-01 00:00:00", 0, nullptr},
        {"other entry, new, no checked time", other, 1, "", 1, nullptr},
        {"only repaired differs, new", repairedNow, 1, "", 1, nullptr},
        {"old, no checked time", other, 0, "", 0, "[IsUpdatedEvent],Checked Time Not Found"},
        {"old, clock unset", other, 0, "1970-01-01 00:00:00", 0, "[IsUpdatedEvent],Checked Time Invalid"},
        {"old, updated at checked time", other, 0, kUpdated, 1, nullptr},
        {"old, updated one second before", other, 0, "2021-03-05 00:00:01", 0, nullptr},
        {"old, updated one second after", other, 0, "2021-03-04 23:59:59", 1, nullptr},
        {"old, bytes compare unsigned", highByte, 0, "2021-03-05 00:00:09", 1, nullptr},
        {"old, no update time", noUpdate, 0, kUpdated, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportUnitTest::TearDown();
        ReportUnitTest::SetUp();
        g_tagCheckedIml = checked;
        // The texts are cleared to match what a save or load leaves in memory, where only the
        // identity is kept.
        g_tagCheckedIml.strSeverity.clear();
        g_tagCheckedIml.strMessage.clear();
        g_tagCheckedIml.strRecommendedAction.clear();
        g_strCheckedTime = c.checkedTime;
        EXPECT_EQ(c.expected, IsUpdatedEvent(c.iml, c.bNew));
        if (c.flowLine) {
            EXPECT_TRUE(HasFlowLine(c.flowLine)) << FlowText();
        } else {
            // Relies on the log being deleted before each row, otherwise the two logged cases
            // would make the later rows fail.
            EXPECT_TRUE(FlowLines().empty()) << FlowText();
        }
    }
}

// ---- Definition file ----------------------------------------------------------------

using DefinitionFileTest = ReportUnitTest;

namespace {

// Builds sections of class 1 with codes from 1 up to count. Starting at 1 matters because code 0
// is refused. The code is in hex, so section 2048 is [0x00010800].
std::string Sections(int count) {
    std::string text;
    char header[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(header, sizeof header, "[0x0001%04X]\n", i + 1);
        text += header;
    }
    return text;
}

// Counts up to the first entry whose class and code are both 0, the same end mark the lookup uses.
// The bound keeps the scan inside a completely full table. An entry with just one of the two set
// still counts, so a half-filled entry would be noticed.
int LoadedCount() {
    int n = 0;
    while (n < QMX_MAX_TARGET_EVENTS && (g_tagTargetEvent[n].wEventClass || g_tagTargetEvent[n].wEventCode)) ++n;
    return n;
}

}  // namespace

// Comment lines, blank lines and unknown keys are skipped. A text is all that follows the first
// equals sign, so a leading blank and further equals signs are kept, and a repeated key replaces
// the earlier text. The sections load in both languages, but their texts only when Japanese is on.
TEST_F(DefinitionFileTest, ExampleLoadsWithTextsOnlyWhenJapanese) {
    const std::string file =
        "#target events\n"
        "[0x00130120]\n"
        "[0x00070002]\n"
        "f=text of a critical report\n"
        "w= warning = with blank\n"
        "i=first\n"
        "i=text of an informational report\n"
        "x=ignored\n"
        "\n";
    for (DWORD japanese : {1u, 0u}) {
        SCOPED_TRACE(japanese);
        ReportUnitTest::TearDown();
        ReportUnitTest::SetUp();
        g_bJapaneseMessage = japanese;
        WriteDefinitionFile(file);
        ASSERT_EQ(1, GetTargetEventInfo());
        EXPECT_EQ(2, LoadedCount());
        EXPECT_EQ(0x13, g_tagTargetEvent[0].wEventClass);
        EXPECT_EQ(0x120, g_tagTargetEvent[0].wEventCode);
        EXPECT_EQ(0x07, g_tagTargetEvent[1].wEventClass);
        EXPECT_EQ(0x02, g_tagTargetEvent[1].wEventCode);
        // The first section has no text lines of its own, and those of the second must not end up
        // in it.
        EXPECT_TRUE(g_tagTargetEvent[0].strCriticalText.empty());
        if (japanese) {
            EXPECT_EQ("text of a critical report", g_tagTargetEvent[1].strCriticalText);
            EXPECT_EQ(" warning = with blank", g_tagTargetEvent[1].strWarningText);
            EXPECT_EQ("text of an informational report", g_tagTargetEvent[1].strInformationText);
        } else {
            EXPECT_TRUE(g_tagTargetEvent[1].strCriticalText.empty());
            EXPECT_TRUE(g_tagTargetEvent[1].strWarningText.empty());
            EXPECT_TRUE(g_tagTargetEvent[1].strInformationText.empty());
        }
        // The logged number is the index of the last entry, not the count: two sections give 01.
        EXPECT_TRUE(HasFlowLine("[GetTargetEventInfo],01")) << FlowText();
        EXPECT_TRUE(HasFlowLine("[GetTargetEventInfo],Debug,End"));
        EXPECT_TRUE(g_captured.empty());
    }
}

// Only a line feed ends a line. A carriage return therefore stays in the text, while after a
// header it falls behind the closing bracket and is ignored. The header ends at its first closing
// bracket, so " trailing ]" does no harm.
TEST_F(DefinitionFileTest, OddBytesStayWithinTheirLine) {
    struct Case {
        const char* name;
        std::string content;
        WORD cls;
        WORD code;
        std::string critical;
    };
    // One mebibyte, to show that a line has no fixed length limit. In the header row the same
    // number of leading zeros must not overflow the value, which is still 0x130120.
    const std::string megabyte(1 << 20, 'x');
    // The binary row passes explicit lengths (29 and 5 bytes) because a plain C string would end
    // at the first NUL. The text after f= keeps its NUL and its high bytes.
    const std::vector<Case> cases = {
        {"CR-LF lines", "#c\r\n[0x00130120]\r\nf=crit\r\n", 0x13, 0x120, "crit\r"},
        {"megabyte text line", "[0x00130120]\nf=" + megabyte + "\n", 0x13, 0x120, megabyte},
        {"megabyte header", "[" + std::string(1 << 20, '0') + "130120]\n", 0x13, 0x120, ""},
        {"binary bytes", std::string("[0x00130120]\n\x01\xFF\xFE\x00junk\nf=a\x00\xFF\xC6\xFC", 29) + "\n", 0x13,
         0x120, std::string("a\x00\xFF\xC6\xFC", 5)},
        {"no final line feed", "[0x00130120]\nf=last", 0x13, 0x120, "last"},
        {"header with trailing text", "[ 0X130120 ] trailing ]\n", 0x13, 0x120, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportUnitTest::TearDown();
        ReportUnitTest::SetUp();
        g_bJapaneseMessage = 1;
        WriteDefinitionFile(c.content);
        ASSERT_EQ(1, GetTargetEventInfo());
        EXPECT_EQ(1, LoadedCount());
        EXPECT_EQ(c.cls, g_tagTargetEvent[0].wEventClass);
        EXPECT_EQ(c.code, g_tagTargetEvent[0].wEventCode);
        EXPECT_EQ(c.critical, g_tagTargetEvent[0].strCriticalText);
        // One section loaded, so the index of the last entry is 00.
        EXPECT_TRUE(HasFlowLine("[GetTargetEventInfo],00"));
    }
}

// The log entry names the offending text and the table index at that point. The index is -1 while
// no section has been opened, so an empty file and a stray text line both show it. The first bad
// section shows 00. A lone carriage return is not a blank line and is refused like other stray
// text.
TEST_F(DefinitionFileTest, InvalidFilesAreReportedAndRefused) {
    struct Case {
        const char* name;
        std::string content;
        DWORD japanese;
        std::string readLine;  // flow-log entry without its label; empty: not checked
        int loaded;            // entries left in the table
    };
    // The literal in the NUL row is split because a hex escape takes in all hex digits that follow
    // it; unsplit, 130120 would become part of the escape.
    const std::vector<Case> cases = {
        {"empty file", "", 1, "Error,Read= Index = -1", 0},
        {"comments and blanks only", "# a\n\n#b\n", 1, "Error,Read= Index = -1", 0},
        {"text before first section, Japanese", "f=x\n[0x00130120]\n", 1, "Error,Read=f=x Index = -1", 0},
        {"text before first section, English", "f=x\n[0x00130120]\n", 0, "Error,Read=f=x Index = -1", 0},
        {"blank CR line before first section", "\r\n[0x00130120]\r\n", 0, "Error,Read=\r Index = -1", 0},
        {"class 0", "[0x00000005]\n", 0, "Error,Read=0x00000005 Index = 00", 0},
        {"code 0", "[0x00130000]\n", 0, "Error,Read=0x00130000 Index = 00", 0},
        {"class 0x80", "[0x00800001]\n", 0, "Error,Read=0x00800001 Index = 00", 0},
        {"no hex digits", "[zz]\n", 0, "Error,Read=zz Index = 00", 0},
        {"no closing bracket", "[0x130120\n", 0, "Error,Read= Index = 00", 0},
        {"empty brackets", "[]\n", 0, "Error,Read= Index = 00", 0},
        {"NUL in header", std::string("[\x00" "130120]\n", 10), 0, "", 0},
        {"second section invalid", "[0x00130120]\n[0x00130000]\n", 0, "Error,Read=0x00130000 Index = 01", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportUnitTest::TearDown();
        ReportUnitTest::SetUp();
        g_bJapaneseMessage = c.japanese;
        WriteDefinitionFile(c.content);
        // A refused file does not empty the table: sections accepted before the bad one stay, as
        // the last row shows with one entry.
        EXPECT_EQ(0, GetTargetEventInfo());
        // The count also shows that a bad header leaves nothing behind: for 0x00000005 a stored
        // code of 5 would make it 1 and not 0.
        EXPECT_EQ(c.loaded, LoadedCount());
        // Loading stops at the first error, so one file gives one indication.
        ASSERT_EQ(1u, g_captured.size());
        EXPECT_EQ(0xC000238Du, g_captured[0].dwEventID);
        EXPECT_EQ("QMXSystemManagementService", g_captured[0].strSource);
        EXPECT_EQ("Definition File(qmxsmsrv.conf) Invalid", g_captured[0].strings[0]);
        if (!c.readLine.empty()) {
            EXPECT_TRUE(HasFlowLine("[GetTargetEventInfo]," + c.readLine)) << FlowText();
        }
        EXPECT_FALSE(HasFlowLine("[GetTargetEventInfo],Debug,End"));
    }
}

// A path that exists but cannot be read as a file must be reported like an absent one, with the
// "Not Found" text and not the "Invalid" text used for bad content.
TEST_F(DefinitionFileTest, MissingOrUnreadableFileIsReportedAsNotFound) {
    for (bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory in its place" : "missing");
        ReportUnitTest::TearDown();
        ReportUnitTest::SetUp();
        if (directory) MakeDirs(m_sandbox.qmxDir() + "/data/qmxsmsrv.conf");
        EXPECT_EQ(0, GetTargetEventInfo());
        ASSERT_EQ(1u, g_captured.size());
        EXPECT_EQ(0xC000238Du, g_captured[0].dwEventID);
        EXPECT_EQ("QMXSystemManagementService", g_captured[0].strSource);
        EXPECT_EQ("Definition File(qmxsmsrv.conf) Not Found", g_captured[0].strings[0]);
        EXPECT_TRUE(HasFlowLine("[GetTargetEventInfo],Error,File Open"));
        EXPECT_FALSE(HasFlowLine("[GetTargetEventInfo],Debug,End"));
    }
}

// The limit is exact: 2048 sections fill the table up to index 2047, whose code is 0x800. One
// section more makes the whole load fail instead of being dropped quietly.
TEST_F(DefinitionFileTest, TableHoldsAtMost2048Sections) {
    WriteDefinitionFile(Sections(2048));
    ASSERT_EQ(1, GetTargetEventInfo());
    EXPECT_EQ(2048, LoadedCount());
    EXPECT_EQ(1, g_tagTargetEvent[2047].wEventClass);
    EXPECT_EQ(0x800, g_tagTargetEvent[2047].wEventCode);
    EXPECT_TRUE(HasFlowLine("[GetTargetEventInfo],2047"));

    // The second load needs an empty recorder and a fresh log, so that its single indication and
    // its error line are its own.
    ReportUnitTest::TearDown();
    ReportUnitTest::SetUp();
    WriteDefinitionFile(Sections(2049));
    EXPECT_EQ(0, GetTargetEventInfo());
    // At the limit the log shows the line with its brackets, unlike a bad header, where only the
    // text between them appears. 0x801 is 2049, the first section too many.
    EXPECT_TRUE(HasFlowLine("[GetTargetEventInfo],Error,Read=[0x00010801] Index = 2048")) << FlowText();
    ASSERT_EQ(1u, g_captured.size());
    EXPECT_EQ("Definition File(qmxsmsrv.conf) Invalid", g_captured[0].strings[0]);
}

// The first load fills slots 0 and 1, the second only slot 0. Unless the table is cleared in
// between, the lookup would run on into slot 1 and still find class 0x07, code 0x02.
TEST_F(DefinitionFileTest, ReloadDropsEntriesOfTheEarlierFile) {
    WriteDefinitionFile("[0x00130120]\n[0x00070002]\n");
    ASSERT_EQ(1, GetTargetEventInfo());
    WriteDefinitionFile("[0x00050001]\n");
    ASSERT_EQ(1, GetTargetEventInfo());
    std::string text;
    EXPECT_EQ(0, IsTargetEvent(MakeIml(1, "", "", 0x07, 0x02, 0), text));
    EXPECT_EQ(1, IsTargetEvent(MakeIml(1, "", "", 0x05, 0x01, 0), text));
}

// The upper 16 bits are the class and the lower 16 the code: 0x00130120 gives 0x13 and 0x120.
// Valid are classes 1 to 0x7F with a non-zero code. A number outside that range returns 0 but
// still hands back its parts, as 0x00800001 gives 0x80 and 1; text that is not a number gives 0
// for both. Blanks are allowed around the number, not within it.
TEST(ConvertTargetEventInfoTest, HeaderValues) {
    struct Case {
        const char* text;
        int result;
        WORD cls;
        WORD code;
    };
    const Case cases[] = {
        {"0x00130120", 1, 0x13, 0x120}, {"130120", 1, 0x13, 0x120},  {"  0X130120", 1, 0x13, 0x120},
        {"0x007FFFFF", 1, 0x7F, 0xFFFF}, {"0x00010001", 1, 1, 1},     {"0x00000005", 0, 0, 5},
        {"0x00130000", 0, 0x13, 0},     {"0x00800001", 0, 0x80, 1},  {"0x00800000", 0, 0x80, 0},
        {"zz", 0, 0, 0},                {"", 0, 0, 0},               {"0", 0, 0, 0},
        // Only hexadecimal digits: a stray character is refused, not cut off.
        {"0x0013012G", 0, 0, 0},        {"0x00130120z", 0, 0, 0},    {"0x 130120", 0, 0, 0},
        {"13 0120", 0, 0, 0},           {"0x", 0, 0, 0},             {"0x00130120\t ", 1, 0x13, 0x120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The odd start values show that both outputs are written on refusal too, so a caller does
        // not keep old contents.
        WORD cls = 0xAAAA;
        WORD code = 0xBBBB;
        EXPECT_EQ(c.result, ConvertTargetEventInfo(c.text, cls, code));
        EXPECT_EQ(c.cls, cls);
        EXPECT_EQ(c.code, code);
    }
}

// ---- Target lookup --------------------------------------------------------------------

using TargetEventTest = ReportUnitTest;

// With duplicate sections the first one wins. "Critical" takes the f text and "Warning" the w
// text; other severities take the i text, and so does a repaired entry whatever its severity.
// Without a match the caller's text is left alone.
TEST_F(TargetEventTest, FirstMatchGivesTheTextForTheSeverity) {
    // Must be set before the load, because the texts are only read from the file while Japanese is
    // on.
    g_bJapaneseMessage = 1;
    WriteDefinitionFile(
        "[0x00130120]\nf=first\n"
        "[0x00130120]\nf=second\n"
        "[0x00070002]\nf=crit\nw=warn\ni=info\n");
    ASSERT_EQ(1, GetTargetEventInfo());

    struct Case {
        const char* name;
        IMLINFO iml;
        int result;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"duplicate section", MakeIml(1, "", "", 0x13, 0x120, 0, "Critical"), 1, "first"},
        {"critical", MakeIml(1, "", "", 0x07, 0x02, 0, "Critical"), 1, "crit"},
        {"warning", MakeIml(1, "", "", 0x07, 0x02, 0, "Warning"), 1, "warn"},
        {"ok", MakeIml(1, "", "", 0x07, 0x02, 0, "OK"), 1, "info"},
        {"other word", MakeIml(1, "", "", 0x07, 0x02, 0, "Informational"), 1, "info"},
        {"repaired critical", MakeIml(1, "", "", 0x07, 0x02, 1, "Critical"), 1, "info"},
        {"other code", MakeIml(1, "", "", 0x13, 0x121, 0, "Critical"), 0, "keep"},
        {"other class", MakeIml(1, "", "", 0x12, 0x120, 0, "Critical"), 0, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "keep";
        EXPECT_EQ(c.result, IsTargetEvent(c.iml, text));
        EXPECT_EQ(c.text, text);
    }

    // The table still holds the texts here. With Japanese off the entry is found all the same, but
    // no text is handed out.
    g_bJapaneseMessage = 0;
    std::string text = "keep";
    EXPECT_EQ(1, IsTargetEvent(MakeIml(1, "", "", 0x07, 0x02, 0), text));
    EXPECT_EQ("keep", text);
}

// Slot 1 is left empty on purpose, so the entry in slot 2 cannot be reached. Whoever fills the
// table must leave no gaps.
TEST_F(TargetEventTest, LookupEndsAtTheFirstEmptyEntry) {
    g_tagTargetEvent[0].wEventClass = 0x13;
    g_tagTargetEvent[0].wEventCode = 0x120;
    g_tagTargetEvent[2].wEventClass = 0x05;
    g_tagTargetEvent[2].wEventCode = 0x05;
    std::string text;
    EXPECT_EQ(1, IsTargetEvent(MakeIml(1, "", "", 0x13, 0x120, 0), text));
    EXPECT_EQ(0, IsTargetEvent(MakeIml(1, "", "", 0x05, 0x05, 0), text));
}

// ---- Event IDs --------------------------------------------------------------------------

TEST(ShortEventIdTest, ClassAndCodeBits) {
    // The bytes are, from the top, the high byte of the code, the class and the low byte of the
    // code: 0x13 with 0x0120 gives 01 13 20.
    EXPECT_EQ(0x011320u, CreateShortEventID(0x13, 0x0120));
    EXPECT_EQ(0x000101u, CreateShortEventID(1, 1));
    EXPECT_EQ(0xFF7FFFu, CreateShortEventID(0x7F, 0xFFFF));
    // 0 stands for no ID and is returned for a class outside 1 to 0x7F or a code of 0.
    EXPECT_EQ(0u, CreateShortEventID(0x80, 1));
    EXPECT_EQ(0u, CreateShortEventID(0, 1));
    EXPECT_EQ(0u, CreateShortEventID(5, 0));
}

using ReportEventIdTest = ReportUnitTest;

// The full ID is the short ID with bit 0x8000 and the severity in the top two bits: 0x011320
// becomes 0x019320, and "Critical" adds 0xC0000000 to give 0xC0019320. A class of at most 0x7F
// leaves bit 0x8000 free. Repaired gives 0x4 even for an unknown severity; otherwise an unknown or
// differently cased word gives 0. The first start of the service makes no difference to current
// reports.
TEST_F(ReportEventIdTest, CurrentReports) {
    struct Case {
        const char* name;
        IMLINFO iml;
        DWORD serviceStart;
        DWORD id;
    };
    const std::vector<Case> cases = {
        {"ok", MakeIml(1, "", "", 0x13, 0x120, 0, "OK"), 1, 0x40019320},
        {"warning", MakeIml(1, "", "", 0x13, 0x120, 0, "Warning"), 1, 0x80019320},
        {"critical", MakeIml(1, "", "", 0x13, 0x120, 0, "Critical"), 1, 0xC0019320},
        {"repaired critical", MakeIml(1, "", "", 0x13, 0x120, 1, "Critical"), 1, 0x40019320},
        {"repaired unknown word", MakeIml(1, "", "", 0x13, 0x120, 1, "Degraded"), 1, 0x40019320},
        {"first start", MakeIml(1, "", "", 0x13, 0x120, 0, "Critical"), 0, 0xC0019320},
        {"unknown severity", MakeIml(1, "", "", 0x13, 0x120, 0, "Informational"), 1, 0},
        {"lower-case severity", MakeIml(1, "", "", 0x13, 0x120, 0, "critical"), 1, 0},
        {"class 0", MakeIml(1, "", "", 0, 0x120, 0, "Critical"), 1, 0},
        {"class 0x80", MakeIml(1, "", "", 0x80, 0x120, 0, "Critical"), 1, 0},
        {"code 0", MakeIml(1, "", "", 0x13, 0, 0, "Critical"), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_dwServiceStart = c.serviceStart;
        EXPECT_EQ(c.id, CreateReportEventID(0, c.iml));
    }
}

// A past report replaces its own ID by one of six fixed IDs, the same ones that ReportEventlog
// sends with five strings. Its own ID is still worked out first, since the Corvane check looks up
// the registry under it. A repaired critical entry therefore uses the key of 40019320, just like
// an OK one.
TEST_F(ReportEventIdTest, PastReportsUseTheFixedIds) {
    const char* base = "SOFTWARE\\VEQ\\QMXNOTIVAR\\REPORTTABLE\\EVENTLOG\\APPLICATION\\QMXCOMMONSERVICE\\";
    struct Case {
        const char* severity;
        int32_t repaired;
        const char* ownId;
        DWORD corvane;
        DWORD notCorvane;
    };
    const Case cases[] = {
        {"OK", 0, "40019320", 0x40000585, 0x40000581},
        {"Critical", 1, "40019320", 0x40000585, 0x40000581},
        {"Warning", 0, "80019320", 0x80000579, 0x80000580},
        {"Critical", 0, "C0019320", 0xC0000578, 0xC000057F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.severity) + (c.repaired ? " repaired" : ""));
        const std::string key = std::string(base) + c.ownId;
        m_sandbox.createKey(key + "\\DESTINATIONSETTING\\ID_LIST\\CORVANEREPORT");
        m_sandbox.createKey(key + "\\EVENTSETTING");
        const IMLINFO iml = MakeIml(1, "", "", 0x13, 0x120, c.repaired, c.severity);

        // Level 3 is the highest that counts as Corvane and 4 the first that does not, so the two
        // calls differ in this value alone.
        m_sandbox.setNumber(key + "\\EVENTSETTING", "AliveLevel", 3);
        EXPECT_EQ(c.corvane, CreateReportEventID(1, iml));
        m_sandbox.setNumber(key + "\\EVENTSETTING", "AliveLevel", 4);
        EXPECT_EQ(c.notCorvane, CreateReportEventID(1, iml));

        // On the first start of the service past reports get ID 0, which ReportEventlog refuses,
        // so they are not sent.
        g_dwServiceStart = 0;
        EXPECT_EQ(0u, CreateReportEventID(1, iml));
        // Set back because the fixture is not reset between rows, and the next row would get 0 for
        // its first two checks.
        g_dwServiceStart = 1;
    }
    // An unknown severity has no own ID and therefore no fixed one either.
    EXPECT_EQ(0u, CreateReportEventID(1, MakeIml(1, "", "", 0x13, 0x120, 0, "Unknown")));
}
