// SIGTERM one second into a collector call that hangs, in each way a call can
// hang, whole process: the daemon ends within 2 s with status 0 and its stop's
// flow-log lines, leaves the state of its last cycle as it was, and the next
// start reports exactly the new entry. Calls the interpreter can interrupt
// return (and the monitoring thread ends by itself); the others (a loop
// inside one C function, a lock wait on 2.7) are left behind, which the flow
// log says.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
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

struct Shape {
    const char* name;  // the collector's hang(name)
    // Whether the interpreter returns from the call when interrupted; a call
    // that does not is left behind at the stop's deadline.
    bool interruptible;
};

const bool kPython2 = QMX_PYTHON_VERSION[0] == '2';

const Shape kShapes[] = {
    {"sleep", true},        {"socket", true},
    {"python", true},       {"c-sleep", true},
    {"c-loop", false},      {"lock", !kPython2},  // 2.7 retries a lock wait that a signal interrupts
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

// A TCP port on 127.0.0.1 whose connections the kernel completes and nobody
// ever reads or answers.
class SilentListener {
public:
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

class HungStop : public ::testing::Test {
protected:
    void SetUp() override {
        DaemonProcess::PrepareRoot(m_sandbox);
        m_sandbox.writeDaemonSettings();
        m_sandbox.setNumber(Sandbox::kLogKey, "LogLevel", 5);  // the whole release sequence
        m_collector.setAnswers("is_ip_assigned", "[1]");
        m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, "iLO 5")}));
    }

    // One cycle at controller time `time` answering `imlAnswer`.
    void Script(const std::string& time, const std::string& imlAnswer) {
        m_collector.setAnswers("get_datetime", ScriptedCollector::List({ScriptedCollector::TextAnswer(200, time)}));
        m_collector.setAnswers("get_iml", ScriptedCollector::List({imlAnswer}));
        m_collector.clearCalls();
        ::unlink(m_sandbox.path("/var/run/QMXsmsrv.pid").c_str());
    }

    // A run that completes its first cycle and stops.
    void RunOneCycle() {
        DaemonProcess daemon(m_sandbox);
        ASSERT_EQ(daemon.launch(), 0);
        ASSERT_GT(daemon.waitForPid(), 0);
        ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") > m_waits; }, 15000)) << flowLog();
        ++m_waits;
        EXPECT_EQ(daemon.stop(5000), 0);
    }

    // Every file of the service's Parameters key.
    std::map<std::string, std::string> State() const {
        std::map<std::string, std::string> values;
        const std::string dir = m_sandbox.keyDir(Sandbox::kParameters);
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") values[name] = ReadWholeFile(dir + "/" + name);
            }
            ::closedir(d);
        }
        return values;
    }

    std::string flowLog() const { return m_sandbox.readFile("/opt/veq/halvorn/log/qmxsmflw.log"); }
    std::string indications() const { return m_sandbox.readFile("/opt/veq/halvorn/log/indications.log"); }

    static Entry Fan(long long number, const std::string& time) {
        Entry fan;
        fan.eventNumber = number;
        fan.eventClass = 0x13;
        fan.eventCode = 0x0120;
        fan.severity = "Critical";
        fan.created = fan.updated = time;
        fan.message = "Fan failure " + std::to_string(number);
        return fan;
    }

    // SIGTERM to a daemon whose call has hung for a second, which must end
    // with status 0 within 2 s; the time until it ended.
    long long StopOneSecondIntoTheCall(DaemonProcess& daemon) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(daemon.running()) << "the call must still hang";
        const Clock::time_point sent = Clock::now();
        EXPECT_EQ(daemon.stop(10000), 0) << "exit status 0";
        const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        EXPECT_LT(took, 2000) << "exit after SIGTERM";
        return took;
    }

    // The stop's flow-log lines after `from`: the left-behind line instead
    // of the monitoring thread's end, then the release sequence.
    void ExpectStopLines(size_t from, bool leftBehind) {
        const std::string flow = flowLog().substr(from);
        EXPECT_EQ(Count(flow, "[MonitoringThread],Error,Left in a hung interpreter call\n"), leftBehind ? 1u : 0u)
            << flow;
        EXPECT_EQ(Count(flow, "[QmxMonitoringThread],End\n"), leftBehind ? 0u : 1u) << flow;
        EXPECT_EQ(Count(flow, "[CloseHandle],Debug,MonitoringThread\n"), leftBehind ? 0u : 1u) << flow;
        for (const char* line : {"[CloseHandle],Debug,ServerStopEvent\n", "[CloseHandle],Debug,ExitThreadEvent\n",
                                 "[FreeLibrary],Debug,ReportLib\n"})
            EXPECT_EQ(Count(flow, line), 1u) << line << flow;
        EXPECT_TRUE(flow.size() >= 6 && flow.compare(flow.size() - 6, 6, ",End\n\n") == 0)
            << "the release sequence ends the log";
    }

    Sandbox m_sandbox;
    ScriptedCollector m_collector{m_sandbox};
    size_t m_waits = 0;
};

