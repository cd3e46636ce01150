#include "common/Metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/CycleResult.h"
#include "common/CollectorStatus.h"
#include "common/Reg.h"
#include "common/StoreHealth.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "Metrics"

namespace {

// Debian's node_exporter reads its textfile collector's files here.
const char* const kDefaultDirectory = "/var/lib/prometheus/node-exporter";
// Shared by the writing and the removal of the file, so SetMetricsDirectory removes exactly the
// name that ReplaceMetricsFile wrote.
const char* const kFileName = "qmxsmsrv.prom";
const char* const kSettingName = "MetricsDirectory";

// Fixed report IDs (the supervision and start reports, and the past-report
// IDs that stand for a group of entries seen while the service was down).
constexpr uint32_t kStartFailureIds[] = {0xC000238D, 0xC00023A1, 0xC00023A2};
constexpr uint32_t kPastIds[] = {0xC0000578, 0xC000057F, 0x80000579, 0x80000580, 0x40000585, 0x40000581};
constexpr uint32_t kLoginId = 0xC00023A0;
constexpr uint32_t kStallId = 0x800023A3;
constexpr uint32_t kStallRecoveredId = 0x400023A4;

// Guards g_state and g_directory. The Apply and Format functions work on what they are given and
// rely on the caller to hold it when that is g_state.
std::mutex g_mutex;
MetricsState g_state;
std::string g_directory;
// Why the file was last not written, empty after a write: told once per
// reason. The sink (the service's system log and status file) is called
// with the lock of the sink only, in the order of the writes.
std::mutex g_sinkMutex;
std::string g_writeError;
std::function<void(const std::string&)> g_errorSink;

// Compares the outcome with the last one and returns when they are equal. Outcomes A, A, empty, A
// therefore reach the sink three times, as A, empty, A; a first success is not told, because the
// stored text starts empty. The sink runs while g_sinkMutex is held, so it must not call
// WriteMetricsFile, SetMetricsDirectory, SetMetricsErrorSink or ResetMetrics, which can lock the
// same mutex again.
void NoteWriteResult(const std::string& error) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (error == g_writeError) return;
    g_writeError = error;
    if (!error.empty()) QMX_TRACE(1, "Metrics file not written (monitoring goes on): %s", error.c_str());
    if (g_errorSink) g_errorSink(error);
}

// Label values: backslash, double quote and line end are escaped.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Each input character is looked at once, so the backslashes added here are not escaped a
        // second time. Chained replacements over the whole text would depend on their order.
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Appends lines in the text exposition format. Call family first and then the samples of that
// family without another family in between, because the format wants the lines of one metric in a
// single group.
class Writer {
public:
    void family(const char* name, const char* type, const char* help) {
        m_text += "# HELP ";
        m_text += name;
        m_text += ' ';
        // Written without escaping, so a help text must hold no line end or backslash.
        m_text += help;
        m_text += "\n# TYPE ";
        m_text += name;
        m_text += ' ';
        m_text += type;
        m_text += '\n';
    }
    void sample(const char* name, const std::string& labels, const std::string& value) {
        m_text += name;
        // The labels arrive as finished name="value" pairs; the caller has to pass variable values
        // through LabelValue. Without labels the braces are left out.
        if (!labels.empty()) m_text += "{" + labels + "}";
        m_text += ' ';
        m_text += value;
        m_text += '\n';
    }
    void gauge(const char* name, const char* help, const std::string& value) {
        family(name, "gauge", help);
        sample(name, "", value);
    }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// With just these two overloads, an argument of type unsigned long or time_t would be ambiguous on
// common platforms, which is why callers cast to one of the two types.
std::string Num(long long value) { return std::to_string(value); }
std::string Num(unsigned long long value) { return std::to_string(value); }

// Fixed notation with six decimals, so 0.0123456789 becomes 0.012346. A text too long for the
// buffer would be cut, not written past its end.
std::string Seconds(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return buffer;
}

}  // namespace

// The returned texts become label values and so part of a series' identity: changing one starts a
// new series and ends the old one. Count has no label of its own and falls to the default.
const char* ReportKindLabel(ReportKind kind) {
    switch (kind) {
        case ReportKind::New: return "new";
        case ReportKind::Updated: return "updated";
        case ReportKind::Past: return "past";
        case ReportKind::Stall: return "stall";
        case ReportKind::StallRecovered: return "stall_recovered";
        case ReportKind::Login: return "login";
        case ReportKind::StartFailure: return "start_failure";
        default: return "unknown";
    }
}

