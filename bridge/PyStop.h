// A stop that does not wait for a hung interpreter call. The thread that runs
// the collector marks each call into the interpreter with a QmxPyCall; a stop
// request interrupts an interruptible call in that thread, and when a call
// still has not returned by the stop's deadline, the stopping thread may take
// the call over (QmxPyAbandonCall): the caller then never resumes, so the
// stopping thread can save and end the process without it.
#pragma once

// Run on the thread that started the interpreter, before its first call: the
// interpreter acts on an interruption only in that thread. Arms the wake
// signal and gives SIGINT the interpreter's default handler, without which an
// interruption is ignored. Forgets an earlier stop request: the caller checks
// its own stop event after this.
void QmxPyStopPrepare();

// A stop was requested (async-signal-safe, any thread): interrupts an
// interruptible call in progress; every later interruptible call starts
// interrupted.
void QmxPyStopRequest();

// Takes over the call in progress, if any: true when the thread that runs it
// is inside a QmxPyCall and will stop for good when the call returns, without
// touching anything outside the interpreter again; false when it is outside
// every call (it is then doing its own work and must be waited for), or in a
// call whose own time (QmxPyCall's `ownSeconds`) has not yet run out.
bool QmxPyAbandonCall();

// Seconds since the first stop request (QmxPyStopRequest) after the last
// QmxPyStopPrepare; negative when none was made.
double QmxPySecondsSinceStopRequest();

// Marks one call into the interpreter on the prepared thread. Only the
// interpreter may run inside: nothing of ours (state, logs) is written there,
// so a call taken over by QmxPyAbandonCall leaves nothing half-done.
class QmxPyCall {
public:
    enum Kind {
        kInterruptible,  // a stop raises KeyboardInterrupt in it
        kAbandonOnly,    // a stop lets it run, but may take it over
    };
    explicit QmxPyCall(Kind kind);
    // A call a stop lets finish within its own time: no take-over before
    // `ownSeconds` have passed since it began (the stop's own deadline still
    // bounds it: the caller gives it no more time than the stop has left).
    QmxPyCall(Kind kind, double ownSeconds);
    ~QmxPyCall();
    QmxPyCall(const QmxPyCall&) = delete;
    QmxPyCall& operator=(const QmxPyCall&) = delete;

private:
    Kind m_kind;
};