class HungCallStop : public HungStop, public ::testing::WithParamInterface<Shape> {};

}  // namespace

TEST_P(HungCallStop, SigtermEndsWithinTwoSecondsAndKeepsTheState) {
    const Shape shape = GetParam();
    SilentListener listener;
    ASSERT_GT(listener.port(), 0);

    // A first run reports entry 7 and saves its cycle.
    const std::string first = "2021-07-15T08:09:10Z";
    Script(first, ScriptedCollector::ImlAnswer(200, {Fan(7, first)}));
    ASSERT_NO_FATAL_FAILURE(RunOneCycle());
    ASSERT_EQ(Count(indications(), "Fan failure 7"), 1u) << indications();
    const std::map<std::string, std::string> saved = State();
    ASSERT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "7");

    // The second run hangs in get_iml.
    const std::string hangCall =
        "hang('" + std::string(shape.name) + "', " + std::to_string(listener.port()) + ")";
    Script("2021-07-15T09:00:00Z", ScriptedCollector::Py(hangCall));
    const size_t flowBefore = flowLog().size();
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !m_collector.calls("get_iml").empty(); }, 15000));
    const long long took = StopOneSecondIntoTheCall(daemon);
    const std::string flow = flowLog().substr(flowBefore);
    const bool interrupted = Count(flow, "[PyObject_CallMethod],Error,NULL\n") == 1;
    EXPECT_EQ(interrupted, shape.interruptible) << flow;
    // An interrupted call lets the thread end by itself, unless a slow
    // machine keeps it in the interpreter's finalisation past the deadline.
    const bool leftBehind = Count(flow, "[MonitoringThread],Error,Left in a hung interpreter call\n") == 1;
    if (!shape.interruptible) {
        EXPECT_TRUE(leftBehind) << flow;
    }
    ExpectStopLines(flowBefore, leftBehind);
    EXPECT_EQ(State(), saved) << "the stop changes no saved value";
    EXPECT_EQ(indications().find("0x800023A3"), std::string::npos) << "an interrupted call is no stall";

    // The next run reports the new entry 8 once and entry 7 not again.
    const std::string third = "2021-07-15T10:00:00Z";
    Script(third, ScriptedCollector::ImlAnswer(200, {Fan(7, first), Fan(8, third)}));
    ASSERT_NO_FATAL_FAILURE(RunOneCycle());
    const std::string reports = indications();
    EXPECT_EQ(Count(reports, "Fan failure 7"), 1u) << reports;
    EXPECT_EQ(Count(reports, "Fan failure 8"), 1u) << reports;
    EXPECT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "8");

    std::printf("[          ] Python %s, %s: exit %lld ms after SIGTERM (%s)\n", QMX_PYTHON_VERSION, shape.name, took,
                !interrupted ? "call left behind" : leftBehind ? "call interrupted, finalisation left behind"
                                                               : "call interrupted");
}

TEST_F(HungStop, CallHungAtStartIsLeftBehindWithoutAReport) {
    // A stop is no unknown generation: the start's calls are not interrupted.
    m_collector.setAnswers("get_prodgen", ScriptedCollector::List({ScriptedCollector::Py("hang('python')")}));
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !m_collector.calls("get_prodgen").empty(); }, 15000));
    const long long took = StopOneSecondIntoTheCall(daemon);
    ExpectStopLines(0, true);
    EXPECT_EQ(indications().find("0xC00023A1"), std::string::npos) << indications();
    std::printf("[          ] Python %s, get_prodgen: exit %lld ms after SIGTERM\n", QMX_PYTHON_VERSION, took);
}

