// The wait between cycles and what ends it: a stop, a reload (done here, the
// wait goes on), a requested cycle, the interval, an event on the
// controller's stream. The watchdog is pinged while it waits.
#pragma once

#include <string>

// The stop's time budget, for every part of a stop that needs a figure.
struct StopBudget {
    // The process ends within this of the request.
    static constexpr double kTotal = 2.0;
    // The service thread's wait for the monitoring thread before it takes
    // a running call over.
    static constexpr double kGrace = 1.0;
    // The collector's logout ends by then, the finalisation by then; the
    // rest of kTotal is the release sequence's.
    static constexpr double kLogoutEnd = 1.55;
    static constexpr double kFinaliseEnd = 1.65;
};

// Whether a stop was requested (the service's stop event is set).
bool StopRequested();

enum class WakeReason { Stop, Interval, Requested, Stream };

// Made once on the monitoring thread before its first wait; kept for the
// process's life (a signal handler may hold it).
void CreateWakeEvent();
// Requests that came before the loop started are answered by its first
// cycle: forgets a cycle request; true when a reload was requested.
bool TakeStartRequests();

// Waits the interval after a cycle. A reload requested meanwhile runs
// `reload` and the wait goes on (with the interval it set).
WakeReason WaitForNextCycle(void (*reload)());

// After a cycle: whether it found entries the controller had not logged at
// the previous one (its checked entry moved on). Found by a cycle that no
// event woke while the stream was up, they show a stale stream.
void NoteCycleFoundNew(bool found);
// "up", "down" or "none" as the last wait saw the stream; empty before.
const std::string& EventStreamState();
// The stream is dropped and probed again (a reload; before the stop's logout).
void CloseEventStream();
