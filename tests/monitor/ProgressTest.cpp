// Progress of the report pass across cycles and starts, driven cycle by cycle
// through the scripted collector: a controller clock that stands still, the
// record that survives a crash, and which of record and six values wins.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "MonitorFixture.h"
#include "bridge/QmxDateTime.h"
#include "common/Reg.h"
#include "common/SettingExt.h"
#include "monitor/Monitoring.h"
#include "platform/testing.h"
#include "report/Setting.h"
#include "support/NewProcess.h"
#include "service/qmxsmsrv.h"

namespace {

const char* const kFrozen = "2024-03-01T10:00:00Z";

class ProgressTest : public MonitorTest {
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
    // A list of `count` entries, all created and updated at the frozen time;
    // `extra` adds Python list items.
    void List(int count, const std::string& extra = "") {
        PlanIml("(200, [entry(i, '" + std::string(kFrozen) + "', '" + kFrozen +
                "', message=u'Entry %d' % i) for i in range(1, " + std::to_string(count + 1) + ")]" + extra + ")");
    }
    // A new start of the daemon: state only from the registry.
    void Restart() {
        ASSERT_EQ(1, StartAsNewProcess());
    }
};

std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST_F(ProgressTest, FrozenControllerClockReportsOnlyWhatChanged) {
    g_dwServiceStart = 0;
    PlanTime("(200, '" + std::string(kFrozen) + "')");
    List(100);
    ASSERT_EQ(1, InitMonitoring());
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(Range(1, 100), Reports()) << "first start";

    // Same list, same clock: every entry is at the checked time, none changed.
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(1, RunMonitoringCycle());
        EXPECT_EQ(std::vector<int>{}, Reports()) << "cycle " << cycle;
    }

    // One new entry, one entry whose severity changed, one repaired: each
    // once, then quiet again.
    List(100, " + [entry(101, '2024-03-01T10:00:00Z', '2024-03-01T10:00:00Z', message=u'Entry 101')]");
    Py("qmxsmsrv.plan['get_iml'][0][1][4]['Severity'] = 'Warning'\n"
       "qmxsmsrv.plan['get_iml'][0][1][9]['Repaired'] = 1");
    ASSERT_EQ(1, RunMonitoringCycle());
    std::vector<int> changed = Reports();
    EXPECT_EQ((std::set<int>{5, 10, 101}), std::set<int>(changed.begin(), changed.end()));
    EXPECT_EQ(3u, changed.size());
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(std::vector<int>{}, Reports());

    // The handled states survive a restart.
    Restart();
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(std::vector<int>{}, Reports()) << "after a restart";
    EXPECT_EQ("101", Param("ReadEventNumber"));
}

TEST_F(ProgressTest, StopInAPassLeavesTheRestForTheNextStart) {
    g_dwServiceStart = 0;
    PlanTime("(200, '" + std::string(kFrozen) + "')");
    List(50);
    ASSERT_EQ(1, InitMonitoring());
    static int s_seen;
    s_seen = 0;
    g_onReport = [](const CapturedReport&) {
        if (++s_seen == 20) SetEvent(g_hServerStopEvent);
    };
    EXPECT_EQ(0, RunMonitoringCycle());
    g_onReport = nullptr;
    EXPECT_EQ(Range(1, 20), Reports());
    // The six values hold the last handled entry; no checked time yet.
    EXPECT_EQ("20", Param("ReadEventNumber"));
    bool exists = true;
    Param("CheckedTime", &exists);
    EXPECT_FALSE(exists);

    Restart();
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(Range(21, 50), Reports()) << "continues after the saved entry";
    EXPECT_EQ("50", Param("ReadEventNumber"));
    EXPECT_EQ("2024-03-01 10:00:00", Param("CheckedTime"));
    EXPECT_EQ("1", Param("ServiceStart"));
}

// Texts in the record are escaped: a controller text with the separator or
// a line end comes back unchanged.
TEST_F(ProgressTest, RecordKeepsTextsWithSeparatorsAndLineEnds) {
    IMLINFO odd;
    odd.iEventNumber = 42;
    odd.strCreated = "2024|03%0A\n01";
    odd.strUpdated = "|%|";
    odd.wEventClass = 0x7F;
    odd.wEventCode = 0xFFFF;
    odd.bRepaired = 1;
    BeginCheckedPass("2024-03-01 10:00:00", &odd, 1);
    NoteHandledEntry(odd, 0);
    ASSERT_EQ(1, SetCheckedImlInfo(odd));
    g_tagCheckedIml = IMLINFO();
    ResetCheckedProgress();
    GetCheckedImlInfo();  // the six values cannot hold a line end; the record can
    EXPECT_EQ(42, g_tagCheckedIml.iEventNumber);
    EXPECT_EQ(odd.strUpdated, g_tagCheckedIml.strUpdated);
    EXPECT_EQ(1, g_bResumePass);
    BeginCheckedPass("2024-03-01 10:00:00", &odd, 1);
    EXPECT_EQ(0, IsUpdatedSinceInterruption(odd, 0, 0)) << "the mark entry is found again";
}

