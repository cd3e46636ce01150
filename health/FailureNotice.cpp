#include "health/FailureNotice.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/CollectorStatus.h"
#include "common/CycleResult.h"
#include "common/Metrics.h"
#include "common/Notify.h"
#include "common/Process.h"
#include "common/SettingExt.h"
#include "common/StoreHealth.h"
#include "health/CycleStatus.h"
#include "platform/platform.h"

#define QMX_TRACE_SOURCE "FailureNotice"

namespace {

// Counts the bytes before the closing "...", so a shortened text has 403.
constexpr size_t kMaxNoticeText = 400;

// Guards the variables below. WriteStatus expects its caller to hold it, while SendNotice locks it
// itself and so must be called without it: a std::mutex cannot be locked twice by one thread.
std::mutex g_noticeMutex;
// While this is empty, notices go to the system log.
std::function<void(int, const std::string&)> g_sink;
FailureTracker g_tracker;
// A pid of 0 in here means that the service has not been noted as started.
CycleStatus g_status;
std::string g_written;  // content of the status file as last written
std::string g_writeError;  // traced once, not once per cycle
// Kept apart from g_status until the cycle ends, so the file does not pair a new start with the
// outcome of the cycle before.
long long g_cycleStartMs = 0;  // of the cycle running now

// These words become the value of the "failing" key, so readers of the status file depend on them.
const char* KindWord(FailureKind kind) {
    switch (kind) {
        case FailureKind::Login: return "login";
        case FailureKind::Configuration: return "configuration";
        case FailureKind::Collector: return "collector";
        default: return "none";
    }
}

// `retrying` says when the next try comes, "retrying every cycle" in the
// monitoring loop.
std::string StartText(FailureKind kind, int32_t result, const std::string& error,
                      const std::string& retrying = "retrying every cycle") {
    // The collector's text usually starts with the status already given.
    std::string text = error;
    const std::string repeated = "status " + std::to_string(result) + ": ";
    if (text.compare(0, repeated.size(), repeated) == 0) text.erase(0, repeated.size());
    std::string detail = text.empty() ? std::string() : ": " + NoticeText(text);
    std::string status = " (status " + std::to_string(result) + ")";
    switch (kind) {
        case FailureKind::Login:
            return "Controller login refused" + status + detail +
                   ". Check the credentials (qmxsmctl credentials); " + retrying + ".";
        case FailureKind::Configuration:
            return "Collector settings unusable" + status + detail + ". Check etc/qmxsmsrv-collector.conf; " +
                   retrying + ".";
        default:
            if (result == -1 && error.empty())
                return "IML collection failed (status -1): the collector module could not be called. "
                       "Check the collector bin/qmxsmsrv and the flow log; " + retrying + ".";
            // A full session table: the collector itself waits before its
            // next login and says for how long.
            std::string sentence = result == 10009 ? std::string("retrying when that wait is over") : retrying;
            sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
            return "IML collection failed" + status + detail + ". " + sentence + ".";
    }
}

// The status file lives beside the daemon's logs; without an installation
// directory (unit tests of other parts) there is none.
void WriteStatus() {
    if (g_strQmxDir.empty()) return;
    std::string text = FormatCycleStatus(g_status);
    // An unchanged text costs no disk write.
    if (text == g_written) return;
    std::string error;
    if (ReplaceStatusFile(g_strQmxDir + "/log/QMXsmsrv.status", text, error)) {
        // Set only after success, so after a failed write the next call with a new text tries
        // again.
        g_written = text;
        g_writeError.clear();
    } else if (error != g_writeError) {
        // Remembering the error keeps the trace to one line while it stays the same. Success
        // clears it, so the same error after a recovery is traced again.
        g_writeError = error;
        QMX_TRACE(1, "Status file not written: %s", error.c_str());
    }
}

}  // namespace

std::string CycleStatusText(bool called, int32_t result, time_t when, long long read, long long total) {
    std::string text = "Last cycle " + LocalTimeText(when) + ": ";
    if (!called) return text + "collector call held back by stall or login supervision";
    text += "result " + std::to_string(result);
    if (result == kCollectorReadInProgress) {
        const std::string progress = ReadProgressText(read, total);
        return text + " (first read of the controller's log in progress" + (progress.empty() ? "" : ": " + progress) +
               ")";
    }
    switch (CycleFailureOf(result)) {
        case CycleFailure::None: return text + " (ok)";
        case CycleFailure::Login: return text + " (login refused)";
        case CycleFailure::Settings: return text + " (collector settings unusable)";
        case CycleFailure::Collector: break;
    }
    return text + " (collection failed)";
}