const char* CyclePhaseLabel(CyclePhase phase) {
    switch (phase) {
        case CyclePhase::Credentials: return "credentials";
        case CyclePhase::Collector: return "collector";
        case CyclePhase::Conversion: return "conversion";
        case CyclePhase::Pass: return "pass";
        case CyclePhase::Store: return "store";
        case CyclePhase::Other: return "other";
        default: return "unknown";
    }
}

// Looks the ID up in the two tables and then among the single IDs. Count is the answer for an ID
// without a fixed kind, and ApplyReport ignores Count, so such a result can be passed on without
// being counted.
ReportKind FixedReportKind(uint32_t eventId) {
    for (uint32_t id : kStartFailureIds)
        if (id == eventId) return ReportKind::StartFailure;
    for (uint32_t id : kPastIds)
        if (id == eventId) return ReportKind::Past;
    if (eventId == kLoginId) return ReportKind::Login;
    if (eventId == kStallId) return ReportKind::Stall;
    if (eventId == kStallRecoveredId) return ReportKind::StallRecovered;
    return ReportKind::Count;
}

const char* FailureLabel(int32_t result) {
    // There is no default, so a compiler that checks enum switches can point out a new kind that
    // is not handled. The collector case leaves the switch and shares the final return.
    switch (CycleFailureOf(result)) {
        case CycleFailure::None: return "none";
        case CycleFailure::Login: return "login";
        case CycleFailure::Settings: return "settings";
        case CycleFailure::Collector: break;
    }
    return "collector";
}

void ApplyCycle(MetricsState& s, bool called, int32_t result, time_t now) {
    s.lastCycle = now;
    s.lastCalled = called;
    if (!called) {
        ++s.cycles["held"];
        return;
    }
    s.lastResult = result;
    ++s.cycles[std::to_string(result)];
    s.failing = FailureLabel(result);
    if (result == 200) {
        s.lastSuccess = now;
        s.failedCycles = 0;
        s.loginReported = false;  // the success clears the login-error report
    } else if (result == kCollectorReadInProgress) {
        s.failedCycles = 0;  // the read progresses: no failure, no success yet
        s.loginReported = false;  // but the login worked
    } else {
        ++s.failedCycles;
    }
}

void ApplyReport(MetricsState& s, ReportKind kind) {
    // Count is also the length of the reports array, so using it as an index would write one
    // element past the end.
    if (kind == ReportKind::Count) return;
    ++s.reports[static_cast<int>(kind)];
    if (kind == ReportKind::Stall) s.stallReported = true;
    if (kind == ReportKind::StallRecovered) s.stallReported = false;
    if (kind == ReportKind::Login) s.loginReported = true;
}

