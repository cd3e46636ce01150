// The daemon as an operator runs it under a service manager: the start's
// generation retries keep the watchdog fed and say why in the status line,
// a reload applies every setting (the logs' and the trace's too) and leaves
// one system-log line, `qmxsmctl cycle --wait` answers with the cycle it
// asked for, reload and cycle requests during the start do not end the
// process, and every quiet cycle writes its checked time to the flow log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/DaemonProcess.h"
#include "support/NotifySocket.h"
#include "support/ToolRun.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/Text.h"

namespace {

using Clock = std::chrono::steady_clock;
using SC = ScriptedCollector;

SC::ImlEntry Critical(long long number) {
    SC::ImlEntry e;
    e.eventNumber = number;
    e.eventClass = 0x13;
    e.eventCode = 0x120;
    e.severity = "Critical";
    e.created = e.updated = "2021-07-15T08:09:10Z";
    e.message = "Entry " + std::to_string(number);
    return e;
}

class OperationsProcess : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings({{"MonitorInterval", 600}});
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", SC::List({SC::TextAnswer(200, "iLO 5")}));
        m_collector.setAnswers("get_datetime", SC::List({SC::TextAnswer(200, "2021-07-15T08:09:10Z")}));
        m_collector.setAnswers("get_iml", SC::List({SC::ImlAnswer(200, {})}));
    }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }
    void useManager() {
        ::setenv("NOTIFY_SOCKET", m_socketPath.c_str(), 1);
        ::setenv("WATCHDOG_USEC", "1000000", 1);
        ::unsetenv("WATCHDOG_PID");  // any pid of ours may ping
    }

    std::string flowLog(const char* name = "qmxsmflw.log") const {
        return m_sandbox.readFile(std::string("/opt/veq/halvorn/log/") + name);
    }
    std::string trace() const { return m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log"); }
    std::string statusFile() const { return m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.status"); }
    bool waitForCycles(size_t n, int ms = 15000, const char* log = "qmxsmflw.log") {
        return WaitUntil([&] { return Count(flowLog(log), ",Wait\n") >= n; }, ms);
    }

    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
    DaemonProcess m_daemon{m_sandbox};
    std::string m_socketPath = m_sandbox.root() + "/notify.sock";
    NotifySocket m_socket{m_socketPath};
};

}  // namespace

