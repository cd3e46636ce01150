// The stop against what a collector may do around its calls, whole process:
// its logout at stop (close_session) gets its own time and completes within
// the stop's 2 s; a finaliser of a result that hangs, and a collector that
// takes the wake signal over, never keep the stop from ending within 2 s.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/ScriptedCollector.h"
#include "support/Text.h"

namespace {

using Clock = std::chrono::steady_clock;
using Entry = ScriptedCollector::ImlEntry;

// Decided by the first character of the version string, so "2.7" gives true and "3.11" false. It
// changes the expectation for the "lock" finaliser and skips the "block" wake signal case.
const bool kPython2 = QMX_PYTHON_VERSION[0] == '2';
// The stop's bound; a sanitizer build's leak check at exit adds about 0.3 s
// to the process's end.
#if defined(__SANITIZE_ADDRESS__)
constexpr long long kStopBoundMs = 2500;
#else
constexpr long long kStopBoundMs = 2000;
#endif
// The text ends with the newline, so Count matches it only where the log line ends there.
const char* const kLeftBehind = "[MonitoringThread],Error,Left in a hung interpreter call\n";

class StopCollector : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings();
        m_sandbox.setNumber(Sandbox::kLogKey, "LogLevel", 5);
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
        // The controller clock stands still at the very second that Fan gives its entries as
        // creation and update time.
        m_collector.setAnswers("get_datetime",
                               ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "2021-07-15T08:09:10Z")}));
    }

    static Entry Fan(long long number) {
        Entry fan;
        fan.eventNumber = number;
        fan.eventClass = 0x13;
        fan.eventCode = 0x0120;
        fan.severity = "Critical";
        fan.created = fan.updated = "2021-07-15T08:09:10Z";
        return fan;
    }

    // Looks in the collector's own call record, so a test can poll it while the daemon is still
    // inside that call.
    bool Called(const std::string& function) const { return !m_collector.calls(function).empty(); }

    // SIGTERM; the time until the daemon ended, -1 when not with status 0.
    long long Stop(DaemonProcess& daemon) {
        // Taken before the signal goes out, on a steady clock, so the result covers the whole stop
        // and a change of the system time cannot distort it.
        const Clock::time_point sent = Clock::now();
        const int status = daemon.stop(10000);
        const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        // A -1 would pass an upper bound unnoticed, so each caller also checks that the result is
        // at least 0.
        return status == 0 ? took : -1;
    }

    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }

    // Must stay declared before m_collector, whose initialiser takes it: members are built in this
    // order and destroyed in reverse.
    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
};

struct LogoutCase {
    const char* name;
    const char* answer;  // close_session's scripted answer: the controller's logout
    bool completes;      // the logout ends by itself within its time
};

// The middle case sleeps exactly the 1.5 s that the test expects to be handed to close_session,
// which leaves about 500 ms of the 2000 ms bound for the rest of the stop.
const LogoutCase kLogoutCases[] = {
    {"Quick", "{\"sleep\": 0.05}", true},
    {"TakesItsWholeTime", "{\"sleep\": 1.5}", true},
    {"Hangs", "{\"py\": \"hang('c-loop')\"}", false},
};

// Found by GoogleTest through the parameter's namespace; without it a failing case would be shown
// as raw bytes.
void PrintTo(const LogoutCase& c, std::ostream* out) { *out << c.name; }

class StopLogout : public StopCollector, public ::testing::WithParamInterface<LogoutCase> {};

}  // namespace

