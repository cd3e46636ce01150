#include "health/CycleStatus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Values are one line each: a line end inside would start a new key.
std::string OneLine(const std::string& text) {
    // Each line end becomes one blank, so the length stays the same. An "=" may remain, because
    // the parser splits at the first one only.
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    return line;
}

// Both limits are inclusive, and `value` is written only on success.
bool ParseNumber(const std::string& text, long long low, long long high, long long& value) {
    // strtoll would read an empty text as 0 with nothing left over, which would pass as a number.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

}  // namespace

std::string FormatCycleStatus(const CycleStatus& s) {
    std::string text;
    auto add = [&](const char* key, const std::string& value) { text += std::string(key) + "=" + value + "\n"; };
    add("pid", std::to_string(s.pid));
    add("state", OneLine(s.state));
    add("interval", std::to_string(s.interval));
    add("started", std::to_string(static_cast<long long>(s.started)));
    add("last_cycle", std::to_string(static_cast<long long>(s.lastCycle)));
    add("called", s.called ? "1" : "0");
    add("result", std::to_string(s.result));
    add("error", OneLine(s.error));
    add("failing", OneLine(s.failing));
    add("failing_since", std::to_string(static_cast<long long>(s.failingSince)));
    add("failed_cycles", std::to_string(s.failedCycles));
    if (!s.stoppedBy.empty()) add("stopped_by", OneLine(s.stoppedBy));
    if (s.nextTry != 0) {
        add("next_try", std::to_string(static_cast<long long>(s.nextTry)));
        add("tries_left", std::to_string(s.triesLeft));
        add("retry_wait", std::to_string(s.retryWait));
    }
    if (s.cycleStartMs != 0) add("cycle_start_ms", std::to_string(s.cycleStartMs));
    if (!s.metricsError.empty()) add("metrics_error", OneLine(s.metricsError));
    if (s.entriesRead >= 0) {
        add("entries_read", std::to_string(s.entriesRead));
        add("entries_total", std::to_string(s.entriesTotal < 0 ? 0 : s.entriesTotal));
    }
    if (!s.storeError.empty()) {
        add("store_error", OneLine(s.storeError));
        add("store_failing_since", std::to_string(static_cast<long long>(s.storeFailingSince)));
    }
    if (!s.stream.empty()) {
        add("stream", OneLine(s.stream));
        add("stream_events", std::to_string(s.streamEvents));
        add("stream_reconnects", std::to_string(s.streamReconnects));
        add("stream_fallbacks", std::to_string(s.streamFallbacks));
        add("last_event", std::to_string(static_cast<long long>(s.lastEvent)));
    }
    return text;
}

bool ParseCycleStatus(const std::string& text, CycleStatus& out) {
    CycleStatus s;
    bool havePid = false, haveState = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        long long n = 0;
        const long long kTimeMax = 253402300799LL;  // 9999-12-31
        if (key == "pid") {
            if (!ParseNumber(value, 1, 0x7fffffff, n)) return false;
            s.pid = static_cast<long>(n);
            havePid = true;
        } else if (key == "state") {
            s.state = value;
            haveState = !value.empty();
        } else if (key == "interval") {
            if (!ParseNumber(value, 0, 0xffffffffLL, n)) return false;
            s.interval = static_cast<unsigned long>(n);
        } else if (key == "started" || key == "last_cycle" || key == "failing_since" || key == "next_try" ||
                   key == "store_failing_since") {
            if (!ParseNumber(value, 0, kTimeMax, n)) return false;
            (key == "started"         ? s.started
             : key == "last_cycle"    ? s.lastCycle
             : key == "failing_since" ? s.failingSince
             : key == "next_try"      ? s.nextTry
                                      : s.storeFailingSince) = static_cast<time_t>(n);
        } else if (key == "called") {
            if (value != "0" && value != "1") return false;
            s.called = value == "1";
        } else if (key == "result") {
            if (!ParseNumber(value, INT32_MIN, INT32_MAX, n)) return false;
            s.result = static_cast<int32_t>(n);
        } else if (key == "error") {
            s.error = value;
        } else if (key == "failing") {
            s.failing = value;
        } else if (key == "failed_cycles" || key == "tries_left" || key == "retry_wait") {
            if (!ParseNumber(value, 0, 0xffffffffLL, n)) return false;
            (key == "failed_cycles" ? s.failedCycles : key == "tries_left" ? s.triesLeft : s.retryWait) =
                static_cast<unsigned long>(n);
        } else if (key == "stopped_by") {
            s.stoppedBy = value;
        } else if (key == "cycle_start_ms") {
            if (!ParseNumber(value, 0, kTimeMax * 1000, n)) return false;
            s.cycleStartMs = n;
        } else if (key == "metrics_error") {
            s.metricsError = value;
        } else if (key == "stream") {
            s.stream = value;
        } else if (key == "stream_events" || key == "stream_reconnects" || key == "stream_fallbacks") {
            if (!ParseNumber(value, 0, 0xffffffffLL, n)) return false;
            (key == "stream_events" ? s.streamEvents : key == "stream_reconnects" ? s.streamReconnects
                                                                                  : s.streamFallbacks) =
                static_cast<unsigned long>(n);
        } else if (key == "last_event") {
            if (!ParseNumber(value, 0, kTimeMax, n)) return false;
            s.lastEvent = static_cast<time_t>(n);
        } else if (key == "entries_read" || key == "entries_total") {
            if (!ParseNumber(value, 0, 9007199254740992LL, n)) return false;
            (key == "entries_read" ? s.entriesRead : s.entriesTotal) = n;
        } else if (key == "store_error") {
            s.storeError = value;
        }
    }
    if (!havePid || !haveState) return false;
    out = s;
    return true;
}

namespace {

// 1800 as "1,800".
std::string Grouped(long long value) {
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

}  // namespace

std::string ReadProgressText(long long read, long long total) {
    if (read < 0) return std::string();
    if (total <= 0) return Grouped(read) + " entries so far";
    return Grouped(read) + " of " + Grouped(total) + " entries";
}

bool ReplaceStatusFile(const std::string& path, const std::string& text, std::string& error) {
    // The new file lies in the same directory because rename works only within one file system.
    // Its name is fixed, so two writers for one path must not run at the same time.
    const std::string temporary = path + ".new";
    // O_TRUNC empties a file left over from a broken attempt, and O_NOFOLLOW makes the open fail
    // if the name is a symbolic link.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text or be interrupted by a signal, so the loop goes on
        // from the bytes already done.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // A short write without an errno becomes EIO, so that it cannot pass as success.
    int err = done == text.size() ? 0 : (errno ? errno : EIO);
    // close can report a write error that came late. The first error is kept, and any error skips
    // the rename, so the old file stays.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temporary.c_str());
        // The message uses the saved err because unlink may have changed errno.
        error = "cannot write " + path + ": " + std::strerror(err);
        return false;
    }
    return true;
}

std::string RetryCauseText(const CycleStatus& status) {
    // Without a collector text, a result of 10005 reads "status 10005".
    return status.error.empty() ? "status " + std::to_string(status.result) : status.error;
}

std::string NextTryText(const CycleStatus& status) {
    return "about " + LocalTimeText(status.nextTry) + " (the start's generation check: " +
           std::to_string(status.triesLeft) + (status.triesLeft == 1 ? " try" : " tries") + " left, " +
           std::to_string(status.retryWait) + " s apart; then the service ends)";
}

std::string StartRetryStatusText(const CycleStatus& status) {
    return "Starting: the controller generation check failed, " + RetryCauseText(status) + "; next try " +
           NextTryText(status);
}
