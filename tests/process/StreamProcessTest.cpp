// The whole daemon on a controller that streams its events: a new target
// entry is reported within seconds while the stream is up, a burst runs one
// cycle, every stream fault falls back to the poll with nothing missed or
// repeated, and a stop with the stream open ends in time.
//
// The short forms run in the suite; QMX_STREAM_LONG=1 runs every fault and
// 30 entries per latency figure.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/SimulatedController.h"
#include "support/Text.h"
#include "support/ToolRun.h"

namespace {

using Clock = std::chrono::steady_clock;

bool LongForm() {
    const char* value = std::getenv("QMX_STREAM_LONG");
    return value && *value && std::string(value) != "0";
}

// A number after `key` inside the object after `section` of the simulator's
// state; -1 when absent.
long StateNumber(const std::string& state, const std::string& section, const std::string& key) {
    const size_t from = section.empty() ? 0 : state.find("\"" + section + "\": {");
    if (from == std::string::npos) return -1;
    const std::string marker = "\"" + key + "\": ";
    const size_t at = state.find(marker, from);
    if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(state[at + marker.size()]))) return -1;
    return std::atol(state.c_str() + at + marker.size());
}

// The number after "\n<key>=" in a status file's text; -1 when absent.
long StatusNumber(const std::string& status, const std::string& key) {
    const size_t at = status.find("\n" + key + "=");
    if (at == std::string::npos) return -1;
    return std::atol(status.c_str() + at + key.size() + 2);
}

struct Figures {
    std::vector<double> seconds;
    double at(double quantile) const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty()) return -1;
        const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(quantile * sorted.size()));
        return sorted[index];
    }
};

// A daemon with a 30 s interval (unless told) on a simulator with `config`.
class StreamRun {
public:
    StreamRun(const std::string& config, DWORD interval = 30) {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings({{"MonitorInterval", interval}});
        m_sim.reset(new SimulatedController(m_sandbox, SimulatedController::GeneratedSeed(5),
                                            {"--config", config}));
    }
    bool ready() const { return m_sim->ready(); }
    std::string error() const { return m_sim->error(); }
    SimulatedController& sim() { return *m_sim; }
    Sandbox& sandbox() { return m_sandbox; }
    DaemonProcess& daemon() { return *m_daemon; }

    // Starts the daemon and waits for its first cycle's end.
    bool start() {
        m_daemon.reset(new DaemonProcess(m_sandbox));
        if (m_daemon->launch() != 0 || m_daemon->waitForPid() <= 0) return false;
        return WaitUntil([&] { return !m_sandbox.readFile(kStatus).empty(); }, 20000) &&
               WaitUntil([&] { return Count(trace(), "Start loop.") > 0; }, 20000);
    }
    bool streamOpen(int timeoutMs = 10000) {
        return WaitUntil([&] { return StateNumber(m_sim->hook("state"), "stream", "open") == 1; }, timeoutMs);
    }
    // Adds one target entry whose description is "Entry <tag>" (as the
    // reports are counted); false when the hook failed.
    bool addTarget(int tag) {
        std::string error;
        m_sim->hook("add",
                    R"({"Severity": "Warning", "Message": "Entry )" + std::to_string(tag) +
                        R"(", "Oem": {"Veq": {"Class": 19, "Code": 288}}})",
                    &error);
        return error.empty();
    }
    std::vector<int> reported() const { return ReportedEntryNumbers(m_sandbox.readFile(kIndications)); }
    // Seconds until `count` reports are in the log, or -1 after `timeoutMs`.
    double waitReports(size_t count, Clock::time_point since, int timeoutMs) {
        if (!WaitUntil([&] { return reported().size() >= count; }, timeoutMs)) return -1;
        return std::chrono::duration<double>(Clock::now() - since).count();
    }
    std::string trace() const { return m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log"); }

    static constexpr const char* kStatus = "/opt/veq/halvorn/log/QMXsmsrv.status";
    static constexpr const char* kIndications = "/opt/veq/halvorn/log/indications.log";

private:
    Sandbox m_sandbox;
    std::unique_ptr<SimulatedController> m_sim;
    std::unique_ptr<DaemonProcess> m_daemon;
};

