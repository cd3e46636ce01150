// The whole daemon on a slow controller whose log does not fit into one
// collector call: the collector answers 202 until it knows the whole log,
// and those cycles are no failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/SimulatedController.h"
#include "support/Text.h"
#include "support/ToolRun.h"

namespace {

}  // namespace

// A log too long for one call on a slow controller, through the whole
// daemon: the first cycles answer 202 (no failure, nothing counted towards a
// stall, the status says so) until the collector knows the whole log.
TEST(SlowControllerProcess, FirstReadOverSeveralCyclesIsNoFailure) {
    Sandbox sandbox;
    DaemonProcess::PrepareRoot(sandbox);
    // No first start, no checked time: the whole log is only recorded, so
    // the cycle that gets it does not report 4000 entries.
    sandbox.writeDaemonSettings({{"MonitorInterval", 600}});
    SimulatedController sim(sandbox, "[]", {"--entries", "4000", "--config", R"({"latency": 0.1})"});
    if (!sim.ready()) GTEST_SKIP() << sim.error();
    const std::string conf = sandbox.qmxDir() + "/etc/qmxsmsrv-collector.conf";
    WriteWholeFile(conf, ReadWholeFile(conf) + "time_limit = 5\n");
    const std::string statusFile = "/opt/veq/halvorn/log/QMXsmsrv.status";
    DaemonProcess daemon(sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    // Cycles counted by the status file (the flow log rotates during the
    // pass over the whole log); a call takes about 3 s here, so each cycle
    // ends in another second.
    std::vector<std::string> results;
    std::string lastCycle = "0";
    auto field = [](const std::string& text, const std::string& key) {
        const size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos) return std::string();
        const size_t from = at + key.size() + 2;
        return text.substr(from, text.find('\n', from) - from);
    };
    for (int cycle = 1; cycle <= 12; ++cycle) {
        std::string status;
        ASSERT_TRUE(WaitUntil(
            [&] {
                status = sandbox.readFile(statusFile);
                const std::string now = field(status, "last_cycle");
                return !now.empty() && now != lastCycle;
            },
            60000))
            << status;
        lastCycle = field(status, "last_cycle");
        results.push_back(field(status, "result"));
        if (results.back() != "202") break;
        EXPECT_EQ(field(status, "failing"), "none") << status;
        ::kill(daemon.pid(), SIGUSR1);  // the next cycle now
    }
    ASSERT_GE(results.size(), 2u) << "the first read takes more than one call";
    EXPECT_EQ(results.front(), "202");
    EXPECT_EQ(results.back(), "200") << "the whole log known within 12 calls";
    const std::string flow = CommandOutput("cat " + QmxShellQuote(sandbox.qmxDir()) + "/log/qmxsmflw*");
    EXPECT_EQ(Count(flow, "[GetImlList],Status=202 Read of the controller's log in progress\n"), results.size() - 1);
    EXPECT_EQ(Count(flow, "RetryStall"), 0u) << "no stall counted";
    EXPECT_EQ(Count(flow, ",Error,"), 0u);
    EXPECT_NE(sandbox.value(Sandbox::kParameters, "CheckedTime"), "") << "checked once the whole log was known";
    EXPECT_EQ(daemon.stop(5000), 0);
    std::printf("[          ] 4000 entries, 0.1 s a request, time_limit 5: %zu cycles until the whole log was known\n",
                results.size());
}