TEST_P(StopLogout, LogoutGetsItsOwnTimeInsideTheStop) {
    const LogoutCase& c = GetParam();
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {Fan(7)})}));
    m_collector.setAnswers("close_session", ScriptedCollector::List({c.answer}));
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();
    const long long took = Stop(daemon);
    std::printf("[          ] Python %s, logout %s: exit %lld ms after SIGTERM\n", QMX_PYTHON_VERSION, c.name, took);
    EXPECT_GE(took, 0) << "exit status 0";
    EXPECT_LT(took, kStopBoundMs) << "exit after SIGTERM";
    const auto logouts = m_collector.calls("close_session");
    ASSERT_EQ(logouts.size(), 1u) << m_collector.callLog();
    EXPECT_NE(logouts[0].line.find("\"seconds\": 1.5"), std::string::npos) << logouts[0].line;
    EXPECT_EQ(Called("close_session_end"), c.completes) << m_collector.callLog();
    const std::string flow = flowLog();
    EXPECT_EQ(Count(flow, kLeftBehind), c.completes ? 0u : 1u) << flow;
    EXPECT_EQ(Count(flow, "[QmxMonitoringThread],End\n"), c.completes ? 1u : 0u) << flow;
    if (!c.completes) {
        // Taken over once the logout's own time was up, and the trace says when.
        const std::string trace = m_sandbox.readFile("/opt/veq/halvorn/log/QMXsmsrv.log");
        const std::string marker = "still in an interpreter call ";
        const size_t at = trace.find(marker);
        ASSERT_NE(at, std::string::npos) << trace;
        const long ms = std::atol(trace.c_str() + at + marker.size());
        EXPECT_GE(ms, 1500) << trace.substr(at, 120);
        EXPECT_LT(ms, kStopBoundMs) << trace.substr(at, 120);
    }
}

INSTANTIATE_TEST_SUITE_P(Logout, StopLogout, ::testing::ValuesIn(kLogoutCases),
                         [](const ::testing::TestParamInfo<LogoutCase>& info) { return std::string(info.param.name); });

TEST_F(StopCollector, ModuleWithoutCloseSessionIsFinalisedAsBefore) {
    m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::ImlAnswer(200, {Fan(7)})}));
    // The site's own module: the scripted one without its close_session.
    const std::string module = m_collector.moduleDir() + "/qmxsmsrv.py";
    // The appended del runs when the module is loaded, after the function was defined, so just
    // this name disappears and the scripted answers keep working.
    m_sandbox.writeFile("/opt/veq/halvorn/bin/qmxsmsrv.py",
                        ReadWholeFile(module) + "\ndel close_session\n");
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();
    const long long took = Stop(daemon);
    EXPECT_GE(took, 0) << "exit status 0";
    // Tighter than kStopBoundMs, since no logout can use up its 1.5 s here.
    EXPECT_LT(took, 1000) << "nothing to wait for";
    EXPECT_FALSE(Called("close_session"));
    EXPECT_EQ(Count(flowLog(), "[QmxMonitoringThread],End\n"), 1u) << flowLog();
}

namespace {

struct FinaliserCase {
    const char* shape;  // hang(shape) in the finaliser of an object in get_iml's list
    bool interruptible;
};

// A lock wait can be interrupted by a signal in Python 3 but not in Python 2; a loop inside C code
// does not get back to the interpreter in either.
const FinaliserCase kFinaliserCases[] = {
    {"python", true}, {"sleep", true}, {"lock", !kPython2}, {"c-loop", false},
};

void PrintTo(const FinaliserCase& c, std::ostream* out) { *out << c.shape; }

class StopFinaliser : public StopCollector, public ::testing::WithParamInterface<FinaliserCase> {};

}  // namespace

TEST_P(StopFinaliser, HangingFinaliserOfTheResultNeverHoldsTheStop) {
    const FinaliserCase& c = GetParam();
    // The object sits in the result list beside a normal entry, so its finaliser runs when the
    // result is released, after get_iml itself has returned.
    m_collector.setAnswers(
        "get_iml", ScriptedCollector::List({ScriptedCollector::Py(
                       "(200, [entry(7), finaliser('" + std::string(c.shape) + "')])")}));
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    // The record shows that the finaliser has begun; the pause after it lets the hang settle
    // before the signal is sent.
    ASSERT_TRUE(WaitUntil([&] { return Called("finaliser"); }, 15000)) << m_collector.callLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(daemon.running());
    const long long took = Stop(daemon);
    EXPECT_GE(took, 0) << "exit status 0";
    EXPECT_LT(took, kStopBoundMs) << "exit after SIGTERM";
    const std::string flow = flowLog();
    // Checked in one direction only: for an interruptible shape the test makes no demand on this
    // log line.
    if (!c.interruptible) {
        EXPECT_EQ(Count(flow, kLeftBehind), 1u) << flow;
    }
    // A report pass would have stored the number of the fetched entry, 7.
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "") << "no report pass during a stop";
    std::printf("[          ] Python %s, finaliser %s: exit %lld ms after SIGTERM\n", QMX_PYTHON_VERSION, c.shape,
                took);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StopFinaliser, ::testing::ValuesIn(kFinaliserCases),
                         [](const ::testing::TestParamInfo<FinaliserCase>& info) {
                             std::string name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "c-loop" becomes "c_loop".
                             for (const char* p = info.param.shape; *p; ++p) name += *p == '-' ? '_' : *p;
                             return name;
                         });

