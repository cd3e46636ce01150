// The wait between cycles.
//
// States: plain (no stream: the platform wait on the stop and wake events),
// streaming (the collector's stream_wait, given the descriptors of both
// events, so a stop, a reload or a requested cycle ends it at once), and
// retry-at (the collector said when to ask again; the plain wait until then).
// A stream only ends a wait early: the cycle it wakes reads the log as any
// other, and the interval runs as without it, whatever the stream does.
#include "monitor/CycleWait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bridge/CollectorStream.h"
#include "common/LogFile.h"
#include "common/Metrics.h"
#include "health/FailureNotice.h"
#include "common/Notify.h"
#include "common/Process.h"
#include "common/SettingExt.h"
#include "monitor/Monitoring.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "CycleWait"

namespace {

// Set by SIGHUP (reload) and SIGUSR1 (a cycle now) with the wake event; the
// monitoring thread acts on them between cycles, so settings and targets
// change only where no cycle reads them.
std::atomic<int> s_reloadRequested{0};
std::atomic<int> s_cycleRequested{0};
std::atomic<HANDLE> s_wakeEvent{nullptr};

void Wake() {
    HANDLE hEvent = s_wakeEvent.load();
    if (hEvent) SetEvent(hEvent);
}

using Clock = std::chrono::steady_clock;

// When the stream may be asked again; a collector without one never.
Clock::time_point s_streamRetryAt{};
bool s_streamMissing = false;
bool s_wokenByStream = false;
bool s_streamAsked = false;  // stream_wait answered "up" since the last cycle
bool s_unannounced = false;
// An event may come before its entry is readable: a woken cycle that found
// nothing is followed by one more this much later (once).
constexpr auto kFollowUp = std::chrono::seconds(2);
Clock::time_point s_followUpAt{};
bool s_followingUp = false;

uint64_t MsSince(Clock::time_point begin) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count());
}

std::string s_streamState;

// What the collector says of its stream, to the status file and the metrics.
void NoteStreamFigures() {
    const StreamFigures figures = CollectorStreamStats();
    if (!figures.known) return;
    StreamMetrics metrics;
    metrics.known = true;
    metrics.up = figures.up;
    metrics.offered = figures.offered;
    metrics.events = figures.events;
    metrics.reconnects = figures.reconnects;
    metrics.fallbacks = figures.fallbacks;
    metrics.lastEvent = figures.lastEvent;
    NoteMetricsStream(metrics);
    const std::string state = figures.up ? "up" : figures.offered == 1 ? "down" : "none";
    if (state != s_streamState)
        QMX_TRACE(3, "Event stream %s.", state == "up" ? "up" : state == "down" ? "down: the poll alone until the retry"
                                                                                : "not used: the poll alone");
    s_streamState = state;
    NoteStreamStatus(state, static_cast<unsigned long>(figures.events), static_cast<unsigned long>(figures.reconnects),
                     static_cast<unsigned long>(figures.fallbacks), static_cast<time_t>(figures.lastEvent));
}

// One slice of the wait on the stream; false when the stream cannot be used
// now (the caller waits plainly instead).
bool StreamSlice(uint64_t sliceMs, WakeReason& reason) {
    if (s_streamMissing || Clock::now() < s_streamRetryAt) return false;
    const std::vector<int> fds = {EventDescriptor(g_hServerStopEvent), EventDescriptor(s_wakeEvent.load())};
    const StreamAnswer answer = CollectorStreamWait(fds, static_cast<double>(sliceMs) / 1000.0, s_unannounced);
    s_unannounced = false;
    // The wake event's signal is the flags' business now.
    WaitForSingleObject(s_wakeEvent.load(), 0);
    if (answer.kind != StreamAnswer::Missing) NoteStreamFigures();
    switch (answer.kind) {
    case StreamAnswer::Event:
        s_streamAsked = true;
        reason = WakeReason::Stream;
        return true;
    case StreamAnswer::Quiet:
        s_streamAsked = true;
        reason = WakeReason::Interval;  // not the end of the wait: the loop looks again
        return true;
    case StreamAnswer::NoStream:
        s_streamAsked = false;
        s_streamRetryAt = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(
                                             std::min(answer.retrySeconds, 86400.0) * 1000.0));
        return true;
    case StreamAnswer::Missing:
        s_streamMissing = true;
        return false;
    }
    return false;
}

}  // namespace