std::string FormatMetrics(const MetricsState& s) {
    Writer w;
    w.family("qmxsmsrv_build_info", "gauge", "Version of the daemon and of the Python interpreter it embeds.");
    w.sample("qmxsmsrv_build_info",
             "version=\"" + LabelValue(s.version) + "\",interpreter=\"" + LabelValue(s.interpreter) + "\"", "1");
    w.gauge("qmxsmsrv_start_time_seconds", "Time the service started, seconds since the epoch.",
            Num(static_cast<long long>(s.started)));
    w.gauge("qmxsmsrv_monitor_interval_seconds", "Seconds between monitoring cycles.",
            Num(static_cast<unsigned long long>(s.intervalSeconds)));
    w.gauge("qmxsmsrv_cycle_time_limit_seconds",
            "Longest a monitoring cycle may take by the settings (the collector's calls at their highest time "
            "limit), beyond the interval.",
            Num(static_cast<unsigned long long>(kCycleTimeLimitSeconds)));
    w.gauge("qmxsmsrv_last_cycle_timestamp_seconds", "End of the last monitoring cycle, 0 before the first.",
            Num(static_cast<long long>(s.lastCycle)));
    w.gauge("qmxsmsrv_last_cycle_called",
            "1 when the last cycle called the collector, 0 when stall or login supervision held the call back.",
            s.lastCalled ? "1" : "0");
    w.gauge("qmxsmsrv_last_cycle_result",
            "Status code of the last cycle that called the collector (200 success, -1 no answer).",
            Num(static_cast<long long>(s.lastResult)));
    w.gauge("qmxsmsrv_last_success_timestamp_seconds", "End of the last successful cycle, 0 when none yet.",
            Num(static_cast<long long>(s.lastSuccess)));
    w.gauge("qmxsmsrv_consecutive_failed_cycles", "Cycles that failed since the last successful one.",
            Num(static_cast<unsigned long long>(s.failedCycles)));

    w.family("qmxsmsrv_failing", "gauge", "1 for the kind of the current failure (collector, login, settings).");
    for (const char* kind : {"collector", "login", "settings"})
        w.sample("qmxsmsrv_failing", std::string("kind=\"") + kind + "\"", s.failing == kind ? "1" : "0");

    w.family("qmxsmsrv_cycles_total", "counter",
             "Monitoring cycles by result: the status code, or held when supervision held the call back.");
    if (s.cycles.find("200") == s.cycles.end()) w.sample("qmxsmsrv_cycles_total", "result=\"200\"", "0");
    for (const auto& c : s.cycles)
        w.sample("qmxsmsrv_cycles_total", "result=\"" + LabelValue(c.first) + "\"",
                 Num(static_cast<unsigned long long>(c.second)));

    w.family("qmxsmsrv_reports_total", "counter", "Reports sent to the alert delivery, by kind.");
    for (int k = 0; k < static_cast<int>(ReportKind::Count); ++k)
        w.sample("qmxsmsrv_reports_total", std::string("kind=\"") + ReportKindLabel(static_cast<ReportKind>(k)) + "\"",
                 Num(static_cast<unsigned long long>(s.reports[k])));

    w.gauge("qmxsmsrv_last_list_entries", "Entries of the event log list read in the last cycle.",
            Num(static_cast<unsigned long long>(s.listEntries)));
    w.gauge("qmxsmsrv_collector_call_duration_seconds", "Duration of the last collector call.",
            Seconds(s.collectorSeconds));
    w.family("qmxsmsrv_last_cycle_cpu_seconds", "gauge",
             "CPU time of the monitoring thread in the last cycle that called the collector, by part of the cycle.");
    for (int p = 0; p < kCyclePhaseCount; ++p)
        w.sample("qmxsmsrv_last_cycle_cpu_seconds",
                 std::string("phase=\"") + CyclePhaseLabel(static_cast<CyclePhase>(p)) + "\"",
                 Seconds(s.phaseSeconds[p]));
    w.gauge("qmxsmsrv_checked_entry_number", "Number of the last checked event log entry.", Num(s.checkedEntry));

    w.family("qmxsmsrv_supervision_failed_attempts", "gauge",
             "Failed attempts counted by stall and login supervision towards their report.");
    w.sample("qmxsmsrv_supervision_failed_attempts", "kind=\"stall\"",
             Num(static_cast<unsigned long long>(s.stallCount)));
    w.sample("qmxsmsrv_supervision_failed_attempts", "kind=\"login\"",
             Num(static_cast<unsigned long long>(s.loginCount)));
    w.family("qmxsmsrv_supervision_report_outstanding", "gauge",
             "1 while a stall or login-error report was sent and the condition has not ended.");
    w.sample("qmxsmsrv_supervision_report_outstanding", "kind=\"stall\"", s.stallReported ? "1" : "0");
    w.sample("qmxsmsrv_supervision_report_outstanding", "kind=\"login\"", s.loginReported ? "1" : "0");
    return w.text() + FormatCollectorMetrics(s.collector) + FormatStreamMetrics(s.stream);
}

// ---- The collector's own figures -------------------------------------------------

const char* const kCollectorStatKeys[kStatKeyCount] = {
    "requests",          "bytes",           "response_seconds_total", "response_seconds_max",
    "sessions_opened",   "sessions_closed", "reread_pages_done",      "reread_pages_total",
    "reread_rounds",     "entries_known",   "first_read_done",        "entries_read",
    "entries_total",
};

namespace {

// Largest value taken from the collector per key: counts stay exact in a
// double, times below a year.
constexpr double kMaxCount = 9007199254740992.0;  // 2^53
// 365 days of 86400 seconds.
constexpr double kMaxSeconds = 31536000.0;

// Prints whole numbers without decimals and others with six: 1234 stays 1234, and 0.5 becomes
// 0.500000.
std::string Figure(double value) {
    char buffer[40];
    // The cast is defined only while the value fits a long long. ApplyCollectorStats keeps its
    // figures between 0 and 2^53, well inside that range.
    if (value == static_cast<double>(static_cast<long long>(value)))
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    else
        std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return buffer;
}

}  // namespace