namespace {

const char* const kWakeShapes[] = {"handler", "ignore", "block"};

class StopWakeSignal : public StopCollector, public ::testing::WithParamInterface<const char*> {};

}  // namespace

// The call that took the signal returns after the stop request, before the
// stop's grace ends; the next cycle's call hangs and is still interrupted.
TEST_P(StopWakeSignal, CollectorTakingTheWakeSignalNeverHoldsTheStop) {
    const std::string how = GetParam();
    if (kPython2 && how == "block") GTEST_SKIP() << "no pthread_sigmask in Python 2.7";
    // Both rounds share one sandbox, so each clears the call record, remembers the log's length
    // and removes the PID file before its own daemon starts.
    for (bool returnsDuringTheStop : {true, false}) {
        SCOPED_TRACE(returnsDuringTheStop ? "call returns during the stop" : "next call hangs");
        m_collector.clearCalls();
        const std::string take = "take_wake_signal('" + how + "', " + (returnsDuringTheStop ? "1.5" : "0") + ")";
        // The tuple runs the signal takeover first and then yields its second element, so the
        // first call returns 200 with an empty log. The second answer serves the next cycle's
        // call.
        m_collector.setAnswers("get_iml", ScriptedCollector::List({ScriptedCollector::Py("(" + take + ", (200, []))[1]"),
                                                                   ScriptedCollector::Py("hang('sleep')")}));
        const size_t flowBefore = flowLog().size();
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return Called("take_wake_signal"); }, 15000)) << m_collector.callLog();
        if (returnsDuringTheStop) {
            // The call lasts 1.5 s, so a SIGTERM after about 1 s finds it running with some 500 ms
            // left, well inside the bound.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        } else {
            // With a time of 0 the first call returns at once; its cycle must be over before the
            // signal below can start another.
            ASSERT_TRUE(WaitUntil([&] { return Count(flowLog().substr(flowBefore), ",Wait\n") == 1; }, 15000));
            ::kill(daemon.pid(), SIGUSR1);  // the next cycle now
            // The hanging call is recorded when it starts, so two records mean that the daemon is
            // now inside it.
            ASSERT_TRUE(WaitUntil([&] { return m_collector.calls("get_iml").size() == 2; }, 15000));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const long long took = Stop(daemon);
        EXPECT_GE(took, 0) << "exit status 0";
        EXPECT_LT(took, kStopBoundMs) << "exit after SIGTERM";
        const std::string flow = flowLog().substr(flowBefore);
        if (!returnsDuringTheStop) {
            // The call coming back with NULL proves that the wake signal worked again after the
            // collector had taken it in the cycle before.
            EXPECT_EQ(Count(flow, "[PyObject_CallMethod],Error,NULL\n"), 1u) << "the hang was interrupted\n" << flow;
        }
        // Holds in both rounds: the thread got out of its call each time and was not abandoned.
        EXPECT_EQ(Count(flow, kLeftBehind), 0u) << flow;
        std::printf("[          ] Python %s, wake signal %s, %s: exit %lld ms after SIGTERM\n", QMX_PYTHON_VERSION,
                    how.c_str(), returnsDuringTheStop ? "returning call" : "hanging call", took);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, StopWakeSignal, ::testing::ValuesIn(kWakeShapes),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
