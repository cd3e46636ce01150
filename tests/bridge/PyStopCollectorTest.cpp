// The stop against a collector that takes the wake signal over (a handler of
// its own, ignored, masked): the next interruptible call is interrupted all
// the same. And a call with its own time is not taken over before that time
// has passed.
#include "bridge/PyCompat.h"

#include "bridge/PyStop.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bridge/BridgeFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class PyStopCollector : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        PythonFixture::Start();
#if PY_VERSION_HEX < 0x03070000
        PyEval_InitThreads();
#endif
        QmxPyStopPrepare();
    }
    void TearDown() override {
        QmxPyStopPrepare();
        BridgeTest::TearDown();
    }
};

struct TakeCase {
    const char* name;
    const char* statements;  // run in __main__ before the call
    bool python3Only;
};

const TakeCase kTakeCases[] = {
    {"OwnHandler", "import signal\nsignal.signal(signal.SIGURG, lambda number, frame: None)\n", false},
    {"Ignored", "import signal\nsignal.signal(signal.SIGURG, signal.SIG_IGN)\n", false},
    {"Masked", "import signal\nsignal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGURG])\n", true},
};

class WakeSignalTaken : public PyStopCollector, public ::testing::WithParamInterface<TakeCase> {};

}  // namespace

TEST_P(WakeSignalTaken, NextCallIsStillInterrupted) {
    const TakeCase& c = GetParam();
    if (c.python3Only && PythonFixture::MajorVersion() < 3) GTEST_SKIP() << "no pthread_sigmask in 2.7";
    ASSERT_TRUE(PythonFixture::Run(c.statements));
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        QmxPyStopRequest();
    });
    const Clock::time_point start = Clock::now();
    PyObject* result = nullptr;
    {
        QmxPyCall call(QmxPyCall::kInterruptible);
        // Returns by itself after 5 s: a missed wake-up fails by its time.
        result = PythonFixture::Eval("__import__('time').sleep(5)");
    }
    const long long took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    Py_BEGIN_ALLOW_THREADS
    stopper.join();
    Py_END_ALLOW_THREADS
    EXPECT_EQ(result, nullptr) << "interrupted";
    PythonFixture::Release(result);
    PythonFixture::ClearError();
    EXPECT_LT(took, 2000);
    ASSERT_TRUE(PythonFixture::Run("import signal\nsignal.signal(signal.SIGURG, signal.SIG_DFL)\n"
                                   "if hasattr(signal, 'pthread_sigmask'):\n"
                                   "    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGURG])\n"));
}

INSTANTIATE_TEST_SUITE_P(Shapes, WakeSignalTaken, ::testing::ValuesIn(kTakeCases),
                         [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

TEST_F(PyStopCollector, CallIsNotTakenOverWithinItsOwnTime) {
    // The call is only the mark here: another thread holds it 300 ms of its
    // own 2 s while this one tries to take it over.
    // Static: a caller left behind by the fault outlives this test.
    static std::atomic<bool> inCall;
    static std::atomic<bool> leave;
    inCall = false;
    leave = false;
    std::thread caller([] {
        QmxPyCall call(QmxPyCall::kAbandonOnly, 2.0);
        inCall = true;
        while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (!inCall) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int takenOver = 0;
    for (int i = 0; i < 30; ++i) {
        takenOver += QmxPyAbandonCall() ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    leave = true;
    if (takenOver != 0) {
        // A taken-over caller never leaves its call: joining it would hang
        // the test on the very fault it is to show.
        caller.detach();
        FAIL() << "the call was taken over " << takenOver << " times within its own time";
    }
    caller.join();
    EXPECT_FALSE(QmxPyAbandonCall()) << "no call any more";
}

TEST_F(PyStopCollector, TimeSinceTheStopRequest) {
    EXPECT_LT(QmxPySecondsSinceStopRequest(), 0) << "none yet";
    QmxPyStopRequest();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QmxPyStopRequest();  // the first one counts
    const double since = QmxPySecondsSinceStopRequest();
    EXPECT_GE(since, 0.045);
    EXPECT_LT(since, 1.0);
    QmxPyStopPrepare();
    EXPECT_LT(QmxPySecondsSinceStopRequest(), 0) << "forgotten by the next prepare";
}