// Load: which of the record and the six values holds the checked entry.
struct LoadCase {
    const char* name;
    const char* record;  // "" = none
    int sixNumber;       // ReadEventNumber stored beside it
    int expectNumber;    // checked entry after the load
    int expectResume;
    size_t torn = 0;  // bytes a power loss took from the end of the stored record
    // Records of the log ReadProgress after it, sequence 2 on; "" = none.
    std::vector<const char*> progress = {};
    // The last record stored (of the log when there is one) keeps its shape
    // but carries a wrong checksum.
    bool wrongSum = false;
};

const char* const kPass9 = "R1|P|0|9|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|0||0|0|1|2024-03-01 10:00:00|9|"
                           "2024-03-01 08:00:00|19|288|0|0|";
const char* const kPass7 = "R1|P|0|7|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|0||0|0|1|2024-03-01 10:00:00|7|"
                           "2024-03-01 08:00:00|19|288|0|0|";

// A checksum of the right shape that does not match: one hex digit changed.
std::string WrongSum(std::string sealed) {
    sealed.back() = sealed.back() == '0' ? '1' : '0';
    return sealed;
}

const LoadCase kLoadCases[] = {
    // Killed in a pass: the six values still hold an older entry.
    {"PassRecordWins", "R1|P|0|7|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|0||0|0|1|2024-03-01 10:00:00|7|"
                       "2024-03-01 08:00:00|19|288|0|0|",
     3, 7, 1},
    // Killed after the record of a completed pass, before its copies.
    {"DoneRecordWins", "R1|D|0|8|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|0|2024-03-01 10:00:00|0|0|0||||||||",
     3, 8, 0},
    // Copies written, then the six values changed from outside: they stand.
    {"CopiedRecordLosesToAnEdit",
     "R1|A|0|8|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|0|2024-03-01 10:00:00|0|0|0||||||||", 3, 3, 0},
    {"UnreadableRecordIgnored", "R1|X|garbage", 3, 3, 0},
    {"NoRecord", "", 3, 3, 0},
    // A power loss tore the record: the six values stand.
    {"TornRecordIgnored", "R1|D|0|8|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|0|2024-03-01 10:00:00|0|0|0||||||||",
     3, 3, 0, 5},
    // Whole records whose checksum does not match are no records: the six
    // values stand, and the log falls back to its last intact line.
    {"RecordWithAWrongChecksumIgnored",
     "R1|D|0|8|2024-03-01 08:00:00|2024-03-01 08:00:00|19|288|0|2024-03-01 10:00:00|0|0|0||||||||", 3, 3, 0, 0, {},
     true},
    {"LogLineWithAWrongChecksumIgnored", "", 3, 7, 1, 0, {kPass7, kPass9}, true},
    {"LogOfIntactLinesTakesTheLast", "", 3, 9, 1, 0, {kPass7, kPass9}},
};

class LoadTable : public MonitorTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, CheckedEntryAfterLoad) {
    const LoadCase& c = GetParam();
    SaveCheckedEntry(c.sixNumber, "2024-03-01 08:00:00", "2024-03-01 08:00:00", 0x13, 0x120);
    m_sandbox.setValue(Sandbox::kParameters, "CheckedTime", "2024-03-01 09:00:00");
    if (*c.record) {
        std::string stored = std::strchr(c.record, 'X') ? std::string(c.record) : SealRecordText(c.record, 1);
        if (c.wrongSum && c.progress.empty()) stored = WrongSum(stored);
        m_sandbox.setValue(Sandbox::kParameters, "ReadRecord", stored.substr(0, stored.size() - c.torn));
    }
    std::string log;
    for (size_t i = 0; i < c.progress.size(); ++i) {
        const std::string sealed = SealRecordText(c.progress[i], i + 2);
        log += "\n" + (c.wrongSum && i + 1 == c.progress.size() ? WrongSum(sealed) : sealed);
    }
    if (!log.empty()) m_sandbox.setValue(Sandbox::kParameters, "ReadProgress", log);
    EXPECT_EQ(1, GetCheckedImlInfo());
    EXPECT_EQ(c.expectNumber, g_tagCheckedIml.iEventNumber);
    EXPECT_EQ(std::to_string(c.expectNumber), Param("ReadEventNumber")) << "the six values follow";
    EXPECT_EQ(c.expectResume, g_bResumePass);
    if (std::string(c.name) == "DoneRecordWins") {
        EXPECT_EQ("2024-03-01 10:00:00", Param("CheckedTime"));
        EXPECT_EQ(0u, Param("ReadRecord").find("R1|A|")) << "marked as copied";
    }
}

