// Sessions on a small controller, whole process: the simulator allows 4
// sessions and takes 1.5 s to answer a logout. Runs of the daemon end by a
// stop or by kill -9; a stop logs out within its 2 s, a session a kill left
// behind is ended by the next start, so no session stays and the collector is
// never locked out. A short run here; QMX_SESSION_LONG=1 for 200 stops and 50
// kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/SimulatedController.h"
#include "support/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stop's bound; a sanitizer build's leak check at exit adds about 0.3 s
// to the process's end.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long kStopBoundMs = 2500;
#else
// The simulator takes 1500 ms to answer the logout, which leaves about 500 ms of this bound for
// the rest of the stop.
constexpr long long kStopBoundMs = 2000;
#endif

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class SessionProcess : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        // The long interval keeps a run to a single cycle, so one new Wait line in the flow log
        // marks the end of that cycle.
        m_sandbox.writeDaemonSettings({{"MonitorInterval", 600}});
        m_sim.reset(new SimulatedController(m_sandbox, SimulatedController::GeneratedSeed(60),
                                            {"--config", R"({"session_cap": 4, "logout_delay": 1.5})"}));
        // A simulator that cannot start skips the test instead of failing it. GTEST_SKIP also
        // leaves SetUp() here, so the configuration below is not read.
        if (!m_sim->ready()) GTEST_SKIP() << m_sim->error();
        const std::string text = ReadWholeFile(m_sandbox.qmxDir() + "/etc/qmxsmsrv-collector.conf");
        const size_t ca = text.find("ca_file = ");
        ASSERT_NE(ca, std::string::npos) << text;
        // The key with its equals sign and spaces is 10 characters long. With the key at 20 and
        // the line end at 45, the path starts at 30 and has 45 - 20 - 10 = 15 characters.
        m_ca = text.substr(ca + 10, text.find('\n', ca) - ca - 10);
    }

    // Live sessions and refused logins on the simulator: "live refused".
    std::string sessions() const {
        const std::string script =
            "import json,ssl,sys,urllib.request\n"
            "s=json.loads(urllib.request.urlopen(sys.argv[1],context=ssl.create_default_context(cafile=sys.argv[2]),"
            "timeout=10).read())\n"
            "print(s['active_sessions'], s['counters'].get('sessions_refused', 0))\n";
        // env -i empties the environment, so proxy or Python variables of the test run cannot
        // change the request. If the script fails, the output is empty, which matches none of the
        // expected counts and so fails the caller's check.
        const std::string command = "env -i /usr/bin/python3 -c " + QmxShellQuote(script) + " " +
                                    QmxShellQuote(m_sim->control() + "/state") + " " + QmxShellQuote(m_ca);
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[128];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            ::pclose(pipe);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }

    // Declared before the simulator, which is built on it: members are destroyed in reverse order,
    // so the simulator goes while the sandbox still exists.
    Sandbox m_sandbox;
    std::unique_ptr<SimulatedController> m_sim;
    std::string m_ca;
};

}  // namespace

