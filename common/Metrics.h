// The daemon's health as metrics for node_exporter's textfile collector: one
// file <MetricsDirectory>/qmxsmsrv.prom in Prometheus's text format, replaced
// whole (a temporary file renamed over it; the collector reads only "*.prom")
// after every cycle and when monitoring starts or fails to start.
//
// Counters live in this process only and start at 0 with each start, which
// Prometheus's rate() and increase() take as a counter reset. Gauges of
// times are seconds since the epoch, 0 when not yet known.
//
// The state and the text composition are plain and callable from tests; the
// file is the only edge. Every thread that sends a report may count it, so
// the state is locked.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// Report kinds as counted in qmxsmsrv_reports_total{kind=...}.
enum class ReportKind { New, Updated, Past, Stall, StallRecovered, Login, StartFailure, Count };
const char* ReportKindLabel(ReportKind kind);
// The kind of a report by its event ID alone: the supervision and start
// reports and the past-report IDs have fixed IDs; an entry's report does not
// (returns Count), its pass knows whether it is new or updated.
ReportKind FixedReportKind(uint32_t eventId);

// Parts of a called cycle whose thread CPU time is shown, so an operator (and
// a benchmark) sees where a cycle's time goes: the credential read and
// supervision gates, the collector's own calls (the release of its list
// included), the conversion of the list into records, the new-event search
// and report pass, the end-of-pass store writes and flush, the rest (logs,
// metrics, status).
enum class CyclePhase { Credentials, Collector, Conversion, Pass, Store, Other, Count };
const char* CyclePhaseLabel(CyclePhase phase);
constexpr int kCyclePhaseCount = static_cast<int>(CyclePhase::Count);

// What the collector says of its own work (its cycle_stats()), checked and
// given safe values where it said nothing usable.
struct CollectorMetrics {
    bool available = false;        // false: no collector metrics are written
    double requests = 0;           // requests of the last cycle
    double bytes = 0;              // body bytes received in the last cycle
    double responseSecondsTotal = 0;  // the last cycle's requests' response times
    double responseSecondsMax = 0;
    double requestsTotal = 0;      // sums of the above since the start
    double bytesTotal = 0;
    double sessionsOpened = 0;     // cumulative (the collector counts them)
    double sessionsClosed = 0;
    double rereadPagesDone = 0;    // pages re-checked in the current background round
    double rereadPagesTotal = 0;   // pages of that round
    double rereadRounds = 0;       // completed rounds, cumulative
    double entriesKnown = 0;
    double firstReadDone = 0;      // 0 or 1
    // Entries of the logs read so far (during a first read too) and the
    // logs' size as the controller states it (0: unknown); -1 when the
    // collector does not say.
    double entriesRead = -1;
    double entriesTotal = -1;
};

// The controller's event stream as the collector tells it (stream_stats).
struct StreamMetrics {
    bool known = false;  // false: no stream families are written
    bool up = false;
    int offered = -1;    // -1 not yet known, 0 no, 1 yes
    double events = 0, reconnects = 0, fallbacks = 0;  // cumulative
    double lastEvent = 0;  // seconds since the epoch, 0: none
};
std::string FormatStreamMetrics(const StreamMetrics& m);

// The longest a cycle may take by the settings, beyond the interval: two
// collector calls at the collector's highest time limit (55 s each) and the
// daemon's own work. The not-cycling alert waits that much longer.
constexpr unsigned kCycleTimeLimitSeconds = 2 * 55 + 10;

struct MetricsState {
    std::string version;
    std::string interpreter;
    time_t started = 0;
    unsigned long intervalSeconds = 0;

    time_t lastCycle = 0;
    bool lastCalled = false;  // false: a supervision gate held the call back
    int32_t lastResult = 0;   // the last called cycle's status code
    time_t lastSuccess = 0;
    unsigned long failedCycles = 0;          // called cycles failed since the last success
    std::string failing = "none";            // none, collector, login or settings
    std::map<std::string, uint64_t> cycles;  // by result: "200", "10005", "held"
    uint64_t reports[static_cast<int>(ReportKind::Count)] = {};
    unsigned long listEntries = 0;
    double collectorSeconds = 0;  // duration of the last collector call
    long long checkedEntry = 0;   // number of the last checked entry
    double phaseSeconds[kCyclePhaseCount] = {};  // of the last called cycle

    // Supervision: failed attempts counted towards its report, and whether
    // that report is outstanding (sent, no recovery yet).
    unsigned long stallCount = 0;
    unsigned long loginCount = 0;
    bool stallReported = false;
    bool loginReported = false;

