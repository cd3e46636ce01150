// A disk that fails while the daemon runs: the cycles of a first start, later
// passes, a frozen clock and a pass stopped half-way run with one store call
// failing (a value write refused with a full disk, an fsync failing with EIO,
// a write cut short by ENOSPC), once, for the store's three attempts, or
// until the cycle ends; the disk works again from the next cycle on. Then
// two more cycles, a new start with two cycles and another new start. Every
// report must come at least once, and each start may repeat at most the one
// entry whose save the failure cut off; the running process repeats none.
//
// QMX_DISK_LONG=1 injects at every store call instead of every third.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/LogFile.h"
#include "common/SettingExt.h"
#include "monitor/MonitorFixture.h"
#include "monitor/Monitoring.h"
#include "platform/testing.h"
#include "StoreRun.h"
#include "support/NewProcess.h"

namespace {

using namespace storerun;
const bool kOnTmpfs = (UseTmpfs(), true);
bool LongRun() { return storerun::LongRun("QMX_DISK_LONG"); }

struct Fault {
    const char* name;
    enum Kind { Set, Sync, Write } kind;
    unsigned window;  // calls that fail; 0: every call for `cycles` cycle ends
    int error;        // errno for Write, else unused
    int cycles;
};

class DiskFailure : public MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        m_sandbox.setNumber(Sandbox::kParameters, "ServiceStart", 0);
        g_dwLogLevel = 1;
        const int batch = 5;
        const std::string first = EntriesAt(1, batch + 1, MinuteTime(0));
        const std::string second = "[e if e['EventNumber'] != 2 else entry(2, '" + MinuteTime(0) + "', '" +
                                   MinuteTime(1) + "', repaired=1, message=u'Entry 2') for e in " + first + "] + " +
                                   EntriesAt(batch + 1, 2 * batch + 1, MinuteTime(1));
        const std::string frozen = second + " + " + EntriesAt(2 * batch + 1, 2 * batch + 2, MinuteTime(2));
        const std::string third = frozen + " + " + EntriesAt(2 * batch + 2, 3 * batch + 3, MinuteTime(3));
        m_cycles = {
            {MinuteTime(0), first, 0},  {MinuteTime(1), second, 0}, {MinuteTime(2), second, 0},
            {MinuteTime(2), frozen, 0}, {MinuteTime(3), third, 3},  {MinuteTime(4), third, 0},
            {MinuteTime(5), third, 0},
        };
        m_last = third;
        m_storeRoot = m_sandbox.path("/opt/veq/halvorn/registry");
        ListStore(m_storeRoot, m_initial);
    }
    // Every run starts from the store as the test found it.
    void RestoreStore() {
        Files now;
        ListStore(m_storeRoot, now);
        for (const auto& f : now)
            if (!m_initial.count(f.first)) ::unlink(f.first.c_str());
        for (const auto& f : m_initial) WriteWholeFile(f.first, f.second);
    }
    void TearDown() override {
        QmxRegSetRecorder(nullptr);
        ClearFaults();
        MonitorTest::TearDown();
    }

    static void ClearFaults() {
        QmxRegClearFaults();
        QmxWriteFailNext(0);
    }
    void Inject(const Fault& f) {
        const unsigned count = f.window ? f.window : 1000000;
        if (f.kind == Fault::Set) QmxRegFailNext(QmxRegOp::Set, count, ERROR_WRITE_FAULT);
        if (f.kind == Fault::Sync) QmxRegFailNext(QmxRegOp::Sync, count);
        if (f.kind == Fault::Write) QmxWriteFailNext(count, 0, f.error);
    }

    void Start() {
        m_segments.emplace_back();
        m_cyclesInSegment.push_back(0);
        m_firstCycleReports.push_back(0);
        QmxRegForgetProcessState();
        ASSERT_EQ(1, StartAsNewProcess());
    }
    void RunCycle(const std::string& time, const std::string& list, int stopAfter) {
        PlanTime("(200, '" + time + "')");
        PlanIml("(200, " + list + ")");
        s_stopLeft = stopAfter;
        g_onReport = [](const CapturedReport&) {
            if (s_stopLeft > 0 && --s_stopLeft == 0) SetEvent(g_hServerStopEvent);
        };
        RunMonitoringCycle();
        g_onReport = nullptr;
        if (WaitForSingleObject(g_hServerStopEvent, 0) != WAIT_TIMEOUT_QMX) RegFlushKey(HKEY_LOCAL_MACHINE);
        for (const CapturedReport& r : g_capturedReports) m_segments.back().push_back(ReportKey(r));
        g_capturedReports.clear();
        ++m_cyclesInSegment.back();
        m_firstCycleReports.back() =
            m_cyclesInSegment.back() == 1 ? m_segments.back().size() : m_firstCycleReports.back();
    }

    // The whole run, with `fault` injected after the store's `at`-th
    // operation (0: none). Returns the operations counted.
    size_t Run(const Fault* fault, size_t at) {
        m_segments.clear();
        m_cyclesInSegment.clear();
        m_firstCycleReports.clear();
        RestoreStore();
        size_t ops = 0;
        s_armed = false;
        QmxRegSetRecorder([&](const QmxRegFsOp& op) {
            if (std::getenv("QMX_DISK_EVENTS") && at == 1)
                std::printf("op %zu %d %s %s %.50s\n", ops + 1, static_cast<int>(op.kind), op.name.c_str(),
                            op.target.c_str(), op.data.c_str());
            if (++ops == at && fault) {
                Inject(*fault);
                s_armed = true;
            }
        });
        int ended = 0;
        Start();
        for (const Cycle& c : m_cycles) {
            RunCycle(c.time, c.list, c.stopAfter);
            if (WaitForSingleObject(g_hServerStopEvent, 0) != WAIT_TIMEOUT_QMX) {
                Start();
                RunCycle(c.time, c.list, 0);
            }
            // The disk works again after the episode.
            if (!fault || !s_armed || fault->window || ++ended >= fault->cycles) ClearFaults();
        }
        QmxRegSetRecorder(nullptr);
        ClearFaults();
        // The next start, its cycles, and the one after.
        Start();
        RunCycle("2024-03-01T10:06:00Z", m_last, 0);
        RunCycle("2024-03-01T10:07:00Z", m_last, 0);
        Start();
        RunCycle("2024-03-01T10:08:00Z", m_last, 0);
        return ops;
    }

    static int s_stopLeft;
    static bool s_armed;
    std::vector<Cycle> m_cycles;
    std::string m_last;
    std::string m_storeRoot;
    Files m_initial;
    std::vector<std::vector<std::string>> m_segments;  // reports per start
    std::vector<int> m_cyclesInSegment;
    std::vector<size_t> m_firstCycleReports;  // reports of each start's first cycle
};