std::string ApplyCollectorStats(CollectorMetrics& m, const CollectorStatValue (&values)[kStatKeyCount]) {
    double v[kStatKeyCount] = {};
    std::string unusable;
    for (int k = 0; k < kStatKeyCount; ++k) {
        const CollectorStatValue& value = values[k];
        const double limit =
            k == kStatResponseTotal || k == kStatResponseMax ? kMaxSeconds : k == kStatFirstReadDone ? 1 : kMaxCount;
        const bool usable = value.kind == CollectorStatValue::Number && std::isfinite(value.number) &&
                            value.number >= 0 && value.number <= limit &&
                            (k != kStatFirstReadDone || value.number == 0 || value.number == 1);
        if (usable) {
            v[k] = value.number;
        } else if (value.kind != CollectorStatValue::Absent ||
                   (k != kStatFirstReadDone && k != kStatEntriesRead && k != kStatEntriesTotal)) {
            unusable += unusable.empty() ? "" : ", ";
            unusable += kCollectorStatKeys[k];
        }
    }
    m.available = true;
    m.requests = std::floor(v[kStatRequests]);
    m.bytes = std::floor(v[kStatBytes]);
    m.responseSecondsTotal = v[kStatResponseTotal];
    m.responseSecondsMax = v[kStatResponseMax];
    // The sums stay below the exact range of a double for any sane run.
    if (m.requestsTotal + m.requests <= kMaxCount) m.requestsTotal += m.requests;
    if (m.bytesTotal + m.bytes <= kMaxCount) m.bytesTotal += m.bytes;
    m.sessionsOpened = std::floor(v[kStatSessionsOpened]);
    m.sessionsClosed = std::floor(v[kStatSessionsClosed]);
    m.rereadPagesDone = std::floor(v[kStatRereadDone]);
    m.rereadPagesTotal = std::floor(v[kStatRereadTotal]);
    m.rereadRounds = std::floor(v[kStatRereadRounds]);
    m.entriesKnown = std::floor(v[kStatEntriesKnown]);
    m.firstReadDone = v[kStatFirstReadDone];
    const bool saysRead = values[kStatEntriesRead].kind != CollectorStatValue::Absent;
    m.entriesRead = saysRead ? std::floor(v[kStatEntriesRead]) : -1;
    m.entriesTotal = saysRead ? std::floor(v[kStatEntriesTotal]) : -1;
    return unusable;
}

std::string FormatCollectorMetrics(const CollectorMetrics& m) {
    if (!m.available) return std::string();
    Writer w;
    w.gauge("qmxsmsrv_collector_last_cycle_requests", "Requests the collector sent to the controller in the last cycle.",
            Figure(m.requests));
    w.gauge("qmxsmsrv_collector_last_cycle_bytes",
            "Body bytes the collector received from the controller in the last cycle.", Figure(m.bytes));
    w.family("qmxsmsrv_collector_requests_total", "counter", "Requests the collector sent to the controller.");
    w.sample("qmxsmsrv_collector_requests_total", "", Figure(m.requestsTotal));
    w.family("qmxsmsrv_collector_received_bytes_total", "counter",
             "Body bytes the collector received from the controller.");
    w.sample("qmxsmsrv_collector_received_bytes_total", "", Figure(m.bytesTotal));
    w.gauge("qmxsmsrv_collector_last_cycle_response_seconds_mean",
            "Mean time the controller took to answer a request in the last cycle, 0 without requests.",
            Seconds(m.requests > 0 ? m.responseSecondsTotal / m.requests : 0));
    w.gauge("qmxsmsrv_collector_last_cycle_response_seconds_max",
            "Longest time the controller took to answer a request in the last cycle.", Seconds(m.responseSecondsMax));
    w.family("qmxsmsrv_collector_sessions_opened_total", "counter", "Sessions the collector opened on the controller.");
    w.sample("qmxsmsrv_collector_sessions_opened_total", "", Figure(m.sessionsOpened));
    w.family("qmxsmsrv_collector_sessions_closed_total", "counter", "Sessions the collector closed on the controller.");
    w.sample("qmxsmsrv_collector_sessions_closed_total", "", Figure(m.sessionsClosed));
    w.gauge("qmxsmsrv_collector_reread_round_pages",
            "Pages of the log in the current background re-read round (changes of old entries).",
            Figure(m.rereadPagesTotal));
    w.gauge("qmxsmsrv_collector_reread_done_pages", "Pages re-read so far in the current background round.",
            Figure(m.rereadPagesDone));
    w.family("qmxsmsrv_collector_reread_rounds_total", "counter", "Background re-read rounds completed.");
    w.sample("qmxsmsrv_collector_reread_rounds_total", "", Figure(m.rereadRounds));
    w.gauge("qmxsmsrv_collector_entries_known", "Entries of the controller's log the collector knows.",
            Figure(m.entriesKnown));
    w.gauge("qmxsmsrv_collector_first_read_done",
            "1 once the collector has read the controller's whole log, 0 while its first read is in progress.",
            Figure(m.firstReadDone));
    if (m.entriesRead >= 0) {
        w.gauge("qmxsmsrv_collector_entries_read",
                "Entries of the controller's log read so far, during a first read too.", Figure(m.entriesRead));
        w.gauge("qmxsmsrv_collector_log_size_entries",
                "Size of the controller's log as the controller states it, 0 when it does not.",
                Figure(m.entriesTotal));
    }
    return w.text();
}

