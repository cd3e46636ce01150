// Daemon support of the platform stand-in: instance and core-service checks
// by pid file, descriptor clean-up, the system language and the SIGTERM path.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"

extern "C" {
int Main_PID = 0;
// Exported by the daemon executable; a weak reference, so the handler needs
// no symbol lookup and programs without it still link.
void ServiceStop() __attribute__((weak));
}

namespace {

constexpr size_t kMaxSmallFile = 4096;

// Set by the SIGTERM path; remembers a stop asked for before the service's
// stop event exists.
volatile sig_atomic_t g_stopRequested = 0;

// First `limit` bytes of a regular file; false when it cannot be read or is
// larger than the limit.
bool ReadSmallFile(const std::string& path, std::string& content, size_t limit = kMaxSmallFile) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || path.compare(0, 6, "/proc/") == 0);
    content.clear();
    char buf[512];
    while (ok) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > limit) ok = false;
    }
    ::close(fd);
    return ok;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A pid file holds one positive decimal number, optionally surrounded by
// blanks or a line end; anything else is garbage.
bool ParsePid(const std::string& text, pid_t& pid) {
    size_t i = 0, n = text.size();
    while (i < n && IsSpace(text[i])) ++i;
    long long value = 0;
    size_t digits = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return false;
    }
    while (i < n && IsSpace(text[i])) ++i;
    if (digits == 0 || i != n || value <= 0) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

bool ReadPidFile(const std::string& path, pid_t& pid) {
    std::string text;
    return ReadSmallFile(path, text, 64) && ParsePid(text, pid);
}

// Running: the process exists and is neither a zombie nor dead.
bool IsRunning(pid_t pid) {
    std::string stat;
    if (ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", stat)) {
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) return false;
        char state = stat[close + 2];
        return state != 'Z' && state != 'X' && state != 'x';
    }
    // Without /proc fall back to the signal test.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string ProcessName(pid_t pid) {
    std::string comm;
    if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/comm", comm)) return std::string();
    while (!comm.empty() && IsSpace(comm.back())) comm.pop_back();
    return comm;
}

std::string Unquote(std::string value) {
    while (!value.empty() && IsSpace(value.back())) value.pop_back();
    size_t start = 0;
    while (start < value.size() && IsSpace(value[start])) ++start;
    value.erase(0, start);
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return value;
}

// LANG of a shell-style settings file ("LANG=ja_JP.UTF-8", quotes allowed,
// "export" allowed); empty when the file has none.
std::string LangOf(const std::string& path) {
    std::string content;
    if (!ReadSmallFile(path, content, 64 * 1024)) return std::string();
    std::string lang;
    size_t pos = 0;
    while (pos <= content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        size_t i = 0;
        while (i < line.size() && IsSpace(line[i])) ++i;
        line.erase(0, i);
        if (line.compare(0, 7, "export ") == 0) line.erase(0, 7);
        if (line.compare(0, 5, "LANG=") != 0) continue;
        lang = Unquote(line.substr(5));  // the last assignment counts
    }
    return lang;
}

// Locale names are short and plain; anything else is not taken.
bool IsPlausibleLocale(const std::string& lang) {
    if (lang.empty() || lang.size() > 127) return false;
    for (char c : lang) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-' || c == '@';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int IsServiceAlreadyRunning(const char* name) {
    if (!name || !*name || std::strchr(name, '/')) return 0;
    pid_t pid;
    if (!ReadPidFile(QmxRootPath("/var/run/" + std::string(name) + ".pid"), pid)) return 0;
    if (pid == ::getpid() || !IsRunning(pid)) return 0;
    // The kernel keeps at most 15 characters of a process name.
    std::string expected = std::string(name).substr(0, 15);
    return ProcessName(pid) == expected ? 1 : 0;
}

int IsVAVuverazudReady() {
    for (const char* path : {"/run/VAVuverazud.pid", "/var/run/VAVuverazud.pid"}) {
        pid_t pid;
        if (ReadPidFile(QmxRootPath(path), pid) && IsRunning(pid)) return 1;
    }
    return 0;
}

void close_allfd(int lowfd) { close_allfd_except(lowfd, -1, -1); }

void close_allfd_except(int lowfd, int keep1, int keep2) {
    if (lowfd < 0) lowfd = 0;
    auto kept = [&](long fd) { return fd == keep1 || fd == keep2; };
    // The gaps between the kept descriptors, each closed in one call.
    int keeps[2] = {keep1 < keep2 ? keep1 : keep2, keep1 < keep2 ? keep2 : keep1};
    unsigned from = static_cast<unsigned>(lowfd);
    bool done = true;
    for (int keep : keeps) {
        if (keep < lowfd || static_cast<unsigned>(keep) < from) continue;
        if (static_cast<unsigned>(keep) > from && ::close_range(from, static_cast<unsigned>(keep) - 1, 0) != 0)
            done = false;
        from = static_cast<unsigned>(keep) + 1;
    }
    if (done && ::close_range(from, ~0U, 0) == 0) return;
    // Older kernels: close what /proc lists, else everything up to the limit.
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int own = ::dirfd(dir);
        while (struct dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd >= lowfd && fd != own && !kept(fd))
                open.push_back(static_cast<int>(fd));
        }
        ::closedir(dir);
        for (int fd : open) ::close(fd);
        return;
    }
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (long fd = lowfd; fd < max; ++fd)
        if (!kept(fd)) ::close(static_cast<int>(fd));
}

void GetSystemDefaultLANGWithSetenv(char* buf) {
    // Debian keeps the default in /etc/default/locale, Red Hat in
    // /etc/locale.conf or, on older releases, /etc/sysconfig/i18n.
    for (const char* path : {"/etc/default/locale", "/etc/locale.conf", "/etc/sysconfig/i18n"}) {
        std::string lang = LangOf(QmxRootPath(path));
        if (!IsPlausibleLocale(lang)) continue;
        ::setenv("LANG", lang.c_str(), 1);
        if (buf) {
            std::memcpy(buf, lang.c_str(), lang.size() + 1);
        }
        return;
    }
}

int IsStopRequested() { return g_stopRequested != 0 ? 1 : 0; }

void QmxResetStopRequest() { g_stopRequested = 0; }

void daemon_sigterm_handler(int /*signum*/) {
    int savedErrno = errno;
    g_stopRequested = 1;
    if (ServiceStop) ServiceStop();
    errno = savedErrno;
}