TEST_F(SessionProcess, StopsAndKillsLeaveNoSessionAndNeverLockTheCollectorOut) {
    const bool longRun = std::getenv("QMX_SESSION_LONG") && std::string(std::getenv("QMX_SESSION_LONG")) == "1";
    const int stops = longRun ? 200 : 15;
    const int kills = longRun ? 50 : 8;
    const Clock::time_point begin = Clock::now();
    std::vector<long long> stopMs;
    int killed = 0;
    int stopped = 0;
    size_t maxLive = 0;
    for (int run = 0; stopped < stops || killed < kills; ++run) {
        // Kills spread over the stops, a few in a row too.
        const bool kill = killed < kills && (stopped >= stops || run % 5 == 1 || run % 5 == 2);
        SCOPED_TRACE("run " + std::to_string(run) + (kill ? ", kill -9" : ", stop"));
        // The flow log carries over from run to run, so the lines are counted before the launch.
        // One more than this count means that the new daemon has finished its cycle and holds a
        // session.
        const size_t waits = Count(flowLog(), ",Wait\n");
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") > waits; }, 40000)) << flowLog();
        const std::string status = m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status");
        ASSERT_NE(status.find("\nresult=200\n"), std::string::npos) << "the cycle logged in and read\n" << status;
        if (kill) {
            ::kill(daemon.pid(), SIGKILL);
            // Death by a signal is given as 128 plus its number, here 128 + 9 = 137.
            EXPECT_EQ(daemon.waitExit(5000), 128 + SIGKILL);
            ++killed;
            const std::string live = sessions();
            // atoi stops at the space, so "1 0" gives 1. The maximum is sampled after kills and
            // goes into the printed summary.
            maxLive = std::max<size_t>(maxLive, static_cast<size_t>(std::atoi(live.c_str())));
            // After two kills in a row the count must still be 1, not 2: the second start has
            // ended the session left by the first.
            EXPECT_EQ(live.substr(0, live.find(' ')), "1") << "the killed run's session, no other";
        } else {
            const Clock::time_point sent = Clock::now();
            ASSERT_EQ(daemon.stop(5000), 0);
            stopMs.push_back(Ms(Clock::now() - sent));
            EXPECT_LT(stopMs.back(), kStopBoundMs) << "exit after SIGTERM";
            ++stopped;
            // The logout ends the session within its 1.5 s on the controller.
            std::string live;
            // The lambda stores its latest reading in live, so a failure shows what the controller
            // last said. Refused logins are left to the check after the loop.
            EXPECT_TRUE(WaitUntil([&] { return (live = sessions()).compare(0, 2, "0 ") == 0; }, 1000)) << live;
        }
    }
    const std::string last = sessions();
    EXPECT_EQ(last, "0 0") << "no session left, no login refused";
    // Sorting puts the median in the middle and the maximum at the end; with 15 stops the median
    // is element 7.
    std::sort(stopMs.begin(), stopMs.end());
    std::printf("[          ] %d stops, %d kill -9, %lld s: stop median %lld ms, max %lld ms; live sessions at most "
                "%zu, at the end (live refused) %s\n",
                stopped, killed, Ms(Clock::now() - begin) / 1000, stopMs[stopMs.size() / 2], stopMs.back(), maxLive,
                last.c_str());
}

// The collector's figures reach the metrics file through the whole daemon.
TEST_F(SessionProcess, CollectorFiguresInTheMetricsFile) {
    const std::string dir = "/var/lib/prometheus/node-exporter";
    MakeDirs(m_sandbox.path(dir));
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    // The sandbox is new, so the flow log starts without Wait lines and exactly one means that the
    // first cycle is over.
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 40000)) << flowLog();
    const std::string text = m_sandbox.readFile(dir + "/qmxsmsrv.prom");
    std::map<std::string, double> samples;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') samples[line.substr(0, line.rfind(' '))] = std::stod(line.substr(line.rfind(' ') + 1));
    EXPECT_GT(samples["qmxsmsrv_collector_last_cycle_requests"], 0) << text;
    EXPECT_GT(samples["qmxsmsrv_collector_last_cycle_bytes"], 0) << text;
    // Total and last cycle agree because just one cycle has run; a second one would make the total
    // larger.
    EXPECT_EQ(samples["qmxsmsrv_collector_requests_total"], samples["qmxsmsrv_collector_last_cycle_requests"]);
    EXPECT_EQ(samples["qmxsmsrv_collector_sessions_opened_total"], 1) << text;
    // The daemon is still running and keeps its session between cycles, so one is opened and none
    // closed at this point.
    EXPECT_EQ(samples["qmxsmsrv_collector_sessions_closed_total"], 0) << text;
    // The 60 entries are those SetUp() seeds the simulator with, so the two numbers must change
    // together.
    EXPECT_EQ(samples["qmxsmsrv_collector_entries_known"], 60) << text;
    EXPECT_EQ(samples["qmxsmsrv_collector_first_read_done"], 1) << text;
    // Without promtool on the path this part is passed over and the test rests on the checks
    // above.
    if (::system("command -v promtool >/dev/null 2>&1") == 0) {
        const std::string command = "promtool check metrics < " + m_sandbox.path(dir + "/qmxsmsrv.prom") + " 2>&1";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            EXPECT_EQ(::pclose(pipe), 0) << out;
        }
        // Error output is merged into the pipe, so a remark from promtool fails the test even when
        // its exit status is 0.
        EXPECT_EQ(out, "") << out;
    }
    EXPECT_EQ(daemon.stop(5000), 0);
}

