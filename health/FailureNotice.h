// Failure notices: one syslog line (daemon facility, identity QMXsmsrv) when
// controller access starts failing, one when it works again, none per cycle.
// The decision is a plain state machine over cycle outcomes; the syslog call
// is a replaceable sink. Every outcome also goes to the status file that
// `qmxsmctl status` reads (health/CycleStatus.h).
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class FailureKind { None, Login, Configuration, Collector };

// The status line of a cycle: "Last cycle 2026-12-16 13:50:14: result 200
// (ok)"; a cycle that supervision held back, or a failure with its kind.
// During a first read (202) the entries read of the log's size when the
// collector says (`read` not negative): "... (first read of the controller's
// log in progress: 1,800 of 4,000 entries)".
std::string CycleStatusText(bool called, int32_t result, time_t when, long long read = -1, long long total = -1);

// Kind of a cycle result, by CycleFailureOf (common/CycleResult.h).
FailureKind FailureKindOf(int32_t result);

struct Notice {
    int priority = 0;  // LOG_ERR when a failure starts, LOG_NOTICE when it ends
    std::string text;
};

// Tracks the current failure. A change of kind is news, and so is a cause
// (result code) the current failure has not shown yet: a refused connection
// that turns into a certificate failure gets its own line, while a
// controller that alternates between refusing connections and timing out
// gets one line per cause, not one per cycle.
class FailureTracker {
public:
    // One finished cycle; false when nothing is to be said. `called` is false
    // when a supervision gate held the collector call back: no news then.
    bool Update(bool called, int32_t result, const std::string& error, time_t now, Notice& notice);

    FailureKind kind() const { return m_kind; }
    time_t since() const { return m_since; }
    unsigned failedCycles() const { return m_failedCycles; }

private:
    FailureKind m_kind = FailureKind::None;
    time_t m_since = 0;
    unsigned m_failedCycles = 0;
    std::vector<int32_t> m_causes;  // result codes of the current failure
};

// Printable ASCII only, bounded: the text ends up in one syslog line.
std::string NoticeText(const std::string& text);

// Replaces the syslog edge (tests); an empty function restores syslog.
void SetNoticeSink(std::function<void(int priority, const std::string& text)> sink);
void SendNotice(const Notice& notice);

// Called by the monitoring thread when a cycle begins: its start goes to the
// status file with the cycle's outcome.
void NoteCycleStart();

// Called by the monitoring thread at the end of every cycle: the result, and
// the collector's error text when the cycle failed. Sends the notice, if any,
// and rewrites the status file. `read`/`total`: the first read's progress
// (see CycleStatus), -1 when the collector does not say; kept only for 202.
void NoteCycleOutcome(bool called, int32_t result, const std::string& error, long long read = -1,
                      long long total = -1);

// An attempt of the start's controller-generation check failed (`result`
// 200: the answer named no generation); `triesLeft` more follow,
// `waitSeconds` apart, before the service gives up. The notice and the
// status file say when the next try comes (the monitoring interval does not
// apply yet).
void NoteStartRetry(int32_t result, const std::string& error, unsigned triesLeft, unsigned waitSeconds);

// A failure that ends the service (definition file, interpreter, generation,
// credential files): one error line, also kept in the status file.
void NoteServiceFailure(const std::string& what, const std::string& error = std::string());

// The metrics file cannot be written (`error`), or is written again (empty):
// a line in the status file while it fails, and one system-log line when
// it starts failing or the reason changes, unless the directory is missing
// (no exporter installed).
void NoteMetricsError(const std::string& error);

// The registry store cannot save (`failing`, `text` the notice naming the
// failed call) or saves again: one system-log line each, the failure in
// the status file while it lasts, and the metrics file written at once
// (the status file may be on the full disk, the metrics elsewhere).
void NoteStoreHealth(bool failing, const std::string& text);

// A reload read the settings again: the status file's interval follows.
void NoteSettingsReloaded();
// The event stream's state for the status file (written when it changed).
void NoteStreamStatus(const std::string& state, unsigned long events, unsigned long reconnects,
                      unsigned long fallbacks, time_t lastEvent);

// Service life for the status file: started (settings known) and stopped.
void NoteServiceStarted();
void NoteServiceStopped();

// The collector's last_error() text; empty when it has none or cannot be
// asked. Monitoring thread only (it holds the interpreter).
std::string CollectorLastError();
// NoteStartRetry with the collector's own text of a failed attempt (none
// for status 200, an answer without a generation).
void NoteCollectorStartRetry(int32_t result, unsigned triesLeft, unsigned waitSeconds);
