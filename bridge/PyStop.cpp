// Interruption and take-over of interpreter calls at a stop.
//
// Python acts on an interruption (PyErr_SetInterrupt) only in its main
// thread, the one that started it, and from 3.9 on the request itself only
// wakes the evaluation loop when it is made in that thread. So a stop request
// sends the wake signal to the calling thread, whose handler makes the
// request there; the signal also ends a blocking system call with EINTR.
// Calls that neither evaluate Python code nor block in an interruptible system
// call (a long loop inside one C function, a lock wait on 2.7) do not return;
// the stopping thread then takes the call over.
//
// The wake signal is ours while a call runs: a collector that installs its
// own handler (or ignores it) would swallow the wake-up, so each
// interruptible call puts ours back, and the thread never waits for a wake
// signal that may not come for more than a moment.
//
// One atomic word says where the calling thread is: outside every call, in an
// interruptible or a quiet call, being signalled (a stop request holds the
// call open while it sends the signal, so the thread cannot leave meanwhile),
// or taken over. Whoever moves it out of "in a call" first wins: the thread
// by leaving the call, the stopping thread by taking it over.
#include "bridge/PyCompat.h"

#include "bridge/PyStop.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bridge/PyError.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "PyStop"

namespace {

enum CallState { kOutside, kInInterruptibleCall, kInQuietCall, kSignalling, kTakenOver };
std::atomic<int> s_state{kOutside};
std::atomic<int> s_stopRequested{0};
// Set before a wake signal is sent, cleared by its handler: signals of one
// number that are pending together arrive once, so a flag, not a count.
std::atomic<int> s_wakePending{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from signal handlers");
pthread_t s_thread;
// Written only by the calling thread, read by its own signal handler.
volatile sig_atomic_t s_interruptible = 0;
// Ignored by default, so one that comes early or from outside does no harm.
constexpr int kWakeSignal = SIGURG;
// How long a call's end waits for a wake signal sent to it: it normally
// arrives when the next system call returns; one that has not by then was
// caught by someone else's handler.
constexpr int64_t kWakeWaitNs = 50 * 1000 * 1000;
// Monotonic times in nanoseconds, 0 for none: the first stop request, and
// the end of the own time of the call in progress.
std::atomic<int64_t> s_stopRequestedAt{0};
std::atomic<int64_t> s_ownTimeEnd{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "used from signal handlers");

// Async-signal-safe (clock_gettime is).
int64_t NowNs() {
    struct timespec ts;
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 1;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void WakeHandler(int) {
    int savedErrno = errno;
    s_wakePending.store(0);
    if (s_interruptible && pthread_equal(pthread_self(), s_thread)) PyErr_SetInterrupt();
    errno = savedErrno;
}

// The stopping thread owns the process now; the interpreter stays as it is.
[[noreturn]] void StayTakenOver() {
    for (;;) ::pause();
}

// An interruption that came when the call was already returning is still
// pending; it would end the next call. The call's own error stays for its
// caller to report.
void DropPendingInterruption() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyErr_CheckSignals() != 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// Puts the wake handler in place unless it is there already, and lets the
// signal through to this thread.
void InstallWakeHandler() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kWakeSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    struct sigaction current;
    if (::sigaction(kWakeSignal, nullptr, &current) == 0 && current.sa_handler == WakeHandler &&
        (current.sa_flags & SA_SIGINFO) == 0)
        return;
    struct sigaction wake;
    std::memset(&wake, 0, sizeof wake);
    wake.sa_handler = WakeHandler;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no SA_RESTART: the blocking call must see EINTR
    ::sigaction(kWakeSignal, &wake, nullptr);
}

}  // namespace

void QmxPyStopPrepare() {
    s_thread = pthread_self();
    s_stopRequested.store(0);
    s_stopRequestedAt.store(0);
    s_ownTimeEnd.store(0);
    InstallWakeHandler();

    // The interpreter raises KeyboardInterrupt only while its handler of
    // SIGINT is the default one; it installs none when SIGINT was ignored at
    // start (a background job of a shell). Python's record is set, the
    // process's own disposition of SIGINT is kept.
    struct sigaction previous;
    if (::sigaction(SIGINT, nullptr, &previous) != 0) return;
    PyRun_SimpleStringFlags(
        "import signal as _qmx_signal\n"
        "if _qmx_signal.getsignal(_qmx_signal.SIGINT) is not _qmx_signal.default_int_handler:\n"
        "    _qmx_signal.signal(_qmx_signal.SIGINT, _qmx_signal.default_int_handler)\n"
        "del _qmx_signal\n",
        nullptr);
    QMX_TRACE_PY_ERROR("signal setup");
    ::sigaction(SIGINT, &previous, nullptr);
}

void QmxPyStopRequest() {
    int64_t none = 0;
    s_stopRequestedAt.compare_exchange_strong(none, NowNs());
    s_stopRequested.store(1);
    int expected = kInInterruptibleCall;
    if (!s_state.compare_exchange_strong(expected, kSignalling)) return;
    s_wakePending.store(1);
    if (pthread_kill(s_thread, kWakeSignal) != 0) s_wakePending.store(0);
    s_state.store(kInInterruptibleCall);
}

bool QmxPyAbandonCall() {
    for (;;) {
        int seen = s_state.load();
        if (seen == kTakenOver) return true;
        if (seen == kOutside) return false;
        if (seen == kSignalling) {
            sched_yield();
            continue;
        }
        const int64_t ownEnd = s_ownTimeEnd.load();
        if (ownEnd != 0 && NowNs() < ownEnd) return false;
        if (s_state.compare_exchange_strong(seen, kTakenOver)) return true;
    }
}

double QmxPySecondsSinceStopRequest() {
    const int64_t at = s_stopRequestedAt.load();
    if (at == 0) return -1;
    return static_cast<double>(NowNs() - at) / 1e9;
}

QmxPyCall::QmxPyCall(Kind kind, double ownSeconds) : QmxPyCall(kind) {
    if (ownSeconds > 0) s_ownTimeEnd.store(NowNs() + static_cast<int64_t>(ownSeconds * 1e9));
}

QmxPyCall::QmxPyCall(Kind kind) : m_kind(kind) {
    s_ownTimeEnd.store(0);
    if (kind == kAbandonOnly) {
        s_state.store(kInQuietCall);
        return;
    }
    // The collector may have taken the signal over in an earlier call.
    InstallWakeHandler();
    s_interruptible = 1;
    s_state.store(kInInterruptibleCall);
    // A request made before the state said "in a call" sent no signal.
    if (s_stopRequested.load()) PyErr_SetInterrupt();
}

QmxPyCall::~QmxPyCall() {
    const int inCall = m_kind == kInterruptible ? kInInterruptibleCall : kInQuietCall;
    for (;;) {
        int seen = inCall;
        if (s_state.compare_exchange_strong(seen, kOutside)) break;
        if (seen == kTakenOver) StayTakenOver();
        sched_yield();  // a stop request is sending the wake signal
    }
    s_ownTimeEnd.store(0);
    if (m_kind == kAbandonOnly) return;
    // A wake signal sent to this thread arrives at the latest when a system
    // call returns; none may reach the code after the call. One the
    // collector's own handler caught never clears the flag: not waited for
    // beyond a moment (and ours is back before the next call).
    if (s_wakePending.load() != 0) {
        const int64_t until = NowNs() + kWakeWaitNs;
        while (s_wakePending.load() != 0 && NowNs() < until) sched_yield();
        s_wakePending.store(0);
    }
    s_interruptible = 0;
    if (s_stopRequested.load()) DropPendingInterruption();
}
