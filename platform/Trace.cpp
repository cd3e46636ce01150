// Trace facility of the platform stand-in. One line per call:
//
//   2026-12-16 06:40:00.123 L3 QMXsmsrv[1234/1236] Service daemon_start(212): text
//
// local time with milliseconds, level, trace name, process and thread id,
// source unit, function, line and the formatted text (trailing line ends
// dropped, inner ones turned into blanks so a call stays one line). The file
// is rotated by size into generations: path1 is the newest backup, pathN the
// oldest. Levels 1 to 3 are always written; level 0 only when the internal
// trace key's number value Detail is nonzero (read at TraceLogInit).
//
// The trace file must be a regular file: a symbolic link or a FIFO, device or
// socket at its path is refused (never followed, never waited on) and the
// lines are dropped; the refusal is told once on standard error, which the
// service manager keeps, since the trace itself cannot carry it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/testing.h"

namespace {

const char* const kDetailValuePath =
    "/opt/veq/halvorn/registry/HKEY_LOCAL_MACHINE/SOFTWARE/VEQ/DUVARERA/LOG/QMXSMSRV_INTERNAL/V_DETAIL";
// Bounds the renames of one rotation; a larger setting is taken as this.
constexpr DWORD kMaxGenerations = 99;

struct TraceState {
    bool initialised = false;
    std::string path;
    std::string name;
    uint64_t maxBytes = 0;
    DWORD generations = 0;
    bool detail = false;
    bool toStderr = false;
};

std::mutex g_traceMutex;
// g_trace.detail, readable without the lock.
std::atomic<bool> g_detailOn{false};
TraceState g_trace;

void Rotate(const std::string& path, DWORD generations) {
    if (generations == 0) {
        ::unlink(path.c_str());
        return;
    }
    if (generations > kMaxGenerations) generations = kMaxGenerations;
    for (DWORD k = generations; k >= 2; --k)
        ::rename((path + std::to_string(k - 1)).c_str(), (path + std::to_string(k)).c_str());
    ::rename(path.c_str(), (path + "1").c_str());
}

// Path of the last refusal told on standard error; empty while opens work.
std::string g_toldRefusal;

// The trace file kept open between lines (under g_traceMutex), with the
// identity of the file it was opened on.
int g_openFd = -1;
std::string g_openPath;
dev_t g_openDev = 0;
ino_t g_openIno = 0;

void CloseTraceFile() {
    if (g_openFd >= 0) ::close(g_openFd);
    g_openFd = -1;
    g_openPath.clear();
}

// Forgets a descriptor that no longer names the opened file: closed behind
// this unit's back (a detach closes every descriptor) and perhaps reused by
// another file, which must be neither written nor closed here.
void ForgetTraceFile() {
    g_openFd = -1;
    g_openPath.clear();
}

int OpenTrace(const std::string& path) {
    std::string why;
    int fd = QmxOpenRegularFile(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640, &why);
    if (fd >= 0) {
        g_toldRefusal.clear();
    } else if ((errno == ELOOP || errno == ENXIO) && g_toldRefusal != path) {
        g_toldRefusal = path;
        const std::string text = "trace file " + path + " refused: " + why + "\n";
        ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
        (void)ignored;
    }
    return fd;
}

// Opens the trace file and keeps it with its identity; `st` receives its
// status. False when the line is to be dropped.
bool OpenTraceFile(struct stat& st) {
    g_openFd = OpenTrace(g_trace.path);
    if (g_openFd < 0) return false;
    g_openPath = g_trace.path;
    if (::fstat(g_openFd, &st) != 0) {
        CloseTraceFile();
        return false;
    }
    g_openDev = st.st_dev;
    g_openIno = st.st_ino;
    return true;
}

std::string FormatText(const char* format, va_list args) {
    if (!format) return std::string();
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string Prefix(int level, const char* name, const char* source, const char* function, int line) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u.%03u L%d %s[%ld/%ld] %s %s(%d): ",
                  now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, level,
                  name, static_cast<long>(::getpid()), static_cast<long>(::syscall(SYS_gettid)),
                  source ? source : "-", function ? function : "-", line);
    return buf;
}

}  // namespace

void TraceLogInit(const char* path, const char* name, DWORD maxSizeKiB, DWORD generations, int flags) {
    DWORD detail = 0;
    bool detailRead = getreg(kDetailValuePath, static_cast<int>(REG_DWORD), sizeof(detail), &detail) != -1;
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_trace.initialised = path && *path;
    g_trace.path = path ? path : "";
    g_trace.name = name && *name ? name : "trace";
    // At least 1 KiB, so every rotation leaves room for a line.
    g_trace.maxBytes = static_cast<uint64_t>(maxSizeKiB ? maxSizeKiB : 1) * 1024;
    g_trace.generations = generations;
    g_trace.detail = detailRead && detail != 0;
    g_detailOn.store(g_trace.detail);
    g_trace.toStderr = (flags & kTraceToStderr) != 0;
}

void QmxTraceLogReset() {
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_trace = TraceState();
    CloseTraceFile();
    g_detailOn.store(g_trace.detail);
    g_toldRefusal.clear();
}

void TraceLog(int level, const char* source, const char* function, int line, const char* format, ...) {
    // Detail lines come many per IML entry: when they are off, no lock.
    if (level == 0 && !g_detailOn.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard<std::mutex> lock(g_traceMutex);
        if (!g_trace.initialised || (level == 0 && !g_trace.detail)) return;
    }
    va_list args;
    va_start(args, format);
    std::string text = FormatText(format, args);
    va_end(args);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';

    std::lock_guard<std::mutex> lock(g_traceMutex);
    if (!g_trace.initialised) return;
    std::string entry = Prefix(level, g_trace.name.c_str(), source, function, line) + text + "\n";
    // Foreground runs: the operator watches the same lines on the terminal.
    if (g_trace.toStderr) std::fwrite(entry.data(), 1, entry.size(), stderr);
    // The file stays open between lines; one removed or replaced meanwhile
    // (no link left), or of another path, is opened again.
    struct stat st;
    if (g_openFd >= 0) {
        if (::fstat(g_openFd, &st) != 0 || st.st_dev != g_openDev || st.st_ino != g_openIno)
            ForgetTraceFile();
        else if (st.st_nlink == 0 || g_openPath != g_trace.path)
            CloseTraceFile();
    }
    if (g_openFd < 0 && !OpenTraceFile(st)) return;  // the line is dropped
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) + entry.size() > g_trace.maxBytes) {
        CloseTraceFile();
        Rotate(g_trace.path, g_trace.generations);
        if (!OpenTraceFile(st)) return;
    }
    size_t done = 0;
    while (done < entry.size()) {
        ssize_t n = ::write(g_openFd, entry.data() + done, entry.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done < entry.size()) CloseTraceFile();
}

bool QmxTraceDetailOn() { return g_detailOn.load(std::memory_order_relaxed); }

void QmxTraceCloseFile() {
    std::lock_guard<std::mutex> lock(g_traceMutex);
    CloseTraceFile();
}
