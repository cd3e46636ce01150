// The report pass against crashes and stops, whole process: kill -9 at random
// instants of first starts and later passes, SIGTERM in the middle of a long
// pass and during a collector call that hangs. Every entry is a target, so
// each handled entry leaves one line "Description : Entry N" in the alert
// library's log; the tests count those.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Controller time of round r as the collector gives it.
std::string RoundTime(int round) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-03-01T%02d:%02d:00Z", 10 + round / 60, round % 60);
    return text;
}

class ProgressProcess : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings({{"ServiceStart", 0}, {"MaxDatSize", 4194304}, {"StallErrorSupport", 0}});
        m_sandbox.setNumber(Sandbox::kLogKey, "MaxLogSize", 4194304);
        // Past reports look up the report table of their event ID.
        const std::string table =
            "SOFTWARE\\VEQ\\QMXNOTIVAR\\REPORTTABLE\\EVENTLOG\\APPLICATION\\QMXCOMMONSERVICE\\C0019320";
        m_sandbox.createKey(table + "\\DESTINATIONSETTING\\ID_LIST\\CORVANEREPORT");
        m_sandbox.setNumber(table + "\\EVENTSETTING", "AliveLevel", 9);
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
    }

    // Batches of entries (first number, count, controller time of their round);
    // created and updated at that time, so none is a past report.
    void Script(int round) {
        std::string list;
        for (const Batch& b : m_batches) {
            if (!list.empty()) list += " + ";
            list += "[entry(i, Class=0x13, Code=0x120, Severity='Critical', Created='" + b.time + "', Updated='" +
                    b.time + "') for i in range(" + std::to_string(b.first) + ", " +
                    std::to_string(b.first + b.count) + ")]";
        }
        m_collector.setAnswers("get_datetime",
                               ScriptedCollector::List({ScriptedCollector::TextAnswer(200, RoundTime(round))}));
        m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::Answer(
                                              200, ScriptedCollector::Py(list.empty() ? "[]" : list))}));
    }
    void AddBatch(int count, int round) {
        m_batches.push_back({m_next, count, RoundTime(round)});
        m_next += count;
    }

    std::string indicationsPath() const { return m_sandbox.path("/opt/veq/halvorn/log/indications.log"); }
    off_t indicationsSize() const {
        struct stat st;
        return ::stat(indicationsPath().c_str(), &st) == 0 ? st.st_size : 0;
    }
    // Entry numbers in report order.
    std::vector<int> reported() const { return ReportedEntryNumbers(ReadWholeFile(indicationsPath())); }
    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }
    void clearPidFile() const { ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str()); }

    struct Batch {
        int first;
        int count;
        std::string time;
    };
    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
    std::vector<Batch> m_batches;
    int m_next = 1;
};

// Counts how often each number was reported.
std::map<int, int> Tally(const std::vector<int>& numbers, size_t from = 0) {
    std::map<int, int> tally;
    for (size_t i = from; i < numbers.size(); ++i) ++tally[numbers[i]];
    return tally;
}

}  // namespace

TEST_F(ProgressProcess, KillAtRandomInstantsLosesNothingAndRepeatsAtMostTheEntryInFlight) {
    const int kRounds = std::getenv("QMX_KILL_ROUNDS") ? std::atoi(std::getenv("QMX_KILL_ROUNDS")) : 30;
    std::mt19937 random(20261216u);
    AddBatch(1000, 0);
    int round = 0;
    Script(round);
    int kills = 0;
    int killsInPass = 0;
    for (int r = 0; r < kRounds; ++r) {
        // Later passes get a new batch with a later controller time, once the
        // first start has completed (before that the run goes on with it).
        if (m_sandbox.value(Sandbox::kParameters, "ServiceStart") == "1") {
            ++round;
            AddBatch(50 + static_cast<int>(random() % 400), round);
            Script(round);
        }
        const std::vector<int> before = reported();
        clearPidFile();
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        // Either after a random number of reports of this run (inside the
        // pass), or after a random time (start-up, pass or wait).
        const bool byReports = r % 3 != 2;
        const off_t startSize = indicationsSize();
        const off_t threshold = startSize + 1 + static_cast<off_t>(random() % 60000);
        const long long delayMs = static_cast<long long>(random() % 600);
        const Clock::time_point start = Clock::now();
        Clock::time_point lastGrowth = start;
        off_t lastSize = startSize;
        while (MillisecondsSince(start) < 15000) {
            const off_t size = indicationsSize();
            if (byReports ? size >= threshold : MillisecondsSince(start) >= delayMs) break;
            if (size != lastSize) {
                lastSize = size;
                lastGrowth = Clock::now();
            } else if (size > startSize && MillisecondsSince(lastGrowth) > 1000) {
                break;  // the pass ended before the threshold
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        const bool inPass = indicationsSize() > startSize;
        ::kill(daemon.pid(), SIGKILL);
        ASSERT_NE(daemon.waitExit(5000), -1);
        ++kills;
        if (inPass) ++killsInPass;

        // This run may repeat only the entry whose report was in flight when
        // the previous run was killed, and nothing twice in itself.
        const std::vector<int> after = reported();
        const std::map<int, int> earlier = Tally(before);
        int repeated = 0;
        for (const auto& n : Tally(after, before.size())) {
            EXPECT_EQ(n.second, 1) << "entry " << n.first << " reported twice in round " << r;
            if (earlier.count(n.first)) ++repeated;
        }
        EXPECT_LE(repeated, 1) << "round " << r;
    }

    // A last run without a kill completes the pass.
    clearPidFile();
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Tally(reported()).size() == static_cast<size_t>(m_next - 1) &&
                   m_sandbox.value(Sandbox::kParameters, "ReadRecord").compare(0, 5, "R1|A|") == 0;
        },
        30000))
        << "entries missing after the last run";
    EXPECT_EQ(daemon.stop(2000), 0);

    const std::map<int, int> all = Tally(reported());
    int duplicates = 0;
    for (int n = 1; n < m_next; ++n) {
        auto it = all.find(n);
        ASSERT_NE(it, all.end()) << "entry " << n << " never reported";
        // No per-entry bound: a run killed right after its first report
        // leaves the same entry in flight again. Each round allows one.
        duplicates += it->second - 1;
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(m_next - 1)) << "only listed entries are reported";
    EXPECT_LE(duplicates, kills);
    // The rounds must actually have hit passes, or the test proves little.
    EXPECT_GE(killsInPass, kRounds / 2) << kills << " kills";
    // Between runs the six values hold the checked entry: the last one.
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), std::to_string(m_next - 1));
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadCreated"),
              m_batches.back().time.substr(0, 10) + " " + m_batches.back().time.substr(11, 8));
    std::printf("[          ] %d kills (%d inside a pass), %d entries, %d repeated\n", kills, killsInPass,
                m_next - 1, duplicates);
}

