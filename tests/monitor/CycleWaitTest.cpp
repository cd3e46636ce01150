// The wait between cycles: what ends it and how soon, with and without the
// collector's event stream (a scripted stream_wait).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/Process.h"
#include "common/SettingExt.h"
#include "monitor/CycleWait.h"
#include "monitor/Monitoring.h"
#include "monitor/MonitorFixture.h"
#include "platform/platform.h"

namespace {

int s_reloads = 0;
void CountReload() { ++s_reloads; }

using Clock = std::chrono::steady_clock;

// stream_wait that records its arguments and answers `answer`; with
// `block` it waits on the daemon's descriptors for its time first.
std::string StreamWait(const std::string& answer, bool block) {
    return "import select, time\n"
           "qmxsmsrv.stream_calls = []\n"
           "def stream_wait(fds, seconds, unannounced):\n"
           "    qmxsmsrv.stream_calls.append(unannounced)\n" +
           std::string(block ? "    select.select(list(fds), [], [], seconds)\n" : "") + "    " + answer +
           "\n"
           "qmxsmsrv.stream_wait = stream_wait\n";
}

class CycleWaitTest : public MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        CreateWakeEvent();
        Fresh();
    }
    void TearDown() override {
        Fresh();
        MonitorTest::TearDown();
    }
    // No stream_wait, no request, no stop, nothing known of a stream.
    void Fresh() {
        Py("for name in ('stream_wait', 'stream_calls'):\n"
           "    if hasattr(qmxsmsrv, name): delattr(qmxsmsrv, name)\n");
        CloseEventStream();
        TakeStartRequests();
        CloseHandle(g_hServerStopEvent);  // a set stop event stays set
        g_hServerStopEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        s_reloads = 0;
    }
    // The wait, with `during` run 100 ms into it from another thread; its
    // reason and length in ms.
    WakeReason Wait(long& ms, const std::function<void()>& during = nullptr) {
        std::thread helper;
        if (during)
            helper = std::thread([during] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                during();
            });
        const auto began = Clock::now();
        const WakeReason reason = WaitForNextCycle(CountReload);
        ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
        if (helper.joinable()) helper.join();
        return reason;
    }
};

}  // namespace

// Each way a wait ends, with the stream answering as a collector may.
TEST_F(CycleWaitTest, EndsOnStopRequestEventOrIntervalAndOnlyThen) {
    struct Case {
        const char* name;
        const char* answer;  // stream_wait's answer; null: the collector has none
        bool block;
        std::function<void()> during;
        WakeReason reason;
        long minMs, maxMs;
    };
    const Case cases[] = {
        {"no stream_wait", nullptr, false, nullptr, WakeReason::Interval, 580, 1500},
        {"an event", "return 1", false, nullptr, WakeReason::Stream, 0, 300},
        {"no stream now", "return -60", false, nullptr, WakeReason::Interval, 580, 1500},
        {"a failing stream_wait", "raise ValueError('x')", false, nullptr, WakeReason::Interval, 580, 1500},
        {"a quiet stream, a requested cycle", "return 0", true, [] { RequestCycle(); }, WakeReason::Requested, 90,
         400},
        {"a quiet stream, a stop", "return 0", true, [] { SetEvent(g_hServerStopEvent); }, WakeReason::Stop, 90, 400},
        {"a quiet stream, a reload", "return 0", true, [] { RequestReload(); }, WakeReason::Interval, 580, 1500},
        {"a quiet stream", "return 0", true, nullptr, WakeReason::Interval, 580, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        g_dwMonitoringCycle = c.minMs >= 580 ? 600 : 5000;
        if (c.answer) Py(StreamWait(c.answer, c.block));
        long ms = 0;
        EXPECT_EQ(static_cast<int>(Wait(ms, c.during)), static_cast<int>(c.reason));
        EXPECT_GE(ms, c.minMs);
        EXPECT_LE(ms, c.maxMs);
        if (c.answer && !c.block) {
            EXPECT_EQ(PyInt("len(qmxsmsrv.stream_calls)"), 1) << "asked once, no busy loop";
        }
        EXPECT_EQ(s_reloads, std::string(c.name).find("reload") != std::string::npos ? 1 : 0);
    }
}

// A cycle that found entries while the stream was up, not woken by it, tells
// the next stream_wait (once); one woken that found nothing gets one more
// cycle two seconds later.
TEST_F(CycleWaitTest, StaleStreamIsToldAndAnEventAheadOfItsEntryGetsAFollowUp) {
    g_dwMonitoringCycle = 400;
    Py(StreamWait("return 0", true));
    long ms = 0;
    EXPECT_EQ(static_cast<int>(Wait(ms)), static_cast<int>(WakeReason::Interval));
    const long before = PyInt("len(qmxsmsrv.stream_calls)");
    EXPECT_EQ(PyInt("sum(1 for u in qmxsmsrv.stream_calls if u)"), 0);
    NoteCycleFoundNew(true);
    EXPECT_EQ(static_cast<int>(Wait(ms)), static_cast<int>(WakeReason::Interval));
    EXPECT_EQ(PyInt("qmxsmsrv.stream_calls[" + std::to_string(before) + "] + 0"), 1) << "the next call is told";
    NoteCycleFoundNew(false);
    EXPECT_EQ(static_cast<int>(Wait(ms)), static_cast<int>(WakeReason::Interval));
    EXPECT_EQ(PyInt("sum(1 for u in qmxsmsrv.stream_calls if u)"), 1) << "told once";

    // Woken; the cycle found nothing: one more cycle 2 s later, only once.
    g_dwMonitoringCycle = 10000;
    Py(StreamWait("return 1", false));
    EXPECT_EQ(static_cast<int>(Wait(ms)), static_cast<int>(WakeReason::Stream));
    Py(StreamWait("return 0", true));
    NoteCycleFoundNew(false);
    EXPECT_EQ(static_cast<int>(Wait(ms)), static_cast<int>(WakeReason::Stream));
    EXPECT_GE(ms, 1900);
    EXPECT_LE(ms, 3000);
    NoteCycleFoundNew(false);
    EXPECT_EQ(static_cast<int>(Wait(ms, [] { RequestCycle(); })), static_cast<int>(WakeReason::Requested))
        << "no second follow-up";
}