const std::string& EventStreamState() { return s_streamState; }

bool StopRequested() {
    return g_hServerStopEvent && WaitForSingleObject(g_hServerStopEvent, 0) != WAIT_TIMEOUT_QMX;
}

void CreateWakeEvent() {
    if (!s_wakeEvent.load()) s_wakeEvent.store(CreateEvent(nullptr, FALSE, FALSE, nullptr));
}

bool TakeStartRequests() {
    s_cycleRequested.store(0);
    return s_reloadRequested.exchange(0) != 0;
}

void RequestReload() {
    s_reloadRequested.store(1);
    Wake();
}

void RequestCycle() {
    s_cycleRequested.store(1);
    Wake();
}

void NoteCycleFoundNew(bool found) {
    s_unannounced = found && s_streamAsked && !s_wokenByStream;
    if (s_unannounced) QMX_TRACE(3, "The cycle found entries no event announced: the stream is taken as stale.");
    const bool followUp = s_wokenByStream && !found && !s_followingUp;
    s_followUpAt = followUp ? Clock::now() + kFollowUp : Clock::time_point{};
    s_followingUp = followUp;
    s_wokenByStream = false;
    // Asked again at the next wait: the collector keeps its own back-off.
    s_streamRetryAt = Clock::time_point{};
}

void CloseEventStream() {
    CollectorStreamClose();
    s_streamMissing = false;
    s_followUpAt = Clock::time_point{};
    s_followingUp = false;
    s_wokenByStream = false;
    s_streamRetryAt = Clock::time_point{};
    s_streamAsked = false;
    s_unannounced = false;
}

WakeReason WaitForNextCycle(void (*reload)()) {
    HANDLE handles[2] = {g_hServerStopEvent, s_wakeEvent.load()};
    const DWORD count = handles[1] ? 2 : 1;
    const auto begin = Clock::now();
    for (;;) {
        if (StopRequested()) return WakeReason::Stop;
        if (s_reloadRequested.exchange(0) != 0) {
            reload();
            CloseEventStream();  // probed again with the new settings
        }
        if (s_cycleRequested.exchange(0) != 0) {
            WriteLog("CycleRequested", "", LOG_LEVEL_INFO, 0);
            QMX_TRACE(3, "Cycle requested: the wait ends now.");
            return WakeReason::Requested;
        }
        const uint64_t elapsed = MsSince(begin);
        const uint64_t interval = g_dwMonitoringCycle;  // a reload may have changed it
        if (elapsed >= interval) return WakeReason::Interval;
        uint64_t slice = interval - elapsed;
        if (s_followUpAt != Clock::time_point{}) {
            const auto now = Clock::now();
            if (now >= s_followUpAt) {
                QMX_TRACE(3, "The woken cycle found nothing new: one more now, for an event ahead of its entry.");
                s_followUpAt = Clock::time_point{};
                s_wokenByStream = true;
                return WakeReason::Stream;
            }
            slice = std::min<uint64_t>(
                slice, static_cast<uint64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(s_followUpAt - now).count()) +
                           1);
        }
        const uint64_t watchdog = WatchdogPeriodMs();
        if (watchdog != 0) {
            NotifyWatchdog();
            slice = std::min<uint64_t>(slice, watchdog / 2 + 1);
        }
        WakeReason reason = WakeReason::Interval;
        if (count == 2 && StreamSlice(slice, reason)) {
            if (reason == WakeReason::Stream) {
                if (StopRequested()) return WakeReason::Stop;
                QMX_TRACE(3, "Event from the controller's stream: the wait ends now.");
                s_wokenByStream = true;
                return WakeReason::Stream;
            }
            continue;
        }
        if (!s_streamMissing && s_streamRetryAt > Clock::now()) {
            const uint64_t untilRetry = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(s_streamRetryAt - Clock::now()).count());
            slice = std::min<uint64_t>(slice, untilRetry + 1);
        }
        DWORD rc = WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(slice));
        if (rc == WAIT_OBJECT_0) return WakeReason::Stop;
        if (rc == WAIT_FAILED)
            return WaitForSingleObject(g_hServerStopEvent, static_cast<DWORD>(slice)) == WAIT_TIMEOUT_QMX
                       ? WakeReason::Interval
                       : WakeReason::Stop;
    }
}