FailureKind FailureKindOf(int32_t result) {
    switch (CycleFailureOf(result)) {
        case CycleFailure::None: return FailureKind::None;
        case CycleFailure::Login: return FailureKind::Login;
        case CycleFailure::Settings: return FailureKind::Configuration;
        case CycleFailure::Collector: break;
    }
    return FailureKind::Collector;
}

bool FailureTracker::Update(bool called, int32_t result, const std::string& error, time_t now, Notice& notice) {
    if (!called) return false;
    FailureKind kind = FailureKindOf(result);
    if (kind == FailureKind::None) {
        if (m_kind == FailureKind::None) return false;
        notice.priority = LOG_NOTICE;
        notice.text = "IML collection works again (failing since " + LocalTimeText(m_since) + ", " +
                      std::to_string(m_failedCycles) + (m_failedCycles == 1 ? " failed cycle)." : " failed cycles).");
        m_kind = FailureKind::None;
        m_since = 0;
        m_failedCycles = 0;
        m_causes.clear();
        return true;
    }
    ++m_failedCycles;
    if (m_kind == FailureKind::None) {
        m_since = now;
        m_failedCycles = 1;
        m_causes.clear();
    }
    const bool newCause = std::find(m_causes.begin(), m_causes.end(), result) == m_causes.end();
    if (kind == m_kind && !newCause) return false;
    if (newCause) m_causes.push_back(result);
    m_kind = kind;
    notice.priority = LOG_ERR;
    notice.text = StartText(kind, result, error);
    return true;
}

std::string NoticeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= kMaxNoticeText) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