TEST_F(ProgressProcess, SigtermInALongPassEndsAtOnceAndTheRestartReportsTheRestOnce) {
    AddBatch(20000, 0);
    Script(0);
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return reported().size() >= 200; }, 20000));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(daemon.stop(5000), 0);
    const long long took = MillisecondsSince(start);
    EXPECT_LT(took, 1000) << "exit after SIGTERM";
    const size_t first = reported().size();
    ASSERT_LT(first, 20000u) << "the pass must have been cut short";
    // Between runs the six values hold the last reported entry.
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), std::to_string(reported().back()));
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ServiceStart"), "0") << "the first start is not over";

    clearPidFile();
    DaemonProcess again(m_sandbox);
    ASSERT_EQ(again.launch(), 0);
    ASSERT_GT(again.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_sandbox.value(Sandbox::kParameters, "ServiceStart") == "1"; }, 30000));
    EXPECT_EQ(again.stop(2000), 0);
    const std::map<int, int> all = Tally(reported());
    ASSERT_EQ(all.size(), 20000u);
    for (const auto& n : all) EXPECT_EQ(n.second, 1) << "entry " << n.first;
    std::printf("[          ] stopped after %zu of 20000 reports in %lld ms\n", first, took);
}

TEST_F(ProgressProcess, SigtermDuringAHungCollectorCallEndsWithinTwoSeconds) {
    // A counted stall would be reported at once.
    m_sandbox.setNumber(Sandbox::kParameters, "StallErrorSupport", 1);
    m_sandbox.setNumber(Sandbox::kParameters, "StallErrorCount", 1);
    AddBatch(3, 0);
    Script(0);
    // get_iml answers after a minute, as a controller that stopped answering.
    m_collector.setAnswers(
        "get_iml", ScriptedCollector::List({ScriptedCollector::Late(
                       60, ScriptedCollector::Answer(200, ScriptedCollector::Py("[entry(1)]")))}));
    // Also when started with SIGINT ignored (a background job of a shell):
    // the interpreter then has no handler of its own for it.
    for (bool ignoreSigint : {false, true}) {
        SCOPED_TRACE(ignoreSigint ? "SIGINT ignored" : "SIGINT default");
        m_collector.clearCalls();
        clearPidFile();
        struct sigaction ignore, previous;
        std::memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = ignoreSigint ? SIG_IGN : SIG_DFL;
        ::sigaction(SIGINT, &ignore, &previous);
        DaemonProcess daemon(m_sandbox);
        const int launched = daemon.launch();
        ::sigaction(SIGINT, &previous, nullptr);
        ASSERT_EQ(launched, 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return !m_collector.calls("get_iml").empty(); }, 15000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(daemon.stop(5000), 0);
        const long long took = MillisecondsSince(start);
        EXPECT_LT(took, 2000) << "exit after SIGTERM during the collector call";
        const std::string flow = flowLog();
        EXPECT_EQ(ReadWholeFile(indicationsPath()).find("0x800023A3"), std::string::npos)
            << "an interrupted call is no stall";
        EXPECT_NE(flow.find("[QmxMonitoringThread],End"), std::string::npos) << flow;
        EXPECT_TRUE(reported().empty());
        std::printf("[          ] stopped in %lld ms\n", took);
    }
}
