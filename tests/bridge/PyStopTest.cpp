// A stop request made in another thread, as the SIGTERM handler makes it,
// interrupts an interruptible call in the interpreter's own thread (this
// test's main thread, which started the interpreter); a call begun after the
// request fails at once; no interruption spills into the next call.
#include "bridge/PyCompat.h"

#include "bridge/PyStop.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bridge/BridgeFixture.h"
#include "support/Deadline.h"

namespace {

using Clock = std::chrono::steady_clock;

class PyStopTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        PythonFixture::Start();
#if PY_VERSION_HEX < 0x03070000
        PyEval_InitThreads();  // the fallback below takes the lock from a second thread
#endif
        QmxPyStopPrepare();
        m_collector = PyRef(PythonFixture::ImportCollector());
        ASSERT_NE(m_collector.get(), nullptr);
    }
    void TearDown() override {
        QmxPyStopPrepare();  // forgets this test's stop request
        BridgeTest::TearDown();
    }

    // Runs the collector's hang(shape) as an interruptible call; the name of
    // the exception it ended with ("" when it returned) and how long it took.
    std::string Hang(const char* shape, long long& milliseconds) {
        const Clock::time_point start = Clock::now();
        PyObject* result = nullptr;
        {
            QmxPyCall call(QmxPyCall::kInterruptible);
            result = QmxPyCallMethod(m_collector.get(), "hang", "s", shape);
        }
        milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::string raised;
        if (!result && PyErr_Occurred()) {
            PyObject* type = nullptr;
            PyObject* value = nullptr;
            PyObject* traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            // 2.7 names the type with its module.
            raised = PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt)
                         ? "KeyboardInterrupt"
                         : reinterpret_cast<PyTypeObject*>(type)->tp_name;
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        }
        Py_XDECREF(result);
        return raised;
    }

    PyRef m_collector;
};

TEST_F(PyStopTest, RequestFromAnotherThreadInterruptsTheCall) {
    // The busy loop is the case the interpreter only notices when the
    // request is made in its own thread.
    for (const char* shape : {"python", "sleep", "c-sleep"}) {
        SCOPED_TRACE(shape);
        std::atomic<bool> returned{false};
        std::thread stopper([&returned] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            QmxPyStopRequest();
            // A request the loop does not notice: taking the interpreter's
            // lock makes it look, so the test fails by its time, not a hang.
            for (int i = 0; i < 300 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (returned) return;
            PyGILState_STATE state = PyGILState_Ensure();
            PyGILState_Release(state);
        });
        long long took = 0;
        // The calls hang for good unless the request ends them.
        Deadline deadline(std::chrono::seconds(10), std::string("the call hang('") + shape + "') after a stop request");
        const std::string raised = Hang(shape, took);
        returned = true;
        Py_BEGIN_ALLOW_THREADS
        stopper.join();
        Py_END_ALLOW_THREADS
        deadline.end();
        EXPECT_EQ(raised, "KeyboardInterrupt");
        EXPECT_LT(took, 2000) << "the request came after 300 ms";
        QmxPyStopPrepare();
    }
}

TEST_F(PyStopTest, CallAfterTheRequestFailsAtOnceAndTheNextCallIsClean) {
    QmxPyStopRequest();
    long long took = 0;
    Deadline deadline(std::chrono::seconds(10), "the call hang('python') begun after a stop request");
    EXPECT_EQ(Hang("python", took), "KeyboardInterrupt");
    deadline.end();
    EXPECT_LT(took, 3000);
    EXPECT_FALSE(PythonFixture::ErrorPending());

    // Nothing pending is left for a call after the stop's.
    QmxPyStopPrepare();
    PyRef value(PythonFixture::Eval("sum(range(100000))"));
    ASSERT_NE(value.get(), nullptr);
    EXPECT_FALSE(PythonFixture::ErrorPending());
}

TEST_F(PyStopTest, NoCallToTakeOverOutsideACall) { EXPECT_FALSE(QmxPyAbandonCall()); }

}  // namespace