void SetNoticeSink(std::function<void(int, const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    g_sink = std::move(sink);
}

void SendNotice(const Notice& notice) {
    QMX_TRACE(notice.priority == LOG_ERR ? 1 : 3, "Notice: %s", notice.text.c_str());
    std::function<void(int, const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(g_noticeMutex);
        // The sink is copied and called outside the lock, so it may itself call functions that
        // take the mutex, and a slow one does not hold up the others.
        sink = g_sink;
    }
    if (sink) {
        sink(notice.priority, notice.text);
        return;
    }
    // The alert library sets its own identity per report; set ours per line.
    ::openlog("QMXsmsrv", LOG_PID, LOG_DAEMON);
    ::syslog(LOG_DAEMON | notice.priority, "%s", notice.text.c_str());
    ::closelog();
}

void NoteCycleStart() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    // 1765886430 s and 123000000 ns give 1765886430123.
    g_cycleStartMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void NoteCycleOutcome(bool called, int32_t result, const std::string& error, long long read, long long total) {
    time_t now = ::time(nullptr);
    Notice notice;
    bool news;
    {
        std::lock_guard<std::mutex> lock(g_noticeMutex);
        news = g_tracker.Update(called, result, error, now, notice);
        g_status.state = "running";
        g_status.interval = g_dwMonitoringCycle / 1000;  // a reload may change it
        g_status.lastCycle = now;
        g_status.cycleStartMs = g_cycleStartMs;
        g_status.nextTry = 0;
        g_status.triesLeft = 0;
        g_status.retryWait = 0;
        g_status.called = called;
        if (called) {
            g_status.result = result;
            g_status.error = FailureKindOf(result) == FailureKind::None ? std::string() : NoticeText(error);
        }
        g_status.failing = KindWord(g_tracker.kind());
        g_status.failingSince = g_tracker.since();
        g_status.failedCycles = g_tracker.failedCycles();
        const bool reading = called && result == kCollectorReadInProgress && read >= 0;
        g_status.entriesRead = reading ? read : -1;
        g_status.entriesTotal = reading ? total : -1;
        WriteStatus();
    }
    if (news) SendNotice(notice);
}

void NoteStreamStatus(const std::string& state, unsigned long events, unsigned long reconnects,
                      unsigned long fallbacks, time_t lastEvent) {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    if (g_status.stream == state && g_status.streamEvents == events && g_status.streamReconnects == reconnects &&
        g_status.streamFallbacks == fallbacks && g_status.lastEvent == lastEvent)
        return;
    g_status.stream = state;
    g_status.streamEvents = events;
    g_status.streamReconnects = reconnects;
    g_status.streamFallbacks = fallbacks;
    g_status.lastEvent = lastEvent;
    WriteStatus();
}

void NoteStartRetry(int32_t result, const std::string& error, unsigned triesLeft, unsigned waitSeconds) {
    time_t now = ::time(nullptr);
    // With 200 the call itself worked, so the status gets a fixed reason in place of a collector
    // text.
    const std::string text =
        result == 200 ? std::string("the controller's product text names no generation") : error;
    Notice notice;
    bool news = false;
    std::string status;
    {
        std::lock_guard<std::mutex> lock(g_noticeMutex);
        // An answer without a generation is no failure of the collection.
        if (result != 200) {
            news = g_tracker.Update(true, result, error, now, notice);
            // The tracker worded the notice for the monitoring loop; during the start it is
            // replaced by one that gives the wait and the tries left.
            if (news)
                notice.text = StartText(g_tracker.kind(), result, error,
                                        "the start tries again in " + std::to_string(waitSeconds) + " s (" +
                                            std::to_string(triesLeft) + (triesLeft == 1 ? " try" : " tries") +
                                            " left), then the service ends");
        }
        g_status.called = true;
        g_status.result = result;
        g_status.error = NoticeText(text);
        g_status.failing = KindWord(g_tracker.kind());
        g_status.failingSince = g_tracker.since();
        g_status.failedCycles = g_tracker.failedCycles();
        g_status.nextTry = now + static_cast<time_t>(waitSeconds);
        g_status.triesLeft = triesLeft;
        g_status.retryWait = waitSeconds;
        WriteStatus();
        // Built under the lock, since it reads the shared status, and used after the release.
        status = StartRetryStatusText(g_status);
    }
    // systemctl status says what qmxsmctl status says, not "first cycle running".
    NotifyStatus(status);
    if (news) SendNotice(notice);
}

void NoteServiceFailure(const std::string& what, const std::string& error) {
    Notice notice;
    notice.priority = LOG_ERR;
    notice.text = what + (error.empty() ? std::string() : ": " + NoticeText(error)) + "; the service ends.";
    {
        std::lock_guard<std::mutex> lock(g_noticeMutex);
        // Without a pid the status file could not be read back, so the basics are filled in here.
        // It also lets a later NoteServiceStopped do its work.
        if (g_status.pid == 0) {  // before the settings were loaded
            g_status.pid = static_cast<long>(::getpid());
            g_status.state = "starting";
            g_status.started = ::time(nullptr);
        }
        g_status.stoppedBy = notice.text;
        // This alone takes all retry lines out of the file.
        g_status.nextTry = 0;
        // An empty error keeps the text of the earlier failure.
        if (!error.empty()) g_status.error = NoticeText(error);
        WriteStatus();
    }
    SendNotice(notice);
}

void NoteServiceStarted() {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    g_tracker = FailureTracker();
    g_status = CycleStatus();
    // Forgetting the old content makes the first write happen in any case.
    g_written.clear();
    g_cycleStartMs = 0;
    g_status.pid = static_cast<long>(::getpid());
    g_status.state = "starting";
    // The cycle is held in milliseconds: 30000 gives 30, and a fraction is dropped.
    g_status.interval = g_dwMonitoringCycle / 1000;
    g_status.started = ::time(nullptr);
    WriteStatus();
}

void NoteMetricsError(const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(g_noticeMutex);
        g_status.metricsError = NoticeText(error);
        if (g_status.pid != 0) WriteStatus();
    }
    // A missing directory is the default's when no exporter is installed:
    // the status file and the trace say so, the system log stays quiet.
    if (error.empty() || error.find(std::strerror(ENOENT)) != std::string::npos) return;
    Notice notice;
    notice.priority = LOG_ERR;
    notice.text = "Metrics file not written: " + NoticeText(error) + "; monitoring goes on";
    // Under systemd the unit's sandbox keeps every other directory read-only.
    if (error.find(std::strerror(EROFS)) != std::string::npos)
        notice.text +=
            " (systemd: add the directory to the unit's ReadWritePaths= with a drop-in, see QMXsmsrv(8); one made "
            "after the service started is writable after 'systemctl restart QMXsmsrv')";
    notice.text += ".";
    SendNotice(notice);
}

void NoteStoreHealth(bool failing, const std::string& text) {
    const StoreHealthState store = StoreHealthSnapshot();
    {
        std::lock_guard<std::mutex> lock(g_noticeMutex);
        g_status.storeError = failing ? NoticeText(store.error) : std::string();
        g_status.storeFailingSince = failing ? store.since : 0;
        if (g_status.pid != 0) WriteStatus();
    }
    Notice notice;
    notice.priority = failing ? LOG_ERR : LOG_NOTICE;
    notice.text = NoticeText(text);
    SendNotice(notice);
    WriteMetricsFile();
}

void NoteSettingsReloaded() {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    if (g_status.pid == 0) return;  // never started
    g_status.interval = g_dwMonitoringCycle / 1000;
    WriteStatus();
}

void NoteServiceStopped() {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    if (g_status.pid == 0) return;  // never started
    // The other fields stay, so the last outcome and a stopped_by reason can still be read after
    // the end.
    g_status.state = "stopped";
    WriteStatus();
}
