// Events and waits of the platform stand-in, including SetEvent from a real
// signal handler and the SIGTERM path to ServiceStop.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/platform.h"
#include "support/Deadline.h"

namespace {

// Runs the event calls of the platform layer on real threads and real signals. The fixture creates
// events through make and closes them after the test, while SignalGuard swaps a signal's handler
// in and out around one test. Handlers take no context, so they reach the tests through two
// globals: the event to set and the count of ServiceStop calls. A test must therefore fill in or
// reset its global before it raises the signal.
std::atomic<int> g_serviceStops{0};
HANDLE volatile g_signalEvent = nullptr;

void SetEventFromHandler(int) { SetEvent(g_signalEvent); }
void IgnoreSignal(int) {}

// Restores a signal's disposition when the test ends.
class SignalGuard {
public:
    // The old disposition goes straight into m_previous, which the destructor hands back to
    // sigaction, so the guard must outlive the last signal its test sends.
    SignalGuard(int signum, void (*handler)(int)) : m_signum(signum) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: waits see EINTR
        sigaction(signum, &action, &m_previous);
    }
    ~SignalGuard() { sigaction(m_signum, &m_previous, nullptr); }

private:
    int m_signum;
    struct sigaction m_previous;
};

class EventsTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Closes what make handed out. A test that closes an event itself must create it with
        // CreateEvent, or the handle would be closed a second time here.
        for (HANDLE h : m_events) CloseHandle(h);
    }
    HANDLE make(BOOL manual = TRUE, BOOL initial = FALSE) {
        HANDLE h = CreateEvent(nullptr, manual, initial, nullptr);
        EXPECT_NE(h, nullptr);
        m_events.push_back(h);
        return h;
    }
    std::vector<HANDLE> m_events;
};

}  // namespace

// Has C linkage and sits outside the unnamed namespace so that daemon_sigterm_handler, built
// elsewhere, can link to it.
extern "C" void ServiceStop() {
    g_serviceStops++;
    errno = EIO;  // the handler must not leak this to the interrupted code
}

namespace {

TEST_F(EventsTest, ManualResetStaysSetAutoResetIsConsumed) {
    HANDLE manual = make(TRUE);
    HANDLE automatic = make(FALSE);
    HANDLE initiallySet = make(TRUE, TRUE);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT_QMX);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(manual));
    ASSERT_TRUE(SetEvent(automatic));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    // The wait just before took the auto-reset event's one signal, so this one runs its full 10
    // ms.
    EXPECT_EQ(WaitForSingleObject(automatic, 10), WAIT_TIMEOUT_QMX);
}

TEST_F(EventsTest, SignalFromAnotherThreadEndsAnInfiniteWait) {
    Deadline deadline(std::chrono::seconds(10), "an infinite wait on an event another thread sets");
    HANDLE event = make();
    std::thread setter([event] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    setter.join();
}

TEST_F(EventsTest, InterruptedWaitResumes) {
    Deadline deadline(std::chrono::seconds(10), "an infinite wait interrupted by signals");
    // A handler that does nothing is needed here: a signal set to SIG_IGN would be dropped without
    // interrupting the wait.
    SignalGuard guard(SIGUSR2, IgnoreSignal);
    HANDLE event = make();
    pthread_t waiter = pthread_self();
    std::thread other([&] {
        // Pending signals of one kind merge, so the waiter may see fewer than 20 interruptions.
        // None of them may end the wait; only the SetEvent after the loop does.
        for (int i = 0; i < 20; ++i) pthread_kill(waiter, SIGUSR2);
        SetEvent(event);
    });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    other.join();
}

TEST_F(EventsTest, MultipleObjectsReportTheFirstSignalled) {
    Deadline deadline(std::chrono::seconds(10), "infinite waits on set events");
    HANDLE stop = make();
    HANDLE exitEvent = make();
    HANDLE handles[2] = {stop, exitEvent};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT_MULTI);
    SetEvent(exitEvent);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    SetEvent(stop);
    // Both manual-reset events are set by now, and the lower index wins: stop at 0, not exitEvent
    // at 1.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, INFINITE), WAIT_OBJECT_0);

    HANDLE a = make(), b = make();
    HANDLE later[2] = {a, b};
    std::thread setter([b] { SetEvent(b); });
    EXPECT_EQ(WaitForMultipleObjects(2, later, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    setter.join();
    // A count of zero and a wait for all objects are both refused at once, although b is still
    // set.
    EXPECT_EQ(WaitForMultipleObjects(0, later, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(2, later, TRUE, 0), WAIT_FAILED);
}

TEST_F(EventsTest, SetEventFromASignalHandlerWakesTheWaiter) {
    Deadline deadline(std::chrono::seconds(10), "an infinite wait on an event a signal handler sets");
    // The event must be in place before the handler is installed, since the handler reads this
    // global.
    g_signalEvent = make();
    SignalGuard guard(SIGUSR1, SetEventFromHandler);
    pthread_t waiter = pthread_self();
    std::thread sender([waiter] { pthread_kill(waiter, SIGUSR1); });
    EXPECT_EQ(WaitForSingleObject(g_signalEvent, INFINITE), WAIT_OBJECT_0);
    sender.join();
    errno = ERANGE;
    // raise returns only after the handler has run on this thread, so a changed errno would show
    // in the next line.
    raise(SIGUSR1);
    EXPECT_EQ(errno, ERANGE);
}

TEST_F(EventsTest, SigtermHandlerCallsServiceStopAndKeepsErrno) {
    SignalGuard guard(SIGTERM, daemon_sigterm_handler);
    g_serviceStops = 0;
    // Differs from the EIO that ServiceStop leaves behind, so a handler that failed to restore
    // errno is caught.
    errno = ENOENT;
    raise(SIGTERM);
    EXPECT_EQ(g_serviceStops.load(), 1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(EventsTest, ForeignAndClosedHandlesAreRejected) {
    pthread_t thread = pthread_self();
    int local = 0;
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(thread)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(&local));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(WaitForSingleObject(&local, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(&local));

    // Created without make because this test closes it itself.
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    // One closed handle fails the whole call, even behind a valid one.
    HANDLE handles[2] = {make(), event};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_FAILED);
}

}  // namespace
