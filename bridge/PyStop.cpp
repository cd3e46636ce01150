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

#include <atomic>
#include <cerrno>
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

}  // namespace

void QmxPyStopPrepare() {
    s_thread = pthread_self();
    s_stopRequested.store(0);
    struct sigaction wake;
    std::memset(&wake, 0, sizeof wake);
    wake.sa_handler = WakeHandler;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no SA_RESTART: the blocking call must see EINTR
    ::sigaction(kWakeSignal, &wake, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kWakeSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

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
        if (s_state.compare_exchange_strong(seen, kTakenOver)) return true;
    }
}

QmxPyCall::QmxPyCall(Kind kind) : m_kind(kind) {
    if (kind == kAbandonOnly) {
        s_state.store(kInQuietCall);
        return;
    }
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
    if (m_kind == kAbandonOnly) return;
    // A wake signal sent to this thread arrives at the latest when a system
    // call returns; none may reach the code after the call.
    while (s_wakePending.load() != 0) sched_yield();
    s_interruptible = 0;
    if (s_stopRequested.load()) DropPendingInterruption();
}