std::string NoteCollectorStats(const CollectorStatValue (&values)[kStatKeyCount]) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return ApplyCollectorStats(g_state.collector, values);
}

void NoteNoCollectorStats() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Also drops the running request and byte totals, so they start again from 0 if figures arrive
    // later.
    g_state.collector = CollectorMetrics();
}

bool CollectorReadProgress(unsigned long long& read, unsigned long long& total) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const CollectorMetrics& m = g_state.collector;
    if (!m.available || m.entriesRead < 0) return false;
    read = static_cast<unsigned long long>(m.entriesRead);
    total = m.entriesTotal > 0 ? static_cast<unsigned long long>(m.entriesTotal) : 0;
    return true;
}

// ---- Process-wide state and the file ------------------------------------------

void LoadMetricsSettings() {
    char buffer[QMX_REG_STRING_SIZE] = {};
    std::string directory;
    // A setting that is read replaces the default even when its text is empty, and an empty
    // directory turns the file off.
    if (GetRegValue(QMX_PARAMETERS_KEY, kSettingName, buffer))
        directory = buffer;
    else
        directory = QmxRootPath(kDefaultDirectory);
    SetMetricsDirectory(directory);
    QMX_TRACE(3, "Metrics directory : %s", directory.empty() ? "(off)" : directory.c_str());
}

std::string MetricsDirectory() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_directory;
}

// Swaps the directory under g_mutex, then removes the old file and reports with the lock released.
void SetMetricsDirectory(const std::string& directory) {
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // An unchanged directory, as after a reload that did not touch the setting, keeps its file
        // and its remembered write error.
        if (directory == g_directory) return;
        previous = g_directory;
        g_directory = directory;
    }
    // The exporter would go on serving the old file, frozen, until an alert
    // says the daemon stopped cycling: it goes with the setting. unlink
    // removes a link planted there, never what it points to.
    if (!previous.empty()) {
        const std::string old = previous + "/" + kFileName;
        if (::unlink(old.c_str()) == 0)
            QMX_TRACE(3, "Metrics file of the previous directory removed: %s", old.c_str());
        else if (errno != ENOENT)
            QMX_TRACE(1, "Metrics file of the previous directory not removed: %s: %s", old.c_str(),
                      std::strerror(errno));
    }
    // Forgets the error of the previous directory, so a failure in the new one is told even if its
    // text is the same. If an error was outstanding, the sink gets an empty text here.
    NoteWriteResult(std::string());
}

void NoteMetricsStart(const std::string& version, const std::string& interpreter, unsigned long intervalSeconds) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.version = version;
    g_state.interpreter = interpreter;
    g_state.intervalSeconds = intervalSeconds;
    // Set only while still 0, so a repeated call updates the version and interval but keeps the
    // start time until ResetMetrics clears it.
    if (g_state.started == 0) g_state.started = ::time(nullptr);
}

void NoteMetricsReport(ReportKind kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ApplyReport(g_state, kind);
}

// Overwrites both flags without touching the report counters, since these reports were not sent by
// this run. A later ResetMetrics would lose them, so the reset has to come first.
void NoteMetricsOutstanding(bool stallReported, bool loginReported) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.stallReported = stallReported;
    g_state.loginReported = loginReported;
}