INSTANTIATE_TEST_SUITE_P(Monitor, LoadTable, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

}  // namespace

// Every cycle ends with a flush: the log of records appended without an
// fsync after each entry, then the key's directory.
TEST_F(ProgressTest, EveryCycleFlushesTheStore) {
    std::vector<QmxRegFsOp> ops;
    QmxRegSetRecorder([&](const QmxRegFsOp& op) { ops.push_back(op); });
    g_dwServiceStart = 0;
    PlanTime("(200, '" + std::string(kFrozen) + "')");
    List(3);
    ASSERT_EQ(1, InitMonitoring());
    ASSERT_EQ(1, RunMonitoringCycle());
    QmxRegSetRecorder(nullptr);
    EXPECT_EQ(Range(1, 3), Reports());
    ASSERT_GE(ops.size(), 3u);
    const std::string params = m_sandbox.keyDir(Sandbox::kParameters);
    const QmxRegFsOp* end = &ops[ops.size() - 3];
    EXPECT_EQ(end[0].kind, QmxRegFsOp::SyncFile);
    EXPECT_EQ(end[0].name, "V_READPROGRESS");
    EXPECT_EQ(end[1].kind, QmxRegFsOp::SyncDir);
    EXPECT_EQ(end[1].dir, params);
    EXPECT_EQ(end[2].kind, QmxRegFsOp::Flushed);
    EXPECT_EQ(end[2].dir, params);
}

// A cycle that finds nothing new under a controller clock that stands still
// writes nothing at all; under a clock that moves, the checked time alone
// (once the record holds no set of the frozen clock any more), synced
// before its rename, with no flush waiting for the rename.
TEST_F(ProgressTest, AQuietCycleWritesOnlyWhatChanged) {
    g_dwServiceStart = 0;
    PlanTime("(200, '" + std::string(kFrozen) + "')");
    List(20);
    ASSERT_EQ(1, InitMonitoring());
    ASSERT_EQ(1, RunMonitoringCycle());
    ASSERT_EQ(1, RunMonitoringCycle());  // the copies are known to be written from here on
    EXPECT_EQ(Range(1, 20), Reports());

    std::vector<QmxRegFsOp> ops;
    QmxRegSetRecorder([&](const QmxRegFsOp& op) { ops.push_back(op); });
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_TRUE(ops.empty()) << ops.size() << " operations, the first on " << (ops.empty() ? "" : ops[0].name);

    PlanTime("(200, '2024-03-01T10:00:04Z')");
    ASSERT_EQ(1, RunMonitoringCycle());  // the set of the standing clock goes
    ops.clear();
    PlanTime("(200, '2024-03-01T10:00:05Z')");
    ASSERT_EQ(1, RunMonitoringCycle());
    QmxRegSetRecorder(nullptr);
    EXPECT_EQ(std::vector<int>{}, Reports());
    std::vector<std::string> kinds;
    for (const QmxRegFsOp& op : ops) {
        static const char* const names[] = {"create", "write",  "sync",   "rename",
                                            "unlink", "syncdir", "append", "flushed"};
        kinds.push_back(std::string(names[op.kind]) + (op.kind == QmxRegFsOp::Rename ? " " + op.target : ""));
    }
    EXPECT_EQ((std::vector<std::string>{"create", "write", "sync", "rename V_CHECKEDTIME"}), kinds);
    EXPECT_EQ("2024-03-01 10:00:05", Param("CheckedTime"));

    // The state left by the quiet cycles is a complete one: nothing again
    // after a restart, and an entry updated now is reported once.
    Restart();
    EXPECT_EQ("2024-03-01 10:00:05", g_strCheckedTime);
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(std::vector<int>{}, Reports()) << "after a restart";
    Py("qmxsmsrv.plan['get_iml'][0][1][4]['Updated'] = '2024-03-01T10:00:05Z'");
    ASSERT_EQ(1, RunMonitoringCycle());
    ASSERT_EQ(1, RunMonitoringCycle());
    EXPECT_EQ(std::vector<int>{5}, Reports());
}
