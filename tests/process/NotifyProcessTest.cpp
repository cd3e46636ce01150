// The daemon under the service manager's notification protocol, with the
// test as the manager (NOTIFY_SOCKET, WATCHDOG_USEC, a datagram socket):
// readiness, status, watchdog pings that stop when the monitoring thread
// hangs, stop; SIGUSR1 runs a cycle now, SIGHUP reloads the settings and the
// definition file and keeps the old targets when the new file is bad.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/MetricsSamples.h"
#include "support/NotifySocket.h"
#include "support/ToolRun.h"
#include "support/ProcessFixture.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/Text.h"

namespace {

using Entry = ScriptedCollector::ImlEntry;
using Clock = std::chrono::steady_clock;

class NotifyProcess : public ProcessFixture {
protected:
    void SetUp() override {
        StartSandbox();
        ::setenv("NOTIFY_SOCKET", m_socketPath.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "1000000", 1);
        ::unsetenv("WATCHDOG_PID");  // any pid of ours may ping
    }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }

    std::string m_socketPath = m_sandbox.root() + "/notify.sock";
    NotifySocket m_socket{m_socketPath};
};

Entry Critical(long long number, long long eventClass, long long code) {
    Entry e;
    e.eventNumber = number;
    e.eventClass = eventClass;
    e.eventCode = code;
    e.severity = "Critical";
    e.created = e.updated = "2021-07-15T08:09:10Z";
    e.message = "Entry " + std::to_string(number);
    return e;
}

}  // namespace

TEST_F(NotifyProcess, ReadyStatusWatchdogWhileWaitingStopping) {
    ASSERT_TRUE(m_socket.bound());
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);

    std::vector<NotifySocket::Message> seen;
    ASSERT_TRUE(m_socket.waitFor("result 200 (ok)", 15000, seen)) << Texts(seen);
    EXPECT_TRUE(Contains(seen.front().text, "READY=1")) << Texts(seen);
    // The monitoring interval is 10 s: in 3 s of waiting a 1-s watchdog gets
    // a ping at least every half period.
    const Clock::time_point at = Clock::now();
    auto during = m_socket.receive(3000);
    const WatchdogPings pings = CountWatchdogPings(during, at);
    EXPECT_GE(pings.count, 4u) << Texts(during);
    EXPECT_LT(pings.longestMs, 1000) << Texts(during);

    ASSERT_EQ(::kill(m_daemon.pid(), SIGTERM), 0);
    seen.clear();
    EXPECT_TRUE(m_socket.waitFor("STOPPING=1", 5000, seen)) << Texts(seen);
    EXPECT_EQ(m_daemon.stop(), 0);
}

TEST_F(NotifyProcess, HungCollectorCallGetsNoWatchdogPing) {
    ASSERT_TRUE(m_socket.bound());
    m_collector.setAnswers(
        "get_iml", ScriptedCollector::List({ScriptedCollector::Late(60, ScriptedCollector::ImlAnswer(200, {}))}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    std::vector<NotifySocket::Message> seen;
    ASSERT_TRUE(m_socket.waitFor("READY=1", 15000, seen)) << Texts(seen);
    ASSERT_TRUE(WaitUntil([&] { return !m_collector.calls("get_iml").empty(); }, 15000)) << m_collector.callLog();
    // Three watchdog periods in the hung call: the manager would restart it.
    auto during = m_socket.receive(3000);
    for (const auto& m : during) EXPECT_FALSE(Contains(m.text, "WATCHDOG=1")) << Texts(during);
    EXPECT_TRUE(m_daemon.running());
    EXPECT_EQ(m_daemon.stop(5000), 0);
}

TEST_F(NotifyProcess, Sigusr1RunsACycleNowAndSighupReloadsKeepingTargetsOfABadFile) {
    ASSERT_TRUE(m_socket.bound());
    m_sandbox.setNumber(Sandbox::kParameters, "MonitorInterval", 600);
    m_collector.setAnswers("get_iml",
                           ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {Critical(1, 0x13, 0x120)})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();

    // A bad definition file: the old targets stay, the notice says so.
    m_sandbox.writeFile("/opt/veq/halvorn/data/qmxsmsrv.conf", "[0x00000000]\n");
    ASSERT_EQ(::kill(m_daemon.pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return Contains(trace(), "previous target events stay in use"); }, 5000)) << trace();
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(
                                          200, {Critical(1, 0x13, 0x120), Critical(2, 0x13, 0x120)})}));
    ASSERT_EQ(::kill(m_daemon.pid(), SIGUSR1), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 2; }, 5000))
        << "a 600-s interval, yet the cycle runs at once\n"
        << flowLog();
    EXPECT_EQ(Count(indications(), "Entry 2"), 1u) << "the kept target 0x00130120\n" << indications();

    // A good file with a new target and a new interval.
    m_sandbox.writeFile("/opt/veq/halvorn/data/qmxsmsrv.conf", "[0x00210001]\n");
    m_sandbox.setNumber(Sandbox::kParameters, "MonitorInterval", 700);
    ASSERT_EQ(::kill(m_daemon.pid(), SIGHUP), 0);
    std::vector<NotifySocket::Message> seen;
    ASSERT_TRUE(m_socket.waitFor("Settings and definition file reloaded", 5000, seen)) << Texts(seen);
    EXPECT_TRUE(Contains(Texts(seen), "RELOADING=1")) << Texts(seen);
    EXPECT_TRUE(Contains(flowLog(), ",Cycle=700000\n")) << flowLog();
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(
                                          200, {Critical(1, 0x13, 0x120), Critical(2, 0x13, 0x120),
                                                Critical(3, 0x13, 0x120), Critical(4, 0x21, 0x1)})}));
    ASSERT_EQ(::kill(m_daemon.pid(), SIGUSR1), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 3; }, 5000)) << flowLog();
    EXPECT_EQ(Count(indications(), "Entry 3"), 0u) << "0x00130120 is no target any more\n" << indications();
    EXPECT_EQ(Count(indications(), "Entry 4"), 1u) << indications();
    EXPECT_EQ(m_daemon.stop(), 0);
}