TEST_F(HungStop, SystemdModeLeavesAHungCallBehindToo) {
    DaemonProcess::MakeSystemd(m_sandbox);
    Script("2021-07-15T08:09:10Z", ScriptedCollector::Py("hang('c-loop')"));
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    EXPECT_TRUE(m_sandbox.exists("/run/QMXsmsrv.pid"));
    ASSERT_TRUE(WaitUntil([&] { return !m_collector.calls("get_iml").empty(); }, 15000));
    const long long took = StopOneSecondIntoTheCall(daemon);
    ExpectStopLines(0, true);
    std::printf("[          ] Python %s, systemd mode, c-loop: exit %lld ms after SIGTERM\n", QMX_PYTHON_VERSION, took);
}

TEST_F(HungStop, ThreadThatKeepsTheInterpreterFromEndingIsLeftBehind) {
    // The finalisation waits for the collector's threads that are no daemons.
    const std::string time = "2021-07-15T08:09:10Z";
    Script(time, ScriptedCollector::Py(
                     "(__import__('threading').Thread(target=hang, args=('sleep',)).start(), (200, [entry(7)]))[1]"));
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(flowLog(), ",Wait\n") == 1; }, 15000)) << flowLog();
    const std::map<std::string, std::string> saved = State();
    ASSERT_EQ(m_sandbox.value(Sandbox::kParameters, "ReadEventNumber"), "7");
    const size_t flowBefore = flowLog().size();
    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(daemon.stop(10000), 0);
    const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    EXPECT_LT(took, 2000) << "exit after SIGTERM";
    ExpectStopLines(flowBefore, true);
    EXPECT_EQ(State(), saved);
    std::printf("[          ] Python %s, finalisation: exit %lld ms after SIGTERM\n", QMX_PYTHON_VERSION, took);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HungCallStop, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) name += *c == '-' ? '_' : *c;
                             return name;
                         });

// The call has returned, but reading its answer runs collector code that
// hangs (a status or an entry value whose conversion to a number never
// ends): the stop still ends the process within 2 s, leaving that code
// behind, and saves nothing of the cycle.
struct HungValue {
    const char* name;
    const char* answer;  // get_iml's answer, a Python expression; H() hangs when converted
};

const HungValue kHungValues[] = {
    {"Status", "(H(), [entry(8)])"},
    {"EventNumber", "(200, [entry(8), dict(entry(9), EventNumber=H())])"},
    {"Class", "(200, [entry(8, Class=H())])"},
};

void PrintTo(const HungValue& value, std::ostream* out) { *out << value.name; }

class HungConversionStop : public HungStop, public ::testing::WithParamInterface<HungValue> {};

TEST_P(HungConversionStop, SigtermEndsWithinTwoSeconds) {
    const std::string first = "2021-07-15T08:09:10Z";
    Script(first, ScriptedCollector::ImlAnswer(200, {Fan(7, first)}));
    ASSERT_NO_FATAL_FAILURE(RunOneCycle());
    const std::map<std::string, std::string> saved = State();

    const std::string hanging =
        "(lambda H: " + std::string(GetParam().answer) +
        ")(type('H', (object,), {'__index__': lambda self: hang('c-loop'), '__int__': lambda self: hang('c-loop')}))";
    Script("2021-07-15T09:00:00Z", ScriptedCollector::Py(hanging));
    const size_t flowBefore = flowLog().size();
    DaemonProcess daemon(m_sandbox);
    ASSERT_EQ(daemon.launch(), 0);
    ASSERT_GT(daemon.waitForPid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !m_collector.calls("get_iml").empty(); }, 15000));
    StopOneSecondIntoTheCall(daemon);
    ExpectStopLines(flowBefore, true);
    EXPECT_EQ(State(), saved) << "the stop changes no saved value";
    EXPECT_EQ(Count(indications(), "Fan failure"), 1u) << indications();
}

INSTANTIATE_TEST_SUITE_P(Values, HungConversionStop, ::testing::ValuesIn(kHungValues),
                         [](const ::testing::TestParamInfo<HungValue>& info) { return std::string(info.param.name); });
