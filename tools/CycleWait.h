// Which status file answers `qmxsmctl cycle --wait`: the first cycle that
// began after the request. The daemon stamps a cycle's start with the wall
// clock, which may be stepped back or forth while the tool waits; the tool
// watches its own wall clock against CLOCK_MONOTONIC, which never steps, and
// moves the request's stamp back by as much as the wall clock went back. A
// step forward needs no correction: a later start stays later. The price: a
// step back of D may let the cycle that was running when the request came,
// begun less than D before it, answer.
#pragma once

#include <time.h>

#include "health/CycleStatus.h"

// How far the wall clock went back since the watch began, in milliseconds
// (0 or less), from pairs of readings of the wall and the monotonic clock.
class WallClockWatch {
public:
    WallClockWatch(long long wallMs, long long monotonicMs) : m_offset(wallMs - monotonicMs) {}
    long long note(long long wallMs, long long monotonicMs) {
        const long long moved = wallMs - monotonicMs - m_offset;
        if (moved < m_back) m_back = moved;
        return m_back;
    }
    long long back() const { return m_back; }

private:
    long long m_offset;
    long long m_back = 0;
};

inline long long ClockMs(clockid_t clock) {
    struct timespec now;
    ::clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// `now` answers a request made at wall time `requestMs` when its cycle began
// at or after it (with the clock's steps back, `backMs`, taken off); a
// daemon that stamps no starts: when a cycle ended after the one `before`
// shows (any, without `before`).
inline bool AnswersRequest(const CycleStatus& now, const CycleStatus& before, bool haveBefore, long long requestMs,
                           long long backMs) {
    if (now.cycleStartMs != 0) return now.cycleStartMs >= requestMs + (backMs < 0 ? backMs : 0);
    return !haveBefore || now.lastCycle > before.lastCycle;
}