    CollectorMetrics collector;
    StreamMetrics stream;
};

// Failure kind label of a cycle's result; "none" for 200.
const char* FailureLabel(int32_t result);
// Applies one finished cycle and one sent report to `state`.
void ApplyCycle(MetricsState& state, bool called, int32_t result, time_t now);
void ApplyReport(MetricsState& state, ReportKind kind);
// The file's text; every family has HELP and TYPE lines.
std::string FormatMetrics(const MetricsState& state);

// ---- The collector's own figures -----------------------------------------------

// One value of cycle_stats() as read from the interpreter: absent, not a
// number, or a number.
struct CollectorStatValue {
    enum Kind { Absent, NotANumber, Number } kind = Absent;
    double number = 0;
};
// Keys of cycle_stats() in the order of kCollectorStatKeys.
enum CollectorStatKey {
    kStatRequests, kStatBytes, kStatResponseTotal, kStatResponseMax, kStatSessionsOpened, kStatSessionsClosed,
    kStatRereadDone, kStatRereadTotal, kStatRereadRounds, kStatEntriesKnown, kStatFirstReadDone, kStatEntriesRead,
    kStatEntriesTotal, kStatKeyCount
};
extern const char* const kCollectorStatKeys[kStatKeyCount];
// Applies one cycle's cycle_stats() to `m`: a value that is absent, no
// number, negative, not finite or beyond what the key can sensibly hold is
// taken as 0 (first_read_done: anything but 0 or 1 likewise); the names of
// such keys are returned, empty when every value was usable. entries_read
// and entries_total may be absent (an older collector): then unknown (-1).
std::string ApplyCollectorStats(CollectorMetrics& m, const CollectorStatValue (&values)[kStatKeyCount]);
// The collector families of the metrics file; empty when not available.
std::string FormatCollectorMetrics(const CollectorMetrics& m);
// Process-wide: one cycle's figures (returns ApplyCollectorStats's names),
// and a collector that gives none (its families are left out).
std::string NoteCollectorStats(const CollectorStatValue (&values)[kStatKeyCount]);
void NoteNoCollectorStats();
// The first read's progress of the last cycle's figures: false when the
// collector gave none (no entries_read); `total` 0 when the size is unknown.
bool CollectorReadProgress(unsigned long long& read, unsigned long long& total);

// ---- Process-wide state and the file ----------------------------------------

// Reads MetricsDirectory (absent: the default below QMXSMSRV_ROOT; empty:
// no metrics). Called at start and at a reload.
void LoadMetricsSettings();
// The directory in use, empty when off.
std::string MetricsDirectory();
// A change (another directory, or off) removes the file of the previous
// directory, which the exporter would otherwise serve on, frozen.
void SetMetricsDirectory(const std::string& directory);

void NoteMetricsStart(const std::string& version, const std::string& interpreter, unsigned long intervalSeconds);
// Counts a sent report; a stall or login-error report is outstanding from
// then on, until its recovery report or the next successful cycle.
void NoteMetricsReport(ReportKind kind);
// Reports left outstanding by an earlier run (read from the store at start).
void NoteMetricsOutstanding(bool stallReported, bool loginReported);
// One cycle's end: its outcome and what the cycle saw.
struct CycleSample {
    bool called = false;
    int32_t result = 0;
    double collectorSeconds = 0;
    double phaseSeconds[kCyclePhaseCount] = {};
    unsigned long listEntries = 0;
    long long checkedEntry = 0;
    unsigned long stallCount = 0;
    unsigned long loginCount = 0;
};
void NoteMetricsCycle(const CycleSample& sample, time_t now);
MetricsState MetricsSnapshot();
// The stream's figures, whenever the wait asked the collector for them.
void NoteMetricsStream(const StreamMetrics& stream);
// Forgets everything (tests, and a new start in the same process).
void ResetMetrics();

// Writes the file when a directory is set. A missing or unwritable directory
// is one trace line and one call of the error sink (again only when the
// reason changes; the sink gets an empty text once the file is written
// again), never an error of the cycle. False when not written (or off).
bool WriteMetricsFile();
// Where a write failure is told besides the trace (the service: system log
// and status file); an empty function: the trace only.
void SetMetricsErrorSink(std::function<void(const std::string& error)> sink);
// Replaces `directory`/qmxsmsrv.prom with `text`; false with `error`.
bool ReplaceMetricsFile(const std::string& directory, const std::string& text, std::string& error);