TEST_F(NotifyProcess, QmxsmctlCycleRunsOneAndWaitsForItsResult) {
    // No manager here: nobody would read the pings, and a full socket
    // blocks the sender as the protocol has it.
    ::unsetenv("NOTIFY_SOCKET");
    m_sandbox.setNumber(Sandbox::kParameters, "MonitorInterval", 600);
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();

    int status = -1;
    std::string out = RunTool("cycle --wait 10", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(Contains(out, "Cycle requested from QMXsmsrv (pid " + std::to_string(m_daemon.pid()) + ").\n")) << out;
    EXPECT_TRUE(Contains(out, ": ok\n")) << out;
    // The status file is written before the cycle's registry flush and its "Wait".
    EXPECT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 2u; }, 5000)) << flowLog();

    m_collector.setAnswers("get_datetime", ScriptedCollector::List({ScriptedCollector::TextAnswer(10005, "")}));
    out = RunTool("cycle --wait 10", status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(Contains(out, ": failed, ")) << out;
    EXPECT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 3u; }, 5000)) << flowLog();
    EXPECT_EQ(m_daemon.stop(), 0) << trace() << flowLog();

    out = RunTool("cycle", status);
    EXPECT_EQ(status, 3) << out;
    EXPECT_TRUE(Contains(out, "QMXsmsrv does not run")) << out;
}

// A first read over several calls: the collector's entries read of the log's
// size reach the service manager's status line, the status file, qmxsmctl
// status and the metrics; a collector that does not say keeps today's text.
TEST_F(NotifyProcess, FirstReadProgressIsShownWhereTheOperatorLooks) {
    ASSERT_TRUE(m_socket.bound());
    MakeDirs(m_sandbox.path("/var/lib/prometheus/node-exporter"));
    m_sandbox.setNumber(Sandbox::kParameters, "MonitorInterval", 600);
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::Answer(202, "null"),
                                                               ScriptedCollector::Answer(202, "null"),
                                                               ScriptedCollector::ImlAnswer(200, {})}));
    m_collector.setAnswers("cycle_stats", "[{\"entries_read\": 1800, \"entries_total\": 4000},"
                                          " {\"entries_read\": 2500}, {\"entries_read\": 4000, \"entries_total\": 4000}]");
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    std::vector<NotifySocket::Message> seen;
    EXPECT_TRUE(m_socket.waitFor("result 202 (first read of the controller's log in progress: 1,800 of 4,000 entries)",
                                 15000, seen))
        << Texts(seen);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();
    const std::string status = m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status");
    EXPECT_TRUE(Contains(status, "\nresult=202\n")) << status;
    EXPECT_TRUE(Contains(status, "\nentries_read=1800\nentries_total=4000\n")) << status;
    int rc = -1;
    std::string out = RunTool("status --count 0", rc);
    EXPECT_TRUE(Contains(out, "first read of the controller's log in progress: 1,800 of 4,000 entries")) << out;
    const auto samples = MetricSamples(m_sandbox.readFile("/var/lib/prometheus/node-exporter/qmxsmsrv.prom"));
    EXPECT_EQ(samples.count("qmxsmsrv_collector_entries_read") ? samples.at("qmxsmsrv_collector_entries_read") : "",
              "1800");
    EXPECT_EQ(samples.count("qmxsmsrv_collector_log_size_entries") ? samples.at("qmxsmsrv_collector_log_size_entries") : "",
              "4000");

    // The size not stated: what is known so far.
    ASSERT_EQ(::kill(m_daemon.pid(), SIGUSR1), 0);
    seen.clear();
    EXPECT_TRUE(m_socket.waitFor("(first read of the controller's log in progress: 2,500 entries so far)", 15000, seen))
        << Texts(seen);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 2; }, 15000)) << flowLog();
    out = RunTool("status --count 0", rc);
    EXPECT_TRUE(Contains(out, "in progress: 2,500 entries so far")) << out;

    // Whole log known: no progress any more.
    ASSERT_EQ(::kill(m_daemon.pid(), SIGUSR1), 0);
    seen.clear();
    EXPECT_TRUE(m_socket.waitFor("result 200 (ok)", 15000, seen)) << Texts(seen);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 3; }, 15000)) << flowLog();
    EXPECT_FALSE(Contains(m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"), "entries_read="));
    EXPECT_EQ(m_daemon.stop(), 0);
}

TEST_F(NotifyProcess, FirstReadWithoutProgressKeepsItsText) {
    ASSERT_TRUE(m_socket.bound());
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::Answer(202, "null")}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    std::vector<NotifySocket::Message> seen;
    EXPECT_TRUE(m_socket.waitFor("result 202 (first read of the controller's log in progress)", 15000, seen))
        << Texts(seen);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();
    EXPECT_FALSE(Contains(m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"), "entries_read="));
    int rc = -1;
    const std::string out = RunTool("status --count 0", rc);
    EXPECT_TRUE(Contains(out, "first read of the controller's log in progress (nothing reported")) << out;
    EXPECT_EQ(m_daemon.stop(), 0);
}