// Adds `count` target entries at random instants; each one's time to its
// report. Exactly once: the reports are the entries added, each once.
Figures AddAndTime(StreamRun& run, int count, int timeoutMs) {
    Figures figures;
    std::mt19937 random(27);
    std::uniform_int_distribution<int> pause(100, 1200);
    std::vector<int> added;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const size_t before = run.reported().size();
        const auto began = Clock::now();
        const int tag = 1000 + i;
        EXPECT_TRUE(run.addTarget(tag));
        added.push_back(tag);
        const double took = run.waitReports(before + 1, began, timeoutMs);
        EXPECT_GE(took, 0) << "entry " << tag << " not reported";
        if (took < 0) break;
        figures.seconds.push_back(took);
    }
    // Exactly once, nothing old: the reports are the entries added.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(run.reported(), added);
    return figures;
}

void Print(const char* what, const Figures& figures) {
    std::printf("[          ] %s: %zu entries, entry to report p50 %.2f s, p95 %.2f s, max %.2f s\n", what,
                figures.seconds.size(), figures.at(0.5), figures.at(0.95), figures.at(1.0));
}

}  // namespace

// With the stream up, at 0 and 0.25 s per request, and an interval of ten
// minutes: only the stream can bring the reports within the test's time.
// The figures (entry to report) are printed for bench/stream_latency.sh,
// which checks the latency goal; a test here checks no time but the stop's.
TEST(StreamProcess, NewEntriesAreReportedWhenTheStreamWakesTheWait) {
    for (const double latency : {0.0, 0.25}) {
        SCOPED_TRACE(latency);
        StreamRun run(std::string(R"({"stream": "on", "latency": )") + std::to_string(latency) + "}", 600);
        if (!run.ready()) GTEST_SKIP() << run.error();
        ASSERT_TRUE(run.start());
        ASSERT_TRUE(run.streamOpen()) << run.trace();
        const Figures figures = AddAndTime(run, LongForm() ? 30 : 5, 20000);
        char label[64];
        std::snprintf(label, sizeof label, "stream up, %.2f s a request", latency);
        Print(label, figures);
        // The operator's view: the status file and qmxsmctl status.
        const std::string status = run.sandbox().readFile(StreamRun::kStatus);
        EXPECT_NE(status.find("\nstream=up\n"), std::string::npos) << status;
        EXPECT_GE(StatusNumber(status, "stream_events"), static_cast<long>(figures.seconds.size())) << status;
        EXPECT_EQ(status.find("\nlast_event=0\n"), std::string::npos) << status;
        const std::string tool = CommandOutput(QmxShellQuote(SimulatedController::Tool()) + " status 2>&1");
        EXPECT_NE(tool.find("Event stream:       up"), std::string::npos) << tool;
        const std::string state = run.sim().hook("state");
        EXPECT_EQ(StateNumber(state, "stream", "max_open"), 1) << "one stream at most";
        EXPECT_LE(run.sim().liveSessions(), 1) << "the stream shares the daemon's session";
        const auto stopBegan = Clock::now();
        EXPECT_EQ(run.daemon().stop(5000), 0);
        const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopBegan).count();
        std::printf("[          ] stop with the stream open: %.2f s\n", stopSeconds);
        EXPECT_LT(stopSeconds, 2.0);
        EXPECT_TRUE(WaitUntil([&] { return StateNumber(run.sim().hook("state"), "stream", "open") == 0; }, 3000));
        EXPECT_EQ(run.sim().liveSessions(), 0) << "none left after the stop";
    }
}

// A burst of events runs one cycle (two when it straddles the cycle's read).
TEST(StreamProcess, BurstRunsOneCycle) {
    StreamRun run(R"({"stream": "on", "stream_framing": "batched"})");
    if (!run.ready()) GTEST_SKIP() << run.error();
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.streamOpen());
    const size_t woken = Count(run.trace(), "Event from the controller's stream");
    const auto began = Clock::now();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(run.addTarget(2000 + i));
    EXPECT_GE(run.waitReports(12, began, 20000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t cycles = Count(run.trace(), "Event from the controller's stream") - woken;
    EXPECT_GE(cycles, 1u);
    EXPECT_LE(cycles, 2u);
    EXPECT_EQ(run.reported().size(), 12u);
    // A kill -9 leaves no stream behind (the session record covers the
    // session at the next start).
    ASSERT_EQ(::kill(run.daemon().pid(), SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return StateNumber(run.sim().hook("state"), "stream", "open") == 0; }, 3000));
}

// Each fault falls back to the poll (10 s here): every new entry reported
// once, nothing old; the figures per fault for bench/stream_latency.sh.
struct FaultCase {
    const char* name;
    const char* config;
    bool longOnly;
    int fallbacks;  // in the status file afterwards: -1 any, else at least 1 (1) or none (0)
};

class StreamFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StreamFault, FallsBackWithNothingMissedOrRepeated) {
    const FaultCase& c = GetParam();
    if (c.longOnly && !LongForm()) GTEST_SKIP() << "QMX_STREAM_LONG=1 runs it";
    StreamRun run(c.config, 10);
    if (!run.ready()) GTEST_SKIP() << run.error();
    ASSERT_TRUE(run.start());
    // Three intervals at most for each: the poll goes on whatever the stream does.
    const Figures figures = AddAndTime(run, LongForm() ? 6 : 2, 30000);
    Print(c.name, figures);
    const long fallbacks = StatusNumber(run.sandbox().readFile(StreamRun::kStatus), "stream_fallbacks");
    if (c.fallbacks == 1) {
        EXPECT_GE(fallbacks, 1) << "dropped, the poll alone";
    } else if (c.fallbacks == 0) {
        EXPECT_EQ(fallbacks, 0) << "the stream is kept";
    }
    EXPECT_LE(StateNumber(run.sim().hook("state"), "stream", "max_open"), 1);
    EXPECT_LE(run.sim().liveSessions(), 1);
    EXPECT_EQ(run.daemon().stop(5000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StreamFault,
    ::testing::Values(
        FaultCase{"half-open", R"({"stream": "on", "stream_fault": "half-open"})", false, 1},
        FaultCase{"event lost", R"({"stream": "on", "stream_lose": 2})", false, 1},
        FaultCase{"event before its entry", R"({"stream": "on", "stream_fault": "early", "stream_early": 1})", false, 0},
        FaultCase{"server close", R"({"stream": "on", "stream_fault": "close", "stream_close_after": 2})", true, 1},
        FaultCase{"idle close", R"({"stream": "on", "stream_idle_close": 2})", true, -1},
        FaultCase{"id restart", R"({"stream": "on", "stream_fault": "id-restart"})", true, 0},
        FaultCase{"buffer exceeded", R"({"stream": "on", "stream_fault": "buffer-exceeded"})", true, 0},
        FaultCase{"bad filter", R"({"stream": "on", "stream_fault": "filter-400"})", true, 0},
        FaultCase{"stream not found", R"({"stream": "not-found"})", true, -1},
        FaultCase{"no stream URI", R"({"stream": "no-uri"})", true, -1},
        FaultCase{"cap of one, idle close", R"({"stream": "on", "stream_cap": 1, "stream_idle_close": 1})", true, -1},
        FaultCase{"no stream", R"({"stream": "absent"})", true, -1}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Quiet for a minute, 30 s interval: the stream costs no more requests than
// the poll alone (its probe and its one open at most), and the daemon's CPU
// for the record. Long form only (two minutes).
TEST(StreamProcess, QuietMinuteCostsNoMoreRequestsThanThePoll) {
    if (!LongForm()) GTEST_SKIP() << "QMX_STREAM_LONG=1 runs it";
    long requests[2] = {};
    double cpu[2] = {};
    const char* configs[2] = {R"({"stream": "absent"})", R"({"stream": "on"})"};
    for (int i = 0; i < 2; ++i) {
        StreamRun run(configs[i]);
        if (!run.ready()) GTEST_SKIP() << run.error();
        ASSERT_TRUE(run.start());
        if (i == 1) {
            ASSERT_TRUE(run.streamOpen());
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long before = StateNumber(run.sim().hook("state"), "counters", "requests");
        const std::string stat = "/proc/" + std::to_string(run.daemon().pid()) + "/stat";
        auto ticks = [&] {
            const std::string text = ReadWholeFile(stat);
            std::istringstream in(text.substr(text.rfind(')') + 2));
            std::string field;
            long long sum = 0;
            for (int n = 3; n <= 15 && in >> field; ++n)
                if (n >= 14) sum += std::stoll(field);
            return sum;
        };
        const long long ticksBefore = ticks();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        requests[i] = StateNumber(run.sim().hook("state"), "counters", "requests") - before;
        cpu[i] = static_cast<double>(ticks() - ticksBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        EXPECT_EQ(run.daemon().stop(5000), 0);
    }
    std::printf("[          ] quiet minute: poll alone %ld requests, %.2f s CPU; stream up %ld requests, %.2f s CPU\n",
                requests[0], cpu[0], requests[1], cpu[1]);
    EXPECT_LE(requests[1], requests[0]);
}
