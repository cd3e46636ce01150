#include "common/Notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

#define QMX_TRACE_SOURCE "Notify"

namespace {

void Send(const std::string& state) {
    // The 0 keeps NOTIFY_SOCKET in the environment, so later calls still work.
    int rc = sd_notify(0, state.c_str());
    // The protocol is best effort: a manager that went away costs no cycle.
    if (rc < 0) QMX_TRACE(1, "sd_notify(%s) failed: %s", state.substr(0, state.find('\n')).c_str(), std::strerror(-rc));
}

// A status is one line of the protocol's newline-separated assignments.
std::string OneLine(const std::string& text) {
    // Otherwise text after a line end would be read as another assignment.
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

std::mutex g_statusMutex;
std::string g_lastStatus = "Monitoring started, first cycle running";
std::string g_note;

// The status line with the standing note; under g_statusMutex.
std::string StatusLine() {
    if (g_note.empty()) return OneLine(g_lastStatus);
    return OneLine(g_lastStatus + (g_lastStatus.empty() ? "" : "; ") + g_note);
}

}  // namespace

void NotifyReady() { Send("READY=1\nSTATUS=Monitoring started, first cycle running"); }

void NotifyStopping() { Send("STOPPING=1\nSTATUS=Stopping"); }

void NotifyReloading() { Send("RELOADING=1\nSTATUS=Reloading the settings and the definition file"); }

void NotifyReloaded(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_lastStatus = text;
    Send("READY=1\nSTATUS=" + StatusLine());
}

void NotifyStatus(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_lastStatus = text;
    Send("STATUS=" + StatusLine());
}

void NotifyStatusNote(const std::string& note) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    if (note == g_note) return;
    g_note = note;
    Send("STATUS=" + StatusLine());
}

void NotifyWatchdog() {
    if (WatchdogPeriodMs() != 0) Send("WATCHDOG=1");
}

DWORD WaitPingingWatchdog(HANDLE event, DWORD ms) {
    const uint64_t watchdog = WatchdogPeriodMs();
    if (watchdog == 0 || ms == INFINITE) return WaitForSingleObject(event, ms);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        NotifyWatchdog();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // A last look without waiting catches an event set right at the deadline.
        if (left.count() <= 0) return WaitForSingleObject(event, 0);
        // With a 30000 ms period, a 40000 ms wait runs as about 15000, 15000 and 10000.
        const uint64_t slice = std::min<uint64_t>(static_cast<uint64_t>(left.count()), std::max<uint64_t>(watchdog / 2, 1));
        const DWORD rc = WaitForSingleObject(event, static_cast<DWORD>(slice));
        if (rc != WAIT_TIMEOUT_QMX) return rc;
    }
}

uint64_t WatchdogPeriodMs() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
    // Periods under a millisecond become 1, because 0 means no watchdog.
    return usec / 1000 == 0 ? 1 : usec / 1000;
}