int DiskFailure::s_stopLeft = 0;
bool DiskFailure::s_armed = false;

TEST_F(DiskFailure, EachFailedStoreCallRepeatsAtMostTheEntryInFlightAndMissesNone) {
    const size_t ops = Run(nullptr, 0);
    ASSERT_FALSE(HasFatalFailure());
    std::set<std::string> due;
    // The state each entry ends in: an earlier one that changed while a pass
    // could not report is reported in its newer state only.
    std::map<std::string, std::string> last;
    size_t reported = 0;
    for (const auto& s : m_segments)
        for (const std::string& r : s) {
            ++reported;
            due.insert(r);
            last[r.substr(r.find('#'))] = r;
        }
    ASSERT_EQ(reported, due.size()) << "the run without a failure repeats nothing";
    ASSERT_GE(due.size(), 17u);

    const Fault faults[] = {
        {"value write refused once", Fault::Set, 1, 0, 0},
        {"value write refused for its three attempts", Fault::Set, 3, 0, 0},
        {"value write refused until the cycle ends", Fault::Set, 0, 0, 1},
        {"value write refused for three cycles", Fault::Set, 0, 0, 3},
        {"fsync EIO once", Fault::Sync, 1, 0, 0},
        {"fsync EIO for three attempts", Fault::Sync, 3, 0, 0},
        {"fsync EIO until the cycle ends", Fault::Sync, 0, 0, 1},
        {"fsync EIO for three cycles", Fault::Sync, 0, 0, 3},
        {"write ENOSPC once", Fault::Write, 1, ENOSPC, 0},
        {"write ENOSPC for three attempts", Fault::Write, 3, ENOSPC, 0},
        {"write ENOSPC for three cycles", Fault::Write, 0, ENOSPC, 3},
        {"write EDQUOT until the cycle ends", Fault::Write, 0, EDQUOT, 1},
        {"write EIO for two cycles", Fault::Write, 0, EIO, 2},
    };
    const size_t stride = LongRun() ? 1 : 3;
    size_t failures = 0;
    for (const Fault& f : faults) {
        size_t cases = 0, fired = 0, repeated = 0, missed = 0, superseded = 0, badCases = 0, worst = 0;
        for (size_t at = 1; at <= ops; at += stride) {
            Run(&f, at);
            if (HasFatalFailure()) return;
            ++cases;
            fired += s_armed ? 1 : 0;
            std::map<std::string, int> count;
            size_t caseRepeats = 0;
            bool bad = false;
            std::string story;
            for (size_t s = 0; s < m_segments.size(); ++s) {
                size_t segmentRepeats = 0;
                for (size_t k = 0; k < m_segments[s].size(); ++k) {
                    const std::string& r = m_segments[s][k];
                    if (count[r]++ > 0) {
                        ++segmentRepeats;
                        // The running process repeats nothing.
                        if (k >= m_firstCycleReports[s]) bad = true;
                    }
                    if (!due.count(r)) bad = true;
                }
                caseRepeats += segmentRepeats;
                // A start may repeat the one entry in flight.
                if (segmentRepeats > 1) bad = true;
                story += " " + std::to_string(m_segments[s].size()) + "/" + std::to_string(segmentRepeats);
                if (std::getenv("QMX_DISK_EVENTS"))
                    for (const std::string& r : m_segments[s]) story += (s ? "," : ",") + r;
            }
            size_t caseMissed = 0;
            for (const std::string& r : due)
                if (!count.count(r)) ++(last[r.substr(r.find('#'))] == r ? caseMissed : superseded);
            if (caseMissed) bad = true;
            repeated += caseRepeats;
            missed += caseMissed;
            worst = std::max(worst, caseRepeats);
            if (bad) {
                ++badCases;
                if (++failures <= 12)
                    ADD_FAILURE() << f.name << " after store operation " << at << ": " << caseRepeats << " repeated, "
                                  << caseMissed << " missed (reports/repeats per start:" << story << ")";
            }
        }
        std::printf(
            "[          ] %-45s %3zu cases (%zu hit), %4zu repeated (at most %zu in a case), %3zu missed, "
            "%zu superseded, %zu cases over the bound\n",
            f.name, cases, fired, repeated, worst, missed, superseded, badCases);
        EXPECT_GT(fired, cases / 2) << f.name << ": the fault must hit most cases";
    }
    EXPECT_EQ(0u, failures);
}

}  // namespace
