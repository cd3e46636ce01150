// Status file <QmxDir>/log/QMXsmsrv.status: the daemon's last cycle outcome
// for `qmxsmctl status`. Rewritten whole (a new file renamed over the old
// one, so a reader never sees half of it) after every cycle and when the
// service starts or stops. One "key=value" line each, in this order:
//
//   pid=4711                    the daemon's pid
//   state=running               starting, running or stopped
//   interval=30                 monitoring interval in seconds
//   started=1765886400          start time, seconds since the epoch
//   last_cycle=1765886430       end of the last cycle, 0 before the first
//   called=1                    0 when a supervision gate held the call back
//   result=200                  the last cycle's result code
//   error=status 10005: ...     the collector's text of the last failure
//   failing=collector           none, login, configuration or collector
//   failing_since=1765886400    start of the current failure, 0 when none
//   failed_cycles=3             failed cycles of the current failure
//   stopped_by=...              the failure that ended the service, if one did
//   next_try=1765886460         during the start's generation retries: the
//   tries_left=3                next try, the tries still to come and the
//   retry_wait=60               seconds between them (only while retrying)
//   cycle_start_ms=1765886430123  start of the last cycle, milliseconds since
//                               the epoch (0 before the first): `qmxsmctl
//                               cycle --wait` takes only a cycle that began
//                               after its request
//   metrics_error=...           why the metrics file cannot be written (only
//                               while it cannot)
//   entries_read=1800           during a first read (result 202), when the
//   entries_total=4000          collector says: entries of the log read so
//                               far, and the log's size (0: unknown)
//   store_error=...             the registry store cannot save: its first
//   store_failing_since=...     failed call, and since when (only while it
//                               cannot; the file may be on the same disk)
//
// Unknown keys are skipped (a newer daemon does not break an older tool); a
// line without "=" or a bad number makes the whole file unreadable.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "common/StringOperation.h"

struct CycleStatus {
    long pid = 0;
    std::string state;
    unsigned long interval = 0;
    time_t started = 0;
    time_t lastCycle = 0;
    bool called = false;
    int32_t result = 0;
    std::string error;
    std::string failing = "none";
    time_t failingSince = 0;
    unsigned long failedCycles = 0;
    std::string stoppedBy;
    time_t nextTry = 0;
    unsigned long triesLeft = 0;
    unsigned long retryWait = 0;
    long long cycleStartMs = 0;
    std::string metricsError;
    long long entriesRead = -1;  // -1: not said
    long long entriesTotal = -1;
    std::string storeError;
    time_t storeFailingSince = 0;
    // The controller's event stream: "up", "down" (dropped, the poll alone
    // until the retry), "none" (not offered, or push off); empty: not said.
    std::string stream;
    unsigned long streamEvents = 0, streamReconnects = 0, streamFallbacks = 0;
    time_t lastEvent = 0;
};

std::string FormatCycleStatus(const CycleStatus& status);
// False when the text is not such a file (missing pid or state, bad line).
bool ParseCycleStatus(const std::string& text, CycleStatus& status);
// Writes `text` as the file at `path` in one step; false with `error`.
bool ReplaceStatusFile(const std::string& path, const std::string& text, std::string& error);
// "1,800 of 4,000 entries", or "1,800 entries so far" when the size is
// unknown (total 0); empty when `read` is negative (not said).
std::string ReadProgressText(long long read, long long total);

// The start's generation retries, in the words `qmxsmctl status` shows and
// the service manager's status line carries: why the check failed (the
// collector's text, else the status code) and when the next try comes.
std::string RetryCauseText(const CycleStatus& status);
std::string NextTryText(const CycleStatus& status);
// "Starting: the controller generation check failed, <cause>; next try
// <NextTryText>".
std::string StartRetryStatusText(const CycleStatus& status);
