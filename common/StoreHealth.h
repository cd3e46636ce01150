// Whether the registry store can save, told once where an operator looks.
//
// The platform store reports every failing system call of a write and the
// end of every write and flush that went to the disk (QmxRegSetObserver);
// the registry accessors, which retry a write, group their attempts into
// one write (StoreWrite). A write that the caller does not retry is one
// attempt.
//
// States and what makes each:
//   saving   (qmxsmsrv_store_failing 0) at the start; from failing at a
//            flush of the whole store (the daemon's, once per cycle) when
//            no write failed since the previous such flush and one worked,
//            or, when nothing was written, a probe worked: one notice "saves
//            again". A write that failed and then worked on a retry is
//            counted and traced, the state stays.
//   failing  (gauge 1) at the first write or flush that fails after its
//            retries: one notice naming its first failed call, the path and
//            the error. Later failures are counted, not told again.
// Recovery waits for a whole cycle without a failure, so a nearly full
// disk that takes small writes and refuses large ones gives one failure,
// not a line per entry.
//
// Failed system calls are counted by call; each is traced while the store
// saves (the calls of a failure's episode are only counted).
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/platform.h"

struct StoreHealthState {
    bool failing = false;
    time_t since = 0;     // start of the current failure, 0 while saving
    std::string error;    // its first failed call: "fsync of <path>: <error>"
    uint64_t failedWrites = 0;   // writes and flushes that failed after their retries
    uint64_t retriedWrites = 0;  // writes that worked only on a retry
    std::map<std::string, uint64_t> failedCalls;  // system calls by name ("fsync")
};

// Events in, the state and its notices out; no clock, no store.
class StoreHealthTracker {
public:
    // What a notice says; `failing` false for the recovery.
    struct Notice {
        bool failing = false;
        std::string text;
    };
    // One failed system call (counted); true when it is to be traced.
    bool Call(const char* call, const std::string& path, int error);
    // One write with its retries: `ok`, the attempts that failed before it
    // ended, and the first failed call among them (empty when none was
    // told). True with `notice` when the state changes.
    bool Write(bool ok, unsigned failedAttempts, const std::string& firstFailure, time_t now, Notice& notice);
    // A flush of the whole store: where a failure ends when no write failed
    // since the previous one and one worked (a probe's counts).
    bool RootFlush(Notice& notice);
    // Failing, and nothing written since the last root flush: a probe is
    // due before RootFlush can know.
    bool ProbeDue() const;

    const StoreHealthState& state() const { return m_state; }

private:
    StoreHealthState m_state;
    bool m_failedSinceFlush = false;
    bool m_wroteSinceFlush = false;
    uint64_t m_failedWritesAtStart = 0;
};

// "fsync of <path>: Input/output error".
std::string StoreFailureText(const char* call, const std::string& path, int error);

// Starts watching the process's store (the daemon's start); `sink` gets each
// notice (the service: system log and status file), none while it is
// empty: then the trace alone says it. The service manager's status line
// carries the failure while it lasts (common/Notify.h).
void StartStoreHealth(std::function<void(bool failing, const std::string& text)> sink);
// Stops watching and forgets the state (tests, a stop).
void StopStoreHealth();
StoreHealthState StoreHealthSnapshot();
// The store's metric families for the metrics file.
std::string FormatStoreMetrics(const StoreHealthState& state);

// One write with its retries, in the writing thread: the store's events
// from its construction to End are one write. Nested ones join the
// outermost.
class StoreWrite {
public:
    StoreWrite();
    ~StoreWrite();
    StoreWrite(const StoreWrite&) = delete;
    StoreWrite& operator=(const StoreWrite&) = delete;
    // The write's result after its retries; returns `ok`.
    bool End(bool ok);

private:
    bool m_ended = false;
};