// The controller is down at the start: the service waits a minute between
// its tries. The watchdog (here 1 s) is fed meanwhile, and the status line
// says what `qmxsmctl status` says, not "first cycle running".
TEST_F(OperationsProcess, GenerationRetriesFeedTheWatchdogAndSayWhyInTheStatusLine) {
    ASSERT_TRUE(m_socket.bound());
    useManager();
    m_collector.setAnswers("get_prodgen", SC::List({SC::TextAnswer(10005, "")}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);

    std::vector<NotifySocket::Message> seen;
    ASSERT_TRUE(m_socket.waitFor("generation check failed", 15000, seen)) << Texts(seen);
    const std::string status = seen.back().text;
    const auto at = Clock::now();
    auto during = m_socket.receive(3000);
    const WatchdogPings pings = CountWatchdogPings(during, at);
    EXPECT_GE(pings.count, 4u) << Texts(during);
    EXPECT_LT(pings.longestMs, 1000) << Texts(during);
    EXPECT_TRUE(m_daemon.running());

    // The same words as qmxsmctl status.
    EXPECT_EQ(status.rfind("STATUS=Starting: the controller generation check failed, status 10005; next try about ", 0),
              0u)
        << status;
    int rc = -1;
    const std::string out = RunTool("status --count 0", rc);
    const std::string next = status.substr(status.find("next try ") + 9);
    EXPECT_TRUE(Contains(out, "Next try:           " + next + "\n")) << status << "\n" << out;
    EXPECT_TRUE(Contains(next, "(the start's generation check: 3 tries left, 60 s apart; then the service ends)"))
        << next;
    EXPECT_EQ(m_daemon.stop(5000), 0) << trace();
}

// A reload applies the flow log's, the detection log's and the trace's
// settings as well as the monitoring ones; the status file follows the new
// interval at once, and the reload leaves one system-log line.
TEST_F(OperationsProcess, ReloadAppliesTheLogAndTraceSettingsAndTheInterval) {
    m_collector.setAnswers("get_iml", SC::List({SC::ImlAnswer(200, {Critical(1)})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(waitForCycles(1)) << flowLog();
    EXPECT_EQ(Count(flowLog(), ",Debug,"), 0u) << "LogLevel 3 at the start";
    EXPECT_TRUE(Contains(statusFile(), "\ninterval=600\n")) << statusFile();

    m_sandbox.setNumber(Sandbox::kLogKey, "LogLevel", 5);
    m_sandbox.setValue(Sandbox::kLogKey, "FilePath", "%QmxDir%/log/flow2.log");
    m_sandbox.setNumber(Sandbox::kInternalKey, "Detail", 1);
    m_sandbox.setNumber(Sandbox::kParameters, "MonitorInterval", 900);
    const size_t traceBefore = trace().size();
    ASSERT_EQ(::kill(m_daemon.pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitUntil([&] { return Contains(trace(), "Settings and definition file reloaded"); }, 5000))
        << trace();

    // Before the next cycle already: the interval the wait now uses.
    EXPECT_TRUE(WaitUntil([&] { return Contains(statusFile(), "\ninterval=900\n"); }, 2000)) << statusFile();
    int rc = -1;
    std::string out = RunTool("status --count 0", rc);
    EXPECT_TRUE(Contains(out, "(every 900 s)")) << out;

    m_collector.setAnswers("get_iml", SC::List({SC::ImlAnswer(200, {Critical(1), Critical(2)})}));
    ASSERT_EQ(::kill(m_daemon.pid(), SIGUSR1), 0);
    ASSERT_TRUE(waitForCycles(1, 10000, "flow2.log")) << "the new flow log\n" << flowLog("flow2.log");
    const std::string flow2 = flowLog("flow2.log");
    EXPECT_GT(Count(flow2, ",Debug,"), 0u) << "LogLevel 5 applies\n" << flow2;
    EXPECT_EQ(Count(flowLog(), ",Wait\n"), 1u) << "the old flow log is left\n" << flowLog();
    const std::string after = trace().substr(traceBefore);
    EXPECT_TRUE(Contains(after, " L0 ")) << "Detail 1 applies\n" << after;

    EXPECT_EQ(Count(trace(), "Notice: Settings and definition file reloaded (interval 900 s)."), 1u) << trace();
    EXPECT_EQ(m_daemon.stop(), 0);
}

// Each reload leaves one system-log line (traced as "Notice:" at its
// priority) that says what happened: a good file a notice; a bad one an
// error line saying that the service goes on with its target events, while
// the alert delivery gets the definition-file report a start would send.
TEST_F(OperationsProcess, EachReloadLeavesOneLineSayingWhatHappens) {
    const struct {
        const char* name;
        const char* file;
        const char* line;
        bool report;
    } cases[] = {
        {"good file", "[0x00130120]\n", " L3 QMXsmsrv[", false},
        {"bad file", "[0x00000000]\n", " L1 QMXsmsrv[", true},
    };
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(waitForCycles(1)) << flowLog();
    const std::string alerts = "/opt/veq/halvorn/log/indications.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_sandbox.writeFile("/opt/veq/halvorn/data/qmxsmsrv.conf", c.file);
        const size_t traceBefore = trace().size();
        const size_t reportsBefore = Count(m_sandbox.readFile(alerts), "0xC000238D");
        ASSERT_EQ(::kill(m_daemon.pid(), SIGHUP), 0);
        ASSERT_TRUE(WaitUntil([&] { return Count(trace().substr(traceBefore), "Notice: ") >= 1; }, 5000))
            << trace().substr(traceBefore);
        ::usleep(200000);
        const std::string added = trace().substr(traceBefore);
        EXPECT_EQ(Count(added, "Notice: "), 1u) << added;
        const size_t at = added.find("Notice: ");
        const std::string line = added.substr(added.rfind('\n', at) + 1, added.find('\n', at) - added.rfind('\n', at));
        EXPECT_TRUE(Contains(line, c.line)) << "priority: " << line;
        if (c.report) {
            EXPECT_TRUE(Contains(line, "Notice: Reload: the definition file " + m_sandbox.qmxDir() +
                                           "/data/qmxsmsrv.conf does not load (report 0xC000238D); the service goes "
                                           "on and the previous target events stay in use"))
                << line;
            EXPECT_EQ(Count(m_sandbox.readFile(alerts), "0xC000238D"), reportsBefore + 1) << m_sandbox.readFile(alerts);
        } else {
            EXPECT_TRUE(Contains(line, "Notice: Settings and definition file reloaded (interval 600 s).")) << line;
            EXPECT_EQ(Count(m_sandbox.readFile(alerts), "0xC000238D"), reportsBefore);
        }
        EXPECT_TRUE(m_daemon.running());
    }
    EXPECT_EQ(m_daemon.stop(), 0);
}

// A request while a cycle runs (a 5-s failing collector call) waits for the
// cycle that begins after it, not for the one it found running.
TEST_F(OperationsProcess, CycleWaitAnswersWithTheCycleThatBeganAfterTheRequest) {
    // The asked-for cycle takes a second too, so a poll cannot miss the
    // failed cycle's status.
    m_collector.setAnswers("get_iml",
                           SC::List({SC::Late(5, SC::ImlAnswer(10005, {})), SC::Late(1, SC::ImlAnswer(200, {}))}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_collector.calls("get_iml").size() == 1; }, 15000)) << m_collector.callLog();

    int rc = -1;
    const std::string out = RunTool("cycle --wait 30", rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(Contains(out, ": ok\n")) << out;
    EXPECT_FALSE(Contains(out, "failed")) << out;
    EXPECT_EQ(m_collector.calls("get_iml").size(), 2u) << m_collector.callLog();
    EXPECT_EQ(m_daemon.stop(), 0);
}

// SIGHUP and SIGUSR1 sent without pause from the daemon's first trace line
// (main has begun) until its handlers must be in place: none of them ends
// the process. The window is short, so the burst is tried in many starts,
// each ended at once; a last start runs a cycle and stops cleanly.
TEST_F(OperationsProcess, RequestsDuringTheStartDoNotEndTheDaemon) {
    const std::string tracePath = m_sandbox.path("/opt/veq/halvorn/log/QMXsmsrv.log");
    auto start = [&]() -> pid_t {
        ::unlink(tracePath.c_str());
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(DaemonProcess::binary().c_str(), "QMXsmsrv", "--foreground", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    auto reap = [](pid_t pid, int ms, int& status) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        pid_t ended;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end) ::usleep(2000);
        return ended == pid;
    };
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGHUP", SIGHUP}, {"SIGUSR1", SIGUSR1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int killed = 0;
        for (int round = 0; round < 30 && killed == 0; ++round) {
            const pid_t pid = start();
            ASSERT_GT(pid, 0);
            // Before its first trace line the process may still be in the
            // loader, where nothing of the daemon's can hold a signal.
            struct stat st;
            const auto end = Clock::now() + std::chrono::seconds(5);
            while ((::stat(tracePath.c_str(), &st) != 0 || st.st_size == 0) && Clock::now() < end) {
            }
            for (int i = 0; i < 300; ++i) ::kill(pid, c.signal);
            int status = 0;
            if (reap(pid, 30, status)) {
                if (WIFSIGNALED(status) && WTERMSIG(status) == c.signal) ++killed;
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
                    << "round " << round << ": ended early, status " << status;
                continue;
            }
            ::kill(pid, SIGKILL);
            reap(pid, 5000, status);
        }
        EXPECT_EQ(killed, 0) << "a request during the start ended the daemon";

        // The requests of the start are taken once the handlers are in place.
        const size_t cyclesBefore = Count(flowLog(), ",Wait\n");
        const pid_t pid = start();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitUntil([&] { return !m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log").empty(); }, 5000));
        const auto end = Clock::now() + std::chrono::seconds(15);
        int status = 0;
        bool ended = false;
        while (!ended && Clock::now() < end && Count(flowLog(), ",Wait\n") == cyclesBefore) {
            for (int i = 0; i < 20; ++i) ::kill(pid, c.signal);
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            ::usleep(1000);
        }
        if (ended) {
            ADD_FAILURE() << "ended during the start, status " << status;
            continue;
        }
        EXPECT_GT(Count(flowLog(), ",Wait\n"), cyclesBefore) << "no cycle within 15 s\n" << trace();
        ::kill(pid, SIGTERM);
        if (!reap(pid, 5000, status)) {
            ::kill(pid, SIGKILL);
            reap(pid, 5000, status);
            ADD_FAILURE() << "no stop within 5 s";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// A quiet cycle under a clock that stands still stores nothing new, yet its
// checked time is in the flow log as every cycle's is.
TEST_F(OperationsProcess, EveryQuietCycleLogsItsCheckedTime) {
    m_sandbox.setNumber(Sandbox::kLogKey, "LogLevel", 5);
    // One entry (no target): the checked entry the quiet cycles keep.
    m_collector.setAnswers("get_iml", SC::List({SC::ImlAnswer(200, {SC::ImlEntry()})}));
    ASSERT_EQ(m_daemon.launch(), 0);
    ASSERT_GT(m_daemon.waitForPid(), 0);
    ASSERT_TRUE(waitForCycles(1)) << flowLog();
    for (size_t cycle = 2; cycle <= 3; ++cycle) {
        ASSERT_EQ(::kill(m_daemon.pid(), SIGUSR1), 0);
        ASSERT_TRUE(waitForCycles(cycle, 5000)) << flowLog();
    }
    EXPECT_EQ(Count(flowLog(), "[SetCheckedTime],Debug,2021-07-15 08:09:10\n"), 3u) << flowLog();
    EXPECT_EQ(m_daemon.stop(), 0);
}