void NoteMetricsCycle(const CycleSample& sample, time_t now) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ApplyCycle(g_state, sample.called, sample.result, now);
    // A held cycle made no collector call, so the duration, phase times and list size of the last
    // called cycle stay. The entry number and supervision counts below are taken from every cycle.
    if (sample.called) {
        g_state.collectorSeconds = sample.collectorSeconds;
        for (int p = 0; p < kCyclePhaseCount; ++p) g_state.phaseSeconds[p] = sample.phaseSeconds[p];
        g_state.listEntries = sample.listEntries;
    }
    g_state.checkedEntry = sample.checkedEntry;
    g_state.stallCount = sample.stallCount;
    g_state.loginCount = sample.loginCount;
}

void NoteMetricsStream(const StreamMetrics& stream) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.stream = stream;
}

std::string FormatStreamMetrics(const StreamMetrics& m) {
    if (!m.known) return std::string();
    Writer w;
    w.gauge("qmxsmsrv_stream_up", "1 while the controller's event stream is open and read, else 0 (the poll alone).",
            m.up ? "1" : "0");
    w.gauge("qmxsmsrv_stream_offered", "1 when the controller offers an event stream, 0 when not, -1 not yet known.",
            Num(static_cast<long long>(m.offered)));
    w.family("qmxsmsrv_stream_events_total", "counter", "Events received on the controller's event stream.");
    w.sample("qmxsmsrv_stream_events_total", "", Num(static_cast<unsigned long long>(m.events)));
    w.family("qmxsmsrv_stream_reconnects_total", "counter", "Event streams opened again after the first.");
    w.sample("qmxsmsrv_stream_reconnects_total", "", Num(static_cast<unsigned long long>(m.reconnects)));
    w.family("qmxsmsrv_stream_fallbacks_total", "counter",
             "Event streams dropped (closed, failed or found stale): the poll goes on alone until the retry.");
    w.sample("qmxsmsrv_stream_fallbacks_total", "", Num(static_cast<unsigned long long>(m.fallbacks)));
    w.gauge("qmxsmsrv_stream_last_event_timestamp_seconds", "Time of the last event received, 0 when none.",
            Num(static_cast<long long>(m.lastEvent)));
    return w.text();
}

// Returns a copy made under the lock, so the caller can read it at leisure while other threads go
// on counting.
MetricsState MetricsSnapshot() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state;
}

// The directory and the error sink stay in place; only the figures and the remembered error are
// cleared. The inner block releases g_mutex before g_sinkMutex is taken, so the two are not
// nested.
void ResetMetrics() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_state = MetricsState();
    }
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_writeError.clear();
}

// Writes a new file beside the target and renames it over the old one, so a reader sees either the
// old text or the new one. Each failure path after the creation removes the temporary file and
// leaves the old target as it was.
bool ReplaceMetricsFile(const std::string& directory, const std::string& text, std::string& error) {
    const std::string path = directory + "/" + kFileName;
    // The collector skips names not ending in ".prom", so it never reads this
    // one half written. The directory may be writable by the exporter's
    // user: the name is new and created exclusively, so nothing planted
    // there (a symbolic or hard link to another file) is ever opened,
    // truncated or re-permissioned.
    std::string temp = path + ".tmp.XXXXXX";
    // Replaces the six X characters in temp with the generated suffix, so temp must stay a
    // writable string and is the real name from here on.
    int fd = ::mkostemp(&temp[0], O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // The pattern stands in for the generated name, so the same cause gives the same text each
        // cycle and NoteWriteResult can recognise the repeat.
        error = path + ".tmp.*: " + std::strerror(errno);
        return false;
    }
    // mkostemp's mode is 0600: the unprivileged exporter must read it.
    ::fchmod(fd, 0644);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that arrived before anything was written is no failure, so the same piece is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for the reason; treating it
            // as progress would loop forever.
            error = temp + ": " + std::strerror(n < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        // A write may take fewer bytes than asked. With 5000 bytes of text and 4096 taken, the
        // next round sends the remaining 904.
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so the result is checked before the
    // new file may replace the old one.
    if (::close(fd) != 0) {
        error = temp + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // Both names are in the same directory and so on one file system, which rename needs in order
    // to replace the target in one step.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void SetMetricsErrorSink(std::function<void(const std::string& error)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_errorSink = std::move(sink);
}

bool WriteMetricsFile() {
    std::string directory, text;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        directory = g_directory;
        if (directory.empty()) return false;
        text = FormatMetrics(g_state);
    }
    text += FormatStoreMetrics(StoreHealthSnapshot());
    std::string error;
    bool written = ReplaceMetricsFile(directory, text, error);
    NoteWriteResult(written ? std::string() : error);
    return written;
}
